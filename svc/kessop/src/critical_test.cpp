#include "svc/kessop/src/critical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/adsbr_write.h"
#include "svc/kessop/src/bridge_test_env.h"

namespace kessop {
namespace {

using orn::Value;
using orn::testing::Fault;
using test::Bridge;
using test::BridgeTest;

class Release : public BridgeTest {
 protected:
  // Three cached entries holding handles, nothing else in the cache holding one.
  std::vector<SharedSymbol> three(const std::string& prefix) {
    run(release_handles());
    std::vector<SharedSymbol> out;
    for (const char* n : {".a", ".b", ".c"}) {
      bridge().add_symbol(prefix + n, 2, 2, "INT");
      auto e = run(get_handles(prefix + n));
      EXPECT_TRUE(e.has_value());
      if (e) out.push_back(*e);
    }
    return out;
  }

  // Starts the making of the entry of `name` as a task of its own; returns once its request for
  // the handle (the second call of a making) waits at the bridge, until Bridge::release.
  static asio::awaitable<orn::rt::TaskHandle<orn::Result<SharedSymbol>>> making_held(
      Bridge& bridge, std::string name) {
    const size_t asked = bridge.count("su_write_read");
    bridge.script("su_write_read", Fault::hold(), asked + 2);
    auto making =
        orn::rt::spawn(co_await asio::this_coro::executor,
                       [](std::string name) -> asio::awaitable<orn::Result<SharedSymbol>> {
                         co_return co_await get_handles(name);
                       }(std::move(name)));
    EXPECT_TRUE(co_await corvel::test::eventually(
        [&] { return bridge.count("su_write_read") >= asked + 2; }));
    co_return making;
  }
};

// The (group, offset, data) of each item of a recorded su_write.
std::multiset<std::tuple<uint64_t, uint64_t, Bytes>> release_items(const test::Call& call) {
  orn::msgpack::Decoder d(call.params);
  auto v = Value::read_msgpack(d);
  std::multiset<std::tuple<uint64_t, uint64_t, Bytes>> out;
  if (!v) return out;
  for (const Value& item : v->get("r")->items()) {
    Bytes data;
    for (const Value& b : item.get("data")->items()) data.push_back(*b.as_unsigned());
    out.emplace(*item.get("index_group")->as_unsigned(), *item.get("index_offset")->as_unsigned(),
                std::move(data));
  }
  return out;
}

Bytes le32(uint32_t h) {
  return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
          static_cast<uint8_t>(h >> 24)};
}

TEST_F(Release, OneSumUpWriteGivesEveryHandleBack) {
  const auto entries = three("rel");
  std::multiset<std::tuple<uint64_t, uint64_t, Bytes>> expected;
  for (const auto& e : entries) expected.emplace(61446, 0, le32(e->handle()));
  const auto m = mark();
  run(release_handles());
  const auto calls = calls_since(m);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "su_write");
  EXPECT_EQ(release_items(calls[0]), expected);
  for (const auto& e : entries) {
    EXPECT_EQ(e->handle(), 0u);
    EXPECT_EQ(SYMBOL_HANDLES.find(e->name()), e);
  }
  // Nothing holds a handle any more: no call at all.
  const auto again = mark();
  run(release_handles());
  EXPECT_TRUE(calls_since(again).empty());
}

TEST_F(Release, WithoutBulkAccessEachHandleHasItsOwnWrite) {
  const auto entries = three("relw");
  BULK_ALLOW = false;
  const auto m = mark();
  run(release_handles());
  EXPECT_EQ(methods_since(m), std::vector<std::string>(3, "write"));
  for (const auto& e : entries) EXPECT_EQ(e->handle(), 0u);
}

// A release that fails leaves the handles forgotten all the same: whether the PLC still has them
// or has given their numbers to other symbols is not known, so they are never sent again.
TEST_F(Release, AFailedReleaseForgetsTheHandlesSilently) {
  const auto entries = three("relf");
  corvel::test::LogCapture logs;
  bridge().fail_next("su_write", 1, Fault::fail(-32010, "ADS error 1861"));
  run(release_handles());
  for (const auto& e : entries) EXPECT_EQ(e->handle(), 0u);
  EXPECT_TRUE(logs.with("orn_kessop").empty());
  const auto m = mark();
  run(release_handles());
  EXPECT_TRUE(calls_since(m).empty());
}

