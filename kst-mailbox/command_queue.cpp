#include "kst-mailbox/command_queue.h"

#include <system_error>

#include "kst-mailbox/block.h"
#include "orn-common/runtime/runtime.h"

namespace kst_mailbox {

namespace detail {

asio::execution_context::id ParkedRegistry::id;

void ParkedRegistry::add(Parked* p) {
  std::lock_guard lock(mu_);
  p->prev = nullptr;
  p->next = head_;
  if (head_ != nullptr) head_->prev = p;
  head_ = p;
}

void ParkedRegistry::remove(Parked* p) {
  std::lock_guard lock(mu_);
  if (p->prev != nullptr) {
    p->prev->next = p->next;
  } else {
    head_ = p->next;
  }
  if (p->next != nullptr) p->next->prev = p->prev;
  p->prev = p->next = nullptr;
}

void ParkedRegistry::shutdown() {
  // The worker threads have stopped. Every slot listed here holds a handler, which keeps the
  // slot's owner alive.
  std::vector<Parked*> parked;
  {
    std::lock_guard lock(mu_);
    for (Parked* p = head_; p != nullptr; p = p->next) parked.push_back(p);
  }
  std::vector<WaitHandler> dropped;
  for (Parked* p : parked) {
    std::lock_guard lock(*p->mu);
    if (!p->handler) continue;
    dropped.push_back(std::move(*p->handler));
    p->handler.reset();
    remove(p);
  }
  // Outside the owners' locks: destroying a coroutine runs destructors that may take them.
  dropped.clear();
}

namespace {

// Installed in the parked task's cancellation slot: completes the wait with operation_aborted
// unless it has been woken (or parked again) meanwhile.
struct CancelParked {
  CancelParked(std::shared_ptr<void> keep, Parked* p, std::uint64_t generation)
      : keep(std::move(keep)), p(p), generation(generation) {}
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(*p->mu);
    if (p->generation == generation) wake_locked(*p, asio::error::operation_aborted);
  }
  std::shared_ptr<void> keep;
  Parked* p;
  std::uint64_t generation;
};

}  // namespace

void park_locked(Parked& p, std::mutex& mu, WaitHandler h, const std::shared_ptr<void>& keep) {
  auto slot = asio::get_associated_cancellation_slot(h);
  asio::execution_context& ctx = orn::rt::detail::context_of(asio::get_associated_executor(h));
  if (p.registry == nullptr || &p.registry->context() != &ctx) {
    p.registry = &asio::use_service<ParkedRegistry>(ctx);
  }
  ++p.generation;
  p.mu = &mu;
  p.handler.emplace(std::move(h));
  p.registry->add(&p);
  if (slot.is_connected()) slot.template emplace<CancelParked>(keep, &p, p.generation);
}

WakeBatch::WakeBatch(const asio::any_io_executor& ex) : ex_(ex) {
  // The batch itself belongs to no task: it goes to the io_context, not to the writer's strand.
  using IoExecutor = asio::io_context::executor_type;
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) ex_ = strand->get_inner_executor();
}

namespace {
// The list of a batch that has run, kept for the next one released on the thread: no allocation
// per batch once the lists have grown.
thread_local std::vector<WaitHandler> spare_list;
}  // namespace

void WakeBatch::release() {
  if (handlers_.empty()) return;
  std::vector<WaitHandler> batch;
  batch.swap(handlers_);
  handlers_.swap(spare_list);
  // A continuation of the writer, as a single wake-up is: it runs on the writer's thread once
  // the writer suspends, and each requester runs there at once through its own strand.
  asio::defer(ex_, [batch = std::move(batch)]() mutable {
    for (auto& h : batch) {
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(std::error_code()); });
    }
    batch.clear();
    if (batch.capacity() > spare_list.capacity()) spare_list.swap(batch);
  });
}

