#include "corvel/bus_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "orn-common/runtime/timer.h"

namespace corvel {
namespace {

using orn::rt::Clock;
using Duration = orn::rt::Duration;
// None: no limit.
using Deadline = std::optional<Clock::time_point>;

BusError timeout_error() { return BusError(BusErrorKind::Timeout); }

}  // namespace

namespace detail {

struct BufferedStream;

// A lock of the buffered stream. Writes take it once or twice per frame, so an uncontended take
// or release is one atomic operation. A take that has to wait parks the task in arrival order
// (it never spins on the worker thread), and a release hands the lock straight to the first
// waiter, so nobody overtakes a waiter.
//
// The lock of the write buffer also carries the flush that is due: the flush task takes the
// lock when it is free, and when a writer holds it, leaves the flush to that writer, which makes
// it as it lets go. A stream of writes therefore never waits for the flush task, nor it for them.
class WriteLock {
 public:
  // `due`: the stream whose due flushes this lock carries (none for a lock without them).
  explicit WriteLock(BufferedStream* due = nullptr) : due_(due) {}

  class Guard {
   public:
    Guard() = default;
    explicit Guard(WriteLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    WriteLock* lock_ = nullptr;
  };

  std::optional<Guard> try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    // A due flush may be marked on a free lock: whoever takes it next makes the flush.
    if ((s & (kHeld | kWaiters)) != 0 ||
        !state_.compare_exchange_strong(s, s | kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return std::nullopt;
    }
    return Guard(this);
  }

  // Waits in arrival order until `until`; none when it passed first. `owner` keeps the lock
  // alive while the task waits. A cancelled wait leaves the lock as it was.
  asio::awaitable<std::optional<Guard>> lock_until(std::shared_ptr<void> owner, Deadline until) {
    if (auto g = try_lock()) co_return g;
    const bool got =
        co_await orn::rt::detail::park_until(mu_, std::move(owner), waiters_, until, [this] {
          // With mu_ held: take the lock when it is free, else queue up marked as waiting.
          uint32_t s = state_.load(std::memory_order_relaxed);
          for (;;) {
            if ((s & kHeld) == 0) {
              if (state_.compare_exchange_weak(s, s | kHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                return true;
              }
            } else if ((s & kWaiters) != 0 ||
                       state_.compare_exchange_weak(s, s | kWaiters, std::memory_order_relaxed)) {
              return false;
            }
          }
        });
    if (!got) co_return std::nullopt;
    co_return Guard(this);  // handed over by unlock(), or taken at once
  }

  // For a due flush: the lock when it is free (the mark cleared: the caller makes the flush);
  // otherwise none, with the flush marked due for the holder.
  std::optional<Guard> take_or_hand_flush() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kHeld) == 0) {
        if (state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return Guard(this);
        }
      } else if ((s & kFlushDue) != 0 ||
                 state_.compare_exchange_weak(s, s | kFlushDue, std::memory_order_relaxed)) {
        return std::nullopt;
      }
    }
  }

 private:
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaiters = 2;
  static constexpr uint32_t kFlushDue = 4;

