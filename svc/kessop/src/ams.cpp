#include "svc/kessop/src/ams.h"

#include <string>
#include <vector>

namespace kessop {
namespace {

// A decimal byte: an optional '+', then digits only.
const char* parse_byte(std::string_view s, uint8_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return "invalid digit found in string";
  }
  // Digit by digit, the first fault decides: "999x" is too large before its 'x' is seen.
  unsigned v = 0;
  for (char c : s) {
    unsigned next = v * 10;
    if (c < '0' || c > '9') return "invalid digit found in string";
    next += static_cast<unsigned>(c - '0');
    if (v * 10 > 255 || next > 255) return "number too large to fit in target type";
    v = next;
  }
  out = static_cast<uint8_t>(v);
  return nullptr;
}

}  // namespace

orn::Result<AmsNetId> parse_ams_netid(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  if (pieces.size() < 6 || (pieces.size() > 6 && !pieces[6].empty())) {
    return orn::fail(orn::Error::invalid_data("invalid AMSNetId: too many chunks"));
  }
  AmsNetId id{};
  for (size_t i = 0; i < 6; ++i) {
    if (const char* why = parse_byte(pieces[i], id[i])) {
      return orn::fail(orn::Error::invalid_data(std::string("invalid AMSNetId: ") + why));
    }
  }
  return id;
}

}  // namespace kessop
