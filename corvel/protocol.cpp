/*
 * Turns bus frames into bytes and bytes back into frames, for both ends of the stream, without
 * doing any I/O. Outgoing calls check the texts and the total data length first, then describe or
 * build the block that precedes the payload. Incoming calls look at the bytes received so far and
 * either ask for more, fail, or return views into that input, so the input buffer must outlive the
 * result. The opening exchange is a small state machine whose steps have to be taken in order. The
 * frame functions keep no state between calls; a caller advances by the consumed count and parses
 * again.
 */
#include "corvel/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "orn-common/utf8.h"

namespace corvel {
namespace {

using detail::MAX_DATA_LEN;
// data_len() compares against this constant and then narrows to 32 bits. With a larger constant, a
// length could pass the check and be cut off in the header's length field.
static_assert(MAX_DATA_LEN == std::numeric_limits<uint32_t>::max());

BusError broken_frame() { return BusError::data("broken frame"); }

// Takes the text before the first NUL of `rest` and moves `rest` past that NUL. The text is
// checked as UTF-8 before the NUL is looked for, so a block without NUL and with bad UTF-8
// reports the UTF-8 error.
BusResult<std::string_view> take_text(std::span<const uint8_t>& rest) {
  // An empty span may hold a null pointer, which memchr must not be given even for a length of
  // zero.
  const void* nul = rest.empty() ? nullptr : std::memchr(rest.data(), 0, rest.size());
  // Without a NUL the whole remainder counts as the piece, so that its UTF-8 is judged before the
  // missing NUL is reported.
  const size_t len = nul ? static_cast<const uint8_t*>(nul) - rest.data() : rest.size();
  const auto piece = rest.first(len);
  if (auto e = orn::check_utf8(piece)) return bus_fail(BusError::from_utf8(*e));
  if (!nul) return bus_fail(broken_frame());
  // Reached only on success: after a failure `rest` stays where it was. For "ab", NUL, "xy" the
  // length is 2, the text is "ab" and `rest` becomes "xy".
  rest = rest.subspan(len + 1);
  return std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size());
}

// The one place where a block length becomes the 32-bit field. 4294967295 still passes; one more
// is refused.
BusResult<uint32_t> data_len(size_t len) {
  if (len > MAX_DATA_LEN) return bus_fail(detail::data_too_long(len));
  return static_cast<uint32_t>(len);
}

void append(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// The first block of a frame: the header, each text and its NUL, then `extra`.
BusResult<void> frame_head(
    FrameHead& head, uint32_t op_id, FrameOp op, QoS qos,
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts,
    std::span<const uint8_t> extra, size_t payload_len) {
  size_t texts_len = 0;
  head.text_count = 0;
  for (const auto& [what, text] : texts) {
    if (auto r = check_text(what, text); !r) return r;
    texts_len += text.size() + 1;
    // Only a view is kept, so the caller's text must live until the block is written. The array
    // holds two texts and the index is not checked here; the callers pass one or two.
    head.texts[head.text_count++] = text;
  }
  // Every length fits a size_t with room to spare: they are sizes of objects in memory.
  auto len = data_len(texts_len + extra.size() + payload_len);
  // The length covers the data block without the 9 header bytes, but with the payload that is sent
  // separately. Target "ab", 4 extra bytes and 10 payload bytes give 3 + 4 + 10 = 17, while the
  // block built from this head takes 9 + 3 + 4 = 16 bytes.
  if (!len) return bus_fail(std::move(len.error()));
  head.op_id = op_id;
  head.op = op_byte(op, qos);
  head.data_len = *len;
  head.extra = extra;
  return {};
}

// `head` is a reference and `checked` is the result of the call that fills it. Both arguments are
// evaluated before the body runs, so the head is complete here. When the check failed, `out` keeps
// its former contents.
BusResult<void> build(std::vector<uint8_t>& out, const FrameHead& head, BusResult<void> checked) {
  if (!checked) return checked;
  // Sized once and filled by copies: this runs for every frame sent.
  out.clear();
  // write() does no bounds check of its own, so the buffer must have exactly this size before it
  // runs.
  out.resize(head.size());
  head.write(out.data());
  return {};
}

// Expects the code with the two QoS bits already masked off. Unknown codes give none rather than
// an error, which leaves the wording to the caller.
std::optional<FrameOp> frame_op_from_code(uint8_t code) {
  switch (code) {
    case 0x00:
      return FrameOp::Nop;
    case 0x01:
      return FrameOp::PublishTopic;
    case 0x02:
      return FrameOp::SubscribeTopic;
    case 0x03:
      return FrameOp::UnsubscribeTopic;
    case 0x04:
      return FrameOp::ExcludeTopic;
    case 0x05:
      return FrameOp::UnexcludeTopic;
    case 0x06:
      return FrameOp::PublishTopicFor;
    case 0x12:
      return FrameOp::Message;
    case 0x13:
      return FrameOp::Broadcast;
    default:
      return std::nullopt;
  }
}

// `what` must bring its own separator, since the number follows it directly. fmt prints a uint8_t
// as a number, not as a character, so code 5 ends the message with "5".
BusResult<void> check_response(uint8_t code, std::string_view what) {
  if (code == RESULT_OK) return {};
  return bus_fail(bus_error_kind_from_result(code), fmt::format("{}{}", what, code));
}

}  // namespace

std::string_view frame_op_name(FrameOp op) {
  switch (op) {
    case FrameOp::Nop:
      return "Nop";
    case FrameOp::PublishTopic:
      return "PublishTopic";
    case FrameOp::SubscribeTopic:
      return "SubscribeTopic";
    case FrameOp::UnsubscribeTopic:
      return "UnsubscribeTopic";
    case FrameOp::ExcludeTopic:
      return "ExcludeTopic";
    case FrameOp::UnexcludeTopic:
      return "UnexcludeTopic";
    case FrameOp::PublishTopicFor:
      return "PublishTopicFor";
    case FrameOp::Message:
      return "Message";
    case FrameOp::Broadcast:
      return "Broadcast";
  }
  // Reached only by a value outside the enumerators, which a cast can produce. Having no default
  // case lets compilers warn when a new enumerator is not handled above.
  return "Nop";
}

std::string_view qos_name(QoS q) {
  switch (q) {
    case QoS::No:
      return "No";
    case QoS::Processed:
      return "Processed";
    case QoS::Realtime:
      return "Realtime";
    case QoS::RealtimeProcessed:
      return "RealtimeProcessed";
  }
  return "No";
}

BusResult<FrameKind> frame_kind_from_u8(uint8_t b) {
  switch (b) {
    case 0x00:
      return FrameKind::Nop;
    case 0x01:
      return FrameKind::Publish;
    case 0x12:
      return FrameKind::Message;
    case 0x13:
      return FrameKind::Broadcast;
    case 0xFE:
      return FrameKind::Acknowledge;
    default:
      return bus_fail(BusError::data(fmt::format("Invalid frame type: {:x}", b)));
  }
}

// ---- opening exchange --------------------------------------------------------------------------

BusResult<void> check_greeting(std::span<const uint8_t, 3> bytes) {
  // The magic byte is judged before the version, so a peer that speaks something else is told
  // apart from one with another version of this protocol.
  if (bytes[0] != GREETING_MAGIC) return bus_fail(BusErrorKind::NotSupported, "Invalid greetings");
  if (load_u16le(bytes.data() + 1) != PROTOCOL_VERSION) {
    return bus_fail(BusErrorKind::NotSupported, "Unsupported protocol version");
  }
  return {};
}

BusResult<void> check_greeting_response(uint8_t code) {
  return check_response(code, "Server greetings response: ");
}

BusResult<void> check_registration_response(uint8_t code) {
  return check_response(code, "Server registration response: ");
}

BusResult<std::array<uint8_t, 2>> registration_length(std::string_view name) {
  if (name.size() > std::numeric_limits<uint16_t>::max()) {
    return bus_fail(BusError::data("name too long"));
  }
  std::array<uint8_t, 2> out;
  // Low byte first: a name of 300 bytes (0x012C) gives 0x2C, 0x01.
  store_u16le(out.data(), static_cast<uint16_t>(name.size()));
  return out;
}

BusResult<ClientHandshake::Step> ClientHandshake::begin() {
  if (stage_ != Stage::Start) return bus_fail(BusError::data("handshake out of order"));
  auto length = registration_length(name_);
  if (!length) return bus_fail(std::move(length.error()));
  if (auto r = check_text("name", name_); !r) return bus_fail(std::move(r.error()));
  // Kept in the object because next() later hands out a view of these two bytes. The stage moves
  // on only after both checks, so a refused name leaves the exchange at its start.
  length_ = *length;
  stage_ = Stage::Greeting;
  return Step{{}, GREETING.size()};
}

// Each case checks the size of `in` before touching it, and moves the stage only after the bytes
// were accepted. The returned steps view echo_, length_ and the name, so this object must stay
// alive until the writes are done.
BusResult<ClientHandshake::Step> ClientHandshake::next(std::span<const uint8_t> in) {
  const auto out_of_order = [] { return bus_fail(BusError::data("handshake out of order")); };
  switch (stage_) {
    case Stage::Greeting: {
      if (in.size() != echo_.size()) return out_of_order();
      // Copied because the echo is written after this call returns, when the caller's read buffer
      // may already be in use for something else.
      std::copy(in.begin(), in.end(), echo_.begin());
      if (auto r = check_greeting(echo_); !r) return bus_fail(std::move(r.error()));
      stage_ = Stage::GreetingResponse;
      return Step{{echo_, {}}, 1};
    }
    case Stage::GreetingResponse: {
      if (in.size() != 1) return out_of_order();
      if (auto r = check_greeting_response(in[0]); !r) return bus_fail(std::move(r.error()));
      stage_ = Stage::RegistrationResponse;
      const std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(name_.data()),
                                          name_.size());
      // Two blocks in wire order: the length has to arrive before the name it measures.
      return Step{{length_, name}, 1};
    }
    case Stage::RegistrationResponse: {
      if (in.size() != 1) return out_of_order();
      if (auto r = check_registration_response(in[0]); !r) return bus_fail(std::move(r.error()));
      stage_ = Stage::Done;
      // An empty step has a read count of 0, which is how the caller's loop learns that the
      // exchange is over.
      return Step{};
    }
    // Calling before begin() or after the exchange has finished ends in the same error as a wrong
    // byte count.
    case Stage::Start:
    case Stage::Done:
      break;
  }
  return out_of_order();
}

