// The service's bus connection: the connect under the bus timeout, and the RPC layer over it.
//
//   auto rpc = co_await init_rpc(initial, std::make_shared<MyHandlers>(info));
//   if (!rpc) co_return fail(std::move(rpc.error()));
//   auto bus = (*rpc)->client();  // for mark_ready, init_logs, publications
#pragma once

#include <asio.hpp>
#include <memory>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-sdk/initial.h"

namespace orn {

// `bus.timeout`, else `timeout.default`, else 5 seconds (InvalidData when the chosen number is not
// a usable duration).
Result<Duration> bus_timeout(const Initial& initial);

// The connection settings: the bus path, the service id as the client name, `buf_size`,
// `queue_size`, `buf_ttl` read as microseconds, and `timeout`. Only the bus type "native" exists:
// any other fails with MethodNotImplemented "bus type <type> is not supported".
Result<corvel::IpcConfig> bus_ipc_config(const Initial& initial, Duration timeout);

// Connects to the node's bus and registers under the service id. Errors: the bus type as above
// (nothing is connected); a failed connect, its own time-out included, as IOError with the bus
// error's text ("Timeout" when the connect's own bound, the bus timeout, passes); a connect that
// overruns its own bound (by 100 ms), Timeout without a message.
asio::awaitable<Result<std::unique_ptr<corvel::IpcClient>>> init_bus_client(const Initial& initial);

// init_bus_client, then the RpcClient over the connection with `handlers`; it dispatches incoming
// requests, notifications and frames to them from this moment on.
asio::awaitable<Result<std::shared_ptr<corvel::RpcClient>>> init_rpc(
    const Initial& initial, std::shared_ptr<corvel::RpcHandlers> handlers);

}  // namespace orn
