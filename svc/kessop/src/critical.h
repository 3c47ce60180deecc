// The end of the controller's use of the PLC: giving every ADS handle back, and the reaction to a
// failure the controller cannot recover from.
#pragma once

#include <asio.hpp>
#include <optional>

#include "orn-common/time_value.h"

namespace kessop {

// Gives back every handle of SYMBOL_HANDLES in one release (release_entries); handles of 0 are
// skipped. The entries stay in the map with handles of 0, whatever the outcome. Never fails: a
// failed release is dropped silently.
asio::awaitable<void> release_handles();

// The last release of the service's life: closes the map (SymbolHandleMap::close: no handle is
// made from now on, and the creation under way puts its entries in first), then
// release_handles, waiting for the bridge's answer up to `within` in all, the close and the wait
// for the requests under way included (none: no bound but TIMEOUT for the answer). The wait for
// the creation under way leaves the release the bridge calls' timeout at least (half of `within`
// when that is shorter): when the creation still awaits its answer then, nothing is released,
// since the numbers its answer may bring could be some the entries hold. What is left behind is
// counted in a warn line under "orn_kessop": "<n> symbol handles left unreleased: the bridge did
// not confirm their release", or "...: a creation of handles still awaits its answer".
asio::awaitable<void> release_handles_at_stop(std::optional<orn::Duration> within = std::nullopt);

// Releases the handles (the last release when a panic delay is set, as the service then ends),
// asks the bridge to `stop` when RESTART_BRIDGE_ON_PANIC is set (no payload, QoS No; a failure
// logged at error level under "orn_kessop" with the error's text), then arms the delayed exit
// (panic_after_delay). Does not end the process itself.
asio::awaitable<void> critical_stop();

}  // namespace kessop
