/*
 * Compares the texts of decoding errors with fixed tables. The first test renders the description
 * of the offending input alone, in its display and debug forms. The second wraps such descriptions
 * in whole errors and renders each error three ways, so a changed description shows up in both
 * tests. The closing checks follow an error into the general error type and cover the encoder's
 * error.
 */
#include "orn-common/value_de.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orn {
namespace {

using U = Unexpected;
using K = Unexpected::Kind;
using E = ValueDeError;

// Has a row for each kind. Floats must stay distinguishable from integers, so 1.0 keeps its
// fraction and 1e21 is spelled out in full digits rather than with an exponent. Str is quoted and
// escaped in both forms, while Other is bare in the display text and quoted only in the debug
// text.
TEST(Unexpected, DisplayAndDebug) {
  // Two bytes, to show that the display text drops the content while the debug text lists it.
  const uint8_t raw[] = {1, 255};
  const struct {
    Unexpected u;
    std::string display;
    std::string debug;
  } cases[] = {
      {U::boolean(true), "boolean `true`", "Bool(true)"},
      {U::unsigned_int(300), "integer `300`", "Unsigned(300)"},
      {U::signed_int(-1), "integer `-1`", "Signed(-1)"},
      {U::floating(1.0), "floating point `1.0`", "Float(1.0)"},
      {U::floating(0.1), "floating point `0.1`", "Float(0.1)"},
      {U::floating(1e21), "floating point `1000000000000000000000.0`",
       "Float(1000000000000000000000.0)"},
      {U::floating(-INFINITY), "floating point `-inf`", "Float(-inf)"},
      {U::floating(std::nan("")), "floating point `NaN`", "Float(NaN)"},
      {U::character(U'\u00e9'), "character `\u00e9`", "Char('\u00e9')"},
      {U::str("a\"\\\t"), "string \"a\\\"\\\\\\t\"", "Str(\"a\\\"\\\\\\t\")"},
      {U::byte_array(raw), "byte array", "Bytes([1, 255])"},
      {U::of(K::Unit), "unit value", "Unit"},
      {U::of(K::Option), "Option value", "Option"},
      {U::of(K::NewtypeStruct), "newtype struct", "NewtypeStruct"},
      {U::of(K::Seq), "sequence", "Seq"},
      {U::of(K::Map), "map", "Map"},
      {U::of(K::Enum), "enum", "Enum"},
      {U::of(K::UnitVariant), "unit variant", "UnitVariant"},
      {U::of(K::NewtypeVariant), "newtype variant", "NewtypeVariant"},
      {U::of(K::TupleVariant), "tuple variant", "TupleVariant"},
      {U::of(K::StructVariant), "struct variant", "StructVariant"},
      {U::other("something"), "something", "Other(\"something\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.u.display(), c.display);
    EXPECT_EQ(c.u.debug(), c.debug);
  }
}

// The MessagePack wording depends on how many names are accepted: one gives "expected `x`", two
// are joined with "or", three become "one of", and an empty list has its own phrase for variants
// and for fields. The display text joins the names with commas whatever their number, so with an
// empty list it ends right after "one of ".
TEST(ValueDeError, Texts) {
  // Holds one name, for the row that expects `x` alone; the rows without accepted names pass {}.
  const std::string_view none[] = {"x"};
  const std::string_view two[] = {"i", "block_id"};
  const std::string_view three[] = {"a", "b", "c"};
  const struct {
    ValueDeError e;
    std::string display;
    std::string msgpack;
    std::string debug;
  } cases[] = {
      {E::custom("boom"), "boom", "boom", "Custom(\"boom\")"},
      {E::invalid_type(U::unsigned_int(5), "a string"),
       "Invalid type integer `5`. Expected a string",
       "invalid type: integer `5`, expected a string", "InvalidType(Unsigned(5), \"a string\")"},
      {E::invalid_value(U::of(K::Map), "map with a single key"),
       "Invalid value map. Expected map with a single key",
       "invalid value: map, expected map with a single key",
       "InvalidValue(Map, \"map with a single key\")"},
      {E::invalid_length(0, "struct Test with 1 element"),
       "Invalid length 0. Expected struct Test with 1 element",
       "invalid length 0, expected struct Test with 1 element",
       "InvalidLength(0, \"struct Test with 1 element\")"},
      {E::unknown_variant("x", {}), "Unknown variant x. Expected one of ",
       "unknown variant `x`, expected there are no variants", "UnknownVariant(\"x\", [])"},
      {E::unknown_field("y", none), "Unknown field y. Expected one of x",
       "unknown field `y`, expected `x`", "UnknownField(\"y\", [\"x\"])"},
      {E::unknown_field("y", two), "Unknown field y. Expected one of i, block_id",
       "unknown field `y`, expected `i` or `block_id`",
       "UnknownField(\"y\", [\"i\", \"block_id\"])"},
      {E::unknown_field("y", three), "Unknown field y. Expected one of a, b, c",
       "unknown field `y`, expected one of `a`, `b`, `c`",
       "UnknownField(\"y\", [\"a\", \"b\", \"c\"])"},
      {E::unknown_field("y", {}), "Unknown field y. Expected one of ",
       "unknown field `y`, expected there are no fields", "UnknownField(\"y\", [])"},
      {E::missing_field("path"), "Missing field path", "missing field `path`",
       "MissingField(\"path\")"},
      {E::duplicate_field("keep"), "Duplicate field keep", "duplicate field `keep`",
       "DuplicateField(\"keep\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.msgpack_text(), c.msgpack);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // The general error carries the display text, without the backquotes of the MessagePack text.
  EXPECT_EQ(E::missing_field("path").into_error(), Error::invalid_data("Missing field path"));
  EXPECT_EQ((ValueSerError{"bad"}).into_error(), Error::invalid_data("bad"));
  EXPECT_EQ((ValueSerError{"bad"}).debug(), "Custom(\"bad\")");
}

}  // namespace
}  // namespace orn
