// The MessagePack layer every reader and writer of the wire and file forms is built on:
//
// - `Decoder`: the state of one document being read: the input not yet consumed (a byte span),
//   and the nesting budget shared by every level of the document. Its readers take one item or
//   one part of an item, never allocate, and hand strings and byte strings out as views into the
//   input (the input must outlive them).
// - `DecodeError`: the decoder's error, with the texts that peers and logs rely on.
// - writers that append the smallest form of a number, text, byte string or header to a reusable
//   byte buffer, either one item at a time or through an `Appender` that writes many items (a
//   whole value or record) through a plain pointer.
//
// All numbers, lengths and counts on the wire are big-endian.
//
// Reading patterns. Every item reader exists in two forms: `read_x()` reads the marker and the
// rest of the item; `read_x(Marker)` reads the rest of an item whose marker the caller has already
// taken with `read_marker()`. `peek_marker()` looks at the next marker without consuming it, so a
// record reader can decide on the item's family and then call the full reader. A marker of another
// family fails with `DecodeError::wrong_marker`; record readers that need other texts ("invalid
// type: ...") check the family first.
//
// Nesting: whoever steps into an array, a map or an extension item calls `enter()` after reading
// its header and `leave()` after its last element. `enter()` takes one unit of the budget and fails
// with "depth limit exceeded" when that would leave it at 0: with the default budget of 1024, 1023
// levels decode.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/utf8.h"

namespace orn::msgpack {

inline constexpr uint32_t kDefaultDepthBudget = 1024;

// What kind of item a marker byte starts.
enum class Family : uint8_t { Nil, Bool, Uint, Int, F32, F64, Str, Bin, Array, Map, Ext, Reserved };

namespace detail {
constexpr Family family_of_byte(uint8_t b) {
  if (b <= 0x7f) return Family::Uint;
  if (b <= 0x8f) return Family::Map;
  if (b <= 0x9f) return Family::Array;
  if (b <= 0xbf) return Family::Str;
  if (b >= 0xe0) return Family::Int;
  switch (b) {
    case 0xc0:
      return Family::Nil;
    case 0xc1:
      return Family::Reserved;
    case 0xc2:
    case 0xc3:
      return Family::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Family::Bin;
    case 0xca:
      return Family::F32;
    case 0xcb:
      return Family::F64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Family::Uint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Family::Int;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Family::Str;
    case 0xdc:
    case 0xdd:
      return Family::Array;
    case 0xde:
    case 0xdf:
      return Family::Map;
    default:
      return Family::Ext;  // 0xc7-0xc9, 0xd4-0xd8
  }
}

inline constexpr auto kFamilies = [] {
  std::array<Family, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = family_of_byte(static_cast<uint8_t>(b));
  return t;
}();
}  // namespace detail

// One marker byte. Its name, as "wrong msgpack marker <name>" shows it:
//   0x00-0x7f FixPos(n)     0x80-0x8f FixMap(n)    0x90-0x9f FixArray(n)   0xa0-0xbf FixStr(n)
//   0xc0 Null   0xc1 Reserved   0xc2 False   0xc3 True   0xc4-0xc6 Bin8, Bin16, Bin32
//   0xc7-0xc9 Ext8, Ext16, Ext32   0xca F32   0xcb F64   0xcc-0xcf U8, U16, U32, U64
//   0xd0-0xd3 I8, I16, I32, I64    0xd4-0xd8 FixExt1, FixExt2, FixExt4, FixExt8, FixExt16
//   0xd9-0xdb Str8, Str16, Str32   0xdc-0xdd Array16, Array32   0xde-0xdf Map16, Map32
//   0xe0-0xff FixNeg(n), n from -32 to -1
// where n is the value of a fixint or the length of a fixstr, fixarray or fixmap.
struct Marker {
  uint8_t byte = 0;

