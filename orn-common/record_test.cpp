/*
 * Checks how values, records, enumerations and times are decoded from two sources, an in-memory
 * Value and MessagePack bytes, and how they are encoded back. Most tests are tables: a row's input
 * goes through a decoder that yields one string, either "=" plus the debug form of the re-encoded
 * result or the text of the error. Exact string comparison therefore pins values, integer widths
 * and error wording at once. The small records and the enumeration declared first are the shared
 * targets, each describing its own fields or variants through the rec builders. The two families
 * word the same failure differently, so their tables can't share expected texts.
 */
#include "orn-common/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "orn-common/record_test_util.h"
#include "orn-common/value_json.h"

namespace orn {
namespace {

using namespace orn::rectest;
using V = Value;
using Decode = std::function<std::string(const Value&)>;
using Case = DecodeCase<Value>;

V seq(std::vector<V> items) { return V::seq(std::move(items)); }

// Turns a target type into a Decode, so that rows for different types fit one array. The closure
// captures nothing; the type is fixed by the template argument.
template <class T>
Decode dec() {
  return [](const Value& v) { return from_v<T>(v); };
}
// Same shape as dec, but runs the input through from_v_kept, whose rules differ for characters,
// surplus array elements and some integer keys. KeptInputRules sets the two side by side.
template <class T>
Decode dec_kept() {
  return [](const Value& v) { return from_v_kept<T>(v); };
}
// Tests a codec instead of a type, for cases where one C++ type has several wire rules. For
// example rec::Usize reports "Expected usize", which a plain integer target would not name. The
// string it builds has the same two forms the other tables expect: the error's display text, or
// "=" and the debug form of what the codec writes back.
template <class C>
Decode dec_with() {
  return [](Value v) -> std::string {
    typename C::Type out{};
    // The error leaves here before `out` is encoded, so a half-filled result never reaches
    // to_value.
    if (auto r = C::from_value(v, out); !r) return r.error().display();
    return "=" + C::to_value(out).debug();
  };
}

// --- Records of the tests

enum class Mode { Fast, Slow, Off };
// The order of this array is part of the contract: a variant's position is its numeric identifier
// on the wire, so 1 reads as "slow" and 3 is refused as outside 0 <= i < 3. Error messages list
// the names in the same order, so reordering entries changes both decoding and expected texts.
constexpr auto describe_enum(rec::Tag<Mode>) {
  return std::array{rec::Variant<Mode>{"fast", Mode::Fast}, rec::Variant<Mode>{"slow", Mode::Slow},
                    rec::Variant<Mode>{"off", Mode::Off}};
}

// An OID whose parse failure is told by the parser's message alone.
struct BareOIDText : rec::OIDText {
  // Replaces only the wording of a failed parse. For "room1" the plain OID target answers "Invalid
  // data: Invalid OID format: room1", while this one drops the error kind in front and keeps
  // "Invalid OID format: room1". An error without a message yields an empty string.
  static std::string failure_text(const Error& e) { return e.message.value_or(""); }
};

// Five fields, unknown keys refused; `c` has a default, `d` is optional.
struct Strict {
  std::string a;
  // The initialiser just keeps the member defined. The field is not marked or_default, so this
  // zero is not offered as a fallback for an absent key.
  uint32_t b = 0;
  // The default is true on purpose visible in the results: an absent `c` prints Bool(true), which
  // a plain value-initialised bool would not give. An explicit unit value is still an error, not a
  // request for the default.
  bool c = true;
  std::optional<double> d;
  Mode e = Mode::Fast;

  // Field order here fixes the positions 0 to 4 used by integer keys and by arrays, and also the
  // order in which missing fields are reported. `d` has no or_default: a map may omit it and gets
  // None, but an array must be long enough to reach it.
  static constexpr auto describe() {
    using R = Strict;
    return rec::record<R>("Strict", rec::field<&R::a>("a"), rec::field<&R::b>("b"),
                          rec::field<&R::c>("c").or_default(), rec::field<&R::d>("d"),
                          rec::field<&R::e>("e").or_default())
        .refusing_unknown();
  }
};

// A configuration-like record: defaults after an optional field, a size, seconds.
struct Settings {
  std::string path;
  // Taken over when the key is absent, since the field is marked or_default: a map holding just
  // `path` decodes with size 2000000, keep 86400.0 and queue 512.
  uint64_t size = 2000000;
  // Sits between defaulted fields at position 2. An array must therefore have at least three
  // elements, even though the fields on both sides of it could be filled in.
  std::optional<uint64_t> limit;
  Duration keep{86400, 0};
  uint64_t queue = 512;
  std::vector<std::string> names;

  static constexpr auto describe() {
    using R = Settings;
    // `queue` is a uint64_t read through the rec::Usize codec, so a value of -1 is reported
    // against usize while the stored and re-encoded form stays U64.
    return rec::record<R>("Settings", rec::field<&R::path>("path"),
                          rec::field<&R::size>("size").or_default(), rec::field<&R::limit>("limit"),
                          rec::field<&R::keep>("keep").or_default(),
                          rec::field<&R::queue, rec::Usize>("queue").or_default(),
                          rec::field<&R::names>("names").or_default());
  }
};

struct Timed {
  std::string i;
  std::optional<Time> t_start;
  // Bytes held as a vector are read from a sequence of integers and written as a Seq of U8, not as
  // a Bytes value.
  std::vector<uint8_t> data;
  bool last = false;