  // Inline: the usual release, with nothing marked, is a single exchange of the state.
  void unlock() {
    uint32_t s = kHeld;
    if (state_.compare_exchange_strong(s, 0, std::memory_order_release,
                                       std::memory_order_relaxed)) {
      return;
    }
    unlock_marked();
  }
  // A release with waiters or a due flush marked.
  [[gnu::noinline]] void unlock_marked() {
    for (;;) {
      uint32_t s = state_.load(std::memory_order_acquire);
      if ((s & kFlushDue) != 0) {
        // Still held: the flush that was handed to us goes first.
        state_.fetch_and(~kFlushDue, std::memory_order_relaxed);
        flush_due();
        continue;
      }
      if (s == kHeld) {
        if (state_.compare_exchange_weak(s, 0, std::memory_order_release,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      std::lock_guard g(mu_);
      // The lock stays held for the woken waiter, with a due flush if one comes; the waiting
      // mark goes with the last waiter.
      if (waiters_.wake_one()) {
        if (waiters_.empty()) state_.fetch_and(~kWaiters, std::memory_order_relaxed);
        return;
      }
      // Every waiter gave up: let go as usual.
      state_.fetch_and(~kWaiters, std::memory_order_relaxed);
    }
  }
  void flush_due();  // after BufferedStream

  BufferedStream* const due_;
  std::atomic<uint32_t> state_{0};
  std::mutex mu_;
  orn::rt::detail::WaitQueue waiters_;  // under mu_
};

// One write buffer: the bytes [begin, end) of `data` wait for the socket.
struct Buf {
  explicit Buf(size_t cap) : data(cap ? new uint8_t[cap] : nullptr) {}
  size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  std::span<const uint8_t> bytes() const { return {data.get() + begin, size()}; }

  std::unique_ptr<uint8_t[]> data;
  size_t begin = 0;
  size_t end = 0;
};

// The socket's sending side with its write buffer, shared by the writer and its two tasks.
//
// Two locks: `lock` guards the buffer that writes fill (`active`); `send_lock` guards the socket
// and `outgoing`, a buffer on its way to the socket. The stream carries the bytes of `outgoing`
// first, then those of `active`. Whoever writes to the socket holds `send_lock`, taken while
// holding `lock`, so bytes leave in the order they were taken. The flush task hands the buffered
// bytes over to `outgoing` and lets go of `lock` before it writes them, so writes go on filling
// the buffer while a flush is on its way.
struct BufferedStream : std::enable_shared_from_this<BufferedStream> {
  enum class Step {
    Done,
    WouldBlock,  // the socket takes nothing more for now
    Busy,        // the socket is being written by someone else: wait for `send_lock`
  };
  using Guard = WriteLock::Guard;

  BufferedStream(const asio::any_io_executor& ex, Socket s, size_t capacity, Duration ttl,
                 orn::rt::Channel<std::monostate>::Sender to_flush_task)
      : lock(this),
        buf_ttl(ttl),
        by_turn(ttl < kTimerGrain),
        io(static_cast<asio::io_context&>(orn::rt::detail::context_of(ex)).get_executor()),
        alarms(orn::rt::detail::alarms(ex)),
        flush_requests(std::move(to_flush_task)),
        fd(release(s)),
        cap(capacity),
        active(cap),
        outgoing(cap) {}

  // The last holder releases the socket: the sending direction is shut down, so the peer reads
  // the end of the stream once everything before it has arrived.
  ~BufferedStream() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  // The descriptor is written directly and kept out of the reactor: a descriptor registered
  // there wakes a worker at every edge of the connection (each time the peer reads, each time it
  // sends), although only a writer that found the socket full waits for it.
  static int release(Socket& s) {
    std::error_code ec;
    const int released = s.release(ec);
    return ec ? -1 : released;
  }

  std::optional<BusError> broken_error() {
    if (!broken.load()) return std::nullopt;
    std::lock_guard g(broken_mu);
    return error;
  }

  // Bytes taken and not yet on the socket.
  size_t buffered() const {
    return active_bytes.load(std::memory_order_relaxed) +
           outgoing_bytes.load(std::memory_order_relaxed);
  }
  // Each count is written under the lock of its buffer.
  void count_active() { active_bytes.store(active.size(), std::memory_order_relaxed); }
  void count_outgoing() { outgoing_bytes.store(outgoing.size(), std::memory_order_relaxed); }

  // ---- with `send_lock` held -----------------------------------------------------------------

  // One non-blocking socket write: the count written, or none when the socket would block.
  BusResult<std::optional<size_t>> write_now(std::span<const uint8_t> bytes) {
    for (;;) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return bus_fail(BusErrorKind::Io, "the socket accepted no bytes");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return bus_fail(BusError::from_io(std::error_code(errno, std::system_category())));
    }
  }

  // Writes `b` out until it is empty or the socket would block.
  BusResult<Step> send(Buf& b) {
    while (!b.empty()) {
      auto n = write_now(b.bytes());
      if (!n) return bus_fail(std::move(n.error()));
      if (!*n) return Step::WouldBlock;
      b.begin += **n;
      (&b == &active ? active_bytes : outgoing_bytes).store(b.size(), std::memory_order_relaxed);
    }
    b.begin = b.end = 0;
    if (&b == &active) emptied = true;
    return Step::Done;
  }

  // ---- with `lock` held ------------------------------------------------------------------------

  // Takes `send_lock` unless `sending` holds it already; false when someone else writes.
  bool may_send(std::optional<Guard>& sending) {
    if (!sending) sending = send_lock.try_lock();
    return sending.has_value();
  }

  // Writes everything buffered out, `outgoing` first.
  BusResult<Step> flush(std::optional<Guard>& sending) {
    if (!may_send(sending)) return Step::Busy;
    auto r = send(outgoing);
    if (!r || *r != Step::Done) return r;
    return send(active);
  }

  // Takes the bytes of `bytes` past `taken` into the buffer or, for blocks of a buffer's size or
  // more, straight into the socket; an overflowing buffer is written out first.
  BusResult<Step> take(std::span<const uint8_t> bytes, size_t& taken,
                       std::optional<Guard>& sending) {
    while (taken < bytes.size()) {
      const auto rest = bytes.subspan(taken);
      if (!active.empty() && active.size() + rest.size() > cap) {
        auto r = flush(sending);
        if (!r || *r != Step::Done) return r;
      }
      if (rest.size() >= cap) {
        // What is buffered goes first.
        auto r = flush(sending);
        if (!r || *r != Step::Done) return r;
        auto n = write_now(rest);
        if (!n) return bus_fail(std::move(n.error()));
        if (!*n) return Step::WouldBlock;
        taken += **n;
        continue;
      }
      if (cap - active.end < rest.size()) {
        std::memmove(active.data.get(), active.data.get() + active.begin, active.size());
        active.end -= active.begin;
        active.begin = 0;
      }
      std::memcpy(active.data.get() + active.end, rest.data(), rest.size());
      active.end += rest.size();
      taken = bytes.size();
      count_active();
    }
    return Step::Done;
  }

  // One write's work that needs no waiting: take the bytes, then flush when asked to.
  BusResult<Step> step(std::span<const uint8_t> bytes, size_t& taken, FlushMode mode,
                       std::optional<Guard>& sending) {
    if (auto e = broken_error()) return bus_fail(std::move(*e));
    auto r = take(bytes, taken, sending);
    if (!r || *r != Step::Done || mode != FlushMode::Immediate) return r;
    r = flush(sending);
    // Everything is out: a flush planned before has nothing left to do.
    if (r && *r == Step::Done && planned.load(std::memory_order_relaxed)) end_plan();
    return r;
  }

  // ---- waiting ---------------------------------------------------------------------------------

  // Waits until the socket takes bytes again, through a second descriptor of it that is in the
  // reactor only while the wait lasts.
  asio::awaitable<BusResult<void>> wait_writable_until(Deadline until) {
    if (until && *until <= Clock::now()) co_return bus_fail(timeout_error());
    const int waiting = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (waiting < 0) {
      co_return bus_fail(BusError::from_io(std::error_code(errno, std::system_category())));
    }
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, waiting);
    auto limit = co_await orn::rt::TimeLimit::until(until);
    auto [ec] =
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_write, limit.token());
    ec = limit.outcome(ec);  // a cancelled task unwinds from here
    if (ec == asio::error::timed_out) co_return bus_fail(timeout_error());
    if (ec) co_return bus_fail(BusError::from_io(ec));
    co_return BusResult<void>();
  }

