// The stream layer, the same cases over a UNIX socket pair, TCP on loopback and TLS on loopback.
#include "skarn/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "skarn/client.h"
#include "testing/skarn_server.h"
#include "testing/test_certs.h"
#include "testing/test_support.h"

namespace skarn {
namespace {

using namespace std::chrono_literals;
using corvel::test::TempDir;

// Drives both ends of a Stream in one process and checks reads, writes, frames, timeouts and
// traffic counts. In the parameterised cases, `run` blocks the test thread on a coroutine, which
// gets two connected ends from `pair` for the current transport and compares errors as text
// through `display_of`. The certificates are shared by the whole suite, while the runtime is new
// for each test. The last case stands apart: it turns an io_context by hand, so that it can count
// the handlers run.
enum class Transport { Unix, Tcp, Tls };

// Supplies the suffix gtest puts after each case's name, as in NothingArrivingTimesOut/Tcp.
// Suffixes must differ from one another, or the instantiated tests would share a name.
std::string name_of(const testing::TestParamInfo<Transport>& p) {
  switch (p.param) {
    case Transport::Unix:
      return "Unix";
    case Transport::Tcp:
      return "Tcp";
    case Transport::Tls:
      return "Tls";
  }
  return "?";
}

// The socket owns `fd` from here on and closes it, so the caller must not. `family` has to match
// the one the descriptor was created with.
Socket adopt(const asio::any_io_executor& ex, int fd, int family) {
  Socket s(ex);
  s.assign(asio::generic::stream_protocol(family, 0), fd);
  return s;
}

// Two connected descriptors over TCP on 127.0.0.1.
std::pair<int, int> tcp_pair() {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one; getsockname then writes it back into `addr` for
  // the connect below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection against the listener's backlog, which is why one thread
  // can connect first and accept afterwards without blocking itself.
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), len), 0);
  const int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  const int one = 1;
  // Without this, small writes could be held back until earlier data is acknowledged, which would
  // blur the cases that depend on timing.
  for (int fd : {a, c}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The connecting end comes first: `pair` makes it our end and, under TLS, the client.
  return {c, a};
}

