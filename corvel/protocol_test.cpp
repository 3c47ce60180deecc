/*
 * Checks the byte layout of the corvel protocol from both ends of a connection: codes and names,
 * the opening exchange, client frames, then server frames. Encoders fill a caller's buffer with
 * the header and leading texts, the test appends the payload, and the bytes are compared with
 * literals or handed to the parser of the opposite side. Parsers work on borrowed spans and report
 * a frame, an error or the number of bytes still missing. The last test runs a whole stream
 * through ReadBuffer and the server-frame parser together. Each test builds its own state, so
 * their order does not matter.
 */
#include "corvel/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvel/frame.h"
#include "corvel/read_buffer.h"

namespace corvel {
namespace {

using namespace std::string_literals;

// Copies bytes, zeros included, into a string, so that comparisons go by content.
std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
// Borrows the characters without copying, so the string must outlive the span and any view a
// parser returns into it. The size comes from the string_view, which keeps embedded NULs inside
// the span.
std::span<const uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Protocol, FrameKindBytes) {
  EXPECT_EQ(frame_kind_from_u8(0x00), FrameKind::Nop);
  EXPECT_EQ(frame_kind_from_u8(0x01), FrameKind::Publish);
  EXPECT_EQ(frame_kind_from_u8(0x12), FrameKind::Message);
  EXPECT_EQ(frame_kind_from_u8(0x13), FrameKind::Broadcast);
  EXPECT_EQ(frame_kind_from_u8(0xFE), FrameKind::Acknowledge);
  // The refused byte is printed in lowercase hex without prefix or padding: 0x2A gives 2a and 0x05
  // gives 5. 0x02 is refused although clients send it as SubscribeTopic, because the two
  // directions have separate sets of codes.
  struct Case {
    uint8_t b;
    const char* msg;
  } bad[] = {{0x02, "Invalid frame type: 2"},
             {0xFF, "Invalid frame type: ff"},
             {0x2A, "Invalid frame type: 2a"},
             {0x05, "Invalid frame type: 5"}};
  for (const auto& c : bad) {
    EXPECT_EQ(frame_kind_from_u8(c.b).error(), BusError(BusErrorKind::Data, c.msg));
  }
}

TEST(Protocol, OpBytesAndNames) {
  // The QoS sits in the top two bits and the operation in the low six: Message is 0x12, Processed
  // adds 0x40, Realtime adds 0x80, and RealtimeProcessed adds both, which gives 0xD2.
  EXPECT_EQ(op_byte(FrameOp::Message, QoS::No), 0x12);
  EXPECT_EQ(op_byte(FrameOp::Message, QoS::Processed), 0x52);
  EXPECT_EQ(op_byte(FrameOp::Message, QoS::Realtime), 0x92);
  EXPECT_EQ(op_byte(FrameOp::Message, QoS::RealtimeProcessed), 0xD2);
  EXPECT_EQ(op_byte(FrameOp::PublishTopic, QoS::Processed), 0x41);
  EXPECT_EQ(fmt::format("sending corvel {} to {} QoS={}", FrameOp::PublishTopicFor, "t",
                        QoS::RealtimeProcessed),
            "sending corvel PublishTopicFor to t QoS=RealtimeProcessed");
  // This array and names are parallel, so a new operation must go to the same position in both;
  // the loop takes its bound from this one.
  const FrameOp ops[] = {FrameOp::Nop,
                         FrameOp::PublishTopic,
                         FrameOp::SubscribeTopic,
                         FrameOp::UnsubscribeTopic,
                         FrameOp::ExcludeTopic,
                         FrameOp::UnexcludeTopic,
                         FrameOp::PublishTopicFor,
                         FrameOp::Message,
                         FrameOp::Broadcast};
  const char* names[] = {"Nop",          "PublishTopic",   "SubscribeTopic",  "UnsubscribeTopic",
                         "ExcludeTopic", "UnexcludeTopic", "PublishTopicFor", "Message",
                         "Broadcast"};
  for (size_t i = 0; i < std::size(ops); ++i) EXPECT_EQ(frame_op_name(ops[i]), names[i]);
  EXPECT_EQ(qos_name(QoS::No), "No");
  EXPECT_EQ(qos_name(QoS::Processed), "Processed");
  EXPECT_EQ(qos_name(QoS::Realtime), "Realtime");
  // Acknowledgement and realtime are independent properties: RealtimeProcessed has both, No has
  // neither, and the other two have one each.
  EXPECT_TRUE(needs_ack(QoS::Processed) && needs_ack(QoS::RealtimeProcessed));
  EXPECT_FALSE(needs_ack(QoS::No) || needs_ack(QoS::Realtime));
  EXPECT_TRUE(is_realtime(QoS::Realtime) && is_realtime(QoS::RealtimeProcessed));
  EXPECT_FALSE(is_realtime(QoS::No) || is_realtime(QoS::Processed));
}

TEST(Protocol, OpeningExchange) {
  // The first byte is judged before the version, so {0xEC, 0x02, 0x00}, wrong in both, yields the
  // greeting error. A change in either of the two later bytes counts as an unsupported version.
  struct Case {
    std::array<uint8_t, 3> greeting;
    const char* error;  // nullptr: accepted
  } greetings[] = {
      {{0xEB, 0x01, 0x00}, nullptr},
      {{0xEB, 0x02, 0x00}, "Unsupported protocol version"},
      {{0xEB, 0x01, 0x01}, "Unsupported protocol version"},
      {{0xEC, 0x01, 0x00}, "Invalid greetings"},
      {{0xEC, 0x02, 0x00}, "Invalid greetings"},
  };
  for (const auto& c : greetings) {
    auto r = check_greeting(c.greeting);
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(r.error(), BusError(BusErrorKind::NotSupported, c.error));
    }
  }
  EXPECT_EQ(GREETING, (std::array<uint8_t, 3>{0xEB, 0x01, 0x00}));

