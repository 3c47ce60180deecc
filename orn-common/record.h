// Typed records: declared once as a field table, read from a `Value` or straight from
// MessagePack, written as MessagePack or into a `Value`.
//
// Declaring a record:
//
//   struct LocalStateEvent {
//     int16_t status = 0;
//     Value value;
//     std::optional<uint64_t> act;
//     IEID ieid;
//     double t = 0;
//
//     static constexpr auto describe() {
//       using R = LocalStateEvent;
//       return rec::record<R>("LocalStateEvent",                      // name for the texts
//                             rec::field<&R::status>("status"),        // required
//                             rec::field<&R::value>("value"),
//                             rec::field<&R::act>("act").omit_if_absent(),  // optional member
//                             rec::field<&R::ieid>("ieid"),
//                             rec::field<&R::t>("t"))
//           .refusing_unknown();
//     }
//   };
//
// Field order is the array form's order and the position a number key selects. Presence:
// - required (the default for members that are not std::optional): missing is an error;
// - optional (the default for std::optional members): absent when a map lacks its key, but its
//   place must be there (nil allowed) in the array form;
// - `.or_default()`: missing in either form keeps the member's initial value, so the default is
//   written once, as the member initializer.
// `.alias("i")` adds a second key; `.omit_if_absent()` leaves an absent optional out when writing
// (otherwise it is written as nil). Unknown keys are skipped unless `.refusing_unknown()`;
// `.tuple_struct()` makes a record that only has the array form ("tuple struct IEID").
//
// A member's type picks its codec: bool, integers, double, std::string, std::string_view (views
// into MessagePack input only), Value, std::optional, std::vector, maps from std::string (and
// hash maps from OID, the keys parsed from their text), nested records, enumerations with
// `describe_enum`, OID and ItemKind (from text), Time, Duration (float seconds), ValueOrList (Value
// family only); rec::ParsedTextCodec serves other types read from a text. Another codec can be
// named per field: `rec::field<&R::queue_size, rec::Usize>("queue")`. A codec is a struct with
// `using Type`, `from_value`, `from_msgpack`, `write` (into a Buffer or an Appender), `to_value`
// and `is_absent` (see BoolCodec).
//
// Reading and writing:
//   from_value<T>(Value)           the Value family, consuming the input; ValueDeError texts
//   from_value_ref<T>(const Value&) the same over an input that is kept and may be read again
//                                  (the repeated-attempt rules: Char is no text, U16/U32 keys
//                                  are refused, surplus array elements are an error)
//   to_value(const T&)             a Value: records become maps keyed by field name
//   decode_msgpack<T>(Decoder&, MsgpackRules)  straight from MessagePack, lower-case texts
//   write_msgpack(Buffer&, const T&)           map form, full keys, declaration order (also into
//                                              an Appender, within a larger item)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/oid.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "orn-common/value_de.h"

namespace orn {

// How a MessagePack record reader answers items that the reader families of the system treat
// differently. Every flag off is the rule of the item state records and their RPC payloads.
struct MsgpackRules {
  // A map key given as a bin item is matched by its bytes (off: the wrong-marker error).
  bool bin_keys = false;
  // An array or map key fails as an invalid type, "sequence" or "map" expecting "field
  // identifier", after taking a level (off: the wrong-marker error).
  bool container_keys_invalid_type = false;
  // An extension key likewise fails as "newtype struct" (off: the wrong-marker error).
  bool ext_keys_invalid_type = false;
  // A str, bin, array, map or extension item where a number or a boolean is expected fails with
  // the wrong-marker error (off: an invalid type naming what was found).
  bool scalar_wrong_marker = false;
  // A bin item where a record or a sequence is expected is read as an array of its bytes, each
  // an unsigned integer (off: an invalid type, "byte array").
  bool bin_as_sequence = false;
  // An unsigned key written as uint 16 or uint 32 fails as an invalid type expecting "field
  // identifier" (off: it is a field position like any unsigned key). The rule of an item that was
  // buffered and is read again by a later attempt, as the Value family's kept input has it.
  bool u16_u32_keys_invalid_type = false;
};

inline constexpr MsgpackRules kRecordRules{};

namespace rec {

enum class Presence : uint8_t { Required, Optional, Default };

// A sequence reserves room for at most this much of its elements before they arrive.
inline constexpr size_t kMaxReserveBytes = size_t{1} << 20;

template <class T>
constexpr size_t reserve_count(uint64_t declared) {
  constexpr size_t cap = std::max<size_t>(1, kMaxReserveBytes / sizeof(T));
  return static_cast<size_t>(std::min<uint64_t>(declared, cap));
}
// The same for elements still to be read from MessagePack input: every element takes at least
// one byte, so a count beyond the input left is not believed either.
template <class T>
constexpr size_t reserve_count(uint64_t declared, size_t input_left) {
  return reserve_count<T>(std::min<uint64_t>(declared, input_left));
}

using VStatus = tl::expected<void, ValueDeError>;
using MStatus = msgpack::DecodeResult<void>;

// State of one MessagePack record read.
struct MCtx {
  const MsgpackRules* rules = &kRecordRules;
  bool bin_byte = false;  // the item is a byte of a bin item read as an array
};

// The input of the Value family: `Value` when it may be consumed, `const Value` when it is read
// again by a later attempt.
template <class V>
inline constexpr bool kKeep = std::is_const_v<V>;

template <class T>
struct Codec;  // specialised below per type

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class P>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Owner = C;
  using Type = M;
};

template <auto M, class C = Codec<typename MemberOf<decltype(M)>::Type>>
struct Field {
  using Owner = typename MemberOf<decltype(M)>::Owner;
  using Type = typename MemberOf<decltype(M)>::Type;
  using CodecT = C;
  static constexpr auto member = M;
  static_assert(std::is_same_v<typename C::Type, Type>, "the codec does not fit the member");

  std::string_view name;
  std::string_view alias_name{};
  Presence presence = IsOptional<Type>::value ? Presence::Optional : Presence::Required;
  bool omit_absent = false;

  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    f.alias_name = a;
    return f;
  }
  constexpr Field or_default() const {
    Field f = *this;
    f.presence = Presence::Default;
    return f;
  }
  constexpr Field required() const {
    Field f = *this;
    f.presence = Presence::Required;
    return f;
  }
  constexpr Field omit_if_absent() const {
    static_assert(IsOptional<Type>::value, "only an optional member can be absent");
    Field f = *this;
    f.omit_absent = true;
    return f;
  }
};

