#include "wendle/pubsub_rpc.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "orn-common/log.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/runtime/wait_queue.h"
#include "orn-common/utf8.h"
#include "wendle/pack.h"
#include "wendle/topic.h"

namespace wendle {

using orn::ErrorKind;
using orn::rt::Clock;
using Duration = orn::rt::Duration;

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("wendle");
  return l;
}

// Errors of a request nobody is told about: a peer not registered on its bus is routine.
void log_request_error(const orn::Error& e, std::string_view text) {
  if (e.kind == ErrorKind::BusClientNotRegistered) {
    log().info("{}", text);
  } else {
    log().error("{}", text);
  }
}

constexpr int32_t TEST_QOS = 1;

// The payload of a server test's echo: the one byte "+".
bool is_echo_payload(std::span<const uint8_t> data) { return data.size() == 1 && data[0] == '+'; }

// The bytes that must arrive, or of ours be taken by the server, during a server test that ran
// out of time for the link to count as moving. Keep-alives, their answers and the test's own
// operations and acknowledgements move a few hundred bytes per test at most (TLS records
// included), so they alone never keep a link alive that moves nothing else; a link that carries
// a message moves far more within any test.
constexpr uint64_t LINK_ALIVE_BYTES = 4096;

// The largest request a full incoming stream keeps above the others under a key id served. The
// mailbox methods' requests are a few hundred bytes (a mailbox name, a block id, two times), so
// 64 KiB leaves room for any request a node sends, while the reserve such requests may take in a
// full stream (as many again as its capacity) holds at most 64 MiB at the default 1024.
constexpr std::size_t MAX_PREFERRED_REQUEST = std::size_t{64} << 10;

// The topics of tests let pass whose unsubscription is still to be retried, at most.
constexpr std::size_t MAX_TEST_LEFTOVERS = 64;

}  // namespace

asio::awaitable<orn::Result<RpcHandlers::Answer>> RpcHandlers::answer_call(
    std::optional<std::string> key_id, std::string method, std::optional<orn::Value> params,
    Caller caller) {
  (void)caller;
  auto body = co_await handle_call(std::move(key_id), std::move(method), std::move(params));
  if (!body) co_return orn::fail(std::move(body.error()));
  co_return Answer{std::move(*body), nullptr};
}

std::vector<uint8_t> encode_result(const orn::Value& result) {
  std::vector<uint8_t> out;
  result.write_msgpack(out);
  return out;
}

// ---- FailureTrigger

struct FailureTrigger::State {
  std::mutex mu;
  uint64_t fired = 0;
  orn::rt::detail::WaitQueue waiters;
};

FailureTrigger::FailureTrigger() : st_(std::make_shared<State>()) {}

void FailureTrigger::fire() {
  std::lock_guard g(st_->mu);
  ++st_->fired;
  st_->waiters.wake_all();
}

uint64_t FailureTrigger::count() const {
  std::lock_guard g(st_->mu);
  return st_->fired;
}

asio::awaitable<uint64_t> FailureTrigger::wait(uint64_t seen) {
  auto st = st_;
  co_await orn::rt::detail::park_unless(st->mu, st, st->waiters,
                                        [s = st.get(), seen] { return s->fired > seen; });
  std::lock_guard g(st->mu);
  co_return st->fired;
}

namespace detail {

// ---- ReplyQueue

struct ReplyQueueState {
  using Stage = ReplyTrack::Stage;
  // Waiting replies: those to requests that proved their key first, then by turn (the track
  // telling apart two of one turn).
  using Key = std::tuple<bool, uint64_t, const ReplyTrack*>;
  using Line = std::map<Key, std::shared_ptr<ReplyTrack>>;

  std::mutex mu;
  uint64_t next_turn = 0;
  bool large_moving = false;     // a large reply is with the transport
  std::size_t small_moving = 0;  // small replies with the transport
  std::size_t passed = 0;        // small replies handed on while a large one waited
  Line small, large;

  Line& line_of(const ReplyTrack& t) { return t.small_ ? small : large; }
  static Key key_of(const ReplyTrack& t) { return {!t.proven_, t.turn_, &t}; }

  // With `mu` held: takes a waiting reply out of its line.
  void take_out(ReplyTrack& t) { line_of(t).erase(key_of(t)); }

  // With `mu` held: hands the transport what may go now.
  void hand_next() {
    while (!large_moving) {
      if (!small.empty() && (large.empty() || passed < ReplyQueue::MAX_PASSED) &&
          small_moving < ReplyQueue::MAX_SMALL_MOVING) {
        passed = large.empty() ? 0 : passed + 1;
        ++small_moving;
        hand(small);
      } else if (!large.empty() && small_moving == 0) {
        passed = 0;
        large_moving = true;
        hand(large);
      } else {
        return;
      }
    }
  }
  void hand(Line& from) {
    auto first = from.begin();
    std::shared_ptr<ReplyTrack> t = std::move(first->second);
    from.erase(first);
    t->stage_ = Stage::Moving;
    t->waiter_.wake_all();
  }
  // With `mu` held: a reply the transport had has ended.
  void ended(const ReplyTrack& t) {
    if (t.small_) {
      --small_moving;
    } else {
      large_moving = false;
    }
    hand_next();
  }
};

}  // namespace detail

using Stage = ReplyTrack::Stage;

ReplyTrack::ReplyTrack(std::shared_ptr<detail::ReplyQueueState> queue, uint64_t turn, bool proven)
    : queue_(std::move(queue)), turn_(turn), proven_(proven) {}

Stage ReplyTrack::stage() const {
  std::lock_guard g(queue_->mu);
  return stage_;
}

bool ReplyTrack::withdraw(orn::Error instead) {
  std::lock_guard g(queue_->mu);
  switch (stage_) {
    case Stage::Waiting:
      queue_->take_out(*this);
      waiter_.wake_all();
      [[fallthrough]];
    case Stage::Made:
      stage_ = Stage::Withdrawn;
      instead_.emplace(std::move(instead));
      [[fallthrough]];
    case Stage::Withdrawn:
      return true;
    default:
      return false;
  }
}

