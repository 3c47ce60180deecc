/*
 * Turns a fired failure trigger into a stop request and two timed exits, using the orn functions
 * where a hook is null.
 */
#include "vantle/replicator/watchdog.h"

#include "orn-sdk/lifecycle.h"

namespace vantle {

asio::awaitable<void> pubsub_watchdog(std::shared_ptr<wendle::FailureTrigger> trigger,
                                      WatchdogExits exits) {
  co_await trigger->wait(0);
  const auto delay = orn::panic_delay();
  if (!delay) co_return;
  // saturating_add keeps a huge delay from wrapping into an early kill.
  orn::request_stop();
  (exits.kill_after ? exits.kill_after
                    : orn::kill_self_after)(delay->saturating_add(orn::Duration::from_secs(1)));
  (exits.exit_after ? exits.exit_after : orn::exit_after)(*delay);
}

}  // namespace vantle
