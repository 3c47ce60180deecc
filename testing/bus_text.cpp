/*
 * Converts between the text a command line takes or prints and the MessagePack that travels on the
 * bus. Going out, an argument is either hex, copied byte for byte, or JSON, which is checked for
 * nesting, parsed into a Value and encoded; a start frame adds a check as an Initial and a header.
 * Coming back, a payload is tried as MessagePack, then as text, and ends as hex, so printing it
 * has no failure case. Error replies and a service's description of its methods become readable
 * phrases. The functions share no state; the budget for key texts is passed down by reference
 * through one conversion.
 */
#include "testing/bus_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "orn-common/utf8.h"
#include "orn-common/value_json.h"
#include "orn-sdk/initial.h"

namespace orn::bus_cli {
namespace {

using Json = nlohmann::ordered_json;

// The deepest nesting of `json`, counting only brackets outside strings; stops counting once past
// `limit`. The JSON reader turns a text into a value recursively, so a deeper one is refused
// before it gets there.
size_t nesting_depth(std::string_view json, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : json) {
    if (in_string) {
      // An escaped character is skipped whatever it is, so in "\"[" the inner quote does not end
      // the string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // At most limit + 1 is returned, which is enough for the caller's comparison and spares
      // reading the rest of a huge text.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored, since the unsigned count would wrap.
      // Malformed JSON is left for the parser to refuse.
      --depth;
    }
  }
  return deepest;
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out = "0x";
  out.reserve(2 + 2 * bytes.size());
  for (const uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// A float 32 as the double of its shortest decimal text, so that 0.1f prints as 0.1.
double widened(float f) {
  char buf[64];
  // One byte of the buffer is held back because to_chars writes no terminator and strtod needs
  // one. A plain cast of 0.1f would print as 0.10000000149011612.
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, f);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr);
}

// Compact output on a single line. Invalid UTF-8 in a string is replaced by U+FFFD; the library's
// default handler would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Values read from the bus nest at most 1024 levels (the readers' budget), values from JSON at
// most kMaxJsonDepth: the recursion stays shallow. The JSON texts of non-string map keys are
// counted against `budget`: a key holding a map with such keys escapes it again, so text doubles
// with every level of keys within keys. Nothing once the budget is spent.
std::optional<Json> to_json(const Value& v, size_t& budget) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Bool:
      return *v.as_bool();
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
      return *v.as_unsigned();
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
      return *v.as_signed();
    case K::F32:
      return widened(static_cast<float>(*v.as_float()));
    case K::F64:
      return *v.as_float();
    case K::Char: {
      std::string s;
      const char32_t c = *v.as_char();
      // A Char is a Unicode scalar value: UTF-8 in one to four bytes.
      if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0x800) {
        // For example U+00E9: 0xe9 >> 6 is 3, giving 0xc3, and the low six bits 0x29 give 0xa9.
        s += static_cast<char>(0xc0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3f));
      } else if (c < 0x10000) {
        s += static_cast<char>(0xe0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
      } else {
        s += static_cast<char>(0xf0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
      }
      return s;
    }
    case K::String:
      return std::string(*v.as_str());
    case K::Unit:
      return nullptr;
    case K::Option:
    case K::Newtype:
      // The wrapper leaves no trace in the JSON: a filled Option prints as its content, an empty
      // one as null.
      return v.inner() ? to_json(*v.inner(), budget) : Json(nullptr);
    case K::Seq: {
      Json a = Json::array();
      for (const Value& e : v.items()) {
        auto item = to_json(e, budget);
        if (!item) return std::nullopt;
        a.push_back(std::move(*item));
      }
      return a;
    }
    case K::Map: {
      Json o = Json::object();
      for (const MapEntry& e : v.entries()) {
        std::string key;
        if (e.key.as_str()) {
          key = *e.key.as_str();
        } else {
          auto key_json = to_json(e.key, budget);
          if (!key_json) return std::nullopt;
          // JSON keys must be strings, so any other key becomes its own JSON text. For a key that
          // is the map {1: 2}, the inner key "1" costs 1 and the outer text {"1":2} costs 7, 8 in
          // all.
          key = dump(*key_json);
          // Compared before subtracting, as the unsigned budget would otherwise wrap and stop
          // limiting anything.
          if (key.size() > budget) return std::nullopt;
          budget -= key.size();
        }
        auto value = to_json(e.value, budget);
        if (!value) return std::nullopt;
        // Keys that differ on the bus can meet here: the number 1 and the string "1" both become
        // "1", and the later value replaces the earlier.
        o[std::move(key)] = std::move(*value);
      }
      return o;
    }
    case K::Bytes: {
      Json a = Json::array();
      const std::span<const uint8_t> bytes = *v.as_bytes();
      for (const uint8_t b : bytes) a.push_back(b);
      return a;
    }
  }
  return nullptr;
}

}  // namespace

