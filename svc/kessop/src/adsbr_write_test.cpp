#include "svc/kessop/src/adsbr_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/bridge_test_env.h"
#include "svc/kessop/src/critical.h"

namespace kessop {
namespace {

using orn::Value;
using orn::testing::Fault;
using test::Bridge;
using test::BridgeTest;
using test::ManualClock;
using ItemFault = Bridge::ItemFault;

constexpr auto kLong = orn::Duration::from_secs(10);

Bytes le(double v) {
  Bytes out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// The items of a recorded su_write: (index offset, data) each.
std::vector<std::pair<uint64_t, Bytes>> su_write_items(const test::Call& call) {
  orn::msgpack::Decoder d(call.params);
  auto v = Value::read_msgpack(d);
  EXPECT_TRUE(v.has_value());
  std::vector<std::pair<uint64_t, Bytes>> out;
  if (!v) return out;
  for (const Value& item : v->get("r")->items()) {
    Bytes data;
    for (const Value& b : item.get("data")->items()) data.push_back(*b.as_unsigned());
    out.emplace_back(*item.get("index_offset")->as_unsigned(), std::move(data));
  }
  return out;
}

class SymbolWrites : public BridgeTest {
 protected:
  SharedSymbol entry(std::string_view name) {
    auto e = run(get_handles(name));
    EXPECT_TRUE(e.has_value()) << e.error().display();
    return e.value_or(nullptr);
  }
  std::vector<WritePair> pairs(std::vector<std::pair<std::string, Value>> list) {
    std::vector<WritePair> out;
    for (auto& [n, v] : list) out.push_back({n, std::make_shared<const Value>(std::move(v))});
    return out;
  }
};

TEST_F(SymbolWrites, AVerifiedWriteReadsBackWithoutWaitingWhenNoDelayIsSet) {
  bridge().add_symbol("w.int", 2, 2, "INT");
  auto e = entry("w.int");
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    const auto m = mark();
    ASSERT_TRUE(run(write_symbol(e, Value::i16(-2), kLong, verify)).has_value());
    const std::vector<std::string> expected =
        verify ? std::vector<std::string>{"write", "read"} : std::vector<std::string>{"write"};
    EXPECT_EQ(methods_since(m), expected);
    EXPECT_EQ(bridge().value("w.int"), (Bytes{0xfe, 0xff}));
  }
}

TEST_F(SymbolWrites, TheVerificationWaitNeverOutlastsTheTimeout) {
  using orn::Duration;
  const struct {
    const char* name;
    std::optional<Duration> delay;
    Duration timeout;
    bool ok;
  } cases[] = {
      {"no delay", std::nullopt, Duration::from_secs(1), true},
      {"delay as long as the timeout", Duration::from_secs(1), Duration::from_secs(1), false},
      {"delay longer than the timeout", Duration::from_secs(2), Duration::from_secs(1), false},
      {"short delay", Duration::from_millis(1), Duration::from_secs(60), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waited = run(verification_wait(orn::Deadline::starting_now(c.timeout), c.delay));
    EXPECT_EQ(waited.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(waited.error().display(), "Timed out");
    }
  }
}

TEST_F(SymbolWrites, VerificationComparesWithTheValueConvertedToTheSymbolType) {
  bridge().add_symbol("v.real", 5, 8, "LREAL");
  bridge().add_symbol("v.stuck", 5, 8, "LREAL", le(7.5));
  bridge().fault_symbol("v.stuck", ItemFault::stuck());
  bridge().add_symbol("v.int", 2, 2, "INT");
  const struct {
    const char* name;
    Value value;
    std::optional<std::string> error;
    Bytes written;
  } cases[] = {
      {"v.real", Value::u8(7), std::nullopt, le(7.0)},
      {"v.stuck", Value::u8(7), "Function failed: value mismatch", le(7.5)},
      {"v.int", Value::f64(1.5), std::nullopt, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry(c.name);
    auto done = run(write_symbol(e, c.value, kLong, true));
    EXPECT_EQ(done.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(done.error().display(), *c.error);
    }
    EXPECT_EQ(bridge().value(c.name), c.written);
  }
}

TEST_F(SymbolWrites, AnArrayWithVerificationIsRefusedBeforeAnythingIsWritten) {
  bridge().add_symbol("arr.ints", 2, 4, "ARRAY [0..1] OF INT");
  bridge().add_symbol("arr.int", 2, 2, "INT");
  auto e = entry("arr.ints");
  (void)entry("arr.int");
  const Value list = Value::seq({Value::i16(1), Value::i16(2)});
  auto m = mark();
  auto single = run(write_symbol(e, list, kLong, true));
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().kind, orn::ErrorKind::InvalidData);
  EXPECT_TRUE(calls_since(m).empty());

  // In a batch the array is not confirmable either: it is reported, not written, and the rest of
  // the batch goes on.
  m = mark();
  auto batch =
      run(write_symbols(pairs({{"arr.ints", list}, {"arr.int", Value::i16(3)}}), kLong, true));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch, std::vector<std::string>{"arr.ints"});
  EXPECT_EQ(bridge().value("arr.ints"), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(bridge().value("arr.int"), (Bytes{3, 0}));
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_write", "su_read"}));
}

TEST_F(SymbolWrites, ABatchReportsEveryNameItCouldNotConfirm) {
  for (const char* n : {"b.a", "b.b", "b.c"}) bridge().add_symbol(n, 2, 2, "INT");
  const auto batch = [&](bool verify) {
    auto r = run(write_symbols(
        pairs({{"b.a", Value::i16(1)}, {"b.b", Value::i16(2)}, {"b.c", Value::i16(3)}}), kLong,
        verify));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(std::vector<std::string>{});
  };
  const auto cases = std::vector<std::pair<const char*, std::function<void()>>>{
      {"all written", [] {}},
      {"a code for the second",
       [&] { bridge().fault_symbol("b.b", ItemFault::failing(1793, RW_SYMVAL_BYHANDLE, 1)); }},
      {"no code for the third", [&] { bridge().limit_results(2, 1); }},
  };
  const std::vector<std::string> expected[] = {{}, {"b.b"}, {"b.c"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    cases[i].second();
    EXPECT_EQ(batch(false), expected[i]);
  }
  // Read back: a result that fails, then a value that differs and a result that is missing.
  bridge().fault_symbol("b.a", ItemFault::cut(1, RW_SYMVAL_BYHANDLE, 1));
  auto m = mark();
  EXPECT_EQ(batch(true), std::vector<std::string>{"b.a"});
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_write", "su_read"}));
  bridge().fail_next("su_read", 1,
                     Fault::answer({0x92, 0x82, 0xa1, 'c', 0, 0xa1, 'd', 0x92, 9, 0, 0x82, 0xa1,
                                    'c', 0, 0xa1, 'd', 0x92, 2, 0}));
  EXPECT_EQ(batch(true), (std::vector<std::string>{"b.a", "b.c"}));

  bridge().fail_next("su_write", 1, Fault::fail(-32010, "ADS error 1861"));
  auto failed = run(write_symbols(pairs({{"b.a", Value::i16(1)}}), kLong, false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), orn::Error(orn::ErrorKind::IOError,
                                       "write_multi RW_SYMVAL_BYHANDLE Function failed: ADS "
                                       "error 1861"));
}

TEST_F(SymbolWrites, ABatchWritesTheKnownSymbolsAndNamesTheOthers) {
  bridge().add_symbol("k.a", 2, 2, "INT");
  bridge().add_symbol("k.c", 17, 1, "USINT");
  bridge().add_symbol("k.struct", 6, 4, "ST_THING");
  const auto live = bridge().live_handles().size();
  auto failed = run(write_symbols(pairs({{"k.a", Value::i16(5)},
                                         {"k.none", Value::i16(1)},
                                         {"k.struct", Value::i16(1)},
                                         {"k.c", Value::string("x")},
                                         {"k.a", Value::i16(6)}}),
                                  kLong, false));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, (std::vector<std::string>{"k.none", "k.struct", "k.c"}));
  EXPECT_EQ(bridge().value("k.a"), (Bytes{6, 0}));  // both pairs, in order
  EXPECT_NE(SYMBOL_HANDLES.find("k.a"), nullptr);
  EXPECT_EQ(SYMBOL_HANDLES.find("k.struct"), nullptr);
  // k.a and k.c are cached; the refused entry's handle went back.
  EXPECT_EQ(bridge().live_handles().size(), live + 2);
}

TEST(RetryRule, AttemptsUnderOneDeadline) {
  const auto timeout = orn::Duration::from_secs(1);
  const struct {
    const char* name;
    uint8_t retries;
    int succeed_at;        // attempt number that succeeds, 0: none
    bool passes_in_first;  // the first attempt takes longer than the timeout
    int attempts;
    std::optional<std::string> error;
  } cases[] = {
      {"all fail, retries 2", 2, 0, false, 3, "Function failed: attempt 3"},
      {"retries 0", 0, 0, false, 1, "Function failed: attempt 1"},
      {"second succeeds", 5, 2, false, 2, std::nullopt},
      {"deadline passes in the first", 3, 0, true, 1, "Timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orn::rt::Runtime rt(1);
    int attempts = 0;
    auto result = rt.block_on(with_retries<void>(
        timeout, c.retries,
        [&](orn::Duration left) -> asio::awaitable<orn::Result<void>> {
          ++attempts;
          EXPECT_LE(left, timeout);
          if (c.passes_in_first) ManualClock::advance(std::chrono::milliseconds(1001));
          if (attempts == c.succeed_at) co_return orn::Result<void>();
          co_return orn::fail(orn::Error::failed(fmt::format("attempt {}", attempts)));
        },
        &ManualClock::now));
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(result.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(result.error().display(), *c.error);
    }
  }
}

TEST_F(SymbolWrites, SingleWritesRetryUntilTheyPassOrRunOut) {
  bridge().add_symbol("r.a", 2, 2, "INT");
  auto e = entry("r.a");
  bridge().fail_next("write", 3, Fault::fail(-32010, "ADS error 1793"));
  auto m = mark();
  auto failed = run(write_symbol_with_retries(e, Value::i16(1), kLong, false, 2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "IO error: write RW_SYMVAL_BYHANDLE Function failed: ADS error 1793");
  EXPECT_EQ(methods_since(m), std::vector<std::string>(3, "write"));

  bridge().fail_next("write", 1, Fault::fail(-32010, "ADS error 1793"));
  EXPECT_TRUE(run(set_symbol("r.a", Value::i16(9), kLong, true, 1)).has_value());
  EXPECT_EQ(bridge().value("r.a"), (Bytes{9, 0}));

  m = mark();
  auto unknown = run(set_symbol("r.none", Value::i16(9), kLong, false, 1));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "IO error: r.none handle not created");
  EXPECT_EQ(methods_since(m), std::vector<std::string>(4, "su_write_read"));
}

TEST_F(SymbolWrites, BulkSetsRetryOnlyWhatFailed) {
  for (const char* n : {"s.a", "s.b", "s.c"}) bridge().add_symbol(n, 2, 2, "INT");
  const std::vector<std::string> names{"s.a", "s.b", "s.c"};
  const std::vector<Value> values{Value::i16(1), Value::i16(2), Value::i16(3)};

  auto m = mark();
  auto mismatch = run(set_symbols(std::span(names).first(2), values, kLong, false, 1));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), orn::Error::invalid_data("names/values seq len mismatch"));
  EXPECT_TRUE(calls_since(m).empty());

  ASSERT_TRUE(run(set_symbols(names, values, kLong, false, 0)).has_value());  // handles made
  bridge().fault_symbol("s.b", ItemFault::failing(1793, RW_SYMVAL_BYHANDLE, 1));
  m = mark();
  auto done = run(set_symbols(names, values, kLong, false, 1));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->empty());
  const auto calls = calls_since(m);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(su_write_items(calls[1]), (std::vector<std::pair<uint64_t, Bytes>>{
                                          {SYMBOL_HANDLES.find("s.b")->handle(), Bytes{2, 0}}}));

