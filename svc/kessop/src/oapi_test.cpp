#include "svc/kessop/src/oapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "svc/kessop/src/actions_test_env.h"
#include "svc/kessop/src/critical.h"

namespace kessop::test {
namespace {

using orn::testing::Fault;

std::vector<uint8_t> bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

struct Restore {
  ~Restore() {
    ACTIONS_VERIFY = false;
    env().bridge().script("read", Fault{});
    env().bridge().script("write", Fault{});
  }
};

TEST(ControllerMethods, RefuseParamsTheyCannotRead) {
  const struct {
    std::string method;
    std::vector<uint8_t> params;
    int16_t code;
    std::string text;  // empty: no data
  } cases[] = {
      {"action", {}, -32602, ""},
      {"kill", {}, -32602, ""},
      {"terminate", {}, -32602, ""},
      {"var.get", {}, -32602, ""},
      {"var.set", {}, -32602, ""},
      {"var.set_bulk", {}, -32602, ""},
      {"var.get", json_params(R"({"i": "ACT.neg", "foo": 1})"), -32009,
       "unknown field `foo`, expected one of `i`, `timeout`, `retries`"},
      {"var.set_bulk", json_params(R"({"i": ["ACT.spare", "ACT.spare2"], "values": [1, 2, 3]})"),
       -32009, "names/values seq len mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.text);
    auto r = call(c.method, c.params);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text(), c.text);
  }
}

TEST(ControllerMethods, ActionAnnouncesTheAcceptedAction) {
  const auto uuid = uuid_of(1000);
  auto r = call("action", action_params(uuid, "U:t/int", R"({"value": 3})"));
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_TRUE(r.payload.empty());
  final_events_of(uuid);
  // The accepted event holds the UUID and the status only: 82, "uuid" bin 16, "status" 2.
  std::vector<uint8_t> accepted = bytes({0x82, 0xa4, 'u', 'u', 'i', 'd', 0xc4, 0x10});
  accepted.insert(accepted.end(), uuid.begin(), uuid.end());
  const auto status = bytes({0xa6, 's', 't', 'a', 't', 'u', 's', 0x02});
  accepted.insert(accepted.end(), status.begin(), status.end());
  size_t seen = 0;
  for (const auto& item : env().drained().items()) {
    if (std::ranges::equal(item.payload(), accepted)) {
      EXPECT_EQ(item.topic(), "ACT/unit/t/int");
      ++seen;
    }
  }
  EXPECT_EQ(seen, 1u);
}

// An accepted action whose event 2 waits for room in the state queue has not reached its unit's
// worker yet: it can still be cancelled, and its events are 2, then 129 - never a worker's event
// before its acceptance. Each round holds the drain of the state queue, gives every unit an
// action, cancels them all and lets the queue go.
TEST(ControllerMethods, NoActionIsTakenUpBeforeItsAcceptedEventIsQueued) {
  constexpr uint32_t kRounds = 2;
  const std::string_view units[] = {kUnitInt, kUnitScaled, kUnitText, kUnitNoHandle};
  std::vector<std::array<uint8_t, 16>> uuids;
  for (uint32_t round = 0; round < kRounds; ++round) {
    env().fill_state_queue();
    const size_t taken_up = env().actions();
    std::vector<orn::rt::TaskHandle<bool>> calls;
    for (std::string_view unit : units) {
      uuids.push_back(uuid_of(1300 + static_cast<uint32_t>(uuids.size())));
      calls.push_back(
          env().bus().rt().spawn([](std::shared_ptr<corvel::RpcClient> rpc,
                                    std::vector<uint8_t> params) -> asio::awaitable<bool> {
            auto r = co_await rpc->call(kController, "action", corvel::BusPayload(params),
                                        corvel::QoS::Processed, std::chrono::seconds(15));
            co_return r.has_value();
          }(env().caller(), action_params(uuids.back(), unit, R"({"value": 1})"))));
    }
    // The handlers run on until they wait for the state queue.
    ASSERT_TRUE(env().bus().eventually([&] { return env().actions() == taken_up + 4; }));
    for (auto at = uuids.end() - 4; at != uuids.end(); ++at) {
      orn::msgpack::Buffer p;
      orn::msgpack::write_map_header(p, 1);
      orn::msgpack::write_str(p, "u");
      orn::msgpack::write_bin(p, *at);
      const auto r = call("terminate", p);
      EXPECT_TRUE(r.ok) << r.text();
    }
    env().let_go();
    for (auto& c : calls) EXPECT_EQ(env().bus().rt().block_on(c.join()), orn::Result<bool>(true));
  }
  for (const auto& uuid : uuids) {
    SCOPED_TRACE(int{uuid[12]});
    EXPECT_EQ(statuses(final_events_of(uuid)), (std::vector<uint8_t>{2, 129}));
  }
}

// The unit's queue closes while an action's accepted event waits for room in the state queue,
// with its place in the unit's queue held. "accepted" is out by then: the action ends with a
// final event (failed, the broken queue as its error), never with "accepted" alone, and the caller
// is refused as for a broken queue.
TEST(ControllerMethods, AnActionWhoseQueueBreaksAfterItsAcceptanceEndsFailed) {
  const auto uuid = uuid_of(1500);
  (void)env();  // sets ACTION_QUEUES
  // Once per process: the queue stays closed.
  const ActionQueue::Sender& queue = ACTION_QUEUES.get()->at(*orn::OID::parse(kUnitClosing)).queue;
  // One of the queue's two places held here: the handler's own reservation fills it.
  auto mine = queue.try_reserve();
  ASSERT_TRUE(mine.has_value());
  env().fill_state_queue();
  auto call = env().bus().rt().spawn(
      call_task("action", action_params(uuid, kUnitClosing, R"({"value": 1})")));
  ASSERT_TRUE(env().bus().eventually([&] { return !queue.try_reserve(); }));
  queue.close();
  mine.reset();
  env().let_go();
  const auto r = env().bus().rt().block_on(call.join()).value_or(CallResult{});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -32007);
  EXPECT_EQ(r.text(), "action queue broken: sending into a closed channel");
  const auto events = final_events_of(uuid);
  EXPECT_EQ(statuses(events), (std::vector<uint8_t>{2, 128}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].err, "Core error: action queue broken: sending into a closed channel");
  EXPECT_EQ(events[1].exitcode, 1);

