/*
 * Checks how a Value is turned into each numeric type, when two Values count as equal across
 * types, and what text a Value is displayed as. A conversion case goes from its table through
 * check to run, which calls the by-reference and the by-value function for the target, requires
 * them to agree and folds the result into one Outcome. check then compares that with the expected
 * Outcome: a string stands for a refusal with that message, a double for success. Equality and
 * display cases are compared directly in their own loops. The tests change no shared state, so
 * their order does not matter.
 */
#include "svc/kessop/src/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>

namespace kessop {
namespace {

using orn::Value;

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The outcome of one conversion: a number (as double, exact for every case below) or a message.
using Outcome = std::variant<double, std::string>;

// The numbering has to stay contiguous from 0 with F64 last, since the test of non-numbers loops
// over the integers up to F64. A failure trace shows a target by this number, so 6 is U64. A new
// target also needs its case in run.
enum class Target { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64 };

// Runs both forms and checks they agree; returns the outcome with integers widened.
Outcome run(Target t, const Value& v) {
  // Generic, because each pair of functions has its own result type. Failures are recorded with
  // EXPECT: an ASSERT needs a function that returns void.
  auto pick = [&](auto ref, auto take) -> Outcome {
    auto a = ref(v);
    // The by-value form gets a copy, so that v is still intact for the caller's next use.
    auto b = take(Value(v));
    EXPECT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error(), b.error());
      EXPECT_EQ(a.error().kind, orn::ErrorKind::InvalidData);
      // The message is optional in the error. The outcome is a string either way, so check sees a
      // refusal and not a number.
      return a.error().message.value_or("");
    }
    // A disagreement above is only recorded and does not stop the lambda, so b is tested again
    // before it is read.
    if (b) {
      // NaN is unequal to itself, so two NaN results agree only through the second half. This
      // comparison is made in the target type, before any widening.
      EXPECT_TRUE(*a == *b ||
                  (std::isnan(static_cast<double>(*a)) && std::isnan(static_cast<double>(*b))));
    }
    // Doubles hold integers exactly only up to 2^53. 18446744073709551615 becomes 2^64 here, and
    // the literal expected in the table rounds to the same double, so they match.
    return static_cast<double>(*a);
  };
  switch (t) {
    case Target::U8:
      return pick(value_ref_to_u8, value_to_u8);
    case Target::I8:
      return pick(value_ref_to_i8, value_to_i8);
    case Target::U16:
      return pick(value_ref_to_u16, value_to_u16);
    case Target::I16:
      return pick(value_ref_to_i16, value_to_i16);
    case Target::U32:
      return pick(value_ref_to_u32, value_to_u32);
    case Target::I32:
      return pick(value_ref_to_i32, value_to_i32);
    case Target::U64:
      return pick(value_ref_to_u64, value_to_u64);
    case Target::I64:
      return pick(value_ref_to_i64, value_to_i64);
    case Target::F32:
      return pick(value_ref_to_f32, value_to_f32);
    case Target::F64:
      return pick(value_ref_to_f64, value_to_f64);
  }
  // The switch returns for each enumerator; this line gives the function a result for a value
  // outside them.
  return std::string("unreachable");
}

struct Case {
  Target target;
  Value input;
  Outcome expected;
};

// Returns void so that the ASSERT lines can leave it. They end only this case; the loop in the
// calling test goes on with the next one.
void check(const Case& c) {
  // Cases from different tables fail on the same lines below, so the trace is what tells them
  // apart.
  SCOPED_TRACE(testing::Message() << "target " << static_cast<int>(c.target) << " input "
                                  << c.input.debug());
  Outcome got = run(c.target, c.input);
  if (auto* msg = std::get_if<std::string>(&c.expected)) {
    // The streamed get runs only when the assertion fails, and got then holds the other
    // alternative, so it does not throw.
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<double>(got);
    EXPECT_EQ(std::get<std::string>(got), *msg);
    return;
  }
  ASSERT_TRUE(std::holds_alternative<double>(got)) << std::get<std::string>(got);
  double want = std::get<double>(c.expected);
  double have = std::get<double>(got);
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(have)) << have;
  } else {
    // Exact, without tolerance, but -0.0 and 0.0 compare equal, so the sign of a zero result is
    // not checked.
    EXPECT_EQ(have, want);
  }
}

