// Frames of RPC over pub/sub: requests published to the target node's RPC topic, replies and
// error replies published back to the caller's.
//
// Request:
//   0x01 (version) | 0x01 (request) | options byte | 0x00 0x00 (reserved, never read)
//   | sender (UTF-8) | 0x00 | key id (UTF-8, empty without one) | 0x00 | packed body
//   body before packing: call id (16) | method (UTF-8) | 0x00 | params (one MessagePack item,
//   or nothing at all when the call has none)
// Reply / error reply (20 bytes of header):
//   0x01 | 0x11 (reply) or 0x12 (error reply) | 0x00 0x00 | call id (16) | packed body
//   reply body: the result as one MessagePack item
//   error body: the error code as i16 little-endian | the message's UTF-8 bytes (no terminator)
// A reply is packed with the options of the request it answers. The options byte holds the
// compression code in bits 4-5 and the encryption code in bits 0-3; bits 6-7 are ignored.
//
// Pure code: the message loop (wendle/pubsub_rpc.h) and the fuzz targets call it.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"
#include "wendle/options.h"

namespace wendle {

inline constexpr uint8_t PROTOCOL_VERSION = 0x01;

enum class FrameType : uint8_t { Request = 0x01, Reply = 0x11, ErrorReply = 0x12 };

inline constexpr std::size_t CALL_ID_SIZE = 16;
inline constexpr std::size_t REQUEST_FIXED_SIZE = 5;  // version, type, options, reserved
inline constexpr std::size_t REPLY_HEADER_SIZE = 20;
// A reply needs at least one byte of packed body (an unencrypted nil result is one byte).
inline constexpr std::size_t MIN_REPLY_SIZE = REPLY_HEADER_SIZE + 1;

// The 128-bit id of one call, a random UUID version 4. On the wire: the UUID's 16 bytes in their
// order, so ids compare as that number read big-endian. Shown in the hyphenated lower-case form.
struct CallId {
  std::array<uint8_t, CALL_ID_SIZE> bytes{};

  static CallId generate();
  static CallId from_wire(std::span<const uint8_t, CALL_ID_SIZE> wire);
  std::string to_string() const;

  auto operator<=>(const CallId&) const = default;
};

// ---- Options byte

struct OptionCodes {
  uint8_t compression = 0;
  uint8_t encryption = 0;
  bool operator==(const OptionCodes&) const = default;
};

// compression * 16 + encryption.
uint8_t options_byte(const Options& options);
// The codes of a request's options byte. InvalidData "invaid encryption type code: <n>" for an
// encryption code of 3 or more, then "invaid compression type code: <n>" for 2 or 3 (the texts
// peers see, kept as they are).
orn::Result<OptionCodes> read_options_byte(uint8_t byte);

// ---- Writing

// Appends the request header: version, type, options byte, reserved, sender, key id.
void append_request_header(std::vector<uint8_t>& out, const Options& options,
                           std::string_view sender);
// Appends the request body before packing; `params` is the MessagePack form of the parameters,
// or none.
void append_request_body(std::vector<uint8_t>& out, const CallId& id, std::string_view method,
                         std::optional<std::span<const uint8_t>> params);
std::array<uint8_t, REPLY_HEADER_SIZE> reply_header(FrameType type, const CallId& id);
// Appends the error body: the kind's code as i16 little-endian, then the message if any.
void append_error_body(std::vector<uint8_t>& out, const orn::Error& error);

// ---- Reading

// What a frame on the node's own RPC topic is: a request, or a reply to the call `reply_to`.
struct FrameInfo {
  FrameType type = FrameType::Request;
  CallId reply_to;  // replies only
};

// Refusals, InvalidData, whose message is the warning the frame is dropped with: "invalid payload
// received: too small" (under 5 bytes), "invalid protocol version", "invalid reply payload
// received: too small" (a reply under 21 bytes), "invalid payload type: <byte in decimal>".
orn::Result<FrameInfo> classify_frame(std::span<const uint8_t> frame);
// classify_frame without the refusal's text: none where it refuses. Allocates nothing.
std::optional<FrameInfo> peek_frame(std::span<const uint8_t> frame);

struct RequestHeader {
  OptionCodes codes;
  std::string_view sender;          // valid UTF-8
  std::span<const uint8_t> key_id;  // as sent; checked for UTF-8 only when it is used
  std::size_t body_offset = 0;      // where the packed body starts
};

// The header of a request frame (at least 5 bytes). Errors, InvalidData: the options byte's
// refusals; the UTF-8 error of the sender; "key id missing" (no 0x00 after the sender);
// "payload missing" (no 0x00 after the key id).
orn::Result<RequestHeader> parse_request_header(std::span<const uint8_t> frame);

// The longest sender. A node's name is also the name of the mailbox other nodes keep for it, a
// directory of its own (at most 255 bytes), so no node that replicates has a longer one; the
// reply topic stays far below what any broker takes.
inline constexpr std::size_t MAX_SENDER_SIZE = 255;

// A request's sender ends the topic its reply is published to (the prefix followed by the
// sender). Why it cannot: "it is empty", "it is <n> bytes long, over <MAX_SENDER_SIZE>", the
// UTF-8 fault, "it holds '/'" ('+', '#': the reply would reach other topics), or a character
// that no topic may hold (is_topic_character). None when the reply topic is one every MQTT
// broker and the skarn server take, and that topic alone.
std::optional<std::string> sender_fault(std::string_view sender);
// sender_fault as an error: InvalidData "invalid sender <quoted>: <why>".
orn::Result<void> check_sender(std::string_view sender);

// The key id of an encrypted request frame at a glance, for ranking what arrives under load:
// the options byte is read first, the sender only as far as MAX_SENDER_SIZE + 1 bytes, and
// nothing is checked beyond where the fields end (neither UTF-8 nor the sender's characters) and
// nothing allocated. None when the frame is no request, its options byte has no encryption or
// codes parse_request_header refuses, its sender does not end within MAX_SENDER_SIZE bytes, or
// its key id does not end in the frame.
std::optional<std::string_view> peek_request_key_id(std::span<const uint8_t> frame);

struct RequestBody {
  CallId id;
  std::string_view method;                         // valid UTF-8
  std::optional<std::span<const uint8_t>> params;  // none when the call has none
};

// An unpacked request body. Errors, InvalidData: "RPC payload too short" (16 bytes or fewer);
// the UTF-8 error of the method; "params missing" (no 0x00 after the method).
orn::Result<RequestBody> parse_request_body(std::span<const uint8_t> body);

// Parameters and results: one MessagePack item read into a Value (nesting limit 1024);
// InvalidData with the decoder's text when it does not decode.
orn::Result<orn::Value> read_value(std::span<const uint8_t> item);

// The error an error reply's unpacked body stands for: the kind of its code (Other for a code
// that names none) with the message when there is one. A body under 2 bytes gives InvalidData
// "invalid reply err payload"; a message that is not UTF-8 gives InvalidData with the UTF-8
// error's text.
orn::Error read_error_body(std::span<const uint8_t> body);

}  // namespace wendle

template <>
struct fmt::formatter<wendle::CallId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wendle::CallId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
