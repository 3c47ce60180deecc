/*
 * Builds the error text for an item of the wrong type, naming what was found and what was
 * expected. read_text reads a marker and, when it does not open a string, hands it to
 * invalid_type, which calls describe_unexpected to read the scalar behind the marker so that the
 * text can quote it. If that reading fails, its own decode error is returned in place of the type
 * error.
 */
#include "orn-common/msgpack_expect.h"

#include <fmt/format.h>

#include "orn-common/float_text.h"

namespace orn::msgpack {

DecodeResult<std::string> describe_unexpected(Decoder& d, Marker m) {
  switch (m.family()) {
    case Family::Nil:
      return std::string("unit value");
    case Family::Bool:
      // The marker byte itself carries the value, so nothing more is read from the decoder.
      return m.byte == 0xc3 ? std::string("boolean `true`") : std::string("boolean `false`");
    case Family::Uint:
    case Family::Int: {
      auto i = d.read_integer(m);
      if (!i) return decode_fail(std::move(i.error()));
      // A negative value is held in two's complement: the byte 0xff arrives as 2^64 - 1 and prints
      // as -1 only through this cast.
      if (i->negative()) return fmt::format("integer `{}`", static_cast<int64_t>(i->bits));
      return fmt::format("integer `{}`", i->bits);
    }
    case Family::F32: {
      auto f = d.read_f32(m);
      if (!f) return decode_fail(std::move(f.error()));
      return "floating point `" + float_text_with_point(static_cast<double>(*f)) + "`";
    }
    case Family::F64: {
      auto f = d.read_f64(m);
      if (!f) return decode_fail(std::move(f.error()));
      return "floating point `" + float_text_with_point(*f) + "`";
    }
    case Family::Str: {
      auto s = d.read_str(m);
      if (!s) return decode_fail(std::move(s.error()));
      std::string out = "string ";
      append_debug_quoted(out, *s);
      return out;
    }
    case Family::Bin:
      // From here on only the kind is named; length and body stay unread in the decoder.
      return std::string("byte array");
    case Family::Array:
      return std::string("sequence");
    case Family::Map:
      return std::string("map");
    case Family::Ext:
      return std::string("newtype struct");
    case Family::Reserved:
      break;
  }
  return decode_fail(DecodeError::wrong_marker(m));
}

DecodeError invalid_type(Decoder& d, Marker m, std::string_view expected) {
  auto found = describe_unexpected(d, m);
  if (!found) return std::move(found.error());
  return DecodeError::custom(fmt::format("invalid type: {}, expected {}", *found, expected));
}

DecodeResult<std::string_view> read_text(Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() != Family::Str) return decode_fail(invalid_type(d, *m, "a string"));
  return d.read_str(*m);
}

}  // namespace orn::msgpack
