// Publish -> receive through one mosquitto, side by side in one program:
// - libmosquitto: a plain program on a stock MQTT library with its own network thread per client
//   (the limit): one publisher client sends from one shared buffer with a window of publications in
//   flight, one subscriber client counts each message in its message callback;
// - mqtt_pubsub: the same through MqttPubSub: publishing tasks (as many as the window) each await
//   one publication at a time with its own payload vector (a caller hands its payload over; the
//   copy of the template into it is counted), one consumer task takes every message from the data
//   channel (capacity 1024, the replicator's default queue size).
// qos 1 (the replicator's default) on both sides; 100 000 messages of 100 bytes, and 100 of
// 4 MiB. A run ends when the subscriber has every message (or the transport has counted the rest
// as dropped: see the "dropped" counter).
// first16MiB: the first message of a new connection, 16 MiB: connecting and publishing until the
// subscriber has it, by a libmosquitto client, by MqttPubSub, and by the mosquitto_pub program
// (started as a process, which it is for a user).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "testing/mosquitto.h"
#include "wendle/mqtt_pubsub.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kQos = 1;
constexpr size_t kCapacity = 1024;
// Each side on its own topic, so neither subscriber sees the other's messages.
constexpr const char* kPlainTopic = "bench/plain";
constexpr const char* kTopic = "bench/mqtt_pubsub";

struct Case {
  size_t count;
  size_t size;
  size_t window;  // publications in flight
};
constexpr Case kSmall{100'000, 100, 256};
constexpr Case kLarge{100, 4 << 20, 4};

// ---- the plain program ------------------------------------------------------------------------

// Wakes the bench thread once the receiving side has everything; it also looks every 20 ms, for
// the messages a transport drops, which nobody signals.
struct Finish {
  std::mutex mu;
  std::condition_variable cv;
  void notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  void wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    while (!done()) cv.wait_for(lock, 20ms);
  }
};

struct PlainSubscriber {
  std::atomic<uint64_t> got{0};
  std::atomic<uint64_t> target{UINT64_MAX};
  Finish finish;
};

using Window = std::counting_semaphore<1024>;

void plain_arrived(mosquitto*, void* context, const mosquitto_message*) {
  auto* sub = static_cast<PlainSubscriber*>(context);
  if (sub == nullptr) return;
  if (sub->got.fetch_add(1, std::memory_order_relaxed) + 1 == sub->target.load()) {
    sub->finish.notify();
  }
}

// The publisher's window: a place freed for each publication the broker acknowledged.
Window* plain_window = nullptr;
void plain_published(mosquitto*, void*, int) {
  if (plain_window != nullptr) plain_window->release();
}

// A client with its own network thread, connected (and subscribed, for a subscriber).
mosquitto* plain_connect(const std::string& host, uint16_t port, PlainSubscriber* sub) {
  mosquitto* m = mosquitto_new(nullptr, true, sub);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_message_callback_set(m, &plain_arrived);
  mosquitto_publish_callback_set(m, &plain_published);
  if (mosquitto_connect(m, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "libmosquitto connect failed\n");
    std::abort();
  }
  if (sub != nullptr) mosquitto_subscribe(m, nullptr, kPlainTopic, kQos);
  std::this_thread::sleep_for(200ms);  // the subscription in place before anything is sent
  return m;
}

// ---- the shared set-up --------------------------------------------------------------------------

struct Env {
  std::unique_ptr<orn::testing::Mosquitto> broker;
  std::unique_ptr<orn::rt::Runtime> rt;
  std::shared_ptr<wendle::MqttPubSub> pub, sub;
  std::optional<wendle::PubSubReceiver> rx;
  PlainSubscriber plain_sub_state;
  mosquitto* plain_pub = nullptr;
  mosquitto* plain_sub = nullptr;
};
Env* env = nullptr;

// CPU time of the whole process (every thread: the library's, the runtime's, the bench's), in
// seconds; reported per message as "cpu_us_per_msg" beside the wall time.
double process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void report_cpu(benchmark::State& state, const Case& c, double cpu) {
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations() * c.count);
}

// For what happens after the timed part.
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

