// UTF-8 validation with the position detail that decoder error texts report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orn {

struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the invalid sequence; absent when the input ends inside a sequence.
  std::optional<uint8_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string display() const;
};

// Checks `data` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
std::optional<Utf8Error> check_utf8(std::span<const uint8_t> data);

inline std::optional<Utf8Error> check_utf8(std::string_view s) {
  return check_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline bool is_utf8(std::span<const uint8_t> data) { return !check_utf8(data).has_value(); }
inline bool is_utf8(std::string_view s) { return !check_utf8(s).has_value(); }

// Appends the UTF-8 form of `c` (a Unicode scalar value: at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t c);

// The text of `data` with each ill-formed sequence (and an incomplete one at the end) replaced by
// U+FFFD, for echoing input in messages that must stay valid UTF-8.
std::string lossy_utf8(std::span<const uint8_t> data);

}  // namespace orn
