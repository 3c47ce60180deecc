// The controller's process-wide values, set once by the start-up before any task that reads
// them runs, and read without locking afterwards.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/once_cell.h"
#include "orn-common/time_value.h"
#include "svc/kessop/src/ams.h"

namespace kessop {

// The default timeout of every bridge call, the pull pass and the RPC methods: 5 s unless the
// initial payload gives `timeout.default`.
inline orn::OnceCell<orn::Duration> TIMEOUT;
// The PLC's AMS address (`ads.ams_netid`, `ads.ams_port`).
inline orn::OnceCell<AmsAddr> DEVICE_ADDR;
// The bus name of the ADS bridge service (`ads.bridge_svc`).
inline orn::OnceCell<std::string> BRIDGE_ID;
// The controller's RPC client.
inline orn::OnceCell<std::shared_ptr<corvel::RpcClient>> RPC;
// How long a verified write waits before reading back (`verify_delay`; none: no wait).
inline orn::OnceCell<std::optional<orn::Duration>> VERIFY_DELAY;

inline std::atomic<bool> BULK_ALLOW{true};
inline std::atomic<bool> CHECK_READY{true};
inline std::atomic<bool> ACTIONS_VERIFY{false};
inline std::atomic<uint8_t> RETRIES{0};
inline std::atomic<bool> RESTART_BRIDGE_ON_PANIC{false};

// Stores `value` in an empty cell; CoreError "Unable to set <name>" when it holds one already.
template <class T>
orn::Result<void> set_once(orn::OnceCell<T>& cell, T value, std::string_view name) {
  if (!cell.set(std::move(value))) {
    return orn::fail(orn::ErrorKind::CoreError, fmt::format("Unable to set {}", name));
  }
  return {};
}

// The value of a cell the start-up has set by now; CoreError "<name> is not set" when it is
// still empty (a programming fault: tasks start after the cells they read).
template <class T>
orn::Result<const T*> cell_value(const orn::OnceCell<T>& cell, std::string_view name) {
  if (const T* v = cell.get()) return v;
  return orn::fail(orn::ErrorKind::CoreError, fmt::format("{} is not set", name));
}

}  // namespace kessop