  constexpr Family family() const { return detail::kFamilies[byte]; }
  // An integer written in a signed form (negative fixint or 0xd0-0xd3), whatever its value.
  constexpr bool is_signed_int() const { return byte >= 0xe0 || (byte >= 0xd0 && byte <= 0xd3); }
  std::string name() const;

  bool operator==(const Marker&) const = default;
};

enum class DecodeErrorKind : uint8_t {
  MarkerEof,          // "IO error while reading marker: failed to fill whole buffer"
  DataEof,            // "IO error while reading data: failed to fill whole buffer"
  DataUnexpectedEof,  // "IO error while reading data: unexpected end of file"
  WrongMarker,        // "wrong msgpack marker <name>"
  ArrayLength,        // "array had incorrect length, expected <n>"
  InvalidUtf8,        // "string found to be invalid utf8: <detail>"
  DepthLimit,         // "depth limit exceeded"
  Custom,             // a record reader's own message, shown alone
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Custom;
  Marker marker;          // WrongMarker
  uint64_t expected = 0;  // ArrayLength
  Utf8Error utf8;         // InvalidUtf8
  std::string message;    // Custom

  static DecodeError of(DecodeErrorKind k) {
    DecodeError e;
    e.kind = k;
    return e;
  }
  static DecodeError marker_eof() { return of(DecodeErrorKind::MarkerEof); }
  static DecodeError data_eof() { return of(DecodeErrorKind::DataEof); }
  static DecodeError data_unexpected_eof() { return of(DecodeErrorKind::DataUnexpectedEof); }
  static DecodeError wrong_marker(Marker m) {
    DecodeError e = of(DecodeErrorKind::WrongMarker);
    e.marker = m;
    return e;
  }
  static DecodeError array_length(uint64_t expected) {
    DecodeError e = of(DecodeErrorKind::ArrayLength);
    e.expected = expected;
    return e;
  }
  static DecodeError invalid_utf8(Utf8Error u) {
    DecodeError e = of(DecodeErrorKind::InvalidUtf8);
    e.utf8 = u;
    return e;
  }
  static DecodeError depth_limit() { return of(DecodeErrorKind::DepthLimit); }
  static DecodeError custom(std::string text) {
    DecodeError e = of(DecodeErrorKind::Custom);
    e.message = std::move(text);
    return e;
  }

  std::string display() const;
  // An InvalidData error whose message is the display text.
  Error into_error() const { return Error::invalid_data(display()); }
};

template <class T>
using DecodeResult = tl::expected<T, DecodeError>;

inline tl::unexpected<DecodeError> decode_fail(DecodeError e) {
  return tl::unexpected<DecodeError>(std::move(e));
}

// What reading the body of a str, bin or extension item that runs past the input reports. The
// value reader says "failed to fill whole buffer"; record readers say "unexpected end of file".
enum class BodyEof : uint8_t { FillBuffer, UnexpectedEof };

// An integer item as written. `bits` holds the value: as is for the unsigned forms, in two's
// complement for the signed forms.
struct Integer {
  uint64_t bits = 0;
  bool signed_form = false;  // negative fixint or 0xd0-0xd3, also when the value is not negative

  bool negative() const { return signed_form && static_cast<int64_t>(bits) < 0; }
  // The value when it is 0 or more.
  std::optional<uint64_t> as_u64() const {
    if (negative()) return std::nullopt;
    return bits;
  }
  // The value when it fits a signed 64-bit number.
  std::optional<int64_t> as_i64() const {
    if (!signed_form && bits > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(bits);
  }
};

namespace detail {
// The failures, kept out of line so that the readers stay small enough to inline.
[[gnu::cold]] tl::unexpected<DecodeError> fail_marker_eof();
[[gnu::cold]] tl::unexpected<DecodeError> fail_data_eof();
[[gnu::cold]] tl::unexpected<DecodeError> fail_wrong_marker(Marker m);
[[gnu::cold]] tl::unexpected<DecodeError> fail_depth_limit();
[[gnu::cold]] tl::unexpected<DecodeError> fail_body(BodyEof rule);
}  // namespace detail

struct ExtHeader {
  int8_t type = 0;
  uint32_t length = 0;  // bytes of data that follow
};

namespace detail {
template <class T>
inline T load_be(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
  if constexpr (sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
  if constexpr (sizeof(T) == 8) v = static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
  return v;
}
}  // namespace detail

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> input, uint32_t depth_budget = kDefaultDepthBudget,
                   BodyEof body_eof = BodyEof::FillBuffer)
      : p_(input.data()),
        end_(input.data() + input.size()),
        budget_(depth_budget),
        body_eof_(body_eof) {}

