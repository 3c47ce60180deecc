// The replicator's bus methods and its handling of the key service's change publications.
//
//   _locks              [{"name", "owner"}] of every node lock, by node name
//   enable, disable     replication on / off; `disable` also cancels every running session
//   status              {"enabled", "active_clients": [node names]}
//   client.start        {"i": client}: one trigger offered to the client's trigger channel
//   client.self_repair  {"i", "range", "force"}: a self-repair run started in the background
//   process_dir         {"path", "node", "delete"}: block files of a local directory replayed
//   test, info, stop    the standard methods
//
// Every call is refused with NotReady "service is not ready" while the service is not active.
// Publications on "AAA/KEY/<key id>" and "AAA/ACL/<acl id>" drop the cached key, its options and
// ACL, or the ACLs built from that ACL.
#pragma once

#include <asio.hpp>
#include <memory>

#include "corvel/rpc_client.h"
#include "orn-sdk/service_info.h"

namespace vantle {

// "fastholt replication service [replicator]" with the seven methods and their parameters.
orn::ServiceInfo replicator_service_info();

class ReplicatorHandlers final : public corvel::RpcHandlers {
 public:
  explicit ReplicatorHandlers(orn::ServiceInfo info) : info_(std::move(info)) {}
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override;
  asio::awaitable<void> handle_frame(corvel::FramePtr frame) override;

 private:
  orn::ServiceInfo info_;
};

}  // namespace vantle