template <auto M, class C = Codec<typename MemberOf<decltype(M)>::Type>>
constexpr Field<M, C> field(std::string_view name) {
  return Field<M, C>{name};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  bool refuse_unknown = false;
  bool tuple = false;

  constexpr RecordDesc refusing_unknown() const {
    RecordDesc d = *this;
    d.refuse_unknown = true;
    return d;
  }
  constexpr RecordDesc tuple_struct() const {
    RecordDesc d = *this;
    d.tuple = true;
    return d;
  }
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::Owner, T> && ...), "a field of another record");
  static_assert(sizeof...(F) <= 64, "at most 64 fields");
  return RecordDesc<T, F...>{name, std::tuple<F...>(fields...)};
}

// A key of a record: a field's name or alias and the field's position.
struct KeyEntry {
  std::string_view text;
  uint32_t field = 0;
};

// What the out-of-line parts of the readers need to know of a record.
struct RecordInfo {
  std::string_view name;
  bool tuple = false;
  bool refuse_unknown = false;
  std::span<const std::string_view> names;  // field names, in field order
  std::span<const KeyEntry> keys;           // names, then aliases
  std::span<const Presence> presence;
};

template <class T>
concept Described = requires {
  T::describe();
};

template <class T>
struct Rec {
  static constexpr auto desc = T::describe();
  using Fields = std::remove_cvref_t<decltype(desc.fields)>;
  static constexpr size_t N = std::tuple_size_v<Fields>;
  template <size_t I>
  using FieldAt = std::tuple_element_t<I, Fields>;
  using Seq = std::make_index_sequence<N>;

  static constexpr std::array<std::string_view, N> names =
      []<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, N>{std::get<I>(desc.fields).name...};
  }
  (Seq{});
  static constexpr std::array<Presence, N> presence = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Presence, N>{std::get<I>(desc.fields).presence...};
  }
  (Seq{});
  static constexpr size_t alias_count = [] {
    size_t n = 0;
    std::apply([&](const auto&... f) { ((n += f.alias_name.empty() ? 0 : 1), ...); }, desc.fields);
    return n;
  }();
  static constexpr std::array<KeyEntry, N + alias_count> keys = [] {
    std::array<KeyEntry, N + alias_count> k{};
    size_t at = 0;
    for (uint32_t i = 0; i < N; ++i) k[at++] = {names[i], i};
    uint32_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((f.alias_name.empty() ? void() : void(k[at++] = {f.alias_name, i}), ++i), ...);
        },
        desc.fields);
    return k;
  }();
  static constexpr uint64_t required_mask = [] {
    uint64_t m = 0;
    for (size_t i = 0; i < N; ++i) {
      if (presence[i] == Presence::Required) m |= uint64_t{1} << i;
    }
    return m;
  }();
  static constexpr RecordInfo info{desc.name, desc.tuple, desc.refuse_unknown,
                                   names,     keys,       presence};
};

// The field matching a key's text, or -1.
inline int match_key(const RecordInfo& info, const char* p, size_t n) {
  for (const KeyEntry& k : info.keys) {
    if (k.text.size() == n && std::memcmp(k.text.data(), p, n) == 0)
      return static_cast<int>(k.field);
  }
  return -1;
}
inline int match_key(const RecordInfo& info, std::span<const uint8_t> b) {
  return match_key(info, reinterpret_cast<const char*>(b.data()), b.size());
}

// ------------------------------------------------------------------------------------------
// Out-of-line helpers, shared by every record (record.cpp).
namespace detail {

// --- Value family
Unexpected describe(const Value& v, bool keep);
[[gnu::cold]] tl::unexpected<ValueDeError> type_error(const Value& v, bool keep,
                                                      std::string_view expected);
// The field a key selects, -1 for an entry to skip, or the key's error.
ValueDeResult<int> value_key(const Value& key, const RecordInfo& info, bool keep);
// The error after a map without some required field.
[[gnu::cold]] tl::unexpected<ValueDeError> missing_field(const RecordInfo& info, uint64_t seen);
// The error of an array form that ends before element `n`, or nothing when every field from
// there on has a default.
std::optional<ValueDeError> short_array(const RecordInfo& info, size_t n);
[[gnu::cold]] tl::unexpected<ValueDeError> long_sequence(size_t n, size_t fields);
[[gnu::cold]] tl::unexpected<ValueDeError> not_a_record(const Value& v, bool keep,
                                                        const RecordInfo& info);
// The text a text field takes: a String, a Char (one character, into `buf`; refused when kept),
// Bytes that are UTF-8.
ValueDeResult<std::string_view> text_of(const Value& v, bool keep, char (&buf)[4],
                                        std::string_view expected);
ValueDeResult<double> f64_of(const Value& v, bool keep);
ValueDeResult<size_t> variant_of(const Value& v, bool keep,
                                 std::span<const std::string_view> names);

// --- MessagePack family
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_fail(const ValueDeError& e);
// The error for an item that a field cannot take: reads what is needed to describe it.
// `scalar`: the field is a number or a boolean (see MsgpackRules::scalar_wrong_marker).
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_type_error(msgpack::Decoder& d,
                                                                 msgpack::Marker m,
                                                                 std::string_view expected,
                                                                 MCtx ctx, bool scalar);
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_not_a_record(msgpack::Decoder& d,
                                                                   msgpack::Marker m,
                                                                   const RecordInfo& info,
                                                                   MCtx ctx);
// A key other than a fixstr that names a field: the field, -1 to skip the entry, or the error.
msgpack::DecodeResult<int> mp_key(msgpack::Decoder& d, msgpack::Marker m, const RecordInfo& info,
                                  const MsgpackRules& rules);
// A str key that names no field: -1 (skip) or the unknown-field error.
msgpack::DecodeResult<int> mp_unknown_name(std::span<const uint8_t> key, const RecordInfo& info);
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_duplicate(const RecordInfo& info, int field);
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_missing(const RecordInfo& info,
                                                              uint64_t seen);
msgpack::DecodeResult<std::string_view> mp_text(msgpack::Decoder& d, msgpack::Marker m, MCtx ctx,
                                                std::string_view expected);
msgpack::DecodeResult<double> mp_f64(msgpack::Decoder& d, msgpack::Marker m, MCtx ctx);
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_int_range(msgpack::Integer v,
                                                                std::string_view expected);
msgpack::DecodeResult<size_t> mp_variant(msgpack::Decoder& d, msgpack::Marker m, MCtx ctx,
                                         std::span<const std::string_view> names);

// A byte of a bin item read as an array, as the MessagePack item of that integer.
struct ByteItem {
  uint8_t buf[2];
  size_t size;
  explicit ByteItem(uint8_t b) : buf{b < 0x80 ? b : uint8_t{0xcc}, b}, size(b < 0x80 ? 1 : 2) {}
  std::span<const uint8_t> bytes() const { return {buf, size}; }
};

// Gives back a level of the nesting budget when the item is left, also on failure.
struct Level {
  msgpack::Decoder& d;
  ~Level() { d.leave(); }
};

// A text that does not parse: Custom with the text of the parse error.
[[gnu::cold]] tl::unexpected<ValueDeError> parse_failure(std::string text);
[[gnu::cold]] tl::unexpected<msgpack::DecodeError> mp_parse_failure(std::string text);

// --- Shared codecs of types defined elsewhere
VStatus time_from_value(const Value& v, bool keep, Time& out);
MStatus time_from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Time& out, MCtx ctx);
VStatus seconds_from(ValueDeResult<double> secs, Duration& out);
MStatus seconds_from(msgpack::DecodeResult<double> secs, Duration& out);

