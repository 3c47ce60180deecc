/*
 * Tests the pull pass at three levels: the states built from given results, whole passes against a
 * scripted PLC whose clock moves only when told, and passes through the real bridge client against
 * the simulated bridge. States and error lines are compared as text and in order, since the order
 * in which items are offered is part of what is checked. The log reducer works by symbol and item
 * name, so cases use name prefixes of their own to keep one case's errors from silencing
 * another's.
 */
#include "svc/kessop/src/pull.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "damper/damper.h"
#include "orn-common/runtime/runtime.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/bridge_test_env.h"
#include "svc/kessop/src/critical.h"
#include "testing/log_capture.h"

namespace kessop {
namespace {

using orn::Value;
using test::Bridge;
using namespace std::chrono_literals;

// `text` must be a valid OID, as the result is dereferenced directly.
orn::OID oid(std::string_view text) { return *orn::OID::parse(text); }

// The arguments are not in the order of PullTask's fields: there the delta comes second and the
// index last.
PullTask task(std::string_view item, std::optional<uint64_t> idx = std::nullopt,
              std::vector<Task> transform = {}, std::optional<double> value_delta = std::nullopt) {
  return PullTask{oid(item), value_delta, std::move(transform), idx};
}

// A pulled symbol with an entry that holds a handle (of no PLC: the passes here read doubles).
PullSymbol symbol(std::string name, std::vector<PullTask> tasks) {
  PullSymbol s;
  // The entry takes a copy of the name, so it has to be made before the name is moved below. Its
  // handle is 1 because 0 marks an entry that lost its handle: a pass would then try to resolve
  // it, and FakePlc has no `resolve`.
  s.handle = SharedSymbol::make(name, 1, SymbolInfo{});
  s.symbol = std::move(name);
  s.map = std::move(tasks);
  return s;
}

// Results are matched to symbols by position: the first belongs to the first symbol of the pull
// list.
ReadResults results_of(std::vector<orn::Result<Value>> results) {
  ReadResults out;
  for (auto& r : results) out.add(std::move(r));
  return out;
}

// states_of() starts from results that were already read, so empty functions are enough here;
// calling one would throw std::bad_function_call.
PullEnv no_env() { return PullEnv{}; }

// A chain gives its result as a 64-bit float whatever type went in: I16(-4) comes out as
// F64(-8.0), and the text "2.5" as F64(5.0).
const std::vector<Task> kDouble = {{TransformFunc::Multiply, {2.0}}};

// An item's state as "status" or "status value-debug".
std::string text(const PulledState& s) {
  // The OID comes first and a value_delta last, as in "sensor:a1/b 1 Bool(true) delta 0.5".
  std::string out = fmt::format("{} {}", s.oid.as_str(), s.state.status);
  if (s.state.value) out += " " + s.state.value->debug();
  if (s.value_delta) out += fmt::format(" delta {}", *s.value_delta);
  return out;
}

std::vector<std::string> texts(const std::vector<PulledState>& states) {
  std::vector<std::string> out;
  for (const auto& s : states) out.push_back(text(s));
  return out;
}

// Reading the errors does not empty the capture, so a second call in the same test returns the
// earlier lines too. The target of each error line is checked on the way.
std::vector<std::string> errors(orn_test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == spdlog::level::err) {
      EXPECT_EQ(r.target, "orn_kessop::pull");
      out.push_back(r.text);
    }
  }
  return out;
}

// The error's display puts the kind in front: "gone" is logged as "IO error: gone".
orn::Result<Value> read_error(std::string text) {
  return orn::fail(orn::ErrorKind::IOError, std::move(text));
}

