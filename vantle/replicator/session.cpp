#include "vantle/replicator/session.h"

#include <fmt/format.h>

#include "corvel/bus_error.h"
#include "orn-common/log.h"
#include "orn-common/repeat_gate.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/aaa.h"
#include "vantle/cells.h"
#include "vantle/process.h"
#include "vantle/replicator/block_content.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/remote.h"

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

// The failures of one cause since it was first told, and the text of the last.
struct FailureRow {
  orn::RepeatRow row;
  std::string text;
};

// What a client's sessions know of the node's answers, kept across its sessions.
struct Told {
  // By cause (step and kind of error), since the last cycle that passed.
  std::map<std::string, FailureRow> failures;
  uint32_t get_block_timeouts = 0;  // "mailbox.get_block" calls in a row that timed out
  orn::RepeatGate timeouts;         // of their warning
  bool longer_wait = false;         // calls on the mailbox wait kLongerWaitFactor × the timeout
  std::string last_block;           // the last block received from the node
  bool answered = false;            // the node answered a call of the client: a result or an error
};

// By client name, behind one lock held for short work.
std::pair<std::mutex&, std::map<std::string, Told>&> told() {
  static std::mutex mu;
  static auto* by_client = new std::map<std::string, Told>;
  return {mu, *by_client};
}

// How often the pull cycles of a client in a row may time out at "mailbox.get_block" before it
// is told why a reply may never arrive.
constexpr uint32_t kTimeoutsBeforeHint = 3;

orn::Duration longer_wait(orn::Duration timeout) {
  orn::Duration wait = timeout;
  for (uint32_t f = 1; f < kLongerWaitFactor; f *= 2) wait = wait.saturating_add(wait);
  return wait;
}

// How long a call on the client's mailbox waits for its reply.
orn::Duration mailbox_wait(const ClientSession& s, orn::Duration timeout) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  return by_client[s.client].longer_wait ? longer_wait(timeout) : timeout;
}

// Whether a failed call ran out of the wait it was given (the publication's own limit, or a
// remote Timeout answered sooner, is something else).
bool waited_out(const orn::Error& e, Clock::time_point asked, orn::Duration wait) {
  return e.kind == orn::ErrorKind::Timeout && !e.message &&
         Clock::now() - asked >= wait.to_chrono();
}

// A timed-out "mailbox.get_block": told with where and how long (the first of a row, then as a
// count through the repeat gate), the mailbox given the longer wait from then on; and once a row
// of them is long enough, why a reply may never arrive.
void get_block_timed_out(const ClientSession& s, std::string_view mailbox, orn::Duration waited,
                         orn::Duration timeout, const wendle::PubSubRpc& pubsub) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  const auto now = Clock::now();
  if (t.get_block_timeouts++ == 0) {
    t.timeouts.start(now);
    std::string next;
    if (!t.longer_wait) {
      next = fmt::format(
          ": its next attempts wait up to {} s for the reply, until a block comes within {} s",
          longer_wait(timeout).as_secs_f64(), timeout.as_secs_f64());
    }
    log().warn("mailbox.get_block of mailbox {} on node {} (client {}) timed out after {} s{}",
               mailbox, s.node, s.client, waited.as_secs_f64(), next);
  } else if (t.timeouts.again(now)) {
    log().warn(
        "mailbox.get_block of mailbox {} on node {} (client {}) timed out after {} s ({} times "
        "in a row)",
        mailbox, s.node, s.client, waited.as_secs_f64(), t.get_block_timeouts);
  }
  t.longer_wait = true;
  if (t.get_block_timeouts != kTimeoutsBeforeHint) return;
  // No answer of any kind yet (not even busy): the node may not be there at all.
  const std::string nobody =
      t.answered ? std::string()
                 : fmt::format(
                       "no node {} answers (wrong node name, or its replicator is not "
                       "running); ",
                       s.node);
  log().warn(
      "mailbox.get_block of mailbox {} on node {} timed out at {} pull cycles in a row; the block "
      "stays on node {} and is asked for again. Possible causes: {}key {} does not prove itself "
      "on node {} (that node's log names the requests that fail authentication); the pub/sub "
      "broker's access list does not let this node publish to {}{} or node {} publish to {}; the "
      "reply of the oldest block there ({}) is over the broker's message size limit; the link "
      "needs longer than {} s to carry it",
      mailbox, s.node, kTimeoutsBeforeHint, s.node, nobody, s.key_id, s.node, pubsub.prefix(),
      s.node, s.node, pubsub.own_topic(),
      t.last_block.empty() ? std::string("none received from it yet")
                           : "the one after " + t.last_block + ", the last received",
      waited.as_secs_f64());
}

// A block received `took` after it was asked for: the row of timeouts ends, and the mailbox's
// wait is the timeout again once a block comes within it.
void block_received(const ClientSession& s, std::string_view mailbox, std::string_view block_id,
                    Clock::duration took, orn::Duration timeout) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  t.get_block_timeouts = 0;
  t.last_block = block_id;
  if (t.longer_wait && took <= timeout.to_chrono()) {
    t.longer_wait = false;
    log().info(
        "mailbox.get_block of mailbox {} on node {} (client {}) answered within the timeout: its "
        "next attempts wait {} s again",
        mailbox, s.node, s.client, timeout.as_secs_f64());
  }
}

