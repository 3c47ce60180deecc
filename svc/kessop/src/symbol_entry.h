// The type information of a PLC symbol as handle creation reads it from the symbol's ADS entry
// (GET_SYMINFO_BYNAME_EX), and the number of bytes a read of the symbol asks for. Pure code, also
// built for the fuzzers.
//
// The entry (little-endian; only the fields marked * are read):
//   0  u32 entry length*  (0: not found)     20 u32 flags*  (0x1000 only)
//   4  u32 index group                       24 u16 name length*
//   8  u32 index offset                      26 u16 type name length*
//   12 u32 size in bytes*                    28 u16 comment length
//   16 u32 data type id*                     30 the name and a 0 byte, then the type name*
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "svc/kessop/src/ads_value.h"

namespace kessop {

// The SymbolInfo of one GET_SYMINFO_BYNAME_EX result: `code` the item's ADS result code, `data`
// the bytes it carried. A failed, empty or short (24 bytes or fewer) result, and an entry of
// length 0, give a symbol that was not found (type ADST_MARK_NOT_FOUND, size 0). An entry whose
// read would ask for more than kMaxReadSize is a type not supported, and the size it would ask
// for, counted in 64 bits, goes to `refused_read_size` (else 0) when given.
SymbolInfo parse_symbol_entry(uint32_t code, std::optional<std::span<const uint8_t>> data,
                              uint64_t* refused_read_size = nullptr);

// The n of a type name ending in "(n)" (trailing white space ignored), n a decimal unsigned 32-bit
// number with an optional '+': "STRING(80)" 80; "STRING", "STRING()", "STRING(abc)" none.
std::optional<uint32_t> string_type_length(std::optional<std::string_view> type_name);

// The most a read of one symbol may ask for: far above any real PLC symbol (whose data are at
// most a few megabytes), far below what would strain the controller. An entry whose read would
// ask for more, or whose element count does not fit 32 bits, is taken as a type not supported.
inline constexpr uint64_t kMaxReadSize = uint64_t{16} << 20;

// The bytes a read of the symbol asks for: 1024 per string (times the element count of a string
// array), the symbol's size for every other type; counted in 64 bits, so that nothing wraps.
uint64_t read_size(const SymbolInfo& info);

}  // namespace kessop
