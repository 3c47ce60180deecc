/*
 * Pins the debug text of the event types and of the values inside them, in the one-line form and
 * in the pretty form. Two table tests compare whole strings, so a changed field order, spacing or
 * escape fails them at once. The other tests work without a full literal: they hold debug_text to
 * Value::debug(), hold the fmt wrapper to debug_text, or count the nodes of a very deep mask tree.
 */
#include "svc/kessop/src/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc/kessop/src/events_test_util.h"

namespace kessop {
namespace {

using orn::Value;

using test::masks;
using test::with_on_modified;

// An optional prints as None or Some(...), while a MaybeValue prints as No or Value(...). Zero
// must stay apart from unset: a status_else of 0 gives Some(0), and without it None.
TEST(DebugRendering, PlainFormIsOneLine) {
  // The texts are rendered while the array is being built, before the loop runs, so a crash in
  // debug_text shows up here and without a case name.
  struct Case {
    const char* what;
    std::string rendered;
    std::string expected;
  } cases[] = {
      {"failed state", debug_text(RawStateEventOwned{.status = -1}),
       "RawStateEventOwned { status: -1, value: No, force: None, t: None, status_compare: None, "
       "value_compare: No, status_else: None, value_else: No, on_modified: None }"},
      {"every field set",
       debug_text(RawStateEventOwned{.status = 1,
                                     .value = Value::string("a\"b"),
                                     .force = ForceMode::Update,
                                     .t = 2.0,
                                     .status_compare = -3,
                                     .value_compare = Value::unit(),
                                     .status_else = 0,
                                     .value_else = Value::seq({Value::i8(-1)})}),
       "RawStateEventOwned { status: 1, value: Value(String(\"a\\\"b\")), force: Update, "
       "t: Some(2.0), status_compare: Some(-3), value_compare: Value(Unit), "
       "status_else: Some(0), value_else: Value(Seq([I8(-1)])), on_modified: None }"},
      {"value delta",
       debug_text(with_on_modified(
           OnModifiedValueDeltaOwned{.oid = *orn::OID::parse("S:a/b"),
                                     .period = 0.5,
                                     .on_error = DeltaOnError::Process,
                                     .on_negative = {DeltaOnNegative::Kind::Overflow, 0.0, 2.0}})),
       "RawStateEventOwned { status: 1, value: No, force: None, t: None, status_compare: None, "
       "value_compare: No, status_else: None, value_else: No, on_modified: "
       "Some(SetOtherValueDelta(OnModifiedValueDeltaOwned { oid: sensor:a/b, period: Some(0.5), "
       "on_error: Process, on_negative: Overflow { floor: 0.0, ceil: 2.0 } })) }"},
      {"set other with its mask list and tree",
       debug_text(OnModifiedOwned(OnModifiedSetOwned{.oid = masks({"sensor:a/#"}), .status = 1})),
       "SetOther(OnModifiedSetOwned { oid: OIDMaskList { oid_masks: {OIDMask { kind: "
       "Some(Sensor), path: PathMask { chunks: Some([\"a\", \"#\"]) } }}, acl_map: AclMap { "
       "smap: SubMap { subscriptions: Subscription { subscribers: {}, subtopics: {\"sensor\": "
       "Subscription { subscribers: {}, subtopics: {\"a\": Subscription { subscribers: {}, "
       "subtopics: {}, subtopics_by_formula: {}, subtopics_by_regex: [], subtopics_any: None, "
       "sub_any: {()} }}, subtopics_by_formula: {}, subtopics_by_regex: [], subtopics_any: "
       "None, sub_any: {} }}, subtopics_by_formula: {}, subtopics_by_regex: [], subtopics_any: "
       "None, sub_any: {} }, subscribed_topics: {(): {\"sensor/a/#\"}}, subscription_count: 1, "
       "separator: '/', formula_prefix: Some(\"f~\"), regex_prefix: Some(\"r~\"), match_any: "
       "{\"+\", \"?\"}, wildcard: {\"#\", \"*\"} } } }, status: 1, value: No })"},
      {"formula, regex and match-any levels",
       debug_text(masks({"+:f~t#ri(1..5)/r~^x/+"}).acl_map().smap),
       "SubMap { subscriptions: Subscription { subscribers: {}, subtopics: {}, "
       "subtopics_by_formula: {}, subtopics_by_regex: [], subtopics_any: Some(Subscription { "
       "subscribers: {}, subtopics: {}, subtopics_by_formula: {Formula { prefix: Some(\"t\"), "
       "calc: Ri(1, 5) }: Subscription { subscribers: {}, subtopics: {}, subtopics_by_formula: "
       "{}, subtopics_by_regex: [RegexSubscription { regex: Regex(\"^x\"), sub: Subscription { "
       "subscribers: {}, subtopics: {}, subtopics_by_formula: {}, subtopics_by_regex: [], "
       "subtopics_any: Some(Subscription { subscribers: {()}, subtopics: {}, "
       "subtopics_by_formula: {}, subtopics_by_regex: [], subtopics_any: None, sub_any: {} }), "
       "sub_any: {} } }], subtopics_any: None, sub_any: {} }}, subtopics_by_regex: [], "
       "subtopics_any: None, sub_any: {} }), sub_any: {} }, subscribed_topics: {(): "
       "{\"+/f~t#ri(1..5)/r~^x/+\"}}, subscription_count: 1, separator: '/', formula_prefix: "
       "Some(\"f~\"), regex_prefix: Some(\"r~\"), match_any: {\"+\", \"?\"}, wildcard: {\"#\", "
       "\"*\"} }"},
      {"mask of any kind", debug_text(*orn::OIDMask::parse("#")),
       "OIDMask { kind: None, path: PathMask { chunks: None } }"},
      {"item kinds",
       debug_text(std::vector<std::optional<orn::ItemKind>>{
           orn::ItemKind::Unit, orn::ItemKind::Sensor, orn::ItemKind::Lvar, orn::ItemKind::Lmacro}),
       "[Some(Unit), Some(Sensor), Some(Lvar), Some(Lmacro)]"},
      {"formula ops",
       debug_text(std::vector<orn::FormulaOp>{{orn::FormulaOp::Kind::Ne, -3, 0},
                                              {orn::FormulaOp::Kind::Le, 7, 0}}),
       "[Ne(-3), Le(7)]"},
      {"delta modes",
       debug_text(std::vector<DeltaOnNegative>{{DeltaOnNegative::Kind::Skip},
                                               {DeltaOnNegative::Kind::Reset}}) +
           debug_text(std::vector<ForceMode>{ForceMode::None, ForceMode::Full}),
       "[Skip, Reset][None, Full]"},
  };
  for (const Case& c : cases) {
    // All cases share one expectation line, so the name is what tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rendered, c.expected);
  }
}

// Each nesting level adds four spaces and the last entry of a level also ends in a comma, but an
// empty list stays together as `[]`. A map entry keeps key and value joined, so the value opens on
// the line where its key closes, as in `): Seq(`.
TEST(DebugRendering, PrettyFormPutsEveryEntryOnItsOwnLine) {
  std::vector<orn::MapEntry> entries;
  // The list under the first key takes the indentation down to an option inside a list inside a
  // map; the second key covers the empty list.
  entries.push_back({Value::string("a"), Value::seq({Value::u8(1), Value::none()})});
  entries.push_back({Value::string("b"), Value::seq({})});
  struct Case {
    const char* what;
    std::string rendered;
    std::string expected;
  } cases[] = {
      {"good read", debug_text(RawStateEventOwned{.status = 1, .value = Value::f64(1.5)}, true),
       R"(RawStateEventOwned {
    status: 1,
    value: Value(
        F64(
            1.5,
        ),
    ),
    force: None,
    t: None,
    status_compare: None,
    value_compare: No,
    status_else: None,
    value_else: No,
    on_modified: None,
})"},
      {"nested value, empty list", debug_text(Value::map(std::move(entries)), true),
       R"x(Map(
    {
        String(
            "a",
        ): Seq(
            [
                U8(
                    1,
                ),
                Option(
                    None,
                ),
            ],
        ),
        String(
            "b",
        ): Seq(
            [],
        ),
    },
))x"},
      {"ranges", debug_text(orn::FormulaOp{orn::FormulaOp::Kind::Ri, 1, 5}, true), R"(Ri(
    1,
    5,
))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rendered, c.expected);
  }
}