TEST_F(Release, CriticalStopStopsTheBridgeOnlyWhenAskedAndArmsTheExit) {
  (void)three("crit");
  auto m = mark();
  run(critical_stop());
  EXPECT_EQ(methods_since(m), std::vector<std::string>{"su_write"});

  (void)three("crit2");
  RESTART_BRIDGE_ON_PANIC = true;
  bridge().fail_next("stop", 1, Fault::fail(-32010, "bridge busy"));
  // A delay far beyond the test's life: the exit is armed, never carried out here.
  orn::set_panic_delay(orn::Duration::from_secs(3600));
  corvel::test::LogCapture logs;
  m = mark();
  run(critical_stop());
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_write", "stop"}));
  EXPECT_EQ(logs.with("orn_kessop"),
            std::vector<std::string>{"error orn_kessop Function failed: bridge busy"});
  EXPECT_TRUE(orn::SERVICE_TERMINATING.load());
  EXPECT_FALSE(orn::SERVICE_ACTIVE.load());
  orn::set_panic_delay(std::nullopt);
  orn::SERVICE_TERMINATING = false;
  // With a panic delay that release was the last one: the map makes nothing any more.
  EXPECT_TRUE(SYMBOL_HANDLES.closed());
  SYMBOL_HANDLES.reopen();
}

// A release that comes while a write through the same handle is under way at the bridge waits
// for that write, and so does the making of another symbol's handle. Here the PLC gives released
// numbers out again: a handle given back early would already stand for another symbol when the
// write arrives, and one made while the write is under way could take a number the write carries.
TEST_F(Release, AReleaseWaitsForTheRequestsCarryingItsHandles) {
  bridge().add_symbol("use.a", 2, 2, "INT");
  bridge().add_symbol("use.b", 2, 2, "INT");
  auto a = run(get_handles("use.a"));
  ASSERT_TRUE(a.has_value());
  const uint32_t handle = (*a)->handle();
  const size_t bad = bridge().bad_releases();
  bridge().reuse_numbers(true);
  const size_t writes = bridge().count("write");
  bridge().script("write", Fault::hold(), writes + 1);
  const auto b = run([](Bridge& bridge, SharedSymbol a,
                        size_t writes) -> asio::awaitable<orn::Result<SharedSymbol>> {
    auto ex = co_await asio::this_coro::executor;
    // Named: the write keeps a reference to its value.
    const Value five = Value::i16(5);
    auto set =
        orn::rt::spawn(ex, set_symbol("use.a", five, orn::Duration::from_secs(10), false, 0));
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.count("write") > writes; }));
    const size_t releases = bridge.count("su_write");
    const size_t makings = bridge.count("su_write_read");
    auto release = orn::rt::spawn(ex, [](SharedSymbol a) -> asio::awaitable<void> {
      const SharedSymbol entries[] = {a};
      co_await release_entries(entries);
    }(a));
    EXPECT_TRUE(
        co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() == 1; }));
    auto b = orn::rt::spawn(ex, get_handles("use.b"));
    EXPECT_TRUE(
        co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() == 2; }));
    // Given a moment, neither the release nor the making goes out while the write waits.
    EXPECT_FALSE(co_await corvel::test::eventually(
        [&] {
          return bridge.count("su_write") > releases || bridge.count("su_write_read") > makings;
        },
        std::chrono::milliseconds(300)));
    bridge.release();
    auto written = co_await set.join();
    EXPECT_TRUE(written && *written);
    co_await release.join();
    auto made = co_await b.join();
    co_return made ? std::move(*made) : orn::fail(orn::Error::failed("use.b not made"));
  }(bridge(), *a, writes));
  bridge().reuse_numbers(false);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(bridge().value("use.a"), (Bytes{5, 0}));
  EXPECT_EQ(bridge().value("use.b"), (Bytes{0, 0}));
  // The making came after the release, in its turn: the PLC gave use.a's number, released once the
  // write was in, to use.b.
  EXPECT_EQ((*b)->handle(), handle);
  EXPECT_EQ(bridge().handles().at(handle).name, "use.b");
  EXPECT_EQ(bridge().bad_releases(), bad);
}

