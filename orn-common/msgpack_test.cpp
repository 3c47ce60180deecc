/*
 * Fixes the exact bytes the MessagePack writers produce and the values, error texts and positions
 * the decoder gives back. Most tests run a table of cases, each over a fresh buffer or decoder,
 * and compare bytes as hex or errors by their display text. The decoder tests read several items
 * in a row from one input, so a reader that consumes too much or too little upsets the reads after
 * it. The nesting budget is checked on its own and through skip, and the last test joins writers
 * and decoder in a round trip.
 */
#include "orn-common/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace orn::msgpack {
namespace {

using B = std::vector<uint8_t>;

// Renders each byte as two hex digits and a space, so that a failed comparison shows the two
// encodings side by side in readable form.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x} ", x);
  return s;
}

// Checks both ends of ranges whose payload sits in the marker byte: 0x7f carries 127, 0xbf is 0xa0
// plus the length 31, and 0xe0 and 0xff read as signed bytes give -32 and -1.
TEST(Marker, NamesFollowOneScheme) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x05, "FixPos(5)"},   {0x7f, "FixPos(127)"}, {0x81, "FixMap(1)"}, {0x92, "FixArray(2)"},
      {0xa1, "FixStr(1)"},   {0xbf, "FixStr(31)"},  {0xc0, "Null"},      {0xc1, "Reserved"},
      {0xc2, "False"},       {0xc3, "True"},        {0xc4, "Bin8"},      {0xc6, "Bin32"},
      {0xc7, "Ext8"},        {0xc9, "Ext32"},       {0xca, "F32"},       {0xcb, "F64"},
      {0xcc, "U8"},          {0xcf, "U64"},         {0xd0, "I8"},        {0xd3, "I64"},
      {0xd4, "FixExt1"},     {0xd8, "FixExt16"},    {0xd9, "Str8"},      {0xdb, "Str32"},
      {0xdc, "Array16"},     {0xdd, "Array32"},     {0xde, "Map16"},     {0xdf, "Map32"},
      {0xe0, "FixNeg(-32)"}, {0xff, "FixNeg(-1)"},
  };
  // The cast makes a failure print the marker as a number; a uint8_t would be streamed as a
  // character.
  for (auto [byte, name] : cases) EXPECT_EQ(Marker{byte}.name(), name) << int(byte);
}

