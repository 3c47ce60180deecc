// The command channel of one mailbox writer: a bounded queue from any number of tasks to the one
// writer task, every command answered through a one-shot reply.
//
// Built for the per-record path, which must not allocate: the queue is a fixed ring of
// `capacity` commands, reply slots come from a pool, and a task that waits (the writer for a
// command, a requester for its answer) parks on a timer in its own coroutine frame that the other
// side cancels through the waiter's executor. Once the pool and Asio's operation caches are warm a
// push allocates nothing. Only a sender that waits for room in a full queue parks through the
// runtime's wait queue, which allocates.
//
// Waiting tasks must run on strands (every task of the runtime does): the wake-up is posted to the
// waiter's executor so that it never touches the timer while the waiter does.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kst-mailbox/clock.h"
#include "orn-common/error.h"
#include "orn-common/runtime/wait_queue.h"

namespace kst_mailbox {

using Bytes = std::vector<std::uint8_t>;

namespace detail {

// A task parked on a timer of its own, guarded by its owner's mutex.
struct Parked {
  asio::steady_timer* timer = nullptr;  // set while the task waits
  asio::any_io_executor executor;
  bool wake_pending = false;  // a wake-up has been posted to `executor` and has not run yet
};

struct ReplySlot {
  std::mutex mu;
  std::optional<orn::Result<void>> value;
  bool done = false;       // answered, or let go unanswered
  bool abandoned = false;  // the requester stopped waiting
  Parked waiter;
};

}  // namespace detail

// The writer's end of one reply. Answer once; dropping it unanswered gives the requester
// "channel closed".
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& o) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept;
  ~ReplySender();

  // False when the requester has stopped waiting: the answer is dropped.
  bool answer(orn::Result<void> r) { return finish(std::move(r)); }

 private:
  bool finish(std::optional<orn::Result<void>> r);
  std::shared_ptr<detail::ReplySlot> slot_;
};

enum class CommandType : std::uint8_t { Write, Rotate, Close };

struct WriterCommand {
  CommandType type = CommandType::Write;
  std::uint8_t kind = 0;
  bool no_flush = false;
  std::shared_ptr<const Bytes> payload;  // Write only; shared with every mailbox it goes to
  ReplySender reply;
};

// What the writer is handed by next().
struct WriterEvent {
  enum class Type { Command, Tick, Closed };
  Type type = Type::Closed;
  WriterCommand command;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
  struct Private {};

 public:
  CommandQueue(Private, std::size_t capacity);
  // A capacity of 0 is taken as 1.
  static std::shared_ptr<CommandQueue> open(std::size_t capacity);

  // --- requesters (any task) ---

  // Queues `cmd` and waits for the writer's answer. The outer error is the channel's own:
  // ResourceBusy "the writer is busy" (the queue was full and `wait` false), CoreError "sending
  // into a closed channel", CoreError "channel closed" (the writer let the command go unanswered).
  // The inner result is the writer's answer.
  asio::awaitable<orn::Result<orn::Result<void>>> call(WriterCommand cmd, bool wait);

  // Marks the mailbox as being closed: a writer that cannot open a block stops retrying.
  void set_closing() { closing_ = true; }
  bool closing() const { return closing_; }

  // No more commands (every handle has gone): the writer drains the queue, then sees Closed.
  void close();

  // --- the writer ---

  // The next command; a Tick once `clock` reaches `tick_due` (served before queued commands, at
  // most once per tick, so neither side starves); Closed once closed and drained.
  asio::awaitable<WriterEvent> next(const MailboxClock& clock, MonoTime tick_due);

  // Waits until `deadline`, or until the queue is closed or closing. Takes no command.
  asio::awaitable<void> idle_until(const MailboxClock& clock, MonoTime deadline);

  bool closed_and_empty() const;

  // Refuses further commands and answers every queued one with `err`.
  void fail_all(const orn::Error& err);

  // The writer has gone: refuses further commands and drops what is queued ("channel closed").
  void close_receiver();

 private:
  std::shared_ptr<detail::ReplySlot> take_slot_locked();
  void give_back(std::shared_ptr<detail::ReplySlot> slot);
  void wake_writer_locked();
  std::vector<WriterCommand> drain_locked();

  mutable std::mutex mu_;
  std::vector<WriterCommand> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  detail::Parked writer_;
  orn::rt::detail::WaitQueue blocked_senders_;
  std::vector<std::shared_ptr<detail::ReplySlot>> pool_;
};

}  // namespace kst_mailbox
