#include "vantle/replicator/session.h"

#include <fmt/format.h>

#include "corvel/bus_error.h"
#include "orn-common/log.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/aaa.h"
#include "vantle/cells.h"
#include "vantle/process.h"
#include "vantle/replicator/block_content.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/remote.h"
#include "vantle/replicator/repeat_gate.h"

namespace vantle {

namespace {

spdlog::logger& log() { return orn::log::get("orn_vantle::replicator::client"); }

using Clock = orn::rt::Clock;

orn::Duration session_timeout(const ClientSession& s) {
  return s.timeout.value_or(s.default_timeout);
}

bool time_is_up(const ClientSession& s, Clock::time_point start) {
  return Clock::now() - start > s.duration.to_chrono();
}

// The parameters of the remote mailbox methods, as the map Value of their fields writes them
// (keys in order).
std::vector<uint8_t> get_block_params(std::string_view mailbox) {
  orn::msgpack::Buffer out;
  orn::msgpack::write_map_header(out, 1);
  orn::msgpack::write_str(out, "i");
  orn::msgpack::write_str(out, mailbox);
  return out;
}

std::vector<uint8_t> delete_block_params(std::string_view mailbox, std::string_view block_id) {
  orn::msgpack::Buffer out;
  orn::msgpack::write_map_header(out, 2);
  orn::msgpack::write_str(out, "block_id");
  orn::msgpack::write_str(out, block_id);
  orn::msgpack::write_str(out, "i");
  orn::msgpack::write_str(out, mailbox);
  return out;
}

// What a client's sessions have told of their failures, kept across its sessions.
struct Told {
  std::string last_error;           // the text of the last failure told; empty after a success
  RepeatGate repeats;               // of that failure since it was told
  uint32_t get_block_timeouts = 0;  // pull cycles in a row whose get_block timed out
  std::string last_block;           // the last block received from the node
};

// By client name, behind one lock held for short work.
std::pair<std::mutex&, std::map<std::string, Told>&> told() {
  static std::mutex mu;
  static auto* by_client = new std::map<std::string, Told>;
  return {mu, *by_client};
}

// How often the pull cycles of a client in a row may time out at "mailbox.get_block" before it
// is told that the reply may be too large for the broker or the link.
constexpr uint32_t kTimeoutsBeforeHint = 3;

// A timed-out "mailbox.get_block": told with where and how long, and once a row of them is long
// enough, why a reply may never arrive.
void get_block_timed_out(const ClientSession& s, std::string_view mailbox, orn::Duration timeout) {
  log().warn("mailbox.get_block of mailbox {} on node {} (client {}) timed out after {} s", mailbox,
             s.node, s.client, timeout.as_secs_f64());
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  if (++t.get_block_timeouts != kTimeoutsBeforeHint) return;
  log().warn(
      "mailbox.get_block of mailbox {} on node {} timed out at {} pull cycles in a row: the reply "
      "of the oldest block there ({}) may exceed the pub/sub broker's message size limit or need "
      "longer than the timeout of {} s over the link; "
      "the block stays on node {} and is asked for again",
      mailbox, s.node, kTimeoutsBeforeHint,
      t.last_block.empty() ? std::string("none received from it yet")
                           : "the one after " + t.last_block + ", the last received",
      timeout.as_secs_f64(), s.node);
}

void block_received(const ClientSession& s, std::string_view block_id) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  t.get_block_timeouts = 0;
  t.last_block = block_id;
}

// A failed pull cycle: told once, and the same failure again only as a count (at 10, 100, ...
// times in a row, and when the row ends).
void cycle_failed(const ClientSession& s, const orn::Error& e) {
  std::string text = e.display();
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  const auto now = Clock::now();
  if (text == t.last_error) {
    if (auto n = t.repeats.again(now)) {
      log().error("{} (client {}: the same error {} more times in a row)", text, s.client, *n);
    }
    return;
  }
  if (t.repeats.repeats() > 0) {
    log().info("client {}: the previous error came {} more times in a row", s.client,
               t.repeats.repeats());
  }
  log().error("{}", text);
  t.last_error = std::move(text);
  t.repeats.start(now);
}

void cycle_passed(const ClientSession& s) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  if (t.repeats.repeats() > 0) {
    log().info("client {}: the error {:?} came {} more times in a row before a cycle passed",
               s.client, t.last_error, t.repeats.repeats());
  }
  t.last_error.clear();
  t.repeats = RepeatGate();
}

// Writes out what this process has buffered for the bus, the states of a block included.
asio::awaitable<orn::Result<void>> flush_bus(const RpcPtr& rpc) {
  auto bus = rpc->client();
  auto client = co_await bus->lock();
  auto sent = co_await client->ping();
  if (!sent) co_return orn::fail(corvel::from_bus_error(sent.error()));
  co_return orn::Result<void>();
}

}  // namespace

