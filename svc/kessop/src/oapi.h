// The controller's own bus methods: `action` accepts a unit action into its unit's queue,
// `kill` and `terminate` cancel waiting actions, `var.get`, `var.set` and `var.set_bulk` read and
// write PLC symbols by name. No method checks its caller: access rests on the node's bus.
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

// Serves one request of a method of kOapiMethods, once the dispatch has found the service active.
// An empty params block is refused with -32602 without data, one that does not decode with
// InvalidData and the decoder's text; every other failure is the RPC error of its `Error`.
// `action` queues its accepted event through the handlers' state queue sender; an action whose
// unit queue closes after that event ends with a failed event (128, the broken queue as its error)
// besides the refusal. An `action` that finds no free place in its unit's queue, or other
// callers waiting for one, waits in the unit's line and is answered through `later` once it is in
// the queue (or refused from there when the queue has closed): no answer is returned then.
asio::awaitable<std::optional<corvel::RpcReply>> handle_oapi_call(
    const ControllerHandlers& handlers, std::string_view method, corvel::RpcEvent request,
    corvel::LaterAnswer& later);

}  // namespace kessop
