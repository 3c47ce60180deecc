// The time sources of a mailbox, behind one small interface so tests can drive them.
//
// Wall time names blocks and ages them for the cleaner; monotonic time measures a block's age for
// rotation, the writer's 1-second tick and the pauses after a failure. Waiting is done on real
// timers: `real_wait` tells how long a real timer should run before the caller looks at the clock
// again (the whole distance for the system clock; a short poll for a clock that tests move).
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>

#include "orn-common/runtime/runtime.h"

namespace kst_mailbox {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = orn::rt::Clock::time_point;
using orn::rt::Duration;

class MailboxClock {
 public:
  virtual ~MailboxClock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // How long to wait on a real timer before checking mono_now() against `deadline` again; zero or
  // less once the deadline has passed.
  virtual Duration real_wait(MonoTime deadline) const = 0;
};

// The operating system's clocks.
std::shared_ptr<MailboxClock> system_clock();

// Suspends the calling task until `clock` has reached `deadline`.
asio::awaitable<void> sleep_until(const MailboxClock& clock, MonoTime deadline);

}  // namespace kst_mailbox