Result<Bytes> msgpack_from_json(std::string_view json) {
  if (nesting_depth(json, kMaxJsonDepth) > kMaxJsonDepth) {
    return fail(Error::invalid_data(
        fmt::format("JSON nested deeper than {} levels of arrays and objects", kMaxJsonDepth)));
  }
  auto value = json_to_value(json);
  if (!value) return fail(std::move(value.error()));
  Bytes out;
  value->write_msgpack(out);
  return out;
}

// No JSON text starts with 0x, so the prefix decides the form. Hex bytes are not checked to be
// MessagePack, and "0x" alone gives an empty payload.
Result<Bytes> payload_from_argument(std::string_view text) {
  if (!text.starts_with("0x")) return msgpack_from_json(text);
  const std::string_view hex = text.substr(2);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    // An odd digit at the end has no partner and counts as invalid: "0xabc" fails at digit 3, the
    // first of the incomplete pair, counted from 1 after the prefix.
    const int lo = i + 1 < hex.size() ? digit(hex[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      return fail(Error::invalid_data(
          fmt::format("hex bytes wanted after 0x: pairs of 0-9, a-f (at digit {})", i + 1)));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

Result<Bytes> start_frame_from_json(std::string_view json) {
  auto payload = msgpack_from_json(json);
  if (!payload) return fail(std::move(payload.error()));
  // Decoded only as a check; the frame carries the bytes encoded from the JSON, not a re-encoding
  // of the Initial.
  auto initial = Initial::deserialize(*payload, kInitialDepthBudget, kInitialRulesVantle);
  if (!initial) {
    return fail(Error::invalid_data("not an initial payload: " + initial.error().display()));
  }
  const auto n = static_cast<uint32_t>(payload->size());
  // The header is 0x01 and the payload's length, low byte first, not counting these five bytes. A
  // payload of 300 bytes starts with 01 2c 01 00 00.
  Bytes frame{0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  frame.insert(frame.end(), payload->begin(), payload->end());
  return frame;
}

std::optional<std::string> value_to_json(const Value& v, size_t key_budget) {
  auto json = to_json(v, key_budget);
  if (!json) return std::nullopt;
  return dump(*json);
}

std::string value_to_json(const Value& v) {
  size_t unbounded = SIZE_MAX;
  // Dereferenced without a test because to_json gives nothing only when a key text exceeds the
  // budget, which starts here at the largest size_t.
  return dump(*to_json(v, unbounded));
}

namespace {

// Text as the services' log lines are published: UTF-8 without control characters other than
// tabs and line ends.
bool is_text(std::span<const uint8_t> payload) {
  for (const uint8_t b : payload) {
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) return false;
  }
  return is_utf8(payload);
}

}  // namespace

std::string payload_text(std::span<const uint8_t> payload) {
  if (payload.empty()) return {};
  msgpack::Decoder d(payload);
  auto v = Value::read_msgpack(d);
  // Without the test for the end, the text "hello" would print as 104, because its first byte is a
  // complete MessagePack integer.
  if (v && d.at_end()) {
    // Key texts may take 64 times the payload's size; past that the bytes are shown instead.
    if (auto json = value_to_json(*v, 64 * payload.size() + 4096)) return std::move(*json);
  }
  if (is_text(payload)) {
    return dump(Json(std::string(reinterpret_cast<const char*>(payload.data()), payload.size())));
  }
  return hex(payload);
}

std::string rpc_error_text(const RpcError& e) {
  std::string out = fmt::format("RPC error {}", e.code);
  const ErrorKind kind = error_kind_from_code(e.code);
  // The name is added only if the kind maps back to the same code, so a code that merely falls
  // into some kind is not given a misleading name.
  if (error_code(kind) == e.code)
    fmt::format_to(std::back_inserter(out), " ({})", error_kind_name(kind));
  if (e.data && !e.data->empty()) {
    out += ": ";
    if (is_utf8(std::span<const uint8_t>(*e.data))) {
      out.append(e.data->begin(), e.data->end());
    } else {
      out += hex(*e.data);
    }
  }
  return out;
}

std::optional<std::string> method_params_text(std::span<const uint8_t> info,
                                              std::string_view method) {
  auto v = value_from_msgpack(info);
  const Value* methods = v ? v->get("methods") : nullptr;
  const Value* entry = methods ? methods->get(method) : nullptr;
  const Value* params = entry ? entry->get("params") : nullptr;
  if (params == nullptr || !params->is(Value::Kind::Map)) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [key, flags] : params->entries()) {
    auto name = key.as_str();
    // One key that is not text discards the whole answer rather than listing the parameters
    // incompletely.
    if (!name) return std::nullopt;
    const Value* required = flags.get("required");
    // A missing "required" flag, or one that is not a boolean, counts as optional.
    const bool must = required && required->as_bool().value_or(false);
    names.push_back(fmt::format("{} ({})", *name, must ? "required" : "optional"));
  }
  if (names.empty()) return fmt::format("{} takes no parameters", method);
  // Sorting makes the message independent of the order in the service's map, for example "set
  // takes level (required), unit (optional)".
  std::sort(names.begin(), names.end());
  return fmt::format("{} takes {}", method, fmt::join(names, ", "));
}

}  // namespace orn::bus_cli
