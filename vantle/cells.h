// The process-wide values of orn-vantle, written once at start by the main body (and KEY_SVC by
// the replicator's launch) and read without locking afterwards.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/once_cell.h"
#include "orn-common/time_value.h"

namespace vantle {

// The node's system name.
inline orn::OnceCell<std::string> SYSTEM_NAME;
// The default timeout of calls to other services: `timeout.default` of the initial payload, 5 s
// when it gives none.
inline orn::OnceCell<orn::Duration> TIMEOUT;
// The service's RPC client.
inline orn::OnceCell<std::shared_ptr<corvel::RpcClient>> RPC;
// The bus id of the key service (`key_svc` of the replicator).
inline orn::OnceCell<std::string> KEY_SVC;

// Stores `value` in an empty cell; CoreError "unable to set <name>" when it holds one already.
template <class T>
orn::Result<void> set_once(orn::OnceCell<T>& cell, T value, std::string_view name) {
  if (!cell.set(std::move(value))) {
    return orn::fail(orn::ErrorKind::CoreError, fmt::format("unable to set {}", name));
  }
  return {};
}

// The value of a cell that must be set by now; CoreError "<name> is not set" when it is empty.
template <class T>
orn::Result<const T*> cell_value(const orn::OnceCell<T>& cell, std::string_view name) {
  if (const T* v = cell.get()) return v;
  return orn::fail(orn::ErrorKind::CoreError, fmt::format("{} is not set", name));
}

// Each fails with CoreError "unable to set <NAME>" when the cell holds a value already.
orn::Result<void> set_system_name(std::string name);
orn::Result<void> set_timeout(orn::Duration timeout);
orn::Result<void> set_rpc(std::shared_ptr<corvel::RpcClient> rpc);
orn::Result<void> set_key_svc(std::string id);

}  // namespace vantle