// Good items are expected first, in the order their tasks ran, and failed ones after them. That is
// why sensor:a2/s0 comes before sensor:a2/i3, although the task of i3 runs earlier. An item fed by
// several tasks gives one state: two successes leave the later value, while one failure sets
// status -1 and keeps the other task's value, whichever of the two ran first.
TEST(PullStates, EachTaskTakesItsValueOrFailsItsItem) {
  // Index 1 gives U8(2) and index 3 is one past the end. With a chain the element is taken first:
  // index 2 gives 3, which kDouble turns into F64(6.0).
  const Value array = Value::seq({Value::u8(1), Value::u8(2), Value::u8(3)});
  struct Case {
    const char* what;
    std::vector<PullSymbol> pull;
    std::vector<orn::Result<Value>> results;
    std::vector<std::string> states;
    std::vector<std::string> logged;
  } cases[] = {
      {"values of any type pass unchanged without transforms",
       {symbol("a1.s", {task("sensor:a1/s")}), symbol("a1.b", {task("sensor:a1/b", {}, {}, 0.5)}),
        symbol("a1.arr", {task("sensor:a1/arr")})},
       {Value::string("x"), Value::boolean(true), array},
       {"sensor:a1/s 1 String(\"x\")", "sensor:a1/b 1 Bool(true) delta 0.5",
        "sensor:a1/arr 1 Seq([U8(1), U8(2), U8(3)])"},
       {}},
      {"indexes",
       {symbol("a2.arr", {task("sensor:a2/i1", 1), task("sensor:a2/i3", 3)}),
        symbol("a2.scalar", {task("sensor:a2/s0", 0), task("sensor:a2/s1", 1)})},
       {array, Value::f64(1.5)},
       {"sensor:a2/i1 1 U8(2)", "sensor:a2/s0 1 F64(1.5)", "sensor:a2/i3 -1", "sensor:a2/s1 -1"},
       {"sensor:a2/i3 pull error: array does not contain the required index",
        "sensor:a2/s1 pull error: a2.scalar value is not an array"}},
      {"transforms take numbers, and number texts",
       {symbol("a3.n", {task("sensor:a3/n", {}, kDouble)}),
        symbol("a3.t", {task("sensor:a3/t", {}, kDouble)}),
        symbol("a3.x", {task("sensor:a3/x", {}, kDouble)}),
        symbol("a3.e", {task("sensor:a3/e", 2, kDouble)})},
       {Value::i16(-4), Value::string("2.5"), Value::string("abc"), array},
       {"sensor:a3/n 1 F64(-8.0)", "sensor:a3/t 1 F64(5.0)", "sensor:a3/e 1 F64(6.0)",
        "sensor:a3/x -1"},
       {"sensor:a3/x value parse error"}},
      {"a transform error is logged as it is",
       {symbol("a4.r", {task("sensor:a4/r", {}, {{TransformFunc::Round, {-1.0}}})})},
       {Value::f64(1.0)},
       {"sensor:a4/r -1"},
       {"Invalid parameter: round digits can not be less than zero"}},
      {"a symbol's error fails its items",
       {symbol("a5.bad", {task("sensor:a5/x"), task("sensor:a5/y")}),
        symbol("a5.ok", {task("sensor:a5/z")})},
       {read_error("read error: 1808"), Value::u8(1)},
       {"sensor:a5/z 1 U8(1)", "sensor:a5/x -1", "sensor:a5/y -1"},
       {"a5.bad pull error: IO error: read error: 1808"}},
      {"a symbol without a result fails its items",
       {symbol("a6.ok", {task("sensor:a6/x")}), symbol("a6.cut", {task("sensor:a6/y")})},
       {Value::u8(1)},
       {"sensor:a6/x 1 U8(1)", "sensor:a6/y -1"},
       {"a6.cut pull error: no result received"}},
      {"surplus results are ignored",
       {symbol("a7.ok", {task("sensor:a7/x")})},
       {Value::u8(1), Value::u8(2)},
       {"sensor:a7/x 1 U8(1)"},
       {}},
      {"the later state of an item wins",
       {symbol("a8.a", {task("sensor:a8/x")}), symbol("a8.b", {task("sensor:a8/x")})},
       {Value::u8(1), Value::u8(2)},
       {"sensor:a8/x 1 U8(2)"},
       {}},
      {"a failed task of an item fails it, with the value of the other",
       {symbol("a9.a", {task("sensor:a9/x"), task("sensor:a9/x", 5)}),
        symbol("a9.b", {task("sensor:a9/y", 5)}), symbol("a9.c", {task("sensor:a9/y")})},
       {Value::u8(1), Value::u8(2), Value::u8(3)},
       {"sensor:a9/x -1 U8(1)", "sensor:a9/y -1 U8(3)"},
       {"sensor:a9/x pull error: a9.a value is not an array",
        "sensor:a9/y pull error: a9.b value is not an array"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orn_test::LogCapture logs;
    // Without a cache time nothing is dropped as a repeat, so the states are exactly what the
    // results produced.
    Puller puller(c.pull, std::nullopt, no_env());
    // This call also does the logging, so the errors are read after it.
    auto states = puller.states_of(results_of(c.results));
    EXPECT_EQ(texts(states), c.states);
    EXPECT_EQ(errors(logs), c.logged);
  }
}

// Seven passes give four lines. The second "gone" is reduced. A scalar is a success for the
// symbol, which clears its key, but fails index 1 and logs under the item's key; its repeat is
// reduced. The array clears the item's key, so the next scalar is logged again, and so is the last
// "gone", because the symbol had succeeded in between.
TEST(PullStates, RepeatedErrorsAreReducedAndClearedBySuccess) {
  orn_test::LogCapture logs;
  const std::vector<PullSymbol> pull = {symbol("b1.s", {task("sensor:b1/x", 1)})};
  const std::vector<orn::Result<Value>> broken = {read_error("gone")};
  const std::vector<orn::Result<Value>> scalar = {Value::u8(1)};
  const std::vector<orn::Result<Value>> array = {Value::seq({Value::u8(1), Value::u8(2)})};
  // One puller serves all the passes, as it remembers which keys have a logged message for a
  // success to clear.
  Puller puller(pull, std::nullopt, no_env());
  for (const auto* results : {&broken, &broken, &scalar, &scalar, &array, &scalar, &broken}) {
    puller.states_of(results_of(*results));
  }
  EXPECT_EQ(errors(logs),
            (std::vector<std::string>{"b1.s pull error: IO error: gone",
                                      "sensor:b1/x pull error: b1.s value is not an array",
                                      "sensor:b1/x pull error: b1.s value is not an array",
                                      "b1.s pull error: IO error: gone"}));
}

// A read of every symbol: the results, or a failure of the whole.
using ReadAnswer = orn::Result<std::vector<orn::Result<Value>>>;

// A bridge that answers from a script and a clock that moves only when told.
struct FakePlc {
  // One answer is taken per read, so a test must queue one for every read its pass will make;
  // answers may be left over.
  std::deque<ReadAnswer> answers;
  int reads = 0;
  int critical_stops = 0;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  // How far a read moves the clock, whether it succeeds or fails.
  std::chrono::milliseconds per_read{0};

  // The functions hold a pointer to this object, so it must outlive the puller and must not be
  // moved. The tests declare it before the puller for that reason.
  PullEnv env(uint8_t retries) {
    return PullEnv{
        .read = [this](std::span<const SharedSymbol>,
                       ReadResults& out) -> asio::awaitable<orn::Result<void>> {
          ++reads;
          now += per_read;
          auto r = std::move(answers.front());
          answers.pop_front();
          // When the read fails as a whole, `out` is left as it was.
          if (!r) co_return orn::fail(std::move(r.error()));
          out = results_of(std::move(*r));
          co_return orn::Result<void>();
        },
        .resolve = nullptr,
        .critical_stop = [this]() -> asio::awaitable<void> {
          // Counts the call and nothing more: no handle is given back, so the entries stay live
          // for a later pass.
          ++critical_stops;
          co_return;
        },
        .timeout = orn::Duration::from_secs(1),
        .retries = retries,
        .now = [this] { return now; },
        .stopping = [] { return false; },
    };
  }
};

// The read as a whole succeeds, though single results in it may still be errors; failure() makes
// the whole read fail.
ReadAnswer answer(std::vector<orn::Result<Value>> results) { return results; }
ReadAnswer failure(std::string text) { return orn::fail(orn::ErrorKind::IOError, std::move(text)); }

// Starts a runtime of its own and blocks on it, so it is called from the test's body once the pass
// is over. It empties the queue, which also makes room for the next pass.
std::vector<std::string> drain(StateReceiver& rx) {
  std::vector<std::string> out;
  orn::rt::Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    // The size is checked before each recv(), which would otherwise wait on an empty queue that is
    // still open.
    while (rx.size() > 0) {
      auto item = co_await rx.recv();
      // The types shown are those the decoder picks for the bytes, not those encoded: the int16_t
      // status 1 reads as U8(1) and -1 as I8(-1). A payload that does not decode shows its error
      // text instead, and so fails the comparison.
      auto v = orn::value_from_msgpack(item->payload());
      out.push_back(std::string(item->topic()) + " " + (v ? v->debug() : v.error().display()));
    }
  }());
  return out;
}

