#include "orn-common/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <ostream>
#include <stdexcept>

#include "orn-common/float_text.h"
#include "orn-common/inline_stack.h"
#include "orn-common/utf8.h"

namespace orn {

// Values hold no pointers into themselves, so arrays of them are moved by copying their bytes:
// the reader relocates finished elements from its scratch stack into the final array that way.
struct ValueInternals {
  static void relocate(void* dst, const void* src, size_t n_values) {
    if (n_values > 0) std::memcpy(dst, src, n_values * sizeof(Value));
  }
  template <class T>
  static T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // A Seq, Map, Option or Newtype that takes ownership of `p` (nullptr: empty or absent).
  static Value owning(Value::Kind k, void* p, uint32_t n) {
    Value v;
    v.kind_ = k;
    v.set_word(p);
    v.set_count(n);
    v.small_ = p ? Value::kHeap : 0;
    return v;
  }
  static Value integer(Value::Kind k, uint64_t bits) { return Value(k, bits); }
  static uint32_t checked_count(size_t n) {
    if (n > UINT32_MAX) throw std::length_error("value too large");
    return static_cast<uint32_t>(n);
  }

  // Sorts a map's entries by key (stable) and merges equal keys: the first key stays, the last
  // value wins. Returns the number of entries left; the rest of the array is raw memory then.
  static uint32_t normalize_map(MapEntry* e, uint32_t n) {
    uint32_t i = 1;
    while (i < n && Value::compare(e[i - 1].key, e[i].key) < 0) ++i;
    if (i >= n) return n;  // already strictly ascending: the usual case for our own output
    auto less = [](const MapEntry& a, const MapEntry& b) {
      return Value::compare(a.key, b.key) < 0;
    };
    if (n <= 16) {
      for (uint32_t k = 1; k < n; ++k) {
        MapEntry tmp = std::move(e[k]);
        uint32_t j = k;
        for (; j > 0 && less(tmp, e[j - 1]); --j) e[j] = std::move(e[j - 1]);
        e[j] = std::move(tmp);
      }
    } else {
      std::stable_sort(e, e + n, less);
    }
    uint32_t w = 0;
    for (uint32_t r = 0; r < n;) {
      uint32_t last = r;
      while (last + 1 < n && Value::compare(e[last + 1].key, e[r].key) == 0) ++last;
      if (w != r) e[w].key = std::move(e[r].key);
      if (w != last) e[w].value = std::move(e[last].value);
      ++w;
      r = last + 1;
    }
    for (uint32_t k = w; k < n; ++k) e[k].~MapEntry();
    return w;
  }
};

namespace {

using Kind = Value::Kind;
using VI = ValueInternals;

// UTF-8 encoding of a scalar value; returns the length (1 to 4).
size_t encode_utf8(char32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (c & 0x3f));
  return 4;
}

// Numeric order with -0.0 equal to +0.0; NaN above every number and equal to every NaN.
std::weak_ordering compare_float(double a, double b) {
  const bool na = a != a, nb = b != b;
  if (na || nb)
    return na == nb ? std::weak_ordering::equivalent
           : na     ? std::weak_ordering::greater
                    : std::weak_ordering::less;
  if (a < b) return std::weak_ordering::less;
  if (a > b) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Byte-wise lexicographic; a prefix is less.
std::weak_ordering compare_bytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  const size_t n = std::min(na, nb);
  if (n > 0) {
    const int c = std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  return na <=> nb;
}

}  // namespace

// --- Construction

Value::Value(Kind k, const void* data, size_t n) : small_(0), kind_(k) {
  std::memset(raw_, 0, sizeof raw_);
  if (n <= kInline) {
    if (n > 0) std::memcpy(raw_, data, n);
    small_ = static_cast<uint8_t>(n);
    return;
  }
  const uint32_t len = VI::checked_count(n);
  auto* p = VI::allocate<uint8_t>(len);
  std::memcpy(p, data, len);
  set_word(p);
  set_count(len);
  small_ = kHeap;
}

Value Value::f32(float v) {
  Value r;
  r.kind_ = Kind::F32;
  r.set_word(v);
  return r;
}

Value Value::f64(double v) {
  Value r;
  r.kind_ = Kind::F64;
  r.set_word(v);
  return r;
}

Value Value::character(char32_t c) {
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    throw std::invalid_argument(
        fmt::format("U+{:X} is not a Unicode scalar value", static_cast<uint32_t>(c)));
  }
  return Value(Kind::Char, uint64_t{c});
}

