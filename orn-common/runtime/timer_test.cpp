#include "orn-common/runtime/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/test_helpers.h"

namespace orn::rt {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(error_of(co_await with_timeout(1ms, sleep(1h))), Error::timeout());
  }());
}

TEST(FirstOf, KeepsTheResultOfEachSideThatCompleted) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = Channel<int>::open(2);
    co_await tx.send(1);
    auto [msg, slept] = co_await first_of(rx.recv(), sleep(1h));
    EXPECT_EQ(msg, std::optional<std::optional<int>>(1));
    EXPECT_FALSE(slept.has_value());
    auto [none, woke] = co_await first_of(rx.recv(), sleep(1ms));
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(woke.has_value());
    co_await tx.send(2);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
  }());
}

// Blocks the task's worker, as a long piece of work would.
void busy_for(Duration d) { std::this_thread::sleep_for(d); }

TEST(Ticker, BurstFiresEveryMissedTick) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto period = 2ms;
    Ticker ticker(co_await asio::this_coro::executor, period, MissedTick::Burst);
    EXPECT_EQ(co_await ticker.tick(), ticker.start());
    busy_for(20ms);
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
    EXPECT_GE(next - start, 20ms);
    EXPECT_EQ((next - start) % period, Duration::zero());
    const auto after = co_await ticker.tick();
    EXPECT_GT(after, next);
    EXPECT_EQ((after - start) % period, Duration::zero());
  }());
}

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