// `reads` and `critical_stops` are the numbers of calls expected, `queued` and `logged` the texts
// expected from drain() and errors().
struct PassCase {
  const char* what;
  uint8_t retries;
  std::chrono::milliseconds per_read;
  std::vector<ReadAnswer> answers;
  int reads;
  int critical_stops;
  std::vector<std::string> queued;
  std::vector<std::string> logged;
};

// Retries come on top of the first attempt, so 2 retries allow 3 reads. In the timeout case a read
// takes 600 ms and the limit is 1 s: after one read 600 ms have passed and a second is made, after
// two 1200 ms have passed and the third is not, although retries and a good answer are left. The
// error is then "Timed out" and not "e2".
TEST(PullPass, ReadsWithRetriesAndQueuesTheStates) {
  PassCase cases[] = {
      {"no retries: one attempt, then the critical stop",
       0,
       0ms,
       {failure("bridge down")},
       1,
       1,
       {},
       {"pull error: IO error: bridge down"}},
      {"fails twice, then answers",
       3,
       0ms,
       {failure("e1"), failure("e2"), answer({Value::u8(7)})},
       3,
       0,
       {"RAW/sensor/c1/x Map({String(\"status\"): U8(1), String(\"value\"): U8(7)})"},
       {}},
      {"retries end once the timeout has passed",
       5,
       600ms,
       {failure("e1"), failure("e2"), answer({Value::u8(7)})},
       2,
       1,
       {},
       {"pull error: Timed out"}},
      {"all retries fail: the last error",
       2,
       0ms,
       {failure("e1"), failure("e2"), failure("e3")},
       3,
       1,
       {},
       {"pull error: IO error: e3"}},
  };
  // Not const, because the answers are moved out of the case.
  for (PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The error of a failed read goes under the one key "pull" in all these cases, so a message
    // left by the case before could hold back this one's.
    damper::clear("pull");
    orn_test::LogCapture logs;
    FakePlc plc;
    plc.per_read = c.per_read;
    for (auto& a : c.answers) plc.answers.push_back(std::move(a));
    auto [tx, rx] = StateQueue::open(16);
    Puller puller({symbol("c1.x", {task("sensor:c1/x")})}, std::nullopt, plc.env(c.retries));
    orn::rt::Runtime rt(1);
    rt.block_on(puller.pass(tx));
    EXPECT_EQ(plc.reads, c.reads);
    EXPECT_EQ(plc.critical_stops, c.critical_stops);
    EXPECT_EQ(drain(rx), c.queued);
    EXPECT_EQ(errors(logs), c.logged);
  }
}

