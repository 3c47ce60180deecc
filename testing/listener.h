// Listening sockets of the test servers (the corvel broker, the skarn server): a UNIX socket path
// or a TCP address, and accepting connections close-on-exec.
#pragma once

#include <spdlog/logger.h>

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orn-common/error.h"

namespace orn::testing {

using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// Listens at `path`; a socket file left there is replaced, any other file is refused.
orn::Result<Acceptor> listen_unix(const asio::any_io_executor& ex, const std::string& path);

// Listens at host:port (port 0 picks a free one); `host` and `port` receive what was bound.
orn::Result<Acceptor> listen_tcp(const asio::any_io_executor& ex, const std::string& address,
                                 std::string& host, uint16_t& port);

// The listeners of a server: a UNIX socket, TCP, or both.
struct Listeners {
  std::optional<Acceptor> unix_socket;
  std::optional<Acceptor> tcp;
  std::string unix_path;
  std::string tcp_host;  // as bound
  uint16_t tcp_port = 0;
};

// Listens at `unix_path` and at the TCP address `tcp`, each when not empty; at least one is
// needed ("the <what> needs a UNIX socket path or a TCP address"). Nothing is left behind on
// failure.
orn::Result<Listeners> listen_all(const asio::any_io_executor& ex, const std::string& unix_path,
                                  const std::string& tcp, std::string_view what);

// "host:port", with an IPv6 host in brackets.
std::string host_port(const std::string& host, uint16_t port);

// The descriptor of the next connection, close-on-exec. Passing failures (the peer left before
// it was accepted) are skipped; others are logged and retried after a pause.
asio::awaitable<int> accept_next(Acceptor& acceptor, spdlog::logger& log);

}  // namespace orn::testing
