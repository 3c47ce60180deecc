/*
 * Starts the replicator step by step, then stays suspended until the service is told to stop and
 * says goodbye to the pub/sub server. Configuration moves into cells that are set once and that
 * the bus handlers and background tasks read later, so a cell has to be filled before the task
 * that needs it is spawned. launch_clients does this for the client side and hands its schedules
 * back instead of starting them. They start after the service has reported itself ready. The
 * pub/sub connection is opened before the user switch, the data directory and repair file after
 * it.
 */
#include "vantle/replicator/launch.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "corvel/bus_error.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/user.h"
#include "vantle/cells.h"
#include "vantle/replicator/connect.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/server.h"
#include "vantle/replicator/state.h"
#include "vantle/replicator/watchdog.h"
#include "vantle/service.h"

namespace vantle {

namespace {

// The logger is looked up on the first call, not during static initialisation, and the reference
// is reused afterwards.
spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::replicator");
  return l;
}

// Step 6: the key service's change publications, which drop stale entries of the key caches.
asio::awaitable<orn::Result<void>> subscribe_key_changes(corvel::RpcClient& rpc) {
  // The # wildcard covers all ids below each prefix. ReplicatorHandlers::handle_frame receives
  // these publications and passes the topics to forget_by_topic.
  const std::vector<std::string> topics = {"AAA/KEY/#", "AAA/ACL/#"};
  auto bus = rpc.client();
  // The guard lives until the coroutine returns, so the bus client stays locked for the whole
  // subscribe call.
  auto client = co_await bus->lock();
  auto sent = co_await client->subscribe_bulk(topics, corvel::QoS::No);
  if (!sent) co_return orn::fail(corvel::from_bus_error(sent.error()));
  co_return orn::Result<void>();
}

// The entry lifetime of repairs.db: the largest `range` of the jobs, each a duration of seconds
// above 0 as the configuration's check leaves it.
orn::Duration repair_lifetime(const ByName<std::shared_ptr<SelfRepairJob>>& jobs) {
  // One file serves the jobs of all clients, so its entries must last as long as the longest
  // range: ranges of 3600 and 86400 give 86400 seconds. Without jobs, or if the conversion fails,
  // the result is a default Duration.
  double longest = 0;
  for (const auto& [client, job] : jobs) longest = std::max(longest, job->range);
  return duration_from_float_secs(orn::Value::f64(longest)).value_or(orn::Duration{});
}

// Step 13: the client side's cells, trigger loops and progress file; the schedules to start once
// the service is ready.
asio::awaitable<orn::Result<std::vector<ClientSchedule>>> launch_clients(
    const ClientConfig& client, orn::Duration timeout, const orn::Initial& initial) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> nodes;
  // Two clients of the same node put its name in twice; build_node_locks turns that into one lock,
  // which makes them take turns.
  for (const auto& [name, c] : client.mailboxes) nodes.push_back(client_node(name, c));
  // Has to come before the trigger loops are spawned, since lock_node fails at once for a node
  // without a lock.
  if (auto r = build_node_locks(nodes); !r) co_return orn::fail(std::move(r.error()));
  if (auto r = set_once(WATCH_SVCS, client.watch_svcs, "WATCH_SVCS"); !r) {
    co_return orn::fail(std::move(r.error()));
  }
  ByName<TriggerSender> triggers;
  ByName<std::shared_ptr<SelfRepairJob>> jobs;
  std::vector<ClientSchedule> schedules;
  for (const auto& [name, c] : client.mailboxes) {
    // One receiver with two senders: the copy in triggers serves client.start, the copy in the
    // schedule serves the scheduler. Both wake the same loop.
    auto [tx, rx] = TriggerChannel::open(kTriggerCapacity);
    triggers.emplace(name, tx);
    schedules.push_back(ClientSchedule{c.schedule, name, tx});
    ClientSession session = client_session(name, c, timeout);
    if (session.trusted) {
      log().warn(
          "client {} is trusted: states fetched from node {} are published without the ACL "
          "check of key {}",
          name, session.node, session.key_id);
    }
    // The loop is spawned before the service is ready, but its scheduler starts later and
    // handle_call refuses client.start until the service is active.
    orn::rt::spawn(ex, client_trigger_loop(std::move(session), std::move(rx)));
    if (c.self_repair)
      jobs.emplace(name, std::make_shared<SelfRepairJob>(self_repair_job(name, c)));
  }
  // Stored after the loop over the clients, because the cell takes the finished map; client_start
  // therefore finds either no map or one with all clients.
  if (auto r = set_once(CLIENT_MAILBOX_TRIGGERS, std::move(triggers), "CLIENT_MAILBOX_TRIGGERS");
      !r) {
    co_return orn::fail(std::move(r.error()));
  }
  // The data path is needed for self-repair alone, so a service without one still launches when no
  // client has it configured.
  if (!jobs.empty()) {
    const auto dir = orn::data_path(initial);
    if (!dir) {
      co_return orn::fail(orn::ErrorKind::InvalidParameter,
                          "self-repair configured but the service has no data path (user: nobody)");
    }
    // Made when missing, as the collector makes its mailbox directories.
    auto made = co_await orn::rt::blocking([&dir] {
      std::error_code ec;
      std::filesystem::create_directories(*dir, ec);
      return ec;
    });
    // The lambda returns the error code, so a true value means failure. A directory that already
    // exists leaves the code clear and passes.
    if (made) {
      co_return orn::fail(
          orn::Error(orn::ErrorKind::IOError,
                     fmt::format("unable to create data directory {}: {}", *dir, made.message())));
    }
    // The slash is added when the path lacks one: "/data/x" and "/data/x/" both give
    // "/data/x/repairs.db".
    const std::string path = *dir + (dir->ends_with('/') ? "" : "/") + "repairs.db";
    auto cache = co_await orn::Cache::open(path, repair_lifetime(jobs), timeout, initial.workers);
    if (!cache) co_return orn::fail(std::move(cache.error()));
    if (auto r =
            set_once(REPAIR_TASKS, std::make_shared<orn::Cache>(std::move(*cache)), "REPAIR_TASKS");
        !r) {
      co_return orn::fail(std::move(r.error()));
    }
  }
  // Set after REPAIR_TASKS, so whoever finds a job here also finds the open cache. The map is
  // stored even when empty; client.self_repair then answers that the client was not found, not
  // that clients are not configured.
  if (auto r =
          set_once(CLIENT_MAILBOX_SELF_REPAIRS, std::move(jobs), "CLIENT_MAILBOX_SELF_REPAIRS");
      !r) {
    co_return orn::fail(std::move(r.error()));
  }
  co_return schedules;
}

}  // namespace

