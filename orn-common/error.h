// The one error type of both services: a kind with a platform-wide 16-bit code and an optional
// message. Codes travel unchanged in RPC error replies, so every peer reads back the same kind.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace orn {

enum class ErrorKind : int16_t {
  ResourceNotFound = -32001,
  AccessDenied = -32002,
  Other = -32004,
  NotReady = -32005,
  Unsupported = -32006,
  CoreError = -32007,
  Timeout = -32008,
  InvalidData = -32009,
  FunctionFailed = -32010,
  Aborted = -32011,
  ResourceAlreadyExists = -32012,
  ResourceBusy = -32013,
  MethodNotImplemented = -32014,
  TokenRestricted = -32015,
  IOError = -32016,
  RegistryError = -32017,
  OrnHIAuthenticationRequired = -32018,
  AccessDeniedMoreDataRequired = -32022,
  BusClientNotRegistered = -32113,
  BusData = -32114,
  BusIo = -32115,
  BusOther = -32116,
  BusNotSupported = -32117,
  BusBusy = -32118,
  BusNotDelivered = -32119,
  BusTimeout = -32120,
  BusAccess = -32121,
  MethodNotFound = -32601,
  InvalidParameter = -32602,
};

inline constexpr int16_t error_code(ErrorKind k) { return static_cast<int16_t>(k); }
// Any code that is not one of the kinds reads as Other.
ErrorKind error_kind_from_code(int16_t code);
// The display text ("Access denied").
std::string_view error_kind_text(ErrorKind k);
// The debug name ("AccessDenied").
std::string_view error_kind_name(ErrorKind k);

// The error of an RPC call as it crosses the bus: a code and optional data bytes.
struct RpcError {
  int16_t code = 0;
  std::optional<std::vector<uint8_t>> data;
  bool operator==(const RpcError&) const = default;
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::optional<std::string> message;

  Error() = default;
  explicit Error(ErrorKind k) : kind(k) {}
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  static Error not_found(std::string msg) { return {ErrorKind::ResourceNotFound, std::move(msg)}; }
  static Error access(std::string msg) { return {ErrorKind::AccessDenied, std::move(msg)}; }
  static Error invalid_data(std::string msg) { return {ErrorKind::InvalidData, std::move(msg)}; }
  static Error failed(std::string msg) { return {ErrorKind::FunctionFailed, std::move(msg)}; }
  static Error unsupported(std::string msg) { return {ErrorKind::Unsupported, std::move(msg)}; }
  static Error invalid_params(std::string msg) {
    return {ErrorKind::InvalidParameter, std::move(msg)};
  }
  static Error busy(std::string msg) { return {ErrorKind::ResourceBusy, std::move(msg)}; }
  static Error timeout() { return Error(ErrorKind::Timeout); }

  // An IOError whose message is the system's text for the failure.
  static Error from_io_error(std::error_code ec);
  static Error from_errno(int err) {
    return from_io_error(std::error_code(err, std::generic_category()));
  }
  // An IOError with context: "<context>: <system text>".
  static Error io(std::string_view context, int err);

  RpcError into_rpc_error() &&;
  static Error from_rpc_error(const RpcError& e);

  // "Access denied" or "Access denied: <message>".
  std::string display() const;
  // Error { kind: AccessDenied, message: Some("...") }
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

// The debug form, for test failure messages; the data of an RPC error as quoted text.
void PrintTo(const Error& e, std::ostream* os);
void PrintTo(const RpcError& e, std::ostream* os);

template <class T>
using Result = tl::expected<T, Error>;
using tl::unexpected;

// Shorthand for returning an error from a function that returns Result<T>.
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(ErrorKind k, std::string msg) {
  return tl::unexpected<Error>(Error(k, std::move(msg)));
}

// Writes `s` in double quotes with backslash escapes for quotes, backslashes and control
// characters, the form every debug output of the system uses.
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace orn

template <>
struct fmt::formatter<orn::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orn::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<orn::ErrorKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(orn::ErrorKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orn::error_kind_text(k), ctx);
  }
};