TEST(PullPass, AStateTheQueueRefusedIsOfferedAgainOnTheNextPass) {
  orn_test::LogCapture logs;
  FakePlc plc;
  const std::vector<PullSymbol> pull = {symbol("d1.x", {task("sensor:d1/x")}),
                                        symbol("d1.y", {task("sensor:d1/y")})};
  // There is a single slot, and the passes below give no time to wait until, so the second state
  // is refused at once.
  auto [tx, rx] = StateQueue::open(1);
  // The cache runs on the real clock here, as FakePlc replaces just the clock of the retries. The
  // 60 s must therefore outlast the test.
  Puller puller(pull, orn::Duration::from_secs(60), plc.env(0));
  orn::rt::Runtime rt(1);
  for (int i = 0; i < 3; ++i) plc.answers.push_back(answer({Value::u8(1), Value::u8(2)}));

  rt.block_on(puller.pass(tx));
  EXPECT_EQ(drain(rx), std::vector<std::string>{"RAW/sensor/d1/x Map({String(\"status\"): U8(1), "
                                                "String(\"value\"): U8(1)})"});
  EXPECT_EQ(errors(logs), std::vector<std::string>{
                              "state queue error for sensor:d1/y: sending into a full channel"});
  // The queued state repeats and is dropped; the refused one goes out now.
  rt.block_on(puller.pass(tx));
  EXPECT_EQ(drain(rx), std::vector<std::string>{"RAW/sensor/d1/y Map({String(\"status\"): U8(1), "
                                                "String(\"value\"): U8(2)})"});
  // Both states are in the cache by now, so nothing is offered and no new error is logged.
  rt.block_on(puller.pass(tx));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(errors(logs).size(), 1u);
}

// Ten items, a state queue of four.
struct SmallQueue {
  static constexpr size_t kItems = 10;
  FakePlc plc;
  std::vector<PullSymbol> pull;
  orn::rt::Runtime rt{2};

  SmallQueue() {
    for (size_t i = 0; i < kItems; ++i) {
      pull.push_back(symbol(fmt::format("g1.s{}", i), {task(fmt::format("sensor:g1/s{}", i))}));
    }
  }
  // Call this once before each pass. Item i gets the value i every time, so passes differ in their
  // order and not in their values.
  void answer_next() {
    std::vector<orn::Result<Value>> values;
    for (size_t i = 0; i < kItems; ++i) values.push_back(Value::u8(static_cast<uint8_t>(i)));
    plc.answers.push_back(answer(std::move(values)));
  }
  // The items of the states in the queue, taken out.
  static std::vector<std::string> items(StateReceiver& rx) {
    std::vector<std::string> out;
    // Cuts "RAW/" off the front and stops at the space before the payload: "RAW/sensor/g1/s0
    // Map(...)" becomes "sensor/g1/s0".
    for (const auto& s : drain(rx)) out.push_back(s.substr(4, s.find(' ') - 4));
    return out;
  }
};