  // Response codes appear in decimal, unlike the hex of frame types: 0x79 reads 121. The code also
  // selects the error kind, so callers can tell Access from NotSupported without parsing the text.
  EXPECT_TRUE(check_greeting_response(0x01));
  EXPECT_EQ(check_greeting_response(0x79).error(),
            BusError(BusErrorKind::Access, "Server greetings response: 121"));
  EXPECT_EQ(check_greeting_response(0x75).error(),
            BusError(BusErrorKind::NotSupported, "Server greetings response: 117"));
  EXPECT_TRUE(check_registration_response(0x01));
  EXPECT_EQ(check_registration_response(0x78).error(),
            BusError(BusErrorKind::Other, "Server registration response: 120"));

  // The name length travels as two bytes, low byte first. 65535 is therefore the longest name that
  // fits, and 65536 is an error rather than a length that wraps to zero.
  EXPECT_EQ(registration_length("abc"), (std::array<uint8_t, 2>{3, 0}));
  EXPECT_EQ(registration_length(std::string(65535, 'n')), (std::array<uint8_t, 2>{0xFF, 0xFF}));
  EXPECT_EQ(registration_length(std::string(65536, 'n')).error(),
            BusError(BusErrorKind::Data, "name too long"));
}

// The client's steps of the exchange: what it writes, in which writes, and what it reads.
TEST(Protocol, ClientHandshakeStepsAndTheirOrder) {
  const std::string name = "svc";
  ClientHandshake hs(name);
  // A step holds up to two writes and the number of bytes to read before next() is called with
  // them. The first step writes nothing, because the server speaks first with its three greeting
  // bytes.
  auto step = hs.begin();
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->writes[0].empty() && step->writes[1].empty());
  EXPECT_EQ(step->read, 3u);
  // The client answers with the same three bytes and then waits for a single result byte.
  step = hs.next(GREETING);
  ASSERT_TRUE(step);
  EXPECT_EQ(str(step->writes[0]), str(GREETING));
  EXPECT_TRUE(step->writes[1].empty());
  EXPECT_EQ(step->read, 1u);
  step = hs.next(std::span(&RESULT_OK, 1));
  ASSERT_TRUE(step);
  EXPECT_EQ(str(step->writes[0]), "\x03\x00"s);  // the length, then the name as a write of its own
  EXPECT_EQ(str(step->writes[1]), name);
  EXPECT_EQ(step->read, 1u);
  // A read count of 0 marks the end of the exchange, so a driving loop can stop on it.
  step = hs.next(std::span(&RESULT_OK, 1));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->read, 0u);
  // Nothing after the end, and nothing before the beginning.
  EXPECT_EQ(hs.next(std::span(&RESULT_OK, 1)).error(),
            BusError(BusErrorKind::Data, "handshake out of order"));
  // The object enforces the order itself: without begin(), even a valid greeting is refused.
  ClientHandshake fresh(name);
  EXPECT_FALSE(fresh.next(GREETING));

  // The explicit length 3 keeps the NUL in the view, which would otherwise end after the first
  // letter. The refusal comes from begin(), before any byte has been exchanged.
  ClientHandshake nul(std::string_view("a\0b", 3));
  EXPECT_EQ(nul.begin().error(),
            BusError(BusErrorKind::Data, "name \"a\\0b\" contains a NUL byte"));
  // A bad greeting surfaces from next() with the same error that check_greeting gives for these
  // bytes.
  ClientHandshake refused(name);
  ASSERT_TRUE(refused.begin());
  EXPECT_EQ(refused.next(std::vector<uint8_t>{0xEB, 0x02, 0x00}).error(),
            BusError(BusErrorKind::NotSupported, "Unsupported protocol version"));
}

