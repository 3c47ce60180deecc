#include "vantle/replicator/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <variant>

#include "kst-mailbox/mailbox.h"
#include "orn-common/item_state.h"
#include "orn-common/log.h"
#include "orn-common/record.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/wait_queue.h"
#include "orn-sdk/calls.h"
#include "skarn/config.h"
#include "vantle/aaa.h"
#include "vantle/cells.h"
#include "vantle/payload.h"
#include "vantle/replicator/block_content.h"
#include "vantle/replicator/requests.h"
#include "vantle/replicator/state.h"
#include "wendle/frame.h"
#include "wendle/options.h"

namespace vantle {

namespace {

using orn::ErrorKind;

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::replicator::server");
  return l;
}

std::vector<uint8_t> nil() { return {0xc0}; }

// The reply of "mailbox.get_block" for a block file of `size` bytes, at its worst: every byte
// taking two in the data array, the map around it, bzip2 growing it by 1% and 600 bytes, the
// seal, the reply header, a topic at its longest and the packet's own fields.
constexpr uint64_t worst_reply(uint64_t size) {
  const uint64_t body = 2 * size + 64;
  const uint64_t packed = body + body / 100 + 600 + wendle::SEAL_OVERHEAD;
  return wendle::REPLY_HEADER_SIZE + packed + 65535 + 16;
}
// The largest MQTT packet after its fixed header (the remaining length field's limit).
constexpr uint64_t kMqttMaxRemainingLength = 268'435'455;
// No block file grows past the writers' hard limit, so every block goes through every transport
// and is unpacked by every peer.
static_assert(2 * kst_mailbox::BLOCK_HARD_LIMIT + 64 <= wendle::DEFAULT_MAX_BODY);
static_assert(worst_reply(kst_mailbox::BLOCK_HARD_LIMIT) <= skarn::DEFAULT_MAX_FRAME_SIZE);
static_assert(worst_reply(kst_mailbox::BLOCK_HARD_LIMIT) <= kMqttMaxRemainingLength);
static_assert(worst_reply(kst_mailbox::BLOCK_HARD_LIMIT) + 5 <= LARGEST_INCOMING_PACKET);

// What a "mailbox.get_block" reply holds until the transport has let go of it: its share of the
// reply budget and its place among the replies under way; a reply published is measured against
// the largest of its mailbox on the way out.
struct BlockReplyHold {
  std::shared_ptr<void> bytes;
  std::shared_ptr<BlockReplies::Entry> entry;
  std::shared_ptr<LargestReplies> largest;

