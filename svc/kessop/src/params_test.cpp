/*
 * Checks the parameter decoders from raw MessagePack bytes to the record or the exact error text.
 * Small wrappers turn each unpack_* result into one Outcome string, "=" and the printed fields on
 * success or "!" and the error text on failure, so that the tables can compare whole results as
 * text. The mp() builder writes the input bytes, and raw() puts in encodings that the builder's
 * other calls would not choose. Separate tests cover the arrival stamp, the key matchers and the
 * memory reserved for declared list lengths. The expected texts are exact, so rewording a decoder
 * error breaks rows here.
 */
#include "svc/kessop/src/params.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "orn-common/record_test_util.h"
#include "svc/kessop/src/decode_test_util.h"

namespace kessop {
namespace {

using orn::rectest::MP;
using orn::rectest::mp;
using testutil::Bytes;
using testutil::Outcome;

// Sixteen ASCII characters serve as the 16 raw bytes of the UUID, which makes the text form easy
// to check: '0' is 0x30 and 'a' is 0x61, so the text starts with 30313233 and ends with
// 616263646566.
constexpr std::string_view kUuid = "0123456789abcdef";
constexpr std::string_view kUuidText = "30313233-3435-3637-3839-616263646566";

// The nanoseconds are padded to nine digits so that the text reads as a decimal fraction: 1 s and
// 500000000 ns give "1.500000000". Without the padding, 5 ns would look like half a second.
std::string show(const std::optional<orn::Duration>& d) {
  return d ? fmt::format("{}.{:09}", d->secs, d->nanos) : "none";
}
std::string show(const std::optional<uint8_t>& n) { return n ? std::to_string(*n) : "none"; }

// Prints which of the two alternatives was chosen as well as its content, since the choice is what
// many rows are about. Anything that is not UnitParams is taken as LmacroParams.
std::string show(const std::optional<ActionParams>& p) {
  if (!p) return "none";
  if (auto* u = std::get_if<UnitParams>(&*p)) return "Unit(" + u->value.debug() + ")";
  const auto& l = std::get<LmacroParams>(*p);
  std::string args = "none";
  // An absent list prints as "none" and an empty one as "[]", so a row can tell the two apart. The
  // kwargs below follow the same rule with "{}".
  if (l.args) {
    args = "[";
    for (const auto& v : *l.args) args += v.debug() + ";";
    args += "]";
  }
  std::string kwargs = "none";
  if (l.kwargs) {
    kwargs = "{";
    for (const auto& [k, v] : *l.kwargs) kwargs += k + ":" + v.debug() + ";";
    kwargs += "}";
  }
  return "Lmacro(" + args + "," + kwargs + ")";
}

// Prints all the wire fields in the order they are declared, and leaves out `received`, which
// differs from run to run and has a test of its own. The timeout is wrapped in an optional just to
// reuse the show overload above; it never prints as "none" here.
Outcome action(const Bytes& in) {
  return testutil::outcome(unpack_action(in), [](const Action& a) {
    return fmt::format("{} {} {} {} {} {}", a.uuid.to_string(), a.i.as_str(),
                       show(std::optional(a.timeout)), a.priority, show(a.params),
                       a.config ? a.config->debug() : "none");
  });
}
Outcome oid(const Bytes& in) {
  return testutil::outcome(unpack_params_oid(in),
                           [](const ParamsOID& p) { return std::string(p.i.as_str()); });
}
Outcome uuid(const Bytes& in) {
  return testutil::outcome(unpack_params_uuid(in),
                           [](const ParamsUuid& p) { return p.u.to_string(); });
}
Outcome get(const Bytes& in) {
  return testutil::outcome(unpack_params_symbol_get(in), [](const ParamsSymbolGet& p) {
    return fmt::format("{} {} {}", p.i, show(p.timeout), show(p.retries));
  });
}
Outcome set(const Bytes& in) {
  return testutil::outcome(unpack_params_symbol_set(in), [](const ParamsSymbolSet& p) {
    return fmt::format("{} {} {} {} {}", p.i, p.value.debug(), show(p.timeout), p.verify,
                       show(p.retries));
  });
}
// Names and values are printed as two separate lists, so that unequal counts stay visible. Names
// are joined by ";" while each value is followed by one: two names and three values give "[a;b]
// [U8(1);U8(2);U8(3);]".
Outcome bulk(const Bytes& in) {
  return testutil::outcome(unpack_params_symbol_set_bulk(in), [](const ParamsSymbolSetBulk& p) {
    std::string values;
    for (const auto& v : p.values) values += v.debug() + ";";
    return fmt::format("[{}] [{}] {} {} {}", fmt::join(p.i, ";"), values, show(p.timeout), p.verify,
                       show(p.retries));
  });
}
// Decodes the value of `params` by itself, with no action around it. Errors and nesting therefore
// start at this item and not one level further in.
Outcome params(const Bytes& in) {
  auto d = payload_decoder(in);
  return testutil::outcome(deserialize_action_params(d),
                           [](const std::optional<ActionParams>& p) { return show(p); });
}

// The six fields of an action, each as one key and value, so that rows can pick and reorder them.
MP& uuid_f(MP& m) { return m.s("uuid").bin(kUuid); }
MP& i_f(MP& m) { return m.s("i").s("unit:tests/u1"); }
// Microseconds, so this prints as 1.500000000 seconds. The `timeout` of the symbol records is in
// seconds instead.
MP& timeout_f(MP& m) { return m.s("timeout").u(1500000); }
MP& priority_f(MP& m) { return m.s("priority").u(100); }
MP& params_f(MP& m) { return m.s("params").map(1).s("value").u(5); }
MP& config_f(MP& m) { return m.s("config").nil(); }

// An action map of the four required fields and then `extra` entries (counted in `n`).
MP action_map(size_t extra) {
  // The map header is written first and fixes the count, so the caller must append exactly `extra`
  // entries. With too few, the decoder would run out of input; entries beyond the count would be
  // trailing bytes that it does not look at.
  MP m = mp().map(4 + extra);
  uuid_f(m);
  i_f(m);
  timeout_f(m);
  priority_f(m);
  return m;
}

// The field list as the unknown field error prints it, in the order of Action::describe(). Adding,
// renaming or moving a field there changes this text.
const std::string kSix = "`uuid`, `i`, `timeout`, `priority`, `params`, `config`";
const std::string kFull =
    fmt::format("={} unit:tests/u1 1.500000000 100 Unit(U8(5)) none", kUuidText);
// The result when `params` and `config` are both absent or nil, which print alike. kFull differs
// from it only in its params.
const std::string kBare = fmt::format("={} unit:tests/u1 1.500000000 100 none none", kUuidText);

// Appends the nested arrays as ready-made bytes behind the `config` key. They form a single
// MessagePack item however deep they go, so the one extra entry announced to action_map is still
// right.
Bytes config_nested(size_t depth) {
  MP m = action_map(1).s("config");
  const Bytes inner = testutil::nested_arrays(depth);
  m.b.insert(m.b.end(), inner.begin(), inner.end());
  return m.b;
}
// The same bytes behind `params` decode differently: the outermost array is taken as the array
// form of the params record, and only the arrays inside it become the value. That is why a depth
// of 1022 is expected to print as nested_debug(1021).
Bytes params_nested(size_t depth) {
  MP m = action_map(1).s("params");
  const Bytes inner = testutil::nested_arrays(depth);
  m.b.insert(m.b.end(), inner.begin(), inner.end());
  return m.b;
}

// The debug form of `depth` nested one-element arrays around nil.
std::string nested_debug(size_t depth) {
  // For a depth of 2 this gives "Seq([Seq([Unit])])"; for 0 it is just "Unit", the form of nil.
  std::string s;
  for (size_t k = 0; k < depth; ++k) s += "Seq([";
  s += "Unit";
  for (size_t k = 0; k < depth; ++k) s += "])";
  return s;
}

// Covers the map and array forms of an Action, the kinds of key, each field's type and range,
// damaged input and the nesting limit. Many failing rows hold a one-entry map with only the bad
// field. They show that a bad value is reported as soon as it is read, before the check for
// missing fields, which would otherwise answer with "missing field".
TEST(ParamsDecodingTest, ActionBytesGiveTheRecordOrTheDecodersText) {
  // Holds the same six entries as the first row, last field first, and must give the same record:
  // in a map the key alone decides the field.
  MP reversed = mp().map(6);
  config_f(reversed);
  params_f(reversed);
  priority_f(reversed);
  timeout_f(reversed);
  i_f(reversed);
  uuid_f(reversed);
  // Some rows differ only in encoding. A signed 0 (0xd0 0x00) is refused as a key, yet a signed 7
  // is accepted as a priority. A bad byte in a bin key is shown replaced, while in a str key it is
  // a UTF-8 error. A str of 16 bytes that is not UTF-8 passes as a UUID, but the UUID's readable
  // text does not. A nil `params` still counts as given, so key 4 after it is a duplicate. The
  // largest timeout, 18446744073709551615 microseconds, splits into 18446744073709 s and 551615000
  // ns without overflow.
  const testutil::Case cases[] = {
      {"map", action,
       [] {
         // The field helpers take a non-const reference and so cannot be given the temporary that
         // action_map returns; the lambda supplies a named variable for them.
         MP m = action_map(2);
         params_f(m);
         config_f(m);
         return m.b;
       }(),
       kFull},
      {"map in another order", action, reversed.b, kFull},
      {"array", action,
       mp().arr(6).bin(kUuid).s("unit:tests/u1").u(1500000).u(100).map(1).s("value").u(5).nil().b,
       kFull},
      {"index keys", action,
       mp().map(4).u(3).u(100).u(2).u(1500000).u(1).s("unit:tests/u1").u(0).bin(kUuid).b, kBare},
      {"bin keys", action,
       mp().map(4)
           .bin("uuid")
           .bin(kUuid)
           .bin("i")
           .s("unit:tests/u1")
           .bin("timeout")
           .u(1500000)
           .bin("priority")
           .u(100)
           .b,
       kBare},
      {"array of 5", action, mp().arr(5).bin(kUuid).s("unit:tests/u1").u(1500000).u(100).nil().b,
       "!invalid length 5, expected struct Action with 6 elements"},
      {"array of 7", action,
       mp().arr(7).bin(kUuid).s("unit:tests/u1").u(1500000).u(100).nil().nil().nil().b,
       "!array had incorrect length, expected 6"},
      {"unknown key", action, action_map(1).s("foo").u(1).b,
       "!unknown field `foo`, expected one of " + kSix},
      {"unknown bin key", action, action_map(1).bin("f\xffo").u(1).b,
       "!unknown field `f\xEF\xBF\xBDo`, expected one of " + kSix},
      {"unknown str key not UTF-8", action, action_map(1).raw({0xa2, 'f', 0xff}).u(1).b,
       "!string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"key 7", action, action_map(1).u(7).u(1).b,
       "!invalid value: integer `7`, expected field index 0 <= i < 6"},
      {"signed key 0", action, action_map(1).raw({0xd0, 0x00}).u(1).b,
       "!invalid type: integer `0`, expected field identifier"},
      {"no params, no config", action, action_map(0).b, kBare},
      {"nil params", action, action_map(1).s("params").nil().b, kBare},
      {"config", action, action_map(1).s("config").arr(2).u(1).s("a").b,
       fmt::format("={} unit:tests/u1 1.500000000 100 none Seq([U8(1), String(\"a\")])",
                   kUuidText)},
      {"duplicate i", action, action_map(1).s("i").s("unit:tests/u1").b, "!duplicate field `i`"},
      {"duplicate nil params", action, action_map(2).s("params").nil().u(4).nil().b,
       "!duplicate field `params`"},
      {"empty map", action, mp().map(0).b, "!missing field `uuid`"},
      {"missing priority", action,
       mp().map(3).s("uuid").bin(kUuid).s("i").s("unit:tests/u1").s("timeout").u(0).b,
       "!missing field `priority`"},
      {"timeout in microseconds", action,
       mp().arr(6).bin(kUuid).s("unit:tests/u1").u(18446744073709551615u).u(0).nil().nil().b,
       fmt::format("={} unit:tests/u1 18446744073709.551615000 0 none none", kUuidText)},
      {"float timeout", action, mp().map(1).s("timeout").f(1.5).b,
       "!invalid type: floating point `1.5`, expected u64"},
      {"negative timeout", action, mp().map(1).s("timeout").i(-1).b,
       "!invalid value: integer `-1`, expected u64"},
      {"priority 256", action, mp().map(1).s("priority").u(256).b,
       "!invalid value: integer `256`, expected u8"},
      {"priority as int 8", action,
       mp().arr(6).bin(kUuid).s("unit:tests/u1").u(0).raw({0xd0, 0x07}).nil().nil().b,
       fmt::format("={} unit:tests/u1 0.000000000 7 none none", kUuidText)},
      {"uuid as text", action, mp().map(1).s("uuid").s(kUuidText).b,
       fmt::format("!invalid type: string \"{}\", expected bytes", kUuidText)},
      {"uuid of 15 bytes", action, mp().map(1).s("uuid").bin(kUuid.substr(1)).b,
       "!UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"uuid as array", action, mp().map(1).s("uuid").arr(0).b,
       "!invalid type: sequence, expected bytes"},
      {"uuid as non-UTF-8 str", action,
       mp().arr(6)
           .raw({0xb0, 0xff})
           .raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
           .s("unit:tests/u1")
           .u(0)
           .u(0)
           .nil()
           .nil()
           .b,
       "=ff010203-0405-0607-0809-0a0b0c0d0e0f unit:tests/u1 0.000000000 0 none none"},
      {"uuid as short non-UTF-8 str", action, mp().map(1).s("uuid").raw({0xa2, 0xff, 0x01}).b,
       "!string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"OID without kind", action, mp().map(1).s("i").s("u1").b,
       "!Invalid data: Invalid OID format: u1"},
      {"OID not text", action, mp().map(1).s("i").u(1).b,
       "!invalid type: integer `1`, expected a string"},
      {"record as text", action, mp().s("x").b,
       "!invalid type: string \"x\", expected struct Action"},
      {"record as non-UTF-8 str", action, mp().raw({0xa1, 0xc3}).b,
       "!string found to be invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {"zero bytes", action, {}, "!IO error while reading marker: failed to fill whole buffer"},
      {"truncated body", action, mp().map(1).s("i").raw({0xa5, 'u'}).b,
       "!IO error while reading data: unexpected end of file"},
      {"truncated length", action, mp().map(1).s("i").raw({0xda, 0x00}).b,
       "!IO error while reading data: failed to fill whole buffer"},
      {"trailing bytes", action, action_map(0).raw({0xc1}).b, kBare},
      {"config 1022 deep", action, config_nested(1022),
       fmt::format("={} unit:tests/u1 1.500000000 100 none {}", kUuidText, nested_debug(1022))},
      {"config 1023 deep", action, config_nested(1023), "!depth limit exceeded"},
      {"params 1022 deep", action, params_nested(1022),
       fmt::format("={} unit:tests/u1 1.500000000 100 Unit({}) none", kUuidText,
                   nested_debug(1021))},
      {"params 1023 deep", action, params_nested(1023), "!depth limit exceeded"},
  };
  testutil::run(cases);
}

// Clock readings on both sides of the call bracket the stamp without assuming how long decoding
// takes. The bounds allow equality because two steady_clock readings may fall on the same tick.
// The deadline must start at that stamp and carry the whole timeout, 1500000 microseconds as 1 s
// and 500000000 ns.
TEST(ParamsDecodingTest, ActionIsStampedWhenDecoded) {
  const auto before = std::chrono::steady_clock::now();
  auto a = unpack_action(action_map(0).b);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_GE(a->received, before);
  EXPECT_LE(a->received, after);
  EXPECT_EQ(a->deadline().start, a->received);
  EXPECT_EQ(a->deadline().budget, (orn::Duration{1, 500'000'000}));
}

// Covers the records of the remaining methods and where their rules differ. The kill and terminate
// records skip unknown names and unsigned keys past the end, but still refuse signed keys. The
// symbol records refuse them all. Skipping has to step over a whole value, so one kill row hides a
// nested map behind an unknown key and puts the real field last.
TEST(ParamsDecodingTest, RecordsOfTheOtherMethods) {
  const std::string kGet3 = "`i`, `timeout`, `retries`";
  const std::string kSet5 = "`i`, `value`, `timeout`, `verify`, `retries`";
  const std::string kBulk5 = "`i`, `values`, `timeout`, `verify`, `retries`";
  // An absent optional field and a nil one are not the same everywhere. `timeout` and `retries`
  // take nil as none, but a nil `verify` is an error because it is a plain bool whose default
  // applies only when it is absent. `value` must be present, though nil is a valid value for it.
  // So an array for var.set needs two elements, and one element gives "invalid length 1". In
  // var.get a timeout of 2 means two seconds, and 1e20 is refused because the seconds would not
  // fit in 64 bits. Bulk rows accept two names with three values.
  const testutil::Case cases[] = {
      // kill
      {"kill map", oid, mp().map(1).s("i").s("unit:a/b").b, "=unit:a/b"},
      {"kill extra keys skipped", oid,
       mp().map(4).s("x").map(1).s("y").u(1).u(7).u(1).bin("z").nil().s("i").s("unit:a/b").b,
       "=unit:a/b"},
      {"kill key 0", oid, mp().map(1).u(0).s("unit:a/b").b, "=unit:a/b"},
      {"kill signed key", oid, mp().map(1).i(-2).s("unit:a/b").b,
       "!invalid type: integer `-2`, expected field identifier"},
      {"kill array", oid, mp().arr(1).s("unit:a/b").b, "=unit:a/b"},
      {"kill empty array", oid, mp().arr(0).b,
       "!invalid length 0, expected struct ParamsOID with 1 element"},
      {"kill long array", oid, mp().arr(2).s("unit:a/b").nil().b,
       "!array had incorrect length, expected 1"},
      {"kill no colon", oid, mp().map(1).s("i").s("ab").b, "!Invalid data: Invalid OID format: ab"},
      {"kill missing", oid, mp().map(1).s("u").s("unit:a/b").b, "!missing field `i`"},
      {"kill not a record", oid, mp().nil().b, "!invalid type: unit value, expected struct ParamsOID"},
      // terminate
      {"terminate map", uuid, mp().map(1).s("u").bin(kUuid).b, "=" + std::string(kUuidText)},
      {"terminate key 0", uuid, mp().map(1).u(0).bin(kUuid).b, "=" + std::string(kUuidText)},
      {"terminate key 7 skipped", uuid, mp().map(2).u(7).u(1).s("u").bin(kUuid).b,
       "=" + std::string(kUuidText)},
      {"terminate signed key 0", uuid, mp().map(1).raw({0xd0, 0x00}).bin(kUuid).b,
       "!invalid type: integer `0`, expected field identifier"},
      {"terminate text uuid", uuid, mp().map(1).s("u").s(kUuidText).b,
       fmt::format("!invalid type: string \"{}\", expected bytes", kUuidText)},
      {"terminate 17 bytes", uuid, mp().arr(1).bin("0123456789abcdefg").b,
       "!UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"terminate missing", uuid, mp().map(0).b, "!missing field `u`"},
      {"terminate empty array", uuid, mp().arr(0).b,
       "!invalid length 0, expected struct ParamsUuid with 1 element"},
      // var.get
      {"get name only", get, mp().arr(1).s("MAIN.x").b, "=MAIN.x none none"},
      {"get all", get, mp().arr(3).s("MAIN.x").f(2.5).u(3).b, "=MAIN.x 2.500000000 3"},
      {"get integer seconds", get, mp().map(2).s("i").s("MAIN.x").s("timeout").u(2).b,
       "=MAIN.x 2.000000000 none"},
      {"get nil optionals", get, mp().arr(3).s("MAIN.x").nil().nil().b, "=MAIN.x none none"},
      {"get name as bin", get, mp().map(1).s("i").bin("MAIN.x").b, "=MAIN.x none none"},
      {"get name as non-UTF-8 bin", get, mp().map(1).s("i").bin("\xff").b,
       "!invalid value: byte array, expected a string"},
      {"get name as non-UTF-8 str", get, mp().map(1).s("i").raw({0xa1, 0xff}).b,
       "!string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"get retries 256", get, mp().arr(3).s("MAIN.x").nil().u(256).b,
       "!invalid value: integer `256`, expected u8"},
      {"get timeout -1", get, mp().arr(2).s("MAIN.x").i(-1).b,
       "!negative duration not allowed: -1"},
      {"get timeout NaN", get, mp().arr(2).s("MAIN.x").f(std::nan("")).b,
       "!nan duration not allowed: NaN"},
      {"get timeout inf", get, mp().arr(2).s("MAIN.x").f(HUGE_VAL).b,
       "!infinite duration not allowed: inf"},
      {"get timeout too long", get, mp().arr(2).s("MAIN.x").f(1e20).b,
       "!cannot convert float seconds to Duration: value is either too big or NaN"},
      {"get timeout as text", get, mp().arr(2).s("MAIN.x").s("1").b,
       "!invalid type: string \"1\", expected f64"},
      {"get unknown key", get, mp().map(1).s("x").u(1).b,
       "!unknown field `x`, expected one of " + kGet3},
      {"get key 3", get, mp().map(1).u(3).u(1).b,
       "!invalid value: integer `3`, expected field index 0 <= i < 3"},
      {"get long array", get, mp().arr(4).s("MAIN.x").nil().nil().nil().b,
       "!array had incorrect length, expected 3"},
      {"get empty array", get, mp().arr(0).b,
       "!invalid length 0, expected struct ParamsSymbolGet with 3 elements"},
      {"get missing name", get, mp().map(1).s("retries").u(1).b, "!missing field `i`"},
      // var.set
      {"set empty map", set, mp().map(0).b, "!missing field `i`"},
      {"set name only", set, mp().map(1).s("i").s("MAIN.x").b, "!missing field `value`"},
      {"set nil value", set, mp().map(2).s("i").s("MAIN.x").s("value").nil().b,
       "=MAIN.x Unit none false none"},
      {"set array of two", set, mp().arr(2).s("MAIN.x").i(-5).b, "=MAIN.x I8(-5) none false none"},
      {"set all", set, mp().arr(5).s("MAIN.x").f(1.5).u(1).t(true).u(2).b,
       "=MAIN.x F64(1.5) 1.000000000 true 2"},
      {"set array of one", set, mp().arr(1).s("MAIN.x").b,
       "!invalid length 1, expected struct ParamsSymbolSet with 5 elements"},
      {"set nil verify", set, mp().arr(4).s("MAIN.x").u(1).nil().nil().b,
       "!invalid type: unit value, expected a boolean"},
      {"set unknown key", set, mp().map(1).s("values").u(1).b,
       "!unknown field `values`, expected one of " + kSet5},
      {"set value 1022 deep", set,
       [] {
         // The record is itself an array and uses up part of the nesting budget of 1024, so 1022
         // arrays inside it are the deepest value that still decodes.
         MP m = mp().arr(2).s("MAIN.x");
         const Bytes inner = testutil::nested_arrays(1022);
         m.b.insert(m.b.end(), inner.begin(), inner.end());
         return m.b;
       }(),
       "=MAIN.x " + nested_debug(1022) + " none false none"},
      {"set value 1023 deep", set,
       [] {
         // One array more than the row above goes over the budget, and the whole record fails
         // rather than a cut-off value being returned.
         MP m = mp().arr(2).s("MAIN.x");
         const Bytes inner = testutil::nested_arrays(1023);
         m.b.insert(m.b.end(), inner.begin(), inner.end());
         return m.b;
       }(),
       "!depth limit exceeded"},
      // var.set_bulk
      {"bulk more values than names", bulk,
       mp().map(2).s("i").arr(2).s("a").s("b").s("values").arr(3).u(1).u(2).u(3).b,
       "=[a;b] [U8(1);U8(2);U8(3);] none false none"},
      {"bulk all by index", bulk,
       mp().map(5).u(0).arr(1).s("a").u(1).arr(1).t(false).u(2).f(0.5).u(3).t(true).u(4).u(0).b,
       "=[a] [Bool(false);] 0.500000000 true 0"},
      {"bulk values not a list", bulk, mp().map(2).s("i").arr(0).s("values").u(1).b,
       "!invalid type: integer `1`, expected a sequence"},
      {"bulk name not text", bulk, mp().arr(2).arr(2).s("a").u(1).arr(0).b,
       "!invalid type: integer `1`, expected a string"},
      {"bulk names short", bulk, mp().arr(2).arr(3).s("a").s("b").b,
       "!IO error while reading marker: failed to fill whole buffer"},
      {"bulk empty array", bulk, mp().arr(0).b,
       "!invalid length 0, expected struct ParamsSymbolSetBulk with 5 elements"},
      {"bulk key 5", bulk, mp().map(1).u(5).nil().b,
       "!invalid value: integer `5`, expected field index 0 <= i < 5"},
      {"bulk unknown key", bulk, mp().map(1).s("value").nil().b,
       "!unknown field `value`, expected one of " + kBulk5},
      {"bulk missing values", bulk, mp().map(1).s("i").arr(0).b, "!missing field `values`"},
  };
  testutil::run(cases);
}

// The params carry no tag: the Unit shape is tried first and the Lmacro shape only if that fails.
// A map with both `value` and `args` is therefore Unit, and key 0 means `value` before it can mean
// `args`. Changing the order of the attempts would change these results.
TEST(ParamsDecodingTest, ActionParamsTakeTheFirstShapeThatFits) {
  // The answer when both shapes fail. The error of either attempt is not passed on, so a wrong
  // type, a wrong length and a bad key all read the same.
  const std::string kNone = "!data did not match any variant of untagged enum Params";
  // "value twice" looks odd but follows from the order: the duplicate makes the Unit shape fail,
  // and the Lmacro shape then skips `value` as an unknown key and succeeds with nothing set. For
  // arrays the length decides, since one element fits Unit and two fit Lmacro, while none or three
  // fit neither. Index keys are accepted as uint 8 or uint 64, but the same 0 as uint 16 or uint
  // 32 matches no shape. Truncated input keeps its read error and does not become a mismatch.
  const testutil::Case cases[] = {
      {"nil", params, mp().nil().b, "=none"},
      {"value 5", params, mp().map(1).s("value").u(5).b, "=Unit(U8(5))"},
      {"value nil", params, mp().map(1).s("value").nil().b, "=Unit(Unit)"},
      {"value with args", params, mp().map(2).s("value").u(1).s("args").arr(1).u(2).b,
       "=Unit(U8(1))"},
      {"value by uint 8 key", params, mp().map(1).raw({0xcc, 0x00}).u(5).b, "=Unit(U8(5))"},
      {"value by uint 64 key", params, mp().map(1).raw({0xcf, 0, 0, 0, 0, 0, 0, 0, 0}).u(5).b,
       "=Unit(U8(5))"},
      {"value by bin key", params, mp().map(1).bin("value").s("x").b, "=Unit(String(\"x\"))"},
      {"value by uint 16 key", params, mp().map(1).raw({0xcd, 0, 0}).u(5).b, kNone},
      {"value by uint 32 key", params, mp().map(1).raw({0xce, 0, 0, 0, 0}).u(5).b, kNone},
      {"empty map", params, mp().map(0).b, "=Lmacro(none,none)"},
      {"unknown key only", params, mp().map(1).s("foo").u(1).b, "=Lmacro(none,none)"},
      {"args and kwargs", params,
       mp().map(2).s("args").arr(2).u(1).s("a").s("kwargs").map(1).s("k").t(true).b,
       "=Lmacro([U8(1);String(\"a\");],{k:Bool(true);})"},
      {"key 0 is value before it is args", params, mp().map(2).u(0).nil().u(1).map(0).b,
       "=Unit(Unit)"},
      {"kwargs by index", params, mp().map(1).u(1).map(0).b, "=Lmacro(none,{})"},
      {"array of one", params, mp().arr(1).u(7).b, "=Unit(U8(7))"},
      {"array of a list and a map", params, mp().arr(2).arr(1).u(1).map(1).s("a").u(2).b,
       "=Lmacro([U8(1);],{a:U8(2);})"},
      {"array of two nils", params, mp().arr(2).nil().nil().b, "=Lmacro(none,none)"},
      {"empty array", params, mp().arr(0).b, kNone},
      {"array of three", params, mp().arr(3).u(1).u(2).u(3).b, kNone},
      {"number", params, mp().u(5).b, kNone},
      {"text", params, mp().s("x").b, kNone},
      {"value twice", params, mp().map(2).s("value").u(1).s("value").u(2).b, "=Lmacro(none,none)"},
      {"args a number", params, mp().map(1).s("args").u(5).b, kNone},
      {"kwargs with a number key", params, mp().map(1).s("kwargs").map(1).u(1).u(2).b, kNone},
      {"nil key", params, mp().map(1).nil().u(1).b, kNone},
      {"truncated", params, mp().map(1).s("value").b,
       "!IO error while reading marker: failed to fill whole buffer"},
  };
  testutil::run(cases);
}

// Calls the matchers directly, without a record around the key. An index is the field's position
// in describe(), so moving a field there changes the numbers here as well as the index keys
// accepted on the wire.
TEST(ParamsDecodingTest, KeyMatchersNameTheFieldOrRefuse) {
  auto text = [](DecodeResult<int> r) {
    return r ? std::to_string(*r) : "!" + r.error().display();
  };
  // The span refers to the characters without copying them. That holds here because each argument
  // is a string literal, which outlives the call.
  const auto bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(text(Action::field_id("uuid")), "0");
  EXPECT_EQ(text(Action::field_id("config")), "5");
  // Names are compared with case, so a capital letter is enough to make the field unknown. The
  // error repeats the key as it was given.
  EXPECT_EQ(text(Action::field_id("Config")), "!unknown field `Config`, expected one of " + kSix);
  EXPECT_EQ(text(Action::field_id(bytes("\xff"))),
            "!unknown field `\xEF\xBF\xBD`, expected one of " + kSix);
  EXPECT_EQ(text(visit_params_symbol_get_field("retries")), "2");
  // Each record has its own set of names: `verify` belongs to var.set and is refused for var.get.
  EXPECT_EQ(text(visit_params_symbol_get_field("verify")),
            "!unknown field `verify`, expected one of `i`, `timeout`, `retries`");
  EXPECT_EQ(text(visit_params_symbol_set_field("verify")), "3");
  EXPECT_EQ(text(visit_params_symbol_set_field_index(bytes("value"))), "1");
  EXPECT_EQ(text(visit_params_symbol_set_bulk_field("values")), "1");
  // The singular `value` is a field of var.set only. The bulk record calls its list `values`, so a
  // request sent to the wrong method is refused and not half read.
  EXPECT_EQ(text(visit_params_symbol_set_bulk_field_index(bytes("value"))),
            "!unknown field `value`, expected one of `i`, `values`, `timeout`, `verify`, "
            "`retries`");
}

// A list header may claim 4294967295 elements in five bytes of input. Memory must be reserved by
// what the input can still hold and not by that claim, or a tiny request could demand gigabytes.
// The failing decodes are checked for their error text as well as for the largest allocation they
// make.
TEST(ParamsDecodingTest, DeclaredCountsReserveNothingTheInputCannotHold) {
  // 0xdd starts an array with a 32-bit length, here all ones. Just one name follows, so the
  // decoder reads "a" and then finds no marker for the second element. The next input does the
  // same with the list of values.
  const auto names = mp().arr(2).raw({0xdd, 0xff, 0xff, 0xff, 0xff}).s("a").b;
  const auto values =
      mp().map(2).s("i").arr(0).s("values").raw({0xdd, 0xff, 0xff, 0xff, 0xff}).u(1).b;
  // Over a long input, a list of values still reserves at most 32768 ahead (its first element
  // fails, so the reservation is all that is allocated).
  Bytes long_values =
      mp().map(2).s("i").arr(0).s("values").raw({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc1}).b;
  // Leaves 100000 more bytes of input, well above 32768, so that the fixed cap sets the size of
  // the reservation and not the length of the input.
  long_values.resize(long_values.size() + 100000, 0x01);
  {
    // The probe is created after the inputs are built, so their own buffers are not measured. The
    // closing brace ends it before the second probe starts.
    testutil::AllocationProbe probe;
    EXPECT_EQ(bulk(names), "!IO error while reading marker: failed to fill whole buffer");
    EXPECT_EQ(bulk(values), "!IO error while reading marker: failed to fill whole buffer");
    EXPECT_LT(probe.largest(), 4096u);
  }
  testutil::AllocationProbe probe;
  // 0xc1 is the one marker MessagePack never uses, so decoding stops at the first element, before
  // the list could grow.
  EXPECT_EQ(bulk(long_values), "!wrong msgpack marker Reserved");
  // An exact comparison: a smaller figure would mean that the cap had changed or that nothing was
  // reserved ahead, a larger one that the claimed count had got through.
  EXPECT_EQ(probe.largest(), 32768 * sizeof(orn::Value));
}

}  // namespace
}  // namespace kessop