std::optional<orn::Error> ReplyTrack::withdrawal() const {
  std::lock_guard g(queue_->mu);
  return instead_;
}

void ReplyTrack::take_turn_of(const ReplyTrack& earlier) {
  std::lock_guard g(queue_->mu);
  if (earlier.turn_ >= turn_) return;
  if (stage_ == Stage::Waiting) {
    auto& line = queue_->line_of(*this);
    auto node = line.extract(queue_->key_of(*this));
    turn_ = earlier.turn_;
    node.key() = queue_->key_of(*this);
    line.insert(std::move(node));
  } else if (stage_ == Stage::Made) {
    turn_ = earlier.turn_;
  }
}

uint64_t ReplyTrack::frame_bytes() const {
  std::lock_guard g(queue_->mu);
  return bytes_;
}

ReplyQueue::Turn& ReplyQueue::Turn::operator=(Turn&& o) noexcept {
  Turn gone(std::move(*this));
  track_ = std::move(o.track_);
  return *this;
}

ReplyQueue::Turn::~Turn() { finish(false); }

void ReplyQueue::Turn::finish(bool sent) {
  const auto track = std::move(track_);  // let go of after the lock
  if (!track) return;
  auto& q = *track->queue_;
  std::lock_guard g(q.mu);
  track->stage_ = sent ? Stage::Sent : Stage::Failed;
  q.ended(*track);
}

ReplyQueue::ReplyQueue() : st_(std::make_shared<detail::ReplyQueueState>()) {}

std::shared_ptr<ReplyTrack> ReplyQueue::track(bool proven) {
  std::lock_guard g(st_->mu);
  return std::make_shared<ReplyTrack>(st_, st_->next_turn++, proven);
}

asio::awaitable<ReplyQueue::Turn> ReplyQueue::wait_turn(std::shared_ptr<ReplyTrack> track,
                                                        uint64_t bytes) {
  auto st = st_;
  {
    std::lock_guard g(st->mu);
    if (track->stage_ != Stage::Made) co_return Turn();  // withdrawn
    track->bytes_ = bytes;
    track->small_ = bytes <= SMALL_REPLY_BYTES;
    track->stage_ = Stage::Waiting;
    st->line_of(*track).emplace(st->key_of(*track), track);
    st->hand_next();
    if (track->stage_ == Stage::Moving) co_return Turn(std::move(track));  // at once
  }
  // A wait cut short (the task stopped) leaves neither its place in the line nor the transport's
  // hold behind.
  struct Leave {
    std::shared_ptr<ReplyTrack> track;
    ~Leave() {
      if (!track) return;
      auto& q = *track->queue_;
      std::lock_guard g(q.mu);
      if (track->stage_ == Stage::Waiting) {
        q.take_out(*track);
        track->stage_ = Stage::Failed;
      } else if (track->stage_ == Stage::Moving) {
        track->stage_ = Stage::Failed;
        q.ended(*track);
      }
    }
  } leave{track};
  co_await orn::rt::detail::park_unless(st->mu, track, track->waiter_,
                                        [t = track.get()] { return t->stage_ != Stage::Waiting; });
  std::lock_guard g(st->mu);
  leave.track.reset();
  if (track->stage_ != Stage::Moving) co_return Turn();
  co_return Turn(std::move(track));
}

std::size_t ReplyQueue::waiting() const {
  std::lock_guard g(st_->mu);
  return st_->small.size() + st_->large.size();
}

std::size_t ReplyQueue::moving() const {
  std::lock_guard g(st_->mu);
  return st_->small_moving + (st_->large_moving ? 1 : 0);
}

