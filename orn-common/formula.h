// Formula chunks of subscription patterns: a pattern chunk such as ge(10) or t#ri(1..5) that
// compares one topic chunk as a number instead of matching its text.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orn {

// The comparison of a formula with its signed 64-bit operands. The order of the kinds is the
// order in which formula chunks are kept in a subscription tree.
struct FormulaOp {
  enum class Kind : uint8_t { Eq, Ne, Gt, Lt, Ge, Le, Ri };

  Kind kind = Kind::Eq;
  int64_t value = 0;  // the operand, or the low bound of Ri
  int64_t high = 0;   // the high bound of Ri (included); 0 for every other kind

  friend auto operator<=>(const FormulaOp&, const FormulaOp&) = default;
};

// Reads a decimal signed 64-bit integer: an optional '+' or '-', then one or more ASCII digits,
// nothing else. On failure, the reason in words ("invalid digit found in string").
tl::expected<int64_t, std::string_view> parse_formula_int(std::string_view s);

struct Formula {
  // When present, a chunk must begin with it and only the rest is read as the number.
  std::optional<std::string> prefix;
  FormulaOp calc;

  // prefix#name(argument), the prefix and its '#' optional. A failure is a plain message such
  // as "bracket not closed in eq(5".
  static tl::expected<Formula, std::string> parse(std::string_view text);

  // Whether the chunk satisfies the formula. A chunk that is not a number satisfies only Ne.
  bool accepts(std::string_view chunk) const;

  // By prefix (absent first, then bytewise), then kind, then operands.
  friend auto operator<=>(const Formula&, const Formula&) = default;
};

}  // namespace orn