TEST(Protocol, OpIdsWrapToOneAndPingCarriesZero) {
  uint32_t counter = 0;
  EXPECT_EQ(next_op_id(counter), 1u);
  EXPECT_EQ(next_op_id(counter), 2u);
  // After the largest 32-bit value the sequence skips 0 and restarts at 1, in the stored counter
  // as well as in the returned id, because 0 belongs to the ping.
  counter = 0xFFFFFFFF;
  EXPECT_EQ(next_op_id(counter), 1u);
  EXPECT_EQ(counter, 1u);
  // The same rule as a plain function of the previous id, with no counter to update.
  EXPECT_EQ(following_op_id(0xFFFFFFFF), 1u);
  EXPECT_EQ(following_op_id(7), 8u);
  EXPECT_EQ(PING_FRAME, ClientHeader{});
}

// Every client frame as the writer puts it on the stream: first block, then second block.
TEST(ClientFrames, BytesOfEveryOperation) {
  // Seven bytes that the zero copy case places between the target and the payload. The s suffix is
  // needed because a plain literal would end at its first NUL.
  const std::string rpc_header = "\x01\x07\x00\x00\x00m\x00"s;
  std::vector<uint8_t> head;
  // A client header is the op id in 4 bytes, the op byte and the data length in 4 bytes, low bytes
  // first. The length counts texts, their NULs and the payload: svc, NUL, 7 header bytes and pp
  // make 13, or 0x0d. The literals are split after the length because a hex escape would take a
  // following letter a as one more digit.
  struct Case {
    const char* what;
    std::function<BusResult<void>()> encode;  // fills `head`
    std::string second;
    std::string expected;
  } cases[] = {
      {"send", [&] { return encode_message_head(head, 1, "a", QoS::No, {}, 3); }, "xyz",
       "\x01\x00\x00\x00\x12\x05\x00\x00\x00"
       "a\0xyz"s},
      {"send processed", [&] { return encode_message_head(head, 2, "a", QoS::Processed, {}, 3); },
       "xyz",
       "\x02\x00\x00\x00\x52\x05\x00\x00\x00"
       "a\0xyz"s},
      {"send realtime processed",
       [&] { return encode_message_head(head, 3, "a", QoS::RealtimeProcessed, {}, 3); }, "xyz",
       "\x03\x00\x00\x00\xD2\x05\x00\x00\x00"
       "a\0xyz"s},
      {"send zero copy",
       [&] { return encode_message_head(head, 1, "svc", QoS::No, span_of(rpc_header), 2); }, "pp",
       "\x01\x00\x00\x00\x12\x0d\x00\x00\x00"
       "svc\0"s +
           rpc_header + "pp"},
      {"broadcast", [&] { return encode_broadcast_head(head, 1, "a*", QoS::No, 1); }, "p",
       "\x01\x00\x00\x00\x13\x04\x00\x00\x00"
       "a*\0p"s},
      {"publish empty payload", [&] { return encode_publish_head(head, 1, "t/x", QoS::No, 0); }, "",
       "\x01\x00\x00\x00\x01\x04\x00\x00\x00"
       "t/x\0"s},
      {"publish processed", [&] { return encode_publish_head(head, 1, "t", QoS::Processed, 1); },
       "p",
       "\x01\x00\x00\x00\x41\x03\x00\x00\x00"
       "t\0p"s},
      {"publish for", [&] { return encode_publish_for_head(head, 1, "t", "r", QoS::No, 1); }, "p",
       "\x01\x00\x00\x00\x06\x05\x00\x00\x00"
       "t\0r\0p"s},
  };
  for (const auto& c : cases) {
    // An encoder learns only the size of the payload, so the bytes themselves are appended here as
    // the second block. Since head is shared by the cases, a match also shows that old content is
    // replaced, not extended.
    ASSERT_TRUE(c.encode()) << c.what;
    EXPECT_EQ(str(head) + c.second, c.expected) << c.what;
  }
}

