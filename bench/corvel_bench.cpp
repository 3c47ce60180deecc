// Publishing small frames over the bus, side by side in one program:
// - raw: a plain loop that copies the frame bytes into an 8 KiB buffer and writes it to a UNIX
//   socket whenever the next frame would not fit (the limit);
// - client: the same frames through IpcClient::publish (64-byte payload, QoS No), each one
//   awaited, with its buffer, flush task and per-write time limits; and tried first without
//   waiting (try_publish), `publish` awaited only when that says no;
// - broker: the corvel broker's forwarding rate, one publisher and one subscriber, the subscriber
//   taking every frame from its frame channel.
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

bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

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

void BM_RawWrites8KiB(benchmark::State& state) {
  Sink sink;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = address(sink.path());
  ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  uint8_t exchange[3];
  read_exact(fd, exchange, 3);
  write_all(fd, exchange, 3);
  read_exact(fd, exchange, 1);
  const uint8_t name[] = {5, 0, 'b', 'e', 'n', 'c', 'h'};
  write_all(fd, name, sizeof name);
  read_exact(fd, exchange, 1);

  const std::vector<uint8_t> payload(kPayload, 0x5A);
  std::vector<uint8_t> frame = frame_bytes(1, payload);
  std::vector<uint8_t> chunk(kChunk);
  uint64_t sent = 0;
  uint32_t op_id = 0;
  for (auto _ : state) {
    size_t used = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      if (used + frame.size() > chunk.size()) {
        write_all(fd, chunk.data(), used);
        used = 0;
      }
      store_u32le(frame.data(), ++op_id);
      std::memcpy(chunk.data() + used, frame.data(), frame.size());
      used += frame.size();
    }
    write_all(fd, chunk.data(), used);
    sent += kFrames * frame.size();
    sink.wait_for(sent);
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.SetBytesProcessed(static_cast<int64_t>(sent));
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
  for (auto _ : state) {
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
  }
  client->reset();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.SetBytesProcessed(static_cast<int64_t>(sent));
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
  for (auto _ : state) {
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
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  pub->reset();
  sub->reset();
}

BENCHMARK(BM_RawWrites8KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, buf_ttl_10us, std::chrono::microseconds(10), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, buf_ttl_1h, std::chrono::hours(1), false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, try_first_buf_ttl_10us, std::chrono::microseconds(10), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ClientPublish, try_first_buf_ttl_1h, std::chrono::hours(1), true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_BrokerForwarding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
