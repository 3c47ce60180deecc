/*
 * Checks, writes and repairs UTF-8. check_utf8 walks the bytes and reports the first fault with
 * its position and length; lossy_utf8 calls it again on the rest after each fault, using that
 * length to know how far to skip.
 */
#include "orn-common/utf8.h"

#include <fmt/format.h>

namespace orn {

std::string Utf8Error::display() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

void append_utf8(std::string& out, char32_t c) {
  // The lead byte holds the top bits and each later byte six more: U+20AC becomes e2 82 ac.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

std::optional<Utf8Error> check_utf8(std::span<const uint8_t> v) {
  const size_t n = v.size();
  size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, v.data() + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII; the byte order of the word does
      // not matter.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast path may have used up the input, and `v[i]` would then read past its end.
    if (i >= n) break;
    const uint8_t b = v[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto bad = [&](uint8_t len) { return Utf8Error{start, len}; };
    auto incomplete = [&] { return Utf8Error{start, std::nullopt}; };
    auto cont = [&](size_t k) { return v[k] >= 0x80 && v[k] <= 0xbf; };
    // c0 and c1 are left out: they could only encode values below 0x80, which is overlong.
    if (b >= 0xc2 && b <= 0xdf) {
      if (i + 1 >= n) return incomplete();
      if (!cont(i + 1)) return bad(1);
      i += 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      if (i + 1 >= n) return incomplete();
      const uint8_t b1 = v[i + 1];
      // After e0, a second byte below a0 would be overlong; after ed, one above 9f would be a
      // surrogate.
      const bool ok1 = (b == 0xe0)   ? (b1 >= 0xa0 && b1 <= 0xbf)
                       : (b == 0xed) ? (b1 >= 0x80 && b1 <= 0x9f)
                                     : cont(i + 1);
      if (!ok1) return bad(1);
      // Tested only after the second byte, so a wrong byte is reported as invalid even when the
      // input is also too short.
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return bad(2);
      i += 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      if (i + 1 >= n) return incomplete();
      const uint8_t b1 = v[i + 1];
      // f0 needs at least 90 to reach U+10000, and f4 at most 8f to stay within U+10FFFF.
      const bool ok1 = (b == 0xf0)   ? (b1 >= 0x90 && b1 <= 0xbf)
                       : (b == 0xf4) ? (b1 >= 0x80 && b1 <= 0x8f)
                                     : cont(i + 1);
      if (!ok1) return bad(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return bad(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(i + 3)) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return std::nullopt;
}

std::string lossy_utf8(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size());
  while (!data.empty()) {
    const auto bad = check_utf8(data);
    const size_t valid = bad ? bad->valid_up_to : data.size();
    out.append(reinterpret_cast<const char*>(data.data()), valid);
    if (!bad) break;
    out += "\xEF\xBF\xBD";
    // An invalid sequence is at least 1 byte long, so the loop moves on: e2 82 41 gives one U+FFFD
    // and goes on at 41. An incomplete one reaches the end of the input and is dropped whole.
    data = data.subspan(bad->error_len ? valid + *bad->error_len : data.size());
  }
  return out;
}

}  // namespace orn