TEST(ClientFrames, SubscriptionsCarryTheTopicsAsTheSecondBlock) {
  // For topic operations the head is the 9-byte header alone. The length 7 covers ST/LOC/ without
  // a closing NUL, unlike the topic of a publish, which has one.
  auto h = encode_topic_head(1, FrameOp::SubscribeTopic, QoS::No, "ST/LOC/");
  ASSERT_TRUE(h);
  EXPECT_EQ(str(*h), "\x01\x00\x00\x00\x02\x07\x00\x00\x00"s);
  EXPECT_EQ(str(*encode_topic_head(9, FrameOp::UnexcludeTopic, QoS::Processed, "a")),
            "\x09\x00\x00\x00\x45\x01\x00\x00\x00"s);

  // NULs separate the topics and do not end them. No separator is written while the output is
  // still empty, so leading empty topics vanish, while an empty topic after A still leaves its
  // separator.
  struct Case {
    std::vector<std::string> topics;
    std::string joined;
  } cases[] = {
      {{}, ""},
      {{"A", "B"}, "A\0B"s},
      {{"A", "", "B"}, "A\0\0B"s},
      {{"", "", "A"}, "A"},
      {{"A", ""}, "A\0"s},
  };
  std::vector<uint8_t> joined;
  for (const auto& c : cases) {
    ASSERT_TRUE(join_topics(joined, c.topics));
    EXPECT_EQ(str(joined), c.joined);
    auto bulk = encode_topics_head(1, FrameOp::SubscribeTopic, QoS::No, joined);
    // The length field starts at offset 5, behind the 4-byte op id and the op byte.
    EXPECT_EQ(load_u32le(bulk->data() + 5), c.joined.size());
  }
}

TEST(ClientFrames, TextsWithNulAreRefusedBeforeAnythingIsWritten) {
  const std::string bad = "a\0b"s;
  // The 42 is a marker: the comparison at the end holds only if every refused encoder left head
  // untouched.
  std::vector<uint8_t> head = {42};
  std::vector<uint8_t> joined = {42};
  const std::string texts[] = {"ok", bad};
  // Each entry has one bad text, and names gives the field that its message must blame, so both
  // arrays have to keep the same order. encode_topic_head returns its header by value, and map
  // drops it to fit the common result type.
  BusResult<void> results[] = {
      encode_message_head(head, 1, bad, QoS::No, {}, 0),
      encode_broadcast_head(head, 1, bad, QoS::No, 0),
      encode_publish_head(head, 1, bad, QoS::No, 0),
      encode_publish_for_head(head, 1, bad, "r", QoS::No, 0),
      encode_publish_for_head(head, 1, "t", bad, QoS::No, 0),
      encode_topic_head(1, FrameOp::SubscribeTopic, QoS::No, bad).map([](auto) {}),
      join_topics(joined, texts),
      encode_delivery_head(head, FrameKind::Message, bad, "", false, 0),
  };
  const char* names[] = {"target",   "target", "topic", "topic",
                         "receiver", "topic",  "topic", "sender"};
  for (size_t i = 0; i < std::size(results); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(
        results[i].error(),
        BusError(BusErrorKind::Data, std::string(names[i]) + " \"a\\0b\" contains a NUL byte"))
        << i;
  }
  EXPECT_EQ(head, std::vector<uint8_t>{42});
}

