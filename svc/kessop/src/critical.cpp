#include "svc/kessop/src/critical.h"

#include "orn-common/log.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/cells.h"

namespace kessop {

asio::awaitable<void> release_handles() {
  const auto entries = SYMBOL_HANDLES.entries();
  co_await release_entries(entries);
}

asio::awaitable<void> release_handles_at_stop(std::optional<orn::Duration> within) {
  std::optional<orn::Deadline> until;
  if (within) until = orn::Deadline::starting_now(*within);
  co_await SYMBOL_HANDLES.close();
  const auto entries = SYMBOL_HANDLES.entries();
  // A bridge that is only slow still holds the handles: the last release waits for its answer
  // as long as the stop may last (the wait for the close counted), and says what is left behind
  // when none comes.
  std::optional<orn::Duration> left_of_within;
  if (until) {
    auto r = until->remaining();
    left_of_within = r ? *r : orn::Duration{};
  }
  if (const size_t left = co_await release_entries(entries, left_of_within); left != 0) {
    orn::log::get("orn_kessop")
        .warn("{} symbol handles left unreleased: the bridge did not confirm their release", left);
  }
}

asio::awaitable<void> critical_stop() {
  // With a panic delay the service ends after this release: it is the last one.
  if (orn::panic_delay()) {
    co_await release_handles_at_stop();
  } else {
    co_await release_handles();
  }
  if (RESTART_BRIDGE_ON_PANIC.load()) {
    auto stopped = co_await call_bridge("stop", {}, corvel::QoS::No);
    if (!stopped) orn::log::get("orn_kessop").error("{}", stopped.error().display());
  }
  orn::panic_after_delay();
}

}  // namespace kessop
