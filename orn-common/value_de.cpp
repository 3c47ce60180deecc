/*
 * Builds conversion errors and renders them as text. An Unexpected describes the value that was
 * found, and a ValueDeError wraps one, or a name or a length, together with what would have been
 * accepted. The static factories fill in only the fields that their kind uses, so the renderers
 * must switch on the kind before they read any field. One error has three renderings: display() in
 * capitalised sentences, msgpack_text() in lower case with names in backticks, and debug() as a
 * constructor-like dump. Each of them calls the matching display() or debug() of the Unexpected
 * when the kind carries one.
 */
#include "orn-common/value_de.h"

#include <fmt/format.h>

#include <cstring>

#include "orn-common/float_text.h"
#include "orn-common/utf8.h"

namespace orn {
namespace {

// The scalar value travels in the low 32 bits of the shared 64-bit payload, so 0x41 gives "A".
std::string char_text(uint64_t bits) {
  std::string s;
  append_utf8(s, static_cast<char32_t>(bits));
  return s;
}

// The views returned point at string literals, so they stay valid for the whole run and need no
// copy.
std::string_view kind_name(Unexpected::Kind k) {
  using K = Unexpected::Kind;
  switch (k) {
    case K::Bool:
      return "Bool";
    case K::Unsigned:
      return "Unsigned";
    case K::Signed:
      return "Signed";
    case K::Float:
      return "Float";
    case K::Char:
      return "Char";
    case K::Str:
      return "Str";
    case K::Bytes:
      return "Bytes";
    case K::Unit:
      return "Unit";
    case K::Option:
      return "Option";
    case K::NewtypeStruct:
      return "NewtypeStruct";
    case K::Seq:
      return "Seq";
    case K::Map:
      return "Map";
    case K::Enum:
      return "Enum";
    case K::UnitVariant:
      return "UnitVariant";
    case K::NewtypeVariant:
      return "NewtypeVariant";
    case K::TupleVariant:
      return "TupleVariant";
    case K::StructVariant:
      return "StructVariant";
    case K::Other:
      return "Other";
  }
  // Reached only when k matches no case above. Having no default in the switch lets the compiler
  // warn about an enumerator that is added without a name.
  return "Other";
}

// The append helper extends a string it is given; starting from an empty one makes the result
// usable directly in a concatenation or as a format argument.
std::string quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

// The separator goes before every name but the first, so an empty list gives "[]" and no list ends
// in a comma.
std::string debug_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quoted(out, names[i]);
  }
  return out + "]";
}

// The accepted names of the MessagePack texts: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string>& names, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
      }
      return out;
    }
  }
}

// Copies the characters as well as the list, so an error can outlive the views it was built from.
std::vector<std::string> owned(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

}  // namespace

// Stores the bit pattern, not a converted number: 1.5 becomes 0x3FF8000000000000. A cast to
// uint64_t would lose the fraction. as_float() is the inverse.
Unexpected Unexpected::floating(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return scalar(Kind::Float, bits);
}

Unexpected Unexpected::str(std::string_view s) {
  Unexpected u;
  u.kind = Kind::Str;
  u.text = std::string(s);
  return u;
}

Unexpected Unexpected::byte_array(std::span<const uint8_t> b) {
  Unexpected u;
  u.kind = Kind::Bytes;
  u.bytes.assign(b.begin(), b.end());
  return u;
}

Unexpected Unexpected::other(std::string_view s) {
  Unexpected u;
  u.kind = Kind::Other;
  u.text = std::string(s);
  return u;
}

