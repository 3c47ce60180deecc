// The bus round trip at process level, with the real executables: `corvel-broker` and two
// `orn-vantle` in standalone mode (one of 2 workers, one of 1), each started once for the whole
// program. The executables are those of this build, or those of $ORN_BIN_DIR when it is set
// (another build's, to compare).
// Side by side in one program, each measured in turns with its limit (bus_limit.h):
// - socketpair/<relayed>: two processes ping-pong 64 bytes over a socket pair (the socket's own
//   cost), or through a bare relay process (relayed: 1; `x_limit`: over the direct pair), the
//   least a broker in between can cost;
// - plain_via_broker/<window>/<acked>: two plain clients on blocking sockets ping-pong 64-byte
//   Message frames through the broker, with QoS Processed both ways (acked: 1, every frame
//   acknowledged, as RPC goes) or QoS No, one at a time (`x_limit`: over the socket pair's round
//   trip) or 64 in flight;
// - vantle_test/<workers>: a plain client calls `test` of orn-vantle (QoS Processed) one call at a
//   time, on a service of 1 worker (the default) or of 2; `x_limit`: over the round trip of
//   plain_via_broker/1/1;
// - process_dir: a plain client calls `process_dir` of the 2-worker orn-vantle on a directory
//   holding one block of 100 000 states; it ends when the reply and every state (ST/RAR/#,
//   counted by a plain subscriber) are in. The limit: the same frames sent by a plain client in
//   8 KiB writes through the same broker to the same subscriber; `of_limit` is the replay's rate
//   over the limit's. Also the CPU time per state of orn-vantle and of the broker, and of the
//   broker and of the plain publisher while the limit's frames go through.
// With BENCH_STRACE=vantle (or broker), vantle_test first counts the system calls of that process
// (strace -c) during 3 000 calls of their own and shows them per call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus_limit.h"
#include "bench/state_block.h"
#include "orn-common/msgpack.h"
#include "orn-common/value_json.h"
#include "testing/broker_process.h"
#include "testing/service_process.h"

namespace {

using namespace bench::bus;

constexpr size_t kRounds = 3000;
constexpr size_t kSlice = 100;  // round trips per turn
constexpr size_t kRecords = 100'000;
constexpr std::string_view kVantle = "bench.vantle";    // 2 workers
constexpr std::string_view kVantle1 = "bench.vantle1";  // 1 worker
const std::vector<uint8_t> kPayload(64, 0x5A);

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::string executable(const char* name, const char* built) {
  if (const char* dir = std::getenv("ORN_BIN_DIR")) return fmt::format("{}/{}", dir, name);
  return built;
}

// An RPC request (call id, method, no params) with QoS Processed to `target`, and its reply; false
// when the broker refused it, the reply is an error or the connection failed.
bool plain_call(PlainClient& c, std::string_view target, uint32_t id, std::string_view method,
                std::span<const uint8_t> params = {}) {
  std::vector<uint8_t> request{0x01};
  put_u32(request, id);
  put_bytes(request, method);
  request.push_back(0);
  request.insert(request.end(), params.begin(), params.end());
  c.message(target, request, true);
  if (!c.flush()) return false;
  PlainClient::In in;
  while (c.next(in)) {
    if (in.kind == kKindAck && in.flag != 1) return false;
    if (in.kind != kKindMessage || in.sender() != target) continue;
    const auto reply = in.message_payload();
    if (reply.size() >= 5 && get_u32(reply.data() + 1) == id) return reply[0] == 0x11;
  }
  return false;
}

// The broker, orn-vantle in standalone mode, a plain echo, a plain caller, the block directory.
struct Node {
  orn::testing::TempDir dir;
  std::unique_ptr<corvel::BrokerProcess> broker;
  std::unique_ptr<orn::testing::ServiceProcess> vantle;   // 2 workers
  std::unique_ptr<orn::testing::ServiceProcess> vantle1;  // 1 worker
  std::unique_ptr<PlainEcho> echo;
  std::unique_ptr<PlainEcho> echo_unacked;
  std::optional<PlainClient> caller;
  std::string blocks;
  uint32_t call_id = 0;

