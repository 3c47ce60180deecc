/*
 * Cuts the operations of a task at a deadline by feeding two sources into one cancellation signal.
 * The alarm set in until() sets expired and then emits; the task's own cancellation is forwarded
 * to the same signal and leaves expired alone. After an operation has ended, outcome() reads that
 * flag to tell which of the two it was.
 */
#include "orn-common/runtime/timer.h"

namespace orn::rt {

namespace detail {

void LimitState::fire() {
  // On the task's executor, so that the operations it cancels see it in their own order.
  auto self = shared_from_this();
  asio::post(ex_, [self] {
    self->expired = true;
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace detail

asio::awaitable<TimeLimit> TimeLimit::until(std::optional<Clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto cs = co_await asio::this_coro::cancellation_state;
  auto st = std::make_shared<detail::LimitState>(ex);
  if (deadline) detail::alarms(ex).set(st, *deadline);
  co_return TimeLimit(std::move(st), cs.slot(), deadline.has_value());
}

TimeLimit::TimeLimit(std::shared_ptr<detail::LimitState> st, asio::cancellation_slot parent,
                     bool armed)
    : st_(std::move(st)), parent_(parent), armed_(armed) {
  // The task's cancellation reaches the limited operations too.
  if (parent_.is_connected()) {
    // Holds the shared state rather than this, so the handler stays valid when the TimeLimit
    // moves.
    parent_.assign([st = st_](asio::cancellation_type_t type) { st->signal.emit(type); });
  }
}

TimeLimit::TimeLimit(TimeLimit&& o) noexcept
    : st_(std::move(o.st_)), parent_(o.parent_), armed_(std::exchange(o.armed_, false)) {
  // Otherwise the destructor of o would clear the handler that the new object still needs.
  o.parent_ = asio::cancellation_slot();
}

TimeLimit::~TimeLimit() {
  if (parent_.is_connected()) parent_.clear();
  if (armed_) detail::alarms(st_->executor()).cancel(*st_);
}

std::error_code TimeLimit::outcome(std::error_code ec) const {
  if (ec != asio::error::operation_aborted) return ec;
  if (st_->expired) return asio::error::timed_out;
  throw std::system_error(ec);
}

std::exception_ptr TimeLimit::outcome(std::exception_ptr e) const {
  if (e && st_->expired && detail::is_operation_aborted(e)) return nullptr;
  return e;
}

}  // namespace orn::rt
