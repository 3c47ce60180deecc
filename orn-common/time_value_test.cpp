/*
 * Checks how floats, integers, pairs and texts become Time, DateTimeInstant and Duration values,
 * and how a Deadline turns clock readings into time left. Where many inputs share one rule, the
 * test is a table run through one loop, with the input streamed into the failure message so that
 * the failing row can be told. The tests that expect values for texts without a zone hold a
 * ScopedTz for their whole body, because the zone is state of the process.
 */
#include "orn-common/time_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace orn {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

}  // namespace

// The PrintTo overloads stand in `orn` itself, outside the unnamed namespace: gtest finds them by
// argument-dependent lookup, which would not look inside it.
void PrintTo(const Time& t, std::ostream* os) { *os << "Time{" << t.sec << ", " << t.nsec << "}"; }
void PrintTo(const Duration& d, std::ostream* os) {
  *os << "Duration{" << d.secs << ", " << d.nanos << "}";
}
void PrintTo(const DateTimeInstant& i, std::ostream* os) {
  *os << "DateTimeInstant{" << i.sec << ", " << i.nsec << "}";
}

namespace {

// Sets TZ for one test and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string, since the pointer from getenv may no longer be valid after the setenv
    // below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; not every conversion function rereads it by
    // itself.
    tzset();
  }
  ~ScopedTz() {
    // No value means TZ was not set at all, which differs from an empty TZ, so the variable is
    // then removed instead of set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The fraction is cut to whole nanoseconds, negative values and NaN become zero, and values from
// 2^64 up become the largest second count with 0 nanoseconds. The 2^64 row is the edge: U64_MAX
// itself has no exact double, so this is the first double too large for the field.
TEST(Time, FloatRuleTruncatesAndSaturates) {
  struct Case {
    double x;
    uint64_t sec, nsec;
  } cases[] = {
      {1.5, 1, 500000000},
      {12.25, 12, 250000000},
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {-1.5, 0, 0},
      {-0.25, 0, 0},
      {std::nan(""), 0, 0},
      {1e30, U64_MAX, 0},
      {std::numeric_limits<double>::infinity(), U64_MAX, 0},
      {-std::numeric_limits<double>::infinity(), 0, 0},
      {18446744073709551616.0, U64_MAX, 0},
  };
  for (const auto& c : cases) {
    // The parentheses around the braced value are needed: the preprocessor would otherwise split
    // the macro's arguments at the comma inside the braces.
    EXPECT_EQ(Time::from_float(c.x), (Time{c.sec, c.nsec})) << c.x;
  }
}

TEST(Time, IntegersAndPairsAreKeptAsGiven) {
  EXPECT_EQ(Time::from_u64(86400), (Time{86400, 0}));
  EXPECT_EQ(Time::from_pair(10, 20), (Time{10, 20}));
  // Nanoseconds are not reduced below one second.
  EXPECT_EQ(Time::from_pair(1, 2000000000), (Time{1, 2000000000}));
  // The excess nanoseconds still count in the sum: 1 + 2000000000 / 1e9 = 3.
  EXPECT_DOUBLE_EQ((Time{1, 2000000000}).as_secs_f64(), 3.0);
  EXPECT_DOUBLE_EQ((Time{12, 250000000}).as_secs_f64(), 12.25);
}

// Numeric texts end up under the same rule as floats, including those outside the range of a
// double: "1e400" saturates like infinity and "0.000001e-400" becomes zero, neither being an
// error. A sign is allowed before digits, "inf" and "nan", in either case of letters.
TEST(Time, NumericTextsAreSecondsWithoutTheDateParser) {
  struct Case {
    const char* text;
    uint64_t sec, nsec;
  } cases[] = {
      {"12.25", 12, 250000000},
      {"1700000000123", 1700000000123, 0},  // 13 digits: seconds, not milliseconds
      {"2021", 2021, 0},                    // seconds, not the year
      {"+7", 7, 0},
      {"-7", 0, 0},
      {"-1.5", 0, 0},
      {"1.", 1, 0},
      {".5", 0, 500000000},
      {"1e3", 1000, 0},
      {"2.5E+1", 25, 0},
      {"1e400", U64_MAX, 0},
      {"0.000001e-400", 0, 0},
      {"1e30", U64_MAX, 0},
      {"inf", U64_MAX, 0},
      {"INFINITY", U64_MAX, 0},
      {"+Inf", U64_MAX, 0},
      {"-inf", 0, 0},
      {"nan", 0, 0},
      {"NaN", 0, 0},
      {"-NAN", 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_time_string(c.text);
    // A fatal assertion, because dereferencing `t` below needs a value; it leaves the test, so
    // later rows are not run.
    ASSERT_TRUE(t) << c.text << ": " << t.error().display();
    EXPECT_EQ(*t, (Time{c.sec, c.nsec})) << c.text;
  }
}

// The offset is taken away to reach UTC: 14:30:45+02:00 and 07:00:45-05:30 are both 12:30:45Z.
// Fraction digits after the ninth are cut, not rounded. For 23:59:59.5 on the last day before the
// epoch, the instant is second -1 plus 500000000 ns; only the seconds are raised to 0, which
// leaves {0, 500000000}.
TEST(Time, DateTextsWithAZoneAreReadInIt) {
  struct Case {
    const char* text;
    uint64_t sec, nsec;
  } cases[] = {
      {"2021-06-01T12:30:45Z", 1622550645, 0},
      {"2021-06-01t12:30:45z", 1622550645, 0},
      {"2021-06-01 12:30:45Z", 1622550645, 0},
      {"2021-06-01T12:30:45.25Z", 1622550645, 250000000},
      {"2021-06-01T12:30:45.123456789123Z", 1622550645, 123456789},
      {"2021-06-01T14:30:45+02:00", 1622550645, 0},
      {"2021-06-01T14:30:45+0200", 1622550645, 0},
      {"2021-06-01T07:00:45-05:30", 1622550645, 0},
      {"2021-06-01T12:30Z", 1622550600, 0},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1970-01-01T00:00:00Z", 0, 0},
      // Before the epoch: 0 seconds, nanoseconds kept.
      {"1969-12-31T23:59:59.5Z", 0, 500000000},
      {"1900-01-01T00:00:00Z", 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_time_string(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().display();
    EXPECT_EQ(*t, (Time{c.sec, c.nsec})) << c.text;
  }
}

TEST(Time, DateTextsWithoutAZoneAreReadInLocalTime) {
  // A zone with summer time, so that the offset must come from the date in the text: noon is 11:00
  // UTC in January but 10:00 UTC in July.
  ScopedTz tz("Europe/Berlin");
  struct Case {
    const char* text;
    int64_t sec;
    uint32_t nsec;
  } cases[] = {
      {"2021-01-15T12:00:00", 1610708400, 0},            // CET, UTC+1
      {"2021-07-15 12:00:00.5", 1626343200, 500000000},  // CEST, UTC+2
      {"2021-07-15T12:00", 1626343200, 0},
  };
  for (const auto& c : cases) {
    // The second argument is the time of day for a text that has only a date; these rows carry
    // their own, so 0ns must not show in the results.
    auto t = parse_date_time(c.text, 0ns);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, (DateTimeInstant{c.sec, c.nsec})) << c.text;
  }
  // A date alone takes the default time of day, read in the local zone.
  auto date = parse_date_time("2021-07-15", 10h + 15min + 30s + 7ns);
  // 10:15:30 in Berlin in July is 08:15:30 UTC, and the 7 ns of the default must survive into
  // `nsec`.
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, (DateTimeInstant{1626336930, 7}));  // 08:15:30.000000007 UTC
  // Before the epoch in local time too.
  auto old = parse_time_string("1969-12-31 23:00:00");
  // 23:00 at UTC+1 is 22:00 UTC, 7200 seconds before the epoch, which Time holds as 0.
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (Time{0, 0}));
}

TEST(Time, DateAloneTakesTheCurrentUtcTimeOfDay) {
  // With UTC as the local zone the date begins exactly at `day_start`, so the difference below is
  // the time of day alone.
  ScopedTz tz("UTC");
  auto t = parse_time_string("2020-03-04");
  ASSERT_TRUE(t);
  // Read after the parse, so this clock reading can be later than the one the parser took, which
  // decides the direction of the tolerance below.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  int64_t day_start = 1583280000;  // 2020-03-04T00:00:00Z
  int64_t tod = static_cast<int64_t>(t->sec) - day_start;
  EXPECT_GE(tod, 0);
  EXPECT_LT(tod, 86400);
  // Allow for midnight passing between the two clock readings.
  int64_t expected = now % 86400;
  // Accepts the same second, the parser one second behind (tod 43199, expected 43200), or the same
  // step across midnight (tod 86399, expected 0).
  EXPECT_TRUE(tod == expected || tod + 1 == expected || (expected == 0 && tod == 86399)) << tod;
}

// The rows cover blanks around a number, unfinished or hexadecimal numbers, fields out of range
// (29 February in a common year, hour 24, second 60), missing digits, and text left over after a
// complete date.
TEST(Time, TextsThatNoNotationMatchesFail) {
  const char* texts[] = {
      "",
      "yesterday",
      "12 ",
      " 12",
      "1e",
      "0x10",
      "--1",
      ".",
      "2021-13-01T00:00:00Z",
      "2021-02-29",
      "2021-06-01T24:00:00Z",
      "2021-06-01T12:60Z",
      "2021-06-01T12:00:60Z",
      "2021-06-01T12:00:00+24:00",
      "2021-06-01T12:00:00.Z",
      "2021-06-01T12",
      "2021-6-1",
      "2021-06-01T12:00:00Z trailing",
      "2021-06-01X12:00:00",
      "2021-06-01T12:00:00+1",
  };
  for (const char* text : texts) {
    auto t = parse_time_string(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().kind, ErrorKind::InvalidData) << text;
    EXPECT_TRUE(t.error().message.has_value()) << text;
    // Whatever the parser's own message says, Time::from_string gives one fixed error for every
    // row.
    EXPECT_EQ(Time::from_string(text).error(), Error::invalid_data("invalid time string"));
  }
  EXPECT_EQ(Time::from_string("12.25"), (Time{12, 250000000}));
}

// Minus infinity is both negative and infinite, and its expected text shows that the sign is
// tested first. -0.0 is not below zero and passes. 1e300 passes too: whether the value fits a
// Duration is left to duration_from_secs.
TEST(Duration, CheckRefusesNegativeNanAndInfiniteSecondsInThatOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    std::optional<std::string> text;
  } cases[] = {
      {0.0, std::nullopt},
      {-0.0, std::nullopt},
      {1.5, std::nullopt},
      {1e300, std::nullopt},
      {-1, "negative duration not allowed: -1"},
      {-5, "negative duration not allowed: -5"},
      {-0.25, "negative duration not allowed: -0.25"},
      {-inf, "negative duration not allowed: -inf"},
      {std::nan(""), "nan duration not allowed: NaN"},
      {inf, "infinite duration not allowed: inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_duration_seconds(c.x), c.text) << c.x;
}

// The double's exact value is rounded, not its product with 1e9. A value halfway between two
// nanoseconds goes to the even one, and its neighbours from nextafter show that the smallest step
// off the tie decides instead. Rounding can carry: 0.9999999999 s is 999999999.9 ns, which becomes
// a full second with 0 nanoseconds, so `nanos` stays below one second.
TEST(Duration, FromSecsRoundsExactlyToTheNearestNanosecondTiesToEven) {
  struct Case {
    double x;
    uint64_t secs;
    uint32_t nanos;
  } cases[] = {
      {1.5, 1, 500000000},
      {3, 3, 0},
      {-0.0, 0, 0},
      {0.1, 0, 100000000},
      // Exact ties: 1/1024 s is 976562.5 ns (to even: down), 3/1024 s is 2929687.5 ns (up).
      {1.0 / 1024, 0, 976562},
      {3.0 / 1024, 0, 2929688},
      {std::nextafter(1.0 / 1024, 1.0), 0, 976563},
      {std::nextafter(1.0 / 1024, 0.0), 0, 976562},
      // Near ties where the float product x * 1e9 rounds onto .5 but the exact value does not.
      {5e-10, 0, 1},         // 0.50000000000000000x ns
      {1.5e-9, 0, 1},        // 1.4999999999999999x ns
      {2.5e-9, 0, 3},        // 2.5000000000000000x ns
      {1.0000000005, 1, 1},  // 1000000000.5000000x ns
      {0.9999999999, 1, 0},  // rounds up into the next second
      {1e-300, 0, 0},
      {5e-324, 0, 0},
      {18446744073709549568.0, 18446744073709549568ULL, 0},  // the largest float below 2^64
  };
  for (const auto& c : cases) {
    auto d = duration_from_secs(c.x);
    ASSERT_TRUE(d) << c.x << ": " << d.error();
    EXPECT_EQ(*d, (Duration{c.secs, c.nanos})) << c.x;
  }
}

TEST(Duration, FromSecsRefusesWhatTheCheckRefusesAndTwoToThe64) {
  // Used for finite values from 2^64 up. NaN and infinity get the texts of check_duration_seconds
  // instead, so that check has to come before the range test.
  const char* too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {18446744073709551616.0, too_big},
      {1e30, too_big},
      {std::numeric_limits<double>::max(), too_big},
      {-1, "negative duration not allowed: -1"},
      {std::nan(""), "nan duration not allowed: NaN"},
      {std::numeric_limits<double>::infinity(), "infinite duration not allowed: inf"},
  };
  for (const auto& c : cases) {
    auto d = duration_from_secs(c.x);
    ASSERT_FALSE(d) << c.x;
    EXPECT_EQ(d.error(), c.text) << c.x;
  }
}

TEST(Duration, ConvertsToChronoWithSaturationAndSubtracts) {
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500000000}));
  EXPECT_EQ((Duration{1, 500000000}).to_chrono(), 1500ms);
  // The int64 limit of 9223372036854775807 ns splits into exactly these seconds and nanoseconds;
  // one nanosecond more, in the next check, saturates.
  EXPECT_EQ((Duration{9223372036, 854775807}).to_chrono().count(),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ((Duration{9223372036, 854775808}).to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ((Duration{U64_MAX, 0}).to_chrono(), std::chrono::nanoseconds::max());
  // A Duration has no sign, so a negative chrono value becomes zero.
  EXPECT_EQ(Duration::from_chrono(-5s), Duration{});
  EXPECT_EQ(Duration::from_chrono(2500ms), (Duration{2, 500000000}));
  EXPECT_DOUBLE_EQ((Duration{2, 250000000}).as_secs_f64(), 2.25);

  // Needs a borrow: 1000000100 - 200 = 999999900 ns, and the second lent leaves 0. Equal operands
  // give zero, and only a larger one subtracted gives no value.
  EXPECT_EQ((Duration{2, 100}).checked_sub(Duration{1, 200}), (Duration{0, 999999900}));
  EXPECT_EQ((Duration{2, 0}).checked_sub(Duration{2, 0}), Duration{});
  EXPECT_EQ((Duration{2, 0}).checked_sub(Duration{2, 1}), std::nullopt);
  EXPECT_LT((Duration{1, 999999999}), (Duration{2, 0}));
  // The nanoseconds add up to 1200000000, so one second is carried. In the next check that carry
  // has no room in `secs`, and both fields go to their largest values.
  EXPECT_EQ((Duration{1, 600000000}).saturating_add(Duration{0, 600000000}),
            (Duration{2, 200000000}));
  EXPECT_EQ((Duration{U64_MAX, 600000000}).saturating_add(Duration{0, 600000000}),
            (Duration{U64_MAX, 999999999}));
}

// Zeros at the end of the fraction are dropped. The last row has 29 significant digits, more than
// a double can hold, so the text has to be built from the integer fields.
TEST(Duration, LogFormTakesTheLargestUnitOfAtLeastOne) {
  using namespace std::chrono_literals;
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {Duration::from_secs(2), "2s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(100), "100ms"},
      {Duration::from_nanos(1500), "1.5µs"},
      {Duration::from_nanos(20), "20ns"},
      {Duration{}, "0ns"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration{18446744073709551615u, 999999999}, "18446744073709551615.999999999s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(1500us)), "1.5ms");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(-5)), "0ns");
}

TEST(Deadline, TimeLeftIsTheBudgetMinusTheTimePassed) {
  // A made-up start well after the clock's epoch, so that the reading 3 s before it is still an
  // ordinary time point and the results do not depend on the real clock.
  const auto start = std::chrono::steady_clock::time_point(1000s);
  const Deadline d{start, Duration::from_secs(5)};
  struct Case {
    std::chrono::nanoseconds after;
    std::optional<Duration> left;  // nothing: Timeout
  } cases[] = {
      {1s, Duration::from_secs(4)},
      {0s, Duration::from_secs(5)},
      {-3s, Duration::from_secs(5)},  // a clock reading before the start counts as no time
      {4500ms, Duration::from_millis(500)},
      {5s, Duration{}},
      {5s + 1ns, std::nullopt},
      {6s, std::nullopt},
  };
  for (const auto& c : cases) {
    // The budget may be used up exactly: at 5 s the result is a zero Duration, and Timeout begins
    // one nanosecond later.
    auto left = time_left(d, start + c.after);
    if (c.left) {
      ASSERT_TRUE(left) << c.after.count();
      EXPECT_EQ(*left, *c.left) << c.after.count();
    } else {
      ASSERT_FALSE(left) << c.after.count();
      EXPECT_EQ(left.error(), Error(ErrorKind::Timeout));
      EXPECT_FALSE(left.error().message.has_value());
      EXPECT_EQ(left.error().display(), "Timed out");
    }
    // The member and the free function must agree on failures as well as on values.
    EXPECT_EQ(d.remaining(start + c.after), left);
  }
  // Against the real clock, a fresh deadline has nearly all its budget left.
  auto fresh = Deadline::starting_now(Duration::from_secs(60)).remaining();
  ASSERT_TRUE(fresh);
  // Only a lower limit, with a whole second to spare for a slow machine between the two clock
  // readings.
  EXPECT_GT(*fresh, Duration::from_secs(59));
}

}  // namespace
}  // namespace orn