asio::awaitable<orn::Result<void>> pull_cycle(const ClientSession& s,
                                              std::shared_ptr<wendle::PubSubRpc> pubsub,
                                              orn::rt::Clock::time_point start) {
  auto rpc = cell_value(RPC, "RPC");
  if (!rpc) co_return orn::fail(std::move(rpc.error()));
  auto mailbox = cell_value(SYSTEM_NAME, "SYSTEM_NAME");
  if (!mailbox) co_return orn::fail(std::move(mailbox.error()));
  const orn::Duration timeout = session_timeout(s);

  auto options = co_await get_key_enc_options(**rpc, s.key_id);
  if (!options) {
    // The key service's text does not say which key it looked for.
    orn::Error e = std::move(options.error());
    e.message = e.message ? fmt::format("{} (key id {})", *e.message, s.key_id)
                          : fmt::format("key id {}", s.key_id);
    co_return orn::fail(std::move(e));
  }
  log().info("loading blocks from the node {}", s.node);
  // One block after another through the same storage: a block is larger than what the
  // allocator keeps at hand, and fresh memory costs a page fault per 4 KiB touched.
  std::vector<uint8_t> body;
  BlockContent spare;
  for (;;) {
    if (auto r = co_await check_watched_services(timeout, **rpc); !r) co_return r;
    auto reply = co_await remote_call_raw(timeout, pubsub, s.node, "mailbox.get_block", *options,
                                          get_block_params(**mailbox), std::move(body));
    if (!reply) {
      if (reply.error().kind == orn::ErrorKind::Timeout && !reply.error().message) {
        get_block_timed_out(s, **mailbox, timeout);
      }
      co_return orn::fail(std::move(reply.error()));
    }
    auto block = read_block_content(*reply, std::move(spare));
    body = std::move(*reply);
    if (!block) co_return orn::fail(std::move(block.error()));
    if (!*block) co_return orn::Result<void>();
    const BlockContent& b = **block;
    block_received(s, b.block_id);
    log().info("processing node {} block {}", s.node, b.block_id);
    if (auto r = co_await check_watched_services(timeout, **rpc); !r) co_return r;
    std::optional<std::string_view> key_id;
    if (!s.trusted) key_id = s.key_id;
    auto processed = co_await process_block(**rpc, b, s.node, key_id);
    if (!processed) co_return orn::fail(std::move(processed.error()));
    if (auto r = co_await flush_bus(**rpc); !r) co_return r;
    auto deleted = co_await remote_call_raw(timeout, pubsub, s.node, "mailbox.delete_block",
                                            *options, delete_block_params(**mailbox, b.block_id));
    if (!deleted) co_return orn::fail(std::move(deleted.error()));
    if (b.last || time_is_up(s, start)) co_return orn::Result<void>();
    spare = std::move(**block);
  }
}

ActiveSessions& active_sessions() {
  static ActiveSessions* sessions = new ActiveSessions;
  return *sessions;
}

asio::awaitable<orn::Result<void>> session_worker(ClientSession session) {
  const auto start = Clock::now();
  const std::string worker = std::string(kSessionWorkerPrefix) + session.client;
  orn::rt::Ticker ticker(co_await asio::this_coro::executor, session.interval.to_chrono(),
                         orn::rt::MissedTick::Skip);
  for (;;) {
    if (time_is_up(session, start)) co_return orn::Result<void>();
    co_await ticker.tick();
    auto guard = co_await lock_node(session.node, worker);
    if (!guard) co_return orn::fail(std::move(guard.error()));
    auto pubsub = cell_value(PUBSUB_RPC, "PUBSUB_RPC");
    if (!pubsub) {
      log().error("{}", pubsub.error());
      continue;
    }
    if (auto r = co_await pull_cycle(session, **pubsub, start); !r) {
      cycle_failed(session, r.error());
    } else {
      cycle_passed(session);
    }
  }
}

asio::awaitable<void> run_session(ClientSession session) {
  auto r = co_await session_worker(session);
  if (!r) {
    log().error("client session {} (node {}) failed: {}", session.client, session.node, r.error());
  }
}

asio::awaitable<void> client_trigger_loop(ClientSession session, TriggerReceiver triggers) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (!co_await triggers.recv()) co_return;
    if (!orn::SERVICE_ACTIVE.load()) co_return;
    if (!REPLICATOR_ENABLED.load()) continue;
    ActiveSessions& active = active_sessions();
    std::lock_guard lock(active.mu);
    auto it = active.by_node.find(session.node);
    if (it != active.by_node.end() && !it->second.is_finished()) continue;
    active.by_node[session.node] = orn::rt::spawn(ex, run_session(session));
  }
}

}  // namespace vantle
