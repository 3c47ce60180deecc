// The skarn wire formats, both directions. Pure code: no sockets, no runtime.
//
// Set-up of each stream (integers little-endian):
//   client greeting   magic (EE AA control, EE AB data) | flag (00 plain, 01 TLS follows)
//   server header     magic | protocol version u16 (1)
//   login (control)   u32 L | user | 00 | password            (L counts user, 00 and password)
//   login reply       token (32 bytes)
//   data auth         token (32 bytes) | timeout byte;  reply 01 accepts
// Control operations, client to server, each answered by one byte (01 done, FE access denied,
// anything else a server error):
//   Nop 00 | Publish 01 prio u32 L topic 00 data (L = topic + 1 + data) | Subscribe 02 u32 L topic
//   | SubscribeBulk 02 u32 L (topic 00)* | Unsubscribe 03 ... | UnsubscribeBulk 03 ... | Bye FF
// Data stream, server to client: 00 keep-alive | 01 prio u32 L topic 00 data.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn/error.h"

namespace skarn {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t CONTROL_MAGIC = 0xAAEE;  // bytes EE AA
inline constexpr uint16_t DATA_MAGIC = 0xABEE;     // bytes EE AB
inline constexpr uint8_t GREETING_PLAIN = 0x00;
inline constexpr uint8_t GREETING_TLS = 0x01;
inline constexpr uint16_t PROTOCOL_VERSION = 1;
inline constexpr size_t TOKEN_SIZE = 32;
inline constexpr uint8_t DATA_ACCEPT = 0x01;

inline constexpr uint8_t OP_NOP = 0x00;
inline constexpr uint8_t OP_PUBLISH = 0x01;
inline constexpr uint8_t OP_SUBSCRIBE = 0x02;
inline constexpr uint8_t OP_UNSUBSCRIBE = 0x03;
inline constexpr uint8_t OP_BYE = 0xFF;
// The largest operation head: op, priority, length.
inline constexpr size_t MAX_OP_HEAD = 6;

inline constexpr uint8_t ACK_OK = 0x01;
inline constexpr uint8_t ACK_ACCESS_DENIED = 0xFE;

inline constexpr uint8_t DATA_NOP = 0x00;
inline constexpr uint8_t DATA_MESSAGE = 0x01;

// Every publication of this client goes out with this priority.
inline constexpr uint8_t PUBLISH_PRIORITY = 0x7F;

// Appends `v` least significant byte first.
void push_u16_le(Bytes& buf, uint16_t v);
void push_u32_le(Bytes& buf, uint32_t v);
inline uint16_t load_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The greeting a client sends first on a stream.
std::array<uint8_t, 3> greeting(uint16_t magic, bool tls);

namespace op {
struct Nop {};
struct Subscribe {
  std::string topic;
};
struct SubscribeBulk {
  std::vector<std::string> topics;
};
struct Unsubscribe {
  std::string topic;
};
struct UnsubscribeBulk {
  std::vector<std::string> topics;
};
struct Publish {
  std::string topic;
  Bytes data;
  uint8_t priority = PUBLISH_PRIORITY;
};
struct Bye {};
}  // namespace op

using ControlOp = std::variant<op::Nop, op::Subscribe, op::SubscribeBulk, op::Unsubscribe,
                               op::UnsubscribeBulk, op::Publish, op::Bye>;

// The value of the u32 length field of `op` (0 for Nop and Bye). Refused before anything is
// written: a length the field cannot hold, InvalidData "Frame too long (<n>)"; a topic the server
// cannot take as given (check_client_topic).
Result<uint32_t> control_op_length(const ControlOp& op);

// A topic as the server takes it: UTF-8 text without a 00 byte. The server answers an error for
// one that is not text and the control stream ends with it; a 00 byte would end the topic early
// in the frame, the rest going out as the data (or as another topic of a bulk form). InvalidData
// "invalid topic <quoted>: <why>".
Result<void> check_client_topic(std::string_view topic);

// Writes the bytes of `op` into `head` (cleared first), for Publish all but the data, which
// follows as a second write. Refuses what control_op_length refuses, leaving `head` empty.
Result<void> encode_control_op(const ControlOp& op, Bytes& head);

// What an acknowledgement byte means: 01 success; FE Access denied "Operation access denied";
// any other byte b I/O error "Server response error <b in lower-case hex>".
Result<void> decode_ack(uint8_t ack);

// The login record of the control stream. Refuses a user and password too long for its length.
Result<void> encode_login(std::string_view user, std::string_view password, Bytes& out);

// The whole seconds of `timeout`, at most 255, as the data stream's timeout byte.
uint8_t timeout_byte(std::chrono::nanoseconds timeout);
// How often the pinger queues a keep-alive: the timeout byte times 500 ms, and at least 500 ms
// (a timeout under one second would otherwise give zero and the pinger would spin).
std::chrono::milliseconds keepalive_interval(std::chrono::nanoseconds timeout);

// A frame longer than `max` is refused: InvalidData "Frame too long (<length>)".
Result<void> check_frame_length(uint64_t length, std::optional<uint64_t> max);

// Splits the frame of a data-stream message at its first 00 byte and returns the topic's length;
// the data follows the 00. InvalidData "Invalid msg frame" without a 00, or the UTF-8 fault of
// a topic that is not valid text.
Result<size_t> parse_message_frame(std::span<const uint8_t> frame);

// ---- the server side (the server double of the tests decodes what clients send) ------------

struct Login {
  std::string_view user;
  std::string_view password;
};
// The body of a login record (after its length): user, 00, password. InvalidData without a 00.
Result<Login> parse_login(std::span<const uint8_t> body);

// The topics of a subscribe or unsubscribe body: one topic without terminator, or topics each
// followed by 00. Calls `each` for every topic in order; InvalidData when one is not UTF-8.
template <class F>
Result<void> for_each_topic(std::span<const uint8_t> body, F&& each);
Result<void> check_topic(std::span<const uint8_t> topic);

// Appends a data-stream message record: 01, priority, u32 L, topic, 00, data.
Result<void> encode_message_record(uint8_t priority, std::string_view topic,
                                   std::span<const uint8_t> data, Bytes& out);

template <class F>
Result<void> for_each_topic(std::span<const uint8_t> body, F&& each) {
  while (!body.empty()) {
    size_t end = 0;
    while (end < body.size() && body[end] != 0) ++end;
    auto topic = body.first(end);
    if (auto ok = check_topic(topic); !ok) return ok;
    each(std::string_view(reinterpret_cast<const char*>(topic.data()), topic.size()));
    body = body.subspan(end == body.size() ? end : end + 1);
  }
  return {};
}

}  // namespace skarn
