#include "orn-common/runtime/burst_heap.h"

#include <dlfcn.h>

#include <cstddef>
#include <mutex>

#include "orn-common/runtime/runtime.h"

namespace orn::rt {
namespace {

// The allocator's heap calls, found at run time as its options are: the sanitizer builds run
// without it.
struct HeapCalls {
  using New = void* (*)();
  using SetDefault = void* (*)(void*);
  using GetDefault = void* (*)();
  using Delete = void (*)(void*);
  New heap_new = reinterpret_cast<New>(::dlsym(RTLD_DEFAULT, "mi_heap_new"));
  SetDefault set_default =
      reinterpret_cast<SetDefault>(::dlsym(RTLD_DEFAULT, "mi_heap_set_default"));
  GetDefault get_default =
      reinterpret_cast<GetDefault>(::dlsym(RTLD_DEFAULT, "mi_heap_get_default"));
  Delete heap_delete = reinterpret_cast<Delete>(::dlsym(RTLD_DEFAULT, "mi_heap_delete"));
  bool found() const {
    return heap_new != nullptr && set_default != nullptr && get_default != nullptr &&
           heap_delete != nullptr;
  }
};

const HeapCalls* heap_calls() {
  static const HeapCalls calls;
  return calls.found() ? &calls : nullptr;
}

std::mutex holds_mu;
std::size_t holds = 0;  // under holds_mu

thread_local bool worker = false;  // a runtime's worker thread
thread_local void* usual_heap = nullptr;
thread_local void* burst_heap = nullptr;

// A worker thread that holds or releases takes the change up at once: what it does next belongs
// to the burst, or outlives it. Other threads take it up at their next wait.
void take_up_here() {
  if (detail::usual_heap_scopes == 0) detail::take_up_burst();
}

}  // namespace

void hold_burst_heap() {
  {
    std::lock_guard g(holds_mu);
    if (holds++ != 0) return;
    detail::burst_epoch.fetch_add(1, std::memory_order_relaxed);
  }
  take_up_here();
}

void release_burst_heap() {
  {
    std::lock_guard g(holds_mu);
    if (holds == 0 || --holds != 0) return;
    detail::burst_epoch.fetch_add(1, std::memory_order_relaxed);
  }
  take_up_here();
}

namespace detail {

std::atomic<std::uint32_t> burst_epoch{0};
thread_local std::uint32_t thread_burst_epoch = 0;
thread_local bool thread_in_burst = false;
thread_local int usual_heap_scopes = 0;

void take_burst_heaps_here() { worker = true; }

void take_up_burst() {
  const std::uint32_t epoch = burst_epoch.load(std::memory_order_relaxed);
  thread_burst_epoch = epoch;
  const HeapCalls* calls = heap_calls();
  if (calls == nullptr || !worker) return;
  const bool held = (epoch & 1) != 0;
  if (held == thread_in_burst) return;
  // The blocks Asio keeps for reuse come from the heap being left: reused, they would put what
  // follows back among it.
  drop_recycled_blocks();
  if (held) {
    if (usual_heap == nullptr) usual_heap = calls->get_default();
    if (burst_heap == nullptr) burst_heap = calls->heap_new();
    if (burst_heap == nullptr) return;  // out of memory: the usual heap serves
    calls->set_default(burst_heap);
  } else {
    calls->set_default(usual_heap);
  }
  thread_in_burst = held;
}

void end_burst_heap_here() {
  if (usual_heap_scopes != 0) return;
  if (burst_epoch.load(std::memory_order_relaxed) != thread_burst_epoch) take_up_burst();
  if (thread_in_burst || burst_heap == nullptr) return;
  // Its pages still in use join the usual heap's, behind those the usual heap uses first.
  heap_calls()->heap_delete(burst_heap);
  burst_heap = nullptr;
}

void UsualHeapScope::enter() {
  entered_ = true;
  ++usual_heap_scopes;
  cache_.emplace();
  top_.emplace(nullptr, *cache_);
  heap_calls()->set_default(usual_heap);
}

void UsualHeapScope::leave() {
  heap_calls()->set_default(burst_heap);
  top_.reset();
  cache_.reset();  // what went into it meanwhile goes back to the heap it came from
  --usual_heap_scopes;
}

}  // namespace detail
}  // namespace orn::rt
