/*
 * Converts between the raw little-endian bytes of a symbol and typed values, steered by the
 * symbol's type id. Decoding cuts the data into elements, one for a plain symbol or equal chunks
 * for an array, and turns text that cannot be decoded and unknown types into unit instead of an
 * error. Encoding walks a value, flattening sequences, and appends each element to one buffer
 * whose total may not exceed the symbol's size. A separate path converts a value to the type's own
 * kind without producing bytes.
 */
#include "svc/kessop/src/ads_value.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "orn-common/utf8.h"
#include "svc/kessop/src/convert.h"

namespace kessop {
namespace {

using orn::Value;

orn::Error short_buffer() { return orn::Error::invalid_data("invalid buffer length"); }
orn::Error unwritable_type() { return {orn::ErrorKind::IOError, "unable to write the value type"}; }
orn::Error invalid_boolean() { return orn::Error::invalid_data("Invalid boolean value"); }

template <class T>
T read_le(const uint8_t* p) {
  T v;
  // Copied rather than cast, as the pointer may be unaligned for T.
  std::memcpy(&v, p, sizeof v);  // the controller runs on little-endian hosts only
  return v;
}

// Calls f with a reader of one element of the number type: a function of a pointer to at least
// the type's width in bytes. Unit for type ids without a number type.
template <class F>
auto with_number_reader(int32_t type_id, F&& f) {
  auto as = [&](auto tag, auto make) {
    using T = typename decltype(tag)::type;
    // The type is chosen once, outside f, so f can loop over many elements without switching
    // again. f is instantiated for each reader and must return the same type for all of them.
    return f([make](const uint8_t* p) { return make(read_le<T>(p)); });
  };
  switch (type_id) {
    case ADST_INT16:
      return as(std::type_identity<int16_t>{}, Value::i16);
    case ADST_INT32:
      return as(std::type_identity<int32_t>{}, Value::i32);
    case ADST_REAL32:
      return as(std::type_identity<float>{}, Value::f32);
    case ADST_REAL64:
      return as(std::type_identity<double>{}, Value::f64);
    case ADST_INT8:
      return as(std::type_identity<int8_t>{}, Value::i8);
    case ADST_UINT8:
    // A BIT is read as a whole byte and not reduced to 0 or 1: a stored 2 decodes as 2.
    case ADST_BIT:
      return as(std::type_identity<uint8_t>{}, Value::u8);
    case ADST_UINT16:
      return as(std::type_identity<uint16_t>{}, Value::u16);
    case ADST_UINT32:
      return as(std::type_identity<uint32_t>{}, Value::u32);
    case ADST_INT64:
      return as(std::type_identity<int64_t>{}, Value::i64);
    case ADST_UINT64:
      return as(std::type_identity<uint64_t>{}, Value::u64);
    default:
      return f([](const uint8_t*) { return Value::unit(); });
  }
}

Value decode_string(std::span<const uint8_t> data) {
  // Without a zero byte the whole span is the text. Empty data skips the search because its
  // pointer may be null.
  const void* zero = data.empty() ? nullptr : std::memchr(data.data(), 0, data.size());
  if (zero != nullptr) data = data.first(static_cast<const uint8_t*>(zero) - data.data());
  if (!orn::is_utf8(data)) return Value::unit();
  return Value::string(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Value decode_wstring(std::span<const uint8_t> data) {
  // Whole units up to the first 0x0000; a last odd byte is never a terminator.
  size_t taken = data.size();
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (data[i] == 0 && data[i + 1] == 0) {
      taken = i;
      break;
    }
  }
  // Odd only when no terminator was found in data of odd length. The bytes 41 00 00 end here as
  // unit, while 41 00 00 00 stop at index 2 and give "A".
  if (taken % 2 != 0) return Value::unit();
  std::string text;
  text.reserve(taken / 2);
  for (size_t i = 0; i < taken; i += 2) {
    const char32_t unit = read_le<uint16_t>(data.data() + i);
    if (unit >= 0xdc00 && unit <= 0xdfff) return Value::unit();  // a low surrogate alone
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // A high surrogate needs its partner before the terminator or the end of the data.
      if (i + 2 >= taken) return Value::unit();
      const char32_t low = read_le<uint16_t>(data.data() + i + 2);
      if (low < 0xdc00 || low > 0xdfff) return Value::unit();
      // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600. The
      // extra step below then skips the low half, which would otherwise be rejected as standing
      // alone.
      orn::append_utf8(text, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
      i += 2;
      continue;
    }
    orn::append_utf8(text, unit);
  }
  return Value::string(text);
}

orn::Result<Value> decode_element(int32_t type_id, std::span<const uint8_t> data) {
  // Text goes first because it uses the whole span; the width of 1 listed for it is not its
  // length.
  if (type_id == ADST_STRING) return decode_string(data);
  if (type_id == ADST_WSTRING) return decode_wstring(data);
  auto width = ads_type_width(type_id);
  if (!width) return Value::unit();
  // Keeps the reader within the data. Bytes beyond the width are ignored.
  if (data.size() < *width) return orn::fail(short_buffer());
  return with_number_reader(type_id, [&](auto read) { return read(data.data()); });
}

// The UTF-16LE units of valid UTF-8 text.
void append_utf16le(std::vector<uint8_t>& out, std::string_view s) {
  auto put = [&](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    uint32_t c = *p;
    // The lead byte tells how many bytes follow. They are read without a bounds check, which is
    // why the text must already be valid UTF-8.
    size_t extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
    // Drops the length marker from the lead byte. For e2 82 ac, extra is 2 and the mask 0x0f,
    // leaving 2; the loop makes that 0x82, then 0x20ac, written as ac 20.
    if (extra > 0) c &= 0x3fu >> extra;
    for (size_t k = 1; k <= extra; ++k) c = (c << 6) | (p[k] & 0x3f);
    p += extra + 1;
    if (c >= 0x10000) {
      // The reverse of the decoder's pairing: 0x1f600 becomes 0xf600, split into d83d and de00.
      c -= 0x10000;
      put(0xd800 + (c >> 10));
      put(0xdc00 + (c & 0x3ff));
    } else {
      put(c);
    }
  }
}

template <class T>
void append_le(std::vector<uint8_t>& out, T v) {
  uint8_t bytes[sizeof v];
  // Takes the host's byte order, as read_le does, so both depend on a little-endian host.
  std::memcpy(bytes, &v, sizeof v);
  out.insert(out.end(), bytes, bytes + sizeof v);
}

// A number element in its type's width, by its conversion.
template <class Conv>
orn::Result<void> put_number(std::vector<uint8_t>& out, Conv conv, const Value& v) {
  auto n = conv(v);
  // A failed conversion appends nothing. On success the conversion's result type sets how many
  // bytes are written.
  if (!n) return orn::fail(std::move(n).error());
  append_le(out, *n);
  return {};
}

// Accepts a bool, a few words in any ASCII case, or a number that converts to 0 or 1. Everything
// else, 2 included, gives the same boolean error, hiding the conversion's own one.
orn::Result<uint8_t> bit_of(const Value& v) {
  if (auto b = v.as_bool()) return static_cast<uint8_t>(*b);
  if (auto s = v.as_str()) {
    std::string lower(*s);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (lower == "0" || lower == "no" || lower == "false") return 0;
    if (lower == "1" || lower == "yes" || lower == "true") return 1;
    return orn::fail(invalid_boolean());
  }
  auto n = value_ref_to_written<uint64_t>(v);
  if (!n || *n > 1) return orn::fail(invalid_boolean());
  return static_cast<uint8_t>(*n);
}

// Appends one value's bytes; every element checks the symbol's size before the next one comes.
orn::Result<void> encode_into(const SymbolInfo& info, const Value& value,
                              std::vector<uint8_t>& out) {
  // Nested sequences are flattened into the same buffer, so the size check below sees the running
  // total: three INT16 items for a 4-byte symbol fail at the third, with 6 bytes. An empty
  // sequence writes nothing and succeeds whatever the type id.
  if (value.is(Value::Kind::Seq)) {
    for (const Value& item : value.items()) {
      if (auto r = encode_into(info, item, out); !r) return r;
    }
    return {};
  }
  orn::Result<void> r;
  switch (info.type_id) {
    case ADST_INT16:
      r = put_number(out, value_ref_to_written<int16_t>, value);
      break;
    case ADST_INT32:
      r = put_number(out, value_ref_to_written<int32_t>, value);
      break;
    case ADST_REAL32:
      r = put_number(out, value_ref_to_written<float>, value);
      break;
    case ADST_REAL64:
      r = put_number(out, value_ref_to_written<double>, value);
      break;
    case ADST_INT8:
      r = put_number(out, value_ref_to_written<int8_t>, value);
      break;
    case ADST_UINT8:
      r = put_number(out, value_ref_to_written<uint8_t>, value);
      break;
    case ADST_UINT16:
      r = put_number(out, value_ref_to_written<uint16_t>, value);
      break;
    case ADST_UINT32:
      r = put_number(out, value_ref_to_written<uint32_t>, value);
      break;
    case ADST_INT64:
      r = put_number(out, value_ref_to_written<int64_t>, value);
      break;
    case ADST_UINT64:
      r = put_number(out, value_ref_to_written<uint64_t>, value);
      break;
    case ADST_BIT:
      r = put_number(out, bit_of, value);
      break;
    case ADST_STRING:
    case ADST_WSTRING: {
      // Declared outside the branches because text may view it until the bytes are written.
      std::string shown;
      std::string_view text;
      const auto bytes = value.as_bytes();
      if (auto s = value.as_str()) {
        text = *s;
      } else if (bytes) {
        text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      } else {
        shown = value_display(value);
        text = shown;
      }
      // A STRING keeps bytes as they are, so bytes are written as sent; a WSTRING's units come
      // from text.
      const bool as_sent = bytes && info.type_id == ADST_STRING;
      // Also upholds what append_utf16le requires of its input.
      if (!as_sent && !orn::is_utf8(text)) {
        return orn::fail(orn::Error::invalid_data("text is not UTF-8"));
      }
      if (info.type_id == ADST_STRING) {
        out.insert(out.end(), text.begin(), text.end());
        // The terminator counts towards the symbol's size: "abc" needs 4 bytes as a STRING and 8
        // as a WSTRING.
        out.push_back(0);
      } else {
        append_utf16le(out, text);
        out.push_back(0);
        out.push_back(0);
      }
      break;
    }
    default:
      return orn::fail(unwritable_type());
  }
  if (!r) return r;
  // Only an upper bound: a value shorter than the symbol passes and is not padded.
  if (out.size() > info.size) {
    return orn::fail(orn::Error::invalid_data("value does not fit the symbol: more than " +
                                              std::to_string(info.size) + " bytes"));
  }
  return {};
}

}  // namespace

// For the string types this is the width of a byte, not of an element; decode_value works out the
// latter from the declared length. No value means the type id is not supported.
std::optional<uint32_t> ads_type_width(int32_t type_id) {
  switch (type_id) {
    case ADST_INT8:
    case ADST_UINT8:
    case ADST_STRING:
    case ADST_WSTRING:
    case ADST_BIT:
      return 1;
    case ADST_INT16:
    case ADST_UINT16:
      return 2;
    case ADST_INT32:
    case ADST_UINT32:
    case ADST_REAL32:
      return 4;
    case ADST_REAL64:
    case ADST_INT64:
    case ADST_UINT64:
      return 8;
    default:
      return std::nullopt;
  }
}

orn::Result<Value> decode_value(std::span<const uint8_t> data, const SymbolInfo& info) {
  // Only the presence of the count matters here; the number of elements follows from the size of
  // the data.
  if (!info.array_count) return decode_element(info.type_id, data);
  const auto width = ads_type_width(info.type_id);
  if (!width) return Value::unit();
  uint64_t chunk = *width;
  const bool text = info.type_id == ADST_STRING || info.type_id == ADST_WSTRING;
  if (text) {
    if (!info.string_len) {
      return orn::fail(orn::Error::invalid_data("string array without a string length"));
    }
    // 64-bit, so that no declared length wraps the chunk size to zero.
    const uint64_t n = *info.string_len;
    // Adds room for the terminator: a length of 80 gives chunks of 81 bytes for STRING and 162 for
    // WSTRING.
    chunk = info.type_id == ADST_STRING ? n + 1 : 2 * n + 2;
  } else if (data.size() % chunk != 0) {
    return orn::fail(short_buffer());  // the last element would be short
  }
  if (!text) {
    // One loop per number type, so that an element is a load and a store.
    return with_number_reader(info.type_id, [&](auto read) {
      const uint8_t* p = data.data();
      // The remainder check above guarantees whole elements, so each read stays inside the data.
      // Empty data gives an empty sequence.
      return Value::seq_generate(data.size() / chunk,
                                 [&](size_t i) noexcept { return read(p + i * chunk); });
    });
  }
  std::vector<Value> items;
  items.reserve(data.size() / chunk + 1);
  for (size_t pos = 0; pos < data.size(); pos += static_cast<size_t>(chunk)) {
    // The last text chunk may be short: 200 bytes in chunks of 81 are cut into 81, 81 and 38.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, data.size() - pos));
    // Dereferenced unchecked because the two string branches never return an error; an undecodable
    // element becomes unit and the rest still decode.
    items.push_back(*decode_element(info.type_id, data.subspan(pos, len)));
  }
  return Value::seq(std::move(items));
}

orn::Result<std::vector<uint8_t>> encode_value(const SymbolInfo& info, const Value& value) {
  std::vector<uint8_t> out;
  // On failure the partly filled buffer is dropped, so callers never see some of the elements.
  if (auto r = encode_into(info, value, out); !r) return orn::fail(std::move(r).error());
  return out;
}

// Yields a value of the kind decoding would give for the number types, not bytes. Text types hand
// the value back unchanged, whatever its kind, and unknown type ids fail.
orn::Result<Value> encode_scalar(int32_t type_id, Value value) {
  auto wrap = [](auto r, auto make) -> orn::Result<Value> {
    if (!r) return orn::fail(std::move(r).error());
    return make(*r);
  };
  switch (type_id) {
    case ADST_INT16:
      return wrap(value_to_i16(std::move(value)), Value::i16);
    case ADST_INT32:
      return wrap(value_to_i32(std::move(value)), Value::i32);
    case ADST_REAL32:
      return wrap(value_to_f32(std::move(value)), Value::f32);
    case ADST_REAL64:
      return wrap(value_to_f64(std::move(value)), Value::f64);
    case ADST_INT8:
      return wrap(value_to_i8(std::move(value)), Value::i8);
    case ADST_UINT8:
      return wrap(value_to_u8(std::move(value)), Value::u8);
    case ADST_UINT16:
      return wrap(value_to_u16(std::move(value)), Value::u16);
    case ADST_UINT32:
      return wrap(value_to_u32(std::move(value)), Value::u32);
    case ADST_INT64:
      return wrap(value_to_i64(std::move(value)), Value::i64);
    case ADST_UINT64:
      return wrap(value_to_u64(std::move(value)), Value::u64);
    case ADST_STRING:
    case ADST_WSTRING:
      return value;
    case ADST_BIT:
      // Only a bool is mapped here; other values take the same conversion as UINT8 and do not pass
      // through bit_of.
      if (auto b = value.as_bool()) return Value::u8(*b ? 1 : 0);
      return wrap(value_to_u8(std::move(value)), Value::u8);
    default:
      return orn::fail(unwritable_type());
  }
}

}  // namespace kessop
