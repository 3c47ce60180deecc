#include "orn-common/runtime/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/test_helpers.h"
#include "orn-common/runtime/timer.h"

namespace orn::rt {
namespace {

using namespace std::chrono_literals;

// Waits (as a hang guard, bounded) until `m` has `n` queued waiters.
asio::awaitable<void> until_queued(const Mutex& m, std::size_t n) {
  for (int i = 0; i < 10000 && m.waiters() < n; ++i) co_await sleep(1ms);
  EXPECT_EQ(m.waiters(), n);
}

struct Shared {
  Mutex mutex;
  int counter = 0;  // guarded by mutex
  std::atomic<int> holders{0};
  std::atomic<int> max_holders{0};
};

asio::awaitable<void> bump(std::shared_ptr<Shared> s, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s->mutex.lock();
    const int now = ++s->holders;
    if (now > s->max_holders) s->max_holders = now;
    const int seen = s->counter;
    co_await sleep(0ms);  // hold the lock across a suspension
    s->counter = seen + 1;
    --s->holders;
  }
}

TEST(Mutex, ExcludesAcrossSuspensionOnSeveralWorkers) {
  Runtime rt(4);
  auto s = std::make_shared<Shared>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 32; ++i) tasks.push_back(spawn(ex, bump(s, 200)));
    for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).has_value());
  }());
  EXPECT_EQ(s->counter, 32 * 200);
  EXPECT_EQ(s->max_holders, 1);
}

asio::awaitable<void> take_in_turn(std::shared_ptr<Mutex> m,
                                   std::shared_ptr<std::vector<int>> order, int id) {
  auto guard = co_await m->lock();
  order->push_back(id);
}

TEST(Mutex, ServesWaitersInArrivalOrder) {
  Runtime rt(4);
  auto m = std::make_shared<Mutex>();
  auto order = std::make_shared<std::vector<int>>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto holder = co_await m->lock();
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 10; ++i) {
      tasks.push_back(spawn(ex, take_in_turn(m, order, i)));
      co_await until_queued(*m, i + 1);
    }
    holder.release();
    for (auto& t : tasks) co_await t.join();
  }());
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

asio::awaitable<Result<Mutex::Guard>> lock_within(std::shared_ptr<Mutex> m, Duration limit) {
  co_return co_await with_timeout(limit, m->lock());
}

asio::awaitable<void> lock_and_note(std::shared_ptr<Mutex> m,
                                    std::shared_ptr<std::atomic<bool>> got) {
  auto guard = co_await m->lock();
  *got = true;
}

TEST(Mutex, CancelledWaiterIsRemovedAndNeverHoldsTheLock) {
  Runtime rt(4);
  auto m = std::make_shared<Mutex>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto holder = co_await m->lock();

    // Timed out while queued.
    auto timed = co_await spawn(ex, lock_within(m, 2ms)).join();
    EXPECT_TRUE(timed.has_value());
    if (timed) {
      EXPECT_EQ(error_of(*timed), Error::timeout());
    }
    EXPECT_EQ(m->waiters(), 0u);

    // Aborted while queued.
    auto aborted_got = std::make_shared<std::atomic<bool>>(false);
    auto aborted = spawn(ex, lock_and_note(m, aborted_got));
    co_await until_queued(*m, 1);
    aborted.abort();
    EXPECT_EQ(error_of(co_await aborted.join()), Error(ErrorKind::Aborted, "task aborted"));
    EXPECT_EQ(m->waiters(), 0u);

    // The next waiter gets the lock; the cancelled ones never did.
    auto next_got = std::make_shared<std::atomic<bool>>(false);
    auto next = spawn(ex, lock_and_note(m, next_got));
    co_await until_queued(*m, 1);
    holder.release();
    co_await next.join();
    EXPECT_TRUE(*next_got);
    EXPECT_FALSE(*aborted_got);
    EXPECT_TRUE(m->try_lock().has_value());
  }());
}

