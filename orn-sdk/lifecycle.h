// The life cycle of a running service: the two process-wide flags that say whether it serves and
// whether it is stopping, the main wait, the watcher of the node's liveness channel on standard
// input, the signal tasks, and the delayed exit after a critical failure.
//
// A service's main body calls, in this order: spawn_signal_handlers early in its start,
// mark_ready when it is ready to serve, block_until_stopped as its main wait, mark_terminating
// once that returns; then it returns and the process exits with code 0.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <optional>

#include "corvel/bus_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/time_value.h"

namespace orn {

// The topic of the status reports.
inline constexpr std::string_view kStatusTopic = "SVC/ST";

// True while the service serves: every RPC handler answers "service is not ready" (NotReady)
// while it is false. False at process start.
inline std::atomic<bool> SERVICE_ACTIVE{false};
// True once a stop is under way; long-running loops give up when they see it. Never cleared.
inline std::atomic<bool> SERVICE_TERMINATING{false};

// What every stop path does: SERVICE_ACTIVE false first, then SERVICE_TERMINATING true.
void request_stop();

// Reports "ready": publishes the map {"status": "ready"} on SVC/ST with QoS Processed, holding
// `lock` (the lock every user of `bus` shares) until the broker has acknowledged it, then sets
// SERVICE_ACTIVE, unless a stop was requested meanwhile (that request is not lost). Fails with
// IOError: the bus error's text, or "channel closed" when the connection dropped before the
// acknowledgement; the flag is then left as it was.
asio::awaitable<Result<void>> mark_ready(rt::Mutex& lock, corvel::BusClient& bus);
// The same through the RPC client's shared bus client (RpcClient::client()), under its lock.
asio::awaitable<Result<void>> mark_ready(corvel::LockedBusClient& bus);

// Stops the service (the flags as every stop path) and reports "terminating" as mark_ready
// reports "ready"; the flags stay as stored whatever the report gives.
asio::awaitable<Result<void>> mark_terminating(rt::Mutex& lock, corvel::BusClient& bus);
asio::awaitable<Result<void>> mark_terminating(corvel::LockedBusClient& bus);

// The service's main wait: returns once SERVICE_ACTIVE is false or SERVICE_TERMINATING is set
// (checked every 100 ms). When `bus_connected` (IpcClient::connected_beacon(), or
// RpcClient::client()->connected_flag()) is given and reads
// false, logs "CRITICAL: bus disconnected" (also as a line on standard error unless the log goes
// to the console already), has the process killed at once (SIGKILL) and returns. Never fails.
asio::awaitable<void> block_until_stopped(corvel::ConnectedFlag bus_connected);

// The liveness channel: standard input (already non-blocking, registered with the reactor). A
// 0x00 byte is a keep-alive; any other byte, the end of input or a read error stops the service
// and kills its process tree (SIGTERM at once, SIGKILL after `shutdown_timeout`).
asio::awaitable<void> stdin_watcher(asio::posix::stream_descriptor input,
                                    Duration shutdown_timeout);

// Standard input, non-blocking and registered with the reactor of `ex`, for stdin_watcher
// (through a close-on-exec duplicate, so descriptor 0 itself stays open). IOError on failure.
Result<asio::posix::stream_descriptor> watchable_stdin(const asio::any_io_executor& ex);

// Spawns the signal tasks on `ex`: SIGTERM and SIGHUP stop the service (later ones are
// absorbed), SIGINT changes nothing. The signals are caught from the moment this returns.
void spawn_signal_handlers(const asio::any_io_executor& ex);

// Stores the panic delay (none: a critical failure only logs).
void set_panic_delay(std::optional<Duration> delay);
std::optional<Duration> panic_delay();

// The delayed exit after a critical failure. With a stored delay d: stops the service (the flags
// as every stop path), exits the process with code 1 after d unless its normal stop has ended
// it first, and kills it 1 second later if that exit has not finished. Without one: nothing.
// Returns at once.
void panic_after_delay();

// Whether panic_after_delay has armed the delayed exit: the process is going to end with code 1,
// and a main body stopped by it must not end it as a success first.
bool panic_armed();

// On a detached thread: sleeps `delay`, then sends SIGKILL to this process.
void kill_self_after(Duration delay);
// On a detached thread: sleeps `delay`, flushes the log's sinks, standard output and error, and
// ends the process with code 1 (without running static destructors: the runtime's workers may
// still be running).
void exit_after(Duration delay);

}  // namespace orn
