/*
 * Renders the settings as one line of text and derives two facts from the path by string tests
 * alone, without touching the file system.
 */
#include "skarn/config.h"

#include <fmt/format.h>

#include "orn-common/error.h"
#include "orn-common/time_value.h"

namespace skarn {

std::string Config::debug() const {
  std::string out = "Config { path: ";
  orn::append_debug_quoted(out, path);
  out += ", user: ";
  orn::append_debug_quoted(out, user);
  out += ", password: ***, timeout: ";
  out += orn::format_duration(timeout);
  out += ", socket_wait_timeout: ";
  out += orn::format_duration(socket_wait_timeout);
  out += fmt::format(", queue_size: {}, tls: {}, tls_ca: ", queue_size, tls);
  if (tls_ca) {
    out += "Some(";
    orn::append_debug_quoted(out, *tls_ca);
    out += ")";
  } else {
    out += "None";
  }
  // The doubled brace is fmt's escape for a single closing brace.
  out += fmt::format(", need_data_stream: {}, max_frame_size: {} }}", need_data_stream,
                     max_frame_size);
  return out;
}

bool is_unix_socket_path(std::string_view path) {
  return path.ends_with(".sock") || path.ends_with(".socket");
}

std::string_view tls_server_name(std::string_view path) {
  // Searching from the right keeps the colons inside an IPv6 address: "[::1]:7777" is cut at index
  // 5.
  const size_t colon = path.rfind(':');
  return colon == std::string_view::npos ? path : path.substr(0, colon);
}

}  // namespace skarn
