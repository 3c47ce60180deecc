#include "orn-common/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace orn {
namespace {

TEST(FloatText, ShortestRoundTripWithoutExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* plain;
    const char* with_point;
  } cases[] = {
      {-1.0, "-1", "-1.0"},
      {-0.25, "-0.25", "-0.25"},
      {1.0, "1", "1.0"},
      {0.1, "0.1", "0.1"},
      {1234567890.123, "1234567890.123", "1234567890.123"},
      {1e30, "1000000000000000019884624838656", "1000000000000000019884624838656.0"},
      {1e-7, "0.0000001", "0.0000001"},
      {-0.0, "-0", "-0.0"},
      {static_cast<double>(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_float_text(c.x), c.plain);
    EXPECT_EQ(float_text_with_point(c.x), c.with_point);
  }
}

TEST(FloatText, ShortestF32KeepsTheFloatsOwnDigits) {
  EXPECT_EQ(shortest_f32_text(0.1f), "0.1");
  EXPECT_EQ(shortest_f32_text(16777216.0f), "16777216");
  EXPECT_EQ(shortest_f32_text(-1.5f), "-1.5");
  EXPECT_EQ(shortest_f32_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

TEST(FloatText, ParsesWholeDecimalTextsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;  // NaN stands for "parses to NaN"
  } cases[] = {
      {"1e3", 1000.0},
      {"+1.5", 1.5},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"1.e2", 100.0},
      {"0.1", 0.1},
      {"-0", -0.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"NaN", std::nan("")},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"4.9e-324", 4.9e-324},
      {"0.000e99999999999", 0.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1e", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto x = parse_decimal_f64(c.text);
    ASSERT_EQ(x.has_value(), c.value.has_value());
    if (!x) continue;
    if (std::isnan(*c.value)) {
      EXPECT_TRUE(std::isnan(*x));
    } else {
      EXPECT_EQ(*x, *c.value);
      EXPECT_EQ(std::signbit(*x), std::signbit(*c.value));
    }
  }
  // The float form rounds once, from the text, and has its own range.
  EXPECT_EQ(parse_decimal_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_decimal_f32("0.1"), 0.1f);
  EXPECT_EQ(parse_decimal_f32("1e-50"), 0.0f);
  EXPECT_EQ(parse_decimal_f32("3.4028235e38"), std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace orn