  std::span<const uint8_t> remaining() const { return {p_, end_}; }
  size_t remaining_size() const { return static_cast<size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }
  uint32_t depth_budget() const { return budget_; }
  BodyEof body_eof() const { return body_eof_; }

  // --- Markers
  // The next marker, not consumed.
  DecodeResult<Marker> peek_marker() const {
    if (p_ == end_) return detail::fail_marker_eof();
    return Marker{*p_};
  }
  DecodeResult<Marker> read_marker() {
    if (p_ == end_) return detail::fail_marker_eof();
    return Marker{*p_++};
  }
  // The same without the error object, for loops that report the end themselves
  // (detail::fail_marker_eof): small enough to inline where read_marker is not.
  std::optional<Marker> next_marker() {
    if (p_ == end_) return std::nullopt;
    return Marker{*p_++};
  }

  // --- Scalars
  DecodeResult<void> read_nil();
  DecodeResult<bool> read_bool();
  DecodeResult<bool> read_bool(Marker m) {
    if (m.family() != Family::Bool) return detail::fail_wrong_marker(m);
    return m.byte == 0xc3;
  }
  // Any integer form: fixints and 0xcc-0xd3.
  DecodeResult<Integer> read_integer();
  DecodeResult<Integer> read_integer(Marker m) {
    const uint8_t b = m.byte;
    if (b <= 0x7f) return Integer{b, false};
    if (b >= 0xe0)
      return Integer{static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(b))), true};
    switch (b) {
      case 0xcc:
        return read_fixed<uint8_t, false>();
      case 0xcd:
        return read_fixed<uint16_t, false>();
      case 0xce:
        return read_fixed<uint32_t, false>();
      case 0xcf:
        return read_fixed<uint64_t, false>();
      case 0xd0:
        return read_fixed<int8_t, true>();
      case 0xd1:
        return read_fixed<int16_t, true>();
      case 0xd2:
        return read_fixed<int32_t, true>();
      case 0xd3:
        return read_fixed<int64_t, true>();
      default:
        return detail::fail_wrong_marker(m);
    }
  }
  // 0xca only.
  DecodeResult<float> read_f32();
  DecodeResult<float> read_f32(Marker m) {
    if (m.byte != 0xca) return detail::fail_wrong_marker(m);
    if (remaining_size() < 4) return detail::fail_data_eof();
    uint32_t bits = detail::load_be<uint32_t>(p_);
    p_ += 4;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  // 0xcb only.
  DecodeResult<double> read_f64();
  DecodeResult<double> read_f64(Marker m) {
    if (m.byte != 0xcb) return detail::fail_wrong_marker(m);
    if (remaining_size() < 8) return detail::fail_data_eof();
    uint64_t bits = detail::load_be<uint64_t>(p_);
    p_ += 8;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }

  // --- Headers: the length of a str or bin item in bytes, the count of an array's elements or a
  // map's pairs. Nothing is checked against the remaining input here.
  DecodeResult<uint32_t> read_str_len();
  DecodeResult<uint32_t> read_str_len(Marker m) {
    const uint8_t b = m.byte;
    if (b >= 0xa0 && b <= 0xbf) return b & 0x1fu;
    if (b >= 0xd9 && b <= 0xdb) return read_len(b - 0xd9);
    return detail::fail_wrong_marker(m);
  }
  DecodeResult<uint32_t> read_bin_len();
  DecodeResult<uint32_t> read_bin_len(Marker m) {
    if (m.byte >= 0xc4 && m.byte <= 0xc6) return read_len(m.byte - 0xc4);
    return detail::fail_wrong_marker(m);
  }
  DecodeResult<uint32_t> read_array_len();
  DecodeResult<uint32_t> read_array_len(Marker m) {
    const uint8_t b = m.byte;
    if (b >= 0x90 && b <= 0x9f) return b & 0x0fu;
    if (b == 0xdc) return read_len(1);
    if (b == 0xdd) return read_len(2);
    return detail::fail_wrong_marker(m);
  }
  DecodeResult<uint32_t> read_map_len();
  DecodeResult<uint32_t> read_map_len(Marker m) {
    const uint8_t b = m.byte;
    if (b >= 0x80 && b <= 0x8f) return b & 0x0fu;
    if (b == 0xde) return read_len(1);
    if (b == 0xdf) return read_len(2);
    return detail::fail_wrong_marker(m);
  }
  // The type byte and data length of an extension item; the data follow (`take`).
  DecodeResult<ExtHeader> read_ext_header();
  DecodeResult<ExtHeader> read_ext_header(Marker m);

  // --- Bodies: views into the input, checked against the remaining input first.
  // The next `n` bytes; fails with the body rule when fewer remain.
  DecodeResult<std::span<const uint8_t>> take(size_t n) {
    if (remaining_size() < n) return detail::fail_body(body_eof_);
    const uint8_t* s = p_;
    p_ += n;
    return std::span<const uint8_t>(s, n);
  }
  // The bytes of a str item, unchecked.
  DecodeResult<std::span<const uint8_t>> read_str_raw();
  DecodeResult<std::span<const uint8_t>> read_str_raw(Marker m) {
    auto n = read_str_len(m);
    if (!n) return decode_fail(std::move(n.error()));
    return take(*n);
  }
  // The text of a str item; bytes that are not UTF-8 fail with "string found to be invalid utf8".
  DecodeResult<std::string_view> read_str();
  DecodeResult<std::string_view> read_str(Marker m);
  // The bytes of a bin item.
  DecodeResult<std::span<const uint8_t>> read_bin();
  DecodeResult<std::span<const uint8_t>> read_bin(Marker m) {
    auto n = read_bin_len(m);
    if (!n) return decode_fail(std::move(n.error()));
    return take(*n);
  }

  // --- Nesting
  DecodeResult<void> enter() {
    if (budget_ <= 1) return detail::fail_depth_limit();
    --budget_;
    return {};
  }
  void leave() { ++budget_; }

  // --- Skipping: one whole item, nested arrays, maps and extensions taking levels as they are
  // entered. Iterative; allocates only beyond 64 open levels.
  DecodeResult<void> skip();
  DecodeResult<void> skip(Marker m);

 private:
  template <class T, bool Signed>
  DecodeResult<Integer> read_fixed() {
    if (remaining_size() < sizeof(T)) return detail::fail_data_eof();
    const T v = detail::load_be<T>(p_);
    p_ += sizeof(T);
    if constexpr (Signed) {
      return Integer{static_cast<uint64_t>(static_cast<int64_t>(v)), true};
    } else {
      return Integer{static_cast<uint64_t>(v), false};
    }
  }
  // A length of 1, 2 or 4 bytes (`size_log2` 0, 1, 2).
  DecodeResult<uint32_t> read_len(int size_log2) {
    const size_t n = size_t{1} << size_log2;
    if (remaining_size() < n) return detail::fail_data_eof();
    uint32_t v = n == 1   ? *p_
                 : n == 2 ? detail::load_be<uint16_t>(p_)
                          : detail::load_be<uint32_t>(p_);
    p_ += n;
    return v;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t budget_;
  BodyEof body_eof_;
};

// --- Writers: each appends one item (or header) in its smallest form to `out`, which is either
// a `Buffer` or an `Appender` over one.

using Buffer = std::vector<uint8_t>;

namespace detail {
// A marker and a big-endian number, as one item's bytes.
template <class T>
struct Tagged {
  uint8_t bytes[1 + sizeof(T)];
  Tagged(uint8_t marker, T v) {
    bytes[0] = marker;
    const auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = 0; i < sizeof(T); ++i)
      bytes[1 + i] = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
  }
};
}  // namespace detail

