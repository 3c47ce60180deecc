/*
 * Checks how the map settings decode into transform chains, pull symbols and action maps, and pins
 * the exact error text for input that does not fit. Inputs come from JSON text through J, or are
 * built by hand where JSON has no such type: integer widths, bytes, characters, options. In the
 * table-driven decoding tests a success or an error ends up as one string, so a row needs just an
 * input and its expected text. The outcome helpers wrap a single record in a one-element list,
 * since the decoders take lists.
 */
#include "svc/kessop/src/maps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orn-common/record_test_util.h"

namespace kessop {
namespace {

using orn::Value;
using V = orn::Value;

using orn::rectest::bytes;
using orn::rectest::J;
using orn::rectest::map1;
using orn::rectest::str;

// A chain as "round() divide(4, 0.5)", or the error text.
std::string chain(const std::vector<Task>& tasks) {
  std::string out;
  for (const Task& t : tasks) {
    // Each entry adds at least "()", so an empty `out` means that no task has been written yet. An
    // empty chain stays "", which pull_task_outcome shows as "[]".
    if (!out.empty()) out += ' ';
    // Joining no params gives "", hence "round()". A whole number prints without a fraction:
    // params [2, 0.5] read "divide(2, 0.5)".
    out += fmt::format("{}({})", transform_func_name(t.func), fmt::join(t.params, ", "));
  }
  return out;
}

// The error text carries no list position, so wrapping the value does not show in the expected
// strings.
std::string task_outcome(Value v) {
  auto r = deserialize_transform(V::seq({std::move(v)}));
  return r ? chain(*r) : r.error().display();
}

// The OID is printed as parsed, not as typed: "S:t/a" comes out as "sensor:t/a". The transform
// goes through chain(), so a task without one shows "[]".
std::string pull_task_outcome(Value v) {
  auto r = deserialize_pull_task(V::seq({std::move(v)}));
  if (!r) return r.error().display();
  const PullTask& t = r->at(0);
  // An absent option and an explicit null both print as "none"; the rows cannot tell them apart
  // and do not need to.
  return fmt::format("{} delta={} [{}] idx={}", t.oid.as_str(),
                     t.value_delta ? fmt::format("{}", *t.value_delta) : "none", chain(t.transform),
                     t.idx ? fmt::format("{}", *t.idx) : "none");
}

// Shows just the number of items under the symbol; what each item decodes to is the subject of the
// PullTask test.
std::string pull_symbol_outcome(Value v) {
  auto r = deserialize_pull(V::seq({std::move(v)}));
  if (!r) return r.error().display();
  const PullSymbol& s = r->at(0);
  // Decoding must leave the handle unset. EXPECT rather than ASSERT, because gtest's ASSERT
  // returns without a value and does not compile in a function that returns a string.
  EXPECT_EQ(s.handle, nullptr);
  return fmt::format("{} ({} items)", s.symbol, s.map.size());
}

// One table line. `in` is moved into the decoder, so the tables are not const and each row can be
// run once.
struct Row {
  const char* what;
  Value in;
  std::string out;
};

// A task is a map or a sequence, never a bare name. Its func is a name, or a map with exactly one
// key whose value must be unit; the key count is reported before a bad value inside. That key may
// be text, UTF-8 bytes, a character or an unsigned index of any width. Signed integers are refused
// even when in range: u64(2) gives round, i8(2) fails.
TEST(Transform, TaskAndFunctionForms) {
  // The order here is also the index order: multiply is 0, round 2, invert 4. A new function must
  // be added at the same place in both, and the bound in the "0 <= i < 5" row moves with it.
  const std::string names = "multiply, divide, round, calc_speed, invert";
  // The sequence form is lenient at its end: ["round"] leaves params empty and a third element is
  // ignored, while an empty sequence fails because func is required. The map form is strict: an
  // unknown key such as "Params" is an error. Params may be left out but not null.
  Row rows[] = {
      {"bare name is no record", str("round"),
       "Invalid type string \"round\". Expected struct Task"},
      {"map with func only", J(R"({"func": "round"})"), "round()"},
      {"sequence with func only", J(R"(["round"])"), "round()"},
      {"func by single-key map", J(R"({"func": {"invert": null}})"), "invert()"},
      {"single-key map with a value", J(R"({"func": {"invert": 2}})"),
       "Invalid type integer `2`. Expected unit"},
      {"single-key map with an empty map value", J(R"({"func": {"invert": {}}})"),
       "Invalid type map. Expected unit"},
      {"single-key map with an option value", map1(str("func"), map1(str("invert"), V::none())),
       "Invalid type Option value. Expected unit"},
      {"empty func map", J(R"({"func": {}})"), "Invalid value map. Expected map with a single key"},
      {"two-key func map, even with a bad value", J(R"({"func": {"round": null, "invert": 1}})"),
       "Invalid value map. Expected map with a single key"},
      {"func as an integer", J(R"({"func": 2})"),
       "Invalid type integer `2`. Expected string or map"},
      {"func index key", map1(str("func"), map1(V::u64(2), V::unit())), "round()"},
      {"func index key of any unsigned width", map1(str("func"), map1(V::u16(4), V::unit())),
       "invert()"},
      {"func index 7", map1(str("func"), map1(V::u8(7), V::unit())),
       "Invalid value integer `7`. Expected variant index 0 <= i < 5"},
      {"func key signed", map1(str("func"), map1(V::i8(2), V::unit())),
       "Invalid type integer `2`. Expected variant identifier"},
      {"func key as bytes", map1(str("func"), map1(bytes("calc_speed"), V::unit())),
       "calc_speed()"},
      {"func key as bytes not UTF-8", map1(str("func"), map1(bytes("r\xff"), V::unit())),
       "Unknown variant r\xEF\xBF\xBD. Expected one of " + names},
      {"func key as a character", map1(str("func"), map1(V::character('r'), V::unit())),
       "Unknown variant r. Expected one of " + names},
      {"names are case-sensitive", J(R"({"func": "Round"})"),
       "Unknown variant Round. Expected one of " + names},
      {"params of integers and floats", J(R"({"func": "divide", "params": [2, 0.5]})"),
       "divide(2, 0.5)"},
      {"params not a list", J(R"({"func": "divide", "params": 2})"),
       "Invalid type integer `2`. Expected a sequence"},
      {"params null", J(R"({"func": "divide", "params": null})"),
       "Invalid type unit value. Expected a sequence"},
      {"params element text", J(R"({"func": "divide", "params": [1, "2"]})"),
       "Invalid type string \"2\". Expected f64"},
      {"params element null", J(R"({"func": "divide", "params": [null]})"),
       "Invalid type unit value. Expected f64"},
      {"sequence beyond the fields", J(R"(["divide", [4], "extra"])"), "divide(4)"},
      {"empty sequence", J("[]"), "Invalid length 0. Expected struct Task with 2 elements"},
      {"func missing", J(R"({"params": []})"), "Missing field func"},
      {"unknown key", J(R"({"func": "round", "Params": []})"),
       "Unknown field Params. Expected one of func, params"},
  };
  // The reference must be non-const for the move to take the value out of the row; `what` names
  // the row when it fails.
  for (auto& row : rows) EXPECT_EQ(task_outcome(std::move(row.in)), row.out) << row.what;
}

// One chain may mix the sequence and the map form, and its tasks come out in input order.
TEST(Transform, ChainKeepsOrderAndRefusesNonLists) {
  auto tasks = deserialize_transform(J(R"([["invert"], {"func": "multiply", "params": [3]}])"));
  // Stops the test here on an error, since the next line dereferences the result.
  ASSERT_TRUE(tasks) << tasks.error().display();
  EXPECT_EQ(chain(*tasks), "invert() multiply(3)");
  // Null is not read as an empty chain.
  EXPECT_EQ(deserialize_transform(V::unit()).error().display(),
            "Invalid type unit value. Expected a sequence");
  // An option is not unwrapped here, even around a valid empty list, whereas value_delta in
  // PullTask does accept one.
  EXPECT_EQ(deserialize_transform(V::some(J("[]"))).error().display(),
            "Invalid type Option value. Expected a sequence");
}

// The map form needs just the oid, but the sequence form needs all four elements, with null for an
// unused value_delta or idx. The length in the error is not the input's own: one element and three
// elements are both reported as 3.
TEST(PullTask, Forms) {
  // A field key may be a name, bytes or an unsigned index from 0 to 3, and all spellings count as
  // the same field: u8(0) beside "oid" is a duplicate. For value_delta, null means none and
  // some(0.5) means 0.5, but an option holding null is an error. idx goes by value rather than
  // signedness: i8(3) is accepted, -1 is not. A null transform is refused, unlike a null
  // value_delta or idx.
  Row rows[] = {
      {"map with oid only", J(R"({"oid": "sensor:t/a"})"), "sensor:t/a delta=none [] idx=none"},
      {"short kind prefix", J(R"({"oid": "S:t/a"})"), "sensor:t/a delta=none [] idx=none"},
      {"sequence with oid only", J(R"(["sensor:t/a"])"),
       "Invalid length 3. Expected struct PullTask with 4 elements"},
      {"sequence up to transform", J(R"(["sensor:t/a", null, []])"),
       "Invalid length 3. Expected struct PullTask with 4 elements"},
      {"full sequence with nulls", J(R"(["sensor:t/a", null, [], null])"),
       "sensor:t/a delta=none [] idx=none"},
      {"empty sequence", J("[]"), "Invalid length 0. Expected struct PullTask with 4 elements"},
      {"all fields",
       J(R"({"oid": "sensor:a", "value_delta": 1, "transform": [["round"]], "idx": 2})"),
       "sensor:a delta=1 [round()] idx=2"},
      {"value_delta as text", J(R"({"oid": "sensor:a", "value_delta": "1"})"),
       "Invalid type string \"1\". Expected f64"},
      {"value_delta in an option",
       V::map({{str("oid"), str("sensor:a")}, {str("value_delta"), V::some(V::f64(0.5))}}),
       "sensor:a delta=0.5 [] idx=none"},
      {"value_delta option holding null",
       V::map({{str("oid"), str("sensor:a")}, {str("value_delta"), V::some(V::unit())}}),
       "Invalid type unit value. Expected f64"},
      {"idx negative", J(R"({"oid": "sensor:a", "idx": -1})"),
       "Invalid value integer `-1`. Expected usize"},
      {"idx float", J(R"({"oid": "sensor:a", "idx": 1.5})"),
       "Invalid type floating point `1.5`. Expected usize"},
      {"idx null", J(R"({"oid": "sensor:a", "idx": null})"), "sensor:a delta=none [] idx=none"},
      {"idx signed but not negative",
       V::map({{str("oid"), str("sensor:a")}, {str("idx"), V::i8(3)}}),
       "sensor:a delta=none [] idx=3"},
      {"oid by name and by index",
       V::map({{str("oid"), str("sensor:a")}, {V::u8(0), str("sensor:b")}}), "Duplicate field oid"},
      {"oid by index and by bytes",
       V::map({{V::u8(0), str("sensor:a")}, {bytes("oid"), str("sensor:b")}}),
       "Duplicate field oid"},
      {"index key 4", V::map({{str("oid"), str("sensor:a")}, {V::u8(4), V::unit()}}),
       "Invalid value integer `4`. Expected field index 0 <= i < 4"},
      {"index key 3 of width 32", V::map({{str("oid"), str("sensor:a")}, {V::u32(3), V::u8(1)}}),
       "sensor:a delta=none [] idx=1"},
      {"unknown key", J(R"({"oid": "sensor:a", "extra": 1})"),
       "Unknown field extra. Expected one of oid, value_delta, transform, idx"},
      {"key with a blank", J(R"({"oid": "sensor:a", " idx": 1})"),
       "Unknown field  idx. Expected one of oid, value_delta, transform, idx"},
      {"boolean key", V::map({{str("oid"), str("sensor:a")}, {V::boolean(true), V::unit()}}),
       "Invalid type boolean `true`. Expected field identifier"},
      {"character key", V::map({{str("oid"), str("sensor:a")}, {V::character('x'), V::unit()}}),
       "Unknown field x. Expected one of oid, value_delta, transform, idx"},
      {"signed key", V::map({{V::i64(0), str("sensor:a")}}),
       "Invalid type integer `0`. Expected field identifier"},
      {"oid without a kind", J(R"({"oid": "t/a"})"), "Invalid data: Invalid OID format: t/a"},
      {"transform null", J(R"({"oid": "sensor:a", "transform": null})"),
       "Invalid type unit value. Expected a sequence"},
      {"record in an option", V::some(J(R"({"oid": "sensor:a"})")),
       "Invalid type Option value. Expected struct PullTask"},
  };
  for (auto& row : rows) EXPECT_EQ(pull_task_outcome(std::move(row.in)), row.out) << row.what;
}

// Both fields are required in either form, and a missing symbol is reported before a missing map.
// The symbol may be text, a character or bytes, as long as the bytes are valid UTF-8; a number is
// not converted.
TEST(PullSymbol, Forms) {
  Row rows[] = {
      {"empty map", J("{}"), "Missing field symbol"},
      {"symbol only", J(R"({"symbol": "MAIN.x"})"), "Missing field map"},
      {"sequence of the symbol", J(R"(["MAIN.x"])"),
       "Invalid length 1. Expected struct PullSymbol with 2 elements"},
      {"empty sequence", J("[]"), "Invalid length 0. Expected struct PullSymbol with 2 elements"},
      {"empty symbol and empty map", J(R"({"symbol": "", "map": []})"), " (0 items)"},
      {"sequence form", J(R"(["MAIN.x", [{"oid": "sensor:a"}, {"oid": "sensor:b"}]])"),
       "MAIN.x (2 items)"},
      {"symbol as bytes", V::map({{str("symbol"), bytes("MAIN.y")}, {str("map"), J("[]")}}),
       "MAIN.y (0 items)"},
      {"symbol as bytes not UTF-8", V::map({{str("symbol"), bytes("\xff")}, {str("map"), J("[]")}}),
       "Invalid value byte array. Expected a string"},
      {"symbol as a character", V::map({{str("symbol"), V::character('x')}, {str("map"), J("[]")}}),
       "x (0 items)"},
      {"symbol as a number", J(R"({"symbol": 5, "map": []})"),
       "Invalid type integer `5`. Expected a string"},
      {"map null", J(R"({"symbol": "x", "map": null})"),
       "Invalid type unit value. Expected a sequence"},
      {"a text is no record", str("MAIN.x"),
       "Invalid type string \"MAIN.x\". Expected struct PullSymbol"},
  };
  for (auto& row : rows) EXPECT_EQ(pull_symbol_outcome(std::move(row.in)), row.out) << row.what;

  // The outer level must be a list: an empty map is refused, while an empty list is a valid
  // configuration without symbols.
  EXPECT_EQ(deserialize_pull(J("{}")).error().display(), "Invalid type map. Expected a sequence");
  EXPECT_TRUE(deserialize_pull(J("[]"))->empty());
}

// Keys are parsed into OIDs, so two spellings of one item collapse into a single entry.
TEST(ActionMap, KeysAreItems) {
  // "U:t/a" sorts before "unit:t/a": the later key's record wins.
  auto m = deserialize_action_map(J(
      R"({"U:t/a": {"symbol": "first"}, "unit:t/a": {"symbol": "second", "transform": [["invert"]]},
            "sensor:t/b": ["third"]})"));
  ASSERT_TRUE(m) << m.error().display();
  // Three keys went in, but "U:t/a" and "unit:t/a" are the same item.
  ASSERT_EQ(m->size(), 2u);
  const ActionMap& a = m->at(*orn::OID::parse("unit:t/a"));
  EXPECT_EQ(a.symbol, "second");
  EXPECT_EQ(chain(a.transform), "invert()");
  // As with pull symbols, decoding leaves the handle unset.
  EXPECT_EQ(a.handle, nullptr);
  // The sequence form may stop after the symbol; the transform is optional there too.
  EXPECT_EQ(m->at(*orn::OID::parse("sensor:t/b")).symbol, "third");

  // A key is checked before its value is decoded, so {"t/a": 5} reports the OID and not the 5.
  // Item keys must be text: the index keys that work for record fields do not work here.
  const struct {
    const char* what;
    Value in;
    std::string out;
  } errors[] = {
      {"a sequence", J("[]"), "Invalid type sequence. Expected a map"},
      {"key not an OID", J(R"({"t/a": {"symbol": "x"}})"), "Invalid data: Invalid OID format: t/a"},
      {"bad key reported before a bad value", J(R"({"t/a": 5})"),
       "Invalid data: Invalid OID format: t/a"},
      {"key not a text", map1(V::u8(1), J(R"({"symbol": "x"})")),
       "Invalid type integer `1`. Expected a string"},
      {"value without symbol", J(R"({"unit:t/a": {}})"), "Missing field symbol"},
      {"value of a wrong kind", J(R"({"unit:t/a": "x"})"),
       "Invalid type string \"x\". Expected struct ActionMap"},
      {"empty sequence value", J(R"({"unit:t/a": []})"),
       "Invalid length 0. Expected struct ActionMap with 2 elements"},
      {"unknown field", J(R"({"unit:t/a": {"symbol": "x", "map": []}})"),
       "Unknown field map. Expected one of symbol, transform"},
  };
  for (auto& e : errors) {
    auto r = deserialize_action_map(std::move(e.in));
    // The word "decoded" matches no expected text, so a case that wrongly succeeds fails the
    // comparison instead of asking a good result for its error.
    EXPECT_EQ(r ? std::string("decoded") : r.error().display(), e.out) << e.what;
  }
}

// Entry i of the result is the lowest position holding the same text as position i, so it is never
// above i and equals i at a first occurrence. For b, a, b, a, b that gives 0, 1, 0, 1, 0. The
// result is as long as the input, and empty for an empty one.
TEST(FirstOfEachText, PointsEveryRepeatAtWhereItsTextFirstStood) {
  const struct {
    std::vector<std::string_view> texts;
    std::vector<uint32_t> first;
  } cases[] = {
      {{}, {}},
      {{"b", "a", "c"}, {0, 1, 2}},
      {{"b", "a", "b", "a", "b"}, {0, 1, 0, 1, 0}},
      {{"x", "x", "x"}, {0, 0, 0}},
      {{"MAIN.a", "", "MAIN.a", ""}, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    // These cases have no label of their own, so the joined texts identify a failing one.
    EXPECT_EQ(first_of_each_text(c.texts), c.first) << fmt::format("{}", fmt::join(c.texts, ","));
  }
}

}  // namespace
}  // namespace kessop
