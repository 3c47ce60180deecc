// What several benchmark programs share: the count of every allocation the process makes (this
// header replaces the global operator new and delete, so exactly one source file of a program
// includes it), the options of a benchmark's mailbox, and the records a mailbox directory holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/mailbox.h"

namespace bench {

inline std::atomic<uint64_t> g_allocations{0};

// A mailbox in `dir` that keeps everything a run writes in one block: no rotation by age or
// size, nothing cleaned; enabled.
inline kst_mailbox::MailboxOptions mailbox_options(std::string dir, size_t queue_size = 512) {
  kst_mailbox::MailboxOptions o;
  o.path = std::move(dir);
  o.block_ttl = std::chrono::hours(1);
  o.keep = std::chrono::hours(24);
  o.cleanup_period = std::chrono::seconds(60);
  o.max_block_size = 1ull << 40;
  o.queue_size = queue_size;
  o.auto_enabled = true;
  return o;
}

// The records of every block file of `dir`, read back with the block reader.
inline size_t stored_records(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::vector<uint8_t> data(std::filesystem::file_size(e.path()));
    FILE* f = std::fopen(e.path().c_str(), "rb");
    if (f == nullptr || std::fread(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
    kst_mailbox::BlockReader reader(data);
    while (auto frame = reader.next()) {
      if (!*frame) break;
      ++n;
    }
  }
  return n;
}

}  // namespace bench

void* operator new(std::size_t n) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
