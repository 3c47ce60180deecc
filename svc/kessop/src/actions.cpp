#include "svc/kessop/src/actions.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "orn-common/log.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/time_value.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/adsbr_write.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/convert.h"
#include "svc/kessop/src/events.h"
#include "svc/kessop/src/transform.h"

namespace kessop {

asio::awaitable<orn::Result<void>> send_event(const StateSender& state_tx, const std::string& topic,
                                              ActionEvent event) {
  auto payload = serialize(event);
  if (!payload) co_return orn::fail(std::move(payload.error()));
  StateMessage item(topic, *payload);
  if (co_await state_tx.send(std::move(item)) != orn::rt::SendResult::Sent) {
    co_return orn::fail(orn::ErrorKind::IOError, "sending into a closed channel");
  }
  co_return orn::Result<void>();
}

namespace {

ActionEvent event_of(const Action& action, uint8_t status) {
  ActionEvent e;
  e.uuid = action.uuid.bytes;
  e.status = status;
  return e;
}

// The value that reaches the symbol: the action's value as it came, or, through a transform
// chain, the chain's result as F64.
orn::Result<orn::Value> value_to_write(const Action& action, const ActionMap& entry,
                                       orn::Value value) {
  if (entry.transform.empty()) return value;
  auto x = value_to_f64(std::move(value));
  if (!x) return orn::fail(std::move(x.error()));
  auto y = apply_transforms(entry.transform, action.i, *x);
  if (!y) return orn::fail(std::move(y.error()));
  return orn::Value::f64(*y);
}

// The write of one action and what it needs first: the handle, the value through the unit's
// transform chain, and time left. `symbol` is the unit's entry, renewed in place when its handle
// is gone.
asio::awaitable<orn::Result<void>> execute(const Action& action, const ActionMap& entry,
                                           SharedSymbol& symbol, orn::Value value) {
  const bool verify = ACTIONS_VERIFY.load();
  const uint8_t retries = RETRIES.load();
  if (!symbol) {
    co_return orn::fail(orn::ErrorKind::FunctionFailed, "ADS handle for value not created");
  }
  auto to_write = value_to_write(action, entry, std::move(value));
  if (!to_write) co_return orn::fail(std::move(to_write.error()));
  // The action's own time limit counts from its decoding: time spent waiting in the queue is
  // spent.
  auto budget = action.deadline().remaining();
  if (!budget) co_return orn::fail(std::move(budget.error()));
  co_return co_await write_symbol_with_retries(symbol, std::move(*to_write), *budget, verify,
                                               retries);
}

// One action from the queue to its final event; cancelled when `stopping`. An error (tracker,
// encoding, closed state queue) ends it without further events.
asio::awaitable<orn::Result<void>> run_action(Action action, const ActionMap& entry,
                                              SharedSymbol& symbol, const StateSender& state_tx,
                                              bool stopping) {
  auto actt = cell_value(ACTT, "ACTT");
  if (!actt) co_return orn::fail(std::move(actt.error()));
  const std::string topic = format_item_topic(action.i.as_path());
  auto active = (*actt)->remove(action.i, action.uuid);
  if (!active) co_return orn::fail(std::move(active.error()));
  if (!*active || stopping) {
    // Cancelled while it waited, or by the stop: nothing is written.
    ActionEvent cancelled = event_of(action, ACTION_CANCELED);
    co_return co_await send_event(state_tx, topic, std::move(cancelled));
  }
  ActionEvent running = event_of(action, ACTION_RUNNING);
  if (auto r = co_await send_event(state_tx, topic, std::move(running)); !r) co_return r;

  auto params = std::move(action.params);
  auto* unit = params ? std::get_if<UnitParams>(&*params) : nullptr;
  ActionEvent final_event = event_of(action, ACTION_FAILED);
  if (!unit) {
    final_event.err = orn::Value::string("invalid action payload");
    final_event.exitcode = -1;
  } else if (auto written = co_await execute(action, entry, symbol, std::move(unit->value));
             written) {
    final_event.status = ACTION_COMPLETED;
    final_event.exitcode = 0;
  } else {
    final_event.err = orn::Value::string(written.error().display());
    final_event.exitcode = 1;
  }
  co_return co_await send_event(state_tx, topic, std::move(final_event));
}

}  // namespace

orn::Error stopping_error() { return {orn::ErrorKind::NotReady, "service is not ready"}; }

asio::awaitable<std::optional<orn::rt::SharedMutex::Guard>> ActionGate::enter() {
  if (closed_.load()) co_return std::nullopt;
  auto hold = co_await mu_.lock_shared();
  if (closed_.load()) co_return std::nullopt;
  co_return hold;
}

asio::awaitable<void> ActionGate::close(orn::rt::Duration limit) {
  auto alone = co_await orn::rt::with_timeout(limit, mu_.lock());
  closed_ = true;
  if (alone) co_return;
  orn::log::get("orn_kessop::actions")
      .warn(
          "actions still being admitted {} into the stop (the state queue has no room): no new "
          "one is admitted",
          orn::format_duration(std::chrono::nanoseconds(limit)));
}

asio::awaitable<bool> ActionGate::workers_ended(orn::rt::Duration limit) {
  workers_tx_ = Token();
  // Nothing is ever sent: the wait ends when the last token goes.
  auto ended = co_await workers_rx_.recv_until(orn::rt::Clock::now() + limit);
  co_return ended.has_value();
}

asio::awaitable<void> close_action_admission(orn::rt::Duration limit) {
  co_await ACTION_GATE.close(limit);
  if (const ActionQueues* queues = ACTION_QUEUES.get()) {
    for (const auto& [oid, unit] : *queues) unit.queue.close();
  }
}

asio::awaitable<bool> end_actions(orn::rt::Duration limit) {
  const auto deadline = orn::rt::Clock::now() + limit;
  const bool ended = co_await ACTION_GATE.workers_ended(limit);
  if (const ActionQueues* queues = ACTION_QUEUES.get()) {
    for (const auto& [oid, unit] : *queues) {
      while (!unit.line->idle() && orn::rt::Clock::now() < deadline) {
        co_await orn::rt::sleep(std::chrono::milliseconds(10));
      }
    }
  }
  if (ended) co_return true;
  // What becomes of them is known only at the end of the stop (actions_left_at_end).
  orn::log::get("orn_kessop::actions")
      .warn("actions still running {} into the stop: the stop goes on while they end",
            orn::format_duration(std::chrono::nanoseconds(limit)));
  co_return false;
}

asio::awaitable<bool> actions_left_at_end(orn::rt::Duration into) {
  const bool ended = co_await ACTION_GATE.workers_ended(orn::rt::Duration::zero());
  auto& log = orn::log::get("orn_kessop::actions");
  const std::string when = orn::format_duration(std::chrono::nanoseconds(into));
  if (ended) {
    log.info(
        "the actions still running late in the stop ended within it ({} in), each with its final "
        "event",
        when);
  } else {
    log.error(
        "actions still running at the end of the stop ({} in): they end with the process, without "
        "a final event",
        when);
  }
  co_return ended;
}

asio::awaitable<void> action_queue_worker(ActionQueue::Receiver rx,
                                          std::shared_ptr<const ActionMap> entry,
                                          StateSender state_tx,
                                          [[maybe_unused]] ActionGate::Token running) {
  // The unit's symbol entry as start-up made it, replaced by a new one whenever its handle is
  // gone. A unit whose symbol got no entry at start-up keeps none.
  SharedSymbol symbol = entry->handle;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    auto r = co_await run_action(std::move(*next), *entry, symbol, state_tx, ACTION_GATE.closed());
    if (!r) orn::log::get("orn_kessop::actions").error("action error: {}", r.error().display());
  }
}

