/*
 * Checks the conversion between raw PLC symbol bytes and `Value` in both directions, plus the
 * element widths. Most tests are tables: a case pairs an input with a hand-written expectation,
 * and one loop runs decode_value, encode_value or encode_scalar over the table. Outcomes are
 * turned into text first, so a success and a failure go through the same equality check and a row
 * may expect either. Bytes are spelled out by hand instead of being produced by the opposite
 * conversion, so an error made alike in both directions would still show. The tests share no state
 * and can run in any order.
 */
#include "svc/kessop/src/ads_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace kessop {
namespace {

using orn::Value;
using Bytes = std::vector<uint8_t>;

// Absent array_count makes the symbol a non-array. The default size of 1048576 bytes keeps
// encode_value's size limit out of the way, so a test of that limit has to pass its own size.
SymbolInfo scalar(int32_t type_id, uint32_t size = 1 << 20) {
  return SymbolInfo{std::nullopt, std::nullopt, type_id, size};
}

// Leaving string_len out gives a string array of unknown element size, which decode_value must
// refuse. The fields are filled by position, so their order in SymbolInfo matters here.
SymbolInfo array(int32_t type_id, uint32_t count, std::optional<uint32_t> string_len = {}) {
  return SymbolInfo{count, string_len, type_id, 1 << 20};
}

// The "error " prefix marks failures. Comparisons through this text are only as fine as what
// debug() and display() print.
std::string result_text(const orn::Result<Value>& r) {
  return r ? r->debug() : "error " + r.error().display();
}

Value str(const char* s) { return Value::string(s); }

TEST(AdsDecode, EveryTypeIdFromItsBytes) {
  struct Case {
    SymbolInfo info;
    Bytes data;
    orn::Result<Value> expected;
  };
  // In the WSTRING rows an odd last byte spoils the text only when it is reached: {0, 0, 0x41}
  // ends at its first unit and gives "", while {0x41, 0, 0x00} has no full terminator and gives
  // Unit. Units 0xd83d 0xde00 form one surrogate pair: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
  // the four UTF-8 bytes expected. Either half without its partner gives Unit.
  const Case cases[] = {
      {scalar(ADST_INT16), {0xfe, 0xff}, Value::i16(-2)},
      {scalar(ADST_UINT16), {0xfe, 0xff}, Value::u16(65534)},
      {scalar(ADST_INT32), {0x00, 0x00, 0x00, 0x80}, Value::i32(INT32_MIN)},
      {scalar(ADST_UINT32), {0xff, 0xff, 0xff, 0xff}, Value::u32(UINT32_MAX)},
      {scalar(ADST_REAL32), {0x00, 0x00, 0x80, 0x3f}, Value::f32(1.0f)},
      {scalar(ADST_REAL64), {0, 0, 0, 0, 0, 0, 0xf0, 0xbf}, Value::f64(-1.0)},
      {scalar(ADST_INT8), {0x80}, Value::i8(-128)},
      {scalar(ADST_UINT8), {0x80}, Value::u8(128)},
      {scalar(ADST_INT64), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, Value::i64(-1)},
      {scalar(ADST_UINT64), {1, 0, 0, 0, 0, 0, 0, 0x80}, Value::u64(0x8000000000000001ull)},
      // Bytes after the element are ignored; too few fail.
      {scalar(ADST_INT16), {0x01, 0x00, 0x99}, Value::i16(1)},
      {scalar(ADST_INT32),
       {0x01, 0x00},
       orn::fail(orn::Error::invalid_data("invalid buffer length"))},
      {scalar(ADST_REAL64), {}, orn::fail(orn::Error::invalid_data("invalid buffer length"))},
      // BIT is the byte as a number, not a Bool.
      {scalar(ADST_BIT), {0x01}, Value::u8(1)},
      {scalar(ADST_BIT), {0x07}, Value::u8(7)},
      {scalar(ADST_BIT), {}, orn::fail(orn::Error::invalid_data("invalid buffer length"))},
      {scalar(ADST_STRING), {'a', 'b', 0, 'z'}, str("ab")},
      {scalar(ADST_STRING), {'a', 'b'}, str("ab")},
      {scalar(ADST_STRING), {}, str("")},
      {scalar(ADST_STRING), {0xff, 0x00}, Value::unit()},
      {scalar(ADST_STRING), {0xc3, 0xa9, 0}, str("\xc3\xa9")},
      {scalar(ADST_WSTRING), {0x41, 0, 0x42, 0, 0, 0}, str("AB")},
      {scalar(ADST_WSTRING), {0x41, 0, 0x00, 0xd8}, Value::unit()},
      {scalar(ADST_WSTRING), {0x00, 0xdc, 0x41, 0}, Value::unit()},
      {scalar(ADST_WSTRING), {0x3d, 0xd8, 0x00, 0xde, 0, 0}, str("\xf0\x9f\x98\x80")},
      {scalar(ADST_WSTRING), {0x3d, 0xd8, 0x41, 0x00}, Value::unit()},
      {scalar(ADST_WSTRING), {0x41, 0, 0x42}, Value::unit()},
      {scalar(ADST_WSTRING), {0x41, 0, 0x00}, Value::unit()},
      {scalar(ADST_WSTRING), {0, 0, 0x41}, str("")},
      {scalar(ADST_WSTRING), {}, str("")},
      {scalar(ADST_WSTRING), {0xe9, 0x00, 0xac, 0x20}, str("\xc3\xa9\xe2\x82\xac")},
      // Unsupported type ids decode to Unit, arrays too.
      {scalar(6), {1, 2, 3, 4}, Value::unit()},
      {array(0, 2), {1, 2}, Value::unit()},
  };
  for (const Case& c : cases) {
    auto got = decode_value(c.data, c.info);
    // The type id is added to the message because the loop reports the same source position
    // whichever row fails.
    EXPECT_EQ(result_text(got), result_text(c.expected)) << "type " << c.info.type_id;
  }
}

TEST(AdsDecode, ArraysAreCutIntoElementsAndFailWhole) {
  // INT32 array read as 10 bytes: the third element holds only 2 bytes.
  Bytes ten = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0};
  auto r = decode_value(ten, array(ADST_INT32, 3));
  // An ASSERT, as error() may only be read once the result is known to hold no value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), orn::Error::invalid_data("invalid buffer length"));