template <class V>
V& entry_value(const MapEntry& e) {
  // The entries of a map that the decoder owns: its values may be moved out (keys may not).
  if constexpr (kKeep<V>) {
    return e.value;
  } else {
    return const_cast<Value&>(e.value);
  }
}

template <class V>
auto items_of(V& v) {
  if constexpr (kKeep<V>) {
    return v.items();
  } else {
    return v.items_mut();
  }
}

template <class V>
V* inner_of(V& v) {
  if constexpr (kKeep<V>) {
    return v.inner();
  } else {
    return v.inner_mut();
  }
}

}  // namespace detail

// The field a key's name selects in a record's map form, as the MessagePack reader matches it:
// its position, or -1 when the record skips names it does not know. A record that refuses them
// fails with the unknown field error: a bin name (`bin`) shown with invalid UTF-8 replaced by
// U+FFFD, a str name that is not UTF-8 with its UTF-8 error.
msgpack::DecodeResult<int> match_field_name(const RecordInfo& info, std::span<const uint8_t> name,
                                            bool bin);
template <class T>
msgpack::DecodeResult<int> field_id(std::span<const uint8_t> name, bool bin) {
  return match_field_name(Rec<T>::info, name, bin);
}

// ------------------------------------------------------------------------------------------
// Codecs of plain types.

struct BoolCodec {
  using Type = bool;
  template <class V>
  static VStatus from_value(V& v, bool& out) {
    if (auto b = v.as_bool()) {
      out = *b;
      return {};
    }
    return detail::type_error(v, kKeep<V>, "a boolean");
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, bool& out, MCtx ctx) {
    if (m.family() == msgpack::Family::Bool) {
      out = m.byte == 0xc3;
      return {};
    }
    return detail::mp_type_error(d, m, "a boolean", ctx, true);
  }
  template <class Out>
  static void write(Out& b, bool v) {
    msgpack::write_bool(b, v);
  }
  static Value to_value(bool v) { return Value::boolean(v); }
  static bool is_absent(bool) { return false; }
};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  if constexpr (std::is_same_v<I, int16_t>) return "i16";
  if constexpr (std::is_same_v<I, int32_t>) return "i32";
  if constexpr (std::is_same_v<I, int64_t>) return "i64";
}

template <class I>
concept StdInteger = std::is_same_v<I, uint8_t> || std::is_same_v<I, uint16_t> ||
    std::is_same_v<I, uint32_t> || std::is_same_v<I, uint64_t> || std::is_same_v<I, int8_t> ||
    std::is_same_v<I, int16_t> || std::is_same_v<I, int32_t> || std::is_same_v<I, int64_t>;

// Any integer of the input whose number lies in the target's range, whatever its width or
// signedness. `Usize`: a size, which the texts name "usize".
template <class I, bool Usize = false>
struct IntCodec {
  using Type = I;
  static constexpr std::string_view expected = Usize ? std::string_view("usize") : int_name<I>();
  static constexpr auto kMin = std::numeric_limits<I>::min();
  static constexpr auto kMax = std::numeric_limits<I>::max();

  static bool fits(msgpack::Integer v, I& out) {
    if (v.negative()) {
      if constexpr (std::is_signed_v<I>) {
        const auto s = static_cast<int64_t>(v.bits);
        if (s >= kMin) {
          out = static_cast<I>(s);
          return true;
        }
      }
      return false;
    }
    if (v.bits > static_cast<uint64_t>(kMax)) return false;
    out = static_cast<I>(v.bits);
    return true;
  }

  template <class V>
  static VStatus from_value(V& v, I& out) {
    if (auto u = v.as_unsigned()) {
      if (fits({*u, false}, out)) return {};
      return tl::unexpected(ValueDeError::invalid_value(Unexpected::unsigned_int(*u), expected));
    }
    if (auto s = v.as_signed()) {
      if (fits({static_cast<uint64_t>(*s), true}, out)) return {};
      return tl::unexpected(ValueDeError::invalid_value(Unexpected::signed_int(*s), expected));
    }
    return detail::type_error(v, kKeep<V>, expected);
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, I& out, MCtx ctx) {
    const auto f = m.family();
    if (f == msgpack::Family::Uint || f == msgpack::Family::Int) [[likely]] {
      auto v = d.read_integer(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      if (fits(*v, out)) return {};
      return detail::mp_int_range(*v, expected);
    }
    return detail::mp_type_error(d, m, expected, ctx, true);
  }
  template <class Out>
  static void write(Out& b, I v) {
    if constexpr (std::is_signed_v<I>) {
      msgpack::write_int(b, v);
    } else {
      msgpack::write_uint(b, v);
    }
  }
  static Value to_value(I v) {
    if constexpr (std::is_same_v<I, uint8_t>) return Value::u8(v);
    if constexpr (std::is_same_v<I, uint16_t>) return Value::u16(v);
    if constexpr (std::is_same_v<I, uint32_t>) return Value::u32(v);
    if constexpr (std::is_same_v<I, uint64_t>) return Value::u64(v);
    if constexpr (std::is_same_v<I, int8_t>) return Value::i8(v);
    if constexpr (std::is_same_v<I, int16_t>) return Value::i16(v);
    if constexpr (std::is_same_v<I, int32_t>) return Value::i32(v);
    if constexpr (std::is_same_v<I, int64_t>) return Value::i64(v);
  }
  static bool is_absent(I) { return false; }
};

using Usize = IntCodec<uint64_t, true>;

// Every number; integers are converted to the nearest float.
struct F64Codec {
  using Type = double;
  template <class V>
  static VStatus from_value(V& v, double& out) {
    auto x = detail::f64_of(v, kKeep<V>);
    if (!x) return tl::unexpected(std::move(x.error()));
    out = *x;
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, double& out, MCtx ctx) {
    if (m.byte == 0xcb) [[likely]] {
      auto x = d.read_f64(m);
      if (!x) return msgpack::decode_fail(std::move(x.error()));
      out = *x;
      return {};
    }
    auto x = detail::mp_f64(d, m, ctx);
    if (!x) return msgpack::decode_fail(std::move(x.error()));
    out = *x;
    return {};
  }
  template <class Out>
  static void write(Out& b, double v) {
    msgpack::write_f64(b, v);
  }
  static Value to_value(double v) { return Value::f64(v); }
  static bool is_absent(double) { return false; }
};

struct StringCodec {
  using Type = std::string;
  template <class V>
  static VStatus from_value(V& v, std::string& out) {
    char buf[4];
    auto s = detail::text_of(v, kKeep<V>, buf, "a string");
    if (!s) return tl::unexpected(std::move(s.error()));
    out.assign(*s);
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, std::string& out, MCtx ctx) {
    auto s = detail::mp_text(d, m, ctx, "a string");
    if (!s) return msgpack::decode_fail(std::move(s.error()));
    out.assign(*s);
    return {};
  }
  template <class Out>
  static void write(Out& b, const std::string& v) {
    msgpack::write_str(b, v);
  }
  static Value to_value(const std::string& v) { return Value::string(v); }
  static bool is_absent(const std::string&) { return false; }
};

// A view into the MessagePack input, which must outlive the record.
struct StringViewCodec {
  using Type = std::string_view;
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, std::string_view& out,
                              MCtx ctx) {
    auto s = detail::mp_text(d, m, ctx, "a borrowed string");
    if (!s) return msgpack::decode_fail(std::move(s.error()));
    out = *s;
    return {};
  }
  template <class Out>
  static void write(Out& b, std::string_view v) {
    msgpack::write_str(b, v);
  }
  static Value to_value(std::string_view v) { return Value::string(v); }
  static bool is_absent(std::string_view) { return false; }
};

