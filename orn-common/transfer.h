// How long a transfer of bytes to a peer may go on: the one rule of every publication of the
// pub/sub transports (skarn and MQTT) and of every skarn command.
//
// A transfer goes on for as long as the peer keeps taking our bytes (socket_counts.h: the count of
// the whole connection, so bytes queued ahead of the transfer count too, as it must wait for
// them): it has stalled once the peer has taken none for `timeout` while it had some to take or
// owed the transfer's answer. A time in which the sender itself held the rest back (a client
// library that goes on with a write at its own pace) is no stall of the peer's. It never lasts
// longer in all than timeout × (1 + size / TRANSFER_BYTES_PER_TIMEOUT), `size` counting what it
// waits behind: a peer that takes a byte now and then cannot hold it, nor what waits behind it, for
// ever, while one that takes 16 KiB a timeout on average finishes a transfer of any size.
//
//   TransferWatch watch(timeout, size, taken_now);
//   while (!done) {
//     if (auto why = watch.check(taken_now)) return fail(*why);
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

  // A transfer of `size` bytes starting at `start`, when the peer had taken `taken` bytes of the
  // connection (none: the transport cannot tell, and only the total bound applies).
  TransferWatch(Clock::duration timeout, uint64_t size, std::optional<uint64_t> taken,
                Clock::time_point start = Clock::now());

  // Notes the peer's count at `now`, and whether the peer had bytes of ours to take or owed the
  // answer since the last check (`owed`; false: the sender held the rest back meanwhile). None
  // while the transfer may go on; else why it must end: "the server took no byte of ours for
  // <timeout> s" or "not taken whole within <bound> s".
  std::optional<std::string> check(std::optional<uint64_t> taken, bool owed = true,
                                   Clock::time_point now = Clock::now());

  // The earliest time at which check() can end the transfer.
  Clock::time_point next_check() const;
  // The total bound, counted from the start.
  Clock::duration bound() const { return bound_; }

 private:
  Clock::duration timeout_;
  Clock::duration bound_;
  Clock::time_point start_;
  Clock::time_point last_progress_;
  std::optional<uint64_t> taken_;
};

}  // namespace orn
