/*
 * Writes the MQTT 3.1.1 packets a client sends and parses those a broker sends. The append
 * functions add to the end of the caller's buffer, and each computes its remaining length before
 * writing, as the length precedes the body. Reading takes two steps: parse_fixed_header finds the
 * type and length, possibly asking for more bytes, then decode_packet takes the header with
 * exactly that many body bytes. A packet that breaks a checked rule comes back as an InvalidData
 * error. No state is kept between calls.
 */
#include "wendle/mqtt_packet.h"

#include <fmt/format.h>

#include "orn-common/utf8.h"

namespace wendle::mqtt {

using orn::ErrorKind;

namespace {

constexpr uint8_t PROTOCOL_LEVEL = 4;  // MQTT 3.1.1
constexpr uint8_t CONNECT_CLEAN_SESSION = 0x02;
constexpr uint8_t CONNECT_PASSWORD = 0x40;
constexpr uint8_t CONNECT_USERNAME = 0x80;

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

// The length prefix holds 16 bits, so `s` must be at most 65535 bytes; publish_fits checks this
// for a publish topic.
void put_string(std::vector<uint8_t>& out, std::string_view s) {
  put_u16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The length goes out seven bits at a time, lowest first, with the top bit set while more follow:
// 321 is 65 + 2 * 128 and becomes 0xC1 0x02. The loop body runs before its test so that a length
// of 0 still writes one byte.
void put_fixed_header(std::vector<uint8_t>& out, uint8_t first, std::size_t remaining) {
  out.push_back(first);
  do {
    uint8_t b = static_cast<uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) b |= 0x80;
    out.push_back(b);
  } while (remaining > 0);
}

uint8_t first_byte(PacketType t, uint8_t flags = 0) {
  return static_cast<uint8_t>(static_cast<uint8_t>(t) << 4 | flags);
}

// `extra` is what follows each topic besides its two length bytes: 1 for the qos byte of a
// SUBSCRIBE, 0 for an UNSUBSCRIBE.
std::size_t topics_size(std::span<const std::string> topics, std::size_t extra) {
  std::size_t n = 0;
  for (const auto& t : topics) n += 2 + t.size() + extra;
  return n;
}

// Big-endian, without a bounds check: the caller makes sure that `at + 1` is inside `b`.
uint16_t get_u16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

orn::Result<Packet> malformed(uint8_t type, std::string_view why) {
  return orn::fail(ErrorKind::InvalidData,
                   fmt::format("malformed MQTT {} from the broker: {}", packet_name(type), why));
}

// The payload is a view into `body`, so the bytes must outlive the returned packet. Offsets count
// from the start of the body, not of the packet.
orn::Result<Packet> decode_publish(const FixedHeader& h, std::span<const uint8_t> body) {
  PublishIn p;
  p.qos = static_cast<uint8_t>((h.flags >> 1) & 0x03);
  p.retain = (h.flags & 0x01) != 0;
  p.dup = (h.flags & 0x08) != 0;
  if (p.qos == 3) return malformed(h.type, "qos 3");
  if (p.qos == 0 && p.dup) return malformed(h.type, "dup set on qos 0");
  if (body.size() < 2) return malformed(h.type, "no topic length");
  const std::size_t topic_size = get_u16(body, 0);
  std::size_t at = 2 + topic_size;
  // Must come before the subspan below, which does not check its range.
  if (body.size() < at) return malformed(h.type, "topic longer than the packet");
  const auto topic_bytes = body.subspan(2, topic_size);
  p.topic = std::string_view(reinterpret_cast<const char*>(topic_bytes.data()), topic_bytes.size());
  if (p.topic.empty()) return malformed(h.type, "empty topic");
  if (auto bad = orn::check_utf8(topic_bytes)) {
    return malformed(h.type, "topic is not UTF-8: " + bad->display());
  }
  // After the UTF-8 check these bytes can only be whole characters, never part of a longer one.
  // Wildcards belong to subscription filters, not to the topic of a message.
  for (char c : p.topic) {
    if (c == '\0') return malformed(h.type, "topic holds U+0000");
    if (c == '+' || c == '#') return malformed(h.type, "topic holds a wildcard");
  }
  p.topic_offset = 2;
  // Only qos 1 and 2 carry an id. With topic "a/b" at qos 1, `at` is 5, the id takes bytes 5 and
  // 6, and the payload starts at 7.
  if (p.qos > 0) {
    if (body.size() < at + 2) return malformed(h.type, "no packet id");
    p.packet_id = get_u16(body, at);
    if (p.packet_id == 0) return malformed(h.type, "packet id 0");
    at += 2;
  }
  p.payload_offset = at;
  p.payload = body.subspan(at);
  return p;
}

}  // namespace

std::string packet_name(uint8_t type) {
  static constexpr const char* kNames[] = {nullptr,     "CONNECT",  "CONNACK",     "PUBLISH",
                                           "PUBACK",    "PUBREC",   "PUBREL",      "PUBCOMP",
                                           "SUBSCRIBE", "SUBACK",   "UNSUBSCRIBE", "UNSUBACK",
                                           "PINGREQ",   "PINGRESP", "DISCONNECT"};
  // Keeps the null entry at 0 out of reach; 0 and 15, which four header bits can also hold, are
  // told by number.
  if (type >= 1 && type <= 14) return kNames[type];
  return fmt::format("packet of type {}", type);
}

void append_connect(std::vector<uint8_t>& out, const ConnectFields& f) {
  uint8_t flags = CONNECT_CLEAN_SESSION;
  std::size_t remaining = 2 + 4 + 1 + 1 + 2 + 2;  // "MQTT", level, flags, keep-alive, client id
  // A password goes out only beside a user name, as MQTT 3.1.1 requires; a missing one is sent as
  // an empty string. User "u" with password "pw" raises the remaining length from 12 to 19, and
  // the fields must follow in this order.
  if (f.username) {
    flags |= CONNECT_USERNAME;
    remaining += 2 + f.username->size();
    flags |= CONNECT_PASSWORD;
    remaining += 2 + f.password.value_or("").size();
  }
  put_fixed_header(out, first_byte(PacketType::Connect), remaining);
  put_string(out, "MQTT");
  out.push_back(PROTOCOL_LEVEL);
  out.push_back(flags);
  put_u16(out, f.keep_alive);
  put_string(out, "");  // client id: the broker assigns one (clean session)
  if (f.username) {
    put_string(out, *f.username);
    put_string(out, f.password.value_or(""));
  }
}

bool publish_fits(std::size_t topic_size, uint8_t qos, std::size_t payload_size) {
  const std::size_t fixed = 2 + topic_size + (qos > 0 ? 2 : 0);
  // Testing the topic first keeps `fixed` small, and subtracting it from the limit avoids a sum
  // that a huge payload size could overflow.
  return topic_size <= 65535 && payload_size <= MAX_REMAINING_LENGTH - fixed;
}

// Writes everything but the payload, though the remaining length counts it: the caller must send
// exactly `payload_size` bytes right after.
void append_publish_head(std::vector<uint8_t>& out, std::string_view topic, uint8_t qos,
                         uint16_t packet_id, bool dup, std::size_t payload_size) {
  const uint8_t flags = static_cast<uint8_t>((dup ? 0x08 : 0) | (qos << 1));
  put_fixed_header(out, first_byte(PacketType::Publish, flags),
                   2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size);
  put_string(out, topic);
  if (qos > 0) put_u16(out, packet_id);
}

void append_ack(std::vector<uint8_t>& out, PacketType type, uint16_t packet_id) {
  // The protocol fixes the flags of PUBREL, SUBSCRIBE and UNSUBSCRIBE at 0x02; the other
  // acknowledgements have 0.
  out.push_back(first_byte(type, type == PacketType::Pubrel ? 0x02 : 0));
  out.push_back(2);
  put_u16(out, packet_id);
}

void append_subscribe(std::vector<uint8_t>& out, uint16_t packet_id,
                      std::span<const std::string> topics, uint8_t qos) {
  // One topic "a/b" gives 2 + (2 + 3 + 1) = 8: packet id, then length, text and qos byte. The same
  // qos is asked for every topic.
  put_fixed_header(out, first_byte(PacketType::Subscribe, 0x02), 2 + topics_size(topics, 1));
  put_u16(out, packet_id);
  for (const auto& t : topics) {
    put_string(out, t);
    out.push_back(qos);
  }
}

void append_unsubscribe(std::vector<uint8_t>& out, uint16_t packet_id,
                        std::span<const std::string> topics) {
  put_fixed_header(out, first_byte(PacketType::Unsubscribe, 0x02), 2 + topics_size(topics, 0));
  put_u16(out, packet_id);
  for (const auto& t : topics) put_string(out, t);
}

void append_pingreq(std::vector<uint8_t>& out) {
  out.push_back(first_byte(PacketType::Pingreq));
  out.push_back(0);
}

void append_disconnect(std::vector<uint8_t>& out) {
  out.push_back(first_byte(PacketType::Disconnect));
  out.push_back(0);
}

orn::Result<std::optional<FixedHeader>> parse_fixed_header(std::span<const uint8_t> bytes,
                                                           std::size_t max_packet) {
  // An empty optional means that more bytes are needed, not an error: the caller tries again from
  // the same first byte once more have arrived.
  if (bytes.size() < 2) return std::optional<FixedHeader>();
  FixedHeader h;
  h.type = bytes[0] >> 4;
  h.flags = bytes[0] & 0x0f;
  uint32_t value = 0;
  for (std::size_t i = 1;; ++i) {
    // Tested before the size, so a fourth length byte that still announces another fails at once
    // instead of waiting for a fifth.
    if (i > 4) {
      return orn::fail(ErrorKind::InvalidData,
                       "malformed MQTT packet from the broker: remaining length over four bytes");
    }
    if (i >= bytes.size()) return std::optional<FixedHeader>();
    // Undoes put_fixed_header: 0xC1 0x02 gives 65 | 2 << 7 = 321, with a header size of 3.
    value |= static_cast<uint32_t>(bytes[i] & 0x7f) << (7 * (i - 1));
    if ((bytes[i] & 0x80) == 0) {
      h.header_size = static_cast<uint8_t>(i + 1);
      break;
    }
  }
  h.remaining = value;
  // Needs only the header, so an oversized packet is refused before its body has to be collected.
  if (h.total() > max_packet) {
    return orn::fail(ErrorKind::InvalidData,
                     fmt::format("MQTT {} of {} bytes from the broker is larger than the {} bytes "
                                 "accepted",
                                 packet_name(h.type), h.total(), max_packet));
  }
  return std::optional<FixedHeader>(h);
}

orn::Result<Packet> decode_packet(const FixedHeader& h, std::span<const uint8_t> body) {
  if (body.size() != h.remaining) return malformed(h.type, "body of another length than declared");
  const auto type = static_cast<PacketType>(h.type);
  // Its errors carry no text because the caller below replaces them with one message for all three
  // causes.
  auto two_byte_id = [&](uint8_t flags) -> orn::Result<uint16_t> {
    if (h.flags != flags) return orn::fail(ErrorKind::InvalidData, "");
    if (body.size() != 2) return orn::fail(ErrorKind::InvalidData, "");
    const uint16_t id = get_u16(body, 0);
    if (id == 0) return orn::fail(ErrorKind::InvalidData, "");
    return id;
  };
  switch (type) {
    case PacketType::Connack: {
      if (h.flags != 0 || body.size() != 2) return malformed(h.type, "wrong flags or length");
      if ((body[0] & 0xfe) != 0) return malformed(h.type, "reserved acknowledge flags set");
      // The return code is passed on unjudged, so a refused connection still decodes as a valid
      // packet.
      return Connack{(body[0] & 0x01) != 0, body[1]};
    }
    case PacketType::Publish:
      return decode_publish(h, body);
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubcomp:
    case PacketType::Unsuback:
    case PacketType::Pubrel: {
      auto id = two_byte_id(type == PacketType::Pubrel ? 0x02 : 0);
      if (!id) return malformed(h.type, "wrong flags, length or packet id 0");
      return Ack{type, *id};
    }
    case PacketType::Suback: {
      // Three bytes are the packet id and at least one return code. The codes stay a view into
      // `body`, and their number is not compared here with the topics asked for.
      if (h.flags != 0 || body.size() < 3) return malformed(h.type, "wrong flags or length");
      Suback s{get_u16(body, 0), body.subspan(2)};
      if (s.packet_id == 0) return malformed(h.type, "packet id 0");
      for (uint8_t c : s.return_codes) {
        // 0 to 2 are the granted qos; a failure code is kept for the caller and does not make the
        // packet malformed.
        if (c > 2 && c != SUBACK_FAILURE) {
          return malformed(h.type, fmt::format("return code {:#04x}", c));
        }
      }
      return s;
    }
    case PacketType::Pingresp:
      if (h.flags != 0 || !body.empty()) return malformed(h.type, "wrong flags or length");
      return Pingresp{};
    default:
      return malformed(h.type, "a broker never sends it");
  }
}

}  // namespace wendle::mqtt