  // One write, `lock` held: waits for the socket and for other writers of it until `until`.
  asio::awaitable<BusResult<void>> write_until(std::span<const uint8_t> bytes, size_t& taken,
                                               FlushMode mode, Deadline until) {
    std::optional<Guard> sending;
    for (;;) {
      auto r = step(bytes, taken, mode, sending);
      if (!r) co_return bus_fail(std::move(r.error()));
      if (*r == Step::Done) co_return BusResult<void>();
      if (*r == Step::Busy) {
        sending = co_await send_lock.lock_until(shared_from_this(), until);
        if (!sending) co_return bus_fail(timeout_error());
      } else if (auto w = co_await wait_writable_until(until); !w) {
        co_return w;
      }
    }
  }

  // Writes `b` out with `send_lock` held, waiting for the socket until `until`.
  asio::awaitable<BusResult<void>> send_until(Buf& b, Deadline until) {
    for (;;) {
      auto r = send(b);
      if (!r) co_return bus_fail(std::move(r.error()));
      if (*r == Step::Done) co_return BusResult<void>();
      if (auto w = co_await wait_writable_until(until); !w) co_return w;
    }
  }

  // Writes out what is buffered when `held` (a guard of `lock`) was taken, releasing `lock` as
  // soon as the bytes are handed over to `outgoing`. Fails when not all of them left: Timeout when
  // the time limit passed (waiting for a lock or for the socket), else the stream's error, which
  // the next write meets again.
  asio::awaitable<BusResult<void>> flush_out(Guard held, Deadline until) {
    for (;;) {
      if (auto e = broken_error()) co_return bus_fail(std::move(*e));
      auto sending = co_await send_lock.lock_until(shared_from_this(), until);
      if (!sending) co_return bus_fail(timeout_error());
      if (active.empty() && outgoing.empty()) co_return BusResult<void>();
      // `outgoing` holds bytes only when a write of it was abandoned; they go first.
      const bool handed_over = outgoing.empty();
      if (handed_over) {
        std::swap(active, outgoing);
        emptied = true;
        count_active();
        count_outgoing();
      }
      held.release();
      if (auto sent = co_await send_until(outgoing, until); !sent) co_return sent;
      if (handed_over) co_return BusResult<void>();
      sending->release();
      auto again = co_await lock.lock_until(shared_from_this(), until);
      if (!again) co_return bus_fail(timeout_error());
      held = std::move(*again);
    }
  }

