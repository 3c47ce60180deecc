// RPC round trips between two clients through the in-process corvel broker, side by side in one
// program. The broker, the caller and the echoing peer each run on a runtime of their own, as the
// node's bus and two services would: the broker's with one worker, as the corvel-broker program
// runs it; the two clients' with the number of workers given as the benchmark's second argument
// (1, the services' default, or 2).
// - raw: a Message ping-pong over the same broker with the bus client but without the RPC layer.
//   The caller sends with QoS Processed and awaits the acknowledgement and the echo; the peer
//   echoes every frame back to its sender from one task (QoS Processed, acknowledgement not
//   awaited), as a reply task does;
// - rpc: RpcClient::call of an "echo" method with QoS Processed, served by the peer's RpcClient.
//   It is measured in turns with its limit (bus_limit.h): the same round trips between two plain
//   clients on blocking sockets through the same broker; `x_limit` is the RPC round trip's time
//   over the limit's.
// Both sequential (one round trip at a time) and with 64 in flight: 64 caller tasks for the RPC
// layer, a window of 64 messages for the others. Payload: 64 bytes.
// With BENCH_STRACE=self, the system calls of this process during RPC round trips of their own are
// first counted (strace -c) and shown per round trip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/bus_limit.h"
#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "testing/broker.h"

namespace {

using namespace corvel;

constexpr size_t kRounds = 2048;
constexpr size_t kCallers = 64;
const std::string kPayload(64, 'p');

class Echo : public RpcHandlers {
 public:
  asio::awaitable<RpcReply> handle_call(RpcEvent request) override {
    const auto p = request.payload();
    co_return std::vector<uint8_t>(p.begin(), p.end());
  }
  asio::awaitable<void> handle_frame(FramePtr) override { co_return; }
};

// The broker, and the runtimes of the caller and of its peer.
struct Bench {
  orn::rt::Runtime broker_rt{1};
  orn::rt::Runtime caller_rt;
  orn::rt::Runtime echo_rt;
  std::shared_ptr<Broker> broker;
  std::string dir;

  explicit Bench(size_t workers) : caller_rt(workers), echo_rt(workers) {
    char tmpl[] = "/tmp/rpc-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *Broker::start(broker_rt.executor(), config);
  }
  ~Bench() {
    broker->stop();
    ::rmdir(dir.c_str());
  }

  std::unique_ptr<IpcClient> connect(orn::rt::Runtime& rt, std::string name) {
    IpcConfig c;
    c.path = broker->unix_path();
    c.name = std::move(name);
    auto client = rt.block_on(IpcClient::connect(c));
    return client ? std::move(*client) : nullptr;
  }
};

// Sends every frame back to its sender.
asio::awaitable<void> echo_frames(IpcClient& client, FrameReceiver rx) {
  while (auto f = co_await rx.recv()) {
    const FramePtr frame = std::move(*f);
    (void)co_await client.send(frame->sender(), BusPayload(frame->payload()), QoS::Processed);
  }
}

// One raw round trip per message; `window` messages in flight.
asio::awaitable<bool> raw_rounds(IpcClient& client, FrameReceiver& rx, size_t rounds,
                                 size_t window) {
  std::vector<AckReceiver> acks;
  for (size_t done = 0; done < rounds; done += window) {
    acks.clear();
    for (size_t i = 0; i < window; ++i) {
      auto sent = co_await client.send("echo", kPayload, QoS::Processed);
      if (!sent || !*sent) co_return false;
      acks.push_back(std::move(**sent));
    }
    for (auto& ack : acks) {
      auto r = co_await ack.recv();
      if (!r || !*r) co_return false;
    }
    for (size_t i = 0; i < window; ++i) {
      if (!co_await rx.recv()) co_return false;
    }
  }
  co_return true;
}

void BM_RawPingPong(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  Bench b(static_cast<size_t>(state.range(1)));
  auto caller = b.connect(b.caller_rt, "caller");
  auto echo = b.connect(b.echo_rt, "echo");
  if (!caller || !echo) return state.SkipWithError("connect failed");
  auto rx = *caller->take_event_channel();
  auto server = b.echo_rt.spawn(echo_frames(*echo, *echo->take_event_channel()));
  for (auto _ : state) {
    if (!b.caller_rt.block_on(raw_rounds(*caller, rx, kRounds, window))) {
      return state.SkipWithError("round trip failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRounds));
  server.abort();
}

asio::awaitable<bool> rpc_rounds(std::shared_ptr<RpcClient> rpc, size_t rounds) {
  for (size_t i = 0; i < rounds; ++i) {
    auto r = co_await rpc->call("echo", "echo", kPayload, QoS::Processed);
    if (!r || r->payload().size() != kPayload.size()) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> rpc_callers(std::shared_ptr<RpcClient> rpc, size_t callers, size_t rounds) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<orn::rt::TaskHandle<bool>> tasks;
  for (size_t i = 0; i < callers; ++i) tasks.push_back(orn::rt::spawn(ex, rpc_rounds(rpc, rounds)));
  bool ok = true;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    ok = ok && r && *r;
  }
  co_return ok;
}

void BM_RpcCall(benchmark::State& state) {
  const size_t callers = static_cast<size_t>(state.range(0));
  // Round trips per turn of the RPC layer and of its limit: 8 per caller, at least 128.
  const size_t slice = std::max<size_t>(128, 8 * callers);
  Bench b(static_cast<size_t>(state.range(1)));
  auto caller_client = b.connect(b.caller_rt, "caller");
  auto echo_client = b.connect(b.echo_rt, "echo");
  if (!caller_client || !echo_client) return state.SkipWithError("connect failed");
  auto caller =
      RpcClient::create(b.caller_rt.executor(), std::move(caller_client), std::make_shared<Echo>());
  auto echo =
      RpcClient::create(b.echo_rt.executor(), std::move(echo_client), std::make_shared<Echo>());
  bench::bus::PlainEcho plain_echo(b.broker->unix_path(), "plain.echo");
  auto plain = bench::bus::PlainClient::connect(b.broker->unix_path(), "plain.caller");
  if (!plain_echo.ok() || !plain) return state.SkipWithError("connect failed");
  const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(kPayload.data()),
                                         kPayload.size());
  auto rpc = [&](size_t rounds) -> std::optional<double> {
    const auto start = bench::bus::Clock::now();
    if (!b.caller_rt.block_on(rpc_callers(caller, callers, rounds / callers))) {
      return std::nullopt;
    }
    return bench::bus::seconds_since(start);
  };
  if (bench::bus::strace_target() == "self") {
    // Counted on round trips of their own: strace slows the process down many times over.
    bench::bus::StraceCount trace(::getpid());
    if (!rpc(kRounds)) return state.SkipWithError("call failed");
    trace.stop();
    bench::bus::report_strace(state, trace, kRounds);
  }
  bench::bus::run_in_turns(state, kRounds, slice, rpc, [&](size_t rounds) {
    return bench::bus::plain_ping_pong(*plain, "plain.echo", payload, rounds, callers);
  });
  b.caller_rt.block_on(caller->shutdown());
  b.echo_rt.block_on(echo->shutdown());
}

}  // namespace

// Arguments: round trips in flight, workers of each client's runtime.
BENCHMARK(BM_RawPingPong)
    ->ArgsProduct({{1, 64}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RpcCall)
    ->ArgsProduct({{1, 64}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
