#include "orn-common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orn {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const F sign = negative ? F(-1) : F(1);
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity")) {
    return sign * std::numeric_limits<F>::infinity();
  }
  if (equals_ignore_case(s, "nan")) return std::numeric_limits<F>::quiet_NaN();

  size_t i = 0;
  const size_t n = s.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  const size_t point = i;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  int64_t exp10 = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) {
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exp10 = -exp10;
  }
  if (i != n) return std::nullopt;

  F x = 0;
  auto r = std::from_chars(s.data(), s.data() + n, x, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves x alone when the magnitude is beyond the type; find which side by the
    // decimal position of the first significant digit.
    int64_t magnitude = exp10;
    const size_t first = s.find_first_not_of("0.");
    if (first >= mantissa_end) return sign * F(0);
    if (first < point) {
      magnitude += static_cast<int64_t>(point - first);
    } else {
      magnitude -= static_cast<int64_t>(first - point - 1);
    }
    return sign * (magnitude > 0 ? std::numeric_limits<F>::infinity() : F(0));
  }
  if (r.ec != std::errc() || r.ptr != s.data() + n) return std::nullopt;
  return sign * x;
}

template <class F>
std::string shortest_text(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string shortest_float_text(double x) { return shortest_text(x); }

std::string shortest_f32_text(float x) { return shortest_text(x); }

std::string float_text_with_point(double x) {
  std::string s = shortest_float_text(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::optional<double> parse_decimal_f64(std::string_view s) { return parse_decimal<double>(s); }

std::optional<float> parse_decimal_f32(std::string_view s) { return parse_decimal<float>(s); }

}  // namespace orn