// Floats follow two rules. Where the source holds the target's limits exactly (f32 or f64 to 8 and
// 16 bits, f64 to 32 bits), the range is checked before the fraction is cut: for U8, 12.9 gives
// 12, but 255.5 is too big and -0.5 too small. Where it does not (f32 to 32 bits, either to 64
// bits), values saturate: 3.0e10f gives 2147483647 as I32. A negative fraction is still refused by
// unsigned targets, and NaN gives 0 for integers.
TEST(ValueConversion, NumbersAgainstEveryRangeRule) {
  const char* big = "Value too big";
  const char* small = "Value too small";
  // Integers going to a float are rounded, not refused: 16777217 is 2^24 + 1 and becomes 16777216
  // as F32. Narrowing f64 to F32 refuses what lies beyond its range, infinities included, but lets
  // NaN through.
  const Case cases[] = {
      {Target::U8, Value::i16(-1), small},
      {Target::U8, Value::u16(256), big},
      {Target::U8, Value::u16(255), 255.0},
      {Target::U8, Value::f64(255.0), 255.0},
      {Target::U8, Value::f64(255.5), big},
      {Target::U8, Value::f64(-0.5), small},
      {Target::U8, Value::f64(-0.0), 0.0},
      {Target::U8, Value::f64(NaN), 0.0},
      {Target::U8, Value::f64(12.9), 12.0},
      {Target::U8, Value::f32(255.5f), big},
      {Target::U8, Value::f64(INF), big},
      {Target::U8, Value::boolean(true), 1.0},
      {Target::U8, Value::boolean(false), 0.0},
      {Target::I8, Value::i64(-128), -128.0},
      {Target::I8, Value::i64(-129), small},
      {Target::I8, Value::u64(128), big},
      {Target::I8, Value::f64(-128.9), small},
      {Target::I8, Value::f64(-127.9), -127.0},
      {Target::U16, Value::f32(-0.5f), small},
      {Target::U16, Value::i32(65536), big},
      {Target::I16, Value::f32(32767.0f), 32767.0},
      {Target::I16, Value::f32(32768.0f), big},
      {Target::I32, Value::f32(3.0e10f), 2147483647.0},
      {Target::I32, Value::f32(-3.0e10f), -2147483648.0},
      {Target::I32, Value::f32(std::nanf("")), 0.0},
      {Target::I32, Value::f64(3.0e10), big},
      {Target::I32, Value::f64(-3.0e10), small},
      {Target::I32, Value::f64(2147483647.9), big},
      {Target::I32, Value::u64(2147483648), big},
      {Target::U32, Value::f32(5.0e9f), 4294967295.0},
      {Target::U32, Value::f32(-0.5f), small},
      {Target::U32, Value::f64(5.0e9), big},
      {Target::U32, Value::f64(4294967295.0), 4294967295.0},
      {Target::U32, Value::f64(-0.5), small},
      {Target::U64, Value::f64(-1.0), small},
      {Target::U64, Value::f64(-0.5), small},
      {Target::U64, Value::f64(1.0e30), 18446744073709551615.0},
      {Target::U64, Value::f32(1.0e30f), 18446744073709551615.0},
      {Target::U64, Value::f64(INF), 18446744073709551615.0},
      {Target::U64, Value::i8(-1), small},
      {Target::U64, Value::u64(18446744073709551615ull), 18446744073709551615.0},
      {Target::I64, Value::u64(9223372036854775808ull), big},
      {Target::I64, Value::u64(9223372036854775807ull), 9223372036854775807.0},
      {Target::I64, Value::i64(std::numeric_limits<int64_t>::min()), -9223372036854775808.0},
      {Target::I64, Value::f64(1.0e30), 9223372036854775807.0},
      {Target::I64, Value::f64(-1.0e30), -9223372036854775808.0},
      {Target::I64, Value::f64(-INF), -9223372036854775808.0},
      {Target::I64, Value::f64(NaN), 0.0},
      {Target::F32, Value::f64(1.0e39), big},
      {Target::F32, Value::f64(-1.0e39), small},
      {Target::F32, Value::f64(INF), big},
      {Target::F32, Value::f64(-INF), small},
      {Target::F32, Value::f64(NaN), NaN},
      {Target::F32, Value::f64(3.4028234663852886e38), 3.4028234663852886e38},
      {Target::F32, Value::f64(0.1), static_cast<double>(0.1f)},
      {Target::F32, Value::u32(16777217), 16777216.0},
      {Target::F32, Value::u64(18446744073709551615ull), 18446744073709551616.0},
      {Target::F32, Value::boolean(true), 1.0},
      {Target::F64, Value::f32(0.1f), static_cast<double>(0.1f)},
      {Target::F64, Value::i64(-5), -5.0},
      {Target::F64, Value::u64(9007199254740993ull), 9007199254740992.0},
  };
  for (const Case& c : cases) check(c);
}