// ---- client frames -----------------------------------------------------------------------------

ClientHeader client_header(uint32_t op_id, FrameOp op, QoS qos, uint32_t data_len) {
  // Left uninitialised on purpose of the stores below, which cover it completely: bytes 0-3, byte
  // 4 and bytes 5-8. A change to the layout must keep every byte written.
  ClientHeader h;
  store_u32le(h.data(), op_id);
  h[4] = op_byte(op, qos);
  store_u32le(h.data() + 5, data_len);
  return h;
}

BusError detail::text_with_nul(std::string_view what, std::string_view text) {
  std::string msg(what);
  msg += ' ';
  orn::append_debug_quoted(msg, text);
  msg += " contains a NUL byte";
  return BusError::data(std::move(msg));
}

BusError detail::data_too_long(size_t len) {
  return BusError::data(fmt::format("frame data too long: {} bytes", len));
}

// Called once publish_head has found a reason to refuse, so it fails in either case. The topic is
// checked again to learn which reason it was: a NUL is reported first, and without one the length
// must be too large.
BusResult<void> detail::refuse_publish(std::string_view topic, size_t len) {
  if (auto r = check_text("topic", topic); !r) return r;
  return bus_fail(data_too_long(len));
}

BusResult<void> message_head(FrameHead& out, uint32_t op_id, std::string_view target, QoS qos,
                             std::span<const uint8_t> header, size_t payload_len) {
  return frame_head(out, op_id, FrameOp::Message, qos, {{"target", target}}, header, payload_len);
}

