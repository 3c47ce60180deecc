// The symbol information of the controller's value coding targets, from the first three input
// bytes: byte 0 picks the type id (every supported one, a few unsupported ones and a mark), byte 1
// the shape (bit 0: array, bit 1: string length = byte 2), byte 2 the string length. The symbol's
// size has no limit.
#pragma once

#include <cstdint>
#include <iterator>

#include "svc/kessop/src/ads_value.h"

namespace kessop_fuzz {

inline constexpr int32_t TYPE_IDS[] = {2,  3,  4,  5,  16, 17, 18, 19, 20,
                                       21, 30, 31, 33, 0,  6,  34, -1};

inline bool is_text(int32_t type_id) {
  return type_id == kessop::ADST_STRING || type_id == kessop::ADST_WSTRING;
}

inline kessop::SymbolInfo symbol_info(const uint8_t head[3]) {
  kessop::SymbolInfo info;
  info.type_id = TYPE_IDS[head[0] % std::size(TYPE_IDS)];
  if (head[1] & 1) info.array_count = 1;
  if (head[1] & 2) info.string_len = head[2];
  info.size = UINT32_MAX;
  return info;
}

}  // namespace kessop_fuzz