  // A caller that finds the closed queue waits in the unit's line, is refused from there and
  // publishes nothing; its UUID is free again.
  const auto later = uuid_of(1501);
  for (int i = 0; i < 2; ++i) {
    const auto refused =
        test::call("action", action_params(later, kUnitClosing, R"({"value": 2})"));
    EXPECT_EQ(refused.code, -32007);
    EXPECT_EQ(refused.text(), "action queue broken: sending into a closed channel");
  }
  EXPECT_TRUE(events_of(later).empty());
}

TEST(ControllerMethods, ActionRefusals) {
  Restore restore;
  const auto outside = uuid_of(1100);
  auto r = call("action", action_params(outside, "unit:t/none", R"({"value": 1})"));
  EXPECT_EQ(r.code, -32001);
  EXPECT_EQ(r.text(), "unit:t/none has no action map");

  // A UUID waiting for its unit cannot be accepted again; the first is unaffected.
  const auto running = uuid_of(1101);
  const auto waiting = uuid_of(1102);
  accept_held(running, kUnitInt, R"({"value": 1})");
  ASSERT_TRUE(call("action", action_params(waiting, kUnitInt, R"({"value": 2})")).ok);
  r = call("action", action_params(waiting, kUnitInt, R"({"value": 3})"));
  EXPECT_EQ(r.code, -32007);
  EXPECT_EQ(r.text(), "duplicate action UUID");
  release_writes();
  const auto events = final_events_of(waiting);
  EXPECT_EQ(statuses(events).size(), 3u);  // 2, 8, 15 once each
  EXPECT_EQ(events.back().err, std::nullopt);
  EXPECT_EQ(env().bridge().value(kInt16), le16(2));
  EXPECT_TRUE(events_of(outside).empty());
}

TEST(ControllerMethods, CancellationRefusals) {
  const auto unknown = uuid_of(1200);
  orn::msgpack::Buffer p;
  orn::msgpack::write_map_header(p, 1);
  orn::msgpack::write_str(p, "u");
  orn::msgpack::write_bin(p, unknown);
  auto r = call("terminate", p);
  EXPECT_EQ(r.code, -32001);
  EXPECT_EQ(r.text(), "action 5a000000-0000-0000-0000-0000b0040000 not found");

  r = call("kill", json_params(R"({"i": "unit:t/none"})"));
  EXPECT_EQ(r.code, -32007);
  EXPECT_EQ(r.text(), "unit:t/none is not in PENDING_ACTIONS map");

  // A unit without waiting actions.
  EXPECT_TRUE(call("kill", json_params(R"({"i": "unit:t/text"})")).ok);
}

TEST(ControllerMethods, VarGetRepliesTheValueInItsSmallestForm) {
  auto r = call("var.get", json_params(R"({"i": "ACT.neg"})"));
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.payload, bytes({0xfb}));
}