BusResult<void> broadcast_head(FrameHead& out, uint32_t op_id, std::string_view target, QoS qos,
                               size_t payload_len) {
  return frame_head(out, op_id, FrameOp::Broadcast, qos, {{"target", target}}, {}, payload_len);
}

BusResult<void> publish_for_head(FrameHead& out, uint32_t op_id, std::string_view topic,
                                 std::string_view receiver, QoS qos, size_t payload_len) {
  return frame_head(out, op_id, FrameOp::PublishTopicFor, qos,
                    {{"topic", topic}, {"receiver", receiver}}, {}, payload_len);
}

BusResult<void> encode_message_head(std::vector<uint8_t>& out, uint32_t op_id,
                                    std::string_view target, QoS qos,
                                    std::span<const uint8_t> header, size_t payload_len) {
  FrameHead head;
  return build(out, head, message_head(head, op_id, target, qos, header, payload_len));
}

BusResult<void> encode_broadcast_head(std::vector<uint8_t>& out, uint32_t op_id,
                                      std::string_view target, QoS qos, size_t payload_len) {
  FrameHead head;
  return build(out, head, broadcast_head(head, op_id, target, qos, payload_len));
}

BusResult<void> encode_publish_head(std::vector<uint8_t>& out, uint32_t op_id,
                                    std::string_view topic, QoS qos, size_t payload_len) {
  FrameHead head;
  return build(out, head, publish_head(head, op_id, topic, qos, payload_len));
}

