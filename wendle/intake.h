// The incoming side of RPC over pub/sub (wendle/pubsub_rpc.h): what the message loop decides about
// each message it takes, and the state those decisions keep. A message on the own topic is no
// frame (warned), a reply (handed to the call that waits for it, or warned as orphaned) or a
// request, which is admitted to a place of its kind, opened first when its key is held, or
// dropped, and why; a message on another topic is the running server test's echo or goes to the
// handlers. Nothing here waits: the loop runs it for every message, and a fuzz target drives it
// with outside frames.
//
// Pure code (no Asio): what waits for a reply or an echo is the caller's type.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/repeat_gate.h"
#include "wendle/frame.h"
#include "wendle/options.h"

namespace wendle {

struct PubSubRpcConfig {
  using Duration = std::chrono::steady_clock::duration;

  std::string prefix;  // topic prefix common to all nodes ("SVC/VANTLE/NODE/RPC/")
  std::string name;    // the node's own name: the end of its RPC topic, the sender of its requests
  // Bounds the subscription at creation, the publication of each request, and each server test
  // (a reply's publication is bounded by the transport).
  Duration timeout = std::chrono::seconds(5);
  Duration test_interval = std::chrono::seconds(5);
  std::size_t queue_size = 1024;        // capacity of the transport's data channel
  int32_t qos = 1;                      // of every RPC subscription and publication
  std::size_t max_requests = 64;        // requests under a key the handlers hold, served at once
  std::size_t max_clear_requests = 64;  // besides those: requests without a key
  // Besides those: requests under key ids the handlers do not serve, all such key ids together,
  // looked up and served so that a peer with a wrong key id hears why it is refused.
  std::size_t max_unserved_requests = 2;
  std::size_t max_key_lookups = 16;  // besides those: for each key id, requests waiting for its
                                     // key's lookup
  std::size_t max_lookup_keys = 64;  // key ids whose lookups are under way at once
  std::size_t max_body = DEFAULT_MAX_BODY;  // of an unpacked request or reply body
  // How often a line about one kind of dropped request, or of late server test, is written at
  // most; drops left unsaid meanwhile are told once it has passed.
  Duration warning_period = std::chrono::seconds(10);
  // Bytes of unpacked request bodies in flight at once, all requests together; those without a
  // key hold at most half.
  std::size_t unpack_budget = DEFAULT_UNPACK_BUDGET;
};

// What the message loop asks a server's handlers (RpcHandlers) about the key id of a request.
// Each is asked for every encrypted request, inside the loop, so each must answer at once.
class KeyAnswers {
 public:
  virtual ~KeyAnswers() = default;
  // Whether a request under `key_id` can ever be accepted; those under key ids the server does
  // not serve share a few places of their own (`max_unserved_requests`), lookup included. Asked
  // before has_key, and by a transport whose incoming stream is full (on its own threads).
  virtual bool serves_key(std::string_view key_id) {
    (void)key_id;
    return true;
  }
  // Whether the key of `key_id` is at hand, without a lookup; a request whose key needs a lookup
  // is admitted under the bound of its own (`max_key_lookups` for each key id).
  virtual bool has_key(std::string_view key_id) {
    (void)key_id;
    return true;
  }
  // The options of the key of `key_id` when it is held, without a lookup (and without a lock
  // where it can: every small request under the key asks it). A small request under a held key
  // is opened in the loop before it takes a place: one that does not decrypt takes none. None
  // (the default): proven in its task.
  virtual std::shared_ptr<const KeyOptions> held_key(std::string_view key_id) {
    (void)key_id;
    return nullptr;
  }
};

namespace detail {

using SteadyClock = std::chrono::steady_clock;

// When a line about one kind of event is due: the first event at once, later ones only once the
// last line is `period` old.
class WarningGate {
 public:
  struct Due {
    uint64_t count;   // events so far, this one included
    uint64_t unsaid;  // events since the last line, this one not included
  };

