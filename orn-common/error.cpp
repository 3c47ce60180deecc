#include "orn-common/error.h"

#include <fmt/format.h>

#include <array>
#include <ostream>

#include "orn-common/utf8.h"

namespace orn {
namespace {

struct KindInfo {
  ErrorKind kind;
  std::string_view name;
  std::string_view text;
};

constexpr std::array<KindInfo, 29> kKinds{{
    {ErrorKind::ResourceNotFound, "ResourceNotFound", "Resource not found"},
    {ErrorKind::AccessDenied, "AccessDenied", "Access denied"},
    {ErrorKind::Other, "Other", "Other"},
    {ErrorKind::NotReady, "NotReady", "Not ready"},
    {ErrorKind::Unsupported, "Unsupported", "Unsupported"},
    {ErrorKind::CoreError, "CoreError", "Core error"},
    {ErrorKind::Timeout, "Timeout", "Timed out"},
    {ErrorKind::InvalidData, "InvalidData", "Invalid data"},
    {ErrorKind::FunctionFailed, "FunctionFailed", "Function failed"},
    {ErrorKind::Aborted, "Aborted", "Aborted"},
    {ErrorKind::ResourceAlreadyExists, "ResourceAlreadyExists", "Resource already exists"},
    {ErrorKind::ResourceBusy, "ResourceBusy", "Resource busy"},
    {ErrorKind::MethodNotImplemented, "MethodNotImplemented", "Method not implemented"},
    {ErrorKind::TokenRestricted, "TokenRestricted", "Token restricted"},
    {ErrorKind::IOError, "IOError", "IO error"},
    {ErrorKind::RegistryError, "RegistryError", "Registry error"},
    {ErrorKind::OrnHIAuthenticationRequired, "OrnHIAuthenticationRequired",
     "OrnHI authentication required"},
    {ErrorKind::AccessDeniedMoreDataRequired, "AccessDeniedMoreDataRequired",
     "Access denied, more data required"},
    {ErrorKind::BusClientNotRegistered, "BusClientNotRegistered", "Bus client not registered"},
    {ErrorKind::BusData, "BusData", "Bus data error"},
    {ErrorKind::BusIo, "BusIo", "Bus IO error"},
    {ErrorKind::BusOther, "BusOther", "Bus error"},
    {ErrorKind::BusNotSupported, "BusNotSupported", "Bus feature not supported"},
    {ErrorKind::BusBusy, "BusBusy", "Bus busy"},
    {ErrorKind::BusNotDelivered, "BusNotDelivered", "Bus not delivered"},
    {ErrorKind::BusTimeout, "BusTimeout", "Bus timed out"},
    {ErrorKind::BusAccess, "BusAccess", "Bus op access denied"},
    {ErrorKind::MethodNotFound, "MethodNotFound", "Method not found"},
    {ErrorKind::InvalidParameter, "InvalidParameter", "Invalid parameter"},
}};

const KindInfo* find(ErrorKind k) {
  for (const auto& i : kKinds) {
    if (i.kind == k) return &i;
  }
  return nullptr;
}

}  // namespace

ErrorKind error_kind_from_code(int16_t code) {
  for (const auto& i : kKinds) {
    if (error_code(i.kind) == code) return i.kind;
  }
  return ErrorKind::Other;
}

std::string_view error_kind_text(ErrorKind k) {
  const KindInfo* i = find(k);
  return i ? i->text : "Other";
}

std::string_view error_kind_name(ErrorKind k) {
  const KindInfo* i = find(k);
  return i ? i->name : "Other";
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

Error Error::from_io_error(std::error_code ec) { return Error(ErrorKind::IOError, ec.message()); }

Error Error::io(std::string_view context, int err) {
  return Error(ErrorKind::IOError,
               fmt::format("{}: {}", context, std::error_code(err, std::generic_category()).message()));
}

RpcError Error::into_rpc_error() && {
  RpcError r;
  r.code = error_code(kind);
  r.data.emplace();
  if (message) r.data->assign(message->begin(), message->end());
  return r;
}

Error Error::from_rpc_error(const RpcError& e) {
  Error out(error_kind_from_code(e.code));
  if (e.data) {
    if (is_utf8(std::span<const uint8_t>(*e.data))) {
      out.message.emplace(e.data->begin(), e.data->end());
    } else {
      out.message.emplace();
    }
  }
  return out;
}

std::string Error::display() const {
  std::string out(error_kind_text(kind));
  if (message) {
    out += ": ";
    out += *message;
  }
  return out;
}

std::string Error::debug() const {
  std::string out = "Error { kind: ";
  out += error_kind_name(kind);
  out += ", message: ";
  if (message) {
    out += "Some(";
    append_debug_quoted(out, *message);
    out += ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }

void PrintTo(const RpcError& e, std::ostream* os) {
  std::string out = fmt::format("RpcError {{ code: {}, data: ", e.code);
  if (e.data) {
    out += "Some(";
    append_debug_quoted(
        out, std::string_view(reinterpret_cast<const char*>(e.data->data()), e.data->size()));
    out += ")";
  } else {
    out += "None";
  }
  *os << out << " }";
}

}  // namespace orn