TEST(ClientFrames, DataLongerThan32BitsIsRefused) {
  std::vector<uint8_t> head;
  // The topic and its NUL take 2 bytes of the length, so a payload of 0xFFFFFFFD bytes reaches
  // exactly 0xFFFFFFFF, and one more byte makes 4294967296, which the field cannot hold. Only
  // sizes are passed, so no such payload is ever allocated.
  EXPECT_TRUE(encode_publish_head(head, 1, "t", QoS::No, 0xFFFFFFFFu - 2));
  EXPECT_EQ(load_u32le(head.data() + 5), 0xFFFFFFFFu);
  EXPECT_EQ(encode_publish_head(head, 1, "t", QoS::No, 0xFFFFFFFFu - 1).error(),
            BusError(BusErrorKind::Data, "frame data too long: 4294967296 bytes"));
}

TEST(ClientFrames, ReusedBufferIsNotReallocated) {
  std::vector<uint8_t> head;
  // This topic is one character longer than the one in the loop, so the first head leaves enough
  // capacity for the others. An unchanged data pointer then proves that the storage is reused.
  ASSERT_TRUE(encode_publish_head(head, 1, "ST/RAR/sensor/plant1/temp", QoS::No, 100));
  const uint8_t* first = head.data();
  for (uint32_t id = 2; id < 100; ++id) {
    ASSERT_TRUE(encode_publish_head(head, id, "ST/RAR/sensor/plant1/hum", QoS::No, 10));
  }
  EXPECT_EQ(head.data(), first);
}

// The broker double reads what the client wrote.
TEST(ClientFrames, BrokerSideParsesWhatTheClientWrites) {
  std::vector<uint8_t> head;
  ASSERT_TRUE(encode_publish_for_head(head, 7, "t/1", "svc", QoS::RealtimeProcessed, 3));
  // The NUL inside the payload checks that splitting stops after the receiver: the first two NULs
  // end the texts, and the rest is payload whatever it holds.
  const std::string wire = str(head) + "p\0q"s;
  auto step = parse_client_frame(span_of(wire));
  ASSERT_TRUE(step && step->complete);
  EXPECT_EQ(step->consumed, wire.size());
  const ClientFrame& f = step->frame;
  EXPECT_EQ(f.op_id, 7u);
  EXPECT_EQ(f.op, FrameOp::PublishTopicFor);
  EXPECT_EQ(f.qos, QoS::RealtimeProcessed);
  EXPECT_EQ(f.topic, "t/1");
  EXPECT_EQ(f.receiver, "svc");
  EXPECT_EQ(str(f.payload), "p\0q"s);

  // The operation decides where the leading text goes: to target for Message and Broadcast, to
  // topic for PublishTopic. Nine zero bytes are a complete Nop with no data.
  struct Case {
    std::string wire;
    FrameOp op;
    std::string target, topic, payload;
  } cases[] = {
      {"\x01\x00\x00\x00\x12\x05\x00\x00\x00"
       "a\0xyz"s,
       FrameOp::Message, "a", "", "xyz"},
      {"\x01\x00\x00\x00\x13\x02\x00\x00\x00"
       "a\0"s,
       FrameOp::Broadcast, "a", "", ""},
      {"\x01\x00\x00\x00\x01\x03\x00\x00\x00"
       "t\0p"s,
       FrameOp::PublishTopic, "", "t", "p"},
      {std::string(9, '\0'), FrameOp::Nop, "", "", ""},
  };
  for (const auto& c : cases) {
    auto s = parse_client_frame(span_of(c.wire));
    ASSERT_TRUE(s && s->complete) << c.wire;
    EXPECT_EQ(s->frame.op, c.op);
    EXPECT_EQ(s->frame.target, c.target);
    EXPECT_EQ(s->frame.topic, c.topic);
    EXPECT_EQ(str(s->frame.payload), c.payload);
  }
}

