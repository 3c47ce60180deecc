// A process-wide cell written once at start and read without locking afterwards (the system
// name, the default call timeout, the RPC client of a service).
//
//   inline OnceCell<Duration> TIMEOUT;
//   if (!TIMEOUT.set(d)) return fail(Error(ErrorKind::CoreError, "unable to set TIMEOUT"));
//   if (const Duration* t = TIMEOUT.get()) use(*t);
//
// A stored value lives as long as the process: it is never destroyed, so that no cell's teardown
// at exit can reach into something (a runtime, a connection) that has already gone.
#pragma once

#include <atomic>
#include <new>
#include <utility>

namespace orn {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores `v` when the cell is empty; false (and `v` dropped) when it holds a value already or
  // another thread is storing one.
  bool set(T v) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      return false;
    }
    new (storage_) T(std::move(v));
    state_.store(kFull, std::memory_order_release);
    return true;
  }

  // Constructs the value in place from `args` when the cell is empty, for a type that cannot be
  // moved (one holding its own locks); false, and nothing constructed, otherwise.
  template <class... Args>
  bool emplace(Args&&... args) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
      return false;
    }
    new (storage_) T(std::forward<Args>(args)...);
    state_.store(kFull, std::memory_order_release);
    return true;
  }

  // The value, or null before it was stored.
  const T* get() const {
    return state_.load(std::memory_order_acquire) == kFull ? value() : nullptr;
  }

 private:
  static constexpr int kEmpty = 0;
  static constexpr int kWriting = 1;
  static constexpr int kFull = 2;

  const T* value() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

  std::atomic<int> state_{kEmpty};
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace orn
