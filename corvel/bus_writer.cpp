#include "corvel/bus_writer.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "orn-common/runtime/timer.h"

namespace corvel {
namespace {

using orn::rt::Clock;
using Duration = orn::rt::Duration;
// None: no limit.
using Deadline = std::optional<Clock::time_point>;

// Completion token giving an operation's error code as a value instead of an exception.
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
// How long a waiter for a write lock spins before it sleeps.
constexpr Duration kSpin = std::chrono::microseconds(50);
// How long a sleeping waiter goes without looking at the lock again.
constexpr Duration kNap = std::chrono::milliseconds(1);
BusError timeout_error() { return BusError(BusErrorKind::Timeout); }

}  // namespace

namespace detail {

// A lock of the buffered stream. Writes take it once or twice per frame, so an uncontended take
// or release is one atomic operation. While anyone waits, takes without waiting are refused, so
// nobody overtakes a waiter.
class WriteLock {
 public:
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

  WriteLock() {
    auto [tx, rx] = orn::rt::Channel<std::monostate>::open(1);
    wake_tx_ = std::move(tx);
    wake_rx_ = std::move(rx);
  }

  std::optional<Guard> try_lock() {
    if (waiting_.load(std::memory_order_relaxed) != 0) return std::nullopt;
    bool expected = false;
    if (!held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return std::nullopt;
    }
    return Guard(this);
  }

  // Waits until `until`; none when it passed first. A cancelled wait leaves the lock as it was.
  // Whoever waits has the lock before any new take: a writer holds it at most a few microseconds
  // unless it waits for the socket, and at most two parties (the operation in progress and a
  // flush task) ever want it at once, so the one waiting is always the next in arrival order.
  asio::awaitable<std::optional<Guard>> lock_until(Deadline until) {
    if (auto g = try_lock()) co_return g;
    struct Waiting {
      explicit Waiting(std::atomic<int>& n) : count(n) { ++count; }
      ~Waiting() { --count; }
      std::atomic<int>& count;
    } waiting(waiting_);
    // A holder keeps the lock for one non-blocking socket write, a few microseconds, unless it
    // waits for the socket: spin that long in place before sleeping.
    const auto spin_until = Clock::now() + kSpin;
    for (;;) {
      bool expected = false;
      if (held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        co_return Guard(this);
      }
      const auto now = Clock::now();
      if (until && now >= *until) co_return std::nullopt;
      if (now < spin_until) {
        std::this_thread::yield();
        continue;
      }
      // The release wakes a sleeper; a wake-up missed while this waiter was counting itself is
      // made up by looking again after a while.
      Duration nap = kNap;
      if (until) nap = std::min(nap, *until - now);
      co_await orn::rt::first_of(wake_rx_.recv(), orn::rt::sleep(nap));
    }
  }

 private:
  void unlock() {
    held_.store(false, std::memory_order_release);
    if (waiting_.load(std::memory_order_relaxed) != 0) {
      std::monostate m;
      wake_tx_.try_send(std::move(m));
    }
  }

  std::atomic<bool> held_{false};
  std::atomic<int> waiting_{0};
  orn::rt::Channel<std::monostate>::Sender wake_tx_;
  orn::rt::Channel<std::monostate>::Receiver wake_rx_;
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
struct BufferedStream {
  enum class Step {
    Done,
    WouldBlock,  // the socket takes nothing more for now
    Busy,        // the socket is being written by someone else: wait for `send_lock`
  };
  using Guard = WriteLock::Guard;

  BufferedStream(Socket s, size_t capacity)
      : socket(std::move(s)),
        fd(socket.native_handle()),
        cap(capacity),
        active(cap),
        outgoing(cap) {
    std::error_code ec;
    socket.non_blocking(true, ec);
  }

  // The last holder releases the socket: the sending direction is shut down, so the peer reads
  // the end of the stream once everything before it has arrived.
  ~BufferedStream() {
    std::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    socket.close(ec);
  }

  std::optional<BusError> broken_error() {
    if (!broken.load()) return std::nullopt;
    std::lock_guard g(broken_mu);
    return error;
  }

  // Each count is written under the lock of its buffer.
  void count_active() { active_bytes.store(active.size(), std::memory_order_relaxed); }
  void count_outgoing() { outgoing_bytes.store(outgoing.size(), std::memory_order_relaxed); }

  // ---- with `send_lock` held -----------------------------------------------------------------

  // One non-blocking socket write: the count written, or none when the socket would block.
  BusResult<std::optional<size_t>> write_now(std::span<const uint8_t> bytes) {
    std::error_code ec;
    const size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec) return bus_fail(BusError::from_io(ec));
    if (n == 0) return bus_fail(BusErrorKind::Io, "the socket accepted no bytes");
    return n;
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
    return flush(sending);
  }

  // ---- waiting ---------------------------------------------------------------------------------

  asio::awaitable<BusResult<void>> wait_writable() {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, kTupled);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return bus_fail(BusError::from_io(ec));
    co_return BusResult<void>();
  }

