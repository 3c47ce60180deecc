// orn-kessop as a process: started with a start frame on its standard input, under the broker
// double, with the node's core and the ADS bridge simulated in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/value.h"
#include "orn-common/value_json.h"
#include "svc/kessop/src/actions_test_env.h"
#include "svc/kessop/src/adsbr.h"
#include "testing/ads_bridge.h"
#include "testing/bus_fixture.h"
#include "testing/fake_services.h"
#include "testing/service_process.h"

namespace kessop {
namespace {

using orn::Value;
using orn::testing::FakeAdsBridge;
using orn::testing::ServiceProcess;
using namespace std::chrono_literals;

const std::string kKessop = orn::testing::bin_path("orn-kessop");

std::vector<uint8_t> f64_bytes(double v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// The pulled symbols: a temperature read as it is and times ten, and a symbol the PLC lacks.
constexpr std::string_view kPull = R"([
  {"symbol": "MAIN.temp", "map": [
    {"oid": "sensor:plc/temp"},
    {"oid": "sensor:plc/temp10", "transform": [{"func": "multiply", "params": [10.0]}]}]},
  {"symbol": "MAIN.gone", "map": [{"oid": "sensor:plc/gone"}]}])";

// One raw state as published: its status and value (none when left out).
struct Raw {
  int64_t status = 0;
  std::optional<double> value;
};

std::optional<Raw> raw_state(const std::vector<uint8_t>& payload) {
  auto v = orn::value_from_msgpack(payload);
  if (!v) return std::nullopt;
  const Value* status = v->get("status");
  if (status == nullptr) return std::nullopt;
  Raw raw;
  if (auto s = status->as_signed()) raw.status = *s;
  if (auto u = status->as_unsigned()) raw.status = static_cast<int64_t>(*u);
  if (const Value* value = v->get("value")) raw.value = value->as_float();
  return raw;
}

// The start payload of orn-kessop on `bus`, without its configuration.
orn::Initial initial_on(const orn::testing::BusFixture& bus) {
  orn::Initial x;
  x.version = 4;
  x.system_name = "plant1";
  x.id = "orn.kessop";
  x.command = "orn-kessop";
  x.data_path = "/var/lib/orn-kessop";
  x.core = {1, "4.0.1", 1, bus.file(""), 20, true};
  x.bus.path = bus.path();
  x.workers = 2;
  return x;
}

class ControllerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge->add_symbol({"MAIN.temp", 5, 8, 0, "LREAL", f64_bytes(21.5)});
    bridge->add_symbol({"MAIN.set", 2, 2, 0, "INT", {}});
    bridge_rpc = bus.client("orn.adsbr", bridge);
    bus.client("orn.core", core);
    watcher = bus.watch("test.watch", {"SVC/ST", "RAW/#", "ACT/#"});
    caller = bus.client("test.caller");
  }

  orn::Initial initial(std::string_view extra_config) const {
    orn::Initial x = initial_on(bus);
    const std::string json =
        std::string(
            R"({"ads": {"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}, "pull": )") +
        std::string(kPull) + std::string(extra_config) + "}";
    auto config = orn::json_to_value(json);
    EXPECT_TRUE(config.has_value()) << json;
    if (config) x.config = std::move(*config);
    return x;
  }

  std::unique_ptr<ServiceProcess> start(const orn::Initial& x) {
    auto svc = std::make_unique<ServiceProcess>(kKessop);
    svc->write(orn::testing::start_frame(x));
    return svc;
  }

  // The publications seen so far on `topic`.
  std::vector<std::vector<uint8_t>> payloads(std::string_view topic) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& s : watcher->seen()) {
      if (s.topic == topic) out.push_back(s.payload);
    }
    return out;
  }
  // Position of the first publication on `topic` whose payload satisfies `match`, if any.
  template <class Match>
  std::optional<size_t> first(std::string_view topic, Match match) {
    const auto seen = watcher->seen();
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].topic == topic && match(seen[i].payload)) return i;
    }
    return std::nullopt;
  }
  std::optional<size_t> status_report(std::string_view status) {
    return first("SVC/ST", [&](const std::vector<uint8_t>& p) {
      auto v = orn::value_from_msgpack(p);
      const Value* s = v ? v->get("status") : nullptr;
      return s && s->as_str() == status;
    });
  }
  bool raw_value_seen(std::string_view topic, double value) {
    return bus.eventually([&] {
      return first(topic,
                   [&](const std::vector<uint8_t>& p) {
                     auto raw = raw_state(p);
                     return raw && raw->status == 1 && raw->value == value;
                   })
          .has_value();
    });
  }
  // Runs an action on unit:plc/heater (symbol MAIN.set) setting `value`; whether its final event
  // says it completed.
  bool action_completes(uint8_t n, int value) {
    std::array<uint8_t, 16> uuid{};
    uuid[0] = 0xac;
    uuid[15] = n;
    const auto params =
        test::action_params(uuid, "unit:plc/heater", fmt::format(R"({{"value": {}}})", value));
    auto r = bus.rt().block_on(
        caller->call("orn.kessop", "action", corvel::BusPayload(params), corvel::QoS::Processed));
    if (!r) {
      const auto data = r.error().data.value_or(std::vector<uint8_t>{});
      ADD_FAILURE() << "action: " << r.error().code << " " << std::string(data.begin(), data.end());
      return false;
    }
    std::optional<uint64_t> final_status;
    bus.eventually([&] {
      for (const auto& seen : watcher->seen()) {
        if (seen.topic != "ACT/unit/plc/heater") continue;
        auto v = orn::value_from_msgpack(seen.payload);
        const Value* id = v ? v->get("uuid") : nullptr;
        const auto bytes = id ? id->as_bytes() : std::nullopt;
        if (!bytes || bytes->size() != 16 || (*bytes)[15] != n) continue;
        const auto status = v->get("status")->as_unsigned();
        if (status == 15u || status == 128u) final_status = status;
      }
      return final_status.has_value();
    });
    return final_status == 15u;
  }
  // Started with a puller every 50 ms and the heater unit, once a value is pulled and an action
  // has completed.
  std::unique_ptr<ServiceProcess> start_pulling_and_acting(std::string_view extra_config = "") {
    auto svc = start(initial(std::string(R"(, "pull_interval": 0.05,
        "action_map": {"unit:plc/heater": {"symbol": "MAIN.set"}})") +
                             std::string(extra_config)));
    EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp", 21.5)) << svc->err();
    EXPECT_TRUE(action_completes(1, 3));
    return svc;
  }
  // Every handle the bridge gave out was released exactly once, and nothing else was.
  void expect_each_released_once() {
    for (const auto& [handle, record] : bridge->handles()) {
      EXPECT_EQ(record.releases, 1u) << record.name << " " << handle;
    }
    EXPECT_EQ(bridge->bad_releases(), 0u);
  }

  void call_stop() {
    auto r = bus.rt().block_on(
        caller->call("orn.kessop", "stop", corvel::BusPayload(), corvel::QoS::Processed));
    EXPECT_TRUE(r.has_value());
  }

  // The bridge reports `status` on SVC/ST, as a service does when it starts and stops.
  void bridge_reports(std::string_view status) {
    bus.rt().block_on(
        [](std::shared_ptr<corvel::RpcClient> rpc, std::string status) -> asio::awaitable<void> {
          Bytes payload;
          orn::msgpack::write_map_header(payload, 1);
          orn::msgpack::write_str(payload, "status");
          orn::msgpack::write_str(payload, status);
          auto c = co_await rpc->client()->lock();
          auto confirm = co_await c->publish("SVC/ST", corvel::BusPayload(std::move(payload)),
                                             corvel::QoS::Processed);
          EXPECT_TRUE(confirm.has_value());
          if (confirm && *confirm) (void)co_await (*confirm)->recv();
        }(bridge_rpc, std::string(status)));
  }

  orn::testing::BusFixture bus;
  std::shared_ptr<FakeAdsBridge> bridge = std::make_shared<FakeAdsBridge>();
  std::shared_ptr<corvel::RpcClient> bridge_rpc;
  std::shared_ptr<orn::testing::FakeCore> core = std::make_shared<orn::testing::FakeCore>();
  std::shared_ptr<orn::testing::BusFixture::Watcher> watcher;
  std::shared_ptr<corvel::RpcClient> caller;
};

