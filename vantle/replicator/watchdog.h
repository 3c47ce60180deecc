// The end of the process after the pub/sub link failed: the wendle server test fires the failure
// trigger once a test fails (and logs why); the watchdog then stops the service, ends the process
// with exit code 1 after the panic delay and kills it one second later if it is still there. The
// normal stop path runs meanwhile and may end the process first.
#pragma once

#include <asio.hpp>
#include <memory>

#include "orn-common/time_value.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

// How the watchdog ends the process; tests replace them to see each one alone.
struct WatchdogExits {
  // On a thread of its own: after the delay, SIGKILL to this process.
  void (*kill_after)(orn::Duration) = nullptr;
  // On a thread of its own: after the delay, a best-effort flush of standard output and error,
  // then _exit(1) (exit() from a side thread would run static destructors under running
  // workers).
  void (*exit_after)(orn::Duration) = nullptr;
};

// Waits until `trigger` has fired (at once when it fired before). Then, when a panic delay d is
// stored: clears SERVICE_ACTIVE, sets SERVICE_TERMINATING, arranges SIGKILL after d + 1 s and
// exit code 1 after d, and ends. Without a stored delay it ends doing nothing. Logs nothing.
asio::awaitable<void> pubsub_watchdog(std::shared_ptr<wendle::FailureTrigger> trigger,
                                      WatchdogExits exits = {});

}  // namespace vantle