  BlockReplyHold(std::shared_ptr<void> b, std::shared_ptr<BlockReplies::Entry> e,
                 std::shared_ptr<LargestReplies> l)
      : bytes(std::move(b)), entry(std::move(e)), largest(std::move(l)) {}
  BlockReplyHold(const BlockReplyHold&) = delete;
  BlockReplyHold& operator=(const BlockReplyHold&) = delete;
  ~BlockReplyHold() {
    if (!entry || entry->reply().stage() != wendle::ReplyTrack::Stage::Sent) return;
    if (auto line = largest->published(entry->mailbox(), entry->node(), entry->block_id(),
                                       entry->reply().frame_bytes())) {
      log().info("{}", *line);
    }
  }
};

// The reply of "mailbox.get_block" for the collector's `reply` to the request of `entry` (none:
// a caller not tracked), holding its share of `replies` (taken by `deadline`, room kept for a
// node owed a turn for `keep`) until the transport has let go of it.
asio::awaitable<orn::Result<wendle::RpcHandlers::Answer>> load_block_content(
    std::span<const uint8_t> reply, ReplyBudget& replies, orn::rt::Clock::time_point deadline,
    orn::rt::Duration keep, BlockReplies& blocks, std::shared_ptr<BlockReplies::Entry> entry,
    std::shared_ptr<LargestReplies> largest) {
  if (reply.empty()) co_return wendle::RpcHandlers::Answer{nil(), nullptr};
  auto block = collector_block(reply);
  if (!block) co_return orn::fail(std::move(block.error()));
  // The node waits for that block already: a second reply would cross the link for nothing.
  if (entry && blocks.moving(*entry, block->block_id)) {
    co_return orn::fail(
        ErrorKind::ResourceBusy,
        fmt::format("busy: a reply of the block {} to {} is still on its way; the block stays and "
                    "is handed out again on a later call",
                    block->block_id, entry->node()));
  }
  // A node that asked again during the collector's call gets the block with that request.
  if (entry) {
    if (auto instead = entry->reply().withdrawal()) co_return orn::fail(std::move(*instead));
  }
  // Its size only bounds what the reply holds; reading the file checks what it is. A size that
  // cannot be read counts as the largest block's: what the file holds is not known.
  auto stat = [path = block->path] {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    return ec ? kst_mailbox::BLOCK_HARD_LIMIT : size;
  };
  const uint64_t size = co_await orn::rt::blocking(std::move(stat));
  // Named: GCC 12 destroys a temporary inside co_await twice.
  std::string node = entry ? entry->node() : std::string();
  auto hold = co_await replies.take(std::move(node), worst_reply(size), deadline, keep);
  if (!hold) {
    co_return orn::fail(
        ErrorKind::ResourceBusy,
        fmt::format("busy: the replies in flight hold max_reply_bytes ({} bytes) already, and "
                    "nodes get room in turn; the block {} stays and is handed out again on a "
                    "later call",
                    replies.limit(), block->block_id));
  }
  // Nor one that asked again while this one waited for room: this reply is not written, so the
  // file is not read for it.
  if (entry) {
    if (auto instead = entry->reply().withdrawal()) co_return orn::fail(std::move(*instead));
  }
  // The reply is written as the file is read: the file is never held whole, and nothing but the
  // reply is allocated for it.
  auto writer = std::make_shared<BlockContentWriter>();
  kst_mailbox::BlockPieces to{
      [writer, id = block->block_id](uint64_t size) { writer->begin({}, id, size); },
      [writer](std::span<const uint8_t> piece) { writer->add(piece); }};
  const bool last = block->last;
  // A named argument: GCC 12 destroys a braced temporary inside co_await twice.
  kst_mailbox::Block file{std::move(block->block_id), std::move(block->path), block->last};
  auto read = co_await kst_mailbox::stream_block(std::move(file), std::nullopt, std::move(to));
  if (!read) co_return orn::fail(std::move(read.error()));
  co_return wendle::RpcHandlers::Answer{
      writer->finish(last),
      std::make_shared<BlockReplyHold>(std::move(*hold), std::move(entry), std::move(largest))};
}

// Replies withdrawn because their node asked again, told at most every 10 s with the count.
wendle::detail::WarningGate& withdrawn_replies() {
  static wendle::detail::WarningGate gate(std::chrono::seconds(10));
  return gate;
}

}  // namespace

// ---- ReplyBudget

struct ReplyBudget::State {
  using Clock = orn::rt::Clock;
  enum class Outcome : uint8_t { Waiting, Granted, Refused };
  struct Waiter {
    std::string node;  // empty: an untracked caller
    std::size_t want = 0;
    uint64_t since = 0;  // its place in turn: when its node began to wait, unserved
    Outcome outcome = Outcome::Waiting;
    orn::rt::detail::WaitQueue queue;
  };
  // A node refused room, owed a turn.
  struct Owed {
    std::string node;
    std::size_t want = 0;  // what its last request wanted: what is kept for it
    uint64_t since = 0;    // its place in turn, from its first request not served
    std::optional<Clock::time_point> kept_until;  // room kept for it while it does not ask
  };

  // The nodes owed a turn, at most.
  static constexpr std::size_t MAX_OWED = 1024;

  explicit State(std::size_t units) : free(units) {}

  std::mutex mu;
  std::size_t free;
  uint64_t next_since = 0;
  orn::rt::Duration keep{};                    // the latest asked for
  std::list<std::shared_ptr<Waiter>> waiters;  // in the order they came
  std::vector<Owed> owed;
  std::optional<Clock::time_point> next_keep_end;

  // With `mu` held.
  Waiter* waiting(std::string_view node) {
    for (auto& w : waiters) {
      if (w->node == node) return w.get();
    }
    return nullptr;
  }
  Owed* owed_to(std::string_view node) {
    for (auto& o : owed) {
      if (o.node == node) return &o;
    }
    return nullptr;
  }
  void end(Waiter& w, Outcome outcome) {
    w.outcome = outcome;
    w.queue.wake_all();
    waiters.remove_if([&w](const auto& p) { return p.get() == &w; });
  }
  void grant(Waiter& w) {
    free -= w.want;
    end(w, Outcome::Granted);
  }
  // Refused room: the node is owed a turn, keeping its place.
  void refuse(Waiter& w) {
    if (!w.node.empty()) {
      if (Owed* o = owed_to(w.node)) {
        o->want = w.want;
      } else if (owed.size() < MAX_OWED) {
        // Sender names come from peers: beyond the bound a node refused is owed nothing.
        owed.push_back(Owed{w.node, w.want, w.since, std::nullopt});
      }
    }
    end(w, Outcome::Refused);
  }

