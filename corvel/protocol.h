// The bytes of the corvel bus stream in both directions: the opening exchange, client frames
// (9-byte header, then the data block) and broker frames (6-byte header, then the data block of
// the data kinds). Pure code over byte spans: the connection, the reader and the writer do the
// I/O, a broker double uses the broker side.
//
// Outgoing frames are built as the writer sends them, in two writes: a first block (the header and
// the texts in front of the payload) encoded into a reused buffer, and the payload itself, which is
// never copied. Incoming frames are parsed from the bytes received so far: a parse either finds a
// whole frame at the start of the input and returns views into it, or says how many bytes are still
// missing. Nothing is ever allocated from a declared length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvel/bus_error.h"

namespace corvel {

// ---- op codes, delivery classes, broker frame kinds -------------------------------------------

// The op code of a client frame, the low six bits of the op byte.
enum class FrameOp : uint8_t {
  Nop = 0x00,
  PublishTopic = 0x01,
  SubscribeTopic = 0x02,
  UnsubscribeTopic = 0x03,
  ExcludeTopic = 0x04,
  UnexcludeTopic = 0x05,
  PublishTopicFor = 0x06,
  Message = 0x12,
  Broadcast = 0x13,
};
// "Nop", "PublishTopic", ... as the send trace line writes them.
std::string_view frame_op_name(FrameOp op);

// The delivery class in bits 6-7 of the op byte: bit 0 asks for an acknowledgement, bit 1 asks
// for the data to be flushed at once.
enum class QoS : uint8_t { No = 0, Processed = 1, Realtime = 2, RealtimeProcessed = 3 };
std::string_view qos_name(QoS q);
constexpr bool needs_ack(QoS q) { return (static_cast<uint8_t>(q) & 1) != 0; }
constexpr bool is_realtime(QoS q) { return (static_cast<uint8_t>(q) & 2) != 0; }
constexpr uint8_t op_byte(FrameOp op, QoS q) {
  return static_cast<uint8_t>(static_cast<uint8_t>(op) | static_cast<uint8_t>(q) << 6);
}
// Whether an op byte is that of `op`, whatever its QoS.
constexpr bool is_op(uint8_t byte, FrameOp op) { return (byte & 0x3F) == static_cast<uint8_t>(op); }

// The first byte of a broker frame.
enum class FrameKind : uint8_t {
  Nop = 0x00,
  Publish = 0x01,
  Message = 0x12,
  Broadcast = 0x13,
  Acknowledge = 0xFE,
};
// Data error "Invalid frame type: <byte in lowercase hex>" for any other byte.
BusResult<FrameKind> frame_kind_from_u8(uint8_t b);

// ---- little-endian fields ----------------------------------------------------------------------

inline uint16_t load_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t load_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void store_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The id that follows `counter`: counter + 1, wrapping past 4294967295 to 1, never 0 (0 is the
// ping's op id and the RPC id that asks for no reply).
constexpr uint32_t following_op_id(uint32_t counter) { return counter + 1 == 0 ? 1 : counter + 1; }
// Takes the next id of a per-connection counter.
inline uint32_t next_op_id(uint32_t& counter) {
  counter = following_op_id(counter);
  return counter;
}

// ---- opening exchange --------------------------------------------------------------------------

inline constexpr uint8_t GREETING_MAGIC = 0xEB;
inline constexpr uint16_t PROTOCOL_VERSION = 1;
// What the broker sends first and the client echoes back.
inline constexpr std::array<uint8_t, 3> GREETING{GREETING_MAGIC, 0x01, 0x00};

// Checks the three greeting bytes (client: the broker's greeting; broker: the client's echo):
// NotSupported "Invalid greetings" or "Unsupported protocol version".
BusResult<void> check_greeting(std::span<const uint8_t, 3> bytes);
// A response other than RESULT_OK fails with the kind of the result code and the message
// "Server greetings response: <byte in decimal>".
BusResult<void> check_greeting_response(uint8_t code);
// The two length bytes that precede the name; Data "name too long" from 65536 bytes on.
BusResult<std::array<uint8_t, 2>> registration_length(std::string_view name);
// As check_greeting_response with "Server registration response: <byte in decimal>".
BusResult<void> check_registration_response(uint8_t code);

// The client's side of the opening exchange as steps that the connection carries out: each step
// says what to write (each block a write of its own, in order) and then how many bytes to read
// and hand to next(). Pure code: the connection does the I/O.
//
//   ClientHandshake hs(name);
//   for (auto step = hs.begin(); ; step = hs.next(<the step.read bytes>)) {
//     if (!step) fail; write step->writes; if (step->read == 0) break; read step->read bytes;
//   }
class ClientHandshake {
 public:
  struct Step {
    std::array<std::span<const uint8_t>, 2> writes;  // empty blocks are skipped
    size_t read = 0;                                 // 0: registered, the exchange is over
  };

  // `name` must outlive the exchange: the last write is a view of it.
  explicit ClientHandshake(std::string_view name) : name_(name) {}
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // Checks the name before any byte is exchanged: Data "name too long" from 65536 bytes on, and
  // Data "name \"...\" contains a NUL byte" (the name goes on the wire as the sender of every
  // frame, where NUL ends it). Then: read the 3 greeting bytes.
  BusResult<Step> begin();
  // Judges the bytes the last step asked for (exactly that many): the greeting (echoed back, then
  // the greeting response is read), the greeting response (then the name's length and the name
  // are written and the registration response is read), the registration response (done). Errors
  // as check_greeting, check_greeting_response and check_registration_response; calling it out
  // of turn is Data "handshake out of order".
  BusResult<Step> next(std::span<const uint8_t> in);

 private:
  enum class Stage { Start, Greeting, GreetingResponse, RegistrationResponse, Done };
  std::string_view name_;
  Stage stage_ = Stage::Start;
  std::array<uint8_t, 3> echo_{};
  std::array<uint8_t, 2> length_{};
};

// ---- client frames: encoding (client side) -----------------------------------------------------

inline constexpr size_t CLIENT_HEADER_LEN = 9;
using ClientHeader = std::array<uint8_t, CLIENT_HEADER_LEN>;
// The keep-alive probe: op id 0, Nop, QoS No, length 0. Written with an immediate flush.
inline constexpr ClientHeader PING_FRAME{};

ClientHeader client_header(uint32_t op_id, FrameOp op, QoS qos, uint32_t data_len);

namespace detail {
// The refusals of check_text and of a frame whose data is too long, out of the way of the usual
// case.
BusError text_with_nul(std::string_view what, std::string_view text);
BusError data_too_long(size_t len);
// The refusal of a publication whose topic or data length publish_head does not take.
BusResult<void> refuse_publish(std::string_view topic, size_t len);
inline constexpr size_t MAX_DATA_LEN = 0xFFFFFFFFu;
}  // namespace detail

// Texts are framed byte for byte with NUL as separator, so a text holding a NUL is refused:
// Data "<what> \"...\" contains a NUL byte".
inline BusResult<void> check_text(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return tl::unexpected<BusError>(detail::text_with_nul(what, text));
}

// The first block of a frame that carries a payload, described without being built: the header,
// each text followed by a NUL, then `extra` (the RPC header of a zero-copy send). The payload is
// the second write.
struct FrameHead {
  // The header's fields: op id, op byte (op code and QoS), data length.
  uint32_t op_id = 0;
  uint8_t op = 0;
  uint32_t data_len = 0;
  std::array<std::string_view, 2> texts{};
  size_t text_count = 0;
  std::span<const uint8_t> extra;

  size_t size() const {
    size_t n = CLIENT_HEADER_LEN + extra.size();
    for (size_t i = 0; i < text_count; ++i) n += texts[i].size() + 1;
    return n;
  }
  // Writes the block at `out`, which has room for size() bytes. Inline: it runs for every frame.
  void write(uint8_t* out) const {
    store_u32le(out, op_id);
    out[4] = op;
    store_u32le(out + 5, data_len);
    out += CLIENT_HEADER_LEN;
    for (size_t i = 0; i < text_count; ++i) {
      if (!texts[i].empty()) std::memcpy(out, texts[i].data(), texts[i].size());
      out += texts[i].size();
      *out++ = 0;
    }
    if (!extra.empty()) std::memcpy(out, extra.data(), extra.size());
  }
};

// The first blocks of the frames that carry a payload, into `out`, with their texts checked and
// a data length that includes `payload_len` payload bytes. A frame whose data would exceed
// 4294967295 bytes is refused (Data).
BusResult<void> message_head(FrameHead& out, uint32_t op_id, std::string_view target, QoS qos,
                             std::span<const uint8_t> header, size_t payload_len);
BusResult<void> broadcast_head(FrameHead& out, uint32_t op_id, std::string_view target, QoS qos,
                               size_t payload_len);
// Inline: it runs for every publication.
inline BusResult<void> publish_head(FrameHead& out, uint32_t op_id, std::string_view topic, QoS qos,
                                    size_t payload_len) {
  // Both are sizes of objects in memory: their sum cannot overflow.
  const size_t len = topic.size() + 1 + payload_len;
  if (topic.find('\0') != std::string_view::npos || len > detail::MAX_DATA_LEN) {
    return detail::refuse_publish(topic, len);
  }
  out.op_id = op_id;
  out.op = op_byte(FrameOp::PublishTopic, qos);
  out.data_len = static_cast<uint32_t>(len);
  out.texts[0] = topic;
  out.text_count = 1;
  out.extra = {};
  return {};
}
BusResult<void> publish_for_head(FrameHead& out, uint32_t op_id, std::string_view topic,
                                 std::string_view receiver, QoS qos, size_t payload_len);

// The same blocks built: each clears `out` (its capacity is reused) and writes the header and the
// texts with their NULs; the payload of `payload_len` bytes is the second write.
//   Message: target, NUL, then `header` (the RPC header of a zero-copy send; may be empty).
BusResult<void> encode_message_head(std::vector<uint8_t>& out, uint32_t op_id,
                                    std::string_view target, QoS qos,
                                    std::span<const uint8_t> header, size_t payload_len);
//   Broadcast: target, NUL.
BusResult<void> encode_broadcast_head(std::vector<uint8_t>& out, uint32_t op_id,
                                      std::string_view target, QoS qos, size_t payload_len);
//   PublishTopic: topic, NUL.
BusResult<void> encode_publish_head(std::vector<uint8_t>& out, uint32_t op_id,
                                    std::string_view topic, QoS qos, size_t payload_len);
//   PublishTopicFor: topic, NUL, receiver, NUL.
BusResult<void> encode_publish_for_head(std::vector<uint8_t>& out, uint32_t op_id,
                                        std::string_view topic, std::string_view receiver, QoS qos,
                                        size_t payload_len);

// Subscribe, Unsubscribe, Exclude, Unexclude of one topic: the first block is the header alone,
// the second the topic.
BusResult<ClientHeader> encode_topic_head(uint32_t op_id, FrameOp op, QoS qos,
                                          std::string_view topic);
// The bulk forms: the second block is the joined topics (join_topics).
BusResult<ClientHeader> encode_topics_head(uint32_t op_id, FrameOp op, QoS qos,
                                           std::span<const uint8_t> joined);
// Clears `out` and joins the topics with one NUL between each two, no trailing NUL: A, NUL, B.
// A NUL is added only once `out` is not empty, so leading empty topics leave nothing.
template <class Range>
BusResult<void> join_topics(std::vector<uint8_t>& out, const Range& topics) {
  out.clear();
  for (const auto& t : topics) {
    const std::string_view s(t);
    if (auto r = check_text("topic", s); !r) return r;
    if (!out.empty()) out.push_back(0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return {};
}

// ---- client frames: parsing (broker side) ------------------------------------------------------

// One client frame, as views into the parsed input.
struct ClientFrame {
  uint32_t op_id = 0;
  FrameOp op = FrameOp::Nop;
  QoS qos = QoS::No;
  std::span<const uint8_t> data;     // the whole data block
  std::string_view target;           // Message, Broadcast
  std::string_view topic;            // PublishTopic, PublishTopicFor
  std::string_view receiver;         // PublishTopicFor
  std::span<const uint8_t> payload;  // PublishTopic, PublishTopicFor, Message, Broadcast
};

struct ClientStep {
  bool complete = false;  // `frame` holds a whole frame
  size_t consumed = 0;    // complete: bytes of the input the frame took
  size_t missing = 0;     // not complete: bytes that must still arrive before the next parse
  bool in_data = false;   // not complete: the header is in, its data block is arriving
  ClientFrame frame;
};

// Parses the frame at the start of `in`. Texts must be UTF-8 (BusError::from_utf8) and end with
// their NUL ("broken frame"); the subscription ops' topics are checked as UTF-8. An unknown op
// code is a Data error "Invalid frame op: <hex>".
BusResult<ClientStep> parse_client_frame(std::span<const uint8_t> in);

// Walks the NUL-separated topics of a subscription op's data block; an empty block has none.
class TopicReader {
 public:
  explicit TopicReader(std::span<const uint8_t> data) : rest_(data), done_(data.empty()) {}
  std::optional<std::string_view> next();

 private:
  std::span<const uint8_t> rest_;
  bool done_;
};

// ---- broker frames: encoding (broker side) -----------------------------------------------------

inline constexpr size_t SERVER_HEADER_LEN = 6;
using ServerHeader = std::array<uint8_t, SERVER_HEADER_LEN>;
// The broker's keep-alive.
inline constexpr ServerHeader NOP_FRAME{};

// Acknowledge of `op_id` with a broker result code.
ServerHeader ack_frame(uint32_t op_id, uint8_t result);
// The first block of a delivery (kind Publish, Message or Broadcast): the header, the sender and
// a NUL, and for Publish the topic and a NUL; the payload is the second write. Clears `out`.
BusResult<void> encode_delivery_head(std::vector<uint8_t>& out, FrameKind kind,
                                     std::string_view sender, std::string_view topic, bool realtime,
                                     size_t payload_len);

// ---- broker frames: parsing (client side) ------------------------------------------------------

// A received data frame, as views into its data block.
struct FrameView {
  FrameKind kind = FrameKind::Message;
  bool realtime = false;
  std::span<const uint8_t> data;  // the whole block: sender, separators, topic, payload
  std::string_view sender;
  std::optional<std::string_view> topic;  // Publish only
  size_t payload_pos = 0;                 // where the payload starts in `data`
  std::span<const uint8_t> payload() const { return data.subspan(payload_pos); }
};

// Splits a data block of kind Publish, Message or Broadcast: sender (and topic), each UTF-8
// (BusError::from_utf8) and ended by a NUL ("broken frame"); later NULs belong to the payload.
BusResult<FrameView> split_frame_block(FrameKind kind, std::span<const uint8_t> block,
                                       bool realtime);

enum class ServerEvent : uint8_t {
  NeedMore,  // the frame at the start of the input is not complete yet
  Nop,       // a keep-alive: skip `consumed` bytes
  Ack,       // an Acknowledge of `op_id` with `result`
  Data,      // a Publish, Message or Broadcast in `frame`
};

struct ServerStep {
  ServerEvent event = ServerEvent::NeedMore;
  size_t consumed = 0;   // bytes of the input the frame took (0 for NeedMore)
  size_t missing = 0;    // NeedMore: bytes that must still arrive before the next parse
  bool in_data = false;  // NeedMore: the header is in, its data block is arriving
  uint32_t op_id = 0;    // Ack
  uint8_t result = 0;    // Ack: the broker result code (decode_result)
  FrameView frame;       // Data
};

// Parses the frame at the start of `in`. The kind byte is checked once the 6-byte header is in
// (frame_kind_from_u8). Nop and Acknowledge have no data block, whatever the length field holds.
BusResult<ServerStep> parse_server_frame(std::span<const uint8_t> in);

}  // namespace corvel

template <>
struct fmt::formatter<corvel::FrameOp> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(corvel::FrameOp op, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(corvel::frame_op_name(op), ctx);
  }
};

template <>
struct fmt::formatter<corvel::QoS> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(corvel::QoS q, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(corvel::qos_name(q), ctx);
  }
};
