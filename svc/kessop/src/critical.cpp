#include "svc/kessop/src/critical.h"

#include <algorithm>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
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
  auto& log = orn::log::get("orn_kessop");
  const auto held = [] {
    size_t n = 0;
    for (const SharedSymbol& e : SYMBOL_HANDLES.entries()) n += e->handle() != 0;
    return n;
  };
  if (!within) {
    (void)co_await SYMBOL_HANDLES.close();
  } else {
    const auto start = orn::rt::Clock::now();
    const auto whole = within->to_chrono();
    const auto timeout = TIMEOUT.get() ? TIMEOUT.get()->to_chrono() : whole;
    // The creation under way may take what the release does not need.
    const auto reserve = std::min<orn::rt::Duration>(timeout, whole / 2);
    if (!co_await SYMBOL_HANDLES.close(start + (whole - reserve))) {
      log.warn("{} symbol handles left unreleased: a creation of handles still awaits its answer",
               held());
      co_return;
    }
    within = orn::Duration::from_chrono(whole - (orn::rt::Clock::now() - start));
  }
  const auto entries = SYMBOL_HANDLES.entries();
  // A bridge that is only slow still holds the handles: the last release waits for its answer
  // as long as the stop may last (the wait for the close counted), and says what is left behind
  // when none comes.
  if (const size_t left = co_await release_entries(entries, within); left != 0) {
    log.warn("{} symbol handles left unreleased: the bridge did not confirm their release", left);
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
