/*
 * Answers RPC calls in a process that collects nothing of its own. The RPC cell must be filled
 * before run_standalone takes its client from there. Calls are refused until the service is marked
 * active; after that process_dir is matched first and other names go to the SDK defaults.
 */
#include "vantle/standalone/standalone.h"

#include "orn-common/log.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/user.h"
#include "vantle/cells.h"
#include "vantle/process.h"
#include "vantle/service.h"

namespace vantle {

asio::awaitable<corvel::RpcReply> StandaloneHandlers::handle_call(corvel::RpcEvent request) {
  if (!orn::SERVICE_ACTIVE.load()) co_return tl::unexpected(orn::not_ready_error());
  const auto method = request.method_text();
  if (!method) {
    co_return tl::unexpected(orn::RpcError{orn::error_code(orn::ErrorKind::BusData), std::nullopt});
  }
  // Names are compared exactly, so a different case or a trailing space falls through to the
  // defaults.
  if (*method == "process_dir") co_return co_await process_local_dir(request.payload());
  co_return orn::handle_default_rpc(*method, info_);
}

asio::awaitable<void> StandaloneHandlers::handle_frame(corvel::FramePtr) { co_return; }

std::shared_ptr<StandaloneHandlers> standalone_service_info() {
  orn::ServiceInfo info(std::string(kServiceDescription) + " [standalone]");
  process_dir_method_info(info);
  return std::make_shared<StandaloneHandlers>(std::move(info));
}

asio::awaitable<orn::Result<void>> run_standalone(const orn::Initial& initial) {
  const RpcPtr* rpc = RPC.get();
  if (rpc == nullptr) co_return orn::fail(orn::ErrorKind::CoreError, "RPC is not set");
  // Switching the user comes before mark_ready, so a failed switch ends the run without reporting
  // ready.
  if (auto r = orn::switch_user(initial); !r) co_return r;
  auto bus = (*rpc)->client();
  if (auto r = co_await orn::mark_ready(*bus); !r) co_return r;
  orn::log::get("orn_vantle::standalone")
      .info("{} [standalone] started ({})", kServiceDescription, initial.id);
  co_await orn::block_until_stopped(bus->connected_flag());
  co_return co_await orn::mark_terminating(*bus);
}

}  // namespace vantle
