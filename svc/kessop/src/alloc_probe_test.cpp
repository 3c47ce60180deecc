// The allocation probe of the decoder tests: the test binary's operator new notes the largest
// request while a probe is open.
#include <atomic>
#include <cstdlib>
#include <new>

#include "svc/kessop/src/decode_test_util.h"

namespace {
std::atomic<int> g_open{0};
std::atomic<size_t> g_largest{0};

void note(size_t n) {
  if (g_open.load(std::memory_order_relaxed) == 0) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  note(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace kessop::testutil {

AllocationProbe::AllocationProbe() {
  g_largest.store(0);
  g_open.fetch_add(1);
}
AllocationProbe::~AllocationProbe() { g_open.fetch_sub(1); }
size_t AllocationProbe::largest() const { return g_largest.load(); }

}  // namespace kessop::testutil