  // With `mu` held: gives the room to whom it falls to, in turn, keeps it for the first nodes owed
  // a turn that are not asking, and refuses at once the requests that room went past.
  void settle(Clock::time_point now) {
    // The turn: the nodes owed a turn and the requests of others, by when each began to wait.
    struct Turn {
      uint64_t since;
      Owed* owed;
      Waiter* waiter;
    };
    std::vector<Turn> turns;
    for (auto& o : owed) turns.push_back({o.since, &o, waiting(o.node)});
    for (auto& w : waiters) {
      if (w->node.empty() || owed_to(w->node) == nullptr)
        turns.push_back({w->since, nullptr, w.get()});
    }
    std::sort(turns.begin(), turns.end(),
              [](const Turn& a, const Turn& b) { return a.since < b.since; });
    std::size_t room = free;
    bool blocked = false;  // one ahead cannot have its room yet: nobody behind may
    bool granted = false;
    bool kept = false;              // room began to be kept for a node in this pass
    std::vector<std::string> gone;  // nodes served, or that lost their turn
    next_keep_end.reset();
    for (const Turn& t : turns) {
      if (Waiter* w = t.waiter) {
        if (t.owed) t.owed->kept_until.reset();
        if (!blocked && w->want <= room) {
          room -= w->want;
          granted = true;
          if (t.owed) gone.push_back(t.owed->node);  // it is owed nothing more
          grant(*w);
          continue;
        }
        blocked = true;
        continue;
      }
      Owed& o = *t.owed;
      if (o.kept_until && now >= *o.kept_until) {
        gone.push_back(o.node);  // it did not come: it lost its turn
      } else if (!blocked && o.want <= room) {
        if (!o.kept_until) {
          o.kept_until = now + keep;
          kept = true;
        }
        room -= o.want;
        next_keep_end = std::min(next_keep_end.value_or(*o.kept_until), *o.kept_until);
      } else {
        blocked = true;
      }
    }
    std::erase_if(owed, [&gone](const Owed& o) {
      return std::find(gone.begin(), gone.end(), o.node) != gone.end();
    });
    if (granted) {
      // Room went past them: their answer must leave before the reply that took it.
      while (!waiters.empty()) refuse(*waiters.front());
    } else if (kept) {
      // They look again when the keep runs out.
      for (auto& w : waiters) w->queue.wake_all();
    }
  }
};

namespace {

// Units held for a reply, given back when it goes.
class HeldUnits {
 public:
  HeldUnits(std::shared_ptr<ReplyBudget::State> st, std::size_t units)
      : st_(std::move(st)), units_(units) {}
  HeldUnits(const HeldUnits&) = delete;
  HeldUnits& operator=(const HeldUnits&) = delete;
  ~HeldUnits() {
    std::lock_guard g(st_->mu);
    st_->free += units_;
    st_->settle(orn::rt::Clock::now());
  }

 private:
  std::shared_ptr<ReplyBudget::State> st_;
  std::size_t units_;
};

}  // namespace

ReplyBudget::ReplyBudget(uint64_t limit)
    : units_(std::max<std::size_t>(1, static_cast<std::size_t>(limit / REPLY_UNIT))),
      st_(std::make_shared<State>(units_)) {}