TEST_F(ControllerProcess, MarksMissingSymbolsPullsStatesAndGivesItsHandlesBackAtTheStop) {
  auto svc = start(initial(R"(, "pull_interval": 0.05)"));
  ASSERT_TRUE(bus.eventually([&] { return status_report("ready").has_value(); })) << svc->err();
  const auto gone = payloads("RAW/sensor/plc/gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], (std::vector<uint8_t>{0x81, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xff}));
  EXPECT_LT(*first("RAW/sensor/plc/gone", [](auto&) { return true; }), *status_report("ready"));

  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp", 21.5));
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp10", 215.0));
  bridge->set_value("MAIN.temp", f64_bytes(-3.25));
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp", -3.25));
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp10", -32.5));
  EXPECT_FALSE(bridge->live_handles().empty());

  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_TRUE(status_report("terminating").has_value());
  EXPECT_EQ(svc->out(), "ADS disconnected\n");
  EXPECT_TRUE(bridge->live_handles().empty());
  EXPECT_EQ(bridge->bad_releases(), 0u);
  EXPECT_EQ(bridge->stops(), 0u);
}

TEST_F(ControllerProcess, AReadThatKeepsFailingStopsItAndItExitsWithOneAfterThePanicDelay) {
  bridge->script("su_read", orn::testing::Fault::fail(-32010, "PLC gone"));
  const auto started = std::chrono::steady_clock::now();
  auto svc = start(initial(
      R"(, "pull_interval": 0.05, "retries": 1, "panic_in": 0.5, "restart_bridge_on_panic": true)"));
  EXPECT_EQ(svc->wait_exit(), 1) << svc->err();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  // The stop sequence ran, and a stopped service is not an exit as a success.
  EXPECT_TRUE(status_report("terminating").has_value());
  EXPECT_EQ(svc->out(), "ADS disconnected\n");
  EXPECT_TRUE(bridge->live_handles().empty());
  EXPECT_GE(bridge->stops(), 1u);
  EXPECT_TRUE(payloads("RAW/sensor/plc/temp").empty());
}

// A read that fails once without a panic delay runs the critical stop, which gives every handle
// back; the service stays up. Once the bridge answers again the puller and the actions make their
// handles again: values are published and actions complete, without a restart.
TEST_F(ControllerProcess, AfterACriticalStopWithoutAPanicDelayItPullsAndActsAgain) {
  auto svc = start_pulling_and_acting();
  ASSERT_FALSE(HasFailure());
  const size_t releases = bridge->count("su_write");
  bridge->fail_next("su_read", 1, orn::testing::Fault::fail(-32010, "ADS error 1861"));
  ASSERT_TRUE(bus.eventually([&] { return bridge->count("su_write") > releases; }));
  EXPECT_TRUE(bridge->live_handles().empty());

  bridge->set_value("MAIN.temp", f64_bytes(-3.25));
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp", -3.25)) << svc->err();
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp10", -32.5));
  EXPECT_TRUE(action_completes(2, 7));
  EXPECT_EQ(bridge->value("MAIN.set"), (std::vector<uint8_t>{7, 0}));

  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  expect_each_released_once();
  EXPECT_EQ(bridge->stops(), 0u);
}

// An online change of the PLC's program drops every handle: reads and writes are refused with
// 1809. The controller gives each dropped handle back, makes a new one, and goes on: the puller on
// its next pass, an action on its next attempt (here the same action's retry); at the stop every
// handle it ever had was given back once.
TEST_F(ControllerProcess, HandlesThePlcDroppedAreGivenBackAndMadeAgain) {
  auto svc = start_pulling_and_acting(R"(, "retries": 1)");
  ASSERT_FALSE(HasFailure());
  bridge->drop_handles();
  bridge->set_value("MAIN.temp", f64_bytes(-3.25));
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp", -3.25)) << svc->err();
  EXPECT_TRUE(action_completes(2, 7));
  EXPECT_EQ(bridge->value("MAIN.set"), (std::vector<uint8_t>{7, 0}));

  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  expect_each_released_once();
}

// The bridge goes away (every call meets "not delivered": the pass fails, its critical stop
// cannot give the handles back, and the ping fails) and comes back as a new process that numbers
// its handles from the start again, so the number the unit's symbol had now stands for another
// symbol. No handle from before the loss is used or given back again: the unit's next action
// writes its own symbol, and at the stop no number is released twice.
TEST_F(ControllerProcess, HandlesFromBeforeABridgeLossAreNeverUsedAgain) {
  bridge->add_symbol({"MAIN.other", 2, 2, 0, "INT", {}});
  orn::Initial x = initial(R"(, "pull_interval": 0.05,
      "action_map": {"unit:plc/heater": {"symbol": "MAIN.set"}})");
  x.timeout.default_ = 1.0;  // a ping every half second
  auto svc = start(x);
  ASSERT_TRUE(raw_value_seen("RAW/sensor/plc/temp", 21.5)) << svc->err();
  ASSERT_TRUE(action_completes(1, 3));

  const char* methods[] = {"ping",    "read",     "write",        "write_read",
                           "su_read", "su_write", "su_write_read"};
  for (const char* m : methods) {
    bridge->script(m, orn::testing::Fault::fail(-32119, "Frame not delivered"));
  }
  const size_t reads = bridge->count("su_read") + bridge->count("su_write_read");
  const size_t pings = bridge->count("ping");
  // Two passes have met the loss, and so has a ping.
  ASSERT_TRUE(bus.eventually([&] {
    return bridge->count("su_read") + bridge->count("su_write_read") >= reads + 2 &&
           bridge->count("ping") > pings;
  }));
  // Back with none of the loss's faults at once: a bridge that made a handle and then failed a
  // read as not delivered would be lost again, and its handles rightly forgotten.
  bridge->restart();

  // The puller has its symbol again; then another symbol gets the next number of the new
  // process, the one the unit's symbol had before the loss.
  bridge->set_value("MAIN.temp", f64_bytes(-3.25));
  EXPECT_TRUE(raw_value_seen("RAW/sensor/plc/temp", -3.25)) << svc->err();
  auto other = bus.rt().block_on(caller->call(
      "orn.kessop", "var.get", corvel::BusPayload(test::json_params(R"({"i": "MAIN.other"})")),
      corvel::QoS::Processed));
  EXPECT_TRUE(other.has_value());
  EXPECT_TRUE(action_completes(2, 7));
  EXPECT_EQ(bridge->value("MAIN.set"), (std::vector<uint8_t>{7, 0}));
  EXPECT_EQ(bridge->value("MAIN.other"), (std::vector<uint8_t>{0, 0}));

  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  // The handle each symbol has last is given back once. One asked for while the loss was still
  // being noticed may have come from the new process and be forgotten all the same (which process
  // gave it cannot be told): never given back then, and never released twice either.
  const auto handles = bridge->handles();
  std::map<std::string, uint32_t> newest;
  for (const auto& [handle, record] : handles) {
    EXPECT_LE(record.releases, 1u) << record.name << " " << handle;
    newest[record.name] = handle;  // numbered in the order they were made
  }
  for (const auto& [name, handle] : newest) {
    EXPECT_EQ(handles.at(handle).releases, 1u) << name << " " << handle;
  }
  EXPECT_EQ(bridge->bad_releases(), 0u);
}

// The PLC is not running: the first ping finds it in state 6 and the start fails. The bridge
// answered, so it holds every handle the scan made: each is given back once.
TEST_F(ControllerProcess, AStartThatFailsAfterTheBridgeAnsweredGivesBackWhatItMade) {
  bridge->set_state(6);
  auto svc = start(initial(R"(, "pull_interval": 0.05)"));
  EXPECT_EQ(svc->wait_exit(), 1) << svc->err();
  EXPECT_FALSE(bridge->handles().empty());
  expect_each_released_once();
}

// The bridge restarts without any call of the controller failing on the way (here another client
// of the same bridge takes the number the unit's symbol had); its status report on the node bus
// tells the controller, which forgets every handle from before: the unit's next action writes its
// own symbol.
TEST_F(ControllerProcess, ABridgeThatReportsItsStartIsANewProcess) {
  bridge->add_symbol({"MAIN.other", 2, 2, 0, "INT", {}});
  auto logs = bus.watch("test.logs", {"LOG/IN/#"});
  // No puller: nothing but the test asks the new process for a handle.
  auto svc = start(initial(R"(, "action_map": {"unit:plc/heater": {"symbol": "MAIN.set"}})"));
  ASSERT_TRUE(bus.eventually([&] { return status_report("ready").has_value(); })) << svc->err();
  ASSERT_TRUE(action_completes(1, 3));
  uint32_t old = 0;
  for (const auto& [handle, record] : bridge->handles()) {
    if (record.name == "MAIN.set") old = handle;
  }
  bridge->restart(old);
  const std::string_view name = "MAIN.other";
  const auto made = bridge->respond(
      "write_read",
      write_read_payload(AmsAddr{{1, 2, 3, 4, 5, 6}, 851}, 0xF003, 0,
                         std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()), 4));
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(bridge->handles().begin()->first, old);
  bridge_reports("ready");
  // Noticed: its log line says so.
  ASSERT_TRUE(bus.eventually([&] {
    for (const auto& seen : logs->seen()) {
      const std::string text(seen.payload.begin(), seen.payload.end());
      if (text.find("reports it has started") != std::string::npos) return true;
    }
    return false;
  })) << svc->err();
  EXPECT_TRUE(action_completes(2, 7));
  EXPECT_EQ(bridge->value("MAIN.set"), (std::vector<uint8_t>{7, 0}));
  EXPECT_EQ(bridge->value("MAIN.other"), (std::vector<uint8_t>{0, 0}));
  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
}