namespace detail {

// ---- PendingCalls

std::optional<PendingCalls::Slot::Receiver> PendingCalls::insert(const CallId& id) {
  auto [tx, rx] = Slot::open();
  Slot::Sender replaced;
  std::lock_guard g(mu_);
  if (closed_) return std::nullopt;
  Slot::Sender& entry = entries_[id];
  replaced = std::move(entry);
  entry = std::move(tx);
  return std::move(rx);
}

void PendingCalls::remove(const CallId& id) {
  Slot::Sender gone;
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  gone = std::move(it->second);
  entries_.erase(it);
}

bool PendingCalls::contains(const CallId& id) const {
  std::lock_guard g(mu_);
  return entries_.find(id) != entries_.end();
}

bool PendingCalls::take(const CallId& id, Slot::Sender& out) {
  std::lock_guard g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  out = std::move(it->second);
  entries_.erase(it);
  return true;
}

void PendingCalls::close() {
  std::map<CallId, Slot::Sender> left;
  std::lock_guard g(mu_);
  closed_ = true;
  left.swap(entries_);
}

std::size_t PendingCalls::size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

// ---- ServerTestState

void ServerTestState::arm(std::string topic, orn::rt::OneShot<bool>::Sender waiter) {
  std::optional<std::pair<std::string, orn::rt::OneShot<bool>::Sender>> earlier;
  std::lock_guard g(mu_);
  earlier.swap(running_);
  running_.emplace(std::move(topic), std::move(waiter));
}

bool ServerTestState::take_echo(std::string_view topic, std::span<const uint8_t> data) {
  if (!is_echo_payload(data)) return false;
  orn::rt::OneShot<bool>::Sender waiter;
  {
    std::lock_guard g(mu_);
    if (!running_ || running_->first != topic) return false;
    waiter = std::move(running_->second);
    running_.reset();
  }
  waiter.send(true);  // a test that gave up no longer listens: no effect
  return true;
}

bool ServerTestState::waits_on(std::string_view topic) const {
  std::lock_guard g(mu_);
  return running_ && running_->first == topic;
}

// ---- WarningGate

WarningGate::WarningGate(Duration period) : period_(period) {}

std::optional<WarningGate::Due> WarningGate::due(Clock::time_point now) {
  std::lock_guard g(mu_);
  ++count_;
  if (said_ && now - last_ < period_) {
    ++unsaid_;
    return std::nullopt;
  }
  said_ = true;
  last_ = now;
  return Due{count_, std::exchange(unsaid_, 0)};
}

std::optional<WarningGate::Due> WarningGate::overdue(Clock::time_point now) {
  std::lock_guard g(mu_);
  if (unsaid_ == 0 || now - last_ < period_) return std::nullopt;
  last_ = now;
  return Due{count_, std::exchange(unsaid_, 0)};
}

std::string with_unsaid(std::string_view text, uint64_t unsaid) {
  if (unsaid == 0) return std::string(text);
  return fmt::format("{} ({} more like it since the last such line)", text, unsaid);
}

// ---- DropWarning

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

DropWarning::DropWarning(Duration period) : period_(period), gate_(period) {}

void DropWarning::dropped(std::string_view sender, std::string_view why, Clock::time_point now) {
  {
    std::lock_guard g(mu_);
    sender_.assign(sender);
    why_.assign(why);
  }
  if (auto due = gate_.due(now)) {
    log().warn("request from {} dropped: {} ({} dropped so far; said at most every {} s)", sender,
               why, due->count, seconds_of(period_));
  }
}

void DropWarning::flush(Clock::time_point now) {
  auto due = gate_.overdue(now);
  if (!due) return;
  std::lock_guard g(mu_);
  log().warn(
      "{} more requests dropped, the last from {}: {} ({} dropped so far; said at most every "
      "{} s)",
      due->unsaid, sender_, why_, due->count, seconds_of(period_));
}

// Places of requests whose key is being looked up: `per_key` for each key id, for at most
// `max_keys` key ids at once. A key id's entry goes with its last place.
class LookupPlaces : public std::enable_shared_from_this<LookupPlaces> {
 public:
  // One place, given back when it goes.
  class Place {
   public:
    Place() = default;
    Place(std::shared_ptr<LookupPlaces> owner, std::string key_id)
        : owner_(std::move(owner)), key_id_(std::move(key_id)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& o) noexcept {
      Place gone(std::move(*this));
      owner_ = std::move(o.owner_);
      key_id_ = std::move(o.key_id_);
      return *this;
    }
    ~Place() {
      if (owner_) owner_->give_back(key_id_);
    }

   private:
    std::shared_ptr<LookupPlaces> owner_;
    std::string key_id_;
  };

  enum class Refusal { KeyFull, TooManyKeys };

  LookupPlaces(std::size_t per_key, std::size_t max_keys)
      : per_key_(std::max<std::size_t>(per_key, 1)),
        max_keys_(std::max<std::size_t>(max_keys, 1)) {}

  tl::expected<Place, Refusal> try_take(std::string_view key_id) {
    std::lock_guard g(mu_);
    auto it = taken_.find(key_id);
    if (it == taken_.end()) {
      if (taken_.size() >= max_keys_) return tl::unexpected(Refusal::TooManyKeys);
      it = taken_.emplace(std::string(key_id), 0).first;
    }
    if (it->second >= per_key_) return tl::unexpected(Refusal::KeyFull);
    ++it->second;
    return Place(shared_from_this(), it->first);
  }

 private:
  void give_back(const std::string& key_id) {
    std::lock_guard g(mu_);
    auto it = taken_.find(key_id);
    if (it != taken_.end() && --it->second == 0) taken_.erase(it);
  }

  const std::size_t per_key_, max_keys_;
  std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> taken_;
};

// The place an admitted request holds until it has been served.
struct Place {
  orn::rt::Semaphore::Permit permit;  // of a request under a held key, or without a key
  LookupPlaces::Place lookup;         // of a request whose key is being looked up
  BudgetShare clear_share;            // of a request without a key: its body's bytes
  BudgetShare opened_share;           // of a request opened in the loop: its decrypted body
};

// Lines about requests that failed authentication, one gate for each key id they named (a bound
// number of key ids; those beyond it share one gate): a peer without the key can send such a
// request with every frame.
class GatesByKeyId {
 public:
  WarningGate& of(std::string_view key_id) {
    std::lock_guard lock(mu_);
    auto it = gates_.find(key_id);
    if (it != gates_.end()) return it->second;
    if (gates_.size() >= MAX_KEY_IDS) return others_;
    return gates_.try_emplace(std::string(key_id), FRAME_WARNING_PERIOD).first->second;
  }

 private:
  static constexpr std::size_t MAX_KEY_IDS = 256;
  std::mutex mu_;
  std::map<std::string, WarningGate, std::less<>> gates_;  // nodes stay put
  WarningGate others_{FRAME_WARNING_PERIOD};
};

// One gate for each kind of error, for the lines about requests no key proved: a peer without
// the key can make such a request fail with every frame it sends.
class GatesByKind {
 public:
  WarningGate& of(ErrorKind kind) {
    std::lock_guard lock(mu_);
    return gates_.try_emplace(kind, FRAME_WARNING_PERIOD).first->second;
  }

 private:
  std::mutex mu_;
  std::map<ErrorKind, WarningGate> gates_;  // nodes stay put: a gate is used outside the lock
};

// What the object's tasks share.
struct Shared {
  Shared(PubSubPtr c, PubSubRpcConfig cfg, std::shared_ptr<RpcHandlers> h)
      : client(std::move(c)),
        config(std::move(cfg)),
        own_topic(config.prefix + config.name),
        handlers(std::move(h)),
        requests(std::max<std::size_t>(config.max_requests, 1)),
        clear_requests(std::max<std::size_t>(config.max_clear_requests, 1)),
        unserved_requests(std::max<std::size_t>(config.max_unserved_requests, 1)),
        lookups(std::make_shared<LookupPlaces>(config.max_key_lookups, config.max_lookup_keys)),
        budget(std::make_shared<UnpackBudget>(config.unpack_budget)),
        clear_budget(std::make_shared<UnpackBudget>(config.unpack_budget / 2)),
        busy_drops(config.warning_period),
        clear_drops(config.warning_period),
        lookup_drops(config.warning_period),
        lookup_key_drops(config.warning_period),
        unserved_drops(config.warning_period),
        unproven_drops(config.warning_period),
        budget_drops(config.warning_period),
        clear_budget_drops(config.warning_period),
        sender_drops(config.warning_period),
        late_tests(config.warning_period) {}

