// The PLC's AMS NetId from the configuration's text: never a crash, the six bytes a plain
// reference reads from the same text or an InvalidData error with one of its texts, and a NetId
// read writes back as dotted decimal that reads again the same.
//
// Input: the whole text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc/kessop/src/ams.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Six dot-separated decimal bytes, each an optional '+' and digits; a seventh piece only when it
// is empty (a final dot).
std::optional<kessop::AmsNetId> reference(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() < 6 || (pieces.size() > 6 && !pieces[6].empty())) return std::nullopt;
  kessop::AmsNetId id{};
  for (size_t k = 0; k < 6; ++k) {
    std::string_view p = pieces[k];
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 255) v = 256;
    }
    if (v > 255) return std::nullopt;
    id[k] = static_cast<uint8_t>(v);
  }
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = kessop::parse_ams_netid(text);
  auto want = reference(text);
  check(got.has_value() == want.has_value());
  if (!got) {
    check(got.error().kind == orn::ErrorKind::InvalidData);
    const std::string& m = *got.error().message;
    check(m == "invalid AMSNetId: too many chunks" ||
          m == "invalid AMSNetId: cannot parse integer from empty string" ||
          m == "invalid AMSNetId: invalid digit found in string" ||
          m == "invalid AMSNetId: number too large to fit in target type");
    return 0;
  }
  check(*got == *want);
  std::string dotted;
  for (size_t k = 0; k < 6; ++k) dotted += (k ? "." : "") + std::to_string((*got)[k]);
  auto again = kessop::parse_ams_netid(dotted);
  check(again.has_value() && *again == *got);
  return 0;
}