void BM_Plain(benchmark::State& state, Case c) {
  const std::vector<uint8_t> payload(c.size, 0x5a);
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu();
    auto& sub = env->plain_sub_state;
    const uint64_t before = sub.got.load();
    sub.target = before + c.count;
    Window window(static_cast<std::ptrdiff_t>(c.window));
    plain_window = &window;
    const auto start = Clock::now();
    for (size_t i = 0; i < c.count; ++i) {
      window.acquire();
      if (mosquitto_publish(env->plain_pub, nullptr, kPlainTopic, static_cast<int>(payload.size()),
                            payload.data(), kQos, false) != MOSQ_ERR_SUCCESS) {
        state.SkipWithError("libmosquitto refused a publication");
        return;
      }
    }
    sub.finish.wait([&] { return sub.got.load() - before >= c.count; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu += process_cpu() - cpu_start;
    // Every publication has completed before the window goes.
    for (size_t i = 0; i < c.window; ++i) window.acquire();
    plain_window = nullptr;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.count * c.size));
  report_cpu(state, c, cpu);
}

asio::awaitable<void> publish_some(const Case& c, const std::vector<uint8_t>& tmpl,
                                   std::atomic<size_t>& next, std::atomic<bool>& failed) {
  while (next.fetch_add(1) < c.count) {
    std::vector<uint8_t> payload(tmpl);
    auto r = co_await env->pub->publish(kTopic, std::move(payload), kQos);
    if (!r) failed = true;
  }
}

asio::awaitable<void> consume(size_t count, std::atomic<size_t>& got, Finish& finish) {
  for (;;) {
    auto m = co_await env->rx->recv();
    if (!m) co_return;
    if (got.fetch_add(1, std::memory_order_relaxed) + 1 == count) finish.notify();
  }
}