// The bridge is replaced by a process that numbers its handles from the start again, without a
// word: the controller finds it by its answers (1808) and makes its handles again, and the new
// process announces itself ("ready") only after it answered that making, or while its answer is
// still on its way. That announcement is of the process the controller already knows: its handles
// are kept. Each symbol has one live handle at any time, and at the stop each is given back once.
class ReplacementAnnounced : public ControllerProcess,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(ReplacementAnnounced, KeepsOneHandlePerSymbol) {
  const bool answer_on_its_way = GetParam();
  auto svc = start_pulling_and_acting();
  ASSERT_FALSE(HasFailure());
  const size_t makings = bridge->count("su_write_read");
  const uint64_t held = bridge->answers_held();
  bridge->restart();
  bridge->reset_peaks();
  if (answer_on_its_way) bridge->hold_answer("su_write_read", 2);
  bridge->set_value("MAIN.temp", f64_bytes(-3.25));
  if (answer_on_its_way) {
    ASSERT_TRUE(bus.eventually([&] { return bridge->answers_held() > held; })) << svc->err();
    bridge_reports("ready");
    // Given a moment: the look at the announcement waits for the making.
    (void)bus.rt().block_on(corvel::test::eventually([] { return false; }, 300ms));
    bridge->send_held_answers();
  }
  ASSERT_TRUE(raw_value_seen("RAW/sensor/plc/temp", -3.25)) << svc->err();
  ASSERT_GE(bridge->count("su_write_read"), makings + 2);
  if (!answer_on_its_way) bridge_reports("ready");
  EXPECT_TRUE(action_completes(2, 7));
  const size_t reads = bridge->count("su_read");
  ASSERT_TRUE(bus.eventually([&] { return bridge->count("su_read") >= reads + 3; }));
  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  for (const auto& [name, traffic] : bridge->traffic()) EXPECT_LE(traffic.most_live, 1u) << name;
  EXPECT_TRUE(bridge->live_handles().empty());
  expect_each_released_once();
}