  // An unreachable bridge: every requested name comes back, in request order, twice if asked
  // twice.
  const std::vector<std::string> again{"s.x", "s.y", "s.x"};
  bridge().fail_next("su_write_read", 2, Fault::fail(-32113, ""));
  auto unwritten = run(set_symbols(again, values, kLong, false, 1));
  ASSERT_TRUE(unwritten.has_value());
  EXPECT_EQ(*unwritten, again);
}

// Writes the PLC refuses because it no longer knows the handle make it again and write once more:
// within the attempt (var.set) or the batch (var.set_bulk), with bulk access or without. The
// bridge is asked about the other handle held, which it no longer knows either: an online change
// that answers 1809 (the PLC's program changed) gives every handle held back at once; one that
// answers 1808 (as if the bridge did not know a number it gave: another process) forgets them
// all, and none of them is sent again.
TEST_F(SymbolWrites, HandlesThePlcNoLongerKnowsAreMadeAgainOnTheNextAttempt) {
  // No other handle held: the bridge is asked about lost.b only.
  run(release_handles());
  bridge().add_symbol("lost.a", 2, 2, "INT");
  bridge().add_symbol("lost.b", 2, 2, "INT");
  const auto a = entry("lost.a");
  const auto b = entry("lost.b");
  bridge().drop_handles();
  auto m = mark();
  ASSERT_TRUE(run(set_symbol("lost.a", Value::i16(3), kLong, false, 1)).has_value());
  EXPECT_EQ(methods_since(m),
            (std::vector<std::string>{"write", "su_read", "su_write", "su_write_read",
                                      "su_write_read", "write"}));
  EXPECT_EQ(a->handle(), 0u);
  EXPECT_EQ(b->handle(), 0u);
  EXPECT_EQ(bridge().value("lost.a"), (Bytes{3, 0}));

  const std::string names[] = {"lost.a", "lost.b"};
  const Value values[] = {Value::i16(4), Value::i16(5)};
  // lost.b was given back with every other handle at the 1809: made again here. These are the
  // handles held when the bridge answers 1808.
  const std::vector<uint32_t> forgotten = {SYMBOL_HANDLES.find("lost.a")->handle(),
                                           entry("lost.b")->handle()};
  bridge().drop_handles({Bridge::kErrSymbolNotFound});
  m = mark();
  auto failed = run(set_symbols(names, values, kLong, false, 1));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(methods_since(m),
            (std::vector<std::string>{"su_write", "su_write_read", "su_write_read", "su_write"}));
  EXPECT_EQ(bridge().value("lost.a"), (Bytes{4, 0}));
  EXPECT_EQ(bridge().value("lost.b"), (Bytes{5, 0}));

  // Without bulk access the single write of an item meets the code as its error, and the item is
  // made again and written within the same batch all the same.
  BULK_ALLOW = false;
  bridge().drop_handles();
  const Value more[] = {Value::i16(6), Value::i16(7)};
  failed = run(set_symbols(names, more, kLong, false, 0));
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(bridge().value("lost.a"), (Bytes{6, 0}));
  EXPECT_EQ(bridge().value("lost.b"), (Bytes{7, 0}));
  BULK_ALLOW = true;

  const SharedSymbol both[] = {SYMBOL_HANDLES.find("lost.a"), SYMBOL_HANDLES.find("lost.b")};
  run(release_entries(both));
  // Each handle came back once at most; those of the life the 1808 ended never.
  for (const auto& [handle, record] : bridge().handles()) {
    if (!record.name.starts_with("lost.")) continue;
    const bool ended = std::ranges::count(forgotten, handle) != 0;
    EXPECT_EQ(record.releases, ended ? 0u : 1u) << record.name << " " << handle;
  }
}

// An entry emptied before the write (a new life of the bridge, or a release) is made again, and
// the write through the new handle may still meet a change of the PLC's program: the entry is
// made once more and the write goes through.
TEST_F(SymbolWrites, AnEntryFoundEmptyAndThenRefusedIsMadeAgainForEach) {
  // No other handle held: nothing to ask the bridge about when the write is refused.
  run(release_handles());
  bridge().add_symbol("empty.a", 2, 2, "INT");
  auto a = entry("empty.a");
  const SharedSymbol given[] = {a};
  run(release_entries(given));
  bridge().fault_symbol("empty.a", ItemFault::failing(1809, RW_SYMVAL_BYHANDLE, 1));
  const auto m = mark();
  ASSERT_TRUE(run(write_symbol(a, Value::i16(6), kLong, false)).has_value());
  EXPECT_EQ(methods_since(m),
            (std::vector<std::string>{"su_write_read", "su_write_read", "write", "su_write",
                                      "su_write_read", "su_write_read", "write"}));
  EXPECT_EQ(bridge().value("empty.a"), (Bytes{6, 0}));
}

// Without bulk access a batch writes one symbol at a time. The bridge is lost during the first
// write and comes back as a new process that gives the old numbers to other symbols: each later
// write takes its handle when it goes out, so the second value lands on its own symbol (made
// again), not on the one that now has its old number.
TEST_F(SymbolWrites, SingleWritesOfABatchTakeTheirHandlesOneByOne) {
  for (const char* n : {"one.a", "one.b", "one.c", "one.d"}) bridge().add_symbol(n, 2, 2, "INT");
  const auto a = entry("one.a");
  const auto b = entry("one.b");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->handle(), a->handle() + 1);
  BULK_ALLOW = false;
  const size_t writes = bridge().count("write");
  Fault held = Fault::fail(-32010, "ADS error 1861");
  held.held = true;
  bridge().script("write", held, writes + 1);
  const auto failed = run([](Bridge& bridge, size_t writes, uint32_t first)
                              -> asio::awaitable<orn::Result<std::vector<std::string>>> {
    auto ex = co_await asio::this_coro::executor;
    auto set = orn::rt::spawn(ex, []() -> asio::awaitable<orn::Result<std::vector<std::string>>> {
      const std::string names[] = {"one.a", "one.b"};
      const Value values[] = {Value::i16(1), Value::i16(2)};
      co_return co_await set_symbols(names, values, kLong, false, 0);
    }());
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.count("write") > writes; }));
    forget_all_handles("ping: Bus not delivered");
    bridge.restart(first);
    // Made once the write under way has been answered, before the batch's next write.
    auto c = orn::rt::spawn(ex, get_handles("one.c"));
    EXPECT_TRUE(
        co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() > 0; }));
    bridge.release();
    auto made = co_await c.join();
    EXPECT_TRUE(made && *made);
    EXPECT_TRUE((co_await get_handles("one.d")).has_value());
    auto r = co_await set.join();
    co_return std::move(*r);
  }(bridge(), writes, a->handle()));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::vector<std::string>{"one.a"});
  EXPECT_EQ(bridge().value("one.b"), (Bytes{2, 0}));
  EXPECT_EQ(bridge().value("one.c"), (Bytes{0, 0}));
  EXPECT_EQ(bridge().value("one.d"), (Bytes{0, 0}));
}