// After reads, writes, releases and re-creations, every handle the bridge ever gave out has come
// back exactly once.
TEST_F(Release, EveryHandleIsReleasedExactlyOnce) {
  for (const char* n : {"acc.a", "acc.b", "acc.c"}) bridge().add_symbol(n, 2, 2, "INT");
  bridge().add_symbol("acc.struct", 6, 4, "ST_THING");
  const auto pairs = [](std::vector<std::string> names) {
    std::vector<WritePair> out;
    for (auto& n : names) out.push_back({n, std::make_shared<const Value>(Value::i16(1))});
    return out;
  };
  const auto ten = orn::Duration::from_secs(10);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(run(write_symbols(pairs({"acc.a", "acc.b", "acc.struct"}), ten, true)).has_value());
    ASSERT_TRUE(run(set_symbol("acc.c", Value::i16(2), ten, true, 0)).has_value());
    auto a = run(get_handles("acc.a"));
    ASSERT_TRUE(a.has_value());
    const SharedSymbol both[] = {*a, SYMBOL_HANDLES.find("acc.c")};
    ASSERT_TRUE(run(read_symbols(both)).has_value());
    EXPECT_FALSE(run(set_symbol("acc.struct", Value::i16(2), ten, false, 1)).has_value());
    run(release_handles());
  }
  // Only this test's symbols: other tests of the shared world keep handles of their own.
  for (const auto& [handle, record] : bridge().handles()) {
    if (record.name.starts_with("acc.")) {
      EXPECT_EQ(record.releases, 1u) << record.name << " " << handle;
    }
  }
  EXPECT_EQ(bridge().bad_releases(), 0u);
}

// A release waits for the requests that use the map. When the bridge is lost meanwhile and comes
// back as a new process that gives the same number to another symbol, the release must not go
// out: it would give back that symbol's handle, and with a PLC that reuses numbers its next write
// would land on a third symbol. Sent as one su_write, and as one write per handle.
TEST_F(Release, AReleaseHeldUpPastABridgeLossIsNotSent) {
  bridge().add_symbol("loss.a", 2, 2, "INT");
  bridge().add_symbol("loss.b", 2, 2, "INT");
  for (const bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "su_write" : "write");
    BULK_ALLOW = bulk;
    auto a = run(get_handles("loss.a"));
    ASSERT_TRUE(a.has_value());
    const uint32_t old = (*a)->handle();
    const size_t bad = bridge().bad_releases();
    const auto b = run([](Bridge& bridge, SharedSymbol a,
                          uint32_t old) -> asio::awaitable<orn::Result<SharedSymbol>> {
      auto ex = co_await asio::this_coro::executor;
      // A request to the old bridge is under way: the release waits for it.
      auto use = co_await SYMBOL_HANDLES.in_use();
      auto release = orn::rt::spawn(ex, [](SharedSymbol a) -> asio::awaitable<void> {
        const SharedSymbol entries[] = {a};
        co_await release_entries(entries);
      }(a));
      EXPECT_TRUE(
          co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() > 0; }));
      forget_all_handles("write of orn.adsbr: Bus not delivered");
      bridge.restart(old);
      use.release();
      co_await release.join();
      co_return co_await get_handles("loss.b");
    }(bridge(), *a, old));
    ASSERT_TRUE(b.has_value()) << b.error().display();
    ASSERT_EQ((*b)->handle(), old);
    EXPECT_EQ(bridge().handles().at(old).releases, 0u);
    EXPECT_EQ(bridge().bad_releases(), bad);
  }
}

// The bridge is lost while the handle of a new entry is being asked for: whether the old process
// or the new one gave the number is not known, so the handle is neither cached nor given back.
TEST_F(Release, AHandleMadeAcrossABridgeLossIsForgotten) {
  bridge().add_symbol("across.a", 2, 2, "INT");
  const auto made = run([](Bridge& bridge) -> asio::awaitable<orn::Result<SharedSymbol>> {
    auto making = co_await making_held(bridge, "across.a");
    forget_all_handles("ping: Bus not delivered");
    bridge.release();
    auto r = co_await making.join();
    co_return std::move(*r);
  }(bridge()));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(), "IO error: across.a handle not created");
  const SharedSymbol cached = SYMBOL_HANDLES.find("across.a");
  EXPECT_TRUE(!cached || cached->handle() == 0);
  size_t given = 0;
  for (const auto& [handle, record] : bridge().handles()) {
    if (record.name != "across.a") continue;
    ++given;
    EXPECT_EQ(record.releases, 0u);
  }
  EXPECT_EQ(given, 1u);
}

