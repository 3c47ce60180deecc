// Hand-written record readers over MessagePack (the ACL records, whose array form has rules the
// field tables do not express): sequences, texts, record keys and the map and array forms, with
// the texts of the record kit.
#pragma once

#include <bitset>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orn-common/msgpack.h"
#include "orn-common/record.h"

namespace orn::msgpack {

namespace rec = orn::rec;

// "invalid type: <found>, expected <expected>" for the item that starts with `m`, or the error
// that describing it ran into (the record readers' rules).
inline DecodeError invalid_type(Decoder& d, Marker m, std::string_view expected) {
  return std::move(rec::detail::mp_type_error(d, m, expected, rec::MCtx{}, false).value());
}

// The next item as text, by the record readers' rules (a str in UTF-8, or a bin holding UTF-8).
// Other items fail with the invalid-type text expecting "a string".
inline DecodeResult<std::string_view> read_text(Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  return rec::detail::mp_text(d, *m, rec::MCtx{}, "a string");
}

// Reads the key of a record in map form. A str is handed to `select`, which returns the position
// of the field it names, or `count` when it names none (compared as bytes: a key that is not UTF-8
// names no field). An unsigned integer is the field's position; past the last field it names none.
// A key in a signed form, a float, a boolean or nil fails with the invalid-type text expecting
// "field identifier"; any other item with the wrong-marker error.
template <class Select>
DecodeResult<size_t> read_field_key(Decoder& d, size_t count, Select&& select) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  switch (m->family()) {
    case Family::Str: {
      auto raw = d.read_str_raw(*m);
      if (!raw) return decode_fail(std::move(raw.error()));
      return select(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    }
    case Family::Uint: {
      auto i = d.read_integer(*m);
      if (!i) return decode_fail(std::move(i.error()));
      return i->bits < count ? static_cast<size_t>(i->bits) : count;
    }
    case Family::Int:
    case Family::F32:
    case Family::F64:
    case Family::Bool:
    case Family::Nil:
      return decode_fail(invalid_type(d, *m, "field identifier"));
    default:
      return decode_fail(DecodeError::wrong_marker(*m));
  }
}

// Gives back one level of the decoder's nesting budget when it goes out of scope. Made right after
// a successful `enter()`, so that every way out of a container leaves the budget as it was.
class LevelGuard {
 public:
  explicit LevelGuard(Decoder& d) : d_(d) {}
  LevelGuard(const LevelGuard&) = delete;
  LevelGuard& operator=(const LevelGuard&) = delete;
  ~LevelGuard() { d_.leave(); }

 private:
  Decoder& d_;
};

// Reads an array whose elements `read_element()` reads one by one. Another item fails with the
// invalid-type text expecting "a sequence".
template <class ReadElement>
DecodeResult<void> read_seq(Decoder& d, ReadElement&& read_element) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() != Family::Array) return decode_fail(invalid_type(d, *m, "a sequence"));
  auto n = d.read_array_len(*m);
  if (!n) return decode_fail(std::move(n.error()));
  if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
  LevelGuard level(d);
  for (uint32_t i = 0; i < *n; ++i) {
    if (auto r = read_element(); !r) return decode_fail(std::move(r.error()));
  }
  return {};
}

// Reads an array of texts (read_text), each handed to `each`.
template <class Each>
DecodeResult<void> read_texts(Decoder& d, Each&& each) {
  return read_seq(d, [&]() -> DecodeResult<void> {
    auto text = read_text(d);
    if (!text) return decode_fail(std::move(text.error()));
    return each(*text);
  });
}

// The shape of a record read in map or array form (at most 64 fields).
struct RecordShape {
  std::string_view expecting;               // for an item of another type, e.g. "struct Acl"
  std::string_view array_expecting;         // for a short array, e.g. "struct Acl with 9 elements"
  std::span<const std::string_view> names;  // keys in field order
  std::span<const std::pair<std::string_view, size_t>> aliases;  // other keys, field position
  std::bitset<64> required_in_map;                               // absent: "missing field `<name>`"
  std::bitset<64> required_in_array;  // array ends before it: "invalid length <k>, expected ..."
};

// Reads a record whose fields `read_field(position)` reads one by one. Map form: keys by
// read_field_key, names and aliases compared exactly, keys that select no field skipped with
// their value, a field given twice fails with "duplicate field `<name>`". Array form: elements in
// field order; more elements than fields fail with the decoder's array-length error. Fields not
// given keep whatever the caller set before.
template <class ReadField>
DecodeResult<void> read_record(Decoder& d, const RecordShape& shape, ReadField&& read_field) {
  const size_t count = shape.names.size();
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  const bool is_map = m->family() == Family::Map;
  if (!is_map && m->family() != Family::Array) {
    return decode_fail(invalid_type(d, *m, shape.expecting));
  }
  auto n = is_map ? d.read_map_len(*m) : d.read_array_len(*m);
  if (!n) return decode_fail(std::move(n.error()));
  if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
  LevelGuard level(d);

  if (!is_map) {
    for (size_t field = 0; field < count; ++field) {
      if (field >= *n) {
        if (!shape.required_in_array[field]) continue;
        return decode_fail(DecodeError::custom("invalid length " + std::to_string(field) +
                                               ", expected " + std::string(shape.array_expecting)));
      }
      if (auto r = read_field(field); !r) return decode_fail(std::move(r.error()));
    }
    if (*n > count) return decode_fail(DecodeError::array_length(count));
    return {};
  }

  std::bitset<64> seen;
  for (uint32_t i = 0; i < *n; ++i) {
    auto field = read_field_key(d, count, [&](std::string_view key) {
      for (size_t f = 0; f < count; ++f) {
        if (shape.names[f] == key) return f;
      }
      for (const auto& [alias, f] : shape.aliases) {
        if (alias == key) return f;
      }
      return count;
    });
    if (!field) return decode_fail(std::move(field.error()));
    if (*field == count) {
      if (auto r = d.skip(); !r) return decode_fail(std::move(r.error()));
      continue;
    }
    if (seen[*field]) {
      return decode_fail(
          DecodeError::custom("duplicate field `" + std::string(shape.names[*field]) + "`"));
    }
    seen[*field] = true;
    if (auto r = read_field(*field); !r) return decode_fail(std::move(r.error()));
  }
  for (size_t f = 0; f < count; ++f) {
    if (shape.required_in_map[f] && !seen[f]) {
      return decode_fail(
          DecodeError::custom("missing field `" + std::string(shape.names[f]) + "`"));
    }
  }
  return {};
}

}  // namespace orn::msgpack