void BM_MqttPubSub(benchmark::State& state, Case c) {
  const std::vector<uint8_t> tmpl(c.size, 0x5a);
  uint64_t dropped = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu();
    const uint64_t dropped_before = env->sub->stream_stats().dropped;
    std::atomic<size_t> got{0}, next{0};
    std::atomic<bool> failed{false};
    Finish finish;
    auto consumer = env->rt->spawn(consume(c.count, got, finish));
    const auto start = Clock::now();
    std::vector<orn::rt::TaskHandle<void>> publishers;
    for (size_t i = 0; i < c.window; ++i) {
      publishers.push_back(env->rt->spawn(publish_some(c, tmpl, next, failed)));
    }
    finish.wait([&] {
      return got.load() + (env->sub->stream_stats().dropped - dropped_before) >= c.count;
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu += process_cpu() - cpu_start;
    dropped += env->sub->stream_stats().dropped - dropped_before;
    wait_until([&] {
      for (auto& p : publishers) {
        if (!p.is_finished()) return false;
      }
      return true;
    });
    consumer.abort();
    wait_until([&] { return consumer.is_finished(); });
    if (failed) {
      state.SkipWithError("a publication failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.count * c.size));
  state.counters["dropped"] = static_cast<double>(dropped);
  report_cpu(state, c, cpu);
}

// One 16 MiB message from a publisher connected for it, until the subscriber has it.
constexpr size_t kFirstSize = 16 << 20;

void BM_PlainFirst(benchmark::State& state) {
  const std::vector<uint8_t> payload(kFirstSize, 0x5a);
  for (auto _ : state) {
    auto& sub = env->plain_sub_state;
    const uint64_t before = sub.got.load();
    sub.target = before + 1;
    const auto start = Clock::now();
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (mosquitto_connect(m, "127.0.0.1", env->broker->port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS ||
        mosquitto_publish(m, nullptr, kPlainTopic, static_cast<int>(payload.size()), payload.data(),
                          kQos, false) != MOSQ_ERR_SUCCESS) {
      state.SkipWithError("libmosquitto refused");
      return;
    }
    sub.finish.wait([&] { return sub.got.load() > before; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
}

void BM_MosquittoPubFirst(benchmark::State& state) {
  const std::string file = env->broker->dir() + "/first.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    const std::vector<uint8_t> payload(kFirstSize, 0x5a);
    std::fwrite(payload.data(), 1, payload.size(), f);
    std::fclose(f);
  }
  const std::string port = std::to_string(env->broker->port());
  for (auto _ : state) {
    auto& sub = env->plain_sub_state;
    const uint64_t before = sub.got.load();
    sub.target = before + 1;
    const auto start = Clock::now();
    const char* argv[] = {"mosquitto_pub", "-h", "127.0.0.1", "-p", port.c_str(), "-t",
                          kPlainTopic,     "-q", "1",         "-f", file.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "mosquitto_pub", nullptr, nullptr, const_cast<char**>(argv),
                       environ) != 0) {
      state.SkipWithError("mosquitto_pub cannot be started");
      return;
    }
    sub.finish.wait([&] { return sub.got.load() > before; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    ::waitpid(pid, nullptr, 0);
  }
}

void BM_MqttPubSubFirst(benchmark::State& state) {
  const std::string host = fmt::format("127.0.0.1:{}", env->broker->port());
  for (auto _ : state) {
    std::atomic<size_t> got{0};
    Finish finish;
    auto consumer = env->rt->spawn(consume(1, got, finish));
    const auto start = Clock::now();
    auto sent = env->rt->block_on([&]() -> asio::awaitable<bool> {
      auto pub = co_await wendle::MqttPubSub::connect(host, {});
      if (!pub) co_return false;
      co_return (co_await (*pub)->publish(kTopic, std::vector<uint8_t>(kFirstSize, 0x5a), kQos))
          .has_value();
    }());
    finish.wait([&] { return got.load() >= 1; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    consumer.abort();
    wait_until([&] { return consumer.is_finished(); });
    if (!sent) {
      state.SkipWithError("the publication failed");
      return;
    }
  }
}

bool set_up() {
  orn::testing::MosquittoOptions o;
  o.extra_config = {"max_queued_messages 0"};  // the broker drops nothing on the way
  auto broker = orn::testing::Mosquitto::start(o);
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().display().c_str());
    return false;
  }
  env = new Env;
  env->broker = std::move(*broker);
  env->rt = std::make_unique<orn::rt::Runtime>(2);
  const std::string host = fmt::format("127.0.0.1:{}", env->broker->port());
  auto ok = env->rt->block_on([&]() -> asio::awaitable<bool> {
    auto pub = co_await wendle::MqttPubSub::connect(host, {});
    auto sub = co_await wendle::MqttPubSub::connect(host, {});
    if (!pub || !sub) co_return false;
    env->pub = *pub;
    env->sub = *sub;
    env->rx = env->sub->take_data_channel(kCapacity);
    co_return (co_await env->sub->subscribe(kTopic, kQos)).has_value();
  }());
  if (!ok) {
    std::fprintf(stderr, "MqttPubSub could not connect or subscribe\n");
    return false;
  }
  mosquitto_lib_init();
  env->plain_pub = plain_connect("127.0.0.1", env->broker->port(), nullptr);
  env->plain_sub = plain_connect("127.0.0.1", env->broker->port(), &env->plain_sub_state);
  return true;
}

void tear_down() {
  if (env == nullptr) return;
  env->rx.reset();
  env->pub.reset();
  env->sub.reset();
  env->rt.reset();
  for (mosquitto* m : {env->plain_pub, env->plain_sub}) {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  mosquitto_lib_cleanup();
  delete env;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) return 1;
  for (const auto& [name, c] : {std::pair{"100000x100B", kSmall}, std::pair{"100x4MiB", kLarge}}) {
    benchmark::RegisterBenchmark((std::string("libmosquitto/") + name).c_str(), BM_Plain, c)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("mqtt_pubsub/") + name).c_str(), BM_MqttPubSub, c)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& [name, bm] : {std::pair{"libmosquitto/first16MiB", &BM_PlainFirst},
                                 std::pair{"mosquitto_pub/first16MiB", &BM_MosquittoPubFirst},
                                 std::pair{"mqtt_pubsub/first16MiB", &BM_MqttPubSubFirst}}) {
    benchmark::RegisterBenchmark(name, bm)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(
        benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  tear_down();
  benchmark::Shutdown();
  return 0;
}