// The last release at the stop comes while a handle is being made: it waits until the entry is
// in and gives that handle back with the others; after it nothing is made any more.
TEST_F(Release, TheLastReleaseTakesInTheHandlesBeingMadeAndNothingIsMadeAfterIt) {
  bridge().add_symbol("last.a", 2, 2, "INT");
  bridge().add_symbol("last.b", 2, 2, "INT");
  const auto made = run([](Bridge& bridge) -> asio::awaitable<orn::Result<SharedSymbol>> {
    auto making = co_await making_held(bridge, "last.a");
    const size_t releases = bridge.count("su_write");
    auto release = orn::rt::spawn(co_await asio::this_coro::executor, release_handles_at_stop());
    // Given a moment, the release must not go out before the entry is in.
    EXPECT_FALSE(co_await corvel::test::eventually(
        [&] { return bridge.count("su_write") > releases; }, std::chrono::milliseconds(300)));
    bridge.release();
    auto r = co_await making.join();
    co_await release.join();
    co_return std::move(*r);
  }(bridge()));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  for (const auto& [handle, record] : bridge().handles()) {
    if (record.name == "last.a") {
      EXPECT_EQ(record.releases, 1u) << handle;
    }
  }
  const auto m = mark();
  const auto after = run(get_handles("last.b"));
  SYMBOL_HANDLES.reopen();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "IO error: last.b handle not created");
  EXPECT_TRUE(calls_since(m).empty());
}

// The last release waits for a making under way, not for the requests under way: with every
// handle given back already (as by a critical stop whose release still waits for a slow bridge),
// it ends while a request still waits for its answer.
TEST_F(Release, TheLastReleaseWaitsForNoRequestWhenNothingIsLeftToGiveBack) {
  (void)three("idle");
  run(release_handles());
  const bool ended = run([]() -> asio::awaitable<bool> {
    auto use = co_await SYMBOL_HANDLES.in_use();
    auto last = orn::rt::spawn(co_await asio::this_coro::executor, release_handles_at_stop());
    const bool ended = co_await corvel::test::eventually([&] { return last.is_finished(); });
    use.release();
    co_await last.join();
    co_return ended;
  }());
  SYMBOL_HANDLES.reopen();
  EXPECT_TRUE(ended);
}

// A bridge that answers late, or whose PLC is not running, is still the same process and holds
// its handles: a release waiting across such a spell goes out once the bridge answers.
TEST_F(Release, ASlowOrRefusingBridgeKeepsItsHandles) {
  bridge().add_symbol("slow.a", 2, 2, "INT");
  const struct {
    const char* what;
    bool stall;
    uint16_t state;
  } cases[] = {{"ping too late", true, 5}, {"PLC not running", false, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = run(get_handles("slow.a"));
    ASSERT_TRUE(a.has_value());
    const uint32_t handle = (*a)->handle();
    const auto ping = run([](Bridge& bridge, SharedSymbol a, bool stall,
                             uint16_t state) -> asio::awaitable<orn::Result<uint16_t>> {
      auto ex = co_await asio::this_coro::executor;
      // A request under way keeps the release waiting through the spell.
      auto use = co_await SYMBOL_HANDLES.in_use();
      auto release = orn::rt::spawn(ex, [](SharedSymbol a) -> asio::awaitable<void> {
        const SharedSymbol entries[] = {a};
        (void)co_await release_entries(entries);
      }(a));
      EXPECT_TRUE(
          co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() > 0; }));
      if (stall) bridge.stall(test::kBridgeTimeout + std::chrono::milliseconds(200));
      bridge.set_state(state);
      auto ping = co_await ads_ping();
      use.release();
      co_await release.join();
      co_return ping;
    }(bridge(), *a, c.stall, c.state));
    bridge().set_state(5);
    EXPECT_FALSE(ping.has_value());
    EXPECT_EQ(bridge().handles().at(handle).releases, 1u);
  }
}

