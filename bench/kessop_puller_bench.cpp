// The controller's pull pass end to end, 10 000 and 100 000 pulled symbols through the simulated
// ADS bridge:
// - read_symbols: one sum-up read of the handles, decoded into values (the limit: the bridge's
//   round trip over the bus);
// - publish_states: the raw states, encoded beforehand, published one by one under the bus
//   client's lock until the subscriber has them all (the bus limit of the publications), awaiting
//   each publication; try_publish_states the same, each made at once where it can be (as the
//   state publisher makes them);
// - pull_pass: one pass as the puller runs it (the read, the states, the state queue) and the
//   state publisher's publications, until a subscriber has received all the raw states; the
//   puller is made once and runs pass after pass, as in the service.
// The broker double and the bridge run in-process on a runtime of their own; the pull cache is
// off, so every pass publishes every state.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/events.h"
#include "svc/kessop/src/publisher.h"
#include "svc/kessop/src/pull.h"
#include "testing/ads_bridge.h"
#include "testing/broker.h"

namespace {

class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

std::vector<uint8_t> f64_bytes(double v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// The bus, the bridge with its PLC, the controller's client with the cells set, the handles of
// every symbol and a subscriber that counts the raw states.
struct World {
  orn::rt::Runtime peers{2};
  orn::rt::Runtime rt{2};
  orn::rt::Runtime counter_rt{1};
  std::string dir;
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<orn::testing::FakeAdsBridge> bridge =
      std::make_shared<orn::testing::FakeAdsBridge>();
  std::shared_ptr<corvel::RpcClient> bridge_rpc;
  std::shared_ptr<corvel::RpcClient> controller;
  std::unique_ptr<corvel::IpcClient> counter;
  corvel::FrameReceiver frames;
  std::vector<kessop::PullSymbol> pull;
  std::vector<kessop::SharedSymbol> handles;

  World() {
    char tmpl[] = "/tmp/kessop-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(peers.executor(), config);
    bridge->record_calls(false);  // a benchmark's calls would pile up in the call log
    bridge_rpc = corvel::RpcClient::create(peers.executor(), connect(peers, "orn.adsbr"), bridge);
    controller = corvel::RpcClient::create(rt.executor(), connect(rt, "orn.kessop"),
                                           std::make_shared<NoHandlers>());
    if (!kessop::set_once(kessop::TIMEOUT, orn::Duration::from_secs(30), "TIMEOUT") ||
        !kessop::set_once(kessop::DEVICE_ADDR, kessop::AmsAddr{{1, 2, 3, 4, 5, 6}, 851},
                          "DEVICE_ADDR") ||
        !kessop::set_once(kessop::BRIDGE_ID, std::string("orn.adsbr"), "BRIDGE_ID") ||
        !kessop::set_once(kessop::RPC, controller, "RPC")) {
      std::abort();
    }
    counter = connect(counter_rt, "bench.counter");
    frames = *counter->take_event_channel();
    counter_rt.block_on([](corvel::IpcClient& c) -> asio::awaitable<void> {
      auto confirm = co_await c.subscribe("RAW/#", corvel::QoS::Processed);
      if (confirm && *confirm) (void)co_await (**confirm).recv();
    }(*counter));
  }
  // The PLC holds `n` symbols, each with its handle and pulled into its own item. The table grows
  // as the benchmarks ask for more (the smaller ones run first): the bridge double's look-ups grow
  // with it, and a 10 000 symbol read should not pay for a table of 100 000.
  void grow(size_t n) {
    std::vector<std::string> names;
    for (size_t i = pull.size(); i < n; ++i) {
      names.push_back("MAIN.line" + std::to_string(i % 50) + ".temp" + std::to_string(i));
      bridge->add_symbol({names.back(), 5, 8, 0, "LREAL", f64_bytes(20.5 + double(i % 100))});
    }
    if (names.empty()) return;
    auto created = rt.block_on(kessop::create_handles(names));
    if (!created || created->size() != names.size()) std::abort();
    for (size_t k = 0; k < names.size(); ++k) {
      const size_t i = pull.size();
      kessop::PullSymbol p;
      p.symbol = names[k];
      kessop::PullTask task;
      task.oid = *orn::OID::parse("sensor:plant/line" + std::to_string(i % 50) + "/temp" +
                                  std::to_string(i));
      p.map.push_back(std::move(task));
      p.handle = (*created)[k];
      handles.push_back(p.handle);
      pull.push_back(std::move(p));
    }
  }
  ~World() {
    counter.reset();
    broker->stop();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<corvel::IpcClient> connect(orn::rt::Runtime& on, const std::string& name) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto client = on.block_on(corvel::IpcClient::connect(c));
    if (!client) std::abort();
    return std::move(*client);
  }
  // Counts `n` raw states in a task of its own.
  orn::rt::TaskHandle<size_t> count(size_t n) {
    return counter_rt.spawn([](corvel::FrameReceiver& rx, size_t n) -> asio::awaitable<size_t> {
      size_t got = 0;
      while (got < n) {
        if (!co_await rx.recv()) break;
        ++got;
      }
      co_return got;
    }(frames, n));
  }
};

// The world with at least `n` symbols.
World& world(size_t n) {
  static World* w = new World();  // the cells hold its clients for the life of the process
  w->grow(n);
  return *w;
}

void BM_read_symbols(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto& w = world(n);
  const std::span<const kessop::SharedSymbol> handles(w.handles.data(), n);
  for (auto _ : st) {
    auto r = w.rt.block_on(kessop::read_symbols(handles));
    if (!r || r->size() != n || !r->back()) st.SkipWithError("read failed");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}

asio::awaitable<bool> publish_all(std::shared_ptr<corvel::LockedBusClient> bus,
                                  std::span<const kessop::StateMessage> items, bool at_once) {
  for (const auto& item : items) {
    auto c = co_await bus->lock();
    if (at_once && c->try_publish(item.topic(), item.payload(), corvel::QoS::No)) continue;
    corvel::BusPayload view{item.payload()};
    if (!co_await c->publish(item.topic(), std::move(view), corvel::QoS::No)) co_return false;
  }
  co_return true;
}

void publish_states(benchmark::State& st, bool at_once) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto& w = world(n);
  std::vector<kessop::StateMessage> items;
  for (size_t i = 0; i < n; ++i) {
    kessop::RawStateEventOwned raw{.status = 1, .value = orn::Value::f64(21.5)};
    items.emplace_back("RAW/" + std::string(w.pull[i].map[0].oid.as_path()),
                       *kessop::serialize(raw));
  }
  for (auto _ : st) {
    auto counted = w.count(n);
    if (!w.rt.block_on(publish_all(w.controller->client(), items, at_once))) {
      st.SkipWithError("publish");
    }
    if (w.counter_rt.block_on(counted.join()).value_or(0) != n) st.SkipWithError("states lost");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
void BM_publish_states(benchmark::State& st) { publish_states(st, false); }
void BM_try_publish_states(benchmark::State& st) { publish_states(st, true); }

void BM_pull_pass(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  auto& w = world(n);
  auto [tx, rx] = kessop::StateQueue::open(2 * n);
  w.rt.spawn(kessop::state_publisher(w.controller->client(), std::move(rx)));
  kessop::Puller puller({w.pull.begin(), w.pull.begin() + static_cast<std::ptrdiff_t>(n)},
                        std::nullopt, kessop::process_pull_env());
  for (auto _ : st) {
    auto counted = w.count(n);
    w.rt.block_on(puller.pass(tx));
    if (w.counter_rt.block_on(counted.join()).value_or(0) != n) st.SkipWithError("states lost");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * n));
}
// Every benchmark at 10 000 symbols, then every one at 100 000.
void sizes() {
  for (int64_t n : {10'000, 100'000}) {
    for (auto* b : {benchmark::RegisterBenchmark("BM_read_symbols", BM_read_symbols),
                    benchmark::RegisterBenchmark("BM_publish_states", BM_publish_states),
                    benchmark::RegisterBenchmark("BM_try_publish_states", BM_try_publish_states),
                    benchmark::RegisterBenchmark("BM_pull_pass", BM_pull_pass)}) {
      b->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sizes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
