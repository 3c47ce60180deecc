// The byte transport under both skarn streams: a UNIX socket, a TCP socket, or TLS over TCP.
//
// Every read and write transfers exactly the bytes asked for, failing only when no byte moves for
// a time limit (the stored timeout, or one given per call): the deadline counts from the last
// byte moved, not from the start, so a large transfer over a slow but working link completes
// however long it takes, while a stuck one still fails within the limit. The transfer is always
// attempted before the deadline is looked at, so bytes already waiting are taken even with a
// zero or spent limit; a deadline that cannot be represented (a huge limit) means no deadline. A
// frame is a u32 little-endian length and that many bytes, read under the same rule for both.
//
// A stream is used by one task at a time. Destroying it closes the transport (a TLS stream sends
// its close notification first, without waiting).
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "orn-common/socket_counts.h"
#include "orn-common/transfer.h"
#include "skarn/error.h"
#include "skarn/frame.h"

struct ssl_st;
struct ssl_ctx_st;

namespace skarn {

using Socket = asio::generic::stream_protocol::socket;
using Duration = std::chrono::nanoseconds;

struct SslFree {
  void operator()(ssl_st* s) const;
};
struct SslCtxFree {
  void operator()(ssl_ctx_st* c) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;
using SslCtxPtr = std::shared_ptr<ssl_ctx_st>;

// Takes ownership of a context made by SSL_CTX_new.
SslCtxPtr adopt_ssl_ctx(ssl_ctx_st* ctx);

// The text of the TLS failure just reported by `ret` of an SSL call on `ssl`: the first queued
// OpenSSL error (the queue is emptied), the system's text, or "unexpected eof"; when the peer's
// certificate did not verify, " (<verification result>)" follows.
std::string tls_error_text(ssl_st* ssl, int ret);

// What one stream has moved so far, for whoever watches it while a task owns the stream. Counts
// only grow.
class Traffic {
 public:
  // Bytes read from the stream.
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  // Bytes of ours the peer has taken (orn-common/socket_counts.h): acknowledged by its end of a
  // TCP connection (TLS records as they travel), read by its end of a UNIX socket, to the byte.
  // Asked of the socket while the stream lives; the last count once it has gone.
  uint64_t sent() const;
  // Both, as one count of the bytes that moved either way: the progress of a transfer.
  uint64_t moved() const { return received() + sent(); }

 private:
  friend class Stream;
  void attach(int fd);
  void detach();

  mutable std::mutex mu_;
  mutable std::optional<orn::TakenBytes> taken_;  // of the stream's socket while it lives
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> written_{0};  // handed to the socket
  mutable uint64_t sent_ = 0;         // the largest count seen
};

class Stream {
 public:
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  asio::awaitable<Result<void>> write(std::span<const uint8_t> bytes);
  asio::awaitable<Result<void>> write_with_timeout(std::span<const uint8_t> bytes, Duration limit);
  // Fills `buffer` exactly; a stream that ends first gives EOF "early eof".
  asio::awaitable<Result<void>> read(std::span<uint8_t> buffer);
  asio::awaitable<Result<void>> read_with_timeout(std::span<uint8_t> buffer, Duration limit);
  // A frame body. A length above `max` fails with Invalid data "Frame too long (<L>)" before the
  // body is read. The body buffer grows as bytes arrive, never ahead of them by a declared length.
  // The limit runs from the last byte received, for the length and the body alike.
  asio::awaitable<Result<Bytes>> read_frame(std::optional<uint64_t> max);
  asio::awaitable<Result<Bytes>> read_frame_with_timeout(std::optional<uint64_t> max,
                                                         Duration limit);
  Duration get_timeout() const { return timeout_; }
  // What the stream moves from now on is counted in `traffic` (shared with whoever watches it).
  void count_traffic(std::shared_ptr<Traffic> traffic);