asio::awaitable<std::optional<std::shared_ptr<void>>> ReplyBudget::take(
    std::string node, uint64_t bytes, orn::rt::Clock::time_point deadline, orn::rt::Duration keep) {
  using Outcome = State::Outcome;
  auto st = st_;
  auto w = std::make_shared<State::Waiter>();
  w->node = std::move(node);
  w->want = std::min<std::size_t>(units_,
                                  static_cast<std::size_t>((bytes + REPLY_UNIT - 1) / REPLY_UNIT));
  // However the wait ends (the task stopped included), the request leaves no place behind, and
  // room granted to a task that stopped before it took it goes back.
  struct Leave {
    std::shared_ptr<State> st;
    std::shared_ptr<State::Waiter> w;
    bool taken = false;
    ~Leave() {
      std::lock_guard g(st->mu);
      if (w->outcome == Outcome::Waiting) {
        st->end(*w, Outcome::Refused);
        st->settle(orn::rt::Clock::now());
      } else if (w->outcome == Outcome::Granted && !taken) {
        st->free += w->want;
        st->settle(orn::rt::Clock::now());
      }
    }
  } leave{st, w};
  {
    std::lock_guard g(st->mu);
    st->keep = keep;
    w->since = st->next_since++;
    if (!w->node.empty()) {
      if (State::Waiter* earlier = st->waiting(w->node)) {
        w->since = earlier->since;  // its caller has given up: this one takes its place
        st->end(*earlier, Outcome::Refused);
      }
    }
    st->waiters.push_back(w);
    st->settle(orn::rt::Clock::now());
  }
  for (;;) {
    std::optional<orn::rt::Clock::time_point> until;
    {
      std::lock_guard g(st->mu);
      if (w->outcome != Outcome::Waiting) break;
      until = std::min(deadline, st->next_keep_end.value_or(deadline));
    }
    std::shared_ptr<void> owner = st;
    (void)co_await orn::rt::detail::park_until(
        st->mu, std::move(owner), w->queue, until,
        [s = w.get()] { return s->outcome != Outcome::Waiting; });
    std::lock_guard g(st->mu);
    if (w->outcome != Outcome::Waiting) break;
    const auto now = orn::rt::Clock::now();
    if (now >= deadline) {
      st->refuse(*w);
      break;
    }
    st->settle(now);  // a node's kept room ran out
  }
  std::lock_guard g(st->mu);
  if (w->outcome != Outcome::Granted) co_return std::nullopt;
  leave.taken = true;
  co_return std::shared_ptr<void>(std::make_shared<HeldUnits>(st, w->want));
}

std::size_t ReplyBudget::free_units() const {
  std::lock_guard g(st_->mu);
  return st_->free;
}

std::size_t ReplyBudget::waiting() const {
  std::lock_guard g(st_->mu);
  return st_->waiters.size();
}

std::vector<std::string> ReplyBudget::owed() const {
  std::lock_guard g(st_->mu);
  auto owed = st_->owed;
  std::sort(owed.begin(), owed.end(),
            [](const State::Owed& a, const State::Owed& b) { return a.since < b.since; });
  std::vector<std::string> out;
  for (const auto& o : owed) out.push_back(o.node);
  return out;
}

// ---- BlockReplies

BlockReplies::Entry::Entry(std::shared_ptr<BlockReplies> owner, std::string node,
                           std::string mailbox, std::shared_ptr<wendle::ReplyTrack> reply)
    : owner_(std::move(owner)),
      node_(std::move(node)),
      mailbox_(std::move(mailbox)),
      reply_(std::move(reply)) {}

BlockReplies::Entry::~Entry() {
  std::lock_guard g(owner_->mu_);
  auto it = owner_->live_.find(Key{node_, mailbox_});
  if (it == owner_->live_.end()) return;
  std::erase(it->second, this);
  if (it->second.empty()) owner_->live_.erase(it);
}

std::pair<std::shared_ptr<BlockReplies::Entry>, std::size_t> BlockReplies::begin(
    std::string node, std::string mailbox, std::shared_ptr<wendle::ReplyTrack> reply) {
  auto entry =
      std::make_shared<Entry>(shared_from_this(), std::move(node), std::move(mailbox), reply);
  std::size_t withdrawn = 0;
  std::lock_guard g(mu_);
  auto& same = live_[Key{entry->node_, entry->mailbox_}];
  for (Entry* earlier : same) {
    const bool waiting = earlier->reply_->stage() != wendle::ReplyTrack::Stage::Withdrawn;
    if (!earlier->reply_->withdraw(orn::Error(
            ErrorKind::ResourceBusy,
            fmt::format("busy: {} asked for mailbox {} again, so this earlier call gets no block; "
                        "the later call gets it",
                        entry->node_, entry->mailbox_)))) {
      continue;
    }
    reply->take_turn_of(*earlier->reply_);
    if (waiting) ++withdrawn;
  }
  same.push_back(entry.get());
  return {std::move(entry), withdrawn};
}

