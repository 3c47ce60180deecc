// Time limits and periodic ticks for tasks.
//
// first_of and with_timeout run their operations as child coroutines on the caller's executor
// (Asio parallel_group): when one finishes, the other is cancelled and waited for, and a result
// the cancelled side had already produced is kept, never dropped. A channel message or a lock
// that arrives just as the timer fires is therefore delivered, not lost.
#pragma once

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "orn-common/error.h"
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
// The time limit of with_timeout: like sleep(), but a cancelled wait (the operation finished
// first) returns instead of throwing, so a limit that is not reached costs no exception.
asio::awaitable<void> limit_of(Duration d);

template <class T>
struct TimeoutResult {
  using type = Result<T>;
};
template <class U>
struct TimeoutResult<tl::expected<U, Error>> {
  using type = Result<U>;
};

}  // namespace detail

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
// through), any other T gives Result<T>, void gives Result<void>.
template <class T>
asio::awaitable<typename detail::TimeoutResult<T>::type> with_timeout(Duration limit,
                                                                      asio::awaitable<T> op) {
  auto [value, expired] = co_await first_of(std::move(op), detail::limit_of(limit));
  (void)expired;
  if (!value) co_return fail(Error::timeout());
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

// Periodic ticks. The first tick fires at once (at the instant the ticker was made).
//   Ticker ticker(co_await asio::this_coro::executor, 1s, MissedTick::Burst);
//   for (;;) { co_await ticker.tick(); ... }
// A tick() cancelled while it waits consumes nothing: the same tick is still due.
class Ticker {
 public:
  Ticker(const asio::any_io_executor& ex, Duration period, MissedTick policy);

  // Waits for the next tick; returns the instant it was scheduled for.
  asio::awaitable<Clock::time_point> tick();

  Clock::time_point start() const { return start_; }
  Duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::time_point start_;
  Clock::time_point next_;
  Duration period_;
  MissedTick policy_;
};

}  // namespace orn::rt
