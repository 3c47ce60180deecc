// What a burst of requests leaves behind once every one of them is answered, and the blocks the
// runtime's workers keep for reuse. This program's own operator new notes every block made while
// a burst runs and forgets it when it is freed: a block that outlives the burst pins the
// allocator's page it sits in, so a process that served many requests at once would keep most of
// that memory resident for good.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace {

// An allocator of the C library's own, so that the notes never call operator new.
template <class T>
struct Plain {
  using value_type = T;
  Plain() = default;
  template <class U>
  Plain(const Plain<U>&) {}
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const Plain&, const Plain&) { return true; }
};

struct Notes {
  std::mutex mu;
  std::unordered_set<void*, std::hash<void*>, std::equal_to<>, Plain<void*>> live;
  std::atomic<bool> on{false};
  std::atomic<size_t> count{0};

  void forget_all() {
    std::lock_guard g(mu);
    live.clear();
    count = 0;
  }
};

Notes& notes() {
  static Notes* n = new (std::malloc(sizeof(Notes))) Notes;
  return *n;
}

void* noted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  Notes& n = notes();
  if (n.on.load(std::memory_order_relaxed)) {
    std::lock_guard g(n.mu);
    n.live.insert(p);
    n.count.store(n.live.size(), std::memory_order_relaxed);
  }
  return p;
}

void forget(void* p) {
  Notes& n = notes();
  if (p == nullptr || n.count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard g(n.mu);
  n.live.erase(p);
  n.count.store(n.live.size(), std::memory_order_relaxed);
}

void* aligned(size_t n, std::align_val_t a) {
  const size_t al = static_cast<size_t>(a);
  return std::aligned_alloc(al, (std::max<size_t>(n, 1) + al - 1) / al * al);
}

}  // namespace

