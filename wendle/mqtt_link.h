// What the MQTT transport does to its connections beside the client library (library
// wendle-mqtt): Nagle's algorithm switched off, and the causes of a failed TLS connection.
//
// The Paho client offers no hook on the sockets it opens and leaves Nagle's algorithm on, so a
// request and its reply each wait for the broker's delayed acknowledgement (about 40 ms) whatever
// the CPU does. Its TLS failures all read "TCP/TLS connect failure". These functions are blocking
// (file system, name resolution, sockets): the transport runs them on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orn-common/error.h"

namespace wendle {

// "host:port" (host a name, an IPv4 address or a bracketed IPv6 address) split in two; none when
// there is no port.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view host_port);

// Switches TCP_NODELAY on for every TCP socket of this process connected to `host_port` (its
// addresses as the system resolves them): the connections the client library opened to that
// broker. Gives how many sockets were switched (those already switched included). IOError with
// the context when the process's descriptors cannot be listed or the host does not resolve.
orn::Result<std::size_t> set_tcp_nodelay_towards(std::string_view host_port);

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
