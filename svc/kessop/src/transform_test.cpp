/*
 * Checks apply_transforms through tables of chains, inputs and expected texts, and through short
 * sequences of timed samples. Both sides of a comparison go through outcome, so numbers, NaN and
 * errors are compared as strings. The tests pass a sample table of their own and leave the one of
 * the process alone. The speed tests also put FakeClock behind that table and move it by hand, so
 * elapsed times are exact and nothing sleeps. In those tests the order of the calls matters,
 * because a call may replace the sample the next one is measured from.
 */
#include "svc/kessop/src/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kessop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

orn::OID oid(const char* text) { return *orn::OID::parse(text); }

Task task(TransformFunc f, std::vector<double> params = {}) { return Task{f, std::move(params)}; }

// A clock the test moves by hand.
struct FakeClock {
  // The injected function captures this object by address and reads the field at call time. The
  // clock therefore has to outlive the SpeedSamples built from it and must not be moved, which is
  // why the tests declare it first.
  SpeedSamples::Clock::time_point now{seconds(1000)};
  SpeedSamples::Now fn() {
    return [this] { return now; };
  }
};

// Text makes NaN comparable, which it is not to itself as a double. Seventeen significant digits
// tell any two different doubles apart, so a match is exact rather than within a tolerance, and a
// negative zero prints as -0.
std::string outcome(const orn::Result<double>& r) {
  if (!r) return r.error().display();
  if (std::isnan(*r)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", *r);
  return buf;
}

// Formats the expected number with the same code as the actual one, so a difference in the texts
// can only come from the values.
std::string expect_number(double x) { return outcome(orn::Result<double>(x)); }

TEST(Transforms, ArithmeticStepsAndTheirDefaults) {
  struct Case {
    std::vector<Task> chain;
    double x;
    std::string expected;
  };
  // Only the first parameter counts: multiply with 2 and 5 turns 3 into 6, and divide with 4 and 0
  // gives 0.75 rather than an infinity. The sign of a zero divisor decides the sign of the
  // infinity, and zero by zero gives NaN. In the two-step chain 1.234 becomes 12.34 and then 12.3,
  // which also pins the order of the steps.
  const Case cases[] = {
      {{}, 7.5, expect_number(7.5)},
      {{task(TransformFunc::Multiply)}, 7.5, expect_number(7.5)},
      {{task(TransformFunc::Divide)}, 7.5, expect_number(7.5)},
      {{task(TransformFunc::Multiply, {2.0, 5.0})}, 3.0, expect_number(6.0)},
      {{task(TransformFunc::Divide, {4.0, 0.0})}, 3.0, expect_number(0.75)},
      {{task(TransformFunc::Divide, {0.0})}, 3.0, expect_number(INF)},
      {{task(TransformFunc::Divide, {-0.0})}, 3.0, expect_number(-INF)},
      {{task(TransformFunc::Divide, {0.0})}, 0.0, "NaN"},
      {{task(TransformFunc::Multiply, {1e308})}, 1e10, expect_number(INF)},
      {{task(TransformFunc::Invert)}, -0.0, expect_number(1.0)},
      {{task(TransformFunc::Invert)}, 0.0, expect_number(1.0)},
      {{task(TransformFunc::Invert, {5.0})}, 5.0, expect_number(0.0)},
      {{task(TransformFunc::Invert)}, NaN, expect_number(0.0)},
      {{task(TransformFunc::Multiply, {10.0}), task(TransformFunc::Round, {1.0})},
       1.234,
       expect_number(12.3)},
      // A failing step ends the chain: the multiply after it does not run.
      {{task(TransformFunc::Round, {-1.0}), task(TransformFunc::Multiply, {2.0})},
       1.0,
       "Invalid parameter: round digits can not be less than zero"},
  };
  // One table can serve all the cases because no chain here has a calc_speed step, so nothing
  // carries over from case to case.
  SpeedSamples samples;
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(apply_transforms(c.chain, oid("sensor:t"), c.x, samples)), c.expected)
        << "x " << c.x;
  }
}

TEST(Transforms, RoundHalvesAwayFromZeroOnTheFraction) {
  struct Case {
    double x;
    std::optional<double> digits;  // none: no params
    std::string expected;
  };
  // The digit count is checked for its sign before it is cut: -0.5 is refused although it would
  // cut to 0, while -0.0 is not below zero and passes. At the upper end 19.9 cuts to 19 and
  // passes, and 20 is the first value refused. Infinities and NaN as x come through unchanged.
  const Case cases[] = {
      {2.5, std::nullopt, expect_number(3.0)},
      {-2.5, std::nullopt, expect_number(-3.0)},
      {2.345, 2.0, expect_number(2.35)},
      {12.75, 1.0, expect_number(12.8)},
      {-2.66, 1.0, expect_number(-2.7)},
      {-0.25, 1.0, expect_number(-0.3)},
      {2.75, 0.5, expect_number(3.0)},
      {2.345, 1.9, expect_number(2.3)},
      {2.5, -0.0, expect_number(3.0)},
      {1.5, 19.0, expect_number(1.5)},
      {1.5, 19.9, expect_number(1.5)},
      {INF, 2.0, expect_number(INF)},
      {-INF, 2.0, expect_number(-INF)},
      {-INF, std::nullopt, expect_number(-INF)},
      {NaN, 2.0, "NaN"},
      {1.5, 20.0, "Invalid parameter: max round: 19 digits (20)"},
      {1.5, 25.5, "Invalid parameter: max round: 19 digits (25.5)"},
      {1.5, NaN, "Invalid parameter: max round: 19 digits (NaN)"},
      {1.5, INF, "Invalid parameter: max round: 19 digits (inf)"},
      {1.5, -0.5, "Invalid parameter: round digits can not be less than zero"},
      {1.5, -INF, "Invalid parameter: round digits can not be less than zero"},
  };
  SpeedSamples samples;
  for (const Case& c : cases) {
    std::vector<double> params;
    // Without digits the parameter list stays empty, which tests the default of the step rather
    // than an explicit 0.
    if (c.digits) params.push_back(*c.digits);
    std::vector<Task> chain = {task(TransformFunc::Round, params)};
    auto r = apply_transforms(chain, oid("sensor:t"), c.x, samples);
    EXPECT_EQ(outcome(r), c.expected) << c.x;
    if (!r) {
      EXPECT_EQ(r.error().kind, orn::ErrorKind::InvalidParameter);
    }
  }
}

