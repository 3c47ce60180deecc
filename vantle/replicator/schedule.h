// The client schedulers: once the node's core reports itself active, one task per client sends a
// trigger into the client's trigger channel at each time of its cron schedule (local time). The
// client's trigger loop decides whether a session starts; a trigger that finds one still waiting
// is dropped.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <optional>

#include "orn-common/cron.h"
#include "vantle/replicator/state.h"

namespace vantle {

using SystemTime = std::chrono::system_clock::time_point;

// The next time `schedule` fires after `from` that is still ahead of `now`: fire times at or
// before `now` are skipped, never made up. None when the schedule has no further time.
std::optional<SystemTime> next_fire_time(const orn::Schedule& schedule, SystemTime from,
                                         SystemTime now);

// One client's scheduler: sleeps until each fire time in turn and offers one trigger, without
// waiting. Ends, with a warning, when the schedule has no further time, and silently when it
// wakes to find the service stopping.
asio::awaitable<void> client_scheduler(ClientSchedule schedule);

}  // namespace vantle
