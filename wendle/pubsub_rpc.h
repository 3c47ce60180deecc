// RPC over pub/sub. Every node owns one RPC topic, a prefix common to all nodes followed by its
// own name; it subscribes to it, callers publish request frames to the target's topic, and the
// target publishes the reply to the caller's topic (the prefix and the sender the request
// names). Bodies are packed with the request's options (wendle/options.h); frames are those of
// wendle/frame.h.
//
// One PubSubRpc serves one transport in both roles: as a client through call(), as a server by
// handing every incoming request to its RpcHandlers. It runs four kinds of tasks: the message
// loop (replies to their calls, small calls answered at once, other requests to request tasks,
// other messages to handle_message; where the transport reads, when it offers that: a small call
// then crosses no thread), one task per incoming request on the runtime's workers, the server test,
// which checks at every `test_interval` that the pub/sub server still delivers the object's own
// messages and fires the failure trigger when it does not, and a task that tells the drops of
// requests left unsaid.
//
// The message loop never waits on a request: replies and server-test echoes are taken as they come,
// whatever peers send. A transport that drops incoming messages when its stream is full is told to
// keep those two above all (an echo only as the one byte "+"), then requests of up to 64 KiB under
// a key id served (PubSub::keep_when_full): other requests are what it drops. A request is admitted
// only while a place of its kind is free, and otherwise dropped unread: requests without a key have
// `max_clear_requests` places, which requests under a key never share; requests under a key the
// handlers hold have `max_requests`; those whose key must first be looked up have `max_key_lookups`
// for each key id (so a flood under one key id leaves the others' lookups their places), for at
// most `max_lookup_keys` key ids at once. A request of up to INLINE_CRYPTO_LIMIT packed bytes under
// a key the handlers hold for the loop (RpcHandlers::held_key) is decrypted in the loop before it
// takes a place: frames under a served key id that do not open under its key take none. A request
// that fails authentication is logged with its sender and key id, its repeats under the same key id
// only through the repeat gate (orn-common/repeat_gate.h: counted, told at the 10th, 100th...
// and at least every 10 minutes), and never answered. A request that fails is logged through the
// repeat gate of its cause: its sender, method and kind of error when its key proved it, its kind
// alone otherwise. Requests under key ids the handlers do not serve
// (RpcHandlers::serves_key) share `max_unserved_requests` places, lookup included, which no other
// request takes or leaves them. A request's body is decompressed only after its key is proven (it
// decrypted under that key): a request compressed without encryption is dropped unread. The
// unpacked bodies of all requests in flight share one budget (`unpack_budget` bytes), of which
// requests without a key hold at most half; a request over it, or over that half, is dropped. Drops
// are logged as warnings, each kind at most once per `warning_period` (10 s), with the count so
// far; the drops after a line are told once the period has passed. Lines a peer can cause with
// every frame (an invalid frame, an orphaned reply, a bad request header) are written at most once
// a second for each kind, with the count left unsaid.
//
// The server test judges the link dead only when it moves nothing either way: a test that ran
// out of time while messages kept reaching the loop (a flood ahead of its echo), while the
// transport received more than 4 KiB (a large message still crossing a slow link, ahead of the
// test's acknowledgements and echo on the same connection: PubSub::bytes_received), or while the
// server took more than 4 KiB of ours (a large reply still leaving over a slow uplink, ahead of
// the test's own subscription and echo, while nothing arrives because its caller waits for it:
// PubSub::bytes_sent), is logged as a warning (at most every 10 s) and not counted as failed, and
// its topic is unsubscribed (retried after the next such test when that fails); the next test
// runs at the next interval. A test that fails otherwise (its transport's error, or a whole test
// timeout in which no message arrived and no more than keep-alive bytes moved) fires the failure
// trigger as before.
//
// Replies wait in the object's own queue and go to the transport a large one at a time, or a few
// small ones (ReplyQueue): the transport cannot take back a publication it holds, so a reply
// whose caller has gone must be dropped while it still waits here, and a reply's time on the link
// counts only from when the transport has it, so a small reply never runs out of time behind a
// large one. Small replies go before large ones. A handler may withdraw a reply it made
// (ReplyTrack), and a reply holds its request's place and what its handler made it hold until the
// transport has let go of it.
//
// A reply's publication ends when the transport has let go of it (PubSub::publish): a large reply
// over a slow uplink leaves whole, one the transport gives up on fails with the transport's
// error, logged.
//
//   auto rpc = co_await PubSubRpc::create(client, config, handlers, trigger);
//   auto reply = co_await orn::rt::with_timeout(limit, (*rpc)->call("node2", "ping", {}, opts));
//
// Log target "wendle". A PubSubRpc must not outlive the runtime its tasks run on.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/value.h"
#include "wendle/frame.h"
#include "wendle/intake.h"
#include "wendle/options.h"
#include "wendle/pubsub.h"

