#include "svc/kessop/src/actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/value_json.h"
#include "svc/kessop/src/actions_test_env.h"
#include "testing/log_capture.h"
#include "testing/service_process.h"

namespace kessop::test {
namespace {

using orn::testing::Fault;

// An action's events after the accepted event (2), which always comes first.
std::vector<uint8_t> worker_statuses(const std::vector<SeenEvent>& events) {
  std::vector<uint8_t> out;
  for (const auto& e : events) {
    if (&e == &events.front()) {
      EXPECT_EQ(e.status, 2);
    } else {
      out.push_back(e.status);
    }
  }
  return out;
}

void accept(const std::array<uint8_t, 16>& uuid, std::string_view unit,
            std::optional<std::string_view> params_json, uint64_t timeout_us = 5'000'000) {
  auto r = call("action", action_params(uuid, unit, params_json, timeout_us));
  ASSERT_TRUE(r.ok) << r.code << " " << r.text();
}

std::vector<uint8_t> f64_le(double x) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &x, 8);
  return b;
}

std::vector<uint8_t> text_bytes(std::string_view s, size_t size) {
  std::vector<uint8_t> b(s.begin(), s.end());
  b.resize(size, 0);
  return b;
}

// Restores the process-wide settings a test changes.
struct Settings {
  ~Settings() {
    RETRIES = 0;
    ACTIONS_VERIFY = false;
    env().bridge().script("write", Fault{});
    env().bridge().script("read", Fault{});
  }
};

struct Case {
  const char* name;
  std::string_view unit;
  std::optional<std::string_view> params;  // JSON of the action's params
  uint64_t timeout_us;
  std::vector<uint8_t> statuses;  // the worker's events
  std::optional<std::string> err;
  int64_t exitcode;
  std::string_view symbol;                      // the unit's symbol
  std::optional<std::vector<uint8_t>> written;  // its bytes afterwards; none: unchanged
};

TEST(ActionQueueWorker, RunsEachActionToItsFinalEvent) {
  // clang-format off
  const Case cases[] = {
      {"completed", kUnitInt, R"({"value": 1234})", 5'000'000, {8, 15}, std::nullopt, 0, kInt16, le16(1234)},
      {"transformed to a number", kUnitScaled, R"({"value": "1.5"})", 5'000'000, {8, 15}, std::nullopt, 0, kReal, f64_le(15.0)},
      {"a string as it came", kUnitText, R"({"value": "on"})", 5'000'000, {8, 15}, std::nullopt, 0, kText, text_bytes("on", 81)},
      {"a string that is no number", kUnitScaled, R"({"value": "abc"})", 5'000'000, {8, 128}, std::nullopt, 1, kReal, std::nullopt},
      {"no params", kUnitInt, std::nullopt, 5'000'000, {8, 128}, "invalid action payload", -1, kInt16, std::nullopt},
      {"lmacro params", kUnitInt, R"({"args": [1], "kwargs": {"a": true}})", 5'000'000, {8, 128}, "invalid action payload", -1, kInt16, std::nullopt},
      {"deadline passed while waiting", kUnitInt, R"({"value": 7})", 0, {8, 128}, "Timed out", 1, kInt16, std::nullopt},
      {"no handle", kUnitNoHandle, R"({"value": 7})", 5'000'000, {8, 128}, "Function failed: ADS handle for value not created", 1, kInt16, std::nullopt},
  };
  // clang-format on
  uint32_t n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = env().bridge().value(c.symbol);
    const auto uuid = uuid_of(++n);
    accept(uuid, c.unit, c.params, c.timeout_us);
    const auto events = final_events_of(uuid);
    EXPECT_EQ(worker_statuses(events), c.statuses);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.status == 2; }),
              1);
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.topic, "ACT/" + std::string(orn::OID::parse(c.unit)->as_path()));
    if (c.err) {
      EXPECT_EQ(last.err, c.err);
    }
    if (c.statuses.back() == 128) {
      EXPECT_TRUE(last.err.has_value());
    }
    EXPECT_EQ(last.exitcode, c.exitcode);
    EXPECT_EQ(env().bridge().value(c.symbol), c.written ? c.written : before);
  }
  // The worker reports actions; item states reach the node only through the pull pass.
  for (const auto& item : env().drained().items()) EXPECT_EQ(item.topic().rfind("ACT/", 0), 0u);
}

