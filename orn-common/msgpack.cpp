/*
 * Turns decode errors into text and supplies the parts of the MessagePack reader and writer that
 * sit outside the header. A read that starts without a marker takes one byte and passes it to the
 * overload that decodes the rest, so both forms share one position and one nesting budget.
 * Failures travel back as values, while an oversized length on the writing side throws. Skipping
 * walks a whole item with an explicit stack instead of recursion.
 */
#include "orn-common/msgpack.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "orn-common/inline_stack.h"

namespace orn::msgpack {

std::string Marker::name() const {
  const uint8_t b = byte;
  if (b <= 0x7f) return fmt::format("FixPos({})", b);
  if (b <= 0x8f) return fmt::format("FixMap({})", b & 0x0f);
  if (b <= 0x9f) return fmt::format("FixArray({})", b & 0x0f);
  if (b <= 0xbf) return fmt::format("FixStr({})", b & 0x1f);
  // The cast reads the byte as two's complement, so 0xff shows as FixNeg(-1) and 0xe0 as
  // FixNeg(-32).
  if (b >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(b));
  static constexpr const char* kNames[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32"};
  // Only 0xc0 to 0xdf get here, which matches the 32 entries, so the table must stay in marker
  // order: 0xd9 gives index 25, "Str8".
  return kNames[b - 0xc0];
}

std::string DecodeError::display() const {
  switch (kind) {
    case DecodeErrorKind::MarkerEof:
      return "IO error while reading marker: failed to fill whole buffer";
    case DecodeErrorKind::DataEof:
      return "IO error while reading data: failed to fill whole buffer";
    case DecodeErrorKind::DataUnexpectedEof:
      return "IO error while reading data: unexpected end of file";
    case DecodeErrorKind::WrongMarker:
      return "wrong msgpack marker " + marker.name();
    case DecodeErrorKind::ArrayLength:
      return fmt::format("array had incorrect length, expected {}", expected);
    case DecodeErrorKind::InvalidUtf8:
      return "string found to be invalid utf8: " + utf8.display();
    case DecodeErrorKind::DepthLimit:
      return "depth limit exceeded";
    case DecodeErrorKind::Custom:
      return message;
  }
  // Reached only when `kind` holds a value outside the enumerators; each named kind returns inside
  // the switch.
  return message;
}

namespace detail {
tl::unexpected<DecodeError> fail_marker_eof() { return decode_fail(DecodeError::marker_eof()); }
tl::unexpected<DecodeError> fail_data_eof() { return decode_fail(DecodeError::data_eof()); }
tl::unexpected<DecodeError> fail_wrong_marker(Marker m) {
  return decode_fail(DecodeError::wrong_marker(m));
}
tl::unexpected<DecodeError> fail_depth_limit() { return decode_fail(DecodeError::depth_limit()); }
// Only `take` applies this rule. Numbers, length fields and an extension's type byte that are cut
// short report `data_eof` whatever the rule is.
tl::unexpected<DecodeError> fail_body(BodyEof rule) {
  return decode_fail(rule == BodyEof::FillBuffer ? DecodeError::data_eof()
                                                 : DecodeError::data_unexpected_eof());
}

// Writers return void, so this is an exception and not a `DecodeError`. The header writers check
// the length first, so nothing of the item has been appended when it is thrown.
void throw_too_long(size_t n) {
  throw std::length_error(fmt::format("{} is too long for a MessagePack length", n));
}
}  // namespace detail

void Appender::grow(Buffer& out, size_t used, size_t written, size_t n) {
  // Growing by at least what was already written roughly doubles a long output: with 1000 bytes
  // written from an empty buffer and 5 more needed, the size becomes 2000. The resize may move the
  // storage, so `reserve` must reload both of its pointers afterwards.
  out.resize(used + std::max({n, written, size_t{128}}));
}

DecodeResult<void> Decoder::read_nil() {
  auto m = read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  // The marker stays consumed on a mismatch; a caller that may meet another family has to peek
  // first.
  if (m->byte != 0xc0) return decode_fail(DecodeError::wrong_marker(*m));
  return {};
}

DecodeResult<bool> Decoder::read_bool() {
  // `and_then` runs the lambda only when a marker was read and otherwise passes the end-of-input
  // error through.
  return read_marker().and_then([this](Marker m) { return read_bool(m); });
}

DecodeResult<Integer> Decoder::read_integer() {
  return read_marker().and_then([this](Marker m) { return read_integer(m); });
}

DecodeResult<float> Decoder::read_f32() {
  return read_marker().and_then([this](Marker m) { return read_f32(m); });
}

DecodeResult<double> Decoder::read_f64() {
  return read_marker().and_then([this](Marker m) { return read_f64(m); });
}

DecodeResult<uint32_t> Decoder::read_str_len() {
  return read_marker().and_then([this](Marker m) { return read_str_len(m); });
}

DecodeResult<uint32_t> Decoder::read_bin_len() {
  return read_marker().and_then([this](Marker m) { return read_bin_len(m); });
}

DecodeResult<uint32_t> Decoder::read_array_len() {
  return read_marker().and_then([this](Marker m) { return read_array_len(m); });
}

DecodeResult<uint32_t> Decoder::read_map_len() {
  return read_marker().and_then([this](Marker m) { return read_map_len(m); });
}

DecodeResult<ExtHeader> Decoder::read_ext_header() {
  return read_marker().and_then([this](Marker m) { return read_ext_header(m); });
}

DecodeResult<ExtHeader> Decoder::read_ext_header(Marker m) {
  uint32_t len;
  switch (m.byte) {
    case 0xd4:
      len = 1;
      break;
    case 0xd5:
      len = 2;
      break;
    case 0xd6:
      len = 4;
      break;
    case 0xd7:
      len = 8;
      break;
    case 0xd8:
      len = 16;
      break;
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      // The marker's offset is the log2 of the length field's size: 0xc8 gives 1, so two bytes are
      // read.
      auto n = read_len(m.byte - 0xc7);
      if (!n) return decode_fail(std::move(n.error()));
      len = *n;
      break;
    }
    default:
      return decode_fail(DecodeError::wrong_marker(m));
  }
  // The type byte comes after the length, or straight after the marker in the fixed forms. It is
  // not counted in `len`.
  if (at_end()) return detail::fail_data_eof();
  const auto type = static_cast<int8_t>(*p_++);
  return ExtHeader{type, len};
}

DecodeResult<std::span<const uint8_t>> Decoder::read_str_raw() {
  return read_marker().and_then([this](Marker m) { return read_str_raw(m); });
}

DecodeResult<std::string_view> Decoder::read_str() {
  return read_marker().and_then([this](Marker m) { return read_str(m); });
}

DecodeResult<std::string_view> Decoder::read_str(Marker m) {
  auto bytes = read_str_raw(m);
  if (!bytes) return decode_fail(std::move(bytes.error()));
  // The check runs after the bytes were taken, so on invalid text the decoder already stands
  // behind the item.
  if (auto bad = check_utf8(*bytes)) return decode_fail(DecodeError::invalid_utf8(*bad));
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

DecodeResult<std::span<const uint8_t>> Decoder::read_bin() {
  return read_marker().and_then([this](Marker m) { return read_bin(m); });
}

DecodeResult<void> Decoder::skip() {
  return read_marker().and_then([this](Marker m) { return skip(m); });
}

DecodeResult<void> Decoder::skip(Marker m) {
  // Items still to be skipped in each open array or map (a map's pairs count twice).
  orn::detail::InlineStack<uint64_t, 64> open;
  // Each entry in `open` stands for one `enter()` not yet undone, so a failed skip gives back all
  // the levels it took. The read position is not rewound.
  auto fail = [&](DecodeError e) {
    for (size_t i = 0; i < open.size(); ++i) leave();
    return decode_fail(std::move(e));
  };
  for (;;) {
    uint64_t opened = 0;  // items of a container that this item opens
    switch (m.family()) {
      case Family::Nil:
      case Family::Bool:
        break;
      case Family::Uint:
      case Family::Int:
        if (auto r = read_integer(m); !r) return fail(std::move(r.error()));
        break;
      case Family::F32:
        if (auto r = read_f32(m); !r) return fail(std::move(r.error()));
        break;
      case Family::F64:
        if (auto r = read_f64(m); !r) return fail(std::move(r.error()));
        break;
      case Family::Str:
        // The raw reader is used, so text that is not valid UTF-8 is skipped without an error.
        if (auto r = read_str_raw(m); !r) return fail(std::move(r.error()));
        break;
      case Family::Bin:
        if (auto r = read_bin(m); !r) return fail(std::move(r.error()));
        break;
      case Family::Ext: {
        auto h = read_ext_header(m);
        if (!h) return fail(std::move(h.error()));
        if (auto r = enter(); !r) return fail(std::move(r.error()));
        auto data = take(h->length);
        // The level is returned before the result is checked, because `fail` only undoes levels
        // recorded in `open`.
        leave();
        if (!data) return fail(std::move(data.error()));
        break;
      }
      case Family::Array: {
        auto n = read_array_len(m);
        if (!n) return fail(std::move(n.error()));
        if (auto r = enter(); !r) return fail(std::move(r.error()));
        // An empty array still has to pass the depth check, but it is never pushed, so its level
        // is returned here.
        if (*n == 0) leave();
        opened = *n;
        break;
      }
      case Family::Map: {
        auto n = read_map_len(m);
        if (!n) return fail(std::move(n.error()));
        if (auto r = enter(); !r) return fail(std::move(r.error()));
        if (*n == 0) leave();
        // Widened before doubling, since 4294967295 pairs make 8589934590 items, too many for 32
        // bits.
        opened = uint64_t{*n} * 2;
        break;
      }
      case Family::Reserved:
        return fail(DecodeError::wrong_marker(m));
    }
    if (opened > 0) {
      // The container counts as an item of its parent only once its own last item is done. For 92
      // 01 91 c0 the stack goes [2], [1], [1, 1]; then c0 finishes the inner array, which in turn
      // finishes the outer one.
      open.push_back(opened);
    } else {
      // This item is done; so is every container whose last item it was.
      while (!open.empty() && --open.back() == 0) {
        open.pop_back();
        leave();
      }
      // Nothing is open any more, so the item the call started with is complete; bytes after it
      // stay unread.
      if (open.empty()) return {};
    }
    // A count larger than the input can hold is noticed only here, when the next marker is
    // missing.
    auto next = read_marker();
    if (!next) return fail(std::move(next.error()));
    m = *next;
  }
}

}  // namespace orn::msgpack
