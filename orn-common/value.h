// The platform's dynamic value: item state values, configuration sections, parameter maps passed
// through unchanged. Its wire and file form is MessagePack.
//
// A `Value` is one of 19 variants; their order is the order in which values of different variants
// compare. It owns everything it holds: copying copies the whole tree, moving is a 16-byte copy.
// A `Map` is kept sorted by key under the value order, with no two equal keys.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"

namespace orn {

struct MapEntry;

class Value {
 public:
  enum class Kind : uint8_t {
    Bool,
    U8,
    U16,
    U32,
    U64,
    I8,
    I16,
    I32,
    I64,
    F32,
    F64,
    Char,
    String,
    Unit,
    Option,
    Newtype,
    Seq,
    Map,
    Bytes,
  };

  // Unit.
  Value() noexcept : small_(0), kind_(Kind::Unit) { std::memset(raw_, 0, sizeof raw_); }
  Value(const Value& o) : small_(o.small_), kind_(o.kind_) {
    if (o.small_ == kHeap) {
      copy_heap(o);
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  Value(Value&& o) noexcept : small_(o.small_), kind_(o.kind_) {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.small_ = 0;
    o.kind_ = Kind::Unit;
  }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      if (small_ == kHeap) release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      small_ = o.small_;
      kind_ = o.kind_;
      o.small_ = 0;
      o.kind_ = Kind::Unit;
    }
    return *this;
  }
  ~Value() {
    if (small_ == kHeap) release();
  }

  // --- Construction, one factory per variant.
  static Value boolean(bool v) { return Value(Kind::Bool, uint64_t{v}); }
  static Value u8(uint8_t v) { return Value(Kind::U8, uint64_t{v}); }
  static Value u16(uint16_t v) { return Value(Kind::U16, uint64_t{v}); }
  static Value u32(uint32_t v) { return Value(Kind::U32, uint64_t{v}); }
  static Value u64(uint64_t v) { return Value(Kind::U64, v); }
  static Value i8(int8_t v) { return Value(Kind::I8, static_cast<uint64_t>(int64_t{v})); }
  static Value i16(int16_t v) { return Value(Kind::I16, static_cast<uint64_t>(int64_t{v})); }
  static Value i32(int32_t v) { return Value(Kind::I32, static_cast<uint64_t>(int64_t{v})); }
  static Value i64(int64_t v) { return Value(Kind::I64, static_cast<uint64_t>(v)); }
  static Value f32(float v);
  static Value f64(double v);
  // A Unicode scalar value; a surrogate or a number above U+10FFFF throws std::invalid_argument.
  static Value character(char32_t c);
  // UTF-8 text (the caller's promise; the MessagePack reader only makes Strings of valid UTF-8).
  static Value string(std::string_view text) {
    return Value(Kind::String, text.data(), text.size());
  }
  static Value unit() { return Value(); }
  // An Option without content.
  static Value none();
  static Value some(Value inner);
  static Value newtype(Value inner);
  static Value seq(std::vector<Value> items);
  // Entries in any order; for equal keys the later value wins and the first key stays.
  static Value map(std::vector<MapEntry> entries);
  static Value bytes(std::span<const uint8_t> data) {
    return Value(Kind::Bytes, data.data(), data.size());
  }

  // --- Inspection
  Kind kind() const { return kind_; }
  // The variant's position, 0 (Bool) to 18 (Bytes).
  size_t index() const { return static_cast<size_t>(kind_); }
  bool is(Kind k) const { return kind_ == k; }
  bool is_unit() const { return kind_ == Kind::Unit; }
  // An Option without content.
  bool is_none() const { return kind_ == Kind::Option && small_ != kHeap; }

