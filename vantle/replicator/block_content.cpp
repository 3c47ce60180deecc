#include "vantle/replicator/block_content.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orn-common/msgpack.h"
#include "orn-common/record.h"
#include "orn-common/utf8.h"

namespace vantle {

namespace {

namespace mp = orn::msgpack;

// Eight bytes below 0x80 are eight positive fixints and eight bytes of data alike: when none of
// the eight at `p` is 0x80 or above they are copied to `w` as they are and both move on.
bool copy_eight_fixints(const uint8_t*& p, uint8_t*& w) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  if ((word & 0x8080808080808080ULL) != 0) return false;
  std::memcpy(w, p, 8);
  w += 8;
  p += 8;
  return true;
}

using mp::DecodeError;
using mp::Decoder;
using mp::Family;
using mp::Marker;
using orn::Unexpected;
using orn::ValueDeError;
using Status = mp::DecodeResult<void>;

constexpr std::array<std::string_view, 3> kFields = {"block_id", "data", "last"};
constexpr std::string_view kRecord = "struct BlockContent";
constexpr std::string_view kRecordLen = "struct BlockContent with 3 elements";
const orn::rec::MCtx kCtx{};

tl::unexpected<DecodeError> fail_with(const ValueDeError& e) {
  return orn::rec::detail::mp_fail(e);
}
tl::unexpected<DecodeError> type_error(Decoder& d, Marker m, std::string_view expected) {
  return orn::rec::detail::mp_type_error(d, m, expected, kCtx, false);
}

// Gives back the level a container took, also on failure.
struct Level {
  Decoder& d;
  ~Level() { d.leave(); }
};

// A map key: the field it names, -1 for an entry to skip, or the key's error. Texts and byte
// strings name a field by their bytes (a str that is no UTF-8 is a byte string to the Value
// reader, and no field name is such), unsigned integers by position.
mp::DecodeResult<int> read_key(Decoder& d, Marker m) {
  switch (m.family()) {
    case Family::Str:
    case Family::Bin: {
      auto b = m.family() == Family::Str ? d.read_str_raw(m) : d.read_bin(m);
      if (!b) return mp::decode_fail(std::move(b.error()));
      const std::string_view key(reinterpret_cast<const char*>(b->data()), b->size());
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (key == kFields[i]) return static_cast<int>(i);
      }
      return -1;
    }
    case Family::Uint: {
      auto v = d.read_integer(m);
      if (!v) return mp::decode_fail(std::move(v.error()));
      return v->bits < kFields.size() ? static_cast<int>(v->bits) : -1;
    }
    default:
      return type_error(d, m, "field identifier");
  }
}

Status read_text(Decoder& d, Marker m, std::string& out) {
  if (m.family() != Family::Str && m.family() != Family::Bin) return type_error(d, m, "a string");
  auto b = m.family() == Family::Str ? d.read_str_raw(m) : d.read_bin(m);
  if (!b) return mp::decode_fail(std::move(b.error()));
  if (!orn::is_utf8(*b)) {
    return fail_with(ValueDeError::invalid_value(Unexpected::byte_array(*b), "a string"));
  }
  out.assign(reinterpret_cast<const char*>(b->data()), b->size());
  return {};
}

Status read_flag(Decoder& d, Marker m, bool& out) {
  if (m.family() != Family::Bool)
    return orn::rec::detail::mp_type_error(d, m, "a boolean", kCtx, true);
  out = m.byte == 0xc3;
  return {};
}

