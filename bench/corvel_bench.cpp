// Publishing small frames over the bus, side by side in one program:
// - raw: a plain loop that copies the frame bytes into an 8 KiB buffer and writes it to a UNIX
//   socket whenever the next frame would not fit (the limit);
// - client: the same frames through IpcClient::publish (64-byte payload, QoS No), each one
//   awaited, with its buffer, flush task and per-write time limits; and tried first without
//   waiting (try_publish), `publish` awaited only when that says no;
//   Each client run is followed by a raw one; `of_limit` is the client's rate over the raw loop's;
// - broker: the corvel broker's forwarding rate, one publisher and one subscriber, the subscriber
//   taking every frame from its frame channel; each run followed by the same frames from a plain
//   client to a plain subscriber through the same broker (bus_limit.h), `of_limit` the rate of the
//   clients over the plain ones'.
// Every sink performs the greeting and the registration and then only reads and discards. A run
// ends when the receiving side has everything.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus_limit.h"
#include "corvel/ipc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker.h"

namespace {

using namespace corvel;

constexpr size_t kFrames = 1'000'000;
constexpr size_t kPayload = 64;
constexpr std::string_view kTopic = "bench/state";
constexpr size_t kChunk = 8192;

std::string temp_socket(const char* name) {
  char tmpl[] = "/tmp/corvel-bench-XXXXXX";
  return std::string(::mkdtemp(tmpl)) + "/" + name;
}

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

using bench::bus::read_exact;
using bench::bus::write_all;

// Accepts one client, performs the broker's half of the greeting and registration, then reads and
// discards, counting the bytes.
class Sink {
 public:
  Sink() : path_(temp_socket("sink.sock")) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = address(path_);
    ::bind(listen_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    thread_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  uint64_t received() const { return received_.load(std::memory_order_acquire); }
  void wait_for(uint64_t total) const {
    while (received() < total) std::this_thread::yield();
  }

 private:
  void serve() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    uint8_t greeting[3];
    write_all(fd, GREETING.data(), 3);
    read_exact(fd, greeting, 3);
    write_all(fd, &RESULT_OK, 1);
    uint8_t len[2];
    read_exact(fd, len, 2);
    std::vector<uint8_t> name(load_u16le(len));
    read_exact(fd, name.data(), name.size());
    write_all(fd, &RESULT_OK, 1);
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
    ::close(fd);
  }

  std::string path_;
  int listen_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
};

std::vector<uint8_t> frame_bytes(uint32_t op_id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> head;
  (void)encode_publish_head(head, op_id, kTopic, QoS::No, payload.size());
  head.insert(head.end(), payload.begin(), payload.end());
  return head;
}

// The raw loop: the greeting and the registration on a blocking socket of its own, then every
// run copies the frames into an 8 KiB buffer, writes it whenever the next frame would not fit, and
// waits until the sink has everything.
class RawWriter {
 public:
  RawWriter() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = address(sink_.path());
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    uint8_t exchange[3];
    read_exact(fd_, exchange, 3);
    write_all(fd_, exchange, 3);
    read_exact(fd_, exchange, 1);
    const uint8_t name[] = {5, 0, 'b', 'e', 'n', 'c', 'h'};
    write_all(fd_, name, sizeof name);
    read_exact(fd_, exchange, 1);
    frame_ = frame_bytes(1, std::vector<uint8_t>(kPayload, 0x5A));
    chunk_.resize(kChunk);
  }
  ~RawWriter() { ::close(fd_); }

