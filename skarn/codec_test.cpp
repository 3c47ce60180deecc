// The pure parts of the skarn client: errors, wire formats, the field splitter, the settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orn-common/time_value.h"
#include "skarn/config.h"
#include "skarn/error.h"
#include "skarn/frame.h"

namespace skarn {
namespace {

using namespace std::chrono_literals;

// A view of a string literal ends at its first zero, so the tables below spell bodies with
// embedded zeros as byte lists instead.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Folds success and failure into one string, so a single expected text checks both the kind and
// the message.
std::string display_of(const Result<void>& r) { return r ? "ok" : r.error().display(); }

// Walks the kinds through both constructors: without a message the text stands alone with no
// colon, and with one it reads like "EOF: m".
TEST(SkarnError, EveryKindDisplaysItsTextAloneOrWithTheMessage) {
  const struct {
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {ErrorKind::AccessDenied, "Access denied"},
      {ErrorKind::InvalidData, "Invalid data"},
      {ErrorKind::Io, "I/O error"},
      {ErrorKind::Eof, "EOF"},
      {ErrorKind::Timeout, "Timeout"},
      {ErrorKind::Internal, "Internal error"},
      {ErrorKind::WillTryLater, "Will try later"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.kind).display(), c.text);
    EXPECT_EQ(Error(c.kind, "m").display(), std::string(c.text) + ": m");
  }
  EXPECT_EQ(Error::from_elapsed().display(), "Timeout: deadline has elapsed");
  EXPECT_EQ(Error::early_eof().display(), "EOF: early eof");
}

// The message comes from the system category, so the expected endings are the platform's own
// wording for EPIPE and ECONNRESET.
TEST(SkarnError, ABrokenPipeIsEofAndAResetIsAnIoError) {
  const auto pipe = Error::from_io(std::error_code(EPIPE, std::system_category()));
  EXPECT_EQ(pipe.kind, ErrorKind::Eof);
  EXPECT_EQ(pipe.display(), "EOF: Broken pipe");
  const auto reset = Error::from_io(std::error_code(ECONNRESET, std::system_category()));
  EXPECT_EQ(reset.kind, ErrorKind::Io);
  EXPECT_EQ(reset.display(), "I/O error: Connection reset by peer");
}

// The conversion drops the skarn kind, which survives only inside the text. orn's display then
// adds its own "IO error: " in front, while the message field holds the bare skarn text.
TEST(SkarnError, BecomesAnIoErrorCarryingItsDisplayText) {
  const orn::Error e = skarn_error_to_error(Error::from_elapsed());
  EXPECT_EQ(e.kind, orn::ErrorKind::IOError);
  EXPECT_EQ(e.display(), "IO error: Timeout: deadline has elapsed");
  EXPECT_EQ(skarn_error_to_error(Error(ErrorKind::Eof)).message, "EOF");
}

// A single topic is written bare, whereas a bulk list ends each topic with a zero: "a" and "bc"
// take 2 + 3 = 5 bytes. An empty list still carries its length field, holding 0.
TEST(SkarnFrame, ControlOperationsAreWrittenByteForByte) {
  const struct {
    const char* what;
    ControlOp op;
    // For a publish the length counts the payload but the head stops before it: "t", its zero and
    // "xyz" make 5, yet the expected bytes end at the zero.
    Bytes head;
  } cases[] = {
      {"nop", op::Nop{}, {0x00}},
      {"bye", op::Bye{}, {0xFF}},
      {"subscribe abc", op::Subscribe{"abc"}, {0x02, 0x03, 0, 0, 0, 'a', 'b', 'c'}},
      {"unsubscribe abc", op::Unsubscribe{"abc"}, {0x03, 0x03, 0, 0, 0, 'a', 'b', 'c'}},
      {"subscribe a, bc",
       op::SubscribeBulk{{"a", "bc"}},
       {0x02, 0x05, 0, 0, 0, 'a', 0, 'b', 'c', 0}},
      {"unsubscribe a, bc",
       op::UnsubscribeBulk{{"a", "bc"}},
       {0x03, 0x05, 0, 0, 0, 'a', 0, 'b', 'c', 0}},
      {"subscribe nothing", op::SubscribeBulk{}, {0x02, 0, 0, 0, 0}},
      {"unsubscribe nothing", op::UnsubscribeBulk{}, {0x03, 0, 0, 0, 0}},
      {"publish xyz on t", op::Publish{"t", bytes("xyz"), 0x7F}, {0x01, 0x7F, 5, 0, 0, 0, 't', 0}},
      {"publish nothing on t", op::Publish{"t", {}, 0x7F}, {0x01, 0x7F, 2, 0, 0, 0, 't', 0}},
  };
  for (const auto& c : cases) {
    Bytes head{9, 9};  // reused buffers start over
    ASSERT_TRUE(encode_control_op(c.op, head)) << c.what;
    EXPECT_EQ(head, c.head) << c.what;
  }
}

TEST(SkarnFrame, ALengthBeyondItsFieldIsRefused) {
  EXPECT_TRUE(check_frame_length(0xFFFFFFFFull, 0xFFFFFFFFull));
  // One more than the 32-bit maximum. The text must show the full 64-bit number; a length narrowed
  // too early would be 0 and pass.
  EXPECT_EQ(display_of(check_frame_length(0x100000000ull, 0xFFFFFFFFull)),
            "Invalid data: Frame too long (4294967296)");
  EXPECT_EQ(display_of(check_frame_length(1025, 1024)), "Invalid data: Frame too long (1025)");
  EXPECT_TRUE(check_frame_length(1024, 1024));
  // Without a maximum the check accepts the length as it is.
  EXPECT_TRUE(check_frame_length(0xFFFFFFFFull, std::nullopt));
}

// Just 0x01 and 0xFE have results of their own. Other codes become an I/O error with the code in
// lower-case hex, unpadded, so 0x02 prints as "2" and 0x1F as "1f".
TEST(SkarnFrame, AcknowledgementsMeanSuccessAccessDeniedOrAServerError) {
  const struct {
    uint8_t ack;
    const char* result;
  } cases[] = {
      {0x01, "ok"},
      {0xFE, "Access denied: Operation access denied"},
      {0x02, "I/O error: Server response error 2"},
      {0x05, "I/O error: Server response error 5"},
      {0x1F, "I/O error: Server response error 1f"},
      {0xE0, "I/O error: Server response error e0"},
      {0x00, "I/O error: Server response error 0"},
      {0xFF, "I/O error: Server response error ff"},
  };
  // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(display_of(decode_ack(c.ack)), c.result) << int(c.ack);
}

TEST(SkarnFrame, LoginRecordCountsUserSeparatorAndPassword) {
  Bytes out;
  ASSERT_TRUE(encode_login("u", "pw", out));
  EXPECT_EQ(out, (Bytes{4, 0, 0, 0, 'u', 0, 'p', 'w'}));
  // The buffer still holds the first record, so this also shows that encoding replaces old
  // content. With both strings empty the separator alone makes the length 1.
  ASSERT_TRUE(encode_login("", "", out));
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0, 0}));
  const Bytes record{'u', 0, 'p', 0, 'w'};
  const auto login = parse_login(record);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user, "u");
  // Only the first zero separates, so a password may contain zeros. The explicit length 3 is
  // needed because a view made from the bare literal would stop after "p".
  EXPECT_EQ(login->password, std::string_view("p\0w", 3));
  EXPECT_FALSE(parse_login(bytes("nouser")));
}

