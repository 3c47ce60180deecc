// Unit actions: the action tracker and the per-unit action queues, and the worker that drains
// one unit's queue. An accepted action waits in its unit's bounded queue; the unit's worker takes
// the actions one by one in queue order, writes each value (through the unit's transform chain)
// to the unit's PLC symbol, verified when configured, and reports every step as an action event
// on "ACT/<kind>/<path>" through the state queue. A worker never publishes a raw state: the unit's
// state reaches the node through the pull pass when its symbol is also pulled.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "orn-common/once_cell.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/sync.h"
#include "svc/kessop/src/actt.h"
#include "svc/kessop/src/events.h"
#include "svc/kessop/src/main.h"
#include "svc/kessop/src/maps.h"
#include "svc/kessop/src/params.h"

namespace kessop {

// One unit's queue of accepted actions.
using ActionQueue = orn::rt::Channel<Action>;

// An `action` caller that waits for a place in its unit's queue: the decoded action (its unit's
// OID left empty: it is the line's) and the caller's answer, to be given once the action is in
// the queue (or its queue broke).
struct WaitingAction {
  Action action;
  corvel::LaterAnswer answer;
};

// The callers waiting for a place in one unit's queue, in arrival order. They wait as records in
// one array, not as suspended tasks: however many a surge brings, what they held goes back as one
// block once they are served. While any wait, one task seats them in turn (see action), and later
// callers line up behind them. Safe from any thread.
class WaitingLine {
 public:
  // A place in `queue` when nobody waits and one is free. Otherwise `action` and `answer` are
  // moved into the line, and `start` set when no task seats the line yet: the caller starts it.
  std::optional<ActionQueue::Permit> place_or_join(const ActionQueue::Sender& queue, Action& action,
                                                   corvel::LaterAnswer& answer, bool& start);
  // The next caller, out of the line; none when nobody is left, after which the seating task
  // ends (the next caller to join starts another).
  std::optional<WaitingAction> take();
  // No task seats the line: every caller who waited in it has been answered.
  bool idle();

 private:
  // Small lines keep their array between surges; a larger one is given back once empty.
  static constexpr size_t kKept = 64;
  std::mutex mu_;
  std::vector<WaitingAction> callers_;  // the waiting ones from head_ on; under mu_
  size_t head_ = 0;                     // under mu_
  bool seating_ = false;                // a task seats the line; under mu_
};

// One unit's queue and the callers waiting for a place in it.
struct UnitQueue {
  ActionQueue::Sender queue;
  std::shared_ptr<WaitingLine> line;
};
// Every unit's queue, by unit.
using ActionQueues = std::unordered_map<orn::OID, UnitQueue>;

// The admission of actions into their units' queues, and the workers, as the stop sees them. An
// admission holds the gate from the moment its place in its unit's queue is sure until its
// accepted event (2) and the action itself are queued. The stop closes the gate once the
// admissions under way are through: every accepted event is then queued before the stop reports
// "terminating", and none after. Callers that come later, or still wait for room, are refused as
// the service is (NotReady "service is not ready") and publish nothing. Each worker holds a token
// while it runs, so that the stop can wait for the last one to end.
class ActionGate {
 public:
  using Token = orn::rt::Channel<bool>::Sender;

  ActionGate() { std::tie(workers_tx_, workers_rx_) = orn::rt::Channel<bool>::open(1); }

  // An admission's hold on the gate; none once the gate is closed.
  asio::awaitable<std::optional<orn::rt::SharedMutex::Guard>> enter();
  bool closed() const { return closed_.load(); }
  // Waits until no admission is under way, at most `limit`, then closes the gate for good. An
  // admission still under way then (waiting for room in a full state queue) is left to end on its
  // own; the wait is logged.
  asio::awaitable<void> close(orn::rt::Duration limit);

  // A worker's token, taken before it starts and dropped as it ends.
  Token worker_token() const { return workers_tx_; }
  // Once no worker is started any more: whether the last one ended within `limit` (zero: whether
  // it has ended by now).
  asio::awaitable<bool> workers_ended(orn::rt::Duration limit);

 private:
  orn::rt::SharedMutex mu_;
  std::atomic<bool> closed_{false};
  Token workers_tx_;  // dropped by workers_ended: the channel closes with the last worker's
  orn::rt::Channel<bool>::Receiver workers_rx_;
};
inline ActionGate ACTION_GATE;

// The error of an `action` caller refused by the stop.
orn::Error stopping_error();

// The stop's part of the actions, once the service is no longer active. close_action_admission:
// closes ACTION_GATE (waiting at most `limit` for the admissions under way), then every unit's
// queue, so that each worker, once its running action has its final event (15 or 128), gives each
// action still queued its one final event, cancelled (129), writes nothing more, and ends.
// end_actions: waits for that, and for the refusals of the callers that waited for room, at most
// `limit`; whether every worker ended. Workers still running then go on while the stop does, which
// is logged as such (warn, "orn_kessop::actions"); at the end of the stop, actions_left_at_end says
// whether they ended within it, each with its final event (info), or end with the process without
// one (error).
asio::awaitable<void> close_action_admission(orn::rt::Duration limit);
asio::awaitable<bool> end_actions(orn::rt::Duration limit);
// Whether every worker has ended by now, logged as above; `into` is how long the stop has lasted.
asio::awaitable<bool> actions_left_at_end(orn::rt::Duration into);

// The tracker of the accepted actions that wait in a queue, over the units of `action_map`.
inline orn::OnceCell<Actt> ACTT;
// Every unit's queue, set once all workers run; read by the RPC method `action`.
inline orn::OnceCell<ActionQueues> ACTION_QUEUES;

// Takes one unit's actions out of `rx` and runs each to its end, until the queue is closed.
// `entry` is the unit's action map entry (its symbol handle may be absent), shared read-only; a
// handle given back or forgotten by the PLC since is made again by the action that needs it.
// Events are queued into `state_tx`, waiting for room: none is dropped.
// Once ACTION_GATE is closed, every action it takes out is cancelled (129). It holds `running`
// until it ends.
asio::awaitable<void> action_queue_worker(ActionQueue::Receiver rx,
                                          std::shared_ptr<const ActionMap> entry,
                                          StateSender state_tx, ActionGate::Token running);

// Encodes `event` and queues it on `topic` for the state publisher, waiting for room.
asio::awaitable<orn::Result<void>> send_event(const StateSender& state_tx, const std::string& topic,
                                              ActionEvent event);

// Sets ACTT over the units of `action_map` ("Unable to set ACTT" when it is set already).
orn::Result<void> init_action_tracker(const ActionMapTable& action_map);

// Creates every unit's queue of capacity `queue_size` (at least 1), starts its worker on `ex`
// with a new sender of the state queue, then sets ACTION_QUEUES ("Unable to set
// ACTION_QUEUES"). With no units the map is set empty and no worker starts.
orn::Result<void> start_action_queues(const asio::any_io_executor& ex,
                                      const ActionMapTable& action_map, size_t queue_size,
                                      const StateSender& state_tx);

}  // namespace kessop
