#include "wendle/frame.h"

#include <gtest/gtest.h>

#include "wendle/split_fields.h"

namespace wendle {
namespace {

using orn::Error;
using orn::ErrorKind;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

CallId counting_id() {
  CallId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i);
  return id;
}

TEST(Frame, APingFromAbWithoutOptionsIsThirtyBytes) {
  const CallId id = counting_id();
  Bytes frame;
  append_request_header(frame, Options{}, "ab");
  append_request_body(frame, id, "ping", std::nullopt);
  const Bytes want = cat({{0x01, 0x01, 0x00, 0x00, 0x00, 'a', 'b', 0x00, 0x00},
                          Bytes(id.bytes.begin(), id.bytes.end()),
                          {'p', 'i', 'n', 'g', 0x00}});
  EXPECT_EQ(frame.size(), 30u);
  EXPECT_EQ(frame, want);

  auto h = parse_request_header(frame);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sender, "ab");
  EXPECT_TRUE(h->key_id.empty());
  EXPECT_EQ(h->body_offset, 9u);
  auto b = parse_request_body(std::span(frame).subspan(9));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, id);
  EXPECT_EQ(b->method, "ping");
  EXPECT_FALSE(b->params);
}

TEST(Frame, TheOptionsByteCarriesBothCodesAndAKeyIdOnlyWithEncryption) {
  Options o;
  o.compression = 1;
  o = std::move(o).with_encryption(2, "key-7", "text");
  Bytes frame;
  append_request_header(frame, o, "n1");
  EXPECT_EQ(frame, cat({{0x01, 0x01, 0x12, 0x00, 0x00}, bytes("n1"), {0}, bytes("key-7"), {0}}));
  // Encryption code 0 drops the key id: the header names none.
  o = std::move(o).with_encryption(0, "key-7", "text");
  frame.clear();
  append_request_header(frame, o, "n1");
  EXPECT_EQ(frame, cat({{0x01, 0x01, 0x10, 0x00, 0x00}, bytes("n1"), {0, 0}}));
}

TEST(Frame, OptionsByteRules) {
  struct Case {
    uint8_t byte;
    std::optional<OptionCodes> codes;
    std::string refusal;
  };
  const Case cases[] = {
      {0x00, OptionCodes{0, 0}, ""},
      {0x12, OptionCodes{1, 2}, ""},
      {0x40, OptionCodes{0, 0}, ""},  // bits 6 and 7 are ignored
      {0xd1, OptionCodes{1, 1}, ""},
      {0x03, std::nullopt, "invaid encryption type code: 3"},
      {0x0f, std::nullopt, "invaid encryption type code: 15"},
      {0x20, std::nullopt, "invaid compression type code: 2"},
      {0x30, std::nullopt, "invaid compression type code: 3"},
      {0x33, std::nullopt, "invaid encryption type code: 3"},  // encryption is checked first
  };
  for (const auto& c : cases) {
    auto r = read_options_byte(c.byte);
    if (c.codes) {
      ASSERT_TRUE(r) << int{c.byte};
      EXPECT_EQ(*r, *c.codes) << int{c.byte};
    } else {
      ASSERT_FALSE(r) << int{c.byte};
      EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, c.refusal));
    }
  }
}

TEST(Frame, RequestHeaderRefusals) {
  struct Case {
    Bytes frame;
    std::string refusal;
  };
  const Case cases[] = {
      {{0x01, 0x01, 0x00, 0x00, 0x00}, "key id missing"},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 'a', 0x00}, "payload missing"},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 'a', 0x00, 'k'}, "payload missing"},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 'a', 0xff, 0x00, 0x00},
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {{0x01, 0x01, 0x05, 0x00, 0x00, 'a', 0x00, 0x00}, "invaid encryption type code: 5"},
  };
  for (const auto& c : cases) {
    auto r = parse_request_header(c.frame);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, c.refusal));
  }
  // Reserved bytes are never read; the packed body may hold 0x00 bytes.
  const Bytes ok = {0x01, 0x01, 0x01, 0xaa, 0xbb, 'a', 0x00, 'k', 0x00, 0x00, 'x', 0x00};
  auto h = parse_request_header(ok);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->codes, (OptionCodes{0, 1}));
  EXPECT_EQ(Bytes(h->key_id.begin(), h->key_id.end()), bytes("k"));
  EXPECT_EQ(h->body_offset, 9u);
}