// The write of `first` is held by the bridge while `second` waits in the queue behind it. The
// bridge calls of these tests run under a 1 s timeout: a slow run may see `first` fail with
// "Timed out" instead of completing, so only the actions behind it are checked closely.
struct HeldQueue {
  Settings restore;
  std::array<uint8_t, 16> first;
  std::array<uint8_t, 16> second;

  explicit HeldQueue(uint32_t n) : first(uuid_of(n)), second(uuid_of(n + 1)) {
    accept_held(first, kUnitInt, R"({"value": 11})");
    accept(second, kUnitInt, R"({"value": 12})");
  }
  void release() { release_writes(); }
};

TEST(ActionQueueWorker, ACancelledActionOnlyReportsItsCancellation) {
  const struct {
    const char* name;
    bool by_kill;
  } cases[] = {{"kill", true}, {"terminate", false}};
  uint32_t n = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldQueue q(n += 2);
    const size_t writes = env().bridge().count("write");
    if (c.by_kill) {
      EXPECT_TRUE(call("kill", json_params(R"({"i": "unit:t/int"})")).ok);
    } else {
      orn::msgpack::Buffer p;
      orn::msgpack::write_map_header(p, 1);
      orn::msgpack::write_str(p, "u");
      orn::msgpack::write_bin(p, q.second);
      EXPECT_TRUE(call("terminate", p).ok);
    }
    q.release();
    EXPECT_EQ(worker_statuses(final_events_of(q.first)).size(), 2u);
    EXPECT_EQ(worker_statuses(final_events_of(q.second)), (std::vector<uint8_t>{129}));
    EXPECT_EQ(env().bridge().count("write"), writes);  // the held write only, counted already
  }
}

TEST(ActionQueueWorker, RetriesAFailingWriteAsConfigured) {
  Settings restore;
  env().bridge().script("write", Fault::fail(-32010, "ADS error 1793"));
  const struct {
    uint8_t retries;
    size_t writes;
  } cases[] = {{0, 1}, {3, 4}};
  uint32_t n = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.retries});
    RETRIES = c.retries;
    const size_t before = env().bridge().count("write");
    const auto uuid = uuid_of(++n);
    accept(uuid, kUnitInt, R"({"value": 5})");
    const auto events = final_events_of(uuid);
    EXPECT_EQ(worker_statuses(events), (std::vector<uint8_t>{8, 128}));
    EXPECT_EQ(events.back().exitcode, 1);
    EXPECT_NE(events.back().err.value_or("").find("ADS error 1793"), std::string::npos);
    EXPECT_EQ(env().bridge().count("write") - before, c.writes);
  }
}

// The PLC no longer knows the unit's handle (its program changed online): the write is refused,
// the handle given back and forgotten, a new one made and the value written with it, within the
// same attempt (no retries). A handle refused again once made anew fails the action.
TEST(ActionQueueWorker, AHandleThePlcNoLongerKnowsIsMadeAgainWithinTheAttempt) {
  Settings restore;
  const auto refuse = [](size_t times) {
    env().bridge().fault_symbol(
        std::string(kInt16),
        FakeAdsBridge::ItemFault::failing(1809, FakeAdsBridge::kRwSymValByHandle, times));
  };
  const auto run = [](uint32_t n, int value) {
    const auto uuid = uuid_of(n);
    accept(uuid, kUnitInt, fmt::format(R"({{"value": {}}})", value));
    return final_events_of(uuid);
  };
  refuse(1);
  size_t writes = env().bridge().count("write");
  size_t made = env().bridge().count("su_write_read");
  auto events = run(450, 5);
  EXPECT_EQ(worker_statuses(events), (std::vector<uint8_t>{8, 15}));
  EXPECT_EQ(env().bridge().value(kInt16), (std::vector<uint8_t>{5, 0}));
  EXPECT_EQ(env().bridge().count("write") - writes, 2u);
  EXPECT_EQ(env().bridge().count("su_write_read") - made, 2u);  // information, handle

  refuse(2);
  writes = env().bridge().count("write");
  events = run(451, 6);
  EXPECT_EQ(worker_statuses(events), (std::vector<uint8_t>{8, 128}));
  EXPECT_EQ(events.back().err,
            "IO error: write RW_SYMVAL_BYHANDLE Function failed: ADS error 1809");
  EXPECT_EQ(env().bridge().count("write") - writes, 2u);
  EXPECT_EQ(env().bridge().value(kInt16), (std::vector<uint8_t>{5, 0}));
}

