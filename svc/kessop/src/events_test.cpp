/*
 * Checks the MessagePack bytes of state and action events, and the topic formed from an item's
 * path. Expected bytes are built as spaced hex: str gives a key or text with its header, cat joins
 * the pieces, and hex renders the encoder's output so that both sides compare as strings. The
 * larger tests are tables of records and their bytes, run through encoded; the others compare two
 * encoders, or check sizes and appending.
 */
#include "svc/kessop/src/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc/kessop/src/events_test_util.h"

namespace kessop {
namespace {

using orn::Value;

// Bytes as spaced hex: "81 a6 73".
std::string hex(const orn::msgpack::Buffer& b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{}{:02x}", s.empty() ? "" : " ", x);
  return s;
}

// A fixstr as spaced hex: its header byte, then the characters.
std::string str(std::string_view text) {
  // The length sits in the low five bits of the header, so this holds for texts of up to 31 bytes.
  // The longest here has 22: 0xa0 | 0x16 gives b6. A length of 32 would give a0, the header of an
  // empty string.
  std::string s = fmt::format("{:02x}", 0xa0 | text.size());
  for (unsigned char c : text) s += fmt::format(" {:02x}", c);
  return s;
}

// Spaced hex pieces joined with blanks.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (auto p : pieces) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
// function that returns a string. A failed encoding yields an empty string, which matches no row,
// so the comparison fails too.
std::string encoded(const RawStateEventOwned& s) {
  auto r = serialize(s);
  EXPECT_TRUE(r.has_value());
  return r ? hex(*r) : "";
}

std::string encoded(const ActionEvent& e) {
  auto r = serialize(e);
  EXPECT_TRUE(r.has_value());
  return r ? hex(*r) : "";
}

using test::masks;
using test::with_on_modified;

// 1.5 as a float 64: the marker cb, then big-endian sign 0, the biased exponent 0x3ff for 2^0 and
// the top fraction bit for the half.
const char* const kOnePointFive = "cb 3f f8 00 00 00 00 00 00";

// Each row gives the whole map, so a key that is added, left out or moved changes the string. The
// first byte is 0x80 plus the number of keys: 81 for status alone, 88 when all eight fields are
// set.
TEST(RawStateEncoding, WritesOnlyTheKeysThatAreSet) {
  const std::string status_1 = cat({str("status"), "01"});
  struct Case {
    const char* what;
    // Integers take the shortest form that holds them: 1 is 01, -1 is ff, 128 needs a uint 8 (cc
    // 80), 300 a uint 16 (cd 01 2c), -33 an int 8 (d0 df) and -200 an int 16 (d1 ff 38, from 65536
    // - 200 = 0xff38). A set_other row that gives no status still expects the key, as 00.
    RawStateEventOwned state;
    std::string bytes;
  } cases[] = {
      {"failed mark", {.status = -1}, "81 a6 73 74 61 74 75 73 ff"},
      {"good read",
       {.status = 1, .value = Value::f64(1.5)},
       cat({"82", status_1, str("value"), kOnePointFive})},
      {"a value holding Unit is written as nil, not left out",
       {.status = 1, .value = Value::unit()},
       cat({"82", status_1, str("value"), "c0"})},
      {"string value",
       {.status = 1, .value = Value::string("ab")},
       cat({"82", status_1, str("value"), str("ab")})},
      {"status in its smallest forms", {.status = 128}, cat({"81", str("status"), "cc 80"})},
      {"negative status beyond a fixint", {.status = -200}, cat({"81", str("status"), "d1 ff 38"})},
      {"force Full is true",
       {.status = 1, .force = ForceMode::Full},
       cat({"82", status_1, str("force"), "c3"})},
      {"force Update is a string",
       {.status = 1, .force = ForceMode::Update},
       cat({"82", status_1, str("force"), str("update")})},
      {"t is a float 64 even when whole",
       {.status = 1, .t = 2.0},
       cat({"82", status_1, "a1 74 cb 40 00 00 00 00 00 00 00"})},
      {"every field, in field order",
       {.status = 1,
        .value = Value::u8(7),
        .force = ForceMode::Full,
        .t = 1.5,
        .status_compare = -33,
        .value_compare = Value::boolean(false),
        .status_else = 300,
        .value_else = Value::i8(-1)},
       cat({"88", status_1, str("value"), "07", str("force"), "c3", str("t"), kOnePointFive,
            str("status_compare"), "d0 df", str("value_compare"), "c2", str("status_else"),
            "cd 01 2c", str("value_else"), "ff"})},
      {"set_other without a value has two keys, an empty mask set is an empty array",
       with_on_modified(OnModifiedSetOwned{.oid = {}, .status = -1}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other"), "82", str("oid"), "90",
            str("status"), "ff"})},
      {"set_other with a value",
       with_on_modified(
           OnModifiedSetOwned{.oid = masks({"sensor:a/#"}), .status = 1, .value = Value::u8(0)}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other"), "83", str("oid"), "91",
            str("sensor:a/#"), str("status"), "01", str("value"), "00"})},
      {"mask of any kind without a path", with_on_modified(OnModifiedSetOwned{.oid = masks({"#"})}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other"), "82", str("oid"), "91",
            str("#"), str("status"), "00"})},
      {"mask of any kind with a path",
       with_on_modified(OnModifiedSetOwned{.oid = masks({"+:x/y"})}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other"), "82", str("oid"), "91",
            str("+:x/y"), str("status"), "00"})},
      {"mask of a kind without a path",
       with_on_modified(OnModifiedSetOwned{.oid = masks({"lvar"})}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other"), "82", str("oid"), "91",
            str("lvar:#"), str("status"), "00"})},
      {"set_other_value_delta without period writes nil",
       with_on_modified(OnModifiedValueDeltaOwned{.oid = *orn::OID::parse("S:a/b"),
                                                  .on_error = DeltaOnError::Reset,
                                                  .on_negative = {DeltaOnNegative::Kind::Process}}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other_value_delta"), "84",
            str("oid"), str("sensor:a/b"), str("period"), "c0", str("on_error"), str("reset"),
            str("on_negative"), str("process")})},
      {"set_other_value_delta with period and overflow",
       with_on_modified(
           OnModifiedValueDeltaOwned{.oid = *orn::OID::parse("lvar:c"),
                                     .period = 1.5,
                                     .on_error = DeltaOnError::Process,
                                     .on_negative = {DeltaOnNegative::Kind::Overflow, 0.0, 2.0}}),
       cat({"82",
            status_1,
            str("on_modified"),
            "81",
            str("set_other_value_delta"),
            "84",
            str("oid"),
            str("lvar:c"),
            str("period"),
            kOnePointFive,
            str("on_error"),
            str("process"),
            str("on_negative"),
            "81",
            str("overflow"),
            "82",
            str("floor"),
            "cb 00 00 00 00 00 00 00 00",
            str("ceil"),
            "cb 40 00 00 00 00 00 00 00"})},
      {"on_error and on_negative skip",
       with_on_modified(
           OnModifiedValueDeltaOwned{.oid = *orn::OID::parse("unit:u"), .period = std::nullopt}),
       cat({"82", status_1, str("on_modified"), "81", str("set_other_value_delta"), "84",
            str("oid"), str("unit:u"), str("period"), "c0", str("on_error"), str("skip"),
            str("on_negative"), str("skip")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoded(c.state), c.bytes);
  }
}

