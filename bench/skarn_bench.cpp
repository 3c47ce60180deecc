// Publish -> receive through a skarn server, side by side in one program:
// - relay: the same bytes (a publisher's control operations in, message records out) through a
//   plain socket relay: one thread writes them in large chunks, one forwards whatever arrives,
//   one reads until all arrived. No acknowledgements, no parsing: the limit of the sockets.
// - skarn: a publishing client and a subscribing client through our skarn server (in-process,
//   its own runtime), each publication awaited (the protocol's one acknowledged operation at a
//   time), every message taken from the subscriber's data channel.
// Over UNIX sockets and TCP on loopback; 1 000 000 messages of 100 bytes and 100 of 4 MiB.
// Payloads are made before the clock starts and handed over to publish.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "skarn/client.h"
#include "testing/skarn_server.h"

namespace {

using namespace skarn;

constexpr std::string_view kTopic = "bench/state";

enum class Net { Unix, Tcp };

struct Load {
  size_t size;
  size_t count;
  size_t publishers;
};

Load load_of(const benchmark::State& state) {
  return {static_cast<size_t>(state.range(1)), static_cast<size_t>(state.range(2)),
          static_cast<size_t>(state.range(3))};
}

Net net_of(const benchmark::State& state) { return state.range(0) == 0 ? Net::Unix : Net::Tcp; }

// ---- the plain relay
// ------------------------------------------------------------------------------

std::pair<int, int> socket_pair(Net net) {
  if (net == Net::Unix) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {fds[0], fds[1]};
  }
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(l, reinterpret_cast<sockaddr*>(&addr), len);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  const int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  const int one = 1;
  for (int fd : {a, c}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, a};
}

void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The bytes of one publication as the control stream carries it (a message record is as long).
Bytes publication(size_t size) {
  Bytes head;
  ControlOp op = op::Publish{std::string(kTopic), Bytes(size, 0x5A), PUBLISH_PRIORITY};
  (void)encode_control_op(op, head);
  head.resize(head.size() + size, 0x5A);
  return head;
}

void BM_PlainRelay(benchmark::State& state) {
  const auto [size, count, publishers] = load_of(state);
  (void)publishers;  // one writer is the limit of the sockets
  const Bytes one = publication(size);
  // Whole publications in chunks of about 256 KiB.
  Bytes chunk;
  const size_t per_chunk = std::max<size_t>(1, (256 * 1024) / one.size());
  for (size_t i = 0; i < per_chunk; ++i) chunk.insert(chunk.end(), one.begin(), one.end());
  const uint64_t total = uint64_t(one.size()) * count;
  for (auto _ : state) {
    auto [pub, relay_in] = socket_pair(net_of(state));
    auto [relay_out, sub] = socket_pair(net_of(state));
    std::thread relay([&, in = relay_in, out = relay_out] {
      Bytes buf(256 * 1024);
      for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) break;
        write_all(out, buf.data(), static_cast<size_t>(n));
      }
      ::close(out);
    });
    std::thread reader([&, fd = sub] {
      Bytes buf(256 * 1024);
      uint64_t got = 0;
      while (got < total) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) std::abort();
        got += static_cast<uint64_t>(n);
      }
    });
    for (size_t sent = 0; sent < count; sent += per_chunk) {
      const size_t n = std::min(per_chunk, count - sent);
      write_all(pub, chunk.data(), n * one.size());
    }
    reader.join();
    ::close(pub);
    relay.join();
    ::close(relay_in);
    ::close(sub);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
}

// ---- through our skarn server -----------------------------------------------------------------

asio::awaitable<size_t> receive(wendle::PubSubReceiver& rx, size_t count) {
  size_t n = 0;
  while (n < count) {
    auto m = co_await rx.recv();
    if (!m) break;
    ++n;
  }
  co_return n;
}

asio::awaitable<void> publish_all(Client& client, std::vector<Bytes> payloads) {
  for (auto& p : payloads) {
    if (!co_await client.publish(kTopic, std::move(p), 0)) std::abort();
  }
}

void BM_SkarnServer(benchmark::State& state) {
  const auto [size, count, publishers] = load_of(state);
  char dir[] = "/tmp/skarn-bench-XXXXXX";
  ServerConfig sc;
  sc.unix_path = std::string(::mkdtemp(dir)) + "/skarn.sock";
  sc.tcp = "127.0.0.1:0";
  orn::rt::Runtime server_rt(2);
  orn::rt::Runtime rt(2);
  auto server = Server::start(server_rt.executor(), sc);
  if (!server) {
    state.SkipWithError(server.error().display().c_str());
    return;
  }
  Config config;
  config.path = net_of(state) == Net::Unix ? (*server)->unix_path() : (*server)->tcp_address();
  config.timeout = std::chrono::seconds(30);
  std::vector<std::unique_ptr<Client>> pubs;
  for (size_t i = 0; i < publishers; ++i) {
    auto pub = rt.block_on(Client::connect(config));
    if (!pub) {
      state.SkipWithError(pub.error().display().c_str());
      return;
    }
    pubs.push_back(std::move(*pub));
  }
  config.need_data_stream = true;
  auto sub = rt.block_on(Client::connect(config));
  if (!sub) {
    state.SkipWithError(sub.error().display().c_str());
    return;
  }
  auto rx = (*sub)->take_data_channel(1024);
  if (!rt.block_on((*sub)->subscribe(kTopic, 0))) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Bytes>> payloads(publishers);
    for (size_t i = 0; i < count; ++i) payloads[i % publishers].emplace_back(size, 0x5A);
    state.ResumeTiming();
    auto receiving = rt.spawn(receive(*rx, count));
    std::vector<orn::rt::TaskHandle<void>> sending;
    for (size_t i = 0; i < publishers; ++i) {
      sending.push_back(rt.spawn(publish_all(*pubs[i], std::move(payloads[i]))));
    }
    rt.block_on([&]() -> asio::awaitable<void> {
      for (auto& s : sending) co_await s.join();
      auto n = co_await receiving.join();
      if (!n || *n != count) std::abort();
    }());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  pubs.clear();
  sub->reset();
  (*server)->stop();
  ::unlink(sc.unix_path.c_str());
  ::rmdir(dir);
}

// {net (0 UNIX, 1 TCP), message size, messages, publishing clients}
void loads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tcp", "size", "count", "pubs"});
  for (int64_t net : {0, 1}) {
    b->Args({net, 100, 20'000, 1});
    b->Args({net, 100, 1'000'000, 16});
    b->Args({net, 4 << 20, 100, 1});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_PlainRelay)->Apply(loads);
BENCHMARK(BM_SkarnServer)->Apply(loads);

}  // namespace

BENCHMARK_MAIN();
