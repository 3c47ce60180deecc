/*
 * Checks RPC parsing and header encoding against literal bytes. The parsing tests wrap a payload
 * in a Message frame through message() and pass it to RpcEvent::parse, then compare the accessors
 * or the exact error. Others follow frame ownership with weak pointers, and the last test feeds
 * encoded headers back into the parser, so both directions must agree on the layout.
 */
#include "corvel/rpc_event.h"

#include <gtest/gtest.h>

#include <string>

namespace corvel {
namespace {

using namespace std::string_literals;

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A Message frame from "svc" carrying `payload`.
FramePtr message(const std::string& payload) {
  // The s suffix keeps the NUL that separates the sender from the payload; a plain literal would
  // end at it when converted to a string.
  const std::string block = "svc\0"s + payload;
  return *Frame::from_block(FrameKind::Message, {block.begin(), block.end()}, false);
}

TEST(RpcEvent, ParsesEveryKind) {
  // Payloads with a NUL need the s suffix to keep their full length. The literal before "data" is
  // split because a hex escape takes in every hex digit after it, and "d" and "a" are such digits.
  // In the last row, f7 82 reads as 0x82f7, or 33527, which as a signed 16-bit value is -32009.
  struct Case {
    std::string payload;
    RpcEventKind kind;
    size_t body_offset;
    uint32_t id;
    std::string method;
    int16_t code;
    std::string body;
  } cases[] = {
      {"\x00"s, RpcEventKind::Notification, 1, 0, "", 0, ""},
      {"\x00"
       "data\0x"s,
       RpcEventKind::Notification, 1, 0, "", 0, "data\0x"s},
      {"\x01\x05\x00\x00\x00\x00"s, RpcEventKind::Request, 6, 5, "", 0, ""},
      {"\x01\x01\x00\x00\x00test\x00"s, RpcEventKind::Request, 10, 1, "test", 0, ""},
      {"\x01\x01\x00\x00\x00test\x00p\x00q\x00"s, RpcEventKind::Request, 10, 1, "test", 0,
       "p\0q\0"s},
      {"\x01\xff\xff\xff\xff\x00\x00"s, RpcEventKind::Request, 6, 0xFFFFFFFF, "", 0, "\0"s},
      {"\x11\x07\x00\x00\x00"s, RpcEventKind::Reply, 5, 7, "", 0, ""},
      {"\x11\x07\x00\x00\x00\x81\x00"s, RpcEventKind::Reply, 5, 7, "", 0, "\x81\x00"s},
      {"\x12\x07\x00\x00\x00\x88\x82"s, RpcEventKind::ErrorReply, 7, 7, "", -32120, ""},
      {"\x12\x02\x00\x00\x00\xf7\x82oops"s, RpcEventKind::ErrorReply, 7, 2, "", -32009, "oops"},
  };
  for (const auto& c : cases) {
    auto ev = RpcEvent::parse(message(c.payload));
    // Stops the test here on failure, since the lines below dereference ev.
    ASSERT_TRUE(ev) << ev.error().display();
    EXPECT_EQ(ev->kind(), c.kind);
    EXPECT_EQ(ev->body_offset(), c.body_offset);
    EXPECT_EQ(ev->id(), c.id);
    EXPECT_EQ(str(ev->method()), c.method);
    EXPECT_EQ(ev->code(), c.code);
    EXPECT_EQ(str(ev->payload()), c.body);
    EXPECT_EQ(ev->sender(), "svc");
  }
}

TEST(RpcEvent, RefusesMalformedPayloads) {
  // The reply and error reply rows are one byte below their minimum of 5 and 7. The first request
  // row has the minimum 6 bytes but no NUL, so it gets past the length check and fails in the
  // search. The 0xff row is long enough for any kind, so only its code can be the reason for
  // refusal.
  struct Case {
    std::string payload;
    const char* msg;
  } cases[] = {
      {"", "Empty RPC frame"},
      {"\x01\x05\x00\x00\x00"
       "a"s,
       "No RPC params block"},
      {"\x01\x01\x00\x00"s, "Invalid RPC frame"},  // length is checked before the NUL
      {"\x01"s, "Invalid RPC frame"},
      {"\x11\x01\x00\x00"s, "Invalid RPC frame"},
      {"\x12\x01\x00\x00\x00\x01"s, "Invalid RPC frame"},
      {"\x02"s, "Unsupported RPC frame code 2"},
      {"\xff\x00\x00\x00\x00\x00\x00"s, "Unsupported RPC frame code 255"},
      {"\x10"s, "Unsupported RPC frame code 16"},
  };
  for (const auto& c : cases) {
    auto ev = RpcEvent::parse(message(c.payload));
    ASSERT_FALSE(ev) << c.msg;
    EXPECT_EQ(ev.error(), BusError(BusErrorKind::Data, c.msg));
  }
  EXPECT_EQ(RpcEvent::parse(message("")).error().display(), "Data Error: Empty RPC frame");
}

TEST(RpcEvent, ParseKeepsTheFrameAndReleasesItOnError) {
  FramePtr f = message("\x11\x01\x00\x00\x00"s);
  // A weak pointer adds no owner, so once f is moved away, expired() tells whether the event still
  // holds the frame.
  std::weak_ptr<const Frame> watch = f;
  auto ev = RpcEvent::parse(std::move(f));
  ASSERT_TRUE(ev);
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(ev->payload().data(), ev->frame()->payload().data() + 5);  // a view, not a copy

  FramePtr bad = message("\x09"s);
  std::weak_ptr<const Frame> bad_watch = bad;
  // The move gives up the test's only share, so a failed parse must leave the frame without an
  // owner.
  EXPECT_FALSE(RpcEvent::parse(std::move(bad)));
  EXPECT_TRUE(bad_watch.expired());
}

TEST(RpcEvent, KindTexts) {
  // Formatting goes through the fmt::formatter specialization, which calls rpc_event_kind_text, so
  // both are covered.
  EXPECT_EQ(fmt::format("{}", RpcEventKind::Notification), "notifcation");
  EXPECT_EQ(fmt::format("{}", RpcEventKind::Request), "request");
  EXPECT_EQ(fmt::format("{}", RpcEventKind::Reply), "reply");
  EXPECT_EQ(fmt::format("{}", RpcEventKind::ErrorReply), "error reply");
}

TEST(RpcEvent, ErrorReplyBecomesTheCallersRpcError) {
  auto empty = RpcEvent::parse(message("\x12\x03\x00\x00\x00\xf7\x82"s));
  ASSERT_TRUE(empty);
  // With no bytes after the code, the data is an empty vector, not an absent value.
  EXPECT_EQ(empty->to_rpc_error(), (RpcError{-32009, std::vector<uint8_t>{}}));
  auto with_data = RpcEvent::parse(message("\x12\x03\x00\x00\x00\xf7\x82no"s));
  EXPECT_EQ(with_data->to_rpc_error(), (RpcError{-32009, std::vector<uint8_t>{'n', 'o'}}));
}

TEST(RpcEvent, MethodThatIsNotUtf8IsABusDataError) {
  auto ev = RpcEvent::parse(message("\x01\x01\x00\x00\x00\xff\x00"s));
  // Parsing succeeds because it looks only for the NUL; the byte 0xff, which never occurs in
  // UTF-8, is noticed first by method_text.
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->method_text().error(),
            BusError(BusErrorKind::Data, "invalid utf-8 sequence of 1 bytes from index 0"));
  // This is the free function that converts a BusError, not the member of RpcEvent; its result
  // carries no data at all.
  EXPECT_EQ(to_rpc_error(ev->method_text().error()), (RpcError{-32114, std::nullopt}));
  auto ok = RpcEvent::parse(message("\x01\x01\x00\x00\x00mailbox.list\x00"s));
  EXPECT_EQ(ok->method_text(), "mailbox.list");
}

TEST(RpcHeaders, BytesAndRoundTrip) {
  std::vector<uint8_t> req;
  ASSERT_TRUE(encode_request_header(req, 1, "test"));
  EXPECT_EQ(str(req), "\x01\x01\x00\x00\x00test\x00"s);
  // Reusing req shows that the earlier header is cleared, and the four distinct id bytes show that
  // the lowest one goes first.
  ASSERT_TRUE(encode_request_header(req, 0x0A0B0C0D, ""));
  EXPECT_EQ(str(req), "\x01\x0d\x0c\x0b\x0a\x00"s);
  EXPECT_EQ(encode_request_header(req, 1, "a\0b"s).error(),
            BusError(BusErrorKind::Data, "method \"a\\0b\" contains a NUL byte"));
  EXPECT_EQ(str(reply_header(7)), "\x11\x07\x00\x00\x00"s);
  EXPECT_EQ(str(error_reply_header(7, -32120)), "\x12\x07\x00\x00\x00\x88\x82"s);
  EXPECT_EQ(str(RPC_NOTIFICATION_HEADER), "\x00"s);

  ASSERT_TRUE(encode_request_header(req, 42, "var.get"));
  // The header is 7 + 6 = 13 bytes long, so the body appended here starts at offset 13.
  auto ev = RpcEvent::parse(message(str(req) + "\x81\xa1i\x01"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->id(), 42u);
  EXPECT_EQ(ev->method_text(), "var.get");
  EXPECT_EQ(str(ev->payload()), "\x81\xa1i\x01");
  auto err = RpcEvent::parse(message(str(error_reply_header(42, -32601)) + "no such method"));
  EXPECT_EQ(err->code(), -32601);
  EXPECT_EQ(str(err->payload()), "no such method");
}

}  // namespace
}  // namespace corvel
