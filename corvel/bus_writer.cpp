#include "corvel/bus_writer.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <mutex>

#include "orn-common/runtime/sync.h"
#include "orn-common/runtime/timer.h"

namespace corvel {
namespace {
// Completion token giving an operation's error code as a value instead of an exception.
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

namespace detail {

// The socket's sending side with its write buffer, shared by the writer and its two tasks. Every
// member below `lock` is used only by whoever holds it, except the atomics.
struct BufferedStream {
  enum class Step { Done, WouldBlock };

  BufferedStream(Socket s, size_t capacity)
      : socket(std::move(s)),
        fd(socket.native_handle()),
        cap(capacity),
        buf(capacity ? new uint8_t[capacity] : nullptr) {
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

  // One non-blocking socket write: the count written, or none when the socket would block.
  BusResult<std::optional<size_t>> write_now(std::span<const uint8_t> bytes) {
    std::error_code ec;
    const size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec) return bus_fail(BusError::from_io(ec));
    if (n == 0) return bus_fail(BusErrorKind::Io, "the socket accepted no bytes");
    return n;
  }

  // Writes the buffer out until it is empty or the socket would block.
  BusResult<Step> flush() {
    while (begin < end) {
      auto n = write_now({buf.get() + begin, end - begin});
      if (!n) return bus_fail(std::move(n.error()));
      if (!*n) return Step::WouldBlock;
      begin += **n;
      buffered.store(end - begin, std::memory_order_relaxed);
    }
    begin = end = 0;
    return Step::Done;
  }

  // Takes the bytes of `bytes` past `taken` into the buffer or, for blocks of a buffer's size or
  // more, straight into the socket; an overflowing buffer is written out first.
  BusResult<Step> take(std::span<const uint8_t> bytes, size_t& taken) {
    while (taken < bytes.size()) {
      const auto rest = bytes.subspan(taken);
      if (end > begin && end - begin + rest.size() > cap) {
        auto r = flush();
        if (!r || *r == Step::WouldBlock) return r;
      }
      if (rest.size() >= cap) {
        auto n = write_now(rest);
        if (!n) return bus_fail(std::move(n.error()));
        if (!*n) return Step::WouldBlock;
        taken += **n;
        continue;
      }
      if (cap - end < rest.size()) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      std::memcpy(buf.get() + end, rest.data(), rest.size());
      end += rest.size();
      taken = bytes.size();
      buffered.store(end - begin, std::memory_order_relaxed);
    }
    return Step::Done;
  }

  // One write's work that needs no waiting: take the bytes, then flush when asked to.
  BusResult<Step> step(std::span<const uint8_t> bytes, size_t& taken, FlushMode mode) {
    if (auto e = broken_error()) return bus_fail(std::move(*e));
    auto r = take(bytes, taken);
    if (!r || *r == Step::WouldBlock || mode != FlushMode::Immediate) return r;
    return flush();
  }

  asio::awaitable<BusResult<void>> wait_writable() {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, kTupled);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec) co_return bus_fail(BusError::from_io(ec));
    co_return BusResult<void>();
  }

  // Writes the whole buffer out, waiting for the socket as needed. The lock is held by the caller.
  asio::awaitable<BusResult<void>> flush_out() {
    for (;;) {
      if (auto e = broken_error()) co_return bus_fail(std::move(*e));
      auto r = flush();
      if (!r) co_return bus_fail(std::move(r.error()));
      if (*r == Step::Done) co_return BusResult<void>();
      if (auto w = co_await wait_writable(); !w) co_return w;
    }
  }

  orn::rt::Mutex lock;
  Socket socket;
  const int fd;
  const size_t cap;
  std::unique_ptr<uint8_t[]> buf;
  size_t begin = 0;  // the buffered bytes are [begin, end)
  size_t end = 0;

  std::atomic<size_t> buffered{0};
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
using Duration = orn::rt::Duration;

asio::awaitable<void> run_flush_task(std::shared_ptr<BufferedStream> s,
                                     orn::rt::Channel<std::monostate>::Receiver requests,
                                     Duration buf_ttl, Duration timeout) {
  while (co_await requests.recv()) {
    s->request_waiting.store(false);
    if (buf_ttl > Duration::zero()) co_await orn::rt::sleep(buf_ttl);
    auto guard = s->lock.try_lock();
    if (!guard) {
      auto locked = co_await orn::rt::with_timeout(timeout, s->lock.lock());
      if (!locked) continue;  // skipped: the bytes wait for the next flush
      guard.emplace(std::move(*locked));
    }
    // Errors are left for the next write, which meets the broken socket again.
    co_await orn::rt::with_timeout(timeout, s->flush_out());
  }
}

asio::awaitable<void> run_final_flush(std::shared_ptr<BufferedStream> s,
                                      orn::rt::OneShot<std::monostate>::Receiver trigger,
                                      Duration timeout) {
  co_await trigger.recv();
  auto guard = co_await s->lock.lock();
  co_await orn::rt::with_timeout(timeout, s->flush_out());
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
  auto guard = co_await s->lock.lock();
  for (;;) {
    auto r = s->step(bytes, count, mode);
    if (!r) co_return bus_fail(std::move(r.error()));
    if (*r == BufferedStream::Step::Done) break;
    if (auto w = co_await s->wait_writable(); !w) co_return w;
  }
  if (mode == FlushMode::Deferred) request_flush();
  co_return BusResult<void>();
}

BusResult<bool> BusWriter::try_write_frame(std::span<const uint8_t> first,
                                           std::span<const uint8_t> second, FlushMode mode,
                                           size_t& first_taken, size_t& second_taken) {
  BufferedStream& s = *stream_;
  auto guard = s.lock.try_lock();
  if (!guard) return false;
  auto r = s.step(first, first_taken, FlushMode::NoFlush);
  if (r && *r == BufferedStream::Step::Done) r = s.step(second, second_taken, mode);
  if (!r) return bus_fail(std::move(r.error()));
  if (*r == BufferedStream::Step::WouldBlock) return false;
  if (mode == FlushMode::Deferred) request_flush();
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

size_t BusWriter::buffered() const { return stream_->buffered.load(std::memory_order_relaxed); }

}  // namespace corvel