// Whether a failed call had an answer of the node: every error but a time-out and an I/O error
// (no reply came in time, the request did not leave, the link ended) comes from its reply.
bool answered_by_node(const orn::Error& e) {
  return e.kind != orn::ErrorKind::Timeout && e.kind != orn::ErrorKind::IOError;
}

// Whether the client's last pull cycle failed: its failures since the last cycle that passed.
bool failing(const ClientSession& s) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  return !by_client[s.client].failures.empty();
}

void node_answered(const ClientSession& s) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  by_client[s.client].answered = true;
}

// A failed pull cycle: the first failure of its cause told in full, its repeats through the
// cause's repeat gate with the count left untold (a cycle that passes tells the rest).
void cycle_failed(const ClientSession& s, const CycleFailure& f) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  const auto now = Clock::now();
  FailureRow& failures =
      t.failures[fmt::format("{} {}", f.step, orn::error_kind_name(f.error.kind))];
  failures.text = f.text;
  const auto untold = failures.row.failed(now);
  if (!untold) return;
  if (*untold == 0) {
    log().error("{}", f.text);
  } else {
    log().error("{} (client {}: {} more like it since the last such line)", f.text, s.client,
                *untold);
  }
}

void cycle_passed(const ClientSession& s) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  for (const auto& [cause, failures] : t.failures) {
    if (const uint64_t n = failures.row.untold(); n > 0) {
      log().info("client {}: the error {:?} came {} more times before a cycle passed", s.client,
                 failures.text, n);
    }
  }
  t.failures.clear();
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

asio::awaitable<tl::expected<void, CycleFailure>> pull_cycle(
    const ClientSession& s, std::shared_ptr<wendle::PubSubRpc> pubsub,
    orn::rt::Clock::time_point start) {
  using Failed = tl::unexpected<CycleFailure>;
  // A failure of a step on this node: its error's text alone.
  auto failed_here = [](std::string_view step, orn::Error e) {
    std::string text = e.display();
    return Failed(CycleFailure{step, std::move(e), std::move(text)});
  };
  auto rpc = cell_value(RPC, "RPC");
  if (!rpc) co_return failed_here("cells", std::move(rpc.error()));
  auto mailbox = cell_value(SYSTEM_NAME, "SYSTEM_NAME");
  if (!mailbox) co_return failed_here("cells", std::move(mailbox.error()));
  const orn::Duration timeout = session_timeout(s);
  // A failed call on the node: named with the method, mailbox, node and client; any error but a
  // time-out or an I/O error is the node's answer.
  auto failed_there = [&](std::string_view method, orn::Error e) {
    if (answered_by_node(e)) node_answered(s);
    std::string text = remote_failure_text(method, **mailbox, s.node, s.client, e);
    return Failed(CycleFailure{method, std::move(e), std::move(text)});
  };

  auto options = co_await get_key_enc_options(**rpc, s.key_id);
  if (!options) {
    // The key service's text does not say which key it looked for.
    orn::Error e = std::move(options.error());
    e.message = e.message ? fmt::format("{} (key id {})", *e.message, s.key_id)
                          : fmt::format("key id {}", s.key_id);
    co_return failed_here("key", std::move(e));
  }
  // Each cycle's start, at info while cycles pass; while they fail, the failures say enough.
  log().log(failing(s) ? spdlog::level::debug : spdlog::level::info,
            "loading blocks from the node {}", s.node);
  // One block after another through the same storage: a block is larger than what the
  // allocator keeps at hand, and fresh memory costs a page fault per 4 KiB touched.
  std::vector<uint8_t> body;
  BlockContent spare;
  for (;;) {
    if (auto r = co_await check_watched_services(timeout, **rpc); !r) {
      co_return failed_here("watched services", std::move(r.error()));
    }
    const orn::Duration wait = mailbox_wait(s, timeout);
    const auto asked = Clock::now();
    auto reply = co_await remote_call_raw(wait, pubsub, s.node, "mailbox.get_block", *options,
                                          get_block_params(**mailbox), std::move(body));
    if (!reply) {
      if (waited_out(reply.error(), asked, wait)) {
        get_block_timed_out(s, **mailbox, wait, timeout, *pubsub);
      }
      co_return failed_there("mailbox.get_block", std::move(reply.error()));
    }
    node_answered(s);
    auto block = read_block_content(*reply, std::move(spare));
    body = std::move(*reply);
    if (!block) co_return failed_there("mailbox.get_block", std::move(block.error()));
    if (!*block) co_return tl::expected<void, CycleFailure>();
    const BlockContent& b = **block;
    block_received(s, **mailbox, b.block_id, Clock::now() - asked, timeout);
    log().info("processing node {} block {}", s.node, b.block_id);
    if (auto r = co_await check_watched_services(timeout, **rpc); !r) {
      co_return failed_here("watched services", std::move(r.error()));
    }
    std::optional<std::string_view> key_id;
    if (!s.trusted) key_id = s.key_id;
    auto processed = co_await process_block(**rpc, b, s.node, key_id);
    if (!processed) co_return failed_here("processing", std::move(processed.error()));
    if (auto r = co_await flush_bus(**rpc); !r) co_return failed_here("bus", std::move(r.error()));
    auto deleted =
        co_await remote_call_raw(mailbox_wait(s, timeout), pubsub, s.node, "mailbox.delete_block",
                                 *options, delete_block_params(**mailbox, b.block_id));
    if (!deleted) co_return failed_there("mailbox.delete_block", std::move(deleted.error()));
    if (b.last || time_is_up(s, start)) co_return tl::expected<void, CycleFailure>();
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
