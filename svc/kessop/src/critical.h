// The end of the controller's use of the PLC: giving every ADS handle back, and the reaction to a
// failure the controller cannot recover from.
#pragma once

#include <asio.hpp>

namespace kessop {

// Gives back every handle of SYMBOL_HANDLES in one release (RELEASE_SYMHANDLE items through
// ads_sum_write); handles of 0 are skipped. The entries stay in the map; on success their handles
// become 0, whatever the item codes. Never fails: a failed release is dropped silently.
asio::awaitable<void> release_handles();

// Releases the handles, asks the bridge to `stop` when RESTART_BRIDGE_ON_PANIC is set (no
// payload, QoS No; a failure logged at error level under "orn_kessop" with the error's text),
// then arms the delayed exit (panic_after_delay). Does not end the process itself.
asio::awaitable<void> critical_stop();

}  // namespace kessop