// A bridge killed during a call and back within its timeout shows no failed call: the first
// handle the new process gives with a number an entry still holds shows it. Every handle from
// before is then forgotten, and each write lands on its own symbol.
TEST_F(Release, ANumberAnEntryStillHoldsShowsANewBridge) {
  bridge().add_symbol("clash.a", 2, 2, "INT");
  bridge().add_symbol("clash.b", 2, 2, "INT");
  auto a = run(get_handles("clash.a"));
  ASSERT_TRUE(a.has_value());
  const uint32_t old = (*a)->handle();
  bridge().restart(old);
  corvel::test::LogCapture logs;
  auto b = run(get_handles("clash.b"));
  ASSERT_TRUE(b.has_value()) << b.error().display();
  EXPECT_EQ((*b)->handle(), old);
  EXPECT_EQ((*a)->handle(), 0u);
  EXPECT_EQ(SYMBOL_HANDLES.find("clash.b"), *b);
  EXPECT_EQ(logs.with("orn_kessop::adsbr").size(), 1u);
  const auto ten = orn::Duration::from_secs(10);
  ASSERT_TRUE(run(set_symbol("clash.a", Value::i16(7), ten, false, 0)).has_value());
  EXPECT_EQ(bridge().value("clash.a"), (Bytes{7, 0}));
  EXPECT_EQ(bridge().value("clash.b"), (Bytes{0, 0}));
  EXPECT_EQ(bridge().bad_releases(), 0u);
}

// The bridge restarted unnoticed and numbers its handles from the start again. The making of
// another symbol's handle is under way: the bridge has given it the number life.x still holds, and
// its answer is on its way. A write to life.x meanwhile waits until that answer is in and the
// clash seen, then goes out through a handle made again; it never reaches the other symbol.
TEST_F(Release, NoRequestCarriesAHandleWhileAMakingMayGiveItsNumberOut) {
  bridge().add_symbol("life.x", 2, 2, "INT");
  bridge().add_symbol("life.y", 2, 2, "INT");
  auto x = run(get_handles("life.x"));
  ASSERT_TRUE(x.has_value());
  const uint32_t old = (*x)->handle();
  bridge().restart(old);
  const auto written = run([](Bridge& bridge, uint32_t old) -> asio::awaitable<orn::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    const uint64_t held = bridge.answers_held();
    bridge.hold_answer("su_write_read", 2);  // the making's second call: the handle
    auto y = orn::rt::spawn(ex, get_handles("life.y"));
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.answers_held() > held; }));
    EXPECT_EQ(bridge.handles().at(old).name, "life.y");
    const size_t writes = bridge.count("write");
    const Value seven = Value::i16(7);
    auto set =
        orn::rt::spawn(ex, set_symbol("life.x", seven, orn::Duration::from_secs(10), false, 0));
    // Given a moment, the write does not go out.
    EXPECT_FALSE(co_await corvel::test::eventually([&] { return bridge.count("write") > writes; },
                                                   std::chrono::milliseconds(300)));
    bridge.send_held_answers();
    auto made = co_await y.join();
    EXPECT_TRUE(made && *made);
    auto r = co_await set.join();
    co_return r ? std::move(*r) : orn::fail(orn::Error::failed("the write did not end"));
  }(bridge(), old));
  EXPECT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(bridge().value("life.x"), (Bytes{7, 0}));
  EXPECT_EQ(bridge().value("life.y"), (Bytes{0, 0}));
}

