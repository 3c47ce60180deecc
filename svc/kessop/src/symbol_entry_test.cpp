/*
 * Table test of string_type_length: each row pairs a type name with the length expected from it,
 * or with none. The rows cover trailing white space, signs, the 32-bit limit and a missing name.
 */
#include "svc/kessop/src/symbol_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kessop {
namespace {

TEST(StringTypeLength, ReadsTheNumberBetweenTheLastParentheses) {
  const struct {
    std::optional<std::string_view> type_name;
    std::optional<uint32_t> n;
  } cases[] = {
      {"STRING(80)", 80},
      {"STRING(80) ", 80},
      {"STRING(80)\u3000\t", 80},
      {"ARRAY [1..10] OF STRING(80)", 80},
      {"STRING(+5)", 5},
      {"STRING(4294967295)", 4294967295u},
      {"STRING(4294967296)", std::nullopt},
      {"STRING", std::nullopt},
      {"STRING(abc)", std::nullopt},
      {"STRING()", std::nullopt},
      {"STRING(+)", std::nullopt},
      {"STRING(-1)", std::nullopt},
      {"STRING(++1)", std::nullopt},
      {"STRING( 80)", std::nullopt},
      {"STRING(80)x", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.type_name.value_or("<none>"));
    EXPECT_EQ(string_type_length(c.type_name), c.n);
  }
}

}  // namespace
}  // namespace kessop