void* operator new(size_t n) { return noted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](size_t n) { return noted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(size_t n, std::align_val_t a) { return noted(aligned(n, a)); }
void* operator new[](size_t n, std::align_val_t a) { return noted(aligned(n, a)); }
void operator delete(void* p) noexcept { forget(p), std::free(p); }
void operator delete[](void* p) noexcept { forget(p), std::free(p); }
void operator delete(void* p, size_t) noexcept { forget(p), std::free(p); }
void operator delete[](void* p, size_t) noexcept { forget(p), std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { forget(p), std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { forget(p), std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { forget(p), std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { forget(p), std::free(p); }

namespace corvel {
namespace {

using namespace corvel::test;

// "hold" waits at the gate of the round, then answers with no result; anything else answers at
// once. A gate once opened stays open: its one permit goes from each request to the next.
class GateHandlers : public RpcHandlers {
 public:
  asio::awaitable<RpcReply> handle_call(RpcEvent request) override {
    if (text(request.method()) == "hold") {
      auto permit = co_await gates[round.load()].acquire();  // given back as it goes
    }
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(FramePtr) override { co_return; }
  std::array<orn::rt::Semaphore, 3> gates{orn::rt::Semaphore(0), orn::rt::Semaphore(0),
                                          orn::rt::Semaphore(0)};
  std::atomic<size_t> round{0};
};

// `n` "hold" calls at once, at the gate of round `round`, answered once all of them wait there.
asio::awaitable<bool> burst(RpcClient& caller, GateHandlers& server, size_t round, size_t n) {
  server.round = round;
  orn::rt::Semaphore& gate = server.gates[round];
  const auto ex = co_await asio::this_coro::executor;
  std::vector<orn::rt::TaskHandle<RpcCallResult>> calls;
  calls.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    calls.push_back(orn::rt::spawn(ex, caller.call("b", "hold", "", QoS::Processed, kWait)));
  }
  for (int i = 0; i < 2000 && gate.waiters() < n; ++i) {
    co_await orn::rt::sleep(std::chrono::milliseconds(5));
  }
  const bool all_waited = gate.waiters() == n;
  gate.add_permits(1);
  bool all_answered = true;
  for (auto& c : calls) all_answered = (co_await c.join()).has_value() && all_answered;
  co_return all_waited && all_answered;
}

// The blocks made by a burst of `n` requests that are still there once it has been served, the
// handler tasks have settled and the thread's recycled blocks are dropped; none when the burst
// was not served whole.
// With `let_go` given, that client's idle handler tasks are let go once the burst is served.
asio::awaitable<std::optional<size_t>> left_by_burst(RpcClient& caller, GateHandlers& server,
                                                     size_t round, size_t n,
                                                     RpcClient* let_go = nullptr) {
  notes().forget_all();
  notes().on = true;
  const bool served = co_await burst(caller, server, round, n);
  notes().on = false;
  if (!served) co_return std::nullopt;
  if (let_go != nullptr) let_go->let_idle_tasks_go();
  // The handler tasks end or go idle just after their answers have gone: the count settles.
  for (size_t i = 0, seen = SIZE_MAX, same = 0; i < 200 && same < 3 && seen != 0; ++i) {
    co_await orn::rt::sleep(std::chrono::milliseconds(20));
    const size_t now = notes().count.load();
    same = now == seen ? same + 1 : 0;
    seen = now;
  }
  orn::rt::drop_recycled_blocks();
  co_return notes().count.load();
}

// Everything on one worker thread, whose recycled blocks the test drops.
class RequestBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    BrokerConfig config;
    config.unix_path = dir_.file("bus.sock");
    auto b = Broker::start(rt_.executor(), config);
    ASSERT_TRUE(b) << b.error().display();
    broker_ = *b;
  }
  void TearDown() override { broker_->stop(); }

  // The serving client "b" with `handlers_`, and its caller "a"; false when either cannot connect.
  asio::awaitable<bool> connect() {
    const auto ex = co_await asio::this_coro::executor;
    auto s = co_await connect_ok(config_for(broker_->unix_path(), "b"));
    auto c = co_await connect_ok(config_for(broker_->unix_path(), "a"));
    if (!s || !c) co_return false;
    server_ = RpcClient::create(ex, std::move(s), handlers_);
    caller_ = RpcClient::create(ex, std::move(c), std::make_shared<GateHandlers>());
    co_return true;
  }
  asio::awaitable<void> shut_down() {
    co_await server_->shutdown();
    co_await caller_->shutdown();
  }

  orn::rt::Runtime rt_{1};
  TempDir dir_;
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<GateHandlers> handlers_ = std::make_shared<GateHandlers>();
  std::shared_ptr<RpcClient> server_, caller_;
};

TEST_F(RequestBurst, ALargeBurstLeavesNoMoreBehindThanASmallOne) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await connect());
    RpcClient& caller = *caller_;
    GateHandlers& handlers = *handlers_;
    // The requests a service has in flight at once in quieter times, then the same again: what
    // the handler tasks kept between requests hold while they wait for the next.
    CO_ASSERT_TRUE(co_await burst(caller, handlers, 0, 64));
    const auto small = co_await left_by_burst(caller, handlers, 1, 64);
    // A burst of many more: its own handler tasks end once served, and those kept are the
    // ones of quieter times, so nothing the burst made is held per request or per task.
    const auto large = co_await left_by_burst(caller, handlers, 2, 1000);
    CO_ASSERT_TRUE(small && large);
    EXPECT_LE(*large, *small + 16) << "a burst of 64 left " << *small;
    co_await shut_down();
  }());
}

// A service that gives back what a burst took lets its idle handler tasks go: those kept from
// the burst end, and so nothing the burst made stays but what it grew for good. Requests after
// it are served by new tasks.
TEST_F(RequestBurst, IdleTasksLetGoLeaveNothingOfTheBurstBehind) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await connect());
    CO_ASSERT_TRUE(co_await burst(*caller_, *handlers_, 0, 64));
    const auto left = co_await left_by_burst(*caller_, *handlers_, 1, 1000, server_.get());
    CO_ASSERT_TRUE(left);
    // Kept, the burst's tasks leave about 140 blocks; let go, none of theirs (what remains is
    // tables the bus grew, 0 to 13 seen).
    EXPECT_LE(*left, 32u);
    EXPECT_TRUE(co_await burst(*caller_, *handlers_, 2, 4));
    co_await shut_down();
  }());
}

// Tasks on two workers leave their frames and operations with whichever worker freed them.
TEST(RecycledBlocks, AreFreedOnEachWorkerOnceThatWorkerReleasesFreeMemory) {
  orn::rt::Runtime rt{2};
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<orn::rt::TaskHandle<void>> tasks;
    // Strands draw their locks from a pool made once for good, a lock at a time as first used:
    // enough tasks first that the pool is whole.
    for (int i = 0; i < 4000; ++i) {
      co_await orn::rt::spawn(ex, []() -> asio::awaitable<void> { co_return; }()).join();
    }
    tasks.reserve(64);
    notes().forget_all();
    notes().on = true;
    for (int i = 0; i < 64; ++i) {
      tasks.push_back(orn::rt::spawn(ex, orn::rt::sleep(std::chrono::milliseconds(1 + i % 4))));
    }
    for (auto& t : tasks) co_await t.join();
    tasks.clear();
    notes().on = false;
    const size_t kept = notes().count.load();
    co_await orn::rt::release_free_memory_on_each_worker(std::chrono::seconds(10));
    EXPECT_GE(kept, 32u);  // kept for the next tasks
    // What stays: a table or two the tasks grew (the timers' queue), and blocks the release's own
    // task took from a cache and gave back to it after the drop.
    EXPECT_LE(notes().count.load(), 10u) << "of " << kept;
  }());
}

}  // namespace
}  // namespace corvel