TEST(ControllerMethods, VarGetAttemptsAsManyTimesAsAsked) {
  Restore restore;
  // An error that has nothing to do with the handle: no handle is made again on the way.
  env().bridge().script("read", Fault::fail(-32010, "ADS error 1861"));
  const struct {
    const char* params;
    size_t reads;
    int16_t code;
    std::string text;
  } cases[] = {
      {R"({"i": "ACT.neg", "retries": 0})", 1, -32016, "ADS error 1861"},
      {R"({"i": "ACT.neg", "retries": 2})", 3, -32016, "ADS error 1861"},
      {R"({"i": "ACT.neg", "timeout": 0})", 0, -32008, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const size_t before = env().bridge().count("read");
    auto r = call("var.get", json_params(c.params));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, c.code);
    if (c.text.empty()) {
      EXPECT_FALSE(r.has_data);
    } else {
      EXPECT_NE(r.text().find(c.text), std::string::npos) << r.text();
    }
    EXPECT_EQ(env().bridge().count("read") - before, c.reads);
  }
}

// A read reply longer or shorter than the symbol is refused, as a pull refuses it, instead of
// being decoded from its first bytes.
TEST(ControllerMethods, VarGetRefusesAReplyOfAnotherLengthThanItsSymbol) {
  Restore restore;
  const struct {
    std::string_view symbol;
    size_t bytes;
  } cases[] = {{kNeg, 8}, {kNeg, 1}, {kArray, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {} bytes", c.symbol, c.bytes));
    orn::msgpack::Buffer reply;
    orn::msgpack::write_array_header(reply, c.bytes);
    for (size_t i = 0; i < c.bytes; ++i) orn::msgpack::write_uint(reply, 1);
    env().bridge().script("read", Fault::answer(reply));
    auto r = call("var.get", json_params(fmt::format(R"({{"i": "{}", "retries": 0}})", c.symbol)));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, -32016);
    EXPECT_EQ(r.text(), "truncated data received");
  }
}

TEST(ControllerMethods, VarSetWritesWithoutReadingBackUnlessAsked) {
  Restore restore;
  ACTIONS_VERIFY = true;  // the actions' setting plays no part here
  const struct {
    const char* params;
    size_t reads;
  } cases[] = {
      {R"({"i": "ACT.spare", "value": 42})", 0},
      {R"({"i": "ACT.spare", "value": 43, "verify": true})", 1},
  };
  int16_t expected = 42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const size_t reads = env().bridge().count("read");
    const size_t writes = env().bridge().count("write");
    auto r = call("var.set", json_params(c.params));
    ASSERT_TRUE(r.ok) << r.text();
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(env().bridge().count("write") - writes, 1u);
    EXPECT_EQ(env().bridge().count("read") - reads, c.reads);
    EXPECT_EQ(env().bridge().value(kSpare), le16(expected++));
  }
}