TEST(ActionQueueWorker, AWriteEndingPastTheDeadlineReportsTimedOut) {
  Settings restore;
  RETRIES = 3;
  // The first attempt fails only after the action's 50 ms are gone: its error is dropped and no
  // further attempt starts.
  auto slow = Fault::fail(-32010, "ADS error 1793");
  slow.delay = std::chrono::milliseconds(300);
  env().bridge().script("write", slow);
  const size_t before = env().bridge().count("write");
  const auto uuid = uuid_of(400);
  accept(uuid, kUnitInt, R"({"value": 5})", 50'000);
  const auto events = final_events_of(uuid);
  EXPECT_EQ(worker_statuses(events), (std::vector<uint8_t>{8, 128}));
  EXPECT_EQ(events.back().err, "Timed out");
  EXPECT_EQ(events.back().exitcode, 1);
  EXPECT_EQ(env().bridge().count("write") - before, 1u);
}

TEST(ActionQueueWorker, AFullQueueHoldsTheCallerBackAndLosesNothing) {
  HeldQueue q(500);  // `first` is being written, `second` waits
  const auto third = uuid_of(502);
  const auto fourth = uuid_of(503);
  accept(third, kUnitInt, R"({"value": 13})");  // the queue is full now
  // The fourth action waits for room; its caller gives up, the action is queued all the same
  // once room frees.
  auto r = call("action", action_params(fourth, kUnitInt, R"({"value": 14})"),
                std::chrono::milliseconds(200));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(events_of(fourth).empty());
  // Two more wait on: each is answered once its action is in the queue, behind the fourth.
  const auto fifth = uuid_of(504);
  const auto sixth = uuid_of(505);
  std::vector<orn::rt::TaskHandle<CallResult>> waiting;
  for (const auto& [uuid, value] : {std::pair{fifth, 15}, {sixth, 16}}) {
    const size_t taken_up = env().actions();
    const std::string params = fmt::format(R"({{"value": {}}})", value);
    waiting.push_back(
        env().bus().rt().spawn(call_task("action", action_params(uuid, kUnitInt, params))));
    ASSERT_TRUE(env().bus().eventually([&] { return env().actions() == taken_up + 1; }));
  }
  EXPECT_TRUE(events_of(fifth).empty());
  EXPECT_TRUE(events_of(sixth).empty());
  q.release();
  for (auto& w : waiting) {
    const auto answer = env().bus().rt().block_on(w.join());
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->code << " " << answer->text();
  }
  std::ptrdiff_t last_at = -1;
  for (const auto& uuid : {q.first, q.second, third, fourth, fifth, sixth}) {
    const auto statuses = worker_statuses(final_events_of(uuid));
    if (uuid != q.first) {
      EXPECT_EQ(statuses, (std::vector<uint8_t>{8, 15}));
    }
    // Final events in queue order.
    const auto items = env().drained().items();
    for (size_t i = 0; i < items.size(); ++i) {
      auto v = orn::value_from_msgpack(items[i].payload());
      auto* u = v ? v->get("uuid") : nullptr;
      auto* s = v ? v->get("status") : nullptr;
      if (u && s && u->as_bytes() &&
          std::equal(u->as_bytes()->begin(), u->as_bytes()->end(), uuid.begin()) &&
          s->as_unsigned() == 15u) {
        EXPECT_GT(static_cast<std::ptrdiff_t>(i), last_at);
        last_at = static_cast<std::ptrdiff_t>(i);
      }
    }
  }
  EXPECT_EQ(env().bridge().value(kInt16), le16(16));
}

// The line keeps its callers in arrival order while it is served from the front and joined at
// the back, across the times its array is compacted and given back; a free place goes to a new
// caller only while nobody waits, and one task at a time seats the line.
// An admission held up by a full state queue (a stuck publisher) must not hold up the stop: the
// gate closes at its bound all the same, and refuses whoever comes next.
TEST(ActionGate, ClosesAtItsBoundWhileAnAdmissionIsStuck) {
  using namespace std::chrono_literals;
  orn_test::LogCapture log;
  orn::rt::Runtime rt(1);
  ActionGate gate;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto stuck = co_await gate.enter();
    EXPECT_TRUE(stuck.has_value());
    auto closing = co_await orn::rt::with_timeout(10s, gate.close(50ms));
    EXPECT_TRUE(closing.has_value());
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE((co_await gate.enter()).has_value());
  }());
  EXPECT_EQ(log.find(spdlog::level::warn, "actions still being admitted"),
            std::vector<std::string>{
                "actions still being admitted 50ms into the stop (the state queue has no room): no "
                "new one is admitted"});
}

