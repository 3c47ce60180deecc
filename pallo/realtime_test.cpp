/*
 * Checks the real-time settings by applying them for real and asking the kernel what took effect.
 * Successful changes run in forked children, whose exit code carries the verdict back: 0 for
 * success, a small number naming the check that failed. Tests that need privileges skip themselves
 * unless started as root, and the refusal test drops root inside its child. Error texts and page
 * touching are plain functions, checked in the test process itself.
 */
#include "pallo/realtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace pallo {
namespace {

// Runs `fn` in a forked child (the settings change the calling thread for good) and gives its
// exit code: 0 when every check in it held.
int in_child(const std::function<int()>& fn) {
  // The child leaves through _exit, so it runs no exit handlers and flushes none of the stdio
  // buffers copied from the parent, which would otherwise print test output twice.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 128 plus the signal number, for example 139 for signal 11, so
  // a crash cannot pass for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child drops to an unprivileged user first.
int as_nobody(const std::function<int()>& fn) {
  return in_child([&] {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. 90 stays apart from the codes 1 to 4 of the checks.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
    return fn();
  });
}

TEST(RealtimeError, TextsOfEveryKind) {
  struct Row {
    RealtimeError e;
    const char* text;
  } rows[] = {
      {{RealtimeErrorKind::ChannelFull, {}, 0}, "channel full"},
      {{RealtimeErrorKind::ChannelSkipped, {}, 0}, "channel message skipped"},
      {{RealtimeErrorKind::ChannelClosed, {}, 0}, "channel closed"},
      {{RealtimeErrorKind::ChannelReceiverClosed, {}, 0}, "channel closed"},
      {{RealtimeErrorKind::NotImplemented, {}, 0}, "not implemented"},
      {{RealtimeErrorKind::Timeout, {}, 0}, "timed out"},
      {{RealtimeErrorKind::InvalidData, {}, 0}, "Invalid data"},
      {RealtimeError::failed("unable to lock memory pages"),
       "operation failed: unable to lock memory pages"},
      {{RealtimeErrorKind::AccessDenied, {}, 0}, "access denied"},
      {{RealtimeErrorKind::Io, {}, ENOENT}, "I/O error: No such file or directory"},
      {{RealtimeErrorKind::CpuAffinitySet, "-1", 0}, "CPU affinity set error: -1"},
      {{RealtimeErrorKind::PrioritySet, "-1", 0}, "Real-time priority set error: -1"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.display(), r.text);
}

TEST(Prealloc, TouchesOneByteAtEveryPageStart) {
  std::vector<uint8_t> block(1048576);
  EXPECT_EQ(touch_pages(block, 4096), 256u);
  size_t set = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] != 0) {
      EXPECT_EQ(i % 4096, 0u) << i;
      ++set;
    }
  }
  EXPECT_EQ(set, 256u);
  std::vector<uint8_t> odd(4097);
  // One byte past a page adds a second start: offsets 0 and 4096 both lie below 4097. In the empty
  // block even offset 0 is out of range, hence 0.
  EXPECT_EQ(touch_pages(odd, 4096), 2u);
  EXPECT_EQ(touch_pages({}, 4096), 0u);
}

TEST(Realtime, RefusedWhenNotRoot) {
  if (!is_root()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  EXPECT_EQ(as_nobody([] {
              const uint64_t cpus[] = {0};
              auto a = set_cpu_affinity(cpus);
              auto p = set_priority(10);
              auto h = prealloc_heap(1 << 20);
              if (a || a.error().kind != RealtimeErrorKind::AccessDenied) return 1;
              if (p || p.error().kind != RealtimeErrorKind::AccessDenied) return 2;
              if (h || h.error().kind != RealtimeErrorKind::AccessDenied) return 3;
              // Code 4 means that a call reported a refusal and yet left the scheduling policy
              // changed.
              return sched_getscheduler(0) == SCHED_OTHER ? 0 : 4;
            }),
            0);
}

TEST(Realtime, FifoAboveZeroNormalPolicyOtherwise) {
  if (!is_root()) GTEST_SKIP() << "real-time scheduling needs root";
  EXPECT_EQ(in_child([] {
              if (!set_priority(10)) return 1;
              sched_param p{};
              sched_getparam(0, &p);
              return sched_getscheduler(0) == SCHED_FIFO && p.sched_priority == 10 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(
      in_child([] { return set_priority(0) && sched_getscheduler(0) == SCHED_OTHER ? 0 : 1; }), 0);
  // The normal policy takes no other priority than 0: the system refuses it.
  EXPECT_EQ(in_child([] {
              auto r = set_priority(-1);
              return !r && r.error().display() == "Real-time priority set error: -1" ? 0 : 1;
            }),
            0);
}

TEST(Realtime, AffinityToTheListedCpus) {
  if (!is_root()) GTEST_SKIP() << "CPU affinity is only set as root";
  EXPECT_EQ(in_child([] {
              const uint64_t cpus[] = {0};
              if (!set_cpu_affinity(cpus)) return 1;
              cpu_set_t set;
              sched_getaffinity(0, sizeof set, &set);
              return CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set) ? 0 : 2;
            }),
            0);
  // 1024 is the first number outside the mask, which holds 0 to 1023. The valid 0 ahead of it
  // shows that one bad entry refuses the whole list.
  const uint64_t beyond[] = {0, 1024};
  auto r = set_cpu_affinity(beyond);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "CPU affinity set error: CPU 1024 is beyond the 1024-CPU mask");
}

}  // namespace
}  // namespace pallo
