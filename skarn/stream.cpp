#include "skarn/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>

#include "orn-common/runtime/timer.h"

namespace skarn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
// A frame body starts at this size (or its length when smaller) and doubles as bytes arrive.
constexpr size_t kFirstBodyChunk = 64 * 1024;

// Waits until `socket` can be `read` (bytes or its end have come) or written, with `token`. A read
// is awaited by a receive that peeks at one byte rather than by async_wait: Asio re-arms the
// descriptor in epoll for every async_wait, and a descriptor ever waited on for writing (its
// connect was) is then reported writable at once, a wake-up for nothing on every wait, which
// takes a sleeping worker thread where there are several.
template <class Token>
asio::awaitable<std::error_code> wait_on(Socket& socket, bool read, Token token) {
  if (read) {
    uint8_t byte = 0;
    auto [ec, n] = co_await socket.async_receive(asio::buffer(&byte, 1),
                                                 asio::socket_base::message_peek, token);
    // Its end has come: the read after the wait meets it.
    if (ec == asio::error::eof) co_return std::error_code();
    co_return ec;
  }
  auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, token);
  co_return ec;
}

std::error_code errno_code(int err) { return std::error_code(err, std::system_category()); }

}  // namespace

void SslFree::operator()(ssl_st* s) const { SSL_free(s); }
void SslCtxFree::operator()(ssl_ctx_st* c) const { SSL_CTX_free(c); }
SslCtxPtr adopt_ssl_ctx(ssl_ctx_st* ctx) { return SslCtxPtr(ctx, SslCtxFree()); }

std::string tls_error_text(ssl_st* ssl, int ret) {
  const int err = errno;
  const int kind = SSL_get_error(ssl, ret);
  std::string text;
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
    ERR_clear_error();
  } else if (kind == SSL_ERROR_SYSCALL && err != 0) {
    text = errno_code(err).message();
  } else if (kind == SSL_ERROR_ZERO_RETURN) {
    text = "TLS connection closed by the peer";
  } else {
    text = "unexpected eof";
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && !SSL_is_server(ssl)) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ")";
  }
  return text;
}

// ---- Traffic ---------------------------------------------------------------------------------

uint64_t Traffic::sent() const {
  std::lock_guard g(mu_);
  if (taken_) {
    const auto now = taken_->now(written_.load(std::memory_order_relaxed));
    if (now && *now > sent_) sent_ = *now;
  }
  return sent_;
}

void Traffic::attach(int fd) {
  orn::TakenBytes taken(fd);  // may ask the system about the peer: outside the lock
  std::lock_guard g(mu_);
  taken_.emplace(taken);
}

void Traffic::detach() {
  (void)sent();  // the last count stands
  std::lock_guard g(mu_);
  taken_.reset();
}

// ---- Stream ----------------------------------------------------------------------------------

Stream::Stream(Socket socket, Duration timeout) : socket_(std::move(socket)), timeout_(timeout) {
  std::error_code ec;
  socket_.native_non_blocking(true, ec);
}

Stream::~Stream() {
  if (traffic_) traffic_->detach();  // before the socket closes and its number may be reused
}

void Stream::count_traffic(std::shared_ptr<Traffic> traffic) {
  if (traffic_) traffic_->detach();
  traffic_ = std::move(traffic);
  if (traffic_) traffic_->attach(socket_.native_handle());
}

