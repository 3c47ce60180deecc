// Heaps of a burst's own.
//
// A burst (many requests at once, many callers waiting) allocates and frees far more than a
// service holds at rest, and its memory goes back to the system only where whole pages of the
// allocator empty. Two things keep such pages resident long after: the burst fills the pages the
// resting service uses to their end, and the waits that tasks park in as the burst ends (a
// receive, a timer) are made in its last pages, one small block holding a whole page.
//
// While a burst is held, each worker thread allocates from a heap of the burst's own, taken up at
// the thread's next wait; the waits that outlive a burst are still made in the thread's usual
// heap, beside what the service keeps at rest (UsualHeapScope, around a channel's receive, a
// timed wait, a sleep, and every parked waiter's node and cancellation handler). Once the
// burst is released, each thread goes back to its usual heap at its next wait; at the next
// release of free memory on that thread the burst's heap goes, and what it still holds joins the
// usual heap. Only when the process runs on mimalloc (the services do); else nothing happens.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <optional>

namespace orn::rt {

// Holds the burst's heaps in use until the matching release; holds nest, from any thread.
void hold_burst_heap();
void release_burst_heap();

namespace detail {

// Odd while a burst is held; a thread compares it with the one it last took up.
extern std::atomic<std::uint32_t> burst_epoch;
extern thread_local std::uint32_t thread_burst_epoch;
// The thread allocates from a burst's heap now; its usual heap is remembered.
extern thread_local bool thread_in_burst;
extern thread_local int usual_heap_scopes;

// Takes a change of burst_epoch up on the calling thread; only a runtime's worker threads move
// into a burst's heap, as only they release memory (and so the burst's heap) after it.
void take_up_burst();
// Called by each worker thread of a runtime as it starts.
void take_burst_heaps_here();
// The calling thread's burst heap goes, when no burst is held (release_free_memory, once the
// blocks Asio keeps for reuse are dropped).
void end_burst_heap_here();

// For as long as it lives (never across a suspension), the calling thread allocates from its usual
// heap, also while a burst is held, and blocks Asio recycles come neither from nor go into the
// thread's cache, which holds the burst's blocks. Also where the thread takes a change of burst
// up: every parked waiter passes here.
class UsualHeapScope {
 public:
  UsualHeapScope() {
    if (usual_heap_scopes != 0) return;
    if (burst_epoch.load(std::memory_order_relaxed) != thread_burst_epoch) take_up_burst();
    if (thread_in_burst) enter();
  }
  ~UsualHeapScope() {
    if (entered_) leave();
  }
  UsualHeapScope(const UsualHeapScope&) = delete;
  UsualHeapScope& operator=(const UsualHeapScope&) = delete;

 private:
  using CallStack =
      asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;
  void enter();
  void leave();

  bool entered_ = false;
  std::optional<asio::detail::thread_info_base> cache_;  // an empty one of its own
  std::optional<CallStack::context> top_;
};

}  // namespace detail
}  // namespace orn::rt
