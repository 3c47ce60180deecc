/*
 * Turns errors into text: the kind selects a fixed phrase, display joins it to the message, and
 * the outward conversion passes on that result.
 */
#include "skarn/error.h"

namespace skarn {

std::string_view error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::AccessDenied:
      return "Access denied";
    case ErrorKind::InvalidData:
      return "Invalid data";
    case ErrorKind::Io:
      return "I/O error";
    case ErrorKind::Eof:
      return "EOF";
    case ErrorKind::Timeout:
      return "Timeout";
    case ErrorKind::Internal:
      return "Internal error";
    case ErrorKind::WillTryLater:
      return "Will try later";
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return "Internal error";
}

Error Error::from_io(std::error_code ec) {
  // Comparing with std::errc goes through the portable error condition, so the system category's
  // EPIPE matches.
  const bool eof = ec == std::errc::broken_pipe;
  return {eof ? ErrorKind::Eof : ErrorKind::Io, ec.message()};
}

std::string Error::display() const {
  if (!message) return std::string(error_kind_text(kind));
  return fmt::format("{}: {}", error_kind_text(kind), *message);
}

orn::Error skarn_error_to_error(const Error& e) {
  return orn::Error(orn::ErrorKind::IOError, e.display());
}

}  // namespace skarn