TEST(DecodeError, DisplayTexts) {
  // The texts tell a missing marker from missing data. For invalid UTF-8 the index comes first and
  // the sequence length second, so {3, 1} reads as 1 byte from index 3.
  const std::pair<DecodeError, const char*> cases[] = {
      {DecodeError::marker_eof(), "IO error while reading marker: failed to fill whole buffer"},
      {DecodeError::data_eof(), "IO error while reading data: failed to fill whole buffer"},
      {DecodeError::data_unexpected_eof(), "IO error while reading data: unexpected end of file"},
      {DecodeError::wrong_marker(Marker{0xc1}), "wrong msgpack marker Reserved"},
      {DecodeError::array_length(2), "array had incorrect length, expected 2"},
      {DecodeError::invalid_utf8(Utf8Error{3, 1}),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 3"},
      {DecodeError::depth_limit(), "depth limit exceeded"},
      {DecodeError::custom("missing field `ieid`"), "missing field `ieid`"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
  // Converting to the general error keeps the display text and files it as invalid data.
  EXPECT_EQ(DecodeError::depth_limit().into_error(), Error::invalid_data("depth limit exceeded"));
}

// Values sit on both sides of each width limit, so a limit that is off by one picks the wrong
// marker and fails: 127 fits in the marker itself, while 128 needs 0xcc and a data byte.
TEST(Writer, SmallestForms) {
  struct Case {
    void (*write)(Buffer&);
    B bytes;
  };
  // write_int uses the unsigned forms for values that are not negative, so 200 becomes cc c8.
  // Negative values move to a wider form just past -32, -128, -32768 and INT32_MIN; -33 is the
  // first to need a data byte, 256 - 33 = 223 = 0xdf. Arrays and maps go from the 4-bit length
  // straight to 16 bits, as MessagePack has no 8-bit length for them, and bin has no form with the
  // length in the marker.
  const Case cases[] = {
      {[](Buffer& b) { write_uint(b, 0); }, {0x00}},
      {[](Buffer& b) { write_uint(b, 127); }, {0x7f}},
      {[](Buffer& b) { write_uint(b, 128); }, {0xcc, 0x80}},
      {[](Buffer& b) { write_uint(b, 255); }, {0xcc, 0xff}},
      {[](Buffer& b) { write_uint(b, 256); }, {0xcd, 0x01, 0x00}},
      {[](Buffer& b) { write_uint(b, 65535); }, {0xcd, 0xff, 0xff}},
      {[](Buffer& b) { write_uint(b, 65536); }, {0xce, 0x00, 0x01, 0x00, 0x00}},
      {[](Buffer& b) { write_uint(b, 4294967295u); }, {0xce, 0xff, 0xff, 0xff, 0xff}},
      {[](Buffer& b) { write_uint(b, 4294967296u); }, {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}},
      {[](Buffer& b) { write_int(b, 5); }, {0x05}},
      {[](Buffer& b) { write_int(b, 200); }, {0xcc, 0xc8}},
      {[](Buffer& b) { write_int(b, -1); }, {0xff}},
      {[](Buffer& b) { write_int(b, -32); }, {0xe0}},
      {[](Buffer& b) { write_int(b, -33); }, {0xd0, 0xdf}},
      {[](Buffer& b) { write_int(b, -128); }, {0xd0, 0x80}},
      {[](Buffer& b) { write_int(b, -129); }, {0xd1, 0xff, 0x7f}},
      {[](Buffer& b) { write_int(b, -32768); }, {0xd1, 0x80, 0x00}},
      {[](Buffer& b) { write_int(b, -32769); }, {0xd2, 0xff, 0xff, 0x7f, 0xff}},
      {[](Buffer& b) { write_int(b, INT32_MIN); }, {0xd2, 0x80, 0, 0, 0}},
      {[](Buffer& b) { write_int(b, int64_t{INT32_MIN} - 1); },
       {0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff}},
      {[](Buffer& b) { write_int(b, INT64_MIN); }, {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {[](Buffer& b) { write_f32(b, 1.5f); }, {0xca, 0x3f, 0xc0, 0x00, 0x00}},
      {[](Buffer& b) { write_f64(b, -2.0); }, {0xcb, 0xc0, 0, 0, 0, 0, 0, 0, 0}},
      {[](Buffer& b) { write_bool(b, false); }, {0xc2}},
      {[](Buffer& b) { write_bool(b, true); }, {0xc3}},
      {[](Buffer& b) { write_nil(b); }, {0xc0}},
      {[](Buffer& b) { write_str(b, "ab"); }, {0xa2, 'a', 'b'}},
      {[](Buffer& b) { write_str_header(b, 31); }, {0xbf}},
      {[](Buffer& b) { write_str_header(b, 32); }, {0xd9, 0x20}},
      {[](Buffer& b) { write_str_header(b, 256); }, {0xda, 0x01, 0x00}},
      {[](Buffer& b) { write_str_header(b, 65536); }, {0xdb, 0x00, 0x01, 0x00, 0x00}},
      {[](Buffer& b) { write_bin(b, B{7}); }, {0xc4, 0x01, 0x07}},
      {[](Buffer& b) { write_bin_header(b, 256); }, {0xc5, 0x01, 0x00}},
      {[](Buffer& b) { write_bin_header(b, 65536); }, {0xc6, 0x00, 0x01, 0x00, 0x00}},
      {[](Buffer& b) { write_array_header(b, 15); }, {0x9f}},
      {[](Buffer& b) { write_array_header(b, 16); }, {0xdc, 0x00, 0x10}},
      {[](Buffer& b) { write_array_header(b, 65536); }, {0xdd, 0x00, 0x01, 0x00, 0x00}},
      {[](Buffer& b) { write_map_header(b, 15); }, {0x8f}},
      {[](Buffer& b) { write_map_header(b, 16); }, {0xde, 0x00, 0x10}},
      {[](Buffer& b) { write_map_header(b, 65536); }, {0xdf, 0x00, 0x01, 0x00, 0x00}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Buffer out{0xaa};  // writers append
    cases[i].write(out);
    // The wanted bytes start with the same 0xaa, so a writer that cleared or overwrote earlier
    // output would fail in every case.
    B want{0xaa};
    want.insert(want.end(), cases[i].bytes.begin(), cases[i].bytes.end());
    EXPECT_EQ(hex(out), hex(want)) << "case " << i;
  }
}

// An integer is its 64 bits plus a flag for the kind of marker it came from. The bytes 05 and d0
// 05 both give 5, but only the second counts as signed form.
TEST(Decoder, IntegersKeepTheirForm) {
  struct Case {
    B bytes;
    uint64_t bits;
    bool signed_form;
  };
  // Narrow signed values must be sign-extended to 64 bits: d1 ff 7f holds 0xff7f = 65407, which
  // stands for 65407 - 65536 = -129.
  const Case cases[] = {
      {{0x05}, 5, false},
      {{0xff}, static_cast<uint64_t>(-1), true},
      {{0xcc, 0xc8}, 200, false},
      {{0xcd, 0x01, 0x00}, 256, false},
      {{0xce, 0xff, 0xff, 0xff, 0xff}, 4294967295u, false},
      {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, UINT64_MAX, false},
      {{0xd0, 0x05}, 5, true},
      {{0xd1, 0xff, 0x7f}, static_cast<uint64_t>(-129), true},
      {{0xd2, 0x80, 0, 0, 0}, static_cast<uint64_t>(int64_t{INT32_MIN}), true},
      {{0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, static_cast<uint64_t>(INT64_MIN), true},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    auto n = d.read_integer();
    // An ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(n) << hex(c.bytes);
    EXPECT_EQ(n->bits, c.bits) << hex(c.bytes);
    EXPECT_EQ(n->signed_form, c.signed_form) << hex(c.bytes);
    EXPECT_TRUE(d.at_end());
  }
  // The conversions need the flag as well as the bits. All 64 bits set mean -1 in signed form,
  // which as_u64 refuses, and UINT64_MAX in unsigned form, which as_i64 refuses. A signed 5 fits
  // both ranges, so its form does not matter.
  EXPECT_EQ(Integer({static_cast<uint64_t>(-1), true}).as_u64(), std::nullopt);
  EXPECT_EQ(Integer({5, true}).as_u64(), 5u);
  EXPECT_EQ(Integer({UINT64_MAX, false}).as_i64(), std::nullopt);
  EXPECT_EQ(Integer({static_cast<uint64_t>(-7), true}).as_i64(), -7);
}

// One reader call over some bytes, and the error text it must give.
TEST(Decoder, FailuresAndTheirTexts) {
  struct Case {
    const char* what;
    B bytes;
    std::function<std::optional<DecodeError>(Decoder&)> read;
    const char* text;
  };
  // Being generic, this accepts the result of any reader, so that cases with different value types
  // share one function signature. An empty optional means that the read succeeded, which the loop
  // below reports as a failure.
  auto err = [](auto r) -> std::optional<DecodeError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // Some cases need their bytes read closely. 0xff can never occur in UTF-8, while 0xc3 opens a
  // two-byte sequence that the input cuts off, hence "invalid" against "incomplete". The huge
  // array announces 4294967295 elements but holds one, so skip must stop at the missing second
  // marker instead of relying on the count. An F32 marker is refused by read_f64 rather than
  // widened.
  const Case cases[] = {
      {"no marker",
       {},
       [&](Decoder& d) { return err(d.read_marker()); },
       "IO error while reading marker: failed to fill whole buffer"},
      {"cut integer",
       {0xcd, 0x01},
       [&](Decoder& d) { return err(d.read_integer()); },
       "IO error while reading data: failed to fill whole buffer"},
      {"cut float",
       {0xcb, 0, 0},
       [&](Decoder& d) { return err(d.read_f64()); },
       "IO error while reading data: failed to fill whole buffer"},
      {"cut length",
       {0xda, 0x01},
       [&](Decoder& d) { return err(d.read_str()); },
       "IO error while reading data: failed to fill whole buffer"},
      {"cut body",
       {0xa3, 'a'},
       [&](Decoder& d) { return err(d.read_str()); },
       "IO error while reading data: failed to fill whole buffer"},
      {"cut ext type",
       {0xd4},
       [&](Decoder& d) { return err(d.read_ext_header()); },
       "IO error while reading data: failed to fill whole buffer"},
      {"wrong family",
       {0xa1, 'x'},
       [&](Decoder& d) { return err(d.read_integer()); },
       "wrong msgpack marker FixStr(1)"},
      {"bool from nil",
       {0xc0},
       [&](Decoder& d) { return err(d.read_bool()); },
       "wrong msgpack marker Null"},
      {"f64 from f32",
       {0xca, 0, 0, 0, 0},
       [&](Decoder& d) { return err(d.read_f64()); },
       "wrong msgpack marker F32"},
      {"not utf-8",
       {0xa3, 'a', 0xff, 'b'},
       [&](Decoder& d) { return err(d.read_str()); },
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8",
       {0xa2, 'a', 0xc3},
       [&](Decoder& d) { return err(d.read_str()); },
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"reserved skipped",
       {0x91, 0xc1},
       [&](Decoder& d) { return err(d.skip()); },
       "wrong msgpack marker Reserved"},
      {"huge array skipped",
       {0xdd, 0xff, 0xff, 0xff, 0xff, 0x01},
       [&](Decoder& d) { return err(d.skip()); },
       "IO error while reading marker: failed to fill whole buffer"},
      {"cut bin skipped",
       {0xc5, 0xff, 0xff, 0x00},
       [&](Decoder& d) { return err(d.skip()); },
       "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    auto e = c.read(d);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->display(), c.text) << c.what;
  }
}

// One cut bin, announcing 5 bytes and holding 1, gives two texts: the third constructor argument
// selects the wording, and the default is the "fill whole buffer" one.
TEST(Decoder, BodyEndRuleIsTheCallers) {
  const B bytes{0xc4, 0x05, 0x01};
  Decoder fill(bytes);
  EXPECT_EQ(fill.read_bin().error().display(),
            "IO error while reading data: failed to fill whole buffer");
  Decoder eof(bytes, kDefaultDepthBudget, BodyEof::UnexpectedEof);
  EXPECT_EQ(eof.read_bin().error().display(),
            "IO error while reading data: unexpected end of file");
}

// Equal pointers prove that nothing was copied, so the views last only as long as the input. The
// text body starts at offset 1 after its marker, the bin body at 5 after marker and length, and
// the ext body at 9 after marker and type.
TEST(Decoder, TextsAndBytesAreViewsIntoTheInput) {
  const B bytes{0xa2, 'h', 'i', 0xc4, 0x02, 0x01, 0x02, 0xd5, 0x07, 0xaa, 0xbb, 0x2a};
  Decoder d(bytes);
  auto s = d.read_str();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "hi");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s->data()), bytes.data() + 1);
  auto bin = d.read_bin();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->data(), bytes.data() + 5);
  EXPECT_EQ(bin->size(), 2u);
  // The header read stops after the type byte, and the caller takes the body itself. Marker 0xd5
  // implies a length of 2, with no length byte in the input.
  auto ext = d.read_ext_header();
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->type, 7);
  EXPECT_EQ(ext->length, 2u);
  auto data = d.take(ext->length);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data(), bytes.data() + 9);
  // Peeking leaves the marker in place.
  EXPECT_EQ(d.peek_marker()->byte, 0x2a);
  EXPECT_EQ(d.peek_marker()->family(), Family::Uint);
  EXPECT_EQ(d.read_integer()->bits, 42u);
  EXPECT_TRUE(d.at_end());
}

// A budget of 3 admits two levels, since the third enter fails at 1. That failed call costs
// nothing, so only successful calls are paired with leave, and two of them bring 1 back to 3.
TEST(Decoder, NestingBudget) {
  Decoder d({}, 3);
  ASSERT_TRUE(d.enter());
  ASSERT_TRUE(d.enter());
  EXPECT_EQ(d.enter().error().display(), "depth limit exceeded");
  EXPECT_EQ(d.depth_budget(), 1u);
  d.leave();
  d.leave();
  EXPECT_EQ(d.depth_budget(), 3u);
}

TEST(Decoder, SkipTakesWholeItemsWithinTheBudget) {
  // [{"a": [1, ext]}, "x"] then 7
  const B doc{0x92, 0x81, 0xa1, 'a', 0x92, 0x01, 0xd4, 0x01, 0x02, 0xa1, 'x', 0x07};
  // Reading 7 next shows that skip consumed the whole nested item and nothing after it.
  Decoder d(doc);
  ASSERT_TRUE(d.skip());
  EXPECT_EQ(d.read_integer()->bits, 7u);
  EXPECT_EQ(d.depth_budget(), kDefaultDepthBudget);

  // Levels: array, map, array, ext = 4 levels: a budget of 5 allows them, 4 does not.
  Decoder enough(doc, 5);
  EXPECT_TRUE(enough.skip());
  Decoder short_budget(doc, 4);
  EXPECT_EQ(short_budget.skip().error().display(), "depth limit exceeded");
  // A skip that fails part way must also leave the budget as it found it, although it had already
  // gone through three containers.
  EXPECT_EQ(short_budget.depth_budget(), 4u);

  // Empty containers and scalars of every family.
  const B flat{0x97, 0x90, 0x80, 0xc0, 0xc3, 0xca, 0, 0, 0, 0, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xe0};
  // The outer array announces seven elements. Reaching the end exactly shows that the floats' 4
  // and 8 data bytes were passed over and not taken for markers.
  Decoder f(flat);
  EXPECT_TRUE(f.skip());
  EXPECT_TRUE(f.at_end());
}

TEST(Decoder, SkipGoesDeeperThanItsInlineStack) {
  // 3000 one-element arrays nest around one empty array, which makes 3001 levels. The budget of
  // 5000 lies above that, so the depth limit cannot end the skip early.
  B doc(3000, 0x91);
  doc.push_back(0x90);
  Decoder d(doc, 5000);
  ASSERT_TRUE(d.skip());
  EXPECT_TRUE(d.at_end());
  EXPECT_EQ(d.depth_budget(), 5000u);
}

TEST(WriterAndDecoder, NumbersRoundTrip) {
  // Neighbours across the width limits, plus the extremes and 2^40, which needs a 64-bit form.
  const int64_t ints[] = {0,         1,
                          31,        32,
                          127,       128,
                          255,       256,
                          65535,     65536,
                          -1,        -32,
                          -33,       -128,
                          -129,      -32768,
                          -32769,    INT32_MAX,
                          INT32_MIN, INT64_MAX,
                          INT64_MIN, int64_t{1} << 40};
  Buffer out;
  // Everything goes into one buffer and is read back in the same order, so one value with a wrong
  // width would shift all reads after it.
  for (int64_t v : ints) write_int(out, v);
  write_uint(out, UINT64_MAX);
  write_f32(out, -0.0f);
  write_f64(out, std::numeric_limits<double>::infinity());
  Decoder d(out);
  for (int64_t v : ints) EXPECT_EQ(d.read_integer()->as_i64(), v);
  EXPECT_EQ(d.read_integer()->as_u64(), UINT64_MAX);
  const float z = *d.read_f32();
  // -0.0f compares equal to 0.0f, so only signbit shows that the sign survived.
  EXPECT_TRUE(z == 0.0f && std::signbit(z));
  EXPECT_EQ(*d.read_f64(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(d.at_end());
}

}  // namespace
}  // namespace orn::msgpack
