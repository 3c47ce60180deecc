// Asynchronous locks: a FIFO semaphore, a FIFO mutex and a shared mutex that may be held across
// I/O.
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
#include <vector>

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

// Shared or exclusive ownership for tasks, safe to hold across co_await.
//   auto reading = co_await m.lock_shared();   auto writing = co_await m.lock();
// An exclusive waiter goes before every shared owner that comes after it, so that a stream of
// shared owners cannot starve it; the shared waiters it held back all get in together once it is
// done, before the next exclusive waiter. A cancelled wait never ends up owning the mutex.
//
// It is not re-entrant: a task that owns it and takes it again waits for itself, at once when
// either take is exclusive, and as soon as an exclusive waiter queues between two shared takes.
// Builds with assertions (NDEBUG not defined) refuse such a take before it waits: it throws
// std::logic_error in the task that takes it. A task is told by its cancellation slot, which
// every spawned task has (rt::spawn); one without (Runtime::block_on's own) is not checked.
class SharedMutex {
  struct State {
    std::mutex mu;
    std::size_t shared = 0;  // shared owners
    bool exclusive = false;  // an exclusive owner
    detail::WaitQueue shared_waiters;
    detail::WaitQueue exclusive_waiters;
#ifndef NDEBUG
    std::vector<asio::cancellation_slot> owners;  // the tasks that own it, one per ownership
#endif
  };

 public:
  // Ownership, shared or exclusive; given back by the destructor or by release().
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    void release();
    // Exclusive ownership turned into shared at once, with no exclusive waiter let in between;
    // the shared waiters it held back come in with it. Shared ownership stays as it is.
    void downgrade();
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class SharedMutex;
    Guard(std::shared_ptr<State> st, bool exclusive) : st_(std::move(st)), exclusive_(exclusive) {}
    std::shared_ptr<State> st_;
    bool exclusive_ = false;
#ifndef NDEBUG
    asio::cancellation_slot owner_;  // the task that took it (not connected: not known)
#endif
  };

  SharedMutex() : st_(std::make_shared<State>()) {}
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  asio::awaitable<Guard> lock_shared();
  asio::awaitable<Guard> lock();
  // As lock(), bounded by `deadline` (none: no bound): Error::timeout() when it passes first, and
  // then the shared waiters it held back get in.
  asio::awaitable<Result<Guard>> lock_until(std::optional<Clock::time_point> deadline);
  // Numbers of queued waiters.
  std::size_t shared_waiters() const;
  std::size_t exclusive_waiters() const;

 private:
  // With st.mu held: lets the shared waiters in when nothing exclusive holds or waits.
  static void admit_shared(State& st);
  // The calling task, as told by its cancellation slot (builds with assertions).
  static asio::awaitable<asio::cancellation_slot> calling_task();
  // Throws std::logic_error when `task` owns `st` already. With st.mu held.
  static void refuse_nested(const State& st, const asio::cancellation_slot& task);
  // `guard`, just given to `task`, counted as its owner. Takes st.mu unless `locked`.
  static void own(Guard& guard, const asio::cancellation_slot& task, bool locked);
  std::shared_ptr<State> st_;
};

}  // namespace orn::rt