// Integer text is strict: no spaces, prefixes or separators, and no minus for an unsigned target,
// not even "-0". Digits are taken from the left, so "999x" as U8 overflows at the third 9 before
// the x is met, and reports the size, not the digit.
TEST(ValueConversion, TextIsParsedAsTheTargetType) {
  const Case cases[] = {
      {Target::U8, Value::string("+42"), 42.0},
      {Target::U8, Value::string("-0"), "invalid digit found in string"},
      {Target::U8, Value::string(" 42"), "invalid digit found in string"},
      {Target::U8, Value::string("42 "), "invalid digit found in string"},
      {Target::U8, Value::string(""), "cannot parse integer from empty string"},
      {Target::U8, Value::string("300"), "number too large to fit in target type"},
      {Target::U8, Value::string("+"), "invalid digit found in string"},
      {Target::U8, Value::string("0x10"), "invalid digit found in string"},
      {Target::U8, Value::string("999x"), "number too large to fit in target type"},
      {Target::U8, Value::string("1_0"), "invalid digit found in string"},
      {Target::I8, Value::string("-129"), "number too small to fit in target type"},
      {Target::I8, Value::string("-128"), -128.0},
      {Target::I8, Value::string("-"), "invalid digit found in string"},
      {Target::I8, Value::string("128"), "number too large to fit in target type"},
      {Target::U64, Value::string("18446744073709551615"), 18446744073709551615.0},
      {Target::U64, Value::string("18446744073709551616"),
       "number too large to fit in target type"},
      {Target::I64, Value::string("-9223372036854775808"), -9223372036854775808.0},
      {Target::I64, Value::string("-9223372036854775809"),
       "number too small to fit in target type"},
      {Target::I32, Value::string("1.5"), "invalid digit found in string"},
      {Target::F64, Value::string("1e3"), 1000.0},
      {Target::F64, Value::string("inf"), INF},
      {Target::F64, Value::string("-INFINITY"), -INF},
      {Target::F64, Value::string("NaN"), NaN},
      {Target::F64, Value::string(".5"), 0.5},
      {Target::F64, Value::string("1,5"), "invalid float literal"},
      {Target::F64, Value::string("1e"), "invalid float literal"},
      {Target::F64, Value::string(" 1"), "invalid float literal"},
      {Target::F64, Value::string("."), "invalid float literal"},
      {Target::F64, Value::string(""), "cannot parse float from empty string"},
      {Target::F64, Value::string("1e400"), INF},
      // Text beyond the f32 range is an infinity, not "Value too big".
      {Target::F32, Value::string("1e39"), INF},
      {Target::F32, Value::string("0.1"), static_cast<double>(0.1f)},
  };
  for (const Case& c : cases) check(c);
}

TEST(ValueConversion, NonNumbersAreInvalidAndNotUnwrapped) {
  // Several of these hold a 5 that would fit each target; a conversion that looked inside the
  // wrapper, sequence or map would succeed and fail the test.
  const Value others[] = {
      Value::character(U'5'),
      Value::unit(),
      Value::none(),
      Value::some(Value::u8(5)),
      Value::newtype(Value::u8(5)),
      Value::seq({Value::u8(5)}),
      Value::map({{Value::string("a"), Value::u8(5)}}),
      Value::bytes(std::vector<uint8_t>{5}),
  };
  for (const Value& v : others) {
    // Walks the targets by number, so each of the eight values is tried against all ten.
    for (int t = 0; t <= static_cast<int>(Target::F64); ++t) {
      check({static_cast<Target>(t), v, "Invalid value"});
    }
  }
}

TEST(ValueConversion, SameTypeKeepsTheExactBits) {
  // A signalling NaN read from a REAL goes back unchanged.
  uint32_t bits = 0x7f800001;
  float snan;
  // Copying bytes sets the pattern without a floating-point conversion, which could turn the
  // signalling NaN into a quiet one. For the same reason this test does not use run, which widens
  // to double.
  std::memcpy(&snan, &bits, 4);
  auto f = value_to_f32(Value::f32(snan));
  ASSERT_TRUE(f.has_value());
  uint32_t back;
  // The bits are compared because a NaN equals nothing, and isnan would also accept an altered
  // payload.
  std::memcpy(&back, &*f, 4);
  EXPECT_EQ(back, bits);
}

