// How long a transfer of bytes to a peer, and the wait for its answer, may go on: the one rule of
// every publication of the pub/sub transports (skarn and MQTT) and of every skarn command.
//
// Progress is what moves on the connection, counted by the system (socket_counts.h): bytes of
// ours the peer has taken, and bytes arriving from it. Both count, for the whole connection:
// bytes queued ahead of the transfer must leave first, and its answer may come behind a flood of
// others; a link that moves bytes either way is alive. A transfer has stalled once nothing moved
// for `timeout` while the peer had bytes of ours to take or owed the answer (a time in which the
// sender itself held the rest back, as a client library that goes on with a write at its own
// pace, is no stall of the peer's). It never lasts longer than one timeout more than the time
// its bytes need at TRANSFER_BYTES_PER_TIMEOUT a timeout: `size` (counting what it waits behind)
// or, when more, the bytes that moved since it began. A peer that moves a byte now and then
// cannot hold the transfer, nor what waits behind it, for ever; a link that moves 16 KiB a
// timeout on average finishes a transfer of any size.
//
//   TransferWatch watch(timeout, size, moved_now);
//   while (!done) {
//     if (auto why = watch.check(moved_now)) return fail(*why);
//     wait until done or watch.next_check();
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orn {

inline constexpr uint64_t TRANSFER_BYTES_PER_TIMEOUT = uint64_t{16} << 10;

class TransferWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // A transfer of `size` bytes starting at `start`, when `moved` bytes had moved on the
  // connection (none: the transport cannot tell, and only the bound of `size` applies).
  TransferWatch(Clock::duration timeout, uint64_t size, std::optional<uint64_t> moved,
                Clock::time_point start = Clock::now());

  // Notes the connection's count at `now`, and whether the peer had bytes of ours to take or
  // owed the answer since the last check (`owed`; false: the sender held the rest back
  // meanwhile). None while the transfer may go on; else why it must end: "no byte moved to or
  // from the server for <timeout> s" or "not done within <bound> s, while <n> bytes moved to or
  // from the server".
  std::optional<std::string> check(std::optional<uint64_t> moved, bool owed = true,
                                   Clock::time_point now = Clock::now());

  // The earliest time at which check() can end the transfer, as far as is known now.
  Clock::time_point next_check() const;
  // The bound in all, as far as is known now, counted from the start.
  Clock::duration bound() const;

 private:
  Clock::duration timeout_;
  uint64_t size_;
  Clock::time_point start_;
  Clock::time_point last_progress_;
  std::optional<uint64_t> first_, moved_;
};

}  // namespace orn