  // Tells the drops of every kind left unsaid for a whole period.
  void flush_drops() {
    for (DropWarning* d :
         {&busy_drops, &clear_drops, &lookup_drops, &lookup_key_drops, &unserved_drops,
          &unproven_drops, &budget_drops, &clear_budget_drops, &sender_drops}) {
      d->flush();
    }
  }

  PubSubPtr client;
  PubSubRpcConfig config;
  std::string own_topic;
  std::shared_ptr<RpcHandlers> handlers;
  PendingCalls pending;
  ServerTestState test_state;
  orn::rt::Semaphore requests;           // places of requests under a key the handlers hold
  orn::rt::Semaphore clear_requests;     // places of requests without a key
  orn::rt::Semaphore unserved_requests;  // places of requests under key ids not served
  std::shared_ptr<LookupPlaces> lookups;
  std::shared_ptr<UnpackBudget> budget;
  // The part of `budget` requests without a key may hold at most, charged besides it: however
  // many bytes a peer without the key sends, requests under a key find the rest for their bodies.
  std::shared_ptr<UnpackBudget> clear_budget;
  // Messages the loop has taken: the server test's sign that the link delivers.
  std::atomic<uint64_t> arrived{0};
  // Replies on their way to the transport.
  ReplyQueue replies;
  DropWarning busy_drops, clear_drops, lookup_drops, lookup_key_drops, unserved_drops,
      unproven_drops, budget_drops, clear_budget_drops, sender_drops;
  WarningGate late_tests;
  // Lines a peer could otherwise make the loop write for every frame it sends.
  WarningGate invalid_frames{FRAME_WARNING_PERIOD}, orphaned_replies{FRAME_WARNING_PERIOD},
      bad_headers{FRAME_WARNING_PERIOD};
  GatesByKind unproven_errors;
  GatesByKeyId failed_authentications;
};

}  // namespace detail

