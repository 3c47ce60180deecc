/*
 * Checks the reply decoders against MessagePack built by hand. Small wrappers turn a decoder's
 * result into one string, either the decoded value or the error text, so a single table can cover
 * good and refused input for all reply kinds. The remaining tests hold the item-by-item reader of
 * sum-up replies to the decoder of the whole list, and pin the error kind, the nesting budget, the
 * matching of field names and the memory reserved for a declared count.
 */
#include "svc/kessop/src/replies.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orn-common/record_test_util.h"
#include "svc/kessop/src/decode_test_util.h"

namespace kessop {
namespace {

using orn::rectest::mp;
using testutil::Outcome;

std::string show(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, ",")); }

// Data that is absent prints as `none` and data that is present but empty as `[]`, so a decoder
// that mixed up the two would be noticed.
std::string show(const SumUpResult& r) {
  return fmt::format("{{c:{},d:{}}}", r.c, r.d ? show(*r.d) : "none");
}

Outcome ads_state(const Bytes& in) {
  return testutil::outcome(unpack_ads_state(in),
                           [](const AdsState& s) { return fmt::format("state {}", s.state); });
}
Outcome bytes_reply(const Bytes& in) {
  return testutil::outcome(unpack_bytes_reply(in), [](const Bytes& b) { return show(b); });
}
Outcome sum_up(const Bytes& in) {
  return testutil::outcome(unpack_sum_up_results(in), [](const std::vector<SumUpResult>& v) {
    std::string s;
    for (const auto& r : v) s += show(r);
    return "[" + s + "]";
  });
}
// The payload form of unpack_tr is the one taken in from orn; kessop itself declares the form over
// a reader.
Outcome tr(const Bytes& in) {
  return testutil::outcome(unpack_tr(in),
                           [](const TR& t) { return fmt::format("active {}", t.active); });
}

// A ping reply with an unknown key whose value is `depth` nested arrays.
Bytes ping_skipping(size_t depth) {
  // The known field comes first, so the skipped value is the last thing read. The map header
  // promises two pairs; the second value is appended as raw bytes below, and without it the map
  // would be cut short.
  auto m = mp().map(2).s("state").u(5).s("x");
  const auto inner = testutil::nested_arrays(depth);
  m.b.insert(m.b.end(), inner.begin(), inner.end());
  return m.b;
}