Stream::Deadline Stream::deadline_after(Duration limit) {
  const auto now = Clock::now();
  if (limit < Duration::zero()) limit = Duration::zero();
  if (limit > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

asio::awaitable<Result<void>> Stream::wait(Want want, const Deadline& deadline) {
  std::error_code ec;
  if (!deadline) {
    ec = co_await wait_on(socket_, want == Want::Read, kTupled);
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  } else {
    // The wait itself is cut at the deadline: no task of its own runs it, and a deadline that is
    // met arms no timer (every message of the data stream waits so).
    auto limit = co_await orn::rt::TimeLimit::until(*deadline);
    const auto waited = co_await wait_on(socket_, want == Want::Read, limit.token());
    ec = limit.outcome(waited);  // a cancelled task unwinds from here
    if (ec == asio::error::timed_out) co_return Result<void>();  // the caller's next attempt
  }
  if (ec) co_return fail(Error::from_io(ec));
  co_return Result<void>();
}

Stream::Step Stream::write_some(std::span<const uint8_t>& head, std::span<const uint8_t>& body) {
  Step s = try_write(head, body);
  if (s.n > 0) {
    const size_t from_head = std::min(s.n, head.size());
    head = head.subspan(from_head);
    body = body.subspan(s.n - from_head);
    if (traffic_) traffic_->written_.fetch_add(s.n, std::memory_order_relaxed);
  } else if (!s.error && s.want == Want::Nothing) {
    s = Step::failure(Error(ErrorKind::Io, "write zero"));
  }
  return s;
}

asio::awaitable<Result<void>> Stream::write_idle(std::span<const uint8_t> head,
                                                 std::span<const uint8_t> body, Duration limit) {
  Deadline deadline = deadline_after(limit);
  while (!head.empty() || !body.empty()) {
    Step s = write_some(head, body);
    if (s.error) co_return fail(std::move(*s.error));
    if (s.n > 0) {
      deadline = deadline_after(limit);  // the link moves: the limit counts from here
      continue;
    }
    if (deadline && Clock::now() >= *deadline) co_return fail(Error::from_elapsed());
    if (auto w = co_await wait(s.want, deadline); !w) co_return w;
  }
  co_return Result<void>();
}

asio::awaitable<Result<size_t>> Stream::read_some_until(std::span<uint8_t> buffer,
                                                        Deadline deadline) {
  if (buffer.empty()) co_return size_t{0};
  for (;;) {
    Step s = try_read(buffer);
    if (s.error) co_return fail(std::move(*s.error));
    if (s.eof) co_return size_t{0};
    if (s.n > 0) {
      if (traffic_) traffic_->received_.fetch_add(s.n, std::memory_order_relaxed);
      co_return s.n;
    }
    if (deadline && Clock::now() >= *deadline) co_return fail(Error::from_elapsed());
    if (auto w = co_await wait(s.want, deadline); !w) co_return fail(std::move(w.error()));
  }
}

asio::awaitable<Result<void>> Stream::read_idle(std::span<uint8_t> buffer, Duration limit) {
  while (!buffer.empty()) {
    auto n = co_await read_some_until(buffer, deadline_after(limit));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(Error::early_eof());
    buffer = buffer.subspan(*n);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> Stream::write(std::span<const uint8_t> bytes) {
  return write_with_timeout(bytes, timeout_);
}

asio::awaitable<Result<void>> Stream::write_with_timeout(std::span<const uint8_t> bytes,
                                                         Duration limit) {
  return write_idle(bytes, {}, limit);
}

asio::awaitable<Result<void>> Stream::write_two_with_timeout(std::span<const uint8_t> head,
                                                             std::span<const uint8_t> body,
                                                             Duration limit) {
  return write_idle(head, body, limit);
}

asio::awaitable<Result<void>> Stream::read(std::span<uint8_t> buffer) {
  return read_with_timeout(buffer, timeout_);
}

asio::awaitable<Result<void>> Stream::read_with_timeout(std::span<uint8_t> buffer, Duration limit) {
  return read_idle(buffer, limit);
}

asio::awaitable<Result<void>> Stream::exchange_watched(std::span<const uint8_t> head,
                                                       std::span<const uint8_t> body,
                                                       std::span<uint8_t> answer,
                                                       orn::TransferWatch& watch) {
  // Written while the system takes the bytes, read while they come; only a stream that can do
  // neither asks the watch, whose next check bounds each wait.
  auto until = [&]() -> Deadline {
    const auto at = watch.next_check();
    if (at == Clock::time_point::max()) return std::nullopt;
    return at;
  };
  auto stopped = [&]() -> std::optional<Error> {
    if (auto why = watch.check(traffic_ ? std::optional(traffic_->moved()) : std::nullopt)) {
      return Error(ErrorKind::Timeout, std::move(*why));
    }
    return std::nullopt;
  };
  while (!head.empty() || !body.empty()) {
    Step s = write_some(head, body);
    if (s.error) co_return fail(std::move(*s.error));
    if (s.n > 0) continue;
    if (auto e = stopped()) co_return fail(std::move(*e));
    if (auto w = co_await wait(s.want, until()); !w) co_return w;
  }
  while (!answer.empty()) {
    Step s = try_read(answer);
    if (s.error) co_return fail(std::move(*s.error));
    if (s.eof) co_return fail(Error::early_eof());
    if (s.n > 0) {
      if (traffic_) traffic_->received_.fetch_add(s.n, std::memory_order_relaxed);
      answer = answer.subspan(s.n);
      continue;
    }
    if (auto e = stopped()) co_return fail(std::move(*e));
    if (auto w = co_await wait(s.want, until()); !w) co_return w;
  }
  co_return Result<void>();
}

asio::awaitable<Result<size_t>> Stream::read_some_with_timeout(std::span<uint8_t> buffer,
                                                               Duration limit) {
  return read_some_until(buffer, deadline_after(limit));
}

asio::awaitable<Result<Bytes>> Stream::read_frame(std::optional<uint64_t> max) {
  return read_frame_with_timeout(max, timeout_);
}

asio::awaitable<Result<Bytes>> Stream::read_frame_with_timeout(std::optional<uint64_t> max,
                                                               Duration limit) {
  // The length and each part of the body within `limit` of the bytes before them: a large frame
  // over a slow link arrives whole, a link that stops moving fails.
  uint8_t len[4];
  if (auto ok = co_await read_idle(len, limit); !ok) co_return fail(std::move(ok.error()));
  const uint32_t length = load_u32_le(len);
  if (auto ok = check_frame_length(length, max); !ok) co_return fail(std::move(ok.error()));
  Bytes body;
  body.resize(std::min<size_t>(length, kFirstBodyChunk));
  size_t got = 0;
  while (got < length) {
    if (got == body.size()) body.resize(std::min<size_t>(length, body.size() * 2));
    auto n = co_await read_some_until(std::span<uint8_t>(body).subspan(got), deadline_after(limit));
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return fail(Error::early_eof());
    got += *n;
  }
  co_return body;
}

// ---- plain sockets ---------------------------------------------------------------------------

Stream::Step SocketStream::try_read(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (n > 0) return Step::moved(static_cast<size_t>(n));
    if (n == 0) return Step::ended();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::waiting(Want::Read);
    return Step::failure(Error::from_io(errno_code(errno)));
  }
}

Stream::Step SocketStream::try_write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  iovec iov[2];
  int count = 0;
  for (auto part : {head, body}) {
    if (part.empty()) continue;
    iov[count].iov_base = const_cast<uint8_t*>(part.data());
    iov[count].iov_len = part.size();
    ++count;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
    if (n > 0) return Step::moved(static_cast<size_t>(n));
    if (n == 0) return Step::moved(0);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::waiting(Want::Write);
    return Step::failure(Error::from_io(errno_code(errno)));
  }
}

// ---- TLS -------------------------------------------------------------------------------------

TlsStream::TlsStream(Socket socket, SslPtr ssl, Duration timeout)
    : Stream(std::move(socket), timeout), ssl_(std::move(ssl)) {}

TlsStream::~TlsStream() {
  if (ssl_ && !broken_) {
    // One attempt at the close notification: the peer then sees an orderly end of stream.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> TlsStream::handshake(Socket socket, SslPtr ssl,
                                                                         Duration limit,
                                                                         Duration timeout) {
  // OpenSSL writes with write(2), which raises SIGPIPE on a connection the peer has closed; the
  // process ignores it, as every program of the system does from its start.
  orn::rt::process_hygiene();
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(socket), std::move(ssl), timeout));
  SSL* raw = s->ssl_.get();
  // Writes of any size go out in parts, as on a socket; a retried write may come from a
  // buffer that moved.
  SSL_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_set_fd(raw, s->socket_.native_handle()) != 1) {
    s->broken_ = true;
    co_return fail(Error::from_tls(tls_error_text(raw, 0)));
  }
  const Deadline deadline = deadline_after(limit);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(raw);
    if (r == 1) break;
    const int e = SSL_get_error(raw, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      s->broken_ = true;
      co_return fail(Error::from_tls(tls_error_text(raw, r)));
    }
    if (deadline && Clock::now() >= *deadline) {
      s->broken_ = true;
      co_return fail(Error::from_elapsed());
    }
    const Want want = e == SSL_ERROR_WANT_WRITE ? Want::Write : Want::Read;
    if (auto w = co_await s->wait(want, deadline); !w) {
      s->broken_ = true;
      co_return fail(std::move(w.error()));
    }
  }
  co_return s;
}

Stream::Step TlsStream::failed(int ret) {
  const int saved = errno;
  const int e = SSL_get_error(ssl_.get(), ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      return Step::waiting(Want::Read);
    case SSL_ERROR_WANT_WRITE:
      return Step::waiting(Want::Write);
    case SSL_ERROR_ZERO_RETURN:
      return Step::ended();
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0 && saved != 0) {
        broken_ = true;
        return Step::failure(Error::from_io(errno_code(saved)));
      }
      [[fallthrough]];
    default:
      broken_ = true;
      errno = saved;
      return Step::failure(Error::from_tls(tls_error_text(ssl_.get(), ret)));
  }
}

Stream::Step TlsStream::try_read(std::span<uint8_t> buffer) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  const int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
  if (r == 1) return Step::moved(n);
  return failed(r);
}

Stream::Step TlsStream::try_write(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  auto part = head.empty() ? body : head;
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  const int r = SSL_write_ex(ssl_.get(), part.data(), part.size(), &n);
  if (r == 1) return Step::moved(n);
  return failed(r);
}

}  // namespace skarn