TEST(SkarnFrame, GreetingsAndByteHelpersAreLittleEndian) {
  EXPECT_EQ(greeting(CONTROL_MAGIC, false), (std::array<uint8_t, 3>{0xEE, 0xAA, 0x00}));
  EXPECT_EQ(greeting(DATA_MAGIC, true), (std::array<uint8_t, 3>{0xEE, 0xAB, 0x01}));
  Bytes b;
  // The six bytes pushed below outgrow this reserve of four, so the helpers must also work when
  // the buffer has to grow.
  b.reserve(4);
  push_u16_le(b, 0xABEE);
  push_u32_le(b, 0x01020304);
  EXPECT_EQ(b, (Bytes{0xEE, 0xAB, 4, 3, 2, 1}));
}

// Whole seconds count and the rest is cut off: 1900ms gives byte 1 and so 500ms, not 950ms. 300s
// is capped at 255, which gives 255 * 500ms = 127500ms, and a zero byte still gets the 500ms
// minimum.
TEST(SkarnFrame, TimeoutByteAndKeepAliveInterval) {
  const struct {
    std::chrono::nanoseconds timeout;
    uint8_t byte;
    std::chrono::milliseconds keepalive;
  } cases[] = {
      {5s, 5, 2500ms}, {300s, 255, 127500ms}, {1900ms, 1, 500ms},
      {2s, 2, 1000ms}, {999ms, 0, 500ms},     {0s, 0, 500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeout_byte(c.timeout), c.byte) << orn::format_duration(c.timeout);
    EXPECT_EQ(keepalive_interval(c.timeout), c.keepalive) << orn::format_duration(c.timeout);
  }
}

