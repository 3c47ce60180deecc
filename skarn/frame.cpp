/*
 * Builds and parses the protocol's byte layouts in memory, leaving the sending and receiving to
 * its callers. Encoders sum lengths in 64 bits, pass them through check_frame_length and only then
 * narrow them to the 32-bit little-endian field. For a control operation, control_op_length checks
 * the topics and measures, and encode_control_op then writes the head from that length. The
 * parsers split at the first zero byte, which is why client topics may not contain one.
 */
#include "skarn/frame.h"

#include <algorithm>
#include <limits>

#include "orn-common/utf8.h"

namespace skarn {
namespace {

// Merges lambdas into one callable for std::visit, where overload resolution picks the one for the
// alternative held. An alternative that no lambda accepts is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Must agree with what append_bulk writes, a topic plus one zero each, or the length field would
// not match the body. "a" and "bc" give 2 + 3 = 5.
uint64_t bulk_length(const std::vector<std::string>& topics) {
  uint64_t n = 0;
  for (const auto& t : topics) n += uint64_t(t.size()) + 1;
  return n;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

Result<void> check_client_topics(const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    // The first bad topic ends the check and its error is returned; an empty list passes.
    if (auto ok = check_client_topic(t); !ok) return ok;
  }
  return {};
}

void append_bulk(Bytes& out, const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    append(out, t);
    out.push_back(0);
  }
}

}  // namespace

void push_u16_le(Bytes& buf, uint16_t v) {
  // Shifting fixes the byte order whatever the host uses: 0xABEE is stored as EE AB.
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  buf.insert(buf.end(), b, b + 2);
}

void push_u32_le(Bytes& buf, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  buf.insert(buf.end(), b, b + 4);
}

std::array<uint8_t, 3> greeting(uint16_t magic, bool tls) {
  return {uint8_t(magic), uint8_t(magic >> 8), tls ? GREETING_TLS : GREETING_PLAIN};
}

Result<void> check_frame_length(uint64_t length, std::optional<uint64_t> max) {
  // A length equal to the maximum passes.
  if (max && length > *max)
    return fail(ErrorKind::InvalidData, fmt::format("Frame too long ({})", length));
  return {};
}

Result<void> check_client_topic(std::string_view topic) {
  std::optional<std::string> why;
  if (auto bad = orn::check_utf8(topic)) {
    why = bad->display();
  } else if (topic.find('\0') != std::string_view::npos) {
    // A zero byte is valid UTF-8, so it needs its own test. In a publish or bulk body it would end
    // the topic early and turn the rest into data or another topic.
    why = "it holds a 00 byte";
  }
  if (!why) return {};
  // The start of it is enough to tell which topic it was.
  constexpr std::size_t kShown = 64;
  std::string text = "invalid topic ";
  // The cut at 64 bytes can split a multi-byte character, and the topic may be malformed anyway,
  // so the excerpt is made valid before it is quoted.
  orn::append_debug_quoted(
      text, orn::lossy_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(topic.data()),
                                                     std::min(topic.size(), kShown))));
  if (topic.size() > kShown) text += "...";
  return fail(ErrorKind::InvalidData, text + ": " + *why);
}

Result<uint32_t> control_op_length(const ControlOp& op) {
  // The generic lambda lets operations without a topic through. It would also accept a newly added
  // operation unchecked, whereas the second visit does not compile until that operation gets a
  // branch.
  const Result<void> topics =
      std::visit(Overloaded{
                     [](const op::Subscribe& o) { return check_client_topic(o.topic); },
                     [](const op::Unsubscribe& o) { return check_client_topic(o.topic); },
                     [](const op::Publish& o) { return check_client_topic(o.topic); },
                     [](const op::SubscribeBulk& o) { return check_client_topics(o.topics); },
                     [](const op::UnsubscribeBulk& o) { return check_client_topics(o.topics); },
                     [](const auto&) { return Result<void>(); },
                 },
                 op);
  if (!topics) return fail(topics.error());
  const uint64_t n =
      std::visit(Overloaded{
                     [](const op::Nop&) -> uint64_t { return 0; },
                     [](const op::Bye&) -> uint64_t { return 0; },
                     [](const op::Subscribe& o) -> uint64_t { return o.topic.size(); },
                     [](const op::Unsubscribe& o) -> uint64_t { return o.topic.size(); },
                     [](const op::SubscribeBulk& o) { return bulk_length(o.topics); },
                     [](const op::UnsubscribeBulk& o) { return bulk_length(o.topics); },
                     [](const op::Publish& o) -> uint64_t {
                       // Counts the topic, its zero and the payload, but not the priority byte:
                       // "t" with "xyz" gives 1 + 1 + 3 = 5.
                       return uint64_t(o.topic.size()) + 1 + o.data.size();
                     },
                 },
                 op);
  if (auto ok = check_frame_length(n, std::numeric_limits<uint32_t>::max()); !ok) {
    return fail(std::move(ok.error()));
  }
  return static_cast<uint32_t>(n);
}