// Any item, unchanged (from MessagePack by the value reader, sharing the document's budget).
struct ValueCodec {
  using Type = Value;
  template <class V>
  static VStatus from_value(V& v, Value& out) {
    if constexpr (kKeep<V>) {
      out = v;
    } else {
      out = std::move(v);
    }
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Value& out, MCtx) {
    // The commonest scalars are made here: for them, setting up the value reader costs more than
    // the reading (a list of values reads each element on its own).
    const uint8_t b = m.byte;
    if (b <= 0x7f) {
      out = Value::u8(b);
      return {};
    }
    if (b >= 0xe0) {
      out = Value::i8(static_cast<int8_t>(b));
      return {};
    }
    switch (b) {
      case 0xc0:
        out = Value::unit();
        return {};
      case 0xc2:
      case 0xc3:
        out = Value::boolean(b == 0xc3);
        return {};
      case 0xcb: {
        auto x = d.read_f64(m);
        if (!x) return msgpack::decode_fail(std::move(x.error()));
        out = Value::f64(*x);
        return {};
      }
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        // The variant the marker names, as the value reader makes it.
        auto x = d.read_integer(m);
        if (!x) return msgpack::decode_fail(std::move(x.error()));
        switch (b) {
          case 0xcc:
            out = Value::u8(static_cast<uint8_t>(x->bits));
            break;
          case 0xcd:
            out = Value::u16(static_cast<uint16_t>(x->bits));
            break;
          case 0xce:
            out = Value::u32(static_cast<uint32_t>(x->bits));
            break;
          case 0xcf:
            out = Value::u64(x->bits);
            break;
          case 0xd0:
            out = Value::i8(static_cast<int8_t>(x->bits));
            break;
          case 0xd1:
            out = Value::i16(static_cast<int16_t>(x->bits));
            break;
          case 0xd2:
            out = Value::i32(static_cast<int32_t>(x->bits));
            break;
          default:
            out = Value::i64(static_cast<int64_t>(x->bits));
            break;
        }
        return {};
      }
      default:
        break;
    }
    auto v = Value::read_msgpack(d, m);
    if (!v) return msgpack::decode_fail(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  template <class Out>
  static void write(Out& b, const Value& v) {
    v.write_msgpack(b);
  }
  static Value to_value(const Value& v) { return v; }
  static bool is_absent(const Value&) { return false; }
};

// Nil (a Unit, an empty Option) is absent; an Option's content or any other item is the value.
template <class C>
struct OptCodec {
  using Type = std::optional<typename C::Type>;
  template <class V>
  static VStatus from_value(V& v, Type& out) {
    if (v.is_unit() || v.is_none()) {
      out.reset();
      return {};
    }
    V* inner = v.is(Value::Kind::Option) ? detail::inner_of(v) : &v;
    out.emplace();
    return C::from_value(*inner, *out);
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Type& out, MCtx ctx) {
    if (m.byte == 0xc0) {
      out.reset();
      return {};
    }
    if (ctx.bin_byte) return detail::mp_type_error(d, m, "option", ctx, false);
    out.emplace();
    return C::from_msgpack(d, m, *out, ctx);
  }
  template <class Out>
  static void write(Out& b, const Type& v) {
    if (v) {
      C::write(b, *v);
    } else {
      msgpack::write_nil(b);
    }
  }
  static Value to_value(const Type& v) { return v ? Value::some(C::to_value(*v)) : Value::none(); }
  static bool is_absent(const Type& v) { return !v.has_value(); }
};

// `MaxReserve`: a reader's own cap on the elements reserved ahead, below the one of
// reserve_count (0: that one alone).
template <class C, size_t MaxReserve = 0>
struct SeqCodec {
  using Item = typename C::Type;
  using Type = std::vector<Item>;
  static size_t reserve_for(uint64_t declared, size_t input_left) {
    const size_t n = reserve_count<Item>(declared, input_left);
    return MaxReserve == 0 ? n : std::min(n, MaxReserve);
  }
  template <class V>
  static VStatus from_value(V& v, Type& out) {
    if (!v.is(Value::Kind::Seq)) return detail::type_error(v, kKeep<V>, "a sequence");
    auto items = detail::items_of(v);
    out.clear();
    out.reserve(reserve_count<Item>(items.size()));
    for (auto& item : items) {
      out.emplace_back();
      if (auto r = C::from_value(item, out.back()); !r) return r;
    }
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Type& out, MCtx ctx) {
    out.clear();
    if (m.family() == msgpack::Family::Array) {
      auto n = d.read_array_len(m);
      if (!n) return msgpack::decode_fail(std::move(n.error()));
      if (auto e = d.enter(); !e) return e;
      detail::Level level{d};
      out.reserve(reserve_for(*n, d.remaining_size()));
      for (uint32_t i = 0; i < *n; ++i) {
        auto em = d.next_marker();
        if (!em) return msgpack::detail::fail_marker_eof();
        out.emplace_back();
        if (auto r = C::from_msgpack(d, *em, out.back(), ctx); !r) return r;
      }
      return {};
    }
    if (m.family() == msgpack::Family::Bin && ctx.rules->bin_as_sequence) {
      auto bytes = d.read_bin(m);
      if (!bytes) return msgpack::decode_fail(std::move(bytes.error()));
      out.reserve(reserve_count<Item>(bytes->size()));
      MCtx byte_ctx = ctx;
      byte_ctx.bin_byte = true;
      for (uint8_t b : *bytes) {
        detail::ByteItem item(b);
        msgpack::Decoder sub(item.bytes(), d.depth_budget(), d.body_eof());
        out.emplace_back();
        if (auto r = C::from_msgpack(sub, *sub.next_marker(), out.back(), byte_ctx); !r) return r;
      }
      return {};
    }
    return detail::mp_type_error(d, m, "a sequence", ctx, false);
  }
  template <class Out>
  static void write(Out& b, const Type& v) {
    msgpack::write_array_header(b, v.size());
    for (const auto& item : v) C::write(b, item);
  }
  static Value to_value(const Type& v) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(C::to_value(item));
    return Value::seq(std::move(items));
  }
  static bool is_absent(const Type&) { return false; }
};

