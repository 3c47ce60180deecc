/*
 * Runs a value through a list of transform tasks, each working on the result of the one before,
 * and stops at the first error. All of them are pure arithmetic except the speed calculation,
 * which remembers the last sample of each OID under a lock, so its result depends on earlier
 * calls.
 */
#include "svc/kessop/src/transform.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orn-common/float_text.h"
#include "orn-common/time_value.h"
#include "svc/kessop/src/convert.h"

namespace kessop {
namespace {

// Only the first parameter is used. The fallback 1.0 leaves a product or quotient unchanged, and
// 0.0 rounds to a whole number.
double param_or(const Task& t, double fallback) {
  return t.params.empty() ? fallback : t.params.front();
}

orn::Result<double> round_to(double x, double digits) {
  if (digits < 0) {
    return orn::fail(orn::Error::invalid_params("round digits can not be less than zero"));
  }
  if (digits == 0) return std::round(x);
  if (digits > 0 && digits < 20) {
    // 10^n exactly as an integer, then as a double (10^19 is not a double; it rounds once).
    static constexpr auto POW10 = [] {
      std::array<uint64_t, 20> p{};
      p[0] = 1;
      for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
      return p;
    }();
    // The cast drops a fraction in the digit count, so 2.7 rounds to 2 digits.
    const double scale = static_cast<double>(POW10[static_cast<size_t>(digits)]);
    // An infinity has no fraction to round (inf - inf would make it NaN); NaN stays NaN.
    if (!std::isfinite(x)) return x;
    const double whole = std::trunc(x);
    // Only the fraction is scaled, which keeps large values from losing digits: 12.347 with 2
    // digits gives 12 + round(34.7) / 100, so 12.35.
    return whole + std::round((x - whole) * scale) / scale;
  }
  // A NaN digit count also ends here, as it fails every comparison above.
  return orn::fail(orn::Error::invalid_params("max round: 19 digits (" +
                                              orn::shortest_float_text(digits) + ")"));
}

}  // namespace

orn::Result<double> SpeedSamples::calc_speed(const orn::OID& oid, double x, double min_interval) {
  auto interval = orn::duration_from_secs(min_interval);
  if (!interval)
    return orn::fail(orn::Error::invalid_params("calc_speed interval: " + interval.error()));
  std::lock_guard lock(mu_);
  // Read under the lock, so that samples are stored in the order of their times.
  const Clock::time_point now = now_();
  auto it = samples_.find(oid);
  if (it == samples_.end()) {
    samples_.emplace(oid, Sample{orn::Value::f64(x), now});
    return 0.0;
  }
  Sample& prev = it->second;
  const orn::Duration elapsed = orn::Duration::from_chrono(now - prev.at);
  // The old sample stays, so the next call measures from the same start and frequent calls still
  // reach the interval.
  if (elapsed < *interval) return 0.0;
  auto before = value_ref_to_f64(prev.value);
  if (!before)
    return orn::fail(orn::Error::invalid_data("value error for " + std::string(oid.as_str())));
  // A counter that went down has wrapped; the largest finite double stands for its wrap point.
  const double delta =
      x >= *before ? x - *before : (std::numeric_limits<double>::max() - *before) + x;
  prev = Sample{orn::Value::f64(x), now};
  // From 10 to 40 in 2 seconds gives 15 per second.
  return delta / elapsed.as_secs_f64();
}

orn::Result<double> apply_transforms(std::span<const Task> tasks, const orn::OID& oid, double x) {
  return apply_transforms(tasks, oid, x, SPEED_SAMPLES);
}

orn::Result<double> apply_transforms(std::span<const Task> tasks, const orn::OID& oid, double x,
                                     SpeedSamples& samples) {
  double v = x;
  for (const Task& task : tasks) {
    switch (task.func) {
      case TransformFunc::Multiply:
        v *= param_or(task, 1.0);
        break;
      case TransformFunc::Divide:
        v /= param_or(task, 1.0);
        break;
      case TransformFunc::Round: {
        auto r = round_to(v, param_or(task, 0.0));
        if (!r) return r;
        v = *r;
        break;
      }
      case TransformFunc::CalcSpeed: {
        auto r = samples.calc_speed(oid, v, param_or(task, 0.0));
        if (!r) return r;
        v = *r;
        break;
      }
      case TransformFunc::Invert:
        // Any value other than zero, NaN included, becomes 0.
        v = v == 0.0 ? 1.0 : 0.0;
        break;
    }
  }
  return v;
}

}  // namespace kessop
