/*
 * Decides when a transfer has to end, from byte counts and times its caller passes in; it neither
 * waits nor reads a socket. Each check notes the count first, then tests the overall bound and the
 * stall, and next_check gives the earlier of the two deadlines for the caller to sleep until.
 */
#include "orn-common/transfer.h"

#include <fmt/format.h>

#include <algorithm>

namespace orn {
namespace {

using Clock = TransferWatch::Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// timeout × (1 + bytes / TRANSFER_BYTES_PER_TIMEOUT), as far as the clock can count.
Clock::duration bound_of(Clock::duration timeout, uint64_t bytes) {
  // Also keeps zero out of the division below.
  if (timeout <= Clock::duration::zero()) return Clock::duration::zero();
  const uint64_t windows = 1 + bytes / TRANSFER_BYTES_PER_TIMEOUT;
  const auto most = static_cast<uint64_t>(Clock::duration::max().count() / timeout.count());
  // Compared before multiplying, since the product could overflow. Otherwise, 64 KiB with a
  // timeout of 1 s gives 1 + 4 windows, so 5 s.
  if (windows >= most) return Clock::duration::max();
  return timeout * static_cast<Clock::rep>(windows);
}

// `from` + `d`, or the latest time the clock can tell.
Clock::time_point after(Clock::time_point from, Clock::duration d) {
  // Tested by subtraction, because `from + d` itself could overflow.
  if (d > Clock::time_point::max() - from) return Clock::time_point::max();
  return from + d;
}

}  // namespace

TransferWatch::TransferWatch(Clock::duration timeout, uint64_t size, std::optional<uint64_t> moved,
                             Clock::time_point start)
    : timeout_(std::max(timeout, Clock::duration::zero())),
      size_(size),
      start_(start),
      last_progress_(start),
      first_(moved),
      moved_(moved) {}

Clock::duration TransferWatch::bound() const {
  // Bytes that moved before the first known count are not this transfer's.
  const uint64_t moved = first_ && moved_ ? *moved_ - *first_ : 0;
  return bound_of(timeout_, std::max(size_, moved));
}

std::optional<std::string> TransferWatch::check(std::optional<uint64_t> moved, bool owed,
                                                Clock::time_point now) {
  if (moved && (!moved_ || *moved > *moved_)) {
    // A first count is only a baseline, not progress. An equal or lower count changes nothing.
    if (moved_) last_progress_ = now;
    if (!first_) first_ = moved;
    moved_ = moved;
  }
  // Restarts the stall time only; the bound still runs from `start_`.
  if (!owed) last_progress_ = now;
  if (now >= after(start_, bound())) {
    return fmt::format("not done within {} s, while {} bytes moved to or from the server",
                       seconds(bound()), first_ && moved_ ? *moved_ - *first_ : 0);
  }
  // A transport that cannot tell what moved is held to the bound of the size alone.
  if (moved_ && now >= after(last_progress_, timeout_)) {
    return fmt::format("no byte moved to or from the server for {} s", seconds(timeout_));
  }
  return std::nullopt;
}

Clock::time_point TransferWatch::next_check() const {
  const auto end = after(start_, bound());
  if (!moved_) return end;
  return std::min(end, after(last_progress_, timeout_));
}

}  // namespace orn
