// Helpers of the record tests: building MessagePack by hand and rendering a decode's outcome as
// one comparable text ("=" and the result as a Value's debug form, or the error's text).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "orn-common/record.h"
#include "orn-common/value_json.h"

namespace orn::rectest {

using Bytes = msgpack::Buffer;

// A MessagePack builder: mp().map(2).s("a").u(1).s("b").nil().b
struct MP {
  Bytes b;
  MP& map(size_t n) {
    msgpack::write_map_header(b, n);
    return *this;
  }
  MP& arr(size_t n) {
    msgpack::write_array_header(b, n);
    return *this;
  }
  MP& s(std::string_view v) {
    msgpack::write_str(b, v);
    return *this;
  }
  MP& u(uint64_t v) {
    msgpack::write_uint(b, v);
    return *this;
  }
  MP& i(int64_t v) {
    msgpack::write_int(b, v);
    return *this;
  }
  MP& f(double v) {
    msgpack::write_f64(b, v);
    return *this;
  }
  MP& nil() {
    msgpack::write_nil(b);
    return *this;
  }
  MP& t(bool v) {
    msgpack::write_bool(b, v);
    return *this;
  }
  MP& raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
  MP& bin(std::string_view v) {
    msgpack::write_bin(b, {reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    return *this;
  }
};
inline MP mp() { return {}; }

// Values written as a test's input: a JSON document (one that does not parse is a fault of the
// test itself: it aborts), a text, the bytes of a text, a map of one entry.
inline Value J(std::string_view json) {
  auto v = json_to_value(json);
  if (!v) {
    std::fprintf(stderr, "not JSON: %.*s\n", static_cast<int>(json.size()), json.data());
    std::abort();
  }
  return std::move(*v);
}
inline Value str(std::string_view s) { return Value::string(s); }
inline Value bytes(std::string_view s) {
  return Value::bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}
inline Value map1(Value key, Value value) {
  return Value::map({{std::move(key), std::move(value)}});
}

template <class T>
std::string render(const T& x) {
  return "=" + to_value(x)->debug();
}

// The outcome of decoding T from a value, by the consuming rules.
template <class T>
std::string from_v(Value v) {
  auto r = from_value<T>(std::move(v));
  if (!r) return r.error().display();
  return render(*r);
}

// The same by the rules of an input that is kept.
template <class T>
std::string from_v_kept(const Value& v) {
  auto r = from_value_ref<T>(v);
  if (!r) return r.error().display();
  return render(*r);
}

template <class T>
std::string from_mp(const Bytes& b, const MsgpackRules& rules = kRecordRules) {
  auto r = decode_msgpack<T>(b, rules);
  if (!r) return r.error().display();
  return render(*r);
}

// A row of a decoding table: the decoder (from_v<T>, mp_decoder<T>() ...), the input and the
// outcome as rendered above.
template <class In>
struct DecodeCase {
  const char* what;
  std::function<std::string(const In&)> decode;
  In in;
  std::string out;
};

template <class T>
std::function<std::string(const Bytes&)> mp_decoder() {
  return [](const Bytes& b) { return from_mp<T>(b); };
}

inline std::string hex(const Bytes& b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

}  // namespace orn::rectest
