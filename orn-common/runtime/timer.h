// Time limits and periodic ticks for tasks.
//
// Time limits are cheap when they are met: a limit is an alarm of the runtime's one timer per
// context (alarm.h), taken back when the operation ends in time, so the usual case arms no timer,
// posts no handler and throws nothing. Only an operation that runs out of time is cancelled.
// The waits of the runtime's own types have bounded forms of their own, cheaper still (no child
// coroutine): Channel/OneShot recv_until, Semaphore::acquire_until, Mutex::lock_until.
//
// first_of runs its operations as child coroutines on the caller's executor (Asio
// parallel_group): when one finishes, the other is cancelled and waited for, and a result the
// cancelled side had already produced is kept, never dropped. with_timeout keeps a result the same
// way: a channel message or a lock that arrives just as the limit passes is delivered, not lost.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "orn-common/error.h"
#include "orn-common/runtime/alarm.h"
#include "orn-common/runtime/runtime.h"

namespace orn::rt {

namespace detail {

template <class T>
using Completed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<std::optional<Completed<T>>> as_optional(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(a));
  }
}

void rethrow_unless_aborted(std::exception_ptr e);
asio::awaitable<void> throw_if_cancelled();

template <class T>
struct TimeoutResult {
  using type = Result<T>;
};
template <class U>
struct TimeoutResult<tl::expected<U, Error>> {
  using type = Result<U>;
};

// The shared part of a TimeLimit: the signal that cancels the limited operations, and the alarm
// that emits it on the task's executor when the deadline passes.
class LimitState final : public Alarm, public std::enable_shared_from_this<LimitState> {
 public:
  explicit LimitState(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  const asio::any_io_executor& executor() const { return ex_; }
  asio::cancellation_signal signal;  // emitted on the task's executor only
  bool expired = false;              // read and written on the task's executor only

 private:
  void fire() override;
  asio::any_io_executor ex_;
};

}  // namespace detail

// A deadline for the asynchronous operations of one task, made inside the task:
//   auto limit = co_await TimeLimit::until(deadline);
//   auto [ec] = co_await socket.async_wait(socket_base::wait_read, limit.token());
//   ec = limit.outcome(ec);   // timed_out when the deadline cut the wait
// An operation given token() is cancelled when the deadline passes, and also when the task itself
// is cancelled (outcome() then throws operation_aborted, as an Asio operation would). token()
// completes with a tuple of the operation's arguments instead of throwing. One operation at a
// time; the limit is taken back when the TimeLimit goes.
class TimeLimit {
 public:
  // No deadline: the operations are only cancelled with the task.
  static asio::awaitable<TimeLimit> until(std::optional<Clock::time_point> deadline);

  TimeLimit(TimeLimit&& o) noexcept;
  TimeLimit& operator=(TimeLimit&&) = delete;
  ~TimeLimit();

  auto token() {
    return asio::bind_cancellation_slot(st_->signal.slot(),
                                        asio::experimental::as_tuple(asio::use_awaitable));
  }
  bool expired() const { return st_->expired; }
  // The error code of an operation given token(): operation_aborted becomes timed_out when the
  // deadline cut the operation, and is thrown when the task was cancelled.
  std::error_code outcome(std::error_code ec) const;
  // The same for an exception an operation ended with: none when it was the deadline's doing.
  std::exception_ptr outcome(std::exception_ptr e) const;

 private:
  TimeLimit(std::shared_ptr<detail::LimitState> st, asio::cancellation_slot parent, bool armed);

  std::shared_ptr<detail::LimitState> st_;
  asio::cancellation_slot parent_;  // the task's slot, forwarding its cancellation to st_->signal
  bool armed_ = false;
};

// Runs `a` and `b` concurrently until the first one finishes, then cancels the other and waits for
// it. Each side of the result is present when that side completed (both may be). An exception of
// the side that finished first is rethrown, as is any exception other than the cancellation of the
// other side; when the calling task itself is cancelled this throws operation_aborted.
// A void operation gives std::monostate.
template <class A, class B>
asio::awaitable<std::pair<std::optional<detail::Completed<A>>, std::optional<detail::Completed<B>>>>
first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::as_optional(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && ea) std::rethrow_exception(ea);
  if (order[0] == 1 && eb) std::rethrow_exception(eb);
  detail::rethrow_unless_aborted(ea);
  detail::rethrow_unless_aborted(eb);
  co_await detail::throw_if_cancelled();
  co_return std::make_pair(std::move(ra), std::move(rb));
}

// Runs `op` for at most `limit`. Its value when it completes in time (or completes while being
// cancelled at the limit); otherwise an Error of kind Timeout without a message, after `op` has
// been cancelled and has ended. A Result<U> operation gives Result<U> (its own errors pass
// through), any other T gives Result<T>, void gives Result<void>. `op` runs as one child
// coroutine on the caller's executor; a limit that is met costs no timer and no exception.
template <class T>
asio::awaitable<typename detail::TimeoutResult<T>::type> with_timeout(Duration limit,
                                                                      asio::awaitable<T> op) {
  auto time_limit = co_await TimeLimit::until(Clock::now() + limit);
  auto ex = co_await asio::this_coro::executor;
  auto [e, value] =
      co_await asio::co_spawn(ex, detail::as_optional(std::move(op)), time_limit.token());
  if (!value) {
    if (auto rethrown = time_limit.outcome(e)) std::rethrow_exception(rethrown);
    co_return fail(Error::timeout());
  }
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return std::move(*value);
  }
}

enum class MissedTick {
  // Ticks missed while the task was busy are dropped; the next tick falls on the next multiple of
  // the period counted from the start.
  Skip,
  // Missed ticks fire immediately one after another until the ticker has caught up.
  Burst,
};

// The arithmetic of periodic ticks, without any waiting: scheduled times start + k * period, the
// first one at the start. Code whose behaviour hangs on the schedule is tested through it with a
// clock of its own. A period below 1 ns counts as 1 ns; times past the clock's range stay at its
// end (a tick that never comes).
class TickSchedule {
 public:
  TickSchedule(Clock::time_point start, Duration period, MissedTick policy);

  // The scheduled time of the next tick.
  Clock::time_point due() const { return next_; }
  // Takes the next tick at `now` (not before due()) and returns its scheduled time. The tick after
  // it is due one period later; with Skip, when that has passed by `now` too, it is the first
  // scheduled time after `now`.
  Clock::time_point take(Clock::time_point now);

  Clock::time_point start() const { return start_; }
  Duration period() const { return period_; }

 private:
  Clock::time_point start_;
  Clock::time_point next_;
  Duration period_;
  MissedTick policy_;
};

// Periodic ticks. The first tick fires at once (at the instant the ticker was made).
//   Ticker ticker(co_await asio::this_coro::executor, 1s, MissedTick::Burst);
//   for (;;) { co_await ticker.tick(); ... }
// A tick() cancelled while it waits consumes nothing: the same tick is still due.
class Ticker {
 public:
  Ticker(const asio::any_io_executor& ex, Duration period, MissedTick policy);

  // Waits for the next tick; returns the instant it was scheduled for.
  asio::awaitable<Clock::time_point> tick();

  Clock::time_point start() const { return schedule_.start(); }
  Duration period() const { return schedule_.period(); }

 private:
  asio::steady_timer timer_;
  TickSchedule schedule_;
};

}  // namespace orn::rt