TEST(ControllerMethods, VarSetBulkListsTheSymbolsNotWritten) {
  auto r =
      call("var.set_bulk",
           json_params(R"({"i": ["ACT.spare", "ACT.spare2"], "values": [7, 8], "retries": 0})"));
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.payload, bytes({0x80}));
  EXPECT_EQ(env().bridge().value(kSpare2), le16(8));

  r = call("var.set_bulk", json_params(R"({"i": ["ACT.spare", "ACT.nx", "ACT.spare2"],
                                           "values": [1, 2, 3], "retries": 0})"));
  ASSERT_TRUE(r.ok) << r.text();
  auto expected = bytes({0x81, 0xa6, 'f', 'a', 'i', 'l', 'e', 'd', 0x91, 0xa6});
  for (char ch : std::string_view("ACT.nx")) expected.push_back(uint8_t(ch));
  EXPECT_EQ(r.payload, expected);
  EXPECT_EQ(env().bridge().value(kSpare), le16(1));
  EXPECT_EQ(env().bridge().value(kSpare2), le16(3));
}

// A write sends the value its caller sent, or nothing: NaN into an integer symbol, and a float
// beyond an integer symbol's range whatever its width, are refused and the symbol keeps what it
// held; bytes (binary, or text that is not UTF-8) reach a STRING as those bytes, and a fraction
// still goes toward zero. Each case through var.set, var.set_bulk and, where a unit writes the
// symbol, an action.
TEST(ControllerMethods, AWriteSendsTheValueSentOrNothing) {
  Restore restore;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint8_t ab_ff_fe[] = {'a', 'b', 0xff, 0xfe};
  struct Case {
    const char* what;
    orn::Value value;
    std::string_view symbol;
    std::string_view unit;  // the unit that writes `symbol`; empty: none
    std::string refused;    // the refusal's message; empty: written
    std::vector<uint8_t> written;
  };
  // clang-format off
  const Case cases[] = {
      {"NaN into INT", orn::Value::f64(nan), kInt16, kUnitInt, "invalid value: NaN", {}},
      {"NaN as F32 into DINT", orn::Value::f32(float(nan)), kDint, kUnitDint, "invalid value: NaN", {}},
      {"1e10 as F32 into DINT", orn::Value::f32(1e10f), kDint, kUnitDint, "Value too big", {}},
      {"-1e10 as F32 into DINT", orn::Value::f32(-1e10f), kDint, kUnitDint, "Value too small", {}},
      {"1e10 as F32 into UDINT", orn::Value::f32(1e10f), kUdint, "", "Value too big", {}},
      {"binary into STRING", orn::Value::bytes(ab_ff_fe), kText, kUnitText, "", {'a', 'b', 0xff, 0xfe, 0}},
      {"text not UTF-8 into STRING", orn::Value::string("ab\xff\xfe"), kText, kUnitText, "", {'a', 'b', 0xff, 0xfe, 0}},
      {"1.5 into INT", orn::Value::f64(1.5), kInt16, kUnitInt, "", {1, 0}},
  };
  // clang-format on
  FakeAdsBridge& bridge = env().bridge();
  uint32_t uuid_n = 1600;
  for (const Case& c : cases) {
    const std::string name(c.symbol);
    const std::vector<uint8_t> held(bridge.value(c.symbol)->size(), 0x5a);
    const auto symbol_now = [&] { return *bridge.value(c.symbol); };
    const auto expect_outcome = [&] {
      const auto now = symbol_now();
      if (!c.refused.empty()) {
        EXPECT_EQ(now, held);
      } else {
        ASSERT_GE(now.size(), c.written.size());
        EXPECT_EQ(std::vector<uint8_t>(now.begin(), now.begin() + c.written.size()), c.written);
      }
    };
    {
      SCOPED_TRACE(std::string(c.what) + ", var.set");
      bridge.set_value(c.symbol, held);
      orn::msgpack::Buffer p;
      orn::msgpack::write_map_header(p, 3);
      orn::msgpack::write_str(p, "i");
      orn::msgpack::write_str(p, name);
      orn::msgpack::write_str(p, "value");
      c.value.write_msgpack(p);
      orn::msgpack::write_str(p, "retries");
      orn::msgpack::write_uint(p, 0);
      const auto r = call("var.set", p);
      EXPECT_EQ(r.ok, c.refused.empty()) << r.text();
      if (!c.refused.empty()) {
        EXPECT_EQ(r.code, -32009);
        EXPECT_EQ(r.text(), c.refused);
      }
      expect_outcome();
    }
    {
      SCOPED_TRACE(std::string(c.what) + ", var.set_bulk");
      bridge.set_value(c.symbol, held);
      orn::msgpack::Buffer p;
      orn::msgpack::write_map_header(p, 3);
      orn::msgpack::write_str(p, "i");
      orn::msgpack::write_array_header(p, 1);
      orn::msgpack::write_str(p, name);
      orn::msgpack::write_str(p, "values");
      orn::msgpack::write_array_header(p, 1);
      c.value.write_msgpack(p);
      orn::msgpack::write_str(p, "retries");
      orn::msgpack::write_uint(p, 0);
      const auto r = call("var.set_bulk", p);
      ASSERT_TRUE(r.ok) << r.text();
      orn::msgpack::Buffer failed;
      if (c.refused.empty()) {
        orn::msgpack::write_map_header(failed, 0);
      } else {
        orn::msgpack::write_map_header(failed, 1);
        orn::msgpack::write_str(failed, "failed");
        orn::msgpack::write_array_header(failed, 1);
        orn::msgpack::write_str(failed, name);
      }
      EXPECT_EQ(r.payload, failed);
      expect_outcome();
    }
    if (c.unit.empty()) continue;
    {
      SCOPED_TRACE(std::string(c.what) + ", action");
      bridge.set_value(c.symbol, held);
      const auto uuid = uuid_of(uuid_n++);
      const auto r = call(
          "action", action_params_of(uuid, c.unit,
                                     orn::Value::map({{orn::Value::string("value"), c.value}})));
      ASSERT_TRUE(r.ok) << r.text();
      const auto events = final_events_of(uuid);
      ASSERT_FALSE(events.empty());
      if (c.refused.empty()) {
        EXPECT_EQ(events.back().status, 15) << events.back().err.value_or("");
      } else {
        EXPECT_EQ(events.back().status, 128);
        EXPECT_EQ(events.back().err, "Invalid data: " + c.refused);
      }
      expect_outcome();
    }
  }
}

