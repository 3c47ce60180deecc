/*
 * Turns configuration values into the pull and action tables and their transform chains, and finds
 * where each text of a list first stood. The deserialize functions all go through `decode` to
 * orn::from_value, which follows the describe() of each record. A chain step's function is read by
 * the codec instead: both of its overloads end in func_from_value, which accepts a name or a
 * one-entry map. Failures come back as ValueDeError values, and no state is kept between calls.
 */
#include "svc/kessop/src/maps.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "orn-common/utf8.h"

namespace kessop {

namespace {

using orn::Unexpected;
using orn::Value;
using orn::ValueDeError;
using orn::ValueDeResult;
using Kind = Value::Kind;

tl::unexpected<ValueDeError> fail(ValueDeError e) { return tl::unexpected(std::move(e)); }

// The position found doubles as the enum value, so the name list and TransformFunc must keep the
// same order: "round" gives 2, which is Round.
ValueDeResult<size_t> func_by_name(std::string_view name) {
  for (size_t i = 0; i < kTransformFuncNames.size(); ++i) {
    if (kTransformFuncNames[i] == name) return i;
  }
  return fail(ValueDeError::unknown_variant(name, kTransformFuncNames));
}

// The function a one-entry map names by its key.
ValueDeResult<size_t> func_by_key(const Value& key) {
  switch (key.kind()) {
    case Kind::String:
    case Kind::Char: {
      // Four bytes hold the longest UTF-8 form of a single character, for a Char key.
      char buf[4];
      auto text = rec::detail::text_of(key, false, buf, "variant identifier");
      if (!text) return tl::unexpected(std::move(text.error()));
      return func_by_name(*text);
    }
    case Kind::Bytes: {
      const auto b = *key.as_bytes();
      const std::string_view raw(reinterpret_cast<const char*>(b.data()), b.size());
      // The raw bytes are compared as they are; only the error text needs them as UTF-8, with
      // invalid parts replaced.
      for (size_t i = 0; i < kTransformFuncNames.size(); ++i) {
        if (kTransformFuncNames[i] == raw) return i;
      }
      return fail(ValueDeError::unknown_variant(orn::lossy_utf8(b), kTransformFuncNames));
    }
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: {
      const uint64_t n = *key.as_unsigned();
      // With five names, 4 gives Invert and 5 is refused with "variant index 0 <= i < 5".
      if (n < kTransformFuncNames.size()) return static_cast<size_t>(n);
      return fail(ValueDeError::invalid_value(
          Unexpected::unsigned_int(n),
          fmt::format("variant index 0 <= i < {}", kTransformFuncNames.size())));
    }
    default:
      return rec::detail::type_error(key, false, "variant identifier");
  }
}

rec::VStatus func_from_value(const Value& v, TransformFunc& out) {
  ValueDeResult<size_t> index;
  if (auto s = v.as_str()) {
    index = func_by_name(*s);
  } else if (v.is(Kind::Map)) {
    // The entry count is checked before the key is looked at.
    const auto entries = v.entries();
    if (entries.size() != 1) {
      return fail(ValueDeError::invalid_value(Unexpected::of(Unexpected::Kind::Map),
                                              "map with a single key"));
    }
    index = func_by_key(entries[0].key);
    // The key's error wins over the value's: a map with an unknown name and a non-null value
    // reports the unknown name.
    if (index && !entries[0].value.is_unit()) {
      return rec::detail::type_error(entries[0].value, false, "unit");
    }
  } else {
    return rec::detail::type_error(v, false, "string or map");
  }
  if (!index) return tl::unexpected(std::move(index.error()));
  // Every index that gets here is below the number of names, so the cast yields a real enumerator.
  // On failure `out` keeps its old value.
  out = static_cast<TransformFunc>(*index);
  return {};
}

template <class T>
ValueDeResult<T> decode(Value v) {
  return orn::from_value<T>(std::move(v));
}

}  // namespace

rec::VStatus TransformFuncCodec::from_value(Value& v, TransformFunc& out) {
  return func_from_value(v, out);
}

rec::VStatus TransformFuncCodec::from_value(const Value& v, TransformFunc& out) {
  return func_from_value(v, out);
}

ValueDeResult<std::vector<PullSymbol>> deserialize_pull(Value v) {
  return decode<std::vector<PullSymbol>>(std::move(v));
}

ValueDeResult<std::vector<PullTask>> deserialize_pull_task(Value v) {
  return decode<std::vector<PullTask>>(std::move(v));
}

ValueDeResult<ActionMapTable> deserialize_action_map(Value v) {
  return decode<ActionMapTable>(std::move(v));
}

ValueDeResult<std::vector<Task>> deserialize_transform(Value v) {
  return decode<std::vector<Task>>(std::move(v));
}

// For {"b", "a", "b"} the sorted order is 1, 0, 2 and the result {0, 1, 0}. An empty list gives an
// empty result. Positions are 32-bit, so the list must be shorter than 2^32.
std::vector<uint32_t> first_of_each_text(std::span<const std::string_view> texts) {
  std::vector<uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0u);
  // Equal texts in their list order: the first of each run is where the text first stood.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return texts[a] != texts[b] ? texts[a] < texts[b] : a < b;
  });
  std::vector<uint32_t> first(texts.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // Walking in sorted order, the previous entry of a run already has its answer, so the first
    // position is handed down the run.
    const bool same = k > 0 && texts[order[k]] == texts[order[k - 1]];
    first[order[k]] = same ? first[order[k - 1]] : order[k];
  }
  return first;
}

}  // namespace kessop
