// Error texts of record readers over MessagePack for items of the wrong type: "invalid type: "
// followed by what was found ("integer `5`", "string \"x\"", "unit value", "sequence", ...),
// ", expected " and what the reader expected.
#pragma once

#include <string>
#include <string_view>

#include "orn-common/msgpack.h"

namespace orn::msgpack {

// Reads the item that starts with `m` as far as its description needs (the scalar's value, a
// container's header) and describes it. A truncated item gives the truncation error instead; the
// reserved marker gives the wrong-marker error.
DecodeResult<std::string> describe_unexpected(Decoder& d, Marker m);

// "invalid type: <found>, expected <expected>" for the item that starts with `m`, or the error
// that describing it ran into.
DecodeError invalid_type(Decoder& d, Marker m, std::string_view expected);

// The next item as text: a str item in valid UTF-8. Other items fail with the invalid-type text
// expecting "a string".
DecodeResult<std::string_view> read_text(Decoder& d);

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

}  // namespace orn::msgpack