  // Seconds for one run of kFrames frames.
  double run() {
    const auto start = std::chrono::steady_clock::now();
    size_t used = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      if (used + frame_.size() > chunk_.size()) {
        write_all(fd_, chunk_.data(), used);
        used = 0;
      }
      store_u32le(frame_.data(), ++op_id_);
      std::memcpy(chunk_.data() + used, frame_.data(), frame_.size());
      used += frame_.size();
    }
    write_all(fd_, chunk_.data(), used);
    sent_ += kFrames * frame_.size();
    sink_.wait_for(sent_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  uint64_t sent() const { return sent_; }

 private:
  Sink sink_;
  int fd_ = -1;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> chunk_;
  uint32_t op_id_ = 0;
  uint64_t sent_ = 0;
};

void BM_RawWrites8KiB(benchmark::State& state) {
  RawWriter raw;
  for (auto _ : state) state.SetIterationTime(raw.run());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.SetBytesProcessed(static_cast<int64_t>(raw.sent()));
}

// `buf_ttl`: the default 10 us, and one hour, with which the buffer leaves only when it is full
// (the writes the raw loop makes). `try_first`: each publication tried without waiting first
// (try_publish), as a caller publishing many states in a row does; `publish` only when it says no.
void BM_ClientPublish(benchmark::State& state, orn::rt::Duration buf_ttl, bool try_first) {
  Sink sink;
  orn::rt::Runtime rt(2);
  IpcConfig config;
  config.path = sink.path();
  config.name = "bench";
  config.buf_ttl = buf_ttl;
  auto client = rt.block_on(IpcClient::connect(config));
  if (!client) {
    state.SkipWithError(client.error().display().c_str());
    return;
  }
  const std::vector<uint8_t> payload(kPayload, 0x5A);
  const size_t frame_size = frame_bytes(1, payload).size();
  uint64_t sent = 0;
  RawWriter raw;
  double ours = 0;
  double limit = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    rt.block_on([&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kFrames; ++i) {
        if (try_first && (*client)->try_publish(kTopic, payload, QoS::No)) continue;
        auto r = co_await (*client)->publish(kTopic, payload, QoS::No);
        if (!r) std::abort();
      }
      co_await (*client)->ping();  // flushes the rest at once
    }());
    sent += kFrames * frame_size + PING_FRAME.size();
    sink.wait_for(sent);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(t);
    ours += t;
    limit += raw.run();
  }
  client->reset();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  state.counters["of_limit"] = limit / ours;
}

// (A co_await on the right of && in a loop condition is evaluated even when the left side is
// false with GCC 12, so the count is tested on its own.)
asio::awaitable<size_t> receive(FrameReceiver& rx, size_t count) {
  size_t n = 0;
  while (n < count) {
    if (!co_await rx.recv()) break;
    ++n;
  }
  co_return n;
}

void BM_BrokerForwarding(benchmark::State& state) {
  orn::rt::Runtime broker_rt(2);
  orn::rt::Runtime rt(2);
  BrokerConfig bc;
  bc.unix_path = temp_socket("broker.sock");
  auto broker = Broker::start(broker_rt.executor(), bc);
  if (!broker) {
    state.SkipWithError(broker.error().display().c_str());
    return;
  }
  IpcConfig pc;
  pc.path = bc.unix_path;
  pc.name = "publisher";
  IpcConfig sc = pc;
  sc.name = "subscriber";
  auto pub = rt.block_on(IpcClient::connect(pc));
  auto sub = rt.block_on(IpcClient::connect(sc));
  if (!pub || !sub) {
    state.SkipWithError("connect failed");
    return;
  }
  auto rx = (*sub)->take_event_channel();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await (*sub)->subscribe("bench/#", QoS::Processed);
    if (c && *c) co_await (**c).recv();
  }());
  const std::vector<uint8_t> payload(kPayload, 0x5A);
  // The limit: the same frames from a plain client to a plain subscriber through the broker.
  bench::bus::PlainCounter plain_sub(bc.unix_path, "plain.subscriber", "bench/#");
  auto plain_pub = bench::bus::PlainClient::connect(bc.unix_path, "plain.publisher");
  if (!plain_sub.ok() || !plain_pub) return state.SkipWithError("connect failed");
  const std::vector<std::string> topics(kFrames, std::string(kTopic));
  const std::vector<std::vector<uint8_t>> payloads(kFrames, payload);
  double ours = 0;
  double limit = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto receiving = orn::rt::spawn(rt.executor(), receive(*rx, kFrames));
    rt.block_on([&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kFrames; ++i) {
        auto r = co_await (*pub)->publish(kTopic, payload, QoS::No);
        if (!r) std::abort();
      }
      co_await (*pub)->ping();
      auto n = co_await receiving.join();
      if (!n || *n != kFrames) std::abort();
    }());
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(t);
    ours += t;
    const uint64_t before = plain_sub.count();
    start = std::chrono::steady_clock::now();
    if (!bench::bus::plain_publish(*plain_pub, topics, payloads) ||
        !plain_sub.wait_for(before + kFrames)) {
      return state.SkipWithError("plain publication failed");
    }
    limit += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.counters["of_limit"] = limit / ours;
  pub->reset();
  sub->reset();
}

BENCHMARK(BM_RawWrites8KiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, buf_ttl_10us, std::chrono::microseconds(10), false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, buf_ttl_1h, std::chrono::hours(1), false)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, try_first_buf_ttl_10us, std::chrono::microseconds(10), true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, try_first_buf_ttl_1h, std::chrono::hours(1), true)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_BrokerForwarding)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
