// The splitter of 00-separated fields in the RPC frames carried over pub/sub. Pure code.
//
// split_fields(bytes, n) yields at most n fields, each a view into `bytes`. A 00 byte ends a field
// and belongs to none, except in the last allowed field, which takes everything left (00 bytes
// included, possibly empty). When the bytes run out before n fields, the last one yielded is the
// unsplit rest and nothing follows: "ping" with n = 2 gives "ping" and then nothing, which is not
// the same as "ping" 00, which gives "ping" and an empty field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wendle {

class FieldSplitter {
 public:
  FieldSplitter(std::span<const uint8_t> bytes, size_t n) : rest_(bytes), left_(n) {}

  // The next field; nothing once the fields are used up (and at every call after that).
  std::optional<std::span<const uint8_t>> next();

 private:
  std::span<const uint8_t> rest_;
  size_t left_;
  bool finished_ = false;
};

inline FieldSplitter split_fields(std::span<const uint8_t> bytes, size_t n) {
  return FieldSplitter(bytes, n);
}

}  // namespace wendle
