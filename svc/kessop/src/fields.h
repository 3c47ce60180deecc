// The MessagePack field readers of the controller's RPC parameters and of the bridge's and the
// core's replies, on the record kit (orn-common/record.h): every reader consumes exactly one item
// or fails with the kit's texts ("invalid type: integer `-3`, expected u8", "depth limit exceeded",
// "IO error while reading marker: failed to fill whole buffer" ...).
//
// The rules of both families (`kRules`): a map key may be a str or a bin (compared as bytes) or an
// unsigned integer giving the field's position; keys of any other type fail as an invalid type
// expecting "field identifier". A parameter or reply payload is read with a nesting budget of
// 1024 (1023 nested levels decode) and a str, bin or extension body running past the input is
// "IO error while reading data: unexpected end of file".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/record.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "orn-sdk/core_reply.h"

namespace kessop {

namespace msgpack = orn::msgpack;
template <class T>
using DecodeResult = msgpack::DecodeResult<T>;
using Bytes = std::vector<uint8_t>;

inline constexpr const orn::MsgpackRules& kRules = orn::kReplyRules;

// An action's id: 16 bytes, on the wire a bin of exactly 16 bytes.
struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The hyphenated lower-case form, 8-4-4-4-12 hex digits.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

// A reader over a parameter or reply payload: nesting budget 1024, the record readers'
// end-of-input text.
inline msgpack::Decoder payload_decoder(std::span<const uint8_t> payload) {
  return msgpack::Decoder(payload, msgpack::kDefaultDepthBudget, msgpack::BodyEof::UnexpectedEof);
}

// A decode over a whole payload, its error as InvalidData with the decoder's text.
template <class T>
orn::Result<T> decode_payload(std::span<const uint8_t> payload,
                              DecodeResult<T> (*decode)(msgpack::Decoder&)) {
  auto d = payload_decoder(payload);
  auto r = decode(d);
  if (!r) return orn::fail(r.error().into_error());
  return std::move(*r);
}

// Reads one item at the decoder's position by the codec C and the rules above.
template <class C>
DecodeResult<typename C::Type> read_with(msgpack::Decoder& d) {
  auto m = d.next_marker();
  if (!m) return msgpack::detail::fail_marker_eof();
  typename C::Type out{};
  if (auto r = C::from_msgpack(d, *m, out, orn::rec::MCtx{&kRules, false}); !r) {
    return msgpack::decode_fail(std::move(r.error()));
  }
  return out;
}
// The same by T's own codec.
template <class T>
DecodeResult<T> read_item(msgpack::Decoder& d) {
  return orn::decode_msgpack<T>(d, kRules);
}

// --- Field readers (the text after "expected " in their errors)
inline DecodeResult<bool> read_bool(msgpack::Decoder& d) {  // "a boolean"
  return read_item<bool>(d);
}
// A str, or a bin holding UTF-8 ("a string").
inline DecodeResult<std::string> read_string(msgpack::Decoder& d) {
  return read_item<std::string>(d);
}
// Any integer in range, whatever its width or signedness ("u8", "u16", "u32", "u64").
inline DecodeResult<uint8_t> read_u8(msgpack::Decoder& d) { return read_item<uint8_t>(d); }
inline DecodeResult<uint16_t> read_u16(msgpack::Decoder& d) { return read_item<uint16_t>(d); }
inline DecodeResult<uint32_t> read_u32(msgpack::Decoder& d) { return read_item<uint32_t>(d); }
inline DecodeResult<uint64_t> read_u64(msgpack::Decoder& d) { return read_item<uint64_t>(d); }
// Any integer (to the nearest float) or float ("f64").
inline DecodeResult<double> read_f64(msgpack::Decoder& d) { return read_item<double>(d); }
// A bin of 16 bytes, or a str of 16 bytes that are not UTF-8 ("bytes"); see UuidCodec.
DecodeResult<Uuid> read_uuid(msgpack::Decoder& d);
// An array of texts, resp. of `Value`s ("a sequence").
inline DecodeResult<std::vector<std::string>> read_string_list(msgpack::Decoder& d) {
  return read_item<std::vector<std::string>>(d);
}
// A list of values reserves room for at most 32768 ahead.
using ValueListCodec = orn::rec::SeqOf<orn::rec::Codec<orn::Value>, 32768>;
inline DecodeResult<std::vector<orn::Value>> read_value_list(msgpack::Decoder& d) {
  return read_with<ValueListCodec>(d);
}
// Any item, dropped; fails only on truncated input, the marker 0xc1 or the nesting budget.
inline DecodeResult<void> skip_value(msgpack::Decoder& d) { return d.skip(); }
// Nil: none; a number of seconds: its duration ("negative duration not allowed: -1" ...).
inline DecodeResult<std::optional<orn::Duration>> opt_duration_from_float_secs(
    msgpack::Decoder& d) {
  return read_item<std::optional<orn::Duration>>(d);
}
// Nil: none; anything else by read_u8.
inline DecodeResult<std::optional<uint8_t>> read_optional_u8(msgpack::Decoder& d) {
  return read_item<std::optional<uint8_t>>(d);
}
// Nil: none; anything else as a `Value`.
inline DecodeResult<std::optional<orn::Value>> read_optional_value(msgpack::Decoder& d) {
  return read_item<std::optional<orn::Value>>(d);
}
// Nil: none; anything else as a byte sequence (unpack_bytes_reply).
DecodeResult<std::optional<Bytes>> read_optional_bytes(msgpack::Decoder& d);

// --- Codecs of the kit for the types above

// A UUID from a bin of exactly 16 bytes. A str whose bytes are not UTF-8 counts as bytes; a valid
// text (the textual UUID form included), an array or any other item is an invalid type expecting
// "bytes". Another length: "UUID parsing failed: invalid length: expected 16 bytes, found <n>"
// (a non-UTF-8 str of another length: the str's UTF-8 error).
struct UuidCodec {
  using Type = Uuid;
  static orn::rec::MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Uuid& out,
                                        orn::rec::MCtx ctx);
};

// A duration from a non-negative integer count of microseconds; every u64 fits.
struct MicrosCodec {
  using Type = orn::Duration;
  static orn::rec::MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, orn::Duration& out,
                                        orn::rec::MCtx ctx) {
    uint64_t us = 0;
    if (auto r = orn::rec::IntCodec<uint64_t>::from_msgpack(d, m, us, ctx); !r) return r;
    out = {us / 1'000'000, static_cast<uint32_t>(us % 1'000'000 * 1'000)};
    return {};
  }
};

// A byte sequence: an array of integers 0 to 255, as SeqCodec<Codec<uint8_t>> reads it (the same
// bytes or the same error), with runs of elements in the one-byte and uint 8 forms - nearly every
// element of a reply - copied without a call per element.
struct ByteSeqCodec {
  using Type = Bytes;
  static orn::rec::MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Bytes& out,
                                        orn::rec::MCtx ctx);
};

// --- Key matchers over a record's field table (rec::match_field_name): the field a key's name
// selects; -1 for a name that a record skipping unknown keys does not know.
template <class T>
DecodeResult<int> field_id_of(std::string_view name) {
  return orn::rec::field_id<T>({reinterpret_cast<const uint8_t*>(name.data()), name.size()}, false);
}
template <class T>
DecodeResult<int> field_id_of_bytes(std::span<const uint8_t> name) {
  return orn::rec::field_id<T>(name, true);
}

}  // namespace kessop

template <>
struct orn::rec::Codec<kessop::Uuid> : kessop::UuidCodec {};
