/*
 * Implements the task locks on a State that the lock and its permits or guards share, with a
 * std::mutex held just for short bookkeeping. An acquire claims ownership at once when it is free
 * and nobody it must yield to is queued; otherwise it parks in a wait queue. A release passes
 * ownership on by updating the State before the lock is dropped, so a woken waiter owns its share
 * already and checks nothing again. SharedMutex adds two queues and, in builds with assertions, a
 * list of owning tasks.
 */
#include "orn-common/runtime/sync.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orn::rt {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // The permit held so far goes back before the new one is taken over. Without the self check,
    // assigning a permit to itself would give it away.
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!st_) return;
  give_back(*st_);
  // An empty st_ marks the permit as returned, so a destructor that runs after an explicit
  // release() does not return it twice.
  st_.reset();
}

void Semaphore::give_back(State& st) {
  std::lock_guard lock(st.mu);
  // Hand the permit straight to the first waiter, so nobody overtakes the queue.
  if (!st.waiters.wake_one()) ++st.permits;
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<State>()) {
  st_->permits = permits;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  // The frame's own reference keeps the State, and the mutex and queue in it, alive while the task
  // is suspended, even if the Semaphore goes away.
  auto st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->permits > 0 && st->waiters.empty()) {
      --st->permits;
      co_return Permit(st);
    }
  }
  // Either claimed at once under the lock, or handed over by give_back() on wake-up.
  co_await detail::park_unless(st->mu, st, st->waiters, [s = st.get()] {
    // Tests again what was tested above, because the lock was dropped in between and another task
    // may have taken the permit or queued.
    if (s->permits == 0 || !s->waiters.empty()) return false;
    --s->permits;
    return true;
  });
  co_return Permit(st);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire_until(
    std::optional<Clock::time_point> deadline) {
  auto st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->permits > 0 && st->waiters.empty()) {
      --st->permits;
      co_return Permit(st);
    }
  }
  const bool got = co_await detail::park_until(st->mu, st, st->waiters, deadline, [s = st.get()] {
    if (s->permits == 0 || !s->waiters.empty()) return false;
    --s->permits;
    return true;
  });
  if (!got) co_return fail(Error::timeout());
  co_return Permit(st);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(st_->mu);
  if (st_->permits == 0 || !st_->waiters.empty()) return std::nullopt;
  --st_->permits;
  return Permit(st_);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(st_->mu);
  // Waiters are served first and just the rest is counted: with two queued and n = 3, two wake and
  // permits grows by 1. The lock is held throughout, so no newcomer slips in.
  for (; n > 0 && st_->waiters.wake_one(); --n) {
  }
  st_->permits += n;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->mu);
  return st_->permits;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(st_->mu);
  return st_->waiters.size();
}

// --- SharedMutex

SharedMutex::Guard::Guard(Guard&& o) noexcept : st_(std::move(o.st_)), exclusive_(o.exclusive_) {
#ifndef NDEBUG
  owner_ = std::exchange(o.owner_, {});
#endif
}

SharedMutex::Guard& SharedMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    exclusive_ = o.exclusive_;
#ifndef NDEBUG
    owner_ = std::exchange(o.owner_, {});
#endif
  }
  return *this;
}

void SharedMutex::Guard::release() {
  if (!st_) return;
  State& st = *st_;
  {
    // This scope has to end before st_.reset(), which may destroy the State together with the
    // mutex being held.
    std::lock_guard lock(st.mu);
#ifndef NDEBUG
    if (owner_.is_connected()) {
      // Erases a single entry, since a task that holds several ownerships is listed once for each.
      const auto at = std::find(st.owners.begin(), st.owners.end(), owner_);
      if (at != st.owners.end()) st.owners.erase(at);
      owner_ = {};
    }
#endif
    if (exclusive_) {
      st.exclusive = false;
      // The shared waiters it held back first, then the next exclusive one.
      if (st.shared_waiters.empty() && !st.exclusive_waiters.empty()) {
        st.exclusive = true;
        st.exclusive_waiters.wake_one();
      } else {
        admit_shared(st);
      }
    } else if (--st.shared == 0) {
      // Reached when the last shared owner leaves: with two owners, the first release only brings
      // shared from 2 to 1. The exclusive flag is set before the lock is dropped, so no newcomer
      // gets in ahead of the woken waiter.
      if (!st.exclusive_waiters.empty()) {
        st.exclusive = true;
        st.exclusive_waiters.wake_one();
      } else {
        admit_shared(st);
      }
    }
  }
  st_.reset();
}

void SharedMutex::Guard::downgrade() {
  if (!st_ || !exclusive_) return;
  State& st = *st_;
  std::lock_guard lock(st.mu);
  // Cleared before admit_shared(), which returns early while it is set. With one shared waiter
  // queued, shared ends at 2, and an exclusive waiter stays queued until both are released.
  st.exclusive = false;
  exclusive_ = false;
  ++st.shared;
  admit_shared(st);
}