  bool start() {
    auto b = corvel::BrokerProcess::start(executable("corvel-broker", ORN_BROKER_EXE),
                                          dir.path() + "/bus.sock", false);
    if (!b) return false;
    broker = std::move(*b);
    echo = std::make_unique<PlainEcho>(broker->unix_path(), "plain.echo");
    echo_unacked = std::make_unique<PlainEcho>(broker->unix_path(), "plain.echo0", false);
    caller = PlainClient::connect(broker->unix_path(), "plain.caller");
    if (!echo->ok() || !echo_unacked->ok() || !caller) return false;

    blocks = dir.path() + "/blocks";
    std::filesystem::create_directory(blocks);
    const auto block = bench::make_state_block(kRecords);
    FILE* f = std::fopen((blocks + "/" + block.block_id).c_str(), "wb");
    if (f == nullptr ||
        std::fwrite(block.data.data(), 1, block.data.size(), f) != block.data.size())
      return false;
    std::fclose(f);

    vantle = start_vantle(kVantle, 2);
    vantle1 = start_vantle(kVantle1, 1);
    return answers(kVantle) && answers(kVantle1);
  }

  std::unique_ptr<orn::testing::ServiceProcess> start_vantle(std::string_view id,
                                                             uint32_t workers) {
    orn::Initial x;
    x.version = 4;
    x.system_name = "bench";
    x.id = std::string(id);
    x.command = "orn-vantle";
    x.data_path = dir.path();
    x.timeout.default_ = 10;
    x.core = {1, "4.0.1", 1, dir.path(), 20, true};
    x.bus.path = broker->unix_path();
    x.config = *orn::json_to_value(R"({"standalone": {}})");
    x.workers = workers;
    auto p =
        std::make_unique<orn::testing::ServiceProcess>(executable("orn-vantle", ORN_VANTLE_EXE));
    p->write(orn::testing::start_frame(x));
    return p;
  }

