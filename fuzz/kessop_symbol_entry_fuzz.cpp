// A PLC's symbol entry (GET_SYMINFO_BYNAME_EX data) as arbitrary bytes: never a crash, every
// SymbolInfo is one the coding can take or a mark, and a read is sized without a fault. The same
// bytes as a type name give a string length only for a text ending in ")".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orn-common/utf8.h"
#include "svc/kessop/src/symbol_entry.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const kessop::SymbolInfo info = kessop::parse_symbol_entry(0, bytes);
  const bool mark = info.type_id < 0;
  check(mark ? info.type_id >= kessop::ADST_MARK_UNSUPPORTED_IMPL
             : kessop::ads_type_width(info.type_id).has_value());
  // A usable string array always has its string length, which decoding needs.
  const bool string_type =
      info.type_id == kessop::ADST_STRING || info.type_id == kessop::ADST_WSTRING;
  if (string_type && info.array_count) check(info.string_len.has_value() && *info.string_len > 0);
  (void)kessop::read_size(info);
  check(kessop::parse_symbol_entry(1, bytes).type_id == kessop::ADST_MARK_NOT_FOUND);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (orn::is_utf8(text)) {
    if (kessop::string_type_length(text)) check(text.find(')') != std::string_view::npos);
  }
  return 0;
}