namespace wendle {

namespace detail {
struct ReplyQueueState;
}

// One reply on its way out, shared by the handler that answers a request and the object's reply
// queue, which hands replies to the transport a few at a time. A handler that learns that a
// reply's caller has gone (a later request from the same caller shows it) withdraws it: while it
// waits in the queue, or is still being made, it is then never written, and a small error reply
// takes its place (a caller that still waits hears why); once the transport has it, it goes on to
// its end. A reply made for a caller that asked again may take the turn of the one it replaces,
// so that asking again never sends a caller to the back of the queue. Safe for concurrent use.
class ReplyTrack {
 public:
  enum class Stage : uint8_t {
    Made,       // being made by its handler, not yet in the queue
    Waiting,    // in the queue
    Moving,     // held by the transport
    Sent,       // published
    Failed,     // the publication failed
    Withdrawn,  // dropped before it was written
  };

  Stage stage() const;
  // Drops the reply unless the transport has had it already, `instead` to be answered in its
  // place; true when it is never written.
  bool withdraw(orn::Error instead);
  // What withdraw() gave, once withdrawn.
  std::optional<orn::Error> withdrawal() const;
  // Lets this reply wait where `earlier` did, when that one came first.
  void take_turn_of(const ReplyTrack& earlier);
  // The bytes of the frame given to the queue; 0 until then.
  uint64_t frame_bytes() const;

  ReplyTrack(std::shared_ptr<detail::ReplyQueueState> queue, uint64_t turn, bool proven);
  ReplyTrack(const ReplyTrack&) = delete;
  ReplyTrack& operator=(const ReplyTrack&) = delete;

 private:
  friend class ReplyQueue;
  friend struct detail::ReplyQueueState;
  // All guarded by the queue's lock.
  std::shared_ptr<detail::ReplyQueueState> queue_;
  uint64_t turn_;
  const bool proven_;
  Stage stage_ = Stage::Made;
  bool small_ = false;
  uint64_t bytes_ = 0;
  std::optional<orn::Error> instead_;
  orn::rt::detail::WaitQueue waiter_;  // the task waiting for the reply's turn
};

// Replies waiting for the transport, which has either one large reply or up to MAX_SMALL_MOVING
// small ones (up to SMALL_REPLY_BYTES) at a time, never a small one behind a large one: a reply
// the transport has is bounded by it from then on. Small ones go before large ones, but a large
// one goes next (once the small ones with the transport have ended) when MAX_PASSED small ones
// have passed it. Of each size, replies to requests whose key proved itself go first, and at most
// half the small ones with the transport answer requests without such a key (a flood without the
// key delays no keyed answer), then in the order of their requests (a reply that took another's
// turn stands in that one's place).
class ReplyQueue {
 public:
  // A reply that needs no more than one window of its publication: a busy answer, a ping, a
  // deletion's nil.
  static constexpr std::size_t SMALL_REPLY_BYTES = std::size_t{64} << 10;
  static constexpr std::size_t MAX_PASSED = 64;
  // Small replies with the transport at once: their publications overlap, so one whose end the
  // transport is slow to confirm (an acknowledgement behind a flood of incoming messages) does not
  // hold the others back.
  static constexpr std::size_t MAX_SMALL_MOVING = 16;
  // Of those, replies to requests whose key proved nothing: over MQTT a reply is with the
  // transport until the server's acknowledgement, which comes behind whatever the server still
  // forwards to us, so in a flood without a key such replies would otherwise hold every place
  // for seconds and keep a keyed answer back.
  static constexpr std::size_t MAX_UNPROVEN_SMALL_MOVING = MAX_SMALL_MOVING / 2;