class StreamTest : public testing::TestWithParam<Transport> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Two levels: the pointer is null until the suite is set up, and the optional is empty when
    // the certificates could not be made.
    certs_ =
        new std::optional<orn::testing::TestCerts>(orn::testing::make_test_certs(dir_->file("")));
    ASSERT_TRUE(certs_->has_value());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // Our end with the stored timeout `timeout`, and the peer's end.
  asio::awaitable<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> pair(
      Duration timeout) {
    auto ex = co_await asio::this_coro::executor;
    // Both stay null until their stream exists. A failed TLS handshake leaves its end null, so
    // callers check `ours && peer` before using either.
    std::unique_ptr<Stream> ours, peer;
    if (GetParam() == Transport::Unix) {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      ours = std::make_unique<UnixStream>(adopt(ex, fds[0], AF_UNIX), timeout);
      peer = std::make_unique<UnixStream>(adopt(ex, fds[1], AF_UNIX), timeout);
      co_return std::make_pair(std::move(ours), std::move(peer));
    }
    auto [c, a] = tcp_pair();
    if (GetParam() == Transport::Tcp) {
      ours = std::make_unique<TcpStream>(adopt(ex, c, AF_INET), timeout);
      peer = std::make_unique<TcpStream>(adopt(ex, a, AF_INET), timeout);
      co_return std::make_pair(std::move(ours), std::move(peer));
    }
    const auto& certs = **certs_;
    auto server_ctx = server_tls_context(certs.cert_file, certs.key_file);
    EXPECT_TRUE(server_ctx);
    // SSL_new takes its own reference to the context, so the session may outlive `server_ctx`.
    SslPtr server_ssl(SSL_new(server_ctx->get()));
    SSL_set_accept_state(server_ssl.get());
    auto [tx, rx] = orn::rt::OneShot<Result<std::unique_ptr<TlsStream>>>::open();
    // Captures nothing and takes its arguments by value: they then live in the coroutine's own
    // frame, whatever becomes of the caller's variables.
    auto serve = [](Socket s, SslPtr ssl, Duration t,
                    orn::rt::OneShot<Result<std::unique_ptr<TlsStream>>>::Sender out)
        -> asio::awaitable<void> {
      out.send(co_await TlsStream::handshake(std::move(s), std::move(ssl), 10s, t));
    };
    // Each side of a handshake waits for the other's messages, so the server's runs as its own
    // task. Awaiting it here before starting the client's would only run into the limit.
    orn::rt::spawn(ex, serve(adopt(ex, a, AF_INET), std::move(server_ssl), timeout, std::move(tx)));
    Config config;
    config.tls = true;
    config.tls_ca = certs.ca_pem;
    auto ctx = client_tls_context(config);
    EXPECT_TRUE(ctx);
    auto ssl = client_tls_session(*ctx, "127.0.0.1");
    EXPECT_TRUE(ssl);
    // The handshake gets a 10s of its own, apart from `timeout`, so a case that asks for 0s or
    // 100ms can still connect.
    auto client =
        co_await TlsStream::handshake(adopt(ex, c, AF_INET), std::move(*ssl), 10s, timeout);
    EXPECT_TRUE(client) << client.error().display();
    auto server = co_await rx.recv();
    // Two failures are told apart from success here: no result came through the channel, or the
    // handshake returned an error.
    EXPECT_TRUE(server && *server);
    if (client) ours = std::move(*client);
    if (server && *server) peer = std::move(**server);
    co_return std::make_pair(std::move(ours), std::move(peer));
  }

  template <class F>
  void run(F body) {
    // `body` is held by value until block_on returns. That matters because a lambda coroutine
    // reaches its captures through the closure object, which must outlive it.
    rt_.block_on(body());
  }

  orn::rt::Runtime rt_{2};
  // Raw pointers tie both lifetimes to the suite's set-up and tear-down rather than to static
  // initialisation and destruction.
  static TempDir* dir_;
  static std::optional<orn::testing::TestCerts>* certs_;
};

TempDir* StreamTest::dir_ = nullptr;
std::optional<orn::testing::TestCerts>* StreamTest::certs_ = nullptr;

// Comparing text rather than a bool makes a failed expectation print the error itself.
std::string display_of(const Result<void>& r) { return r ? "ok" : r.error().display(); }
template <class T>
std::string display_of(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// The length is four little-endian bytes and does not count itself: a body of {9} becomes 1, 0, 0,
// 0, 9.
Bytes frame(std::span<const uint8_t> body) {
  Bytes out;
  push_u32_le(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST_P(StreamTest, EmptyTransfersSucceedAtOnce) {
  run([&]() -> asio::awaitable<void> {
    // With a zero limit and a silent peer, an empty read that waited for the socket would time
    // out.
    auto [ours, peer] = co_await pair(0s);
    CO_ASSERT_TRUE(ours && peer);
    EXPECT_TRUE(co_await ours->read(std::span<uint8_t>()));
    EXPECT_TRUE(co_await ours->write(std::span<const uint8_t>()));
    EXPECT_TRUE(co_await ours->read_with_timeout(std::span<uint8_t>(), 0s));
  });
}

TEST_P(StreamTest, ReadsExactlyTheBytesAskedForAcrossPieces) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(10s);
    CO_ASSERT_TRUE(ours && peer);
    const Bytes a{1, 2, 3}, b{4, 5, 6, 7};
    EXPECT_TRUE(co_await peer->write(a));
    EXPECT_TRUE(co_await peer->write_two_with_timeout(b, a, 10s));
    // Ten bytes were sent in three pieces: 1 2 3, then 4 5 6 7, then 1 2 3 again. Reading eight
    // ends inside the last piece and must leave 2 and 3 for the next read.
    Bytes got(8);
    EXPECT_TRUE(co_await ours->read(got));
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7, 1}));
    EXPECT_TRUE(co_await ours->read(std::span<uint8_t>(got).first(2)));
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 3);
    EXPECT_EQ(ours->get_timeout(), 10s);
  });
}

