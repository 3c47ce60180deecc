// The settings of a skarn client connection, supplied whole by its caller. Pure code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarn {

inline constexpr uint64_t DEFAULT_MAX_FRAME_SIZE = 256 * 1024 * 1024;

struct Config {
  // A UNIX socket path (ending in ".sock" or ".socket") or host:port for TCP.
  std::string path;
  std::string user;
  std::string password;
  // The deadline of connect and of every control operation, and the idle limit of the data
  // stream (the server sends something at least once per timeout).
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // How long connect waits for the UNIX socket file to appear.
  std::chrono::nanoseconds socket_wait_timeout = std::chrono::seconds(5);
  // Capacity of the command queue and of the message queue; at least 1.
  size_t queue_size = 1024;
  bool tls = false;
  // A PEM certificate added to the trusted roots when `tls` is set.
  std::optional<std::string> tls_ca;
  // Open the data stream (without it the client receives no messages).
  bool need_data_stream = false;
  // The longest data-stream frame accepted; a longer one ends the data stream with
  // "Frame too long (<n>)" before any of it is held in memory. Well above the largest block.
  uint64_t max_frame_size = DEFAULT_MAX_FRAME_SIZE;

  // "Config { path: ..., user: ..., password: ***, ... }": every field in order, the password
  // never shown.
  std::string debug() const;
};

// True when `path` ends with ".sock" or ".socket": a UNIX socket; anything else is host:port.
bool is_unix_socket_path(std::string_view path);

// The name a TLS server must prove: the part of `path` before its last colon (all of it without
// one), so "host:port" gives "host" and "[::1]:7000" gives "[::1]".
std::string_view tls_server_name(std::string_view path);

}  // namespace skarn