INSTANTIATE_TEST_SUITE_P(AfterItAnsweredTheMaking, ReplacementAnnounced, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "WhileItsAnswerIsOnItsWay"
                                                         : "AfterItsAnswer");
                         });

// An action still writing when the actions' part of the stop runs out (the default timeout of 1 s
// gives it half a second; the bridge answers the write after 0.7 s) goes on while the stop gives
// the handles back, and ends within it: its final event goes out, and the log does not say that it
// ends without one.
TEST_F(ControllerProcess, TheStopsLogTellsOfAnActionThatEndedWithinIt) {
  auto logs = bus.watch("test.logs", {"LOG/IN/#"});
  orn::Initial x = initial(R"(, "action_map": {"unit:plc/heater": {"symbol": "MAIN.set"}})");
  x.timeout.default_ = 1.0;
  auto svc = start(x);
  ASSERT_TRUE(bus.eventually([&] { return status_report("ready").has_value(); })) << svc->err();
  const size_t writes = bridge->count("write");
  bridge->script("write", orn::testing::Fault::late(700ms), writes + 1);
  std::array<uint8_t, 16> uuid{};
  uuid[0] = 0xa4;
  const auto params = test::action_params(uuid, "unit:plc/heater", R"({"value": 4})");
  ASSERT_TRUE(bus.rt()
                  .block_on(caller->call("orn.kessop", "action", corvel::BusPayload(params),
                                         corvel::QoS::Processed))
                  .has_value());
  ASSERT_TRUE(bus.eventually([&] { return bridge->count("write") > writes; }));
  call_stop();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_EQ(bridge->value("MAIN.set"), (std::vector<uint8_t>{4, 0}));
  EXPECT_TRUE(first("ACT/unit/plc/heater", [](const std::vector<uint8_t>& p) {
                auto v = orn::value_from_msgpack(p);
                const Value* status = v ? v->get("status") : nullptr;
                return status && status->as_unsigned() == 15u;
              }).has_value());
  bool told_stop_goes_on = false;
  for (const auto& seen : logs->seen()) {
    const std::string text(seen.payload.begin(), seen.payload.end());
    EXPECT_EQ(text.find("without a final event"), std::string::npos) << text;
    told_stop_goes_on |= text.find("the stop goes on while they end") != std::string::npos;
  }
  EXPECT_TRUE(told_stop_goes_on);
}

