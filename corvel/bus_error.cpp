#include "corvel/bus_error.h"

#include <cerrno>
#include <cstring>

namespace corvel {

std::string_view bus_error_kind_text(BusErrorKind k) {
  switch (k) {
    case BusErrorKind::ClientNotRegistered:
      return "Client not registered";
    case BusErrorKind::Data:
      return "Data Error";
    case BusErrorKind::Io:
      return "I/O Error";
    case BusErrorKind::Other:
      return "Error";
    case BusErrorKind::NotSupported:
      return "Feature not supported";
    case BusErrorKind::Busy:
      return "Busy";
    case BusErrorKind::NotDelivered:
      return "Frame not delivered";
    case BusErrorKind::Timeout:
      return "Timeout";
    case BusErrorKind::Access:
      return "Access denied";
    case BusErrorKind::Eof:
      return "Eof";
  }
  return "Error";
}

BusError BusError::from_io(std::error_code ec) {
  // Asio reports a closed stream as value 2 of its "asio.misc" category; the codec stays free of
  // Asio headers, so the category is recognised by name.
  const bool end_of_stream = ec.value() == 2 && std::strcmp(ec.category().name(), "asio.misc") == 0;
  // Asio's system category carries errno values without mapping them to the portable conditions,
  // so its codes are compared by value.
  const bool errno_code = ec.category() == std::system_category() ||
                          ec.category() == std::generic_category() ||
                          std::strcmp(ec.category().name(), "asio.system") == 0;
  const bool peer_gone = errno_code && (ec.value() == EPIPE || ec.value() == ECONNRESET);
  if (end_of_stream || peer_gone || ec == std::errc::broken_pipe ||
      ec == std::errc::connection_reset) {
    return BusError(BusErrorKind::Eof);
  }
  return BusError(BusErrorKind::Io, ec.message());
}

std::string BusError::display() const {
  std::string out(bus_error_kind_text(kind));
  if (message) {
    out += ": ";
    out += *message;
  }
  return out;
}

BusErrorKind bus_error_kind_from_result(uint8_t code) {
  switch (code) {
    case 0x71:
      return BusErrorKind::ClientNotRegistered;
    case 0x72:
      return BusErrorKind::Data;
    case 0x73:
      return BusErrorKind::Io;
    case 0x75:
      return BusErrorKind::NotSupported;
    case 0x76:
      return BusErrorKind::Busy;
    case 0x77:
      return BusErrorKind::NotDelivered;
    case 0x79:
      return BusErrorKind::Access;
    default:
      return BusErrorKind::Other;  // a broker never reports Timeout or Eof
  }
}

BusResult<void> decode_result(uint8_t code) {
  if (code == RESULT_OK) return {};
  return bus_fail(BusError(bus_error_kind_from_result(code)));
}

orn::Error from_bus_error(const BusError& e) {
  return orn::Error(orn::ErrorKind::IOError, e.display());
}

}  // namespace corvel
