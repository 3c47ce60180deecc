// The decisions of the RPC message loop on what arrives (wendle/intake.h), driven with outside
// frames: requests in the clear, sealed under a key the handlers hold (and under a wrong one, and
// cut short), under key ids that need a lookup or are not served, garbage behind any of them,
// replies to waiting calls and to none, server test echoes and other messages. After every
// message: a request is either admitted to one place of its kind or dropped, never both; places,
// lookups and budgets stay within their bounds and hold exactly what admitted requests hold; a
// request under a held key is admitted only once its body opened under that key (and then holds
// what was sealed), one sealed under it always opens, one sealed under another key never does; a
// reply reaches the call that waits for it exactly once; an echo fires its test once. Once every
// admitted request has been served, every place is free and both budgets are whole.
//
// Input: byte 0 and 1 choose the bounds (places, lookups, budget); then records of
// op (1 byte) | arg (1 byte) | length (2 bytes, little-endian) | bytes:
//   op 0  the bytes as a frame on the own topic
//   op 1  a request whose body (the bytes, padded past the in-loop limit when arg bit 5 is set)
//         is sealed: arg bit 0 compression code, bit 1 encryption code 1 or 2, bits 2-4 the key
//         (held, held id under a wrong key, looked up, at hand but not held, not served, a second
//         one looked up), bit 6 cuts the sealed frame's last byte
//   op 2  a reply (arg bit 0: an error reply) to the call armed (arg >> 1)-th, with the bytes as
//         its body
//   op 3  arms a call waiting under the id the bytes make
//   op 4  the bytes as a message on the test topic (arg bit 0) or another topic
//   op 5  arms a server test on a new topic
//   op 6  serves (lets go of) admitted requests: the oldest arg % 4 + 1, or all when arg >= 128;
//         with arg bit 6, a warning period passes first (the drops left unsaid are told)
//   op 7  a request under the key (arg bits 2-4) whose packed body is the bytes, unsealed
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/log.h"
#include "wendle/frame.h"
#include "wendle/intake.h"
#include "wendle/options.h"

namespace {

using namespace wendle;
using namespace wendle::detail;
using Bytes = std::vector<uint8_t>;
using Kind = Route::Kind;

void check(bool ok) {
  if (!ok) abort();
}

const std::string PREFIX = "RPC/";
const std::string NAME = "node";
const std::string SENDER = "peer";

// The keys the handlers answer for.
constexpr std::string_view HELD_ID = "k-held", HELD_KEY = "held key";
// Every key id that begins so is served and looked up.
constexpr std::string_view LOOKUP_ID = "k-lookup", LOOKUP_KEY = "lookup key";
constexpr std::string_view LOOKUP2_ID = "k-lookup-2", LOOKUP2_KEY = "lookup key 2";
constexpr std::string_view AT_HAND_ID = "k-at-hand", AT_HAND_KEY = "at hand key";
constexpr std::string_view UNSERVED_ID = "k-unserved";

enum class Key : uint8_t { Held, HeldWrongKey, Lookup, AtHand, Unserved, Lookup2 };

class Keys final : public KeyAnswers {
 public:
  bool serves_key(std::string_view id) override {
    return id == HELD_ID || id == AT_HAND_ID || id.starts_with(LOOKUP_ID);
  }
  bool has_key(std::string_view id) override { return id == HELD_ID || id == AT_HAND_ID; }
  std::shared_ptr<const KeyOptions> held_key(std::string_view id) override {
    static const auto held = std::make_shared<const KeyOptions>(HELD_ID, HELD_KEY);
    if (id == HELD_ID) return held;
    return nullptr;
  }
};

struct CallWaiter {
  std::optional<CallId> id;
};
struct TestWaiter {
  int* fired = nullptr;
  void send(bool) { ++*fired; }
};

// Reads the input front to back; short reads give what is left.
struct Reader {
  std::span<const uint8_t> rest;
  uint8_t byte() {
    if (rest.empty()) return 0;
    const uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
};

PubSubRpcConfig config_of(uint8_t a, uint8_t b) {
  PubSubRpcConfig c;
  c.prefix = PREFIX;
  c.name = NAME;
  c.max_requests = 1 + (a & 3);
  c.max_clear_requests = 1 + (a >> 2 & 3);
  c.max_unserved_requests = 1 + (a >> 4 & 1);
  c.max_key_lookups = 1 + (a >> 5 & 3);
  c.max_lookup_keys = 1 + (b & 1);
  static constexpr std::size_t BUDGETS[] = {64, 1024, 20 << 10, 1 << 20};
  c.unpack_budget = BUDGETS[b >> 1 & 3];
  c.max_body = 1 << 20;
  return c;
}

Key key_of(uint8_t arg) { return static_cast<Key>((arg >> 2 & 7) % 6); }

std::string_view key_id_of(Key k) {
  switch (k) {
    case Key::Held:
    case Key::HeldWrongKey:
      return HELD_ID;
    case Key::Lookup:
      return LOOKUP_ID;
    case Key::AtHand:
      return AT_HAND_ID;
    case Key::Unserved:
      return UNSERVED_ID;
    case Key::Lookup2:
      return LOOKUP2_ID;
  }
  return {};
}

std::string_view key_text_of(Key k) {
  switch (k) {
    case Key::Held:
      return HELD_KEY;
    case Key::HeldWrongKey:
      return "not the held key";
    case Key::Lookup:
      return LOOKUP_KEY;
    case Key::AtHand:
      return AT_HAND_KEY;
    case Key::Unserved:
      return "unserved key";
    case Key::Lookup2:
      return LOOKUP2_KEY;
  }
  return {};
}

// What a request sent by the input was, where the input made it.
struct Sent {
  bool sealed = false;  // under its key's text, so that the key opens it
  Key key = Key::Held;
  Bytes body;          // as sealed
  bool small = false;  // within what the loop opens itself
  bool cut = false;
};

class Run {
 public:
  explicit Run(const PubSubRpcConfig& c) : in_(c) {}