TEST(WaitingLine, SeatsCallersInArrivalOrderAndGivesPlacesToNoneWhileOthersWait) {
  auto [queue, rx] = ActionQueue::open(1);
  WaitingLine line;
  const auto join = [&](uint32_t k, bool& start) {
    Action a;
    a.uuid.bytes = uuid_of(k);
    corvel::LaterAnswer answer;
    return line.place_or_join(queue, a, answer, start);
  };
  bool start = true;
  auto first = join(0, start);
  ASSERT_TRUE(first.has_value());  // nobody waits and the queue has room
  EXPECT_FALSE(start);
  uint32_t joined = 1, seated = 1;
  for (const auto& [join_n, take_n] : {std::pair{200, 150}, {300, 100}, {10, 259}}) {
    for (int i = 0; i < join_n; ++i, ++joined) {
      EXPECT_FALSE(join(joined, start).has_value()) << joined;
      EXPECT_EQ(start, joined == 1) << joined;  // the first to wait starts the one seating task
    }
    for (int i = 0; i < take_n; ++i, ++seated) {
      auto next = line.take();
      ASSERT_TRUE(next.has_value()) << seated;
      EXPECT_EQ(next->action.uuid.bytes, uuid_of(seated));
    }
  }
  first.reset();  // room in the queue, but one caller still waits: no place
  EXPECT_FALSE(join(joined++, start).has_value());
  EXPECT_FALSE(start);
  EXPECT_EQ(line.take()->action.uuid.bytes, uuid_of(seated++));
  EXPECT_EQ(line.take()->action.uuid.bytes, uuid_of(seated++));
  EXPECT_FALSE(line.take().has_value());         // the seating task ends here
  EXPECT_TRUE(join(joined, start).has_value());  // nobody waits: the free place is taken at once
}

// --- orn-kessop as a process

// The controller as the node starts it, with `units` units whose actions write the INT32 symbols
// MAIN.u0 ... of the simulated bridge, which registers on the test's bus.
class ControllerProcess {
 public:
  static constexpr size_t kUnits = 10;

  ControllerProcess() {
    for (size_t u = 0; u < kUnits; ++u) {
      bridge->add_symbol({symbol(u), 3, 4, 0, "DINT", {}});
    }
    bus.client("orn.adsbr", bridge);
    events = bus.watch("test.watch", {"ACT/#"});
    caller = bus.client("test.caller");
    std::string map;
    for (size_t u = 0; u < kUnits; ++u) {
      map += fmt::format("{}\"{}\": {{\"symbol\": \"{}\"}}", u ? ", " : "", unit(u), symbol(u));
    }
    orn::Initial x;
    x.version = 4;
    x.system_name = "plant1";
    x.id = "orn.kessop";
    x.command = "orn-kessop";
    x.data_path = bus.file("");
    x.timeout.default_ = 5;
    x.core = {1, "4.0.1", 1, bus.file(""), 20, true};
    x.bus.path = bus.path();
    x.config = *orn::json_to_value(fmt::format(
        R"({{"ads": {{"bridge_svc": "{}", "ams_netid": "1.2.3.4.5.6"}}, "action_queue_size": 8,
             "action_map": {{{}}}}})",
        "orn.adsbr", map));
    svc = std::make_unique<orn::testing::ServiceProcess>(orn::testing::bin_path("orn-kessop"));
    svc->write(orn::testing::start_frame(x));
    ready = bus.eventually([&] { return call("test", {}).has_value(); });
  }
  ~ControllerProcess() {
    (void)call("stop", {});
    svc->wait_exit();
  }

  static std::string unit(size_t u) { return fmt::format("unit:e2e/u{}", u); }
  static std::string symbol(size_t u) { return fmt::format("MAIN.u{}", u); }

  corvel::RpcCallResult call(std::string_view method, std::vector<uint8_t> params) {
    return bus.rt().block_on(caller->call("orn.kessop", method,
                                          corvel::BusPayload(std::move(params)),
                                          corvel::QoS::Processed, std::chrono::seconds(15)));
  }

  orn::testing::BusFixture bus;
  std::shared_ptr<FakeAdsBridge> bridge = std::make_shared<FakeAdsBridge>();
  std::shared_ptr<orn::testing::BusFixture::Watcher> events;
  std::shared_ptr<corvel::RpcClient> caller;
  std::unique_ptr<orn::testing::ServiceProcess> svc;
  bool ready = false;
};

