/*
 * Brings the service up in one coroutine, where the type held by the decoded configuration picks
 * the handlers before the bus connection and the mode's body after it. Each fallible step returns
 * its error at once, so a mode runs only when name, timeout, RPC and logging are all in place.
 */
#include "vantle/service.h"

#include "orn-sdk/bus.h"
#include "orn-sdk/bus_log.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/cells.h"
#include "vantle/collector/collector.h"
#include "vantle/config.h"
#include "vantle/replicator/launch.h"
#include "vantle/replicator/state.h"
#include "vantle/standalone/standalone.h"

namespace vantle {

asio::awaitable<orn::Result<void>> run_service(orn::Initial initial) {
  auto cfg = deserialize_cfg(initial.config);
  if (!cfg) co_return orn::fail(std::move(cfg.error()));
  if (auto r = set_system_name(initial.system_name); !r) co_return r;
  auto timeout = orn::default_timeout(initial);
  if (!timeout) co_return orn::fail(std::move(timeout.error()));
  if (auto r = set_timeout(*timeout); !r) co_return r;

  // Both point into cfg, which lives in the coroutine frame until the mode returns; at most one is
  // non-null, and two nulls mean standalone.
  auto* collector = std::get_if<CollectorConfig>(&*cfg);
  auto* replicator = std::get_if<ReplicatorConfig>(&*cfg);
  std::shared_ptr<corvel::RpcHandlers> handlers;
  if (collector != nullptr) {
    handlers = collector_service_info();
  } else if (replicator != nullptr) {
    handlers = replicator_handlers();
  } else {
    handlers = standalone_service_info();
  }
  auto rpc = co_await orn::init_rpc(initial, std::move(handlers));
  if (!rpc) co_return orn::fail(std::move(rpc.error()));
  if (auto r = set_rpc(*rpc); !r) co_return r;
  const auto ex = co_await asio::this_coro::executor;
  // Logging takes the bus client, so it can't start before init_rpc has succeeded.
  if (auto r = orn::init_logs(ex, initial, (*rpc)->client()); !r) co_return r;
  orn::spawn_signal_handlers(ex);
  if (collector != nullptr) co_return co_await run_collector(std::move(*collector), initial);
  if (replicator != nullptr) co_return co_await launch_replicator(std::move(*replicator), initial);
  co_return co_await run_standalone(initial);
}

}  // namespace vantle
