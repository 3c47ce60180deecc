#include "vantle/replicator/schedule.h"

#include "orn-common/log.h"
#include "orn-sdk/calls.h"
#include "orn-sdk/lifecycle.h"

namespace vantle {

namespace {

spdlog::logger& log() { return orn::log::get("orn_vantle::replicator::client"); }

}  // namespace

std::optional<SystemTime> next_fire_time(const orn::Schedule& schedule, SystemTime from,
                                         SystemTime now) {
  auto fire = schedule.next_after(from);
  // Every fire time up to `now` is skipped, so the first one after `now` is the answer: asked for
  // directly, a clock set forward by years costs one lookup, not one per missed time.
  if (fire && *fire <= now) fire = schedule.next_after(now);
  return fire;
}

asio::awaitable<void> client_scheduler(ClientSchedule schedule) {
  SystemTime from = std::chrono::system_clock::now();
  for (;;) {
    auto now = std::chrono::system_clock::now();
    auto fire = next_fire_time(schedule.schedule, from, now);
    if (!fire) {
      log().warn("client {} auto-replication scheduling finished, no upcoming schedules",
                 schedule.name);
      co_return;
    }
    from = *fire;
    now = std::chrono::system_clock::now();
    if (*fire <= now) continue;
    co_await orn::rt::sleep(*fire - now);
    if (orn::SERVICE_TERMINATING.load()) co_return;
    log().debug("triggering client {}", schedule.name);
    Trigger trigger;
    (void)schedule.trigger.try_send(std::move(trigger));
  }
}

asio::awaitable<void> start_schedulers(std::vector<ClientSchedule> schedules, orn::Duration timeout,
                                       std::shared_ptr<corvel::RpcClient> rpc) {
  if (auto ready = co_await orn::wait_core(*rpc, timeout.to_chrono(), true); !ready) {
    orn::log::get("orn_vantle::replicator").error("{}", ready.error());
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  for (auto& s : schedules) orn::rt::spawn(ex, client_scheduler(std::move(s)));
}

}  // namespace vantle
