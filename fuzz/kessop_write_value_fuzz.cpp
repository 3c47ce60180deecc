// What a peer asks the controller to write (var.set, var.set_bulk, an action's value) on its way
// to PLC bytes: encode_value and encode_scalar over any value and any symbol info, and the number
// parsing of text values. Encoding fails only with a clear error, never writes past the symbol,
// and what it writes reads back as the value write verification expects. Text is parsed as the
// number grammar says: integers checked against a plain reference parser, floats against the C
// library's correctly rounded strtod/strtof on every text the grammar accepts.
//
// Input: the symbol information of kessop_symbol_info.h from bytes 0 to 2, and byte 1 bit 2: the
// rest is a text value rather than MessagePack, bit 3: the symbol's size is byte 2; the rest is
// the value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz/kessop_decode_check.h"
#include "fuzz/kessop_symbol_info.h"
#include "orn-common/utf8.h"
#include "svc/kessop/src/ads_value.h"
#include "svc/kessop/src/convert.h"

namespace {

using kessop::SymbolInfo;
using kessop_fuzz::check;
using kessop_fuzz::is_text;
using orn::Value;

void leaves_of(const Value& v, std::vector<const Value*>& out) {
  if (!v.is(Value::Kind::Seq)) {
    out.push_back(&v);
    return;
  }
  for (const Value& e : v.items()) leaves_of(e, out);
}

// The text a STRING or WSTRING symbol receives for a value; Bytes as they are.
std::string text_of(const Value& v) {
  if (auto s = v.as_str()) return std::string(*s);
  if (auto b = v.as_bytes()) return std::string(b->begin(), b->end());
  return kessop::value_display(v);
}

size_t utf16_units(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xc0) != 0x80) n += c >= 0xf0 ? 2 : 1;
  }
  return n;
}

// Writes `value` to a symbol of `info`, checks the bytes and what they read back as.
void check_write(const SymbolInfo& info, const Value& value) {
  const int32_t t = info.type_id;
  auto scalar = kessop::encode_scalar(t, value);
  if (!scalar) {
    check(scalar.error().kind == orn::ErrorKind::InvalidData ||
          scalar.error().kind == orn::ErrorKind::IOError);
    check(!scalar.error().display().empty());
  }

  auto bytes = kessop::encode_value(info, value);
  std::vector<const Value*> leaves;
  leaves_of(value, leaves);
  const auto width = kessop::ads_type_width(t);
  if (!bytes) {
    const auto& e = bytes.error();
    check(!e.display().empty());
    if (!width) {
      check(e.kind == orn::ErrorKind::IOError && e.message == "unable to write the value type");
      return;
    }
    check(e.kind == orn::ErrorKind::InvalidData);
    // The size is checked element by element, so a later element may still fail on its own; a
    // value that writes whole to a symbol large enough needs more bytes than this one has.
    if (e.message ==
        "value does not fit the symbol: more than " + std::to_string(info.size) + " bytes") {
      SymbolInfo large = info;
      large.size = UINT32_MAX;
      auto whole = kessop::encode_value(large, value);
      check(!whole || whole->size() > info.size);
    }
    return;
  }
  check(bytes->size() <= info.size);
  if (!width) {
    check(leaves.empty());  // only an empty list writes nothing to any type
    return;
  }
  if (leaves.empty()) {
    check(bytes->empty());
    return;
  }

  // The bytes of each element, and the value each reads back as.
  std::vector<Value> expected;
  size_t total = 0;
  bool round_trips = true;
  std::optional<size_t> text_len;  // the common length of every text, if they share one
  for (size_t i = 0; i < leaves.size(); ++i) {
    const Value& leaf = *leaves[i];
    if (is_text(t)) {
      const std::string text = text_of(leaf);
      // Only a STRING takes bytes that are not UTF-8, as they are; they read back as no text.
      const bool utf8 = orn::is_utf8(text);
      check(utf8 || (t == kessop::ADST_STRING && leaf.as_bytes()));
      round_trips = round_trips && utf8;
      const size_t len = t == kessop::ADST_STRING ? text.size() : utf16_units(text);
      total += t == kessop::ADST_STRING ? len + 1 : 2 * len + 2;
      // A 0 character ends the text early on the way back.
      round_trips = round_trips && text.find('\0') == std::string::npos;
      if (i == 0) text_len = len;
      if (text_len != len) text_len.reset();
      expected.push_back(Value::string(text));
      continue;
    }
    total += *width;
    auto s = kessop::encode_scalar(t, leaf);
    if (t == kessop::ADST_BIT) {
      check((*bytes)[i] <= 1);
      // BIT takes the words "yes", "true" and their kin, which the conversion does not.
      expected.push_back(s ? *s : Value::u8((*bytes)[i]));
      if (s) check(*s == Value::u8((*bytes)[i]));
      continue;
    }
    // A number written is its conversion, which therefore succeeds.
    check(s.has_value());
    expected.push_back(*s);
  }
  check(bytes->size() == total);
  if (!round_trips) return;

  // One element where the symbol is not an array: the first value written.
  SymbolInfo single = info;
  single.array_count.reset();
  auto first = kessop::decode_value(*bytes, single);
  check(first.has_value() && *first == expected[0]);
  // Write verification of a plain number passes against a PLC that keeps what it was sent.
  if (leaves.size() == 1 && !is_text(t) && scalar) {
    const auto x = first->as_float();
    if (!x || !std::isnan(*x)) check(kessop::value_eq_coerced(*first, *scalar));
  }

  // An array: every element in order; texts only when they fill their declared length exactly.
  if (!info.array_count) return;
  if (is_text(t) && (!info.string_len || text_len != *info.string_len)) return;
  auto all = kessop::decode_value(*bytes, info);
  check(all.has_value() && all->is(Value::Kind::Seq) && all->items().size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) check(all->items()[i] == expected[i]);
}