namespace {

using detail::Shared;

// A warning about a bad frame, when `gate` lets one through; its text is made only then.
template <class MakeText>
void warn_frame(detail::WarningGate& gate, MakeText&& make_text) {
  if (auto due = gate.due()) log().warn("{}", detail::with_unsaid(make_text(), due->unsaid));
}

// The error of a bad request, when `gate` lets a line through.
void log_bad_request(detail::WarningGate& gate, const orn::Error& e) {
  if (auto due = gate.due()) log_request_error(e, detail::with_unsaid(e.display(), due->unsaid));
}

// The error of a request, told as it comes when its key opened its body, otherwise through the
// gate of the error's kind; its text is made only when told.
template <class MakeText>
void log_failed_request(Shared& s, bool proven, const orn::Error& e, MakeText&& make_text) {
  if (proven) {
    log_request_error(e, make_text());
  } else if (auto due = s.unproven_errors.of(e.kind).due()) {
    log_request_error(e, detail::with_unsaid(make_text(), due->unsaid));
  }
}

// Whether unpacking under a key failed because the body did not open under it: the key text is
// not the sender's, or the bytes are not a sealed body.
bool failed_authentication(const orn::Error& e) {
  return (e.kind == ErrorKind::IOError && e.message == "OpenSSL error") ||
         (e.kind == ErrorKind::InvalidData && e.message == "invalid payload");
}

// A request under `key_id` from `sender` that did not open under the key, told at most once a
// second for each key id; its sender hears nothing.
void log_failed_authentication(Shared& s, std::string_view sender, std::string_view key_id,
                               const orn::Error& e) {
  if (auto due = s.failed_authentications.of(key_id).due()) {
    log().error("{}", detail::with_unsaid(
                          fmt::format("request from {} under key id {} failed authentication: {}",
                                      quoted_topic(sender), quoted_topic(key_id), e.display()),
                          due->unsaid));
  }
}

// Removes a call's pending entry however the call ends: failure, time-out, cancellation.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<Shared> s, const CallId& id) : s_(std::move(s)), id_(id) {}
  ~PendingEntry() { s_->pending.remove(id_); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  std::shared_ptr<Shared> s_;
  CallId id_;
};

// Fails every waiting call when the message loop ends, whether its channel ended or it was
// aborted: no reply can reach them any more.
struct ClosePendingOnExit {
  std::shared_ptr<Shared> s;
  ~ClosePendingOnExit() { s->pending.close(); }
};

// A request the message loop admitted: what its header said.
struct Admitted {
  OptionCodes codes;
  std::string sender;
  std::optional<std::string> key_id;  // encrypted requests only
  std::size_t body_offset = 0;
  bool proven = false;  // its key opened its body
  // Opened in the loop: its options (the key's) and its decrypted body, still compressed when
  // the options say so.
  std::optional<Options> options;
  std::vector<uint8_t> opened;
};

// A body opened in the loop, as the unpacking of its compression reads it.
class OpenedBody final : public PubSubMessage {
 public:
  explicit OpenedBody(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::string_view topic() const override { return {}; }
  std::span<const uint8_t> data() const override { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The bytes that moved between two counts of a transport; 0 when it cannot tell.
uint64_t bytes_between(std::optional<uint64_t> before, std::optional<uint64_t> after) {
  return before && after && *after > *before ? *after - *before : 0;
}

// Packs a reply (`head` and `body`) with `options` and publishes it to `sender` when its turn
// comes: true once published, false when its handler withdrew it first.
asio::awaitable<orn::Result<bool>> send_reply(std::shared_ptr<Shared> s, std::string_view sender,
                                              const Options& options,
                                              std::shared_ptr<ReplyTrack> track,
                                              std::array<uint8_t, REPLY_HEADER_SIZE> head,
                                              std::vector<uint8_t> body) {
  auto frame =
      co_await pack(options, std::move(body), std::vector<uint8_t>(head.begin(), head.end()));
  if (!frame) co_return orn::fail(frame.error());
  auto turn = co_await s->replies.wait_turn(std::move(track), frame->size());
  if (!turn) co_return false;
  // The transport ends the publication once it has let go of the reply: taken, or given up
  // under the rule of every transfer (a large reply over a slow uplink leaves whole, a stuck one
  // fails). Until then the reply holds its turn, its place and what it holds.
  auto sent = co_await s->client->publish(s->config.prefix + std::string(sender),
                                          std::move(*frame), s->config.qos);
  turn.finish(sent.has_value());
  if (!sent) co_return orn::fail(sent.error());
  co_return true;
}

// Serves one admitted request. An error it returns is logged by the caller; no reply is sent.
asio::awaitable<orn::Result<void>> serve_request(std::shared_ptr<Shared> s,
                                                 std::shared_ptr<const PubSubMessage> msg,
                                                 Admitted& req) {
  Options options;
  options.compression = req.codes.compression;
  if (req.options) {
    options = std::move(*req.options);
  } else if (req.key_id) {
    auto key = co_await s->handlers->get_key(*req.key_id);
    if (!key) co_return orn::fail(key.error());
    options = std::move(options).with_encryption(req.codes.encryption, *req.key_id, *key);
  }
  orn::Result<Unpacked> unpacked;
  if (req.proven && options.compression == 0) {
    unpacked = Unpacked{std::move(req.opened), BudgetShare()};  // charged to its place
  } else if (req.proven) {
    Options decompress;
    decompress.compression = options.compression;
    unpacked =
        co_await unpack_within(decompress, std::make_shared<OpenedBody>(std::move(req.opened)), 0,
                               s->config.max_body, s->budget);
  } else {
    unpacked = co_await unpack_within(options, msg, req.body_offset, s->config.max_body, s->budget);
  }
  if (!unpacked) {
    if (req.key_id && !req.proven && failed_authentication(unpacked.error())) {
      log_failed_authentication(*s, req.sender, *req.key_id, unpacked.error());
      co_return orn::Result<void>();
    }
    if (unpacked.error().kind != ErrorKind::ResourceBusy) co_return orn::fail(unpacked.error());
    s->budget_drops.dropped(req.sender, unpacked.error().message.value_or(""));
    co_return orn::Result<void>();
  }
  req.proven = req.key_id.has_value();
  auto request = parse_request_body(unpacked->body);
  if (!request) co_return orn::fail(request.error());
  std::optional<orn::Value> params;
  if (request->params) {
    auto p = read_value(*request->params);
    if (!p) co_return orn::fail(p.error());
    params.emplace(std::move(*p));
  }
  log().trace("handling RPC call from {}: {} {}", req.sender, request->id, request->method);
  const auto track = s->replies.track(req.proven);
  // Named: GCC 12 destroys a braced temporary inside co_await twice.
  RpcHandlers::Caller caller{req.sender, track};
  auto answer = co_await s->handlers->answer_call(req.key_id, std::string(request->method),
                                                  std::move(params), std::move(caller));
  std::vector<uint8_t> reply_body;
  std::shared_ptr<void> hold;  // until the transport has let go of the reply
  FrameType type = FrameType::Reply;
  if (answer) {
    reply_body = std::move(answer->body);
    hold = std::move(answer->hold);
  } else {
    const orn::Error& e = answer.error();
    log_failed_request(*s, req.proven, e, [&] {
      return fmt::format("RPC error call from {}, method {}: {}", req.sender, request->method,
                         e.display());
    });
    type = FrameType::ErrorReply;
    // Which call of this node's the bus did not deliver is told in this node's log above: another
    // node hears the code alone, as the bus gave it.
    if (e.kind == ErrorKind::BusNotDelivered) {
      append_error_body(reply_body, orn::Error(e.kind));
    } else {
      append_error_body(reply_body, e);
    }
  }
  auto sent = co_await send_reply(s, req.sender, options, track, reply_header(type, request->id),
                                  std::move(reply_body));
  if (!sent) co_return orn::fail(sent.error());
  if (*sent) co_return orn::Result<void>();
  // Withdrawn: what it held goes at once, and a caller that still waits hears why.
  hold.reset();
  log().trace("reply {} to {} withdrawn before it was written", request->id, req.sender);
  std::vector<uint8_t> why;
  append_error_body(why, track->withdrawal().value_or(orn::Error(ErrorKind::ResourceBusy)));
  auto instead =
      co_await send_reply(s, req.sender, options, s->replies.track(req.proven),
                          reply_header(FrameType::ErrorReply, request->id), std::move(why));
  if (!instead) co_return orn::fail(instead.error());
  co_return orn::Result<void>();
}

asio::awaitable<void> handle_request(std::shared_ptr<Shared> s, PubSubMessagePtr msg, Admitted req,
                                     detail::Place place) {
  (void)place;  // held until the request is served
  auto r = co_await serve_request(s, std::move(msg), req);
  if (!r) log_failed_request(*s, req.proven, r.error(), [&] { return r.error().display(); });
}

// Decides on a request frame without waiting: refused (logged), dropped (a warning), or
// admitted to a request task of its own.
void admit_request(const std::shared_ptr<Shared>& s, const asio::any_io_executor& ex,
                   PubSubMessagePtr msg) {
  auto header = parse_request_header(msg->data());
  if (!header) {
    log_bad_request(s->bad_headers, header.error());
    return;
  }
  if (auto why = sender_fault(header->sender)) {
    s->sender_drops.dropped(quoted_topic(header->sender), "invalid sender: " + *why);
    return;
  }
  Admitted req{header->codes,
               std::string(header->sender),
               std::nullopt,
               header->body_offset,
               false,
               std::nullopt,
               {}};
  detail::Place place;
  if (req.codes.encryption == 0) {
    if (req.codes.compression != 0) {
      // Only a body that decrypted under its key is decompressed: what this one claims to
      // unpack to is never looked at.
      s->unproven_drops.dropped(req.sender, "compressed without encryption");
      return;
    }
    auto permit = s->clear_requests.try_acquire();
    if (!permit) {
      s->clear_drops.dropped(req.sender,
                             fmt::format("{} requests without a key are being served already",
                                         s->config.max_clear_requests));
      return;
    }
    place.permit = std::move(*permit);
    // The body unpacks to itself: its size is known before anything is copied.
    const std::size_t body = msg->data().size() - std::min(msg->data().size(), req.body_offset);
    place.clear_share = BudgetShare(s->clear_budget);
    if (!place.clear_share.grow(body)) {
      s->clear_budget_drops.dropped(
          req.sender, fmt::format("unpacked bodies in flight would exceed {} bytes, the share of "
                                  "requests without a key",
                                  s->clear_budget->limit()));
      return;
    }
  } else {
    if (auto bad = orn::check_utf8(header->key_id)) {
      const orn::Error e(ErrorKind::InvalidData, bad->display());
      log_bad_request(s->bad_headers, e);
      return;
    }
    const std::string_view key_id(reinterpret_cast<const char*>(header->key_id.data()),
                                  header->key_id.size());
    req.key_id.emplace(key_id);
    if (!s->handlers->serves_key(key_id)) {
      // Only a peer whose key id is wrong has a use for this: it is looked up and served so that
      // the peer hears why it is refused, but in a few places of its own, whatever the key id,
      // so that a flood of made-up key ids costs these places and no served key's.
      auto permit = s->unserved_requests.try_acquire();
      if (!permit) {
        s->unserved_drops.dropped(
            req.sender, fmt::format("{} requests under key ids not served are being served already",
                                    s->config.max_unserved_requests));
        return;
      }
      place.permit = std::move(*permit);
    } else if (s->handlers->has_key(key_id)) {
      // A small request is opened before it takes a place, so that frames under this key id
      // that do not prove the key (a flood of garbage behind a served key id) take none of the
      // places of those that do. Decryption alone: a body is decompressed only in its task.
      const std::size_t packed = msg->data().size() - std::min(msg->data().size(), req.body_offset);
      if (packed <= INLINE_CRYPTO_LIMIT) {
        if (auto key = s->handlers->held_key(key_id)) {
          Options opening = Options{}.with_encryption(req.codes.encryption, key_id, *key);
          BudgetShare share(s->budget);
          auto opened =
              unpack_body(opening, msg->data(), req.body_offset, s->config.max_body, &share);
          if (!opened) {
            if (opened.error().kind == ErrorKind::ResourceBusy) {
              s->budget_drops.dropped(req.sender, opened.error().message.value_or(""));
            } else if (failed_authentication(opened.error())) {
              log_failed_authentication(*s, req.sender, key_id, opened.error());
            } else {
              log_bad_request(s->bad_headers, opened.error());
            }
            return;
          }
          opening.compression = req.codes.compression;
          req.options = std::move(opening);
          req.opened = std::move(*opened);
          req.proven = true;
          place.opened_share = std::move(share);
        }
      }
      auto permit = s->requests.try_acquire();
      if (!permit) {
        s->busy_drops.dropped(req.sender, fmt::format("{} requests are being served already",
                                                      s->config.max_requests));
        return;
      }
      place.permit = std::move(*permit);
    } else {
      auto lookup = s->lookups->try_take(key_id);
      if (!lookup) {
        if (lookup.error() == detail::LookupPlaces::Refusal::KeyFull) {
          s->lookup_drops.dropped(
              req.sender, fmt::format("{} requests are waiting for their key's lookup already",
                                      s->config.max_key_lookups));
        } else {
          s->lookup_key_drops.dropped(
              req.sender, fmt::format("the keys of {} key ids are being looked up already",
                                      s->config.max_lookup_keys));
        }
        return;
      }
      place.lookup = std::move(*lookup);
    }
  }
  orn::rt::spawn(ex, handle_request(s, std::move(msg), std::move(req), std::move(place)));
}

// How a transport whose stream is full keeps `data` on `topic`: a reply to a call that waits for
// it and the echo of the running server test above all, then requests up to
// MAX_PREFERRED_REQUEST under a key id served, and nothing else. What a peer can make the stream
// hold above its capacity stays small: key ids travel in clear headers and everyone may publish
// on test topics, but a Preferred message is small and a Vital one is the one byte of an echo or
// the reply to a call of ours.
PubSub::Keep keep_rank(const Shared& s, std::string_view topic, std::span<const uint8_t> data) {
  using Keep = PubSub::Keep;
  if (topic != s.own_topic) {
    return is_echo_payload(data) && s.test_state.waits_on(topic) ? Keep::Vital : Keep::Normal;
  }
  // Read at a glance: a flood asks this of every message it brings.
  auto info = peek_frame(data);
  if (!info) return Keep::Normal;
  if (info->type != FrameType::Request) {
    return s.pending.contains(info->reply_to) ? Keep::Vital : Keep::Normal;
  }
  if (data.size() > MAX_PREFERRED_REQUEST) return Keep::Normal;
  auto key_id = peek_request_key_id(data);
  return key_id && s.handlers->serves_key(*key_id) ? Keep::Preferred : Keep::Normal;
}

asio::awaitable<void> process_messages(std::shared_ptr<Shared> s, PubSubReceiver rx) {
  ClosePendingOnExit close_calls{s};
  const auto ex = co_await asio::this_coro::executor;
  while (auto next = co_await rx.recv()) {
    s->arrived.fetch_add(1, std::memory_order_relaxed);
    PubSubMessagePtr msg = std::move(*next);
    if (msg->topic() == s->own_topic) {
      auto info = classify_frame(msg->data());
      if (!info) {
        warn_frame(s->invalid_frames, [&] { return info.error().message.value_or(""); });
        continue;
      }
      if (info->type == FrameType::Request) {
        admit_request(s, ex, std::move(msg));
        continue;
      }
      log().trace("RPC reply {}", info->reply_to);
      detail::PendingCalls::Slot::Sender waiter;
      if (!s->pending.take(info->reply_to, waiter)) {
        warn_frame(s->orphaned_replies,
                   [&] { return fmt::format("orphaned RPC response: {}", info->reply_to); });
        continue;
      }
      const bool is_error = info->type == FrameType::ErrorReply;
      detail::PendingCalls::Reply reply(std::move(msg), is_error);
      waiter.send(std::move(reply));  // a caller that has given up drops it
      continue;
    }
    if (s->test_state.take_echo(msg->topic(), msg->data())) continue;
    log().trace("PubSub message topic {}", msg->topic());
    co_await s->handlers->handle_message(std::move(msg));
  }
}

// The time left of `limit` counted from `start`; none when it has run out.
std::optional<Duration> time_left(Clock::time_point start, Duration limit) {
  const Duration left = limit - (Clock::now() - start);
  if (left <= Duration::zero()) return std::nullopt;
  return left;
}

// A step's failure, or Timeout when the test's time had run out by then: a transport that gave up
// on a deadline of its own at the same moment (a skarn command's) was just as late.
orn::Result<void> step_failed(orn::Error e, Clock::time_point start, Duration limit) {
  if (!time_left(start, limit)) return orn::fail(orn::Error::timeout());
  return orn::fail(std::move(e));
}

// A fresh test topic: "TEST/" and a new UUID.
std::string test_topic() { return "TEST/" + CallId::generate().to_string(); }

// One server test on `topic`.
asio::awaitable<orn::Result<void>> test_server(std::shared_ptr<Shared> s, Duration timeout,
                                               std::string topic) {
  const auto start = Clock::now();
  auto left = time_left(start, timeout);
  if (!left) co_return orn::fail(orn::Error::timeout());
  if (auto r = co_await orn::rt::with_timeout(*left, s->client->subscribe(topic, TEST_QOS)); !r) {
    co_return step_failed(std::move(r.error()), start, timeout);
  }
  auto [tx, rx] = orn::rt::OneShot<bool>::open();
  s->test_state.arm(topic, std::move(tx));
  left = time_left(start, timeout);
  if (!left) co_return orn::fail(orn::Error::timeout());
  std::vector<uint8_t> echo = {'+'};
  if (auto r = co_await orn::rt::with_timeout(*left,
                                              s->client->publish(topic, std::move(echo), TEST_QOS));
      !r) {
    co_return step_failed(std::move(r.error()), start, timeout);
  }
  left = time_left(start, timeout);
  if (!left) co_return orn::fail(orn::Error::timeout());
  auto fired = co_await orn::rt::with_timeout(*left, rx.recv());
  if (!fired) co_return orn::fail(fired.error());
  if (!*fired) co_return orn::fail(ErrorKind::IOError, "channel closed");
  left = time_left(start, timeout);
  if (!left) co_return orn::fail(orn::Error::timeout());
  if (auto r = co_await orn::rt::with_timeout(*left, s->client->unsubscribe(topic)); !r) {
    co_return step_failed(std::move(r.error()), start, timeout);
  }
  co_return orn::Result<void>();
}

asio::awaitable<void> run_server_tests(std::shared_ptr<Shared> s,
                                       std::shared_ptr<FailureTrigger> trigger,
                                       orn::rt::TaskHandle<void> processor) {
  const Duration timeout = s->config.timeout;
  // Topics of tests let pass without their echo, still to be unsubscribed.
  std::vector<std::string> leftovers;
  for (;;) {
    co_await orn::rt::sleep(s->config.test_interval);
    const uint64_t before = s->arrived.load(std::memory_order_relaxed);
    const auto bytes_before = s->client->bytes_received();
    const auto sent_before = s->client->bytes_sent();
    const std::string topic = test_topic();
    auto r = co_await test_server(s, timeout, topic);
    if (r) {
      log().debug("PubSub server test passed");
      continue;
    }
    // Out of time while messages or bytes kept arriving, or while the server kept taking bytes
    // of ours: the link moves, and the echo (or an acknowledgement) waits behind what arrives, a
    // large message crossing a slow link included, or behind what we send, a large reply leaving
    // over a slow uplink, or was lost to a flood. Only a link that moves nothing either way for a
    // whole test is dead.
    const uint64_t arrived = s->arrived.load(std::memory_order_relaxed) - before;
    const uint64_t bytes = bytes_between(bytes_before, s->client->bytes_received());
    const uint64_t sent = bytes_between(sent_before, s->client->bytes_sent());
    if (r.error().kind == ErrorKind::Timeout &&
        (arrived > 0 || bytes >= LINK_ALIVE_BYTES || sent >= LINK_ALIVE_BYTES)) {
      if (auto due = s->late_tests.due()) {
        log().warn(
            "PubSub server test not passed in time, but {} messages and {} bytes arrived and the "
            "server took {} bytes of ours meanwhile: the link moves ({} such tests so far; said "
            "at most every {} s)",
            arrived, bytes, sent, due->count, detail::seconds_of(s->config.warning_period));
      }
      // The service goes on, so the test's subscription must not stay behind on the server: one
      // a test under a long flood would otherwise leave. Its echo may still come meanwhile and is
      // still recognised. What cannot be unsubscribed now is tried again after the next test
      // let pass; the oldest are given up beyond a bound.
      leftovers.push_back(topic);
      if (leftovers.size() > MAX_TEST_LEFTOVERS) leftovers.erase(leftovers.begin());
      auto gone = co_await orn::rt::with_timeout(timeout, s->client->unsubscribe_bulk(leftovers));
      if (gone) leftovers.clear();
      continue;
    }
    log().error("PubSub server test failed: {}", r.error().display());
    if (trigger) trigger->fire();
    processor.abort();  // no effect on a loop that has already ended
    (void)co_await orn::rt::with_timeout(timeout, s->client->bye());
  }
}

// Tells the drops left unsaid, however long no other drop comes.
asio::awaitable<void> tell_drops(std::shared_ptr<Shared> s) {
  for (;;) {
    co_await orn::rt::sleep(s->config.warning_period);
    s->flush_drops();
  }
}

}  // namespace

// ---- PubSubRpc

PubSubRpc::PubSubRpc(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}

PubSubRpc::~PubSubRpc() {
  tester_.abort();
  teller_.abort();
  processor_.abort();
}

asio::awaitable<orn::Result<std::shared_ptr<PubSubRpc>>> PubSubRpc::create(
    PubSubPtr client, PubSubRpcConfig config, std::shared_ptr<RpcHandlers> handlers,
    std::shared_ptr<FailureTrigger> trigger) {
  // Every server drops a request whose sender would make a reply topic a broker refuses: a node
  // of such a name would see each of its calls time out, with the reason only in the servers' logs.
  if (auto why = sender_fault(config.name)) {
    co_return orn::fail(ErrorKind::InvalidData,
                        fmt::format("invalid node name {}: {}", quoted_topic(config.name), *why));
  }
  auto rx = client->take_data_channel(config.queue_size == 0 ? 1 : config.queue_size);
  if (!rx) co_return orn::fail(ErrorKind::FunctionFailed, "the data channel is already taken");
  auto s =
      std::make_shared<detail::Shared>(std::move(client), std::move(config), std::move(handlers));
  s->client->keep_when_full(
      [weak = std::weak_ptr<Shared>(s)](std::string_view topic, std::span<const uint8_t> data) {
        auto shared = weak.lock();
        return shared ? keep_rank(*shared, topic, data) : PubSub::Keep::Normal;
      });
  auto subscribed = co_await orn::rt::with_timeout(
      s->config.timeout, s->client->subscribe(s->own_topic, s->config.qos));
  if (!subscribed) co_return orn::fail(subscribed.error());
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<PubSubRpc> rpc(new PubSubRpc(s));
  rpc->processor_ = orn::rt::spawn(ex, process_messages(s, std::move(*rx)));
  rpc->tester_ = orn::rt::spawn(ex, run_server_tests(s, std::move(trigger), rpc->processor_));
  rpc->teller_ = orn::rt::spawn(ex, tell_drops(s));
  co_return rpc;
}

asio::awaitable<orn::Result<std::vector<uint8_t>>> PubSubRpc::call_raw(
    std::string target, std::string method, std::optional<std::vector<uint8_t>> params,
    Options options, std::vector<uint8_t> reuse, std::optional<Duration> publish_limit) {
  auto s = shared_;
  const CallId id = CallId::generate();
  log().trace("RPC call {} {}::{}", id, target, method);
  std::vector<uint8_t> head;
  head.reserve(REQUEST_FIXED_SIZE + s->config.name.size() + 2 +
               (options.key_id ? options.key_id->size() : 0));
  append_request_header(head, options, s->config.name);
  std::vector<uint8_t> body;
  body.reserve(CALL_ID_SIZE + method.size() + 1 + (params ? params->size() : 0));
  std::optional<std::span<const uint8_t>> param_bytes;
  if (params) param_bytes = *params;
  append_request_body(body, id, method, param_bytes);
  params.reset();
  auto frame = co_await pack(options, std::move(body), std::move(head));
  if (!frame) co_return orn::fail(frame.error());

  auto slot = s->pending.insert(id);
  if (!slot) co_return orn::fail(ErrorKind::IOError, "channel closed");
  PendingEntry entry(s, id);
  const std::string topic = s->config.prefix + target;
  auto sent =
      co_await orn::rt::with_timeout(publish_limit.value_or(s->config.timeout),
                                     s->client->publish(topic, std::move(*frame), s->config.qos));
  if (!sent) co_return orn::fail(sent.error());

  auto reply = co_await slot->recv();
  if (!reply) co_return orn::fail(ErrorKind::IOError, "channel closed");
  auto unpacked = co_await unpack(options, std::move(reply->first), REPLY_HEADER_SIZE,
                                  s->config.max_body, std::move(reuse));
  if (!unpacked) co_return orn::fail(unpacked.error());
  if (reply->second) co_return orn::fail(read_error_body(*unpacked));
  co_return std::move(*unpacked);
}

asio::awaitable<orn::Result<orn::Value>> PubSubRpc::call(std::string target, std::string method,
                                                         std::optional<orn::Value> params,
                                                         Options options) {
  std::optional<std::vector<uint8_t>> raw;
  if (params) {
    raw.emplace();
    params->write_msgpack(*raw);
  }
  auto body =
      co_await call_raw(std::move(target), std::move(method), std::move(raw), std::move(options));
  if (!body) co_return orn::fail(body.error());
  co_return read_value(*body);
}

asio::awaitable<orn::Result<void>> PubSubRpc::test_server(Duration timeout) {
  return wendle::test_server(shared_, timeout, test_topic());
}

const std::string& PubSubRpc::name() const { return shared_->config.name; }
const std::string& PubSubRpc::prefix() const { return shared_->config.prefix; }
const std::string& PubSubRpc::own_topic() const { return shared_->own_topic; }
Duration PubSubRpc::timeout() const { return shared_->config.timeout; }
int32_t PubSubRpc::qos() const { return shared_->config.qos; }
const PubSubPtr& PubSubRpc::client() const { return shared_->client; }
std::size_t PubSubRpc::pending_calls() const { return shared_->pending.size(); }

}  // namespace wendle
