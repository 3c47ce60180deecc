// The error of the skarn pub/sub client: a kind and an optional message. Every failure of the
// connect, the streams, the client's tasks and its operations is one of these; at the boundary to
// the rest of the system it becomes an orn::Error of kind IOError carrying this display text.
// Pure code.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "orn-common/error.h"

namespace skarn {

enum class ErrorKind : uint8_t {
  AccessDenied = 0,
  InvalidData = 1,
  Io = 2,
  Eof = 3,
  Timeout = 4,
  Internal = 5,
  WillTryLater = 6,
};

// "Access denied", "Invalid data", "I/O error", "EOF", "Timeout", "Internal error",
// "Will try later".
std::string_view error_kind_text(ErrorKind kind);

struct Error {
  std::optional<std::string> message;
  ErrorKind kind = ErrorKind::Internal;

  Error() = default;
  explicit Error(ErrorKind k) : kind(k) {}
  Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

  // An operating-system failure: broken pipe is kind Eof, anything else Io; the message is the
  // system's text.
  static Error from_io(std::error_code ec);
  // A stream that ended before the bytes asked for: Eof "early eof".
  static Error early_eof() { return {ErrorKind::Eof, "early eof"}; }
  // A TLS failure: kind Io with the TLS library's text.
  static Error from_tls(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  // A time limit that passed: Timeout "deadline has elapsed".
  static Error from_elapsed() { return {ErrorKind::Timeout, "deadline has elapsed"}; }
  // Internal "Communication lost": the control processor is gone.
  static Error communication_lost() { return {ErrorKind::Internal, "Communication lost"}; }

  // The kind's text alone, or "<kind text>: <message>".
  std::string display() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(ErrorKind k, std::string msg) {
  return tl::unexpected<Error>(Error(k, std::move(msg)));
}

// The common error of a failed pub/sub operation: IOError whose message is e's display text.
orn::Error skarn_error_to_error(const Error& e);

}  // namespace skarn

template <>
struct fmt::formatter<skarn::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const skarn::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
