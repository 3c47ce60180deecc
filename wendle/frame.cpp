/*
 * Builds and takes apart the byte frames of requests, replies and error replies. A receiver first
 * runs classify_frame, then parse_request_header for a request, whose body_offset tells where the
 * packed body starts; once unpacked, that body goes to parse_request_body. A reply's unpacked body
 * goes to read_value or read_error_body according to its type. Parsed senders, key ids, methods
 * and params are views, so the caller's buffer must outlive them.
 */
#include "wendle/frame.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>

#include "orn-common/msgpack.h"
#include "orn-common/utf8.h"
#include "wendle/split_fields.h"
#include "wendle/topic.h"

namespace wendle {

using orn::ErrorKind;

namespace {

// Gives a view without checking UTF-8; where validity matters, utf8_field checks first.
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void append(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

orn::Result<std::string_view> utf8_field(std::span<const uint8_t> field) {
  if (auto bad = orn::check_utf8(field)) return orn::fail(ErrorKind::InvalidData, bad->display());
  return as_text(field);
}

}  // namespace

CallId CallId::generate() {
  CallId id;
  uuid_generate_random(id.bytes.data());
  return id;
}

CallId CallId::from_wire(std::span<const uint8_t, CALL_ID_SIZE> wire) {
  CallId id;
  std::memcpy(id.bytes.data(), wire.data(), CALL_ID_SIZE);
  return id;
}

std::string CallId::to_string() const {
  // Holds the 36 characters of the hyphenated form and the terminating zero.
  char text[37];
  uuid_unparse_lower(bytes.data(), text);
  return text;
}

uint8_t options_byte(const Options& options) {
  // The masks keep one code from spilling into the other's bits. Compression 1 with encryption 2
  // gives 0x12.
  return static_cast<uint8_t>((options.compression & 0x03) << 4 | (options.encryption & 0x0f));
}

orn::Result<OptionCodes> read_options_byte(uint8_t byte) {
  // Shifts bind tighter than the mask, so 0xd2 reads as compression 1 and encryption 2, the same
  // as 0x12.
  OptionCodes codes{static_cast<uint8_t>(byte >> 4 & 0x03), static_cast<uint8_t>(byte & 0x0f)};
  // Encryption is tested first, so 0x23 is reported as encryption code 3 although compression 2
  // would be refused too.
  if (codes.encryption >= 3) {
    return orn::fail(ErrorKind::InvalidData,
                     "invaid encryption type code: " + std::to_string(codes.encryption));
  }
  if (codes.compression >= 2) {
    return orn::fail(ErrorKind::InvalidData,
                     "invaid compression type code: " + std::to_string(codes.compression));
  }
  return codes;
}

void append_request_header(std::vector<uint8_t>& out, const Options& options,
                           std::string_view sender) {
  const uint8_t fixed[REQUEST_FIXED_SIZE] = {
      PROTOCOL_VERSION, static_cast<uint8_t>(FrameType::Request), options_byte(options), 0, 0};
  out.insert(out.end(), std::begin(fixed), std::end(fixed));
  // Neither text is escaped, so a zero byte inside the sender or key id would end that field early
  // for the reader.
  append(out, sender);
  out.push_back(0);
  if (options.key_id) append(out, *options.key_id);
  // Written even without a key id, since parse_request_header answers "payload missing" when this
  // zero is absent.
  out.push_back(0);
}

void append_request_body(std::vector<uint8_t>& out, const CallId& id, std::string_view method,
                         std::optional<std::span<const uint8_t>> params) {
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  append(out, method);
  // Needed even when there are no params, or parse_request_body fails with "params missing".
  out.push_back(0);
  if (params) out.insert(out.end(), params->begin(), params->end());
}

std::array<uint8_t, REPLY_HEADER_SIZE> reply_header(FrameType type, const CallId& id) {
  // The elements not listed start as zero, and the copy then fills bytes 4 to 19 with the id.
  std::array<uint8_t, REPLY_HEADER_SIZE> h{PROTOCOL_VERSION, static_cast<uint8_t>(type), 0, 0};
  std::memcpy(h.data() + 4, id.bytes.data(), CALL_ID_SIZE);
  return h;
}

void append_error_body(std::vector<uint8_t>& out, const orn::Error& error) {
  // The signed code is sent as its two's complement bits: -32601 becomes 0x80a7 and goes out as a7
  // 80.
  const auto code = static_cast<uint16_t>(orn::error_code(error.kind));
  out.push_back(static_cast<uint8_t>(code & 0xff));
  out.push_back(static_cast<uint8_t>(code >> 8));
  if (error.message) append(out, *error.message);
}

namespace {

// What classify_frame refuses a frame for, or nothing with `info` filled in.
enum class FrameFault { None, TooSmall, Version, ReplyTooSmall, Type };

// Shared by classify_frame and peek_frame; it returns a plain code instead of a text, which lets
// peek_frame avoid allocating. `info` is written only when the result is None.
FrameFault frame_fault(std::span<const uint8_t> frame, FrameInfo& info) {
  if (frame.size() < REQUEST_FIXED_SIZE) return FrameFault::TooSmall;
  if (frame[0] != PROTOCOL_VERSION) return FrameFault::Version;
  switch (frame[1]) {
    case static_cast<uint8_t>(FrameType::Request):
      info.type = FrameType::Request;
      return FrameFault::None;
    case static_cast<uint8_t>(FrameType::Reply):
    case static_cast<uint8_t>(FrameType::ErrorReply):
      // Also guarantees that the 16 id bytes read from offset 4 lie inside the frame.
      if (frame.size() < MIN_REPLY_SIZE) return FrameFault::ReplyTooSmall;
      info.type = static_cast<FrameType>(frame[1]);
      info.reply_to = CallId::from_wire(frame.subspan(4).first<CALL_ID_SIZE>());
      return FrameFault::None;
    default:
      return FrameFault::Type;
  }
}

}  // namespace

orn::Result<FrameInfo> classify_frame(std::span<const uint8_t> frame) {
  FrameInfo info;
  switch (frame_fault(frame, info)) {
    case FrameFault::None:
      return info;
    case FrameFault::TooSmall:
      return orn::fail(ErrorKind::InvalidData, "invalid payload received: too small");
    case FrameFault::Version:
      return orn::fail(ErrorKind::InvalidData, "invalid protocol version");
    case FrameFault::ReplyTooSmall:
      return orn::fail(ErrorKind::InvalidData, "invalid reply payload received: too small");
    case FrameFault::Type:
      break;
  }
  // Reading frame[1] is in range here, because a frame too short for it has already returned as
  // TooSmall.
  return orn::fail(ErrorKind::InvalidData,
                   "invalid payload type: " + std::to_string(unsigned{frame[1]}));
}

std::optional<FrameInfo> peek_frame(std::span<const uint8_t> frame) {
  FrameInfo info;
  if (frame_fault(frame, info) != FrameFault::None) return std::nullopt;
  return info;
}

orn::Result<RequestHeader> parse_request_header(std::span<const uint8_t> frame) {
  // Bytes 0 and 1 are not looked at here, so the caller must already know that the frame is a
  // request.
  if (frame.size() < REQUEST_FIXED_SIZE) {
    return orn::fail(ErrorKind::InvalidData, "invalid payload received: too small");
  }
  RequestHeader h;
  auto codes = read_options_byte(frame[2]);
  if (!codes) return orn::fail(codes.error());
  h.codes = *codes;
  // Sender, key id, then the body to the end; the sender runs to the end when there is no 0x00.
  auto fields = split_fields(frame.subspan(REQUEST_FIXED_SIZE), 3);
  auto sender = utf8_field(*fields.next());
  if (!sender) return orn::fail(sender.error());
  h.sender = *sender;
  auto key_id = fields.next();
  if (!key_id) return orn::fail(ErrorKind::InvalidData, "key id missing");
  h.key_id = *key_id;
  auto body = fields.next();
  if (!body) return orn::fail(ErrorKind::InvalidData, "payload missing");
  // With sender "n1", an empty key id and a 10-byte body, the frame has 19 bytes and the body
  // starts at 9.
  h.body_offset = frame.size() - body->size();
  return h;
}

std::optional<std::string> sender_fault(std::string_view sender) {
  if (sender.empty()) return "it is empty";
  // Testing the length before the characters bounds the scans below to 255 bytes.
  if (sender.size() > MAX_SENDER_SIZE) {
    return fmt::format("it is {} bytes long, over {}", sender.size(), MAX_SENDER_SIZE);
  }
  if (const auto at = sender.find_first_of("/+#"); at != std::string_view::npos) {
    return fmt::format("it holds '{}'", sender[at]);
  }
  return topic_text_fault(sender);
}

orn::Result<void> check_sender(std::string_view sender) {
  auto why = sender_fault(sender);
  if (!why) return {};
  return orn::fail(ErrorKind::InvalidData,
                   fmt::format("invalid sender {}: {}", quoted_topic(sender), *why));
}

std::optional<std::string_view> peek_request_key_id(std::span<const uint8_t> frame) {
  FrameInfo info;
  // A frame that passes has at least five bytes, which the options byte and the subspan below rely
  // on.
  if (frame_fault(frame, info) != FrameFault::None || info.type != FrameType::Request) {
    return std::nullopt;
  }
  const uint8_t encryption = frame[2] & 0x0f;
  const uint8_t compression = frame[2] >> 4 & 0x03;
  // Must refuse the same codes as read_options_byte. Encryption 0 is left out as well, as such a
  // request uses no key.
  if (encryption == 0 || encryption >= 3 || compression >= 2) return std::nullopt;
  const auto rest = frame.subspan(REQUEST_FIXED_SIZE);
  // One byte more than the longest sender leaves room for its zero: a 255-byte sender is found to
  // end at index 255, a 256-byte one is not. The min keeps short frames in range.
  const auto sender = rest.first(std::min(rest.size(), MAX_SENDER_SIZE + 1));
  const auto sender_end = std::find(sender.begin(), sender.end(), uint8_t{0});
  if (sender_end == sender.end()) return std::nullopt;
  // The offset was found in `sender` but holds for `rest`, as both start at the same byte; the 1
  // skips the zero.
  const auto key_id = rest.subspan(static_cast<std::size_t>(sender_end - sender.begin()) + 1);
  const auto key_id_end = std::find(key_id.begin(), key_id.end(), uint8_t{0});
  if (key_id_end == key_id.end()) return std::nullopt;
  return as_text(key_id.first(static_cast<std::size_t>(key_id_end - key_id.begin())));
}

orn::Result<RequestBody> parse_request_body(std::span<const uint8_t> body) {
  // The shortest body accepted is 17 bytes, an id and the zero of an empty method name.
  if (body.size() <= CALL_ID_SIZE)
    return orn::fail(ErrorKind::InvalidData, "RPC payload too short");
  RequestBody b;
  b.id = CallId::from_wire(body.first<CALL_ID_SIZE>());
  auto fields = split_fields(body.subspan(CALL_ID_SIZE), 2);
  auto method = utf8_field(*fields.next());
  if (!method) return orn::fail(method.error());
  b.method = *method;
  auto params = fields.next();
  if (!params) return orn::fail(ErrorKind::InvalidData, "params missing");
  // Nothing after the zero means no params, while an explicit MessagePack nil is one byte and is
  // kept as params.
  if (!params->empty()) b.params = *params;
  return b;
}

orn::Result<orn::Value> read_value(std::span<const uint8_t> item) {
  orn::msgpack::Decoder d(item);
  auto v = orn::Value::read_msgpack(d);
  if (!v) return orn::fail(v.error().into_error());
  return std::move(*v);
}

orn::Error read_error_body(std::span<const uint8_t> body) {
  if (body.size() < 2) return orn::Error(ErrorKind::InvalidData, "invalid reply err payload");
  // Reverses append_error_body: a7 80 gives 0x80a7, and the cast to int16_t restores the sign,
  // -32601.
  const auto code = static_cast<int16_t>(uint16_t{body[0]} | uint16_t{body[1]} << 8);
  const ErrorKind kind = orn::error_kind_from_code(code);
  // An error sent with an empty message therefore reads back as one with no message.
  if (body.size() == 2) return orn::Error(kind);
  const auto message = body.subspan(2);
  // A message that is not UTF-8 also replaces the kind the peer sent with InvalidData.
  if (auto bad = orn::check_utf8(message))
    return orn::Error(ErrorKind::InvalidData, bad->display());
  return orn::Error(kind, std::string(as_text(message)));
}

}  // namespace wendle
