#include "orn-common/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <ostream>
#include <stdexcept>

#include "orn-common/float_text.h"
#include "orn-common/inline_stack.h"
#include "orn-common/utf8.h"

namespace orn {

namespace {

// The storage of String and Bytes contents and of Seq and Map elements. Each thread keeps the
// blocks it frees of up to 256 bytes, at most kKeepBytes of them, one list per 16-byte size class,
// and hands the newest out first: a document read and dropped in turn (a record, a payload) then
// gets blocks that are still in the processor's cache, where the allocator hands out others
// first. A kept block holds the next one of its list in its first word.
//
// Under AddressSanitizer every block goes straight to the allocator, whose checks (freed memory
// held back, exact sizes, a leak check after each fuzz input) would not see into kept blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
constexpr bool kKeepBlocks = !__has_feature(address_sanitizer);
#else
constexpr bool kKeepBlocks = true;
#endif

struct BlockCache {
  static constexpr size_t kClasses = 16;
  static constexpr uint32_t kKeepBytes = 16 * 1024;
  enum State : uint8_t { Unused, Open, Closed };

  void* first[kClasses];
  uint32_t bytes;  // in all kept blocks
  State state;
};

// Plain data without a constructor, so that reaching it costs no guard; the thread's first
// keeping of a block registers the flush at the thread's end (`open_cache`).
constinit thread_local BlockCache t_blocks{};

// Sizes 1 to 256 are kept; 0 (a null pointer) and larger ones are not.
inline bool kept_size(size_t n) { return kKeepBlocks && n - 1 < BlockCache::kClasses * 16; }
inline size_t block_class(size_t n) { return (n - 1) / 16; }
inline uint32_t class_bytes(size_t c) { return static_cast<uint32_t>((c + 1) * 16); }

inline void* next_block(void* p) {
  void* next;
  std::memcpy(&next, p, sizeof next);
  return next;
}

// Gives the kept blocks back when the thread ends; blocks freed after that (by values in thread
// storage destroyed later) go straight to the allocator.
struct CacheFlush {
  ~CacheFlush() {
    BlockCache& k = t_blocks;
    for (void*& first : k.first) {
      while (void* p = first) {
        first = next_block(p);
        ::operator delete(p);
      }
    }
    k.bytes = 0;
    k.state = BlockCache::Closed;
  }
};

[[gnu::noinline]] void open_cache() {
  static thread_local CacheFlush flush;
  (void)flush;
  t_blocks.state = BlockCache::Open;
}

// `n` bytes (more than 0) of storage. Inlined: as calls, these two measured slower.
[[gnu::always_inline]] inline void* block_new(size_t n) {
  if (!kept_size(n)) return ::operator new(n);
  const size_t c = block_class(n);
  BlockCache& k = t_blocks;
  void* p = k.first[c];
  if (!p) return ::operator new(class_bytes(c));
  k.first[c] = next_block(p);
  k.bytes -= class_bytes(c);
  return p;
}

// Frees storage of at least `n` bytes: a Map whose repeated keys were merged holds fewer entries
// than its block has room for.
[[gnu::always_inline]] inline void block_free(void* p, size_t n) {
  BlockCache& k = t_blocks;
  if (kept_size(n) && k.state != BlockCache::Closed) {
    const size_t c = block_class(n);
    if (k.bytes + class_bytes(c) <= BlockCache::kKeepBytes) {
      if (k.state == BlockCache::Unused) open_cache();
      std::memcpy(p, &k.first[c], sizeof(void*));
      k.first[c] = p;
      k.bytes += class_bytes(c);
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace

// Values hold no pointers into themselves, so arrays of them are moved by copying their bytes:
// the reader relocates finished elements from its scratch stack into the final array that way.
struct ValueInternals {
  static void relocate(void* dst, const void* src, size_t n_values) {
    if (n_values > 0) std::memcpy(dst, src, n_values * sizeof(Value));
  }
  // Storage for n (more than 0) values, map entries or bytes, given back with `deallocate`.
  template <class T>
  static T* allocate(size_t n) {
    return static_cast<T*>(block_new(n * sizeof(T)));
  }
  // `n` may be less than allocated (see block_free), never more.
  template <class T>
  static void deallocate(T* p, size_t n) {
    block_free(p, n * sizeof(T));
  }
  // A Seq, Map, Option or Newtype that takes ownership of `p` (nullptr: empty or absent).
  static Value owning(Value::Kind k, void* p, uint32_t n) {
    Value v;
    v.lo_ = reinterpret_cast<uint64_t>(p);
    v.hi_ = n | Value::tag(k, p ? Value::kHeap : 0);
    return v;
  }
  // Inline bytes 8-13 and the kind in the high word.
  static constexpr uint64_t kInlineHiBytes = 0x0000ffffffffffffull;
  static constexpr uint64_t kKindBits = uint64_t{0xff} << 56;

  [[gnu::always_inline]] static inline void init_bytes(Value& v, Value::Kind k, const void* data,
                                                       size_t n);
  // A String of the bytes when they are UTF-8, else Bytes. `readable` bytes from the start of
  // `bytes` may be loaded (at least its size), so that a short text is taken in two whole words.
  [[gnu::always_inline]] static inline Value text_or_bytes(std::span<const uint8_t> bytes,
                                                           size_t readable);
  // Writes a value that needs no descent (anything but a non-empty Seq or Map); false otherwise.
  [[gnu::always_inline]] static inline bool write_leaf(msgpack::Appender& out, const Value& v);
  // Order of two Strings or two Bytes.
  static std::weak_ordering compare_contents(const Value& a, const Value& b);
  // The value order, with the common case of map keys (short texts) inline.
  static bool is_inline_text(const Value& v) {
    // The top 16 bits are kind and `small()`: an inline String has 0x0c00 to 0x0c0e there.
    constexpr uint64_t kInlineString = Value::tag(Value::Kind::String) >> 48;
    return (v.hi_ >> 48) - kInlineString <= Value::kInline;
  }
  static std::weak_ordering compare_keys(const Value& a, const Value& b) {
    return is_inline_text(a) && is_inline_text(b) ? compare_inline(a, b) : Value::compare(a, b);
  }
  static std::weak_ordering compare_inline(const Value& a, const Value& b) {
    // Zero-padded: big-endian words compare like the bytes, and when they tie the shorter one
    // is a prefix of the other.
    uint64_t x = __builtin_bswap64(a.lo_), y = __builtin_bswap64(b.lo_);
    if (x == y) {
      x = __builtin_bswap64(a.hi_ & kInlineHiBytes);
      y = __builtin_bswap64(b.hi_ & kInlineHiBytes);
      if (x == y) return a.small() <=> b.small();
    }
    return x < y ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  static uint32_t checked_count(size_t n) {
    if (n > UINT32_MAX) throw std::length_error("value too large");
    return static_cast<uint32_t>(n);
  }

  // The order of up to 16 keys, key(0) to key(n - 1), as indices into `idx`: an insertion sort,
  // stable. Equal keys end up side by side, and the comparison that places a key tells whether it
  // has a twin: the result says whether any key has one.
  template <class Key>
  static bool sort_small(Key key, uint32_t n, uint8_t* idx) {
    bool twins = false;
    uint32_t texts = 0;
    while (texts < n && is_inline_text(key(texts))) ++texts;
    if (texts == n) {
      // Every key a short text (records, configuration sections): sorted by their first eight
      // bytes as numbers, which move along with the indices; only keys that share them are
      // compared whole.
      uint64_t prefix[16];
      for (uint32_t k = 0; k < n; ++k) {
        const uint64_t t = __builtin_bswap64(key(k).lo_);
        uint32_t j = k;
        for (; j > 0 && t <= prefix[j - 1]; --j) {
          if (t == prefix[j - 1]) {
            const auto c = compare_inline(key(k), key(idx[j - 1]));
            if (c >= 0) {
              twins |= c == 0;
              break;
            }
          }
          prefix[j] = prefix[j - 1];
          idx[j] = idx[j - 1];
        }
        prefix[j] = t;
        idx[j] = static_cast<uint8_t>(k);
      }
      return twins;
    }
    // Two keys that are both short texts are ordered by their first eight bytes first.
    uint64_t prefix[16];
    bool text[16];
    for (uint32_t k = 0; k < n; ++k) {
      idx[k] = static_cast<uint8_t>(k);
      text[k] = is_inline_text(key(k));
      prefix[k] = __builtin_bswap64(key(k).lo_);
    }
    auto compare = [&](uint8_t a, uint8_t b) {
      if (text[a] && text[b] && prefix[a] != prefix[b]) {
        return prefix[a] < prefix[b] ? std::weak_ordering::less : std::weak_ordering::greater;
      }
      return compare_keys(key(a), key(b));
    };
    for (uint32_t k = 1; k < n; ++k) {
      const uint8_t t = idx[k];
      uint32_t j = k;
      for (; j > 0; --j) {
        const auto c = compare(t, idx[j - 1]);
        if (c >= 0) {
          twins |= c == 0;
          break;
        }
        idx[j] = idx[j - 1];
      }
      idx[j] = t;
    }
    return twins;
  }

  // Sorts a map's entries by key (stable) and merges equal keys: the first key stays, the last
  // value wins. Returns the number of entries left; the rest of the array is raw memory then.
  static uint32_t normalize_map(MapEntry* e, uint32_t n) {
    uint32_t i = 1;
    while (i < n && compare_keys(e[i - 1].key, e[i].key) < 0) ++i;
    if (i >= n) return n;  // already strictly ascending: the usual case for our own output
    if (n > 16) {
      std::stable_sort(e, e + n, [](const MapEntry& a, const MapEntry& b) {
        return compare_keys(a.key, b.key) < 0;
      });
      return merge_equal_keys(e, n);
    }
    // Small maps, such as records written in field order: the sorted indices, then one pass that
    // moves the entries into place.
    uint8_t idx[16];
    const bool twins = sort_small([e](uint32_t k) -> const Value& { return e[k].key; }, n, idx);
    alignas(MapEntry) unsigned char sorted[16 * sizeof(MapEntry)];
    for (uint32_t k = 0; k < n; ++k) {
      std::memcpy(sorted + k * sizeof(MapEntry), static_cast<const void*>(&e[idx[k]]),
                  sizeof(MapEntry));
    }
    for (uint32_t k = 0; k < n; ++k) {
      std::memcpy(static_cast<void*>(&e[k]), sorted + k * sizeof(MapEntry), sizeof(MapEntry));
    }
    return twins ? merge_equal_keys(e, n) : n;
  }

  // Merges runs of equal keys in sorted entries: the first key stays, the last value wins.
  static uint32_t merge_equal_keys(MapEntry* e, uint32_t n) {
    uint32_t w = 0;
    for (uint32_t r = 0; r < n;) {
      uint32_t last = r;
      while (last + 1 < n && compare_keys(e[last + 1].key, e[r].key) == 0) ++last;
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

// String or Bytes contents: inline up to 14 bytes, else on the heap.
inline void ValueInternals::init_bytes(Value& v, Kind k, const void* data, size_t n) {
  const auto* b = static_cast<const uint8_t*>(data);
  if (n <= Value::kInline) {
    // Fixed-size, possibly overlapping loads instead of a byte-wise copy.
    auto load = [](const uint8_t* p, auto word) {
      std::memcpy(&word, p, sizeof word);
      return uint64_t{word};
    };
    uint64_t lo = 0, hi = 0;
    if (n > 8) {
      lo = load(b, uint64_t{});
      hi = load(b + n - 8, uint64_t{}) >> ((16 - n) * 8);
    } else if (n == 8) {
      lo = load(b, uint64_t{});
    } else if (n >= 4) {
      lo = load(b, uint32_t{}) | load(b + n - 4, uint32_t{}) << ((n - 4) * 8);
    } else if (n > 0) {
      lo = uint64_t{b[0]} | uint64_t{b[n / 2]} << (n / 2 * 8) | uint64_t{b[n - 1]} << ((n - 1) * 8);
    }
    v.lo_ = lo;
    v.hi_ = hi | Value::tag(k, static_cast<uint8_t>(n));
    return;
  }
  const uint32_t len = checked_count(n);
  auto* p = allocate<uint8_t>(len);
  if (len <= 32) {
    // The usual longer text (an OID, a path): two overlapping fixed-size copies, no call.
    uint8_t head[16], tail[16];
    if (len <= 16) {
      std::memcpy(head, b, 8);
      std::memcpy(tail, b + len - 8, 8);
      std::memcpy(p, head, 8);
      std::memcpy(p + len - 8, tail, 8);
    } else {
      std::memcpy(head, b, 16);
      std::memcpy(tail, b + len - 16, 16);
      std::memcpy(p, head, 16);
      std::memcpy(p + len - 16, tail, 16);
    }
  } else {
    std::memcpy(p, b, len);
  }
  v.lo_ = reinterpret_cast<uint64_t>(p);
  v.hi_ = len | Value::tag(k, Value::kHeap);
}

Value::Value(Kind k, const void* data, size_t n) { VI::init_bytes(*this, k, data, n); }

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

Value* Value::allocate_seq(size_t n) {
  return n == 0 ? nullptr : VI::allocate<Value>(VI::checked_count(n));
}

Value Value::adopt_seq(Value* p, size_t n) {
  return VI::owning(Kind::Seq, p, static_cast<uint32_t>(n));
}

Value Value::map(std::vector<MapEntry> entries) {
  const uint32_t n = VI::checked_count(entries.size());
  if (n == 0) return VI::owning(Kind::Map, nullptr, 0);
  MapEntry* p = VI::allocate<MapEntry>(n);
  for (uint32_t i = 0; i < n; ++i) new (p + i) MapEntry(std::move(entries[i]));
  return VI::owning(Kind::Map, p, VI::normalize_map(p, n));
}

namespace {

// A copy of n elements in storage of their own (elements that are values or map entries).
template <class T>
T* copy_array(const T* src, uint32_t n) {
  T* p = VI::allocate<T>(n);
  uint32_t i = 0;
  try {
    for (; i < n; ++i) new (p + i) T(src[i]);
  } catch (...) {
    while (i > 0) p[--i].~T();
    VI::deallocate(p, n);
    throw;
  }
  return p;
}

}  // namespace

void Value::copy_heap(const Value& o) {
  // The words are already copied; the pointer is replaced by that of a copy here.
  switch (kind_of()) {
    case Kind::String:
    case Kind::Bytes: {
      auto* p = VI::allocate<uint8_t>(o.count());
      std::memcpy(p, o.word<const uint8_t*>(), o.count());
      lo_ = reinterpret_cast<uint64_t>(p);
      break;
    }
    case Kind::Option:
    case Kind::Newtype:
      lo_ = reinterpret_cast<uint64_t>(new Value(*o.word<const Value*>()));
      break;
    case Kind::Seq:
      lo_ = reinterpret_cast<uint64_t>(copy_array(o.word<const Value*>(), o.count()));
      break;
    case Kind::Map:
      lo_ = reinterpret_cast<uint64_t>(copy_array(o.word<const MapEntry*>(), o.count()));
      break;
    default:
      break;
  }
}

void Value::release() noexcept {
  switch (kind_of()) {
    case Kind::String:
    case Kind::Bytes:
      VI::deallocate(word<uint8_t*>(), count());
      break;
    case Kind::Option:
    case Kind::Newtype:
      delete word<Value*>();
      break;
    case Kind::Seq: {
      Value* p = word<Value*>();
      for (uint32_t i = 0, n = count(); i < n; ++i) p[i].~Value();
      VI::deallocate(p, count());
      break;
    }
    case Kind::Map: {
      MapEntry* p = word<MapEntry*>();
      for (uint32_t i = 0, n = count(); i < n; ++i) p[i].~MapEntry();
      VI::deallocate(p, count());
      break;
    }
    default:
      break;
  }
}

// --- Order

std::weak_ordering Value::compare(const Value& a, const Value& b) {
  if (a.kind_of() != b.kind_of()) return a.kind_of() <=> b.kind_of();
  switch (a.kind_of()) {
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
      return VI::compare_contents(a, b);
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

std::weak_ordering ValueInternals::compare_contents(const Value& a, const Value& b) {
  if (a.owns_heap() || b.owns_heap()) return compare_bytes(a.data(), a.size(), b.data(), b.size());
  return compare_inline(a, b);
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
    if (k.kind_of() != Kind::String) return k.kind_of() <=> Kind::String;
    return compare_bytes(k.data(), k.size(), kp, key.size());
  };
  const MapEntry* e = entries().data();
  const auto n = static_cast<uint32_t>(entries().size());
  const uint32_t i = lower_bound(e, n, cmp);
  return i < n && cmp(e[i].key) == 0 ? &e[i].value : nullptr;
}

void Value::insert(Value key, Value value) {
  if (kind_of() == Kind::Unit) *this = VI::owning(Kind::Map, nullptr, 0);
  if (kind_of() != Kind::Map) throw std::logic_error("Value::insert on a value that is not a map");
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
  VI::deallocate(e, n);
  lo_ = reinterpret_cast<uint64_t>(p);
  hi_ = total | tag(Kind::Map, kHeap);
}

// --- MessagePack writer

namespace {

// Option and Newtype are written as their content.
inline const Value* unwrap(const Value* v) {
  while (const Value* inner = v->inner()) v = inner;
  return v;
}

}  // namespace

// Writes a value that needs no descent (anything but a non-empty Seq or Map); false otherwise.
inline bool ValueInternals::write_leaf(msgpack::Appender& out, const Value& v) {
  switch (v.kind_of()) {
    case Kind::Bool:
      msgpack::write_bool(out, v.lo_ != 0);
      return true;
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64:
      msgpack::write_uint(out, v.lo_);
      return true;
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64:
      msgpack::write_int(out, static_cast<int64_t>(v.lo_));
      return true;
    case Kind::F32:
      msgpack::write_f32(out, v.word<float>());
      return true;
    case Kind::F64:
      msgpack::write_f64(out, v.word<double>());
      return true;
    case Kind::Char: {
      char buf[4];
      msgpack::write_str(out, std::string_view(buf, encode_utf8(v.word<char32_t>(), buf)));
      return true;
    }
    case Kind::String:
      if (!v.owns_heap()) {
        // Up to 14 bytes: a fixstr whose text is the value's own two words.
        out.put_short(static_cast<uint8_t>(0xa0 | v.small()), v.lo_, v.hi_, v.small());
        return true;
      }
      msgpack::write_str_header(out, v.size());
      out.append(v.data(), v.size());
      return true;
    case Kind::Unit:
    case Kind::Option:  // absent; a present one was unwrapped
    case Kind::Newtype:
      msgpack::write_nil(out);
      return true;
    case Kind::Seq:
      if (v.count() > 0) return false;
      msgpack::write_array_header(out, 0);
      return true;
    case Kind::Map:
      if (v.count() > 0) return false;
      msgpack::write_map_header(out, 0);
      return true;
    case Kind::Bytes:
      msgpack::write_bin(out, std::span<const uint8_t>(v.data(), v.size()));
      return true;
  }
  return true;
}

void Value::write_msgpack(msgpack::Buffer& buffer) const {
  msgpack::Appender out(buffer);
  write_msgpack(out);
}

void Value::write_msgpack(msgpack::Appender& out) const {
  // The innermost open array or map is kept in locals, each with its next item (a map's items
  // alternate key, value); the ones around it wait in `outer`. The scalars of a container are
  // written in one tight loop; only containers are descended into.
  struct Frame {
    const Value* seq;
    const MapEntry* map;
    uint64_t next;
    uint64_t end;
  };
  detail::InlineStack<Frame, 32> outer;
  size_t depth = 0;
  const Value* seq = nullptr;
  const MapEntry* map = nullptr;
  uint64_t next = 0;
  uint64_t end = 0;
  auto item = [&]() -> const Value* {
    if (seq) return &seq[next];
    return next % 2 == 0 ? &map[next / 2].key : &map[next / 2].value;
  };
  const Value* v = unwrap(this);
  for (;;) {
    if (!VI::write_leaf(out, *v)) {
      // A non-empty Seq or Map: its header, then its items.
      if (depth++ > 0) {
        Frame& f = outer.emplace_back();
        f.seq = seq;
        f.map = map;
        f.next = next;
        f.end = end;
      }
      next = 0;
      if (v->kind_of() == Kind::Seq) {
        msgpack::write_array_header(out, v->count());
        seq = v->word<const Value*>();
        map = nullptr;
        end = v->count();
      } else {
        msgpack::write_map_header(out, v->count());
        seq = nullptr;
        map = v->word<const MapEntry*>();
        end = uint64_t{v->count()} * 2;
      }
      v = unwrap(item());
      continue;
    }
    // Go on with the innermost open container, up to its next item that is a container.
    for (;;) {
      if (depth == 0) return;
      while (++next < end) {
        v = unwrap(item());
        if (!VI::write_leaf(out, *v)) break;
      }
      if (next < end) break;
      if (--depth > 0) {
        const Frame& f = outer.back();
        seq = f.seq;
        map = f.map;
        next = f.next;
        end = f.end;
        outer.pop_back();
      }
    }
  }
}

// --- MessagePack reader

namespace {

// Every item read goes onto one stack per thread. When an array or a map ends, its elements are
// moved from the top of the stack into an array of the exact size, and the container takes their
// place: no allocation is sized from a declared count, and a container's storage is allocated once.
struct Scratch {
  static constexpr size_t kKeep = 64 * 1024;

  ~Scratch() { ::operator delete(slots); }

  // Doubles the room, keeping the slots in use.
  [[gnu::noinline]] void grow() {
    const size_t more = cap ? cap * 2 : 256;
    auto* bigger = static_cast<Value*>(::operator new(more * sizeof(Value)));
    VI::relocate(bigger, slots, size);
    ::operator delete(slots);
    slots = bigger;
    cap = more;
  }
  void destroy(size_t to) {
    while (size > to) slots[--size].~Value();
  }
  // Gives back memory grown for an unusually large document.
  void trim() {
    if (size == 0 && cap > kKeep) {
      ::operator delete(slots);
      slots = nullptr;
      cap = 0;
    }
  }

  Value* slots = nullptr;
  size_t size = 0;
  size_t cap = 0;
};

thread_local Scratch t_scratch;

// An open array or map that waits for an inner one to end.
struct ReadFrame {
  uint64_t remaining;  // items still to come (a map's pairs count twice)
  size_t base;         // where its elements start on the stack
  bool map;
};

// The container of the `n` values (a map's keys and values alternating) at `items`, which it
// takes over.
Value finish_container(Value* items, size_t n, bool map) {
  if (!map) {
    Value* p = VI::allocate<Value>(n);
    VI::relocate(p, items, n);
    return VI::owning(Kind::Seq, p, static_cast<uint32_t>(n));
  }
  // The order is looked at where the keys were written, not in the fresh copy: reading bytes
  // just stored by a block copy waits for the copy to land.
  const auto entries = static_cast<uint32_t>(n / 2);
  uint32_t i = 1;
  while (i < entries && VI::compare_keys(items[2 * i - 2], items[2 * i]) < 0) ++i;
  MapEntry* p = VI::allocate<MapEntry>(entries);
  if (i >= entries || entries > 16) {
    VI::relocate(p, items, n);
    return VI::owning(Kind::Map, p, i >= entries ? entries : VI::normalize_map(p, entries));
  }
  // A small map out of order (a record in field order): its entries are copied in key order.
  uint8_t idx[16];
  const bool twins =
      VI::sort_small([items](uint32_t k) -> const Value& { return items[2 * k]; }, entries, idx);
  for (uint32_t k = 0; k < entries; ++k) VI::relocate(&p[k], &items[2 * idx[k]], 2);
  return VI::owning(Kind::Map, p, twins ? VI::merge_equal_keys(p, entries) : entries);
}

// A length or count of 1, 2 or 4 big-endian bytes.
inline uint32_t load_len(const uint8_t* p, size_t width) {
  return width == 1   ? *p
         : width == 2 ? msgpack::detail::load_be<uint16_t>(p)
                      : msgpack::detail::load_be<uint32_t>(p);
}

inline size_t room(const uint8_t* p, const uint8_t* end) { return static_cast<size_t>(end - p); }

// Why the reader stopped; the decoder's errors are made only then.
enum class ReadFail : uint8_t { MarkerEof, DataEof, Body, Depth, WrongMarker };

[[gnu::cold]] tl::unexpected<msgpack::DecodeError> read_error(ReadFail why, uint8_t marker,
                                                              msgpack::BodyEof rule) {
  namespace md = msgpack::detail;
  switch (why) {
    case ReadFail::MarkerEof:
      return md::fail_marker_eof();
    case ReadFail::DataEof:
      return md::fail_data_eof();
    case ReadFail::Body:
      return md::fail_body(rule);
    case ReadFail::Depth:
      return md::fail_depth_limit();
    case ReadFail::WrongMarker:
      break;
  }
  return md::fail_wrong_marker(msgpack::Marker{marker});
}

}  // namespace

inline Value ValueInternals::text_or_bytes(std::span<const uint8_t> bytes, size_t readable) {
  Value v;
  const size_t n = bytes.size();
  bool ascii;
  if (n <= Value::kInline && readable >= 16) {
    // Two words loaded whole, the bytes past the text masked off: no branch on the length.
    static constexpr auto kMasks = [] {
      std::array<std::array<uint64_t, 2>, Value::kInline + 1> m{};
      for (size_t k = 0; k <= Value::kInline; ++k) {
        m[k][0] = k >= 8 ? ~uint64_t{0} : (uint64_t{1} << (k * 8)) - 1;
        m[k][1] = k <= 8 ? 0 : (uint64_t{1} << ((k - 8) * 8)) - 1;
      }
      return m;
    }();
    uint64_t lo, hi;
    std::memcpy(&lo, bytes.data(), 8);
    std::memcpy(&hi, bytes.data() + 8, 8);
    lo &= kMasks[n][0];
    hi &= kMasks[n][1];
    v.lo_ = lo;
    v.hi_ = hi | Value::tag(Kind::String, static_cast<uint8_t>(n));
    ascii = ((lo | hi) & 0x8080808080808080ull) == 0;
  } else {
    init_bytes(v, Kind::String, bytes.data(), n);
    if (!v.owns_heap()) {
      ascii = ((v.lo_ | (v.hi_ & kInlineHiBytes)) & 0x8080808080808080ull) == 0;
    } else {
      uint64_t high = 0;
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        high |= w;
      }
      // A heap text is longer than 8 bytes: the last word may overlap bytes already looked at.
      uint64_t last;
      std::memcpy(&last, bytes.data() + n - 8, 8);
      high |= last;
      ascii = (high & 0x8080808080808080ull) == 0;
    }
  }
  if (!ascii && !is_utf8(bytes)) v.hi_ = (v.hi_ & ~kKindBits) | Value::tag(Kind::Bytes);
  return v;
}

msgpack::DecodeResult<Value> Value::read_msgpack(msgpack::Decoder& decoder) {
  return read_msgpack(decoder, std::nullopt);
}

msgpack::DecodeResult<Value> Value::read_msgpack(msgpack::Decoder& decoder, msgpack::Marker first) {
  return read_msgpack(decoder, std::optional<msgpack::Marker>(first));
}

msgpack::DecodeResult<Value> Value::read_msgpack(msgpack::Decoder& decoder,
                                                 std::optional<msgpack::Marker> first) {
  using msgpack::detail::load_be;
  // The state of the walk lives in locals whose address is never taken, so that it stays in
  // registers: to the compiler, every store into a value slot might otherwise change any 64-bit
  // integer in memory (the input position, the stack's size) and force it to be read again.
  Scratch& s = t_scratch;
  const size_t slot_base = s.size;
  Value* top = s.slots + s.size;  // the next free slot
  Value* limit = s.slots + s.cap;
  const uint8_t* p = decoder.remaining().data();
  const uint8_t* const end = p + decoder.remaining_size();
  // Each open container takes one level of the budget; every level is given back by the time
  // this returns, whichever way it returns.
  const uint32_t budget = decoder.depth_budget();
  const msgpack::BodyEof body_rule = decoder.body_eof();
  // The items still to come in the innermost open container, and whether it is a map; each open
  // container has a frame in `outer` with what it interrupted and where its elements start. The
  // item being read at the top is counted as the one item of a container around everything, so
  // that an item's end costs one count, whatever its depth.
  uint64_t remaining = 1;
  bool in_map = false;
  orn::detail::InlineStack<ReadFrame, 16> outer;
  ReadFail why = ReadFail::MarkerEof;
  std::optional<msgpack::DecodeError> error;  // a failure that comes as an error already
  uint8_t wrong = 0;                          // the marker of a WrongMarker failure

  for (bool have_marker = first.has_value();; have_marker = false) {
    uint8_t b;
    if (have_marker) {
      b = first->byte;
    } else {
      if (p == end) {
        why = ReadFail::MarkerEof;
        goto failed;
      }
      b = *p++;
    }
    if (top == limit) {
      s.size = static_cast<size_t>(top - s.slots);
      s.grow();
      top = s.slots + s.size;
      limit = s.slots + s.cap;
    }
    Value* const slot = top;
    // A map key, nearly always a short text, is tested on its own: the branch for keys is then
    // foreseeable, and the jump below is left to the values.
    if (in_map && remaining % 2 == 0 && b >= 0xa0 && b <= 0xbf) goto fixstr;
    // Otherwise one jump on the marker byte itself (a table of 256), each form with its own code.
    switch (b) {
      case 0x00 ... 0x7f:  // positive fixint
        new (slot) Value(Kind::U8, uint64_t{b});
        break;
      case 0xe0 ... 0xff:  // negative fixint
        new (slot) Value(Kind::I8, static_cast<uint64_t>(int64_t{static_cast<int8_t>(b)}));
        break;
      case 0xc0:
        new (slot) Value();
        break;
      case 0xc2:
      case 0xc3:
        new (slot) Value(Kind::Bool, uint64_t{b == 0xc3});
        break;
      case 0xcc ... 0xcf: {  // u8, u16, u32, u64
        const size_t width = size_t{1} << (b - 0xcc);
        if (room(p, end) < width) {
          why = ReadFail::DataEof;
          goto failed;
        }
        const uint64_t bits = b == 0xcc   ? uint64_t{*p}
                              : b == 0xcd ? uint64_t{load_be<uint16_t>(p)}
                              : b == 0xce ? uint64_t{load_be<uint32_t>(p)}
                                          : load_be<uint64_t>(p);
        p += width;
        new (slot) Value(static_cast<Kind>(static_cast<uint8_t>(Kind::U8) + (b - 0xcc)), bits);
        break;
      }
      case 0xd0 ... 0xd3: {  // i8, i16, i32, i64
        const size_t width = size_t{1} << (b - 0xd0);
        if (room(p, end) < width) {
          why = ReadFail::DataEof;
          goto failed;
        }
        const int64_t n = b == 0xd0   ? int64_t{static_cast<int8_t>(*p)}
                          : b == 0xd1 ? int64_t{load_be<int16_t>(p)}
                          : b == 0xd2 ? int64_t{load_be<int32_t>(p)}
                                      : load_be<int64_t>(p);
        p += width;
        new (slot) Value(static_cast<Kind>(static_cast<uint8_t>(Kind::I8) + (b - 0xd0)),
                         static_cast<uint64_t>(n));
        break;
      }
      case 0xca:
        if (room(p, end) < 4) {
          why = ReadFail::DataEof;
          goto failed;
        }
        new (slot) Value(Kind::F32, uint64_t{load_be<uint32_t>(p)});
        p += 4;
        break;
      case 0xcb:
        if (room(p, end) < 8) {
          why = ReadFail::DataEof;
          goto failed;
        }
        new (slot) Value(Kind::F64, load_be<uint64_t>(p));
        p += 8;
        break;
      case 0xa0 ... 0xbf:  // fixstr
      fixstr:
        if (room(p, end) < (b & 0x1fu)) {
          why = ReadFail::Body;
          goto failed;
        }
        new (slot) Value(VI::text_or_bytes({p, b & 0x1fu}, room(p, end)));
        p += b & 0x1fu;
        break;
      case 0xd9 ... 0xdb:    // str 8, 16, 32
      case 0xc4 ... 0xc6: {  // bin 8, 16, 32
        const bool bin = b <= 0xc6;
        const size_t width = size_t{1} << (bin ? b - 0xc4 : b - 0xd9);
        if (room(p, end) < width) {
          why = ReadFail::DataEof;
          goto failed;
        }
        const size_t n = load_len(p, width);
        p += width;
        if (room(p, end) < n) {
          why = ReadFail::Body;
          goto failed;
        }
        if (bin) {
          new (slot) Value(Kind::Bytes, p, n);
        } else {
          new (slot) Value(VI::text_or_bytes({p, n}, room(p, end)));
        }
        p += n;
        break;
      }
      case 0xc7 ... 0xc9:    // ext 8, 16, 32
      case 0xd4 ... 0xd8: {  // fixext 1, 2, 4, 8, 16
        msgpack::Decoder ext({p, end}, budget, body_rule);
        auto h = ext.read_ext_header(msgpack::Marker{b});
        p = ext.remaining().data();
        if (!h) {
          error = std::move(h.error());
          goto failed;
        }
        if (outer.size() + 1 >= budget) {
          why = ReadFail::Depth;
          goto failed;
        }
        if (room(p, end) < h->length) {
          why = ReadFail::Body;
          goto failed;
        }
        Value* parts = VI::allocate<Value>(2);
        new (parts) Value(i8(h->type));
        new (parts + 1) Value(Kind::Bytes, p, h->length);
        p += h->length;
        new (slot) Value(newtype(VI::owning(Kind::Seq, parts, 2)));
        break;
      }
      case 0x80 ... 0x9f:    // fixmap, fixarray
      case 0xdc ... 0xdf: {  // array 16, 32; map 16, 32
        const bool is_map = b <= 0x8f || b >= 0xde;
        size_t n;
        if (b <= 0x9f) {
          n = b & 0x0fu;
        } else {
          const size_t width = (b & 1) ? 4 : 2;
          if (room(p, end) < width) {
            why = ReadFail::DataEof;
            goto failed;
          }
          n = load_len(p, width);
          p += width;
        }
        if (outer.size() + 1 >= budget) {
          why = ReadFail::Depth;
          goto failed;
        }
        if (n > 0) {
          // Its elements come next.
          ReadFrame& f = outer.emplace_back();
          f.remaining = remaining;
          f.base = static_cast<size_t>(top - s.slots);
          f.map = in_map;
          remaining = is_map ? uint64_t{n} * 2 : n;
          in_map = is_map;
          continue;
        }
        new (slot) Value(VI::owning(is_map ? Kind::Map : Kind::Seq, nullptr, 0));
        break;
      }
      default:  // 0xc1, reserved
        why = ReadFail::WrongMarker;
        wrong = b;
        goto failed;
    }
    ++top;
    // An item is complete. It is the result, or an element of the innermost open container,
    // which it may complete in turn.
    for (;;) {
      if (--remaining > 0) break;
      if (outer.empty()) {
        Value result(std::move(s.slots[slot_base]));
        s.size = slot_base;
        s.trim();
        decoder = msgpack::Decoder({p, end}, budget, body_rule);
        return result;
      }
      const ReadFrame& f = outer.back();
      Value* const items = s.slots + f.base;
      Value container = finish_container(items, static_cast<size_t>(top - items), in_map);
      top = items;
      new (top++) Value(std::move(container));
      remaining = f.remaining;
      in_map = f.map;
      outer.pop_back();
    }
  }

failed:
  // Nothing of what was read stays; the decoder stands where reading stopped.
  s.size = static_cast<size_t>(top - s.slots);
  s.destroy(slot_base);
  s.trim();
  decoder = msgpack::Decoder({p, end}, budget, body_rule);
  if (error) return msgpack::decode_fail(std::move(*error));
  return read_error(why, wrong, body_rule);
}

// --- Texts

std::string_view value_kind_name(Value::Kind k) {
  static constexpr std::string_view kNames[] = {
      "Bool", "U8",   "U16",    "U32",  "U64",    "I8",      "I16", "I32", "I64",  "F32",
      "F64",  "Char", "String", "Unit", "Option", "Newtype", "Seq", "Map", "Bytes"};
  return kNames[static_cast<size_t>(k)];
}

std::string Value::debug() const {
  const std::string_view name = value_kind_name(kind_of());
  std::string out;
  switch (kind_of()) {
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

// --- The writer's own form

namespace {

// A map key as the value order sees it: the variant its marker selects, then its number or bytes.
struct FormKey {
  Value::Kind kind = Value::Kind::Unit;
  uint64_t num = 0;                // Bool, unsigned; signed ones as two's complement
  std::span<const uint8_t> bytes;  // String, Bytes

  friend std::strong_ordering operator<=>(const FormKey& a, const FormKey& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    switch (a.kind) {
      case Value::Kind::I8:
      case Value::Kind::I16:
      case Value::Kind::I32:
      case Value::Kind::I64:
        return static_cast<int64_t>(a.num) <=> static_cast<int64_t>(b.num);
      case Value::Kind::String:
      case Value::Kind::Bytes:
        return std::lexicographical_compare_three_way(a.bytes.begin(), a.bytes.end(),
                                                      b.bytes.begin(), b.bytes.end());
      default:
        return a.num <=> b.num;
    }
  }
};

class FormCheck {
 public:
  explicit FormCheck(std::span<const uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool whole() { return item(msgpack::kDefaultDepthBudget, nullptr) && p_ == end_; }

 private:
  using Kind = Value::Kind;

  bool take(size_t n, const uint8_t*& at) {
    if (static_cast<size_t>(end_ - p_) < n) return false;
    at = p_;
    p_ += n;
    return true;
  }
  bool number(size_t n, uint64_t& v) {
    const uint8_t* at;
    if (!take(n, at)) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | at[i];
    return true;
  }
  // An unsigned integer of n bytes that only this width can hold.
  bool uint(size_t n, uint64_t least, Kind kind, FormKey* key) {
    uint64_t v;
    if (!number(n, v) || v < least) return false;
    if (key) *key = {kind, v, {}};
    return true;
  }
  // A signed integer of n bytes below what the next smaller form holds.
  bool sint(size_t n, int64_t below, Kind kind, FormKey* key) {
    uint64_t v;
    if (!number(n, v)) return false;
    const int shift = static_cast<int>(64 - 8 * n);
    const int64_t s = static_cast<int64_t>(v << shift) >> shift;  // sign-extended
    if (s >= below) return false;
    if (key) *key = {kind, static_cast<uint64_t>(s), {}};
    return true;
  }
  bool text(uint64_t len, uint64_t least, bool str, FormKey* key) {
    const uint8_t* at;
    if (len < least || !take(len, at)) return false;
    const std::span<const uint8_t> bytes(at, len);
    if (str && !is_utf8(bytes)) return false;
    if (key) *key = {str ? Kind::String : Kind::Bytes, 0, bytes};
    return true;
  }
  bool sized_text(size_t n, uint64_t least, bool str, FormKey* key) {
    uint64_t len;
    return number(n, len) && text(len, least, str, key);
  }
  bool array(uint64_t n, uint32_t depth) {
    if (depth <= 1) return false;  // entering takes a level and must leave one
    for (uint64_t i = 0; i < n; ++i) {
      if (!item(depth - 1, nullptr)) return false;
    }
    return true;
  }
  bool map(uint64_t n, uint32_t depth) {
    if (depth <= 1) return false;  // entering takes a level and must leave one
    FormKey last;
    for (uint64_t i = 0; i < n; ++i) {
      FormKey k;
      if (!item(depth - 1, &k)) return false;
      if (i > 0 && !(last < k)) return false;
      last = k;
      if (!item(depth - 1, nullptr)) return false;
    }
    return true;
  }
  bool sized(size_t n, uint64_t least, bool is_map, uint32_t depth, FormKey* key) {
    uint64_t count;
    if (key || !number(n, count) || count < least) return false;
    return is_map ? map(count, depth) : array(count, depth);
  }

  // One item; `key` is set when the item is a map key (a key must be a scalar to be judged here).
  bool item(uint32_t depth, FormKey* key) {
    if (p_ == end_) return false;
    const uint8_t b = *p_++;
    if (b <= 0x7f) {
      if (key) *key = {Kind::U8, b, {}};
      return true;
    }
    if (b >= 0xe0) {
      if (key) *key = {Kind::I8, static_cast<uint64_t>(int64_t{static_cast<int8_t>(b)}), {}};
      return true;
    }
    if (b >= 0xa0 && b <= 0xbf) return text(b & 0x1f, 0, true, key);
    if (b >= 0x90 && b <= 0x9f) return !key && array(b & 0x0f, depth);
    if (b >= 0x80 && b <= 0x8f) return !key && map(b & 0x0f, depth);
    const uint8_t* at;
    switch (b) {
      case 0xc0:
        if (key) *key = {Kind::Unit, 0, {}};
        return true;
      case 0xc2:
      case 0xc3:
        if (key) *key = {Kind::Bool, uint64_t{b == 0xc3}, {}};
        return true;
      case 0xcc:
        return uint(1, 0x80, Kind::U8, key);
      case 0xcd:
        return uint(2, 0x100, Kind::U16, key);
      case 0xce:
        return uint(4, 0x10000, Kind::U32, key);
      case 0xcf:
        return uint(8, 0x100000000, Kind::U64, key);
      case 0xd0:
        return sint(1, -32, Kind::I8, key);
      case 0xd1:
        return sint(2, -128, Kind::I16, key);
      case 0xd2:
        return sint(4, -32768, Kind::I32, key);
      case 0xd3:
        return sint(8, INT64_C(-2147483648), Kind::I64, key);
      case 0xca:
        return !key && take(4, at);
      case 0xcb:
        return !key && take(8, at);
      case 0xd9:
        return sized_text(1, 32, true, key);
      case 0xda:
        return sized_text(2, 0x100, true, key);
      case 0xdb:
        return sized_text(4, 0x10000, true, key);
      case 0xc4:
        return sized_text(1, 0, false, key);
      case 0xc5:
        return sized_text(2, 0x100, false, key);
      case 0xc6:
        return sized_text(4, 0x10000, false, key);
      case 0xdc:
        return sized(2, 16, false, depth, key);
      case 0xdd:
        return sized(4, 0x10000, false, depth, key);
      case 0xde:
        return sized(2, 16, true, depth, key);
      case 0xdf:
        return sized(4, 0x10000, true, depth, key);
      default:  // extensions become arrays; 0xc1 is no item
        return false;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

bool is_written_form(std::span<const uint8_t> item) { return FormCheck(item).whole(); }

}  // namespace orn
