// Directory entry names are outside input to process_dir: anyone may drop files into the
// directory. The input is a list of names separated by '/' (a name never holds one). The filter
// and the replay order must hold for any names: numbered blocks first by their seconds, the rest
// by bytes, one order whatever order the directory gave; and a damaged block's new name is never
// taken as a block again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantle/block_files.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The seconds of "mbb_<digits>", read digit by digit; none when not all digits or over 64 bits.
std::optional<uint64_t> seconds(std::string_view name) {
  const std::string_view digits = name.substr(4);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// `a` may come before `b` in replay order.
bool in_order(const std::string& a, const std::string& b) {
  const auto sa = seconds(a);
  const auto sb = seconds(b);
  if (sa && sb) return *sa < *sb || (*sa == *sb && a <= b);
  if (sa || sb) return sa.has_value();
  return a <= b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> taken;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(input.find('/', start), input.size());
    const std::string_view name = input.substr(start, end - start);
    if (vantle::is_local_block_name(name)) {
      check(name.starts_with("mbb_"));
      taken.emplace_back(name);
    }
    for (unsigned attempt : {0u, 1u, 10u}) {
      check(!vantle::is_local_block_name(vantle::damaged_block_name(name, attempt)));
    }
    if (end == input.size()) break;
    start = end + 1;
  }

  std::vector<std::string> sorted = taken;
  vantle::sort_block_files(sorted);
  for (size_t i = 1; i < sorted.size(); ++i) check(in_order(sorted[i - 1], sorted[i]));
  // The same names in any order give the same replay order.
  std::vector<std::string> again(taken.rbegin(), taken.rend());
  if (!again.empty()) std::rotate(again.begin(), again.begin() + again.size() / 3, again.end());
  vantle::sort_block_files(again);
  check(again == sorted);
  std::sort(taken.begin(), taken.end());
  std::vector<std::string> names = sorted;
  std::sort(names.begin(), names.end());
  check(names == taken);
  return 0;
}
