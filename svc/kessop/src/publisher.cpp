#include "svc/kessop/src/publisher.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/calls.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr_write.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/pull.h"

namespace kessop {

using orn::rt::Clock;

namespace {

// Who wants freed memory given back at once, and the allocator's delay to restore once nobody
// does. A release with a tail makes the restore due that much later; one task at most waits for
// it, however many holds come and go meanwhile, and leaves when somebody holds again (whose
// release starts the next).
struct FreeAtOnce {
  std::mutex mu;
  size_t holds = 0;
  bool on = false;
  std::chrono::milliseconds usual{};
  bool restoring = false;  // a task waits for `due`
  Clock::time_point due{};

  void hold() {
    std::lock_guard g(mu);
    ++holds;
    if (!on) usual = orn::rt::keep_freed_memory({});
    on = true;
  }
  // Gives one hold back; restores at once when it was the last.
  void release_now() {
    {
      std::lock_guard g(mu);
      if (holds == 0 || --holds != 0 || !on) return;
      restore_locked();
    }
    orn::rt::release_free_memory();
  }
  // Gives one hold back; when it was the last, the restore is due `tail` from now. True when the
  // caller must start the task that waits for it.
  bool release_later(Clock::duration tail) {
    std::lock_guard g(mu);
    if (holds == 0 || --holds != 0) return false;
    due = Clock::now() + tail;
    return !std::exchange(restoring, true);
  }
  // The waiting task's next step: wait until `until`, give the free memory back (the restore is
  // due), or end (the delay restored by somebody else, or somebody holds again).
  enum class Step { Wait, Release, End };
  Step next(Clock::time_point& until) {
    std::lock_guard g(mu);
    if (holds != 0 || !on) {
      restoring = false;
      return Step::End;
    }
    if (Clock::now() < due) {
      until = due;
      return Step::Wait;
    }
    return Step::Release;
  }
  // After the release, made while freed memory still went back at once (what the release frees,
  // the blocks kept for reuse among it, would otherwise stay until the allocator next looks at
  // the pages it sat in, which a quiet service never does): restores the usual delay, unless a
  // hold came and went meanwhile, whose tail the task then waits for. True when the task is done.
  bool restore_after_release() {
    std::lock_guard g(mu);
    if (holds == 0 && on && Clock::now() < due) return false;
    restoring = false;
    if (holds == 0 && on) restore_locked();
    return true;
  }

