/*
 * Gives each name a sort key, so that replay order comes from names alone, without reading file
 * times.
 */
#include "vantle/block_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <tuple>

#include "orn-common/utf8.h"

namespace vantle {

namespace {

constexpr std::string_view kPrefix = "mbb_";

// Numbered names first by their seconds, then the others; each group by bytes.
std::tuple<bool, uint64_t, std::string_view> replay_key(std::string_view name) {
  uint64_t secs = 0;
  // The min keeps substr from throwing on a name shorter than the prefix.
  const std::string_view digits = name.substr(std::min(name.size(), kPrefix.size()));
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // The whole rest must be digits: "mbb_12x" stops at the x and counts as unnumbered, as does an
  // overflowing number.
  const bool numbered =
      !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size();
  // False sorts before true, hence the negation; mbb_9 precedes mbb_10, unlike in byte order.
  return {!numbered, numbered ? secs : 0, name};
}

}  // namespace

bool is_local_block_name(std::string_view name) {
  return name.starts_with(kPrefix) && orn::is_utf8(name);
}

void sort_block_files(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return replay_key(a) < replay_key(b);
  });
}

std::string damaged_block_name(std::string_view name, unsigned attempt) {
  std::string out = "damaged-";
  out += name;
  if (attempt > 0) {
    out += '.';
    out += std::to_string(attempt);
  }
  return out;
}

}  // namespace vantle
