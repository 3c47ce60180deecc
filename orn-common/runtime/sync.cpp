#include "orn-common/runtime/sync.h"

namespace orn::rt {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!st_) return;
  give_back(*st_);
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

}  // namespace orn::rt
