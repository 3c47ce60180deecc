#include "svc/kessop/src/main.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/bus.h"
#include "orn-sdk/bus_log.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/user.h"
#include "svc/kessop/src/actions.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/adsbr_write.h"
#include "svc/kessop/src/ams.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/critical.h"
#include "svc/kessop/src/oapi.h"
#include "svc/kessop/src/publisher.h"
#include "svc/kessop/src/scan.h"

namespace kessop {

namespace {

using orn::Result;

// Every failed step after the scan gives the symbol handles back before it ends the body: a
// handle the PLC keeps for a process that is gone is never released.
asio::awaitable<Result<void>> released(orn::Error e, orn::Duration within) {
  co_await release_handles_at_stop(within);
  co_return orn::fail(std::move(e));
}

// How long the last release may wait for a slow bridge: most of the shutdown timeout, after which
// the node kills the process, leaving time for the rest of the stop; never less than one call's
// timeout.
orn::Duration release_bound(const orn::Initial& initial, orn::Duration timeout) {
  auto shutdown = orn::shutdown_timeout(initial);
  if (!shutdown) return timeout;
  const auto most =
      std::chrono::duration_cast<std::chrono::nanoseconds>(shutdown->to_chrono() * 4 / 5);
  return std::max(timeout, orn::Duration::from_chrono(most));
}

// The stop's time, counted from the moment the service is told to stop: `whole` is the release's
// bound, after which the node is about to kill the process. The actions' part of the stop takes at
// most half of it, each step no more than its own bound, so that the release keeps the rest: at
// least the bridge calls' timeout when the whole allows it, else at least the other half.
struct StopBudget {
  orn::rt::Clock::time_point start;
  orn::rt::Duration whole;
  orn::rt::Duration call_timeout;

  orn::rt::Duration left_until(orn::rt::Clock::time_point end) const {
    return std::max(end - orn::rt::Clock::now(), orn::rt::Duration::zero());
  }
  // What an action step with the bound `own` may wait.
  orn::rt::Duration for_actions(orn::rt::Duration own) const {
    return std::min(own, left_until(start + whole / 2));
  }
  // The last events, once the release is done: what is left of the whole, yet a moment at least.
  orn::rt::Duration for_last_events(orn::rt::Duration own) const {
    return std::min(own, std::max(left_until(start + whole),
                                  orn::rt::Duration(std::chrono::milliseconds(100))));
  }
  orn::Duration for_release() const {
    const auto least = std::min(call_timeout, whole / 2);
    return orn::Duration::from_chrono(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(left_until(start + whole), least)));
  }
};

// The tasks and the first ping, after the cells of the reads and writes are set, in their start
// order: the action tracker, the state publisher before anything can queue a state, the first
// ping, the puller, the action queues, the pinger last.
asio::awaitable<Result<void>> start_tasks(const orn::Initial& initial, Config& cfg,
                                          std::span<const orn::OID> failed,
                                          const SharedPayload& failed_mark, StateSender state_tx,
                                          StateReceiver state_rx,
                                          std::shared_ptr<corvel::RpcClient> rpc) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<corvel::LockedBusClient> bus = rpc->client();
  if (auto r = init_action_tracker(cfg.action_map); !r) co_return r;
  // The pulled items whose symbol got no handle.
  if (auto r = co_await publish_failed_marks(*bus, failed, failed_mark); !r) co_return r;
  orn::rt::spawn(ex, state_publisher(bus, std::move(state_rx)));
  if (auto r = co_await ads_ping(); !r) co_return orn::fail(std::move(r.error()));
  if (!cfg.pull.empty() && cfg.pull_interval) {
    auto startup = orn::startup_timeout(initial);
    if (!startup) co_return orn::fail(std::move(startup.error()));
    // The list goes to the puller: nothing else reads it from here on.
    orn::rt::spawn(ex,
                   start_puller_task(pulled_with_handles(std::move(cfg.pull)), *cfg.pull_interval,
                                     cfg.pull_cache_sec, *startup, std::move(rpc), state_tx));
  }
  if (auto r = start_action_queues(ex, cfg.action_map, cfg.action_queue_size, state_tx); !r) {
    co_return r;
  }
  orn::rt::spawn(ex, run_pinger(cfg.ping_interval, *TIMEOUT.get()));
  co_return Result<void>{};
}

}  // namespace

StateMessage::StateMessage(std::string_view topic, std::span<const uint8_t> payload)
    : bytes_(std::make_unique_for_overwrite<uint8_t[]>(topic.size() + payload.size())),
      topic_size_(static_cast<uint32_t>(topic.size())),
      payload_size_(static_cast<uint32_t>(payload.size())) {
  if (!topic.empty()) std::memcpy(bytes_.get(), topic.data(), topic.size());
  if (!payload.empty()) std::memcpy(bytes_.get() + topic.size(), payload.data(), payload.size());
}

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
  co_return co_await corvel::answer_here(*this, std::move(request));
}