BusResult<void> encode_publish_for_head(std::vector<uint8_t>& out, uint32_t op_id,
                                        std::string_view topic, std::string_view receiver, QoS qos,
                                        size_t payload_len) {
  FrameHead head;
  return build(out, head, publish_for_head(head, op_id, topic, receiver, qos, payload_len));
}

// Unlike the texts before a payload, the topic gets no closing NUL, so the length is exactly its
// size. A NUL inside it would make the receiver read two topics.
BusResult<ClientHeader> encode_topic_head(uint32_t op_id, FrameOp op, QoS qos,
                                          std::string_view topic) {
  if (auto r = check_text("topic", topic); !r) return bus_fail(std::move(r.error()));
  auto len = data_len(topic.size());
  if (!len) return bus_fail(std::move(len.error()));
  return client_header(op_id, op, qos, *len);
}

// The NULs in `joined` are separators and are therefore not refused here; join_topics checks each
// topic before joining.
BusResult<ClientHeader> encode_topics_head(uint32_t op_id, FrameOp op, QoS qos,
                                           std::span<const uint8_t> joined) {
  auto len = data_len(joined.size());
  if (!len) return bus_fail(std::move(len.error()));
  return client_header(op_id, op, qos, *len);
}

// Can be called again from the same start as more bytes arrive, since nothing is remembered
// between calls. With 4 bytes received it reports 5 missing, just enough to complete the header.
BusResult<ClientStep> parse_client_frame(std::span<const uint8_t> in) {
  ClientStep step;
  if (in.size() < CLIENT_HEADER_LEN) {
    step.missing = CLIENT_HEADER_LEN - in.size();
    return step;
  }
  // The op byte holds two fields: 0x52 is code 0x12 (Message) in the low six bits and QoS 1
  // (Processed) in the top two.
  const uint8_t code = in[4] & 0x3F;
  const auto op = frame_op_from_code(code);
  // Judged as soon as the header is in, so an unknown code fails at once instead of waiting for
  // its data block.
  if (!op) return bus_fail(BusError::data(fmt::format("Invalid frame op: {:x}", code)));
  const uint32_t len = load_u32le(in.data() + 5);
  const size_t available = in.size() - CLIENT_HEADER_LEN;
  if (available < len) {
    step.missing = len - available;
    step.in_data = true;
    return step;
  }
  ClientFrame& f = step.frame;
  f.op_id = load_u32le(in.data());
  f.op = *op;
  // Two bits give 0 to 3, and each of these is an enumerator, so the cast cannot produce an
  // unnamed class.
  f.qos = static_cast<QoS>(in[4] >> 6);
  f.data = in.subspan(CLIENT_HEADER_LEN, len);
  std::span<const uint8_t> rest = f.data;
  // Each call moves `rest` past one text, so the order of the calls below is the order of the
  // texts on the wire.
  auto take = [&rest](std::string_view& into) -> BusResult<void> {
    auto t = take_text(rest);
    if (!t) return bus_fail(std::move(t.error()));
    into = *t;
    return {};
  };
  BusResult<void> ok;
  switch (f.op) {
    case FrameOp::Nop:
      // Any data sent with a Nop is still counted as consumed and visible in `data`, but is not
      // offered as payload.
      rest = {};
      break;
    case FrameOp::PublishTopic:
      ok = take(f.topic);
      break;
    case FrameOp::PublishTopicFor:
      ok = take(f.topic);
      // The receiver is read only after a good topic; otherwise its result would replace the first
      // error.
      if (ok) ok = take(f.receiver);
      break;
    case FrameOp::Message:
    case FrameOp::Broadcast:
      ok = take(f.target);
      break;
    case FrameOp::SubscribeTopic:
    case FrameOp::UnsubscribeTopic:
    case FrameOp::ExcludeTopic:
    case FrameOp::UnexcludeTopic:
      // NUL is valid UTF-8, so checking the whole block checks every topic (the index reported
      // is the block's).
      if (auto e = orn::check_utf8(f.data)) ok = bus_fail(BusError::from_utf8(*e));
      // The topics stay in `data`, where TopicReader walks them; there is no payload.
      rest = {};
      break;
  }
  if (!ok) return bus_fail(std::move(ok.error()));
  // Whatever follows the texts is the payload, NULs included. Topic "ab" and 3 payload bytes make
  // a data length of 6, and the frame consumes 9 + 6 = 15 bytes.
  f.payload = rest;
  step.complete = true;
  step.consumed = CLIENT_HEADER_LEN + len;
  return step;
}