TEST(Frame, SendersThatWouldWidenTheReplyTopicAreRefused) {
  const std::string_view refused[] = {"", "a/b", "node+", "#", std::string_view("a\0b", 3)};
  for (std::string_view bad : refused) {
    EXPECT_FALSE(check_sender(bad)) << bad;
  }
  for (std::string_view good : {"node1", "plant-7.local", "ÄÖ"}) EXPECT_TRUE(check_sender(good));
  EXPECT_EQ(check_sender("a/b").error().message, "invalid sender \"a/b\"");
}

TEST(Frame, RequestBodies) {
  const CallId cid = counting_id();
  const Bytes id(cid.bytes.begin(), cid.bytes.end());
  struct Case {
    Bytes body;
    std::string refusal;  // empty: accepted
    std::string method;
    std::optional<Bytes> params;
  };
  const Case cases[] = {
      {Bytes(15, 1), "RPC payload too short", "", std::nullopt},
      {id, "RPC payload too short", "", std::nullopt},
      {cat({id, bytes("ping")}), "params missing", "", std::nullopt},
      {cat({id, {0xc3, 0x28}}), "invalid utf-8 sequence of 1 bytes from index 0", "", std::nullopt},
      {cat({id, bytes("ping"), {0}}), "", "ping", std::nullopt},
      {cat({id, {0}}), "", "", std::nullopt},
      {cat({id, bytes("m"), {0, 0x92, 0x00, 0xc0}}), "", "m", Bytes{0x92, 0x00, 0xc0}},
  };
  for (const auto& c : cases) {
    auto r = parse_request_body(c.body);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << c.refusal;
      EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, c.refusal));
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->id, counting_id());
    EXPECT_EQ(r->method, c.method);
    ASSERT_EQ(r->params.has_value(), c.params.has_value());
    if (c.params) {
      EXPECT_EQ(Bytes(r->params->begin(), r->params->end()), *c.params);
    }
  }
}

TEST(Frame, FramesOnTheOwnTopic) {
  const CallId id = counting_id();
  auto reply = [&](FrameType t, size_t body) {
    auto h = reply_header(t, id);
    Bytes f(h.begin(), h.end());
    f.resize(f.size() + body, 0xc0);
    return f;
  };
  struct Case {
    Bytes frame;
    std::optional<FrameType> type;
    std::string warning;
  };
  const Case cases[] = {
      {{0x01, 0x01, 0x00, 0x00}, std::nullopt, "invalid payload received: too small"},
      {{0x02, 0x01, 0x00, 0x00, 0x00}, std::nullopt, "invalid protocol version"},
      {{0x01, 0x01, 0x00, 0x00, 0x00}, FrameType::Request, ""},
      {reply(FrameType::Reply, 0), std::nullopt, "invalid reply payload received: too small"},
      {reply(FrameType::ErrorReply, 0), std::nullopt, "invalid reply payload received: too small"},
      {reply(FrameType::Reply, 1), FrameType::Reply, ""},  // a 21-byte nil result
      {reply(FrameType::ErrorReply, 2), FrameType::ErrorReply, ""},
      {{0x01, 0x13, 0x00, 0x00, 0x00}, std::nullopt, "invalid payload type: 19"},
  };
  for (const auto& c : cases) {
    auto r = classify_frame(c.frame);
    if (!c.type) {
      ASSERT_FALSE(r) << c.warning;
      EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, c.warning));
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->type, *c.type);
    if (r->type != FrameType::Request) {
      EXPECT_EQ(r->reply_to, id);
    }
  }
  EXPECT_EQ(reply(FrameType::Reply, 0),
            cat({{0x01, 0x11, 0x00, 0x00}, Bytes(id.bytes.begin(), id.bytes.end())}));
}

