#include "vantle/replicator/session.h"

#include <fmt/format.h>

#include "corvel/bus_error.h"
#include "kst-mailbox/block.h"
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
  uint64_t waits_on = 0;            // calls in a row that went on past the timeout
  orn::RepeatGate waits;            // of their line
  std::string last_block;           // the last block received from the node
  bool answered = false;            // the node answered a call of the client: a result or an error
};

// The last block whose states a client published, by the node it came from (the node's mailbox
// for this node): a block offered again after its delete failed is known by its id and content.
struct Published {
  std::string block_id;
  uint64_t size = 0;
  uint32_t crc = 0;  // CRC-32 of the data (after a zero byte)

  static Published of(const BlockContent& b) {
    return {b.block_id, b.data.size(), kst_mailbox::frame_crc(0, b.data)};
  }
  bool operator==(const Published&) const = default;
};

// By client name, and the blocks published by node, behind one lock held for short work.
struct Memory {
  std::mutex mu;
  std::map<std::string, Told> by_client;
  std::map<std::string, Published> published;
};
Memory& memory() {
  static auto* m = new Memory;
  return *m;
}
std::pair<std::mutex&, std::map<std::string, Told>&> told() {
  Memory& m = memory();
  return {m.mu, m.by_client};
}

// How often the pull cycles of a client in a row may time out at "mailbox.get_block" before it
// is told why a reply may never arrive.
constexpr uint32_t kTimeoutsBeforeHint = 3;

double secs(orn::rt::Duration d) { return std::chrono::duration<double>(d).count(); }

// A call of the client (`what`: its method and object) that goes on past the timeout because
// bytes arrive on the link: told the first time of a row, then as a count through the repeat
// gate.
void waits_on(const ClientSession& s, std::string_view what, orn::Duration timeout,
              const LinkSeen& seen) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  const auto now = Clock::now();
  std::string count;
  if (t.waits_on++ == 0) {
    t.waits.start(now);
  } else if (auto n = t.waits.again(now)) {
    count = fmt::format(" ({} calls in a row waited past the timeout)", *n + 1);
  } else {
    return;
  }
  log().info(
      "{} on node {} (client {}): no reply within {} s, but {} bytes arrived on the link "
      "meanwhile: it waits on while bytes keep arriving{}",
      what, s.node, s.client, timeout.as_secs_f64(), seen.bytes, count);
}

// A call of the client that ended within the timeout: the row of calls that waited on is over.
void in_time(const ClientSession& s) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  by_client[s.client].waits_on = 0;
}

// A "mailbox.get_block" that nothing answered: told with where, how long and what the link did
// (the first of a row, then as a count through the repeat gate); and once a row of them is long
// enough, why a reply may never arrive.
void get_block_timed_out(const ClientSession& s, std::string_view mailbox, const LinkSeen& seen,
                         orn::Duration timeout, const wendle::PubSubRpc& pubsub) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  const auto now = Clock::now();
  // A wait ends once nothing arrived for the timeout, or at its longest while bytes still came.
  const bool went_quiet = seen.waited - seen.moving_until >= timeout.to_chrono();
  const std::string link =
      seen.moving_until == orn::rt::Duration::zero()
          ? fmt::format("nothing arrived on the link for {} s", timeout.as_secs_f64())
      : went_quiet ? fmt::format("bytes arrived on the link until {:.1f} s, then nothing for {} s",
                                 secs(seen.moving_until), timeout.as_secs_f64())
                   : fmt::format(
                         "{} bytes arrived on the link and still came when the wait reached its "
                         "longest",
                         seen.bytes);
  if (t.get_block_timeouts++ == 0) {
    t.timeouts.start(now);
    log().warn(
        "mailbox.get_block of mailbox {} on node {} (client {}) timed out after {:.1f} s: {}; it "
        "is asked for again",
        mailbox, s.node, s.client, secs(seen.waited), link);
  } else if (t.timeouts.again(now)) {
    log().warn(
        "mailbox.get_block of mailbox {} on node {} (client {}) timed out after {:.1f} s: {} ({} "
        "times in a row)",
        mailbox, s.node, s.client, secs(seen.waited), link, t.get_block_timeouts);
  }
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
      "reply of the oldest block there ({}) is over the broker's message size limit; the reply "
      "waits longer than {} s on node {} before its first bytes reach this node",
      mailbox, s.node, kTimeoutsBeforeHint, s.node, nobody, s.key_id, s.node, pubsub.prefix(),
      s.node, s.node, pubsub.own_topic(),
      t.last_block.empty() ? std::string("none received from it yet")
                           : "the one after " + t.last_block + ", the last received",
      timeout.as_secs_f64(), s.node);
}

