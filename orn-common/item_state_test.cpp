/*
 * Pins down the wire form of the state records: the exact bytes written, the input forms accepted
 * when reading, and the exact text of each error. Inputs are put together marker by marker with
 * the mp() builder, so they can take shapes the writers do not produce, such as aliases,
 * positional keys, wrong counts and cut-off payloads. Decoded records are compared either as
 * values or as text, where a leading "=" marks a successful read and anything else is the error
 * message. Some records hold views into the payload, so the buffer has to live as long as the
 * record.
 */
#include "orn-common/item_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "orn-common/record_test_util.h"

namespace orn {
namespace {

using namespace orn::rectest;
using V = Value;

// The parse result is dereferenced without a check, so pass only text that is a valid OID.
OID oid(std::string_view s) { return *OID::parse(s); }

// A map of the state keys, each given by the key the caller names.
Bytes state_map(std::string_view status_key, bool with_ieid = true) {
  // The map header comes before the pairs and carries their count, so it has to be chosen up
  // front: i, the status key, v and t make 4, and ieid makes 5.
  MP m = mp().map(with_ieid ? 5 : 4).s("i").s("sensor:a").s(status_key).u(1).s("v").u(5);
  if (with_ieid) m.s("ieid").arr(2).u(1).u(2);
  return m.s("t").f(1.5).b;
}

// The expected hex fixes key order, number widths and the omission of an absent act. In the first
// record 85 opens a map of five pairs, 92 01 02 is the ieid array and cb starts the float 64 of t.
// The short OID S:a is written in full as sensor:a.
TEST(StateRecords, Writers) {
  FullItemState st{oid("S:a"), 1, V::u8(5), std::nullopt, IEID{1, 2}, 1.5};
  Bytes b;
  write_msgpack(b, st);
  EXPECT_EQ(hex(b),
            "85a36f6964a873656e736f723a61a673746174757301a576616c756505a4696569649201"
            "02a174cb3ff8000000000000");

  // With act present the header becomes 86 and the key appears between value and ieid. Status -1
  // takes the single byte ff, and t, though a whole number, is still written as a float 64.
  st.act = 7;
  st.status = -1;
  st.t = 2;
  b.clear();
  write_msgpack(b, st);
  EXPECT_EQ(hex(b),
            "86a36f6964a873656e736f723a61a6737461747573ffa576616c756505a361637407a4696569"
            "649201"
            "02a174cb4000000000000000");
  EXPECT_EQ(decode_msgpack<FullItemState>(b), st);

  // These numbers are too big for one byte: 300 becomes cd 01 2c, and 4294967296, one past the
  // 32-bit range, becomes cf with eight bytes.
  RemoteStateEvent ev{300, V::string("x"), std::nullopt, IEID{0, 4294967296u}, 1.5, "n1", true};
  b.clear();
  write_msgpack(b, ev);
  EXPECT_EQ(hex(b),
            "86a6737461747573cd012ca576616c7565a178a4696569649200cf0000000100000000a174cb3f"
            "f8000000000000a46e6f6465a26e31a9636f6e6e6563746564c3");
  // An act of 0 is present, not absent, so the map grows from six pairs to seven and the header
  // from 86 to 87.
  ev.act = 0;
  b.clear();
  write_msgpack(b, ev);
  EXPECT_EQ(b[0], 0x87);
  // The decoded node is a view into b, which stays alive and unchanged through the comparison; the
  // views are compared by content, not by address.
  EXPECT_EQ(decode_msgpack<RemoteStateEvent>(b), ev);
}

TEST(StateRecords, WriterReusesItsBuffer) {
  FullItemState st{oid("S:a"), 1, V::u8(5), 7, IEID{1, 2}, 1.5};
  Bytes b;
  b.reserve(256);
  const uint8_t* data = b.data();
  for (int i = 0; i < 3; ++i) {
    b.clear();
    write_msgpack(b, st);
  }
  // The record takes 53 bytes, well within the 256 reserved, so the writer has no need to grow the
  // buffer. A different pointer would mean that it had replaced the storage instead of appending
  // to it.
  EXPECT_EQ(b.data(), data);
}

// Covers the accepted shapes: aliases, full names, arrays in field order and positional keys. A
// nil value reads as Unit where the field is a plain Value, but as absent where it is optional, as
// in ItemState. In the last case position 9 carries a whole map, which has to be skipped together
// with its contents or the keys after it would be misread.
TEST(StateRecords, Reading) {
  auto full = decode_msgpack<FullItemState>(state_map("s"));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(*full, (FullItemState{oid("sensor:a"), 1, V::u8(5), std::nullopt, {1, 2}, 1.5}));

  auto conn = decode_msgpack<FullItemStateConnected>(mp().map(7)
                                                         .s("oid")
                                                         .s("U:x")
                                                         .s("status")
                                                         .u(1)
                                                         .s("value")
                                                         .nil()
                                                         .s("act")
                                                         .u(3)
                                                         .s("ieid")
                                                         .arr(2)
                                                         .u(0)
                                                         .u(0)
                                                         .s("t")
                                                         .u(5)
                                                         .s("connected")
                                                         .t(true)
                                                         .b);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  EXPECT_EQ(conn->value, V::unit());
  EXPECT_EQ(conn->act, 3u);
  // The payload holds the integer 5 for t, so an integer is accepted where the record has a
  // double.
  EXPECT_EQ(conn->t, 5.0);
  EXPECT_TRUE(conn->connected);

  auto item = decode_msgpack<ItemState>(
      mp().map(4).s("oid").s("S:a").s("s").u(2).s("v").nil().s("t").f(0.5).b);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->value, std::nullopt);