  explicit WarningGate(SteadyClock::duration period);
  // This event; what to tell when a line is due for it, none otherwise.
  std::optional<Due> due(SteadyClock::time_point now = SteadyClock::now());
  // Events left unsaid once the last line is `period` old, to be told now (`unsaid` counts them
  // all); none otherwise.
  std::optional<Due> overdue(SteadyClock::time_point now = SteadyClock::now());

 private:
  const SteadyClock::duration period_;
  std::mutex mu_;
  uint64_t count_ = 0;
  uint64_t unsaid_ = 0;
  bool said_ = false;
  SteadyClock::time_point last_;
};

// Lines about requests dropped for one reason: the first at once, later ones at most once a
// `period`, each with the count so far. Drops left unsaid are told by flush() once the period has
// passed, so that the log counts every drop even when none follows.
class DropWarning {
 public:
  explicit DropWarning(SteadyClock::duration period);
  void dropped(std::string_view sender, std::string_view why,
               SteadyClock::time_point now = SteadyClock::now());
  void flush(SteadyClock::time_point now = SteadyClock::now());

 private:
  const SteadyClock::duration period_;
  WarningGate gate_;
  std::mutex mu_;
  std::string sender_, why_;  // of the last drop
};

// How often a line about one kind of bad frame, which a peer can send with every message, is
// written at most.
inline constexpr SteadyClock::duration FRAME_WARNING_PERIOD = std::chrono::seconds(1);

// `text` of a line a gate let through, with the count of like events it left unsaid before.
std::string with_unsaid(std::string_view text, uint64_t unsaid);

double seconds_of(SteadyClock::duration d);

// A number of places, taken without waiting; a permit gives its place back when it goes.
class Permits {
  struct State {
    explicit State(std::size_t n) : limit(n) {}
    const std::size_t limit;
    std::atomic<std::size_t> taken{0};
  };

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      Permit gone(std::move(*this));
      st_ = std::move(o.st_);
      return *this;
    }
    ~Permit() {
      if (st_) st_->taken.fetch_sub(1, std::memory_order_relaxed);
    }
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // At least one place.
  explicit Permits(std::size_t limit);
  std::optional<Permit> try_acquire();
  std::size_t taken() const { return st_->taken.load(std::memory_order_relaxed); }
  std::size_t limit() const { return st_->limit; }

 private:
  std::shared_ptr<State> st_;
};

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
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<LookupPlaces> owner_;
    std::string key_id_;
  };

  enum class Refusal { KeyFull, TooManyKeys };

  LookupPlaces(std::size_t per_key, std::size_t max_keys)
      : per_key_(std::max<std::size_t>(per_key, 1)),
        max_keys_(std::max<std::size_t>(max_keys, 1)) {}

  tl::expected<Place, Refusal> try_take(std::string_view key_id);
  // Places taken under `key_id`, and key ids with places taken.
  std::size_t taken(std::string_view key_id) const;
  std::size_t key_ids() const;
  std::size_t per_key() const { return per_key_; }
  std::size_t max_keys() const { return max_keys_; }

 private:
  void give_back(const std::string& key_id);

  const std::size_t per_key_, max_keys_;
  mutable std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> taken_;
};

