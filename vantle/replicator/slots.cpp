// Stand-ins for the client side of the replicator (sessions, schedulers, self-repair) and its bus
// methods, until they are built: the launch starts them, they do nothing beyond the standard
// methods and the key cache invalidation. This file goes when the real ones come.
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/service_info.h"
#include "vantle/aaa.h"
#include "vantle/replicator/state.h"
#include "vantle/service.h"

namespace vantle {

namespace {

class PlaceholderHandlers final : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    if (!orn::SERVICE_ACTIVE) co_return tl::unexpected(orn::not_ready_error());
    const auto method = request.method_text();
    if (!method) co_return tl::unexpected(corvel::RpcError{-32114, std::nullopt});
    co_return orn::handle_default_rpc(*method, info_);
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr frame) override {
    if (!orn::SERVICE_ACTIVE) co_return;
    if (auto topic = frame->topic()) forget_by_topic(*topic);
  }

 private:
  orn::ServiceInfo info_{std::string(kServiceDescription) + " [replicator]"};
};

}  // namespace

std::shared_ptr<corvel::RpcHandlers> replicator_handlers() {
  return std::make_shared<PlaceholderHandlers>();
}

asio::awaitable<void> client_trigger_loop(ClientSession, TriggerReceiver triggers) {
  while (co_await triggers.recv()) {
  }
}

asio::awaitable<void> start_schedulers(std::vector<ClientSchedule>, orn::Duration,
                                       std::shared_ptr<corvel::RpcClient>) {
  co_return;
}

asio::awaitable<void> self_repair_loop(std::string, std::shared_ptr<SelfRepairJob>) { co_return; }

}  // namespace vantle
