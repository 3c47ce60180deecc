#include "svc/kessop/src/oapi.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "svc/kessop/src/actions.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/adsbr_write.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/events.h"
#include "svc/kessop/src/main.h"
#include "svc/kessop/src/params.h"
#include "svc/kessop/src/publisher.h"

namespace kessop {

namespace {

using Reply = orn::Result<std::optional<std::vector<uint8_t>>>;

constexpr std::string_view kClosed = "sending into a closed channel";

Reply empty_reply() { return std::optional<std::vector<uint8_t>>(); }

// The call's timeout and retry count: its own, else the service's defaults.
template <class P>
orn::Result<std::pair<orn::Duration, uint8_t>> limits_of(const P& p) {
  auto timeout = cell_value(TIMEOUT, "TIMEOUT");
  if (!timeout) return orn::fail(std::move(timeout.error()));
  return std::pair{p.timeout.value_or(**timeout), p.retries.value_or(RETRIES.load())};
}

Reply kill(std::span<const uint8_t> params) {
  auto p = unpack_params_oid(params);
  if (!p) return orn::fail(std::move(p.error()));
  auto actt = cell_value(ACTT, "ACTT");
  if (!actt) return orn::fail(std::move(actt.error()));
  if (auto r = (*actt)->kill(p->i); !r) return orn::fail(std::move(r.error()));
  return empty_reply();
}

Reply terminate(std::span<const uint8_t> params) {
  auto p = unpack_params_uuid(params);
  if (!p) return orn::fail(std::move(p.error()));
  auto actt = cell_value(ACTT, "ACTT");
  if (!actt) return orn::fail(std::move(actt.error()));
  if (auto r = (*actt)->terminate(p->u); !r) return orn::fail(std::move(r.error()));
  return empty_reply();
}

// Takes a registered action back out of the tracker after its queueing failed; the tracker's
// error, when it has one, is the caller's answer instead of `cause`.
Reply undo_register(const Actt& actt, const orn::OID& oid, const Uuid& uuid, orn::Error cause) {
  if (auto r = actt.remove(oid, uuid); !r) return orn::fail(std::move(r.error()));
  return orn::fail(std::move(cause));
}

corvel::RpcReply to_rpc_reply(Reply r) {
  if (!r) return tl::unexpected(std::move(r.error()).into_rpc_error());
  return std::move(*r);
}

orn::Error queue_broken() {
  return orn::Error(orn::ErrorKind::CoreError, "action queue broken: " + std::string(kClosed));
}

// An action with its place in its unit's queue: the accepted event first, then the action into
// its place, so that the worker cannot take the action up, and report on it, before its
// acceptance is queued. The caller's answer.
asio::awaitable<Reply> enter_queue(Action action, ActionQueue::Permit place,
                                   const StateSender& state_tx, const Actt& actt) {
  const orn::OID oid = action.i;
  const Uuid uuid = action.uuid;
  std::string topic = format_item_topic(oid.as_path());
  ActionEvent accepted;
  accepted.uuid = uuid.bytes;
  accepted.status = ACTION_ACCEPTED;
  auto payload = serialize(accepted);
  if (!payload) co_return undo_register(actt, oid, uuid, std::move(payload.error()));
  StateMessage item(topic, *payload);
  if (co_await state_tx.send(std::move(item)) != orn::rt::SendResult::Sent) {
    co_return undo_register(actt, oid, uuid,
                            orn::Error(orn::ErrorKind::IOError, std::string(kClosed)));
  }
  if (std::move(place).send(std::move(action)) != orn::rt::SendResult::Sent) {
    // "accepted" is out already: the action ends with a final event, as the worker would end a
    // failed one, so that no consumer is left with an action accepted for ever.
    ActionEvent failed;
    failed.uuid = uuid.bytes;
    failed.status = ACTION_FAILED;
    failed.err = orn::Value::string(queue_broken().display());
    failed.exitcode = 1;
    (void)co_await send_event(state_tx, topic, std::move(failed));
    co_return undo_register(actt, oid, uuid, queue_broken());
  }
  co_return empty_reply();
}

// An action with its place in its unit's queue, through ACTION_GATE: refused as the service is,
// with nothing published, once the stop has closed the gate.
asio::awaitable<Reply> admit(Action action, ActionQueue::Permit place, const StateSender& state_tx,
                             const Actt& actt) {
  auto hold = co_await ACTION_GATE.enter();
  if (!hold) co_return undo_register(actt, action.i, action.uuid, stopping_error());
  co_return co_await enter_queue(std::move(action), std::move(place), state_tx, actt);
}

// Seats the callers waiting for a place in the queue of the unit `oid`, in arrival order, and
// answers each; ends when none is left.
asio::awaitable<void> seat_waiting(orn::OID oid, UnitQueue unit, StateSender state_tx,
                                   const Actt* actt) {
  // Should the task go before its line is empty (its runtime stopping), the callers left are
  // forgotten, unanswered, and the line is free again for the next caller to start a task.
  struct Forget {
    WaitingLine& line;
    const Actt& actt;
    const orn::OID& oid;
    bool served = false;
    ~Forget() {
      if (served) return;
      while (auto left = line.take()) (void)actt.remove(oid, left->action.uuid);
    }
  } forget{*unit.line, *actt, oid};
  // What the waiting callers held is given back once they have been served.
  FreeMemoryAtOnce waited(co_await asio::this_coro::executor);
  while (auto next = unit.line->take()) {
    next->action.i = oid;
    auto place = co_await unit.queue.reserve();
    Reply r;
    if (place) {
      r = co_await admit(std::move(next->action), std::move(*place), state_tx, *actt);
    } else {
      // The stop closes every queue once it has closed the gate.
      r = undo_register(*actt, next->action.i, next->action.uuid,
                        ACTION_GATE.closed() ? stopping_error() : queue_broken());
    }
    co_await next->answer.send(to_rpc_reply(std::move(r)));
  }
  forget.served = true;
}

// None when the caller waits for a place in the unit's queue: it is answered through `later`
// once its action is in the queue.
asio::awaitable<std::optional<Reply>> action(std::span<const uint8_t> params,
                                             const StateSender& state_tx,
                                             corvel::LaterAnswer& later) {
  auto decoded = unpack_action(params);
  if (!decoded) co_return orn::fail(std::move(decoded.error()));
  auto queues = cell_value(ACTION_QUEUES, "ACTION_QUEUES");
  auto actt = cell_value(ACTT, "ACTT");
  if (!queues) co_return orn::fail(std::move(queues.error()));
  if (!actt) co_return orn::fail(std::move(actt.error()));
  const orn::OID& oid = decoded->i;
  auto unit = (*queues)->find(oid);
  if (unit == (*queues)->end()) {
    co_return orn::fail(orn::Error::not_found(std::string(oid.as_str()) + " has no action map"));
  }
  if (auto r = (*actt)->register_action(oid, decoded->uuid); !r) {
    co_return orn::fail(std::move(r.error()));
  }
  bool start = false;
  auto place = unit->second.line->place_or_join(unit->second.queue, *decoded, later, start);
  if (place) co_return co_await admit(std::move(*decoded), std::move(*place), state_tx, **actt);
  if (start) {
    orn::rt::spawn(co_await asio::this_coro::executor,
                   seat_waiting(unit->first, unit->second, state_tx, *actt));
  }
  co_return std::nullopt;
}

asio::awaitable<Reply> var_get(std::span<const uint8_t> params) {
  auto p = unpack_params_symbol_get(params);
  if (!p) co_return orn::fail(std::move(p.error()));
  auto limits = limits_of(*p);
  if (!limits) co_return orn::fail(std::move(limits.error()));
  const auto [timeout, retries] = *limits;
  const auto deadline = orn::Deadline::starting_now(timeout);
  orn::Result<orn::Value> last = orn::fail(orn::Error::timeout());
  // Unlike the writes, the deadline is tested before each attempt only: the last attempt's own
  // error stands even when the time ran out during it.
  for (unsigned attempt = 0; attempt <= retries; ++attempt) {
    auto left = deadline.remaining();
    if (!left) co_return orn::fail(std::move(left.error()));
    const auto attempt_deadline = orn::Deadline::starting_now(*left);
    auto handle = co_await get_handles(p->i);
    if (!handle) {
      last = orn::fail(std::move(handle.error()));
      continue;
    }
    if (auto l = attempt_deadline.remaining(); !l) {
      last = orn::fail(std::move(l.error()));
      continue;
    }
    last = co_await read_symbol(*handle);
    if (last) break;
  }
  if (!last) co_return orn::fail(std::move(last.error()));
  orn::msgpack::Buffer out;
  out.reserve(128);
  last->write_msgpack(out);
  co_return std::optional<std::vector<uint8_t>>(std::move(out));
}

asio::awaitable<Reply> var_set(std::span<const uint8_t> params) {
  auto p = unpack_params_symbol_set(params);
  if (!p) co_return orn::fail(std::move(p.error()));
  auto limits = limits_of(*p);
  if (!limits) co_return orn::fail(std::move(limits.error()));
  const auto [timeout, retries] = *limits;
  auto r = co_await set_symbol(p->i, p->value, timeout, p->verify, retries);
  if (!r) co_return orn::fail(std::move(r.error()));
  co_return empty_reply();
}

asio::awaitable<Reply> var_set_bulk(std::span<const uint8_t> params) {
  auto p = unpack_params_symbol_set_bulk(params);
  if (!p) co_return orn::fail(std::move(p.error()));
  auto limits = limits_of(*p);
  if (!limits) co_return orn::fail(std::move(limits.error()));
  const auto [timeout, retries] = *limits;
  auto failed = co_await set_symbols(p->i, p->values, timeout, p->verify, retries);
  if (!failed) co_return orn::fail(std::move(failed.error()));
  orn::msgpack::Buffer out;
  if (failed->empty()) {
    orn::msgpack::write_map_header(out, 0);
  } else {
    orn::msgpack::write_map_header(out, 1);
    orn::msgpack::write_str(out, "failed");
    orn::msgpack::write_array_header(out, failed->size());
    for (const auto& name : *failed) orn::msgpack::write_str(out, name);
  }
  co_return std::optional<std::vector<uint8_t>>(std::move(out));
}

}  // namespace

asio::awaitable<std::optional<corvel::RpcReply>> handle_oapi_call(
    const ControllerHandlers& handlers, std::string_view method, corvel::RpcEvent request,
    corvel::LaterAnswer& later) {
  const std::span<const uint8_t> params = request.payload();
  const StateSender& state_tx = handlers.state_tx;
  if (params.empty()) {
    co_return tl::unexpected(
        orn::RpcError{orn::error_code(orn::ErrorKind::InvalidParameter), std::nullopt});
  }
  Reply r;
  if (method == "kill") {
    r = kill(params);
  } else if (method == "terminate") {
    r = terminate(params);
  } else if (method == "action") {
    auto now = co_await action(params, state_tx, later);
    if (!now) co_return std::nullopt;
    r = std::move(*now);
  } else if (method == "var.get") {
    r = co_await var_get(params);
  } else if (method == "var.set") {
    r = co_await var_set(params);
  } else if (method == "var.set_bulk") {
    r = co_await var_set_bulk(params);
  } else {
    co_return tl::unexpected(
        orn::RpcError{orn::error_code(orn::ErrorKind::MethodNotFound), std::nullopt});
  }
  co_return to_rpc_reply(std::move(r));
}

}  // namespace kessop
