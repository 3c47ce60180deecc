// Asynchronous locks: a FIFO semaphore and a FIFO mutex that may be held across I/O.
//
// Waiters are served strictly in arrival order: a released permit goes straight to the first
// waiter, never to a newcomer. A waiter cancelled while queued (task aborted, with_timeout
// expired) is removed from the queue and never ends up holding a permit; a permit granted to a
// waiter whose result is then discarded is released by its Permit's destructor.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "orn-common/error.h"
#include "orn-common/runtime/wait_queue.h"

namespace orn::rt {

class Semaphore {
  struct State {
    std::mutex mu;
    std::size_t permits = 0;
    detail::WaitQueue waiters;
  };

 public:
  // One permit held; released by the destructor or by release().
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in arrival order for a permit.
  asio::awaitable<Permit> acquire();
  // As acquire(), bounded by `deadline` (none: no bound): Error::timeout() when it passes first.
  // No timer of its own is armed.
  asio::awaitable<Result<Permit>> acquire_until(std::optional<Clock::time_point> deadline);
  // A permit when one is free and nobody is queued before us.
  std::optional<Permit> try_acquire();
  void add_permits(std::size_t n);
  std::size_t available() const;
  // Number of queued waiters.
  std::size_t waiters() const;

 private:
  static void give_back(State& st);
  std::shared_ptr<State> st_;
};

// Mutual exclusion for tasks, FIFO, safe to hold across co_await.
//   auto guard = co_await mutex.lock();
class Mutex {
 public:
  using Guard = Semaphore::Permit;

  Mutex() : sem_(1) {}
  asio::awaitable<Guard> lock() { return sem_.acquire(); }
  asio::awaitable<Result<Guard>> lock_until(std::optional<Clock::time_point> deadline) {
    return sem_.acquire_until(deadline);
  }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }
  std::size_t waiters() const { return sem_.waiters(); }

 private:
  Semaphore sem_;
};

}  // namespace orn::rt
