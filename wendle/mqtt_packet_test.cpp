/*
 * Checks the packet encoders against byte sequences written out by hand, and the decoder against
 * both broker packets it must read and ones it must refuse. Each encoder appends to a vector that
 * is then compared whole; most decoding goes through decode_all, which chains parse_fixed_header
 * and decode_packet over a packet already complete. Decoded topics, payloads and return codes are
 * views into the input, so a test that reads them keeps that input in a named variable.
 */
#include "wendle/mqtt_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendle::mqtt {
namespace {

using Bytes = std::vector<uint8_t>;

// Taking int lets character literals and numbers share one list; only the low eight bits of a
// value are kept.
Bytes bytes(std::initializer_list<int> b) {
  Bytes out;
  for (int v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// The whole packet at the front of `b`, decoded.
orn::Result<Packet> decode_all(const Bytes& b, std::size_t max = 1 << 20) {
  // Two layers to unwrap: a failed Result is a refused header, an empty optional inside a good one
  // means too few bytes to tell.
  auto h = parse_fixed_header(b, max);
  if (!h) return orn::fail(h.error());
  if (!*h) return orn::fail(orn::ErrorKind::InvalidData, "incomplete");
  // All that follows the header is passed as the body, not cut to `remaining`, so `b` must hold
  // exactly one packet.
  return decode_packet(**h, std::span(b).subspan((*h)->header_size));
}

TEST(MqttPacket, ClientPacketsAreWrittenAsTheProtocolSays) {
  Bytes out;
  ConnectFields f;
  f.keep_alive = 2;
  append_connect(out, f);
  // 12 = 6 for the protocol name with its length, 1 level, 1 flags, 2 keep-alive and 2 for the
  // empty client id.
  EXPECT_EQ(out, bytes({0x10, 12, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 2, 0, 0}));
  out.clear();
  f.username = "u";
  append_connect(out, f);  // a user name always comes with a password, empty when none
  // Five bytes more than before: 3 for "u" with its length, 2 for the empty password's length.
  // Flags 0xc2 are user name 0x80, password 0x40 and clean session 0x02.
  EXPECT_EQ(out, bytes({0x10, 17, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xc2, 0, 2, 0, 0, 0, 1, 'u', 0, 0}));

  // A PUBLISH's length counts the payload though only the head is written: 2 + 1 + 3 = 6 for the
  // first row. The dup row has 2 + 1 + 2 + 200 = 205 = 1 * 128 + 77, written as 77 + 128 = 205,
  // then 1.
  const struct {
    const char* name;
    void (*write)(Bytes&);
    Bytes want;
  } rows[] = {
      {"publish qos 0", [](Bytes& o) { append_publish_head(o, "t", 0, 0, false, 3); },
       bytes({0x30, 6, 0, 1, 't'})},
      {"publish qos 1", [](Bytes& o) { append_publish_head(o, "t", 1, 7, false, 0); },
       bytes({0x32, 5, 0, 1, 't', 0, 7})},
      {"publish qos 2 dup", [](Bytes& o) { append_publish_head(o, "t", 2, 0x102, true, 200); },
       bytes({0x3c, 205, 1, 0, 1, 't', 1, 2})},
      {"puback", [](Bytes& o) { append_ack(o, PacketType::Puback, 9); }, bytes({0x40, 2, 0, 9})},
      {"pubrel", [](Bytes& o) { append_ack(o, PacketType::Pubrel, 9); }, bytes({0x62, 2, 0, 9})},
      {"subscribe",
       [](Bytes& o) {
         const std::string t[] = {"a", "bc"};
         append_subscribe(o, 3, t, 1);
       },
       bytes({0x82, 11, 0, 3, 0, 1, 'a', 1, 0, 2, 'b', 'c', 1})},
      {"unsubscribe",
       [](Bytes& o) {
         const std::string t[] = {"a"};
         append_unsubscribe(o, 4, t);
       },
       bytes({0xa2, 5, 0, 4, 0, 1, 'a'})},
      {"pingreq", [](Bytes& o) { append_pingreq(o); }, bytes({0xc0, 0})},
      {"disconnect", [](Bytes& o) { append_disconnect(o); }, bytes({0xe0, 0})},
  };
  for (const auto& r : rows) {
    Bytes o;
    r.write(o);
    EXPECT_EQ(o, r.want) << r.name;
  }
  // Besides the payload, 14 bytes count: 2 of topic length, 10 of topic and 2 of packet id. This
  // payload reaches the maximum exactly, and one byte more must fail.
  EXPECT_TRUE(publish_fits(10, 1, MAX_REMAINING_LENGTH - 14));
  EXPECT_FALSE(publish_fits(10, 1, MAX_REMAINING_LENGTH - 13));
}

TEST(MqttPacket, BrokerPacketsAreReadWithTheirFields) {
  auto connack = decode_all(bytes({0x20, 2, 1, 5}));
  ASSERT_TRUE(connack);
  EXPECT_TRUE(std::get<Connack>(*connack).session_present);
  EXPECT_EQ(std::get<Connack>(*connack).return_code, 5);

  // 0x3b is type 3 with dup (8), qos 1 (2) and retain (1).
  const Bytes pub_bytes = bytes({0x3b, 8, 0, 2, 'a', '/', 0, 9, 'h', 'i'});
  auto pub = decode_all(pub_bytes);  // views into pub_bytes
  ASSERT_TRUE(pub) << pub.error().display();
  const auto& p = std::get<PublishIn>(*pub);
  EXPECT_EQ(p.topic, "a/");
  EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "hi");
  EXPECT_EQ(p.qos, 1);
  EXPECT_TRUE(p.retain);
  EXPECT_TRUE(p.dup);
  EXPECT_EQ(p.packet_id, 9);
  // Counted from the body, not the packet: 2 length bytes, 2 of topic, 2 of packet id.
  EXPECT_EQ(p.payload_offset, 6u);

  // A refused subscription (0x80) is still a well-formed SUBACK, so it decodes and the code is
  // left to the caller.
  const Bytes suback_bytes = bytes({0x90, 4, 0, 3, 1, 0x80});
  auto suback = decode_all(suback_bytes);
  ASSERT_TRUE(suback);
  EXPECT_EQ(std::get<Suback>(*suback).packet_id, 3);
  EXPECT_EQ(Bytes(std::get<Suback>(*suback).return_codes.begin(),
                  std::get<Suback>(*suback).return_codes.end()),
            bytes({1, 0x80}));

  auto pubrel = decode_all(bytes({0x62, 2, 1, 2}));
  ASSERT_TRUE(pubrel);
  EXPECT_EQ(std::get<Ack>(*pubrel).type, PacketType::Pubrel);
  EXPECT_EQ(std::get<Ack>(*pubrel).packet_id, 0x102);
  EXPECT_TRUE(std::holds_alternative<Pingresp>(*decode_all(bytes({0xd0, 0}))));
}

TEST(MqttPacket, WhatABrokerMayNotSendIsRefusedWithItsReason) {
  const struct {
    const char* name;
    Bytes packet;
    const char* why;
  } rows[] = {
      {"a client's packet", bytes({0xc0, 0}),
       "malformed MQTT PINGREQ from the broker: a broker never sends it"},
      {"qos 3", bytes({0x36, 5, 0, 1, 't', 0, 1}), "malformed MQTT PUBLISH from the broker: qos 3"},
      {"topic past the end", bytes({0x30, 3, 0, 9, 't'}), "topic longer than the packet"},
      {"wildcard topic", bytes({0x30, 3, 0, 1, '#'}), "topic holds a wildcard"},
      {"NUL in topic", bytes({0x30, 4, 0, 2, 'a', 0}), "topic holds U+0000"},
      {"not UTF-8", bytes({0x30, 3, 0, 1, 0xff}), "topic is not UTF-8"},
      {"empty topic", bytes({0x30, 2, 0, 0}), "empty topic"},
      {"packet id 0", bytes({0x32, 5, 0, 1, 't', 0, 0}), "packet id 0"},
      {"puback too long", bytes({0x40, 3, 0, 1, 0}), "wrong flags, length or packet id 0"},
      {"pubrel without its flags", bytes({0x60, 2, 0, 1}), "wrong flags, length or packet id 0"},
      {"suback code 3", bytes({0x90, 3, 0, 1, 3}), "return code 0x03"},
      {"connack reserved flags", bytes({0x20, 2, 2, 0}), "reserved acknowledge flags set"},
  };
  for (const auto& r : rows) {
    auto p = decode_all(r.packet);
    // Must stop the test here, since the checks below read an error that a decoded packet does not
    // have.
    ASSERT_FALSE(p) << r.name;
    EXPECT_EQ(p.error().kind, orn::ErrorKind::InvalidData) << r.name;
    // A substring match: the first two rows pin the message from its start, the others only the
    // reason.
    EXPECT_NE(p.error().message.value_or("").find(r.why), std::string::npos)
        << r.name << ": " << p.error().display();
  }
}

// A length is only a number until its bytes come: a header names how long the packet will be and
// nothing is kept for it; one longer than the largest accepted is refused at once.
TEST(MqttPacket, TheFixedHeaderBoundsAPacketBeforeItsBodyArrives) {
  EXPECT_FALSE(*parse_fixed_header(bytes({0x30}), 100));
  EXPECT_FALSE(*parse_fixed_header(bytes({0x30, 0x80}), 1 << 20));  // length goes on
  // The limit covers the whole packet, so the five header bytes are added to the largest remaining
  // length.
  auto h = parse_fixed_header(bytes({0x30, 0xff, 0xff, 0xff, 0x7f}), MAX_REMAINING_LENGTH + 5);
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->remaining, MAX_REMAINING_LENGTH);
  EXPECT_EQ((*h)->header_size, 5);
  // The limit is SIZE_MAX so that only the fourth length byte's "more" bit can cause the refusal.
  auto five = parse_fixed_header(bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}), SIZE_MAX);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message,
            "malformed MQTT packet from the broker: remaining length over four bytes");
  // The length bytes give 1 << 14 = 16384; with 4 header bytes the packet is 16388, over the limit
  // although its body alone would fit.
  auto big = parse_fixed_header(bytes({0x30, 0x80, 0x80, 0x01}), 16384);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message,
            "MQTT PUBLISH of 16388 bytes from the broker is larger than the 16384 bytes accepted");
  // 124 + 127 * 128 = 16380, plus 3 header bytes is 16383, just within the limit; the header is
  // returned though no body byte is there.
  EXPECT_TRUE(*parse_fixed_header(bytes({0x30, 0xfc, 0x7f}), 16384));
}

}  // namespace
}  // namespace wendle::mqtt