// The last piece has no NUL after it, so a missing NUL ends the walk instead of being an error.
// "a", NUL, "b" gives "a", "b", then none; "a", NUL gives "a", then one empty topic, because done_
// is set only when no NUL is found.
std::optional<std::string_view> TopicReader::next() {
  if (done_) return std::nullopt;
  const void* nul = rest_.empty() ? nullptr : std::memchr(rest_.data(), 0, rest_.size());
  const size_t len = nul ? static_cast<const uint8_t*>(nul) - rest_.data() : rest_.size();
  std::string_view topic(reinterpret_cast<const char*>(rest_.data()), len);
  if (nul) {
    rest_ = rest_.subspan(len + 1);
  } else {
    done_ = true;
  }
  return topic;
}

// ---- broker frames -----------------------------------------------------------------------------

ServerHeader ack_frame(uint32_t op_id, uint8_t result) {
  // Byte 0 is the kind, bytes 1-4 the op id, byte 5 the result. The id sits where data frames
  // carry their length.
  ServerHeader h{};
  h[0] = static_cast<uint8_t>(FrameKind::Acknowledge);
  store_u32le(h.data() + 1, op_id);
  h[5] = result;
  return h;
}

BusResult<void> encode_delivery_head(std::vector<uint8_t>& out, FrameKind kind,
                                     std::string_view sender, std::string_view topic, bool realtime,
                                     size_t payload_len) {
  if (kind != FrameKind::Publish && kind != FrameKind::Message && kind != FrameKind::Broadcast) {
    // A wrong kind is a mistake in the calling code, not in the data, hence an exception rather
    // than a returned error.
    throw std::invalid_argument("encode_delivery_head: not a data frame kind");
  }
  const bool publish = kind == FrameKind::Publish;
  if (auto r = check_text("sender", sender); !r) return r;
  if (publish) {
    if (auto r = check_text("topic", topic); !r) return r;
  }
  // The topic counts, and is checked, only for Publish; for the other kinds it is ignored. Sender
  // "ab" and topic "t" take 3 + 2 = 5 bytes, so with 10 payload bytes the length field says 15 and
  // this block is 11 bytes long.
  const size_t texts_len = sender.size() + 1 + (publish ? topic.size() + 1 : 0);
  auto len = data_len(texts_len + payload_len);
  if (!len) return bus_fail(std::move(len.error()));
  // Cleared only after the last check, so a refused delivery leaves `out` as it was.
  out.clear();
  out.reserve(SERVER_HEADER_LEN + texts_len);
  out.push_back(static_cast<uint8_t>(kind));
  // Makes room for the four length bytes, which the store below overwrites; the realtime flag then
  // lands at byte 5.
  out.resize(5);
  store_u32le(out.data() + 1, *len);
  out.push_back(realtime ? 1 : 0);
  append(out, sender);
  out.push_back(0);
  if (publish) {
    append(out, topic);
    out.push_back(0);
  }
  return {};
}