// Values parsed from their text (ParsedTextCodec, keys of TextMapCodec): `Traits` gives `Type`,
// `parse(text)` -> Result<Type> and `text(value)`. A text that does not parse fails with the parse
// error's display ("Invalid data: Invalid OID format: room1"), or with
// `Traits::failure_text(error)` when the traits give one.
template <class Traits>
std::string parse_failure_text(const Error& e) {
  if constexpr (requires { Traits::failure_text(e); }) {
    return Traits::failure_text(e);
  } else {
    return e.display();
  }
}

// A map key kept as its text.
struct PlainKeyText {
  using Type = std::string;
  static Result<std::string> parse(std::string_view s) { return std::string(s); }
  static std::string_view text(const std::string& s) { return s; }
};

// A map from text to C's type (std::map or std::unordered_map); a later key replaces an earlier
// equal one. `K` turns the key's text into the map's key type (parse, text, as for
// ParsedTextCodec); a key that does not parse fails like a parsed text field, before the entry's
// value is read.
template <class M, class C, class K = PlainKeyText>
struct TextMapCodec {
  using Type = M;
  using Item = typename C::Type;
  template <class V>
  static VStatus from_value(V& v, M& out) {
    if (!v.is(Value::Kind::Map)) return detail::type_error(v, kKeep<V>, "a map");
    out.clear();
    if constexpr (requires { out.reserve(size_t{}); }) {
      out.reserve(reserve_count<typename M::value_type>(v.entries().size()));
    }
    for (const MapEntry& e : v.entries()) {
      char buf[4];
      auto text = detail::text_of(e.key, kKeep<V>, buf, "a string");
      if (!text) return tl::unexpected(std::move(text.error()));
      auto key = K::parse(*text);
      if (!key) return detail::parse_failure(parse_failure_text<K>(key.error()));
      Item item{};
      if (auto r = C::from_value(detail::entry_value<V>(e), item); !r) return r;
      out.insert_or_assign(std::move(*key), std::move(item));
    }
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, M& out, MCtx ctx) {
    if (m.family() != msgpack::Family::Map) return detail::mp_type_error(d, m, "a map", ctx, false);
    auto n = d.read_map_len(m);
    if (!n) return msgpack::decode_fail(std::move(n.error()));
    if (auto e = d.enter(); !e) return e;
    detail::Level level{d};
    out.clear();
    if constexpr (requires { out.reserve(size_t{}); }) {
      out.reserve(reserve_count<typename M::value_type>(*n, d.remaining_size()));
    }
    for (uint32_t i = 0; i < *n; ++i) {
      auto km = d.next_marker();
      if (!km) return msgpack::detail::fail_marker_eof();
      auto text = detail::mp_text(d, *km, ctx, "a string");
      if (!text) return msgpack::decode_fail(std::move(text.error()));
      auto key = K::parse(*text);
      if (!key) return detail::mp_parse_failure(parse_failure_text<K>(key.error()));
      auto vm = d.next_marker();
      if (!vm) return msgpack::detail::fail_marker_eof();
      Item item{};
      if (auto r = C::from_msgpack(d, *vm, item, ctx); !r) return r;
      out.insert_or_assign(std::move(*key), std::move(item));
    }
    return {};
  }
  template <class Out>
  static void write(Out& b, const M& v) {
    msgpack::write_map_header(b, v.size());
    for (const auto& [k, item] : v) {
      msgpack::write_str(b, K::text(k));
      C::write(b, item);
    }
  }
  static Value to_value(const M& v) {
    std::vector<MapEntry> entries;
    entries.reserve(v.size());
    for (const auto& [k, item] : v) {
      entries.push_back({Value::string(K::text(k)), C::to_value(item)});
    }
    return Value::map(std::move(entries));
  }
  static bool is_absent(const M&) { return false; }
};

// A value parsed from its text (see parse_failure_text).
template <class Traits>
struct ParsedTextCodec {
  using Type = typename Traits::Type;
  template <class V>
  static VStatus from_value(V& v, Type& out) {
    char buf[4];
    auto s = detail::text_of(v, kKeep<V>, buf, "a string");
    if (!s) return tl::unexpected(std::move(s.error()));
    auto r = Traits::parse(*s);
    if (!r) return detail::parse_failure(parse_failure_text<Traits>(r.error()));
    out = std::move(*r);
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Type& out, MCtx ctx) {
    auto s = detail::mp_text(d, m, ctx, "a string");
    if (!s) return msgpack::decode_fail(std::move(s.error()));
    auto r = Traits::parse(*s);
    if (!r) return detail::mp_parse_failure(parse_failure_text<Traits>(r.error()));
    out = std::move(*r);
    return {};
  }
  template <class Out>
  static void write(Out& b, const Type& v) {
    msgpack::write_str(b, Traits::text(v));
  }
  static Value to_value(const Type& v) { return Value::string(Traits::text(v)); }
  static bool is_absent(const Type&) { return false; }
};