  asio::awaitable<BusResult<void>> wait_writable_until(Deadline until) {
    if (!until) co_return co_await wait_writable();
    const Duration left = *until - Clock::now();
    if (left <= Duration::zero()) co_return bus_fail(timeout_error());
    auto r = co_await orn::rt::with_timeout(left, wait_writable());
    if (!r) co_return bus_fail(timeout_error());
    co_return std::move(*r);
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
        sending = co_await send_lock.lock_until(until);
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
  // soon as the bytes are handed over to `outgoing`. Errors are the caller's to ignore.
  asio::awaitable<void> flush_out(Guard held, Deadline until) {
    for (;;) {
      if (broken_error()) co_return;
      auto sending = co_await send_lock.lock_until(until);
      if (!sending || (active.empty() && outgoing.empty())) co_return;
      // `outgoing` holds bytes only when a write of it was abandoned; they go first.
      const bool handed_over = outgoing.empty();
      if (handed_over) {
        std::swap(active, outgoing);
        count_active();
        count_outgoing();
      }
      held.release();
      if (!co_await send_until(outgoing, until)) co_return;
      if (handed_over) co_return;
      sending->release();
      auto again = co_await lock.lock_until(until);
      if (!again) co_return;
      held = std::move(*again);
    }
  }

  WriteLock lock;
  WriteLock send_lock;
  Socket socket;
  const int fd;
  const size_t cap;
  Buf active;    // under `lock`
  Buf outgoing;  // under `send_lock`

  // Bytes taken and not yet on the socket.
  std::atomic<size_t> active_bytes{0};
  std::atomic<size_t> outgoing_bytes{0};
  // Set by a writer that puts a flush request in the channel (under the lock); cleared by the
  // flush task once it has taken the request. Saves a channel operation per deferred write.
  std::atomic<bool> request_waiting{false};
  std::atomic<bool> broken{false};
  std::mutex broken_mu;
  std::optional<BusError> error;
};

}  // namespace detail

namespace {

using detail::BufferedStream;

asio::awaitable<void> run_flush_task(std::shared_ptr<BufferedStream> s,
                                     orn::rt::Channel<std::monostate>::Receiver requests,
                                     Duration buf_ttl, Duration timeout) {
  while (co_await requests.recv()) {
    s->request_waiting.store(false);
    if (buf_ttl > Duration::zero()) co_await orn::rt::sleep(buf_ttl);
    auto guard = co_await s->lock.lock_until(Clock::now() + timeout);
    if (!guard) continue;  // skipped: the bytes wait for the next flush
    // Errors are left for the next write, which meets the broken socket again.
    co_await s->flush_out(std::move(*guard), Clock::now() + timeout);
  }
}

asio::awaitable<void> run_final_flush(std::shared_ptr<BufferedStream> s,
                                      orn::rt::OneShot<std::monostate>::Receiver trigger,
                                      Duration timeout) {
  co_await trigger.recv();
  auto guard = co_await s->lock.lock_until(std::nullopt);
  co_await s->flush_out(std::move(*guard), Clock::now() + timeout);
}

}  // namespace

BusWriter::BusWriter(const asio::any_io_executor& ex, Socket socket, size_t buf_size,
                     Duration buf_ttl, Duration timeout)
    : stream_(std::make_shared<BufferedStream>(std::move(socket), buf_size)) {
  auto [tx, rx] = orn::rt::Channel<std::monostate>::open(1);
  flush_requests_ = std::move(tx);
  auto [trigger, fired] = orn::rt::OneShot<std::monostate>::open();
  final_trigger_.emplace(std::move(trigger));
  flush_task_ = orn::rt::spawn(ex, run_flush_task(stream_, std::move(rx), buf_ttl, timeout));
  orn::rt::spawn(ex, run_final_flush(stream_, std::move(fired), timeout));
}

BusWriter::~BusWriter() {
  flush_task_.abort();
  if (final_trigger_) final_trigger_->send(std::monostate{});
}

bool BusWriter::request_flush() {
  BufferedStream& s = *stream_;
  if (s.request_waiting.load()) return false;
  s.request_waiting.store(true);
  std::monostate request;
  // Closed only once the flush task has ended, when nothing is left to ask.
  return flush_requests_.try_send(std::move(request)) == orn::rt::SendResult::Sent;
}

asio::awaitable<BusResult<void>> BusWriter::write(std::span<const uint8_t> bytes, FlushMode mode,
                                                  size_t* taken) {
  size_t own = 0;
  size_t& count = taken ? *taken : own;
  auto s = stream_;
  auto guard = co_await s->lock.lock_until(std::nullopt);
  auto r = co_await s->write_until(bytes, count, mode, std::nullopt);
  if (r && mode == FlushMode::Deferred) request_flush();
  co_return r;
}

asio::awaitable<BusResult<void>> BusWriter::write_within(std::span<const uint8_t> bytes,
                                                         FlushMode mode, size_t& taken,
                                                         Duration limit) {
  const auto until = Clock::now() + limit;
  auto s = stream_;
  auto guard = co_await s->lock.lock_until(until);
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

void BusWriter::break_stream(BusError error) {
  BufferedStream& s = *stream_;
  {
    std::lock_guard g(s.broken_mu);
    if (!s.error) s.error = std::move(error);
  }
  s.broken.store(true);
  ::shutdown(s.fd, SHUT_RDWR);
}

size_t BusWriter::buffered() const {
  return stream_->active_bytes.load(std::memory_order_relaxed) +
         stream_->outgoing_bytes.load(std::memory_order_relaxed);
}

}  // namespace corvel
