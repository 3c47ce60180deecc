// Standalone mode: the service collects nothing and connects to no pub/sub server; it only
// serves `process_dir`, the offline road by which block files carried to the node by other means
// are replayed into the local bus.
#pragma once

#include <asio.hpp>
#include <memory>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-sdk/initial.h"
#include "orn-sdk/service_info.h"

namespace vantle {

// The mode's RPC handlers: "service is not ready" while the service is not active, `process_dir`,
// then `test`, `info` and `stop`; notifications and publications change nothing.
class StandaloneHandlers final : public corvel::RpcHandlers {
 public:
  explicit StandaloneHandlers(orn::ServiceInfo info) : info_(std::move(info)) {}

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override;
  asio::awaitable<void> handle_frame(corvel::FramePtr frame) override;

  const orn::ServiceInfo& info() const { return info_; }

 private:
  const orn::ServiceInfo info_;
};

// The handlers with the mode's description: "fastholt replication service [standalone]" and the
// method `process_dir`.
std::shared_ptr<StandaloneHandlers> standalone_service_info();

// Runs the mode on the service's RPC client (the RPC cell): switches the user, reports ready,
// serves until the service stops, reports terminating.
asio::awaitable<orn::Result<void>> run_standalone(const orn::Initial& initial);

}  // namespace vantle