TEST(ClientFrames, BrokerSideReadsBulkTopics) {
  const std::string wire =
      "\x01\x00\x00\x00\x02\x04\x00\x00\x00"
      "A\0\0B"s;
  auto s = parse_client_frame(span_of(wire));
  ASSERT_TRUE(s && s->complete);
  // TopicReader splits what join_topics joins, so two adjacent NULs yield an empty topic between A
  // and B. An empty block yields no topic at all, not a single empty one.
  TopicReader topics(s->frame.data);
  std::vector<std::string> got;
  while (auto t = topics.next()) got.emplace_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "", "B"}));
  EXPECT_FALSE(TopicReader({}).next());
}

TEST(ClientFrames, BrokerSideRefusesBrokenFrames) {
  // A Message needs a NUL after its target, and a PublishTopicFor needs a second one after the
  // receiver. In a topic list the position of bad UTF-8 counts from the start of the whole block,
  // hence index 2 behind a and its NUL.
  struct Case {
    std::string wire;
    const char* msg;
  } cases[] = {
      {"\x01\x00\x00\x00\x12\x03\x00\x00\x00"
       "abc"s,
       "broken frame"},
      {"\x01\x00\x00\x00\x06\x03\x00\x00\x00"
       "t\0r"s,
       "broken frame"},
      {"\x01\x00\x00\x00\x12\x01\x00\x00\x00"
       "\xff"s,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x01\x00\x00\x00\x02\x03\x00\x00\x00"
       "a\0\xc3"s,
       "incomplete utf-8 byte sequence from index 2"},
      {"\x01\x00\x00\x00\x07\x00\x00\x00\x00"s, "Invalid frame op: 7"},
      {"\x01\x00\x00\x00\x3f\x00\x00\x00\x00"s, "Invalid frame op: 3f"},
  };
  for (const auto& c : cases) {
    auto s = parse_client_frame(span_of(c.wire));
    ASSERT_FALSE(s) << c.msg;
    EXPECT_EQ(s.error(), BusError(BusErrorKind::Data, c.msg));
  }
}

TEST(ServerFrames, DataFramesSplitIntoSenderTopicAndPayload) {
  // A server header has 6 bytes: the kind, a 4-byte length and the realtime flag, where 7 counts
  // as set just like 1. payload_pos counts from the start of the data, so a, NUL, t/x, NUL put it
  // at 6. An empty topic in a Publish is present but empty, while Message and Broadcast have none.
  struct Case {
    std::string wire;
    FrameKind kind;
    bool realtime;
    std::string sender;
    std::optional<std::string> topic;
    size_t payload_pos;
    std::string payload;
  } cases[] = {
      {"\x01\x07\x00\x00\x00\x00"
       "a\0t/x\0p"s,
       FrameKind::Publish, false, "a", "t/x", 6, "p"},
      {"\x12\x03\x00\x00\x00\x00"
       "a\0\0"s,
       FrameKind::Message, false, "a", std::nullopt, 2, "\0"s},
      {"\x13\x05\x00\x00\x00\x07"
       "ab\0\0c"s,
       FrameKind::Broadcast, true, "ab", std::nullopt, 3, "\0c"s},
      {"\x01\x04\x00\x00\x00\x01"
       "\0\0p\0"s,
       FrameKind::Publish, true, "", "", 2, "p\0"s},
  };
  for (const auto& c : cases) {
    auto s = parse_server_frame(span_of(c.wire));
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->event, ServerEvent::Data);
    EXPECT_EQ(s->consumed, c.wire.size());
    const FrameView& v = s->frame;
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.realtime, c.realtime);
    EXPECT_EQ(v.sender, c.sender);
    EXPECT_EQ(v.topic, c.topic);
    EXPECT_EQ(v.payload_pos, c.payload_pos);
    EXPECT_EQ(str(v.payload()), c.payload);

    // The shared record reads the same through its own copy of the block.
    const FramePtr f = Frame::copy_of(v);
    EXPECT_EQ(f->kind(), c.kind);
    EXPECT_EQ(f->realtime(), c.realtime);
    EXPECT_EQ(f->sender(), c.sender);
    EXPECT_EQ(f->topic(), c.topic);
    EXPECT_EQ(f->payload_pos(), c.payload_pos);
    EXPECT_EQ(str(f->payload()), c.payload);
    // Skipping the 6 header bytes leaves the whole data block, which the record keeps with sender
    // and topic included.
    EXPECT_EQ(str(f->data()), c.wire.substr(6));
  }
}