// A release that comes while a batch writes one symbol at a time waits for the write under way,
// not for the whole batch: it goes out while the second write still waits at the bridge.
TEST_F(SymbolWrites, AReleaseWaitsForOneWriteOfABatchNotForAll) {
  for (const char* n : {"seq.a", "seq.b", "seq.x"}) bridge().add_symbol(n, 2, 2, "INT");
  (void)entry("seq.a");
  (void)entry("seq.b");
  const auto x = entry("seq.x");
  BULK_ALLOW = false;
  const size_t writes = bridge().count("write");
  for (size_t n = 1; n <= 3; ++n) bridge().script("write", Fault::hold(), writes + n);
  run([](Bridge& bridge, size_t writes, SharedSymbol x) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto set = orn::rt::spawn(ex, []() -> asio::awaitable<void> {
      const std::string names[] = {"seq.a", "seq.b"};
      const Value values[] = {Value::i16(1), Value::i16(2)};
      auto failed = co_await set_symbols(names, values, kLong, false, 0);
      EXPECT_TRUE(failed && failed->empty());
    }());
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return bridge.count("write") > writes; }));
    auto release = orn::rt::spawn(ex, [](SharedSymbol x) -> asio::awaitable<void> {
      const SharedSymbol entries[] = {x};
      co_await release_entries(entries);
    }(x));
    EXPECT_TRUE(
        co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() > 0; }));
    bridge.release();
    EXPECT_TRUE(
        co_await corvel::test::eventually([&] { return bridge.count("write") >= writes + 3; }));
    bridge.release();
    co_await set.join();
    co_await release.join();
  }(bridge(), writes, x));
  EXPECT_EQ(x->handle(), 0u);
  EXPECT_EQ(bridge().value("seq.b"), (Bytes{2, 0}));
}