// A key given as text, bin or unsigned position names the same field, so `state` followed by 0 is
// a duplicate. A key in a signed form is refused even when its value is 0. Field values are
// looser: 0xd0 0x05 is a signed 5 and still reads as state 5. The nesting limit is met exactly:
// the map and 1022 arrays make 1023 levels, which a budget of 1024 admits, and one more fails.
TEST(ReplyDecodingTest, BytesGiveTheRecordOrTheDecodersText) {
  // `=` opens the text of a decoded value and `!` that of an error. Wide numbers are big-endian:
  // 0xcd 0x11 0x70 is 0x1170, or 17 * 256 + 112 = 4464.
  const testutil::Case cases[] = {
      // ping
      {"ping map", ads_state, mp().map(1).s("state").u(5).b, "=state 5"},
      {"ping array", ads_state, mp().arr(1).u(5).b, "=state 5"},
      {"ping unknown keys skipped", ads_state,
       mp().map(3).s("x").arr(2).u(1).u(2).s("state").u(5).raw({0xa2, 0xff, 0xfe}).u(1).b,
       "=state 5"},
      {"ping unsigned key 0", ads_state, mp().map(1).u(0).u(5).b, "=state 5"},
      {"ping uint 64 key 0", ads_state, mp().map(1).raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 0}).u(5).b,
       "=state 5"},
      {"ping bin key", ads_state, mp().map(1).bin("state").u(5).b, "=state 5"},
      {"ping key 9 skipped", ads_state, mp().map(2).u(9).t(true).s("state").u(5).b, "=state 5"},
      {"ping signed state", ads_state, mp().arr(1).raw({0xd0, 0x05}).b, "=state 5"},
      {"ping wide state", ads_state, mp().arr(1).raw({0xcd}).raw({0xff, 0xff}).b, "=state 65535"},
      {"ping too long", ads_state, mp().arr(2).u(5).u(1).b,
       "!array had incorrect length, expected 1"},
      {"ping empty array", ads_state, mp().arr(0).b,
       "!invalid length 0, expected struct AdsState with 1 element"},
      {"ping state out of range", ads_state, mp().map(1).s("state").u(70000).b,
       "!invalid value: integer `70000`, expected u16"},
      {"ping negative state", ads_state, mp().arr(1).i(-1).b,
       "!invalid value: integer `-1`, expected u16"},
      {"ping state text", ads_state, mp().arr(1).s("5").b,
       "!invalid type: string \"5\", expected u16"},
      {"ping negative key", ads_state, mp().map(1).i(-1).u(5).b,
       "!invalid type: integer `-1`, expected field identifier"},
      {"ping signed fixint key", ads_state, mp().map(1).raw({0xd0, 0x00}).u(5).b,
       "!invalid type: integer `0`, expected field identifier"},
      {"ping float key", ads_state, mp().map(1).f(0).u(5).b,
       "!invalid type: floating point `0.0`, expected field identifier"},
      {"ping nil key", ads_state, mp().map(1).nil().u(5).b,
       "!invalid type: unit value, expected field identifier"},
      {"ping array key", ads_state, mp().map(1).arr(0).u(5).b,
       "!invalid type: sequence, expected field identifier"},
      {"ping map key", ads_state, mp().map(1).map(0).u(5).b,
       "!invalid type: map, expected field identifier"},
      {"ping ext key", ads_state, mp().map(1).raw({0xd4, 0x01, 0x00}).u(5).b,
       "!invalid type: newtype struct, expected field identifier"},
      {"ping duplicate", ads_state, mp().map(2).s("state").u(5).u(0).u(6).b,
       "!duplicate field `state`"},
      {"ping missing", ads_state, mp().map(1).s("x").u(5).b, "!missing field `state`"},
      {"ping not a record", ads_state, mp().u(5).b,
       "!invalid type: integer `5`, expected struct AdsState"},
      {"ping non-UTF-8 str reply", ads_state, mp().raw({0xa1, 0xff}).b,
       "!invalid type: byte array, expected struct AdsState"},
      {"ping empty payload",
       ads_state,
       {},
       "!IO error while reading marker: failed to fill whole buffer"},
      {"ping truncated number", ads_state, mp().arr(1).raw({0xcd, 0x01}).b,
       "!IO error while reading data: failed to fill whole buffer"},
      {"ping truncated key", ads_state, mp().map(1).raw({0xa5}).raw({'s', 't'}).b,
       "!IO error while reading data: unexpected end of file"},
      {"ping reserved marker", ads_state, mp().arr(1).raw({0xc1}).b,
       "!wrong msgpack marker Reserved"},
      {"ping trailing bytes ignored", ads_state, mp().arr(1).u(5).raw({0xc1, 0xc1}).b, "=state 5"},
      {"ping wide key value", ads_state, mp().map(1).u(0).raw({0xcd, 0x11, 0x70}).b, "=state 4464"},
      {"ping skipping 1022 nested levels", ads_state, ping_skipping(1022), "=state 5"},
      {"ping skipping 1023 nested levels", ads_state, ping_skipping(1023), "!depth limit exceeded"},
      // read, write_read
      {"bytes", bytes_reply, mp().arr(4).u(1).u(2).u(3).u(4).b, "=[1,2,3,4]"},
      {"bytes empty", bytes_reply, mp().arr(0).b, "=[]"},
      {"bytes in every integer form", bytes_reply,
       mp().arr(6)
           .u(1)
           .u(200)
           .raw({0xd0, 0x05, 0xcd, 0x00, 0x07, 0xd3})
           .raw({0, 0, 0, 0, 0, 0, 0, 9})
           .u(127)
           .b,
       "=[1,200,5,7,9,127]"},
      {"bytes cut inside a uint 8", bytes_reply, mp().arr(2).u(1).raw({0xcc}).b,
       "!IO error while reading data: failed to fill whole buffer"},
      {"bytes a float element", bytes_reply, mp().arr(2).u(1).f(2).b,
       "!invalid type: floating point `2.0`, expected u8"},
      {"bytes bin refused", bytes_reply, mp().bin("abcd").b,
       "!invalid type: byte array, expected a sequence"},
      {"bytes str refused", bytes_reply, mp().s("ab").b,
       "!invalid type: string \"ab\", expected a sequence"},
      {"bytes map refused", bytes_reply, mp().map(0).b, "!invalid type: map, expected a sequence"},
      {"bytes element too big", bytes_reply, mp().arr(2).u(1).u(256).b,
       "!invalid value: integer `256`, expected u8"},
      {"bytes element negative", bytes_reply, mp().arr(1).i(-1).b,
       "!invalid value: integer `-1`, expected u8"},
      {"bytes nil element", bytes_reply, mp().arr(1).nil().b,
       "!invalid type: unit value, expected u8"},
      {"bytes short", bytes_reply, mp().arr(3).u(1).u(2).b,
       "!IO error while reading marker: failed to fill whole buffer"},
      {"bytes empty payload",
       bytes_reply,
       {},
       "!IO error while reading marker: failed to fill whole buffer"},
      // su_read, su_write, su_write_read
      {"sum-up", sum_up,
       mp().arr(2).map(2).s("c").u(0).s("d").arr(4).u(1).u(0).u(0).u(0).map(1).s("c").u(1794).b,
       "=[{c:0,d:[1,0,0,0]}{c:1794,d:none}]"},
      {"sum-up array with nil data", sum_up, mp().arr(1).arr(2).u(0).nil().b, "=[{c:0,d:none}]"},
      {"sum-up index keys", sum_up, mp().arr(1).map(3).u(1).arr(1).u(7).u(0).u(3).u(2).nil().b,
       "=[{c:3,d:[7]}]"},
      {"sum-up empty", sum_up, mp().arr(0).b, "=[]"},
      {"sum-up short element", sum_up, mp().arr(1).arr(1).u(0).b,
       "!invalid length 1, expected struct SumUpResult with 2 elements"},
      {"sum-up long element", sum_up, mp().arr(1).arr(3).u(0).nil().nil().b,
       "!array had incorrect length, expected 2"},
      {"sum-up missing c", sum_up, mp().arr(1).map(1).s("d").nil().b, "!missing field `c`"},
      {"sum-up duplicate c", sum_up, mp().arr(1).map(2).s("c").u(0).s("c").u(0).b,
       "!duplicate field `c`"},
      {"sum-up duplicate d by index", sum_up, mp().arr(1).map(2).s("d").nil().u(1).nil().b,
       "!duplicate field `d`"},
      {"sum-up data as bin", sum_up, mp().arr(1).arr(2).u(0).bin("ab").b,
       "!invalid type: byte array, expected a sequence"},
      {"sum-up code out of range", sum_up, mp().arr(1).arr(2).u(4294967296).nil().b,
       "!invalid value: integer `4294967296`, expected u32"},
      {"sum-up code max", sum_up, mp().arr(1).arr(2).u(4294967295).nil().b,
       "=[{c:4294967295,d:none}]"},
      {"sum-up map reply", sum_up, mp().map(0).b, "!invalid type: map, expected a sequence"},
      {"sum-up element not a record", sum_up, mp().arr(1).t(true).b,
       "!invalid type: boolean `true`, expected struct SumUpResult"},
      // core "test"
      {"test map with more keys", tr, mp().map(3).s("a").u(1).s("active").t(true).s("b").nil().b,
       "=active true"},
      {"test array", tr, mp().arr(1).t(false).b, "=active false"},
      {"test integer", tr, mp().map(1).s("active").u(1).b,
       "!invalid type: integer `1`, expected a boolean"},
      {"test nil", tr, mp().map(1).s("active").nil().b,
       "!invalid type: unit value, expected a boolean"},
      {"test missing", tr, mp().map(0).b, "!missing field `active`"},
      {"test empty payload", tr, {}, "!IO error while reading marker: failed to fill whole buffer"},
  };
  testutil::run(cases);
}