TEST(ServerFrames, BrokenDataFramesAreRefused) {
  // Length 0 is broken because even an empty sender needs its NUL. Here the UTF-8 index counts
  // from the start of the piece, so the stray byte that opens the topic is at 0.
  struct Case {
    std::string wire;
    const char* msg;
  } cases[] = {
      {"\x12\x00\x00\x00\x00\x00"s, "broken frame"},
      {"\x12\x03\x00\x00\x00\x00"
       "abc"s,
       "broken frame"},
      {"\x01\x03\x00\x00\x00\x00"
       "a\0t"s,
       "broken frame"},
      // The UTF-8 check of a piece comes before the check for its NUL.
      {"\x12\x02\x00\x00\x00\x00"
       "a\xff"s,
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x01\x03\x00\x00\x00\x00"
       "a\0\xc3"s,
       "incomplete utf-8 byte sequence from index 0"},
      {"\x02\x00\x00\x00\x00\x00"s, "Invalid frame type: 2"},
      {"\xff\x00\x00\x00\x00\x00"s, "Invalid frame type: ff"},
  };
  for (const auto& c : cases) {
    auto s = parse_server_frame(span_of(c.wire));
    ASSERT_FALSE(s) << c.msg;
    EXPECT_EQ(s.error(), BusError(BusErrorKind::Data, c.msg));
  }
  // Building a record from an owned block applies the same rule: without the NUL that ends the
  // sender it is refused.
  EXPECT_EQ(Frame::from_block(FrameKind::Message, {'a'}, false).error(),
            BusError(BusErrorKind::Data, "broken frame"));
}

TEST(ServerFrames, NopAndAcknowledgeHaveNoDataWhateverTheLength) {
  // Three frames in a row. The Nop carries 9 where a data frame has its length, and the
  // acknowledgement carries its op id there, 0x2a or 42. Taking either for a length would swallow
  // the frames behind it.
  const std::string wire = "\x00\x09\x00\x00\x00\x00"s + "\xfe\x2a\x00\x00\x00\x77"s +
                           "\x12\x02\x00\x00\x00\x00"
                           "a\0"s;
  auto nop = parse_server_frame(span_of(wire));
  ASSERT_TRUE(nop);
  EXPECT_EQ(nop->event, ServerEvent::Nop);
  EXPECT_EQ(nop->consumed, 6u);
  auto ack = parse_server_frame(span_of(wire).subspan(6));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->event, ServerEvent::Ack);
  EXPECT_EQ(ack->consumed, 6u);
  EXPECT_EQ(ack->op_id, 42u);
  // The last header byte of an acknowledgement is the result, and 0x77 decodes to NotDelivered.
  EXPECT_EQ(decode_result(ack->result).error(), BusError(BusErrorKind::NotDelivered));
  auto msg = parse_server_frame(span_of(wire).subspan(12));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->event, ServerEvent::Data);
  EXPECT_EQ(msg->frame.sender, "a");
}

TEST(ServerFrames, IncompleteInputSaysWhatIsMissing) {
  // Until the header is whole, missing counts only up to its end, since the length is not known
  // yet: 3 of 6 bytes leave 3. After that it counts data, so 5 declared and 2 present leave 3, and
  // in_data turns true.
  struct Case {
    std::string wire;
    size_t missing;
    bool in_data;
  } cases[] = {
      {"", 6, false},
      {"\x12\x05\x00"s, 3, false},
      {"\xfe\x01\x00\x00"s, 2, false},
      {"\x12\x05\x00\x00\x00\x00"
       "a\0"s,
       3, true},
      // A broken broker declaring 4 GiB: nothing is allocated, the reader learns the count.
      {"\x12\xff\xff\xff\xff\x00"s, 0xFFFFFFFF, true},
  };
  for (const auto& c : cases) {
    auto s = parse_server_frame(span_of(c.wire));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->event, ServerEvent::NeedMore);
    // Nothing is consumed, so the caller keeps these bytes and parses again from the same start
    // once more have arrived.
    EXPECT_EQ(s->consumed, 0u);
    EXPECT_EQ(s->missing, c.missing);
    EXPECT_EQ(s->in_data, c.in_data);
  }
  // The temporary string dies with this statement, so only numbers and flags of the result may be
  // read below.
  auto client = parse_client_frame(span_of("\x01\x00\x00\x00\x12\xff\xff\xff\xff"s));
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->complete);
  EXPECT_EQ(client->missing, 0xFFFFFFFFu);
  EXPECT_TRUE(client->in_data);
  EXPECT_EQ(parse_client_frame(span_of("\x01\x00"s))->missing, 7u);
}