// A read meets 1808 (the bridge is another process that numbers from the start again) or 1809
// (an online change, after which the PLC gives the dropped numbers out again), while a write
// through another handle is under way. Another task then makes a handle, of the same symbol or of
// another, and the bridge gives it the number the read carried: that number is never given back
// under its new holder, and no request carries it after a release. The symbol read keeps a live
// handle and is written through it.
TEST_F(Release, ANumberTheBridgeDidNotKnowIsNeverGivenBackUnderItsNextHolder) {
  const struct {
    const char* what;
    bool restart;
    const char* next;  // the symbol another task makes next
  } cases[] = {
      {"another process, the same symbol made again", true, "a"},
      {"another process, another symbol made", true, "b"},
      {"an online change that gives the numbers out again", false, "b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "unknown" + std::to_string(n++) + ".";
    for (const char* s : {"a", "b", "c"}) bridge().add_symbol(prefix + s, 2, 2, "INT");
    ASSERT_TRUE(run(get_handles(prefix + "c")).has_value());
    auto a = run(get_handles(prefix + "a"));
    ASSERT_TRUE(a.has_value());
    // The last number given: the first given again after a restart from it, or after the online
    // change.
    const uint32_t number = (*a)->handle();
    const size_t used_after = bridge().used_after_release();
    if (c.restart) {
      bridge().restart(number);
    } else {
      bridge().drop_handles({Bridge::kErrSymbolVersionInvalid, true});
    }
    const size_t writes = bridge().count("write");
    bridge().script("write", Fault::hold(), writes + 1);
    run([](Bridge& bridge, SharedSymbol a, std::string c, std::string next, uint32_t number,
           size_t writes) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const Value one = Value::i16(1);
      auto set = orn::rt::spawn(ex, set_symbol(c, one, orn::Duration::from_secs(10), false, 0));
      EXPECT_TRUE(
          co_await corvel::test::eventually([&] { return bridge.count("write") > writes; }));
      const size_t reads = bridge.count("read");
      auto read = orn::rt::spawn(ex, read_symbol(a));
      EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.count("read") > reads; }));
      // The answer is in: the number is out of its entry.
      EXPECT_TRUE(co_await corvel::test::eventually([&] { return a->handle() == 0; }));
      auto made = orn::rt::spawn(ex, get_handles(next));
      // Given a moment to take the number.
      (void)co_await corvel::test::eventually(
          [&] {
            const auto handles = bridge.handles();
            const auto it = handles.find(number);
            return it != handles.end() && it->second.name == next;
          },
          std::chrono::milliseconds(300));
      bridge.release();
      (void)co_await set.join();
      auto value = co_await read.join();
      EXPECT_TRUE(value && *value);
      auto b = co_await made.join();
      EXPECT_TRUE(b && *b);
    }(bridge(), *a, prefix + "c", prefix + c.next, number, writes));
    // Whichever symbol holds the number now holds it live, and nothing was sent through it after a
    // release.
    const auto handles = bridge().handles();
    ASSERT_TRUE(handles.contains(number));
    EXPECT_TRUE(handles.at(number).name.starts_with(prefix)) << handles.at(number).name;
    EXPECT_TRUE(handles.at(number).live());
    const auto written =
        run(set_symbol(prefix + "a", Value::i16(9), orn::Duration::from_secs(10), false, 0));
    EXPECT_TRUE(written.has_value());
    EXPECT_EQ(bridge().value(prefix + "a"), (Bytes{9, 0}));
    EXPECT_EQ(bridge().value(prefix + "b"), (Bytes{0, 0}));
    EXPECT_EQ(bridge().used_after_release(), used_after);
  }
}

// A making of handles answered after its timeout: the bridge carried it out, and which numbers it
// gave is known only from that answer. The answer is awaited, and meanwhile no request carries a
// handle; then it is judged as one in time would be: kept when the bridge is the same process,
// and when the bridge restarted unnoticed and gave a number another entry still holds, that
// entry's life is over. Either way a write that waited meanwhile lands on its own symbol, and
// every handle made is given back once in the end.
TEST_F(Release, AMakingAnsweredAfterItsTimeoutIsAwaitedAndJudged) {
  const struct {
    const char* what;
    bool restart;
  } cases[] = {{"the same process", false}, {"a process that restarted unnoticed", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "late" + std::to_string(n++) + ".";
    bridge().add_symbol(prefix + "x", 2, 2, "INT");
    bridge().add_symbol(prefix + "f", 2, 2, "INT");
    auto x = run(get_handles(prefix + "x"));
    ASSERT_TRUE(x.has_value());
    // Restarted from x's number: the making of f gets it.
    if (c.restart) bridge().restart((*x)->handle());
    using Outcome = std::pair<orn::Result<SharedSymbol>, orn::Result<void>>;
    const Outcome outcome = run([](Bridge& bridge, std::string prefix) -> asio::awaitable<Outcome> {
      auto ex = co_await asio::this_coro::executor;
      const uint64_t held = bridge.answers_held();
      // The making's second call, the handle, answered 0.4 s after its timeout.
      bridge.hold_answer("su_write_read", 2, test::kBridgeTimeout + std::chrono::milliseconds(400));
      auto f = orn::rt::spawn(ex, get_handles(prefix + "f"));
      EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.answers_held() > held; }));
      const Value seven = Value::i16(7);
      auto set = orn::rt::spawn(
          ex, set_symbol(prefix + "x", seven, orn::Duration::from_secs(10), false, 0));
      auto made = co_await f.join();
      auto written = co_await set.join();
      co_return Outcome{made ? std::move(*made) : orn::fail(made.error()),
                        written ? std::move(*written) : orn::fail(written.error())};
    }(bridge(), prefix));
    EXPECT_TRUE(outcome.first.has_value()) << outcome.first.error().display();
    EXPECT_TRUE(outcome.second.has_value()) << outcome.second.error().display();
    EXPECT_EQ(bridge().value(prefix + "x"), (Bytes{7, 0}));
    EXPECT_EQ(bridge().value(prefix + "f"), (Bytes{0, 0}));
    std::vector<SharedSymbol> both;
    for (const char* s : {"x", "f"}) {
      if (auto e = SYMBOL_HANDLES.find(prefix + s)) both.push_back(e);
    }
    run(release_entries(both));
    size_t made = 0;
    for (const auto& [handle, record] : bridge().handles()) {
      if (!record.name.starts_with(prefix)) continue;
      ++made;
      EXPECT_EQ(record.releases, 1u) << record.name << " " << handle;
    }
    EXPECT_EQ(made, 2u);
  }
}

