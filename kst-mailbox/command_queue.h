// The command channel of one mailbox writer: a bounded queue from any number of tasks to the one
// writer task, every command answered through a one-shot reply, and beside it the intake: records
// nobody waits for (the collector's state events), already framed, gathered in one buffer that
// the writer takes whole.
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
// one stretch resume their requesters together on its thread (WakeBatch). Intake records cost a
// copy into the intake buffer (none when it is empty: the buffers change hands) and one lock per
// batch; the writer is woken once a buffer's worth waits, the rest goes with its next tick.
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

// The writer's end of one reply. Answer once; dropping it unanswered gives the requester
// "channel closed".
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& o) noexcept = default;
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
  enum class Type {
    Command,
    Records,  // intake records, handed over in the buffer given to try_next
    Tick,
    Closed,
  };
  Type type = Type::Closed;
  WriterCommand command;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
  struct Private {};

 public:
  CommandQueue(Private, std::size_t capacity, std::size_t intake_limit, std::size_t write_out_at);
  // `capacity` commands (0 is taken as 1); up to `intake_limit` bytes of intake records, the writer
  // woken for them once they reach `write_out_at` bytes (at least 1).
  static std::shared_ptr<CommandQueue> open(std::size_t capacity, std::size_t intake_limit,
                                            std::size_t write_out_at);

  // --- requesters (any task) ---

  // Queues `cmd` and waits for the writer's answer, which is the result. When `skip` is set it
  // succeeds at once and sends nothing. The channel's own errors: ResourceBusy "the writer is
  // busy" (the queue was full and `wait` false), CoreError "sending into a closed channel",
  // CoreError "channel closed" (the writer let the command go unanswered); the writer never
  // answers with those.
  asio::awaitable<orn::Result<void>> call(WriterCommand cmd, bool wait, bool skip = false);

  // The intake. Moves the whole frames at the front of `frames` into it, as many as fit under its
  // limit, without waiting; `frames` keeps the ones refused (none when all went in), and may have
  // exchanged its storage for the intake's. False, with nothing taken, once the writer has gone.
  bool add_records(Bytes& frames);
  // Waits until the writer has taken what the intake holds (or has gone), at most until
  // `deadline`: true once it has, false when the deadline passed first.
  asio::awaitable<bool> wait_intake_taken(orn::rt::Clock::time_point deadline);

  // --- the writer and its ticker ---

  // A tick for the writer (ticks that come while one is pending merge into it).
  void tick();

  // The next event without waiting: a pending tick first; then, when `records` is given, the
  // intake's records swapped into it (an empty buffer) if a command waits behind them, if they
  // reach the write-out size or once the queue is closed; then queued commands in order; then
  // Closed once the queue is closed and drained; nothing when there is nothing yet. Without
  // `records` the intake is left alone (the writer has no block to write it to).
  std::optional<WriterEvent> try_next(Bytes* records);

  // Swaps whatever the intake holds into `records` (an empty buffer); false when it holds nothing.
  bool take_records(Bytes& records);
  // The same while the writer is at work, on whatever thread: only when no tick, command or close
  // waits for it and the intake holds from `at_least` to `at_most` bytes.
  bool take_records_if_idle(Bytes& records, std::size_t at_least, std::size_t at_most);

  // Waits until try_next() has something, intake records counting when `records` is set. While it
  // waits, requesters write through `quick` (which must stay valid until the wait ends) where it
  // takes their records.
  asio::awaitable<void> wait_next(QuickWrite* quick, bool records);

  // No more commands (every handle has gone): the writer drains the queue, then sees Closed.
  void close();

  // Refuses further commands and records, answers every queued command with `err` and drops the
  // intake.
  void fail_all(const orn::Error& err);

  // The writer stops: refuses further commands and records, drops what is queued ("channel
  // closed") and swaps what the intake still holds into `records` when given (else drops it).
  void close_receiver(Bytes* records = nullptr);

 private:
  // Waits for room when `wait` (else refuses), then queues `cmd` with its reply going to a slot of
  // the pool, given back in `slot`.
  asio::awaitable<orn::Result<void>> enqueue(WriterCommand& cmd, bool wait,
                                             std::shared_ptr<detail::ReplySlot>& slot);
  // Writes `cmd` through the idle writer's QuickWrite when nothing is queued; false otherwise.
  bool try_quick_write(const WriterCommand& cmd);
  std::shared_ptr<detail::ReplySlot> take_slot_locked();
  void give_back(std::shared_ptr<detail::ReplySlot> slot);
  std::vector<WriterCommand> drain_locked();
  bool records_due_locked() const { return intake_.size() >= write_out_at_ || intake_wanted_; }
  void intake_taken_locked() {
    intake_wanted_ = false;
    intake_waiters_.wake_all();
  }

  mutable std::mutex mu_;
  std::vector<WriterCommand> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool tick_ = false;
  Bytes intake_;
  const std::size_t intake_limit_;
  const std::size_t write_out_at_;
  detail::Parked writer_;
  QuickWrite* quick_ = nullptr;        // of the writer's last park; used only while it is parked
  bool writer_takes_records_ = false;  // of the writer's last park
  orn::rt::detail::WaitQueue blocked_senders_;
  orn::rt::detail::WaitQueue intake_waiters_;  // for the intake to be taken
  bool intake_wanted_ = false;                 // someone waits for that: the writer takes it now
  std::vector<std::shared_ptr<detail::ReplySlot>> pool_;
};

}  // namespace kst_mailbox
