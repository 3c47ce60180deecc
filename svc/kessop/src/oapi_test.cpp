#include "svc/kessop/src/oapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "svc/kessop/src/actions_test_env.h"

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
  env().bridge().script("read", Fault::fail(-32010, "ADS error 1808"));
  const struct {
    const char* params;
    size_t reads;
    int16_t code;
    std::string text;
  } cases[] = {
      {R"({"i": "ACT.neg", "retries": 0})", 1, -32016, "ADS error 1808"},
      {R"({"i": "ACT.neg", "retries": 2})", 3, -32016, "ADS error 1808"},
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

}  // namespace
}  // namespace kessop::test