// A making whose answer does not come while the bridge answers later requests is given up after
// twice its timeout: which numbers the bridge gave is not known, so every handle held is forgotten
// and none of them is sent again. When the answer comes after all, its handles are given back. The
// later requests may be the pinger's, or, where nothing else asks the bridge (the start-up's scan
// comes before the pinger), the making's own.
TEST_F(Release, AMakingWhoseAnswerIsLostIsGivenUpAndALateAnswerGivenBack) {
  const struct {
    const char* what;
    bool pinged;
  } cases[] = {{"pings answered meanwhile", true}, {"nothing else asking the bridge", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "lost" + std::to_string(++n) + ".";
    bridge().add_symbol(prefix + "x", 2, 2, "INT");
    bridge().add_symbol(prefix + "f", 2, 2, "INT");
    auto x = run(get_handles(prefix + "x"));
    ASSERT_TRUE(x.has_value());
    const uint32_t old = (*x)->handle();
    corvel::test::LogCapture logs;
    const auto made = run([](Bridge& bridge, std::string f_name,
                             bool pinged) -> asio::awaitable<orn::Result<SharedSymbol>> {
      auto ex = co_await asio::this_coro::executor;
      const uint64_t held = bridge.answers_held();
      bridge.hold_answer("su_write_read", 2);
      auto f = orn::rt::spawn(ex, get_handles(f_name));
      EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.answers_held() > held; }));
      for (int i = 0; i < 100 && !f.is_finished(); ++i) {
        if (pinged) {
          EXPECT_TRUE((co_await ads_ping()).has_value());
        }
        co_await orn::rt::sleep(std::chrono::milliseconds(100));
      }
      // Still waiting: the answer goes, so that the making ends.
      if (!f.is_finished()) bridge.send_held_answers();
      auto r = co_await f.join();
      co_return r ? std::move(*r) : orn::fail(r.error());
    }(bridge(), prefix + "f", c.pinged));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), "IO error: write_read_multi GET_SYMHANDLE_BYNAME: Timed out");
    EXPECT_EQ((*x)->handle(), 0u);
    EXPECT_EQ(bridge().handles().at(old).releases, 0u);
    bridge().send_held_answers();
    EXPECT_TRUE(run(corvel::test::eventually([&] {
      for (const auto& [handle, record] : bridge().handles()) {
        if (record.name == prefix + "f") return record.releases == 1;
      }
      return false;
    })));
    const auto warned = logs.with("orn_kessop::adsbr");
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [](const std::string& line) {
      return line.find("given up after") != std::string::npos &&
             line.find("the bridge answers later requests, not this one") != std::string::npos;
    })) << warned.size();
  }
}

