/*
 * Pins down the exact bytes and texts the bus client's conversions give, in both directions: JSON
 * or hex arguments into MessagePack and start frames, and values, payloads, RPC errors and service
 * descriptions into printable lines. Several tests walk a table of input and expected output, so a
 * new case there is usually one more row. The start frame tests go further and read the built
 * frame back with the SDK's own reader. The tests share no mutable state and can run in any order.
 */
#include "testing/bus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "orn-common/record_test_util.h"
#include "orn-common/value_json.h"
#include "orn-sdk/initial.h"

namespace orn::bus_cli {
namespace {

// Builds valid JSON of exactly `depth` array levels: 2 gives "[[]]". A depth of 0 gives an empty
// text, which is not JSON.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BusText, JsonBecomesTheMessagePackOfItsValue) {
  struct Row {
    std::string json;
    Bytes msgpack;
  };
  // In the first row 0x81 is a map of one pair, 0xa1 a string of one byte and 0x01 the number
  // itself. 0.5 is 0xcb followed by its eight double bytes, high byte first.
  const Row rows[] = {
      {R"({"a":1})", {0x81, 0xa1, 'a', 0x01}},
      {R"([-1,null,true,"x"])", {0x94, 0xff, 0xc0, 0xc3, 0xa1, 'x'}},
      {"0.5", {0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}},
      {R"({"b":[],"a":{}})", {0x82, 0xa1, 'a', 0x80, 0xa1, 'b', 0x90}},  // keys in value order
  };
  for (const auto& r : rows) {
    auto got = msgpack_from_json(r.json);
    ASSERT_TRUE(got) << r.json << ": " << got.error().display();
    EXPECT_EQ(*got, r.msgpack) << r.json;
  }
}

TEST(BusText, UnusableJsonIsAnErrorNeverACrash) {
  struct Row {
    std::string json;
    std::string part;  // of the message
  };
  // The row of 100,000 opening braces is also bad syntax from its second character, yet the depth
  // message is expected, so the nesting limit has to be reported ahead of the parse error. The
  // million levels would show a recursion that runs before the limit is checked.
  const Row rows[] = {
      {"", "parse error"},
      {"{\"a\":", "parse error"},
      {"[1,]", "parse error"},
      {"\"\xff\"", "parse error"},  // not UTF-8
      {nested(kMaxJsonDepth + 1), "nested deeper than 1000 levels"},
      {nested(1'000'000), "nested deeper than 1000 levels"},
      {std::string(100'000, '{'), "nested deeper than 1000 levels"},
  };
  for (const auto& r : rows) {
    auto got = msgpack_from_json(r.json);
    // Cut to 40 characters so that a failure on the huge rows stays readable.
    ASSERT_FALSE(got) << r.json.substr(0, 40);
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(got.error().display().find(r.part), std::string::npos) << got.error().display();
  }
  // The limit itself is accepted, and brackets inside strings are text.
  EXPECT_TRUE(msgpack_from_json(nested(kMaxJsonDepth)));
  // The real depth here is 1. The escaped quote does not end the string, so the bracket after it
  // must not count as a level either.
  EXPECT_TRUE(msgpack_from_json("[\"" + std::string(5000, '[') + "\\\"[\"]"));
}

TEST(BusText, ValuesPrintAsCompactJson) {
  struct Row {
    Value v;
    std::string json;
  };
  // 0.1f must print in its own precision, since widened to a double it would show extra digits.
  // The map given as b, a is expected as a, b. A key that is a list becomes its JSON text, whose
  // quotes are then escaped inside the object key.
  const Row rows[] = {
      {Value::u8(5), "5"},
      {Value::u64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value::i64(-3), "-3"},
      {Value::f32(0.1f), "0.1"},
      {Value::f64(1), "1.0"},
      {Value::f64(std::nan("")), "null"},
      {Value::f64(-INFINITY), "null"},
      {Value::boolean(true), "true"},
      {Value::character(U'é'), "\"é\""},
      {Value::character(U'😀'), "\"😀\""},
      {Value::string("a\"b\n"), R"("a\"b\n")"},
      {Value::unit(), "null"},
      {Value::none(), "null"},
      {Value::some(Value::u8(1)), "1"},
      {Value::newtype(Value::string("x")), "\"x\""},
      {Value::bytes(Bytes{1, 255}), "[1,255]"},
      {Value::seq({Value::u8(1), Value::seq({})}), "[1,[]]"},
      {Value::map({{Value::string("b"), Value::u8(2)}, {Value::string("a"), Value::u8(1)}}),
       R"({"a":1,"b":2})"},
      {Value::map(
           {{Value::u8(1), Value::string("x")}, {Value::seq({Value::string("k")}), Value::unit()}}),
       R"({"1":"x","[\"k\"]":null})"},
  };
  for (const auto& r : rows) EXPECT_EQ(value_to_json(r.v), r.json) << r.v.debug();
}

TEST(BusText, PayloadsPrintAsJsonOrHex) {
  struct Row {
    Bytes payload;
    std::string text;
  };
  // 0x92 announces an array of two, but only one element follows, so it is no complete item; nor
  // can 0x92 start a UTF-8 character, which leaves hex.
  const Row rows[] = {
      {{}, ""},
      {{0x81, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xa5, 'r', 'e', 'a', 'd', 'y'},
       R"({"status":"ready"})"},
      {{0xc0}, "null"},
      // A fixint with bytes after it is no single item: text, such as a log line.
      {{'a', 'b', 'c'}, R"("abc")"},
      {{'a', '\t', 0xc3, 0xa9, '"', '\n'}, R"("a\té\"\n")"},
      {{0x92, 0x01}, "0x9201"},                // cut short
      {{0xc1}, "0xc1"},                        // never a marker
      {{'a', 'b', 0x01}, "0x616201"},          // a control character
      {{'a', 'b', 0x7f}, "0x61627f"},          // DEL
      {{'a', 'b', 0xc3, 0x28}, "0x6162c328"},  // not UTF-8
  };
  for (const auto& r : rows) EXPECT_EQ(payload_text(r.payload), r.text);
}

TEST(BusText, ArgumentsAreJsonOrHexBytes) {
  struct Row {
    std::string text;
    std::optional<Bytes> payload;  // none: refused
  };
  // 0xc4 marks a bin and 0x02 its length, followed by two bytes in mixed-case hex. A bare "0x" is
  // an accepted, empty payload, unlike the nullopt rows, which are refused.
  const Row rows[] = {
      {"0xc4021aFF", Bytes{0xc4, 0x02, 0x1a, 0xff}},  // a bin, which JSON cannot give
      {"0x", Bytes{}},
      {"[1]", Bytes{0x91, 0x01}},
      {"0xc4f", std::nullopt},  // an odd digit
      {"0xzz", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = payload_from_argument(r.text);
    EXPECT_EQ(got.has_value(), r.payload.has_value()) << r.text;
    // Both sides are checked before either is dereferenced, as the EXPECT above does not stop the
    // test on a mismatch.
    if (got && r.payload) {
      EXPECT_EQ(*got, *r.payload) << r.text;
    }
  }
}

TEST(BusText, KeysWithinKeysFallBackToHexInsteadOfDoublingWithEveryLevel) {
  // Sixty maps, each the key of the one before: each level escapes the text of the level below.
  Bytes payload(60, 0x81);
  // The 60 maps need 61 nils: one as the innermost key and one value for each map. The payload is
  // therefore one complete item of 121 bytes, and only the key budget of 64 * 121 = 7744 bytes
  // keeps it from printing as JSON.
  payload.insert(payload.end(), 61, 0xc0);
  std::string hex = "0x";
  for (int i = 0; i < 60; ++i) hex += "81";
  for (int i = 0; i < 61; ++i) hex += "c0";
  EXPECT_EQ(payload_text(payload), hex);
  // A few levels still read as JSON.
  EXPECT_EQ(payload_text(Bytes{0x81, 0x81, 0x01, 0x02, 0x03}), R"({"{\"1\":2}":3})");
}

TEST(BusText, RpcErrorsShowCodeKindAndData) {
  // The data as text and a flag, the error made in the loop: an array of optional vectors makes
  // GCC 12 warn about their destruction.
  struct Row {
    int16_t code;
    // Tells absent data from data that is present but empty; both must print without a colon.
    bool with_data;
    std::string_view data;
    std::string text;
  };
  // The explicit length 2 keeps the zero byte, at which a plain literal would end the view.
  const Row rows[] = {
      {-32009, true, "bad", "RPC error -32009 (InvalidData): bad"},
      {-32601, false, {}, "RPC error -32601 (MethodNotFound)"},
      {-32005, true, {}, "RPC error -32005 (NotReady)"},
      {-32255, false, {}, "RPC error -32255"},
      {-5, true, std::string_view("\xff\x00", 2), "RPC error -5: 0xff00"},
  };
  for (const auto& r : rows) {
    RpcError e{r.code, std::nullopt};
    if (r.with_data) e.data = Bytes(r.data.begin(), r.data.end());
    EXPECT_EQ(rpc_error_text(e), r.text);
  }
}

// What a service's description says a method takes, for a parameter error without a text.
TEST(BusText, AMethodsParametersAreReadFromTheServicesDescription) {
  using rectest::mp;
  // As a service writes its description: author, version, description and the methods, each with
  // its (empty) description and its parameters.
  // clang-format off
  const Bytes described = mp().map(4)
                              .s("author").s("Kestrane").s("version").s("4.1.0")
                              .s("description").s("a service").s("methods").map(3)
                              .s("client.start").map(2).s("description").s("").s("params").map(1)
                              .s("i").map(1).s("required").t(true)
                              .s("client.self_repair").map(2).s("description").s("").s("params")
                              .map(2).s("range").map(1).s("required").t(false)
                              .s("i").map(1).s("required").t(true)
                              .s("status").map(2).s("description").s("").s("params").map(0)
                              .b;
  // clang-format on
  EXPECT_EQ(method_params_text(described, "client.start"), "client.start takes i (required)");
  // The description lists range before i, but the text is expected with i first.
  EXPECT_EQ(method_params_text(described, "client.self_repair"),
            "client.self_repair takes i (required), range (optional)");
  // An empty parameter map still counts as a listed method, so it gets a text and not nullopt.
  EXPECT_EQ(method_params_text(described, "status"), "status takes no parameters");
  EXPECT_EQ(method_params_text(described, "nothing"), std::nullopt);
  // 0xc1 is never a valid MessagePack marker; an unreadable description gives nothing, just like
  // an unlisted method.
  EXPECT_EQ(method_params_text(Bytes{0xc1}, "status"), std::nullopt);
}

// Has to stay complete enough to be read back as an initial payload, and the test below compares
// several of its fields by value.
constexpr std::string_view kInitial = R"({
  "version": 4, "system_name": "plant1", "id": "orn.vantle.demo", "command": "orn-vantle",
  "data_path": "/tmp/demo", "timeout": {"default": 5}, "fail_mode": false,
  "core": {"build": 1, "version": "4.0.1", "oapi_verion": 1, "path": "/tmp/demo",
           "log_level": 20, "active": true},
  "bus": {"path": "/tmp/demo/bus.sock"}, "config": {"standalone": {}}})";

TEST(BusText, StartFrameCarriesTheInitialPayload) {
  auto frame = start_frame_from_json(kInitial);
  ASSERT_TRUE(frame) << frame.error().display();
  // Guards the header reads and the subtraction below: one type byte, four length bytes and at
  // least one byte of payload.
  ASSERT_GT(frame->size(), 5u);
  EXPECT_EQ((*frame)[0], 0x01);
  // Low byte first: a payload of 300 bytes has the length bytes 0x2c 0x01 0x00 0x00, which is 44 +
  // 256.
  const uint32_t len = (*frame)[1] | (*frame)[2] << 8 | (*frame)[3] << 16 | (*frame)[4] << 24;
  ASSERT_EQ(len, frame->size() - 5);
  const std::span<const uint8_t> payload(frame->data() + 5, len);
  auto initial = Initial::deserialize(payload, kInitialDepthBudget, kInitialRulesVantle);
  ASSERT_TRUE(initial) << initial.error().display();
  EXPECT_EQ(initial->id, "orn.vantle.demo");
  EXPECT_EQ(initial->bus.path, "/tmp/demo/bus.sock");
  // The JSON gives the integer 5, which the reader must accept for a floating-point field.
  EXPECT_EQ(initial->timeout.default_, 5.0);
  ASSERT_TRUE(initial->config);
  EXPECT_EQ(value_to_json(*initial->config), R"({"standalone":{}})");
}

TEST(BusText, StartFrameRefusesWhatTheServiceWouldNotRead) {
  // An array is read by position: 4 is taken as the version, then 2 lands on the system name,
  // which must be a string. The last row fails earlier, as JSON.
  const std::pair<std::string, std::string> rows[] = {
      {R"({"version": 4})", "not an initial payload: missing field `system_name`"},
      {R"([4, 2])", "not an initial payload: invalid type: integer `2`, expected a string"},
      {"{", "parse error"},
  };
  for (const auto& [json, part] : rows) {
    auto frame = start_frame_from_json(json);
    ASSERT_FALSE(frame) << json;
    EXPECT_NE(frame.error().display().find(part), std::string::npos) << frame.error().display();
  }
}

}  // namespace
}  // namespace orn::bus_cli