TEST(Semaphore, NewcomerNeverOvertakesAQueuedWaiter) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sem = std::make_shared<Semaphore>(2);
    auto a = co_await sem->acquire();
    auto b = sem->try_acquire();
    EXPECT_TRUE(b.has_value());
    EXPECT_FALSE(sem->try_acquire().has_value());
    auto waiter = spawn(ex, [](std::shared_ptr<Semaphore> s) -> asio::awaitable<void> {
      auto p = co_await s->acquire();
      co_await sleep(5ms);
    }(sem));
    for (int i = 0; i < 10000 && sem->waiters() == 0; ++i) co_await sleep(1ms);
    a.release();  // handed to the waiter, not left for try_acquire
    EXPECT_FALSE(sem->try_acquire().has_value());
    EXPECT_EQ(sem->available(), 0u);
    co_await waiter.join();
    EXPECT_EQ(sem->available(), 1u);
    sem->add_permits(2);
    EXPECT_EQ(sem->available(), 3u);
  }());
}

// Waits (as a hang guard, bounded) until `m` has `shared` and `exclusive` queued waiters.
asio::awaitable<void> until_queued(const SharedMutex& m, std::size_t shared,
                                   std::size_t exclusive) {
  for (int i = 0; i < 10000 && (m.shared_waiters() != shared || m.exclusive_waiters() != exclusive);
       ++i) {
    co_await sleep(1ms);
  }
  EXPECT_EQ(m.shared_waiters(), shared);
  EXPECT_EQ(m.exclusive_waiters(), exclusive);
}

// Takes `m` (exclusive or shared), notes `id` in `order`, and gives it back.
asio::awaitable<void> take_noted(std::shared_ptr<SharedMutex> m, bool exclusive,
                                 std::shared_ptr<std::vector<int>> order, int id) {
  SharedMutex::Guard guard;
  if (exclusive) {
    guard = co_await m->lock();
  } else {
    guard = co_await m->lock_shared();
  }
  // Shared owners note at once, on threads of their own.
  static std::mutex noting;
  std::lock_guard g(noting);
  order->push_back(id);
}

// Shared owners hold it together; an exclusive waiter waits for them and goes before the shared
// owners that come after it, who then get in together, before the next exclusive waiter.
TEST(SharedMutex, AnExclusiveWaiterGoesBeforeLaterSharedOnes) {
  Runtime rt(4);
  auto m = std::make_shared<SharedMutex>();
  auto order = std::make_shared<std::vector<int>>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto first = co_await m->lock_shared();
    auto second = co_await m->lock_shared();
    std::vector<TaskHandle<void>> tasks;
    tasks.push_back(spawn(ex, take_noted(m, true, order, 1)));
    co_await until_queued(*m, 0, 1);
    tasks.push_back(spawn(ex, take_noted(m, false, order, 2)));
    tasks.push_back(spawn(ex, take_noted(m, false, order, 3)));
    co_await until_queued(*m, 2, 1);
    tasks.push_back(spawn(ex, take_noted(m, true, order, 4)));
    co_await until_queued(*m, 2, 2);
    first.release();
    EXPECT_TRUE(order->empty());
    second.release();
    for (auto& t : tasks) co_await t.join();
    // Everything given back: both kinds are had at once.
    auto exclusive = co_await m->lock();
    exclusive.release();
    auto shared = co_await m->lock_shared();
  }());
  ASSERT_EQ(order->size(), 4u);
  EXPECT_EQ((*order)[0], 1);
  EXPECT_EQ(
      (std::vector<int>{std::min((*order)[1], (*order)[2]), std::max((*order)[1], (*order)[2])}),
      (std::vector<int>{2, 3}));
  EXPECT_EQ((*order)[3], 4);
}

// An exclusive owner that turns shared lets the shared waiters in with it, while an exclusive
// waiter queued meanwhile waits for all of them.
TEST(SharedMutex, ADowngradedOwnerLetsSharedWaitersInBeforeTheNextExclusiveOne) {
  Runtime rt(4);
  auto m = std::make_shared<SharedMutex>();
  auto order = std::make_shared<std::vector<int>>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto owner = co_await m->lock();
    auto reader = spawn(ex, take_noted(m, false, order, 1));
    co_await until_queued(*m, 1, 0);
    auto writer = spawn(ex, take_noted(m, true, order, 2));
    co_await until_queued(*m, 1, 1);
    owner.downgrade();
    co_await reader.join();
    EXPECT_EQ(*order, std::vector<int>{1});
    owner.release();
    co_await writer.join();
  }());
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
}

