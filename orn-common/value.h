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
  Value() noexcept : lo_(0), hi_(tag(Kind::Unit)) {}
  Value(const Value& o) : lo_(o.lo_), hi_(o.hi_) {
    if (o.owns_heap()) copy_heap(o);
  }
  Value(Value&& o) noexcept : lo_(o.lo_), hi_(o.hi_) { o.hi_ = tag(Kind::Unit); }
  Value& operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      if (owns_heap()) release();
      lo_ = o.lo_;
      hi_ = o.hi_;
      o.hi_ = tag(Kind::Unit);
    }
    return *this;
  }
  ~Value() {
    if (owns_heap()) release();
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
  static Value f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return Value(Kind::F32, uint64_t{bits});
  }
  static Value f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return Value(Kind::F64, bits);
  }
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
  // A Seq of n elements made in place by make(0) to make(n - 1), without a vector to move them
  // from; for decoders of large arrays. `make` must not throw.
  template <class Make>
  static Value seq_generate(size_t n, Make&& make);
  // Entries in any order; for equal keys the later value wins and the first key stays.
  static Value map(std::vector<MapEntry> entries);
  static Value bytes(std::span<const uint8_t> data) {
    return Value(Kind::Bytes, data.data(), data.size());
  }

  // --- Inspection
  Kind kind() const { return kind_of(); }
  // The variant's position, 0 (Bool) to 18 (Bytes).
  size_t index() const { return static_cast<size_t>(kind_of()); }
  bool is(Kind k) const { return kind_of() == k; }
  bool is_unit() const { return kind_of() == Kind::Unit; }
  // An Option without content.
  bool is_none() const { return kind_of() == Kind::Option && !owns_heap(); }

  std::optional<bool> as_bool() const {
    if (kind_of() != Kind::Bool) return std::nullopt;
    return word<uint64_t>() != 0;
  }
  // U8, U16, U32, U64.
  std::optional<uint64_t> as_unsigned() const {
    if (kind_of() < Kind::U8 || kind_of() > Kind::U64) return std::nullopt;
    return word<uint64_t>();
  }
  // I8, I16, I32, I64.
  std::optional<int64_t> as_signed() const {
    if (kind_of() < Kind::I8 || kind_of() > Kind::I64) return std::nullopt;
    return word<int64_t>();
  }
  // F32 (widened) or F64.
  std::optional<double> as_float() const {
    if (kind_of() == Kind::F64) return word<double>();
    if (kind_of() == Kind::F32) return double{word<float>()};
    return std::nullopt;
  }
  // F32 exactly as stored (a signalling NaN stays one, which widening would not keep).
  std::optional<float> as_f32() const {
    if (kind_of() != Kind::F32) return std::nullopt;
    return word<float>();
  }
  std::optional<char32_t> as_char() const {
    if (kind_of() != Kind::Char) return std::nullopt;
    return static_cast<char32_t>(word<uint64_t>());
  }
  // The text of a String.
  std::optional<std::string_view> as_str() const {
    if (kind_of() != Kind::String) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(data()), size());
  }
  // The contents of Bytes.
  std::optional<std::span<const uint8_t>> as_bytes() const {
    if (kind_of() != Kind::Bytes) return std::nullopt;
    return std::span<const uint8_t>(data(), size());
  }
  // The elements of a Seq; empty for every other variant (check `kind()` where that matters).
  // Spans rather than optionals, so that `for (auto& e : v.items())` is safe.
  std::span<const Value> items() const {
    if (kind_of() != Kind::Seq) return {};
    return {word<const Value*>(), count()};
  }
  // The entries of a Map in ascending key order; empty for every other variant.
  std::span<const MapEntry> entries() const;
  // The content of an Option or a Newtype; nullptr for an Option without content and for every
  // other variant.
  const Value* inner() const {
    if (kind_of() != Kind::Option && kind_of() != Kind::Newtype) return nullptr;
    return word<const Value*>();
  }

  // Map lookup; nullptr when this is not a Map or the key is not there.
  const Value* find(const Value& key) const;
  // Map lookup by a String key.
  const Value* get(std::string_view key) const;

  // --- Changing contents in place. Map keys cannot be changed, only the values.
  std::span<Value> items_mut() {
    if (kind_of() != Kind::Seq) return {};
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

  // --- Order, total. Different variants compare by position (U8 5 < U16 1, U64 < I8). Within a
  // variant: false < true; numbers numerically, floats with -0.0 == +0.0 and NaN above every
  // number and equal to every NaN; String and Bytes byte-wise, a prefix first; an absent Option
  // first; Seq element by element and Map entry by entry (key, then value), a prefix first.
  // Equal means "the same map key".
  friend std::weak_ordering operator<=>(const Value& a, const Value& b) { return compare(a, b); }
  friend bool operator==(const Value& a, const Value& b) { return compare(a, b) == 0; }
  static std::weak_ordering compare(const Value& a, const Value& b);

  // --- MessagePack
  // Appends the MessagePack form: integers in their smallest form whatever their width, Char as a
  // str, Unit and an absent Option as nil, a present Option and a Newtype as their content, Seq
  // as an array (also of U8), Map entries in key order. Iterative: any depth is written.
  void write_msgpack(msgpack::Buffer& out) const;
  // The same through an appender open on the buffer, as part of a larger item.
  void write_msgpack(msgpack::Appender& out) const;
  // Reads exactly one item: integers become the variant their marker names (fixints U8 and I8),
  // str becomes String when it is UTF-8 and Bytes otherwise, bin Bytes, array Seq, map Map (a
  // repeated key: the later value, the first key), an extension Newtype(Seq[I8 type, Bytes data]),
  // nil Unit. Arrays, maps and extensions take one level of the decoder's budget each. Nothing is
  // reserved from declared counts. Iterative; on failure the decoder's budget is as it was.
  static msgpack::DecodeResult<Value> read_msgpack(msgpack::Decoder& d);
  // The same for an item whose marker the caller has already taken with `read_marker()`.
  static msgpack::DecodeResult<Value> read_msgpack(msgpack::Decoder& d, msgpack::Marker first);

  // A debug text: Map({String("a"): U8(1)}), Seq([I8(-1)]), Option(None), Bytes([255]) ...
  std::string debug() const;

 private:
  friend struct ValueInternals;
  static constexpr uint8_t kHeap = 0xff;  // `small()` of a value that owns heap memory
  static constexpr size_t kInline = 14;   // String and Bytes up to this length live inline

  // Layout, two words that are always read and written whole (x86-64, little-endian):
  //   lo_: the number (floats in their low bits), a pointer, or inline bytes 0-7;
  //   hi_: bits 0-31 the count of a heap String, Bytes, Seq or Map, or inline bytes 8-13 in
  //        bits 0-47; bits 48-55 `small()`: the inline length, or kHeap when the value owns
  //        heap memory; bits 56-63 the kind.
  // A value holds no pointer into itself, so arrays of values may be moved by copying bytes.
  static constexpr uint64_t tag(Kind k, uint8_t small = 0) {
    return uint64_t{small} << 48 | uint64_t{static_cast<uint8_t>(k)} << 56;
  }
  Kind kind_of() const { return static_cast<Kind>(hi_ >> 56); }
  uint8_t small() const { return static_cast<uint8_t>(hi_ >> 48); }
  bool owns_heap() const { return small() == kHeap; }
  uint32_t count() const { return static_cast<uint32_t>(hi_); }

  Value(Kind k, uint64_t bits) : lo_(bits), hi_(tag(k)) {}
  Value(Kind k, const void* data, size_t n);

  template <class T>
  T word() const {
    T v;
    std::memcpy(&v, &lo_, sizeof v);
    return v;
  }
  // String and Bytes contents.
  const uint8_t* data() const {
    return owns_heap() ? word<const uint8_t*>() : reinterpret_cast<const uint8_t*>(this);
  }
  size_t size() const { return owns_heap() ? count() : small(); }

  void copy_heap(const Value& o);
  // Storage for n elements (std::length_error beyond the count's range), and the Seq that takes
  // it over once all n are constructed.
  static Value* allocate_seq(size_t n);
  static Value adopt_seq(Value* p, size_t n);
  void release() noexcept;
  static msgpack::DecodeResult<Value> read_msgpack(msgpack::Decoder& d,
                                                   std::optional<msgpack::Marker> first);

  uint64_t lo_;
  uint64_t hi_;
};

