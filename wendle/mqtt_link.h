// What the MQTT transport does to its connections beside the client library (library
// wendle-mqtt): Nagle's algorithm switched off, the bytes received counted, and the causes of a
// failed TLS connection.
//
// The Paho client offers no hook on the sockets it opens and leaves Nagle's algorithm on, so a
// request and its reply each wait for the broker's delayed acknowledgement (about 40 ms) whatever
// the CPU does. Its TLS failures all read "TCP/TLS connect failure". These functions are blocking
// (file system, name resolution, sockets): the transport runs them on the blocking pool.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"

namespace wendle {

// "host:port" (host a name, an IPv4 address or a bracketed IPv6 address) split in two; none when
// there is no port.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view host_port);

// One TCP socket of this process as it was found: its descriptor and both ends' addresses, so
// that a later use can tell whether the descriptor still is that connection.
struct TcpSocketId {
  int fd = -1;
  sockaddr_storage local{};
  sockaddr_storage peer{};
};
bool same_socket(const TcpSocketId& a, const TcpSocketId& b);

// The connected TCP sockets of this process, all of them, or those connected to `host_port` (its
// addresses as the system resolves them). IOError with the context when the process's
// descriptors cannot be listed or the host does not resolve.
orn::Result<std::vector<TcpSocketId>> tcp_sockets();
orn::Result<std::vector<TcpSocketId>> tcp_sockets_towards(std::string_view host_port);

// Switches TCP_NODELAY on for every socket of `sockets`. Gives how many were switched (those
// already switched included).
std::size_t set_tcp_nodelay(const std::vector<TcpSocketId>& sockets);

// Switches TCP_NODELAY on for every TCP socket of this process connected to `host_port`: the
// connections the client library opened to that broker. Gives how many sockets were switched;
// errors as tcp_sockets_towards.
orn::Result<std::size_t> set_tcp_nodelay_towards(std::string_view host_port);

// The bytes the system has received on `socket` so far (TCP_INFO), counted whether or not the
// client library has read them yet. None when its descriptor is no longer that connection (closed,
// or reused for another) or the system does not count them.
std::optional<uint64_t> tcp_bytes_received(const TcpSocketId& socket);
// The bytes of ours the peer's end of `socket` has acknowledged so far (TCP_INFO), whether or not
// its program has read them; none as for tcp_bytes_received.
std::optional<uint64_t> tcp_bytes_acked(const TcpSocketId& socket);

// Checks a trust store before it is handed to the client library: IOError "CA file <path> cannot
// be read: <system text>", "CA file <path> is not PEM: <TLS library text>" (no certificate in it).
orn::Result<void> check_ca_file(const std::string& path);

// Why a TLS connection to `host_port` with the trust store `ca_file` fails, found by a TLS
// handshake of its own (nothing else is sent, within `limit` for each step): "the broker's
// certificate does not verify against CA file <path>: <reason>", "the broker's certificate does
// not name <host>", "TLS handshake failed: <reason>", or the connection's own failure. None when
// the handshake and both checks pass (the failure was elsewhere).
std::optional<std::string> tls_failure_cause(std::string_view host_port, const std::string& ca_file,
                                             std::chrono::seconds limit);

}  // namespace wendle
