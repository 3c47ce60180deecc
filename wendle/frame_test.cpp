/*
 * Pins the wire format by comparing frames with byte sequences written out by hand, and refusals
 * with their exact error kind and text. Some tests build a frame with the append functions and
 * parse it back; others feed raw bytes from a table of cases to one parser. The helpers at the top
 * turn text into bytes and join pieces, and counting_id supplies a fixed call id, so that expected
 * frames can be spelled out in full. The last test covers split_fields, which cuts a buffer at
 * 0x00 bytes.
 */
#include "wendle/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// The first byte of this id is 0x00, so a parser that searched for separators inside the 16 id
// bytes, instead of stepping over them, would cut the body in the wrong place and fail the tests.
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
  // Five fixed bytes, the sender with its 0x00 and an empty key id with its 0x00 make 9; the id
  // adds 16, and the method with its 0x00 adds 5, which gives 30.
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
  // 0x12 is compression code 1 shifted up by four bits, with encryption code 2 in the low four.
  EXPECT_EQ(frame, cat({{0x01, 0x01, 0x12, 0x00, 0x00}, bytes("n1"), {0}, bytes("key-7"), {0}}));
  // Encryption code 0 drops the key id: the header names none.
  o = std::move(o).with_encryption(0, "key-7", "text");
  // append_request_header adds to the end of its buffer, so the first header has to go before the
  // second can be compared on its own.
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
  // The encryption code is the low four bits and the compression code is bits 4 and 5. For 0xd1,
  // binary 1101 0001, the top 11 is dropped, 01 gives compression 1 and 0001 gives encryption 1.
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
  // What follows the fifth byte is split at 0x00 into sender, key id and body. With nothing there,
  // the sender is empty and no key id follows. With 'a', 0x00 the key id is present but empty, and
  // it is the body that is missing. A key id with no 0x00 after it, as in the third case, leaves
  // the body missing too.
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
  // Five fixed bytes, then 'a', 0x00, 'k', 0x00: the body begins at index 9 with a 0x00 of its
  // own, which must not be taken for another separator.
  EXPECT_EQ(h->body_offset, 9u);
}

