// The command channel of one mailbox writer: a bounded queue from any number of tasks to the one
// writer task, every command answered through a one-shot reply.
//
// Built for the per-record path, which must not allocate: the queue is a fixed ring of
// `capacity` commands, reply slots come from a pool, and a task that waits (the writer for a
// command, a requester for its answer) is parked by its completion handler in a slot of the
// owner, with no node of its own. What remains per record is Asio's posting of the wake-up, whose
// operations Asio recycles per thread. Only a sender that waits for room in a full queue parks
// through the runtime's wait queue, which allocates.
//
// Most records change no thread at all: while the writer waits idle, a record that fits its
// buffer is appended by the requester itself (QuickWrite), and the answers the writer gives in
// one stretch resume their requesters together on its thread (WakeBatch).
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kst-mailbox/clock.h"
#include "orn-common/error.h"
#include "orn-common/runtime/wait_queue.h"

namespace kst_mailbox {

using Bytes = std::vector<std::uint8_t>;

namespace detail {

using WaitHandler =
    asio::async_result<asio::use_awaitable_t<>, void(std::error_code)>::handler_type;

class ParkedRegistry;

// A slot for one parked task, guarded by its owner's mutex.
struct Parked {
  std::optional<WaitHandler> handler;
  std::uint64_t generation = 0;  // bumped at every park: a late cancellation of an earlier one
                                 // is ignored
  std::mutex* mu = nullptr;      // the owner's lock, for the registry
  ParkedRegistry* registry = nullptr;  // of the parked task's execution context, while parked
  Parked* prev = nullptr;
  Parked* next = nullptr;
};

// Releases the tasks still parked when their execution context shuts down. A parked writer keeps
// its own queue alive, and so on: without this the cycle would never be freed.
class ParkedRegistry : public asio::execution_context::service {
 public:
  using key_type = ParkedRegistry;
  static asio::execution_context::id id;

  explicit ParkedRegistry(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override;

  void add(Parked* p);
  void remove(Parked* p);

 private:
  std::mutex mu_;
  Parked* head_ = nullptr;
};

// Requesters answered while the writer serves commands without suspending. Released before the
// writer suspends, as one handler queued on the writer's thread that resumes them there in turn:
// a burst of answers stays on the thread that gave it, instead of waking every idle worker for a
// share of requesters that would only contend for the same queue.
class WakeBatch {
 public:
  // `ex`: the writer's executor; the batch goes to its execution context's queue.
  explicit WakeBatch(const asio::any_io_executor& ex);
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { release(); }

  void add(WaitHandler h) { handlers_.push_back(std::move(h)); }
  void release();

 private:
  asio::any_io_executor ex_;
  std::vector<WaitHandler> handlers_;
};

// With the owner's lock held: takes the task parked in `p`, if any, and completes it with `ec`
// on its own executor, or with success through `batch` when one is given.
void wake_locked(Parked& p, std::error_code ec = {}, WakeBatch* batch = nullptr);

void park_locked(Parked& p, std::mutex& mu, WaitHandler h, const std::shared_ptr<void>& keep);

// Suspends the calling coroutine until `ready()` holds; `ready` is evaluated with `mu` held. The
// task is parked in `p` until wake_locked(p). `keep` keeps the owner alive for a cancellation.
// A cancelled wait throws std::system_error(operation_aborted).
template <class Ready>
auto park(std::mutex& mu, Parked& p, std::shared_ptr<void> keep, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&mu, &p, keep = std::move(keep), ready = std::move(ready)](WaitHandler h) mutable {
        std::unique_lock lock(mu);
        if (ready()) {
          lock.unlock();
          orn::rt::detail::post_success(std::move(h));
          return;
        }
        park_locked(p, mu, std::move(h), keep);
      },
      asio::use_awaitable);
}

struct ReplySlot {
  std::mutex mu;
  std::optional<orn::Result<void>> value;
  bool done = false;       // answered, or let go unanswered
  bool abandoned = false;  // the requester stopped waiting
  Parked waiter;
};

}  // namespace detail

// Where the answer of a command that nobody awaits goes: called with the error when the writer
// refuses or fails the command, or with "channel closed" when it lets the command go unanswered;
// a success calls nothing.
using FailureLog = void (*)(const orn::Error&);

// The writer's end of one reply. Answer once; dropping it unanswered gives the requester
// "channel closed".
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  // For a command nobody awaits: a failure goes to `log`.
  explicit ReplySender(FailureLog log) : log_(log) {}
  ReplySender(ReplySender&& o) noexcept
      : slot_(std::move(o.slot_)), log_(std::exchange(o.log_, nullptr)) {}
  ReplySender& operator=(ReplySender&& o) noexcept;
  ~ReplySender();

  // An answer nobody waits for any more is dropped. With `batch`, the requester resumes when the
  // batch is released.
  void answer(orn::Result<void> r, detail::WakeBatch* batch = nullptr) {
    finish(std::move(r), batch);
  }

 private:
  void finish(std::optional<orn::Result<void>> r, detail::WakeBatch* batch = nullptr);
  std::shared_ptr<detail::ReplySlot> slot_;
  FailureLog log_ = nullptr;
};