BusResult<FrameView> split_frame_block(FrameKind kind, std::span<const uint8_t> block,
                                       bool realtime) {
  FrameView v;
  v.kind = kind;
  v.realtime = realtime;
  v.data = block;
  std::span<const uint8_t> rest = block;
  auto sender = take_text(rest);
  if (!sender) return bus_fail(std::move(sender.error()));
  v.sender = *sender;
  if (kind == FrameKind::Publish) {
    auto topic = take_text(rest);
    if (!topic) return bus_fail(std::move(topic.error()));
    v.topic = *topic;
  }
  // What take_text removed from the front is the offset. For "ab", NUL, "t", NUL, "xyz" the block
  // has 8 bytes, 3 remain, and the payload starts at 5.
  v.payload_pos = block.size() - rest.size();
  return v;
}

BusResult<ServerStep> parse_server_frame(std::span<const uint8_t> in) {
  ServerStep step;
  if (in.size() < SERVER_HEADER_LEN) {
    step.missing = SERVER_HEADER_LEN - in.size();
    return step;
  }
  auto kind = frame_kind_from_u8(in[0]);
  if (!kind) return bus_fail(std::move(kind.error()));
  // The meaning depends on the kind: an op id for Acknowledge, a data length for Publish, Message
  // and Broadcast.
  const uint32_t field = load_u32le(in.data() + 1);
  // Must come before the length check: taken as a length, the op id of an Acknowledge for
  // operation 1000 would make the parser wait for 1000 bytes that belong to no block.
  switch (*kind) {
    case FrameKind::Nop:
      step.event = ServerEvent::Nop;
      step.consumed = SERVER_HEADER_LEN;
      return step;
    case FrameKind::Acknowledge:
      step.event = ServerEvent::Ack;
      step.consumed = SERVER_HEADER_LEN;
      step.op_id = field;
      step.result = in[5];
      return step;
    default:
      break;
  }
  const size_t available = in.size() - SERVER_HEADER_LEN;
  if (available < field) {
    step.missing = field - available;
    step.in_data = true;
    return step;
  }
  // Any nonzero flag byte counts as realtime. Only the three data kinds get this far, which
  // split_frame_block relies on, as it does not check the kind itself.
  auto view = split_frame_block(*kind, in.subspan(SERVER_HEADER_LEN, field), in[5] != 0);
  if (!view) return bus_fail(std::move(view.error()));
  step.event = ServerEvent::Data;
  step.consumed = SERVER_HEADER_LEN + field;
  step.frame = *view;
  return step;
}

}  // namespace corvel