TEST(Transforms, SpeedIsMeasuredFromTheStoredSampleOnTheInjectedClock) {
  FakeClock clock;
  SpeedSamples samples(clock.fn());
  const std::vector<Task> every_10s = {task(TransformFunc::CalcSpeed, {10.0})};
  const orn::OID counter = oid("sensor:counter");
  // Calls share one item and one table, so each expectation below depends on the steps before it.
  auto step = [&](double x) { return outcome(apply_transforms(every_10s, counter, x, samples)); };

  EXPECT_EQ(step(100.0), expect_number(0.0));  // first sample
  // The last early call brings 550 at 9 s. Had it replaced the sample, the call at 10 s would come
  // only 1 s later and give 0, so the 50 expected below shows that early calls leave the first
  // sample alone.
  for (int i = 1; i < 10; ++i) {
    clock.now += seconds(1);
    EXPECT_EQ(step(100.0 + 50.0 * i), expect_number(0.0)) << i;  // too early, sample kept
  }
  // The least interval is inclusive: an elapsed time equal to it already gives a rate and replaces
  // the sample.
  clock.now += seconds(1);                      // exactly 10 s after the first sample
  EXPECT_EQ(step(600.0), expect_number(50.0));  // (600 - 100) / 10
  clock.now += seconds(10);
  EXPECT_EQ(step(600.0), expect_number(0.0));  // from the new sample: no change

  // Another item has a sample of its own.
  EXPECT_EQ(outcome(apply_transforms(every_10s, oid("sensor:other"), 5.0, samples)),
            expect_number(0.0));

  // Without a least interval every call after the first gives a rate; fractions of a second
  // count.
  const std::vector<Task> always = {task(TransformFunc::CalcSpeed)};
  const orn::OID fast = oid("sensor:fast");
  EXPECT_EQ(outcome(apply_transforms(always, fast, 1.0, samples)), expect_number(0.0));
  clock.now += milliseconds(500);
  // The value rose by 1 in half a second, which makes 2 per second.
  EXPECT_EQ(outcome(apply_transforms(always, fast, 2.0, samples)), expect_number(2.0));
  // A clock reading before the sample counts as no time passed.
  clock.now -= seconds(5);
  // The value rose from 2 to 3 over an elapsed time of zero. With a least interval of 0 that is
  // not too early, so 1 / 0 gives the infinity.
  EXPECT_EQ(outcome(apply_transforms(always, fast, 3.0, samples)), expect_number(INF));
}

TEST(Transforms, DecreasingCounterWrapsToAHugePositiveRate) {
  FakeClock clock;
  SpeedSamples samples(clock.fn());
  const std::vector<Task> chain = {task(TransformFunc::CalcSpeed)};
  const orn::OID counter = oid("sensor:counter");
  const double max = std::numeric_limits<double>::max();

  ASSERT_TRUE(apply_transforms(chain, counter, 100.0, samples));
  clock.now += seconds(2);
  // The distance runs from 100 up to the largest double and then 40 further. Next to a number that
  // large both 100 and 40 vanish in rounding, so the rate is in effect half the maximum.
  EXPECT_EQ(outcome(apply_transforms(chain, counter, 40.0, samples)),
            expect_number(((max - 100.0) + 40.0) / 2.0));
  clock.now += milliseconds(250);
  // The previous value is now 40, so 10 wraps again. Dividing a distance near the maximum by 0.25
  // s overflows to infinity.
  EXPECT_EQ(outcome(apply_transforms(chain, counter, 10.0, samples)), expect_number(INF));
}

TEST(Transforms, SpeedIntervalThatIsNoDurationIsRefused) {
  FakeClock clock;
  SpeedSamples samples(clock.fn());
  struct Case {
    double p;
    std::string expected;
  };
  // The value 1e30 is finite and positive but does not fit a duration, so it gets the conversion
  // message and not the one for infinity.
  const Case cases[] = {
      {-1.0, "Invalid parameter: calc_speed interval: negative duration not allowed: -1"},
      {NaN, "Invalid parameter: calc_speed interval: nan duration not allowed: NaN"},
      {INF, "Invalid parameter: calc_speed interval: infinite duration not allowed: inf"},
      {1e30,
       "Invalid parameter: calc_speed interval: cannot convert float seconds to Duration: value "
       "is either too big or NaN"},
  };
  for (const Case& c : cases) {
    std::vector<Task> chain = {task(TransformFunc::CalcSpeed, {c.p})};
    EXPECT_EQ(outcome(apply_transforms(chain, oid("sensor:c"), 1.0, samples)), c.expected);
  }
  // A refused interval stores no sample: the next valid call is still the first.
  std::vector<Task> valid = {task(TransformFunc::CalcSpeed)};
  clock.now += seconds(1);
  EXPECT_EQ(outcome(apply_transforms(valid, oid("sensor:c"), 1.0, samples)), expect_number(0.0));
}

}  // namespace
}  // namespace kessop