enum class CommandType : std::uint8_t { Write, Rotate, Close };

struct WriterCommand {
  CommandType type = CommandType::Write;
  std::uint8_t kind = 0;
  bool no_flush = false;
  std::shared_ptr<const Bytes> payload;  // Write only; shared with every mailbox it goes to
  ReplySender reply;
};

// The writer's handling of a record that needs its buffer only, lent to requesters while the writer
// waits idle for commands: such a record is then appended by the requester itself, on its own
// thread and under the queue's lock, instead of changing threads to the writer and back. The
// writer does not run meanwhile (it is parked, and only a wake-up under that lock resumes it), and
// nothing is queued before the record, so the order and the bytes are those of the writer's own
// path.
class QuickWrite {
 public:
  // Appends the Write command `cmd` and gives true when that succeeds without a file operation;
  // gives false and does nothing otherwise (the command then goes to the writer). Called with the
  // queue's lock held.
  virtual bool try_write(const WriterCommand& cmd) = 0;

 protected:
  ~QuickWrite() = default;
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

  // Queues `cmd` and waits for the writer's answer, which is the result. When `skip` is set it
  // succeeds at once and sends nothing. The channel's own errors: ResourceBusy "the writer is
  // busy" (the queue was full and `wait` false), CoreError "sending into a closed channel",
  // CoreError "channel closed" (the writer let the command go unanswered); the writer never
  // answers with those.
  asio::awaitable<orn::Result<void>> call(WriterCommand cmd, bool wait, bool skip = false);

  // Queues `cmd` and returns once it is queued: its answer goes to `log` (a failure only). A full
  // channel is waited for up to ROOM_WAIT; a writer that takes nothing for that long is busy:
  // ResourceBusy "the writer is busy", and so is every later send that finds the channel full,
  // at once, until one finds room again. Error also: CoreError "sending into a closed channel".
  asio::awaitable<orn::Result<void>> send(WriterCommand cmd, FailureLog log);
  // Longer than a writer's wait for its next block's name (at most a second), so a writer that
  // rotates under a steady stream holds the intake back rather than losing records.
  static constexpr std::chrono::seconds ROOM_WAIT{3};

  // Marks the mailbox as being closed: a writer that cannot open a block stops retrying.
  void set_closing();
  bool closing() const;

  // No more commands (every handle has gone): the writer drains the queue, then sees Closed.
  void close();

  // --- the writer and its ticker ---

  // A tick for the writer (ticks that come while one is pending merge into it).
  void tick();

  // The next event without waiting: a pending tick first, then queued commands in order, then
  // Closed once the queue is closed and drained; nothing when there is nothing yet.
  std::optional<WriterEvent> try_next();

  // Waits until try_next() has something. While it waits, requesters write through `quick`
  // (which must stay valid until the wait ends) where it takes their records.
  asio::awaitable<void> wait_next(QuickWrite* quick = nullptr);

  // Waits until `clock` reaches `deadline` (looking at it on every tick), or until the queue is
  // closed or being closed. Takes no command.
  asio::awaitable<void> idle_until(const MailboxClock& clock, MonoTime deadline);

  bool closed_and_empty() const;

  // Refuses further commands and answers every queued one with `err`.
  void fail_all(const orn::Error& err);

  // The writer has gone: refuses further commands and drops what is queued ("channel closed").
  void close_receiver();

 private:
  enum class Room { Refuse, Wait, WaitAWhile };
  // Waits for room as `room` says, then queues `cmd`: its reply goes to a slot of the pool given
  // back in `slot`, or, without `slot`, its failure to `log`.
  asio::awaitable<orn::Result<void>> enqueue(WriterCommand& cmd, Room room,
                                             std::shared_ptr<detail::ReplySlot>* slot,
                                             FailureLog log);
  // Writes `cmd` through the idle writer's QuickWrite when nothing is queued; false otherwise.
  bool try_quick_write(const WriterCommand& cmd);
  std::shared_ptr<detail::ReplySlot> take_slot_locked();
  void give_back(std::shared_ptr<detail::ReplySlot> slot);
  std::vector<WriterCommand> drain_locked();

  mutable std::mutex mu_;
  std::vector<WriterCommand> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool closing_ = false;
  bool overflowing_ = false;  // a send gave up waiting for room; cleared by the next that finds it
  bool tick_ = false;
  detail::Parked writer_;
  QuickWrite* quick_ = nullptr;  // of the writer's last park; used only while it is parked
  orn::rt::detail::WaitQueue blocked_senders_;
  std::vector<std::shared_ptr<detail::ReplySlot>> pool_;
};

}  // namespace kst_mailbox