  // `head` then `body` under one limit, as two writes would send them (one system call on a
  // plain socket).
  asio::awaitable<Result<void>> write_two_with_timeout(std::span<const uint8_t> head,
                                                       std::span<const uint8_t> body,
                                                       Duration limit);
  // `head` then `body`, then exactly `answer.size()` bytes back, for as long as `watch` lets the
  // exchange go on (orn-common/transfer.h): bytes moving either way are its progress. Timeout with
  // the watch's reason once it has stalled or passed its bound. The stream must count its traffic
  // (count_traffic).
  asio::awaitable<Result<void>> exchange_watched(std::span<const uint8_t> head,
                                                 std::span<const uint8_t> body,
                                                 std::span<uint8_t> answer,
                                                 orn::TransferWatch& watch);
  // At least one byte into `buffer` (0: the stream has ended), within `limit`.
  asio::awaitable<Result<size_t>> read_some_with_timeout(std::span<uint8_t> buffer, Duration limit);

 protected:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class Want { Nothing, Read, Write };
  // One attempt of the transport, never waiting: bytes moved, end of stream, what to wait for,
  // or a failure.
  struct Step {
    size_t n = 0;
    bool eof = false;
    Want want = Want::Nothing;
    std::optional<Error> error;

    static Step moved(size_t n) { return {n, false, Want::Nothing, std::nullopt}; }
    static Step ended() { return {0, true, Want::Nothing, std::nullopt}; }
    static Step waiting(Want w) { return {0, false, w, std::nullopt}; }
    static Step failure(Error e) { return {0, false, Want::Nothing, std::move(e)}; }
  };

  Stream(Socket socket, Duration timeout);
  virtual Step try_read(std::span<uint8_t> buffer) = 0;
  virtual Step try_write(std::span<const uint8_t> head, std::span<const uint8_t> body) = 0;

  static Deadline deadline_after(Duration limit);
  // Waits until the transport may move bytes in the wanted direction or the deadline passes
  // (which the caller notices on its next attempt). Fails only on a socket error.
  asio::awaitable<Result<void>> wait(Want want, const Deadline& deadline);

  Socket socket_;

 private:
  // One attempt at writing `head` then `body`, both advanced past what the transport took (and
  // that counted); "write zero" when it took nothing and wants nothing.
  Step write_some(std::span<const uint8_t>& head, std::span<const uint8_t>& body);
  // Each fails when no byte has moved for `limit`.
  asio::awaitable<Result<void>> write_idle(std::span<const uint8_t> head,
                                           std::span<const uint8_t> body, Duration limit);
  asio::awaitable<Result<size_t>> read_some_until(std::span<uint8_t> buffer, Deadline deadline);
  asio::awaitable<Result<void>> read_idle(std::span<uint8_t> buffer, Duration limit);

  const Duration timeout_;
  std::shared_ptr<Traffic> traffic_;
};

// A connected UNIX or TCP socket.
class SocketStream : public Stream {
 public:
  SocketStream(Socket socket, Duration timeout) : Stream(std::move(socket), timeout) {}
  // Gives the socket back (to run a TLS handshake over it after a greeting in clear).
  Socket release() && { return std::move(socket_); }

 protected:
  Step try_read(std::span<uint8_t> buffer) override;
  Step try_write(std::span<const uint8_t> head, std::span<const uint8_t> body) override;
};

class UnixStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;
};

class TcpStream final : public SocketStream {
 public:
  using SocketStream::SocketStream;
};

// TLS over a connected TCP socket, once the handshake is done.
class TlsStream final : public Stream {
 public:
  // Runs the handshake of `ssl` (set up as client or server) over `socket` within `limit`;
  // the stream stores `timeout`. A failed handshake is I/O error with the TLS library's text.
  static asio::awaitable<Result<std::unique_ptr<TlsStream>>> handshake(Socket socket, SslPtr ssl,
                                                                       Duration limit,
                                                                       Duration timeout);
  ~TlsStream() override;

 protected:
  Step try_read(std::span<uint8_t> buffer) override;
  Step try_write(std::span<const uint8_t> head, std::span<const uint8_t> body) override;

 private:
  TlsStream(Socket socket, SslPtr ssl, Duration timeout);
  Step failed(int ret);

  SslPtr ssl_;
  bool broken_ = false;  // after a fatal TLS error no close notification may be sent
};

}  // namespace skarn
