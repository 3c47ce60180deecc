#include "svc/kessop/src/main.h"

#include "orn-common/log.h"
#include "orn-sdk/bus.h"
#include "orn-sdk/bus_log.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/user.h"
#include "svc/kessop/src/ams.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/oapi.h"

namespace kessop {

namespace {

using orn::Result;

// Hooks of the start-up for the work of other units, each at its place in controller_main. No
// unit serves them yet: each does nothing and the start goes on.

// React-to-fail mode: with `fail_mode`, marks every mapped item as failed and ends the start
// (true).
asio::awaitable<Result<bool>> run_react_to_fail(const orn::Initial&, Config&) { co_return false; }

// The symbol scan: creates the symbol handles, fills the handle slots of the pull list and the
// action map, and publishes the failed marks of the items whose symbols are missing.
asio::awaitable<Result<void>> scan_symbols(Config&, corvel::LockedBusClient&) {
  co_return Result<void>{};
}

// The background tasks: the action tracker, the state publisher (the one receiver of the state
// queue), the first ping, the puller, the action queues and the pinger.
asio::awaitable<Result<void>> start_tasks(Config&, StateSender, StateReceiver,
                                          std::shared_ptr<corvel::LockedBusClient>) {
  co_return Result<void>{};
}

// After the terminating report: releases the symbol handles and says "ADS disconnected".
asio::awaitable<Result<void>> release_on_stop() { co_return Result<void>{}; }

}  // namespace

orn::ServiceInfo controller_service_info() {
  orn::ServiceInfo info{std::string(kDescription)};
  info.add_method(
      orn::ServiceMethod("var.get").required("i").optional("timeout").optional("retries"));
  info.add_method(orn::ServiceMethod("var.set")
                      .required("i")
                      .required("value")
                      .optional("timeout")
                      .optional("verify")
                      .optional("retries"));
  info.add_method(orn::ServiceMethod("var.set_bulk")
                      .required("i")
                      .required("values")
                      .optional("timeout")
                      .optional("verify")
                      .optional("retries"));
  return info;
}

asio::awaitable<corvel::RpcReply> ControllerHandlers::handle_call(corvel::RpcEvent request) {
  if (!orn::SERVICE_ACTIVE.load()) co_return tl::unexpected(orn::not_ready_error());
  const auto method = request.method_text();
  if (!method) {
    co_return tl::unexpected(orn::RpcError{orn::error_code(orn::ErrorKind::BusData), std::nullopt});
  }
  if (is_oapi_method(*method)) {
    const std::string_view name = *method;
    co_return co_await handle_oapi_call(*this, name, std::move(request));
  }
  co_return orn::handle_default_rpc(*method, info);
}

asio::awaitable<void> ControllerHandlers::handle_notification(corvel::RpcEvent) { co_return; }

asio::awaitable<void> ControllerHandlers::handle_frame(corvel::FramePtr) { co_return; }

asio::awaitable<Result<void>> controller_main(orn::Initial initial) {
  // The default timeout of the bridge calls, the pull pass and the methods.
  auto timeout = orn::default_timeout(initial);
  if (!timeout) co_return orn::fail(std::move(timeout.error()));
  if (auto r = set_once(TIMEOUT, *timeout, "TIMEOUT"); !r) co_return r;

  // The configuration, taken out of the payload.
  if (!initial.config) co_return orn::fail(orn::Error::invalid_data("config not specified"));
  orn::Value section = std::move(*initial.config);
  initial.config.reset();
  auto decoded = deserialize_config(std::move(section));
  if (!decoded) co_return orn::fail(decoded.error().into_error());
  Config cfg = std::move(*decoded);
  // Settings that decode but cannot run are refused before any queue or ticker exists.
  if (auto r = check_config(cfg); !r) co_return r;

  CHECK_READY.store(cfg.ads.check_ready);

  // React-to-fail mode ends the start here.
  auto rtf = co_await run_react_to_fail(initial, cfg);
  if (!rtf) co_return orn::fail(std::move(rtf.error()));
  if (*rtf) co_return Result<void>{};

  // The PLC's address and the bridge service every ADS operation goes to.
  auto netid = parse_ams_netid(cfg.ads.ams_netid);
  if (!netid) co_return orn::fail(std::move(netid.error()));
  if (auto r = set_once(DEVICE_ADDR, AmsAddr{*netid, cfg.ads.ams_port}, "DEVICE_ADDR"); !r) {
    co_return r;
  }
  if (auto r = set_once(BRIDGE_ID, cfg.ads.bridge_svc, "BRIDGE_ID"); !r) co_return r;
  BULK_ALLOW.store(cfg.ads.bulk_allow);

  // The state queue; the body keeps a sender until it returns.
  auto [state_tx, state_rx] = StateQueue::open(static_cast<size_t>(cfg.queue_size));
  orn::ServiceInfo info = controller_service_info();

  // The bus and the RPC layer; requests are refused until the service reports ready.
  auto rpc = co_await orn::init_rpc(
      initial, std::make_shared<ControllerHandlers>(std::move(info), state_tx));
  if (!rpc) co_return orn::fail(std::move(rpc.error()));
  if (auto r = set_once(RPC, *rpc, "RPC"); !r) co_return r;
  std::shared_ptr<corvel::LockedBusClient> bus = (*rpc)->client();

  if (auto r = orn::switch_user(initial); !r) co_return r;
  const auto ex = co_await asio::this_coro::executor;
  if (auto r = orn::init_logs(ex, initial, bus); !r) co_return r;
  orn::spawn_signal_handlers(ex);

  if (auto r = co_await scan_symbols(cfg, *bus); !r) co_return r;

  // The settings of the reads, writes and the critical stop, before any task reads them.
  ACTIONS_VERIFY.store(cfg.actions_verify);
  RETRIES.store(cfg.retries.value_or(0));
  if (auto r = set_once(VERIFY_DELAY, cfg.verify_delay, "VERIFY_DELAY"); !r) co_return r;
  RESTART_BRIDGE_ON_PANIC.store(cfg.restart_bridge_on_panic);

  if (auto r = co_await start_tasks(cfg, state_tx, std::move(state_rx), bus); !r) co_return r;

  if (auto r = co_await orn::mark_ready(*bus); !r) co_return r;
  orn::log::get("orn_kessop").info("{} started ({})", kDescription, initial.id);
  co_await orn::block_until_stopped(bus->connected_flag());
  if (auto r = co_await orn::mark_terminating(*bus); !r) co_return r;

  if (auto r = co_await release_on_stop(); !r) co_return r;
  co_return Result<void>{};
}

}  // namespace kessop
