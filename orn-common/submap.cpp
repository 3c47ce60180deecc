#include "orn-common/submap.h"

#include <re2/re2.h>

namespace orn::submap_detail {

std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern) {
  re2::RE2::Options options;  // the defaults: UTF-8, case-sensitive, leftmost-first
  // A bad pattern in a subscription or a topic is skipped quietly, not written to stderr.
  options.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

bool regex_search(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string_view regex_pattern(const re2::RE2& re) { return re.pattern(); }

}  // namespace orn::submap_detail
