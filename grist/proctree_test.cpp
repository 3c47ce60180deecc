/*
 * Checks process lookup and killing against real processes, with `/proc` stat text parsed first
 * and the tree kill built on it last. A process is identified throughout by its pid together with
 * its start time, since a pid alone may pass to another process. The later tests spawn shell
 * children, find their offspring by parent pid, send signals, then poll until the expected
 * processes are gone or are zombies.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "grist/internal.h"
#include "grist/process.h"
#include "orn-common/runtime/timer.h"

namespace grist {
namespace {

using namespace std::chrono_literals;
namespace rt = orn::rt;

TEST(ProcStat, ParsesFieldsAroundAnyCommandName) {
  // Counted with the pid and name before it, the state S is field 3, the parent 1 is field 4 and
  // the start time 987654 is field 22.
  const std::string tail =
      " S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 12345 6 "
      "18446744073709551615\n";
  struct Case {
    std::string line;
    std::optional<ProcessInfo> info;
  };
  const Case cases[] = {
      {"42 (sleep)" + tail, ProcessInfo{42, 1, 77, 987654}},
      {"42 (a b) c)" + tail, ProcessInfo{42, 1, 77, 987654}},
      {"42 ()" + tail, ProcessInfo{42, 1, 77, 987654}},
      {"42 (sleep) S 1 77", std::nullopt},
      {"x (sleep)" + tail, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.line), c.info) << c.line;
}

TEST(ProcessTable, HoldsThisProcessWithItsParent) {
  ProcessTable table;
  read_process_table(table);
  const auto self = static_cast<uint32_t>(getpid());
  auto it = std::find_if(table.begin(), table.end(), [&](auto& p) { return p.pid == self; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_GT(it->start_time, 0u);
}

// A child of this test, reaped when the test ends.
struct Child {
  // A constructor cannot use ASSERT macros, so a failed spawn leaves pid at 0 and each test
  // asserts on that before going on.
  explicit Child(const std::string& script) {
    auto s = detail::spawn_child("sh", {"-c", script}, {});
    EXPECT_TRUE(s.has_value());
    if (!s) return;
    pid = s->pid;
    start = s->start_time;
    process.emplace(s->pid, std::move(s->pidfd));
  }
  uint32_t pid = 0;
  uint64_t start = 0;
  std::optional<detail::ChildProcess> process;  // kills and reaps on release
};

// Signal 0 delivers nothing and only tests whether the target can be signalled.
bool alive(uint32_t pid, uint64_t start) { return signal_exact(pid, start, 0); }

std::vector<ProcessInfo> children_of(uint32_t pid) {
  ProcessTable table;
  read_process_table(table);
  std::vector<ProcessInfo> out;
  for (const auto& p : table) {
    if (p.ppid == pid) out.push_back(p);
  }
  return out;
}

// Waits (bounded) until pid has a child; returns it.
std::optional<ProcessInfo> first_child(uint32_t pid) {
  // 1000 tries 10 ms apart give the shell at least ten seconds to fork.
  for (int i = 0; i < 1000; ++i) {
    auto c = children_of(pid);
    if (!c.empty()) return c.front();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A killed Child stays a zombie until its `process` is released, so state Z counts as stopped;
// waiting for the pid to vanish would time out.
bool stops(uint32_t pid, uint64_t start) {
  for (int i = 0; i < 1000; ++i) {
    auto now = detail::read_process(pid);
    if (!now || now->start_time != start) return true;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    if (stat.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SignalExact, LeavesAReusedPidAlone) {
  // With `exec` the shell becomes the sleep, so the pid signalled is the sleeper itself.
  Child sleeper("exec sleep 30");
  ASSERT_NE(sleeper.pid, 0u);
  EXPECT_FALSE(signal_exact(sleeper.pid, sleeper.start + 1, SIGKILL));
  EXPECT_TRUE(alive(sleeper.pid, sleeper.start));

  // A pid collected with another start time is skipped by the tree passes too.
  ProcessTable table;
  PidSet set;
  set.pids.emplace(sleeper.pid, sleeper.start + 1);
  // The table is empty and the root pid is beyond Linux's pid range, so the set is the only source
  // of a target.
  signal_process_tree(0x7ffffff0, table, set, SIGKILL, false);
  EXPECT_TRUE(alive(sleeper.pid, sleeper.start));
}

TEST(KillProcessTree, TakesTheDescendantsAndTheRootOnlyWhenAsked) {
  rt::Runtime rt(2);
  for (bool include_root : {false, true}) {
    // The `&` guarantees a child, even if the shell replaces itself with the second sleep.
    Child parent("sleep 30 & sleep 30");
    ASSERT_NE(parent.pid, 0u);
    auto child = first_child(parent.pid);
    ASSERT_TRUE(child.has_value());
    rt.block_on(kill_process_tree(parent.pid, std::nullopt, include_root));
    EXPECT_TRUE(stops(child->pid, child->start_time));
    if (include_root) {
      EXPECT_TRUE(stops(parent.pid, parent.start));
    } else {
      EXPECT_TRUE(alive(parent.pid, parent.start));
    }
  }
}

TEST(KillProcessTree, EndsForAPidThatDoesNotExist) {
  rt::Runtime rt(2);
  rt.block_on([]() -> asio::awaitable<void> {
    // The timeout turns a hang into an empty result.
    auto none = co_await rt::with_timeout(30s, kill_process_tree(0x7ffffff0, std::nullopt, true));
    EXPECT_TRUE(none.has_value());
    auto delayed = co_await rt::with_timeout(30s, kill_process_tree(0x7ffffff0, 10s, true));
    EXPECT_TRUE(delayed.has_value());
  }());
}

}  // namespace
}  // namespace grist
