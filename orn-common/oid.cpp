/*
 * Parses item identifiers, checks their characters and keeps both spellings in one buffer. parse
 * delegates to assign, which splits at the first separator, resolves the kind, scans the path with
 * find_disallowed_char and writes to the object only after all checks have passed. The buffer is
 * built from the full kind name, so "S:x" and "sensor:x" end up identical, and equality and
 * hashing need no further normalising.
 */
#include "orn-common/oid.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "orn-common/utf8.h"

namespace orn {
namespace {

constexpr std::string_view REPLACEMENT_CHAR = "\xEF\xBF\xBD";  // U+FFFD

// The ASCII characters a path accepts.
constexpr AsciiSet OID_PATH_ASCII("_.()[]-\\/");

// Texts echoed in error messages are made valid UTF-8 (ill-formed sequences become U+FFFD), so
// that the messages can travel as MessagePack strings.
std::string echo_text(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    UChar32 c;
    // U8_NEXT moves i forward even when it sets c negative for an ill-formed sequence, so the loop
    // always ends and each such sequence yields one replacement.
    U8_NEXT(p, i, s.size(), c);
    if (c < 0) {
      out += REPLACEMENT_CHAR;
    } else {
      out.append(s.data() + start, i - start);
    }
  }
  return out;
}

constexpr bool ascii_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

}  // namespace

std::string_view item_kind_name(ItemKind k) {
  switch (k) {
    case ItemKind::Unit:
      return "unit";
    case ItemKind::Sensor:
      return "sensor";
    case ItemKind::Lvar:
      return "lvar";
    case ItemKind::Lmacro:
      return "lmacro";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  return "unknown";
}

std::string_view item_kind_short_name(ItemKind k) {
  switch (k) {
    case ItemKind::Unit:
      return "U";
    case ItemKind::Sensor:
      return "S";
    case ItemKind::Lvar:
      return "LV";
    case ItemKind::Lmacro:
      return "K";
  }
  return "?";
}

Result<ItemKind> item_kind_from_str(std::string_view s) {
  if (s == "U" || s == "unit") return ItemKind::Unit;
  if (s == "S" || s == "sensor") return ItemKind::Sensor;
  if (s == "LV" || s == "lvar") return ItemKind::Lvar;
  if (s == "K" || s == "lmacro") return ItemKind::Lmacro;
  return fail(Error::invalid_data("Invalid item type: " + echo_text(s)));
}

bool is_unicode_alnum(char32_t c) {
  if (c < 128) return ascii_alnum(static_cast<unsigned char>(c));
  auto cp = static_cast<UChar32>(c);
  // The property does not cover numbers such as U+00B2, superscript two; the categories below let
  // them in.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> find_disallowed_char(std::string_view text, const AsciiSet& ascii) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Paths are nearly always ASCII: a tight loop over the byte table, no decoding, first eight
  // bytes a step with one branch while all of them are allowed.
  auto in = [&](size_t k) { return static_cast<unsigned>(ascii.contains(p[k])); };
  for (; i + 8 <= n; i += 8) {
    if ((in(i) & in(i + 1) & in(i + 2) & in(i + 3) & in(i + 4) & in(i + 5) & in(i + 6) &
         in(i + 7)) == 0) {
      // i still marks the start of this block. The loop below finds the exact byte, which may
      // equally begin an allowed non-ASCII letter.
      break;
    }
  }
  while (true) {
    while (i < n && ascii.contains(p[i])) ++i;
    if (i == n) return std::nullopt;
    // The table holds nothing from 0x80 on, so a byte below that is a refused ASCII character and
    // any other must be decoded first.
    if (p[i] < 128) return text.substr(i, 1);
    size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // This view refers to the constant, not into the text.
    if (c < 0) return REPLACEMENT_CHAR;
    if (!is_unicode_alnum(static_cast<char32_t>(c))) return text.substr(start, i - start);
  }
}

Result<OID> OID::parse(std::string_view s, char sep) {
  OID oid;
  if (auto r = oid.assign(s, sep); !r) return fail(std::move(r.error()));
  return oid;
}

Result<void> OID::assign(std::string_view s, char sep) {
  size_t pos = s.find(sep);
  if (pos == std::string_view::npos) {
    return fail(Error::invalid_data("Invalid OID format: " + echo_text(s)));
  }
  auto kind = item_kind_from_str(s.substr(0, pos));
  if (!kind) return fail(std::move(kind.error()));
  // Later separators stay in the path, where the scan judges them: "sensor:a/b" passes, but
  // "sensor:a:b" fails because ':' is not an allowed path character.
  std::string_view path = s.substr(pos + 1);
  if (path.size() > OID_MAX_PATH) return fail(Error::invalid_data("OID too long"));
  if (auto bad = find_disallowed_char(path, OID_PATH_ASCII)) {
    std::string msg = "Invalid symbol in OID: ";
    msg += *bad;
    return fail(Error::invalid_data(std::move(msg)));
  }
  if (path.empty()) return fail(Error::invalid_data("Invalid OID format"));

  // No check can fail from here on, which is what keeps the object unchanged after an error.
  std::string_view name = item_kind_name(*kind);
  kind_ = *kind;
  path_start_ = static_cast<uint16_t>(name.size() + 1);
  buf_.clear();
  // For "sensor:room1/temp" this is 2 * (6 + 1 + 10) = 34 bytes, 17 for each form. The accessors
  // find the second form at half the size, so both must have equal length.
  buf_.reserve(2 * (name.size() + 1 + path.size()));
  buf_.append(name).append(1, ':').append(path);
  buf_.append(name).append(1, '/').append(path);
  return {};
}

// A moved-from string has unspecified content, so it is cleared. The path start must be reset with
// it, because path() would otherwise call substr beyond the end of an empty view, which throws.
OID::OID(OID&& o) noexcept : buf_(std::move(o.buf_)), path_start_(o.path_start_), kind_(o.kind_) {
  o.buf_.clear();
  o.path_start_ = 0;
}

OID& OID::operator=(OID&& o) noexcept {
  // Without this test, assigning an object to itself would clear its own buffer.
  if (this != &o) {
    buf_ = std::move(o.buf_);
    path_start_ = o.path_start_;
    kind_ = o.kind_;
    o.buf_.clear();
    o.path_start_ = 0;
  }
  return *this;
}

size_t OID::hash() const {
  size_t h = std::hash<uint16_t>{}(item_kind_code(kind_));
  size_t p = std::hash<std::string_view>{}(path());
  // Boost-style combine: order-dependent, so (kind, path) pairs spread well.
  h ^= p + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace orn
