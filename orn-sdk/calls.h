// Helpers of the services' own code: a call of another service's bus method under a deadline, and
// the topics of the item state events a set of OID masks covers.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/oid_mask.h"
#include "orn-common/runtime/runtime.h"

namespace orn {

// Calls `method` of the service `target` and waits for the reply at most `timeout`. The reply
// event (its result is `payload()`), or: Timeout without a message when the timeout passes first
// (the call is abandoned; a late reply is dropped; a request already on its way out is written
// whole first, within the bus client's write timeout); the RPC error converted by
// Error::from_rpc_error otherwise (kind by code, message from the data): an error reply of the
// target, a bus failure, or BusTimeout when the bus client's own reply timeout passes first.
// Neither retries nor logs. `params` is sent as given (an empty payload is allowed).
asio::awaitable<Result<corvel::RpcEvent>> rpc_call_with_timeout(
    corvel::RpcClient& rpc, std::string_view target, std::string_view method,
    corvel::BusPayload params, corvel::QoS qos, rt::Duration timeout);

// The bus id of the node's core.
inline constexpr std::string_view kCoreSvc = "orn.core";

// Waits until the node's core says it is active. Every 100 ms (the first time at once; ticks
// missed during a slow call follow at once) it fails with FunctionFailed "core load wait aborted,
// the service is not active" when SERVICE_TERMINATING is set, else calls "test" of "orn.core"
// without parameters (QoS Processed, under `timeout`) and returns once the reply reads as a `TR`
// with `active` true; a failed call, a reply that does not read and `active` false wait for the
// next tick, silently. Unless `wait_forever`, it fails with Timeout (no message) once `timeout`
// has passed since the start; no call is cut short by that limit, a call's own timeout is only
// shortened to end with it.
asio::awaitable<Result<void>> wait_core(corvel::RpcClient& rpc, rt::Duration timeout,
                                        bool wait_forever);

// Which item state events a subscription covers.
enum class EventKind : uint8_t { Local = 0, Remote = 1, Any = 2 };

// "ST/LOC/", "ST/REM/" or "ST/+/".
std::string_view state_topic_prefix(EventKind kind);

// The topic of each mask of the set: the kind's prefix and the mask's path form ("ST/LOC/#",
// "ST/+/unit/a/#"), lazily, in the set's own order. The set must outlive the view.
inline auto state_topics(EventKind kind, const OIDMaskList::MaskSet& masks) {
  return masks | std::views::transform([prefix = state_topic_prefix(kind)](const OIDMask& m) {
           return std::string(prefix) + m.as_path();
         });
}

// Subscribes the RPC client's bus connection to the state topics of `masks`, all in one bulk
// subscription with QoS No (no confirmation awaited); nothing is sent for an empty set. A bus
// failure is IOError with the bus error's text.
asio::awaitable<Result<void>> subscribe_state_topics(corvel::RpcClient& rpc,
                                                     const OIDMaskList::MaskSet& masks,
                                                     EventKind kind);

}  // namespace orn