TEST_P(StreamTest, FramesUpToTheMaximumAreRead) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(10s);
    CO_ASSERT_TRUE(ours && peer);
    Bytes kib(1024);
    // The values wrap at 256, so the body is 0 to 255 four times over.
    std::iota(kib.begin(), kib.end(), 0);
    EXPECT_TRUE(co_await peer->write(frame({})));
    EXPECT_TRUE(co_await peer->write(frame(kib)));
    // The peer's writes have already completed, so a zero limit is enough even for a frame that
    // has no body.
    auto empty = co_await ours->read_frame_with_timeout(1024, 0s);
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto full = co_await ours->read_frame(1024);
    CO_ASSERT_TRUE(full);
    EXPECT_EQ(*full, kib);
    // One byte more than the limit: 1024 is accepted above, 1025 is refused.
    kib.push_back(0);
    EXPECT_TRUE(co_await peer->write(frame(kib)));
    auto r1 = co_await ours->read_frame(1024);
    EXPECT_EQ(display_of(r1), "Invalid data: Frame too long (1025)");
  });
}

TEST_P(StreamTest, ABigFrameArrivesWhole) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(10s);
    CO_ASSERT_TRUE(ours && peer);
    Bytes big(3 * 1024 * 1024 + 7);
    // Neighbouring bytes differ by 7 modulo 256, so a piece lost or out of place shows unless it
    // is shifted by a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    auto send = [](Stream& s, Bytes b) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await s.write(frame(b)));
    };
    // Three MiB may not fit in the socket buffers, so the write has to run beside the read;
    // awaited first, it could wait for a reader that never starts.
    auto writer = orn::rt::spawn(co_await asio::this_coro::executor, send(*peer, big));
    auto got = co_await ours->read_frame(std::nullopt);
    // Joined before the assertion, which may leave early: the writer holds a reference to `peer`.
    co_await writer.join();
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big);
  });
}

TEST_P(StreamTest, BytesAlreadyWaitingAreTakenWithAZeroTimeout) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(10s);
    CO_ASSERT_TRUE(ours && peer);
    const Bytes sent1{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(co_await peer->write(sent1));
    Bytes got(4);
    EXPECT_TRUE(co_await ours->read(got));  // the rest arrived with these
    auto r2 = co_await ours->read_with_timeout(got, 0s);
    EXPECT_EQ(display_of(r2), "ok");
    EXPECT_EQ(got, (Bytes{5, 6, 7, 8}));
    // All eight bytes are taken by now, so the same call fails: zero means not waiting, rather
    // than having no limit.
    auto r3 = co_await ours->read_with_timeout(got, 0s);
    EXPECT_EQ(display_of(r3), "Timeout: deadline has elapsed");
  });
}

TEST_P(StreamTest, ABodyThatDoesNotComeWithinTheLimitAfterTheLengthIsLate) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(300ms);
    CO_ASSERT_TRUE(ours && peer);
    // Announces three bytes and sends none. The peer stays open, so the read ends by its limit and
    // not by an EOF.
    const Bytes sent2{3, 0, 0, 0};
    EXPECT_TRUE(co_await peer->write(sent2));
    auto r4 = co_await ours->read_frame(std::nullopt);
    EXPECT_EQ(display_of(r4), "Timeout: deadline has elapsed");
  });
}