  static constexpr auto describe() {
    using R = Timed;
    // `i` is the one field a map has to supply: `t_start` becomes None when absent, and the last
    // two fall back to their initialisers.
    return rec::record<R>("Timed", rec::field<&R::i>("i"), rec::field<&R::t_start>("t_start"),
                          rec::field<&R::data>("data").or_default(),
                          rec::field<&R::last>("last").or_default());
  }
};

// A lone optional field, used to see what happens when an option is read from the raw bytes of a
// bin item instead of from an ordinary MessagePack item.
struct Maybe {
  std::optional<uint8_t> x;
  static constexpr auto describe() {
    return rec::record<Maybe>("Maybe", rec::field<&Maybe::x>("x"));
  }
};

// A record without fields that refuses every key.
struct Empty {
  // The described name is "Config", not the C++ name, and that is the name the description
  // carries. With no fields the list of expected names in the unknown-field message is empty,
  // which is why the expected text ends in "one of " with a trailing space.
  static constexpr auto describe() { return rec::record<Empty>("Config").refusing_unknown(); }
};

// Places a ValueOrList inside a record, so its repeated decoding attempts start from a field's
// value and not from the whole input.
struct Hosts {
  ValueOrList<std::string> host;
  static constexpr auto describe() {
    return rec::record<Hosts>("Hosts", rec::field<&Hosts::host>("host"));
  }
};

// --- Value family: targets

TEST(FromValue, Targets) {
  // Each row gives a label, a decoder, an input and the expected string. Integers convert between
  // widths when the value fits: U16(2) goes into a byte buffer as U8(2), while U16(256) is an
  // invalid value because a u8 ends at 255. A float never becomes an integer, even 1.0, but
  // integers do become floats. An optional treats Unit and None alike, yet Some(Unit) is unwrapped
  // first and its Unit then fails as a string. The seconds limit is hit at 2^64, one past the
  // largest whole second count.
  const Case cases[] = {
      {"u8 range", dec<uint8_t>(), V::u64(300), "Invalid value integer `300`. Expected u8"},
      {"usize from negative", dec_with<rec::Usize>(), V::i8(-1),
       "Invalid value integer `-1`. Expected usize"},
      {"i32 range", dec<int32_t>(), V::u32(2147483648u),
       "Invalid value integer `2147483648`. Expected i32"},
      {"i32 negative", dec<int32_t>(), V::i64(-5), "=I32(-5)"},
      {"u64 from I64", dec<uint64_t>(), V::i64(7), "=U64(7)"},
      {"u64 from float", dec<uint64_t>(), V::f64(1.0),
       "Invalid type floating point `1.0`. Expected u64"},
      {"u16 from text", dec<uint16_t>(), str("5"), "Invalid type string \"5\". Expected u16"},
      {"f64 from U8", dec<double>(), V::u8(3), "=F64(3.0)"},
      {"f64 from I16", dec<double>(), V::i16(-2), "=F64(-2.0)"},
      {"f64 from F32", dec<double>(), V::f32(1.5f), "=F64(1.5)"},
      {"f64 from text", dec<double>(), str("1"), "Invalid type string \"1\". Expected f64"},
      {"bool from text", dec<bool>(), str("true"),
       "Invalid type string \"true\". Expected a boolean"},
      {"bool from unit", dec<bool>(), V::unit(), "Invalid type unit value. Expected a boolean"},
      {"bool from Option", dec<bool>(), V::some(V::boolean(true)),
       "Invalid type Option value. Expected a boolean"},
      {"text from Bytes", dec<std::string>(), bytes("abc"), "=String(\"abc\")"},
      {"text from bad Bytes", dec<std::string>(), bytes("\xff"),
       "Invalid value byte array. Expected a string"},
      {"text from Char", dec<std::string>(), V::character(U'\u00e9'), "=String(\"\u00e9\")"},
      {"text from Newtype", dec<std::string>(), V::newtype(str("a")),
       "Invalid type newtype struct. Expected a string"},
      {"text escapes", dec<bool>(), str("a\"b\\\n"),
       "Invalid type string \"a\\\"b\\\\\\n\". Expected a boolean"},
      {"byte buffer from Bytes", dec<std::vector<uint8_t>>(), bytes("ab"),
       "Invalid type byte array. Expected a sequence"},
      {"byte buffer", dec<std::vector<uint8_t>>(), seq({V::u8(1), V::u16(2), V::i32(3)}),
       "=Seq([U8(1), U8(2), U8(3)])"},
      {"byte buffer range", dec<std::vector<uint8_t>>(), seq({V::u16(256)}),
       "Invalid value integer `256`. Expected u8"},
      {"optional text from Unit", dec<std::optional<std::string>>(), V::unit(), "=Option(None)"},
      {"optional text from None", dec<std::optional<std::string>>(), V::none(), "=Option(None)"},
      {"optional text from Some(Unit)", dec<std::optional<std::string>>(), V::some(V::unit()),
       "Invalid type unit value. Expected a string"},
      {"optional text from plain", dec<std::optional<std::string>>(), str("x"),
       "=Option(Some(String(\"x\")))"},
      {"text map", dec<std::map<std::string, Value>>(),
       V::map({{str("b"), V::u8(1)}, {bytes("a"), V::unit()}}),
       "=Map({String(\"a\"): Unit, String(\"b\"): U8(1)})"},
      {"text map bad key", dec<std::map<std::string, Value>>(), map1(V::u8(1), V::u8(1)),
       "Invalid type integer `1`. Expected a string"},
      {"text map from Seq", dec<std::map<std::string, Value>>(), seq({}),
       "Invalid type sequence. Expected a map"},
      {"OID", dec<OID>(), str("U:a/b"), "=String(\"unit:a/b\")"},
      {"OID parse error", dec<OID>(), str("room1"), "Invalid data: Invalid OID format: room1"},
      {"OID parse error, own text", dec_with<rec::ParsedTextCodec<BareOIDText>>(), str("room1"),
       "Invalid OID format: room1"},
      {"item kind", dec<ItemKind>(), str("LV"), "=String(\"lvar\")"},
      {"item kind error", dec<ItemKind>(), str("Unit"), "Invalid data: Invalid item type: Unit"},
      {"seconds", dec<Duration>(), V::f64(1.5), "=F64(1.5)"},
      {"seconds from integer", dec<Duration>(), V::u8(3), "=F64(3.0)"},
      {"seconds negative", dec<Duration>(), V::i8(-1), "negative duration not allowed: -1"},
      {"seconds NaN", dec<Duration>(), V::f64(std::nan("")), "nan duration not allowed: NaN"},
      {"seconds inf", dec<Duration>(), V::f64(INFINITY), "infinite duration not allowed: inf"},
      {"seconds too big", dec<Duration>(), V::f64(18446744073709551616.0),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {"optional seconds from Unit", dec<std::optional<Duration>>(), V::unit(), "=Option(None)"},
  };
  // The label is printed with a failure because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.what;
}

// Decoding a Value into a Value must be the identity. The list covers each integer width and both
// float widths separately, since widening U8 to U64 would keep the number but lose the variant.
TEST(FromValue, IntoValueKeepsEveryVariant) {
  const Value all[] = {V::boolean(true),
                       V::u8(1),
                       V::u16(2),
                       V::u32(3),
                       V::u64(4),
                       V::i8(-1),
                       V::i16(-2),
                       V::i32(-3),
                       V::i64(-4),
                       V::f32(0.5f),
                       V::f64(0.25),
                       V::character(U'x'),
                       str("s"),
                       V::unit(),
                       V::none(),
                       V::some(V::u8(1)),
                       V::newtype(str("n")),
                       seq({V::u8(1)}),
                       map1(str("k"), V::u8(1)),
                       bytes("b")};
  for (const Value& v : all) {
    auto r = from_value<Value>(v);
    // Must stop the test on failure, as the following checks dereference the result.
    ASSERT_TRUE(r.has_value());
    // Comparing the kind on its own makes a changed variant visible as such, apart from a changed
    // payload.
    EXPECT_EQ(r->kind(), v.kind());
    EXPECT_EQ(*r, v);
  }
}

// --- Value family: records

TEST(FromValue, Records) {
  // Printed maps are in key order, not field order, so Settings shows "keep" first although `path`
  // is declared first. A short array reports the position of the first absent field that has no
  // default: for Strict, two elements leave `c` (index 2, defaulted) and `d` (index 3, optional),
  // hence "Invalid length 3". Surplus elements are dropped here. A name and an index that mean the
  // same field count as duplicates, so key 0 followed by "a" is refused.
  const Case cases[] = {
      {"by name", dec<Strict>(), V::map({{str("a"), str("x")}, {str("b"), V::u8(1)}}),
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"fast\")})"},
      {"by position", dec<Strict>(), V::map({{V::u8(0), str("x")}, {V::u16(1), V::u8(2)}}),
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(2), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"fast\")})"},
      {"signed key", dec<Strict>(), map1(V::i8(-1), str("x")),
       "Invalid type integer `-1`. Expected field identifier"},
      {"float key", dec<Strict>(), map1(V::f64(0), str("x")),
       "Invalid type floating point `0.0`. Expected field identifier"},
      {"position past the last", dec<Strict>(), map1(V::u8(7), str("x")),
       "Invalid value integer `7`. Expected field index 0 <= i < 5"},
      {"unknown name", dec<Strict>(), map1(str("foo"), V::unit()),
       "Unknown field foo. Expected one of a, b, c, d, e"},
      {"unknown bytes name", dec<Strict>(), map1(bytes("f\xffo"), V::unit()),
       "Unknown field f\xEF\xBF\xBDo. Expected one of a, b, c, d, e"},
      {"bytes name", dec<Strict>(), V::map({{bytes("a"), str("x")}, {str("b"), V::u8(1)}}),
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"fast\")})"},
      {"name and position", dec<Strict>(), V::map({{V::u8(0), str("x")}, {str("a"), str("y")}}),
       "Duplicate field a"},
      {"missing", dec<Strict>(), map1(str("b"), V::u8(1)), "Missing field a"},
      {"first missing in field order", dec<Strict>(), map1(str("c"), V::boolean(false)),
       "Missing field a"},
      {"null is not the default", dec<Strict>(),
       V::map({{str("a"), str("x")}, {str("b"), V::u8(1)}, {str("c"), V::unit()}}),
       "Invalid type unit value. Expected a boolean"},
      {"not a record", dec<Strict>(), V::u8(5), "Invalid type integer `5`. Expected struct Strict"},
      {"Option is not a record", dec<Strict>(), V::some(map1(str("a"), str("x"))),
       "Invalid type Option value. Expected struct Strict"},
      {"array", dec<Strict>(), seq({str("x"), V::u8(1), V::boolean(false), V::f64(2)}),
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(false), "
       "String(\"d\"): Option(Some(F64(2.0))), String(\"e\"): String(\"fast\")})"},
      {"array short of an optional", dec<Strict>(), seq({str("x"), V::u8(1)}),
       "Invalid length 3. Expected struct Strict with 5 elements"},
      {"array surplus dropped", dec<Strict>(),
       seq({str("x"), V::u8(1), V::boolean(true), V::unit(), str("off"), V::u8(9)}),
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"off\")})"},
      {"no fields", dec<Empty>(), V::map({}), "=Map({})"},
      {"no fields, a key", dec<Empty>(), map1(str("x"), V::unit()),
       "Unknown field x. Expected one of "},
      {"no fields, an array", dec<Empty>(), seq({}), "=Map({})"},
      {"empty array into Test", dec<orn::Test>(), seq({}),
       "Invalid length 0. Expected struct Test with 1 element"},
      {"two elements into Test", dec<orn::Test>(), seq({V::u8(1), V::u8(2)}),
       "=Map({String(\"number\"): U8(1)})"},
      {"Test skips", dec<orn::Test>(), V::map({{str("number"), V::u8(1)}, {V::u8(9), V::unit()}}),
       "=Map({String(\"number\"): U8(1)})"},
      {"defaults", dec<Settings>(), map1(str("path"), str("/p")),
       "=Map({String(\"keep\"): F64(86400.0), String(\"limit\"): Option(None), String(\"names\"): "
       "Seq([]), String(\"path\"): String(\"/p\"), String(\"queue\"): U64(512), String(\"size\"): "
       "U64(2000000)})"},
      {"array reaching the optional", dec<Settings>(), seq({str("/p"), V::u8(1), V::unit()}),
       "=Map({String(\"keep\"): F64(86400.0), String(\"limit\"): Option(None), String(\"names\"): "
       "Seq([]), String(\"path\"): String(\"/p\"), String(\"queue\"): U64(512), String(\"size\"): "
       "U64(1)})"},
      {"array before the optional", dec<Settings>(), seq({str("/p")}),
       "Invalid length 2. Expected struct Settings with 6 elements"},
      {"size texts", dec<Settings>(), V::map({{str("path"), str("/p")}, {str("queue"), V::i8(-1)}}),
       "Invalid value integer `-1`. Expected usize"},
      {"a time", dec<Timed>(), V::map({{str("i"), str("x")}, {str("t_start"), V::f64(1.5)}}),
       "=Map({String(\"data\"): Seq([]), String(\"i\"): String(\"x\"), String(\"last\"): "
       "Bool(false), String(\"t_start\"): Option(Some(F64(1.5)))})"},
      {"a bad time", dec<Timed>(),
       V::map({{str("i"), str("x")}, {str("t_start"), V::boolean(true)}}),
       "Invalid type boolean `true`. Expected a string, float, an unsigned integer, or a 2-element "
       "array"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.what;
}

// An input read more than once is read by four other rules.
TEST(FromValue, KeptInputRules) {
  // Contrasts with the direct rules: a character is neither text nor a field name and is described
  // as a character, not as a string; surplus array elements are an error that states the real
  // length; a U16 is no field index, though U64 is. The row marked "direct" uses dec on the same
  // input as the row before it to show the difference in wording.
  const Case cases[] = {
      {"Char is no text", dec_kept<std::string>(), V::character(U'a'),
       "Invalid type character `a`. Expected a string"},
      {"Char key", dec_kept<Strict>(), map1(V::character(U'a'), str("x")),
       "Invalid type character `a`. Expected field identifier"},
      {"Char described", dec_kept<bool>(), V::character(U'a'),
       "Invalid type character `a`. Expected a boolean"},
      {"direct: Char described as text", dec<bool>(), V::character(U'a'),
       "Invalid type string \"a\". Expected a boolean"},
      {"surplus elements", dec_kept<orn::Test>(), seq({V::u8(1), V::u8(2)}),
       "Invalid length 2. Expected 1 element in sequence"},
      {"surplus elements, five fields", dec_kept<Strict>(),
       seq({str("x"), V::u8(1), V::boolean(true), V::unit(), str("off"), V::u8(9)}),
       "Invalid length 6. Expected 5 elements in sequence"},
      {"U16 key", dec_kept<Strict>(), map1(V::u16(0), str("x")),
       "Invalid type integer `0`. Expected field identifier"},
      {"U64 key", dec_kept<orn::Test>(), map1(V::u64(0), V::u8(1)),
       "=Map({String(\"number\"): U8(1)})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.what;
}

TEST(FromValue, Enumerations) {
  // An enumeration is either a bare string or a map with exactly one key, whose value must be unit
  // or an empty map. The key may be text, bytes, or an index held as U8 or U64; U16(1) is refused
  // for its type even though index 1 exists. Bytes name a variant only as a key, not on their own.
  // The entry count is judged before the names, so two valid names still give the single-key
  // error.
  const std::pair<Value, std::string> cases[] = {
      {str("slow"), "=String(\"slow\")"},
      {map1(str("off"), V::unit()), "=String(\"off\")"},
      {map1(str("off"), V::map({})), "=String(\"off\")"},
      {map1(V::u8(1), V::unit()), "=String(\"slow\")"},
      {map1(V::u64(3), V::unit()), "Invalid value integer `3`. Expected variant index 0 <= i < 3"},
      {map1(V::u16(1), V::unit()), "Invalid type integer `1`. Expected variant identifier"},
      {map1(bytes("off"), V::unit()), "=String(\"off\")"},
      {map1(bytes("of\xff"), V::unit()),
       "Unknown variant of\xef\xbf\xbd. Expected one of fast, slow, off"},
      {bytes("off"), "Invalid type byte array. Expected string or map"},
      {map1(str("off"), V::u8(1)), "Invalid type integer `1`. Expected unit"},
      {str("medium"), "Unknown variant medium. Expected one of fast, slow, off"},
      {V::map({{str("fast"), V::unit()}, {str("slow"), V::unit()}}),
       "Invalid value map. Expected map with a single key"},
      {V::map({}), "Invalid value map. Expected map with a single key"},
      {V::u8(5), "Invalid type integer `5`. Expected string or map"},
  };
  // These rows have no label, so the input's debug form identifies the one that failed.
  for (const auto& [in, out] : cases) EXPECT_EQ(from_v<Mode>(in), out) << in.debug();
}

TEST(FromValue, ValueOrList) {
  // Both forms are tried, and when neither fits the reasons of the single attempts are discarded.
  // For Seq([U8(1)]) the message therefore says nothing about the integer inside.
  const std::string no_match = "data did not match any variant of untagged enum ValueOrList";
  const std::pair<Value, std::string> texts[] = {
      {str("a"), "=String(\"a\")"},
      {seq({str("a"), str("b")}), "=Seq([String(\"a\"), String(\"b\")])"},
      {seq({}), "=Seq([])"},
      {V::u8(1), no_match},
      {seq({V::u8(1)}), no_match},
  };
  // The chosen form survives re-encoding: a single value comes back as a bare string, not as a
  // list of one, and an empty list is a valid match.
  for (const auto& [in, out] : texts) EXPECT_EQ(from_v<ValueOrList<std::string>>(in), out);

  auto one = from_value<ValueOrList<OID>>(str("sensor:room1/temp"));
  ASSERT_TRUE(one.has_value());
  // Moves the content out, so `one` must not be read afterwards. A single value turns into a list
  // of one element, letting callers handle both forms the same way.
  auto oids = std::move(*one).into_vec();
  ASSERT_EQ(oids.size(), 1u);
  EXPECT_EQ(oids[0].as_str(), "sensor:room1/temp");
  // One element that fails to parse sinks the whole list; the valid first OID is not returned.
  EXPECT_EQ(from_v<ValueOrList<OID>>(seq({str("sensor:room1/temp"), str("room1")})), no_match);
  // Inside a record the attempts see the record's own value.
  EXPECT_EQ(from_v<Hosts>(map1(str("host"), seq({str("a")}))),
            "=Map({String(\"host\"): Seq([String(\"a\")])})");
}

// --- Value family: encoding

TEST(ToValue, Records) {
  // Aggregate initialisation follows declaration order: i, t_start, data, last. The absent time
  // must still be written, as an explicit Option(None), and not left out of the map.
  Timed t{"blk", std::nullopt, {1, 2}, true};
  EXPECT_EQ(to_value(t)->debug(),
            "Map({String(\"data\"): Seq([U8(1), U8(2)]), String(\"i\"): String(\"blk\"), "
            "String(\"last\"): Bool(true), String(\"t_start\"): Option(None)})");
  // One second plus 500000000 nanoseconds is encoded as the single float 1.5.
  t.t_start = Time{1, 500000000};
  EXPECT_EQ(to_value(t)->get("t_start")->debug(), "Option(Some(F64(1.5)))");
  // The variant follows the C++ type and not the size of the number: 5 would fit U8, but an
  // int16_t stays I16 and a uint32_t stays U32.
  EXPECT_EQ(to_value(int16_t{5})->debug(), "I16(5)");
  EXPECT_EQ(to_value(uint32_t{5})->debug(), "U32(5)");
}

// --- The self-test

TEST(ValueSelfTest, Passes) {
  // The self-test returns an optional, and an empty one means that it passed.
  EXPECT_EQ(run_value_self_test(), std::nullopt);
  auto a = json_to_value(R"({"number": 1234567890})");
  auto b = json_to_value(R"({"number": 1234567890.123})");
  // Guards the dereferences below, since either parse could have returned an error.
  ASSERT_TRUE(a && b);
  // JSON has one number type, so the variant is chosen from the number itself: a non-negative
  // integer becomes U64, a negative one I64, and one with a fraction F64. JSON null becomes Unit,
  // not an empty Option.
  EXPECT_EQ(a->debug(), "Map({String(\"number\"): U64(1234567890)})");
  EXPECT_EQ(*b, V::map({{str("number"), V::f64(1234567890.123)}}));
  EXPECT_EQ(json_to_value(R"([null, true, -1, "x", {"k": 1.5}])")->debug(),
            "Seq([Unit, Bool(true), I64(-1), String(\"x\"), Map({String(\"k\"): F64(1.5)})])");
  EXPECT_FALSE(json_to_value("{").has_value());
}

TEST(JsonToValue, RefusesNestingBeyondTheDecodersDepthInsteadOfExhaustingTheStack) {
  // Builds `levels` opening brackets followed by as many closing ones, so the text is valid JSON
  // at any depth and only the depth limit can refuse it.
  const auto nested = [](size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(json_to_value(nested(1024)).has_value());
  // 1025 is the first depth past the limit and checks the boundary; a million would need that many
  // nested calls in a recursive parser, so it checks that the refusal comes before the stack runs
  // out.
  for (size_t levels : {1025u, 1000000u}) {
    auto r = json_to_value(nested(levels));
    ASSERT_FALSE(r.has_value()) << levels;
    EXPECT_EQ(r.error().display(), "Invalid data: JSON nested deeper than 1024 levels");
  }
}

// --- MessagePack family: the kit's rules

TEST(FromMsgpack, Targets) {
  // Raw bytes are used where the item's encoding matters and not just its value, such as a small
  // positive number stored in a signed form. Three truncations have three texts: no marker at all,
  // a number cut short ("failed to fill whole buffer") and a string cut short ("unexpected end of
  // file"). Invalid UTF-8 also depends on the form: a str reports where the bad byte is, here
  // index 1 after one good byte, while a bin is just an invalid value. Enumerations are accepted
  // as a bare name or a bare index.
  const DecodeCase<Bytes> cases[] = {
      {"u16 from int 8", mp_decoder<uint16_t>(), mp().raw({0xd0, 0x04}).b, "=U16(4)"},
      {"u16 range", mp_decoder<uint16_t>(), mp().u(70000).b,
       "invalid value: integer `70000`, expected u16"},
      {"u64 negative", mp_decoder<uint64_t>(), mp().i(-1).b,
       "invalid value: integer `-1`, expected u64"},
      {"u8 from nil", mp_decoder<uint8_t>(), mp().nil().b, "invalid type: unit value, expected u8"},
      {"u8 from text", mp_decoder<uint8_t>(), mp().s("x").b,
       "invalid type: string \"x\", expected u8"},
      {"u8 from array", mp_decoder<uint8_t>(), mp().arr(0).b,
       "invalid type: sequence, expected u8"},
      {"f64 from int", mp_decoder<double>(), mp().u(5).b, "=F64(5.0)"},
      {"f64 from f32", mp_decoder<double>(), mp().raw({0xca, 0x3f, 0xc0, 0, 0}).b, "=F64(1.5)"},
      {"f64 from bool", mp_decoder<double>(), mp().t(true).b,
       "invalid type: boolean `true`, expected f64"},
      {"bool from int", mp_decoder<bool>(), mp().u(1).b,
       "invalid type: integer `1`, expected a boolean"},
      {"text from bin", mp_decoder<std::string>(), mp().bin("ab").b, "=String(\"ab\")"},
      {"text from bad bin", mp_decoder<std::string>(), mp().bin("\xff").b,
       "invalid value: byte array, expected a string"},
      {"text from bad str", mp_decoder<std::string>(), mp().raw({0xa2, 0x61, 0xff}).b,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"text from map", mp_decoder<std::string>(), mp().map(0).b,
       "invalid type: map, expected a string"},
      {"text from ext", mp_decoder<std::string>(), mp().raw({0xd4, 0x01, 0x00}).b,
       "invalid type: newtype struct, expected a string"},
      {"reserved marker", mp_decoder<std::string>(), mp().raw({0xc1}).b,
       "wrong msgpack marker Reserved"},
      {"cut inside a str", mp_decoder<std::string>(), mp().raw({0xa3, 0x61}).b,
       "IO error while reading data: unexpected end of file"},
      {"cut inside a number", mp_decoder<uint64_t>(), mp().raw({0xcd, 0x01}).b,
       "IO error while reading data: failed to fill whole buffer"},
      {"empty", mp_decoder<uint64_t>(), Bytes{},
       "IO error while reading marker: failed to fill whole buffer"},
      {"optional nil", mp_decoder<std::optional<uint64_t>>(), mp().nil().b, "=Option(None)"},
      {"OID", mp_decoder<OID>(), mp().s("K:m").b, "=String(\"lmacro:m\")"},
      {"OID error", mp_decoder<OID>(), mp().s("sensor:a b").b,
       "Invalid data: Invalid symbol in OID:  "},
      {"item kind", mp_decoder<ItemKind>(), mp().s("K").b, "=String(\"lmacro\")"},
      {"item kind error", mp_decoder<ItemKind>(), mp().s("lm").b,
       "Invalid data: Invalid item type: lm"},
      {"seconds", mp_decoder<Duration>(), mp().u(3).b, "=F64(3.0)"},
      {"seconds negative", mp_decoder<Duration>(), mp().f(-0.25).b,
       "negative duration not allowed: -0.25"},
      {"enum by name", mp_decoder<Mode>(), mp().s("off").b, "=String(\"off\")"},
      {"enum by position", mp_decoder<Mode>(), mp().u(1).b, "=String(\"slow\")"},
      {"enum position past", mp_decoder<Mode>(), mp().u(3).b,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"enum unknown", mp_decoder<Mode>(), mp().s("x").b,
       "unknown variant `x`, expected one of `fast`, `slow`, `off`"},
      {"enum other", mp_decoder<Mode>(), mp().t(true).b,
       "invalid type: boolean `true`, expected variant identifier"},
      {"text map", mp_decoder<std::map<std::string, uint8_t>>(),
       mp().map(2).s("b").u(1).s("a").u(2).b, "=Map({String(\"a\"): U8(2), String(\"b\"): U8(1)})"},
      {"text map int key", mp_decoder<std::map<std::string, uint8_t>>(), mp().map(1).u(1).u(1).b,
       "invalid type: integer `1`, expected a string"},
      {"sequence from map", mp_decoder<std::vector<uint8_t>>(), mp().map(0).b,
       "invalid type: map, expected a sequence"},
      {"sequence from bin", mp_decoder<std::vector<uint8_t>>(), mp().bin("a").b,
       "invalid type: byte array, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.in), c.out) << c.what;
}

TEST(FromMsgpack, Records) {
  // Keys follow stricter rules than values. A number stored as signed int 8 is refused as a field
  // identifier even when it is 0, and bin, array, map and ext keys fail on their marker. Unlike
  // the Value family, surplus array elements are an error. A str with invalid UTF-8 in place of
  // the whole record is described as a byte array, whereas the same fault inside a key gives the
  // UTF-8 error.
  const std::pair<Bytes, std::string> cases[] = {
      {mp().map(2).s("b").u(1).s("a").s("x").b,
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"fast\")})"},
      {mp().map(2).u(0).s("x").u(1).u(1).b,
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"fast\")})"},
      {mp().map(1).s("zz").nil().b, "unknown field `zz`, expected one of `a`, `b`, `c`, `d`, `e`"},
      {mp().map(1).raw({0xa2, 0x61, 0xff}).nil().b,
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {mp().map(1).u(5).nil().b, "invalid value: integer `5`, expected field index 0 <= i < 5"},
      {mp().map(1).raw({0xd0, 0x00}).nil().b,
       "invalid type: integer `0`, expected field identifier"},
      {mp().map(1).nil().nil().b, "invalid type: unit value, expected field identifier"},
      {mp().map(1).t(false).nil().b, "invalid type: boolean `false`, expected field identifier"},
      {mp().map(1).f(0.5).nil().b, "invalid type: floating point `0.5`, expected field identifier"},
      {mp().map(1).bin("a").nil().b, "wrong msgpack marker Bin8"},
      {mp().map(1).arr(0).nil().b, "wrong msgpack marker FixArray(0)"},
      {mp().map(1).map(0).nil().b, "wrong msgpack marker FixMap(0)"},
      {mp().map(1).raw({0xd4, 0, 0}).nil().b, "wrong msgpack marker FixExt1"},
      // The second key fails before its value is looked at.
      {mp().map(2).s("a").s("x").u(0).raw({0xc1}).b, "duplicate field `a`"},
      {mp().map(1).s("b").u(1).b, "missing field `a`"},
      // The length names the first field without a default that the array lacks.
      {mp().arr(2).s("x").u(1).b, "invalid length 3, expected struct Strict with 5 elements"},
      {mp().arr(6).s("x").u(1).t(true).nil().s("off").u(1).b,
       "array had incorrect length, expected 5"},
      {mp().u(5).b, "invalid type: integer `5`, expected struct Strict"},
      {mp().bin("ab").b, "invalid type: byte array, expected struct Strict"},
      {mp().raw({0xd4, 0, 0}).b, "invalid type: newtype struct, expected struct Strict"},
      {mp().raw({0xa2, 0xff, 0xfe}).b, "invalid type: byte array, expected struct Strict"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(from_mp<Strict>(in), out) << hex(in);
  // With no fields the valid index range is empty, so even index 0 is out of range and the message
  // shows "0 <= i < 0".
  EXPECT_EQ(from_mp<Empty>(mp().map(1).u(0).nil().b),
            "invalid value: integer `0`, expected field index 0 <= i < 0");
  // The MessagePack wording has its own sentence for a record without fields, where the Value
  // family prints an empty list of names.
  EXPECT_EQ(from_mp<Empty>(mp().map(1).s("x").nil().b),
            "unknown field `x`, expected there are no fields");
}

// The rules other readers of the system follow, as switches of the same kit.
TEST(FromMsgpack, OtherRules) {
  // Starts from the default rules, under which the same inputs behave as in the Records test, and
  // turns on one switch per difference.
  MsgpackRules lenient;
  lenient.bin_keys = true;
  lenient.container_keys_invalid_type = true;
  lenient.ext_keys_invalid_type = true;
  // Changes the error of a scalar that meets another type: text given to the integer field `b` is
  // reported by its marker, FixStr(1), and not as an invalid type.
  lenient.scalar_wrong_marker = true;
  // Lets a bin item stand for a sequence of its bytes. This reaches records too, because a record
  // may be given as an array.
  lenient.bin_as_sequence = true;
  // The first row needs bin_keys to succeed at all. With an invalid UTF-8 name the key is still
  // looked up, and the message shows the replacement character. In the last row the byte 7 is
  // handed to field `a` as an integer, which a string field refuses.
  const std::pair<Bytes, std::string> cases[] = {
      {mp().map(2).bin("a").s("x").bin("b").u(1).b,
       "=Map({String(\"a\"): String(\"x\"), String(\"b\"): U32(1), String(\"c\"): Bool(true), "
       "String(\"d\"): Option(None), String(\"e\"): String(\"fast\")})"},
      {mp().map(1).bin("\xff").nil().b,
       "unknown field `\xEF\xBF\xBD`, expected one of `a`, `b`, `c`, `d`, `e`"},
      {mp().map(1).arr(0).nil().b, "invalid type: sequence, expected field identifier"},
      {mp().map(1).map(0).nil().b, "invalid type: map, expected field identifier"},
      {mp().map(1).raw({0xd4, 0, 0}).nil().b,
       "invalid type: newtype struct, expected field identifier"},
      {mp().map(2).s("a").s("x").s("b").s("1").b, "wrong msgpack marker FixStr(1)"},
      // A bin item in place of the record: its bytes are the fields.
      {mp().bin("").b, "invalid length 0, expected struct Strict with 5 elements"},
      {mp().bin("\x07").b, "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(from_mp<Strict>(in, lenient), out) << hex(in);
  // Defaults fill an array's missing tail; optionals read from bytes expect an option.
  EXPECT_EQ(from_mp<std::vector<uint16_t>>(mp().bin("\x01\xff").b, lenient),
            "=Seq([U16(1), U16(255)])");
  // Uses the default rules. After "/p" the absent `size` has a default, but `limit` at index 2 has
  // none, so the reported length is 2 and not 1.
  EXPECT_EQ(from_mp<Settings>(mp().arr(1).s("/p").b),
            "invalid length 2, expected struct Settings with 6 elements");
  // The third element, nil, is enough to satisfy `limit`; the remaining fields keep, queue and
  // names are then filled from their initialisers.
  EXPECT_EQ(
      from_mp<Settings>(mp().arr(3).s("/p").u(1).nil().b),
      "=Map({String(\"keep\"): F64(86400.0), String(\"limit\"): Option(None), String(\"names\"): "
      "Seq([]), String(\"path\"): String(\"/p\"), String(\"queue\"): U64(512), "
      "String(\"size\"): U64(1)})");
  // From an ordinary item an optional would accept a plain value, but a byte taken from a bin item
  // is just an integer and is not wrapped as present.
  EXPECT_EQ(from_mp<Maybe>(mp().bin("\x07").b, lenient),
            "invalid type: integer `7`, expected option");
}

TEST(FromMsgpack, NestingBudget) {
  // A record whose value holds arrays down to the budget's end.
  auto nested = [](size_t levels) {
    // The record's map is the outermost level, so `levels` arrays give levels + 1 nested
    // containers, with a plain integer at the centre.
    MP m = mp().map(1).s("number");
    for (size_t i = 0; i < levels; ++i) m.arr(1);
    return m.u(1).b;
  };
  // With a budget of 10, the map and eight arrays make nine containers and pass; nine arrays make
  // ten and fail. The pair sits on either side of the limit, so a shift by one in the counting
  // breaks one of the two checks.
  const Bytes fits = nested(8), too_deep = nested(9);
  msgpack::Decoder ok(fits, 10);
  EXPECT_TRUE(decode_msgpack<orn::Test>(ok).has_value());
  // Levels taken while descending must be given back, otherwise a decoder reading several items in
  // a row would run out of depth on shallow input.
  EXPECT_EQ(ok.depth_budget(), 10u);
  msgpack::Decoder deep(too_deep, 10);
  auto r = decode_msgpack<orn::Test>(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "depth limit exceeded");
  // The budget has to be restored on the error path as well, where decoding leaves from the
  // deepest level and not through the normal end of each container.
  EXPECT_EQ(deep.depth_budget(), 10u);
}

TEST(FromMsgpack, ValueFieldsReadAsTheValueReaderDoes) {
  // Scalars are made by the field's codec itself; every form gives what the value reader gives.
  const Bytes inputs[] = {
      mp().u(0).b,
      mp().u(127).b,
      mp().i(-1).b,
      mp().i(-32).b,
      mp().nil().b,
      mp().t(true).b,
      mp().t(false).b,
      mp().f(1.5).b,
      mp().f(-0.0).b,
      mp().u(200).b,
      mp().i(-33).b,
      mp().s("a").b,
      mp().raw({0xcb, 0}).b,
      mp().raw({0xc1}).b,
      mp().arr(1).u(1).b,
      mp().u(70000).b,
      mp().u(1ull << 40).b,
      mp().i(-200).b,
      mp().i(-70000).b,
      mp().i(INT64_MIN).b,
      mp().raw({0xd0, 0x05}).b,
      mp().raw({0xcd, 0x01}).b,
      mp().raw({0xcc, 0xff}).b,
      mp().f(std::nan("")).b,
  };
  // The inputs cover short and long integer forms, both signs, truncated bodies, a reserved marker
  // and one container, so the field codec's own scalar handling is compared with the general
  // reader on success and on failure.
  for (const Bytes& b : inputs) {
    // Both decoders get the same bytes, depth and end-of-input mode. The mode affects the error
    // text of a cut item, so a different setting would make the messages differ for no real
    // reason.
    msgpack::Decoder by_field(b, 8, msgpack::BodyEof::UnexpectedEof);
    msgpack::Decoder by_reader(b, 8, msgpack::BodyEof::UnexpectedEof);
    auto field = decode_msgpack<Value>(by_field);
    auto reader = Value::read_msgpack(by_reader);
    // Has to be fatal: the branch below looks at `field` alone and then reads the same side of
    // `reader`.
    ASSERT_EQ(field.has_value(), reader.has_value()) << hex(b);
    if (field) {
      // Compares debug text and not the values, because NaN is unequal to itself and -0.0 equals
      // 0.0; the text handles the first and tells the second apart.
      EXPECT_EQ(field->debug(), reader->debug()) << hex(b);
    } else {
      EXPECT_EQ(field.error().display(), reader.error().display()) << hex(b);
    }
    // Checked after errors too: both paths must consume the same number of bytes, or whatever is
    // read next would start at a different place.
    EXPECT_EQ(by_field.remaining_size(), by_reader.remaining_size()) << hex(b);
  }
}

TEST(Sequences, ReserveAtMostOneMebibyte) {
  // One MiB divided by 8 bytes per element is 131072. The claimed count comes from the input, so
  // reserving it unchecked would let a few bytes request about 32 GiB.
  EXPECT_EQ(rec::reserve_count<uint64_t>(4294967295u), 131072u);
  EXPECT_EQ(rec::reserve_count<uint64_t>(3), 3u);
  // Nor more elements than the input has bytes left.
  EXPECT_EQ(rec::reserve_count<uint64_t>(4294967295u, 5), 5u);
  // A count far beyond the input ends in the truncation error.
  EXPECT_EQ(from_mp<std::vector<uint64_t>>(mp().raw({0xdd, 0xff, 0xff, 0xff, 0xff}).u(1).b),
            "IO error while reading marker: failed to fill whole buffer");
}

// --- Time from a value or a MessagePack item

TEST(TimeFromValue, Forms) {
  const std::string expecting = "a string, float, an unsigned integer, or a 2-element array";
  // Shows seconds and nanoseconds as two separate numbers, so a result that is right in total but
  // split differently would still fail.
  auto time_of = [](Value v) -> std::string {
    auto t = Time::from_value(std::move(v));
    if (!t) return t.error().display();
    return fmt::format("{} {}", t->sec, t->nsec);
  };
  // Text made of digits is a count of seconds, so "2021" is not a year; 12.25 splits into 12 and
  // 250000000. Unsigned integers are accepted and signed ones refused, whatever their value.
  // Out-of-range input is clamped, not refused: negative numbers, NaN and dates before 1970 give
  // zero, and 1e30 gives the largest u64. In a two-element array the nanoseconds are kept as
  // given, so 2000000000 is not carried into seconds. A third element is ignored.
  const std::pair<Value, std::string> cases[] = {
      {str("12.25"), "12 250000000"},
      {str("1700000000123"), "1700000000123 0"},
      {str("2021"), "2021 0"},
      {V::character(U'7'), "7 0"},
      {V::u32(86400), "86400 0"},
      {V::i64(86400), "Invalid type integer `86400`. Expected " + expecting},
      {seq({V::u8(10), V::u8(20), V::u8(30)}), "10 20"},
      {seq({V::u8(10)}), "Invalid length 1. Expected " + expecting},
      {seq({V::u8(1), V::u32(2000000000)}), "1 2000000000"},
      {seq({V::i8(-1), V::u8(0)}), "Invalid value integer `-1`. Expected u64"},
      {V::f64(-1.5), "0 0"},
      {V::f64(std::nan("")), "0 0"},
      {V::f64(1e30), "18446744073709551615 0"},
      {V::f32(1.5f), "1 500000000"},
      {str("1969-07-20T20:17:40Z"), "0 0"},
      {str("2024-02-30"), "invalid time string"},
      {str("soon"), "invalid time string"},
      {V::none(), "Invalid type Option value. Expected " + expecting},
      {V::unit(), "Invalid type unit value. Expected " + expecting},
      {map1(str("a"), V::u8(1)), "Invalid type map. Expected " + expecting},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(time_of(in), out) << in.debug();
}

TEST(TimeFromMsgpack, Forms) {
  const std::string expecting = "a string, float, an unsigned integer, or a 2-element array";
  auto time_of = [](const Bytes& b) -> std::string {
    msgpack::Decoder d(b);
    auto t = Time::from_msgpack(d);
    if (!t) return t.error().display();
    return fmt::format("{} {}", t->sec, t->nsec);
  };
  // Differs from the Value forms for surplus elements: three are an error here, while one is too
  // short in both. A 5 stored as signed int 8 is refused, since the integer's wire form decides
  // and not its sign. Elements inside the pair are converted as u64, so -1 there is an invalid
  // value and not a wrong type.
  const std::pair<Bytes, std::string> cases[] = {
      {mp().s("12.25").b, "12 250000000"},
      {mp().f(1.5).b, "1 500000000"},
      {mp().u(86400).b, "86400 0"},
      {mp().raw({0xd0, 0x05}).b, "invalid type: integer `5`, expected " + expecting},
      {mp().arr(2).u(10).u(20).b, "10 20"},
      {mp().arr(3).u(10).u(20).u(30).b, "array had incorrect length, expected 2"},
      {mp().arr(1).u(10).b, "invalid length 1, expected " + expecting},
      {mp().arr(2).i(-1).u(0).b, "invalid value: integer `-1`, expected u64"},
      {mp().raw({0xa2, 0xff, 0xfe}).b, "invalid type: byte array, expected " + expecting},
      {mp().nil().b, "invalid type: unit value, expected " + expecting},
      {mp().s("soon").b, "invalid time string"},
  };
  // The input is printed in hex on failure, because some rows hold bytes that are not readable
  // text.
  for (const auto& [in, out] : cases) EXPECT_EQ(time_of(in), out) << hex(in);
}

}  // namespace
}  // namespace orn
