// Coding of PLC symbol data: the raw bytes a symbol holds and the `Value` an item carries.
//
// Numbers are little-endian, signed ones two's complement, reals IEEE 754:
//   type id  ADS type  width  Value
//      2     INT16       2    I16
//      3     INT32       4    I32
//      4     REAL32      4    F32
//      5     REAL64      8    F64
//     16     INT8        1    I8
//     17     UINT8       1    U8
//     18     UINT16      2    U16
//     19     UINT32      4    U32
//     20     INT64       8    I64
//     21     UINT64      8    U64
//     30     STRING      1    String: UTF-8 bytes up to a 0 byte (Unit when not UTF-8)
//     31     WSTRING     1    String: UTF-16LE units up to a 0x0000 unit (Unit when not UTF-16)
//     33     BIT         1    U8: the byte as it is
// An array is its elements back to back; a STRING(n) element takes n + 1 bytes, a WSTRING(n)
// element 2n + 2. Every other type id is not supported. Pure code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"

namespace kessop {

inline constexpr int32_t ADST_INT16 = 2;
inline constexpr int32_t ADST_INT32 = 3;
inline constexpr int32_t ADST_REAL32 = 4;
inline constexpr int32_t ADST_REAL64 = 5;
inline constexpr int32_t ADST_INT8 = 16;
inline constexpr int32_t ADST_UINT8 = 17;
inline constexpr int32_t ADST_UINT16 = 18;
inline constexpr int32_t ADST_UINT32 = 19;
inline constexpr int32_t ADST_INT64 = 20;
inline constexpr int32_t ADST_UINT64 = 21;
inline constexpr int32_t ADST_STRING = 30;
inline constexpr int32_t ADST_WSTRING = 31;
inline constexpr int32_t ADST_BIT = 33;

// Marks that take a type id's place in a SymbolInfo whose symbol cannot be coded.
inline constexpr int32_t ADST_MARK_UNSUPPORTED = -1;
inline constexpr int32_t ADST_MARK_NOT_FOUND = -2;
inline constexpr int32_t ADST_MARK_UNSUPPORTED_IMPL = -3;

// The element width of a supported type id (STRING and WSTRING count 1); nothing for any other.
std::optional<uint32_t> ads_type_width(int32_t type_id);

// The type information of one PLC symbol, as handle creation learns it from the PLC.
struct SymbolInfo {
  // Present for an array: its element count (used to size reads of string arrays).
  std::optional<uint32_t> array_count;
  // The declared length n of a STRING(n) or WSTRING(n) symbol or element.
  std::optional<uint32_t> string_len;
  // A type id of the table, or one of the ADST_MARK_* marks.
  int32_t type_id = ADST_MARK_UNSUPPORTED;
  // The symbol's size in bytes as the PLC reports it.
  uint32_t size = 0;

  bool operator==(const SymbolInfo&) const = default;
};

// The Value of the bytes read from a symbol. Not an array: the element rule on the whole buffer.
// An array: the buffer cut into elements (the last one takes what is left), a Seq of them; an
// empty buffer gives an empty Seq. Element rule:
//   numbers  the first `width` bytes, more are ignored; fewer: InvalidData
//            "invalid buffer length" (for an array the whole decode fails, nothing partial)
//   BIT      the first byte as U8; an empty buffer: "invalid buffer length"
//   STRING   the bytes up to the first 0 (or all); UTF-8 gives String, anything else Unit
//   WSTRING  16-bit units up to the first 0x0000 unit (or all; a last odd byte is a unit of its
//            own, never the terminator); an odd byte count or an unpaired surrogate gives Unit
//   other    Unit
// An array of STRING or WSTRING without a string length is InvalidData.
orn::Result<orn::Value> decode_value(std::span<const uint8_t> data, const SymbolInfo& info);

// The bytes written to a symbol of `info.type_id` for `value`. A Seq writes its elements in order
// with the same type (nested Seqs flatten; an empty one writes nothing); numbers go through the
// type's conversion for writes (value_ref_to_written: a float is never saturated, nor NaN made 0)
// and keep its error ("Value too big"); STRING takes a String's text, Bytes as they are, or any
// other value's text form, plus a 0 byte; WSTRING the same text (Bytes only when UTF-8) in
// UTF-16LE plus a 0x0000 unit (neither pads nor cuts to the declared length); BIT takes a Bool, a
// String "0"/"no"/"false" or "1"/"yes"/"true" in any letter case, or a number 0 or 1, else
// InvalidData "Invalid boolean value". Another type id: IOError "unable to write the value type".
// Nothing is ever written past a symbol: bytes beyond `info.size` are refused with InvalidData
// "value does not fit the symbol: more than <size> bytes".
orn::Result<std::vector<uint8_t>> encode_value(const SymbolInfo& info, const orn::Value& value);

// The Value a written value reads back as: numbers converted to the type's variant (I16 ... U64,
// F32, F64) with the conversion's error, STRING and WSTRING unchanged, BIT a U8 (a Bool as 0 or
// 1, anything else by value_to_u8). A Seq is not taken apart. Another type id: IOError
// "unable to write the value type".
orn::Result<orn::Value> encode_scalar(int32_t type_id, orn::Value value);

}  // namespace kessop