static_assert(sizeof(Value) == 16);

struct MapEntry {
  Value key;
  Value value;
};

inline std::span<const MapEntry> Value::entries() const {
  if (kind_of() != Kind::Map) return {};
  return {word<const MapEntry*>(), count()};
}

template <class Make>
Value Value::seq_generate(size_t n, Make&& make) {
  static_assert(noexcept(make(size_t{0})), "a half-built Seq cannot be unwound");
  Value* p = allocate_seq(n);
  for (size_t i = 0; i < n; ++i) new (p + i) Value(make(i));
  return adopt_seq(p, n);
}

template <class F>
void Value::for_each_entry_mut(F&& f) {
  if (kind_of() != Kind::Map) return;
  MapEntry* e = word<MapEntry*>();
  for (uint32_t i = 0, n = count(); i < n; ++i) f(std::as_const(e[i].key), e[i].value);
}

// The name of a variant: "Bool", "U8", ... "Bytes".
std::string_view value_kind_name(Value::Kind k);

// Reads one MessagePack item (bytes after it are not looked at) with the default nesting budget;
// a decoder failure becomes an InvalidData error with the decoder's text.
Result<Value> value_from_msgpack(std::span<const uint8_t> data);

// True when `item` is exactly one MessagePack item and already in the form that write_msgpack
// gives the value read_msgpack reads from it: integers and lengths in their smallest forms, str
// only for UTF-8 text, no extension, map keys strictly ascending in the value order. Said false
// also for some items in that form (a map whose keys are floats, arrays or maps, an item nested
// deeper than the default budget): a caller then writes the value read, never wrong bytes.
bool is_written_form(std::span<const uint8_t> item);

// For GoogleTest output.
void PrintTo(const Value& v, std::ostream* os);

}  // namespace orn
