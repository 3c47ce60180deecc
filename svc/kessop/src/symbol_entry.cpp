/*
 * Decodes one symbol entry from raw bytes into a SymbolInfo and works out how many bytes a read of
 * that symbol asks for. The fixed fields give size, type id and flags; the type name that follows
 * the symbol's name supplies string lengths and tells a declared array from a single value.
 * Parsing stops at the first case that settles the type: not found, reference, no known width,
 * string, then plain values counted by width. No state is kept between calls.
 */
#include "svc/kessop/src/symbol_entry.h"

#include <charconv>
#include <string>

#include "orn-common/utf8.h"

namespace kessop {

namespace {

constexpr uint32_t kFlagReference = 0x1000;
constexpr int32_t kString = 30;
constexpr int32_t kWString = 31;
constexpr std::string_view kArrayPrefix = "ARRAY ";

// Does no bounds check, so the caller must have made sure that at + 4 bytes exist. Each byte is
// widened before its shift, because a plain int could overflow at 24 bits.
uint32_t le32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 |
         uint32_t{d[at + 3]} << 24;
}
uint16_t le16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

// A string is read with this many bytes, whatever its declared length.
constexpr uint64_t kStringReadSize = 1024;

// An entry whose read would ask for `bytes`, more than a read may: not supported.
SymbolInfo refused(SymbolInfo info, uint64_t bytes, uint64_t* refused_read_size) {
  // The type mark replaces the type id, so read_size no longer takes the string path for this
  // entry; the size that was refused leaves only through the pointer.
  info.type_id = ADST_MARK_UNSUPPORTED;
  info.array_count.reset();
  info.string_len.reset();
  if (refused_read_size) *refused_read_size = bytes;
  return info;
}

SymbolInfo not_found() {
  SymbolInfo info;
  info.type_id = ADST_MARK_NOT_FOUND;
  info.size = 0;
  return info;
}

// The type name when the entry holds it whole and it is UTF-8.
std::optional<std::string_view> type_name_of(std::span<const uint8_t> d) {
  if (d.size() < 30) return std::nullopt;
  const size_t name_len = le16(d, 24);
  const size_t type_len = le16(d, 26);
  // 30 fixed bytes plus the 0 byte after the name: a 4-byte name puts the type name at 35, and
  // with a 10-byte type name the entry needs at least 45 bytes.
  const size_t at = 31 + name_len;
  if (at + type_len > d.size()) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(d.data() + at), type_len);
  if (!orn::is_utf8(text)) return std::nullopt;
  return text;
}

// Whether the code point ending at `end` (exclusive) is white space; its length in bytes or 0.
size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
  // The start of the last code point (the text is valid UTF-8).
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  const std::string_view last = s.substr(start);
  char32_t cp = 0;
  const auto lead = static_cast<unsigned char>(last[0]);
  const size_t n = last.size();
  if (n == 2) cp = lead & 0x1f;
  if (n == 3) cp = lead & 0x0f;
  if (n == 4) cp = lead & 0x07;
  // Each continuation byte adds six bits: e3 80 80 starts as 3, becomes 0xc0, then 0x3000, which
  // is a space of 3 bytes.
  for (size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(last[i]) & 0x3f);
  const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return space ? n : 0;
}

}  // namespace

std::optional<uint32_t> string_type_length(std::optional<std::string_view> type_name) {
  if (!type_name) return std::nullopt;
  std::string_view s = *type_name;
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  if (s.empty() || s.back() != ')') return std::nullopt;
  s.remove_suffix(1);
  // The last parenthesis counts, so array bounds earlier in the name do not matter.
  const size_t open = s.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = s.substr(open + 1);
  // from_chars takes no plus sign, so one is dropped here; a second sign is then refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  uint32_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The digits must be used up to the end, which refuses "80x", and a number over 32 bits fails
  // through ec.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

SymbolInfo parse_symbol_entry(uint32_t code, std::optional<std::span<const uint8_t>> data,
                              uint64_t* refused_read_size) {
  if (refused_read_size) *refused_read_size = 0;
  // More than 24 bytes keeps the fixed reads below, the last of them at offsets 20 to 23, inside
  // the data. The lengths at 24 and 26 have their own check in type_name_of.
  if (code != 0 || !data || data->size() <= 24) return not_found();
  const std::span<const uint8_t> d = *data;
  if (le32(d, 0) == 0) return not_found();

  SymbolInfo info;
  info.size = le32(d, 12);
  const auto t = static_cast<int32_t>(le32(d, 16));
  const std::optional<uint32_t> width = ads_type_width(t);
  info.type_id = width ? t : ADST_MARK_UNSUPPORTED;

  if (le32(d, 20) & kFlagReference) {
    // A reference is accepted only when its size equals the width of its type; it never gets a
    // string length or an array count.
    if (width && info.size != *width) info.type_id = ADST_MARK_UNSUPPORTED_IMPL;
    return info;
  }

  const auto type_name = type_name_of(d);
  const bool array_prefix = type_name && type_name->starts_with(kArrayPrefix);
  if (!width) {
    // A count of 0 still shows that the symbol is an array, though its elements cannot be counted
    // without a width.
    if (array_prefix) info.array_count = 0;
    return info;
  }
  if (t == kString || t == kWString) {
    const auto n = string_type_length(type_name);
    // Without a readable length the symbol stays a single string, which read_size takes as 1024
    // bytes.
    if (!n) return info;
    info.string_len = *n;
    if (!array_prefix) return info;
    if (*n == 0) {
      // An array of zero-length strings has no element size to count by.
      info.type_id = ADST_MARK_UNSUPPORTED;
      info.array_count = 0;
      return info;
    }
    const uint64_t per = info.size / *n;
    const uint64_t count = t == kString ? per + 1 : 2 * per + 2;
    const uint64_t bytes = count * kStringReadSize;
    // Checked before the cast below: at most 16384 strings of 1024 bytes pass, so the count fits
    // 32 bits.
    if (bytes > kMaxReadSize) return refused(info, bytes, refused_read_size);
    info.array_count = static_cast<uint32_t>(count);
    return info;
  }
  if (info.size > kMaxReadSize) return refused(info, info.size, refused_read_size);
  const uint32_t count = info.size / *width;
  // A 20-byte symbol of a 2-byte type is an array of 10. The prefix matters for a one-element
  // array, whose size alone looks like a single value.
  if (count >= 2 || array_prefix) info.array_count = count;
  return info;
}

uint64_t read_size(const SymbolInfo& info) {
  if (info.type_id == kString || info.type_id == kWString) {
    return info.array_count ? uint64_t{*info.array_count} * kStringReadSize : kStringReadSize;
  }
  return info.size;
}

}  // namespace kessop
