/*
 * Counts repeated failures and picks the ones to tell: RepeatGates finds or makes the row of the
 * cause under its lock, and the row asks its gate whether a repeat is due.
 */
#include "orn-common/repeat_gate.h"

namespace orn {

namespace {

bool power_of_ten(uint64_t n) {
  if (n < 10) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}

}  // namespace

void RepeatGate::start(Clock::time_point now) {
  repeats_ = 0;
  told_ = now;
}

std::optional<uint64_t> RepeatGate::again(Clock::time_point now) {
  ++repeats_;
  if (!power_of_ten(repeats_) && now - told_ < kRepeatTellPeriod) return std::nullopt;
  told_ = now;
  return repeats_;
}

std::optional<uint64_t> RepeatRow::failed(Clock::time_point now) {
  last_ = now;
  if (!started_) {
    started_ = true;
    gate_.start(now);
    return 0;
  }
  auto n = gate_.again(now);
  if (!n) return std::nullopt;
  // The repeats since the last line, less the one told now: after a line at repeat 10, the line at
  // 100 gives 100 - 10 - 1 = 89.
  const uint64_t untold = *n - told_ - 1;
  told_ = *n;
  return untold;
}

std::optional<uint64_t> RepeatGates::failed(std::string_view cause, Clock::time_point now) {
  std::lock_guard g(mu_);
  auto it = rows_.find(cause);
  if (it == rows_.end()) {
    if (rows_.size() >= MAX_CAUSES) {
      std::erase_if(rows_, [now](const auto& row) { return row.second.quiet(now); });
    }
    if (rows_.size() >= MAX_CAUSES) return others_.failed(now);
    it = rows_.emplace(std::string(cause), RepeatRow{}).first;
  }
  return it->second.failed(now);
}

}  // namespace orn