// The pull pass writes its states without making a RawStateEventOwned: the same bytes.
TEST(RawStateEncoding, AStatusAndValueAloneAreWrittenAsTheRecord) {
  // A missing value is passed on as a null pointer and must leave the key out, while Unit is a
  // value and must be written as nil; the list keeps the two apart.
  const std::optional<Value> values[] = {std::nullopt,
                                         Value::f64(1.5),
                                         Value::unit(),
                                         Value::string("ab"),
                                         Value::seq({Value::u8(1), Value::i16(-2)}),
                                         Value::boolean(true)};
  // These cover four integer forms: positive fixint, negative fixint, uint 8 and int 16.
  for (const int16_t status : {1, -1, 128, -200}) {
    for (const auto& v : values) {
      SCOPED_TRACE(v ? v->debug() : "no value");
      // Both buffers start with the same byte, so if one encoder cleared its buffer while the
      // other appended, the comparison would fail.
      orn::msgpack::Buffer out = {0xaa};
      ASSERT_TRUE(serialize_raw_state(status, v ? &*v : nullptr, out));
      orn::msgpack::Buffer expected = {0xaa};
      ASSERT_TRUE(serialize(RawStateEventOwned{.status = status, .value = v}, expected));
      EXPECT_EQ(out, expected);
    }
  }
}