// With a publisher that keeps up, every state of a pass gets into a queue smaller than the pass:
// the pass waits for room, as long as the next pass is not due.
TEST(PullPass, AFullQueueIsWaitedForUntilTheNextPassIsDue) {
  orn_test::LogCapture logs;
  SmallQueue q;
  q.answer_next();
  auto [tx, rx] = StateQueue::open(4);
  Puller puller(q.pull, std::nullopt, q.plc.env(0));
  // The taker is started before the pass, since at least six of the ten states need room that it
  // alone makes. The receiver is passed as a parameter and not captured: a coroutine keeps its
  // parameters, while the captures would be gone with the temporary lambda.
  auto taking = q.rt.spawn([](StateReceiver& rx) -> asio::awaitable<size_t> {
    size_t got = 0;
    while (got < SmallQueue::kItems) {
      // The deadline turns a lost state into a failed count instead of a test that hangs.
      auto item = co_await rx.recv_until(orn::rt::Clock::now() + 15s);
      if (!item || !*item) break;
      ++got;
    }
    co_return got;
  }(rx));
  // One hour is far beyond what the taker needs, so the wait for room is not cut short.
  q.rt.block_on(puller.pass(tx, orn::rt::Clock::now() + 1h));
  const auto taken = q.rt.block_on(taking.join());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, SmallQueue::kItems);
  EXPECT_TRUE(errors(logs).empty());
}