Result<void> encode_control_op(const ControlOp& op, Bytes& head) {
  // Clearing before the check means a refused operation leaves the buffer empty instead of holding
  // an earlier head.
  head.clear();
  auto length = control_op_length(op);
  if (!length) return fail(std::move(length.error()));
  std::visit(Overloaded{
                 [&](const op::Nop&) { head.push_back(OP_NOP); },
                 [&](const op::Bye&) { head.push_back(OP_BYE); },
                 [&](const op::Subscribe& o) {
                   head.push_back(OP_SUBSCRIBE);
                   push_u32_le(head, *length);
                   append(head, o.topic);
                 },
                 [&](const op::Unsubscribe& o) {
                   head.push_back(OP_UNSUBSCRIBE);
                   push_u32_le(head, *length);
                   append(head, o.topic);
                 },
                 [&](const op::SubscribeBulk& o) {
                   head.push_back(OP_SUBSCRIBE);
                   push_u32_le(head, *length);
                   append_bulk(head, o.topics);
                 },
                 [&](const op::UnsubscribeBulk& o) {
                   head.push_back(OP_UNSUBSCRIBE);
                   push_u32_le(head, *length);
                   append_bulk(head, o.topics);
                 },
                 [&](const op::Publish& o) {
                   head.push_back(OP_PUBLISH);
                   head.push_back(o.priority);
                   push_u32_le(head, *length);
                   append(head, o.topic);
                   // The head ends here although the length already includes o.data, so the
                   // payload has to follow it on the wire.
                   head.push_back(0);
                 },
             },
             op);
  return {};
}

Result<void> decode_ack(uint8_t ack) {
  if (ack == ACK_OK) return {};
  if (ack == ACK_ACCESS_DENIED) return fail(ErrorKind::AccessDenied, "Operation access denied");
  return fail(ErrorKind::Io, fmt::format("Server response error {:x}", ack));
}

Result<void> encode_login(std::string_view user, std::string_view password, Bytes& out) {
  // The extra one is the zero between the two: "u" and "pw" give 4. The length field does not
  // count itself, hence 4 + n in the reserve below.
  const uint64_t n = uint64_t(user.size()) + password.size() + 1;
  if (auto ok = check_frame_length(n, std::numeric_limits<uint32_t>::max()); !ok) return ok;
  out.clear();
  out.reserve(4 + n);
  push_u32_le(out, static_cast<uint32_t>(n));
  append(out, user);
  out.push_back(0);
  append(out, password);
  return {};
}

uint8_t timeout_byte(std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  // Clamping has to come before the narrowing: 300 seconds become 255, where a bare cast would
  // wrap to 44.
  return static_cast<uint8_t>(std::clamp<int64_t>(secs, 0, 255));
}

std::chrono::milliseconds keepalive_interval(std::chrono::nanoseconds timeout) {
  // Works from the clamped byte, not the raw timeout, so the interval is half the whole seconds it
  // holds: 5 gives 2500ms. A byte of 0 would give no interval at all, which the 500ms minimum
  // prevents.
  return std::max(std::chrono::milliseconds(500),
                  std::chrono::milliseconds(500) * timeout_byte(timeout));
}

Result<size_t> parse_message_frame(std::span<const uint8_t> frame) {
  const auto nul = std::find(frame.begin(), frame.end(), uint8_t{0});
  if (nul == frame.end()) return fail(ErrorKind::InvalidData, "Invalid msg frame");
  const size_t topic_len = static_cast<size_t>(nul - frame.begin());
  // Only the topic has to be UTF-8; the data after the zero may be arbitrary bytes.
  if (auto bad = orn::check_utf8(frame.first(topic_len))) {
    return fail(ErrorKind::InvalidData, bad->display());
  }
  return topic_len;
}

Result<Login> parse_login(std::span<const uint8_t> body) {
  const auto nul = std::find(body.begin(), body.end(), uint8_t{0});
  if (nul == body.end()) return fail(ErrorKind::InvalidData, "Invalid login record");
  const size_t n = static_cast<size_t>(nul - body.begin());
  const auto* p = reinterpret_cast<const char*>(body.data());
  // The zero was found, so n + 1 is at most the body's size and an empty password is valid. For
  // "u", 0, "p", 0, "w", n is 1 and the password has 5 - 1 - 1 = 3 bytes.
  return Login{std::string_view(p, n), std::string_view(p + n + 1, body.size() - n - 1)};
}

Result<void> check_topic(std::span<const uint8_t> topic) {
  if (auto bad = orn::check_utf8(topic)) return fail(ErrorKind::InvalidData, bad->display());
  return {};
}

Result<void> encode_message_record(uint8_t priority, std::string_view topic,
                                   std::span<const uint8_t> data, Bytes& out) {
  const uint64_t n = uint64_t(topic.size()) + 1 + data.size();
  if (auto ok = check_frame_length(n, std::numeric_limits<uint32_t>::max()); !ok) return ok;
  // Appends without clearing, unlike encode_login, so records can be gathered in one buffer. The
  // length check comes first, so a refused record leaves the buffer as it was.
  out.push_back(DATA_MESSAGE);
  out.push_back(priority);
  push_u32_le(out, static_cast<uint32_t>(n));
  append(out, topic);
  out.push_back(0);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

}  // namespace skarn
