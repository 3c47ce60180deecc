#include "svc/kessop/src/fields.h"

#include <fmt/format.h>

#include "orn-common/utf8.h"
#include "orn-common/value_de.h"

namespace kessop {

namespace {

using msgpack::DecodeError;
using msgpack::Family;

std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

orn::rec::MStatus uuid_from(std::span<const uint8_t> b, Uuid& out) {
  if (b.size() != out.bytes.size()) {
    return msgpack::decode_fail(DecodeError::custom(
        fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", b.size())));
  }
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return {};
}

}  // namespace

std::string Uuid::to_string() const {
  const auto& b = bytes;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}"
      "{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

orn::rec::MStatus UuidCodec::from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Uuid& out,
                                          orn::rec::MCtx ctx) {
  switch (m.family()) {
    case Family::Bin: {
      auto b = d.read_bin(m);
      if (!b) return msgpack::decode_fail(std::move(b.error()));
      return uuid_from(*b, out);
    }
    case Family::Str: {
      // A str that is not UTF-8 is a byte string; a text is no UUID here, not even its textual
      // form.
      auto s = d.read_str_raw(m);
      if (!s) return msgpack::decode_fail(std::move(s.error()));
      const auto bad = orn::check_utf8(*s);
      if (!bad) {
        return msgpack::decode_fail(DecodeError::custom(
            orn::ValueDeError::invalid_type(orn::Unexpected::str(as_text(*s)), "bytes")
                .msgpack_text()));
      }
      if (s->size() != out.bytes.size())
        return msgpack::decode_fail(DecodeError::invalid_utf8(*bad));
      return uuid_from(*s, out);
    }
    default:
      return orn::rec::detail::mp_type_error(d, m, "bytes", ctx, false);
  }
}

DecodeResult<Uuid> read_uuid(msgpack::Decoder& d) { return read_item<Uuid>(d); }

DecodeResult<int> match_field_name(const orn::rec::RecordInfo& info, std::span<const uint8_t> name,
                                   bool bin) {
  if (int id = orn::rec::match_key(info, name); id >= 0) return id;
  if (!info.refuse_unknown) return -1;
  if (!bin) return orn::rec::detail::mp_unknown_name(name, info);
  return msgpack::decode_fail(DecodeError::custom(
      orn::ValueDeError::unknown_field(orn::lossy_utf8(name), info.names).msgpack_text()));
}

}  // namespace kessop
