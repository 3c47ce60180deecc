// Range-guarded conversions of the dynamic `Value` into the PLC's machine number types, and the
// equality that compares a value read back from the PLC with the value written.
//
// Conversion rule, whatever the target:
//   Bool                   true 1, false 0
//   an integer variant     the number itself; outside the target's range "Value too big" /
//                          "Value too small"; float targets take the nearest float, never fail
//   F32, F64               to an integer target: range tests first (a value equal to a bound
//                          passes), then truncation toward zero; NaN passes every test and gives
//                          0. Some targets test less and saturate instead:
//                            u32: an F32 is tested only below 0 and saturates above
//                            i32: an F32 is not tested, saturates at both bounds
//                            u64: tested only below 0, saturates above
//                            i64: not tested, saturates at both bounds
//                          to f32: an F64 beyond +-3.4028234663852886e38 (infinities too) is too
//                          big / too small, NaN stays NaN; to f64: widened exactly
//   String                 the text parsed as the target type (decimal only), the parser's
//                          message on failure
//   anything else          "Invalid value" (an Option or Newtype is not unwrapped)
// -0.5 is "Value too small" for an unsigned target although truncation would give 0.
// Every failure is InvalidData.
//
// Each target has a reading form (value_ref_to_*) and a taking form (value_to_*) with the same
// results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orn-common/error.h"
#include "orn-common/value.h"

namespace kessop {

orn::Result<uint8_t> value_ref_to_u8(const orn::Value& v);
orn::Result<int8_t> value_ref_to_i8(const orn::Value& v);
orn::Result<uint16_t> value_ref_to_u16(const orn::Value& v);
orn::Result<int16_t> value_ref_to_i16(const orn::Value& v);
orn::Result<uint32_t> value_ref_to_u32(const orn::Value& v);
orn::Result<int32_t> value_ref_to_i32(const orn::Value& v);
orn::Result<uint64_t> value_ref_to_u64(const orn::Value& v);
orn::Result<int64_t> value_ref_to_i64(const orn::Value& v);
orn::Result<float> value_ref_to_f32(const orn::Value& v);
orn::Result<double> value_ref_to_f64(const orn::Value& v);

orn::Result<uint8_t> value_to_u8(orn::Value v);
orn::Result<int8_t> value_to_i8(orn::Value v);
orn::Result<uint16_t> value_to_u16(orn::Value v);
orn::Result<int16_t> value_to_i16(orn::Value v);
orn::Result<uint32_t> value_to_u32(orn::Value v);
orn::Result<int32_t> value_to_i32(orn::Value v);
orn::Result<uint64_t> value_to_u64(orn::Value v);
orn::Result<int64_t> value_to_i64(orn::Value v);
orn::Result<float> value_to_f32(orn::Value v);
orn::Result<double> value_to_f64(orn::Value v);

// The number a value is written to a symbol as. As the reading form, except that a float never
// reaches an integer type as another number than it is: NaN is InvalidData "invalid value: NaN",
// and a float beyond the type's range is "Value too big" / "Value too small" whatever its width
// and the type (no saturation). A fraction still goes toward zero: 1.5 is written as 1.
template <class T>
orn::Result<T> value_ref_to_written(const orn::Value& v);

// Decimal integer text of one of the eight integer types: an optional '+' (and '-' for the signed
// types), then one or more ASCII digits and nothing else. The first fault met left to right
// decides: InvalidData "cannot parse integer from empty string", "invalid digit found in string"
// (a sign alone too), "number too large to fit in target type", "number too small to fit in
// target type".
template <class T>
orn::Result<T> parse_integer_text(std::string_view s);

// Floats compare by IEEE equality (NaN equals nothing, +0.0 equals -0.0). The order matters: a
// float on the right decides the type both are compared in (left F64 0.1 equals right F32 0.1,
// the reverse does not); between integers the right is converted to the left's type (left U8 5
// equals right I64 5; left I8 -1 does not equal right U64 255). Bool equals only Bool; String
// equals only the same String, never a number. Option, Newtype, Seq and Map compare their
// contents by this rule, the left's element on the left. Never fails: a conversion error is not
// equal.
bool value_eq_coerced(const orn::Value& left, const orn::Value& right);

// The text a value shows as, which a STRING or WSTRING symbol receives for a value that is
// neither a String nor Bytes: Bool "true"/"false", integers in decimal, floats in their shortest
// decimal form without exponent ("0.1", "1", "NaN", "inf"), a Char as itself, a String unchanged,
// Unit and an empty Option as the empty text, a present Option and a Newtype as their content, Seq,
// Map and Bytes in their debug form.
std::string value_display(const orn::Value& v);

}  // namespace kessop