// An online change that drops the handles of some symbols only, inside one bridge process, met by
// a read of such a symbol (the bridge then asked about the others), by a sum-up read (which shows
// the others known), or by a making given a number a dropped entry still holds. Only the entries
// whose handles were dropped are emptied: the others keep theirs, no symbol ever has two live
// handles, and in the end every live handle is given back once (a dropped one only when the PLC
// still knew it: 1809).
TEST_F(Release, APartialChangeDropsOnlyTheHandlesItChanged) {
  enum class Met { read, sum_up_read, making };
  const struct {
    const char* what;
    Met met;
    uint32_t code;
  } cases[] = {
      {"a read, 1808", Met::read, Bridge::kErrSymbolNotFound},
      {"a read, 1809", Met::read, Bridge::kErrSymbolVersionInvalid},
      {"a sum-up read, 1808", Met::sum_up_read, Bridge::kErrSymbolNotFound},
      {"a making given a dropped number", Met::making, Bridge::kErrSymbolNotFound},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "part" + std::to_string(n++) + ".";
    std::vector<SharedSymbol> kept;
    for (const char* s : {"a", "b", "c", "d"}) bridge().add_symbol(prefix + s, 2, 2, "INT");
    for (const char* s : {"a", "b", "c"}) {
      auto e = run(get_handles(prefix + s));
      ASSERT_TRUE(e.has_value());
      kept.push_back(*e);
    }
    const uint32_t a = kept[0]->handle(), b = kept[1]->handle(), c_handle = kept[2]->handle();
    Bridge::OnlineChange change{c.code, c.met == Met::making,
                                [b = prefix + "b"](const std::string& s) { return s == b; }};
    bridge().drop_handles(change);
    switch (c.met) {
      case Met::read: {
        SharedSymbol entry = kept[1];
        EXPECT_TRUE(run(read_symbol(entry)).has_value());
        break;
      }
      case Met::sum_up_read: {
        auto read = run(read_symbols(kept));
        ASSERT_TRUE(read.has_value());
        for (const auto& r : *read) EXPECT_TRUE(r.has_value());
        break;
      }
      case Met::making: {
        auto d = run(get_handles(prefix + "d"));
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ((*d)->handle(), b);
        break;
      }
    }
    EXPECT_EQ(kept[0]->handle(), a);
    EXPECT_EQ(kept[1]->handle(), 0u);
    EXPECT_EQ(kept[2]->handle(), c_handle);
    std::vector<SharedSymbol> all;
    for (const char* s : {"a", "b", "c", "d"}) {
      if (auto e = SYMBOL_HANDLES.find(prefix + s)) all.push_back(e);
    }
    run(release_entries(all));
    const auto traffic = bridge().traffic();
    for (const auto& [handle, record] : bridge().handles()) {
      if (!record.name.starts_with(prefix)) continue;
      const uint32_t released = record.dropped == 0 || record.dropped == 1809 ? 1 : 0;
      EXPECT_EQ(record.releases, released) << record.name << " " << handle;
      EXPECT_LE(traffic.at(record.name).most_live, 1u) << record.name;
    }
  }
}

// The last release waits for a slow bridge as long as the stop allows; what the bridge does not
// confirm in that time is counted in the log (a frozen bridge still serves it once it thaws).
TEST_F(Release, TheLastReleaseWaitsForASlowBridgeWithinItsBound) {
  const struct {
    const char* what;
    std::chrono::milliseconds within;
    std::vector<std::string> log;
  } cases[] = {
      {"answered in time", std::chrono::milliseconds(2500), {}},
      {"not in time",
       std::chrono::milliseconds(300),
       {"warning orn_kessop 3 symbol handles left unreleased: the bridge did not confirm their "
        "release"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto entries = three(std::string("stop") + c.what[0]);
    corvel::test::LogCapture logs;
    bridge().stall(test::kBridgeTimeout + std::chrono::milliseconds(200));
    run(release_handles_at_stop(orn::Duration::from_chrono(c.within)));
    SYMBOL_HANDLES.reopen();
    EXPECT_EQ(logs.with("orn_kessop"), c.log);
    // Each symbol's handle given back once, once the bridge has thawed.
    EXPECT_TRUE(run(corvel::test::eventually([&] {
      const auto handles = bridge().handles();
      size_t released = 0;
      for (const auto& [handle, record] : handles) {
        if (record.name.starts_with(entries[0]->name().substr(0, 5))) {
          released += record.releases == 1;
        }
      }
      return released == 3;
    })));
  }
}

}  // namespace
}  // namespace kessop
