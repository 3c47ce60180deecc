/*
 * Holds the non-template half of the record readers: matching keys, converting items to text,
 * float, enumeration position, time and duration, and building the errors, once over a Value and
 * once over a MessagePack decoder. The MessagePack helpers receive a marker already taken from the
 * decoder and read the rest of that item themselves. Both halves describe problems as a
 * ValueDeError, which mp_fail turns into a decode error. Key lookups share one result: a field
 * position, -1 for an entry to skip, or an error. `keep` marks a Value that a later attempt may
 * read again, for which some conversions are refused.
 */
#include "orn-common/record.h"

#include <fmt/format.h>

#include "orn-common/utf8.h"

namespace orn {
namespace rec::detail {
namespace {

using msgpack::DecodeError;
using msgpack::Decoder;
using msgpack::Family;
using msgpack::Marker;
using Kind = Value::Kind;

// Borrows the bytes and checks nothing, so a caller that hands the text on as a result must have
// tested it for UTF-8 first; comparing names needs no test.
std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One character as UTF-8 in `buf`.
std::string_view char_text(char32_t c, char (&buf)[4]) {
  // The returned view points into `buf`, which the caller must keep alive as long as the view; no
  // terminating zero is written.
  size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xc0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3f));
    n = 2;
  } else if (c < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2c, giving the bytes e2 82 ac.
    buf[0] = static_cast<char>(0xe0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    buf[2] = static_cast<char>(0x80 | (c & 0x3f));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xf0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    buf[3] = static_cast<char>(0x80 | (c & 0x3f));
    n = 4;
  }
  return {buf, n};
}

std::string record_expecting(const RecordInfo& info) {
  return fmt::format("{}struct {}", info.tuple ? "tuple " : "", info.name);
}

// A record "Pair" with one field gives "struct Pair with 1 element", with two fields "struct Pair
// with 2 elements".
std::string record_len_expecting(const RecordInfo& info) {
  const size_t n = info.names.size();
  return fmt::format("{} with {} element{}", record_expecting(info), n, n == 1 ? "" : "s");
}

std::string field_index_expecting(size_t n) { return fmt::format("field index 0 <= i < {}", n); }

// The bare unexpected converts to a result of whatever value type the caller returns, so the same
// call ends functions that yield an index, a text or nothing.
tl::unexpected<ValueDeError> value_fail(ValueDeError e) {
  return tl::unexpected<ValueDeError>(std::move(e));
}

// A text key that names no field.
ValueDeResult<int> unknown_key(std::string_view text, const RecordInfo& info) {
  if (!info.refuse_unknown) return -1;
  return value_fail(ValueDeError::unknown_field(text, info.names));
}

// The comparison is made on the full 64 bits before the cast, so a huge number cannot wrap round
// to a real position. With 5 fields, 4 selects the last one, while 5 is skipped or fails expecting
// "field index 0 <= i < 5".
ValueDeResult<int> index_key(uint64_t n, const RecordInfo& info) {
  if (n < info.names.size()) return static_cast<int>(n);
  if (!info.refuse_unknown) return -1;
  return value_fail(ValueDeError::invalid_value(Unexpected::unsigned_int(n),
                                                field_index_expecting(info.names.size())));
}

// Reads what an item holds, as far as its description needs; containers take (and give back) a
// level, so that a budget at its end fails with the depth error first.
msgpack::DecodeResult<Unexpected> mp_describe(Decoder& d, Marker m) {
  // Scalars and strings are read whole because the error shows their content; of a container only
  // the header is read. The decoder may then stand inside the item, so the result is fit only for
  // an error that ends the read.
  switch (m.family()) {
    case Family::Nil:
      return Unexpected::of(Unexpected::Kind::Unit);
    case Family::Bool:
      return Unexpected::boolean(m.byte == 0xc3);
    case Family::Uint:
    case Family::Int: {
      auto v = d.read_integer(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      // `bits` carries a negative number in two's complement, so the cast brings the sign back:
      // all ones becomes -1.
      if (v->signed_form) return Unexpected::signed_int(static_cast<int64_t>(v->bits));
      return Unexpected::unsigned_int(v->bits);
    }
    case Family::F32: {
      auto v = d.read_f32(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      return Unexpected::floating(*v);
    }
    case Family::F64: {
      auto v = d.read_f64(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      return Unexpected::floating(*v);
    }
    case Family::Str: {
      auto s = d.read_str_raw(m);
      if (!s) return msgpack::decode_fail(std::move(s.error()));
      // Bad UTF-8 is not a failure here: the item is described as a byte array, and the type error
      // the caller wanted still comes out.
      if (!is_utf8(*s)) return Unexpected::byte_array(*s);
      return Unexpected::str(as_text(*s));
    }
    case Family::Bin: {
      auto b = d.read_bin(m);
      if (!b) return msgpack::decode_fail(std::move(b.error()));
      return Unexpected::byte_array(*b);
    }
    case Family::Array:
    case Family::Map:
    case Family::Ext: {
      const Family f = m.family();
      // Starts as success and only ever takes a failure; the lengths themselves are not needed for
      // the description.
      msgpack::DecodeResult<void> header;
      if (f == Family::Array) {
        if (auto n = d.read_array_len(m); !n) header = msgpack::decode_fail(std::move(n.error()));
      } else if (f == Family::Map) {
        if (auto n = d.read_map_len(m); !n) header = msgpack::decode_fail(std::move(n.error()));
      } else {
        if (auto h = d.read_ext_header(m); !h) header = msgpack::decode_fail(std::move(h.error()));
      }
      if (!header) return msgpack::decode_fail(std::move(header.error()));
      if (auto e = d.enter(); !e) return msgpack::decode_fail(std::move(e.error()));
      d.leave();
      return Unexpected::of(f == Family::Array ? Unexpected::Kind::Seq
                            : f == Family::Map ? Unexpected::Kind::Map
                                               : Unexpected::Kind::NewtypeStruct);
    }
    case Family::Reserved:
      break;
  }
  return msgpack::decode_fail(DecodeError::wrong_marker(m));
}

// When the item cannot even be described, because its body is cut short or the nesting budget is
// used up, that error replaces the type error.
tl::unexpected<DecodeError> mp_invalid_type(Decoder& d, Marker m, std::string_view expected) {
  auto u = mp_describe(d, m);
  if (!u) return msgpack::decode_fail(std::move(u.error()));
  return mp_fail(ValueDeError::invalid_type(std::move(*u), expected));
}

const std::string_view kTimeExpecting =
    "a string, float, an unsigned integer, or a 2-element array";

// A pair element of a time from a value: the u64 rule.
VStatus time_part(const Value& v, bool keep, uint64_t& out) {
  // Gives the same answers as IntCodec<uint64_t>, which reads the pair on the MessagePack side: a
  // signed 5 is taken as 5, a signed -1 is an invalid value, a float is an invalid type. `out` is
  // written only on success.
  if (auto u = v.as_unsigned()) {
    out = *u;
    return {};
  }
  if (auto s = v.as_signed()) {
    if (*s >= 0) {
      out = static_cast<uint64_t>(*s);
      return {};
    }
    return value_fail(ValueDeError::invalid_value(Unexpected::signed_int(*s), "u64"));
  }
  return type_error(v, keep, "u64");
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Value family

Unexpected describe(const Value& v, bool keep) {
  // The accessors are dereferenced without a test, so a case may list only kinds for which its
  // accessor yields a value. Integer widths are dropped: U8 and U64 are described alike.
  switch (v.kind()) {
    case Kind::Bool:
      return Unexpected::boolean(*v.as_bool());
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
      return Unexpected::unsigned_int(*v.as_unsigned());
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return Unexpected::signed_int(*v.as_signed());
    case Kind::F32:
    case Kind::F64:
      return Unexpected::floating(*v.as_float());
    case Kind::Char: {
      // A consumed Char counts as a text of one character and is described as a string; a kept one
      // does not and is described as a character.
      if (keep) return Unexpected::character(*v.as_char());
      char buf[4];
      return Unexpected::str(char_text(*v.as_char(), buf));
    }
    case Kind::String:
      return Unexpected::str(*v.as_str());
    case Kind::Unit:
      return Unexpected::of(Unexpected::Kind::Unit);
    case Kind::Option:
      return Unexpected::of(Unexpected::Kind::Option);
    case Kind::Newtype:
      return Unexpected::of(Unexpected::Kind::NewtypeStruct);
    case Kind::Seq:
      return Unexpected::of(Unexpected::Kind::Seq);
    case Kind::Map:
      return Unexpected::of(Unexpected::Kind::Map);
    case Kind::Bytes:
      return Unexpected::byte_array(*v.as_bytes());
  }
  // Reached only for a kind that no case above lists.
  return Unexpected::of(Unexpected::Kind::Unit);
}

tl::unexpected<ValueDeError> type_error(const Value& v, bool keep, std::string_view expected) {
  return value_fail(ValueDeError::invalid_type(describe(v, keep), expected));
}

// Signed keys fall to the default and fail as an invalid type even when they are not negative;
// only unsigned ones can be positions.
ValueDeResult<int> value_key(const Value& key, const RecordInfo& info, bool keep) {
  switch (key.kind()) {
    case Kind::String: {
      const std::string_view s = *key.as_str();
      if (int id = match_key(info, s.data(), s.size()); id >= 0) return id;
      return unknown_key(s, info);
    }
    case Kind::Char: {
      // Leaving the switch leads to the type error at the end.
      if (keep) break;
      char buf[4];
      const std::string_view s = char_text(*key.as_char(), buf);
      if (int id = match_key(info, s.data(), s.size()); id >= 0) return id;
      return unknown_key(s, info);
    }
    case Kind::Bytes: {
      const auto b = *key.as_bytes();
      if (int id = match_key(info, b); id >= 0) return id;
      // unknown_key would also answer -1, but returning here spares building the replacement text
      // for a name that is just skipped.
      if (!info.refuse_unknown) return -1;
      return unknown_key(lossy_utf8(b), info);
    }
    case Kind::U16:
    case Kind::U32:
      // A kept key of these two widths is refused, while U8 and U64 keys are positions in both
      // modes.
      if (keep) break;
      [[fallthrough]];
    case Kind::U8:
    case Kind::U64:
      return index_key(*key.as_unsigned(), info);
    default:
      break;
  }
  return type_error(key, keep, "field identifier");
}

// Bit i of `seen` stands for field i, and the first gap in declaration order is the one reported:
// with fields 0 to 2 all required and `seen` 0b101, the error names field 1. Callers come here
// only after the required mask was found incomplete, so the loop finds a field.
tl::unexpected<ValueDeError> missing_field(const RecordInfo& info, uint64_t seen) {
  for (size_t i = 0; i < info.names.size(); ++i) {
    if (info.presence[i] == Presence::Required && !(seen >> i & 1)) {
      return value_fail(ValueDeError::missing_field(info.names[i]));
    }
  }
  return value_fail(ValueDeError::custom("missing field"));  // not reached
}

// The length reported is the position of the first field that has no default, not `n`. With four
// fields, two elements and a default on field 2 only, the error says length 3. An Optional field
// counts as lacking too, since the array form must hold its place.
std::optional<ValueDeError> short_array(const RecordInfo& info, size_t n) {
  for (size_t i = n; i < info.names.size(); ++i) {
    if (info.presence[i] != Presence::Default) {
      return ValueDeError::invalid_length(i, record_len_expecting(info));
    }
  }
  return std::nullopt;
}

// `n` is the length found and `fields` the length wanted: three elements for a record of one field
// give length 3, expecting "1 element in sequence".
tl::unexpected<ValueDeError> long_sequence(size_t n, size_t fields) {
  return value_fail(ValueDeError::invalid_length(
      n, fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s")));
}

tl::unexpected<ValueDeError> not_a_record(const Value& v, bool keep, const RecordInfo& info) {
  return type_error(v, keep, record_expecting(info));
}

ValueDeResult<std::string_view> text_of(const Value& v, bool keep, char (&buf)[4],
                                        std::string_view expected) {
  // The view borrows from `v`, or from `buf` for a Char, so callers must copy or parse it while
  // both are alive.
  if (auto s = v.as_str()) return *s;
  if (auto b = v.as_bytes()) {
    if (is_utf8(*b)) return as_text(*b);
    // Bytes are an accepted type here, so bad content is an invalid value and not an invalid type.
    return value_fail(ValueDeError::invalid_value(Unexpected::byte_array(*b), expected));
  }
  if (auto c = v.as_char(); c && !keep) return char_text(*c, buf);
  return type_error(v, keep, expected);
}

// Integers beyond 2^53 may lose their low digits: 9007199254740993 becomes 9007199254740992.
ValueDeResult<double> f64_of(const Value& v, bool keep) {
  if (auto x = v.as_float()) return *x;
  if (auto u = v.as_unsigned()) return static_cast<double>(*u);
  if (auto s = v.as_signed()) return static_cast<double>(*s);
  return type_error(v, keep, "f64");
}

ValueDeResult<size_t> variant_of(const Value& v, bool keep,
                                 std::span<const std::string_view> names) {
  // Yields the position in `names`, which the caller uses as an index into its variant table, so
  // both must have the same order.
  auto by_name = [&](std::string_view s) -> ValueDeResult<size_t> {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return value_fail(ValueDeError::unknown_variant(s, names));
  };
  if (auto s = v.as_str()) return by_name(*s);
  if (!v.is(Kind::Map)) return type_error(v, keep, "string or map");
  const auto entries = v.entries();
  // The entry count is checked before entries[0] is touched, which also keeps an empty map out.
  if (entries.size() != 1) {
    return value_fail(ValueDeError::invalid_value(Unexpected::of(Unexpected::Kind::Map),
                                                  "map with a single key"));
  }
  const Value& key = entries[0].key;
  ValueDeResult<size_t> index;
  if (auto s = key.as_str()) {
    index = by_name(*s);
  } else if (auto b = key.as_bytes()) {
    // A byte string names a variant by its bytes; an unknown one is told by its text.
    index = by_name(as_text(*b));
    // Replaces the error from by_name, whose text would hold the raw bytes.
    if (!index) return value_fail(ValueDeError::unknown_variant(lossy_utf8(*b), names));
  } else if (key.is(Kind::U8) || key.is(Kind::U64)) {
    const uint64_t n = *key.as_unsigned();
    if (n >= names.size()) {
      return value_fail(ValueDeError::invalid_value(
          Unexpected::unsigned_int(n), fmt::format("variant index 0 <= i < {}", names.size())));
    }
    index = static_cast<size_t>(n);
  } else {
    return type_error(key, keep, "variant identifier");
  }
  // A bad name is reported before the data is looked at, so an entry wrong in both respects fails
  // with the unknown variant.
  if (!index) return index;
  const Value& data = entries[0].value;
  // The variants carry no data, so the entry's value may only be Unit or an empty map.
  if (!data.is_unit() && !(data.is(Kind::Map) && data.entries().empty())) {
    return type_error(data, keep, "unit");
  }
  return index;
}

// ------------------------------------------------------------------------------------------
// MessagePack family

tl::unexpected<DecodeError> mp_fail(const ValueDeError& e) {
  // From here on only the text remains; callers can no longer tell a missing field from a bad
  // value except by reading it.
  return msgpack::decode_fail(DecodeError::custom(e.msgpack_text()));
}

tl::unexpected<DecodeError> mp_type_error(Decoder& d, Marker m, std::string_view expected, MCtx ctx,
                                          bool scalar) {
  // The order of the tests decides the error. A reserved marker fails first, then the scalar rule
  // rejects strings and containers by their marker alone, and only what is left is read for a
  // description. A str in a number field is thus a wrong marker or an invalid type, depending on
  // the rules.
  const Family f = m.family();
  if (f == Family::Reserved) return msgpack::decode_fail(DecodeError::wrong_marker(m));
  if (scalar && ctx.rules->scalar_wrong_marker &&
      (f == Family::Str || f == Family::Bin || f == Family::Array || f == Family::Map ||
       f == Family::Ext)) {
    return msgpack::decode_fail(DecodeError::wrong_marker(m));
  }
  return mp_invalid_type(d, m, expected);
}

tl::unexpected<DecodeError> mp_not_a_record(Decoder& d, Marker m, const RecordInfo& info,
                                            MCtx ctx) {
  // A record is not a scalar, so scalar_wrong_marker has no effect on this error.
  return mp_type_error(d, m, record_expecting(info), ctx, false);
}

msgpack::DecodeResult<int> mp_key(Decoder& d, Marker m, const RecordInfo& info,
                                  const MsgpackRules& rules) {
  // Carries the result of the key helpers shared with the Value family over to the decoder's error
  // type; -1 passes through as a success.
  auto to_decode = [](ValueDeResult<int> r) -> msgpack::DecodeResult<int> {
    if (!r) return mp_fail(r.error());
    return *r;
  };
  switch (m.family()) {
    case Family::Str: {
      // The name is matched by its bytes, and UTF-8 is checked only once it turns out to name no
      // field.
      auto s = d.read_str_raw(m);
      if (!s) return msgpack::decode_fail(std::move(s.error()));
      if (int id = match_key(info, *s); id >= 0) return id;
      return mp_unknown_name(*s, info);
    }
    case Family::Bin: {
      // Each `break` in this switch leads to the wrong-marker error at the end, which is how a
      // rule that is off answers.
      if (!rules.bin_keys) break;
      auto b = d.read_bin(m);
      if (!b) return msgpack::decode_fail(std::move(b.error()));
      if (int id = match_key(info, *b); id >= 0) return id;
      if (!info.refuse_unknown) return -1;
      return to_decode(unknown_key(lossy_utf8(*b), info));
    }
    case Family::Uint: {
      // 0xcd and 0xce mark uint 16 and uint 32. The test is on the marker and not the number, so
      // position 1 written in two bytes is refused while the same 1 in a shorter form is taken.
      if (rules.u16_u32_keys_invalid_type && (m.byte == 0xcd || m.byte == 0xce)) {
        return mp_invalid_type(d, m, "field identifier");
      }
      auto v = d.read_integer(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      return to_decode(index_key(v->bits, info));
    }
    // These fail as an invalid type under any rules, a key in a signed form included, even if its
    // number would be a valid position.
    case Family::Int:
    case Family::F32:
    case Family::F64:
    case Family::Bool:
    case Family::Nil:
      return mp_invalid_type(d, m, "field identifier");
    case Family::Array:
    case Family::Map:
      if (!rules.container_keys_invalid_type) break;
      return mp_invalid_type(d, m, "field identifier");
    case Family::Ext:
      if (!rules.ext_keys_invalid_type) break;
      return mp_invalid_type(d, m, "field identifier");
    case Family::Reserved:
      break;
  }
  return msgpack::decode_fail(DecodeError::wrong_marker(m));
}

msgpack::DecodeResult<int> mp_unknown_name(std::span<const uint8_t> key, const RecordInfo& info) {
  // Skipping is decided before the UTF-8 check, so a record that tolerates unknown names also
  // passes over names that are not UTF-8.
  if (!info.refuse_unknown) return -1;
  if (auto bad = check_utf8(key)) return msgpack::decode_fail(DecodeError::invalid_utf8(*bad));
  return mp_fail(ValueDeError::unknown_field(as_text(key), info.names));
}

tl::unexpected<DecodeError> mp_duplicate(const RecordInfo& info, int field) {
  return mp_fail(ValueDeError::duplicate_field(info.names[static_cast<size_t>(field)]));
}

tl::unexpected<DecodeError> mp_missing(const RecordInfo& info, uint64_t seen) {
  // value() on a tl::unexpected is the error it holds, so this takes the shared error over and
  // does not test for success.
  return mp_fail(missing_field(info, seen).value());
}

msgpack::DecodeResult<std::string_view> mp_text(Decoder& d, Marker m, MCtx ctx,
                                                std::string_view expected) {
  // The result must stay a view into the decoder's input, because StringViewCodec stores it in the
  // record; text put together in a local buffer would dangle.
  const Family f = m.family();
  if (f == Family::Str) return d.read_str(m);
  if (f == Family::Bin) {
    auto b = d.read_bin(m);
    if (!b) return msgpack::decode_fail(std::move(b.error()));
    // A bin item serves as text without asking the rules; bin_keys governs only the keys of
    // records, not those of text maps, which are read through here.
    if (is_utf8(*b)) return as_text(*b);
    return mp_fail(ValueDeError::invalid_value(Unexpected::byte_array(*b), expected));
  }
  return mp_type_error(d, m, expected, ctx, false);
}

msgpack::DecodeResult<double> mp_f64(Decoder& d, Marker m, MCtx ctx) {
  switch (m.family()) {
    case Family::F64:
      return d.read_f64(m);
    case Family::F32: {
      auto v = d.read_f32(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      // Widening a float to double is exact.
      return double{*v};
    }
    case Family::Uint:
    case Family::Int: {
      auto v = d.read_integer(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      // The cast to int64_t must come first: converted straight from the unsigned bits, -1 would
      // become about 1.8e19.
      if (v->signed_form) return static_cast<double>(static_cast<int64_t>(v->bits));
      return static_cast<double>(v->bits);
    }
    default:
      // Passes `scalar` as true, so under scalar_wrong_marker a str or a container fails by its
      // marker.
      return mp_type_error(d, m, "f64", ctx, true);
  }
}

// Serves integers that were read properly but do not fit the target, such as 300 for a uint8_t
// field, expecting "u8". `signed_form` decides whether the bits are shown as a signed number.
tl::unexpected<DecodeError> mp_int_range(msgpack::Integer v, std::string_view expected) {
  return mp_fail(ValueDeError::invalid_value(
      v.signed_form ? Unexpected::signed_int(static_cast<int64_t>(v.bits))
                    : Unexpected::unsigned_int(v.bits),
      expected));
}

msgpack::DecodeResult<size_t> mp_variant(Decoder& d, Marker m, MCtx ctx,
                                         std::span<const std::string_view> names) {
  const Family f = m.family();
  if (f == Family::Str) {
    auto s = d.read_str_raw(m);
    if (!s) return msgpack::decode_fail(std::move(s.error()));
    for (size_t i = 0; i < names.size(); ++i) {
      // Compares raw bytes, so a known name is accepted without a UTF-8 check.
      if (names[i] == as_text(*s)) return i;
    }
    // A name with bad UTF-8 fails with that error and never as an unknown variant.
    if (auto bad = check_utf8(*s)) return msgpack::decode_fail(DecodeError::invalid_utf8(*bad));
    return mp_fail(ValueDeError::unknown_variant(as_text(*s), names));
  }
  if (f == Family::Uint) {
    auto v = d.read_integer(m);
    if (!v) return msgpack::decode_fail(std::move(v.error()));
    // Compared at 64 bits before narrowing; with three names, positions 0 to 2 pass and 3 fails
    // expecting "variant index 0 <= i < 3".
    if (v->bits < names.size()) return static_cast<size_t>(v->bits);
    return mp_fail(ValueDeError::invalid_value(
        Unexpected::unsigned_int(v->bits), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  // Maps end here too: the form with one entry that variant_of accepts exists only in the Value
  // family.
  return mp_type_error(d, m, "variant identifier", ctx, false);
}

tl::unexpected<ValueDeError> parse_failure(std::string text) {
  return value_fail(ValueDeError::custom(std::move(text)));
}

tl::unexpected<DecodeError> mp_parse_failure(std::string text) {
  return msgpack::decode_fail(DecodeError::custom(std::move(text)));
}

// ------------------------------------------------------------------------------------------
// Time and durations

VStatus time_from_value(const Value& v, bool keep, Time& out) {
  // Replaces the parser's own error with a fixed text and writes `out` only when the text parsed.
  auto from_text = [&](std::string_view s) -> VStatus {
    auto t = Time::from_string(s);
    if (!t) return value_fail(ValueDeError::custom("invalid time string"));
    out = *t;
    return {};
  };
  switch (v.kind()) {
    case Kind::String:
      return from_text(*v.as_str());
    // A Char is taken as text even from a kept value, unlike in text_of.
    case Kind::Char: {
      char buf[4];
      return from_text(char_text(*v.as_char(), buf));
    }
    case Kind::F32:
    case Kind::F64:
      out = Time::from_float(*v.as_float());
      return {};
    // A plain signed integer is not a time and falls to the type error, although the elements of a
    // pair may be signed if they are not negative.
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
      out = Time::from_u64(*v.as_unsigned());
      return {};
    case Kind::Seq: {
      const auto items = v.items();
      // Only a short sequence fails; elements after the second are ignored here, whereas the
      // MessagePack form refuses them.
      if (items.size() < 2) {
        return value_fail(ValueDeError::invalid_length(items.size(), kTimeExpecting));
      }
      // The pair is gathered in a local, so a bad second element leaves `out` as it was.
      Time t;
      if (auto r = time_part(items[0], keep, t.sec); !r) return r;
      if (auto r = time_part(items[1], keep, t.nsec); !r) return r;
      out = t;
      return {};
    }
    default:
      return type_error(v, keep, kTimeExpecting);
  }
}

MStatus time_from_msgpack(Decoder& d, Marker m, Time& out, MCtx ctx) {
  switch (m.family()) {
    case Family::Str: {
      auto s = d.read_str_raw(m);
      if (!s) return msgpack::decode_fail(std::move(s.error()));
      // A str that is not UTF-8 reads as a byte string, which no time form takes.
      if (!is_utf8(*s)) {
        return mp_fail(ValueDeError::invalid_type(Unexpected::byte_array(*s), kTimeExpecting));
      }
      auto t = Time::from_string(as_text(*s));
      if (!t) return msgpack::decode_fail(DecodeError::custom("invalid time string"));
      out = *t;
      return {};
    }
    case Family::F32:
    case Family::F64: {
      // Only float markers reach this call, so mp_f64 merely reads and widens.
      auto x = mp_f64(d, m, ctx);
      if (!x) return msgpack::decode_fail(std::move(x.error()));
      out = Time::from_float(*x);
      return {};
    }
    case Family::Uint: {
      auto v = d.read_integer(m);
      if (!v) return msgpack::decode_fail(std::move(v.error()));
      out = Time::from_u64(v->bits);
      return {};
    }
    case Family::Array: {
      auto n = d.read_array_len(m);
      if (!n) return msgpack::decode_fail(std::move(n.error()));
      // The level is taken before the length is judged, so an exhausted budget is reported ahead
      // of a short array.
      if (auto e = d.enter(); !e) return e;
      // Constructed only after enter() has succeeded, since its destructor calls leave() on every
      // return below; placed earlier, it would give back a level that was never taken.
      Level level{d};
      if (*n < 2) return mp_fail(ValueDeError::invalid_length(*n, kTimeExpecting));
      Time t;
      // The order of the list is the order of the elements in the input: seconds, then
      // nanoseconds.
      for (uint64_t* part : {&t.sec, &t.nsec}) {
        auto em = d.read_marker();
        if (!em) return msgpack::decode_fail(std::move(em.error()));
        if (auto r = IntCodec<uint64_t>::from_msgpack(d, *em, *part, ctx); !r) return r;
      }
      // Checked after both parts are read, so an error in one of them comes before the complaint
      // about surplus elements.
      if (*n > 2) return msgpack::decode_fail(DecodeError::array_length(2));
      out = t;
      return {};
    }
    default:
      return mp_type_error(d, m, kTimeExpecting, ctx, false);
  }
}

// Takes the whole result and not a number, so the codec can pass the outcome of f64_of straight
// in: a type error goes through unchanged, and a number that makes no duration fails with the text
// of duration_from_secs.
VStatus seconds_from(ValueDeResult<double> secs, Duration& out) {
  if (!secs) return tl::unexpected(std::move(secs.error()));
  auto d = duration_from_secs(*secs);
  if (!d) return value_fail(ValueDeError::custom(std::move(d.error())));
  out = *d;
  return {};
}

MStatus seconds_from(msgpack::DecodeResult<double> secs, Duration& out) {
  if (!secs) return tl::unexpected(std::move(secs.error()));
  auto d = duration_from_secs(*secs);
  if (!d) return msgpack::decode_fail(DecodeError::custom(std::move(d.error())));
  out = *d;
  return {};
}

}  // namespace rec::detail

namespace rec {

msgpack::DecodeResult<int> match_field_name(const RecordInfo& info, std::span<const uint8_t> name,
                                            bool bin) {
  // The rules are not consulted here, unlike in mp_key: a bin name is matched whatever bin_keys
  // says, so a caller that wants bin keys refused must do so itself.
  if (int id = match_key(info, name); id >= 0) return id;
  if (!bin) return detail::mp_unknown_name(name, info);
  if (!info.refuse_unknown) return -1;
  return detail::mp_fail(ValueDeError::unknown_field(lossy_utf8(name), info.names));
}

}  // namespace rec

// The qualification is needed: inside this member the plain name would find Time::from_value
// itself and hide the template of the namespace.
ValueDeResult<Time> Time::from_value(Value v) { return orn::from_value<Time>(std::move(v)); }

// Reads with the default rules, kRecordRules, since none are passed on.
msgpack::DecodeResult<Time> Time::from_msgpack(msgpack::Decoder& d) {
  return decode_msgpack<Time>(d);
}

}  // namespace orn
