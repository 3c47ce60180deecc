/*
 * Turns a dynamic Value into a machine number, parses decimal integer text, compares two values
 * and renders one as text. The fixed-type wrappers share one template, convert, which picks a path
 * by the source's kind: a range-checked integer, a float under per-target rules, or text to parse.
 * value_ref_to_written puts stricter NaN and range tests in front of it for floats going to
 * integer types. value_eq_coerced builds on the same conversions, takes a failed one as unequal,
 * and recurses into nested values. Nothing is kept between calls, and conversion failures come
 * back in the orn::Result.
 */
#include "svc/kessop/src/convert.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "orn-common/float_text.h"
#include "orn-common/utf8.h"

namespace kessop {
namespace {

using orn::Value;
using Kind = Value::Kind;

orn::Error too_big() { return orn::Error::invalid_data("Value too big"); }
orn::Error too_small() { return orn::Error::invalid_data("Value too small"); }
orn::Error invalid_value() { return orn::Error::invalid_data("Invalid value"); }

// Relies on the order of the Kind enumerators: the integer and float kinds must form one unbroken
// run from U8 to F64 with no other kind inside it.
bool is_numeric(const Value& v) { return v.kind() >= Kind::U8 && v.kind() <= Kind::F64; }

// How a float source is tested against an integer target's range.
enum class FloatRange {
  Tested,     // beyond either bound fails
  LowerOnly,  // below the lower bound fails, above the upper one saturates
  Saturate,   // never fails, saturates at both bounds
};

// The per-target rules for float sources (F64 source, F32 source).
template <class T>
constexpr std::pair<FloatRange, FloatRange> float_rules() {
  // An F32 of 5e9 becomes 4294967295, while an F64 of 5e9 is "Value too big"; an F32 of -1 still
  // fails.
  if constexpr (std::is_same_v<T, uint32_t>) {
    return {FloatRange::Tested, FloatRange::LowerOnly};
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return {FloatRange::Tested, FloatRange::Saturate};
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return {FloatRange::LowerOnly, FloatRange::LowerOnly};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return {FloatRange::Saturate, FloatRange::Saturate};
  } else {
    // The 8-bit and 16-bit targets end here, where both float widths are tested at both bounds.
    return {FloatRange::Tested, FloatRange::Tested};
  }
}

// Truncation toward zero with saturation at the type's bounds; NaN gives 0.
template <class T>
T saturating_cast(double x) {
  using L = std::numeric_limits<T>;
  // NaN has to leave first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(x)) return 0;
  // 2^digits is exact as a double; every double below it truncates into range.
  constexpr double upper = static_cast<double>(L::max() / 2 + 1) * 2.0;
  // For uint8_t, upper is (255 / 2 + 1) * 2 = 256. Halving before adding 1 keeps the integer
  // arithmetic from overflowing in the wide types. The test is >= because upper itself is already
  // one past the maximum.
  if (x >= upper) return L::max();
  // The minimum is 0 or a negative power of two, so its double is exact and no rounding blurs this
  // test.
  if (x <= static_cast<double>(L::min())) return L::min();
  // Only values strictly between the minimum and upper get here; casting a double whose truncated
  // value does not fit T is undefined behaviour.
  return static_cast<T>(x);
}

template <class T>
orn::Result<T> integer_from_float(double x, FloatRange rule) {
  using L = std::numeric_limits<T>;
  // NaN fails every comparison, so it passes the tests and saturating_cast makes it 0.
  if (rule == FloatRange::Tested && x > static_cast<double>(L::max())) return orn::fail(too_big());
  if (rule != FloatRange::Saturate && x < static_cast<double>(L::min())) {
    return orn::fail(too_small());
  }
  return saturating_cast<T>(x);
}

// Needs a value of an integer kind: when as_unsigned yields nothing, as_signed is dereferenced
// without a test.
template <class T>
orn::Result<T> integer_from_integer(const Value& v) {
  using L = std::numeric_limits<T>;
  if (auto u = v.as_unsigned()) {
    // The std::cmp_* functions compare by mathematical value. With a plain < below, -1 against the
    // uint64_t minimum would first turn into 18446744073709551615 and pass as in range.
    if (std::cmp_greater(*u, L::max())) return orn::fail(too_big());
    return static_cast<T>(*u);
  }
  const int64_t s = *v.as_signed();
  if (std::cmp_less(s, L::min())) return orn::fail(too_small());
  if (std::cmp_greater(s, L::max())) return orn::fail(too_big());
  return static_cast<T>(s);
}

template <class T>
orn::Result<T> parse_float_text(std::string_view s) {
  if (s.empty()) return orn::fail(orn::Error::invalid_data("cannot parse float from empty string"));
  std::optional<T> x;
  // Each width has its own parser, because narrowing a parsed double would round twice and could
  // land on a neighbouring float.
  if constexpr (std::is_same_v<T, float>) {
    x = orn::parse_decimal_f32(s);
  } else {
    x = orn::parse_decimal_f64(s);
  }
  if (!x) return orn::fail(orn::Error::invalid_data("invalid float literal"));
  return *x;
}

// Dispatches on the kind of the source at run time and on the target at compile time. Errors from
// the integer, float and text helpers are passed on unchanged.
template <class T>
orn::Result<T> convert(const Value& v) {
  // The condition tests whether a bool is present, not its value, so false also returns here, as
  // 0.
  if (auto b = v.as_bool()) return static_cast<T>(*b ? 1 : 0);
  switch (v.kind()) {
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      if constexpr (std::is_floating_point_v<T>) {
        // Large integers lose low digits here without an error: U32 16777217 becomes the float
        // 16777216.
        if (auto u = v.as_unsigned()) return static_cast<T>(*u);
        return static_cast<T>(*v.as_signed());
      } else {
        return integer_from_integer<T>(v);
      }
    case Kind::F32:
    case Kind::F64: {
      const double x = *v.as_float();
      if constexpr (std::is_same_v<T, double>) {
        return x;
      } else if constexpr (std::is_same_v<T, float>) {
        // Returned before the range tests, so an infinite F32 stays infinite, whereas an infinite
        // F64 fails them.
        if (v.kind() == Kind::F32) return *v.as_f32();
        constexpr double max = std::numeric_limits<float>::max();
        // Tested before narrowing, since casting a double beyond the float range is undefined. The
        // lower bound is -max because numeric_limits<float>::min() is the smallest positive normal
        // number. NaN fails both comparisons and is carried through the cast.
        if (x > max) return orn::fail(too_big());
        if (x < -max) return orn::fail(too_small());
        return static_cast<float>(x);
      } else {
        constexpr auto rules = float_rules<T>();
        // The pair from float_rules holds the F64 rule first and the F32 rule second.
        return integer_from_float<T>(x, v.kind() == Kind::F64 ? rules.first : rules.second);
      }
    }
    case Kind::String:
      if constexpr (std::is_floating_point_v<T>) {
        return parse_float_text<T>(*v.as_str());
      } else {
        return parse_integer_text<T>(*v.as_str());
      }
    default:
      return orn::fail(invalid_value());
  }
}

}  // namespace

// Accumulates directly in T, so overflow is found at the digit that causes it. Leading zeros are
// harmless: "0007" gives 7.
template <class T>
orn::Result<T> parse_integer_text(std::string_view s) {
  using L = std::numeric_limits<T>;
  if (s.empty()) {
    return orn::fail(orn::Error::invalid_data("cannot parse integer from empty string"));
  }
  bool negative = false;
  // For an unsigned target a '-' is not taken off, so the digit loop rejects "-1" as an invalid
  // digit rather than as too small. Only one sign is removed, so "+-5" fails in the same way.
  if (s.front() == '+' || (L::is_signed && s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return orn::fail(orn::Error::invalid_data("invalid digit found in string"));
  }
  // Digit by digit, the first fault decides: "999x" is too large before its 'x' is seen.
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return orn::fail(orn::Error::invalid_data("invalid digit found in string"));
    }
    const T d = static_cast<T>(c - '0');
    T next;
    // The builtins check against the type of next, without integer promotion hiding an overflow in
    // narrow types. For uint8_t, "300" fails in the multiplication (30 * 10), "256" in the
    // addition (250 + 6).
    bool overflow = __builtin_mul_overflow(v, T{10}, &next);
    // Negative numbers are built downwards so that the minimum can be reached: for int8_t, "-128"
    // runs -1, -12, then -120 - 8 = -128, while +128 would not fit. After a failed multiplication
    // the digit step is skipped.
    overflow = overflow || (negative ? __builtin_sub_overflow(next, d, &next)
                                     : __builtin_add_overflow(next, d, &next));
    if (overflow) {
      return orn::fail(orn::Error::invalid_data(negative
                                                    ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    }
    v = next;
  }
  return v;
}

// The header only declares the template, so other translation units link against these instances;
// a further integer type needs its own line here.
template orn::Result<uint8_t> parse_integer_text<uint8_t>(std::string_view);
template orn::Result<int8_t> parse_integer_text<int8_t>(std::string_view);
template orn::Result<uint16_t> parse_integer_text<uint16_t>(std::string_view);
template orn::Result<int16_t> parse_integer_text<int16_t>(std::string_view);
template orn::Result<uint32_t> parse_integer_text<uint32_t>(std::string_view);
template orn::Result<int32_t> parse_integer_text<int32_t>(std::string_view);
template orn::Result<uint64_t> parse_integer_text<uint64_t>(std::string_view);
template orn::Result<int64_t> parse_integer_text<int64_t>(std::string_view);

template <class T>
orn::Result<T> value_ref_to_written(const Value& v) {
  if constexpr (std::is_integral_v<T>) {
    // Catches F32 and F64 sources before convert can saturate them or turn NaN into 0. Integer,
    // Bool and String sources fall through to the ordinary rules.
    if (auto x = v.as_float()) {
      using L = std::numeric_limits<T>;
      if (std::isnan(*x)) return orn::fail(orn::Error::invalid_data("invalid value: NaN"));
      // 2^digits, exact as a double: a 64-bit maximum rounds up to it, so it is tested apart.
      constexpr double past_max = static_cast<double>(L::max() / 2 + 1) * 2.0;
      // Both tests are needed. For uint8_t, 255.5 is below past_max (256) but above 255, so the
      // first catches it. For int64_t the maximum rounds to 2^63, so a value of exactly 2^63
      // passes the first and only the second stops it.
      if (*x > static_cast<double>(L::max()) || *x >= past_max) return orn::fail(too_big());
      if (*x < static_cast<double>(L::min())) return orn::fail(too_small());
      return static_cast<T>(*x);
    }
  }
  return convert<T>(v);
}

template orn::Result<uint8_t> value_ref_to_written<uint8_t>(const Value&);
template orn::Result<int8_t> value_ref_to_written<int8_t>(const Value&);
template orn::Result<uint16_t> value_ref_to_written<uint16_t>(const Value&);
template orn::Result<int16_t> value_ref_to_written<int16_t>(const Value&);
template orn::Result<uint32_t> value_ref_to_written<uint32_t>(const Value&);
template orn::Result<int32_t> value_ref_to_written<int32_t>(const Value&);
template orn::Result<uint64_t> value_ref_to_written<uint64_t>(const Value&);
template orn::Result<int64_t> value_ref_to_written<int64_t>(const Value&);
template orn::Result<float> value_ref_to_written<float>(const Value&);
template orn::Result<double> value_ref_to_written<double>(const Value&);

orn::Result<uint8_t> value_ref_to_u8(const Value& v) { return convert<uint8_t>(v); }
orn::Result<int8_t> value_ref_to_i8(const Value& v) { return convert<int8_t>(v); }
orn::Result<uint16_t> value_ref_to_u16(const Value& v) { return convert<uint16_t>(v); }
orn::Result<int16_t> value_ref_to_i16(const Value& v) { return convert<int16_t>(v); }
orn::Result<uint32_t> value_ref_to_u32(const Value& v) { return convert<uint32_t>(v); }
orn::Result<int32_t> value_ref_to_i32(const Value& v) { return convert<int32_t>(v); }
orn::Result<uint64_t> value_ref_to_u64(const Value& v) { return convert<uint64_t>(v); }
orn::Result<int64_t> value_ref_to_i64(const Value& v) { return convert<int64_t>(v); }
orn::Result<float> value_ref_to_f32(const Value& v) { return convert<float>(v); }
orn::Result<double> value_ref_to_f64(const Value& v) { return convert<double>(v); }

// These forward to the same convert as the reading forms, so a changed rule reaches both.
orn::Result<uint8_t> value_to_u8(Value v) { return convert<uint8_t>(v); }
orn::Result<int8_t> value_to_i8(Value v) { return convert<int8_t>(v); }
orn::Result<uint16_t> value_to_u16(Value v) { return convert<uint16_t>(v); }
orn::Result<int16_t> value_to_i16(Value v) { return convert<int16_t>(v); }
orn::Result<uint32_t> value_to_u32(Value v) { return convert<uint32_t>(v); }
orn::Result<int32_t> value_to_i32(Value v) { return convert<int32_t>(v); }
orn::Result<uint64_t> value_to_u64(Value v) { return convert<uint64_t>(v); }
orn::Result<int64_t> value_to_i64(Value v) { return convert<int64_t>(v); }
orn::Result<float> value_to_f32(Value v) { return convert<float>(v); }
orn::Result<double> value_to_f64(Value v) { return convert<double>(v); }

// Picks the meeting type first and then compares. Kinds are checked before converting, because
// convert would also accept a Bool or a String and make true equal 1 or "5" equal 5.
bool value_eq_coerced(const Value& left, const Value& right) {
  if (left.is(Kind::Bool) && right.is(Kind::Bool)) return *left.as_bool() == *right.as_bool();
  // A float on the right decides the type both sides meet in.
  if (right.is(Kind::F32)) {
    if (!is_numeric(left)) return false;
    auto l = value_ref_to_f32(left);
    // A left value that does not fit a float, such as F64 1e300, fails to convert and counts as
    // unequal.
    return l && *l == *right.as_f32();
  }
  if (right.is(Kind::F64)) {
    if (!is_numeric(left)) return false;
    auto l = value_ref_to_f64(left);
    return l && *l == *right.as_float();
  }
  // Right is not a float here, so a numeric right is an integer.
  auto same_as = [&](auto left_number, auto converted) {
    // left_number is widened to 64 bits for integers, and converted has the same signedness, so
    // the comparison cannot mix signed and unsigned.
    return converted && *converted == left_number;
  };
  switch (left.kind()) {
    // Two Bools were settled at the top, so the right side is another kind here.
    case Kind::Bool:
      return false;
    case Kind::U8:
      // The range test matters: right U32 300 fails to convert to uint8_t, so it cannot wrap to 44
      // and match a left U8 44. The other integer cases work alike.
      return is_numeric(right) && same_as(*left.as_unsigned(), value_ref_to_u8(right));
    case Kind::U16:
      return is_numeric(right) && same_as(*left.as_unsigned(), value_ref_to_u16(right));
    case Kind::U32:
      return is_numeric(right) && same_as(*left.as_unsigned(), value_ref_to_u32(right));
    case Kind::U64:
      return is_numeric(right) && same_as(*left.as_unsigned(), value_ref_to_u64(right));
    case Kind::I8:
      return is_numeric(right) && same_as(*left.as_signed(), value_ref_to_i8(right));
    case Kind::I16:
      return is_numeric(right) && same_as(*left.as_signed(), value_ref_to_i16(right));
    case Kind::I32:
      return is_numeric(right) && same_as(*left.as_signed(), value_ref_to_i32(right));
    case Kind::I64:
      return is_numeric(right) && same_as(*left.as_signed(), value_ref_to_i64(right));
    case Kind::F32:
      // The right side is an integer here and is rounded to float before comparing, so left F32
      // 16777216 equals right I32 16777217.
      return is_numeric(right) && same_as(*left.as_f32(), value_ref_to_f32(right));
    case Kind::F64:
      return is_numeric(right) && same_as(*left.as_float(), value_ref_to_f64(right));
    case Kind::Char:
      return right.is(Kind::Char) && *left.as_char() == *right.as_char();
    case Kind::String:
      return right.is(Kind::String) && *left.as_str() == *right.as_str();
    case Kind::Unit:
      return right.is_unit();
    case Kind::Option: {
      if (!right.is(Kind::Option)) return false;
      const Value* l = left.inner();
      const Value* r = right.inner();
      // If either Option is empty, the pointers are equal only when both are null, so two empty
      // Options match and an empty one never matches a present one.
      if (l == nullptr || r == nullptr) return l == r;
      return value_eq_coerced(*l, *r);
    }
    case Kind::Newtype:
      // Both sides must be wrapped: a Newtype holding 5 does not equal a bare 5.
      return right.is(Kind::Newtype) && value_eq_coerced(*left.inner(), *right.inner());
    case Kind::Seq: {
      if (!right.is(Kind::Seq)) return false;
      auto l = left.items();
      auto r = right.items();
      // The equal length keeps r[i] in bounds in the loop, and two empty sequences are equal.
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i) {
        if (!value_eq_coerced(l[i], r[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      if (!right.is(Kind::Map)) return false;
      auto l = left.entries();
      auto r = right.entries();
      if (l.size() != r.size()) return false;
      for (size_t i = 0; i < l.size(); ++i) {
        // Entries are paired by position, not looked up by key, so the same entries yielded in a
        // different order compare as unequal.
        if (!value_eq_coerced(l[i].key, r[i].key) || !value_eq_coerced(l[i].value, r[i].value)) {
          return false;
        }
      }
      return true;
    }
    case Kind::Bytes: {
      if (!right.is(Kind::Bytes)) return false;
      auto l = *left.as_bytes();
      auto r = *right.as_bytes();
      // The empty test keeps memcmp from being called with a possibly null data pointer, which is
      // not allowed even for a length of 0.
      return l.size() == r.size() && (l.empty() || std::memcmp(l.data(), r.data(), l.size()) == 0);
    }
  }
  return false;
}

std::string value_display(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
      return *v.as_bool() ? "true" : "false";
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
      return std::to_string(*v.as_unsigned());
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return std::to_string(*v.as_signed());
    case Kind::F32:
      // as_float hands the number over as a double; narrowing it back gives the shortest text for
      // a float, "0.1" instead of "0.10000000149011612".
      return orn::shortest_f32_text(static_cast<float>(*v.as_float()));
    case Kind::F64:
      return orn::shortest_float_text(*v.as_float());
    case Kind::Char: {
      std::string out;
      orn::append_utf8(out, *v.as_char());
      return out;
    }
    case Kind::String:
      return std::string(*v.as_str());
    case Kind::Unit:
      return {};
    case Kind::Option:
    case Kind::Newtype:
      // Unwraps recursively, so an Option holding a Newtype holding 7 shows as "7" with no trace
      // of the wrappers.
      return v.inner() == nullptr ? std::string() : value_display(*v.inner());
    case Kind::Seq:
    case Kind::Map:
    case Kind::Bytes:
      // The whole container goes to debug, so its elements do not pass through the cases above.
      return v.debug();
  }
  return {};
}

}  // namespace kessop