  // Array form: 1, a string, nil, [0, 0], 2.
  auto local =
      decode_msgpack<LocalStateEvent>(mp().arr(5).u(1).s("on").nil().arr(2).u(0).u(0).u(2).b);
  ASSERT_TRUE(local.has_value()) << local.error().display();
  EXPECT_EQ(*local, (LocalStateEvent{1, V::string("on"), std::nullopt, {0, 0}, 2.0}));

  // Keys by position.
  auto by_pos = decode_msgpack<LocalStateEvent>(
      mp().map(5).u(4).f(1).u(3).arr(2).u(1).u(1).u(2).nil().u(1).u(7).u(0).i(-3).b);
  ASSERT_TRUE(by_pos.has_value()) << by_pos.error().display();
  // The keys arrive as 4, 3, 2, 1, 0, so status comes last; its value shows that fields are
  // matched by position number and not by order of arrival.
  EXPECT_EQ(by_pos->status, -3);

  // A position past the last field is skipped by the records that skip.
  EXPECT_TRUE(decode_msgpack<FullItemState>(mp().map(6)
                                                .u(9)
                                                .map(1)
                                                .s("x")
                                                .nil()
                                                .u(0)
                                                .s("S:a")
                                                .u(1)
                                                .u(1)
                                                .u(2)
                                                .nil()
                                                .u(4)
                                                .arr(2)
                                                .u(1)
                                                .u(1)
                                                .u(5)
                                                .f(0)
                                                .b)
                  .has_value());
}

TEST(StateRecords, ReadingFailures) {
  // The refusal message lists the keys in field order, so adding or reordering fields of
  // LocalStateEvent changes this text.
  const std::string local_keys = "expected one of `status`, `value`, `act`, `ieid`, `t`";
  // Errors are raised as soon as they are met, so a map with one bad pair is enough: status 40000
  // reports its range although the other fields are missing too. Arrays fail in two ways: one that
  // is too short names the count found, and one that is too long is reported against the expected
  // count. Rows whose output starts with "=" are reads that must succeed, here to show that an
  // extra key is skipped.
  const DecodeCase<Bytes> cases[] = {
      {"no ieid", mp_decoder<FullItemState>(), state_map("s", false), "missing field `ieid`"},
      {"s and status", mp_decoder<FullItemState>(), mp().map(2).s("s").u(1).s("status").u(1).b,
       "duplicate field `status`"},
      {"extra key skipped", mp_decoder<FullItemState>(),
       mp().map(6)
           .s("extra")
           .arr(1)
           .u(1)
           .s("i")
           .s("S:a")
           .s("s")
           .u(1)
           .s("v")
           .nil()
           .s("ieid")
           .arr(2)
           .u(1)
           .u(1)
           .s("t")
           .f(0)
           .b,
       "=Map({String(\"act\"): Option(None), String(\"ieid\"): Seq([U64(1), U64(1)]), "
       "String(\"oid\"): String(\"sensor:a\"), String(\"status\"): I16(1), String(\"t\"): "
       "F64(0.0), String(\"value\"): Unit})"},
      {"extra key refused", mp_decoder<LocalStateEvent>(), mp().map(1).s("extra").nil().b,
       "unknown field `extra`, " + local_keys},
      {"no aliases on events", mp_decoder<LocalStateEvent>(), mp().map(1).s("s").u(1).b,
       "unknown field `s`, " + local_keys},
      {"remote keys", mp_decoder<RemoteStateEvent>(), mp().map(1).s("oid").nil().b,
       "unknown field `oid`, expected one of `status`, `value`, `act`, `ieid`, `t`, `node`, "
       "`connected`"},
      {"local position", mp_decoder<LocalStateEvent>(), mp().map(1).u(5).nil().b,
       "invalid value: integer `5`, expected field index 0 <= i < 5"},
      {"remote position", mp_decoder<RemoteStateEvent>(), mp().map(1).u(7).nil().b,
       "invalid value: integer `7`, expected field index 0 <= i < 7"},
      {"short array", mp_decoder<LocalStateEvent>(), mp().arr(2).u(1).s("x").b,
       "invalid length 2, expected struct LocalStateEvent with 5 elements"},
      {"long array", mp_decoder<LocalStateEvent>(),
       mp().arr(6).u(1).nil().nil().arr(2).u(0).u(0).u(1).u(1).b,
       "array had incorrect length, expected 5"},
      {"IEID of three", mp_decoder<IEID>(), mp().arr(3).u(1).u(2).u(3).b,
       "array had incorrect length, expected 2"},
      {"IEID of one", mp_decoder<IEID>(), mp().arr(1).u(1).b,
       "invalid length 1, expected tuple struct IEID with 2 elements"},
      {"IEID negative", mp_decoder<IEID>(), mp().arr(2).i(-1).u(0).b,
       "invalid value: integer `-1`, expected u64"},
      {"IEID as a map", mp_decoder<IEID>(), mp().map(0).b,
       "invalid type: map, expected tuple struct IEID"},
      {"status range", mp_decoder<LocalStateEvent>(), mp().map(1).s("status").u(40000).b,
       "invalid value: integer `40000`, expected i16"},
      {"status text", mp_decoder<LocalStateEvent>(), mp().map(1).s("status").s("1").b,
       "invalid type: string \"1\", expected i16"},
      {"negative act", mp_decoder<LocalStateEvent>(), mp().map(1).s("act").i(-1).b,
       "invalid value: integer `-1`, expected u64"},
      {"t text", mp_decoder<LocalStateEvent>(), mp().map(1).s("t").s("now").b,
       "invalid type: string \"now\", expected f64"},
      {"node number", mp_decoder<RemoteStateEvent>(), mp().map(1).s("node").u(1).b,
       "invalid type: integer `1`, expected a borrowed string"},
      {"connected number", mp_decoder<RemoteStateEvent>(), mp().map(1).s("connected").u(1).b,
       "invalid type: integer `1`, expected a boolean"},
      {"bad OID", mp_decoder<FullItemState>(), mp().map(1).s("oid").s("room1").b,
       "Invalid data: Invalid OID format: room1"},
      {"not a record", mp_decoder<FullItemState>(), mp().nil().b,
       "invalid type: unit value, expected struct FullItemState"},
      {"bin key", mp_decoder<FullItemState>(), mp().map(1).bin("oid").nil().b,
       "wrong msgpack marker Bin8"},
      {"cut", mp_decoder<LocalStateEvent>(), mp().map(2).s("status").u(1).b,
       "IO error while reading marker: failed to fill whole buffer"},
      {"ParamsId", mp_decoder<ParamsId>(), mp().map(2).s("x").nil().s("i").s("mb1").b,
       "=Map({String(\"i\"): String(\"mb1\")})"},
      {"ParamsId number", mp_decoder<ParamsId>(), mp().map(1).s("i").u(1).b,
       "invalid type: integer `1`, expected a borrowed string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.what;

  // The text of each record's short array.
  const std::pair<std::function<std::string(const Bytes&)>, std::string> shorts[] = {
      {mp_decoder<ItemState>(), "struct ItemState with 4 elements"},
      {mp_decoder<FullItemState>(), "struct FullItemState with 6 elements"},
      {mp_decoder<FullItemStateConnected>(), "struct FullItemStateConnected with 7 elements"},
      {mp_decoder<LocalStateEvent>(), "struct LocalStateEvent with 5 elements"},
      {mp_decoder<RemoteStateEvent>(), "struct RemoteStateEvent with 7 elements"},
      {mp_decoder<ParamsId>(), "struct ParamsId with 1 element"},
      {mp_decoder<ParamsIdOwned>(), "struct ParamsIdOwned with 1 element"},
      {mp_decoder<IEID>(), "tuple struct IEID with 2 elements"},
  };
  // An empty array fails on the first field of every record, which brings out the type's
  // description. Records with one field must say "element" in the singular.
  for (const auto& [decode, text] : shorts)
    EXPECT_EQ(decode(mp().arr(0).b), "invalid length 0, expected " + text);
}

TEST(StateRecords, ParamsIdIsAViewIntoThePayload) {
  const Bytes b = mp().map(1).s("i").s("mailbox1").b;
  auto p = decode_msgpack<ParamsId>(b);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->i, "mailbox1");
  // The view has to start inside the payload's own storage; a copied string would pass the content
  // check above but fail here. It also means that b must outlive p.
  EXPECT_GE(reinterpret_cast<const uint8_t*>(p->i.data()), b.data());
  EXPECT_LT(reinterpret_cast<const uint8_t*>(p->i.data()), b.data() + b.size());
}

// Reading from a Value accepts the same shapes, a map with extra keys or a sequence in field
// order, but words its errors differently: "Missing field i" here, against "missing field `ieid`"
// with backquotes from MessagePack.
TEST(StateRecords, ParamsIdOwnedFromValue) {
  EXPECT_EQ(from_v<ParamsIdOwned>(
                V::map({{V::string("i"), V::string("m")}, {V::string("x"), V::unit()}})),
            "=Map({String(\"i\"): String(\"m\")})");
  EXPECT_EQ(from_v<ParamsIdOwned>(V::seq({V::string("m")})),
            "=Map({String(\"i\"): String(\"m\")})");
  EXPECT_EQ(from_v<ParamsIdOwned>(V::u8(1)),
            "Invalid type integer `1`. Expected struct ParamsIdOwned");
  EXPECT_EQ(from_v<ParamsIdOwned>(V::map({})), "Missing field i");
}

TEST(StateRecords, Sequences) {
  const Bytes two = mp().arr(2)
                        .map(4)
                        .s("i")
                        .s("S:a")
                        .s("s")
                        .u(1)
                        .s("v")
                        .u(1)
                        .s("t")
                        .f(1)
                        .arr(4)
                        .s("S:b")
                        .u(2)
                        .nil()
                        .f(2)
                        .b;
  // The first record is a map and the second an array, so each element of a sequence may choose
  // its own form.
  auto list = decode_msgpack<std::vector<ItemState>>(two);
  ASSERT_TRUE(list.has_value()) << list.error().display();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].oid.as_str(), "sensor:b");
  EXPECT_EQ((*list)[1].value, std::nullopt);

  // A forged count: the records that are there, then the truncation error.
  Bytes forged = mp().raw({0xdd, 0x00, 0x0f, 0x42, 0x40}).b;
  // The raw header dd 00 0f 42 40 announces 1,000,000 elements. It replaces the one-byte header of
  // two, hence begin() + 1, and only two records follow, so reading the third finds no marker.
  forged.insert(forged.end(), two.begin() + 1, two.end());
  EXPECT_EQ(from_mp<std::vector<ItemState>>(forged),
            "IO error while reading marker: failed to fill whole buffer");
  // The count comes from the payload, so the space reserved ahead of reading is capped: for a
  // million announced records it may not exceed 1 MiB.
  EXPECT_LE(rec::reserve_count<FullItemStateConnected>(1000000) * sizeof(FullItemStateConnected),
            size_t{1} << 20);
  EXPECT_EQ(from_mp<std::vector<ItemState>>(mp().map(0).b),
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace orn