void wake_locked(Parked& p, std::error_code ec, WakeBatch* batch) {
  if (!p.handler) return;
  WaitHandler h = std::move(*p.handler);
  p.handler.reset();
  p.registry->remove(&p);
  if (batch != nullptr && !ec) {
    batch->add(std::move(h));
    return;
  }
  auto ex = asio::get_associated_executor(h);
  // A continuation of the waker (wait_queue.h): the woken task stays on its thread.
  asio::defer(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace detail

namespace {

orn::Error core_error(std::string msg) {
  return orn::Error(orn::ErrorKind::CoreError, std::move(msg));
}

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

void ReplySender::finish(std::optional<orn::Result<void>> r, detail::WakeBatch* batch) {
  if (!slot_) return;
  auto slot = std::move(slot_);
  std::lock_guard lock(slot->mu);
  if (slot->done) return;
  slot->done = true;
  slot->value = std::move(r);
  detail::wake_locked(slot->waiter, {}, batch);
}

// ---------------------------------------------------------------------------------------------

CommandQueue::CommandQueue(Private, std::size_t capacity, std::size_t intake_limit,
                           std::size_t write_out_at)
    : ring_(capacity == 0 ? 1 : capacity),
      intake_limit_(intake_limit),
      write_out_at_(write_out_at == 0 ? 1 : write_out_at) {}

std::shared_ptr<CommandQueue> CommandQueue::open(std::size_t capacity, std::size_t intake_limit,
                                                 std::size_t write_out_at) {
  return std::make_shared<CommandQueue>(Private{}, capacity, intake_limit, write_out_at);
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
    slot->value.reset();
    slot->done = false;
  }
  std::lock_guard lock(mu_);
  pool_.push_back(std::move(slot));
}

asio::awaitable<orn::Result<void>> CommandQueue::enqueue(WriterCommand& cmd, bool wait,
                                                         std::shared_ptr<detail::ReplySlot>& slot) {
  auto self = shared_from_this();
  std::unique_lock lock(mu_);
  while (!closed_ && count_ == ring_.size()) {
    if (!wait) co_return orn::fail(orn::Error::busy("the writer is busy"));
    lock.unlock();
    auto has_room = [this] { return closed_ || count_ < ring_.size(); };
    co_await orn::rt::detail::park_unless(mu_, self, blocked_senders_, has_room);
    lock.lock();
  }
  if (closed_) co_return orn::fail(core_error("sending into a closed channel"));
  slot = take_slot_locked();
  cmd.reply = ReplySender(slot);
  ring_[(head_ + count_) % ring_.size()] = std::move(cmd);
  ++count_;
  detail::wake_locked(writer_);
  co_return orn::Result<void>();
}

bool CommandQueue::try_quick_write(const WriterCommand& cmd) {
  if (cmd.type != CommandType::Write) return false;
  std::lock_guard lock(mu_);
  // Records of the intake wait for the writer: a quick write would overtake them.
  if (quick_ == nullptr || !writer_.handler || count_ != 0 || closed_ || !intake_.empty()) {
    return false;
  }
  return quick_->try_write(cmd);
}

asio::awaitable<orn::Result<void>> CommandQueue::call(WriterCommand cmd, bool wait, bool skip) {
  if (skip || try_quick_write(cmd)) co_return orn::Result<void>();
  // The slot goes back to this queue after the answer, which may come when the mailbox handle
  // and the writer, the queue's other owners, have gone.
  auto self = shared_from_this();
  std::shared_ptr<detail::ReplySlot> slot;
  if (auto queued = co_await enqueue(cmd, wait, slot); !queued) co_return queued;

  // A cancelled wait leaves the slot to the writer, who drops the answer; it is not reused.
  auto answered = [s = slot.get()] { return s->done; };
  co_await detail::park(slot->mu, slot->waiter, slot, answered);
  std::optional<orn::Result<void>> answer;
  {
    std::lock_guard lock(slot->mu);
    answer.swap(slot->value);
  }
  give_back(std::move(slot));
  if (!answer) co_return orn::fail(core_error("channel closed"));
  co_return std::move(*answer);
}

bool CommandQueue::add_records(Bytes& frames) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (intake_.empty() && frames.size() <= intake_limit_) {
    // The usual case: the writer has taken everything before; the buffers change hands.
    intake_.swap(frames);
    frames.clear();
  } else {
    const std::size_t room = intake_limit_ > intake_.size() ? intake_limit_ - intake_.size() : 0;
    const std::size_t fit = frames_within(frames, room);
    intake_.insert(intake_.end(), frames.begin(),
                   frames.begin() + static_cast<std::ptrdiff_t>(fit));
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(fit));
  }
  if (writer_takes_records_ && records_due_locked()) detail::wake_locked(writer_);
  return true;
}

