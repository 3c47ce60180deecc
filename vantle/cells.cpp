#include "vantle/cells.h"

#include <fmt/format.h>

namespace vantle {

namespace {

template <class T>
orn::Result<void> set_cell(orn::OnceCell<T>& cell, T value, std::string_view name) {
  if (!cell.set(std::move(value))) {
    return orn::fail(orn::ErrorKind::CoreError, fmt::format("unable to set {}", name));
  }
  return {};
}

}  // namespace

orn::Result<void> set_system_name(std::string name) {
  return set_cell(SYSTEM_NAME, std::move(name), "SYSTEM_NAME");
}
orn::Result<void> set_timeout(orn::Duration timeout) {
  return set_cell(TIMEOUT, timeout, "TIMEOUT");
}
orn::Result<void> set_rpc(std::shared_ptr<corvel::RpcClient> rpc) {
  return set_cell(RPC, std::move(rpc), "RPC");
}
orn::Result<void> set_key_svc(std::string id) {
  return set_cell(KEY_SVC, std::move(id), "KEY_SVC");
}

}  // namespace vantle