TEST(Frame, ErrorBodiesBothWays) {
  const Error kept[] = {
      Error(ErrorKind::AccessDenied, "no access"),
      Error(ErrorKind::ResourceNotFound),
      Error(ErrorKind::BusClientNotRegistered, "orn.db.x"),
      Error(ErrorKind::InvalidParameter, "ümlaut"),
  };
  for (const auto& e : kept) {
    Bytes body;
    append_error_body(body, e);
    EXPECT_EQ(read_error_body(body), e) << e.display();
  }
  Bytes body;
  append_error_body(body, Error(ErrorKind::Timeout));
  EXPECT_EQ(body, (Bytes{0xf8, 0x82}));  // -32008 little-endian

  struct Case {
    Bytes body;
    Error want;
  };
  const Case read[] = {
      {{0xff, 0x8f}, Error(ErrorKind::Other)},  // 0x8FFF names no kind
      {{0xff, 0x8f, 'x'}, Error(ErrorKind::Other, "x")},
      {{0x01}, Error(ErrorKind::InvalidData, "invalid reply err payload")},
      {{}, Error(ErrorKind::InvalidData, "invalid reply err payload")},
      {{0xf8, 0x82, 'a', 0xe2, 0x82},
       Error(ErrorKind::InvalidData, "incomplete utf-8 byte sequence from index 1")},
  };
  for (const auto& c : read) EXPECT_EQ(read_error_body(c.body), c.want) << c.want.display();
}

TEST(Frame, CallIdsAreVersion4UuidsComparedAsBigEndianNumbers) {
  EXPECT_EQ(counting_id().to_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  const CallId a = CallId::generate();
  const CallId b = CallId::generate();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);       // version 4
  EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);  // RFC 4122 variant
  CallId low, high;
  low.bytes[15] = 0xff;
  high.bytes[0] = 0x01;
  EXPECT_LT(low, high);
}

TEST(Frame, ResultsAreOneMessagePackItem) {
  EXPECT_EQ(read_value(Bytes{0xc0}).value(), orn::Value());
  EXPECT_EQ(read_value(Bytes{0x92, 0x01, 0xa1, 'x'}).value(),
            orn::Value::seq({orn::Value::u8(1), orn::Value::string("x")}));
  auto bad = read_value(Bytes{0x92, 0x01});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
}

// The fields split_fields yields, "-" standing for "nothing more".
std::vector<std::string> fields(const Bytes& b, size_t n) {
  std::vector<std::string> out;
  auto s = split_fields(b, n);
  for (size_t i = 0; i < n + 2; ++i) {
    auto f = s.next();
    out.push_back(f ? text(*f) : "-");
  }
  return out;
}

TEST(SplitFields, SplitsAtZeroIntoAtMostNFieldsTheLastTakingTheRest) {
  using V = std::vector<std::string>;
  const Bytes body{'p', 'i', 'n', 'g', 0, 0x82, 0, 0x01};
  const struct {
    Bytes bytes;
    size_t n;
    V fields;
  } cases[] = {
      {body, 2, V{"ping", std::string("\x82\0\x01", 3), "-", "-"}},
      {bytes(std::string_view("ping\0", 5)), 2, V{"ping", "", "-", "-"}},
      {bytes("ping"), 2, V{"ping", "-", "-", "-"}},
      {{}, 2, V{"", "-", "-", "-"}},
      {{0, 'a', 0, 'b'}, 2, V{"", std::string("a\0b", 3), "-", "-"}},
      {{'a', 0, 0, 'b', 0, 'c'}, 3, V{"a", "", std::string("b\0c", 3), "-", "-"}},
      {{'a', 0, 'b'}, 3, V{"a", "b", "-", "-", "-"}},
      {{'a', 0, 'b'}, 1, V{std::string("a\0b", 3), "-", "-"}},
      {{'a'}, 0, V{"-", "-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.bytes, c.n), c.fields) << c.n;
}

}  // namespace
}  // namespace wendle
