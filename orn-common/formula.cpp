/*
 * Turns text such as t#ri(1..5) into a comparison and then tests topic chunks against it.
 * Formula::parse splits off the optional prefix, isolates the name and its argument, finds the
 * name in a table and reads the operands; accepts strips the same prefix from a chunk and compares
 * what is left. Both read numbers through parse_formula_int, so operands and chunks obey one
 * syntax and one 64-bit range.
 */
#include "orn-common/formula.h"

#include <array>
#include <utility>

namespace orn {

namespace {

// These views refer to string literals, so a caller may keep an error after parse_formula_int has
// returned.
constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

constexpr std::array<std::pair<std::string_view, FormulaOp::Kind>, 7> kNames{{
    {"eq", FormulaOp::Kind::Eq},
    {"ne", FormulaOp::Kind::Ne},
    {"gt", FormulaOp::Kind::Gt},
    {"lt", FormulaOp::Kind::Lt},
    {"ge", FormulaOp::Kind::Ge},
    {"le", FormulaOp::Kind::Le},
    {"ri", FormulaOp::Kind::Ri},
}};

}  // namespace

tl::expected<int64_t, std::string_view> parse_formula_int(std::string_view s) {
  if (s.empty()) return tl::unexpected(kEmpty);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return tl::unexpected(kInvalidDigit);
  }
  // Accumulate towards the sign so that INT64_MIN, whose magnitude has no positive twin, reads.
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return tl::unexpected(kInvalidDigit);
    int64_t d = ch - '0';
    // For 9223372036854775808 the last step is 9223372036854775800 + 8, which overflows and
    // reports too large; with a minus sign the same digits end exactly on INT64_MIN.
    if (__builtin_mul_overflow(n, int64_t{10}, &n) ||
        (negative ? __builtin_sub_overflow(n, d, &n) : __builtin_add_overflow(n, d, &n))) {
      return tl::unexpected(negative ? kTooSmall : kTooLarge);
    }
  }
  return n;
}

tl::expected<Formula, std::string> Formula::parse(std::string_view text) {
  Formula formula;
  std::string_view f = text;
  // The first '#' ends the prefix and a later one falls into the name: a#b#gt(1) has prefix a and
  // fails on the name b#gt. Messages below quote f, so they leave the prefix out.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    formula.prefix.emplace(text.substr(0, hash));
    f = text.substr(hash + 1);
  }

  size_t open = f.find('(');
  if (open == std::string_view::npos) {
    return tl::unexpected("value not defined in " + std::string(f));
  }
  std::string_view name = f.substr(0, open);
  // Only the piece up to a second '(' counts: eq(5)(7) reads as eq(5).
  std::string_view piece = f.substr(open + 1);
  piece = piece.substr(0, piece.find('('));
  if (piece.empty() || piece.back() != ')') {
    return tl::unexpected("bracket not closed in " + std::string(f));
  }
  std::string_view arg = piece.substr(0, piece.size() - 1);

  bool known = false;
  for (const auto& [n, kind] : kNames) {
    if (n == name) {
      formula.calc.kind = kind;
      known = true;
      break;
    }
  }
  if (!known) {
    return tl::unexpected("unknown function in " + std::string(f) + ": " + std::string(name));
  }

  auto read = [&](std::string_view s, int64_t& out) -> tl::expected<void, std::string> {
    auto n = parse_formula_int(s);
    if (!n) {
      return tl::unexpected("formula value parse error in " + std::string(f) + ": " +
                            std::string(n.error()));
    }
    out = *n;
    return {};
  };

  if (formula.calc.kind != FormulaOp::Kind::Ri) {
    if (auto r = read(arg, formula.calc.value); !r) return tl::unexpected(std::move(r.error()));
    return formula;
  }
  // ri(low..high): pieces after the second are ignored.
  size_t dots = arg.find("..");
  // The low bound is read before the dots are checked, so ri(x) reports a bad digit and not a
  // missing second value. Without dots, substr(0, npos) takes the whole argument.
  if (auto r = read(arg.substr(0, dots), formula.calc.value); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (dots == std::string_view::npos) {
    return tl::unexpected("range second value not defined in " + std::string(f));
  }
  std::string_view rest = arg.substr(dots + 2);
  // In ri(1...5) the rest is .5, which fails as an invalid digit.
  if (auto r = read(rest.substr(0, rest.find("..")), formula.calc.high); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return formula;
}

bool Formula::accepts(std::string_view chunk) const {
  if (prefix) {
    // A wrong prefix rejects the chunk under every kind, Ne included.
    if (!chunk.starts_with(*prefix)) return false;
    chunk.remove_prefix(prefix->size());
  }
  auto n = parse_formula_int(chunk);
  if (!n) return calc.kind == FormulaOp::Kind::Ne;
  switch (calc.kind) {
    case FormulaOp::Kind::Eq:
      return *n == calc.value;
    case FormulaOp::Kind::Ne:
      return *n != calc.value;
    case FormulaOp::Kind::Gt:
      return *n > calc.value;
    case FormulaOp::Kind::Lt:
      return *n < calc.value;
    case FormulaOp::Kind::Ge:
      return *n >= calc.value;
    case FormulaOp::Kind::Le:
      return *n <= calc.value;
    case FormulaOp::Kind::Ri:
      // Reversed bounds such as ri(5..1) parse, but no number satisfies both halves.
      return calc.value <= *n && *n <= calc.high;
  }
  return false;
}

}  // namespace orn