// The key id a full incoming stream ranks a request by: encrypted requests only, read no further
// than a sender may be long.
TEST(Frame, TheKeyIdOfARequestAtAGlance) {
  auto request = [](uint8_t options, std::string_view sender, std::string_view key_id) {
    Bytes f = {0x01, 0x01, options, 0x00, 0x00};
    f.insert(f.end(), sender.begin(), sender.end());
    f.push_back(0);
    f.insert(f.end(), key_id.begin(), key_id.end());
    f.push_back(0);
    f.push_back(0x42);
    return f;
  };
  const std::string longest(MAX_SENDER_SIZE, 's');
  Bytes unended = request(0x02, "a", "k1");
  unended.resize(unended.size() - 2);  // no 0x00 after the key id
  struct Case {
    const char* what;
    Bytes frame;
    std::optional<std::string> key_id;
  };
  // An options byte with an unknown code yields no key id: 0x22 has a good encryption code, 2, but
  // compression code 2 is unknown. The sender's text is not checked beyond its length, so "\xff"
  // still yields k1 here, although parse_request_header refuses a sender that is not UTF-8.
  const Case cases[] = {
      {"AES-256", request(0x02, "a", "k1"), "k1"},
      {"AES-128 compressed", request(0x11, "a", "k1"), "k1"},
      {"an empty key id", request(0x02, "a", ""), ""},
      {"the longest sender", request(0x02, longest, "k1"), "k1"},
      {"a sender too long", request(0x02, longest + "s", "k1"), std::nullopt},
      {"a sender that is not UTF-8", request(0x02, "\xff", "k1"), "k1"},
      {"without encryption", request(0x00, "a", "k1"), std::nullopt},
      {"an encryption code unknown", request(0x03, "a", "k1"), std::nullopt},
      {"a compression code unknown", request(0x22, "a", "k1"), std::nullopt},
      {"a key id that does not end", unended, std::nullopt},
      {"a reply", cat({{0x01, 0x11, 0x02, 0x00}, Bytes(17, 0)}), std::nullopt},
      {"too small", {0x01, 0x01, 0x02, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = peek_request_key_id(c.frame);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.key_id) << c.what;
  }
}

TEST(Frame, SendersAreThoseWhoseReplyTopicEveryBrokerTakes) {
  struct Case {
    std::string sender;
    std::string refusal;  // empty: accepted
  };
  // Several cases sit on either side of a boundary: U+009F is refused and U+00A0 passes, U+FDD0 is
  // refused and U+FDCF passes. The sender with a zero byte inside is given with its length, as a
  // std::string made from the bare literal would end at that byte. The overlong senders are quoted
  // by their first 64 bytes and their full size.
  const Case cases[] = {
      {"node1", ""},
      {"plant-7.local", ""},
      {"\xc3\x84\xc3\x96", ""},              // ÄÖ
      {"a\xc2\xa0z", ""},                    // U+00A0, the first after the C1 controls
      {"\xef\xb7\x8f\xef\xb7\xb0", ""},      // U+FDCF and U+FDF0 around the noncharacters
      {"\xef\xbf\xbd\xf4\x8f\xbf\xbd", ""},  // U+FFFD, U+10FFFD
      {std::string(MAX_SENDER_SIZE, 'n'), ""},
      {"", "invalid sender \"\": it is empty"},
      {"a/b", "invalid sender \"a/b\": it holds '/'"},
      {"node+", "invalid sender \"node+\": it holds '+'"},
      {"#", "invalid sender \"#\": it holds '#'"},
      {std::string("a\0b", 3), "invalid sender \"a\\u{0}b\": it holds U+0000, a control character"},
      {"a\x01z", "invalid sender \"a\\u{1}z\": it holds U+0001, a control character"},
      {"\x1f", "invalid sender \"\\u{1f}\": it holds U+001F, a control character"},
      {"\x7f", "invalid sender \"\\u{7f}\": it holds U+007F, a control character"},
      {"\xc2\x85", "invalid sender \"\\u{85}\": it holds U+0085, a control character"},
      {"\xc2\x9f", "invalid sender \"\\u{9f}\": it holds U+009F, a control character"},
      {"\xef\xb7\x90", "invalid sender \"\\u{fdd0}\": it holds U+FDD0, a noncharacter"},
      {"\xef\xb7\xaf", "invalid sender \"\\u{fdef}\": it holds U+FDEF, a noncharacter"},
      {"\xef\xbf\xbe", "invalid sender \"\\u{fffe}\": it holds U+FFFE, a noncharacter"},
      {"\xef\xbf\xbf", "invalid sender \"\\u{ffff}\": it holds U+FFFF, a noncharacter"},
      {"\xf0\x9f\xbf\xbe", "invalid sender \"\\u{1fffe}\": it holds U+1FFFE, a noncharacter"},
      {"\xf4\x8f\xbf\xbf", "invalid sender \"\\u{10ffff}\": it holds U+10FFFF, a noncharacter"},
      {"a\xff", "invalid sender \"a\xef\xbf\xbd\": invalid utf-8 sequence of 1 bytes from index 1"},
      {std::string(MAX_SENDER_SIZE + 1, 'n'),
       "invalid sender \"" + std::string(64, 'n') +
           "\"... (256 bytes): it is 256 bytes long, over 255"},
      // The reply topic of 65 536 bytes mosquitto refuses, and one whose length wraps around.
      {std::string(65516, 'n'), "invalid sender \"" + std::string(64, 'n') +
                                    "\"... (65516 bytes): it is 65516 bytes long, over 255"},
      {std::string(65536 + 20, 'n'), "invalid sender \"" + std::string(64, 'n') +
                                         "\"... (65556 bytes): it is 65556 bytes long, over 255"},
  };
  for (const auto& c : cases) {
    auto r = check_sender(c.sender);
    const std::string seen = r ? "accepted" : r.error().display();
    // display() puts "Invalid data: " in front of the message, so the table holds the bare message
    // and the prefix is added here.
    EXPECT_EQ(seen, c.refusal.empty() ? "accepted" : "Invalid data: " + c.refusal)
        << c.sender.substr(0, 80);
  }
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
  // Sixteen bytes of id and at least one more are needed, so the id alone is too short, while the
  // id with a single 0x00 is a valid body with an empty method and no params. The method's text is
  // checked before the params are found missing, as the case with 0xc3, 0x28 has no 0x00 either.
  // Only the first 0x00 ends the method: the one inside 0x92, 0x00, 0xc0 belongs to the params.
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
    // The frame is filled with 0xc0, the MessagePack nil, and the header is then copied over its
    // front, so what is left of the fill is the body.
    Bytes f(h.size() + body, 0xc0);
    std::copy(h.begin(), h.end(), f.begin());
    return f;
  };
  struct Case {
    Bytes frame;
    std::optional<FrameType> type;
    std::string warning;
  };
  // The five-byte request passes here although parse_request_header refuses the same bytes for
  // lack of a key id. A reply header is 20 bytes, 4 fixed and 16 of id, and at least one byte must
  // follow it, so 20 bytes are too small and 21 pass. The type byte 0x13 appears as 19 because the
  // warning prints it in decimal.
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
  // At a glance, the same without the refusals' texts.
  for (const auto& c : cases) {
    auto glance = peek_frame(c.frame);
    EXPECT_EQ(glance.has_value(), c.type.has_value()) << c.warning;
    if (glance) {
      EXPECT_EQ(glance->type, *c.type);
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
  // As a 16-bit two's complement number -32008 is 0x82f8, and its low byte goes first.
  EXPECT_EQ(body, (Bytes{0xf8, 0x82}));  // -32008 little-endian

  struct Case {
    Bytes body;
    Error want;
  };
  // Two bytes of code come first and the rest is the message, so one byte or none is refused. The
  // index in the UTF-8 refusal counts from the start of the message: 0xf8, 0x82 are the code, 'a'
  // is index 0, and the cut-off sequence 0xe2, 0x82 starts at index 1.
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
  // Byte 0 carries the most weight, so 0x01 at the front outranks 0xff at the back; a comparison
  // that began with the last byte would order them the other way round.
  EXPECT_LT(low, high);
}

TEST(Frame, ResultsAreOneMessagePackItem) {
  EXPECT_EQ(read_value(Bytes{0xc0}).value(), orn::Value());
  EXPECT_EQ(read_value(Bytes{0x92, 0x01, 0xa1, 'x'}).value(),
            orn::Value::seq({orn::Value::u8(1), orn::Value::string("x")}));
  // 0x92 announces an array of two items but only 0x01 follows, so a result cut short is refused
  // instead of being read as a shorter sequence.
  auto bad = read_value(Bytes{0x92, 0x01});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
}

// The fields split_fields yields, "-" standing for "nothing more".
std::vector<std::string> fields(const Bytes& b, size_t n) {
  std::vector<std::string> out;
  auto s = split_fields(b, n);
  // Two calls more than n are made, so that each case also shows next() returning nothing once the
  // fields have run out.
  for (size_t i = 0; i < n + 2; ++i) {
    auto f = s.next();
    out.push_back(f ? text(*f) : "-");
  }
  return out;
}

TEST(SplitFields, SplitsAtZeroIntoAtMostNFieldsTheLastTakingTheRest) {
  using V = std::vector<std::string>;
  const Bytes body{'p', 'i', 'n', 'g', 0, 0x82, 0, 0x01};
  // A 0x00 at the end of the input yields one more, empty, field: "ping" with it gives two fields,
  // without it one. Empty input still gives one empty field, but n of 0 gives none even for 'a'.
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
