/*
 * Checks time limits, bounded waits, first_of and periodic ticks, mostly by running a coroutine to
 * its end on a real Runtime. Waits that must not end by themselves use an hour, so a test that
 * passes quickly shows that the short deadline or the cancellation cut them. The schedule
 * arithmetic is tested apart from this, with made-up times and no waiting, which gives exact
 * expected values.
 */
#include "orn-common/runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/runtime/test_helpers.h"

namespace orn::rt {
namespace {

using namespace std::chrono_literals;

// The three kinds of operation that with_timeout tells apart: a plain value, a Result, which is
// not wrapped again, and void.
asio::awaitable<int> five() { co_return 5; }
asio::awaitable<Result<int>> refused() { co_return fail(Error::busy("the writer is busy")); }
asio::awaitable<void> nothing() { co_return; }

TEST(WithTimeout, GivesTheValueTheErrorOrTimeout) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await with_timeout(10s, five()), Result<int>(5));
    // A Result operation keeps its own error, not nested in another Result.
    EXPECT_EQ(co_await with_timeout(10s, refused()),
              Result<int>(fail(Error::busy("the writer is busy"))));
    EXPECT_EQ(error_of(co_await with_timeout(10s, nothing())), std::nullopt);
    // The sleep ends with operation_aborted; because the limit has expired, outcome() swallows
    // that exception and with_timeout returns the error instead.
    EXPECT_EQ(error_of(co_await with_timeout(1ms, sleep(1h))), Error::timeout());
  }());
}

// The abort travels through the handler TimeLimit put on the task's slot to the signal of the
// limit. The limit has not expired, so outcome() hands the exception back and the task ends as
// aborted, not as timed out.
TEST(WithTimeout, CancellingTheTaskReachesTheOperation) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Channel<int>::open(1);
    // The receiver is a parameter, not a capture: the lambda is a temporary that dies with this
    // statement, while parameters live in the coroutine's frame.
    auto waiting = spawn(ex, [](Channel<int>::Receiver rx) -> asio::awaitable<void> {
      (void)co_await with_timeout(1h, rx.recv());
    }(std::move(rx)));
    // Gives the task time to reach recv(), so that the abort meets a waiting operation.
    co_await sleep(5ms);
    waiting.abort();
    EXPECT_EQ(error_of(co_await waiting.join()), Error(ErrorKind::Aborted, "task aborted"));
  }());
}

TEST(Deadlines, BoundedWaitsTimeOutInDeadlineOrderAndTakeNothing) {
  Runtime rt(1);  // one worker: the waiters resume in the order their alarms fired
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto order = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    auto [tx, rx] = Channel<int>::open(1);
    auto [once, never] = OneShot<int>::open();
    auto lock = std::make_shared<Mutex>();
    // Keeps the lock taken, so that lock_until() below has to wait for its deadline.
    auto held = co_await lock->lock();
    // Set latest first: each alarm is due before the one armed, so the timer is re-armed.
    std::vector<TaskHandle<void>> waits;
    // One common start keeps the deadlines 20 ms apart, however long the spawning takes.
    const auto start = Clock::now();
    auto note = [order, mu](int i) {
      std::lock_guard g(*mu);
      order->push_back(i);
    };
    waits.push_back(spawn(ex, [](auto rx, auto t, auto note) -> asio::awaitable<void> {
      EXPECT_EQ(error_of(co_await rx.recv_until(t)), Error::timeout());
      note(3);
    }(std::move(rx), start + 60ms, note)));
    waits.push_back(spawn(ex, [](auto never, auto t, auto note) -> asio::awaitable<void> {
      EXPECT_EQ(error_of(co_await never.recv_until(t)), Error::timeout());
      note(2);
    }(std::move(never), start + 40ms, note)));
    waits.push_back(spawn(ex, [](auto lock, auto t, auto note) -> asio::awaitable<void> {
      EXPECT_EQ(error_of(co_await lock->lock_until(t)), Error::timeout());
      note(1);
    }(lock, start + 20ms, note)));
    for (auto& w : waits) EXPECT_TRUE((co_await w.join()).has_value());
    EXPECT_GE(Clock::now() - start, 60ms);
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
    // The timed-out waiter left the queue: the lock goes straight to the next one.
    EXPECT_EQ(lock->waiters(), 0u);
    held.release();
    EXPECT_TRUE((co_await lock->lock_until(Clock::now() + 1h)).has_value());
    // A message that is there, or comes in time, is taken; the deadline is then forgotten.
    co_await tx.send(7);
    auto [tx2, rx2] = Channel<int>::open(1);
    // The delay lets recv_until() start waiting on an empty channel before the message is sent.
    auto late = spawn(ex, [](auto tx) -> asio::awaitable<void> {
      co_await sleep(10ms);
      co_await tx.send(8);
    }(std::move(tx2)));
    EXPECT_EQ(co_await rx2.recv_until(Clock::now() + 1h), Result<std::optional<int>>(8));
    (void)co_await late.join();
    once.send(5);
  }());
}

// Counts how often it fires.
struct CountingAlarm final : detail::Alarm {
  // Atomic, since the alarm may fire on another worker than the one polling the count.
  std::atomic<int> fired{0};
  void fire() override { ++fired; }
};

TEST(Deadlines, AnAlarmSetAgainIsMovedAndFiresOnce) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto& alarms = detail::alarms(co_await asio::this_coro::executor);
    auto a = std::make_shared<CountingAlarm>();
    alarms.set(a, Clock::now() + 1h);
    alarms.set(a, Clock::now() + 5ms);
    // Polls for at least 10 s before giving up, so a slow machine does not fail the test; the
    // extra 20 ms afterwards would reveal a second firing.
    for (int i = 0; i < 10000 && a->fired == 0; ++i) co_await sleep(1ms);
    co_await sleep(20ms);
    EXPECT_EQ(a->fired, 1);
    // Nothing is left to cancel: the one-hour setting was replaced, not kept beside the new one.
    EXPECT_FALSE(alarms.cancel(*a));
  }());
}