  // ---- planned flushes ------------------------------------------------------------------------
  //
  // Bytes that a deferred write leaves in the buffer leave by a planned flush, unless a write
  // takes them along first (an immediate write, an overflowing one). One flush is planned at a
  // time, for every byte written while it waits. It runs without waiting when it can: on whichever
  // thread it comes due, it writes what the socket takes at once, and hands only the rest (the
  // socket is full, or another flush is on its way) to the flush task, which waits for the socket.
  // An idle writer has nothing planned: no timer, no task awake.

  // With `lock` held, after a deferred write: plans the flush of what it left in the buffer,
  // unless one is planned already (it takes these bytes along). A buf_ttl shorter than a timer can
  // keep (kTimerGrain) is not waited out with a timer: the flush runs on this thread as soon as
  // the writing task lets go of it, taking along everything the task wrote in the meantime; no
  // timer is armed and no other thread woken. A longer buf_ttl sets the stream's alarm buf_ttl
  // from now, once per plan.
  void plan_flush(bool message = false) {
    if (buffered() == 0) return;
    if (planned.load(std::memory_order_relaxed)) {
      if (by_turn && message) flush_if_aged();
      return;
    }
    planned.store(true, std::memory_order_relaxed);
    if (by_turn) {
      // Publications never look at the age: only a message reads the clock here.
      if (message) oldest = Clock::now();
      emptied = !message;
      messages_planned = 0;
      asio::defer(io, [s = shared_from_this()] { s->run_plan(); });
    } else {
      alarms.set(alarm, Clock::now() + buf_ttl);
    }
  }