// The reader of sum-up replies that keeps no item gives what the decoder of the whole list gives,
// in the bridge's own form (read in place) and in every other (read by that decoder).
TEST(ReplyDecodingTest, SumUpItemsOneByOneAreTheListsItems) {
  const auto walked = [](const Bytes& in) -> std::string {
    std::string s;
    Bytes scratch;
    auto r = for_each_sum_up_result(
        in, scratch, [&](size_t i, uint32_t c, std::optional<std::span<const uint8_t>> d) {
          // The text must be empty at index 0 and at no other. This would fail if the checking
          // pass called this visitor, or if the list were started again after some items.
          EXPECT_EQ(s.empty(), i == 0);
          // The data is copied out during the call, since an item read in place overwrites the
          // buffer that the previous view pointed into.
          s += show(
              SumUpResult{c, d ? std::optional<Bytes>(Bytes(d->begin(), d->end())) : std::nullopt});
        });
    // On an error just the message is returned, so it is the error text that the two readers must
    // share.
    return r ? "=[" + s + "]" : "!" + *r.error().message;
  };
  const auto whole = [](const Bytes& in) -> std::string {
    auto r = unpack_sum_up_results(in);
    if (!r) return "!" + *r.error().message;
    std::string s;
    for (const auto& x : *r) s += show(x);
    return "=[" + s + "]";
  };
  Bytes wide_array = mp().arr(20).b;
  wide_array[0] = 0xdc;
  wide_array.insert(wide_array.begin() + 1, {0x00, 0x14});
  for (int i = 0; i < 20; ++i) {
    // 200 is above 0x7f and cannot be a one-byte number, while 0 to 19 can, so each item mixes
    // both widths. The changing second byte would reveal items out of order.
    const Bytes item = mp().map(2).s("c").u(0).s("d").arr(2).u(200).u(i).b;
    wide_array.insert(wide_array.end(), item.begin(), item.end());
  }
  // The first three inputs are in the form read in place; later ones leave it by array records,
  // index keys, `d` before `c`, duplicates or cut-off data and end up in the list decoder. An
  // empty data array must come out as `[]`, not as none. A data length of 2^32 - 1 is turned down
  // in place because it exceeds the bytes left.
  const Bytes inputs[] = {
      mp().arr(2).map(2).s("c").u(0).s("d").arr(4).u(1).u(0).u(0).u(0).map(1).s("c").u(1794).b,
      mp().arr(1).map(2).s("c").u(70000).s("d").nil().b,
      mp().arr(1).map(2).s("c").u(4294967295).s("d").arr(0).b,
      wide_array,
      mp().arr(0).b,
      mp().arr(1).arr(2).u(0).nil().b,
      mp().arr(1).map(2).s("d").nil().s("c").u(3).b,
      mp().arr(1).map(3).u(1).arr(1).u(7).u(0).u(3).u(2).nil().b,
      mp().arr(1).map(2).s("c").u(0).s("d").arr(2).u(1).u(256).b,
      mp().arr(1).map(2).s("c").u(0).s("d").arr(3).u(1).u(2).b,
      mp().arr(2).map(1).s("c").u(0).b,
      mp().arr(1).map(2).s("c").u(0).s("c").u(0).b,
      mp().arr(1).map(1).s("d").nil().b,
      mp().arr(1).arr(2).u(0).bin("ab").b,
      mp().arr(1).map(2).s("c").u(0).s("d").bin("ab").b,
      mp().arr(1).map(2).s("c").u(0).s("d").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).b,
      mp().map(0).b,
      mp().arr(1).t(true).b,
      {0xdd, 0xff, 0xff, 0xff, 0xff},
      {},
  };
  for (const Bytes& in : inputs) {
    // The inputs have no names, so their bytes, in decimal, identify a failing one.
    SCOPED_TRACE(show(in));
    EXPECT_EQ(walked(in), whole(in));
  }
}