  void message(std::string_view topic, std::span<const uint8_t> data,
               const std::optional<Sent>& sent = std::nullopt) {
    const std::size_t held_before = in_.requests.taken() + in_.clear_requests.taken() +
                                    in_.unserved_requests.taken() + lookups_taken();
    const std::size_t budget_before = in_.budget->in_use();
    const std::size_t clear_before = in_.clear_budget->in_use();
    const bool test_waits = test_waits_ && topic == test_topic_;
    int handed = 0;
    auto route =
        route_message(in_, keys_, calls_, test_, topic, data, [&](CallWaiter w, bool error_reply) {
          ++handed;
          check(w.id == CallId::from_wire(data.subspan<4, CALL_ID_SIZE>()));
          check(error_reply == (data[1] == 0x12));
          check(waiting_.erase(*w.id) == 1);
        });
    if (route.kind == Kind::Admitted && route.admission->request.key_id) {
      // Before the count: a key id that takes a lookup place is counted from then on.
      lookup_ids_.insert(*route.admission->request.key_id);
    }
    const std::size_t held_after = in_.requests.taken() + in_.clear_requests.taken() +
                                   in_.unserved_requests.taken() + lookups_taken();
    check(handed == (route.kind == Kind::Reply ? 1 : 0));
    if (route.kind == Kind::Admitted) {
      check(held_after == held_before + 1);
      admitted(*route.admission, data, sent);
      served_.push_back(std::move(*route.admission));
    } else {
      // Nothing taken, nothing kept.
      check(!route.admission);
      check(held_after == held_before);
      check(in_.budget->in_use() == budget_before && in_.clear_budget->in_use() == clear_before);
    }
    if (route.kind == Kind::Dropped) dropped(route.refusal, sent);
    if (topic == in_.own_topic) {
      const auto frame = peek_frame(data);
      if (!frame) {
        check(route.kind == Kind::Invalid);
      } else if (frame->type == FrameType::Request) {
        check(route.kind == Kind::Admitted || route.kind == Kind::Dropped);
      } else {
        check(route.kind == Kind::Reply || route.kind == Kind::Orphaned);
      }
    } else {
      check(route.kind == Kind::Echo || route.kind == Kind::Other);
      const bool echo = test_waits && is_echo_payload(data);
      check((route.kind == Kind::Echo) == echo);
      if (echo) {
        check(fired_ == 1);
        test_waits_ = false;
        fired_ = 0;
      }
    }
    if (route.kind == Kind::Reply || route.kind == Kind::Orphaned) {
      check(route.reply_to == CallId::from_wire(data.subspan<4, CALL_ID_SIZE>()));
      if (route.kind == Kind::Orphaned) check(!waiting_.contains(route.reply_to));
    }
    if (sent) check(route.kind == Kind::Admitted || route.kind == Kind::Dropped);
    bounds();
  }

  void arm_call(const CallId& id) {
    check(calls_.insert(id, CallWaiter{id}));
    waiting_.insert(id);
    armed_.push_back(id);
  }
  const std::vector<CallId>& armed() const { return armed_; }

  void arm_test(std::string topic) {
    test_.arm(topic, TestWaiter{&fired_});
    test_topic_ = std::move(topic);
    test_waits_ = true;
  }
  const std::string& test_topic() const { return test_topic_; }

  // A warning period passes: the drops left unsaid are told.
  void pass_period() {
    skew_ += in_.config.warning_period;
    in_.flush_drops(SteadyClock::now() + skew_);
  }

