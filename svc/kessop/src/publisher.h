// The controller's long-running tasks besides the action queue workers:
//
// - state_publisher drains the state queue onto the bus, one publication at a time in queue
//   order, QoS No; a failed publication is logged and its item is lost;
// - start_puller_task waits for the node's core to report itself active, then starts the puller;
// - run_puller runs one pull pass per tick of `pull_interval`; a pass that outlasts the interval
//   is not cut short, the ticks it missed are skipped, and the next tick logs "PLC puller timeout";
// - run_pinger pings the PLC at a fixed period and arms the delayed exit when a ping fails.
//
// The puller and the pinger end at the first turn of their loop that finds the service
// terminating; the publisher ends once the queue is closed and drained.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/time_value.h"
#include "svc/kessop/src/config.h"
#include "svc/kessop/src/main.h"

namespace kessop {

// While on, memory the allocator has free goes back to the system at once, not some time later:
// from the start of start-up until the end of the first pull pass, whose garbage (the
// configuration, the scan's requests and replies) a controller of many symbols would otherwise
// keep resident for its whole life, as nothing makes the allocator look at it again; and while
// callers of `action` wait for room in a unit's queue (FreeMemoryAtOnce). Each `true` is undone
// by one `false`; it is on while any is not. Nothing happens when the process does not run on
// mimalloc.
void free_memory_at_once(bool on);

// free_memory_at_once while it lives, and for `tail` after the last such hold has gone: what the
// waits of many callers held is freed only as their replies and events go out, some time after
// the last of them was served, and memory freed without this goes back to the system only when
// the allocator happens to touch the same place again. At the end of the tail each worker of the
// runtime drops the blocks Asio keeps for reuse and gives back what is free, before the usual
// delay holds again.
class FreeMemoryAtOnce {
 public:
  static constexpr orn::rt::Duration kTail = std::chrono::seconds(2);

  explicit FreeMemoryAtOnce(asio::any_io_executor ex, orn::rt::Duration tail = kTail);
  ~FreeMemoryAtOnce();
  FreeMemoryAtOnce(const FreeMemoryAtOnce&) = delete;
  FreeMemoryAtOnce& operator=(const FreeMemoryAtOnce&) = delete;

 private:
  asio::any_io_executor ex_;
  orn::rt::Duration tail_;
};

asio::awaitable<void> state_publisher(std::shared_ptr<corvel::LockedBusClient> bus,
                                      StateReceiver rx);

// Waits until state_publisher has handed to the bus every state queued into `tx` before this
// call, at most `limit` (the wait for room in the queue included): true once it has, false when
// the queue is closed or the limit passes first. The mark it queues for this is never published.
asio::awaitable<bool> flush_states(const StateSender& tx, orn::rt::Duration limit);

// Calls "test" of the core every 100 ms (under `startup_timeout` each) until it answers active or
// the service terminates, then starts run_puller as a task of its own either way, and ends.
asio::awaitable<void> start_puller_task(std::vector<PullSymbol> pull, orn::Duration pull_interval,
                                        std::optional<orn::Duration> pull_cache_sec,
                                        orn::Duration startup_timeout,
                                        std::shared_ptr<corvel::RpcClient> rpc, StateSender tx);

// Logs "starting puller, interval: <pull_interval>", then runs the passes of a Puller over
// `pull` with the cache time `pull_cache_sec`.
asio::awaitable<void> run_puller(std::vector<PullSymbol> pull, orn::Duration pull_interval,
                                 std::optional<orn::Duration> pull_cache_sec, StateSender tx);

// The puller's loop over its ticks and its pass: until the service terminates, waits for
// `next_tick` (the scheduled time of the tick), logs "PLC puller timeout" when more than
// `interval` has passed since the scheduled time of the tick before, and awaits `pass` with the
// time the next tick is due. A stop that comes during the wait for a tick starts no pass.
using TickSource = std::function<asio::awaitable<orn::rt::Clock::time_point>()>;
using PullPass = std::function<asio::awaitable<void>(orn::rt::Clock::time_point next_due)>;
asio::awaitable<void> puller_loop(orn::rt::Duration interval, TickSource next_tick, PullPass pass);

// `ping_interval`, or half of `timeout` when it is absent.
orn::Duration ping_period(std::optional<orn::Duration> ping_interval, orn::Duration timeout);

// Pings every ping_period (the first ping at once); a failure logs "ADS ping error: <error>"
// under "orn_kessop::adsbr" and calls panic_after_delay.
asio::awaitable<void> run_pinger(std::optional<orn::Duration> ping_interval, orn::Duration timeout);

}  // namespace kessop