  bool answers(std::string_view id) {
    for (int i = 0; i < 500; ++i) {
      if (plain_call(*caller, id, ++call_id, "test")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ~Node() {
    for (auto* p : {&vantle, &vantle1}) {
      if (!*p) continue;
      (*p)->close_input();  // the end of its input stops the service
      (*p)->wait_exit();
    }
    echo.reset();
    echo_unacked.reset();
    caller.reset();
    if (broker) broker->stop();
  }
};

Node* node() {
  static std::unique_ptr<Node> n = [] {
    auto made = std::make_unique<Node>();
    if (!made->start()) made.reset();
    return made;
  }();
  return n.get();
}

void BM_socketpair(benchmark::State& state) {
  SocketPairEcho pair;
  if (state.range(0) == 0) {
    for (auto _ : state) state.SetIterationTime(pair.round_trips(kRounds));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRounds));
    return;
  }
  SocketPairEcho relayed(kPayload.size(), true);
  run_in_turns(
      state, kRounds, kSlice,
      [&](size_t rounds) -> std::optional<double> { return relayed.round_trips(rounds); },
      [&](size_t rounds) -> std::optional<double> { return pair.round_trips(rounds); });
}

void BM_plain_via_broker(benchmark::State& state) {
  Node* n = node();
  if (n == nullptr) return state.SkipWithError("start failed");
  const size_t window = static_cast<size_t>(state.range(0));
  const bool acked = state.range(1) != 0;
  const std::string_view echo = acked ? "plain.echo" : "plain.echo0";
  auto plain = [&](size_t rounds) {
    return plain_ping_pong(*n->caller, echo, kPayload, rounds, window, acked);
  };
  if (window != 1) {
    for (auto _ : state) {
      auto t = plain(kRounds);
      if (!t) return state.SkipWithError("round trip failed");
      state.SetIterationTime(*t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRounds));
    return;
  }
  SocketPairEcho pair;
  run_in_turns(state, kRounds, kSlice, plain,
               [&](size_t rounds) -> std::optional<double> { return pair.round_trips(rounds); });
}

void BM_vantle_test(benchmark::State& state) {
  Node* n = node();
  if (n == nullptr) return state.SkipWithError("start failed");
  const bool one_worker = state.range(0) == 1;
  const std::string_view target = one_worker ? kVantle1 : kVantle;
  auto& vantle = one_worker ? n->vantle1 : n->vantle;
  auto test_calls = [n, target](size_t calls) -> std::optional<double> {
    const auto start = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
      if (!plain_call(*n->caller, target, ++n->call_id, "test")) return std::nullopt;
    }
    return seconds_since(start);
  };
  if (const auto traced = strace_target()) {
    // Counted on calls of their own: strace slows the process down many times over.
    std::optional<StraceCount> trace;
    if (traced == "vantle") trace.emplace(vantle->pid());
    if (traced == "broker") trace.emplace(n->broker->pid());
    if (!test_calls(kRounds)) return state.SkipWithError("test call failed");
    if (trace) {
      trace->stop();
      report_strace(state, *trace, kRounds);
    }
  }
  run_in_turns(state, kRounds, kSlice, test_calls, [n](size_t rounds) {
    return plain_ping_pong(*n->caller, "plain.echo", kPayload, rounds, 1);
  });
}

void BM_process_dir(benchmark::State& state) {
  Node* n = node();
  if (n == nullptr) return state.SkipWithError("start failed");
  PlainCounter counter(n->broker->unix_path(), "plain.counter", "ST/RAR/#");
  auto publisher = PlainClient::connect(n->broker->unix_path(), "plain.publisher");
  if (!counter.ok() || !publisher) return state.SkipWithError("connect failed");
  const bench::Replicated frames(bench::make_state_block(kRecords), "node1");
  orn::msgpack::Buffer params;
  orn::msgpack::write_map_header(params, 2);
  orn::msgpack::write_str(params, "path");
  orn::msgpack::write_str(params, n->blocks);
  orn::msgpack::write_str(params, "node");
  orn::msgpack::write_str(params, "node1");
  double ours = 0;
  double limit = 0;
  double vantle_cpu = 0;
  double broker_cpu = 0;
  double broker_limit_cpu = 0;
  double publisher_cpu = 0;
  for (auto _ : state) {
    uint64_t before = counter.count();
    const double vantle_cpu0 = cpu_seconds(n->vantle->pid());
    const double broker_cpu0 = cpu_seconds(n->broker->pid());
    auto start = Clock::now();
    if (!plain_call(*n->caller, kVantle, ++n->call_id, "process_dir", params) ||
        !counter.wait_for(before + kRecords)) {
      return state.SkipWithError("process_dir failed");
    }
    const double t = seconds_since(start);
    vantle_cpu += cpu_seconds(n->vantle->pid()) - vantle_cpu0;
    broker_cpu += cpu_seconds(n->broker->pid()) - broker_cpu0;
    state.SetIterationTime(t);
    ours += t;

    before = counter.count();
    const double limit_cpu0 = cpu_seconds(n->broker->pid());
    start = Clock::now();
    const double publisher_cpu0 = thread_cpu_seconds();
    const bool published = plain_publish(*publisher, frames.topics, frames.payloads);
    publisher_cpu += thread_cpu_seconds() - publisher_cpu0;
    if (!published ||
        !counter.wait_for(before + kRecords)) {
      return state.SkipWithError("plain publication failed");
    }
    limit += seconds_since(start);
    broker_limit_cpu += cpu_seconds(n->broker->pid()) - limit_cpu0;
  }
  const double states = static_cast<double>(state.iterations() * kRecords);
  state.SetItemsProcessed(static_cast<int64_t>(states));
  state.counters["limit_ms"] = 1e3 * limit / static_cast<double>(state.iterations());
  state.counters["of_limit"] = limit / ours;
  state.counters["vantle_cpu_us"] = 1e6 * vantle_cpu / states;
  state.counters["broker_cpu_us"] = 1e6 * broker_cpu / states;
  state.counters["publisher_cpu_us"] = 1e6 * publisher_cpu / states;
  state.counters["broker_limit_cpu_us"] = 1e6 * broker_limit_cpu / states;
}

}  // namespace

BENCHMARK(BM_socketpair)
    ->ArgName("relayed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_plain_via_broker)
    ->ArgNames({"window", "acked"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_vantle_test)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_process_dir)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