// Two units with slow writes, many actions at once, then the stop (by `stop`, or SIGTERM). No
// action is taken in once the stop has begun: callers still waiting for room are refused as the
// service is, and publish nothing; every action that was announced (2) is announced before
// "terminating", and gets exactly one final event before the process ends: completed (15) for
// those running, cancelled (129) for those still queued. The process exits with 0.
TEST_F(ControllerProcess, AStopEndsEveryAcceptedActionAndTakesNoNewOne) {
  constexpr size_t kActions = 300;
  const char* units[] = {"unit:plc/a", "unit:plc/b"};
  bridge->add_symbol({"MAIN.a", 2, 2, 0, "INT", {}});
  bridge->add_symbol({"MAIN.b", 2, 2, 0, "INT", {}});
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "stop");
    watcher = bus.watch(by_signal ? "test.watch.signal" : "test.watch.stop", {"SVC/ST", "ACT/#"});
    bridge->script("write", orn::testing::Fault::late(50ms));
    auto svc = start(initial(R"(, "pull_interval": 0.05,
        "action_map": {"unit:plc/a": {"symbol": "MAIN.a"}, "unit:plc/b": {"symbol": "MAIN.b"}})"));
    ASSERT_TRUE(bus.eventually([&] { return status_report("ready").has_value(); })) << svc->err();
    const auto uuid = [&](size_t k) {
      std::array<uint8_t, 16> u{};
      u[0] = by_signal ? 0xb2 : 0xb1;
      std::memcpy(u.data() + 8, &k, sizeof k);
      return u;
    };
    // Each call's outcome: 0 answered, the error code when refused, 1 without an answer.
    std::vector<orn::rt::TaskHandle<int>> calls;
    for (size_t k = 0; k < kActions; ++k) {
      calls.push_back(bus.rt().spawn([](std::shared_ptr<corvel::RpcClient> rpc,
                                        std::vector<uint8_t> params) -> asio::awaitable<int> {
        auto r = co_await rpc->call("orn.kessop", "action", corvel::BusPayload(params),
                                    corvel::QoS::Processed, 10s);
        co_return r ? 0 : r.error().code == -32008 ? 1 : r.error().code;
      }(caller, test::action_params(uuid(k), units[k % 2], R"({"value": 1})"))));
    }
    // The events of each action, in the order they were seen; where "terminating" came.
    const auto events = [&] {
      std::vector<std::vector<std::pair<size_t, uint64_t>>> out(kActions);
      const auto seen = watcher->seen();
      for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i].topic.starts_with("ACT/")) continue;
        auto v = orn::value_from_msgpack(seen[i].payload);
        const Value* id = v ? v->get("uuid") : nullptr;
        const Value* status = v ? v->get("status") : nullptr;
        const auto bytes = id ? id->as_bytes() : std::nullopt;
        if (!bytes || bytes->size() != 16 || (*bytes)[0] != uuid(0)[0] || !status) continue;
        size_t k = 0;
        std::memcpy(&k, bytes->data() + 8, sizeof k);
        if (k < kActions) out[k].emplace_back(i, status->as_unsigned().value_or(0));
      }
      return out;
    };
    ASSERT_TRUE(bus.eventually([&] {
      size_t completed = 0;
      for (const auto& e : events()) completed += !e.empty() && e.back().second == 15;
      return completed >= 4;
    }));
    if (by_signal) {
      svc->signal(SIGTERM);
    } else {
      call_stop();
    }
    EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
    const auto terminating = status_report("terminating");
    ASSERT_TRUE(terminating.has_value());

    size_t accepted = 0, cancelled = 0, refused = 0;
    const auto all = events();
    for (size_t k = 0; k < kActions; ++k) {
      SCOPED_TRACE(k);
      const int outcome = bus.rt().block_on(calls[k].join()).value_or(-1);
      std::vector<uint64_t> statuses;
      for (const auto& [at, status] : all[k]) {
        statuses.push_back(status);
        if (status == 2) {
          EXPECT_LT(at, *terminating);
        }
      }
      if (outcome != 0) {
        // Refused: as the service is once it stops, and nothing published.
        EXPECT_EQ(outcome, -32005);
        EXPECT_TRUE(statuses.empty());
        ++refused;
        continue;
      }
      ++accepted;
      const auto finals = std::ranges::count_if(
          statuses, [](uint64_t s) { return s == 15 || s == 128 || s == 129; });
      EXPECT_EQ(finals, 1);
      EXPECT_EQ(std::ranges::count(statuses, 2), 1);
      // Nothing fails: the running writes end, the queued actions are cancelled.
      const uint64_t last = statuses.empty() ? 0 : statuses.back();
      EXPECT_TRUE(last == 15 || last == 129) << last;
      cancelled += last == 129;
    }
    EXPECT_GT(cancelled, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(accepted + refused, kActions);
  }
}