  // Little-endian pairs: 01 00 is 1, and ff ff is 0xffff, which is -1 in two's complement.
  auto ints = decode_value(Bytes{1, 0, 0xff, 0xff}, array(ADST_INT16, 2));
  EXPECT_EQ(result_text(ints), result_text(Value::seq({Value::i16(1), Value::i16(-1)})));
  // A one-element array stays a list; an empty buffer is an empty list.
  EXPECT_EQ(result_text(decode_value(Bytes{5, 0}, array(ADST_INT16, 1))),
            result_text(Value::seq({Value::i16(5)})));
  // The declared count of 4 does not matter here: the number of elements follows from the buffer's
  // length. An empty buffer is an error for a scalar REAL64, but not for an array.
  EXPECT_EQ(result_text(decode_value(Bytes{}, array(ADST_REAL32, 4))), result_text(Value::seq({})));
  EXPECT_EQ(result_text(decode_value(Bytes{0, 1, 2}, array(ADST_BIT, 3))),
            result_text(Value::seq({Value::u8(0), Value::u8(1), Value::u8(2)})));

  // STRING(10) array of two: 11-byte chunks, junk after each terminator.
  Bytes strings = {'a', 'b', 0, 9, 9, 9, 9, 9, 9, 9, 9, 'c', 'd', 0, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(result_text(decode_value(strings, array(ADST_STRING, 2, 10))),
            result_text(Value::seq({str("ab"), str("cd")})));
  // A chunk that is not UTF-8 is Unit; a short last chunk is decoded as it is.
  Bytes mixed = {0xff, 0, 'x', 'y'};
  // STRING(1) elements take 2 bytes, so the chunks are ff 00 and "xy". The bad first chunk costs
  // only its own element, unlike a short number, which fails the whole array. The second has no
  // terminator and is taken to its end.
  EXPECT_EQ(result_text(decode_value(mixed, array(ADST_STRING, 2, 1))),
            result_text(Value::seq({Value::unit(), str("xy")})));
  // WSTRING(2) elements take 6 bytes.
  Bytes wide = {'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0x55, 0x55};
  // 2 * 2 + 2 = 6 bytes per element. The 0x55 0x55 lies after the second element's terminator and
  // must not reach the text.
  EXPECT_EQ(result_text(decode_value(wide, array(ADST_WSTRING, 2, 2))),
            result_text(Value::seq({str("ab"), str("c")})));
  // STRING(0) elements are one byte each; the largest declared length does not wrap the chunk.
  EXPECT_EQ(result_text(decode_value(Bytes{'a', 0}, array(ADST_STRING, 2, 0))),
            result_text(Value::seq({str("a"), str("")})));
  // The element width is 2 * 4294967295 + 2 = 8589934592, which would wrap to 0 in 32 bits and
  // leave no usable step through the buffer. The two bytes present form one short last chunk.
  EXPECT_EQ(result_text(decode_value(Bytes{'a', 0}, array(ADST_WSTRING, 1, UINT32_MAX))),
            result_text(Value::seq({str("a")})));
  // Here n + 1 is 4294967296, which also becomes 0 in 32 bits.
  EXPECT_EQ(result_text(decode_value(Bytes{'a'}, array(ADST_STRING, 1, UINT32_MAX))),
            result_text(Value::seq({str("a")})));
  // Without a declared length the element boundaries are unknown, so guessing a width is not
  // allowed.
  EXPECT_FALSE(decode_value(Bytes{'a'}, array(ADST_STRING, 1)).has_value());
}

// Each byte becomes two hex digits and a space, hence the trailing space in the expected strings.
// A successful write of no bytes is "", which stays distinct from an error.
std::string encoded_text(const orn::Result<Bytes>& r) {
  if (!r) return "error " + r.error().display();
  std::string out;
  for (uint8_t b : *r) out += fmt::format("{:02x} ", b);
  return out;
}

TEST(AdsEncode, EveryTypeIdToItsBytes) {
  const float f32_nan = std::numeric_limits<float>::quiet_NaN();
  // The final 0xff makes these bytes invalid UTF-8: STRING passes them through, WSTRING must
  // refuse them because it has to convert text. Dropping that byte with first(2) makes the WSTRING
  // case succeed.
  const uint8_t ab_ff_bytes[] = {'a', 'b', 0xff};
  const std::span<const uint8_t> ab_ff(ab_ff_bytes);
  struct Case {
    int32_t type_id;
    Value value;
    const char* expected;
  };
  // Range edges decide many rows. 40000 is above INT16's 32767; 9223372036854775808.0 is one more
  // than INT64 can hold, while its negative is exactly the minimum. Fractions are cut toward zero,
  // so -1.9 is sent as -1 (ff ff), yet -0.5 for UINT8 is refused as too small instead of becoming
  // 0. One bad element fails a whole Seq, with no bytes from the good ones before it.
  const Case cases[] = {
      {ADST_INT16, Value::i64(-2), "fe ff "},
      {ADST_INT16, Value::seq({Value::u8(1), Value::u8(2)}), "01 00 02 00 "},
      {ADST_INT16, Value::seq({}), ""},
      {ADST_INT16, Value::seq({Value::seq({Value::u8(1)}), Value::u8(2)}), "01 00 02 00 "},
      {ADST_INT16, Value::u16(40000), "error Invalid data: Value too big"},
      {ADST_INT16, Value::seq({Value::u8(1), Value::string("x")}),
       "error Invalid data: invalid digit found in string"},
      {ADST_INT32, Value::string("-1"), "ff ff ff ff "},
      {ADST_REAL32, Value::f64(1.0), "00 00 80 3f "},
      {ADST_REAL32, Value::f32(f32_nan), "00 00 c0 7f "},
      {ADST_REAL32, Value::f64(1e39), "error Invalid data: Value too big"},
      {ADST_REAL64, Value::i8(-1), "00 00 00 00 00 00 f0 bf "},
      {ADST_INT8, Value::f64(-128.0), "80 "},
      {ADST_UINT8, Value::boolean(true), "01 "},
      {ADST_UINT8, Value::f64(-0.5), "error Invalid data: Value too small"},
      {ADST_UINT16, Value::u8(7), "07 00 "},
      // A write sends the number sent or nothing: no saturation, no NaN made 0.
      {ADST_UINT32, Value::f32(5.0e9f), "error Invalid data: Value too big"},
      {ADST_UINT32, Value::f64(4294967295.0), "ff ff ff ff "},
      {ADST_INT32, Value::f32(-3.0e10f), "error Invalid data: Value too small"},
      {ADST_INT64, Value::f64(1e30), "error Invalid data: Value too big"},
      {ADST_INT64, Value::f64(9223372036854775808.0), "error Invalid data: Value too big"},
      {ADST_INT64, Value::f64(-9223372036854775808.0), "00 00 00 00 00 00 00 80 "},
      {ADST_UINT64, Value::f32(std::numeric_limits<float>::infinity()),
       "error Invalid data: Value too big"},
      {ADST_INT16, Value::f64(std::nan("")), "error Invalid data: invalid value: NaN"},
      {ADST_UINT8, Value::f32(f32_nan), "error Invalid data: invalid value: NaN"},
      {ADST_BIT, Value::f64(std::nan("")), "error Invalid data: Invalid boolean value"},
      {ADST_INT16, Value::f64(-1.9), "ff ff "},
      {ADST_UINT64, Value::u64(1), "01 00 00 00 00 00 00 00 "},
      {ADST_UINT64, Value::unit(), "error Invalid data: Invalid value"},
      {ADST_STRING, Value::string("AB"), "41 42 00 "},
      {ADST_STRING, Value::u8(5), "35 00 "},
      {ADST_STRING, Value::f64(0.5), "30 2e 35 00 "},
      {ADST_STRING, Value::string(""), "00 "},
      {ADST_STRING, Value::seq({Value::string("a"), Value::string("b")}), "61 00 62 00 "},
      {ADST_STRING, Value::bytes(ab_ff), "61 62 ff 00 "},
      {ADST_WSTRING, Value::bytes(ab_ff), "error Invalid data: text is not UTF-8"},
      {ADST_WSTRING, Value::bytes(ab_ff.first(2)), "61 00 62 00 00 00 "},
      {ADST_WSTRING, Value::string("AB"), "41 00 42 00 00 00 "},
      {ADST_WSTRING, Value::string("\xc3\xa9\xe2\x82\xac"), "e9 00 ac 20 00 00 "},
      {ADST_WSTRING, Value::string("\xf0\x9f\x98\x80"), "3d d8 00 de 00 00 "},
      {ADST_WSTRING, Value::i8(-3), "2d 00 33 00 00 00 "},
      {ADST_BIT, Value::string("TRUE"), "01 "},
      {ADST_BIT, Value::string("No"), "00 "},
      {ADST_BIT, Value::string("yes"), "01 "},
      {ADST_BIT, Value::string("0"), "00 "},
      {ADST_BIT, Value::string("on"), "error Invalid data: Invalid boolean value"},
      {ADST_BIT, Value::u8(2), "error Invalid data: Invalid boolean value"},
      {ADST_BIT, Value::i8(-1), "error Invalid data: Invalid boolean value"},
      {ADST_BIT, Value::unit(), "error Invalid data: Invalid boolean value"},
      {ADST_BIT, Value::f64(1.0), "01 "},
      {ADST_BIT, Value::boolean(true), "01 "},
      {ADST_BIT, Value::boolean(false), "00 "},
      {6, Value::u8(1), "error IO error: unable to write the value type"},
      {-1, Value::string("x"), "error IO error: unable to write the value type"},
      {34, Value::u8(1), "error IO error: unable to write the value type"},
  };
  for (const Case& c : cases) {
    // The symbol is described as a scalar even where the value is a Seq: the value decides how
    // many elements are written.
    EXPECT_EQ(encoded_text(encode_value(scalar(c.type_id), c.value)), c.expected)
        << "type " << c.type_id << " value " << c.value.debug();
  }
}

TEST(AdsEncode, NothingIsWrittenPastTheSymbol) {
  const std::string full = "error Invalid data: value does not fit the symbol: more than ";
  // STRING(3) holds three characters and the terminator.
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_STRING, 4), str("abc"))), "61 62 63 00 ");
  // Four characters and the terminator need 5 bytes. The text is refused, not shortened to fit.
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_STRING, 4), str("abcd"))), full + "4 bytes");
  // 3 * 2 + 2 = 8 bytes: the text alone would fit in 6, but the terminator counts too.
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_WSTRING, 6), str("abc"))), full + "6 bytes");
  // A list longer than the array.
  Value three = Value::seq({Value::u8(1), Value::u8(2), Value::u8(3)});
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_INT16, 6), three)), "01 00 02 00 03 00 ");
  // The same 6 bytes against 4: the first two elements would fit, but nothing is returned for
  // them.
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_INT16, 4), three)), full + "4 bytes");
  // A size of 0 is a real limit, not a sign that the size is unknown.
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_INT32, 0), Value::u8(1))), full + "0 bytes");
  // Shorter is fine: the PLC keeps the rest.
  EXPECT_EQ(encoded_text(encode_value(scalar(ADST_INT16, 6), Value::u8(1))), "01 00 ");
}