// The configuration is taken by value because its parts are moved into the cells. initial is a
// reference and must outlive this coroutine, which runs for as long as the service does.
asio::awaitable<orn::Result<void>> launch_replicator(ReplicatorConfig config,
                                                     const orn::Initial& initial) {
  const auto ex = co_await asio::this_coro::executor;
  // Blocks of several hundred kilobytes pass through the transport, the codecs and the pub/sub
  // library one after another; their buffers are reused only while the allocator keeps them.
  orn::rt::keep_freed_memory(std::chrono::seconds(1));
  // 1
  const auto* rpc_cell = RPC.get();
  if (rpc_cell == nullptr) co_return orn::fail(orn::ErrorKind::CoreError, "RPC not set");
  // Own copy of the shared pointer, so the client stays alive across the suspensions down to the
  // last step.
  const std::shared_ptr<corvel::RpcClient> rpc = *rpc_cell;
  // 2
  std::mt19937_64 random(std::random_device{}());
  std::vector<std::string> hosts = pubsub_hosts(config.pubsub, random);
  // 3
  if (auto r = set_key_svc(config.key_svc); !r) co_return r;
  // 4
  auto timeout = orn::default_timeout(initial);
  if (!timeout) co_return orn::fail(std::move(timeout.error()));
  // 5
  const uint64_t max_reply_bytes =
      config.server ? config.server->max_reply_bytes : ServerConfig::DEFAULT_MAX_REPLY_BYTES;
  // Without a server section both cells stay unset, yet ReplicatorServer is still created below,
  // with the default reply limit.
  if (config.server) {
    if (auto r =
            set_once(SERVER_MAILBOXES, std::move(config.server->mailboxes), "SERVER_MAILBOXES");
        !r) {
      co_return r;
    }
    if (auto r = set_once(COLLECTOR_SVC, std::move(config.server->collector_svc), "COLLECTOR_SVC");
        !r) {
      co_return r;
    }
  }
  // 6
  if (auto r = co_await subscribe_key_changes(*rpc); !r) co_return r;
  // 7
  auto trigger = std::make_shared<wendle::FailureTrigger>();
  // 8
  auto transport = co_await connect_pubsub(config.pubsub, std::move(hosts), *timeout, initial);
  if (!transport) co_return orn::fail(std::move(transport.error()));
  // The server cells are filled by now, as the server can be called once the connection is up. The
  // failure trigger is shared with the watchdog spawned below.
  auto pubsub_rpc = co_await wendle::PubSubRpc::create(
      std::move(*transport), pubsub_rpc_config(config.pubsub, *timeout, initial),
      std::make_shared<ReplicatorServer>(max_reply_bytes), trigger);
  if (!pubsub_rpc) co_return orn::fail(std::move(pubsub_rpc.error()));
  // 9
  if (auto r = orn::switch_user(initial); !r) co_return r;
  // 10
  if (auto r = set_once(PUBSUB_RPC, *pubsub_rpc, "PUBSUB_RPC"); !r) co_return r;
  // 11
  orn::set_panic_delay(*timeout);
  // 12
  orn::rt::spawn(ex, pubsub_watchdog(trigger));
  // 13
  std::vector<ClientSchedule> schedules;
  // Follows the user switch, so the data directory and repairs.db are created with the rights of
  // the user the service then runs as.
  if (config.client) {
    auto s = co_await launch_clients(*config.client, *timeout, initial);
    if (!s) co_return orn::fail(std::move(s.error()));
    schedules = std::move(*s);
  }
  // 14
  if (auto r = co_await orn::mark_ready(*rpc->client()); !r) co_return r;
  // 15
  log().info("{} [replicator] started ({})", kServiceDescription, initial.id);
  // 16
  if (!schedules.empty()) orn::rt::spawn(ex, start_schedulers(std::move(schedules), *timeout, rpc));
  // 17
  if (const auto* jobs = CLIENT_MAILBOX_SELF_REPAIRS.get()) {
    for (const auto& [client, job] : *jobs) {
      // A job without an interval gets no loop and runs just when client.self_repair asks for it.
      if (job->repair_interval) orn::rt::spawn(ex, self_repair_loop(client, job));
    }
  }
  // 18
  co_await orn::block_until_stopped(rpc->client()->connected_flag());
  // 19
  if (auto r = co_await orn::mark_terminating(*rpc->client()); !r) co_return r;
  // 20 (bounded: a server that never answers must not hold the process)
  co_return co_await orn::rt::with_timeout(timeout->to_chrono(), (*pubsub_rpc)->client()->bye());
}

}  // namespace vantle