TEST(ReplyDecodingTest, ErrorsReachTheCallerAsInvalidData) {
  auto r = unpack_bytes_reply(mp().bin("ab").b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), orn::Error::invalid_data("invalid type: byte array, expected a sequence"));
}

TEST(ReplyDecodingTest, NestingBudgetCountsEveryLevel) {
  // The list, a result's array and its data array take three levels: with two left, the data's
  // array is the one that fails.
  const auto payload = mp().arr(1).arr(2).u(0).arr(1).u(1).b;
  // Three nested arrays pass with 4 and fail with 3, so the budget has to be one more than the
  // number of levels. The table agrees: 1024 admits 1023.
  msgpack::Decoder enough(payload, 4);
  EXPECT_TRUE(unpack_sum_up_results(enough));
  msgpack::Decoder short_by_one(payload, 3);
  auto r = unpack_sum_up_results(short_by_one);
  ASSERT_FALSE(r);
  // A reader returns the kit's decode error, whose text comes from display(); the payload form
  // would have turned it into InvalidData with a message.
  EXPECT_EQ(r.error().display(), "depth limit exceeded");
}

TEST(ReplyDecodingTest, KeyMatchersSelectFieldsAndSkipTheRest) {
  auto id = [](auto matcher, std::string_view name) {
    auto r = matcher({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
    // -100 stands for a failed matcher. It differs from the field numbers and from -1, so a
    // failure cannot pass for a skipped key.
    return r ? *r : -100;
  };
  EXPECT_EQ(id(AdsState::field_id, "state"), 0);
  EXPECT_EQ(id(AdsState::field_id, "State"), -1);
  EXPECT_EQ(id(SumUpResult::field_id, "c"), 0);
  EXPECT_EQ(id(SumUpResult::field_id, "d"), 1);
  // A name that is not valid UTF-8 is skipped like another unknown one and gives no error.
  EXPECT_EQ(id(SumUpResult::field_id, "\xff"), -1);
  EXPECT_EQ(id(TR::field_id, "active"), 0);
  EXPECT_EQ(id(TR::field_id, "x"), -1);
}

TEST(ReplyDecodingTest, DeclaredCountsReserveNothingTheInputCannotHold) {
  // An array header announcing 2^32 - 1 elements over a few bytes of input.
  const auto bytes = mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}).u(1).u(2).b;
  // One complete record follows the header, so the list decoder has read a result before the input
  // runs out.
  const auto sums = mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}).arr(2).u(0).nil().b;
  // Over a long input, a byte sequence still reserves at most 1 MiB ahead (its first element
  // fails, so the reservation is all that is allocated).
  Bytes long_bytes = mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}).b;
  // 3 MiB follow, more than the 1 MiB cap, so here the cap limits the reservation and not the
  // bytes left. The 0xc0 in front is nil, which is no valid element, so decoding ends before the
  // vector could grow past that reservation.
  long_bytes.resize(long_bytes.size() + (3 << 20), 0x01);
  {
    testutil::AllocationProbe probe;
    EXPECT_EQ(bytes_reply(bytes), "!IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(sum_up(sums), "!IO error while reading marker: failed to fill whole buffer");
    // Leaves room for error texts and small buffers, yet stays far below the 1 MiB that the
    // declared count would reserve if the bytes left were not considered.
    EXPECT_LT(probe.largest(), 4096u);
  }
  // Starts after long_bytes has its 3 MiB, which would otherwise be the largest allocation seen.
  testutil::AllocationProbe probe;
  EXPECT_EQ(bytes_reply(long_bytes), "!invalid type: unit value, expected u8");
  EXPECT_GE(probe.largest(), size_t{1} << 20);  // the probe sees what is allocated
  EXPECT_LE(probe.largest(), size_t{1} << 20);
}

TEST(ReplyDecodingTest, AMegabyteReplyReservesItWhole) {
  msgpack::Buffer payload;
  // 2^20 elements are just what the 1 MiB cap lets be reserved at once; one more would make the
  // vector grow while reading.
  msgpack::write_array_header(payload, 1 << 20);
  // Half of the values are above 127 and take more than one byte, so the payload is longer than
  // the element count and the bytes left do not limit the reservation.
  for (size_t i = 0; i < (1 << 20); ++i) msgpack::write_uint(payload, i % 256);
  auto r = unpack_bytes_reply(payload);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), size_t{1} << 20);
  // Equal to the size, so the single reservation held everything and no later growth happened.
  EXPECT_EQ(r->capacity(), size_t{1} << 20);
  EXPECT_EQ((*r)[300], 300 % 256);
}

}  // namespace
}  // namespace kessop