Value Value::none() { return VI::owning(Kind::Option, nullptr, 0); }

Value Value::some(Value inner) { return VI::owning(Kind::Option, new Value(std::move(inner)), 0); }

Value Value::newtype(Value inner) {
  return VI::owning(Kind::Newtype, new Value(std::move(inner)), 0);
}

Value Value::seq(std::vector<Value> items) {
  const uint32_t n = VI::checked_count(items.size());
  if (n == 0) return VI::owning(Kind::Seq, nullptr, 0);
  Value* p = VI::allocate<Value>(n);
  for (uint32_t i = 0; i < n; ++i) new (p + i) Value(std::move(items[i]));
  return VI::owning(Kind::Seq, p, n);
}

Value Value::map(std::vector<MapEntry> entries) {
  const uint32_t n = VI::checked_count(entries.size());
  if (n == 0) return VI::owning(Kind::Map, nullptr, 0);
  MapEntry* p = VI::allocate<MapEntry>(n);
  for (uint32_t i = 0; i < n; ++i) new (p + i) MapEntry(std::move(entries[i]));
  return VI::owning(Kind::Map, p, VI::normalize_map(p, n));
}

void Value::copy_heap(const Value& o) {
  // small_ and kind_ are already copied; raw_ is filled here.
  std::memcpy(raw_, o.raw_, sizeof raw_);
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes: {
      auto* p = VI::allocate<uint8_t>(o.count());
      std::memcpy(p, o.word<const uint8_t*>(), o.count());
      set_word(p);
      break;
    }
    case Kind::Option:
    case Kind::Newtype:
      set_word(new Value(*o.word<const Value*>()));
      break;
    case Kind::Seq: {
      const uint32_t n = o.count();
      const Value* src = o.word<const Value*>();
      Value* p = VI::allocate<Value>(n);
      uint32_t i = 0;
      try {
        for (; i < n; ++i) new (p + i) Value(src[i]);
      } catch (...) {
        while (i > 0) p[--i].~Value();
        ::operator delete(p);
        throw;
      }
      set_word(p);
      break;
    }
    case Kind::Map: {
      const uint32_t n = o.count();
      const MapEntry* src = o.word<const MapEntry*>();
      MapEntry* p = VI::allocate<MapEntry>(n);
      uint32_t i = 0;
      try {
        for (; i < n; ++i) new (p + i) MapEntry(src[i]);
      } catch (...) {
        while (i > 0) p[--i].~MapEntry();
        ::operator delete(p);
        throw;
      }
      set_word(p);
      break;
    }
    default:
      break;
  }
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes:
      ::operator delete(word<uint8_t*>());
      break;
    case Kind::Option:
    case Kind::Newtype:
      delete word<Value*>();
      break;
    case Kind::Seq: {
      Value* p = word<Value*>();
      for (uint32_t i = 0, n = count(); i < n; ++i) p[i].~Value();
      ::operator delete(p);
      break;
    }
    case Kind::Map: {
      MapEntry* p = word<MapEntry*>();
      for (uint32_t i = 0, n = count(); i < n; ++i) p[i].~MapEntry();
      ::operator delete(p);
      break;
    }
    default:
      break;
  }
  small_ = 0;
}

// --- Order

