// The errors of decoding typed records: `ValueDeError` with its description of the offending
// input (`Unexpected`), and `ValueSerError` of the encoder into a `Value`.
//
// One error value serves both text families of the system:
// - `display()`: the texts of records read from a `Value` (configuration, RPC parameters that
//   arrive as values): "Invalid type integer `5`. Expected a string", "Missing field path".
// - `msgpack_text()`: the texts of records read straight from MessagePack: "invalid type:
//   integer `5`, expected a string", "missing field `path`", "unknown field `x`, expected one
//   of `a`, `b`".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "orn-common/error.h"

namespace orn {

// What a decoder found where it expected something else.
struct Unexpected {
  enum class Kind : uint8_t {
    Bool,
    Unsigned,
    Signed,
    Float,
    Char,
    Str,
    Bytes,
    Unit,
    Option,
    NewtypeStruct,
    Seq,
    Map,
    Enum,
    UnitVariant,
    NewtypeVariant,
    TupleVariant,
    StructVariant,
    Other,
  };

  Kind kind = Kind::Unit;
  uint64_t bits = 0;           // Bool, Unsigned, Signed (two's complement), Float, Char
  std::string text;            // Str, Other
  std::vector<uint8_t> bytes;  // Bytes

  static Unexpected of(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
  static Unexpected boolean(bool v) { return scalar(Kind::Bool, v); }
  static Unexpected unsigned_int(uint64_t v) { return scalar(Kind::Unsigned, v); }
  static Unexpected signed_int(int64_t v) { return scalar(Kind::Signed, static_cast<uint64_t>(v)); }
  static Unexpected floating(double v);
  static Unexpected character(char32_t c) { return scalar(Kind::Char, c); }
  static Unexpected str(std::string_view s);
  static Unexpected byte_array(std::span<const uint8_t> b);
  static Unexpected other(std::string_view s);

  double as_float() const;

  // "integer `5`", "floating point `1.0`", "string \"a\"", "unit value", "map" ...
  std::string display() const;
  // Unsigned(5), Float(1.0), Str("a"), Bytes([255]), Unit ...
  std::string debug() const;

  bool operator==(const Unexpected&) const = default;

 private:
  static Unexpected scalar(Kind k, uint64_t bits) {
    Unexpected u;
    u.kind = k;
    u.bits = bits;
    return u;
  }
};

struct ValueDeError {
  enum class Kind : uint8_t {
    Custom,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
    UnknownField,
    MissingField,
    DuplicateField,
  };

  Kind kind = Kind::Custom;
  // Custom: the text. InvalidType, InvalidValue, InvalidLength: what was expected.
  // UnknownVariant, UnknownField: the name found. MissingField, DuplicateField: the field name.
  std::string text;
  Unexpected found;                // InvalidType, InvalidValue
  uint64_t length = 0;             // InvalidLength
  std::vector<std::string> names;  // UnknownVariant, UnknownField: the accepted names

  static ValueDeError custom(std::string text);
  static ValueDeError invalid_type(Unexpected found, std::string_view expected);
  static ValueDeError invalid_value(Unexpected found, std::string_view expected);
  static ValueDeError invalid_length(uint64_t length, std::string_view expected);
  static ValueDeError unknown_variant(std::string_view name,
                                      std::span<const std::string_view> names);
  static ValueDeError unknown_field(std::string_view name, std::span<const std::string_view> names);
  static ValueDeError missing_field(std::string_view name);
  static ValueDeError duplicate_field(std::string_view name);

  // The Value decoder's text: "Invalid type integer `5`. Expected a string",
  // "Unknown field foo. Expected one of a, b", "Missing field x" ...
  std::string display() const;
  // The MessagePack record decoder's text: "invalid type: integer `5`, expected a string",
  // "unknown field `foo`, expected `a` or `b`", "missing field `x`" ...
  std::string msgpack_text() const;
  // InvalidType(Unsigned(5), "a string"), UnknownField("foo", ["a", "b"]) ...
  std::string debug() const;
  // InvalidData with the display text.
  Error into_error() const { return Error::invalid_data(display()); }

  bool operator==(const ValueDeError&) const = default;
};

template <class T>
using ValueDeResult = tl::expected<T, ValueDeError>;

// The error of encoding into a `Value`: a text raised by a record's own encoding step.
struct ValueSerError {
  std::string text;

  const std::string& display() const { return text; }
  // Custom("text")
  std::string debug() const;
  Error into_error() const { return Error::invalid_data(text); }

  bool operator==(const ValueSerError&) const = default;
};

}  // namespace orn

template <>
struct fmt::formatter<orn::ValueDeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orn::ValueDeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
