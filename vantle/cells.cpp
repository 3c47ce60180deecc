/*
 * Hands each setter's value to set_once with the cell's own name, so that a refused second write
 * says which cell was full.
 */
#include "vantle/cells.h"

namespace vantle {

orn::Result<void> set_system_name(std::string name) {
  return set_once(SYSTEM_NAME, std::move(name), "SYSTEM_NAME");
}
orn::Result<void> set_timeout(orn::Duration timeout) {
  return set_once(TIMEOUT, timeout, "TIMEOUT");
}
orn::Result<void> set_rpc(std::shared_ptr<corvel::RpcClient> rpc) {
  return set_once(RPC, std::move(rpc), "RPC");
}
orn::Result<void> set_key_svc(std::string id) {
  return set_once(KEY_SVC, std::move(id), "KEY_SVC");
}

}  // namespace vantle
