// PLC symbol bytes of any type decoded into a Value: never a crash, only the short-buffer error,
// and what was decoded encodes back to the same bytes (numbers) or to a text that decodes to the
// same String.
//
// Input: byte 0 picks the type id, byte 1 the shape (bit 0: array), byte 2 the string length;
// the rest is the symbol's data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz/kessop_symbol_info.h"
#include "svc/kessop/src/ads_value.h"

namespace {

using kessop::SymbolInfo;
using orn::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

using kessop_fuzz::is_text;

// A String element encodes to text that decodes back to it.
void check_text_round_trip(int32_t type_id, const Value& element) {
  if (!element.as_str()) return;
  SymbolInfo scalar{std::nullopt, std::nullopt, type_id, UINT32_MAX};
  auto bytes = kessop::encode_value(scalar, element);
  check(bytes.has_value());
  auto back = kessop::decode_value(*bytes, scalar);
  check(back.has_value() && *back == element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  SymbolInfo info = kessop_fuzz::symbol_info(data);
  std::span<const uint8_t> bytes(data + 3, size - 3);

  auto decoded = kessop::decode_value(bytes, info);
  const auto width = kessop::ads_type_width(info.type_id);
  if (!decoded) {
    const auto& e = decoded.error();
    check(e.kind == orn::ErrorKind::InvalidData);
    check(e.message == "invalid buffer length" ||
          (info.array_count && is_text(info.type_id) && !info.string_len));
    return 0;
  }
  if (!width) {
    check(decoded->is_unit());
    return 0;
  }
  if (info.array_count) check(decoded->is(Value::Kind::Seq));

  if (is_text(info.type_id)) {
    if (info.array_count) {
      for (const Value& e : decoded->items()) check_text_round_trip(info.type_id, e);
    } else {
      check_text_round_trip(info.type_id, *decoded);
    }
    return 0;
  }

  // Numbers and BIT: the bytes come back as they were read.
  const size_t used = info.array_count ? bytes.size() : *width;
  auto encoded = kessop::encode_value(info, *decoded);
  bool bits_only = true;
  for (size_t i = 0; i < used; ++i) bits_only = bits_only && bytes[i] <= 1;
  if (info.type_id == kessop::ADST_BIT && !bits_only) {
    check(!encoded && encoded.error().message == "Invalid boolean value");
  } else {
    check(encoded.has_value() && encoded->size() == used &&
          (used == 0 || std::memcmp(encoded->data(), bytes.data(), used) == 0));
  }
  if (!info.array_count) {
    auto scalar = kessop::encode_scalar(info.type_id, *decoded);
    check(scalar.has_value() && *scalar == *decoded);
  }
  // A symbol one byte shorter than the bytes never takes them.
  if (encoded && !encoded->empty()) {
    SymbolInfo tight = info;
    tight.size = static_cast<uint32_t>(encoded->size() - 1);
    check(!kessop::encode_value(tight, *decoded).has_value());
  }
  return 0;
}