// The array of byte values. The two forms a writer uses (positive fixint, uint 8) are taken in
// a tight loop; any other element goes through the integer reader, which accepts every integer
// form of 0 to 255 and names what it refuses.
Status read_data(Decoder& d, Marker m, std::vector<uint8_t>& out) {
  if (m.family() != Family::Array) return type_error(d, m, "a sequence");
  auto n = d.read_array_len(m);
  if (!n) return mp::decode_fail(std::move(n.error()));
  if (auto e = d.enter(); !e) return e;
  Level level{d};
  // Every element takes at least one byte of the input: the count cannot ask for more.
  if (*n > d.remaining_size()) return mp::detail::fail_marker_eof();
  out.resize(*n);
  uint8_t* w = out.data();
  uint8_t* const w_end = w + out.size();
  while (w < w_end) {
    const auto rest = d.remaining();
    const uint8_t* p = rest.data();
    const uint8_t* const end = p + rest.size();
    while (w < w_end && p < end) {
      if (w_end - w >= 8 && end - p >= 8 && copy_eight_fixints(p, w)) continue;
      const uint8_t b = *p;
      if (b < 0x80) {
        *w++ = b;
        ++p;
      } else if (b == 0xcc && end - p >= 2) {
        *w++ = p[1];
        p += 2;
      } else {
        break;
      }
    }
    (void)d.take(static_cast<size_t>(p - rest.data()));
    if (w == w_end) break;
    auto em = d.next_marker();
    if (!em) return mp::detail::fail_marker_eof();
    if (auto r = orn::rec::IntCodec<uint8_t>::from_msgpack(d, *em, *w, kCtx); !r) return r;
    ++w;
  }
  return {};
}

Status read_field(size_t field, Decoder& d, Marker m, BlockContent& out) {
  switch (field) {
    case 0:
      return read_text(d, m, out.block_id);
    case 1:
      return read_data(d, m, out.data);
    default:
      return read_flag(d, m, out.last);
  }
}

Status read_map(Decoder& d, Marker m, BlockContent& out) {
  auto n = d.read_map_len(m);
  if (!n) return mp::decode_fail(std::move(n.error()));
  if (auto e = d.enter(); !e) return e;
  Level level{d};
  unsigned seen = 0;
  for (uint32_t k = 0; k < *n; ++k) {
    auto km = d.next_marker();
    if (!km) return mp::detail::fail_marker_eof();
    auto id = read_key(d, *km);
    if (!id) return mp::decode_fail(std::move(id.error()));
    if (*id < 0) {
      if (auto s = d.skip(); !s) return s;
      continue;
    }
    const auto field = static_cast<size_t>(*id);
    if (seen & (1u << field)) return fail_with(ValueDeError::duplicate_field(kFields[field]));
    seen |= 1u << field;
    auto vm = d.next_marker();
    if (!vm) return mp::detail::fail_marker_eof();
    if (auto r = read_field(field, d, *vm, out); !r) return r;
  }
  for (size_t i = 0; i < kFields.size(); ++i) {
    if (!(seen & (1u << i))) return fail_with(ValueDeError::missing_field(kFields[i]));
  }
  return {};
}

Status read_array(Decoder& d, Marker m, BlockContent& out) {
  auto n = d.read_array_len(m);
  if (!n) return mp::decode_fail(std::move(n.error()));
  if (auto e = d.enter(); !e) return e;
  Level level{d};
  const size_t fields = std::min<size_t>(*n, kFields.size());
  for (size_t i = 0; i < fields; ++i) {
    auto em = d.next_marker();
    if (!em) return mp::detail::fail_marker_eof();
    if (auto r = read_field(i, d, *em, out); !r) return r;
  }
  if (*n < kFields.size()) return fail_with(ValueDeError::invalid_length(*n, kRecordLen));
  // Ignored, but they must be there and well-formed.
  for (size_t i = fields; i < *n; ++i) {
    if (auto s = d.skip(); !s) return s;
  }
  return {};
}

}  // namespace

void write_block_content(std::vector<uint8_t>& out, std::string_view block_id,
                         std::span<const uint8_t> data, bool last) {
  BlockContentWriter w;
  w.begin(std::move(out), block_id, data.size());
  w.add(data);
  out = w.finish(last);
}

