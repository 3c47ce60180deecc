/*
 * Replays timed sequences of states against the cache, on a clock the tests move by hand. The
 * helper pass() asks repeats() and stores what was not a repeat, so its result true means
 * "queued". Most of the rules are covered by one table of scenarios; the cache being off, the
 * extreme cache times and the eviction order have tests of their own.
 */
#include "svc/kessop/src/pull_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kessop {
namespace {

using orn::Value;
using namespace std::chrono_literals;

// PullCache::Now is a plain function pointer and cannot capture anything, so the fake clock reads
// a global. A test whose cache is on sets it before its first pass.
PullCache::Clock::time_point g_now;
PullCache::Clock::time_point fake_now() { return g_now; }

// A state offered to the cache: its item's number, status, value and value_delta.
struct Offered {
  size_t item = 0;
  int16_t status = 1;
  std::optional<Value> value;
  std::optional<double> delta;
};

Offered good(Value v, std::optional<double> delta = std::nullopt, size_t item = 0) {
  return {item, 1, std::move(v), delta};
}
Offered failed(size_t item = 0) { return {item, -1, std::nullopt, std::nullopt}; }

// One pass: offers the state, and stores it when it was kept (as after a successful send).
bool pass(PullCache& cache, const Offered& s) {
  const Value* value = s.value ? &*s.value : nullptr;
  if (cache.repeats(s.item, s.status, value, cache.now())) return false;
  cache.store(s.item, s.status, value, s.delta, cache.now());
  return true;
}

// `at` counts from the start of the scenario, and `queued` is the result expected of pass().
struct Pass {
  std::chrono::milliseconds at;
  Offered state;
  bool queued;
};

TEST(PullCache, DropsOnlyLiveRepeats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Scenario {
    const char* what;
    std::vector<Pass> passes;
  } scenarios[] = {
      {"drift below the delta is dropped until it adds up to it",
       {{0ms, good(Value::f64(10.0), 0.5), true},
        {1ms, good(Value::f64(10.3), 0.5), false},
        {2ms, good(Value::f64(10.6), 0.5), true}}},
      {"a difference of exactly the delta is queued",
       {{0ms, good(Value::f64(10.0), 0.5), true}, {1ms, good(Value::f64(10.5), 0.5), true}}},
      {"unchanged: dropped while live, queued again once the cache time has passed",
       {{0ms, good(Value::u16(7)), true},
        {1000ms, good(Value::u16(7)), false},
        {10000ms, good(Value::u16(7)), false},
        {10001ms, good(Value::u16(7)), true},
        {10002ms, good(Value::u16(7)), false}}},
      {"a failed item stays silent, its recovery is queued at once",
       {{0ms, failed(), true},
        {1ms, failed(), false},
        {2ms, good(Value::f64(1.0)), true},
        {3ms, failed(), true}}},
      {"coerced equality across types, strings by text",
       {{0ms, good(Value::u8(5)), true},
        {1ms, good(Value::f64(5.0)), false},
        {2ms, good(Value::string("a")), true},
        {3ms, good(Value::string("a")), false},
        {4ms, good(Value::string("b"), 10.0), true}}},
      {"a value that does not convert is not within the delta",
       {{0ms, good(Value::string("x"), 1.0), true}, {1ms, good(Value::string("y"), 1.0), true}}},
      {"a NaN difference is queued",
       {{0ms, good(Value::f64(1.0), 1.0), true},
        {1ms, good(Value::f64(nan), 1.0), true},
        {2ms, good(Value::f64(1.0), 1.0), true}}},
      {"the delta stored with the entry decides",
       {{0ms, good(Value::f64(1.0)), true}, {1ms, good(Value::f64(1.1), 1.0), true}}},
      {"a dropped repeat does not refresh the entry",
       {{0ms, good(Value::boolean(true)), true},
        {9000ms, good(Value::boolean(true)), false},
        {10001ms, good(Value::boolean(true)), true}}},
      {"another item is not a repeat",
       {{0ms, good(Value::u8(1)), true}, {1ms, good(Value::u8(1), std::nullopt, 1), true}}},
  };
  for (auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    const auto start = PullCache::Clock::time_point() + 1h;
    // A new cache for each scenario, since nearly all of them use item 0.
    PullCache cache(orn::Duration::from_secs(10), &fake_now);
    for (size_t i = 0; i < sc.passes.size(); ++i) {
      SCOPED_TRACE(i);
      g_now = start + sc.passes[i].at;
      EXPECT_EQ(pass(cache, sc.passes[i].state), sc.passes[i].queued);
    }
  }
}

// store() returns before it grows the vector, so the size stays 0 even after two kept states.
TEST(PullCache, OffKeepsEveryStateAndStoresNothing) {
  PullCache cache(std::nullopt, &fake_now);
  EXPECT_FALSE(cache.enabled());
  EXPECT_TRUE(pass(cache, good(Value::u8(1))));
  EXPECT_TRUE(pass(cache, good(Value::u8(1))));
  EXPECT_EQ(cache.size(), 0u);
}

// The entry expires at the very time it was stored, and an entry is live up to and including its
// expiry. One nanosecond later the same state is therefore queued again.
TEST(PullCache, ZeroCacheTimeStoresEntriesThatHaveExpiredByTheNextPass) {
  PullCache cache(orn::Duration{}, &fake_now);
  g_now = PullCache::Clock::time_point() + 1h;
  EXPECT_TRUE(pass(cache, good(Value::u8(1))));
  EXPECT_EQ(cache.size(), 1u);
  g_now += 1ns;
  EXPECT_TRUE(pass(cache, good(Value::u8(1))));
}

// Adding this cache time to the clock would overflow, so the expiry becomes the clock's maximum
// and the entry still holds after 100 years.
TEST(PullCache, ACacheTimeBeyondTheClockNeverExpires) {
  PullCache cache(orn::Duration{UINT64_MAX, 999'999'999}, &fake_now);
  g_now = PullCache::Clock::time_point() + 1h;
  EXPECT_TRUE(pass(cache, good(Value::u8(1))));
  g_now += 24h * 365 * 100;
  EXPECT_FALSE(pass(cache, good(Value::u8(1))));
}

TEST(PullCache, KeepsOnlyTheMostRecentlyStoredEntriesPastItsCapacity) {
  PullCache cache(orn::Duration::from_secs(10), &fake_now, 2);
  g_now = PullCache::Clock::time_point() + 1h;
  // The numbers have gaps on purpose of the check: storing item 7 grows the vector to 8 slots,
  // while the capacity of 2 counts stored entries.
  const size_t a = 0, b = 7, c = 3;
  // a, b, then a again: a is now the newest, so c pushes b out.
  EXPECT_TRUE(pass(cache, good(Value::u8(1), std::nullopt, a)));
  EXPECT_TRUE(pass(cache, good(Value::u8(1), std::nullopt, b)));
  EXPECT_TRUE(pass(cache, good(Value::u8(2), std::nullopt, a)));
  EXPECT_TRUE(pass(cache, good(Value::u8(1), std::nullopt, c)));
  EXPECT_EQ(cache.size(), 2u);
  // These two dropped repeats do not reorder anything: a stays older than c, so storing b next
  // evicts a, and storing a after that evicts c.
  EXPECT_FALSE(pass(cache, good(Value::u8(2), std::nullopt, a)));
  EXPECT_FALSE(pass(cache, good(Value::u8(1), std::nullopt, c)));
  EXPECT_TRUE(pass(cache, good(Value::u8(1), std::nullopt, b)));  // pushes a out
  EXPECT_TRUE(pass(cache, good(Value::u8(2), std::nullopt, a)));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace kessop
