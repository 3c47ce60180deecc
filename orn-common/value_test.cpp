/*
 * Tests Value from several sides: the MessagePack writer and reader, the total order that maps
 * rely on, lookups and accessors, copying, and storage shared between threads. Tables fix the
 * exact bytes and texts for chosen inputs. A seeded generator then builds random trees, and a
 * separate model predicts what the reader must return once they have been written. The
 * written-form check is tied to the same pair: bytes it accepts must come back unchanged after
 * being read and written again.
 */
#include "orn-common/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <thread>

namespace orn {
namespace {

using B = std::vector<uint8_t>;
using V = Value;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes two digits and a space for each byte, the last one included: {0x05, 0xff} gives "05 ff ".
// The written-form test compares this text directly with its table, so the trailing space matters.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x} ", x);
  return s;
}

B write(const Value& v) {
  B out;
  v.write_msgpack(out);
  return out;
}

V str(std::string_view s) { return V::string(s); }

// The elements wrap after 255, so a sequence of 65536 repeats 0 to 255. Each element takes one or
// two bytes once written, and the header depends on the count alone.
Value seq_of_u8(size_t n) {
  std::vector<Value> items;
  for (size_t i = 0; i < n; ++i) items.push_back(V::u8(static_cast<uint8_t>(i)));
  return V::seq(std::move(items));
}

// The form follows the number, not the variant: U64 5 takes one byte, and so does I16 100, while
// I32 -33 lies just below the one-byte negatives and needs 0xd0 0xdf. Floats keep their width.
// Option and Newtype leave no trace, so none and some(unit) both become 0xc0. Map entries come out
// in key order: U8 1 first, then "a", then "b", although "b" was given first.
TEST(ValueWriter, Forms) {
  struct Case {
    Value v;
    B bytes;
  };
  const Case cases[] = {
      {V::u8(200), {0xcc, 0xc8}},
      {V::u64(5), {0x05}},
      {V::i16(100), {0x64}},
      {V::i32(-33), {0xd0, 0xdf}},
      {V::i64(-1), {0xff}},
      {V::u64(4294967296u), {0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {V::u16(65535), {0xcd, 0xff, 0xff}},
      {V::i8(-128), {0xd0, 0x80}},
      {V::boolean(false), {0xc2}},
      {V::boolean(true), {0xc3}},
      {V::f32(1.5f), {0xca, 0x3f, 0xc0, 0x00, 0x00}},
      {V::f64(1.5), {0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {V::unit(), {0xc0}},
      {V::none(), {0xc0}},
      {V::some(V::unit()), {0xc0}},
      {V::some(V::u8(7)), {0x07}},
      {V::newtype(V::newtype(str("a"))), {0xa1, 'a'}},
      {V::character(U'\u00e9'), {0xa2, 0xc3, 0xa9}},
      {V::character(U'\U0001F600'), {0xa4, 0xf0, 0x9f, 0x98, 0x80}},
      {V::map({{str("b"), V::u8(2)}, {V::u8(1), V::u8(0)}, {str("a"), V::u8(1)}}),
       {0x83, 0x01, 0x00, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02}},
      {V::seq({V::u8(1), V::u8(2)}), {0x92, 0x01, 0x02}},
      {V::bytes(B{0xaa}), {0xc4, 0x01, 0xaa}},
      {V::seq({}), {0x90}},
      {V::map({}), {0x80}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(write(c.v)), hex(c.bytes)) << c.v.debug();
}

// The sizes sit where the header changes form. Fifteen elements fit into the marker 0x9f, sixteen
// need 0xdc and the two-byte count 0x0010, and 65536 needs 0xdd with a four-byte count. Strings
// change at 32, 256 and 65536 bytes. Byte arrays have no form with the length in the marker, so
// even a short one starts with 0xc4 and a length byte.
TEST(ValueWriter, HeaderSizes) {
  struct Case {
    Value v;
    B head;
  };
  std::vector<MapEntry> entries16;
  for (int i = 0; i < 16; ++i) entries16.push_back({V::i32(i), V::unit()});
  const Case cases[] = {
      {seq_of_u8(15), {0x9f}},
      {seq_of_u8(16), {0xdc, 0x00, 0x10}},
      {seq_of_u8(65536), {0xdd, 0x00, 0x01, 0x00, 0x00}},
      {V::map(entries16), {0xde, 0x00, 0x10}},
      {str(std::string(31, 'x')), {0xbf}},
      {str(std::string(32, 'x')), {0xd9, 0x20}},
      {str(std::string(256, 'x')), {0xda, 0x01, 0x00}},
      {str(std::string(65536, 'x')), {0xdb, 0x00, 0x01, 0x00, 0x00}},
      {V::bytes(B(255)), {0xc4, 0xff}},
      {V::bytes(B(256)), {0xc5, 0x01, 0x00}},
      {V::bytes(B(65536)), {0xc6, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    const B out = write(c.v);
    // Compares the header alone, which keeps a failure message short for a body of 65536 bytes.
    EXPECT_EQ(hex(std::span(out).first(c.head.size())), hex(c.head)) << value_kind_name(c.v.kind());
  }
}

// The loop wraps the value 5000 times, in turn in an Option and in a one-element Seq. An Option
// writes nothing, so 2500 array markers and the final empty array remain, 2501 bytes in all.
TEST(ValueWriter, WritesAnyDepthWithoutRecursion) {
  Value v = V::seq({});
  for (int i = 0; i < 5000; ++i) {
    if (i % 2) {
      // The value is moved into a vector because a braced list would copy its element, and with it
      // the whole tree, at every step.
      std::vector<Value> one;
      one.push_back(std::move(v));
      v = V::seq(std::move(one));
    } else {
      v = V::some(std::move(v));
    }
  }
  const B out = write(v);
  EXPECT_EQ(out.size(), 2501u);  // 2500 one-element arrays around an empty one
  // The document is 2501 levels deep, more than the default budget allows, so the decoder gets a
  // larger one.
  msgpack::Decoder d(out, 3000);
  auto back = Value::read_msgpack(d);
  ASSERT_TRUE(back);
  EXPECT_EQ(write(*back), out);
}

// The writer appends after what the buffer holds, grows it as the value needs and leaves nothing
// behind its last byte.
TEST(ValueWriter, AppendsToWhatTheBufferHolds) {
  std::vector<Value> items;
  // Lengths run from 0 to 39, so both string headers occur: the length in the marker up to 31 and
  // a separate length byte from 32.
  for (size_t i = 0; i < 300; ++i) items.push_back(str(std::string(i % 40, 'a' + i % 26)));
  const Value v = V::map({{str("k"), V::seq(std::move(items))}, {V::u8(1), V::f64(0.5)}});
  const B alone = write(v);
  for (size_t before : {0, 1, 100, 5000}) {
    B out(before, 0x5a);
    // Asks for just seven spare bytes, far fewer than the value needs, so that the buffer has to
    // grow while the prefix of 0x5a bytes survives.
    out.reserve(before + 7);
    v.write_msgpack(out);
    // Stops the test on a wrong size, since the iterator ranges below count on at least `before`
    // bytes.
    ASSERT_EQ(out.size(), before + alone.size()) << before;
    EXPECT_EQ(B(out.begin(), out.begin() + before), B(before, 0x5a));
    EXPECT_EQ(B(out.begin() + before, out.end()), alone) << before;
  }
}

// Bytes in, and the value read (its debug text) or the error text.
TEST(ValueReader, ItemsAndErrors) {
  struct Case {
    B bytes;
    std::string want;
  };
  // The reader keeps the width found in the input: 5 behind 0xd0 is I8, behind 0xcd U16. A string
  // that is not UTF-8 becomes Bytes. An extension becomes a Newtype around a Seq of its signed
  // type and its data. Input that ends before an item fails on the marker, and input that ends
  // inside a length or payload fails on the data. A claimed count of 4294967295 must end in the
  // same plain read error, so the reader cannot simply reserve room for it.
  const Case cases[] = {
      {{0x05}, "U8(5)"},
      {{0xd0, 0x05}, "I8(5)"},
      {{0xcd, 0x00, 0x05}, "U16(5)"},
      {{0xce, 0, 0, 0, 5}, "U32(5)"},
      {{0xcf, 0, 0, 0, 0, 0, 0, 0, 5}, "U64(5)"},
      {{0xff}, "I8(-1)"},
      {{0xd1, 0x00, 0x05}, "I16(5)"},
      {{0xd2, 0xff, 0xff, 0xff, 0xfe}, "I32(-2)"},
      {{0xd3, 0, 0, 0, 0, 0, 0, 0, 1}, "I64(1)"},
      {{0xc0}, "Unit"},
      {{0xc3}, "Bool(true)"},
      {{0xca, 0x3f, 0xc0, 0x00, 0x00}, "F32(1.5)"},
      {{0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, "F64(1.5)"},
      {{0xa2, 0xc3, 0xa9}, "String(\"\u00e9\")"},
      {{0xd9, 0x01, 'x'}, "String(\"x\")"},
      {{0xa2, 0xff, 0xfe}, "Bytes([255, 254])"},
      {{0xc4, 0x00}, "Bytes([])"},
      {{0x92, 0x01, 0xa0}, "Seq([U8(1), String(\"\")])"},
      {{0xdc, 0x00, 0x01, 0x90}, "Seq([Seq([])])"},
      {{0x82, 0xa1, 'b', 0x01, 0xa1, 'a', 0x02},
       "Map({String(\"a\"): U8(2), String(\"b\"): U8(1)})"},
      {{0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}, "Map({String(\"a\"): U8(2)})"},
      {{0xd4, 0x05, 0xaa}, "Newtype(Seq([I8(5), Bytes([170])]))"},
      {{0xc7, 0x00, 0xff}, "Newtype(Seq([I8(-1), Bytes([])]))"},
      {{0xc8, 0x00, 0x01, 0x7f, 0x01}, "Newtype(Seq([I8(127), Bytes([1])]))"},
      {{}, "IO error while reading marker: failed to fill whole buffer"},
      {{0x92, 0x01}, "IO error while reading marker: failed to fill whole buffer"},
      {{0xdd, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02},
       "IO error while reading marker: failed to fill whole buffer"},
      {{0xdf, 0xff, 0xff, 0xff, 0xff, 0x01},
       "IO error while reading marker: failed to fill whole buffer"},
      {{0xcc}, "IO error while reading data: failed to fill whole buffer"},
      {{0xdc, 0x00}, "IO error while reading data: failed to fill whole buffer"},
      {{0xa5, 'a'}, "IO error while reading data: failed to fill whole buffer"},
      {{0xc6, 0xff, 0xff, 0xff, 0xff, 0x00},
       "IO error while reading data: failed to fill whole buffer"},
      {{0xd8, 0x01, 0x00}, "IO error while reading data: failed to fill whole buffer"},
      {{0xc7, 0x02}, "IO error while reading data: failed to fill whole buffer"},
      {{0xc1}, "wrong msgpack marker Reserved"},
      {{0x91, 0x81, 0xc1, 0x00}, "wrong msgpack marker Reserved"},
  };
  for (const auto& c : cases) {
    msgpack::Decoder d(c.bytes);
    auto v = Value::read_msgpack(d);
    EXPECT_EQ(v ? v->debug() : v.error().display(), c.want) << hex(c.bytes);
    // Levels entered must be given back on failure too. The bytes 91 81 c1 fail inside an array
    // and a map; a level kept there would shrink the budget for the decoder's next read.
    EXPECT_EQ(d.depth_budget(), msgpack::kDefaultDepthBudget) << hex(c.bytes);
  }
}

// Texts up to 14 bytes are taken in whole words when enough input follows them, and byte by byte
// at the end of the input; as map keys they take a path of their own. All read the same.
TEST(ValueReader, ShortTextsReadTheSameWhereverTheyStand) {
  // Runs one past the 14 bytes that have the word-wise path, so that both sides of the limit are
  // compared.
  for (size_t n = 0; n <= 15; ++n) {
    for (const uint8_t fill : {uint8_t{'a'}, uint8_t{0xff}}) {
      B text(n, 'x');
      if (n > 0) text[n - 1] = fill;              // 0xff: not UTF-8, so Bytes
      // Needs more than two bytes so that the accented character does not overwrite the fill in
      // the last place: for n = 3 and the fill 'a' the text is c3 a9 61.
      if (n > 2) text[0] = 0xc3, text[1] = 0xa9;  // an e with acute accent
      // The marker carries the length in its low five bits, so lengths up to 31 would fit.
      B item{static_cast<uint8_t>(0xa0 | n)};
      item.insert(item.end(), text.begin(), text.end());
      const std::string_view as_text(reinterpret_cast<const char*>(text.data()), n);
      const std::string want = (fill == 0xff && n > 0 ? V::bytes(text) : str(as_text)).debug();
      EXPECT_EQ(value_from_msgpack(item)->debug(), want) << n;
      B followed = item;
      // Sixteen extra bytes give the reader enough input to load whole words. The check of the
      // remaining size then shows that it advanced by the text alone.
      followed.insert(followed.end(), 16, 0xee);
      msgpack::Decoder d(followed);
      EXPECT_EQ(Value::read_msgpack(d)->debug(), want) << n;
      EXPECT_EQ(d.remaining_size(), 16u) << n;
      for (size_t after : {0, 16}) {
        B map{0x81};
        map.insert(map.end(), item.begin(), item.end());
        map.insert(map.end(), after, 0x07);  // the value, then bytes nobody reads
        // Without following bytes the value still has to be there, so it is added as the very last
        // byte of the input. With 16 bytes, the first 0x07 is the value and the other 15 stay
        // unread.
        if (after == 0) map.push_back(0x07);
        auto v = value_from_msgpack(map);
        ASSERT_TRUE(v) << n;
        EXPECT_EQ(v->debug(), "Map({" + want + ": U8(7)})") << n << " " << after;
      }
    }
  }
}

// Bytes after the first item are no error: here 0x02 stays in the decoder, and value_from_msgpack
// ignores it.
TEST(ValueReader, ReadsOneItemAndStopsAfterIt) {
  const B bytes{0x91, 0x01, 0x02};
  msgpack::Decoder d(bytes);
  EXPECT_EQ(Value::read_msgpack(d)->debug(), "Seq([U8(1)])");
  EXPECT_EQ(d.remaining().size(), 1u);
  EXPECT_EQ(value_from_msgpack(bytes)->debug(), "Seq([U8(1)])");
  EXPECT_EQ(value_from_msgpack(B{0xc1}).error(),
            Error::invalid_data("wrong msgpack marker Reserved"));
  // A record reader that has taken the marker already hands it over.
  const B pair{0x92, 0x01, 0xa1, 'x', 0x07};
  msgpack::Decoder r(pair);
  const auto m = r.read_marker();
  ASSERT_TRUE(m);
  // The marker 0x92 is already consumed, so the read continues with its two elements and leaves
  // the closing 0x07 behind.
  EXPECT_EQ(Value::read_msgpack(r, *m)->debug(), "Seq([U8(1), String(\"x\")])");
  EXPECT_EQ(r.remaining().size(), 1u);
}

TEST(ValueReader, RepeatedKeyKeepsTheFirstKeyAndTheLastValue) {
  // {-0.0: 1, "x": 2, +0.0: 3}: -0.0 and +0.0 are one key.
  B bytes{0x83, 0xcb, 0x80, 0,    0, 0, 0, 0, 0, 0, 0x01, 0xa1,
          'x',  0x02, 0xcb, 0x00, 0, 0, 0, 0, 0, 0, 0,    0x03};
  auto v = value_from_msgpack(bytes);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->entries().size(), 2u);
  // Floats rank before strings, so the merged zero comes first.
  const MapEntry& zero = v->entries()[0];
  // Comparing the key with 0.0 would succeed for either zero; the sign bit tells which of the two
  // keys was kept.
  EXPECT_TRUE(std::signbit(*zero.key.as_float()));
  EXPECT_EQ(zero.value, V::u8(3));
  EXPECT_EQ(*v->get("x"), V::u8(2));
}

TEST(ValueReader, NestingBudgetIsSharedWithTheDocument) {
  // Gives `levels` arrays inside each other, the innermost one empty: nested(1) is just 0x90. The
  // argument must be at least 1, or the subtraction wraps around.
  auto nested = [](size_t levels) {
    B b(levels - 1, 0x91);
    b.push_back(0x90);
    return b;
  };
  // 1023 levels decode with the default budget; the 1024th fails.
  EXPECT_TRUE(value_from_msgpack(nested(1023)));
  EXPECT_EQ(value_from_msgpack(nested(1024)).error().message, "depth limit exceeded");
  // A caller that already holds two levels leaves 1021 for the value.
  msgpack::Decoder d(B{}, 1024);
  // This decoder reads nothing and only keeps the budget: two levels entered turn 1024 into 1022.
  // As a budget of 1024 admits 1023 levels, 1022 admits 1021.
  ASSERT_TRUE(d.enter());
  ASSERT_TRUE(d.enter());
  const B b1021 = nested(1021), b1022 = nested(1022);
  msgpack::Decoder ok(b1021, d.depth_budget());
  EXPECT_TRUE(Value::read_msgpack(ok));
  msgpack::Decoder deep(b1022, d.depth_budget());
  EXPECT_EQ(Value::read_msgpack(deep).error().display(), "depth limit exceeded");
  // The failed read has returned its levels, so the budget is back at what the decoder started
  // with.
  EXPECT_EQ(deep.depth_budget(), 1022u);
  // Extensions take a level too.
  const B ext_in_array{0x91, 0xd4, 0x05, 0xaa};
  // The array and the extension inside it are two levels, and a budget of 2 admits one; 3 is the
  // smallest that lets both through.
  msgpack::Decoder two(ext_in_array, 2);
  EXPECT_EQ(Value::read_msgpack(two).error().display(), "depth limit exceeded");
  msgpack::Decoder three(ext_in_array, 3);
  EXPECT_TRUE(Value::read_msgpack(three));
}

// The variant decides first, so U8 5 is below U16 1 and the largest U64 is below I8 -128. Within a
// variant the content decides. NaN equals itself and stands above infinity, and the two zeros are
// equal, which keeps floats usable as map keys. Strings compare by bytes, so 0xc3 is above "z".
// Seqs and maps compare element by element before length counts: a map starting with key "b" is
// above a longer one starting with "a".
TEST(ValueOrder, AcrossAndWithinVariants) {
  struct Case {
    Value a, b;
    int want;  // -1 a < b, 0 equal, 1 a > b
  };
  const Case cases[] = {
      {V::u8(5), V::u16(1), -1},
      {V::boolean(true), V::u8(0), -1},
      {V::u64(UINT64_MAX), V::i8(-128), -1},
      {V::i64(INT64_MAX), V::f32(-1), -1},
      {str("zzz"), V::unit(), -1},
      {V::unit(), V::none(), -1},
      {V::map({}), V::bytes(B{}), -1},
      {V::boolean(false), V::boolean(true), -1},
      {V::u32(7), V::u32(7), 0},
      {V::i16(-2), V::i16(1), -1},
      {V::character(U'a'), V::character(U'b'), -1},
      {V::f64(-0.0), V::f64(0.0), 0},
      {V::f32(-0.0f), V::f32(0.0f), 0},
      {V::f64(kNaN), V::f64(kNaN), 0},
      {V::f64(kNaN), V::f64(std::numeric_limits<double>::infinity()), 1},
      {V::f32(std::numeric_limits<float>::quiet_NaN()), V::f32(1e30f), 1},
      {V::f64(-1.5), V::f64(2), -1},
      {str("ab"), str("abc"), -1},
      {str("b"), str("abc"), 1},
      {str("\xc3\xa9"), str("z"), 1},
      {V::bytes(B{1, 2}), V::bytes(B{1, 3}), -1},
      {V::unit(), V::unit(), 0},
      {V::none(), V::some(V::boolean(false)), -1},
      {V::some(V::u8(2)), V::some(V::u8(1)), 1},
      {V::newtype(V::u8(1)), V::newtype(V::u8(1)), 0},
      {V::seq({V::u8(1)}), V::seq({V::u8(1), V::u8(0)}), -1},
      {V::seq({V::u8(2)}), V::seq({V::u8(1), V::u8(9)}), 1},
      {V::map({{str("a"), V::u8(1)}}), V::map({{str("a"), V::u8(2)}}), -1},
      {V::map({{str("b"), V::u8(1)}}), V::map({{str("a"), V::u8(9)}, {str("c"), V::u8(0)}}), 1},
      {V::map({{str("a"), V::u8(1)}}), V::map({{str("a"), V::u8(1)}, {str("b"), V::u8(0)}}), -1},
  };
  for (const auto& c : cases) {
    auto sign = [](std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; };
    EXPECT_EQ(sign(c.a <=> c.b), c.want) << c.a.debug() << " vs " << c.b.debug();
    // The swapped comparison must give the opposite sign, and equality must agree with the order;
    // sorted maps depend on both.
    EXPECT_EQ(sign(c.b <=> c.a), -c.want) << c.b.debug() << " vs " << c.a.debug();
    EXPECT_EQ(c.a == c.b, c.want == 0) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(ValueMap, FloatKeysNaNLastAndZerosOneKey) {
  // The keys are given unsorted, with NaN and zero twice each. The later value wins under the
  // earlier key: NaN ends with 5, and -0.0 keeps its sign but holds 6.
  const Value m = V::map({{V::f64(kNaN), V::u8(1)},
                          {V::f64(1.0), V::u8(2)},
                          {V::f64(-0.0), V::u8(3)},
                          {V::f64(std::numeric_limits<double>::infinity()), V::u8(4)},
                          {V::f64(kNaN), V::u8(5)},
                          {V::f64(0.0), V::u8(6)}});
  EXPECT_EQ(m.debug(),
            "Map({F64(-0.0): U8(6), F64(1.0): U8(2), F64(inf): U8(4), F64(NaN): U8(5)})");
  // An ordinary float comparison would not find this key, as NaN differs from itself there. The
  // lookup follows the order of values, where it is equal.
  EXPECT_EQ(*m.find(V::f64(kNaN)), V::u8(5));
  EXPECT_EQ(*m.find(V::f64(0.0)), V::u8(6));
}

TEST(ValueMap, BuildLookUpAndInsert) {
  Value m = V::map({{str("status"), V::i16(1)}, {str("value"), V::f64(2.5)}, {V::u8(0), str("n")}});
  EXPECT_EQ(*m.get("status"), V::i16(1));
  EXPECT_EQ(*m.find(V::u8(0)), str("n"));
  EXPECT_EQ(m.get("missing"), nullptr);
  EXPECT_EQ(m.find(V::u16(0)), nullptr);  // another variant is another key
  // A lookup in a value that is not a map gives null, whereas an insert into a string throws, as
  // the end of this test shows.
  EXPECT_EQ(V::u8(1).get("status"), nullptr);

  m.insert(str("act"), V::u64(7));
  m.insert(str("status"), V::i16(2));
  EXPECT_EQ(m.debug(),
            "Map({U8(0): String(\"n\"), String(\"act\"): U64(7), String(\"status\"): I16(2), "
            "String(\"value\"): F64(2.5)})");
  *m.get_mut("value") = V::unit();
  EXPECT_TRUE(m.get("value")->is_unit());

  // Insert keeps the key that is there: -0.0 stays when +0.0 comes.
  Value z;
  // A default-constructed value accepts an insert and becomes a map.
  z.insert(V::f64(-0.0), V::u8(1));
  z.insert(V::f64(0.0), V::u8(2));
  ASSERT_EQ(z.entries().size(), 1u);
  EXPECT_TRUE(std::signbit(*z.entries()[0].key.as_float()));
  EXPECT_EQ(z.entries()[0].value, V::u8(2));
  EXPECT_THROW(str("x").insert(V::u8(1), V::u8(1)), std::logic_error);
}

TEST(Value, CopiesAreDeepAndMovesAreCheap) {
  Value a = V::map({{str("k"), V::seq({str(std::string(40, 'x')), V::some(V::bytes(B(20, 1)))})}});
  Value b = a;
  EXPECT_EQ(a, b);
  // Changes a string two containers deep. A copy that shared any storage on the way down would
  // change `a` as well.
  b.get_mut("k")->items_mut()[0] = str("changed");
  EXPECT_NE(a, b);
  EXPECT_EQ(*a.get("k")->items()[0].as_str(), std::string(40, 'x'));
  Value c = std::move(a);
  EXPECT_TRUE(a.is_unit());  // NOLINT(bugprone-use-after-move): moved-from is Unit
  EXPECT_NE(c, b);
  // Assigns over a value that already owns a tree of its own, so the old content has to be
  // replaced completely.
  b = c;
  EXPECT_EQ(b, c);
}

// The accessors do not convert between families: I8 9 is not available as unsigned although it is
// positive, U8 1 is not available as a float, and a string does not give its bytes. Within a
// family the width is dropped, so U16 9 reads as 9 and F32 0.5 as the double 0.5.
TEST(Value, Accessors) {
  EXPECT_EQ(V::boolean(true).as_bool(), true);
  EXPECT_EQ(V::u16(9).as_unsigned(), 9u);
  EXPECT_EQ(V::i8(9).as_unsigned(), std::nullopt);
  EXPECT_EQ(V::i32(-9).as_signed(), -9);
  EXPECT_EQ(V::f32(0.5f).as_float(), 0.5);
  EXPECT_EQ(V::u8(1).as_float(), std::nullopt);
  EXPECT_EQ(V::character(U'\u20ac').as_char(), U'\u20ac');
  EXPECT_EQ(str("a long text past the inline size").as_str(), "a long text past the inline size");
  EXPECT_EQ(V::bytes(B{1, 2}).as_bytes()->size(), 2u);
  EXPECT_EQ(str("x").as_bytes(), std::nullopt);
  EXPECT_EQ(V::none().inner(), nullptr);
  EXPECT_TRUE(V::none().is_none());
  EXPECT_EQ(*V::newtype(V::u8(3)).inner(), V::u8(3));
  EXPECT_EQ(V::seq({V::u8(1)}).items().size(), 1u);
  EXPECT_EQ(V::bytes(B{}).index(), 18u);
  EXPECT_EQ(V::boolean(false).index(), 0u);
  // 0xd800 is a surrogate and 0x110000 lies just past the last code point. Neither has a valid
  // UTF-8 form, which the writer needs for a character.
  EXPECT_THROW(V::character(0xd800), std::invalid_argument);
  EXPECT_THROW(V::character(0x110000), std::invalid_argument);
}

// --- Round trip over random values.

class Gen {
 public:
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Builds a random tree with at most `depth` levels of containers below the root position.
  // Containers ask for children with depth - 1, and at 0 only leaves can be chosen, which ends the
  // recursion.
  Value value(int depth) {
    const int kinds = depth > 0 ? 19 : 14;
    // At depth 0 this picks 0 to 14, and 14 is then turned into 18, the case for Bytes; the
    // container cases 14 to 17 are thus left out. At greater depth all of 0 to 18 can come up.
    int k = pick(kinds + (depth > 0 ? 0 : 1));
    if (depth == 0 && k == 14) k = 18;  // Bytes among the leaves
    switch (k) {
      case 0:
        return V::boolean(pick(2));
      case 1:
        return V::u8(static_cast<uint8_t>(bits()));
      case 2:
        return V::u16(static_cast<uint16_t>(bits()));
      case 3:
        return V::u32(static_cast<uint32_t>(bits()));
      case 4:
        return V::u64(bits());
      case 5:
        return V::i8(static_cast<int8_t>(sbits()));
      case 6:
        return V::i16(static_cast<int16_t>(sbits()));
      case 7:
        return V::i32(static_cast<int32_t>(sbits()));
      case 8:
        return V::i64(sbits());
      case 9:
        return V::f32(static_cast<float>(real()));
      case 10:
        return V::f64(real());
      case 11:
        return V::character(scalar());
      case 12:
        return V::string(text());
      case 13:
        return V::unit();
      case 14:
        return pick(3) == 0 ? V::none() : V::some(value(depth - 1));
      case 15:
        return V::newtype(value(depth - 1));
      case 16: {
        // One time in four there are 16 to 19 elements, past the 15 that fit into the marker;
        // otherwise 0 to 5.
        std::vector<Value> items(pick(4) == 0 ? 16 + pick(4) : pick(6));
        for (auto& i : items) i = value(depth - 1);
        return V::seq(std::move(items));
      }
      case 17: {
        std::vector<MapEntry> entries(pick(4) == 0 ? 16 + pick(3) : pick(6));
        // Random keys may repeat, in which case the finished map holds fewer entries than were
        // generated here.
        for (auto& e : entries) e = {value(depth - 1), value(depth - 1)};
        return V::map(std::move(entries));
      }
      default: {
        // One time in four the length is 250 to 269, on both sides of the change from a one-byte
        // to a two-byte length at 256.
        B data(pick(4) == 0 ? 250 + pick(20) : pick(20));
        for (auto& b : data) b = static_cast<uint8_t>(rng_());
        return V::bytes(data);
      }
    }
  }

 private:
  // Gives a number from 0 to n - 1; n must not be 0.
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  // Numbers of every magnitude, so that every integer form is met.
  uint64_t bits() { return rng_() >> pick(64); }
  // The shift of a signed number keeps its sign, so negatives of every size occur; a shift by 63
  // leaves 0 or -1.
  int64_t sbits() { return static_cast<int64_t>(rng_()) >> pick(64); }
  double real() {
    const double specials[] = {0.0, -0.0, kNaN, std::numeric_limits<double>::infinity(), -1.25};
    if (pick(4) == 0) return specials[pick(5)];
    // Scales an integer by a power of two from -40 to 39, which yields fractions as well as very
    // large numbers.
    return std::ldexp(static_cast<double>(sbits()), static_cast<int>(pick(80)) - 40);
  }
  char32_t scalar() {
    // The ranges leave out the surrogates 0xd800 to 0xdfff, which V::character refuses. They cover
    // UTF-8 forms of one to four bytes, and picking the range first keeps the short forms from
    // becoming rare.
    const char32_t ranges[][2] = {
        {0x20, 0x7e}, {0xa0, 0x7ff}, {0x800, 0xd7ff}, {0xe000, 0xffff}, {0x10000, 0x10ffff}};
    const auto& r = ranges[pick(5)];
    return r[0] + pick(r[1] - r[0] + 1);
  }
  std::string text() {
    // Each piece is a whole character of one to four bytes, so the joined text stays valid UTF-8
    // and reads back as String, not Bytes.
    static const char* pieces[] = {
        "a", "Z", "0", " ", "/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string s;
    const uint32_t n = pick(4) == 0 ? 30 + pick(10) : pick(12);
    for (uint32_t i = 0; i < n; ++i) s += pieces[pick(8)];
    return s;
  }

  std::mt19937_64 rng_;
};

// What a value reads back as once written: integers by range, Char as String, an absent Option
// as Unit, Option and Newtype as their content.
Value expected_after_round_trip(const Value& v) {
  // Follows the writer's shortest form: 200 comes back as U8, 300 as U16, 70000 as U32.
  auto by_range = [](uint64_t x) {
    if (x <= UINT8_MAX) return V::u8(static_cast<uint8_t>(x));
    if (x <= UINT16_MAX) return V::u16(static_cast<uint16_t>(x));
    if (x <= UINT32_MAX) return V::u32(static_cast<uint32_t>(x));
    return V::u64(x);
  };
  switch (v.kind()) {
    case Value::Kind::U8:
    case Value::Kind::U16:
    case Value::Kind::U32:
    case Value::Kind::U64:
      return by_range(*v.as_unsigned());
    case Value::Kind::I8:
    case Value::Kind::I16:
    case Value::Kind::I32:
    case Value::Kind::I64: {
      const int64_t x = *v.as_signed();
      // A signed number of 0 or more is written in an unsigned form, so I16 100 comes back as U8
      // 100. Only negatives stay signed: -129 does not fit I8 and comes back as I16.
      if (x >= 0) return by_range(static_cast<uint64_t>(x));
      if (x >= INT8_MIN) return V::i8(static_cast<int8_t>(x));
      if (x >= INT16_MIN) return V::i16(static_cast<int16_t>(x));
      if (x >= INT32_MIN) return V::i32(static_cast<int32_t>(x));
      return V::i64(x);
    }
    case Value::Kind::Char: {
      B out;
      v.write_msgpack(out);
      // A character is at most four bytes long, so its header is a single byte, skipped here:
      // U+00E9 is written a2 c3 a9 and leaves c3 a9.
      return V::string(
          std::string_view(reinterpret_cast<const char*>(out.data()) + 1, out.size() - 1));
    }
    case Value::Kind::Option:
    case Value::Kind::Newtype:
      // An Option without content has no inner value and reads back as Unit.
      return v.inner() ? expected_after_round_trip(*v.inner()) : V::unit();
    case Value::Kind::Seq: {
      std::vector<Value> items;
      for (const auto& e : v.items()) items.push_back(expected_after_round_trip(e));
      return V::seq(std::move(items));
    }
    case Value::Kind::Map: {
      // Keys that become equal merge as the reader merges them: later value, first key.
      std::vector<MapEntry> entries;
      for (const auto& e : v.entries()) {
        entries.push_back({expected_after_round_trip(e.key), expected_after_round_trip(e.value)});
      }
      // The entries must be sorted again because the variants have changed. U8 5 stood before U16
      // 1, but both come back as U8, and now 1 goes first.
      return V::map(std::move(entries));
    }
    default:
      return v;
  }
}

// Every map of the tree strictly ascending by key, checked with the plain value order.
bool maps_ordered(const Value& v) {
  // Runs on every kind of value: a value that wraps nothing falls through to its items and
  // entries, and those loops do nothing when there are none.
  if (const Value* inner = v.inner()) return maps_ordered(*inner);
  for (const auto& e : v.items()) {
    if (!maps_ordered(e)) return false;
  }
  const auto entries = v.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Less-than rather than not-greater, so a repeated key is caught as well as a wrong order.
    if (i > 0 && !(entries[i - 1].key < entries[i].key)) return false;
    if (!maps_ordered(entries[i].key) || !maps_ordered(entries[i].value)) return false;
  }
  return true;
}

TEST(ValueRoundTrip, RandomValuesReadBackAsDocumented) {
  Gen gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Depth cycles through 0 to 4, so plain leaves and nested trees alternate.
    const Value v = gen.value(static_cast<int>(i % 5));
    // Checks the generated value first, so that a later failure points to writing or reading and
    // not to the construction of the map.
    ASSERT_TRUE(maps_ordered(v)) << v.debug();
    const Value copy = v;
    ASSERT_EQ(copy, v) << v.debug();
    const B bytes = write(v);
    auto back = value_from_msgpack(bytes);
    ASSERT_TRUE(back) << back.error().display() << " for " << v.debug();
    const Value want = expected_after_round_trip(v);
    ASSERT_EQ(*back, want) << v.debug() << "\n" << hex(bytes);
    ASSERT_TRUE(maps_ordered(*back)) << back->debug();
    // Equality treats -0.0 and +0.0 as the same; the bytes do not, so this also catches a lost
    // sign.
    ASSERT_EQ(hex(write(*back)), hex(write(want)));
  }
}

B unhex(std::string_view text) {
  B out;
  // Takes two digits and steps over the space, with or without one at the end. An empty text gives
  // no bytes.
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Accepting bytes is a promise that reading and writing them changes nothing. Refusing them
// promises nothing: some rows are refused merely because the quick check leaves them to the full
// read and write. Most refusals have a plain cause, such as a longer form than needed, keys out of
// order or repeated, extra bytes after the item, or input cut short.
TEST(ValueWrittenForm, OnlyWhatTheWriterWritesBackTheSame) {
  const struct {
    const char* bytes;
    bool written;
  } cases[] = {
      {"05 ", true},
      {"cc 05 ", false},  // U8 5 is written 05
      {"cc c8 ", true},
      {"cd 00 ff ", false},
      {"cd 01 00 ", true},
      {"ce 00 00 ff ff ", false},
      {"ce 00 01 00 00 ", true},
      {"cf 00 00 00 00 ff ff ff ff ", false},
      {"cf 00 00 00 01 00 00 00 00 ", true},
      {"ff ", true},
      {"d0 05 ", false},  // I8 5 is written 05
      {"d0 e0 ", false},  // -32 is a negative fixint
      {"d0 df ", true},
      {"d1 ff 80 ", false},
      {"d1 ff 7f ", true},
      {"d2 ff ff 80 00 ", false},
      {"d2 ff ff 7f ff ", true},
      {"d3 ff ff ff ff 80 00 00 00 ", false},
      {"d3 ff ff ff ff 7f ff ff ff ", true},
      {"ca 3f c0 00 00 ", true},
      {"cb 3f f8 00 00 00 00 00 00 ", true},
      {"c0 ", true},
      {"c3 ", true},
      {"a2 c3 a9 ", true},
      {"a2 ff fe ", false},  // no UTF-8: read as Bytes, written as bin
      {"d9 03 61 62 63 ", false},
      {"c4 01 aa ", true},
      {"c5 00 01 aa ", false},
      {"92 01 a1 61 ", true},
      {"dc 00 02 01 02 ", false},
      {"82 a1 61 01 a1 62 02 ", true},
      {"82 a1 62 01 a1 61 02 ", false},  // keys out of order
      {"82 a1 61 01 a1 61 02 ", false},  // a repeated key: one entry is read
      {"82 01 00 a1 61 00 ", true},      // U8 before String
      {"82 a1 61 00 01 00 ", false},
      {"82 01 00 d0 80 00 ", true},  // U8 before I8, whatever the numbers
      {"82 d0 80 00 01 00 ", false},
      {"82 cc 80 00 cd 01 00 00 ", true},  // U8 before U16
      {"82 c0 00 c4 00 00 ", true},        // Unit before Bytes
      {"81 82 01 00 02 00 c0 ", false},    // a map key that is a map: left to the long way
      {"81 ca 3f c0 00 00 00 ", false},    // a float key: left to the long way
      {"d4 05 aa ", false},                // an extension is written as an array
      {"c1 ", false},
      {"", false},
      {"05 05 ", false},  // more than one item
      {"92 01 ", false},  // cut short
  };
  for (const auto& c : cases) {
    const B bytes = unhex(c.bytes);
    EXPECT_EQ(is_written_form(bytes), c.written) << c.bytes;
    // The rest of the loop tests the promise, which holds only for accepted bytes.
    if (!c.written) continue;
    auto v = value_from_msgpack(bytes);
    ASSERT_TRUE(v) << c.bytes;
    EXPECT_EQ(hex(write(*v)), c.bytes);
  }
  // Nesting: as deep as the default budget allows.
  for (size_t depth : {size_t{1023}, size_t{1024}, size_t{5000}}) {
    // The given number of one-element arrays around a 5. With 1023 the check accepts, with 1024 it
    // refuses, the same limit the reader has.
    B deep(depth, 0x91);
    deep.push_back(0x05);
    EXPECT_EQ(is_written_form(deep), depth < msgpack::kDefaultDepthBudget) << depth;
  }
}

TEST(ValueWrittenForm, RandomValuesInTheFormWriteBackTheSame) {
  Gen gen(20261214);
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    const B bytes = write(gen.value(static_cast<int>(i % 5)));
    // Even the writer's own output can be refused, for example when a map has float keys, or when
    // U8 5 and U16 5 are both written as 05 and so repeat a key. Such values are skipped, not
    // counted as failures.
    if (!is_written_form(bytes)) continue;
    ++written;
    auto back = value_from_msgpack(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(hex(write(*back)), hex(bytes));
  }
  EXPECT_GT(written, 300);  // the check must not simply say no
}

TEST(ValueSeq, GeneratedInPlaceEqualsBuiltFromAVector) {
  // Mixes a long string with small numbers, so that elements with and without heap storage are
  // built side by side.
  Value made = Value::seq_generate(3, [](size_t i) noexcept {
    return i == 1 ? Value::string("a long text that lives on the heap") : Value::u8(uint8_t(i));
  });
  EXPECT_EQ(made, Value::seq({Value::u8(0), Value::string("a long text that lives on the heap"),
                              Value::u8(2)}));
  Value copy = made;  // owns its elements like any Seq
  EXPECT_EQ(copy, made);
  EXPECT_EQ(Value::seq_generate(0, [](size_t) noexcept { return Value(); }), Value::seq({}));
}

// Storage freed by a thread is reused by its next values (also where a map's merged keys left
// room unused) and given back when the thread ends; values dropped by thread storage destroyed
// after that are freed too.
TEST(ValueStorage, ReusedAndGivenBackAcrossThreads) {
  // Makes texts of 1, 8, 15 and so on up to 295 characters and Seqs of up to 39 elements, to ask
  // for storage of many sizes. The round picks the letter, so content left over from an earlier
  // round would show in the final comparison.
  auto make = [](int round) {
    std::vector<Value> out;
    for (int n = 1; n <= 300; n += 7) {
      out.push_back(str(std::string(static_cast<size_t>(n), static_cast<char>('a' + round))));
      out.push_back(seq_of_u8(static_cast<size_t>(n % 40)));
    }
    // Repeated keys: a map that holds fewer entries than its storage has room for.
    out.push_back(value_from_msgpack(unhex("83 a1 6b 01 a1 6b 02 a1 6a 03")).value());
    return out;
  };
  const std::vector<Value> want = make(0);
  std::vector<Value> values = make(0);
  std::thread([&values, &make, &want] {
    // Declared before this thread makes its first value. Thread-local objects are destroyed in
    // reverse order, so it outlives the storage cache that its own first value sets up.
    static thread_local std::optional<Value> late;
    late.emplace(str("kept by the thread until after its cache is gone"));
    for (int round = 0; round < 3; ++round) {
      // In the first round the replaced values come from the main thread, so this thread frees
      // storage it did not allocate.
      values = make(round);  // frees the previous round's storage, which the next one reuses
      EXPECT_EQ(values.size(), want.size());
    }
    values = make(0);
  }).join();
  // The values were made by a thread that has ended, and must still be intact; clearing them then
  // frees their storage from the main thread.
  EXPECT_EQ(values, want);
  values.clear();
}

}  // namespace
}  // namespace orn
