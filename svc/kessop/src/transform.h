// Transform chains: the steps a number goes through between a PLC symbol and an item, after a
// pull read and before an action write. Each step uses at most the first of its `params`:
//   multiply    x * factor (default 1)
//   divide      x / divisor (default 1); a zero divisor gives an infinity or NaN, no error
//   round       x to d decimal digits (default 0), halves away from zero; d is cut to a whole
//               number (1.9 -> 1 digit); d below 0 or 20 and above (or NaN) are refused
//   calc_speed  the rate of change of x per second since the item's previous sample, taken at
//               least p seconds (default 0) apart; 0 for the first sample and until p has
//               passed. A value below the previous one counts as a counter that wrapped at the
//               largest finite double, so the rate is huge, never negative
//   invert      1 when x is zero (either sign), else 0 (NaN included)
// Pure code apart from the sample table of calc_speed, one per process behind one lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>

#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "orn-common/value.h"
#include "svc/kessop/src/maps.h"

namespace kessop {

// The previous sample of every item that runs calc_speed, and the monotonic clock it reads.
// Entries are never removed: one per item that has a calc_speed step.
class SpeedSamples {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` is the clock; tests pass their own.
  explicit SpeedSamples(Now now = Clock::now) : now_(std::move(now)) {}

  // One calc_speed step for `oid` with the least interval `min_interval` seconds. The lookup,
  // the rate and the replacement of the sample are one step under the lock. Errors:
  // InvalidParameter "calc_speed interval: <reason>" for an interval that is negative, NaN or
  // beyond a duration; InvalidData "value error for <oid>" when the stored sample is not a
  // number.
  orn::Result<double> calc_speed(const orn::OID& oid, double x, double min_interval);

 private:
  struct Sample {
    orn::Value value;  // F64
    Clock::time_point at;
  };
  Now now_;
  std::mutex mu_;
  std::unordered_map<orn::OID, Sample> samples_;
};

// The process's sample table, shared by the pull pass and the action workers.
inline SpeedSamples SPEED_SAMPLES;

// Runs `tasks` in order on x; the first step that fails ends the chain with its error. An empty
// chain gives x. Errors: round's InvalidParameter "round digits can not be less than zero" and
// "max round: 19 digits (<d>)", and those of calc_speed.
orn::Result<double> apply_transforms(std::span<const Task> tasks, const orn::OID& oid, double x);

// The same against a sample table of the caller's.
orn::Result<double> apply_transforms(std::span<const Task> tasks, const orn::OID& oid, double x,
                                     SpeedSamples& samples);

}  // namespace kessop
