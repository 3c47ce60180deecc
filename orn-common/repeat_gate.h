// When a failure that comes again and again is told. A row begins with a failure told in full;
// while the same failure repeats, it is told only as a count: at the 10th, 100th, 1 000th...
// repeat, so that a new fault is seen early, and whenever the last line of the row is
// `kRepeatTellPeriod` old, so that a fault that lasts is told at least once every period however
// rare or frequent its repeats. The caller tells the end of the row itself, with `repeats`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantle {

inline constexpr std::chrono::minutes kRepeatTellPeriod{10};

class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;

  // A new row, whose first failure is told at `now`.
  void start(Clock::time_point now);
  // The same failure again at `now`: the repeats of the row so far, this one included, when a
  // line is due for it.
  std::optional<uint64_t> again(Clock::time_point now);
  // The repeats since the row began.
  uint64_t repeats() const { return repeats_; }

 private:
  uint64_t repeats_ = 0;
  Clock::time_point told_{};
};

}  // namespace vantle
