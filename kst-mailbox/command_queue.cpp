#include "kst-mailbox/command_queue.h"

#include <system_error>

namespace kst_mailbox {

namespace {

orn::Error core_error(std::string msg) {
  return orn::Error(orn::ErrorKind::CoreError, std::move(msg));
}

// With the owner's lock held: has the parked task woken through its own executor. The task's
// timer is only touched there, so it is never used from two threads at once.
// A wake-up still pending when the task parks again cancels the new wait: a spurious wake-up,
// never a lost one, since the task looks at its condition again every time it wakes.
void wake_locked(detail::Parked& p, std::mutex& mu, std::shared_ptr<void> keep) {
  if (p.timer == nullptr || p.wake_pending) return;
  p.wake_pending = true;
  asio::post(p.executor, [keep = std::move(keep), &p, &mu] {
    std::lock_guard lock(mu);
    p.wake_pending = false;
    if (p.timer != nullptr) p.timer->cancel();
  });
}

void arm(detail::Parked& p, asio::steady_timer& timer, const asio::any_io_executor& ex) {
  p.timer = &timer;
  p.executor = ex;
}

void disarm(detail::Parked& p) {
  p.timer = nullptr;
  p.executor = asio::any_io_executor();
}

bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

}  // namespace

// ---------------------------------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    finish(std::nullopt);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { finish(std::nullopt); }

bool ReplySender::finish(std::optional<orn::Result<void>> r) {
  if (!slot_) return false;
  auto slot = std::move(slot_);
  std::lock_guard lock(slot->mu);
  if (slot->done) return false;
  slot->done = true;
  if (slot->abandoned) return false;
  slot->value = std::move(r);
  wake_locked(slot->waiter, slot->mu, slot);
  return true;
}

// ---------------------------------------------------------------------------------------------

CommandQueue::CommandQueue(Private, std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<CommandQueue> CommandQueue::open(std::size_t capacity) {
  return std::make_shared<CommandQueue>(Private{}, capacity);
}

std::shared_ptr<detail::ReplySlot> CommandQueue::take_slot_locked() {
  if (pool_.empty()) return std::make_shared<detail::ReplySlot>();
  auto slot = std::move(pool_.back());
  pool_.pop_back();
  return slot;
}

void CommandQueue::give_back(std::shared_ptr<detail::ReplySlot> slot) {
  {
    std::lock_guard lock(slot->mu);
    // A wake-up still on its way would reach the slot's next user from the wrong executor.
    if (slot->waiter.wake_pending) return;
    slot->value.reset();
    slot->done = false;
    slot->abandoned = false;
  }
  std::lock_guard lock(mu_);
  pool_.push_back(std::move(slot));
}

void CommandQueue::wake_writer_locked() { wake_locked(writer_, mu_, shared_from_this()); }

asio::awaitable<orn::Result<orn::Result<void>>> CommandQueue::call(WriterCommand cmd, bool wait) {
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<detail::ReplySlot> slot;
  {
    std::unique_lock lock(mu_);
    while (!closed_ && count_ == ring_.size()) {
      if (!wait) co_return orn::fail(orn::Error::busy("the writer is busy"));
      lock.unlock();
      auto room = [this] { return closed_ || count_ < ring_.size(); };
      co_await orn::rt::detail::park_unless(mu_, self, blocked_senders_, room);
      lock.lock();
    }
    if (closed_) co_return orn::fail(core_error("sending into a closed channel"));
    slot = take_slot_locked();
    cmd.reply = ReplySender(slot);
    ring_[(head_ + count_) % ring_.size()] = std::move(cmd);
    ++count_;
    wake_writer_locked();
  }

  asio::steady_timer timer(ex);
  for (;;) {
    const auto cs = co_await asio::this_coro::cancellation_state;
    {
      std::lock_guard lock(slot->mu);
      if (slot->done) break;
      if (cancelled(cs)) {
        // The writer's answer, whenever it comes, is dropped; the slot is not reused.
        slot->abandoned = true;
        throw_aborted();
      }
      arm(slot->waiter, timer, ex);
    }
    timer.expires_at(MonoTime::max());
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(slot->mu);
    disarm(slot->waiter);
  }

  std::optional<orn::Result<void>> answer;
  {
    std::lock_guard lock(slot->mu);
    answer.swap(slot->value);
  }
  give_back(std::move(slot));
  if (!answer) co_return orn::fail(core_error("channel closed"));
  co_return std::move(*answer);
}

void CommandQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_writer_locked();
  blocked_senders_.wake_all();
}

asio::awaitable<WriterEvent> CommandQueue::next(const MailboxClock& clock, MonoTime tick_due) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const bool tick = clock.mono_now() >= tick_due;
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) throw_aborted();
    {
      std::lock_guard lock(mu_);
      WriterEvent ev;
      if (tick) {
        ev.type = WriterEvent::Type::Tick;
        co_return ev;
      }
      if (count_ > 0) {
        ev.type = WriterEvent::Type::Command;
        ev.command = std::move(ring_[head_]);
        head_ = (head_ + 1) % ring_.size();
        --count_;
        blocked_senders_.wake_one();
        co_return ev;
      }
      if (closed_) co_return ev;
      arm(writer_, timer, ex);
    }
    timer.expires_after(clock.real_wait(tick_due));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    disarm(writer_);
  }
}

asio::awaitable<void> CommandQueue::idle_until(const MailboxClock& clock, MonoTime deadline) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    const auto wait = clock.real_wait(deadline);
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled(cs)) throw_aborted();
    {
      std::lock_guard lock(mu_);
      if (wait <= Duration::zero() || closed_ || closing_) co_return;
      arm(writer_, timer, ex);
    }
    timer.expires_after(wait);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    disarm(writer_);
  }
}

bool CommandQueue::closed_and_empty() const {
  std::lock_guard lock(mu_);
  return closed_ && count_ == 0;
}

std::vector<WriterCommand> CommandQueue::drain_locked() {
  closed_ = true;
  std::vector<WriterCommand> out;
  out.reserve(count_);
  for (; count_ > 0; --count_) {
    out.push_back(std::move(ring_[head_]));
    head_ = (head_ + 1) % ring_.size();
  }
  blocked_senders_.wake_all();
  return out;
}

void CommandQueue::fail_all(const orn::Error& err) {
  std::vector<WriterCommand> cmds;
  {
    std::lock_guard lock(mu_);
    cmds = drain_locked();
  }
  for (auto& c : cmds) c.reply.answer(orn::fail(err));
}

void CommandQueue::close_receiver() {
  std::vector<WriterCommand> dropped;
  std::lock_guard lock(mu_);
  dropped = drain_locked();
  // `dropped` goes after the lock: its replies tell their requesters "channel closed".
}

}  // namespace kst_mailbox