bool BlockReplies::moving(Entry& entry, std::string_view block_id) {
  std::lock_guard g(mu_);
  entry.block_id_.assign(block_id);
  auto it = live_.find(Key{entry.node_, entry.mailbox_});
  if (it == live_.end()) return false;
  for (const Entry* other : it->second) {
    if (other != &entry && other->block_id_ == block_id &&
        other->reply_->stage() == wendle::ReplyTrack::Stage::Moving) {
      return true;
    }
  }
  return false;
}

// ---- LargestReplies

std::optional<std::string> LargestReplies::published(std::string_view mailbox,
                                                     std::string_view node,
                                                     std::string_view block_id, uint64_t bytes,
                                                     orn::rt::Clock::time_point now) {
  std::lock_guard g(mu_);
  auto it = by_mailbox_.find(mailbox);
  if (it == by_mailbox_.end()) it = by_mailbox_.emplace(std::string(mailbox), Largest{}).first;
  Largest& l = it->second;
  if (bytes > l.bytes) {
    l.bytes = bytes;
    l.node.assign(node);
    l.block_id.assign(block_id);
  }
  if (l.bytes <= l.told || (l.told > 0 && now - l.when < PERIOD)) return std::nullopt;
  l.told = l.bytes;
  l.when = now;
  return fmt::format(
      "the largest reply from mailbox {} so far: {} bytes (block {} to {}); the pub/sub broker's "
      "message size limit must be above it",
      mailbox, l.bytes, l.block_id, l.node);
}

// ---- ReplicatorServer

ReplicatorServer::ReplicatorServer(uint64_t max_reply_bytes)
    : replies_(std::make_shared<ReplyBudget>(max_reply_bytes)) {}

asio::awaitable<void> ReplicatorServer::handle_message(wendle::PubSubMessagePtr) { co_return; }

asio::awaitable<orn::Result<std::string>> ReplicatorServer::get_key(std::string key_id) {
  const auto* rpc = RPC.get();
  if (rpc == nullptr) co_return orn::fail(ErrorKind::NotReady, "service is not ready yet");
  co_return co_await get_key_data(*rpc, key_id);
}

bool ReplicatorServer::serves_key(std::string_view key_id) {
  const auto* mailboxes = SERVER_MAILBOXES.get();
  if (mailboxes == nullptr) return false;
  for (const auto& [name, rule] : *mailboxes) {
    if (rule.key_id == key_id) return true;
  }
  return false;
}

bool ReplicatorServer::has_key(std::string_view key_id) { return has_key_data(key_id); }

std::shared_ptr<const wendle::KeyOptions> ReplicatorServer::held_key(std::string_view key_id) {
  return held_key_options(key_id);
}

asio::awaitable<orn::Result<std::vector<uint8_t>>> ReplicatorServer::handle_call(
    std::optional<std::string> key_id, std::string method, std::optional<orn::Value> params) {
  Caller untracked;  // named: GCC 12 destroys a braced temporary inside co_await twice
  auto answer = co_await answer_call(std::move(key_id), std::move(method), std::move(params),
                                     std::move(untracked));
  if (!answer) co_return orn::fail(std::move(answer.error()));
  co_return std::move(answer->body);
}