// Appends to a Buffer through a plain pointer, for writers of many items (a whole value): room
// is made in steps that grow with what was written, not by one resize per item, and the buffer is
// cut back to what was written when the appender goes.
class Appender {
 public:
  explicit Appender(Buffer& out) : out_(out), start_(out.size()) {
    p_ = end_ = out.data() + start_;
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { out_.resize(size()); }

  // Bytes in the buffer, those before the appender included.
  size_t size() const { return static_cast<size_t>(p_ - out_.data()); }

  void put(uint8_t b) {
    reserve(1);
    *p_++ = b;
  }
  template <class T>
  void put(uint8_t marker, T v) {
    const detail::Tagged<T> t(marker, v);
    reserve(sizeof t.bytes);
    std::memcpy(p_, t.bytes, sizeof t.bytes);
    p_ += sizeof t.bytes;
  }
  // A marker and then the first `n` (at most 15) bytes of the two words, stored whole.
  void put_short(uint8_t marker, uint64_t lo, uint64_t hi, size_t n) {
    reserve(17);
    *p_ = marker;
    std::memcpy(p_ + 1, &lo, 8);
    std::memcpy(p_ + 9, &hi, 8);
    p_ += 1 + n;
  }
  void append(const uint8_t* data, size_t n) {
    if (n == 0) return;
    reserve(n);
    std::memcpy(p_, data, n);
    p_ += n;
  }

 private:
  void reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) {
      const size_t used = size();
      grow(out_, used, used - start_, n);
      p_ = out_.data() + used;
      end_ = out_.data() + out_.size();
    }
  }
  // Room for at least `n` more bytes after the first `used`: the buffer's size goes ahead of what
  // is written (a vector has no room without a size), by at least the `written` bytes of this
  // appender and at least 128 bytes. Static, so that the appender never leaves the caller's
  // registers: its bytes are written through a byte pointer, which the compiler assumes may point
  // at anything in memory.
  static void grow(Buffer& out, size_t used, size_t written, size_t n);

  Buffer& out_;
  size_t start_;
  uint8_t* p_;
  uint8_t* end_;
};