// A leading zero means an empty topic, and zeros after the first belong to the data. A frame with
// no zero is refused, and so is one whose topic is not UTF-8 even though its separator is present.
TEST(SkarnFrame, MessageFramesSplitAtTheFirstZero) {
  const struct {
    Bytes frame;
    const char* topic;  // nullptr: refused with `error`
    Bytes data;
    const char* error;
  } cases[] = {
      {{0x00, 0x41, 0x42}, "", {0x41, 0x42}, nullptr},
      {{0x61, 0x00}, "a", {}, nullptr},
      {{'t', 0, 'x', 0, 'y'}, "t", {'x', 0, 'y'}, nullptr},
      {{0x61, 0x62}, nullptr, {}, "Invalid data: Invalid msg frame"},
      {{}, nullptr, {}, "Invalid data: Invalid msg frame"},
      {{0xFF, 0x00, 0x01},
       nullptr,
       {},
       "Invalid data: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto r = parse_message_frame(c.frame);
    if (!c.topic) {
      // Must be an assertion that stops the test, since error() may only be read from a failed
      // result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(text(std::span<const uint8_t>(c.frame).first(*r)), c.topic);
    // The result is the topic's length and also the index of the zero, so the data starts one byte
    // later.
    EXPECT_EQ(Bytes(c.frame.begin() + *r + 1, c.frame.end()), c.data);
  }
}

// A body without zeros is one topic, a last topic lacking its zero is still delivered, and an
// empty body yields no topics.
TEST(SkarnFrame, TopicListsAreOneTopicOrZeroTerminatedTopics) {
  const struct {
    Bytes body;
    std::vector<std::string> topics;
  } cases[] = {
      {bytes("abc"), {"abc"}},
      {{'a', 0, 'b', 'c', 0}, {"a", "bc"}},
      {{}, {}},
      {{'a', 0, 'b'}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_TRUE(for_each_topic(c.body, [&](std::string_view t) { got.emplace_back(t); }));
    EXPECT_EQ(got, c.topics);
  }
  // C0 80 is an overlong encoding of zero, which UTF-8 forbids.
  EXPECT_FALSE(for_each_topic(Bytes{0xC0, 0x80}, [](std::string_view) {}));
}

TEST(SkarnFrame, MessageRecordsAreWhatTheDataStreamCarries) {
  Bytes out;
  // The length 4 covers "t", its zero and "xy", but not the type and priority bytes in front of
  // it.
  ASSERT_TRUE(encode_message_record(0x7F, "t", bytes("xy"), out));
  EXPECT_EQ(out, (Bytes{0x01, 0x7F, 4, 0, 0, 0, 't', 0, 'x', 'y'}));
}

TEST(SkarnConfig, DebugFormShowsEveryFieldButThePassword) {
  Config c;
  c.path = "/run/skarn.sock";
  c.user = "node1";
  c.password = "s3cret";
  c.timeout = 2500ms;
  c.need_data_stream = true;
  const std::string d = c.debug();
  // Comparing the whole string pins the order and spelling of the fields as well. The last number
  // is the default limit, 256 * 1024 * 1024.
  EXPECT_EQ(d,
            "Config { path: \"/run/skarn.sock\", user: \"node1\", password: ***, timeout: 2.5s, "
            "socket_wait_timeout: 5s, queue_size: 1024, tls: false, tls_ca: None, "
            "need_data_stream: true, max_frame_size: 268435456 }");
  EXPECT_EQ(d.find("s3cret"), std::string::npos);
  c.tls_ca = "PEM";
  EXPECT_NE(c.debug().find("tls_ca: Some(\"PEM\")"), std::string::npos);
}

TEST(SkarnConfig, UnixSocketPathsAndTlsServerNames) {
  // Only the ending decides: "/var/run/skarn" looks like a file path yet does not count as a
  // socket. A path without a colon comes back whole as the server name, and brackets around an
  // IPv6 address stay.
  const struct {
    const char* path;
    bool unix_socket;
    const char* server_name;
  } cases[] = {
      {"/run/skarn.sock", true, "/run/skarn.sock"},
      {"relative.socket", true, "relative.socket"},
      {"/var/run/skarn", false, "/var/run/skarn"},
      {"/tmp/x.sock.bak", false, "/tmp/x.sock.bak"},
      {"broker.example:7777", false, "broker.example"},
      {"[::1]:7777", false, "[::1]"},
      {"10.0.0.1:7777", false, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_unix_socket_path(c.path), c.unix_socket) << c.path;
    EXPECT_EQ(tls_server_name(c.path), c.server_name) << c.path;
  }
}

}  // namespace
}  // namespace skarn