std::weak_ordering Value::compare(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  switch (a.kind_) {
    case Kind::Bool:
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
    case Kind::Char:
      return a.word<uint64_t>() <=> b.word<uint64_t>();
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return a.word<int64_t>() <=> b.word<int64_t>();
    case Kind::F32:
      return compare_float(a.word<float>(), b.word<float>());
    case Kind::F64:
      return compare_float(a.word<double>(), b.word<double>());
    case Kind::String:
    case Kind::Bytes:
      return compare_bytes(a.data(), a.size(), b.data(), b.size());
    case Kind::Unit:
      return std::weak_ordering::equivalent;
    case Kind::Option:
    case Kind::Newtype: {
      const Value* x = a.word<const Value*>();
      const Value* y = b.word<const Value*>();
      if (!x || !y) return (x != nullptr) <=> (y != nullptr);
      return compare(*x, *y);
    }
    case Kind::Seq: {
      const Value* x = a.word<const Value*>();
      const Value* y = b.word<const Value*>();
      const uint32_t nx = a.count(), ny = b.count();
      for (uint32_t i = 0; i < nx && i < ny; ++i) {
        if (auto c = compare(x[i], y[i]); c != 0) return c;
      }
      return nx <=> ny;
    }
    case Kind::Map: {
      const MapEntry* x = a.word<const MapEntry*>();
      const MapEntry* y = b.word<const MapEntry*>();
      const uint32_t nx = a.count(), ny = b.count();
      for (uint32_t i = 0; i < nx && i < ny; ++i) {
        if (auto c = compare(x[i].key, y[i].key); c != 0) return c;
        if (auto c = compare(x[i].value, y[i].value); c != 0) return c;
      }
      return nx <=> ny;
    }
  }
  return std::weak_ordering::equivalent;
}

// --- Map access

