// The error of the bus library: a one-byte kind with a fixed text and an optional message, the
// broker's one-byte result codes, and the conversions into the common Error and into RPC codes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "orn-common/error.h"
#include "orn-common/utf8.h"

namespace corvel {

enum class BusErrorKind : uint8_t {
  ClientNotRegistered = 0x71,
  Data = 0x72,
  Io = 0x73,
  Other = 0x74,
  NotSupported = 0x75,
  Busy = 0x76,
  NotDelivered = 0x77,
  Timeout = 0x78,
  Access = 0x79,
  Eof = 0xFF,
};

// "Client not registered", "Data Error", ... "Eof".
std::string_view bus_error_kind_text(BusErrorKind k);

struct BusError {
  BusErrorKind kind = BusErrorKind::Other;
  std::optional<std::string> message;

  BusError() = default;
  explicit BusError(BusErrorKind k) : kind(k) {}
  BusError(BusErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  static BusError data(std::string msg) { return {BusErrorKind::Data, std::move(msg)}; }
  // An end of the stream, a broken pipe or a reset connection is Eof without a message; any
  // other failure is Io with the system's text. Asio's end-of-file code counts as the end of
  // the stream, so the reader can hand its error codes over unchanged.
  static BusError from_io(std::error_code ec);
  // A Data error whose message is the decoding error's text.
  static BusError from_utf8(const orn::Utf8Error& e) { return data(e.display()); }

  // The kind's text, or the kind's text, ": " and the message.
  std::string display() const;

  bool operator==(const BusError&) const = default;
};

template <class T>
using BusResult = tl::expected<T, BusError>;

inline tl::unexpected<BusError> bus_fail(BusError e) {
  return tl::unexpected<BusError>(std::move(e));
}
inline tl::unexpected<BusError> bus_fail(BusErrorKind k, std::string msg) {
  return tl::unexpected<BusError>(BusError(k, std::move(msg)));
}

// Broker result codes (greeting response, registration response, Acknowledge).
inline constexpr uint8_t RESULT_OK = 0x01;

// The kind that a result code other than RESULT_OK stands for; unknown codes are Other.
BusErrorKind bus_error_kind_from_result(uint8_t code);
// The result code a broker sends for a failure of kind `k` (the kind byte).
inline constexpr uint8_t result_code(BusErrorKind k) { return static_cast<uint8_t>(k); }
// An Acknowledge's result: success for RESULT_OK, else the error of the code without a message.
BusResult<void> decode_result(uint8_t code);

// Inside a process: an IOError whose message is the bus error's display.
orn::Error from_bus_error(const BusError& e);

// Across an RPC boundary a bus failure travels as -32000 minus its kind byte, without data.
using RpcError = orn::RpcError;
inline constexpr int16_t rpc_code(BusErrorKind k) {
  return static_cast<int16_t>(-32000 - static_cast<int>(k));
}
inline RpcError to_rpc_error(BusErrorKind k) { return RpcError{rpc_code(k), std::nullopt}; }
inline RpcError to_rpc_error(const BusError& e) { return to_rpc_error(e.kind); }
// An RPC call that did not finish in time reports the code of a bus timeout.
inline constexpr int16_t RPC_CODE_TIMEOUT = rpc_code(BusErrorKind::Timeout);
// An acknowledgement or reply channel that closed without a value.
inline constexpr int16_t RPC_CODE_CLOSED = rpc_code(BusErrorKind::Eof);

}  // namespace corvel

template <>
struct fmt::formatter<corvel::BusError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvel::BusError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<corvel::BusErrorKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(corvel::BusErrorKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(corvel::bus_error_kind_text(k), ctx);
  }
};
