#include "orn-common/runtime/burst_heap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"

namespace orn::rt {
namespace {

using namespace std::chrono_literals;

// The allocator's calls, when the process runs on it: the optimised build of this test links it,
// the sanitizer builds do not (and the burst heaps then do nothing).
struct Allocator {
  struct Area {
    void* blocks;
    size_t reserved;
    size_t committed;
    size_t used;
    size_t block_size;
    size_t full_block_size;
  };
  using Visitor = bool (*)(const void*, const Area*, void*, size_t, void*);
  void* (*default_heap)() = reinterpret_cast<void* (*)()>(::dlsym(RTLD_DEFAULT,
                                                                  "mi_heap_get_default"));
  bool (*visit)(const void*, bool, Visitor, void*) =
      reinterpret_cast<bool (*)(const void*, bool, Visitor, void*)>(
          ::dlsym(RTLD_DEFAULT, "mi_heap_visit_blocks"));
  bool found() const { return default_heap != nullptr && visit != nullptr; }

  // The bytes the pages of `heap` that hold a live block have made ready for blocks: a page keeps
  // them until it is empty.
  size_t held(void* heap) const {
    size_t n = 0;
    visit(
        heap, false,
        [](const void*, const Area* area, void*, size_t, void* arg) {
          if (area->used > 0) *static_cast<size_t*>(arg) += area->committed;
          return true;
        },
        &n);
    return n;
  }
};

// How a task waits at rest, between the wake-ups a burst gives it.
enum class Wait { Recv, RecvUntil, Sleep };

asio::awaitable<void> waiter(Wait how, Channel<int>::Receiver rx, Channel<int>::Sender ack) {
  for (;;) {
    std::optional<int> v;
    if (how == Wait::RecvUntil) {
      auto r = co_await rx.recv_until(Clock::now() + std::chrono::hours(1));
      if (!r || !*r) co_return;
      v = **r;
    } else {
      v = co_await rx.recv();
      if (!v) co_return;
    }
    co_await ack.send(*v);
    if (how == Wait::Sleep) co_await sleep(std::chrono::hours(1));
  }
}

// Sixteen tasks wait at rest; a burst fills the heap with blocks of every small size, runs tasks
// that come and go, and wakes each of the sixteen once, so that each waits again while the burst's
// blocks are all around. Made in the burst's pages, those waits would keep them resident once the
// burst is freed: one page per size of block a wait is made of. Made in the usual heap, they
// leave it about as it was.
TEST(BurstHeap, WaitsMadeDuringABurstLeaveNoPageOfItBehind) {
  const Allocator mi;
  if (!mi.found()) GTEST_SKIP() << "the process does not run on mimalloc";
  for (const auto& [how, name] :
       {std::pair{Wait::Recv, "recv"}, std::pair{Wait::RecvUntil, "recv_until"},
        std::pair{Wait::Sleep, "sleep"}}) {
    SCOPED_TRACE(name);
    Runtime rt(1);
    rt.block_on([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      constexpr int kWaiters = 16;
      auto [ack_tx, ack_rx] = Channel<int>::open(kWaiters);
      std::vector<Channel<int>::Sender> wake;
      for (int i = 0; i < kWaiters; ++i) {
        auto [tx, rx] = Channel<int>::open(1);
        wake.push_back(std::move(tx));
        spawn(ex, waiter(how, std::move(rx), ack_tx));
      }
      co_await sleep(1ms);
      release_free_memory();
      void* const usual = mi.default_heap();
      const size_t before = mi.held(usual);

      hold_burst_heap();
      EXPECT_NE(mi.default_heap(), usual) << "a worker that holds a burst allocates from its heap";
      std::vector<void*> burst;
      burst.reserve(200000);
      for (size_t i = 0; i < 200000; ++i) burst.push_back(::operator new(16 + (i % 64) * 16));
      // Tasks that come and go, as a burst's requests do: what Asio keeps for reuse is now the
      // burst's.
      std::vector<TaskHandle<void>> passing;
      for (int i = 0; i < 1000; ++i) {
        passing.push_back(spawn(ex, []() -> asio::awaitable<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }()));
      }
      for (auto& t : passing) EXPECT_TRUE(co_await t.join());
      std::vector<TaskHandle<void>>().swap(passing);
      for (auto& tx : wake) EXPECT_EQ(tx.try_send(1), SendResult::Sent);
      for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(co_await ack_rx.recv(), std::optional<int>(1));
      co_await sleep(1ms);  // the sleepers are asleep again
      release_burst_heap();
      for (void* p : burst) ::operator delete(p);
      std::vector<void*>().swap(burst);
      release_free_memory();

      EXPECT_EQ(mi.default_heap(), usual) << "back in the usual heap once the burst is released";
      // A page of the burst is 64 KiB, made ready whole by its blocks; a wait that lands in the
      // usual heap makes a few more of its blocks ready at most.
      EXPECT_LT(mi.held(usual), before + 32 * 1024) << "pages of the burst kept by waits";
      for (auto& tx : wake) tx.close();
    }());
  }
}

}  // namespace
}  // namespace orn::rt