// Nobody takes from the queue: once the next pass is due (or at once when it is due already),
// the states that do not fit are dropped, logged in one line; the next pass offers those first,
// so every item gets through in turn.
TEST(PullPass, WhatDoesNotFitByTheNextPassIsDroppedAndOfferedFirstNextTime) {
  // The first pass queues s0 to s3 and drops six states from s4 on. The second starts at s4,
  // queues up to s7 and drops s8, s9 and s0 to s3, so its first dropped state is s8. The third
  // starts at s8, wraps round to s0 and s1, and drops from s2 on. After three passes each item has
  // been queued at least once.
  const struct {
    const char* what;
    std::chrono::milliseconds next_due_in;
  } cases[] = {{"next pass due already", 0ms}, {"next pass due soon", 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orn_test::LogCapture logs;
    SmallQueue q;
    auto [tx, rx] = StateQueue::open(4);
    // No cache, so items queued by an earlier pass are offered again and all ten compete for the
    // four slots every time.
    Puller puller(q.pull, std::nullopt, q.plc.env(0));
    const std::vector<std::vector<std::string>> expected = {
        {"sensor/g1/s0", "sensor/g1/s1", "sensor/g1/s2", "sensor/g1/s3"},
        {"sensor/g1/s4", "sensor/g1/s5", "sensor/g1/s6", "sensor/g1/s7"},
        {"sensor/g1/s8", "sensor/g1/s9", "sensor/g1/s0", "sensor/g1/s1"},
    };
    for (const auto& queued : expected) {
      q.answer_next();
      q.rt.block_on(puller.pass(tx, orn::rt::Clock::now() + c.next_due_in));
      // Taking the items out also frees the four slots for the next pass.
      EXPECT_EQ(SmallQueue::items(rx), queued);
    }
    EXPECT_EQ(errors(logs),
              (std::vector<std::string>{
                  "state queue error for 6 states, the first for sensor:g1/s4: sending into a "
                  "full channel",
                  "state queue error for 6 states, the first for sensor:g1/s8: sending into a "
                  "full channel",
                  "state queue error for 6 states, the first for sensor:g1/s2: sending into a "
                  "full channel"}));
  }
}

TEST(PullPass, TheCacheDropsRepeatsAndKeepsTheOrderOfTheRest) {
  FakePlc plc;
  const std::vector<PullSymbol> pull = {symbol("d2.x", {task("sensor:d2/x")}),
                                        symbol("d2.y", {task("sensor:d2/y")}),
                                        symbol("d2.z", {task("sensor:d2/z")})};
  auto [tx, rx] = StateQueue::open(8);
  Puller puller(pull, orn::Duration::from_secs(60), plc.env(0));
  orn::rt::Runtime rt(1);
  plc.answers.push_back(answer({Value::u8(1), Value::u8(2), Value::u8(3)}));
  // Only the second symbol keeps its value, so the states on both sides of the dropped one must go
  // out in their old order.
  plc.answers.push_back(answer({Value::u8(4), Value::u8(2), Value::u8(5)}));
  rt.block_on(puller.pass(tx));
  EXPECT_EQ(drain(rx).size(), 3u);
  rt.block_on(puller.pass(tx));
  EXPECT_EQ(drain(rx),
            (std::vector<std::string>{
                "RAW/sensor/d2/x Map({String(\"status\"): U8(1), String(\"value\"): U8(4)})",
                "RAW/sensor/d2/z Map({String(\"status\"): U8(1), String(\"value\"): U8(5)})"}));
}

// The item fails in the read as well, so two errors are expected: the symbol's, and then that of
// the queue refusing the item's failed state. A single drop is logged with its item and without a
// count.
TEST(PullPass, AClosedQueueDropsEveryStateAndThePassCompletes) {
  orn_test::LogCapture logs;
  FakePlc plc;
  plc.answers.push_back(answer({read_error("read error: 6")}));
  Puller puller({symbol("e1.x", {task("sensor:e1/x")})}, std::nullopt, plc.env(0));
  auto [tx, rx] = StateQueue::open(4);
  rx.close();
  orn::rt::Runtime rt(1);
  rt.block_on(puller.pass(tx));
  EXPECT_EQ(errors(logs), (std::vector<std::string>{
                              "e1.x pull error: IO error: read error: 6",
                              "state queue error for sensor:e1/x: sending into a closed channel"}));
}

TEST(PullPass, FailedItemsAreQueuedWithoutAValueAndTracedBeforeSending) {
  // The state is traced at trace level, below what an error check needs, so the capture is opened
  // at that level.
  orn_test::LogCapture logs(spdlog::level::trace);
  FakePlc plc;
  plc.answers.push_back(answer({read_error("read error: 1808")}));
  Puller puller({symbol("f1.x", {task("sensor:f1/x")})}, std::nullopt, plc.env(0));
  auto [tx, rx] = StateQueue::open(4);
  orn::rt::Runtime rt(1);
  rt.block_on(puller.pass(tx));
  // A state without a value is encoded with no "value" key at all, not with an empty one.
  EXPECT_EQ(drain(rx),
            std::vector<std::string>{"RAW/sensor/f1/x Map({String(\"status\"): I8(-1)})"});
  EXPECT_EQ(logs.find(spdlog::level::trace, "sensor:f1/x"),
            std::vector<std::string>{
                "sensor:f1/x: RawStateEventOwned { status: -1, value: No, force: None, t: None, "
                "status_compare: None, value_compare: No, status_else: None, value_else: No, "
                "on_modified: None }"});
}

// The pass with the real bridge client, against the simulated bridge.
class PullThroughBridge : public test::BridgeTest {
 protected:
  ~PullThroughBridge() override {
    // RETRIES and the bridge outlive the test, so both are put back. The faults are cleared before
    // the handles are released, or one left over could hit the release.
    RETRIES = 0;
    bridge().clear_faults();
    bridge().limit_results(std::nullopt);
    run(release_entries(made_));
  }

  // Two INT symbols, 7 and -2, feeding sensor:<prefix>/a and sensor:<prefix>/b.
  std::vector<PullSymbol> pull_list(const std::string& prefix) {
    bridge().add_symbol(prefix + ".a", 2, 2, "INT", {7, 0});
    // The bytes are little-endian: 0xfe, 0xff is 0xfffe, which as a signed 16-bit number is 65534
    // - 65536 = -2.
    bridge().add_symbol(prefix + ".b", 2, 2, "INT", {0xfe, 0xff});
    auto made = run(create_handles(std::vector<std::string>{prefix + ".a", prefix + ".b"}));
    EXPECT_TRUE(made.has_value());
    // An empty list makes the caller's comparison fail, where indexing the missing entries would
    // crash.
    if (!made || made->size() != 2) return {};
    // Kept so that the destructor can give these entries back.
    made_.insert(made_.end(), made->begin(), made->end());
    std::vector<PullSymbol> pull = {symbol(prefix + ".a", {task("sensor:" + prefix + "/a")}),
                                    symbol(prefix + ".b", {task("sensor:" + prefix + "/b")})};
    // Replaces the entry symbol() made, so that the read uses a handle the bridge knows.
    pull[0].handle = (*made)[0];
    pull[1].handle = (*made)[1];
    return pull;
  }

  // The environment holds a copy of the retry count, so RETRIES has to be set before this call.
  std::vector<std::string> pass(const std::vector<PullSymbol>& pull) {
    Puller puller(pull, std::nullopt, process_pull_env());
    return pass(puller);
  }
  // For tests that run several passes on one puller. The queue is new each time, so the result is
  // that of this pass alone.
  std::vector<std::string> pass(Puller& puller) {
    auto [tx, rx] = StateQueue::open(16);
    run(puller.pass(tx));
    return drain(rx);
  }

  // The same list with its entries cached, as start-up leaves them.
  std::vector<PullSymbol> cached_pull_list(const std::string& prefix) {
    bridge().add_symbol(prefix + ".a", 2, 2, "INT", {7, 0});
    bridge().add_symbol(prefix + ".b", 2, 2, "INT", {0xfe, 0xff});
    const std::vector<std::string> names = {prefix + ".a", prefix + ".b"};
    // Unlike create_handles() in pull_list(), this leaves the entries in SYMBOL_HANDLES, where a
    // critical stop finds them. They are not added to made_, so the tests give them back through
    // expect_each_released_once().
    auto made = run(resolve_handles(names));
    EXPECT_TRUE(made.has_value());
    std::vector<PullSymbol> pull = {symbol(prefix + ".a", {task("sensor:" + prefix + "/a")}),
                                    symbol(prefix + ".b", {task("sensor:" + prefix + "/b")})};
    for (size_t i = 0; made && i < 2; ++i) {
      EXPECT_TRUE((*made)[i].has_value());
      if ((*made)[i]) pull[i].handle = *(*made)[i];
    }
    return pull;
  }

  // Gives back the cached entries of the symbols `prefix`.*, then: every handle the bridge made for
  // them was released exactly once.
  void expect_each_released_once(const std::string& prefix) {
    // Looked up by name, because a pass may have replaced the entries the pull list started with.
    const SharedSymbol entries[] = {SYMBOL_HANDLES.find(prefix + ".a"),
                                    SYMBOL_HANDLES.find(prefix + ".b")};
    run(release_entries(entries));
    size_t made = 0;
    for (const auto& [handle, record] : bridge().handles()) {
      if (!record.name.starts_with(prefix + ".")) continue;
      ++made;
      EXPECT_EQ(record.releases, 1u) << record.name << " " << handle;
    }
    // Without this the check would also succeed if no handle had matched the prefix.
    EXPECT_GE(made, 2u);
  }

  std::vector<SharedSymbol> made_;
};

TEST_F(PullThroughBridge, RetriesAFailedReadAndQueuesTheStates) {
  orn_test::LogCapture logs;
  const auto pull = pull_list("g1");
  RETRIES = 3;
  bridge().fail_next("su_read", 2, orn::testing::Fault::fail(-32001, "no route to PLC"));
  // Marked after the handles were made, so that the calls counted are those of the pass.
  const size_t from = mark();
  EXPECT_EQ(pass(pull),
            (std::vector<std::string>{
                "RAW/sensor/g1/a Map({String(\"status\"): U8(1), String(\"value\"): U8(7)})",
                "RAW/sensor/g1/b Map({String(\"status\"): U8(1), String(\"value\"): I8(-2)})"}));
  EXPECT_EQ(methods_since(from), (std::vector<std::string>{"su_read", "su_read", "su_read"}));
  // Two failed attempts leave no error line, as a read is logged when its last attempt has failed.
  EXPECT_TRUE(errors(logs).empty());
}

TEST_F(PullThroughBridge, ASymbolLeftOutOfTheReplyFailsItsItem) {
  orn_test::LogCapture logs;
  const auto pull = pull_list("g2");
  // The reply then carries the result of g2.a alone, and the symbol behind it has to fail instead
  // of being passed over.
  bridge().limit_results(1, 1);
  EXPECT_EQ(pass(pull),
            (std::vector<std::string>{
                "RAW/sensor/g2/a Map({String(\"status\"): U8(1), String(\"value\"): U8(7)})",
                "RAW/sensor/g2/b Map({String(\"status\"): I8(-1)})"}));
  EXPECT_EQ(errors(logs), std::vector<std::string>{"g2.b pull error: no result received"});
}

TEST_F(PullThroughBridge, AnItemErrorOfTheBridgeFailsItsItem) {
  orn_test::LogCapture logs;
  const auto pull = pull_list("g3");
  // The read as a whole succeeds and just this symbol's result is an error, so g3.b still gets its
  // value and comes first, ahead of the failed item.
  bridge().fault_symbol("g3.a", Bridge::ItemFault::failing(1808, Bridge::kRwSymValByHandle));
  EXPECT_EQ(pass(pull),
            (std::vector<std::string>{
                "RAW/sensor/g3/b Map({String(\"status\"): U8(1), String(\"value\"): I8(-2)})",
                "RAW/sensor/g3/a Map({String(\"status\"): I8(-1)})"}));
  EXPECT_EQ(errors(logs), std::vector<std::string>{"g3.a pull error: IO error: read error: 1808"});
}

// A read failing with no retries runs the critical stop, which gives every handle back. The
// passes after it make the handles again and publish the values: the service does not stay blind
// until it is restarted.
TEST_F(PullThroughBridge, AfterACriticalStopTheNextPassMakesTheHandlesAgain) {
  // The bridge is shared between tests, so its count is compared with this starting value.
  const size_t bad = bridge().bad_releases();
  Puller puller(cached_pull_list("g4"), std::nullopt, process_pull_env());
  const std::vector<std::string> values = {
      "RAW/sensor/g4/a Map({String(\"status\"): U8(1), String(\"value\"): U8(7)})",
      "RAW/sensor/g4/b Map({String(\"status\"): U8(1), String(\"value\"): I8(-2)})"};
  EXPECT_EQ(pass(puller), values);
  bridge().fail_next("su_read", 1, orn::testing::Fault::fail(-32010, "ADS error 1861"));
  auto m = mark();
  EXPECT_TRUE(pass(puller).empty());
  // The su_read is the failed read and the su_write the critical stop giving the handles back.
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_read", "su_write"}));
  // The entry can still be found, but handle 0 marks it as one the next pass must make again.
  EXPECT_EQ(SYMBOL_HANDLES.find("g4.a")->handle(), 0u);

  m = mark();
  EXPECT_EQ(pass(puller), values);
  // Both symbols are made again in one creation, which takes two calls, before the single read.
  // The pass after this one needs the read alone, since the puller kept the new entries.
  EXPECT_EQ(methods_since(m),
            (std::vector<std::string>{"su_write_read", "su_write_read", "su_read"}));
  m = mark();
  EXPECT_EQ(pass(puller), values);
  EXPECT_EQ(methods_since(m), std::vector<std::string>{"su_read"});
  expect_each_released_once("g4");
  EXPECT_EQ(bridge().bad_releases(), bad);
}

// The PLC answers a read with "symbol version invalid" (its program changed online): for every
// symbol (every handle given back and forgotten, the symbols made again at once and read again in
// the same pass, so that their items never fail for it), or for one of them while it still knows
// the other (only that one given back and made again).
TEST_F(PullThroughBridge, AHandleThePlcNoLongerKnowsIsMadeAgainAndReadInTheSamePass) {
  // No other handle held: the bridge is asked about nothing else.
  run(release_handles());
  const size_t bad = bridge().bad_releases();
  Puller puller(cached_pull_list("g5"), std::nullopt, process_pull_env());
  // The bridge forgets the handles while the entries still hold them, so the next read is answered
  // with an error for both symbols.
  bridge().drop_handles();
  orn_test::LogCapture logs;
  const std::vector<std::string> values = {
      "RAW/sensor/g5/a Map({String(\"status\"): U8(1), String(\"value\"): U8(7)})",
      "RAW/sensor/g5/b Map({String(\"status\"): U8(1), String(\"value\"): I8(-2)})"};
  auto m = mark();
  EXPECT_EQ(pass(puller), values);
  // The first read meets the unknown handles, the su_write gives them back, two calls make new
  // ones and the second read gets the values. All this happens inside one attempt, as no retries
  // are set.
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_read", "su_write", "su_write_read",
                                                        "su_write_read", "su_read"}));
  EXPECT_TRUE(errors(logs).empty());
  auto warned = logs.find(spdlog::level::warn, "g5.a");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("g5.a: the PLC's program has changed (ADS error 1809); "))
      << warned[0];

  // The fault hits one read of g5.a, so the second read of the same pass succeeds. The calls are
  // the same as before, but this time g5.b keeps its handle.
  bridge().fault_symbol("g5.a", Bridge::ItemFault::failing(1809, Bridge::kRwSymValByHandle, 1));
  m = mark();
  EXPECT_EQ(pass(puller), values);
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_read", "su_write", "su_write_read",
                                                        "su_write_read", "su_read"}));
  warned = logs.find(spdlog::level::warn, "g5.a");
  // The capture still holds the first warning, so the new one is the second.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(
      warned[1].starts_with("g5.a: the PLC no longer knows its handle (ADS error 1809) "
                            "but knows others: its program has changed; 1 symbol handles "
                            "dropped (1 given back), the others kept"))
      << warned[1];
  m = mark();
  EXPECT_EQ(pass(puller), values);
  EXPECT_EQ(methods_since(m), std::vector<std::string>{"su_read"});
  // By now g5.a has had three handles and g5.b two, and each of the five must have been released
  // once.
  expect_each_released_once("g5");
  EXPECT_EQ(bridge().bad_releases(), bad);
}

}  // namespace
}  // namespace kessop
