// When a failure that comes again and again is told. A row begins with a failure told in full;
// while the same failure repeats, it is told only as a count: at the 10th, 100th, 1 000th...
// repeat, so that a new fault is seen early, and whenever the last line of the row is
// `kRepeatTellPeriod` old, so that a fault that lasts is told at least once every period however
// rare or frequent its repeats. The caller tells the end of the row itself, with `repeats`.
//
// RepeatGates keeps a row for each cause of failure (its kind and where it happens, never its
// exact text, which may carry a changing number), so that two failures that alternate are each
// told once and then counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orn {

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

// The failures of one cause: the first told in full, the next through the gate, each line with
// the count of those left untold since the line before.
class RepeatRow {
 public:
  using Clock = RepeatGate::Clock;

  // A failure at `now`: when a line is due for it, how many went untold since the last line (0 for
  // the first).
  std::optional<uint64_t> failed(Clock::time_point now);
  // The failures since the last line, untold.
  uint64_t untold() const { return started_ ? gate_.repeats() - told_ : 0; }
  // Whether the last failure is `kRepeatTellPeriod` or more before `now`: the next one is told
  // whatever the row holds.
  bool quiet(Clock::time_point now) const { return now - last_ >= kRepeatTellPeriod; }

 private:
  RepeatGate gate_;
  uint64_t told_ = 0;  // the repeats counted at the last line
  bool started_ = false;
  Clock::time_point last_{};  // of the last failure
};

// A row per cause, behind one lock held for a lookup. The number of rows is bounded: a new cause
// that finds `MAX_CAUSES` rows takes the place of those that are quiet (RepeatRow::quiet), and
// shares one row with the others that come while none is. Safe from any thread.
class RepeatGates {
 public:
  using Clock = RepeatGate::Clock;
  static constexpr std::size_t MAX_CAUSES = 256;

  // A failure of `cause` at `now`, as RepeatRow::failed.
  std::optional<uint64_t> failed(std::string_view cause, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::map<std::string, RepeatRow, std::less<>> rows_;
  RepeatRow others_;
};

}  // namespace orn