TEST(TimeLimit, CutsAnAsioOperationWithoutThrowing) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    auto limit = co_await TimeLimit::until(Clock::now() + 5ms);
    auto [ec] = co_await never.async_wait(limit.token());
    EXPECT_EQ(limit.outcome(ec), asio::error::timed_out);
    // Without a deadline no alarm is set, and outcome() passes the success code through unchanged.
    auto open = co_await TimeLimit::until(std::nullopt);
    asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
    auto [ok] = co_await soon.async_wait(open.token());
    EXPECT_EQ(open.outcome(ok), std::error_code());
  }());
}

TEST(FirstOf, KeepsTheResultOfEachSideThatCompleted) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel<int>::open(2);
    co_await tx.send(1);
    auto [msg, slept] = co_await first_of(rx.recv(), sleep(1h));
    // The outer optional says that this side completed, the inner one is what recv() itself
    // returned.
    EXPECT_EQ(msg, std::optional<std::optional<int>>(1));
    EXPECT_FALSE(slept.has_value());
    auto [none, woke] = co_await first_of(rx.recv(), sleep(1ms));
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(woke.has_value());
    co_await tx.send(2);
    // The recv() cancelled above took nothing with it, so the message sent after it is still here.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
  }());
}

// Blocks the task's worker, as a long piece of work would.
void busy_for(Duration d) { std::this_thread::sleep_for(d); }

// With Skip, the take at 2.5 s returns the tick of 1 s and moves on to 3 s, since 2 s has passed
// too. With Burst the next tick is 2 s, which is taken at 2.5 s as well, and only the one of 3 s
// is taken on time.
TEST(TickSchedule, LateTickComesOnceAndSkippedTicksAreNotMadeUp) {
  const Clock::time_point t0{};
  const struct {
    MissedTick policy;
    std::vector<Clock::time_point> taken;  // ticks taken at 0, at 2.5 s, then as soon as due
  } cases[] = {
      {MissedTick::Skip, {t0, t0 + 1s, t0 + 3s, t0 + 4s}},
      {MissedTick::Burst, {t0, t0 + 1s, t0 + 2s, t0 + 3s}},
  };
  for (const auto& c : cases) {
    TickSchedule s(t0, 1s, c.policy);
    std::vector<Clock::time_point> taken{s.take(t0)};
    taken.push_back(s.take(t0 + 2500ms));
    while (taken.size() < 4) taken.push_back(s.take(std::max(s.due(), t0 + 2500ms)));
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(TickSchedule, APeriodOfCenturiesStaysAtTheEndOfTheClock) {
  const auto now = Clock::now();
  TickSchedule s(now, Duration::max(), MissedTick::Skip);
  EXPECT_EQ(s.take(now), now);
  // Start plus period would overflow the clock, so the due time stops at its maximum, and taking
  // that tick leaves it there.
  EXPECT_EQ(s.due(), Clock::time_point::max());
  EXPECT_EQ(s.take(Clock::time_point::max()), Clock::time_point::max());
  EXPECT_EQ(s.due(), Clock::time_point::max());
}

TEST(Ticker, BurstFiresEveryMissedTick) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto period = 2ms;
    Ticker ticker(co_await asio::this_coro::executor, period, MissedTick::Burst);
    EXPECT_EQ(co_await ticker.tick(), ticker.start());
    busy_for(20ms);
    // The 20 ms cover ten periods, so ticks 1 to 10 are overdue and come at once, while later ones
    // may have to be waited for. Each returns its scheduled time, so the comparison is exact
    // however late it runs.
    for (int k = 1; k <= 15; ++k) EXPECT_EQ(co_await ticker.tick(), ticker.start() + k * period);
  }());
}

TEST(Ticker, SkipDropsMissedTicksAndStaysOnThePeriodGrid) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto period = 2ms;
    Ticker ticker(co_await asio::this_coro::executor, period, MissedTick::Skip);
    const auto start = ticker.start();
    EXPECT_EQ(co_await ticker.tick(), start);
    busy_for(20ms);
    EXPECT_EQ(co_await ticker.tick(), start + period);  // the late tick, once
    const auto next = co_await ticker.tick();
    // The tick after the late one lies beyond the moment that one was taken: if that was 20.3 ms
    // after the start, it is 22 ms.
    EXPECT_GE(next - start, 20ms);
    EXPECT_EQ((next - start) % period, Duration::zero());
    const auto after = co_await ticker.tick();
    EXPECT_GT(after, next);
    EXPECT_EQ((after - start) % period, Duration::zero());
  }());
}

// The first tick leaves the next one due at 1 s, and the wait for it is cut after 1 ms. Had the
// cut wait used up that tick, the last call would return start + 2 s.
TEST(Ticker, CancelledTickConsumesNothing) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    // A period no stall of a loaded machine between the first tick and the cancelled one reaches:
    // the cancelled wait must find nothing due.
    Ticker ticker(co_await asio::this_coro::executor, 1s, MissedTick::Burst);
    co_await ticker.tick();
    auto r = co_await with_timeout(1ms, ticker.tick());
    EXPECT_EQ(r.has_value(), false);
    EXPECT_EQ(co_await ticker.tick(), ticker.start() + 1s);
  }());
}

}  // namespace
}  // namespace orn::rt
