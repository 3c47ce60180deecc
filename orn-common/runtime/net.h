// Client connections for tasks: stream sockets over UNIX paths and TCP, opened close-on-exec
// (the descriptor rule of runtime.h), name resolution kept off the worker threads.
#pragma once

#include <asio.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace orn::rt {

using StreamSocket = asio::generic::stream_protocol::socket;
using TcpEndpoints = std::vector<asio::ip::tcp::endpoint>;

// Why a connection could not be made: the system's failure, or a text when there is none (or
// when it says more: "cannot resolve <host>: <system text>").
struct NetError {
  std::error_code code;
  std::string text;

  std::string display() const { return text.empty() ? code.message() : text; }
};

template <class T>
using NetResult = tl::expected<T, NetError>;

// A stream socket of `family`, close-on-exec, handed to Asio on `ex`.
NetResult<StreamSocket> open_socket(const asio::any_io_executor& ex, int family, int protocol);

// Connects to the UNIX socket at `path`.
asio::awaitable<NetResult<StreamSocket>> connect_unix(const asio::any_io_executor& ex,
                                                      std::string path);

// The addresses of host:port (an IPv6 address in brackets). An address literal is taken as it
// is; a name is resolved on the blocking pool in a task of its own, so a caller that gives up
// (a time limit, a cancelled task) is not held by the C library.
asio::awaitable<NetResult<TcpEndpoints>> resolve_tcp(const asio::any_io_executor& ex,
                                                     std::string_view address);

// Connects to host:port, trying each address in turn; Nagle's algorithm is off on the result.
asio::awaitable<NetResult<StreamSocket>> connect_tcp(const asio::any_io_executor& ex,
                                                     std::string_view address);

}  // namespace orn::rt