// The limit runs from the last byte moved: a frame that trickles in over several limits, each
// part well within one, arrives whole; so does a write the peer takes as slowly.
TEST_P(StreamTest, ATransferThatKeepsMovingTakesAsLongAsItNeeds) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(100ms);
    CO_ASSERT_TRUE(ours && peer);
    Bytes body(64);
    std::iota(body.begin(), body.end(), 0);
    auto trickle = [](Stream& s, Bytes b) -> asio::awaitable<void> {
      // The frame is 4 + 64 = 68 bytes, sent as four parts of 16 and one of 4. The four pauses add
      // up to 160ms, beyond the 100ms limit, while each stays under it.
      for (size_t at = 0; at < b.size(); at += 16) {
        if (at > 0) co_await orn::rt::sleep(40ms);
        EXPECT_TRUE(co_await s.write(
            std::span<const uint8_t>(b).subspan(at, std::min<size_t>(16, b.size() - at))));
      }
    };
    const auto ex = co_await asio::this_coro::executor;
    auto writer = orn::rt::spawn(ex, trickle(*peer, frame(body)));
    auto got = co_await ours->read_frame(std::nullopt);
    co_await writer.join();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, body);
    // The other way: our write waits while the peer reads a part now and then.
    const Bytes big(size_t{4} << 20, 0x5a);
    auto reader = [](Stream& s, size_t n) -> asio::awaitable<size_t> {
      // The size must divide by four, or a remainder would stay unread. Here each part is 1 MiB,
      // and the four pauses of 60ms make 240ms against our limit of 100ms.
      Bytes part(n / 4);
      size_t have = 0;
      for (int i = 0; i < 4; ++i) {
        co_await orn::rt::sleep(60ms);
        if (co_await s.read_with_timeout(part, 10s)) have += part.size();
      }
      co_return have;
    };
    // Started before the write, which would otherwise have nobody to make room for it.
    auto read = orn::rt::spawn(ex, reader(*peer, big.size()));
    auto sent = co_await ours->write(big);
    EXPECT_EQ(display_of(sent), "ok");
    auto have = co_await read.join();
    CO_ASSERT_TRUE(have);
    EXPECT_EQ(*have, big.size());
  });
}

// What the peer has taken of ours counts to the byte on every transport: on a UNIX socket,
// where the system frees our buffers only once each is read whole (some 36 KiB), a peer that has
// read a little of a large write has taken that little.
TEST_P(StreamTest, WhatThePeerReadCountsAsTaken) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(10s);
    CO_ASSERT_TRUE(ours && peer);
    auto traffic = std::make_shared<Traffic>();
    ours->count_traffic(traffic);
    const uint64_t before = traffic->sent();  // a handshake's bytes, on TCP and TLS
    // The write is awaited before the peer reads anything, so this much has to fit in the buffers.
    const Bytes big(100'000, 0x5a);
    EXPECT_TRUE(co_await ours->write(big));
    Bytes part(1000);
    EXPECT_TRUE(co_await peer->read(part));
    // Polled because the count may lag behind the peer's read. It is a lower bound: a transport
    // may count more than the 1000 bytes read here.
    EXPECT_TRUE(co_await corvel::test::eventually([&] {
      return traffic->sent() - before >= part.size();
    })) << traffic->sent() - before;
  });
}

TEST_P(StreamTest, APeerClosingInsideTheLengthIsAnEarlyEof) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(10s);
    CO_ASSERT_TRUE(ours && peer);
    const Bytes sent3{2, 0};
    EXPECT_TRUE(co_await peer->write(sent3));
    // Destroying the stream closes its end after two of the four length bytes. With the peer left
    // open, the read would end in a timeout instead.
    peer.reset();
    auto r5 = co_await ours->read_frame(std::nullopt);
    EXPECT_EQ(display_of(r5), "EOF: early eof");
  });
}

