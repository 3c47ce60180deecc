#include "orn-common/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace orn