  std::optional<bool> as_bool() const {
    if (kind_ != Kind::Bool) return std::nullopt;
    return word<uint64_t>() != 0;
  }
  // U8, U16, U32, U64.
  std::optional<uint64_t> as_unsigned() const {
    if (kind_ < Kind::U8 || kind_ > Kind::U64) return std::nullopt;
    return word<uint64_t>();
  }
  // I8, I16, I32, I64.
  std::optional<int64_t> as_signed() const {
    if (kind_ < Kind::I8 || kind_ > Kind::I64) return std::nullopt;
    return word<int64_t>();
  }
  // F32 (widened) or F64.
  std::optional<double> as_float() const {
    if (kind_ == Kind::F64) return word<double>();
    if (kind_ == Kind::F32) return double{word<float>()};
    return std::nullopt;
  }
  std::optional<char32_t> as_char() const {
    if (kind_ != Kind::Char) return std::nullopt;
    return static_cast<char32_t>(word<uint64_t>());
  }
  // The text of a String.
  std::optional<std::string_view> as_str() const {
    if (kind_ != Kind::String) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data()), size());
  }
  // The contents of Bytes.
  std::optional<std::span<const uint8_t>> as_bytes() const {
    if (kind_ != Kind::Bytes) return std::nullopt;
    return std::span<const uint8_t>(data(), size());
  }
  // The elements of a Seq; empty for every other variant (check `kind()` where that matters).
  // Spans rather than optionals, so that `for (auto& e : v.items())` is safe.
  std::span<const Value> items() const {
    if (kind_ != Kind::Seq) return {};
    return {word<const Value*>(), count()};
  }
  // The entries of a Map in ascending key order; empty for every other variant.
  std::span<const MapEntry> entries() const;
  // The content of an Option or a Newtype; nullptr for an Option without content and for every
  // other variant.
  const Value* inner() const {
    if (kind_ != Kind::Option && kind_ != Kind::Newtype) return nullptr;
    return word<const Value*>();
  }

  // Map lookup; nullptr when this is not a Map or the key is not there.
  const Value* find(const Value& key) const;
  // Map lookup by a String key.
  const Value* get(std::string_view key) const;

  // --- Changing contents in place. Map keys cannot be changed, only the values.
  std::span<Value> items_mut() {
    if (kind_ != Kind::Seq) return {};
    return {word<Value*>(), count()};
  }
  Value* inner_mut() { return const_cast<Value*>(std::as_const(*this).inner()); }
  Value* find_mut(const Value& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  Value* get_mut(std::string_view key) { return const_cast<Value*>(std::as_const(*this).get(key)); }
  // Calls f(const Value& key, Value& value) for each entry of a Map in key order.
  template <class F>
  void for_each_entry_mut(F&& f);
  // Inserts into a Map (a Unit becomes an empty Map first): a key equal to one already there
  // keeps the key that is there and takes the new value. Throws std::logic_error on other variants.
  void insert(Value key, Value value);

  // --- Order: the total order of values (see value.cpp); equal means "the same map key".
  friend std::weak_ordering operator<=>(const Value& a, const Value& b) { return compare(a, b); }
  friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
  static std::weak_ordering compare(const Value& a, const Value& b);

  // --- MessagePack
  // Appends the MessagePack form: integers in their smallest form whatever their width, Char as a
  // str, Unit and an absent Option as nil, a present Option and a Newtype as their content, Seq
  // as an array (also of U8), Map entries in key order. Iterative: any depth is written.
  void write_msgpack(msgpack::Buffer& out) const;
  // Reads exactly one item: integers become the variant their marker names (fixints U8 and I8),
  // str becomes String when it is UTF-8 and Bytes otherwise, bin Bytes, array Seq, map Map (a
  // repeated key: the later value, the first key), an extension Newtype(Seq[I8 type, Bytes data]),
  // nil Unit. Arrays, maps and extensions take one level of the decoder's budget each. Nothing is
  // reserved from declared counts. Iterative; on failure the decoder's budget is as it was.
  static msgpack::DecodeResult<Value> read_msgpack(msgpack::Decoder& d);

  // A debug text: Map({String("a"): U8(1)}), Seq([I8(-1)]), Option(None), Bytes([255]) ...
  std::string debug() const;

 private:
  friend struct ValueInternals;
  static constexpr uint8_t kHeap = 0xff;  // `small_` of a value that owns heap memory
  static constexpr size_t kInline = 14;   // String and Bytes up to this length live inline

  Value(Kind k, uint64_t bits) : small_(0), kind_(k) {
    std::memset(raw_, 0, sizeof raw_);
    set_word(bits);
  }
  Value(Kind k, const void* data, size_t n);

  template <class T>
  T word() const {
    T v;
    std::memcpy(&v, raw_, sizeof v);
    return v;
  }
  template <class T>
  void set_word(T v) {
    std::memcpy(raw_, &v, sizeof v);
  }
  uint32_t count() const {
    uint32_t n;
    std::memcpy(&n, raw_ + 8, 4);
    return n;
  }
  void set_count(uint32_t n) { std::memcpy(raw_ + 8, &n, 4); }
  // String and Bytes contents.
  const uint8_t* data() const { return small_ == kHeap ? word<const uint8_t*>() : raw_; }
  size_t size() const { return small_ == kHeap ? count() : small_; }

  void copy_heap(const Value& o);
  void release() noexcept;

  // Layout: 16 bytes. raw_ holds the number, or a pointer and a 32-bit count, or inline bytes.
  alignas(8) uint8_t raw_[kInline];
  uint8_t small_;  // inline String/Bytes length, or kHeap
  Kind kind_;
};

static_assert(sizeof(Value) == 16);

struct MapEntry {
  Value key;
  Value value;
};

inline std::span<const MapEntry> Value::entries() const {
  if (kind_ != Kind::Map) return {};
  return {word<const MapEntry*>(), count()};
}

template <class F>
void Value::for_each_entry_mut(F&& f) {
  if (kind_ != Kind::Map) return;
  MapEntry* e = word<MapEntry*>();
  for (uint32_t i = 0, n = count(); i < n; ++i) f(std::as_const(e[i].key), e[i].value);
}

// The name of a variant: "Bool", "U8", ... "Bytes".
std::string_view value_kind_name(Value::Kind k);

// Reads one MessagePack item (bytes after it are not looked at) with the default nesting budget;
// a decoder failure becomes an InvalidData error with the decoder's text.
Result<Value> value_from_msgpack(std::span<const uint8_t> data);

// For GoogleTest output.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace orn
