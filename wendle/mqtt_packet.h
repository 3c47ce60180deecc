// MQTT 3.1.1 packets as this client writes and reads them: the encoders of what a client sends
// (CONNECT, PUBLISH, the acknowledgements of both QoS flows, SUBSCRIBE, UNSUBSCRIBE, PINGREQ,
// DISCONNECT) and the decoder of what a broker sends (CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL,
// PUBCOMP, SUBACK, UNSUBACK, PINGRESP). Pure code over byte spans: no sockets, no runtime.
//
// A packet is a fixed header (type in the high nibble of byte 0, flags in the low one, then the
// remaining length as 1 to 4 bytes of 7 bits each, least significant first, high bit "more")
// followed by that many bytes. Strings are a 16-bit big-endian length and UTF-8 bytes; packet ids
// are 16-bit big-endian and never 0.
//
// PacketSplitter finds whole packets in what has arrived so far without trusting a length before
// its bytes are there: it only says how long the packet at the front will be, and refuses one
// longer than the largest the caller accepts before any byte of its body is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orn-common/error.h"

namespace wendle::mqtt {

enum class PacketType : uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
};

// The remaining length field holds at most this (four bytes of seven bits).
inline constexpr uint32_t MAX_REMAINING_LENGTH = 268'435'455;
// A fixed header is at most this long.
inline constexpr std::size_t MAX_FIXED_HEADER = 5;
// A SUBACK return code that refuses the subscription.
inline constexpr uint8_t SUBACK_FAILURE = 0x80;

// ---- Encoders: each appends one whole packet to `out` (PUBLISH: its head only).

struct ConnectFields {
  uint16_t keep_alive = 60;  // seconds; 0: none
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;  // written only with a user name
};
// CONNECT of MQTT 3.1.1 with a clean session and an empty client id. Each string must be at
// most 65535 bytes (the caller checks).
void append_connect(std::vector<uint8_t>& out, const ConnectFields& fields);

// The fixed header and variable header of a PUBLISH whose payload of `payload_size` bytes follows
// (written by the caller, so that a large payload is not copied). `packet_id` only for qos 1 and
// 2. The remaining length must not pass MAX_REMAINING_LENGTH (publish_fits checks).
void append_publish_head(std::vector<uint8_t>& out, std::string_view topic, uint8_t qos,
                         uint16_t packet_id, bool dup, std::size_t payload_size);
bool publish_fits(std::size_t topic_size, uint8_t qos, std::size_t payload_size);

// PUBACK, PUBREC, PUBREL (flags 0010) or PUBCOMP.
void append_ack(std::vector<uint8_t>& out, PacketType type, uint16_t packet_id);

// SUBSCRIBE of `topics`, each with `qos`; UNSUBSCRIBE of `topics`. Neither is valid empty.
void append_subscribe(std::vector<uint8_t>& out, uint16_t packet_id,
                      std::span<const std::string> topics, uint8_t qos);
void append_unsubscribe(std::vector<uint8_t>& out, uint16_t packet_id,
                        std::span<const std::string> topics);

void append_pingreq(std::vector<uint8_t>& out);
void append_disconnect(std::vector<uint8_t>& out);

// ---- Decoder

struct FixedHeader {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t remaining = 0;   // bytes after the fixed header
  uint8_t header_size = 0;  // bytes of the fixed header
  std::size_t total() const { return header_size + static_cast<std::size_t>(remaining); }
};

// The fixed header at the front of `bytes`: none while too few bytes are there to tell. Errors
// (InvalidData): a remaining length of more than four bytes; a packet longer in all than
// `max_packet` bytes ("MQTT packet of <n> bytes from the broker is larger than the <max> bytes
// accepted").
orn::Result<std::optional<FixedHeader>> parse_fixed_header(std::span<const uint8_t> bytes,
                                                           std::size_t max_packet);

struct Connack {
  bool session_present = false;
  uint8_t return_code = 0;
};
struct PublishIn {
  std::string_view topic;  // views into the packet's bytes
  std::span<const uint8_t> payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;  // 0 for qos 0
  // Offsets of the topic and the payload within the packet's body (after the fixed header).
  std::size_t topic_offset = 0;
  std::size_t payload_offset = 0;
};
// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK.
struct Ack {
  PacketType type{};
  uint16_t packet_id = 0;
};
struct Suback {
  uint16_t packet_id = 0;
  std::span<const uint8_t> return_codes;
};
struct Pingresp {};

using Packet = std::variant<Connack, PublishIn, Ack, Suback, Pingresp>;

// One whole packet a broker sent: `header` as parse_fixed_header gave it, `body` its remaining
// bytes. InvalidData "malformed MQTT <type> from the broker: <why>" for anything a broker may not
// send (a client's packet, wrong flags or lengths, a packet id 0, a topic that is not UTF-8 or
// holds U+0000 or a wildcard, a qos of 3).
orn::Result<Packet> decode_packet(const FixedHeader& header, std::span<const uint8_t> body);

// The name of a packet type as logs and errors say it ("PUBLISH"); "type <n>" for others.
std::string packet_name(uint8_t type);

}  // namespace wendle::mqtt