namespace {

// The array header's length for `n` elements, in its shortest form.
size_t array_header_size(uint64_t n) { return n < 16 ? 1 : n <= 0xffff ? 3 : 5; }

// Writes the elements of `in` to `w` (two bytes per byte at most); gives the end.
uint8_t* expand(std::span<const uint8_t> in, uint8_t* w) {
  const uint8_t* p = in.data();
  const uint8_t* const end = p + in.size();
  while (p < end) {
    if (end - p >= 8 && copy_eight_fixints(p, w)) continue;
    const uint8_t b = *p++;
    if (b >= 0x80) *w++ = 0xcc;
    *w++ = b;
  }
  return w;
}

}  // namespace

void BlockContentWriter::begin(std::vector<uint8_t> out, std::string_view block_id, uint64_t size) {
  out_ = std::move(out);
  expected_ = size;
  count_ = 0;
  out_.reserve(out_.size() + 1 + 9 + 5 + block_id.size() + 5 + 5 + 2 * size + 5 + 1 + kRoom);
  mp::write_map_header(out_, 3);
  mp::write_str(out_, kFields[0]);
  mp::write_str(out_, block_id);
  mp::write_str(out_, kFields[1]);
  header_at_ = out_.size();
  mp::write_array_header(out_, size);
}

void BlockContentWriter::add(std::span<const uint8_t> piece) {
  count_ += piece.size();
  // Through a buffer on the stack: growing the vector ahead of the bytes would zero-fill it.
  constexpr size_t kSlice = 16 * 1024;
  std::array<uint8_t, 2 * kSlice> slice;
  while (!piece.empty()) {
    const size_t n = std::min(piece.size(), kSlice);
    const uint8_t* const end = expand(piece.first(n), slice.data());
    const uint8_t* const from = slice.data();
    out_.insert(out_.end(), from, end);
    piece = piece.subspan(n);
  }
}

std::vector<uint8_t> BlockContentWriter::finish(bool last) {
  if (count_ != expected_) {
    const size_t had = array_header_size(expected_);
    const size_t needs = array_header_size(count_);
    const size_t elements = header_at_ + had;
    if (needs > had) {
      out_.insert(out_.begin() + static_cast<ptrdiff_t>(elements), needs - had, 0);
    } else if (needs < had) {
      out_.erase(out_.begin() + static_cast<ptrdiff_t>(header_at_ + needs),
                 out_.begin() + static_cast<ptrdiff_t>(elements));
    }
    std::vector<uint8_t> header;
    mp::write_array_header(header, count_);
    std::copy(header.begin(), header.end(), out_.begin() + static_cast<ptrdiff_t>(header_at_));
  }
  mp::write_str(out_, kFields[2]);
  mp::write_bool(out_, last);
  return std::move(out_);
}

orn::Result<std::optional<BlockContent>> read_block_content(std::span<const uint8_t> body,
                                                            BlockContent reuse) {
  Decoder d(body);
  auto m = d.next_marker();
  if (!m) return orn::fail(mp::DecodeError::marker_eof().into_error());
  if (m->family() == Family::Nil) return std::nullopt;
  BlockContent out = std::move(reuse);
  out.block_id.clear();
  out.data.clear();
  out.last = false;
  Status st;
  if (m->family() == Family::Map) {
    st = read_map(d, *m, out);
  } else if (m->family() == Family::Array) {
    st = read_array(d, *m, out);
  } else {
    st = type_error(d, *m, kRecord);
  }
  if (!st) {
    // The Value reader would have refused a body that is no well-formed item before reading any
    // field: its fault is the one to name. (A body read through is well-formed: every item was
    // read or skipped.)
    Decoder check(body);
    if (auto s = check.skip(); !s) return orn::fail(s.error().into_error());
    return orn::fail(st.error().into_error());
  }
  return std::optional<BlockContent>(std::move(out));
}

}  // namespace vantle
