/*
 * Exercises the runtime from outside: each test builds a Runtime, hands it coroutines through
 * block_on or spawn, and checks what comes back as a value, a Result or an exception. The small
 * coroutines ahead of the tests are the workloads: one returns, one sleeps, one throws and two
 * park. The shutdown test needs its tasks to be still alive when the Runtime leaves scope, and
 * detects their destruction through a weak_ptr.
 */
#include "orn-common/runtime/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/runtime/test_helpers.h"

namespace orn::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer() { co_return 42; }

asio::awaitable<void> sleep_long() { co_await sleep(1h); }

asio::awaitable<int> throws() {
  co_await sleep(0ms);
  throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnReturnsTheTaskValue) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(Runtime, JoinGivesValueAbortOrException) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto value = spawn(ex, answer());
    auto r = co_await value.join();
    EXPECT_EQ(r, Result<int>(42));
    EXPECT_TRUE(value.is_finished());

    auto sleeper = spawn(ex, sleep_long());
    // Aborted right after the spawn, so the task may not have reached its sleep yet; join() has to
    // report the abort either way, without waiting out the hour.
    sleeper.abort();
    auto a = co_await sleeper.join();
    EXPECT_EQ(error_of(a), Error(ErrorKind::Aborted, "task aborted"));
    EXPECT_TRUE(sleeper.is_finished());

    auto failing = spawn(ex, throws());
    auto f = co_await failing.join();
    EXPECT_EQ(f, Result<int>(fail(ErrorKind::Other, "task ended by an exception: boom")));
  }());
}

TEST(Runtime, BlockingRunsOnThePoolAndResumesTheTask) {
  Runtime rt(2, 2);
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto id = co_await blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, caller);
    co_await blocking([] {});
    EXPECT_THROW(co_await blocking([]() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
  }());
}

asio::awaitable<void> park_forever(Channel<int>::Receiver rx, Channel<int>::Sender keep,
                                   std::shared_ptr<int> witness) {
  (void)keep;
  (void)witness;
  co_await rx.recv();
}

asio::awaitable<void> wait_for_lock(std::shared_ptr<Mutex> m, std::shared_ptr<int> witness) {
  (void)witness;
  co_await m->lock();
}

// A task parked on a channel that its own frame keeps alive forms an ownership cycle; the runtime
// must still destroy it when it shuts down.
TEST(Runtime, ShutdownDestroysParkedTasks) {
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> seen = witness;
  {
    Runtime rt(2);
    auto [tx, rx] = Channel<int>::open(1);
    // Both channel ends move into the task's frame, so nothing outside it can send a value or
    // close the channel to end the wait.
    rt.spawn(park_forever(std::move(rx), std::move(tx), witness));
    auto m = std::make_shared<Mutex>();
    // Keeps the only permit taken so that wait_for_lock has to queue. Being declared after rt, it
    // is destroyed first, so its release hands the permit to the queued task just before the
    // runtime shuts down.
    auto held = m->try_lock();
    rt.spawn(wait_for_lock(m, witness));
    while (m->waiters() == 0) std::this_thread::sleep_for(1ms);
    // Drops the test's own reference: from here the int lives only through the tasks' copies, so
    // an expired weak_ptr proves that both were destroyed.
    witness.reset();
  }
  EXPECT_TRUE(seen.expired());
}

TEST(Runtime, HygieneIgnoresSigpipe) {
  process_hygiene();
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace orn::rt