asio::awaitable<std::optional<corvel::RpcReply>> ControllerHandlers::handle_request(
    corvel::RpcEvent request, corvel::LaterAnswer& later) {
  if (!orn::SERVICE_ACTIVE.load()) co_return tl::unexpected(orn::not_ready_error());
  const auto method = request.method_text();
  if (!method) {
    co_return tl::unexpected(orn::RpcError{orn::error_code(orn::ErrorKind::BusData), std::nullopt});
  }
  if (is_oapi_method(*method)) {
    const std::string_view name = *method;
    co_return co_await handle_oapi_call(*this, name, std::move(request), later);
  }
  co_return orn::handle_default_rpc(*method, info);
}

asio::awaitable<void> ControllerHandlers::handle_notification(corvel::RpcEvent) { co_return; }

asio::awaitable<void> ControllerHandlers::handle_frame(corvel::FramePtr frame) {
  if (frame->topic() != orn::kStatusTopic) co_return;
  if (auto why = bridge_start_reported(frame->sender(), frame->payload())) {
    // A task of its own: while it waits for the requests under way, the frames behind it (and with
    // them the replies to those requests) go on.
    orn::rt::spawn(co_await asio::this_coro::executor, bridge_started(std::move(*why)));
  }
}

asio::awaitable<Result<void>> controller_main(orn::Initial initial) {
  free_memory_at_once(true);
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
  if (ping_period(cfg.ping_interval, *timeout).is_zero()) {
    co_return orn::fail(orn::Error::invalid_data(
        "ping_interval must be set when the default timeout is too short to halve (the period "
        "of the pinger)"));
  }

  CHECK_READY.store(cfg.ads.check_ready);

  // The failed mark, encoded once for every item the start marks.
  auto failed_mark = failed_state_payload();
  if (!failed_mark) co_return orn::fail(std::move(failed_mark.error()));

  // React-to-fail mode only marks the pulled items and ends the start here.
  if (initial.fail_mode) co_return co_await mark_all_failed(initial, cfg, *failed_mark);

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

  // Before the first handle is made: a restart of the bridge from then on is noticed.
  if (auto r = co_await watch_bridge_status(*bus); !r) co_return r;
  auto failed = co_await scan_symbols(cfg);
  if (!failed) co_return orn::fail(std::move(failed.error()));
  const orn::Duration bound = release_bound(initial, *timeout);

  // The settings of the reads, writes and the critical stop, before any task reads them.
  ACTIONS_VERIFY.store(cfg.actions_verify);
  RETRIES.store(cfg.retries.value_or(0));
  if (auto r = set_once(VERIFY_DELAY, cfg.verify_delay, "VERIFY_DELAY"); !r) {
    co_return co_await released(std::move(r.error()), bound);
  }
  RESTART_BRIDGE_ON_PANIC.store(cfg.restart_bridge_on_panic);

  // The puller's first pass ends the start-up's way of freeing memory; without a puller, here.
  const bool pulling = !cfg.pull.empty() && cfg.pull_interval.has_value();
  if (auto r = co_await start_tasks(initial, cfg, *failed, *failed_mark, state_tx,
                                    std::move(state_rx), *rpc);
      !r) {
    co_return co_await released(std::move(r.error()), bound);
  }
  if (!pulling) free_memory_at_once(false);

  if (auto r = co_await orn::mark_ready(*bus); !r) {
    co_return co_await released(std::move(r.error()), bound);
  }
  orn::log::get("orn_kessop").info("{} started ({})", kDescription, initial.id);
  co_await orn::block_until_stopped(bus->connected_flag());
  const auto action_bound = timeout->to_chrono();
  const StopBudget stop{orn::rt::Clock::now(), bound.to_chrono(), action_bound};
  // No action is taken in from here on. Every accepted one is announced before "terminating" goes
  // out, and gets its final event before the handles go back: the running ones once their write
  // ends (a write and its read-back, each within the default timeout), the queued ones cancelled.
  co_await close_action_admission(stop.for_actions(action_bound));
  (void)co_await flush_states(state_tx, stop.for_actions(action_bound));
  auto terminating = co_await orn::mark_terminating(*bus);
  const bool actions_ended = co_await end_actions(stop.for_actions(2 * action_bound));
  (void)co_await flush_states(state_tx, stop.for_actions(action_bound));
  if (!terminating) {
    co_return co_await released(std::move(terminating.error()), stop.for_release());
  }

  co_await disconnect_plc(stop.for_release());
  // Actions still running when their part of the stop ran out have gone on meanwhile: the log says
  // whether they ended, and the final events of those that did go out before the process ends.
  if (!actions_ended && co_await actions_left_at_end(orn::rt::Clock::now() - stop.start)) {
    (void)co_await flush_states(state_tx, stop.for_last_events(action_bound));
  }
  // A stop that a critical failure made is not a success: the delayed exit ends the process with
  // code 1 after the panic delay, and the body waits for it.
  while (orn::panic_armed()) co_await orn::rt::sleep(std::chrono::seconds(1));
  co_return Result<void>{};
}

}  // namespace kessop