TEST(SharedMutex, ACancelledExclusiveWaiterLetsTheSharedOnesBehindItIn) {
  Runtime rt(4);
  auto m = std::make_shared<SharedMutex>();
  auto order = std::make_shared<std::vector<int>>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto holder = co_await m->lock_shared();
    auto writer = spawn(ex, take_noted(m, true, order, 1));
    co_await until_queued(*m, 0, 1);
    auto reader = spawn(ex, take_noted(m, false, order, 2));
    co_await until_queued(*m, 1, 1);
    writer.abort();
    EXPECT_EQ(error_of(co_await writer.join()), Error(ErrorKind::Aborted, "task aborted"));
    co_await reader.join();
    EXPECT_EQ(*order, std::vector<int>{2});
    holder.release();
    auto exclusive = co_await m->lock();
  }());
}

// A bounded exclusive take gives up at its deadline, and the shared waiters it held back get in.
TEST(SharedMutex, ABoundedExclusiveTakeGivesUpAndLetsTheSharedOnesIn) {
  Runtime rt(4);
  auto m = std::make_shared<SharedMutex>();
  auto order = std::make_shared<std::vector<int>>();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto holder = co_await m->lock_shared();
    auto bounded = spawn(ex, [](std::shared_ptr<SharedMutex> m) -> asio::awaitable<bool> {
      auto g = co_await m->lock_until(Clock::now() + 100ms);
      co_return g.has_value();
    }(m));
    co_await until_queued(*m, 0, 1);
    auto reader = spawn(ex, take_noted(m, false, order, 1));
    co_await until_queued(*m, 1, 1);
    EXPECT_EQ(co_await bounded.join(), Result<bool>(false));
    co_await reader.join();
    EXPECT_EQ(*order, std::vector<int>{1});
    holder.release();
    auto got = co_await m->lock_until(Clock::now() + 10s);
    EXPECT_TRUE(got.has_value());
  }());
}

// A task that owns the mutex and takes it again would wait for itself: shared after shared as
// soon as an exclusive waiter queues between them, every other pair at once. Builds with
// assertions refuse the second take in the task that makes it, and what the task owned is given
// back as it unwinds.
TEST(SharedMutex, ATaskTakingItAgainIsRefusedInsteadOfWaitingForItself) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in builds with assertions only";
#endif
  enum Take { kShared, kExclusive, kExclusiveBounded };
  const struct {
    const char* what;
    Take first, second;
  } cases[] = {
      {"shared, then shared with an exclusive waiter queued", kShared, kShared},
      {"shared, then exclusive", kShared, kExclusive},
      {"exclusive, then shared", kExclusive, kShared},
      {"exclusive, then exclusive within a bound", kExclusive, kExclusiveBounded},
  };
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = std::make_shared<SharedMutex>();
    auto order = std::make_shared<std::vector<int>>();
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto take = [](std::shared_ptr<SharedMutex> m,
                           Take t) -> asio::awaitable<SharedMutex::Guard> {
        if (t == kShared) co_return co_await m->lock_shared();
        if (t == kExclusive) co_return co_await m->lock();
        auto g = co_await m->lock_until(Clock::now() + 10s);
        co_return g ? std::move(*g) : SharedMutex::Guard();
      };
      auto first_taken = std::make_shared<std::atomic<bool>>(false);
      auto go_on = std::make_shared<std::atomic<bool>>(false);
      auto nested = spawn(ex,
                          [](auto take, std::shared_ptr<SharedMutex> m, Take first, Take second,
                             std::shared_ptr<std::atomic<bool>> first_taken,
                             std::shared_ptr<std::atomic<bool>> go_on) -> asio::awaitable<void> {
                            auto outer = co_await take(m, first);
                            *first_taken = true;
                            while (!*go_on) co_await sleep(1ms);
                            auto inner = co_await take(m, second);
                          }(take, m, c.first, c.second, first_taken, go_on));
      for (int i = 0; i < 10000 && !*first_taken; ++i) co_await sleep(1ms);
      // Another task waits to take it alone meanwhile.
      auto writer = spawn(ex, take_noted(m, true, order, 1));
      co_await until_queued(*m, 0, 1);
      *go_on = true;
      // The join's outcome, or a timeout when the second take waits for itself.
      const auto ended = error_of(co_await with_timeout(5s, nested.join()));
      EXPECT_EQ(ended, Error(ErrorKind::Other,
                             "task ended by an exception: SharedMutex: taken again by a task that "
                             "owns it already, which would wait for itself"));
      if (ended != Error::timeout()) {
        co_await writer.join();
        EXPECT_EQ(*order, std::vector<int>{1});
      }
    }());
  }
}

}  // namespace
}  // namespace orn::rt
