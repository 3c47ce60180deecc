/*
 * Decodes UUIDs and byte sequences from MessagePack and prints UUIDs as text. The generic readers
 * take an item's marker off the input and hand it to a codec here, which reads the body behind it
 * into out and reports failure through its status. Both accepted forms of a UUID end in uuid_from,
 * while read_optional_bytes wraps the byte sequence codec so that nil becomes an empty optional.
 */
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
  // The length has to be checked before the copy, which would otherwise write past the 16 bytes of
  // out.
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
      // Empty when the bytes are valid UTF-8, so even a text of exactly 16 letters is refused,
      // before its length is looked at.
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

orn::rec::MStatus ByteSeqCodec::from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Bytes& out,
                                             orn::rec::MCtx ctx) {
  using Elements = orn::rec::SeqCodec<orn::rec::Codec<uint8_t>>;
  if (m.family() != Family::Array) return Elements::from_msgpack(d, m, out, ctx);
  auto n = d.read_array_len(m);
  if (!n) return msgpack::decode_fail(std::move(n.error()));
  if (auto e = d.enter(); !e) return e;
  orn::rec::detail::Level level{d};
  out.clear();
  // The bytes left are passed along with the claimed count, because an array header can claim up
  // to 2^32 - 1 elements with little or nothing behind it.
  out.reserve(orn::rec::reserve_count<uint8_t>(*n, d.remaining_size()));
  uint64_t left = *n;
  while (left > 0) {
    const auto rest = d.remaining();
    const uint8_t* p = rest.data();
    const uint8_t* const end = p + rest.size();
    // Copies a run through a local pointer; the decoder itself moves once, after the run. The
    // bytes 05 cc ff 07 give 5, 255 and 7, with p advancing by 1, 2 and 1. A cc whose value byte
    // is missing ends the run, so the element reader reports the error.
    while (left > 0 && p != end) {
      if (*p < 0x80) {
        out.push_back(*p);
        p += 1;
      } else if (*p == 0xcc && end - p >= 2) {
        out.push_back(p[1]);
        p += 2;
      } else {
        break;
      }
      --left;
    }
    (void)d.take(static_cast<size_t>(p - rest.data()));
    if (left == 0) break;
    // Any other element (or the end of the input) as the element reader has it.
    auto em = d.next_marker();
    if (!em) return msgpack::detail::fail_marker_eof();
    uint8_t b = 0;
    // Wider forms end up here: cd 00 07 is a uint 16 holding 7 and is accepted, while cd 01 00
    // holds 256 and fails. The outer loop then looks for a new run.
    if (auto r = orn::rec::Codec<uint8_t>::from_msgpack(d, *em, b, ctx); !r) return r;
    out.push_back(b);
    --left;
  }
  return {};
}

DecodeResult<std::optional<Bytes>> read_optional_bytes(msgpack::Decoder& d) {
  return read_with<orn::rec::Opt<ByteSeqCodec>>(d);
}

DecodeResult<Uuid> read_uuid(msgpack::Decoder& d) { return read_item<Uuid>(d); }

}  // namespace kessop