// An OID from its text form kind:path.
struct OIDText {
  using Type = OID;
  static Result<OID> parse(std::string_view s) { return OID::parse(s); }
  static std::string_view text(const OID& v) { return v.as_str(); }
};
// An item kind from its name or short form ("sensor", "S").
struct ItemKindText {
  using Type = ItemKind;
  static Result<ItemKind> parse(std::string_view s) { return item_kind_from_str(s); }
  static std::string_view text(ItemKind v) { return item_kind_name(v); }
};

// A time from a date text, float or whole seconds, or a (seconds, nanoseconds) pair; written as
// float seconds.
struct TimeCodec {
  using Type = Time;
  template <class V>
  static VStatus from_value(V& v, Time& out) {
    return detail::time_from_value(v, kKeep<V>, out);
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Time& out, MCtx ctx) {
    return detail::time_from_msgpack(d, m, out, ctx);
  }
  template <class Out>
  static void write(Out& b, const Time& v) {
    msgpack::write_f64(b, v.as_secs_f64());
  }
  static Value to_value(const Time& v) { return Value::f64(v.as_secs_f64()); }
  static bool is_absent(const Time&) { return false; }
};

// A duration given as float seconds (any number), checked by check_duration_seconds.
struct SecondsCodec {
  using Type = Duration;
  template <class V>
  static VStatus from_value(V& v, Duration& out) {
    return detail::seconds_from(detail::f64_of(v, kKeep<V>), out);
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, Duration& out, MCtx ctx) {
    return detail::seconds_from(detail::mp_f64(d, m, ctx), out);
  }
  template <class Out>
  static void write(Out& b, Duration v) {
    msgpack::write_f64(b, v.as_secs_f64());
  }
  static Value to_value(Duration v) { return Value::f64(v.as_secs_f64()); }
  static bool is_absent(Duration) { return false; }
};

// --- Enumerations by name. Declared next to the enumeration, found by argument lookup:
//   constexpr auto describe_enum(rec::Tag<Op>) {
//     return std::array{rec::Variant<Op>{"log", Op::Log}, rec::Variant<Op>{"developer", ...}};
//   }
template <class E>
struct Tag {};
template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  describe_enum(Tag<E>{});
};

template <NamedEnum E>
struct EnumCodec {
  using Type = E;
  static constexpr auto variants = describe_enum(Tag<E>{});
  static constexpr size_t N = variants.size();
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    for (size_t i = 0; i < N; ++i) a[i] = variants[i].name;
    return a;
  }();
  static std::string_view name_of(E e) {
    for (const auto& v : variants) {
      if (v.value == e) return v.name;
    }
    return {};
  }

  // A String names a variant; so does the key of a one-entry Map whose value is Unit or empty.
  template <class V>
  static VStatus from_value(V& v, E& out) {
    auto i = detail::variant_of(v, kKeep<V>, names);
    if (!i) return tl::unexpected(std::move(i.error()));
    out = variants[*i].value;
    return {};
  }
  // A str names a variant, an unsigned integer gives its position.
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, E& out, MCtx ctx) {
    auto i = detail::mp_variant(d, m, ctx, names);
    if (!i) return msgpack::decode_fail(std::move(i.error()));
    out = variants[*i].value;
    return {};
  }
  template <class Out>
  static void write(Out& b, E v) {
    msgpack::write_str(b, name_of(v));
  }
  static Value to_value(E v) { return Value::string(name_of(v)); }
  static bool is_absent(E) { return false; }
};

// ------------------------------------------------------------------------------------------
// Records.

template <class T>
struct RecordCodec {
  using Type = T;
  using R = Rec<T>;
  static constexpr size_t N = R::N;

  template <size_t I, class V>
  static VStatus field_from_value(V& v, T& out) {
    using F = typename R::template FieldAt<I>;
    return F::CodecT::from_value(v, out.*F::member);
  }
  template <size_t I>
  static MStatus field_from_msgpack(msgpack::Decoder& d, msgpack::Marker m, T& out, MCtx ctx) {
    using F = typename R::template FieldAt<I>;
    return F::CodecT::from_msgpack(d, m, out.*F::member, ctx);
  }
  // Field i, by a chain of comparisons that the compiler can inline. Results are returned as they
  // are made, never assigned: assigning the result type is not cheap.
  template <size_t I = 0, class V>
  static VStatus value_at(size_t i, V& v, T& out) {
    if constexpr (N == 0) {
      return {};  // a record without fields selects none
    } else if constexpr (I + 1 >= N) {
      return field_from_value<I>(v, out);
    } else {
      return i == I ? field_from_value<I>(v, out) : value_at<I + 1>(i, v, out);
    }
  }
  template <size_t I = 0>
  static MStatus msgpack_at(size_t i, msgpack::Decoder& d, msgpack::Marker m, T& out, MCtx ctx) {
    if constexpr (N == 0) {
      return {};
    } else if constexpr (I + 1 >= N) {
      return field_from_msgpack<I>(d, m, out, ctx);
    } else {
      return i == I ? field_from_msgpack<I>(d, m, out, ctx) : msgpack_at<I + 1>(i, d, m, out, ctx);
    }
  }

  // --- Value family
  template <class V>
  static VStatus from_value(V& v, T& out) {
    if (v.is(Value::Kind::Map) && !R::desc.tuple) return value_map(v, out);
    if (v.is(Value::Kind::Seq)) return value_seq(v, out);
    return detail::not_a_record(v, kKeep<V>, R::info);
  }
  template <class V>
  static VStatus value_map(V& v, T& out) {
    uint64_t seen = 0;
    for (const MapEntry& e : v.entries()) {
      int id = -1;
      const auto key = e.key.as_str();
      if (!key || (id = match_key(R::info, key->data(), key->size())) < 0) {
        auto k = detail::value_key(e.key, R::info, kKeep<V>);
        if (!k) return tl::unexpected(std::move(k.error()));
        if (*k < 0) continue;
        id = *k;
      }
      const auto field = static_cast<size_t>(id);
      const uint64_t bit = uint64_t{1} << field;
      if (seen & bit) return tl::unexpected(ValueDeError::duplicate_field(R::names[field]));
      seen |= bit;
      if (auto r = value_at(field, detail::entry_value<V>(e), out); !r) return r;
    }
    if ((seen & R::required_mask) != R::required_mask) return detail::missing_field(R::info, seen);
    return {};
  }
  template <class V>
  static VStatus value_seq(V& v, T& out) {
    auto items = detail::items_of(v);
    if (auto r = value_elements(items, out); !r) return r;
    const size_t n = items.size();
    if (n < N) {
      if (auto e = detail::short_array(R::info, n)) return tl::unexpected(std::move(*e));
    }
    if constexpr (kKeep<V>) {
      if (n > N) return detail::long_sequence(n, N);
    }
    return {};
  }
  // Fields I.. of the array form, while there are elements.
  template <size_t I = 0, class Items>
  static VStatus value_elements(Items items, T& out) {
    if constexpr (I >= N) {
      return {};
    } else {
      if (I >= items.size()) return {};
      if (auto r = field_from_value<I>(items[I], out); !r) return r;
      return value_elements<I + 1>(items, out);
    }
  }

