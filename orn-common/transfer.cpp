#include "orn-common/transfer.h"

#include <fmt/format.h>

#include <algorithm>

namespace orn {
namespace {

using Clock = TransferWatch::Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// timeout × (1 + size / TRANSFER_BYTES_PER_TIMEOUT), as far as the clock can count.
Clock::duration bound_of(Clock::duration timeout, uint64_t size) {
  if (timeout <= Clock::duration::zero()) return Clock::duration::zero();
  const uint64_t windows = 1 + size / TRANSFER_BYTES_PER_TIMEOUT;
  const auto most = static_cast<uint64_t>(Clock::duration::max().count() / timeout.count());
  if (windows >= most) return Clock::duration::max();
  return timeout * static_cast<Clock::rep>(windows);
}

// `from` + `d`, or the latest time the clock can tell.
Clock::time_point after(Clock::time_point from, Clock::duration d) {
  if (d > Clock::time_point::max() - from) return Clock::time_point::max();
  return from + d;
}

}  // namespace

TransferWatch::TransferWatch(Clock::duration timeout, uint64_t size, std::optional<uint64_t> taken,
                             Clock::time_point start)
    : timeout_(std::max(timeout, Clock::duration::zero())),
      bound_(bound_of(timeout_, size)),
      start_(start),
      last_progress_(start),
      taken_(taken) {}

std::optional<std::string> TransferWatch::check(std::optional<uint64_t> taken, bool owed,
                                                Clock::time_point now) {
  if (taken && (!taken_ || *taken > *taken_)) {
    if (taken_) last_progress_ = now;
    taken_ = taken;
  }
  if (!owed) last_progress_ = now;
  if (now >= after(start_, bound_)) {
    return fmt::format("not taken whole within {} s", seconds(bound_));
  }
  // A transport that cannot tell what the peer took is held to the total bound alone.
  if (taken_ && now >= after(last_progress_, timeout_)) {
    return fmt::format("the server took no byte of ours for {} s", seconds(timeout_));
  }
  return std::nullopt;
}

Clock::time_point TransferWatch::next_check() const {
  const auto end = after(start_, bound_);
  if (!taken_) return end;
  return std::min(end, after(last_progress_, timeout_));
}

}  // namespace orn