asio::awaitable<bool> CommandQueue::wait_intake_taken(orn::rt::Clock::time_point deadline) {
  // Evaluated under the lock: a writer that waits for a buffer's worth takes what there is now.
  auto taken = [this] {
    if (closed_ || intake_.empty()) return true;
    intake_wanted_ = true;
    if (writer_takes_records_) detail::wake_locked(writer_);
    return false;
  };
  return orn::rt::detail::park_until(mu_, shared_from_this(), intake_waiters_, deadline, taken);
}

void CommandQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  detail::wake_locked(writer_);
  blocked_senders_.wake_all();
  intake_taken_locked();
}

void CommandQueue::tick() {
  std::lock_guard lock(mu_);
  tick_ = true;
  detail::wake_locked(writer_);
}

std::optional<WriterEvent> CommandQueue::try_next(Bytes* records) {
  std::lock_guard lock(mu_);
  WriterEvent ev;
  if (tick_) {
    tick_ = false;
    ev.type = WriterEvent::Type::Tick;
  } else if (records != nullptr && !intake_.empty() &&
             (count_ > 0 || closed_ || records_due_locked())) {
    // Before the commands queued behind them: a rotation or a close comes after the records
    // taken before it.
    ev.type = WriterEvent::Type::Records;
    records->swap(intake_);
    intake_taken_locked();
  } else if (count_ > 0) {
    ev.type = WriterEvent::Type::Command;
    ev.command = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    blocked_senders_.wake_one();
  } else if (!closed_) {
    return std::nullopt;
  }
  return ev;
}

bool CommandQueue::take_records(Bytes& records) {
  std::lock_guard lock(mu_);
  if (intake_.empty()) return false;
  records.swap(intake_);
  intake_taken_locked();
  return true;
}

bool CommandQueue::take_records_if_idle(Bytes& records, std::size_t at_least, std::size_t at_most) {
  std::lock_guard lock(mu_);
  if (tick_ || count_ > 0 || closed_ || intake_.size() < at_least || intake_.size() > at_most) {
    return false;
  }
  records.swap(intake_);
  intake_taken_locked();
  return true;
}

asio::awaitable<void> CommandQueue::wait_next(QuickWrite* quick, bool records) {
  // Evaluated under the lock just before the writer parks.
  auto ready = [this, quick, records] {
    quick_ = quick;
    writer_takes_records_ = records;
    return tick_ || count_ > 0 || closed_ || (records && records_due_locked());
  };
  return detail::park(mu_, writer_, shared_from_this(), ready);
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
  intake_taken_locked();
  return out;
}

void CommandQueue::fail_all(const orn::Error& err) {
  std::vector<WriterCommand> cmds;
  {
    std::lock_guard lock(mu_);
    cmds = drain_locked();
    intake_ = Bytes();
  }
  for (auto& c : cmds) c.reply.answer(orn::fail(err));
}

void CommandQueue::close_receiver(Bytes* records) {
  std::vector<WriterCommand> dropped;
  Bytes rest;
  std::lock_guard lock(mu_);
  dropped = drain_locked();
  if (records != nullptr) {
    records->swap(intake_);
  } else {
    rest.swap(intake_);
  }
  // `dropped` goes after the lock: its replies tell their requesters "channel closed".
}

}  // namespace kst_mailbox