TEST(AdsEncode, ScalarIsWhatAWriteReadsBackAs) {
  struct Case {
    int32_t type_id;
    Value value;
    orn::Result<Value> expected;
  };
  // Some rows differ from encode_value on purpose. A U8 5 for STRING stays a number here, though
  // its written form is the text "5". For BIT, "7" gives 7 and "true" fails, because strings are
  // parsed as numbers, whereas encode_value accepts "true" and refuses numbers other than 0 and 1.
  // A Seq is an error instead of being flattened.
  const Case cases[] = {
      {ADST_INT16, Value::string("-5"), Value::i16(-5)},
      {ADST_INT32, Value::f64(2.9), Value::i32(2)},
      {ADST_REAL32, Value::f64(0.1), Value::f32(0.1f)},
      {ADST_REAL64, Value::u8(3), Value::f64(3.0)},
      {ADST_INT8, Value::i64(-1), Value::i8(-1)},
      {ADST_UINT8, Value::i64(-1), orn::fail(orn::Error::invalid_data("Value too small"))},
      {ADST_UINT16, Value::boolean(true), Value::u16(1)},
      {ADST_UINT32, Value::u8(9), Value::u32(9)},
      {ADST_INT64, Value::u8(9), Value::i64(9)},
      {ADST_UINT64, Value::u8(9), Value::u64(9)},
      {ADST_STRING, Value::u8(5), Value::u8(5)},
      {ADST_WSTRING, str("x"), str("x")},
      {ADST_BIT, Value::boolean(true), Value::u8(1)},
      {ADST_BIT, Value::string("7"), Value::u8(7)},
      {ADST_BIT, Value::string("true"),
       orn::fail(orn::Error::invalid_data("invalid digit found in string"))},
      {ADST_INT16, Value::seq({Value::u8(1)}),
       orn::fail(orn::Error::invalid_data("Invalid value"))},
      {6, Value::u8(1),
       orn::fail(orn::Error(orn::ErrorKind::IOError, "unable to write the value type"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result_text(encode_scalar(c.type_id, c.value)), result_text(c.expected))
        << "type " << c.type_id << " value " << c.value.debug();
  }
}

TEST(AdsValue, WidthsOfTheTypeTable) {
  // Starts at -3 to take in the three ADST_MARK_* values, which must have no width, and runs past
  // the highest supported id, 33. Ids are written as numbers so that the expectations do not move
  // with the constants.
  for (int32_t id = -3; id < 40; ++id) {
    auto w = ads_type_width(id);
    switch (id) {
      case 2:
      case 18:
        // An empty optional never equals a number, so a missing width fails here as well.
        EXPECT_EQ(w, 2u);
        break;
      case 3:
      case 4:
      case 19:
        EXPECT_EQ(w, 4u);
        break;
      case 5:
      case 20:
      case 21:
        EXPECT_EQ(w, 8u);
        break;
      case 16:
      case 17:
      case 30:
      case 31:
      case 33:
        EXPECT_EQ(w, 1u);
        break;
      default:
        // Covers the marks, 0 and the gaps between supported ids, such as 6 to 15 and 32.
        EXPECT_FALSE(w.has_value()) << id;
    }
  }
}

}  // namespace
}  // namespace kessop