namespace {

// Index of the first entry whose key is not less than the probe; `cmp(key)` orders a key
// against the probe.
template <class Cmp>
uint32_t lower_bound(const MapEntry* e, uint32_t n, Cmp cmp) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (cmp(e[mid].key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

const Value* Value::find(const Value& key) const {
  const MapEntry* e = entries().data();
  const auto n = static_cast<uint32_t>(entries().size());
  const uint32_t i = lower_bound(e, n, [&](const Value& k) { return compare(k, key); });
  return i < n && compare(e[i].key, key) == 0 ? &e[i].value : nullptr;
}

const Value* Value::get(std::string_view key) const {
  const auto* kp = reinterpret_cast<const uint8_t*>(key.data());
  auto cmp = [&](const Value& k) -> std::weak_ordering {
    if (k.kind_ != Kind::String) return k.kind_ <=> Kind::String;
    return compare_bytes(k.data(), k.size(), kp, key.size());
  };
  const MapEntry* e = entries().data();
  const auto n = static_cast<uint32_t>(entries().size());
  const uint32_t i = lower_bound(e, n, cmp);
  return i < n && cmp(e[i].key) == 0 ? &e[i].value : nullptr;
}

void Value::insert(Value key, Value value) {
  if (kind_ == Kind::Unit) *this = VI::owning(Kind::Map, nullptr, 0);
  if (kind_ != Kind::Map) throw std::logic_error("Value::insert on a value that is not a map");
  MapEntry* e = word<MapEntry*>();
  const uint32_t n = count();
  const uint32_t i = lower_bound(e, n, [&](const Value& k) { return compare(k, key); });
  if (i < n && compare(e[i].key, key) == 0) {
    e[i].value = std::move(value);
    return;
  }
  const uint32_t total = VI::checked_count(size_t{n} + 1);
  MapEntry* p = VI::allocate<MapEntry>(total);
  new (p + i) MapEntry{std::move(key), std::move(value)};
  VI::relocate(p, e, size_t{i} * 2);
  VI::relocate(p + i + 1, e + i, size_t{n - i} * 2);
  ::operator delete(e);
  set_word(p);
  set_count(total);
  small_ = kHeap;
}

// --- MessagePack writer

void Value::write_msgpack(msgpack::Buffer& out) const {
  // Open arrays and maps: the next item of each (a map's items alternate key, value).
  struct Frame {
    const Value* seq;
    const MapEntry* map;
    uint64_t next;
    uint64_t end;
  };
  detail::InlineStack<Frame, 32> open;
  const Value* v = this;
  for (;;) {
    while ((v->kind_ == Kind::Option || v->kind_ == Kind::Newtype) && v->small_ == kHeap) {
      v = v->word<const Value*>();
    }
    switch (v->kind_) {
      case Kind::Bool:
        msgpack::write_bool(out, v->word<uint64_t>() != 0);
        break;
      case Kind::U8:
      case Kind::U16:
      case Kind::U32:
      case Kind::U64:
        msgpack::write_uint(out, v->word<uint64_t>());
        break;
      case Kind::I8:
      case Kind::I16:
      case Kind::I32:
      case Kind::I64:
        msgpack::write_int(out, v->word<int64_t>());
        break;
      case Kind::F32:
        msgpack::write_f32(out, v->word<float>());
        break;
      case Kind::F64:
        msgpack::write_f64(out, v->word<double>());
        break;
      case Kind::Char: {
        char buf[4];
        msgpack::write_str(out, std::string_view(buf, encode_utf8(v->word<char32_t>(), buf)));
        break;
      }
      case Kind::String:
        msgpack::write_str_header(out, v->size());
        out.insert(out.end(), v->data(), v->data() + v->size());
        break;
      case Kind::Unit:
      case Kind::Option:
      case Kind::Newtype:
        msgpack::write_nil(out);
        break;
      case Kind::Seq:
        msgpack::write_array_header(out, v->count());
        if (v->count() > 0) {
          open.push_back({v->word<const Value*>(), nullptr, 0, v->count()});
          v = v->word<const Value*>();
          continue;
        }
        break;
      case Kind::Map:
        msgpack::write_map_header(out, v->count());
        if (v->count() > 0) {
          const MapEntry* e = v->word<const MapEntry*>();
          open.push_back({nullptr, e, 0, uint64_t{v->count()} * 2});
          v = &e[0].key;
          continue;
        }
        break;
      case Kind::Bytes:
        msgpack::write_bin(out, std::span<const uint8_t>(v->data(), v->size()));
        break;
    }
    // The item is written: go on with the next one of the innermost open container.
    for (;;) {
      if (open.empty()) return;
      Frame& f = open.back();
      if (++f.next < f.end) {
        v = f.seq ? &f.seq[f.next]
                  : (f.next % 2 == 0 ? &f.map[f.next / 2].key : &f.map[f.next / 2].value);
        break;
      }
      open.pop_back();
    }
  }
}

// --- MessagePack reader

namespace {

// Finished elements of the arrays and maps being read, kept on one stack per thread and moved
// into an array of the exact size when their container ends: no allocation is sized from a
// declared count, and a container's storage is allocated once.
struct ReadFrame {
  uint64_t remaining;  // items still to come (a map's pairs count twice)
  size_t base;         // where its elements start on the scratch stack
  bool map;
};

class Scratch {
 public:
  ~Scratch() { ::operator delete(slots_); }

  size_t size() const { return size_; }
  Value* at(size_t i) { return slots_ + i; }
  void push(Value&& v) {
    if (size_ == cap_) grow();
    new (slots_ + size_) Value(std::move(v));
    ++size_;
  }
  // Forgets the slots from `to` on, whose values were relocated elsewhere.
  void forget(size_t to) { size_ = to; }
  void destroy(size_t to) {
    while (size_ > to) slots_[--size_].~Value();
  }
  // Gives back memory grown for an unusually large document.
  void trim() {
    if (size_ == 0 && cap_ > kKeep) {
      ::operator delete(slots_);
      slots_ = nullptr;
      cap_ = 0;
    }
    if (frames.empty() && frames.capacity() > kKeep) std::vector<ReadFrame>().swap(frames);
  }

  std::vector<ReadFrame> frames;

 private:
  static constexpr size_t kKeep = 64 * 1024;

  void grow() {
    const size_t cap = cap_ ? cap_ * 2 : 256;
    Value* slots = VI::allocate<Value>(cap);
    VI::relocate(slots, slots_, size_);
    ::operator delete(slots_);
    slots_ = slots;
    cap_ = cap;
  }

  Value* slots_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

thread_local Scratch t_scratch;

Value finish_container(Scratch& s, const ReadFrame& f) {
  const size_t n = s.size() - f.base;
  if (!f.map) {
    Value* p = VI::allocate<Value>(n);
    VI::relocate(p, s.at(f.base), n);
    s.forget(f.base);
    return VI::owning(Kind::Seq, p, static_cast<uint32_t>(n));
  }
  MapEntry* p = VI::allocate<MapEntry>(n / 2);
  VI::relocate(p, s.at(f.base), n);
  s.forget(f.base);
  return VI::owning(Kind::Map, p, VI::normalize_map(p, static_cast<uint32_t>(n / 2)));
}

}  // namespace

msgpack::DecodeResult<Value> Value::read_msgpack(msgpack::Decoder& d) {
  using msgpack::DecodeError;
  using msgpack::Family;
  Scratch& s = t_scratch;
  const size_t slot_base = s.size();
  const size_t frame_base = s.frames.size();
  // Whatever way this returns, the scratch stack is as it was; on failure the levels still open
  // are given back to the decoder.
  struct Restore {
    Scratch& s;
    msgpack::Decoder& d;
    size_t slot_base, frame_base;
    ~Restore() {
      for (size_t i = frame_base; i < s.frames.size(); ++i) d.leave();
      s.frames.resize(frame_base);
      s.destroy(slot_base);
      s.trim();
    }
  } restore{s, d, slot_base, frame_base};
  auto fail = [](DecodeError e) { return msgpack::decode_fail(std::move(e)); };

  Value v;
  for (;;) {
    auto m = d.read_marker();
    if (!m) return fail(std::move(m.error()));
    const uint8_t b = m->byte;
    switch (m->family()) {
      case Family::Nil:
        v = Value();
        break;
      case Family::Bool:
        v = boolean(b == 0xc3);
        break;
      case Family::Uint: {
        if (b <= 0x7f) {
          v = u8(b);
          break;
        }
        auto n = d.read_integer(*m);
        if (!n) return fail(std::move(n.error()));
        v = Value(static_cast<Kind>(static_cast<uint8_t>(Kind::U8) + (b - 0xcc)), n->bits);
        break;
      }
      case Family::Int: {
        if (b >= 0xe0) {
          v = i8(static_cast<int8_t>(b));
          break;
        }
        auto n = d.read_integer(*m);
        if (!n) return fail(std::move(n.error()));
        v = Value(static_cast<Kind>(static_cast<uint8_t>(Kind::I8) + (b - 0xd0)), n->bits);
        break;
      }
      case Family::F32: {
        auto f = d.read_f32(*m);
        if (!f) return fail(std::move(f.error()));
        v = f32(*f);
        break;
      }
      case Family::F64: {
        auto f = d.read_f64(*m);
        if (!f) return fail(std::move(f.error()));
        v = f64(*f);
        break;
      }
      case Family::Str: {
        auto bytes = d.read_str_raw(*m);
        if (!bytes) return fail(std::move(bytes.error()));
        v = Value(is_utf8(*bytes) ? Kind::String : Kind::Bytes, bytes->data(), bytes->size());
        break;
      }
      case Family::Bin: {
        auto bytes = d.read_bin(*m);
        if (!bytes) return fail(std::move(bytes.error()));
        v = Value(Kind::Bytes, bytes->data(), bytes->size());
        break;
      }
      case Family::Ext: {
        auto h = d.read_ext_header(*m);
        if (!h) return fail(std::move(h.error()));
        if (auto e = d.enter(); !e) return fail(std::move(e.error()));
        auto data = d.take(h->length);
        d.leave();
        if (!data) return fail(std::move(data.error()));
        Value* parts = VI::allocate<Value>(2);
        new (parts) Value(i8(h->type));
        new (parts + 1) Value(Kind::Bytes, data->data(), data->size());
        v = newtype(VI::owning(Kind::Seq, parts, 2));
        break;
      }
      case Family::Array:
      case Family::Map: {
        const bool is_map = m->family() == Family::Map;
        auto n = is_map ? d.read_map_len(*m) : d.read_array_len(*m);
        if (!n) return fail(std::move(n.error()));
        if (auto e = d.enter(); !e) return fail(std::move(e.error()));
        if (*n > 0) {
          s.frames.push_back({is_map ? uint64_t{*n} * 2 : *n, s.size(), is_map});
          continue;  // read the first element
        }
        d.leave();
        v = VI::owning(is_map ? Kind::Map : Kind::Seq, nullptr, 0);
        break;
      }
      case Family::Reserved:
        return fail(DecodeError::wrong_marker(*m));
    }
    // `v` is complete: it is the result, or the next element of the innermost open container,
    // which may complete that container in turn.
    for (;;) {
      if (s.frames.size() == frame_base) return v;
      ReadFrame& f = s.frames.back();
      s.push(std::move(v));
      if (--f.remaining > 0) break;
      v = finish_container(s, f);
      s.frames.pop_back();
      d.leave();
    }
  }
}

// --- Texts

std::string_view value_kind_name(Value::Kind k) {
  static constexpr std::string_view kNames[] = {
      "Bool", "U8",   "U16",    "U32",  "U64",    "I8",      "I16", "I32", "I64",  "F32",
      "F64",  "Char", "String", "Unit", "Option", "Newtype", "Seq", "Map", "Bytes"};
  return kNames[static_cast<size_t>(k)];
}

std::string Value::debug() const {
  const std::string_view name = value_kind_name(kind_);
  std::string out;
  switch (kind_) {
    case Kind::Bool:
      return fmt::format("Bool({})", word<uint64_t>() != 0);
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
      return fmt::format("{}({})", name, word<uint64_t>());
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      return fmt::format("{}({})", name, word<int64_t>());
    case Kind::F32: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, word<float>());
      return fmt::format("F32({})", std::string_view(buf, r.ptr));
    }
    case Kind::F64:
      return fmt::format("F64({})", float_text_with_point(word<double>()));
    case Kind::Char: {
      char buf[4];
      out = "Char(";
      append_debug_quoted(out, std::string_view(buf, encode_utf8(word<char32_t>(), buf)));
      return out + ")";
    }
    case Kind::String:
      out = "String(";
      append_debug_quoted(out, *as_str());
      return out + ")";
    case Kind::Unit:
      return "Unit";
    case Kind::Option:
      return inner() ? "Option(Some(" + inner()->debug() + "))" : "Option(None)";
    case Kind::Newtype:
      return "Newtype(" + inner()->debug() + ")";
    case Kind::Seq: {
      out = "Seq([";
      const char* sep = "";
      for (const Value& e : items()) {
        out += sep;
        out += e.debug();
        sep = ", ";
      }
      return out + "])";
    }
    case Kind::Map: {
      out = "Map({";
      const char* sep = "";
      for (const MapEntry& e : entries()) {
        out += sep;
        out += e.key.debug();
        out += ": ";
        out += e.value.debug();
        sep = ", ";
      }
      return out + "})";
    }
    case Kind::Bytes:
      return fmt::format("Bytes([{}])", fmt::join(*as_bytes(), ", "));
  }
  return out;
}

void PrintTo(const Value& v, std::ostream* os) { *os << v.debug(); }

Result<Value> value_from_msgpack(std::span<const uint8_t> data) {
  msgpack::Decoder d(data);
  auto v = Value::read_msgpack(d);
  if (!v) return fail(v.error().into_error());
  return std::move(*v);
}

}  // namespace orn
