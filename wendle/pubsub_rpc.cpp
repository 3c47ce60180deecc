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

constexpr int32_t TEST_QOS = 1;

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
  bool large_moving = false;        // a large reply is with the transport
  std::size_t small_moving = 0;     // small replies with the transport
  std::size_t unproven_moving = 0;  // of those, replies to requests whose key proved nothing
  std::size_t passed = 0;           // small replies handed on while a large one waited
  Line small, large;

  Line& line_of(const ReplyTrack& t) { return t.small_ ? small : large; }
  static Key key_of(const ReplyTrack& t) { return {!t.proven_, t.turn_, &t}; }

  // With `mu` held: takes a waiting reply out of its line.
  void take_out(ReplyTrack& t) { line_of(t).erase(key_of(t)); }

  // With `mu` held: hands the transport what may go now.
  void hand_next() {
    while (!large_moving) {
      if (!small.empty() && (large.empty() || passed < ReplyQueue::MAX_PASSED) &&
          small_moving < ReplyQueue::MAX_SMALL_MOVING &&
          (small.begin()->second->proven_ ||
           unproven_moving < ReplyQueue::MAX_UNPROVEN_SMALL_MOVING)) {
        passed = large.empty() ? 0 : passed + 1;
        ++small_moving;
        if (!small.begin()->second->proven_) ++unproven_moving;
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
      if (!t.proven_) --unproven_moving;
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

ReplyQueue::Turn ReplyQueue::try_turn(std::shared_ptr<ReplyTrack> track, uint64_t bytes) {
  auto& st = *st_;
  std::lock_guard g(st.mu);
  if (track->stage_ != Stage::Made) return Turn();
  track->bytes_ = bytes;
  track->small_ = bytes <= SMALL_REPLY_BYTES;
  track->stage_ = Stage::Waiting;
  st.line_of(*track).emplace(st.key_of(*track), track);
  st.hand_next();
  if (track->stage_ == Stage::Moving) return Turn(std::move(track));
  st.take_out(*track);
  track->stage_ = Stage::Made;
  track->bytes_ = 0;
  return Turn();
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

// The reply message a call waits for, and whether it is an error reply.
using Reply = std::pair<std::shared_ptr<const PubSubMessage>, bool>;
using ReplySlot = orn::rt::OneShot<Reply>;

// What the object's tasks share.
struct Shared {
  Shared(PubSubPtr c, PubSubRpcConfig cfg, std::shared_ptr<RpcHandlers> h)
      : client(std::move(c)),
        config(std::move(cfg)),
        intake(config),
        handlers(std::move(h)),
        late_tests(config.warning_period) {}

  PubSubPtr client;
  PubSubRpcConfig config;
  // What the message loop decides about what arrives: places, budget, lines about drops.
  Intake intake;
  std::shared_ptr<RpcHandlers> handlers;
  PendingCalls<ReplySlot::Sender> pending;
  ServerTestState<orn::rt::OneShot<bool>::Sender> test_state;
  // Messages the loop has taken: the server test's sign that the link delivers.
  std::atomic<uint64_t> arrived{0};
  // Replies on their way to the transport.
  ReplyQueue replies;
  WarningGate late_tests;
};

}  // namespace detail

namespace {

using detail::Admitted;
using detail::Shared;

// The error of a request, told through the repeat gate of its cause: by its sender, method and
// kind when its key opened its body, otherwise by its kind alone. Its text is made only when told.
template <class MakeText>
void log_failed_request(Shared& s, bool proven, std::string_view sender, std::string_view method,
                        const orn::Error& e, MakeText&& make_text) {
  const auto unsaid = proven ? s.intake.failed_requests.failed(fmt::format(
                                   "{}\n{}\n{}", sender, method, orn::error_kind_name(e.kind)))
                             : s.intake.unproven_errors.failed(orn::error_kind_name(e.kind));
  if (unsaid) detail::log_request_error(e, detail::with_unsaid(make_text(), *unsaid));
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

// A call its handler refused: logged, and its error reply's body written to `body`.
FrameType failed_call(Shared& s, const Admitted& req, std::string_view method, const orn::Error& e,
                      std::vector<uint8_t>& body) {
  log_failed_request(s, req.proven, req.sender, method, e, [&] {
    return fmt::format("RPC error call from {}, method {}: {}", req.sender, method, e.display());
  });
  // Which call of this node's the bus did not deliver is told in this node's log above: another
  // node hears the code alone, as the bus gave it.
  if (e.kind == ErrorKind::BusNotDelivered) {
    append_error_body(body, orn::Error(e.kind));
  } else {
    append_error_body(body, e);
  }
  return FrameType::ErrorReply;
}

// Packs a reply (`head` and `body`) with `options` and publishes it to `sender` when its turn
// comes: true once published, false when its handler withdrew it first.
asio::awaitable<orn::Result<bool>> send_reply(std::shared_ptr<Shared> s, std::string_view sender,
                                              const Options& options,
                                              std::shared_ptr<ReplyTrack> track,
                                              std::array<uint8_t, REPLY_HEADER_SIZE> head,
                                              std::vector<uint8_t> body) {
  // Withdrawn while its handler worked: packing it (bzip2, AES-GCM over up to megabytes) would
  // be for nothing.
  if (track && track->stage() == ReplyTrack::Stage::Withdrawn) co_return false;
  auto frame =
      co_await pack(options, std::move(body), std::vector<uint8_t>(head.begin(), head.end()));
  if (!frame) co_return orn::fail(frame.error());
  auto turn = co_await s->replies.wait_turn(std::move(track), frame->size());
  if (!turn) co_return false;
  // The transport ends the publication once it has let go of the reply: taken, or given up
  // under the rule of every transfer (a large reply over a slow uplink leaves whole, a stuck one
  // fails). Until then the reply holds its turn, its place and what it holds.
  auto sent = co_await s->client->publish(s->config.prefix + std::string(sender), std::move(*frame),
                                          s->config.qos);
  turn.finish(sent.has_value());
  if (!sent) co_return orn::fail(sent.error());
  co_return true;
}

// Serves one admitted request. An error it returns is logged by the caller; no reply is sent.
asio::awaitable<orn::Result<void>> serve_request(std::shared_ptr<Shared> s,
                                                 std::shared_ptr<const PubSubMessage> msg,
                                                 Admitted& req, bool told) {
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
                               s->config.max_body, s->intake.budget);
  } else {
    unpacked =
        co_await unpack_within(options, msg, req.body_offset, s->config.max_body, s->intake.budget);
  }
  if (!unpacked) {
    if (req.key_id && !req.proven && detail::failed_authentication(unpacked.error())) {
      detail::log_failed_authentication(s->intake, req.sender, *req.key_id, unpacked.error());
      co_return orn::Result<void>();
    }
    if (unpacked.error().kind != ErrorKind::ResourceBusy) co_return orn::fail(unpacked.error());
    s->intake.budget_drops.dropped(req.sender, unpacked.error().message.value_or(""));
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
  if (!told) {
    log().trace("handling RPC call from {}: {} {}", req.sender, request->id, request->method);
  }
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
    type = failed_call(*s, req, request->method, answer.error(), reply_body);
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

// `told`: the loop has logged the call already.
asio::awaitable<void> handle_request(std::shared_ptr<Shared> s, PubSubMessagePtr msg, Admitted req,
                                     detail::Place place, bool told = false) {
  (void)place;  // held until the request is served
  auto r = co_await serve_request(s, std::move(msg), req, told);
  if (!r) {
    log_failed_request(*s, req.proven, req.sender, "", r.error(),
                       [&] { return r.error().display(); });
  }
}

// A reply made in the loop whose turn the transport had no room for at once: it waits for its turn
// in a task, holding its request's place until the transport has let go of it.
asio::awaitable<void> deliver_reply(std::shared_ptr<Shared> s, std::string sender, bool proven,
                                    std::shared_ptr<ReplyTrack> track, std::vector<uint8_t> frame,
                                    detail::Place place) {
  (void)place;
  auto turn = co_await s->replies.wait_turn(std::move(track), frame.size());
  if (!turn) co_return;
  auto sent =
      co_await s->client->publish(s->config.prefix + sender, std::move(frame), s->config.qos);
  turn.finish(sent.has_value());
  if (!sent) {
    log_failed_request(*s, proven, sender, "", sent.error(),
                       [&] { return sent.error().display(); });
  }
}

// What a reply handed to the transport from the loop holds until the transport has let go of it.
struct LoopReply {
  ReplyQueue::Turn turn;
  detail::Place place;
  bool proven;
  std::string sender;  // for the log of a reply the transport failed
};

// Serves a small request in the message loop when it can be answered at once, without a task:
// its body at hand (opened in the loop, or sent without a key, and not compressed), its handlers'
// answer made from what they hold (RpcHandlers::answer_at_once), and the transport free to take
// the reply; the transport is only started on the reply, whose end is not waited for. A call its
// handlers must wait for goes to a task of its own, as does a reply that must wait for its turn.
// False when the request was left untouched for a task.
bool answer_in_loop(const std::shared_ptr<Shared>& s, const asio::any_io_executor& ex,
                    PubSubMessagePtr& msg, detail::Admission& a) {
  Admitted& req = a.request;
  if (req.codes.compression != 0) return false;
  std::span<const uint8_t> body;
  if (req.proven) {
    body = req.opened;
  } else if (!req.key_id) {
    body = msg->data().subspan(std::min(req.body_offset, msg->data().size()));
  } else {
    return false;  // its key is still to be looked up
  }
  if (body.size() > INLINE_CRYPTO_LIMIT) return false;
  auto refused = [&](const orn::Error& e) {
    log_failed_request(*s, req.proven, req.sender, "", e, [&] { return e.display(); });
    return true;
  };
  auto request = parse_request_body(body);
  if (!request) return refused(request.error());
  std::optional<orn::Value> params;
  if (request->params) {
    auto p = read_value(*request->params);
    if (!p) return refused(p.error());
    params.emplace(std::move(*p));
  }
  log().trace("handling RPC call from {}: {} {}", req.sender, request->id, request->method);
  auto answer = s->handlers->answer_at_once(req.key_id, request->method, params);
  if (!answer) {
    orn::rt::spawn(ex, handle_request(s, std::move(msg), std::move(req), std::move(a.place), true));
    return true;
  }
  std::vector<uint8_t> reply_body;
  FrameType type = FrameType::Reply;
  if (*answer) {
    reply_body = std::move(**answer);
  } else {
    type = failed_call(*s, req, request->method, answer->error(), reply_body);
  }
  const auto head = reply_header(type, request->id);
  std::vector<uint8_t> frame(head.begin(), head.end());
  static const Options clear;
  const Options& options = req.options ? *req.options : clear;
  if (auto packed = pack_into(options, reply_body, frame); !packed) return refused(packed.error());
  auto track = s->replies.track(req.proven);
  auto turn = s->replies.try_turn(track, frame.size());
  if (!turn) {
    orn::rt::spawn(ex, deliver_reply(s, std::move(req.sender), req.proven, std::move(track),
                                     std::move(frame), std::move(a.place)));
    return true;
  }
  auto topic = s->config.prefix + req.sender;
  auto held = std::make_shared<LoopReply>(
      LoopReply{std::move(turn), std::move(a.place), req.proven, std::move(req.sender)});
  s->client->start_publish(ex, std::move(topic), std::move(frame), s->config.qos,
                           [s, held](orn::Result<void> sent) {
                             held->turn.finish(sent.has_value());
                             if (!sent) {
                               log_failed_request(*s, held->proven, held->sender, "", sent.error(),
                                                  [&] { return sent.error().display(); });
                             }
                           });
  return true;
}

// How a transport whose stream is full keeps `data` on `topic`: a reply to a call that waits for
// it and the echo of the running server test above all, then requests up to
// MAX_PREFERRED_REQUEST under a key id served, and nothing else. What a peer can make the stream
// hold above its capacity stays small: key ids travel in clear headers and everyone may publish
// on test topics, but a Preferred message is small and a Vital one is the one byte of an echo or
// the reply to a call of ours.
PubSub::Keep keep_rank(const Shared& s, std::string_view topic, std::span<const uint8_t> data) {
  using Keep = PubSub::Keep;
  if (topic != s.intake.own_topic) {
    return detail::is_echo_payload(data) && s.test_state.waits_on(topic) ? Keep::Vital
                                                                         : Keep::Normal;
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

// The message loop; the tasks it starts run on `ex`, the runtime's workers, wherever the loop runs.
asio::awaitable<void> process_messages(std::shared_ptr<Shared> s, PubSubReceiver rx,
                                       asio::any_io_executor ex) {
  using Kind = detail::Route::Kind;
  ClosePendingOnExit close_calls{s};
  while (auto next = co_await rx.recv()) {
    s->arrived.fetch_add(1, std::memory_order_relaxed);
    PubSubMessagePtr msg = std::move(*next);
    auto route = detail::route_message(s->intake, *s->handlers, s->pending, s->test_state,
                                       msg->topic(), msg->data(),
                                       [&msg](detail::ReplySlot::Sender waiter, bool error_reply) {
                                         // A caller that has given up drops it.
                                         waiter.send(detail::Reply(std::move(msg), error_reply));
                                       });
    if (route.kind == Kind::Admitted) {
      if (!answer_in_loop(s, ex, msg, *route.admission)) {
        orn::rt::spawn(ex, handle_request(s, std::move(msg), std::move(route.admission->request),
                                          std::move(route.admission->place)));
      }
    } else if (route.kind == Kind::Other) {
      log().trace("PubSub message topic {}", msg->topic());
      co_await s->handlers->handle_message(std::move(msg));
    }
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
  // The broker took the subscription and the publication, yet the echo has not come. While bytes
  // of the server wait unread on our side the echo may be among them: not failed while that
  // backlog drains, for at most another timeout. Where the server's answers and its messages to
  // us share one ordered stream, nothing still arriving can hold the echo back any more: the
  // server withholds it or dropped it, whatever else flows. Elsewhere (its messages on a stream
  // of their own) the echo may still come behind what arrives, and the test is only late.
  const auto drain_until = Clock::now() + timeout;
  while (!fired && s->client->bytes_unread().value_or(0) > 0 && Clock::now() < drain_until) {
    fired = co_await orn::rt::with_timeout(std::chrono::milliseconds(100), rx.recv());
  }
  if (!fired && !s->client->delivers_in_order()) co_return orn::fail(fired.error());
  if (!fired) {
    co_return orn::fail(
        ErrorKind::Timeout,
        fmt::format("the broker acknowledged the test's subscription to {} and its publication "
                    "there, but the message never came back within {} s while nothing of the "
                    "server's waited unread here: the broker's access list may not let this node "
                    "read and write TEST/#, or the broker dropped messages queued for this node (a "
                    "flood)",
                    topic, detail::seconds_of(timeout)));
  }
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
  // A failure told again in full only when it changes, else at most every warning period.
  std::string last_failure;
  detail::WarningGate failed_tests(s->config.warning_period);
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
    // A test whose operations the broker acknowledged and whose echo alone never came is no late
    // test, whatever else moves: the broker withholds or dropped what it owes this node.
    const bool acknowledged = r.error().message.has_value();
    if (r.error().kind == ErrorKind::Timeout && !acknowledged &&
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
    if (r.error().display() != last_failure || failed_tests.due()) {
      log().error("PubSub server test failed: {}", r.error().display());
    }
    last_failure = r.error().display();
    if (trigger) trigger->fire();
    processor.abort();  // no effect on a loop that has already ended
    (void)co_await orn::rt::with_timeout(timeout, s->client->bye());
  }
}

// Tells the drops left unsaid, however long no other drop comes.
asio::awaitable<void> tell_drops(std::shared_ptr<Shared> s) {
  for (;;) {
    co_await orn::rt::sleep(s->config.warning_period);
    s->intake.flush_drops();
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
      s->config.timeout, s->client->subscribe(s->intake.own_topic, s->config.qos));
  if (!subscribed) co_return orn::fail(subscribed.error());
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<PubSubRpc> rpc(new PubSubRpc(s));
  // Where the transport reads, when it says so: a small call is then taken, answered and its reply
  // written on the thread that read it, with no hand-over to a worker and back.
  rpc->processor_ = orn::rt::spawn(s->client->reader_executor().value_or(ex),
                                   process_messages(s, std::move(*rx), ex));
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

  auto [waiter, slot] = detail::ReplySlot::open();
  if (!s->pending.insert(id, std::move(waiter))) {
    co_return orn::fail(ErrorKind::IOError, "channel closed");
  }
  PendingEntry entry(s, id);
  const std::string topic = s->config.prefix + target;
  auto sent =
      co_await orn::rt::with_timeout(publish_limit.value_or(s->config.timeout),
                                     s->client->publish(topic, std::move(*frame), s->config.qos));
  if (!sent) co_return orn::fail(sent.error());

  auto reply = co_await slot.recv();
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
const std::string& PubSubRpc::own_topic() const { return shared_->intake.own_topic; }
Duration PubSubRpc::timeout() const { return shared_->config.timeout; }
int32_t PubSubRpc::qos() const { return shared_->config.qos; }
const PubSubPtr& PubSubRpc::client() const { return shared_->client; }
std::size_t PubSubRpc::pending_calls() const { return shared_->pending.size(); }

}  // namespace wendle