// Counts the waiters in before waking them, as the queue's size is what has to be added. It does
// not look at exclusive_waiters: release() and downgrade() let shared waiters pass those, while
// lock_until() checks for them first.
void SharedMutex::admit_shared(State& st) {
  if (st.exclusive || st.shared_waiters.empty()) return;
  // An exclusive waiter that came after them waits for them; the wake hands each its share.
  st.shared += st.shared_waiters.size();
  st.shared_waiters.wake_all();
}

asio::awaitable<asio::cancellation_slot> SharedMutex::calling_task() {
#ifndef NDEBUG
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.slot();
#else
  co_return asio::cancellation_slot();
#endif
}

void SharedMutex::refuse_nested([[maybe_unused]] const State& st,
                                [[maybe_unused]] const asio::cancellation_slot& task) {
#ifndef NDEBUG
  if (task.is_connected() &&
      std::find(st.owners.begin(), st.owners.end(), task) != st.owners.end()) {
    throw std::logic_error(
        "SharedMutex: taken again by a task that owns it already, which would wait for itself");
  }
#endif
}

void SharedMutex::own([[maybe_unused]] Guard& guard,
                      [[maybe_unused]] const asio::cancellation_slot& task,
                      [[maybe_unused]] bool locked) {
#ifndef NDEBUG
  if (!task.is_connected()) return;
  // `locked` tells that the caller holds the mutex already, as the fast path of lock_shared()
  // does; a std::mutex must not be locked twice by one thread.
  std::unique_lock lock(guard.st_->mu, std::defer_lock);
  if (!locked) lock.lock();
  guard.st_->owners.push_back(task);
  guard.owner_ = task;
#endif
}

asio::awaitable<SharedMutex::Guard> SharedMutex::lock_shared() {
  auto st = st_;
  const asio::cancellation_slot task = co_await calling_task();
  {
    // Taken at once when free, without a turn through the executor: every symbol request does.
    std::lock_guard lock(st->mu);
    refuse_nested(*st, task);
    if (!st->exclusive && st->exclusive_waiters.empty()) {
      ++st->shared;
      Guard g(st, false);
      own(g, task, true);
      co_return g;
    }
  }
  co_await detail::park_unless(st->mu, st, st->shared_waiters, [s = st.get()] {
    // A queued exclusive waiter is enough to refuse, even while the current owners are all shared;
    // otherwise a run of readers could keep it out.
    if (s->exclusive || !s->exclusive_waiters.empty()) return false;
    ++s->shared;
    return true;
  });
  Guard g(st, false);
  own(g, task, false);
  co_return g;
}

asio::awaitable<SharedMutex::Guard> SharedMutex::lock() {
  // Without a deadline the wait ends only once it owns the mutex, or throws when cancelled.
  auto g = co_await lock_until(std::nullopt);
  co_return std::move(*g);
}

asio::awaitable<Result<SharedMutex::Guard>> SharedMutex::lock_until(
    std::optional<Clock::time_point> deadline) {
  auto st = st_;
  const asio::cancellation_slot task = co_await calling_task();
  {
    // Checked before queueing, in a scope of its own so that the std::mutex is not held across the
    // co_await, after which the task may run on another thread.
    std::lock_guard lock(st->mu);
    refuse_nested(*st, task);
  }
  // The shared waiters a wait that ends without the mutex held back get in.
  const auto gave_up = [&] {
    std::lock_guard lock(st->mu);
    // Say one shared owner holds it, this task queued, and a reader queued behind it. Once this
    // task leaves, nothing stands in the reader's way, but without this call it would sleep until
    // the owner released. If another exclusive waiter remains, the reader goes on waiting.
    if (st->exclusive_waiters.empty()) admit_shared(*st);
  };
  bool got = false;
  try {
    got = co_await detail::park_until(st->mu, st, st->exclusive_waiters, deadline, [s = st.get()] {
      if (s->exclusive || s->shared > 0 || !s->exclusive_waiters.empty()) return false;
      s->exclusive = true;
      return true;
    });
  } catch (const std::system_error&) {
    // A cancelled wait surfaces as an exception, so it needs the same clean-up as a timeout before
    // it travels on.
    gave_up();
    throw;
  }
  if (!got) {
    gave_up();
    co_return fail(Error::timeout());
  }
  Guard g(st, true);
  own(g, task, false);
  co_return g;
}

std::size_t SharedMutex::shared_waiters() const {
  std::lock_guard lock(st_->mu);
  return st_->shared_waiters.size();
}

std::size_t SharedMutex::exclusive_waiters() const {
  std::lock_guard lock(st_->mu);
  return st_->exclusive_waiters.size();
}

}  // namespace orn::rt