TEST_F(SymbolWrites, BulkSetsTestTheDeadlineBeforeEachAttempt) {
  bridge().add_symbol("d.a", 2, 2, "INT");
  bridge().add_symbol("d.b", 2, 2, "INT");
  ASSERT_TRUE(run(get_handles("d.a")).has_value());
  ASSERT_TRUE(run(get_handles("d.b")).has_value());
  bridge().fault_symbol("d.b", ItemFault::failing(1793, RW_SYMVAL_BYHANDLE));
  const std::vector<std::string> names{"d.a", "d.b"};
  const std::vector<Value> values{Value::i16(1), Value::i16(2)};
  // The first attempt's write is held while the clock passes the deadline: no attempt follows.
  const size_t base = bridge().count("su_write");
  bridge().script("su_write", Fault::hold(), base + 1);
  auto left = run([](Bridge& bridge, size_t base, const std::vector<std::string>& names,
                     const std::vector<Value>& values)
                      -> asio::awaitable<std::optional<orn::Result<std::vector<std::string>>>> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<orn::Result<std::vector<std::string>>> out;
    std::atomic<bool> done{false};
    asio::co_spawn(
        ex, set_symbols(names, values, orn::Duration::from_secs(1), false, 3, &ManualClock::now),
        [&](std::exception_ptr, orn::Result<std::vector<std::string>> r) {
          out = std::move(r);
          done = true;
        });
    EXPECT_TRUE(
        co_await corvel::test::eventually([&] { return bridge.count("su_write") == base + 1; }));
    ManualClock::advance(std::chrono::seconds(2));
    bridge.release();
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return done.load(); }));
    co_return out;
  }(bridge(), base, names, values));
  bridge().clear_faults();
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, std::vector<std::string>{"d.b"});
  EXPECT_EQ(bridge().count("su_write"), base + 1);
}

TEST_F(SymbolWrites, APingFailsUnlessThePlcRunsWhenReadinessIsChecked) {
  const struct {
    uint16_t state;
    bool check_ready;
    std::optional<std::string> error;
  } cases[] = {
      {5, true, std::nullopt},
      {6, true, "Function failed: ADS state: 6 (not ready)"},
      {6, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.state, c.check_ready));
    bridge().set_state(c.state);
    CHECK_READY = c.check_ready;
    auto state = run(ads_ping());
    EXPECT_EQ(state.has_value(), !c.error);
    if (state) {
      EXPECT_EQ(*state, c.state);
    }
    if (c.error) {
      EXPECT_EQ(state.error().display(), *c.error);
    }
  }
  bridge().set_state(5);
  bridge().fail_next("ping", 1, Fault::answer({0x91}));
  EXPECT_EQ(run(ads_ping()).error().kind, orn::ErrorKind::InvalidData);
}

}  // namespace
}  // namespace kessop
