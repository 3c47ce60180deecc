/*
 * Splits the text at each dot, checks the number of pieces, then converts the first six in order
 * and stops at the first that fails.
 */
#include "svc/kessop/src/ams.h"

#include <string>
#include <vector>

#include "svc/kessop/src/convert.h"

namespace kessop {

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
  // A final dot yields seven pieces with the last one empty, which passes; the size test ahead of
  // pieces[6] keeps that index in range.
  if (pieces.size() < 6 || (pieces.size() > 6 && !pieces[6].empty())) {
    return orn::fail(orn::Error::invalid_data("invalid AMSNetId: too many chunks"));
  }
  AmsNetId id{};
  for (size_t i = 0; i < 6; ++i) {
    auto byte = parse_integer_text<uint8_t>(pieces[i]);
    if (!byte) {
      return orn::fail(
          orn::Error::invalid_data("invalid AMSNetId: " + byte.error().message.value_or("")));
    }
    id[i] = *byte;
  }
  return id;
}

}  // namespace kessop