// The calls waiting for their reply, by call id, each with what takes its reply (a Waiter: moves,
// and constructs empty). One lock held for single map operations; a waiter that goes is let go
// of after it.
template <class Waiter>
class PendingCalls {
 public:
  // A new entry (replacing one under the same id); false, `waiter` dropped, once the message
  // loop has ended.
  bool insert(const CallId& id, Waiter waiter) {
    Waiter replaced;
    std::lock_guard g(mu_);
    if (closed_) return false;
    Waiter& entry = entries_[id];
    replaced = std::move(entry);
    entry = std::move(waiter);
    return true;
  }
  void remove(const CallId& id) {
    Waiter gone;
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }
  // Takes the waiter a reply answers; none when no call waits under `id`.
  std::optional<Waiter> take(const CallId& id) {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    std::optional<Waiter> out(std::move(it->second));
    entries_.erase(it);
    return out;
  }
  // Whether a call waits under `id`.
  bool contains(const CallId& id) const {
    std::lock_guard g(mu_);
    return entries_.find(id) != entries_.end();
  }
  // The message loop has ended: every waiting call, and every later one, is let go of.
  void close() {
    std::map<CallId, Waiter> left;
    std::lock_guard g(mu_);
    closed_ = true;
    left.swap(entries_);
  }
  std::size_t size() const {
    std::lock_guard g(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<CallId, Waiter> entries_;
  bool closed_ = false;
};

// The payload of a server test's echo: the one byte "+".
inline bool is_echo_payload(std::span<const uint8_t> data) {
  return data.size() == 1 && data[0] == '+';
}

// The running server test: its topic and what its echo fires (a Waiter with send(true)).
template <class Waiter>
class ServerTestState {
 public:
  // Stores the running test, replacing (and dropping) what an earlier test left.
  void arm(std::string topic, Waiter waiter) {
    std::optional<std::pair<std::string, Waiter>> earlier;
    std::lock_guard g(mu_);
    earlier.swap(running_);
    running_.emplace(std::move(topic), std::move(waiter));
  }
  // True when the message is the running test's echo (the payload "+" on its topic); the test
  // is then taken out and its waiter fired.
  bool take_echo(std::string_view topic, std::span<const uint8_t> data) {
    if (!is_echo_payload(data)) return false;
    Waiter waiter;
    {
      std::lock_guard g(mu_);
      if (!running_ || running_->first != topic) return false;
      waiter = std::move(running_->second);
      running_.reset();
    }
    waiter.send(true);  // a test that gave up no longer listens: no effect
    return true;
  }
  // Whether a test waits for its echo on `topic`.
  bool waits_on(std::string_view topic) const {
    std::lock_guard g(mu_);
    return running_ && running_->first == topic;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<std::string, Waiter>> running_;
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

// The places a request may take.
enum class PlaceKind : uint8_t {
  Clear,     // without a key
  Held,      // under a key the handlers hold
  Unserved,  // under a key id not served
  Lookup,    // waiting for its key's lookup
};

// The place an admitted request holds until it has been served.
struct Place {
  PlaceKind kind = PlaceKind::Clear;
  Permits::Permit permit;      // of a request under a held key, without a key, or not served
  LookupPlaces::Place lookup;  // of a request whose key is being looked up
  BudgetShare clear_share;     // of a request without a key: its body's bytes
  BudgetShare opened_share;    // of a request opened in the loop: its decrypted body
};

struct Admission {
  Admitted request;
  Place place;
};

// Why a request was not admitted (each told as its kind of line says).
enum class Refusal : uint8_t {
  BadHeader,             // the header does not parse, its key id is not UTF-8, or its body is
                         // no sealed body
  InvalidSender,         // its reply topic would be refused or reach other topics
  CompressedClear,       // compressed without encryption
  ClearFull,             // the places of requests without a key are taken
  ClearBudget,           // its body is over what is left of their share of the budget
  UnservedFull,          // the places of requests under key ids not served are taken
  FailedAuthentication,  // it did not open under its held key
  Budget,                // its opened body is over what is left of the budget
  Busy,                  // the places of requests under a held key are taken
  LookupFull,            // its key id's lookup places are taken
  LookupKeysFull,        // lookups are under way for as many key ids as allowed
};

// The message loop's admission state: the places requests take, the budget of their unpacked
// bodies, and the lines about what it drops.
struct Intake {
  explicit Intake(const PubSubRpcConfig& config);

  // Tells the drops of every kind left unsaid for a whole period.
  void flush_drops(SteadyClock::time_point now = SteadyClock::now());

  const PubSubRpcConfig config;
  const std::string own_topic;
  Permits requests;           // places of requests under a key the handlers hold
  Permits clear_requests;     // places of requests without a key
  Permits unserved_requests;  // places of requests under key ids not served
  std::shared_ptr<LookupPlaces> lookups;
  std::shared_ptr<UnpackBudget> budget;
  // The part of `budget` requests without a key may hold at most, charged besides it: however
  // many bytes a peer without the key sends, requests under a key find the rest for their bodies.
  std::shared_ptr<UnpackBudget> clear_budget;
  DropWarning busy_drops, clear_drops, lookup_drops, lookup_key_drops, unserved_drops,
      unproven_drops, budget_drops, clear_budget_drops, sender_drops;
  // Lines a peer could otherwise make the loop write for every frame it sends.
  WarningGate invalid_frames{FRAME_WARNING_PERIOD}, orphaned_replies{FRAME_WARNING_PERIOD},
      bad_headers{FRAME_WARNING_PERIOD};
  // Failed requests, through the repeat gate of their cause: those no key proved by the kind of
  // their error (a peer without the key can make one fail with every frame it sends), those that
  // failed authentication by the key id they named, and those a key proved by their sender, method
  // and kind of error.
  orn::RepeatGates unproven_errors, failed_authentications, failed_requests;
};

// Decides on a request frame without waiting: admitted to a place (opened first when its key is
// held and it is small), or refused (logged, or a warning).
tl::expected<Admission, Refusal> admit_request(Intake& in, KeyAnswers& keys,
                                               std::span<const uint8_t> frame);

// What the loop does with one message.
struct Route {
  enum class Kind : uint8_t {
    Invalid,   // on the own topic, no frame (warned)
    Reply,     // a reply, handed to the call that waits for it
    Orphaned,  // a reply no call waits for (warned)
    Admitted,  // a request admitted: `admission`, for a task of its own
    Dropped,   // a request refused: `refusal`
    Echo,      // the echo of the running server test, which it fired
    Other,     // any other message, for the handlers
  };
  Kind kind = Kind::Other;
  CallId reply_to;           // Reply, Orphaned
  bool error_reply = false;  // Reply, Orphaned
  std::optional<Admission> admission;
  Refusal refusal = Refusal::BadHeader;
};

// The decision on a frame on the own topic as far as it needs no waiting call: Invalid,
// Admitted, Dropped, or Reply (not yet looked up).
Route route_frame(Intake& in, KeyAnswers& keys, std::span<const uint8_t> frame);
// A reply no call waits for, told at most once a second.
void warn_orphaned(Intake& in, const CallId& id);

// The decision on one message on `topic`, and what it sets off: a reply goes to its waiter
// through `hand_reply(waiter, error_reply)`, after which nothing of the message is read; an echo
// fires its test's waiter.
template <class CallWaiter, class TestWaiter, class HandReply>
Route route_message(Intake& in, KeyAnswers& keys, PendingCalls<CallWaiter>& calls,
                    ServerTestState<TestWaiter>& test, std::string_view topic,
                    std::span<const uint8_t> data, HandReply&& hand_reply) {
  if (topic != in.own_topic) {
    Route r;
    if (test.take_echo(topic, data)) r.kind = Route::Kind::Echo;
    return r;
  }
  Route r = route_frame(in, keys, data);
  if (r.kind != Route::Kind::Reply) return r;
  auto waiter = calls.take(r.reply_to);
  if (!waiter) {
    warn_orphaned(in, r.reply_to);
    r.kind = Route::Kind::Orphaned;
    return r;
  }
  hand_reply(std::move(*waiter), r.error_reply);
  return r;
}

// ---- Lines about requests, for their tasks too

// Errors of a request nobody is told about: a peer not registered on its bus is routine (info).
void log_request_error(const orn::Error& e, std::string_view text);
// Whether unpacking under a key failed because the body did not open under it: the key text is
// not the sender's, or the bytes are not a sealed body.
bool failed_authentication(const orn::Error& e);
// A request under `key_id` from `sender` that did not open under the key, told at most once a
// second for each key id; its sender hears nothing.
void log_failed_authentication(Intake& in, std::string_view sender, std::string_view key_id,
                               const orn::Error& e);

}  // namespace detail
}  // namespace wendle