  // The transport's hold on the reply whose turn it is; the next one goes once this ends.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<ReplyTrack> track) : track_(std::move(track)) {}
    Turn(Turn&& o) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    // Ends as failed when not finished.
    ~Turn();
    // The publication's end: the transport has let go of the reply.
    void finish(bool sent);
    explicit operator bool() const { return track_ != nullptr; }

   private:
    std::shared_ptr<ReplyTrack> track_;
  };

  ReplyQueue();
  // The track of a new request's reply, `proven` when its key opened it; turns go in the order
  // of this call.
  std::shared_ptr<ReplyTrack> track(bool proven = true);
  // Waits until the transport may have the reply of `track`, a frame of `bytes`; none when the
  // reply was withdrawn first, which is then never written.
  asio::awaitable<Turn> wait_turn(std::shared_ptr<ReplyTrack> track, uint64_t bytes);
  // The same without waiting: the turn when the transport may have the reply at once; none, the
  // reply left as it was (to wait_turn for it), when it would wait or was withdrawn.
  Turn try_turn(std::shared_ptr<ReplyTrack> track, uint64_t bytes);
  // Replies waiting, and those with the transport.
  std::size_t waiting() const;
  std::size_t moving() const;

 private:
  std::shared_ptr<detail::ReplyQueueState> st_;
};

// What a server implements. The operations run concurrently (handle_call in one task per
// request), so an implementation must be safe for concurrent use. What the message loop asks
// about a request's key id before it admits the request (serves_key, has_key, held_key) is
// KeyAnswers' (wendle/intake.h).
class RpcHandlers : public KeyAnswers {
 public:
  virtual ~RpcHandlers() = default;
  // Each message that is neither an RPC frame on the own topic nor the echo of the running
  // server test. It runs inside the message loop, which runs where the transport reads when the
  // transport says so (PubSub::reader_executor): a slow implementation delays every later message
  // (and there the transport's own reading and writing), and one with blocking work starts a task
  // for it.
  virtual asio::awaitable<void> handle_message(PubSubMessagePtr message) = 0;
  // The key text of `key_id`; asked only for encrypted requests, before their body is unpacked.
  virtual asio::awaitable<orn::Result<std::string>> get_key(std::string key_id) = 0;
  // One request. `key_id` is present only when the request was encrypted (it then passed
  // decryption with that key); `params` is absent when the request carries none. The result is
  // one MessagePack item: encode_result(value), or a record written straight to MessagePack.
  virtual asio::awaitable<orn::Result<std::vector<uint8_t>>> handle_call(
      std::optional<std::string> key_id, std::string method, std::optional<orn::Value> params) = 0;
  // A call answered from what the handlers hold, without waiting for anything (a ping, a refusal
  // its own checks decide): handle_call's result for it, or none when it needs a task of its own
  // (it waits for another service, a file, a key). Asked inside the message loop for small
  // requests whose body is at hand there (opened under a held key, or sent without one), before
  // and instead of handle_call: it must neither wait nor take long. None by default.
  virtual std::optional<orn::Result<std::vector<uint8_t>>> answer_at_once(
      const std::optional<std::string>& key_id, std::string_view method,
      const std::optional<orn::Value>& params) {
    (void)key_id;
    (void)method;
    (void)params;
    return std::nullopt;
  }

  // A result and what its reply holds until the transport has let go of it (a share of a bound
  // on the bytes of replies in flight), or it was withdrawn; the server calls this one, with the
  // sender the request names and its reply's track. By default handle_call's result, holding
  // nothing.
  struct Answer {
    std::vector<uint8_t> body;
    std::shared_ptr<void> hold;
  };
  struct Caller {
    std::string sender;
    std::shared_ptr<ReplyTrack> reply;
  };
  virtual asio::awaitable<orn::Result<Answer>> answer_call(std::optional<std::string> key_id,
                                                           std::string method,
                                                           std::optional<orn::Value> params,
                                                           Caller caller);
};