namespace detail {
inline void put(Buffer& out, uint8_t marker) { out.push_back(marker); }
template <class T>
inline void put(Buffer& out, uint8_t marker, T v) {
  const Tagged<T> t(marker, v);
  const size_t n = out.size();
  out.resize(n + sizeof t.bytes);
  std::memcpy(out.data() + n, t.bytes, sizeof t.bytes);
}
inline void append(Buffer& out, const uint8_t* data, size_t n) {
  out.insert(out.end(), data, data + n);
}
inline void put(Appender& out, uint8_t marker) { out.put(marker); }
template <class T>
inline void put(Appender& out, uint8_t marker, T v) {
  out.put(marker, v);
}
inline void append(Appender& out, const uint8_t* data, size_t n) { out.append(data, n); }

// Lengths above 4294967295 have no MessagePack form; asking for one is a programming error.
void throw_too_long(size_t n);
inline uint32_t checked_len(size_t n) {
  if (n > UINT32_MAX) throw_too_long(n);
  return static_cast<uint32_t>(n);
}
}  // namespace detail

template <class Out>
inline void write_nil(Out& out) {
  detail::put(out, 0xc0);
}
template <class Out>
inline void write_bool(Out& out, bool v) {
  detail::put(out, v ? 0xc3 : 0xc2);
}