// The wrapper may add only `Value(` and `)`; everything between must be what Value::debug() gives.
TEST(DebugRendering, PlainValuesReadAsTheirDebugText) {
  // The float is a 32-bit 0.1: widened to 64 bits it would need more digits, about 0.100000001, so
  // both renderers have to treat it at the same width.
  const Value v = Value::seq({Value::bytes(std::vector<uint8_t>{0, 255}), Value::character(U'é'),
                              Value::some(Value::f32(0.1f)), Value::newtype(Value::boolean(true))});
  EXPECT_EQ(debug_text(MaybeValue(v)), "Value(" + v.debug() + ")");
}

// The expected text is cut from the plain one, which works for values with a single scalar between
// one pair of parentheses.
TEST(DebugRendering, PrettyScalarsKeepTheirPlainText) {
  for (const Value& v : {Value::f32(0.1f), Value::character(U'\n'), Value::i64(-5),
                         Value::u64(UINT64_MAX), Value::boolean(false)}) {
    const std::string plain = v.debug();
    // The first parenthesis ends the variant name. For `I8(-1)` it is at 2, which leaves `I8(` as
    // the opening line and 6 - 2 - 2 = 2 characters, `-1`, as the inner text without the closing
    // parenthesis.
    const size_t open = plain.find('(');
    EXPECT_EQ(debug_text(v, true), plain.substr(0, open + 1) + "\n    " +
                                       plain.substr(open + 1, plain.size() - open - 2) + ",\n)");
  }
}

TEST(DebugRendering, FormatsThroughFmt) {
  const RawStateEventOwned s{.status = -1};
  EXPECT_EQ(fmt::format("{}", debug(s)), debug_text(s));
  // Text in front of the placeholder must not shift the indentation of the lines that follow.
  EXPECT_EQ(fmt::format("x: {:#}", debug(s)), "x: " + debug_text(s, true));
}

// A chain of 20000 levels would need as many nested calls in a recursive renderer, enough to
// threaten the stack.
TEST(DebugRendering, ADeepMaskTreeRendersWithoutRecursion) {
  std::string path = "unit:";
  const int depth = 20000;
  // The first step has no slash, since the kind's colon comes before it: a depth of 3 would give
  // `unit:x/x/x`.
  for (int i = 0; i < depth; ++i) path += i ? "/x" : "x";
  const std::string text = debug_text(masks({path}).acl_map().smap);
  // One Subscription per level, the root's and the kind's included.
  size_t count = 0;
  // The search goes on one character after each hit. The capital and the brace in the pattern keep
  // field names such as subscription_count out of the count.
  for (size_t at = text.find("Subscription {"); at != std::string::npos;
       at = text.find("Subscription {", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, size_t{depth} + 2);
  // These fields are printed after the whole tree, so finding them at the end shows that the text
  // was not cut off.
  EXPECT_TRUE(text.ends_with("wildcard: {\"#\", \"*\"} }"));
}

}  // namespace
}  // namespace kessop
