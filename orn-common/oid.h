// Item identifiers. Every item of the platform (unit, sensor, lvar, lmacro) is named by an OID:
// a kind and a path. Records, RPC parameters and configuration carry the text form kind:path
// (sensor:room1/temp); bus topics carry the path form kind/path (sensor/room1/temp) after their
// prefix. Both forms always spell the kind with its full name, whatever the parsed text used.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orn-common/error.h"

namespace orn {

enum class ItemKind : uint16_t {
  Unit = 100,
  Sensor = 101,
  Lvar = 200,
  Lmacro = 300,
};

inline constexpr uint16_t item_kind_code(ItemKind k) { return static_cast<uint16_t>(k); }
// The full name, which display and both OID forms use: "unit", "sensor", "lvar", "lmacro".
std::string_view item_kind_name(ItemKind k);
// The short form: "U", "S", "LV", "K".
std::string_view item_kind_short_name(ItemKind k);
// Exactly the full name or the short form, case-sensitive. Anything else fails with InvalidData
// "Invalid item type: <text>".
Result<ItemKind> item_kind_from_str(std::string_view s);

// The longest path an OID may have, in bytes of UTF-8.
inline constexpr size_t OID_MAX_PATH = 65000;

// An immutable item identifier. Both forms live in one owned buffer (text form, then path form,
// of equal length), so every accessor is a view and a parse makes at most one allocation.
class OID {
 public:
  // Parses kind<sep>path: sep ':' for the text form, '/' for the path form of a topic. The kind
  // runs to the first sep; later ones stay in the path. Errors (InvalidData), checked in order:
  //   no sep                       "Invalid OID format: <s>"
  //   unknown kind                 "Invalid item type: <kind text>"
  //   path over OID_MAX_PATH bytes "OID too long"
  //   a character not allowed      "Invalid symbol in OID: <the character>"
  //   empty path                   "Invalid OID format"
  // Allowed path characters: Unicode letters and digits (is_unicode_alnum), _ . ( ) [ ] - \ and
  // '/'. Ill-formed UTF-8 counts as a character that is not allowed and is echoed as U+FFFD;
  // echoed input is made valid UTF-8 the same way.
  static Result<OID> parse(std::string_view s, char sep = ':');
  // The same into this OID, reusing its buffer: a reader that parses one OID per record into the
  // same object allocates only while its buffer grows. On failure this OID is left unchanged.
  Result<void> assign(std::string_view s, char sep = ':');

  // An empty placeholder (every view empty) for records filled field by field and the state of a
  // moved-from OID; parse never returns one.
  OID() = default;
  OID(const OID&) = default;
  OID& operator=(const OID&) = default;
  OID(OID&& o) noexcept;
  OID& operator=(OID&& o) noexcept;

  ItemKind kind() const { return kind_; }
  // kind:path, e.g. "sensor:room1/temp".
  std::string_view as_str() const { return std::string_view(buf_).substr(0, buf_.size() / 2); }
  // kind/path, e.g. "sensor/room1/temp".
  std::string_view as_path() const { return std::string_view(buf_).substr(buf_.size() / 2); }
  // The path alone, e.g. "room1/temp".
  std::string_view path() const { return as_str().substr(path_start_); }
  // Where the path begins in both forms: the length of the kind's name plus one.
  uint16_t path_start() const { return path_start_; }

  // Same text form byte for byte (same kind and same path).
  bool operator==(const OID& o) const { return kind_ == o.kind_ && buf_ == o.buf_; }
  // Fed with the kind's code, then the path; equal OIDs hash equally.
  size_t hash() const;

 private:
  std::string buf_;  // text form followed by path form
  uint16_t path_start_ = 0;
  ItemKind kind_ = ItemKind::Unit;
};

// Letters and digits in the Unicode sense: ASCII A-Z a-z 0-9, and beyond ASCII every code point
// with the Alphabetic property or of a Number category (Nd, Nl, No).
bool is_unicode_alnum(char32_t c);

// The ASCII characters a path accepts: letters and digits always, plus the given extras. A
// byte table, so that scanning the usual all-ASCII path costs one load and test per byte.
class AsciiSet {
 public:
  constexpr explicit AsciiSet(std::string_view extra) {
    for (int b = 0; b < 128; ++b) {
      if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
        table_[b] = 1;
      }
    }
    for (char c : extra) {
      auto b = static_cast<unsigned char>(c);
      if (b < 128) table_[b] = 1;
    }
  }
  constexpr bool contains(unsigned char b) const { return table_[b] != 0; }

 private:
  std::array<uint8_t, 256> table_{};  // zero for every byte from 0x80 on
};

// Scans UTF-8 text for the first character that is neither in `ascii` nor, beyond ASCII, a
// Unicode letter or digit. Returns that character as a view into `text`, U+FFFD for an ill-formed
// sequence, or nothing when every character is allowed. Shared by OIDs and OID masks.
std::optional<std::string_view> find_disallowed_char(std::string_view text, const AsciiSet& ascii);

}  // namespace orn

template <>
struct std::hash<orn::OID> {
  size_t operator()(const orn::OID& oid) const noexcept { return oid.hash(); }
};

template <>
struct fmt::formatter<orn::ItemKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(orn::ItemKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orn::item_kind_name(k), ctx);
  }
};

template <>
struct fmt::formatter<orn::OID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orn::OID& oid, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(oid.as_str(), ctx);
  }
};