// A block received: the row of timeouts ends.
void block_received(const ClientSession& s, std::string_view block_id) {
  auto [mu, by_client] = told();
  std::lock_guard g(mu);
  Told& t = by_client[s.client];
  t.get_block_timeouts = 0;
  t.last_block = block_id;
}

// Whether `b` is the last block whose states were published from `node`'s mailbox.
bool published_already(const std::string& node, const BlockContent& b) {
  Memory& m = memory();
  std::lock_guard g(m.mu);
  auto it = m.published.find(node);
  return it != m.published.end() && it->second == Published::of(b);
}

void published(const std::string& node, const BlockContent& b) {
  Published p = Published::of(b);
  Memory& m = memory();
  std::lock_guard g(m.mu);
  m.published[node] = std::move(p);
}

// What a failed delete of a block whose states were published adds to its failure.
std::string delete_failed_note(const ClientSession& s, const BlockContent& b) {
  return fmt::format(
      "; the delete of block {} fails on node {}: its states were published, so only the delete "
      "is asked for again",
      b.block_id, s.node);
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
    // Named: GCC 12 destroys a braced temporary inside co_await twice.
    std::function<void(const LinkSeen&)> get_waits_on = [&](const LinkSeen& seen) {
      waits_on(s, "mailbox.get_block of mailbox " + **mailbox, timeout, seen);
    };
    auto got = co_await remote_call_while_moving(timeout, pubsub, s.node, "mailbox.get_block",
                                                 *options, get_block_params(**mailbox),
                                                 std::move(body), std::move(get_waits_on));
    if (!got.body) {
      if (got.gave_up) get_block_timed_out(s, **mailbox, got.seen, timeout, *pubsub);
      co_return failed_there("mailbox.get_block", std::move(got.body.error()));
    }
    node_answered(s);
    if (got.seen.waited <= timeout.to_chrono()) in_time(s);
    auto block = read_block_content(*got.body, std::move(spare));
    body = std::move(*got.body);
    if (!block) co_return failed_there("mailbox.get_block", std::move(block.error()));
    if (!*block) co_return tl::expected<void, CycleFailure>();
    const BlockContent& b = **block;
    block_received(s, b.block_id);
    if (published_already(s.node, b)) {
      // Its states reached the bus when it came first; only its delete failed since.
      log().debug(
          "node {} offers block {} again, whose states were published: only its delete "
          "is asked for again",
          s.node, b.block_id);
    } else {
      log().info("processing node {} block {}", s.node, b.block_id);
      if (auto r = co_await check_watched_services(timeout, **rpc); !r) {
        co_return failed_here("watched services", std::move(r.error()));
      }
      std::optional<std::string_view> key_id;
      if (!s.trusted) key_id = s.key_id;
      auto processed = co_await process_block(**rpc, b, s.node, key_id);
      if (!processed) co_return failed_here("processing", std::move(processed.error()));
      if (auto r = co_await flush_bus(**rpc); !r) {
        co_return failed_here("bus", std::move(r.error()));
      }
      published(s.node, b);
    }
    std::function<void(const LinkSeen&)> delete_waits_on = [&](const LinkSeen& seen) {
      waits_on(s, "mailbox.delete_block of block " + b.block_id, timeout, seen);
    };
    std::vector<uint8_t> nil_reply;
    auto deleted =
        co_await remote_call_while_moving(timeout, pubsub, s.node, "mailbox.delete_block", *options,
                                          delete_block_params(**mailbox, b.block_id),
                                          std::move(nil_reply), std::move(delete_waits_on));
    if (!deleted.body) {
      auto failed = failed_there("mailbox.delete_block", std::move(deleted.body.error()));
      failed.value().text += delete_failed_note(s, b);
      co_return failed;
    }
    if (deleted.seen.waited <= timeout.to_chrono()) in_time(s);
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
