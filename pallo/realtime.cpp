/*
 * Sets up a process for real-time work: CPU affinity, scheduling policy and a heap whose pages are
 * present in advance. Each of these operations first requires the real user to be root and answers
 * AccessDenied otherwise, so they have to run before the process drops to another user. Failures
 * come back as RealtimeError values, which display() turns into text.
 */
#include "pallo/realtime.h"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace pallo {

std::string RealtimeError::display() const {
  switch (kind) {
    case RealtimeErrorKind::ChannelFull:
      return "channel full";
    case RealtimeErrorKind::ChannelSkipped:
      return "channel message skipped";
    case RealtimeErrorKind::ChannelClosed:
    case RealtimeErrorKind::ChannelReceiverClosed:
      return "channel closed";
    case RealtimeErrorKind::NotImplemented:
      return "not implemented";
    case RealtimeErrorKind::Timeout:
      return "timed out";
    case RealtimeErrorKind::InvalidData:
      return "Invalid data";
    case RealtimeErrorKind::Failed:
      return "operation failed: " + text;
    case RealtimeErrorKind::AccessDenied:
      return "access denied";
    case RealtimeErrorKind::Io:
      // This kind takes its text from the stored errno value, not from the text field.
      return "I/O error: " + std::error_code(os_error, std::generic_category()).message();
    case RealtimeErrorKind::CpuAffinitySet:
      return "CPU affinity set error: " + text;
    case RealtimeErrorKind::PrioritySet:
      return "Real-time priority set error: " + text;
  }
  // Reached when kind holds a value outside the listed cases.
  return "operation failed: " + text;
}

namespace {
tl::unexpected<RealtimeError> denied() {
  return tl::unexpected(RealtimeError{RealtimeErrorKind::AccessDenied, {}, 0});
}
}  // namespace

bool is_root() { return ::getuid() == 0; }

RtResult set_cpu_affinity(std::span<const uint64_t> cpu_ids) {
  if (!is_root()) return denied();
  // A fixed 1024-CPU mask, as the kernel's own cpu_set_t.
  static_assert(sizeof(cpu_set_t) * 8 == kCpuSetCapacity);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (uint64_t cpu : cpu_ids) {
    // Valid ids run from 0 to 1023, and 1024 is refused with a message naming it. The check comes
    // before the mask is applied, so one bad id leaves the affinity unchanged. Duplicate ids
    // merely set the same bit again.
    if (cpu >= kCpuSetCapacity) {
      return tl::unexpected(RealtimeError{RealtimeErrorKind::CpuAffinitySet,
                                          "CPU " + std::to_string(cpu) + " is beyond the " +
                                              std::to_string(kCpuSetCapacity) + "-CPU mask",
                                          0});
    }
    CPU_SET(static_cast<size_t>(cpu), &set);
  }
  // A pid of 0 means the calling thread; threads it creates later inherit the mask, while those
  // already running keep theirs.
  const int rc = ::sched_setaffinity(0, sizeof set, &set);
  if (rc != 0) {
    return tl::unexpected(RealtimeError{RealtimeErrorKind::CpuAffinitySet, std::to_string(rc), 0});
  }
  return {};
}

RtResult set_priority(int32_t priority) {
  if (!is_root()) return denied();
  sched_param param{};
  param.sched_priority = priority;
  // A positive priority selects SCHED_FIFO, and 0 returns the thread to normal scheduling.
  // SCHED_OTHER accepts no priority but 0, so a negative value is refused by the call.
  const int rc = ::sched_setscheduler(0, priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param);
  if (rc != 0) {
    return tl::unexpected(RealtimeError{RealtimeErrorKind::PrioritySet, std::to_string(rc), 0});
  }
  return {};
}

// Writes one byte every page_size bytes so that the kernel has to back the memory with real pages.
// For 10000 bytes and 4096-byte pages it writes at 0, 4096 and 8192 and returns 3. page_size must
// not be 0, or the loop would not advance.
size_t touch_pages(std::span<uint8_t> block, size_t page_size) {
  size_t touched = 0;
  for (size_t off = 0; off < block.size(); off += page_size) {
    block[off] = 0xff;
    ++touched;
  }
  return touched;
}

RtResult prealloc_heap(uint64_t bytes) {
  if (!is_root()) return denied();
  // Makes large requests come from the heap as well. A block with its own mapping would go back to
  // the system when freed, and the preallocation would be lost. mallopt returns 1 on success.
  if (::mallopt(M_MMAP_MAX, 0) != 1) {
    return tl::unexpected(
        RealtimeError::failed("unable to disable mmap for allocation of large mem regions"));
  }
  // With trimming off, the free at the end keeps the top of the heap in the process.
  if (::mallopt(M_TRIM_THRESHOLD, -1) != 1) {
    return tl::unexpected(RealtimeError::failed("unable to disable trimming"));
  }
  // MCL_FUTURE covers memory mapped from now on, so it must come before the allocation for those
  // pages to be locked.
  if (::mlockall(MCL_FUTURE) == -1) {
    return tl::unexpected(RealtimeError::failed("unable to lock memory pages"));
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  // Matters where size_t is narrower than 64 bits: the cast below would otherwise silently shorten
  // the request.
  if (bytes > SIZE_MAX) {
    return tl::unexpected(RealtimeError::failed("unable to allocate " + std::to_string(bytes) +
                                                " bytes for the heap"));
  }
  const auto size = static_cast<size_t>(bytes);
  // Allocation failure is reported, never an abort: the size comes from the initial payload.
  auto* block = static_cast<uint8_t*>(std::calloc(size, 1));
  if (block == nullptr) {
    return tl::unexpected(RealtimeError::failed("unable to allocate " + std::to_string(bytes) +
                                                " bytes for the heap"));
  }
  // Page faults are taken here, during setup, instead of at first use in time-critical code.
  touch_pages({block, size}, page > 0 ? static_cast<size_t>(page) : 4096);
  // The block returns to the allocator, not to the system, so later allocations can reuse its
  // pages.
  std::free(block);
  return {};
}

}  // namespace pallo