// The MessagePack form of a handler's result.
std::vector<uint8_t> encode_result(const orn::Value& result);

// A signal fired by the server test each time it fails; any number of tasks wait on it.
class FailureTrigger {
 public:
  FailureTrigger();
  void fire();
  // How many times it has fired.
  uint64_t count() const;
  // Waits until it has fired more than `seen` times (at once if it already has); gives the count.
  asio::awaitable<uint64_t> wait(uint64_t seen = 0);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

namespace detail {

struct Shared;

}  // namespace detail

class PubSubRpc {
 public:
  using Duration = orn::rt::Duration;

  // Takes the transport's data channel (FunctionFailed "the data channel is already taken" when
  // it was taken before), subscribes to the own topic within `timeout` (Timeout without message
  // when that passes; a transport error unchanged), and starts the message loop and the server
  // test on the calling task's runtime. `trigger` may be null.
  static asio::awaitable<orn::Result<std::shared_ptr<PubSubRpc>>> create(
      PubSubPtr client, PubSubRpcConfig config, std::shared_ptr<RpcHandlers> handlers,
      std::shared_ptr<FailureTrigger> trigger);
  // Stops the message loop and the server test (request tasks under way run to their end).
  ~PubSubRpc();
  PubSubRpc(const PubSubRpc&) = delete;
  PubSubRpc& operator=(const PubSubRpc&) = delete;

  // Calls `method` on node `target` and gives the reply's result decoded into a Value (nesting
  // limit 1024). The wait for the reply has no limit of its own: run the call under the caller's
  // deadline. However the call ends (reply, error, cancellation) its pending entry is gone.
  // Errors: the publication's (Timeout without message after `timeout`); IOError "channel
  // closed" when the message loop has ended; the packing and unpacking errors; the remote error
  // (its kind from its code, Other for an unknown code, and its message); InvalidData for a
  // result that does not decode.
  asio::awaitable<orn::Result<orn::Value>> call(std::string target, std::string method,
                                                std::optional<orn::Value> params, Options options);
  // The same with the parameters already in MessagePack form, giving the unpacked result body
  // (one MessagePack item) for a record reader. An encrypted body is decrypted into `reuse`'s
  // storage: a caller that takes one large reply after another hands back the last body.
  // `publish_limit` bounds the publication in place of `timeout`: a caller whose link may still
  // be bringing in earlier replies, ahead of the acknowledgement of its request, gives the time it
  // waits for its reply.
  asio::awaitable<orn::Result<std::vector<uint8_t>>> call_raw(
      std::string target, std::string method, std::optional<std::vector<uint8_t>> params,
      Options options, std::vector<uint8_t> reuse = {},
      std::optional<Duration> publish_limit = std::nullopt);

  // One server test: subscribe to a fresh "TEST/<uuid>" topic, publish "+" there (QoS 1) and
  // wait until the message loop sees it, then unsubscribe, all within `timeout` counted from the
  // start (Timeout without message when it passes). IOError "channel closed" when the waiter is
  // dropped; transport errors unchanged.
  asio::awaitable<orn::Result<void>> test_server(Duration timeout);

  const std::string& name() const;
  const std::string& prefix() const;
  const std::string& own_topic() const;
  Duration timeout() const;
  int32_t qos() const;
  const PubSubPtr& client() const;
  // Calls waiting for their reply.
  std::size_t pending_calls() const;

 private:
  explicit PubSubRpc(std::shared_ptr<detail::Shared> shared);

  std::shared_ptr<detail::Shared> shared_;
  orn::rt::TaskHandle<void> processor_;
  orn::rt::TaskHandle<void> tester_;
  orn::rt::TaskHandle<void> teller_;  // tells drops left unsaid
};

}  // namespace wendle
