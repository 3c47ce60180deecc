/*
 * Opens client stream sockets for tasks and returns failures as NetError values, while
 * cancellation is thrown. A TCP connection first turns its address into endpoints, directly for a
 * literal or through a spawned task and a OneShot for a name, then tries them in order. UNIX and
 * TCP connections share one way of creating the descriptor and handing it to Asio.
 */
#include "orn-common/runtime/net.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <charconv>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"

namespace orn::rt {
namespace {

// Makes an operation return its error code instead of throwing. Cancellation arrives as a code
// too, so each use must be followed by rethrow_if_aborted.
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);

// A cancelled operation unwinds as the cancellation it is, never as a failure of the socket.
void rethrow_if_aborted(std::error_code ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

tl::unexpected<NetError> net_fail(std::error_code ec, std::string text = {}) {
  return tl::unexpected<NetError>(NetError{ec, std::move(text)});
}

asio::awaitable<void> resolve_task(std::string host, std::string port,
                                   OneShot<NetResult<TcpEndpoints>>::Sender reply) {
  // Copies host and port: the job runs to its end on the pool even if this task is cancelled and
  // its frame destroyed.
  auto job = [host, port]() -> NetResult<TcpEndpoints> {
    asio::io_context ctx;
    asio::ip::tcp::resolver resolver(ctx);
    std::error_code ec;
    const auto results = resolver.resolve(host, port, ec);
    if (ec) return net_fail(ec, fmt::format("cannot resolve {}: {}", host, ec.message()));
    TcpEndpoints out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
  };
  auto resolved = co_await blocking(std::move(job));
  reply.send(std::move(resolved));
}

}  // namespace

NetResult<StreamSocket> open_socket(const asio::any_io_executor& ex, int family, int protocol) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) return net_fail(std::error_code(errno, std::system_category()));
  StreamSocket socket(ex);
  std::error_code ec;
  socket.assign(asio::generic::stream_protocol(family, protocol), fd, ec);
  // Until assign succeeds the descriptor belongs to this function and must be closed here;
  // afterwards the socket closes it.
  if (ec) {
    ::close(fd);
    return net_fail(ec);
  }
  return socket;
}

asio::awaitable<NetResult<StreamSocket>> connect_unix(const asio::any_io_executor& ex,
                                                      std::string path) {
  // The size includes the terminating null, so the longest path is one byte shorter. Asio's
  // endpoint constructor would throw on a longer one.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return net_fail(std::make_error_code(std::errc::filename_too_long));
  }
  auto socket = open_socket(ex, AF_UNIX, 0);
  if (!socket) co_return socket;
  const asio::local::stream_protocol::endpoint local(path);
  const asio::generic::stream_protocol::endpoint peer(local.data(), local.size());
  auto [ec] = co_await socket->async_connect(peer, kTupled);
  rethrow_if_aborted(ec);
  if (ec) co_return net_fail(ec);
  co_return socket;
}

asio::awaitable<NetResult<TcpEndpoints>> resolve_tcp(const asio::any_io_executor& ex,
                                                     std::string_view address) {
  // The last colon separates the port, so those inside an IPv6 address stay with the host:
  // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    co_return net_fail(std::make_error_code(std::errc::invalid_argument),
                       fmt::format("invalid address \"{}\": expected host:port", address));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  uint16_t number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  // Both parts must parse completely. A service name as port, or a number above 65535, goes to the
  // resolver even when the host is a literal.
  if (!ec && parsed.ec == std::errc() && parsed.ptr == port.data() + port.size()) {
    co_return TcpEndpoints{asio::ip::tcp::endpoint(ip, number)};
  }
  auto [tx, rx] = OneShot<NetResult<TcpEndpoints>>::open();
  spawn(ex, resolve_task(host, port, std::move(tx)));
  auto resolved = co_await rx.recv();
  // The sender went without a value, as when resolve_task ends by an exception.
  if (!resolved) {
    co_return net_fail(std::make_error_code(std::errc::operation_canceled),
                       "name resolution ended without a result");
  }
  co_return std::move(*resolved);
}

// The address is a view read again after resolution has suspended, so the caller must keep its
// text alive until the whole operation ends.
asio::awaitable<NetResult<StreamSocket>> connect_tcp(const asio::any_io_executor& ex,
                                                     std::string_view address) {
  auto endpoints = co_await resolve_tcp(ex, address);
  if (!endpoints) co_return tl::unexpected<NetError>(std::move(endpoints.error()));
  // Stands as the result if the list is empty; otherwise each failed address replaces it, and the
  // last failure is returned.
  NetError last{std::make_error_code(std::errc::host_unreachable),
                fmt::format("no address found for {}", address)};
  for (const auto& ep : *endpoints) {
    auto socket = open_socket(ex, ep.protocol().family(), IPPROTO_TCP);
    if (!socket) {
      last = std::move(socket.error());
      continue;
    }
    const asio::generic::stream_protocol::endpoint peer(ep.data(), ep.size());
    auto [ec] = co_await socket->async_connect(peer, kTupled);
    // Cancellation must leave the loop here; taken as a failed address, it would only start the
    // next attempt.
    rethrow_if_aborted(ec);
    if (ec) {
      last = NetError{ec, {}};
      continue;
    }
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) co_return net_fail(ec);
    co_return socket;
  }
  co_return tl::unexpected<NetError>(std::move(last));
}

}  // namespace orn::rt