// The handle a call needs goes away before the call or while its request is under way at the
// bridge: the PLC drops it (an online change: the request meets 1809), or the controller's
// critical stop gives it back. Each call makes the handle again and carries on within its one
// attempt (no retries): nothing fails, every value lands on its own symbol, and no handle is given
// back twice.
TEST(ControllerMethods, AHandleLostOnTheWayIsMadeAgainWithinTheCall) {
  Restore restore;
  enum class Loss { OnlineChange, CriticalStop };
  struct Case {
    const char* what;
    const char* method;
    std::vector<uint8_t> params;
    std::optional<std::string> under_way;  // the request the loss meets; none: before the call
    Loss loss;
    std::vector<uint8_t> reply;  // var.*
    uint32_t action = 0;         // the action's UUID number: it must complete
    bool verify_actions = false;
  };
  const auto unit_value = [](uint32_t n, int value) {
    return action_params(uuid_of(n), kUnitInt, fmt::format(R"({{"value": {}}})", value));
  };
  // clang-format off
  const Case cases[] = {
      {"var.get", "var.get", json_params(R"({"i": "ACT.neg", "retries": 0})"), std::nullopt, Loss::OnlineChange, {0xfb}},
      {"var.set", "var.set", json_params(R"({"i": "ACT.spare", "value": 11, "retries": 0})"), std::nullopt, Loss::OnlineChange, {}},
      {"var.set, read-back", "var.set", json_params(R"({"i": "ACT.spare", "value": 12, "verify": true, "retries": 0})"), "read", Loss::OnlineChange, {}},
      {"var.set, critical stop", "var.set", json_params(R"({"i": "ACT.spare", "value": 13, "verify": true, "retries": 0})"), "write", Loss::CriticalStop, {}},
      {"var.set_bulk", "var.set_bulk", json_params(R"({"i": ["ACT.spare", "ACT.spare2"], "values": [14, 15], "retries": 0})"), std::nullopt, Loss::OnlineChange, {0x80}},
      {"var.set_bulk, read-back", "var.set_bulk", json_params(R"({"i": ["ACT.spare", "ACT.spare2"], "values": [16, 17], "verify": true, "retries": 0})"), "su_read", Loss::OnlineChange, {0x80}},
      {"action", "action", unit_value(1400, 18), std::nullopt, Loss::OnlineChange, {}, 1400},
      {"action, read-back", "action", unit_value(1401, 19), "read", Loss::OnlineChange, {}, 1401, true},
  };
  // clang-format on
  FakeAdsBridge& bridge = env().bridge();
  const size_t bad = bridge.bad_releases();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ACTIONS_VERIFY = c.verify_actions;
    // The handles are held when the loss comes.
    for (std::string_view name : {kNeg, kSpare, kSpare2}) {
      ASSERT_TRUE(env().bus().rt().block_on(get_handles(name)).has_value());
    }
    const auto lose = [&]() -> asio::awaitable<void> {
      if (c.loss == Loss::OnlineChange) {
        bridge.drop_handles();
        co_return;
      }
      // The critical stop gives every handle back; it may wait for the request under way, but
      // gets a moment to go out before the request goes on.
      auto ex = co_await asio::this_coro::executor;
      const size_t releases = bridge.count("su_write");
      orn::rt::spawn(ex, release_handles());
      co_await corvel::test::eventually([&] { return bridge.count("su_write") > releases; },
                                        std::chrono::milliseconds(300));
    };
    const CallResult r = env().bus().rt().block_on([&]() -> asio::awaitable<CallResult> {
      if (!c.under_way) {
        co_await lose();
        co_return co_await call_task(c.method, c.params);
      }
      const size_t before = bridge.count(*c.under_way);
      bridge.script(*c.under_way, Fault::hold(), before + 1);
      auto ex = co_await asio::this_coro::executor;
      auto call = orn::rt::spawn(ex, call_task(c.method, c.params));
      EXPECT_TRUE(
          co_await corvel::test::eventually([&] { return bridge.count(*c.under_way) > before; }));
      co_await lose();
      bridge.release();
      auto done = co_await call.join();
      co_return done.value_or(CallResult{});
    }());
    EXPECT_TRUE(r.ok) << r.code << " " << r.text();
    if (!r.ok) continue;
    if (c.action != 0) {
      const auto events = final_events_of(uuid_of(c.action));
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().status, 15) << events.back().err.value_or("");
    } else {
      EXPECT_EQ(r.payload, c.reply);
    }
  }
  EXPECT_EQ(bridge.value(kInt16), le16(19));
  EXPECT_EQ(bridge.value(kSpare), le16(16));
  EXPECT_EQ(bridge.value(kSpare2), le16(17));
  EXPECT_EQ(bridge.bad_releases(), bad);
  for (const auto& [handle, record] : bridge.handles()) {
    EXPECT_LE(record.releases, 1u) << record.name << " " << handle;
  }
}

}  // namespace
}  // namespace kessop::test
