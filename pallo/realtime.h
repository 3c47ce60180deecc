// Real-time settings of a service process: CPU affinity, scheduling policy and priority, and a
// preallocated, locked heap. They are made on the process's first thread before any other thread
// exists, so that every later thread inherits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace pallo {

enum class RealtimeErrorKind : uint8_t {
  ChannelFull,
  ChannelSkipped,
  ChannelClosed,
  ChannelReceiverClosed,
  NotImplemented,
  Timeout,
  InvalidData,
  Failed,          // operation failed, with a text
  AccessDenied,    // the process does not run as root
  Io,              // an operating-system error
  CpuAffinitySet,  // with a text
  PrioritySet,     // with a text
};

struct RealtimeError {
  RealtimeErrorKind kind = RealtimeErrorKind::Failed;
  std::string text;  // Failed, CpuAffinitySet, PrioritySet
  int os_error = 0;  // Io

  static RealtimeError failed(std::string text) {
    return {RealtimeErrorKind::Failed, std::move(text), 0};
  }
  // "operation failed: unable to lock memory pages", "CPU affinity set error: -1", ...
  std::string display() const;
};

using RtResult = tl::expected<void, RealtimeError>;

// Highest CPU number the affinity mask holds, plus one.
inline constexpr size_t kCpuSetCapacity = 1024;

// Whether the real user id is 0.
bool is_root();

// Binds the calling thread (and every thread it starts later) to the listed CPUs. A CPU number
// of kCpuSetCapacity or more is refused.
RtResult set_cpu_affinity(std::span<const uint64_t> cpu_ids);

// FIFO scheduling at `priority` when it is above 0, else the normal policy with `priority`.
RtResult set_priority(int32_t priority);

// Turns off memory mapping for large allocations and heap trimming, locks every page mapped from
// now on, then allocates `bytes`, touches each of its pages and releases it, so that the heap
// keeps that much memory resident. A block that cannot be allocated is an operation failure.
RtResult prealloc_heap(uint64_t bytes);

// Writes 0xFF at offset 0 and every multiple of `page_size` below the block's size; returns the
// number of bytes written.
size_t touch_pages(std::span<uint8_t> block, size_t page_size);

}  // namespace pallo