// Meaningful only for Kind::Float, since the same bits hold plain integers for other kinds: an
// Unsigned 1 read this way would be about 4.9e-324.
double Unexpected::as_float() const {
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::string Unexpected::display() const {
  switch (kind) {
    case Kind::Bool:
      return bits ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", bits);
    case Kind::Signed:
      // Signed numbers are kept as two's complement in the unsigned payload. With all 64 bits set
      // this prints -1, where the Unsigned case prints 18446744073709551615.
      return fmt::format("integer `{}`", static_cast<int64_t>(bits));
    case Kind::Float:
      return fmt::format("floating point `{}`", float_text_with_point(as_float()));
    case Kind::Char:
      return fmt::format("character `{}`", char_text(bits));
    case Kind::Str:
      return "string " + quoted(text);
    case Kind::Bytes:
      // Only the kind is told here, however long the data is; debug() lists the contents.
      return "byte array";
    case Kind::Unit:
      return "unit value";
    case Kind::Option:
      return "Option value";
    case Kind::NewtypeStruct:
      return "newtype struct";
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::Enum:
      return "enum";
    case Kind::UnitVariant:
      return "unit variant";
    case Kind::NewtypeVariant:
      return "newtype variant";
    case Kind::TupleVariant:
      return "tuple variant";
    case Kind::StructVariant:
      return "struct variant";
    case Kind::Other:
      // The text is the whole description, so it goes out without quotes or a prefix, unlike Str.
      return text;
  }
  return text;
}

std::string Unexpected::debug() const {
  const std::string_view name = kind_name(kind);
  switch (kind) {
    case Kind::Bool:
      return fmt::format("{}({})", name, bits ? "true" : "false");
    case Kind::Unsigned:
      return fmt::format("{}({})", name, bits);
    case Kind::Signed:
      return fmt::format("{}({})", name, static_cast<int64_t>(bits));
    case Kind::Float:
      return fmt::format("{}({})", name, float_text_with_point(as_float()));
    case Kind::Char:
      return fmt::format("{}('{}')", name, char_text(bits));
    case Kind::Str:
    case Kind::Other:
      // Both kinds keep their content in text, and the name in front is what tells them apart.
      return fmt::format("{}({})", name, quoted(text));
    case Kind::Bytes:
      // Bytes are written as decimal numbers: 0x01 and 0xff give Bytes([1, 255]), and an empty
      // array gives Bytes([]).
      return fmt::format("{}([{}])", name, fmt::join(bytes, ", "));
    default:
      // The remaining kinds are rendered without a payload, so the bare name is the complete form,
      // such as Map.
      return std::string(name);
  }
}

// display() and msgpack_text() return this text unchanged; only debug() wraps and quotes it.
ValueDeError ValueDeError::custom(std::string text) {
  ValueDeError e;
  e.kind = Kind::Custom;
  e.text = std::move(text);
  return e;
}

// Here text holds the expectation, while found holds the offending value. The expectation is
// copied, so the caller may pass a view of a temporary string.
ValueDeError ValueDeError::invalid_type(Unexpected found, std::string_view expected) {
  ValueDeError e;
  e.kind = Kind::InvalidType;
  e.found = std::move(found);
  e.text = std::string(expected);
  return e;
}

// Uses the same fields as an invalid type, so only the kind has to be replaced afterwards. A field
// added to invalid_type() is carried over here too.
ValueDeError ValueDeError::invalid_value(Unexpected found, std::string_view expected) {
  ValueDeError e = invalid_type(std::move(found), expected);
  e.kind = Kind::InvalidValue;
  return e;
}

ValueDeError ValueDeError::invalid_length(uint64_t length, std::string_view expected) {
  ValueDeError e;
  e.kind = Kind::InvalidLength;
  e.length = length;
  e.text = std::string(expected);
  return e;
}

// Here text holds the name that was not recognised, and the accepted ones go into names in the
// order given, which is the order in which the messages list them.
ValueDeError ValueDeError::unknown_variant(std::string_view name,
                                           std::span<const std::string_view> names) {
  ValueDeError e;
  e.kind = Kind::UnknownVariant;
  e.text = std::string(name);
  e.names = owned(names);
  return e;
}

ValueDeError ValueDeError::unknown_field(std::string_view name,
                                         std::span<const std::string_view> names) {
  ValueDeError e = unknown_variant(name, names);
  e.kind = Kind::UnknownField;
  return e;
}

// The field's name goes into text; duplicate_field() relies on this and changes only the kind.
ValueDeError ValueDeError::missing_field(std::string_view name) {
  ValueDeError e;
  e.kind = Kind::MissingField;
  e.text = std::string(name);
  return e;
}

ValueDeError ValueDeError::duplicate_field(std::string_view name) {
  ValueDeError e = missing_field(name);
  e.kind = Kind::DuplicateField;
  return e;
}

// An Unsigned 5 where "a string" was expected gives "Invalid type integer `5`. Expected a string".
// An unknown field c with a and b accepted gives "Unknown field c. Expected one of a, b".
std::string ValueDeError::display() const {
  switch (kind) {
    case Kind::Custom:
      return text;
    case Kind::InvalidType:
      return fmt::format("Invalid type {}. Expected {}", found.display(), text);
    case Kind::InvalidValue:
      return fmt::format("Invalid value {}. Expected {}", found.display(), text);
    case Kind::InvalidLength:
      return fmt::format("Invalid length {}. Expected {}", length, text);
    case Kind::UnknownVariant:
      return fmt::format("Unknown variant {}. Expected one of {}", text, fmt::join(names, ", "));
    case Kind::UnknownField:
      return fmt::format("Unknown field {}. Expected one of {}", text, fmt::join(names, ", "));
    case Kind::MissingField:
      return "Missing field " + text;
    case Kind::DuplicateField:
      return "Duplicate field " + text;
  }
  return text;
}

// The same two errors read "invalid type: integer `5`, expected a string" and "unknown field `c`,
// expected `a` or `b`" here. The description of the found value comes from display() in both
// wordings, so changing it there changes both.
std::string ValueDeError::msgpack_text() const {
  switch (kind) {
    case Kind::Custom:
      return text;
    case Kind::InvalidType:
      return fmt::format("invalid type: {}, expected {}", found.display(), text);
    case Kind::InvalidValue:
      return fmt::format("invalid value: {}, expected {}", found.display(), text);
    case Kind::InvalidLength:
      return fmt::format("invalid length {}, expected {}", length, text);
    case Kind::UnknownVariant:
      return fmt::format("unknown variant `{}`, expected {}", text,
                         expected_names(names, "there are no variants"));
    case Kind::UnknownField:
      return fmt::format("unknown field `{}`, expected {}", text,
                         expected_names(names, "there are no fields"));
    case Kind::MissingField:
      return fmt::format("missing field `{}`", text);
    case Kind::DuplicateField:
      return fmt::format("duplicate field `{}`", text);
  }
  return text;
}

// Uses the debug form of the found value, so the 5 from above appears as Unsigned(5) inside
// InvalidType, followed by the quoted expectation.
std::string ValueDeError::debug() const {
  switch (kind) {
    case Kind::Custom:
      return "Custom(" + quoted(text) + ")";
    case Kind::InvalidType:
      return fmt::format("InvalidType({}, {})", found.debug(), quoted(text));
    case Kind::InvalidValue:
      return fmt::format("InvalidValue({}, {})", found.debug(), quoted(text));
    case Kind::InvalidLength:
      return fmt::format("InvalidLength({}, {})", length, quoted(text));
    case Kind::UnknownVariant:
      return fmt::format("UnknownVariant({}, {})", quoted(text), debug_names(names));
    case Kind::UnknownField:
      return fmt::format("UnknownField({}, {})", quoted(text), debug_names(names));
    case Kind::MissingField:
      return "MissingField(" + quoted(text) + ")";
    case Kind::DuplicateField:
      return "DuplicateField(" + quoted(text) + ")";
  }
  return text;
}

// Gives the same form as a ValueDeError of kind Custom, so the two cannot be told apart by this
// text alone.
std::string ValueSerError::debug() const { return "Custom(" + quoted(text) + ")"; }

}  // namespace orn
