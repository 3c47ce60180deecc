// The entry the controller keeps for one PLC symbol: its name, its ADS handle and its type
// information, shared by counted reference between the cache of entries, the pull list, the action
// map and every operation in progress.
//
// An entry and its name are one block, freed with the last reference: a controller pulling a
// hundred thousand symbols keeps that many entries for its whole life.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "svc/kessop/src/ads_value.h"

namespace kessop {

class SharedSymbol;

// One PLC symbol known to the controller. Never changed once built, except for its handle: 0 means
// the entry holds no valid handle (the PLC gave none, it has been released, or the PLC no longer
// knows it), and emptying it shows every user at once that the symbol needs a new entry.
class SymbolHandle {
 public:
  SymbolHandle(const SymbolHandle&) = delete;
  SymbolHandle& operator=(const SymbolHandle&) = delete;

  // Exactly as requested; the bytes follow the entry in its block.
  std::string_view name() const { return {reinterpret_cast<const char*>(this + 1), name_size_}; }
  const SymbolInfo info;

  uint32_t handle() const { return handle_.load(std::memory_order_acquire); }
  // Takes the handle `h` out of the entry when it still holds it: true for the one caller that
  // does, who then owns the handle (gives it back to the PLC, or forgets it). A handle taken out
  // never goes back: by the time it could, the PLC may have given its number to another symbol.
  bool take_handle(uint32_t h) const {
    return h != 0 && handle_.compare_exchange_strong(h, 0, std::memory_order_acq_rel);
  }

 private:
  friend class SharedSymbol;
  SymbolHandle(uint32_t name_size, uint32_t handle, const SymbolInfo& info)
      : info(info), handle_(handle), name_size_(name_size) {}

  mutable std::atomic<uint32_t> handle_;
  mutable std::atomic<uint32_t> refs_{1};
  const uint32_t name_size_;
};

// A counted reference to an entry, or none.
class SharedSymbol {
 public:
  SharedSymbol() = default;
  SharedSymbol(std::nullptr_t) {}
  SharedSymbol(const SharedSymbol& o) : p_(o.p_) {
    if (p_) p_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  SharedSymbol(SharedSymbol&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedSymbol& operator=(SharedSymbol o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedSymbol() {
    if (p_ && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      p_->~SymbolHandle();
      ::operator delete(const_cast<SymbolHandle*>(p_));
    }
  }

  // A new entry, its name copied behind it.
  static SharedSymbol make(std::string_view name, uint32_t handle, const SymbolInfo& info) {
    // A name comes in one bus frame, whose length is counted in 32 bits.
    if (name.size() > UINT32_MAX) throw std::length_error("symbol name too long");
    void* block = ::operator new(sizeof(SymbolHandle) + name.size());
    char* own = static_cast<char*>(block) + sizeof(SymbolHandle);
    if (!name.empty()) std::memcpy(own, name.data(), name.size());
    SharedSymbol out;
    out.p_ = new (block) SymbolHandle(static_cast<uint32_t>(name.size()), handle, info);
    return out;
  }

  const SymbolHandle* get() const { return p_; }
  const SymbolHandle* operator->() const { return p_; }
  const SymbolHandle& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const SharedSymbol& a, const SharedSymbol& b) { return a.p_ == b.p_; }
  friend bool operator==(const SharedSymbol& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  const SymbolHandle* p_ = nullptr;
};

}  // namespace kessop