std::array<uint8_t, 16> e2e_uuid(size_t unit, size_t k) {
  auto u = uuid_of(static_cast<uint32_t>(k));
  u[1] = static_cast<uint8_t>(unit);
  return u;
}

// 100 actions on each of 10 units, the units' callers side by side, each sending its next action
// as soon as the previous one is queued: every action's events come in their order (accepted,
// running, completed), the final events of a unit in queue order, and the last value of each
// unit reaches the PLC.
TEST(ControllerProcessTest, ThousandQueuedActionsAllEndInQueueOrder) {
  constexpr size_t kPerUnit = 100;
  ControllerProcess p;
  ASSERT_TRUE(p.ready) << p.svc->err();
  auto send_all = [](std::shared_ptr<corvel::RpcClient> rpc,
                     size_t unit) -> asio::awaitable<size_t> {
    size_t accepted = 0;
    for (size_t k = 0; k < kPerUnit; ++k) {
      const auto params = action_params(e2e_uuid(unit, k), ControllerProcess::unit(unit),
                                        fmt::format(R"({{"value": {}}})", k));
      auto r = co_await rpc->call("orn.kessop", "action", corvel::BusPayload(params),
                                  corvel::QoS::Processed, std::chrono::seconds(15));
      accepted += r.has_value();
      if (!r) {
        const auto data = r.error().data.value_or(std::vector<uint8_t>{});
        ADD_FAILURE() << "action " << unit << "/" << k << ": " << r.error().code << " "
                      << std::string(data.begin(), data.end());
        break;
      }
    }
    co_return accepted;
  };
  std::vector<orn::rt::TaskHandle<size_t>> callers;
  for (size_t u = 0; u < ControllerProcess::kUnits; ++u) {
    callers.push_back(p.bus.rt().spawn(send_all(p.caller, u)));
  }
  for (auto& c : callers) {
    auto n = p.bus.rt().block_on(c.join());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, kPerUnit);
  }
  const size_t total = ControllerProcess::kUnits * kPerUnit;
  // Three events per action: accepted, running, completed.
  EXPECT_TRUE(p.bus.eventually([&] { return p.events->count() >= 3 * total; }))
      << p.events->count();

  std::vector<std::vector<size_t>> completed(ControllerProcess::kUnits);
  std::map<std::pair<size_t, size_t>, std::vector<uint8_t>> per_action;
  for (const auto& seen : p.events->seen()) {
    auto v = orn::value_from_msgpack(seen.payload);
    ASSERT_TRUE(v.has_value());
    auto uuid = v->get("uuid")->as_bytes();
    ASSERT_TRUE(uuid && uuid->size() == 16);
    const size_t unit = (*uuid)[1];
    uint32_t k = 0;
    std::memcpy(&k, uuid->data() + 12, 4);
    ASSERT_LT(unit, ControllerProcess::kUnits);
    EXPECT_EQ(seen.topic, "ACT/unit/e2e/u" + std::to_string(unit));
    const auto status = static_cast<uint8_t>(*v->get("status")->as_unsigned());
    per_action[{unit, k}].push_back(status);
    if (status == 15) completed[unit].push_back(k);
  }
  EXPECT_EQ(per_action.size(), total);
  for (const auto& [action, statuses] : per_action) {
    EXPECT_EQ(statuses, (std::vector<uint8_t>{2, 8, 15})) << action.first << "/" << action.second;
  }
  for (size_t u = 0; u < ControllerProcess::kUnits; ++u) {
    std::vector<size_t> in_order(kPerUnit);
    std::iota(in_order.begin(), in_order.end(), 0);
    EXPECT_EQ(completed[u], in_order) << "unit " << u;
    EXPECT_EQ(p.bridge->value(ControllerProcess::symbol(u)),
              (std::vector<uint8_t>{kPerUnit - 1, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace kessop::test
