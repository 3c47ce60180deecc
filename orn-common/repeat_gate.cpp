#include "vantle/replicator/repeat_gate.h"

namespace vantle {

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

}  // namespace vantle