  // With `lock` held, a message appended while a flush planned by turn still waits. The thread may
  // stay busy with other tasks' work for long before that flush runs: a burst of replies resumes
  // one waiting caller after another, each sending its next call (or a burst of requests, each
  // answered), and the peer waiting for the first of them should not wait for the whole burst.
  // So once the oldest byte waiting has waited buf_ttl, what the socket takes at once leaves now;
  // the planned flush still runs and takes the rest. Only every kAgeCheck-th message looks at the
  // clock (a look costs as much as a buffered write), so after the buffer was emptied the age is
  // taken a few messages late. Publications are left to the planned flush: they stream, nobody
  // waits for each one, and one task publishing many in a row fills the buffer soon enough.
  void flush_if_aged() {
    if (++messages_planned % kAgeCheck != 0) return;
    const auto now = Clock::now();
    if (emptied) {
      emptied = false;
      oldest = now;
      return;
    }
    if (now - oldest < buf_ttl) return;
    std::optional<Guard> sending;
    // What is not written now stays for the planned flush; an error is met by the next write.
    // A socket that takes no more (or a flush on its way) is not tried again before the buffer
    // has been emptied.
    auto r = flush(sending);
    if (!r || *r != Step::Done) oldest = Clock::time_point::max();
  }

  // The planned flush, come due: on any thread, no lock held.
  void run_plan() {
    auto guard = lock.take_or_hand_flush();
    if (!guard) return;  // a writer holds the lock and makes the flush as it lets go
    flush_due();
  }

  // With `lock` held: the planned flush. What the socket does not take at once goes to the flush
  // task; an error is left for the next write, which meets it again.
  void flush_due() {
    if (broken_error()) {
      end_plan();
      return;
    }
    std::optional<Guard> sending;
    auto r = flush(sending);
    if (!r || *r == Step::Done) {
      end_plan();
      return;
    }
    std::monostate request;
    (void)flush_requests.try_send(std::move(request));
  }

  // With `lock` held, nothing left to flush (or nothing more to try): later deferred writes plan
  // anew. The alarm is taken back, so that an idle writer keeps no timer armed.
  void end_plan() {
    planned.store(false, std::memory_order_relaxed);
    if (!by_turn) alarms.cancel(*alarm);
  }

  // Runs the planned flush when its time comes.
  class FlushAlarm final : public orn::rt::detail::Alarm {
   public:
    explicit FlushAlarm(std::weak_ptr<BufferedStream> s) : stream_(std::move(s)) {}

   private:
    void fire() override {
      if (auto s = stream_.lock()) s->run_plan();
    }
    std::weak_ptr<BufferedStream> stream_;
  };

  // Waits shorter than this are not kept with a timer: arming one and waking a thread when it
  // comes due takes longer than the wait itself (tens of microseconds, more on a loaded machine),
  // so the bytes would leave well after buf_ttl, not about then.
  static constexpr Duration kTimerGrain = std::chrono::microseconds(50);
  static constexpr unsigned kAgeCheck = 8;

  WriteLock lock;
  const Duration buf_ttl;
  const bool by_turn;
  const asio::io_context::executor_type io;  // where a flush planned by turn runs
  orn::rt::detail::AlarmService& alarms;
  std::shared_ptr<FlushAlarm> alarm;  // set once, right after the stream is made
  // Set under `lock` by the writer that plans a flush; cleared under it once the flush has taken
  // every byte, or the stream has failed.
  std::atomic<bool> planned{false};
  // Under `lock`, for a flush planned by turn: the messages appended since the plan, when the
  // oldest byte waiting was written (as far as the clock was looked at; the end of time while the
  // socket takes no more), and whether the buffer has been emptied since.
  unsigned messages_planned = 0;
  Clock::time_point oldest;
  bool emptied = false;
  const orn::rt::Channel<std::monostate>::Sender flush_requests;
  WriteLock send_lock;
  const int fd;  // the socket's sending side, owned
  const size_t cap;
  Buf active;    // under `lock`
  Buf outgoing;  // under `send_lock`

