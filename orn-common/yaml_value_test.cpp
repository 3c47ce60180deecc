/*
 * Tests value_from_yaml from outside, comparing whole Values on success and the error kind plus a
 * part of the message on failure. Tables cover scalar resolution and malformed input. The nesting
 * test keeps apart two limits: the parser's own, met by brackets written out in the text, and the
 * builder's kYamlMaxDepth, reached here by stacking aliases.
 */
#include "orn-common/yaml_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orn {
namespace {

using V = Value;

V str(std::string_view s) { return V::string(s); }

TEST(YamlValue, ScalarsResolveByTheCoreSchema) {
  struct Case {
    const char* yaml;
    Value want;
  };
  // The integer cases sit in pairs on the edges: 18446744073709551615 is the last U64 and its
  // successor a float, and likewise below the smallest int64_t. "007" is decimal despite its
  // zeros, and "yes" stays a string under the core schema.
  const Case cases[] = {
      {"~", V::unit()},
      {"null", V::unit()},
      {"NULL", V::unit()},
      {"true", V::boolean(true)},
      {"False", V::boolean(false)},
      {"yes", str("yes")},
      {"5", V::u64(5)},
      {"+5", V::u64(5)},
      {"007", V::u64(7)},
      {"0x1F", V::u64(31)},
      {"0o17", V::u64(15)},
      {"18446744073709551615", V::u64(18446744073709551615u)},
      {"-5", V::i64(-5)},
      {"-9223372036854775808", V::i64(std::numeric_limits<int64_t>::min())},
      {"18446744073709551616", V::f64(18446744073709551616.0)},
      {"-9223372036854775809", V::f64(-9223372036854775809.0)},
      {"1.5", V::f64(1.5)},
      {"-.5", V::f64(-0.5)},
      {"1e3", V::f64(1000.0)},
      {"2.", V::f64(2.0)},
      {"1e999", V::f64(std::numeric_limits<double>::infinity())},
      {".inf", V::f64(std::numeric_limits<double>::infinity())},
      {"-.Inf", V::f64(-std::numeric_limits<double>::infinity())},
      {"0x", str("0x")},
      {"1.2.3", str("1.2.3")},
      {"e5", str("e5")},
      {"inf", str("inf")},
      {"hello world", str("hello world")},
      {"\"5\"", str("5")},
      {"'true'", str("true")},
      {"!!str 5", str("5")},
      {"|\n  text\n", str("text\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_from_yaml(c.yaml), Result<Value>(c.want)) << c.yaml;
  }
  // NaN compares unequal to itself, so it cannot go through the EXPECT_EQ of the table.
  auto nan = value_from_yaml(".NaN");
  ASSERT_TRUE(nan && nan->as_float());
  EXPECT_TRUE(std::isnan(*nan->as_float()));
}

TEST(YamlValue, CollectionsAndAliases) {
  auto v = value_from_yaml(
      "b: [1, -2, x]\n"
      "a:\n"
      "  n: &anchor {k: v}\n"
      "  copy: *anchor\n"
      "  empty:\n"
      "5: five\n");
  ASSERT_TRUE(v) << v.error().debug();
  const Value inner = V::map({{str("k"), str("v")}});
  // The alias must yield a full value equal to its anchor's, and the key 5 is resolved like any
  // other plain scalar, to a number.
  EXPECT_EQ(
      *v,
      V::map({
          {str("b"), V::seq({V::u64(1), V::i64(-2), str("x")})},
          {str("a"), V::map({{str("n"), inner}, {str("copy"), inner}, {str("empty"), V::unit()}})},
          {V::u64(5), str("five")},
      }));
  EXPECT_EQ(value_from_yaml("{a: 1, a: 2}"), Result<Value>(V::map({{str("a"), V::u64(2)}})));
}

TEST(YamlValue, EmptyDocumentIsUnit) {
  EXPECT_EQ(value_from_yaml(""), Result<Value>(V::unit()));
  EXPECT_EQ(value_from_yaml("# only a comment\n"), Result<Value>(V::unit()));
}

// nested(2) is "[[]]", a sequence two levels deep.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlValue, NestingIsLimited) {
  auto ok = value_from_yaml(nested(400));
  ASSERT_TRUE(ok) << ok.error().debug();
  // Far deeper than any stack would take recursively.
  for (const std::string& deep :
       {nested(600), std::string(200000, '['), std::string(200000, '{')}) {
    // The unclosed inputs must fail on depth too, before their missing ends are noticed. This
    // message comes from the DeepRecursion handler, not from the builder.
    auto r = value_from_yaml(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(r.error().message->find("nesting too deep"), std::string::npos) << r.error().debug();
  }
  // Aliases placed inside nested sequences stack their anchors' depth on top.
  const std::string open(400, '['), close(400, ']');
  // At *a the builder counts 1 mapping + 400 open sequences + 400 from the anchor = 801 levels, so
  // b is itself 800 deep.
  const std::string chain = "a: &a " + nested(400) + "\nb: &b " + open + "*a" + close + "\n";
  auto eight_hundred = value_from_yaml(chain);
  ASSERT_TRUE(eight_hundred) << eight_hundred.error().debug();
  // At *b the count is 1 + 400 + 800 = 1201, over the limit of 1024, although no bracket run in
  // the text exceeds 400.
  auto too_deep = value_from_yaml(chain + "c: " + open + "*b" + close + "\n");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, ErrorKind::InvalidData);
  EXPECT_NE(too_deep.error().message->find("nesting deeper than 1024 levels"), std::string::npos)
      << too_deep.error().debug();
}

TEST(YamlValue, Failures) {
  struct Case {
    std::string yaml;
    const char* text;  // part of the message
  };
  // In the last case a holds 11 values, itself included, b 111, and so on up to e with 111111.
  // Aliases have added 123440 values when f starts, and its ninth *e brings the sum to 1123439,
  // over 1048576, so g and h are never built.
  const Case cases[] = {
      {"a: [1, 2", "error at line"},
      {"a\n---\nb\n", "more than one YAML document"},
      {"a: &x [1, *x]", "alias to a node that is not complete"},
      {"\"\\ud800\"", "invalid unicode"},
      // Each level repeats the one before ten times: a billion values from a few lines.
      {"a: &a [x,x,x,x,x,x,x,x,x,x]\n"
       "b: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
       "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\n"
       "d: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
       "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n"
       "f: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n"
       "g: &g [*f,*f,*f,*f,*f,*f,*f,*f,*f,*f]\n"
       "h: &h [*g,*g,*g,*g,*g,*g,*g,*g,*g,*g]\n",
       "aliases repeat more than"},
  };
  for (const auto& c : cases) {
    auto r = value_from_yaml(c.yaml);
    // ASSERT rather than EXPECT, because the lines below read the error, which a success does not
    // have.
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(r.error().message->find(c.text), std::string::npos) << r.error().debug();
  }
}

}  // namespace
}  // namespace orn