TEST(ServerFrames, BrokerSideWritesWhatTheClientReads) {
  EXPECT_EQ(str(ack_frame(0x01020304, 0x01)), "\xfe\x04\x03\x02\x01\x01"s);
  EXPECT_EQ(NOP_FRAME, ServerHeader{});

  std::vector<uint8_t> head;
  // The length 0x10 is 5 for core and its NUL, 9 for the topic and its NUL, and 2 for the payload
  // yet to follow.
  ASSERT_TRUE(encode_delivery_head(head, FrameKind::Publish, "core", "ST/LOC/x", true, 2));
  EXPECT_EQ(str(head),
            "\x01\x10\x00\x00\x00\x01"
            "core\0ST/LOC/x\0"s);
  // A Broadcast has no place for a topic, so the argument is dropped and the length is 5 plus 2.
  ASSERT_TRUE(encode_delivery_head(head, FrameKind::Broadcast, "core", "ignored", false, 2));
  EXPECT_EQ(str(head),
            "\x13\x07\x00\x00\x00\x00"
            "core\0"s);
  ASSERT_TRUE(encode_delivery_head(head, FrameKind::Message, "svc", "", false, 3));
  const std::string wire = str(head) + "\x11\x01\x00"s;
  auto s = parse_server_frame(span_of(wire));
  ASSERT_TRUE(s && s->event == ServerEvent::Data);
  EXPECT_EQ(s->frame.sender, "svc");
  EXPECT_EQ(str(s->frame.payload()), "\x11\x01\x00"s);
}

// Frames fed one byte at a time through the read buffer come out as from one whole read.
TEST(ServerFrames, ByteByByteArrivalGivesTheSameFrames) {
  const std::string wire = "\x00\x00\x00\x00\x00\x00"s +
                           "\x01\x07\x00\x00\x00\x00"
                           "a\0t/x\0p"s +
                           "\xfe\x05\x00\x00\x00\x01"s +
                           "\x12\x03\x00\x00\x00\x01"
                           "b\0q"s;
  // A chunk of 4 is smaller than one header, so the buffer must grow and move half-received frames
  // while parsing goes on.
  ReadBuffer rb(4);
  std::vector<std::string> events;
  size_t fed = 0;
  while (fed < wire.size()) {
    auto room = rb.prepare(1);
    room[0] = static_cast<uint8_t>(wire[fed++]);
    rb.commit(1);
    // Parsing repeats until NeedMore, as after a larger read. Here a byte completes at most one
    // frame, and the next pass meets an empty buffer.
    for (;;) {
      auto s = parse_server_frame(rb.data());
      ASSERT_TRUE(s);
      if (s->event == ServerEvent::NeedMore) break;
      if (s->event == ServerEvent::Nop) events.push_back("nop");
      if (s->event == ServerEvent::Ack) events.push_back(fmt::format("ack {}", s->op_id));
      if (s->event == ServerEvent::Data) {
        events.push_back(fmt::format("{}|{}|{}", s->frame.sender, s->frame.topic.value_or("-"),
                                     str(s->frame.payload())));
      }
      // Consuming comes last, because it may reuse or replace the storage that the parsed frame
      // points into.
      rb.consume(s->consumed);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"nop", "a|t/x|p", "ack 5", "b|-|q"}));
  EXPECT_TRUE(rb.data().empty());
}

}  // namespace
}  // namespace corvel