  // Bytes taken and not yet on the socket.
  std::atomic<size_t> active_bytes{0};
  std::atomic<size_t> outgoing_bytes{0};
  std::atomic<bool> broken{false};
  std::mutex broken_mu;
  std::optional<BusError> error;

  // For tests, set before the first write.
  std::function<void(BusWriter::FlushTaskPoint)> flush_task_hook;
  void reached(BusWriter::FlushTaskPoint point) {
    if (flush_task_hook) flush_task_hook(point);
  }
};

void WriteLock::flush_due() {
  if (due_ != nullptr) due_->flush_due();
}

}  // namespace detail

namespace {

using detail::BufferedStream;

// Makes the planned flushes that have to wait: for the socket to take bytes again, or for a flush
// on its way to finish. Sleeps on its channel otherwise.
//
// A plan ends only under the buffer's lock: a writer that found the flush planned left its bytes
// to it, so they have to go with it. When a wait runs out of time (for the lock a writer holds,
// or for a socket the peer does not read), the task takes the lock if it is free and goes on;
// when a writer holds it, the flush is handed to that writer, which makes it as it lets go (and
// hands what the socket does not take back to this task). A stream that failed ends the plan:
// the next write meets the error. Each wait lasts at least kMinFlushTaskWait: with a timeout of
// zero every wait would run out at once, and the task would go round and round on its thread for
// as long as the peer reads nothing.
constexpr Duration kMinFlushTaskWait = std::chrono::milliseconds(10);

asio::awaitable<void> run_flush_task(std::shared_ptr<BufferedStream> s,
                                     orn::rt::Channel<std::monostate>::Receiver requests,
                                     Duration timeout) {
  const Duration wait = std::max(timeout, kMinFlushTaskWait);
  while (co_await requests.recv()) {
    s->reached(BusWriter::FlushTaskPoint::LockWait);
    auto guard = co_await s->lock.lock_until(s, Clock::now() + wait);
    for (;;) {
      if (!guard) {
        s->reached(BusWriter::FlushTaskPoint::TimedOut);
        guard = s->lock.take_or_hand_flush();
        if (!guard) break;  // the holder makes the flush
      }
      if (s->broken_error()) co_return;  // nothing is written any more
      if (s->buffered() == 0) {
        s->end_plan();
        break;
      }
      if (auto flushed = co_await s->flush_out(std::move(*guard), Clock::now() + wait); !flushed) {
        guard.reset();
        if (flushed.error().kind == BusErrorKind::Timeout) continue;
        // A holder the flush is handed to meets the error and ends the plan itself.
        if ((guard = s->lock.take_or_hand_flush())) s->end_plan();
        break;
      }
      // Bytes written while this flush was on its way go on the next pass. When a writer holds
      // the lock, the task queues up for it only after going round the executor once: queued at
      // once behind a writer that keeps writing, it held up the writer's next frame (a waiter
      // keeps writes from the buffer's quick way), and the two took turns at the lock, each pass
      // taking a frame or less to the socket.
      guard = s->lock.try_lock();
      if (!guard) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        s->reached(BusWriter::FlushTaskPoint::LockWait);
        guard = co_await s->lock.lock_until(s, Clock::now() + wait);
      }
    }
  }
}

asio::awaitable<void> run_final_flush(std::shared_ptr<BufferedStream> s,
                                      orn::rt::OneShot<std::monostate>::Receiver trigger,
                                      Duration timeout) {
  co_await trigger.recv();
  auto guard = co_await s->lock.lock_until(s, std::nullopt);
  (void)co_await s->flush_out(std::move(*guard), Clock::now() + timeout);
}

}  // namespace