  void serve(std::size_t n) {
    while (n-- > 0 && !served_.empty()) served_.pop_front();
    bounds();
  }

  // Every request served: every place free, both budgets whole.
  void end() {
    serve(SIZE_MAX);
    check(in_.requests.taken() == 0 && in_.clear_requests.taken() == 0 &&
          in_.unserved_requests.taken() == 0);
    check(in_.lookups->key_ids() == 0);
    check(in_.budget->in_use() == 0 && in_.clear_budget->in_use() == 0);
    calls_.close();
    check(calls_.size() == 0 && !calls_.insert(CallId{}, CallWaiter{}));
  }

 private:
  // Places taken under every key id an admitted request named: no other takes any.
  std::size_t lookups_taken() const {
    std::size_t n = 0;
    for (const auto& id : lookup_ids_) n += in_.lookups->taken(id);
    return n;
  }

  // An admitted request: its place fits its header and its key, and a key that must prove
  // itself in the loop did.
  void admitted(const Admission& a, std::span<const uint8_t> frame,
                const std::optional<Sent>& sent) {
    const Admitted& r = a.request;
    const Place& p = a.place;
    check(r.sender.size() > 0 && r.body_offset <= frame.size());
    const std::size_t packed = frame.size() - r.body_offset;
    check(p.opened_share.held() == 0 || r.proven);
    switch (p.kind) {
      case PlaceKind::Clear:
        check(r.codes.encryption == 0 && r.codes.compression == 0 && !r.key_id && !r.proven);
        check(p.permit && !p.lookup && p.clear_share.held() == packed);
        break;
      case PlaceKind::Unserved:
        check(r.key_id && !keys_.serves_key(*r.key_id) && !r.proven);
        check(p.permit && !p.lookup && p.clear_share.held() == 0);
        break;
      case PlaceKind::Lookup:
        check(r.key_id && keys_.serves_key(*r.key_id) && !keys_.has_key(*r.key_id) && !r.proven);
        check(!p.permit && p.lookup && p.clear_share.held() == 0);
        break;
      case PlaceKind::Held:
        check(r.key_id && keys_.has_key(*r.key_id) && p.permit && !p.lookup);
        // A key held is proven in the loop for every frame it may open there.
        check(r.proven == (keys_.held_key(*r.key_id) && packed <= INLINE_CRYPTO_LIMIT));
        if (r.proven) {
          check(r.options && r.options->key_id == r.key_id && r.options->key);
          check(r.options->compression == r.codes.compression &&
                r.options->encryption == r.codes.encryption);
          check(p.opened_share.held() >= r.opened.size() && packed == r.opened.size() + 28);
        }
        break;
    }
    if (r.key_id) check(r.codes.encryption != 0);
    if (sent && sent->sealed && r.proven) check(r.opened == sent->body);
    if (sent && (sent->key == Key::HeldWrongKey || sent->cut)) check(!r.proven);
  }

  // A refused request the input sealed: refused only for what it is, never for its bytes.
  void dropped(Refusal why, const std::optional<Sent>& sent) {
    if (!sent) return;
    switch (sent->key) {
      case Key::Held:
        if (sent->sealed && !sent->cut) {
          check(why == Refusal::Busy || why == Refusal::Budget);
        } else if (sent->small) {
          check(why == Refusal::Busy || why == Refusal::Budget ||
                why == Refusal::FailedAuthentication);
        } else {
          check(why == Refusal::Busy);
        }
        break;
      case Key::HeldWrongKey:
        check(why == Refusal::Busy || why == Refusal::Budget ||
              why == Refusal::FailedAuthentication);
        if (sent->small) check(why != Refusal::Busy);
        break;
      case Key::Lookup:
      case Key::Lookup2:
        check(why == Refusal::LookupFull || why == Refusal::LookupKeysFull);
        break;
      case Key::AtHand:
        check(why == Refusal::Busy);
        break;
      case Key::Unserved:
        check(why == Refusal::UnservedFull);
        break;
    }
  }

  // Places and budgets within their bounds, holding exactly what admitted requests hold.
  void bounds() {
    std::size_t by_kind[4] = {};
    std::size_t opened = 0, clear = 0;
    for (const auto& a : served_) {
      ++by_kind[static_cast<int>(a.place.kind)];
      opened += a.place.opened_share.held();
      clear += a.place.clear_share.held();
    }
    check(in_.clear_requests.taken() == by_kind[static_cast<int>(PlaceKind::Clear)]);
    check(in_.requests.taken() == by_kind[static_cast<int>(PlaceKind::Held)]);
    check(in_.unserved_requests.taken() == by_kind[static_cast<int>(PlaceKind::Unserved)]);
    check(lookups_taken() == by_kind[static_cast<int>(PlaceKind::Lookup)]);
    check(in_.clear_requests.taken() <= in_.config.max_clear_requests);
    check(in_.requests.taken() <= in_.config.max_requests);
    check(in_.unserved_requests.taken() <= in_.config.max_unserved_requests);
    for (const auto& id : lookup_ids_) check(in_.lookups->taken(id) <= in_.config.max_key_lookups);
    check(in_.lookups->key_ids() <= in_.config.max_lookup_keys);
    check(in_.budget->in_use() == opened && opened <= in_.budget->limit());
    check(in_.clear_budget->in_use() == clear && clear <= in_.clear_budget->limit());
  }

