// The controller's own RPC methods: `kill`, `action`, `var.get`, `var.set`, `terminate` and
// `var.set_bulk`.
#pragma once

#include <array>
#include <asio.hpp>
#include <string_view>

#include "corvel/rpc_client.h"

namespace kessop {

class ControllerHandlers;

inline constexpr std::array<std::string_view, 6> kOapiMethods = {
    "kill", "action", "var.get", "var.set", "terminate", "var.set_bulk"};

constexpr bool is_oapi_method(std::string_view method) {
  for (std::string_view m : kOapiMethods) {
    if (m == method) return true;
  }
  return false;
}

// Serves one request for `method`, one of kOapiMethods; called by the dispatch once the service
// is active.
asio::awaitable<corvel::RpcReply> handle_oapi_call(const ControllerHandlers& handlers,
                                                   std::string_view method,
                                                   corvel::RpcEvent request);

}  // namespace kessop