BusWriter::BusWriter(const asio::any_io_executor& ex, Socket socket, size_t buf_size,
                     Duration buf_ttl, Duration timeout) {
  auto [tx, rx] = orn::rt::Channel<std::monostate>::open(1);
  stream_ =
      std::make_shared<BufferedStream>(ex, std::move(socket), buf_size, buf_ttl, std::move(tx));
  stream_->alarm = std::make_shared<BufferedStream::FlushAlarm>(stream_);
  auto [trigger, fired] = orn::rt::OneShot<std::monostate>::open();
  final_trigger_.emplace(std::move(trigger));
  flush_task_ = orn::rt::spawn(ex, run_flush_task(stream_, std::move(rx), timeout));
  orn::rt::spawn(ex, run_final_flush(stream_, std::move(fired), timeout));
}

BusWriter::~BusWriter() {
  flush_task_.abort();
  if (final_trigger_) final_trigger_->send(std::monostate{});
}

void BusWriter::request_flush() { stream_->plan_flush(); }

asio::awaitable<BusResult<void>> BusWriter::write(std::span<const uint8_t> bytes, FlushMode mode,
                                                  size_t* taken) {
  size_t own = 0;
  size_t& count = taken ? *taken : own;
  auto s = stream_;
  auto guard = co_await s->lock.lock_until(s, std::nullopt);
  auto r = co_await s->write_until(bytes, count, mode, std::nullopt);
  if (r && mode == FlushMode::Deferred) request_flush();
  co_return r;
}

asio::awaitable<BusResult<void>> BusWriter::write_within(std::span<const uint8_t> bytes,
                                                         FlushMode mode, size_t& taken,
                                                         Duration limit) {
  const auto until = Clock::now() + limit;
  auto s = stream_;
  auto guard = co_await s->lock.lock_until(s, until);
  if (!guard) co_return bus_fail(timeout_error());
  auto r = co_await s->write_until(bytes, taken, mode, until);
  if (r && mode == FlushMode::Deferred) request_flush();
  co_return r;
}

BusResult<BusWriter::Attempt> BusWriter::try_write_frame(std::span<const uint8_t> first,
                                                         std::span<const uint8_t> second,
                                                         FlushMode mode, size_t& first_taken,
                                                         size_t& second_taken) {
  BufferedStream& s = *stream_;
  auto guard = s.lock.try_lock();
  if (!guard) return Attempt::Busy;
  std::optional<BufferedStream::Guard> sending;
  auto r = s.step(first, first_taken, FlushMode::NoFlush, sending);
  if (r && *r == BufferedStream::Step::Done) r = s.step(second, second_taken, mode, sending);
  if (!r) return bus_fail(std::move(r.error()));
  switch (*r) {
    case BufferedStream::Step::Done:
      break;
    case BufferedStream::Step::WouldBlock:
      return Attempt::WouldBlock;
    case BufferedStream::Step::Busy:
      return Attempt::Busy;
  }
  if (mode == FlushMode::Deferred) request_flush();
  return Attempt::Done;
}

bool BusWriter::try_append(const FrameHead& head, std::span<const uint8_t> data) {
  BufferedStream& s = *stream_;
  const size_t head_size = head.size();
  const size_t total = head_size + data.size();
  auto guard = s.lock.try_lock();
  if (!guard) return false;
  detail::Buf& b = s.active;
  if (s.broken.load(std::memory_order_relaxed) || total > s.cap - b.end) return false;
  uint8_t* p = b.data.get() + b.end;
  head.write(p);
  if (!data.empty()) std::memcpy(p + head_size, data.data(), data.size());
  b.end += total;
  s.count_active();
  s.plan_flush(is_op(head.op, FrameOp::Message));
  return true;
}

void BusWriter::break_stream(BusError error) {
  BufferedStream& s = *stream_;
  {
    std::lock_guard g(s.broken_mu);
    if (!s.error) s.error = std::move(error);
  }
  s.broken.store(true);
  ::shutdown(s.fd, SHUT_RDWR);
}

size_t BusWriter::buffered() const { return stream_->buffered(); }

void BusWriter::set_flush_task_hook(std::function<void(FlushTaskPoint)> hook) {
  stream_->flush_task_hook = std::move(hook);
}

}  // namespace corvel