  Intake in_;
  Keys keys_;
  PendingCalls<CallWaiter> calls_;
  ServerTestState<TestWaiter> test_;
  std::set<CallId> waiting_;
  std::set<std::string, std::less<>> lookup_ids_;
  std::vector<CallId> armed_;
  std::string test_topic_;
  bool test_waits_ = false;
  int fired_ = 0;
  SteadyClock::duration skew_{};
  std::deque<Admission> served_;
};

Bytes request_head(uint8_t compression, uint8_t encryption, std::string_view key_id) {
  Options o;
  o.compression = compression;
  o.encryption = encryption;
  if (!key_id.empty()) o.key_id.emplace(key_id);
  Bytes head;
  append_request_header(head, o, SENDER);
  return head;
}

// A request sealed as arg says.
Bytes sealed_request(uint8_t arg, std::span<const uint8_t> bytes, Sent& sent) {
  const uint8_t compression = arg & 1;
  const uint8_t encryption = 1 + (arg >> 1 & 1);
  sent.key = key_of(arg);
  sent.sealed = true;
  sent.cut = (arg & 0x40) != 0;
  sent.body.assign(bytes.begin(), bytes.end());
  if (arg & 0x20) sent.body.resize(INLINE_CRYPTO_LIMIT - SEAL_OVERHEAD + 1 + bytes.size(), 0x5a);
  // Sealed without compressing: the loop only decrypts, whatever the header says of compression.
  const Options o =
      Options{}.with_encryption(encryption, key_id_of(sent.key), key_text_of(sent.key));
  Bytes frame = request_head(compression, encryption, key_id_of(sent.key));
  const std::size_t offset = frame.size();
  check(pack_into(o, sent.body, frame).has_value());
  if (sent.cut) frame.pop_back();
  sent.small = frame.size() - offset <= INLINE_CRYPTO_LIMIT;
  return frame;
}

Bytes reply_frame(bool error, const CallId& id, std::span<const uint8_t> body) {
  const auto head = reply_header(error ? FrameType::ErrorReply : FrameType::Reply, id);
  Bytes frame(head.begin(), head.end());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

CallId id_of(std::span<const uint8_t> bytes) {
  CallId id;
  std::copy_n(bytes.begin(), std::min(bytes.size(), CALL_ID_SIZE), id.bytes.begin());
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every line is made (what a peer sent goes into them) and thrown away.
  orn::log::root_sink()->set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
  orn::log::set_level(spdlog::level::trace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{{data, size}};
  const uint8_t a = in.byte(), b = in.byte();
  Run run(config_of(a, b));
  const std::string own = PREFIX + NAME;
  int tests = 0;
  while (!in.rest.empty()) {
    const uint8_t op = in.byte() & 7, arg = in.byte();
    const std::size_t lo = in.byte();
    const std::size_t len = lo | std::size_t{in.byte()} << 8;
    const auto bytes = in.bytes(len);
    switch (op) {
      case 0:
        run.message(own, bytes);
        break;
      case 1: {
        Sent sent;
        const Bytes frame = sealed_request(arg, bytes, sent);
        run.message(own, frame, sent);
        break;
      }
      case 2: {
        if (run.armed().empty()) break;
        const CallId& id = run.armed()[(arg >> 1) % run.armed().size()];
        run.message(own, reply_frame(arg & 1, id, bytes));
        break;
      }
      case 3:
        run.arm_call(id_of(bytes));
        break;
      case 4:
        run.message(arg & 1 ? std::string_view(run.test_topic()) : "OTHER", bytes);
        break;
      case 5:
        run.arm_test("TEST/" + std::to_string(++tests));
        break;
      case 6:
        if (arg & 0x40) run.pass_period();
        run.serve(arg >= 128 ? SIZE_MAX : arg % 4 + 1);
        break;
      case 7: {
        Sent sent;
        sent.key = key_of(arg);
        Bytes frame = request_head(0, 1 + (arg >> 1 & 1), key_id_of(sent.key));
        sent.small = bytes.size() <= INLINE_CRYPTO_LIMIT;
        frame.insert(frame.end(), bytes.begin(), bytes.end());
        run.message(own, frame, sent);
        break;
      }
    }
  }
  run.end();
  return 0;
}