// The order of the operands matters. A float on the right sets the type: f64 0.1 narrowed to f32
// equals 0.1f, while 0.1f widened to f64 differs from 0.1. With an integer on the right, the left
// type is used: 16777217 rounds to 16777216 against an f32, but stays distinct against an f64.
TEST(CoercedEquality, RightFloatDecidesAndIntegersMeetOnTheLeft) {
  const Value l32 = Value::f32(0.1f);
  struct Eq {
    Value left;
    Value right;
    bool equal;
  };
  // 300 and 44 share their low byte (300 - 256 = 44), so these rows fail if an integer is cut to
  // fit instead of refused. Containers and wrappers compare their contents by the same coercing
  // rule, but a wrapper does not equal its bare content, nor a boolean the number 1.
  const Eq cases[] = {
      {Value::f64(0.1), Value::f32(0.1f), true},
      {l32, Value::f64(0.1), false},
      {Value::f64(1e39), Value::f32(std::numeric_limits<float>::infinity()), false},
      {Value::u16(300), Value::u8(44), false},
      {Value::u8(44), Value::u16(300), false},
      {Value::u8(5), Value::i64(5), true},
      {Value::i8(-1), Value::u64(255), false},
      {Value::i64(-1), Value::i8(-1), true},
      {Value::u32(16777217), Value::f32(16777216.0f), true},
      {Value::f32(16777216.0f), Value::u32(16777217), true},
      {Value::f64(16777216.0), Value::u32(16777217), false},
      {Value::f64(2.0), Value::u8(2), true},
      {Value::u8(2), Value::f64(2.5), false},
      {Value::f64(-0.0), Value::f64(0.0), true},
      {Value::f64(NaN), Value::f64(NaN), false},
      {Value::boolean(true), Value::u8(1), false},
      {Value::u8(1), Value::boolean(true), false},
      {Value::boolean(true), Value::boolean(true), true},
      {Value::boolean(true), Value::boolean(false), false},
      {Value::string("1"), Value::u8(1), false},
      {Value::u8(1), Value::string("1"), false},
      {Value::string("abc"), Value::string("abc"), true},
      {Value::string("abc"), Value::string("ABC"), false},
      {Value::character(U'x'), Value::character(U'x'), true},
      {Value::character(U'x'), Value::string("x"), false},
      {Value::unit(), Value::unit(), true},
      {Value::unit(), Value::none(), false},
      {Value::none(), Value::none(), true},
      {Value::none(), Value::some(Value::u8(1)), false},
      {Value::some(Value::u8(1)), Value::some(Value::i32(1)), true},
      {Value::newtype(Value::u8(1)), Value::newtype(Value::f64(1.0)), true},
      {Value::newtype(Value::u8(1)), Value::u8(1), false},
      {Value::seq({Value::u8(1), Value::f64(2.0)}), Value::seq({Value::i64(1), Value::f32(2.0f)}),
       true},
      {Value::seq({Value::u8(1)}), Value::seq({Value::u8(1), Value::u8(2)}), false},
      {Value::map({{Value::string("a"), Value::u8(1)}}),
       Value::map({{Value::string("a"), Value::f64(1.0)}}), true},
      {Value::map({{Value::string("a"), Value::u8(1)}}),
       Value::map({{Value::string("b"), Value::u8(1)}}), false},
      {Value::bytes(std::vector<uint8_t>{1, 2}), Value::bytes(std::vector<uint8_t>{1, 2}), true},
      {Value::bytes(std::vector<uint8_t>{1, 2}), Value::bytes(std::vector<uint8_t>{1}), false},
  };
  for (const Eq& c : cases) {
    EXPECT_EQ(value_eq_coerced(c.left, c.right), c.equal)
        << c.left.debug() << " vs " << c.right.debug();
  }
}

TEST(ValueDisplay, ShowsNumbersInDecimalAndTextAsItIs) {
  struct Shown {
    Value v;
    const char* text;
  };
  // A float is shown in the short digits of its own width: 0.1f widened to double first would
  // print as 0.10000000149 and so on. The character is expected as its two UTF-8 bytes, and an
  // optional shows its content without a wrapper.
  const Shown cases[] = {
      {Value::u8(5), "5"},
      {Value::i64(-12), "-12"},
      {Value::f64(0.1), "0.1"},
      {Value::f64(1.0), "1"},
      {Value::f32(0.1f), "0.1"},
      {Value::f64(NaN), "NaN"},
      {Value::boolean(true), "true"},
      {Value::character(U'\u00e9'), "\xc3\xa9"},
      {Value::string("ab"), "ab"},
      {Value::unit(), ""},
      {Value::some(Value::u8(7)), "7"},
  };
  for (const Shown& c : cases) EXPECT_EQ(value_display(c.v), c.text) << c.v.debug();
}

}  // namespace
}  // namespace kessop
