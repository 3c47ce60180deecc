/*
 * Supplies the real clocks and a sleep that asks the given clock again after each timer run, so it
 * also works with a clock moved by hand.
 */
#include "kst-mailbox/clock.h"

namespace kst_mailbox {

namespace {

class SystemClock final : public MailboxClock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return orn::rt::Clock::now(); }
  Duration real_wait(MonoTime deadline) const override { return deadline - mono_now(); }
};

}  // namespace

std::shared_ptr<MailboxClock> system_clock() {
  // Built once on first use, thread-safely; callers share it, which is fine as it holds no state.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

asio::awaitable<void> sleep_until(const MailboxClock& clock, MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Duration wait = clock.real_wait(deadline);
    if (wait <= Duration::zero()) co_return;
    timer.expires_after(wait);
    // Throws if the wait is cancelled, so a normal return means the deadline was reached.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace kst_mailbox
