// The controller's own bus methods: `action` accepts a unit action into its unit's queue,
// `kill` and `terminate` cancel waiting actions, `var.get`, `var.set` and `var.set_bulk` read and
// write PLC symbols by name. No method checks its caller: access to them rests on the node's bus.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvel/rpc_client.h"
#include "svc/kessop/src/state_queue.h"

namespace kessop {

// Serves one call of `kill`, `action`, `var.get`, `var.set`, `terminate` or `var.set_bulk` with
// the request's params block. An empty block is refused with -32602 without data; a block that
// does not decode with InvalidData and the decoder's text; every other failure travels as the
// RPC error of its `Error`. `state_tx` carries the accepted-action events of `action`.
asio::awaitable<corvel::RpcReply> handle_oapi_call(std::string_view method,
                                                   std::span<const uint8_t> params,
                                                   const StateSender& state_tx);

}  // namespace kessop