// 0-127 as a positive fixint, then 0xcc, 0xcd, 0xce, 0xcf by range.
template <class Out>
inline void write_uint(Out& out, uint64_t v) {
  if (v <= 0x7f) {
    detail::put(out, static_cast<uint8_t>(v));
  } else if (v <= UINT8_MAX) {
    detail::put(out, 0xcc, static_cast<uint8_t>(v));
  } else if (v <= UINT16_MAX) {
    detail::put(out, 0xcd, static_cast<uint16_t>(v));
  } else if (v <= UINT32_MAX) {
    detail::put(out, 0xce, static_cast<uint32_t>(v));
  } else {
    detail::put(out, 0xcf, v);
  }
}

// 0 or more as `write_uint`; -32 to -1 as a negative fixint, then 0xd0, 0xd1, 0xd2, 0xd3 by range.
template <class Out>
inline void write_int(Out& out, int64_t v) {
  if (v >= 0) {
    write_uint(out, static_cast<uint64_t>(v));
  } else if (v >= -32) {
    detail::put(out, static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN) {
    detail::put(out, 0xd0, static_cast<int8_t>(v));
  } else if (v >= INT16_MIN) {
    detail::put(out, 0xd1, static_cast<int16_t>(v));
  } else if (v >= INT32_MIN) {
    detail::put(out, 0xd2, static_cast<int32_t>(v));
  } else {
    detail::put(out, 0xd3, v);
  }
}

template <class Out>
inline void write_f32(Out& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  detail::put(out, 0xca, bits);
}
template <class Out>
inline void write_f64(Out& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  detail::put(out, 0xcb, bits);
}

// A str header: fixstr under 32 bytes, then 0xd9, 0xda, 0xdb.
template <class Out>
inline void write_str_header(Out& out, size_t len) {
  const uint32_t n = detail::checked_len(len);
  if (n < 32) {
    detail::put(out, static_cast<uint8_t>(0xa0 | n));
  } else if (n <= UINT8_MAX) {
    detail::put(out, 0xd9, static_cast<uint8_t>(n));
  } else if (n <= UINT16_MAX) {
    detail::put(out, 0xda, static_cast<uint16_t>(n));
  } else {
    detail::put(out, 0xdb, n);
  }
}
template <class Out>
inline void write_str(Out& out, std::string_view s) {
  write_str_header(out, s.size());
  detail::append(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A bin header: 0xc4, 0xc5, 0xc6 by length.
template <class Out>
inline void write_bin_header(Out& out, size_t len) {
  const uint32_t n = detail::checked_len(len);
  if (n <= UINT8_MAX) {
    detail::put(out, 0xc4, static_cast<uint8_t>(n));
  } else if (n <= UINT16_MAX) {
    detail::put(out, 0xc5, static_cast<uint16_t>(n));
  } else {
    detail::put(out, 0xc6, n);
  }
}
template <class Out>
inline void write_bin(Out& out, std::span<const uint8_t> data) {
  write_bin_header(out, data.size());
  detail::append(out, data.data(), data.size());
}

// An array header: fixarray under 16 elements, then 0xdc, 0xdd.
template <class Out>
inline void write_array_header(Out& out, size_t count) {
  const uint32_t n = detail::checked_len(count);
  if (n < 16) {
    detail::put(out, static_cast<uint8_t>(0x90 | n));
  } else if (n <= UINT16_MAX) {
    detail::put(out, 0xdc, static_cast<uint16_t>(n));
  } else {
    detail::put(out, 0xdd, n);
  }
}

// A map header (count of pairs): fixmap under 16, then 0xde, 0xdf.
template <class Out>
inline void write_map_header(Out& out, size_t count) {
  const uint32_t n = detail::checked_len(count);
  if (n < 16) {
    detail::put(out, static_cast<uint8_t>(0x80 | n));
  } else if (n <= UINT16_MAX) {
    detail::put(out, 0xde, static_cast<uint16_t>(n));
  } else {
    detail::put(out, 0xdf, n);
  }
}

}  // namespace orn::msgpack
