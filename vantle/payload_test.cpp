/*
 * Checks the payload records against hand-built MessagePack bytes and literal error texts, so a
 * change in field order, accepted keys or wording shows up as a failure. The parameter tests are
 * tables of input and expected text. The stored-state and history tests instead run the general
 * readers and writers of orn-common beside the ones under test and require the same result, errors
 * included. Several tests read into one object again and again on purpose, since leftovers from an
 * earlier record are a main risk of that reuse.
 */
#include "vantle/payload.h"

#include <gtest/gtest.h>

#include "orn-common/record_test_util.h"

namespace vantle {
namespace {

using namespace orn::rectest;
using orn::Value;
using V = orn::Value;
using orn::write_msgpack;

TEST(Payloads, ReadingParameters) {
  // Names in declaration order, as the reader lists them when it refuses a key.
  const std::string dir_keys = "expected one of `path`, `node`, `delete`";
  // Positions count from 0, so ParamsDelete with its two fields takes 0 and 1 and refuses 2.
  // Arrays are stricter than maps: ParamsFill may leave out its optional times in a map, but an
  // array of one fails. An array of four passes, because the only field then missing is `xopts`,
  // which has a default. ParamsProcessDir accepts an array of two for the same reason, with
  // `delete` becoming false.
  const DecodeCase<Bytes> cases[] = {
      {"delete: unknown key", mp_decoder<ParamsDelete>(),
       mp().map(3).s("i").s("m").s("block_id").s("mbb_1").s("x").nil().b,
       "unknown field `x`, expected `i` or `block_id`"},
      {"delete: i twice", mp_decoder<ParamsDelete>(), mp().map(2).s("i").s("m").s("i").s("n").b,
       "duplicate field `i`"},
      {"delete: position 0 for i", mp_decoder<ParamsDelete>(),
       mp().map(2).u(0).s("m").s("block_id").s("mbb_1").b,
       "=Map({String(\"block_id\"): String(\"mbb_1\"), String(\"i\"): String(\"m\")})"},
      {"delete: position 2", mp_decoder<ParamsDelete>(), mp().map(1).u(2).nil().b,
       "invalid value: integer `2`, expected field index 0 <= i < 2"},
      {"fill: name alone in an array", mp_decoder<ParamsFill>(), mp().arr(1).s("m").b,
       "invalid length 1, expected struct ParamsFill with 5 elements"},
      {"fill: name and three nils", mp_decoder<ParamsFill>(),
       mp().arr(4).s("m").nil().nil().nil().b,
       "=Map({String(\"db_svc\"): Option(None), String(\"i\"): String(\"m\"), String(\"t_end\"): "
       "Option(None), String(\"t_start\"): Option(None), String(\"xopts\"): Map({})})"},
      {"fill: i alone in a map", mp_decoder<ParamsFill>(), mp().map(1).s("i").s("m").b,
       "=Map({String(\"db_svc\"): Option(None), String(\"i\"): String(\"m\"), String(\"t_end\"): "
       "Option(None), String(\"t_start\"): Option(None), String(\"xopts\"): Map({})})"},
      {"fill: position 5", mp_decoder<ParamsFill>(), mp().map(1).u(5).nil().b,
       "invalid value: integer `5`, expected field index 0 <= i < 5"},
      {"fill: unknown key", mp_decoder<ParamsFill>(), mp().map(1).s("db").nil().b,
       "unknown field `db`, expected one of `i`, `db_svc`, `t_start`, `t_end`, `xopts`"},
      {"fill: time of another kind", mp_decoder<ParamsFill>(),
       mp().map(2).s("i").s("m").s("t_start").t(true).b,
       "invalid type: boolean `true`, expected a string, float, an unsigned integer, or a "
       "2-element array"},
      {"fill: not a record", mp_decoder<ParamsFill>(), mp().s("m").b,
       "invalid type: string \"m\", expected struct ParamsFill"},
      {"dir: without delete", mp_decoder<ParamsProcessDir>(),
       mp().map(2).s("path").s("/d").s("node").s("n1").b,
       "=Map({String(\"delete\"): Bool(false), String(\"node\"): String(\"n1\"), String(\"path\"): "
       "String(\"/d\")})"},
      {"dir: as an array of two", mp_decoder<ParamsProcessDir>(), mp().arr(2).s("/d").s("n1").b,
       "=Map({String(\"delete\"): Bool(false), String(\"node\"): String(\"n1\"), String(\"path\"): "
       "String(\"/d\")})"},
      {"dir: without node", mp_decoder<ParamsProcessDir>(), mp().map(1).s("path").s("/d").b,
       "missing field `node`"},
      {"dir: unknown key", mp_decoder<ParamsProcessDir>(), mp().map(1).s("Path").s("/d").b,
       "unknown field `Path`, " + dir_keys},
      {"dir: position 3", mp_decoder<ParamsProcessDir>(), mp().map(1).u(3).nil().b,
       "invalid value: integer `3`, expected field index 0 <= i < 3"},
      {"dir: delete not a boolean", mp_decoder<ParamsProcessDir>(),
       mp().map(3).s("path").s("/d").s("node").s("n").s("delete").u(1).b,
       "invalid type: integer `1`, expected a boolean"},
      {"dir: empty params", mp_decoder<ParamsProcessDir>(), Bytes{},
       "IO error while reading marker: failed to fill whole buffer"},
      {"dir: array too short", mp_decoder<ParamsProcessDir>(), mp().arr(1).s("/d").b,
       "invalid length 1, expected struct ParamsProcessDir with 3 elements"},
      {"key.get reply with another key", mp_decoder<Payload>(),
       mp().map(2).s("id").s("k1").s("key").s("secret").b,
       "=Map({String(\"key\"): String(\"secret\")})"},
      {"key.get reply as an array", mp_decoder<Payload>(), mp().arr(0).b,
       "invalid length 0, expected struct Payload with 1 element"},
      {"item.list element", mp_decoder<PayloadListRes>(), mp().map(1).s("oid").s("room1").b,
       "Invalid data: Invalid OID format: room1"},
      {"state_history reply", mp_decoder<HistoryResult>(), mp().arr(1).arr(2).f(1.5).u(2).b,
       "=Map({String(\"t\"): Seq([F64(1.5), F64(2.0)])})"},
      {"self_repair params", mp_decoder<ParamsSelfRepair>(), mp().arr(1).s("c").b,
       "invalid length 1, expected struct Params with 3 elements"},
      {"self_repair range as an integer", mp_decoder<ParamsSelfRepair>(),
       mp().map(3).s("i").s("c").s("range").u(60).s("x").nil().b,
       "=Map({String(\"force\"): Bool(false), String(\"i\"): String(\"c\"), String(\"range\"): "
       "Option(Some(F64(60.0)))})"},
      {"block reply as an array", mp_decoder<Block>(), mp().arr(2).s("mbb_1").s("/p").b,
       "invalid length 2, expected struct Block with 3 elements"},
  };
  // The decoder's outcome is a single text: "=" and a dump of the record on success, otherwise the
  // error. The dump lists fields by key name, not in field order, so `block_id` comes before `i`.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.what;
}

TEST(Payloads, ReadingParametersFromAValue) {
  // Builds a decoded map from key and value pairs, for records that arrive as a Value instead of
  // as bytes.
  auto m = [](std::initializer_list<std::pair<const char*, V>> kv) {
    std::vector<orn::MapEntry> e;
    for (auto& [k, v] : kv) e.push_back({V::string(k), v});
    return V::map(std::move(e));
  };
  // The same refusal as in the byte reader, but worded differently: no backquotes, and the fields
  // joined by commas.
  EXPECT_EQ(from_v<ParamsDelete>(m({{"i", V::string("m")}, {"x", V::unit()}})),
            "Unknown field x. Expected one of i, block_id");
  EXPECT_EQ(from_v<ParamsFill>(m({{"i", V::string("m")}, {"t_start", V::f64(1.5)}})),
            "=Map({String(\"db_svc\"): Option(None), String(\"i\"): String(\"m\"), "
            "String(\"t_end\"): Option(None), String(\"t_start\"): Option(Some(F64(1.5))), "
            "String(\"xopts\"): Map({})})");
  // A unit `db_svc` is accepted as none, so the error is about the missing `i`.
  EXPECT_EQ(from_v<ParamsFill>(m({{"db_svc", V::unit()}})), "Missing field i");
}

TEST(Payloads, Writing) {
  Bytes b;
  // Absent options still take their place as nil, and empty `xopts` is an empty map, so the header
  // says five pairs whatever is set.
  write_msgpack(b, ParamsFill{"m", std::nullopt, std::nullopt, std::nullopt, {}});
  EXPECT_EQ(b, mp().map(5)
                   .s("i")
                   .s("m")
                   .s("db_svc")
                   .nil()
                   .s("t_start")
                   .nil()
                   .s("t_end")
                   .nil()
                   .s("xopts")
                   .map(0)
                   .b);

  b.clear();
  // A time is written as float seconds: 2 s and 500'000'000 ns become 2.5. The U8 limit comes out
  // as a plain 3.
  write_msgpack(b, StateLogParams{
                       "sensor:a", orn::Time{2, 500'000'000}, std::nullopt, {{"limit", V::u8(3)}}});
  EXPECT_EQ(b, mp().map(4)
                   .s("i")
                   .s("sensor:a")
                   .s("t_start")
                   .f(2.5)
                   .s("t_end")
                   .nil()
                   .s("xopts")
                   .map(1)
                   .s("limit")
                   .u(3)
                   .b);

  b.clear();
  // The empty `exclude` list is written as an array of zero elements, not left out.
  write_msgpack(b, ItemStateParams{{"#"}, {}, true});
  EXPECT_EQ(
      b, mp().map(3).s("i").arr(1).s("#").s("exclude").arr(0).s("include_binary_values").t(true).b);

  b.clear();
  write_msgpack(b, AuthKeyParams{"secret", 2.5});
  EXPECT_EQ(b, mp().map(2).s("key").s("secret").s("timeout").f(2.5).b);

  b.clear();
  ASSERT_TRUE(write_block(b, Block{"mbb_1", "/d/mbb_1", true}).has_value());
  EXPECT_EQ(b, mp().map(3).s("block_id").s("mbb_1").s("path").s("/d/mbb_1").s("last").t(true).b);

  b.clear();
  // The first path is good and the second ends in 0xff, a byte that UTF-8 does not use. A writer
  // that checked each item just before writing it would already have put out the header and the
  // first item.
  const BlockInfo infos[] = {{"mbb_1", "/d/mbb_1", 10}, {"mbb_2", "/d/\xff", 0}};
  EXPECT_EQ(write_block_infos(b, infos).error().display(),
            "Invalid data: path contains invalid UTF-8 characters");
  // Not even the array header may be there after the refusal.
  EXPECT_TRUE(b.empty());
  // 0xc3 opens a two-byte sequence, and here nothing follows it.
  EXPECT_EQ(write_block(b, Block{"mbb_1", "/d/\xc3", false}).error().display(),
            "Invalid data: path contains invalid UTF-8 characters");
  // A span of one element leaves the bad path out. `b` is not cleared first, so the comparison
  // below also proves that the refused block wrote nothing.
  ASSERT_TRUE(write_block_infos(b, std::span(infos, 1)).has_value());
  EXPECT_EQ(b,
            mp().arr(1).map(3).s("block_id").s("mbb_1").s("path").s("/d/mbb_1").s("size").u(10).b);

  b.clear();
  const MailboxInfo boxes[] = {{"m1", "/var/m1", true}};
  ASSERT_TRUE(write_mailbox_infos(b, boxes).has_value());
  EXPECT_EQ(b, mp().arr(1).map(3).s("name").s("m1").s("path").s("/var/m1").s("enabled").t(true).b);
}

TEST(Payloads, HistoryDatabaseServiceId) {
  const struct {
    std::optional<std::string_view> name;
    std::string_view default_svc;
    std::string id;
  } cases[] = {
      {std::nullopt, "orn.db.default", "orn.db.default"},
      {std::nullopt, "archive", "orn.db.archive"},
      {"main", "orn.db.default", "orn.db.main"},
      {"orn.db.main", "orn.db.default", "orn.db.main"},
      {"orn.db", "orn.db.default", "orn.db.orn.db"},
      {"", "orn.db.default", "orn.db."},
  };
  // The default gets the prefix by the same rule as a name, so "archive" gives "orn.db.archive".
  // An empty name is still a name: it gives the bare prefix and does not fall back to the default.
  for (const auto& c : cases) EXPECT_EQ(history_db_svc_id(c.name, c.default_svc), c.id);
}

// ---- Block records

Bytes nested_value(size_t levels) {
  Bytes b;
  // 0x91 is an array of one element, so each round opens one more level around the closing nil
  // (0xc0). Two levels give 91 91 c0.
  for (size_t i = 0; i < levels; ++i) b.push_back(0x91);
  b.push_back(0xc0);
  return b;
}

// A FullItemState map whose value is `value` (raw bytes).
Bytes state_with_value(const Bytes& value) {
  // The header promises five pairs, but only two and the key "value" are written here. The raw
  // bytes complete the third pair, and the tail adds "ieid" and "t". `value` must therefore be
  // exactly one item, or the rest of the map is misread.
  Bytes b = mp().map(5).s("oid").s("lvar:plant/a1").s("status").u(1).s("value").b;
  b.insert(b.end(), value.begin(), value.end());
  Bytes tail = mp().s("ieid").arr(2).u(1).u(2).s("t").f(1.5).b;
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// The stored-state reader accepts and refuses what the FullItemState reader does, with the same
// texts, and its replicated state is what the RemoteStateEvent writer makes of the same state.
TEST(StoredState, ReadsAsFullItemStateAndWritesAsRemoteStateEvent) {
  // The good inputs cover the short aliases, the full names, the array form, and positions with an
  // unknown position 9 and an unknown key to skip. Among the failures, the map with "s" and
  // "status" names one field twice, and the array of five lacks a place for `act`, so the ieid
  // pair lands there. 92 01 announces two elements and holds one, and c1 is a marker MessagePack
  // never uses.
  const Bytes inputs[] = {
      mp().map(6)
          .s("i")
          .s("S:a")
          .s("s")
          .i(-2)
          .s("v")
          .s("text")
          .s("act")
          .u(9)
          .s("ieid")
          .arr(2)
          .u(1)
          .u(2)
          .s("t")
          .f(1.5)
          .b,
      mp().map(5)
          .s("oid")
          .s("U:x")
          .s("status")
          .u(1)
          .s("value")
          .map(2)
          .s("b")
          .u(1)
          .s("a")
          .u(2)
          .s("ieid")
          .arr(2)
          .u(0)
          .u(0)
          .s("t")
          .u(7)
          .b,
      mp().arr(6).s("lvar:a").u(1).nil().nil().arr(2).u(3).u(4).f(0).b,
      mp().map(7)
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
          .s("connected")
          .t(true)
          .b,
      state_with_value(nested_value(1022)),
      // Values not in the Value writer's form: published as it writes them.
      state_with_value({0xd0, 0x05}),        // I8 5 is written 05
      state_with_value({0xcd, 0x00, 0x05}),  // U16 5 too
      state_with_value({0xd4, 0x05, 0xaa}),  // an extension becomes an array
      state_with_value({0xa2, 0xff, 0xfe}),  // no UTF-8: bin
      state_with_value({0x82, 0xa1, 0x62, 0x01, 0xa1, 0x61, 0x02}),  // keys out of order
      state_with_value({0x82, 0xa1, 0x61, 0x01, 0xa1, 0x61, 0x02}),  // a repeated key
      state_with_value({0x91, 0x81, 0xd0, 0x01, 0xd9, 0x01, 0x61}),  // deep inside
      // Failures.
      state_with_value(nested_value(1023)),
      mp().map(4).s("oid").s("S:a").s("value").nil().s("ieid").arr(2).u(1).u(1).s("t").f(0).b,
      mp().map(5)
          .s("oid")
          .s("room1")
          .s("status")
          .u(1)
          .s("value")
          .nil()
          .s("ieid")
          .arr(2)
          .u(1)
          .u(1)
          .s("t")
          .f(0)
          .b,
      mp().map(2).s("s").u(1).s("status").u(1).b,
      mp().arr(5).s("S:a").u(1).nil().arr(2).u(1).u(1).f(0).b,
      mp().map(1).s("value").raw({0x92, 0x01}).b,
      mp().map(1).s("value").raw({0xc1}).b,
      mp().nil().b,
      Bytes{},
  };
  // One object serves all inputs, as it does for the frames of a block. The first input sets `act`
  // to 9 and the second has none, so a value left behind would change the bytes compared below.
  StoredState view;
  Bytes mine, theirs;
  for (const Bytes& in : inputs) {
    auto full = orn::decode_msgpack<orn::FullItemState>(in);
    auto r = read_stored_state(in, view);
    // Stops the test here on a mismatch, because the lines below use either both results or both
    // errors.
    ASSERT_EQ(full.has_value(), r.has_value()) << hex(in);
    if (!full) {
      // After a failed read `view` is a mix of old and new fields, so just the errors are compared
      // and nothing is written from it.
      EXPECT_EQ(r.error(), full.error().into_error()) << hex(in);
      continue;
    }
    // Compared on its own, since the replicated state does not carry the OID; it goes into the
    // topic.
    EXPECT_EQ(view.oid, full->oid);
    mine.clear();
    write_replicated_state(mine, view, "node1");
    // The reference message is built from the fully decoded state, whose value was read as a Value
    // from the start. It therefore shows what the byte copy in StoredValueCodec::write has to
    // match.
    orn::RemoteStateEvent ev{full->status, full->value, full->act, full->ieid,
                             full->t,      "node1",     true};
    theirs.clear();
    write_msgpack(theirs, ev);
    // Byte for byte: the value as the Value writer writes it, whatever form it was stored in.
    EXPECT_EQ(hex(mine), hex(theirs)) << hex(in);
    // Equal bytes could still be equally wrong, so both messages must also read back as the event.
    auto a = orn::decode_msgpack<orn::RemoteStateEvent>(mine);
    auto b = orn::decode_msgpack<orn::RemoteStateEvent>(theirs);
    ASSERT_TRUE(a.has_value() && b.has_value()) << hex(in);
    EXPECT_EQ(*a, *b) << hex(in);
  }
  // The reader was last left by failed inputs and must still accept a good record. 1022 levels
  // inside the record are the deepest value it takes, and one more is refused, although the value
  // is skipped first and read only if its form requires it.
  EXPECT_TRUE(read_stored_state(state_with_value(nested_value(1022)), view).has_value());
  EXPECT_EQ(read_stored_state(state_with_value(nested_value(1023)), view).error().message,
            "depth limit exceeded");
}

TEST(StoredState, ReplicatedStateLayoutAndTopic) {
  StoredState s;
  // The record views its payload, which must outlive it.
  const Bytes in = mp().map(5)
                       .s("oid")
                       .s("LV:plant/a1")
                       .s("status")
                       .u(1)
                       .s("value")
                       .u(5)
                       .s("ieid")
                       .arr(2)
                       .u(1)
                       .u(2)
                       .s("t")
                       .f(1.5)
                       .b;
  ASSERT_TRUE(read_stored_state(in, s).has_value());
  std::string topic;
  // The topic uses the OID's path form: the short kind "LV" becomes "lvar", and the colon becomes
  // a slash.
  replicated_topic(topic, s.oid);
  EXPECT_EQ(topic, "ST/RAR/lvar/plant/a1");
  Bytes b;
  write_replicated_state(b, s, "n1");
  // With no `act` the map has six pairs, and the key is left out instead of being written as nil.
  EXPECT_EQ(b, mp().map(6)
                   .s("status")
                   .u(1)
                   .s("value")
                   .u(5)
                   .s("ieid")
                   .arr(2)
                   .u(1)
                   .u(2)
                   .s("t")
                   .f(1.5)
                   .s("node")
                   .s("n1")
                   .s("connected")
                   .t(true)
                   .b);

  // A map without "act" read into the same object leaves it absent again.
  s.act = 3;
  // The buffer is cleared because write_replicated_state appends to what is there.
  b.clear();
  write_replicated_state(b, s, "n1");
  // 0x87 is the header of a map of seven pairs: the usual six and "act".
  EXPECT_EQ(b[0], 0x87);
  // In the array form `act` cannot be left out, so its place, the fourth, holds nil, and that also
  // reads as absent. From here on `s` views this payload and no longer `in`.
  const Bytes array_form = mp().arr(6).s("S:b").u(1).nil().nil().arr(2).u(0).u(0).f(0).b;
  ASSERT_TRUE(read_stored_state(array_form, s).has_value());
  EXPECT_FALSE(s.act);
}

TEST(HistoryState, AStateLogReplyReadsIntoReusedRecordsAsAListOfItemState) {
  std::vector<HistoryState> pool;
  // clang-format off
  const Bytes two = mp().arr(2).map(4).s("oid").s("unit:a").s("status").i(1).s("value").u(5).s("t").f(1.5)
                               .arr(4).s("sensor:b").i(-2).s("x").f(2).b;
  // Short keys, no value: the first record keeps nothing of the reply before.
  const Bytes one = mp().arr(1).map(3).s("i").s("lvar:c").s("s").i(3).s("t").u(3).b;
  // clang-format on
  ASSERT_EQ(read_state_log(two, pool), 2u);
  EXPECT_EQ(pool[0].oid.as_str(), "unit:a");
  EXPECT_EQ(pool[0].value, Value::u8(5));
  EXPECT_EQ(pool[1].oid.as_str(), "sensor:b");
  EXPECT_EQ(pool[1].status, -2);
  // The shorter reply overwrites only pool[0], and the count of one tells the caller to ignore
  // pool[1].
  ASSERT_EQ(read_state_log(one, pool), 1u);
  // The second record is kept so that its OID buffer can serve a later, longer reply.
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0].oid.as_str(), "lvar:c");
  EXPECT_EQ(pool[0].status, 3);
  // The earlier reply left 5 here, and this one has no "value" key, so only the reset before each
  // element clears it.
  EXPECT_EQ(pool[0].value, std::nullopt);
  // The time was sent as the integer 3 and is read into a double.
  EXPECT_EQ(pool[0].t, 3.0);

  // Failures read as those of the list.
  for (const Bytes& bad : {mp().map(0).b, mp().arr(2).arr(4).s("unit:a").i(1).nil().f(1).b,
                           mp().arr(1).map(2).s("oid").s("unit:a").s("status").i(1).b}) {
    // An empty map is no sequence. The second reply announces two elements and ends after one, so
    // it fails at the missing marker. The third holds a record without its time. `pool` may be
    // partly overwritten by now, so it is not looked at again.
    auto r = read_state_log(bad, pool);
    auto list = orn::decode_msgpack<std::vector<orn::ItemState>>(bad);
    ASSERT_FALSE(r);
    ASSERT_FALSE(list);
    // Comparing with the general list reader ties the hand-written loop to its error texts,
    // without spelling them out here.
    EXPECT_EQ(r.error(), list.error().into_error());
  }
}

}  // namespace
}  // namespace vantle