  // --- MessagePack family
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, T& out, MCtx ctx) {
    const auto f = m.family();
    if (f == msgpack::Family::Map && !R::desc.tuple) return msgpack_map(d, m, out, ctx);
    if (f == msgpack::Family::Array) return msgpack_array(d, m, out, ctx);
    if (f == msgpack::Family::Bin && ctx.rules->bin_as_sequence) return msgpack_bin(d, m, out, ctx);
    return detail::mp_not_a_record(d, m, R::info, ctx);
  }
  static MStatus msgpack_map(msgpack::Decoder& d, msgpack::Marker m, T& out, MCtx ctx) {
    auto n = d.read_map_len(m);
    if (!n) return msgpack::decode_fail(std::move(n.error()));
    if (auto e = d.enter(); !e) return e;
    detail::Level level{d};
    uint64_t seen = 0;
    for (uint32_t k = 0; k < *n; ++k) {
      auto km = d.next_marker();
      if (!km) return msgpack::detail::fail_marker_eof();
      int id;
      if (km->byte >= 0xa0 && km->byte <= 0xbf) [[likely]] {
        auto key = d.take(km->byte & 0x1fu);
        if (!key) return msgpack::decode_fail(std::move(key.error()));
        id = match_key(R::info, *key);
        if (id < 0) {
          auto u = detail::mp_unknown_name(*key, R::info);
          if (!u) return msgpack::decode_fail(std::move(u.error()));
        }
      } else {
        auto k2 = detail::mp_key(d, *km, R::info, *ctx.rules);
        if (!k2) return msgpack::decode_fail(std::move(k2.error()));
        id = *k2;
      }
      if (id < 0) {
        if (auto s = d.skip(); !s) return s;
        continue;
      }
      const auto field = static_cast<size_t>(id);
      const uint64_t bit = uint64_t{1} << field;
      if (seen & bit) return detail::mp_duplicate(R::info, id);
      seen |= bit;
      auto vm = d.next_marker();
      if (!vm) return msgpack::detail::fail_marker_eof();
      if (auto r = msgpack_at(field, d, *vm, out, ctx); !r) return r;
    }
    if ((seen & R::required_mask) != R::required_mask) return detail::mp_missing(R::info, seen);
    return {};
  }
  static MStatus msgpack_array(msgpack::Decoder& d, msgpack::Marker m, T& out, MCtx ctx) {
    auto n = d.read_array_len(m);
    if (!n) return msgpack::decode_fail(std::move(n.error()));
    if (auto e = d.enter(); !e) return e;
    detail::Level level{d};
    if (auto r = msgpack_elements(*n, d, out, ctx); !r) return r;
    return array_end(*n);
  }
  template <size_t I = 0>
  static MStatus msgpack_elements(size_t n, msgpack::Decoder& d, T& out, MCtx ctx) {
    if constexpr (I >= N) {
      return {};
    } else {
      if (I >= n) return {};
      auto m = d.next_marker();
      if (!m) return msgpack::detail::fail_marker_eof();
      if (auto r = field_from_msgpack<I>(d, *m, out, ctx); !r) return r;
      return msgpack_elements<I + 1>(n, d, out, ctx);
    }
  }
  static MStatus array_end(size_t n) {
    if (n < N) {
      if (auto e = detail::short_array(R::info, n)) return detail::mp_fail(*e);
    }
    if (n > N) return msgpack::decode_fail(msgpack::DecodeError::array_length(N));
    return {};
  }
  // A bin item read as an array of its bytes.
  static MStatus msgpack_bin(msgpack::Decoder& d, msgpack::Marker m, T& out, MCtx ctx) {
    auto bytes = d.read_bin(m);
    if (!bytes) return msgpack::decode_fail(std::move(bytes.error()));
    MCtx byte_ctx = ctx;
    byte_ctx.bin_byte = true;
    if (auto r = byte_elements(*bytes, d, out, byte_ctx); !r) return r;
    return array_end(bytes->size());
  }
  template <size_t I = 0>
  static MStatus byte_elements(std::span<const uint8_t> bytes, const msgpack::Decoder& d, T& out,
                               MCtx ctx) {
    if constexpr (I >= N) {
      return {};
    } else {
      if (I >= bytes.size()) return {};
      detail::ByteItem item(bytes[I]);
      msgpack::Decoder sub(item.bytes(), d.depth_budget(), d.body_eof());
      if (auto r = field_from_msgpack<I>(sub, *sub.next_marker(), out, ctx); !r) return r;
      return byte_elements<I + 1>(bytes, d, out, ctx);
    }
  }

  // --- Writing: a map of the full keys in field order (an array for a tuple struct).
  template <size_t I>
  static bool omitted(const T& x) {
    using F = typename R::template FieldAt<I>;
    return std::get<I>(R::desc.fields).omit_absent && F::CodecT::is_absent(x.*F::member);
  }
  template <class Out>
  static void write(Out& b, const T& x) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      if constexpr (R::desc.tuple) {
        msgpack::write_array_header(b, N);
        (R::template FieldAt<I>::CodecT::write(b, x.*R::template FieldAt<I>::member), ...);
      } else {
        msgpack::write_map_header(b, N - (static_cast<size_t>(omitted<I>(x)) + ... + 0));
        (write_entry<I>(b, x), ...);
      }
    }
    (typename R::Seq{});
  }
  template <size_t I, class Out>
  static void write_entry(Out& b, const T& x) {
    using F = typename R::template FieldAt<I>;
    if (omitted<I>(x)) return;
    msgpack::write_str(b, R::names[I]);
    F::CodecT::write(b, x.*F::member);
  }
  static Value to_value(const T& x) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      if constexpr (R::desc.tuple) {
        return Value::seq(
            {R::template FieldAt<I>::CodecT::to_value(x.*R::template FieldAt<I>::member)...});
      } else {
        return Value::map({MapEntry{
            Value::string(R::names[I]),
            R::template FieldAt<I>::CodecT::to_value(x.*R::template FieldAt<I>::member)}...});
      }
    }
    (typename R::Seq{});
  }
  static bool is_absent(const T&) { return false; }
};