// --- Text parsing

template <class T>
std::optional<T> reference_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128{1} << 65)) v = __int128{1} << 65;  // far beyond every target either way
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

template <class T>
void check_integer_text(std::string_view text, orn::Result<T> (*convert)(Value)) {
  auto got = convert(Value::string(text));
  auto want = reference_integer<T>(text);
  check(got.has_value() == want.has_value());
  if (got) {
    check(*got == *want);
    return;
  }
  check(got.error().kind == orn::ErrorKind::InvalidData);
  const std::string& m = *got.error().message;
  check(text.empty() == (m == "cannot parse integer from empty string"));
  check(m == "cannot parse integer from empty string" || m == "invalid digit found in string" ||
        m == "number too large to fit in target type" ||
        m == "number too small to fit in target type");
}

bool same_letters(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((s[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// [+-] (inf | infinity | nan | digits [. digits*] [exp] | . digits [exp]), exp = (e|E) [+-] digits
bool float_grammar(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view word = s.substr(i);
  if (same_letters(word, "inf") || same_letters(word, "infinity") || same_letters(word, "nan")) {
    return true;
  }
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

template <class T>
void check_float_text(std::string_view text, orn::Result<T> (*convert)(Value)) {
  auto got = convert(Value::string(text));
  if (!float_grammar(text)) {
    check(!got && got.error().kind == orn::ErrorKind::InvalidData &&
          got.error().message ==
              (text.empty() ? "cannot parse float from empty string" : "invalid float literal"));
    return;
  }
  check(got.has_value());
  const std::string z(text);  // strtod wants a terminated text
  char* end = nullptr;
  const T want =
      std::is_same_v<T, float> ? std::strtof(z.c_str(), &end) : std::strtod(z.c_str(), &end);
  check(end == z.c_str() + z.size());
  if (std::isnan(want)) {
    check(std::isnan(*got));
  } else {
    check(std::memcmp(&*got, &want, sizeof want) == 0);  // the same bits, the sign of 0 included
  }
}

void check_text(std::string_view text) {
  check_integer_text<uint8_t>(text, kessop::value_to_u8);
  check_integer_text<int8_t>(text, kessop::value_to_i8);
  check_integer_text<uint16_t>(text, kessop::value_to_u16);
  check_integer_text<int16_t>(text, kessop::value_to_i16);
  check_integer_text<uint32_t>(text, kessop::value_to_u32);
  check_integer_text<int32_t>(text, kessop::value_to_i32);
  check_integer_text<uint64_t>(text, kessop::value_to_u64);
  check_integer_text<int64_t>(text, kessop::value_to_i64);
  check_float_text<float>(text, kessop::value_to_f32);
  check_float_text<double>(text, kessop::value_to_f64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  SymbolInfo info = kessop_fuzz::symbol_info(data);
  if (data[1] & 8) info.size = data[2];
  const std::span<const uint8_t> rest(data + 3, size - 3);

  if (data[1] & 4) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    check_text(text);
    check_write(info, Value::string(text));
    return 0;
  }
  auto d = kessop::payload_decoder(rest);
  auto value = Value::read_msgpack(d);
  if (!value) return 0;
  check_write(info, *value);
  return 0;
}
