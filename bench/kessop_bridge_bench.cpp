// The controller's reads through the ADS bridge against their limit, side by side: the in-process
// broker, the simulated bridge holding 1000 REAL symbols and the controller's RPC client, each on
// a runtime of its own.
//   read_symbols   one su_read of the 1000 symbols by handle, as a pull pass makes it: request
//                  built, sent, answered by the bridge, result list and values decoded;
//   bare_round_trip  the limit: one RPC call with a request of the same bytes, answered at once
//                  by a peer that sends back the bridge's reply as recorded, nothing decoded;
//   client_codec   the controller's own share without the bus: the same request built and the
//                  recorded reply decoded into values;
//   bridge_answer  the simulated bridge's share: the request parsed and answered, in process.
// read_symbols is about bare_round_trip + client_codec + bridge_answer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/calls.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/cells.h"
#include "testing/ads_bridge.h"
#include "testing/broker.h"

namespace {

using namespace kessop;

constexpr size_t kSymbols = 1000;

// Answers every call with the same bytes.
class Canned : public corvel::RpcHandlers {
 public:
  std::vector<uint8_t> reply;
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::optional<std::vector<uint8_t>>(reply);
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

class Quiet : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// The whole set-up, made once: the cells can be set once per process.
struct World {
  orn::rt::Runtime broker_rt{1};
  orn::rt::Runtime bridge_rt{1};
  orn::rt::Runtime rt{2};
  std::string dir;
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<orn::testing::FakeAdsBridge> bridge =
      std::make_shared<orn::testing::FakeAdsBridge>();
  std::shared_ptr<Canned> canned = std::make_shared<Canned>();
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::vector<SharedSymbol> entries;
  std::vector<uint8_t> request;

  World() {
    char tmpl[] = "/tmp/kessop-bridge-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(broker_rt.executor(), config);
    for (size_t i = 0; i < kSymbols; ++i) {
      const float x = static_cast<float>(i) * 0.5f;
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &x, 4);
      bridge->add_symbol(fmt::format("MAIN.values[{}]", i), 4, 4, "REAL", bytes);
    }
    bridge->record_calls(false);  // a log of every call would grow through the run
    connect(bridge_rt, "orn.adsbr", bridge);
    connect(bridge_rt, "bare", canned);
    auto rpc = connect(rt, "orn.kessop", std::make_shared<Quiet>());
    (void)set_once(TIMEOUT, orn::Duration::from_secs(10), "TIMEOUT");
    (void)set_once(DEVICE_ADDR, AmsAddr{{1, 2, 3, 4, 5, 6}, 851}, "DEVICE_ADDR");
    (void)set_once(BRIDGE_ID, std::string("orn.adsbr"), "BRIDGE_ID");
    (void)set_once(RPC, rpc, "RPC");

    std::vector<std::string> names;
    for (size_t i = 0; i < kSymbols; ++i) names.push_back(fmt::format("MAIN.values[{}]", i));
    entries = rt.block_on(create_handles(names)).value();
    std::vector<SumUpReadItem> items;
    for (const auto& e : entries) items.push_back({RW_SYMVAL_BYHANDLE, e->handle(), 4});
    request = su_read_payload(*DEVICE_ADDR.get(), items);
    canned->reply = bridge->respond("su_read", request).value().value();
  }

  std::shared_ptr<corvel::RpcClient> connect(orn::rt::Runtime& on, std::string name,
                                             std::shared_ptr<corvel::RpcHandlers> handlers) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = std::move(name);
    auto client = on.block_on(corvel::IpcClient::connect(c));
    auto rpc = corvel::RpcClient::create(on.executor(), std::move(*client), std::move(handlers));
    clients.push_back(rpc);
    return rpc;
  }
};

World& world() {
  static World* w = new World;  // lives until the process ends, as the cells do
  return *w;
}

void BM_ReadSymbols(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto read = w.rt.block_on(read_symbols(w.entries));
    if (!read || read->size() != kSymbols || !read->back()) {
      return state.SkipWithError("read failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSymbols));
  state.counters["request_bytes"] = static_cast<double>(w.request.size());
  state.counters["reply_bytes"] = static_cast<double>(w.canned->reply.size());
}

void BM_BareRoundTrip(benchmark::State& state) {
  World& w = world();
  auto& rpc = **RPC.get();
  for (auto _ : state) {
    auto reply = w.rt.block_on(
        orn::rpc_call_with_timeout(rpc, "bare", "su_read", std::vector<uint8_t>(w.request),
                                   corvel::QoS::Processed, std::chrono::seconds(10)));
    if (!reply || reply->payload().size() != w.canned->reply.size()) {
      return state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSymbols));
}

void BM_ClientCodec(benchmark::State& state) {
  World& w = world();
  const AmsAddr addr = *DEVICE_ADDR.get();
  for (auto _ : state) {
    std::vector<SumUpReadItem> items;
    items.reserve(w.entries.size());
    for (const auto& e : w.entries) items.push_back({RW_SYMVAL_BYHANDLE, e->handle(), 4});
    auto request = su_read_payload(addr, items);
    benchmark::DoNotOptimize(request);
    auto results = unpack_sum_up_results(w.canned->reply);
    std::vector<orn::Result<orn::Value>> values;
    values.reserve(results->size());
    for (size_t i = 0; i < results->size(); ++i) {
      values.push_back(decode_value(*(*results)[i].d, w.entries[i]->info));
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSymbols));
}

void BM_BridgeAnswer(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto reply = w.bridge->respond("su_read", w.request);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSymbols));
}

}  // namespace

BENCHMARK(BM_ReadSymbols)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientCodec)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BridgeAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