TEST_F(ControllerProcess, ReactToFailModeOnlyMarksThePulledItems) {
  orn::Initial x = initial(R"(, "pull_interval": 0.05,
      "action_map": {"unit:plc/heater": {"symbol": "MAIN.temp"}})");
  x.fail_mode = true;
  x.react_to_fail = true;
  auto svc = start(x);
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_EQ(svc->out(), "marking all mapped items as failed\n");
  ASSERT_TRUE(bus.eventually([&] { return watcher->count() >= 3; }));
  std::vector<std::string> topics;
  for (const auto& s : watcher->seen()) {
    topics.push_back(s.topic);
    auto raw = raw_state(s.payload);
    EXPECT_TRUE(raw && raw->status == -1 && !raw->value) << s.topic;
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"RAW/sensor/plc/temp", "RAW/sensor/plc/temp10",
                                              "RAW/sensor/plc/gone"}));
  EXPECT_TRUE(bridge->calls().empty());
}

// Every handle lost at once with many symbols pulled (the bridge restarted unnoticed, and the
// value of the last symbol changed with it): the symbols are made again and read again in the
// same pass, and the new value is published. Then a second loss, and a SIGTERM 0.5 s into the
// making of the handles: the process ends within its shutdown timeout, each handle of the new
// process given back once.
TEST(ControllerAtScale, EveryHandleLostAtOnceIsMadeAndReadAgainAndAStopInItEndsInTime) {
  constexpr size_t kSymbols = 30000;
  orn::testing::BusFixture bus;
  auto bridge = std::make_shared<FakeAdsBridge>();
  const auto le16 = [](int v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  };
  // The pull list made as a value: a text of it this long would take the test's time to read.
  std::vector<Value> pull;
  pull.reserve(kSymbols);
  for (size_t i = 0; i < kSymbols; ++i) {
    const std::string n = std::to_string(i);
    bridge->add_symbol({"MAIN.s" + n, 2, 2, 0, "INT", le16(1)});
    std::vector<orn::MapEntry> task;
    task.push_back({Value::string("oid"), Value::string("sensor:plc/s" + n)});
    std::vector<orn::MapEntry> entry;
    entry.push_back({Value::string("symbol"), Value::string("MAIN.s" + n)});
    entry.push_back({Value::string("map"), Value::seq({Value::map(std::move(task))})});
    pull.push_back(Value::map(std::move(entry)));
  }
  auto bridge_rpc = bus.client("orn.adsbr", bridge);
  bus.client("orn.core", std::make_shared<orn::testing::FakeCore>());
  const std::string last_symbol = "MAIN.s" + std::to_string(kSymbols - 1);
  auto watcher = bus.watch("test.watch", {"RAW/sensor/plc/s" + std::to_string(kSymbols - 1)});
  // Whether the last symbol's item was published with `value`.
  const auto seen = [&](uint64_t value) {
    return [&, value] {
      for (const auto& s : watcher->seen()) {
        auto v = orn::value_from_msgpack(s.payload);
        const Value* got = v ? v->get("value") : nullptr;
        if (got != nullptr && got->as_unsigned() == value) return true;
      }
      return false;
    };
  };

  orn::Initial x = initial_on(bus);
  x.timeout.default_ = 3.0;
  x.timeout.shutdown = 10.0;
  x.timeout.startup = 60.0;
  auto head = orn::json_to_value(
      R"({"ads": {"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}, "pull_interval": 0.5,
          "queue_size": 100000})");
  ASSERT_TRUE(head.has_value());
  std::vector<orn::MapEntry> config(head->entries().begin(), head->entries().end());
  config.push_back({Value::string("pull"), Value::seq(std::move(pull))});
  x.config = Value::map(std::move(config));
  ServiceProcess svc(kKessop);
  svc.write(orn::testing::start_frame(x));
  ASSERT_TRUE(bus.rt().block_on(corvel::test::eventually(seen(1), std::chrono::seconds(120))))
      << svc.err();

  bridge->restart();
  bridge->set_value(last_symbol, le16(2));
  EXPECT_TRUE(bus.rt().block_on(corvel::test::eventually(seen(2), std::chrono::seconds(20))))
      << svc.err();

  const size_t makings = bridge->count("su_write_read");
  bridge->restart();
  ASSERT_TRUE(bus.rt().block_on(corvel::test::eventually(
      [&] { return bridge->count("su_write_read") > makings; }, std::chrono::seconds(60))))
      << svc.err();
  (void)bus.rt().block_on(corvel::test::eventually([] { return false; }, 500ms));
  const auto signalled = std::chrono::steady_clock::now();
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait_exit(60s), 0) << svc.err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s);
  size_t made = 0;
  for (const auto& [handle, record] : bridge->handles()) {
    ++made;
    EXPECT_EQ(record.releases, 1u) << record.name << " " << handle;
    if (record.releases != 1) break;
  }
  EXPECT_EQ(made, kSymbols);
  EXPECT_EQ(bridge->bad_releases(), 0u);
}

}  // namespace
}  // namespace kessop