// The key t takes two bytes (a1 74) and a float 64 nine (cb and eight more). The map header stays
// at one byte as its count goes from 2 to 3; it would grow past 15 keys.
TEST(RawStateEncoding, TSpendsElevenBytes) {
  RawStateEventOwned s{.status = 1, .value = Value::string("x")};
  const size_t without = serialize(s)->size();
  s.t = 1700000000.123;
  EXPECT_EQ(serialize(s)->size(), without + 11);
}

TEST(RawStateEncoding, AppendsToAReusedBuffer) {
  orn::msgpack::Buffer out = {0xaa};
  ASSERT_TRUE(serialize(RawStateEventOwned{.status = -1}, out));
  ASSERT_TRUE(serialize(ActionEvent{.status = ACTION_RUNNING}, out));
  // The 9 bytes are the map header, seven for the key status and one for -1. The 32 are the map
  // header, five for the key uuid, 18 for the bin (c4 10 and 16 bytes), seven for the key status
  // and one for its value 08.
  EXPECT_EQ(out.size(), 1u + 9u + 32u);
  EXPECT_EQ(hex({out.begin(), out.begin() + 10}), "aa 81 a6 73 74 61 74 75 73 ff");
}

// The status is an unsigned byte, so 128 and 129 go out as uint 8, cc 80 and cc 81. The rows also
// fix the key order: uuid, status, out, err, exitcode.
TEST(ActionEventEncoding, WritesUuidAsBinAndStatusUnsigned) {
  const ActionEvent base{.uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                  0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  const std::string uuid =
      cat({str("uuid"), "c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"});
  // Passing {} for err or exitcode leaves the optional empty and its key out of the map; an exit
  // code of 0 is a set value and is written as 00.
  auto event = [&](uint8_t status, MaybeValue err, std::optional<int16_t> exitcode,
                   MaybeValue out = std::nullopt) {
    ActionEvent e = base;
    e.status = status;
    e.err = std::move(err);
    e.exitcode = exitcode;
    e.out = std::move(out);
    return e;
  };
  struct Case {
    const char* what;
    ActionEvent event;
    // In the row with the unusable payload the header b6 is spelled out, and substr(3) drops that
    // same header and its blank from what str returns.
    std::string bytes;
  } cases[] = {
      {"accepted", event(ACTION_ACCEPTED, {}, {}), cat({"82", uuid, str("status"), "02"})},
      {"running", event(ACTION_RUNNING, {}, {}), cat({"82", uuid, str("status"), "08"})},
      {"completed", event(ACTION_COMPLETED, {}, 0),
       cat({"83", uuid, str("status"), "0f", str("exitcode"), "00"})},
      {"failed with an unusable payload",
       event(ACTION_FAILED, Value::string("invalid action payload"), -1),
       cat({"84", uuid, str("status"), "cc 80", str("err"), "b6",
            str("invalid action payload").substr(3), str("exitcode"), "ff"})},
      {"failed later", event(ACTION_FAILED, Value::string("e"), 1),
       cat({"84", uuid, str("status"), "cc 80", str("err"), str("e"), str("exitcode"), "01"})},
      {"cancelled", event(ACTION_CANCELED, {}, {}), cat({"82", uuid, str("status"), "cc 81"})},
      {"out before err", event(ACTION_COMPLETED, Value::string("e"), {}, Value::u8(1)),
       cat({"84", uuid, str("status"), "0f", str("out"), "01", str("err"), str("e")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoded(c.event), c.bytes);
  }
}

// The short kind U comes out as the full name unit, and the colon before the path becomes a slash.
TEST(ItemTopic, IsActFollowedByThePathForm) {
  EXPECT_EQ(format_item_topic(orn::OID::parse("U:plant/m1")->as_path()), "ACT/unit/plant/m1");
}

}  // namespace
}  // namespace kessop
