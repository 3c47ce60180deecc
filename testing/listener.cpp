/*
 * Opens the listening sockets of a server and takes connections from them. listen_all() calls
 * listen_unix() and listen_tcp(), which check and prepare the address and leave creating, binding
 * and listening to listen_on(). The acceptors are set non-blocking, which accept_next() relies on
 * when it waits for readiness and then accepts by hand. Setup errors come back as Results, while a
 * cancelled wait in accept_next() throws.
 */
#include "testing/listener.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <cstring>

#include "orn-common/runtime/runtime.h"

namespace orn::testing {
namespace {

using orn::Error;

orn::Result<Acceptor> listen_on(const asio::any_io_executor& ex, int family, const sockaddr* addr,
                                socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return orn::fail(Error::io("creating a listening socket", errno));
  // Lets a restarted server bind its port again while old connections are still in TIME_WAIT. For
  // UNIX sockets listen_unix() removes the old file instead.
  if (family != AF_UNIX) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Kept first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return orn::fail(Error::io("binding the listening socket", err));
  }
  Acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(asio::generic::stream_protocol(family, 0), fd, ec);
  if (ec) {
    ::close(fd);
    return orn::fail(Error::from_io_error(ec));
  }
  acceptor.non_blocking(true, ec);
  return acceptor;
}

}  // namespace

orn::Result<Acceptor> listen_unix(const asio::any_io_executor& ex, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, since the terminating NUL needs the last byte: with a sun_path of
  // 108 bytes the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) {
    return orn::fail(Error::invalid_params(fmt::format("socket path too long: {}", path)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket counts as not a socket and is left
  // alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return orn::fail(
          Error::invalid_params(fmt::format("refusing to replace {}: not a socket", path)));
    }
    ::unlink(path.c_str());
  }
  return listen_on(ex, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

orn::Result<Acceptor> listen_tcp(const asio::any_io_executor& ex, const std::string& address,
                                 std::string& host, uint16_t& port) {
  // The last colon splits the address, so "[::1]:80" gives host "[::1]" and service "80"; the
  // brackets are then stripped for the resolver.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return orn::fail(
        Error::invalid_params(fmt::format("invalid address \"{}\": expected host:port", address)));
  }
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string service = address.substr(colon + 1);
  asio::io_context ctx;
  asio::ip::tcp::resolver resolver(ctx);
  std::error_code ec;
  const auto results = resolver.resolve(host, service, asio::ip::resolver_base::passive, ec);
  if (ec) {
    return orn::fail(Error::failed(fmt::format("cannot resolve {}: {}", host, ec.message())));
  }
  orn::Error last = Error::failed(fmt::format("no address found for {}", host));
  for (const auto& r : results) {
    const auto ep = r.endpoint();
    auto acceptor = listen_on(ex, ep.protocol().family(), ep.data(), ep.size());
    if (!acceptor) {
      last = std::move(acceptor.error());
      continue;
    }
    // Asks the kernel for the port, as the requested one may have been 0.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    host = ep.address().to_string();
    return acceptor;
  }
  return orn::fail(std::move(last));
}

orn::Result<Listeners> listen_all(const asio::any_io_executor& ex, const std::string& unix_path,
                                  const std::string& tcp, std::string_view what) {
  if (unix_path.empty() && tcp.empty()) {
    return orn::fail(Error::invalid_params(
        fmt::format("the {} needs a UNIX socket path or a TCP address", what)));
  }
  Listeners out;
  if (!unix_path.empty()) {
    auto a = listen_unix(ex, unix_path);
    if (!a) return orn::fail(std::move(a.error()));
    out.unix_socket.emplace(std::move(*a));
    out.unix_path = unix_path;
  }
  if (!tcp.empty()) {
    auto a = listen_tcp(ex, tcp, out.tcp_host, out.tcp_port);
    if (!a) {
      // Closing the UNIX acceptor, which happens when out goes away, leaves its file on disk, so
      // the file is removed here.
      if (!out.unix_path.empty()) ::unlink(out.unix_path.c_str());
      return orn::fail(std::move(a.error()));
    }
    out.tcp.emplace(std::move(*a));
  }
  return out;
}

std::string host_port(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

asio::awaitable<int> accept_next(Acceptor& acceptor, spdlog::logger& log) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read,
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    // accept4 sets close-on-exec in the same step, leaving no moment in which a child process
    // started by another thread could inherit the descriptor.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) co_return fd;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      continue;
    }
    log.error("accepting a connection: {}", std::strerror(errno));
    // A failure such as running out of descriptors leaves the connection pending and the socket
    // readable; without the pause the loop would spin.
    co_await orn::rt::sleep(std::chrono::milliseconds(100));
  }
}

}  // namespace orn::testing
