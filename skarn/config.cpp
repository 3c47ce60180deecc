#include "skarn/config.h"

#include <fmt/format.h>

#include "orn-common/error.h"

namespace skarn {
namespace {

// Whole units, then the fraction without trailing zeros.
std::string with_fraction(uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string Config::debug() const {
  std::string out = "Config { path: ";
  orn::append_debug_quoted(out, path);
  out += ", user: ";
  orn::append_debug_quoted(out, user);
  out += ", password: ***, timeout: ";
  out += format_duration(timeout);
  out += ", socket_wait_timeout: ";
  out += format_duration(socket_wait_timeout);
  out += fmt::format(", queue_size: {}, tls: {}, tls_ca: ", queue_size, tls);
  if (tls_ca) {
    out += "Some(";
    orn::append_debug_quoted(out, *tls_ca);
    out += ")";
  } else {
    out += "None";
  }
  out += fmt::format(", need_data_stream: {}, max_frame_size: {} }}", need_data_stream,
                     max_frame_size);
  return out;
}

bool is_unix_socket_path(std::string_view path) {
  return path.ends_with(".sock") || path.ends_with(".socket");
}

std::string_view tls_server_name(std::string_view path) {
  const size_t colon = path.rfind(':');
  return colon == std::string_view::npos ? path : path.substr(0, colon);
}

}  // namespace skarn