 private:
  void restore_locked() {
    on = false;
    orn::rt::keep_freed_memory(usual);
  }
};

// Never destroyed: tasks may use it while the process ends.
FreeAtOnce& free_at_once() {
  static FreeAtOnce* f = new FreeAtOnce;
  return *f;
}

// The flushes waiting for their mark to be handed to the bus, by the mark's number. Never
// destroyed: tasks may use it while the process ends.
struct Flushes {
  std::mutex mu;
  uint64_t last = 0;
  std::unordered_map<uint64_t, orn::rt::OneShot<bool>::Sender> waiting;
};

Flushes& flushes() {
  static auto* f = new Flushes;
  return *f;
}

// A mark of the state queue: no topic, and its number as the payload.
bool is_flush_mark(const StateMessage& item) { return item.topic().empty(); }

void flush_mark_reached(const StateMessage& mark) {
  uint64_t id = 0;
  if (mark.payload().size() != sizeof id) return;
  std::memcpy(&id, mark.payload().data(), sizeof id);
  orn::rt::OneShot<bool>::Sender done;
  {
    std::lock_guard g(flushes().mu);
    auto it = flushes().waiting.find(id);
    if (it == flushes().waiting.end()) return;
    done = std::move(it->second);
    flushes().waiting.erase(it);
  }
  done.send(true);
}

}  // namespace

asio::awaitable<bool> flush_states(const StateSender& tx, orn::rt::Duration limit) {
  auto [done_tx, done_rx] = orn::rt::OneShot<bool>::open();
  uint64_t id = 0;
  {
    std::lock_guard g(flushes().mu);
    id = ++flushes().last;
    flushes().waiting.emplace(id, std::move(done_tx));
  }
  uint8_t payload[sizeof id];
  std::memcpy(payload, &id, sizeof id);
  auto reached = co_await orn::rt::with_timeout(
      limit,
      [](StateSender tx, StateMessage mark,
         orn::rt::OneShot<bool>::Receiver rx) -> asio::awaitable<bool> {
        if (co_await tx.send(std::move(mark)) != orn::rt::SendResult::Sent) co_return false;
        co_return (co_await rx.recv()).value_or(false);
      }(tx, StateMessage({}, payload), std::move(done_rx)));
  std::lock_guard g(flushes().mu);
  flushes().waiting.erase(id);
  co_return reached.has_value() && *reached;
}

void free_memory_at_once(bool on) {
  if (on) {
    free_at_once().hold();
  } else {
    free_at_once().release_now();
  }
}

FreeMemoryAtOnce::FreeMemoryAtOnce(asio::any_io_executor ex, orn::rt::Duration tail)
    : ex_(std::move(ex)), tail_(tail) {
  free_at_once().hold();
}

FreeMemoryAtOnce::~FreeMemoryAtOnce() {
  if (!free_at_once().release_later(tail_)) return;
  orn::rt::spawn(ex_, []() -> asio::awaitable<void> {
    for (;;) {
      Clock::time_point until;
      switch (free_at_once().next(until)) {
        case FreeAtOnce::Step::Wait:
          co_await orn::rt::sleep_until(until);
          break;
        case FreeAtOnce::Step::Release:
          // The bus's idle handler tasks first: those kept from the surge were parked amid its
          // memory. Woken, they end once they run; this step queues behind them on its own
          // thread, and with more workers the release's meeting of all gives them time.
          if (const auto* rpc = RPC.get()) {
            (*rpc)->let_idle_tasks_go();
            co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          co_await orn::rt::release_free_memory_on_each_worker();
          if (free_at_once().restore_after_release()) co_return;
          break;
        case FreeAtOnce::Step::End:
          co_return;
      }
    }
  }());
}

asio::awaitable<void> state_publisher(std::shared_ptr<corvel::LockedBusClient> bus,
                                      StateReceiver rx) {
  auto& log = orn::log::get("orn_kessop");
  // The states are taken from the queue some at a time: one lock of the queue and of the bus per
  // batch, not per state, which is most of the publisher's work per state when a pull pass of
  // many symbols fills the queue. A bounded batch holds the bus lock for a short while only.
  constexpr size_t kBatch = 256;
  std::vector<StateMessage> batch;
  batch.reserve(kBatch);
  while (co_await rx.recv_some(batch, kBatch)) {
    // The lock is taken per batch, never across the wait for the next one.
    std::optional<corvel::LockedBusClient::Guard> client = bus->try_lock();
    if (!client) client.emplace(co_await bus->lock());
    for (const StateMessage& item : batch) {
      if (is_flush_mark(item)) {
        flush_mark_reached(item);
        continue;
      }
      // Most states go into the client's buffer at once; the others wait in `publish`.
      if ((*client)->try_publish(item.topic(), item.payload(), corvel::QoS::No)) continue;
      // A view: the item lives until the publication is made.
      auto sent = co_await (*client)->publish(item.topic(), corvel::BusPayload(item.payload()),
                                              corvel::QoS::No);
      if (!sent) log.error("{}", sent.error().display());
    }
  }
}

asio::awaitable<void> start_puller_task(std::vector<PullSymbol> pull, orn::Duration pull_interval,
                                        std::optional<orn::Duration> pull_cache_sec,
                                        orn::Duration startup_timeout,
                                        std::shared_ptr<corvel::RpcClient> rpc, StateSender tx) {
  // Without a deadline of its own the wait ends only when the core is active or the service
  // terminates; the puller starts in both cases and sees the flag itself.
  (void)co_await orn::wait_core(*rpc, startup_timeout.to_chrono(), true);
  const auto ex = co_await asio::this_coro::executor;
  orn::rt::spawn(ex, run_puller(std::move(pull), pull_interval, pull_cache_sec, std::move(tx)));
}

asio::awaitable<void> run_puller(std::vector<PullSymbol> pull, orn::Duration pull_interval,
                                 std::optional<orn::Duration> pull_cache_sec, StateSender tx) {
  orn::log::get("orn_kessop::pull")
      .info("starting puller, interval: {}", orn::format_duration(pull_interval));
  const auto interval = pull_interval.to_chrono();
  orn::rt::Ticker ticker(co_await asio::this_coro::executor, interval, orn::rt::MissedTick::Skip);
  Puller puller(std::move(pull), pull_cache_sec, process_pull_env());
  TickSource tick = [&ticker] { return ticker.tick(); };
  bool first = true;
  PullPass pass = [&](Clock::time_point next_due) -> asio::awaitable<void> {
    co_await puller.pass(tx, next_due);
    if (std::exchange(first, false)) free_memory_at_once(false);
  };
  co_await puller_loop(interval, std::move(tick), std::move(pass));
}

asio::awaitable<void> puller_loop(orn::rt::Duration interval, TickSource next_tick, PullPass pass) {
  std::optional<Clock::time_point> last;
  for (;;) {
    if (orn::SERVICE_TERMINATING.load()) co_return;
    const auto due = co_await next_tick();
    // A stop that came during the wait: no pass starts after it.
    if (orn::SERVICE_TERMINATING.load()) co_return;
    // A later tick than the next one on the schedule means a pass outlasted the interval.
    if (last && due - *last > interval) {
      orn::log::get("orn_kessop::pull").warn("PLC puller timeout");
    }
    co_await pass(due + interval);
    last = due;
  }
}

orn::Duration ping_period(std::optional<orn::Duration> ping_interval, orn::Duration timeout) {
  if (ping_interval) return *ping_interval;
  // Halved exactly to the nanosecond: 5 s gives 2.5 s.
  const uint64_t nanos = timeout.nanos + timeout.secs % 2 * 1'000'000'000;
  return orn::Duration{timeout.secs / 2, static_cast<uint32_t>(nanos / 2)};
}

asio::awaitable<void> run_pinger(std::optional<orn::Duration> ping_interval,
                                 orn::Duration timeout) {
  auto& log = orn::log::get("orn_kessop::adsbr");
  orn::rt::Ticker ticker(co_await asio::this_coro::executor,
                         ping_period(ping_interval, timeout).to_chrono(),
                         orn::rt::MissedTick::Skip);
  for (;;) {
    if (orn::SERVICE_TERMINATING.load()) co_return;
    co_await ticker.tick();
    auto state = co_await ads_ping();
    if (!state) {
      log.error("ADS ping error: {}", state.error().display());
      orn::panic_after_delay();
    }
  }
}

}  // namespace kessop
