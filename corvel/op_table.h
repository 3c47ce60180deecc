// Entries by operation id, for ids handed out one after another by a counter (bus operations
// awaiting their acknowledgement, RPC calls awaiting their reply). Open addressing on the id's
// low bits: the ids in flight are consecutive, so they spread over the slots without collisions,
// and an entry costs no allocation of its own. The table grows with the entries in flight and,
// past a thousand slots, shrinks again once most of them have gone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corvel {

template <class V>
class OpTable {
 public:
  // The entry of `id`; null when there is none.
  V* find(uint32_t id) {
    if (slots_.empty()) return nullptr;
    for (size_t i = id & mask();; i = (i + 1) & mask()) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].id == id) return &slots_[i].value;
    }
  }

  // The entry of `id`, made empty (value-initialised) when there is none. Valid until the next
  // change of the table.
  V& get(uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) resize(std::max<size_t>(kMinSlots, slots_.size() * 2));
    size_t i = id & mask();
    while (slots_[i].used && slots_[i].id != id) i = (i + 1) & mask();
    if (!slots_[i].used) {
      slots_[i].used = true;
      slots_[i].id = id;
      slots_[i].value = V();
      ++size_;
    }
    return slots_[i].value;
  }

  // Takes the entry of `id` out; none when there is none.
  std::optional<V> take(uint32_t id) {
    if (slots_.empty()) return std::nullopt;
    size_t i = id & mask();
    while (slots_[i].used && slots_[i].id != id) i = (i + 1) & mask();
    if (!slots_[i].used) return std::nullopt;
    std::optional<V> out(std::move(slots_[i].value));
    clear_slot(i);
    --size_;
    // Moves the entries after the hole back into it where their probe allows.
    for (size_t j = (i + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t home = slots_[j].id & mask();
      if (((j - home) & mask()) >= ((j - i) & mask())) {
        slots_[i] = std::move(slots_[j]);
        clear_slot(j);
        i = j;
      }
    }
    if (slots_.size() > kKeptSlots && size_ * 8 < slots_.size()) resize(slots_.size() / 2);
    return out;
  }

  // Takes every entry out, in no particular order.
  std::vector<V> take_all() {
    std::vector<V> out;
    out.reserve(size_);
    for (Slot& s : slots_) {
      if (s.used) out.push_back(std::move(s.value));
    }
    slots_.clear();
    size_ = 0;
    return out;
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kMinSlots = 64;
  // Slots kept however few entries remain: the usual number in flight swings widely between
  // bursts, and each resize moves every entry.
  static constexpr size_t kKeptSlots = 1024;
  struct Slot {
    uint32_t id = 0;
    bool used = false;
    V value{};
  };

  size_t mask() const { return slots_.size() - 1; }
  void clear_slot(size_t i) {
    slots_[i].used = false;
    slots_[i].value = V();
  }
  // `n` a power of two above twice the entries.
  void resize(size_t n) {
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = s.id & mask();
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;  // size a power of two, or empty
  size_t size_ = 0;
};

}  // namespace corvel
