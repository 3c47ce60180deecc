// The state the replicator's tasks share: the process-wide cells its launch writes once (before
// the service reports ready, each in its own step) and everything else only reads, the records
// the launch builds per client mailbox, and the operations of the client side (sessions,
// schedulers, self-repair, the bus methods) that the launch starts.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/cache.h"
#include "orn-common/cron.h"
#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "orn-common/once_cell.h"
#include "orn-common/record.h"
#include "orn-common/repeat_gate.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/time_value.h"
#include "vantle/config.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

// --- Triggers of client sessions

// A trigger carries nothing: it only asks the client's trigger loop for a session.
struct Trigger {};
// Each client's trigger channel holds at most one waiting trigger.
inline constexpr std::size_t kTriggerCapacity = 1;
using TriggerChannel = orn::rt::Channel<Trigger>;
using TriggerSender = TriggerChannel::Sender;
using TriggerReceiver = TriggerChannel::Receiver;

// --- What the launch builds per client mailbox

// The settings of one client's sessions, held by its trigger loop.
struct ClientSession {
  std::string client;                    // the client name (its key in `client.mailboxes`)
  std::string node;                      // `node`, or the client name when absent
  std::string key_id;                    // the API key the remote calls are made under
  orn::Duration interval;                // between the pull cycles of a session
  orn::Duration duration;                // the time budget of one session
  orn::Duration default_timeout;         // the service's default call timeout
  std::optional<orn::Duration> timeout;  // the client's own call timeout
  bool trusted = true;                   // no key ACL check on the fetched states
};

// One client's cron schedule and a sender of its trigger channel.
struct ClientSchedule {
  orn::Schedule schedule;
  std::string name;  // the client name
  TriggerSender trigger;
};

// The self-repair of one client that has a `self_repair` section.
struct SelfRepairJob {
  std::string history_db_svc;
  std::vector<orn::OID> oid;
  std::optional<orn::Duration> repair_interval;
  double range = 86400;  // seconds
  double gap = 5;        // seconds
  std::string key_id;
  std::string node;  // `node`, or the client name when absent
  // At most one run of the job at a time: whoever starts one holds the permit.
  std::shared_ptr<orn::rt::Semaphore> permit = std::make_shared<orn::rt::Semaphore>(1);
  // Its failed fills by kind of error, across its runs: a run meets the same failure at every
  // hole, and the next run again.
  std::shared_ptr<orn::RepeatGates> failed_fills = std::make_shared<orn::RepeatGates>();
};

// The node a client pulls from: its `node`, else its own name.
std::string client_node(const std::string& client, const ClientMailboxConfig& config);
// The records above, from one entry of `client.mailboxes`.
ClientSession client_session(const std::string& client, const ClientMailboxConfig& config,
                             orn::Duration default_timeout);
SelfRepairJob self_repair_job(const std::string& client, const ClientMailboxConfig& config);

// --- Process-wide cells (see the launch for when each is written)

template <class T>
using ByName = std::map<std::string, T>;

// By mailbox name: the access rule of each mailbox this node serves (with a `server` section).
inline orn::OnceCell<ByName<ServerMailboxConfig>> SERVER_MAILBOXES;
// The bus id of the local collector that holds the served mailboxes.
inline orn::OnceCell<std::string> COLLECTOR_SVC;
// The RPC object over the pub/sub connection: the server of this node's RPC topic and the
// client of remote calls.
inline orn::OnceCell<std::shared_ptr<wendle::PubSubRpc>> PUBSUB_RPC;
// The bus services a session asks before each step that touches data (with a `client` section).
inline orn::OnceCell<std::vector<std::string>> WATCH_SVCS;
// By client name: the sending side of the client's trigger channel.
inline orn::OnceCell<ByName<TriggerSender>> CLIENT_MAILBOX_TRIGGERS;
// The self-repair progress file "repairs.db" (when a client has `self_repair`).
inline orn::OnceCell<std::shared_ptr<orn::Cache>> REPAIR_TASKS;
// By client name: the self-repair job of each client that has one.
inline orn::OnceCell<ByName<std::shared_ptr<SelfRepairJob>>> CLIENT_MAILBOX_SELF_REPAIRS;

// Replication on or off (the `enable` and `disable` bus methods); true at start, not stored
// across restarts. Plain atomic loads and exchanges.
inline std::atomic<bool> REPLICATOR_ENABLED{true};

// --- The client side and the bus methods, started by the launch

// The bus handler object of the mode: the replicator's bus methods, the standard ones, and the
// key service's change publications dropping stale key cache entries.
std::shared_ptr<corvel::RpcHandlers> replicator_handlers();

// One per client for the life of the service: starts a session for each trigger unless one runs
// for the same node. Ends when the channel closes or the service has stopped.
asio::awaitable<void> client_trigger_loop(ClientSession session, TriggerReceiver triggers);

// Once the node's core reports itself active, one scheduler per entry sending triggers at the
// times of its schedule.
asio::awaitable<void> start_schedulers(std::vector<ClientSchedule> schedules, orn::Duration timeout,
                                       std::shared_ptr<corvel::RpcClient> rpc);

// The periodic self-repair of one client, every `repair_interval` of its job.
asio::awaitable<void> self_repair_loop(std::string client, std::shared_ptr<SelfRepairJob> job);

}  // namespace vantle