TEST_P(StreamTest, AHugeTimeoutWaitsAsLongAsNeeded) {
  run([&]() -> asio::awaitable<void> {
    // Adding this limit to the current time would overflow, so a deadline computed that way could
    // lie in the past and fail the read at once.
    auto [ours, peer] = co_await pair(Duration::max());
    CO_ASSERT_TRUE(ours && peer);
    auto later = [](Stream& s) -> asio::awaitable<void> {
      // Makes the read really wait, instead of finding its bytes already there.
      co_await orn::rt::sleep(50ms);
      const Bytes nine = frame(Bytes{9});
      EXPECT_TRUE(co_await s.write(nine));
    };
    auto writer = orn::rt::spawn(co_await asio::this_coro::executor, later(*peer));
    auto got = co_await ours->read_frame(std::nullopt);
    co_await writer.join();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, Bytes{9});
  });
}

TEST_P(StreamTest, NothingArrivingTimesOut) {
  run([&]() -> asio::awaitable<void> {
    auto [ours, peer] = co_await pair(100ms);
    CO_ASSERT_TRUE(ours && peer);
    Bytes one(1);
    auto r6 = co_await ours->read(one);
    EXPECT_EQ(display_of(r6), "Timeout: deadline has elapsed");
    // A timed-out read leaves the stream usable, and the limit passed here replaces the stored
    // 100ms for this call.
    auto r7 = co_await ours->read_frame_with_timeout(std::nullopt, 0s);
    EXPECT_EQ(display_of(r7), "Timeout: deadline has elapsed");
  });
}

// A stream waiting for bytes costs its runtime nothing until they come: one turn of the reactor per
// arrival. Its socket was waited on for writing first, as its connect leaves it; the system reports
// such a socket writable whenever it is armed again, so a wait that re-armed it at every call
// would give the reactor a turn for nothing each time (with several worker threads, a sleeping
// thread woken).
TEST(StreamWait, AReaderWaitingForBytesTurnsTheReactorOnlyForThem) {
  asio::io_context io(1);
  auto [c, a] = tcp_pair();
  Socket ours = adopt(io.get_executor(), c, AF_INET);
  bool writable = false;
  ours.async_wait(asio::socket_base::wait_write, [&](std::error_code) { writable = true; });
  // run_one_for returns 0 once no handler has run within its time or no work is left, so the loop
  // ends even if the socket never becomes writable.
  while (!writable && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(writable);
  io.restart();  // it ran out of work
  TcpStream stream(std::move(ours), 1h);
  int got = 0;
  auto read = [&]() -> asio::awaitable<void> {
    for (;;) {
      uint8_t b = 0;
      if (!co_await stream.read_with_timeout(std::span(&b, 1), 1h)) co_return;  // its end
      ++got;
    }
  };
  asio::co_spawn(io, read(), asio::detached);
  // Brings the reader to its first wait, so that the handlers of its start are not counted.
  io.poll();
  constexpr int kBytes = 20;
  std::size_t turns = 0;
  for (int i = 0; i < kBytes; ++i) {
    ASSERT_EQ(::write(a, "x", 1), 1);
    while (got == i && io.run_one_for(std::chrono::seconds(5)) > 0) ++turns;
    ASSERT_EQ(got, i + 1);
    // Handlers left ready after the byte was read count too; a needless wake-up would show here or
    // in the loop above.
    turns += io.poll();
  }
  // Allows 25 handlers for 20 bytes. One needless turn per byte would make about 40.
  EXPECT_LE(turns, kBytes + kBytes / 4) << turns << " turns for " << kBytes << " bytes";
  ::close(a);
  // The reader refers to `stream`, `got` and its own closure, all locals here, so it should return
  // before they are destroyed.
  io.run_for(std::chrono::seconds(5));  // until the reader has met the end
}

// A new transport needs a value here, a name in `name_of` and a branch in `pair`, which treats
// whatever is neither Unix nor Tcp as TLS.
INSTANTIATE_TEST_SUITE_P(Transports, StreamTest,
                         testing::Values(Transport::Unix, Transport::Tcp, Transport::Tls), name_of);

}  // namespace
}  // namespace skarn