std::optional<ActionQueue::Permit> WaitingLine::place_or_join(const ActionQueue::Sender& queue,
                                                              Action& action,
                                                              corvel::LaterAnswer& answer,
                                                              bool& start) {
  std::lock_guard g(mu_);
  start = false;
  // While a task seats the line, a free place is the next waiting caller's.
  if (!seating_) {
    if (auto place = queue.try_reserve()) return place;
  }
  callers_.push_back(WaitingAction{std::move(action), std::move(answer)});
  // The unit is the line's own: the caller's copy of its OID would be a small block per caller.
  callers_.back().action.i = orn::OID();
  start = !std::exchange(seating_, true);
  return std::nullopt;
}

std::optional<WaitingAction> WaitingLine::take() {
  std::lock_guard g(mu_);
  if (head_ == callers_.size()) {
    seating_ = false;
    head_ = 0;
    if (callers_.capacity() > kKept) {
      std::vector<WaitingAction>().swap(callers_);
    } else {
      callers_.clear();
    }
    return std::nullopt;
  }
  std::optional<WaitingAction> next(std::move(callers_[head_]));
  ++head_;
  // The served ones go once they are half the array, so a line that never empties stays bounded.
  if (head_ >= kKept && head_ * 2 >= callers_.size()) {
    callers_.erase(callers_.begin(), callers_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return next;
}

bool WaitingLine::idle() {
  std::lock_guard g(mu_);
  return !seating_;
}

orn::Result<void> init_action_tracker(const ActionMapTable& action_map) {
  std::vector<orn::OID> oids;
  oids.reserve(action_map.size());
  for (const auto& [oid, _] : action_map) oids.push_back(oid);
  if (!ACTT.emplace(std::span<const orn::OID>(oids))) {
    return orn::fail(orn::ErrorKind::CoreError, "Unable to set ACTT");
  }
  return {};
}

orn::Result<void> start_action_queues(const asio::any_io_executor& ex,
                                      const ActionMapTable& action_map, size_t queue_size,
                                      const StateSender& state_tx) {
  ActionQueues queues;
  for (const auto& [oid, map] : action_map) {
    auto [tx, rx] = ActionQueue::open(queue_size);
    orn::log::get("orn_kessop").debug("starting action queue for {}", oid.as_str());
    orn::rt::spawn(ex, action_queue_worker(std::move(rx), std::make_shared<const ActionMap>(map),
                                           state_tx, ACTION_GATE.worker_token()));
    queues.emplace(oid, UnitQueue{std::move(tx), std::make_shared<WaitingLine>()});
  }
  return set_once(ACTION_QUEUES, std::move(queues), "ACTION_QUEUES");
}

}  // namespace kessop