// ------------------------------------------------------------------------------------------
// The codec of each type.

template <>
struct Codec<bool> : BoolCodec {};
template <StdInteger I>
struct Codec<I> : IntCodec<I> {};
template <>
struct Codec<double> : F64Codec {};
template <>
struct Codec<std::string> : StringCodec {};
template <>
struct Codec<std::string_view> : StringViewCodec {};
template <>
struct Codec<Value> : ValueCodec {};
template <class T>
struct Codec<std::optional<T>> : OptCodec<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : SeqCodec<Codec<T>> {};
template <class T>
struct Codec<std::map<std::string, T>> : TextMapCodec<std::map<std::string, T>, Codec<T>> {};
template <class T>
struct Codec<std::unordered_map<std::string, T>>
    : TextMapCodec<std::unordered_map<std::string, T>, Codec<T>> {};
template <class T>
struct Codec<std::unordered_map<OID, T>>
    : TextMapCodec<std::unordered_map<OID, T>, Codec<T>, OIDText> {};
template <>
struct Codec<OID> : ParsedTextCodec<OIDText> {};
template <>
struct Codec<ItemKind> : ParsedTextCodec<ItemKindText> {};
template <>
struct Codec<Time> : TimeCodec {};
template <>
struct Codec<Duration> : SecondsCodec {};
template <NamedEnum E>
struct Codec<E> : EnumCodec<E> {};
template <Described T>
struct Codec<T> : RecordCodec<T> {};

// Optional and sequence forms of a named codec: rec::Opt<rec::Usize>, rec::SeqOf<rec::Usize>.
template <class C>
using Opt = OptCodec<C>;
template <class C, size_t MaxReserve = 0>
using SeqOf = SeqCodec<C, MaxReserve>;

// ------------------------------------------------------------------------------------------
// Shapes without a tag, tried one after the other on the kept input (Value family).

// The first attempt that succeeds; otherwise Custom "data did not match any variant of untagged
// enum <name>", the attempts' own errors dropped. Each attempt: (const Value&) -> ValueDeResult<T>.
template <class T, class... A>
ValueDeResult<T> decode_untagged(const Value& v, std::string_view name, A&&... attempts) {
  std::optional<T> found;
  (void)((
             found = [&]() -> std::optional<T> {
               auto r = attempts(v);
               if (r) return std::move(*r);
               return std::nullopt;
             }(),
             found.has_value()) ||
         ...);
  if (found) return std::move(*found);
  return tl::unexpected(ValueDeError::custom(
      std::string("data did not match any variant of untagged enum ").append(name)));
}

}  // namespace rec

// One item or a list of items, recognised from the value: first the whole value as one item,
// then as a sequence of items.
template <class T>
struct ValueOrList {
  std::variant<T, std::vector<T>> v;

  // The one item, or the list's items in order.
  std::vector<T> into_vec() && {
    if (auto* one = std::get_if<T>(&v)) {
      std::vector<T> out;
      out.push_back(std::move(*one));
      return out;
    }
    return std::move(std::get<std::vector<T>>(v));
  }
  bool operator==(const ValueOrList&) const = default;
};

namespace rec {
template <class T>
struct Codec<ValueOrList<T>> {
  using Type = ValueOrList<T>;
  template <class V>
  static VStatus from_value(V& v, Type& out) {
    auto r = decode_untagged<Type>(
        v, "ValueOrList",
        [](const Value& in) -> ValueDeResult<Type> {
          T one{};
          if (auto s = Codec<T>::from_value(in, one); !s)
            return tl::unexpected(std::move(s.error()));
          return Type{std::move(one)};
        },
        [](const Value& in) -> ValueDeResult<Type> {
          std::vector<T> list;
          if (auto s = SeqCodec<Codec<T>>::from_value(in, list); !s) {
            return tl::unexpected(std::move(s.error()));
          }
          return Type{std::move(list)};
        });
    if (!r) return tl::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  }
  static Value to_value(const Type& x) {
    if (auto* one = std::get_if<T>(&x.v)) return Codec<T>::to_value(*one);
    return SeqCodec<Codec<T>>::to_value(std::get<std::vector<T>>(x.v));
  }
  static bool is_absent(const Type&) { return false; }
};
}  // namespace rec

// ------------------------------------------------------------------------------------------
// Entry points.

// Decodes T from a value that it consumes (texts, sequences and maps move into the result).
template <class T>
ValueDeResult<T> from_value(Value v) {
  T out{};
  if (auto r = rec::Codec<T>::from_value(v, out); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

// Decodes T from a value that stays as it is, with the rules of repeated attempts: a Char is not
// a text (and is described as a character), a U16 or U32 key selects no field, and an array with
// elements after the last field fails.
template <class T>
ValueDeResult<T> from_value_ref(const Value& v) {
  T out{};
  if (auto r = rec::Codec<T>::from_value(v, out); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

// Encodes into a Value: records become maps from their field names (in the value order, not the
// declaration order), optionals Option values, integers keep their width.
template <class T>
tl::expected<Value, ValueSerError> to_value(const T& x) {
  return rec::Codec<T>::to_value(x);
}

// Reads one T from the decoder's position.
template <class T>
msgpack::DecodeResult<T> decode_msgpack(msgpack::Decoder& d,
                                        const MsgpackRules& rules = kRecordRules) {
  auto m = d.next_marker();
  if (!m) return msgpack::detail::fail_marker_eof();
  T out{};
  if (auto r = rec::Codec<T>::from_msgpack(d, *m, out, rec::MCtx{&rules, false}); !r) {
    return msgpack::decode_fail(std::move(r.error()));
  }
  return out;
}

// Reads one T from the start of a payload (bytes after it are not looked at), with the nesting
// budget of a document and the record readers' end-of-input text.
template <class T>
msgpack::DecodeResult<T> decode_msgpack(std::span<const uint8_t> payload,
                                        const MsgpackRules& rules = kRecordRules) {
  msgpack::Decoder d(payload, msgpack::kDefaultDepthBudget, msgpack::BodyEof::UnexpectedEof);
  return decode_msgpack<T>(d, rules);
}

// Appends the MessagePack form of a record (or any value with a codec), through one appender.
template <class T>
void write_msgpack(msgpack::Buffer& out, const T& x) {
  msgpack::Appender a(out);
  rec::Codec<T>::write(a, x);
}
// The same into an appender already open on the buffer, as part of a larger item.
template <class T>
void write_msgpack(msgpack::Appender& out, const T& x) {
  rec::Codec<T>::write(out, x);
}

}  // namespace orn
