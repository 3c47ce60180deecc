/*
 * Checks formulas from both ends: what parse makes of a text, and which chunks the result then
 * accepts. The tests are tables run in a loop, with the formula text streamed into each failure
 * message so that the broken row can be found. Rows that should parse go through must_parse, while
 * the failure test calls Formula::parse itself to compare the exact message.
 */
#include "orn-common/formula.h"

#include <gtest/gtest.h>

namespace orn {
namespace {

// A text that fails to parse marks the test as failed but does not stop it: the caller gets a
// default Formula, eq(0) without a prefix, so later checks on that row may fail as well.
Formula must_parse(std::string_view text) {
  auto f = Formula::parse(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error());
  return f ? *f : Formula{};
}

TEST(Formula, AcceptsChunksByComparingThemAsNumbers) {
  struct Case {
    std::string_view formula;
    std::string_view chunk;
    bool accepted;
  };
  // The rows for t#ne(3) separate two kinds of mismatch: tx has the prefix but no number, which Ne
  // accepts, while u4 lacks the prefix and is refused.
  const Case cases[] = {
      {"gt(5)", "6", true},
      {"gt(5)", "5", false},
      {"gt(5)", "x", false},
      {"ne(5)", "4", true},
      {"ne(5)", "x", true},
      {"ne(5)", "5", false},
      {"eq(5)", "5", true},
      {"eq(5)", "05", true},
      {"eq(5)", "+5", true},
      {"eq(-0)", "0", true},
      {"eq(5)", "", false},
      {"eq(5)", "5 ", false},
      {"lt(0)", "-1", true},
      {"lt(0)", "0", false},
      {"le(0)", "0", true},
      {"ge(10)", "10", true},
      {"ge(10)", "9", false},
      {"ri(1..5)", "1", true},
      {"ri(1..5)", "3", true},
      {"ri(1..5)", "5", true},
      {"ri(1..5)", "0", false},
      {"ri(1..5)", "6", false},
      {"ri(5..1)", "3", false},
      {"ri(5..1)", "5", false},
      {"ri(-5..-1)", "-3", true},
      {"t#ge(10)", "t10", true},
      {"t#ge(10)", "t12", true},
      {"t#ge(10)", "12", false},
      {"t#ge(10)", "tx", false},
      {"t#ne(3)", "tx", true},
      {"t#ne(3)", "t4", true},
      {"t#ne(3)", "u4", false},
      {"#gt(1)", "2", true},
      {"#gt(1)", "1", false},
      // A chunk too large for 64 bits is not a number.
      {"gt(0)", "9223372036854775808", false},
      {"ne(0)", "9223372036854775808", true},
      {"eq(-9223372036854775808)", "-9223372036854775808", true},
      {"eq(9223372036854775807)", "9223372036854775807", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must_parse(c.formula).accepts(c.chunk), c.accepted)
        << c.formula << " on \"" << c.chunk << "\"";
  }
}

TEST(Formula, ParsesPrefixNameAndOperands) {
  using K = FormulaOp::Kind;
  struct Case {
    std::string_view text;
    std::optional<std::string> prefix;
    FormulaOp calc;
  };
  // An empty prefix and an absent one are different values here: #gt(1) must give "" and eq(5)
  // must give nullopt. The high operand stays 0 for every kind but Ri.
  const Case cases[] = {
      {"eq(5)", std::nullopt, {K::Eq, 5, 0}},
      {"ne(-7)", std::nullopt, {K::Ne, -7, 0}},
      {"le(+3)", std::nullopt, {K::Le, 3, 0}},
      {"ri(1..5)", std::nullopt, {K::Ri, 1, 5}},
      {"eq(5)(7)", std::nullopt, {K::Eq, 5, 0}},
      {"ri(1..5..9)", std::nullopt, {K::Ri, 1, 5}},
      {"t#ge(10)", "t", {K::Ge, 10, 0}},
      {"#gt(1)", "", {K::Gt, 1, 0}},
      {"lt(-9223372036854775808)", std::nullopt, {K::Lt, INT64_MIN, 0}},
  };
  for (const Case& c : cases) {
    Formula f = must_parse(c.text);
    EXPECT_EQ(f.prefix, c.prefix) << c.text;
    EXPECT_EQ(f.calc, c.calc) << c.text;
  }
}

TEST(Formula, ParseFailuresSayWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The expected texts also fix the order of the checks. In eq((5) the piece before the second '('
  // is empty, so the bracket is reported before the name or number is looked at.
  const Case cases[] = {
      {"eq5", "value not defined in eq5"},
      {"t#eq5", "value not defined in eq5"},
      {"", "value not defined in "},
      {"eq(5", "bracket not closed in eq(5"},
      {"eq((5)", "bracket not closed in eq((5)"},
      {"EQ(5)", "unknown function in EQ(5): EQ"},
      {"equal(5)", "unknown function in equal(5): equal"},
      {"a#b#gt(1)", "unknown function in b#gt(1): b#gt"},
      {"eq()", "formula value parse error in eq(): cannot parse integer from empty string"},
      {"eq(5 )", "formula value parse error in eq(5 ): invalid digit found in string"},
      {"eq(-)", "formula value parse error in eq(-): invalid digit found in string"},
      {"eq(9223372036854775808)",
       "formula value parse error in eq(9223372036854775808): number too large to fit in target "
       "type"},
      {"eq(-9223372036854775809)",
       "formula value parse error in eq(-9223372036854775809): number too small to fit in target "
       "type"},
      {"ri(5)", "range second value not defined in ri(5)"},
      {"ri(1..)", "formula value parse error in ri(1..): cannot parse integer from empty string"},
      {"ri(1...5)", "formula value parse error in ri(1...5): invalid digit found in string"},
      {"ri(x)", "formula value parse error in ri(x): invalid digit found in string"},
  };
  for (const Case& c : cases) {
    auto f = Formula::parse(c.text);
    // This must be an ASSERT, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error(), c.message) << c.text;
  }
}

TEST(Formula, EqualityAndOrderFollowPrefixKindThenOperands) {
  // Leading zeros are lost in parsing, so both sides hold the operand 5.
  EXPECT_EQ(must_parse("gt(5)"), must_parse("gt(05)"));
  EXPECT_NE(must_parse("#gt(1)"), must_parse("gt(1)"));
  // Each entry sorts strictly before the next.
  const char* ascending[] = {"eq(9)",   "ne(1)",    "gt(1)",    "lt(1)",    "ge(1)",
                             "le(1)",   "ri(1..2)", "ri(1..3)", "ri(2..0)", "#eq(0)",
                             "A#eq(0)", "a#eq(0)",  "a#ne(0)",  "ab#eq(0)", "\xc3\xa9#eq(0)"};
  // Comparing neighbours is enough, since the order is transitive. Kind outranks operand, so eq(9)
  // comes before ne(1), and the low bound outranks the high one, so ri(1..3) comes before
  // ri(2..0). The prefix whose first byte is 0xc3 comes last because std::string compares chars as
  // unsigned bytes.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(must_parse(ascending[i]), must_parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
}

}  // namespace
}  // namespace orn
