/*
 * Cuts fields off the front of a view without copying, so the bytes behind it must outlive each
 * field returned.
 */
#include "wendle/split_fields.h"

#include <algorithm>

namespace wendle {

std::optional<std::span<const uint8_t>> FieldSplitter::next() {
  if (left_ == 0) return std::nullopt;
  if (left_ == 1) {
    left_ = 0;
    if (finished_) return std::nullopt;
    finished_ = true;
    return rest_;
  }
  --left_;
  if (finished_) return std::nullopt;
  const auto nul = std::find(rest_.begin(), rest_.end(), uint8_t{0});
  if (nul == rest_.end()) {
    // rest_ keeps its bytes here, so finished_ alone stops the next call yielding them again.
    finished_ = true;
    return rest_;
  }
  const size_t i = static_cast<size_t>(nul - rest_.begin());
  auto field = rest_.first(i);
  rest_ = rest_.subspan(i + 1);
  return field;
}

}  // namespace wendle
