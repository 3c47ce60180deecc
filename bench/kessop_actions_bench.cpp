// Unit actions through orn-kessop, end to end: the controller runs as its own process on the
// in-process broker, with the simulated ADS bridge in this program; an action counts from the
// `action` request to its final event (completed) arriving on ACT/<kind>/<path>. The limit is the
// bare RPC round trip to the same process (`test`), measured the same two ways:
// - one at a time: request, then wait for the final event (resp. the reply);
// - 10 units side by side: each unit's caller queues 100 actions one after the other (waiting
//   for each reply, not for the action), and the run ends when all 1 000 final events are in
//   (resp. 10 callers of 100 `test` calls each).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/value.h"
#include "orn-common/value_json.h"
#include "testing/ads_bridge.h"
#include "testing/broker.h"
#include "testing/service_process.h"

namespace {

using namespace corvel;

constexpr size_t kUnits = 10;
constexpr size_t kPerUnit = 100;

// Hands the final events (status 15, 128 or 129) seen on ACT/# to the benchmark, in arrival order.
class FinalEvents : public RpcHandlers {
 public:
  FinalEvents() {
    auto [tx, rx] = orn::rt::Channel<int>::open(1 << 16);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  asio::awaitable<RpcReply> handle_call(RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(FramePtr f) override {
    auto v = orn::value_from_msgpack(f->payload());
    const orn::Value* s = v ? v->get("status") : nullptr;
    const auto status = s ? s->as_unsigned().value_or(0) : 0;
    if (status == 15 || status == 128 || status == 129) {
      (void)co_await tx_.send(static_cast<int>(status));
    }
  }
  orn::rt::Channel<int>::Receiver& events() { return rx_; }

 private:
  orn::rt::Channel<int>::Sender tx_;
  orn::rt::Channel<int>::Receiver rx_;
};

std::vector<uint8_t> action_params(uint64_t n, size_t unit) {
  std::array<uint8_t, 16> uuid{};
  std::memcpy(uuid.data(), &n, 8);
  uuid[8] = static_cast<uint8_t>(unit);
  orn::msgpack::Buffer b;
  orn::msgpack::write_map_header(b, 5);
  orn::msgpack::write_str(b, "uuid");
  orn::msgpack::write_bin(b, uuid);
  orn::msgpack::write_str(b, "i");
  orn::msgpack::write_str(b, fmt::format("unit:bench/u{}", unit));
  orn::msgpack::write_str(b, "timeout");
  orn::msgpack::write_uint(b, 10'000'000);
  orn::msgpack::write_str(b, "priority");
  orn::msgpack::write_uint(b, 100);
  orn::msgpack::write_str(b, "params");
  orn::msgpack::write_map_header(b, 1);
  orn::msgpack::write_str(b, "value");
  orn::msgpack::write_uint(b, n % 1000);
  return b;
}

// The broker, the bridge, the controller process, a caller and the event watcher.
struct Setup {
  orn::rt::Runtime rt{3};
  std::string dir;
  std::shared_ptr<Broker> broker;
  std::shared_ptr<orn::testing::FakeAdsBridge> bridge =
      std::make_shared<orn::testing::FakeAdsBridge>();
  std::shared_ptr<FinalEvents> finals = std::make_shared<FinalEvents>();
  std::vector<std::shared_ptr<RpcClient>> clients;
  std::shared_ptr<RpcClient> caller;
  std::unique_ptr<orn::testing::ServiceProcess> controller;
  uint64_t next = 0;

  std::shared_ptr<RpcClient> connect(std::string name, std::shared_ptr<RpcHandlers> handlers) {
    IpcConfig c;
    c.path = broker->unix_path();
    c.name = std::move(name);
    auto client = rt.block_on(IpcClient::connect(c));
    if (!client) return nullptr;
    auto rpc = RpcClient::create(rt.executor(), std::move(*client), std::move(handlers));
    clients.push_back(rpc);
    return rpc;
  }

  bool start() {
    char tmpl[] = "/tmp/kessop-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    auto b = Broker::start(rt.executor(), config);
    if (!b) return false;
    broker = std::move(*b);
    std::string map;
    for (size_t u = 0; u < kUnits; ++u) {
      bridge->add_symbol({fmt::format("MAIN.u{}", u), 3, 4, 0, "DINT", {}});
      map += fmt::format("{}\"unit:bench/u{}\": {{\"symbol\": \"MAIN.u{}\"}}", u ? ", " : "", u, u);
    }
    if (!connect("orn.adsbr", bridge)) return false;
    auto watcher = connect("bench.watch", finals);
    caller = connect("bench.caller", std::make_shared<FinalEvents>());
    if (!watcher || !caller) return false;
    rt.block_on([](std::shared_ptr<RpcClient> w) -> asio::awaitable<void> {
      auto bus = w->client();
      auto c = co_await bus->lock();
      auto confirm = co_await c->subscribe("ACT/#", QoS::Processed);
      if (confirm && *confirm) (void)co_await (*confirm)->recv();
    }(watcher));

    orn::Initial x;
    x.version = 4;
    x.system_name = "bench";
    x.id = "orn.kessop";
    x.command = "orn-kessop";
    x.data_path = dir;
    x.timeout.default_ = 10;
    x.core = {1, "4.0.1", 1, dir, 20, true};
    x.bus.path = broker->unix_path();
    x.config = *orn::json_to_value(fmt::format(
        R"({{"ads": {{"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}},
             "action_queue_size": 128, "action_map": {{{}}}}})",
        map));
    controller = std::make_unique<orn::testing::ServiceProcess>(ORN_KESSOP_EXE);
    controller->write(orn::testing::start_frame(x));
    for (int i = 0; i < 300; ++i) {
      if (rt.block_on(caller->call("orn.kessop", "test", {}, QoS::Processed))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  ~Setup() {
    if (caller) (void)rt.block_on(caller->call("orn.kessop", "stop", {}, QoS::Processed));
    if (controller) controller->wait_exit();
    for (auto& c : clients) rt.block_on(c->shutdown());
    if (broker) broker->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// GCC 12 mishandles temporaries and conditional operators inside co_await expressions: every
// payload is named before its call.
asio::awaitable<bool> one_action(Setup& s) {
  const auto params = action_params(++s.next, 0);
  auto r = co_await s.caller->call("orn.kessop", "action", params, QoS::Processed);
  if (!r) co_return false;
  auto status = co_await s.finals->events().recv();
  co_return status&&* status == 15;
}

// One unit's share: `kPerUnit` requests, each sent once the previous one is answered.
asio::awaitable<bool> queue_unit(Setup* s, size_t unit, uint64_t first, bool actions) {
  for (size_t k = 0; k < kPerUnit; ++k) {
    const auto params = actions ? action_params(first + k, unit) : std::vector<uint8_t>{};
    const std::string_view method = actions ? "action" : "test";
    auto r = co_await s->caller->call("orn.kessop", method, params, QoS::Processed);
    if (!r) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> all_units(Setup& s, bool actions) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<orn::rt::TaskHandle<bool>> tasks;
  for (size_t u = 0; u < kUnits; ++u) {
    tasks.push_back(orn::rt::spawn(ex, queue_unit(&s, u, s.next + u * kPerUnit, actions)));
  }
  s.next += kUnits * kPerUnit;
  bool ok = true;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    ok = ok && r && *r;
  }
  for (size_t i = 0; actions && ok && i < kUnits * kPerUnit; ++i) {
    auto status = co_await s.finals->events().recv();
    ok = status && *status == 15;
  }
  co_return ok;
}

void BM_OneAtATime(benchmark::State& state) {
  const bool actions = state.range(0) != 0;
  Setup s;
  if (!s.start()) return state.SkipWithError("the controller did not start");
  for (auto _ : state) {
    const bool ok =
        actions
            ? s.rt.block_on(one_action(s))
            : s.rt.block_on(s.caller->call("orn.kessop", "test", {}, QoS::Processed)).has_value();
    if (!ok) return state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(actions ? "action to final event" : "test round trip");
}

void BM_TenUnits(benchmark::State& state) {
  const bool actions = state.range(0) != 0;
  Setup s;
  if (!s.start()) return state.SkipWithError("the controller did not start");
  for (auto _ : state) {
    if (!s.rt.block_on(all_units(s, actions))) return state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUnits * kPerUnit));
  state.SetLabel(actions ? "actions to final events" : "test round trips");
}

}  // namespace

// Arg 0: the bare RPC round trip (`test`); arg 1: actions.
BENCHMARK(BM_OneAtATime)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TenUnits)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