namespace {

// A mailbox call its checks let through: what the collector is asked, and with what.
struct Forward {
  PubSubMethod which;
  CollectorRequest request;
  corvel::RpcClient* rpc;
  orn::rt::Duration timeout;
  const std::string* collector;
};

// The checks of a call, in their order, all made from what is at hand (the cells, the
// parameters): the answer when they decide it ("ping"'s nil, a refusal), otherwise the
// collector's request.
std::variant<orn::Result<std::vector<uint8_t>>, Forward> check_call(
    const std::optional<std::string>& key_id, std::string_view method,
    std::optional<orn::Value> params) {
  if (method == "ping") return nil();
  const auto which = pubsub_mailbox_method(method);
  if (!which) {
    return orn::fail(ErrorKind::MethodNotImplemented, "Pub/Sub RPC method not implemented");
  }
  if (!key_id) return orn::fail(ErrorKind::AccessDenied, "no API key provided");
  if (!params) return orn::fail(ErrorKind::InvalidParameter, "no params provided");
  auto forward = collector_request(*which, std::move(*params));
  if (!forward) return orn::fail(std::move(forward.error()));
  if (*which == PubSubMethod::GetBlock && !REPLICATOR_ENABLED.load(std::memory_order_relaxed)) {
    return orn::fail(ErrorKind::FunctionFailed, "the replicator server is disabled");
  }
  const auto* rpc = RPC.get();
  const auto* timeout = TIMEOUT.get();
  if (rpc == nullptr || timeout == nullptr) {
    return orn::fail(ErrorKind::NotReady, "service is not ready yet");
  }
  const auto* mailboxes = SERVER_MAILBOXES.get();
  if (mailboxes == nullptr) {
    return orn::fail(ErrorKind::Unsupported, "replicator server is not enabled");
  }
  const auto rule = mailboxes->find(forward->mailbox);
  if (rule == mailboxes->end()) {
    return orn::fail(ErrorKind::ResourceNotFound, "no such mailbox: " + forward->mailbox);
  }
  if (rule->second.key_id != *key_id) {
    return orn::fail(ErrorKind::AccessDenied,
                     "the key " + *key_id + " has no access to the mailbox: " + forward->mailbox);
  }
  if (*which == PubSubMethod::Fill && !rule->second.allow_fill) {
    return orn::fail(ErrorKind::AccessDenied, "remote mailbox fill is not allowed");
  }
  const auto* collector = COLLECTOR_SVC.get();
  if (collector == nullptr) {
    return orn::fail(ErrorKind::Unsupported, "collector service is not set");
  }
  return Forward{*which, std::move(*forward), rpc->get(), timeout->to_chrono(), collector};
}

void log_call(std::string_view method, const std::optional<std::string>& key_id) {
  if (!log().should_log(spdlog::level::trace)) return;
  log().trace("pub/sub {} call, key id: {}", method,
              key_id ? fmt::format("Some({:?})", *key_id) : std::string("None"));
}

}  // namespace

std::optional<orn::Result<std::vector<uint8_t>>> ReplicatorServer::answer_at_once(
    const std::optional<std::string>& key_id, std::string_view method,
    const std::optional<orn::Value>& params) {
  // Only the parameters of a mailbox method are read, and only those are copied.
  std::optional<orn::Value> read;
  if (params && pubsub_mailbox_method(method)) read = *params;
  auto checked = check_call(key_id, method, std::move(read));
  auto* answer = std::get_if<orn::Result<std::vector<uint8_t>>>(&checked);
  if (answer == nullptr) return std::nullopt;
  log_call(method, key_id);
  return std::move(*answer);
}

asio::awaitable<orn::Result<wendle::RpcHandlers::Answer>> ReplicatorServer::answer_call(
    std::optional<std::string> key_id, std::string method, std::optional<orn::Value> params,
    Caller caller) {
  const auto begun = orn::rt::Clock::now();
  log_call(method, key_id);
  auto checked = check_call(key_id, method, std::move(params));
  if (auto* answer = std::get_if<orn::Result<std::vector<uint8_t>>>(&checked)) {
    if (!*answer) co_return orn::fail(std::move(answer->error()));
    co_return Answer{std::move(**answer), nullptr};
  }
  auto& forward = std::get<Forward>(checked);
  std::shared_ptr<BlockReplies::Entry> entry;
  if (forward.which == PubSubMethod::GetBlock && caller.reply) {
    auto [made, withdrawn] = blocks_->begin(caller.sender, forward.request.mailbox, caller.reply);
    entry = std::move(made);
    if (withdrawn > 0) {
      if (auto due = withdrawn_replies().due()) {
        log().info("{}",
                   wendle::detail::with_unsaid(
                       fmt::format("{} asked for mailbox {} again: {} reply withdrawn before "
                                   "it was written ({} such requests so far)",
                                   caller.sender, forward.request.mailbox, withdrawn, due->count),
                       due->unsaid));
      }
    }
  }
  auto reply = co_await orn::rpc_call_with_timeout(*forward.rpc, *forward.collector, method,
                                                   corvel::BusPayload(forward.request.payload),
                                                   corvel::QoS::Processed, forward.timeout);
  if (!reply) co_return orn::fail(std::move(reply.error()));
  if (forward.which != PubSubMethod::GetBlock) co_return Answer{nil(), nullptr};
  // A reply that waits longer for room would come when its caller has given up.
  // Room freed for a node owed a turn is kept while its busy answer reaches it and it asks again
  // at its next pull: the default timeout.
  co_return co_await load_block_content(reply->payload(), *replies_, begun + forward.timeout / 2,
                                        forward.timeout, *blocks_, std::move(entry), largest_);
}

}  // namespace vantle
