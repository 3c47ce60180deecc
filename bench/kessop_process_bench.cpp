// orn-kessop as the node runs it, pulling N symbols from orn-ads-bridge back to back (both real
// executables, from $ORN_BIN_DIR or ./bin, so that another build's can be measured the same way):
// the broker, the node's core (active) and a subscriber of RAW/# run in this process. An iteration
// is one pass' worth of raw states reaching the subscriber; its time is the CPU orn-kessop spent
// meanwhile (all its threads, from /proc/<pid>/task/*/schedstat). Counters:
//   bridge_ms   orn-ads-bridge's CPU per pass (the PLC side of the same work)
//   wall_ms     the time between passes
//   anon_kB     orn-kessop's private resident memory (RssAnon) as a pass ends, the median over
//               the passes (one reading lands anywhere between a pass's peak and the floor)
// Resident memory per pulled symbol is the growth of anon_kB from one size to the next, divided
// by the symbols added. Arguments: the symbols and the pull interval in ms; at 1 ms every pass
// starts once the last has ended, which favours the smaller sizes: their passes follow each other
// faster than the allocator hands freed pages back, so they never fault them in again, while
// those of the larger ones do. At 500 ms all sizes meet the same. The state queue holds a whole
// pass, the pull cache is off.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_probe.h"
#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/value_json.h"
#include "testing/broker.h"
#include "testing/fake_services.h"
#include "testing/service_process.h"

namespace {

using namespace std::chrono_literals;

using bench::cpu_ns;
using bench::NoHandlers;
using bench::start_frame;
using bench::status_kb;

std::string symbol_name(size_t i) {
  return "MAIN.line" + std::to_string(i % 50) + ".temp" + std::to_string(i);
}

// The bus with the core and a subscriber, the bridge with N LREAL symbols, and orn-kessop pulling
// them all, each into its own item.
struct World {
  World(size_t n, int interval_ms) : symbols(n) {
    char tmpl[] = "/tmp/kessop-process-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(peers.executor(), config);
    core_rpc = corvel::RpcClient::create(peers.executor(), connect(peers, "orn.core"),
                                         std::make_shared<orn::testing::FakeCore>());

    std::string plc = R"({"netid": "1.2.3.4.5.6", "symbols": [)";
    std::string pull = "[";
    for (size_t i = 0; i < n; ++i) {
      const char* sep = i == 0 ? "" : ",";
      plc +=
          std::string(sep) + R"({"name": ")" + symbol_name(i) +
          R"(", "type": 5, "size": 8, "type_name": "LREAL", "value": [0, 0, 0, 0, 0, 128, 53, )" +
          std::to_string(64 + i % 2) + "]}";
      pull += std::string(sep) + R"({"symbol": ")" + symbol_name(i) +
              R"(", "map": [{"oid": "sensor:plant/line)" + std::to_string(i % 50) + "/temp" +
              std::to_string(i) + R"("}]})";
    }
    plc += "]}";
    pull += "]";
    std::ofstream(dir + "/plc.json") << plc;
    orn::testing::StartOptions bridge_options;
    bridge_options.args = {"--socket", config.unix_path, "--data", dir + "/plc.json"};
    bridge = std::make_unique<orn::testing::ServiceProcess>(
        orn::testing::bin_path("orn-ads-bridge"), bridge_options);
    if (!bridge->wait_line("ready", 60s)) fail("orn-ads-bridge did not start: " + bridge->err());

    watch = connect(counter_rt, "bench.watch");
    frames = *watch->take_event_channel();
    counter_rt.block_on([](corvel::IpcClient& c) -> asio::awaitable<void> {
      auto confirm = co_await c.subscribe("RAW/#", corvel::QoS::Processed);
      if (confirm && *confirm) (void)co_await (**confirm).recv();
    }(*watch));

    orn::Initial x;
    x.version = 4;
    x.system_name = "bench";
    x.id = "orn.kessop";
    x.command = "orn-kessop";
    x.data_path = dir;
    x.timeout.default_ = 30.0;
    x.timeout.startup = 60.0;
    x.core = {1, "4.0.1", 1, dir, 20, true};
    x.bus.path = config.unix_path;
    x.workers = 2;
    auto cfg = orn::json_to_value(
        R"({"ads": {"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}, "pull_interval": )" +
        std::to_string(interval_ms / 1000.0) + R"(, "queue_size": )" + std::to_string(2 * n) +
        R"(, "pull": )" + pull + "}");
    if (!cfg) fail("config: " + cfg.error().display());
    x.config = std::move(*cfg);
    kessop = std::make_unique<orn::testing::ServiceProcess>(orn::testing::bin_path("orn-kessop"));
    kessop->write(start_frame(x));
    // The first pass: every state once.
    if (count(n, 120s) != n) fail("no first pass: " + kessop->err());
  }
  ~World() {
    kessop.reset();
    bridge.reset();
    watch.reset();
    core_rpc.reset();
    broker->stop();
    std::filesystem::remove_all(dir);
  }

  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "bench_kessop_process: %s\n", why.c_str());
    std::abort();
  }
  std::unique_ptr<corvel::IpcClient> connect(orn::rt::Runtime& on, const std::string& name) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto client = on.block_on(corvel::IpcClient::connect(c));
    if (!client) fail("connect " + name);
    return std::move(*client);
  }
  // Waits for `n` more raw states, at most `limit`; how many came.
  size_t count(size_t n, std::chrono::seconds limit) {
    return counter_rt.block_on([](corvel::FrameReceiver& rx, size_t n,
                                  std::chrono::seconds limit) -> asio::awaitable<size_t> {
      const auto end = orn::rt::Clock::now() + limit;
      size_t got = 0;
      while (got < n) {
        auto frame = co_await rx.recv_until(end);
        if (!frame || !*frame) break;
        ++got;
      }
      co_return got;
    }(frames, n, limit));
  }

  const size_t symbols;
  orn::rt::Runtime peers{2};
  orn::rt::Runtime counter_rt{1};
  std::string dir;
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<corvel::RpcClient> core_rpc;
  std::unique_ptr<orn::testing::ServiceProcess> bridge;
  std::unique_ptr<corvel::IpcClient> watch;
  corvel::FrameReceiver frames;
  std::unique_ptr<orn::testing::ServiceProcess> kessop;
};

void BM_kessop_pass(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  World w(n, static_cast<int>(st.range(1)));
  uint64_t bridge_total = 0;
  std::vector<uint64_t> anon_kb;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : st) {
    const uint64_t k0 = cpu_ns(w.kessop->pid()), b0 = cpu_ns(w.bridge->pid());
    if (w.count(n, 120s) != n) {
      st.SkipWithError("states lost");
      break;
    }
    const uint64_t k1 = cpu_ns(w.kessop->pid()), b1 = cpu_ns(w.bridge->pid());
    st.SetIterationTime(static_cast<double>(k1 - k0) / 1e9);
    bridge_total += b1 - b0;
    anon_kb.push_back(status_kb(w.kessop->pid(), "RssAnon"));
  }
  if (anon_kb.empty()) return;
  const double passes = static_cast<double>(st.iterations());
  st.counters["bridge_ms"] = static_cast<double>(bridge_total) / 1e6 / passes;
  st.counters["wall_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
          .count() /
      passes;
  std::nth_element(anon_kb.begin(), anon_kb.begin() + anon_kb.size() / 2, anon_kb.end());
  st.counters["anon_kB"] = static_cast<double>(anon_kb[anon_kb.size() / 2]);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_kessop_pass)
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 500})
    ->Args({100'000, 500})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
