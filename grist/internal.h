// Pieces of the runner shared between its sources and its tests.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <asio.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "grist/process.h"
#include "orn-common/error.h"
#include "orn-common/unique_fd.h"

namespace grist::detail {

using orn::UniqueFd;

// pidfds through the system calls themselves: this C library's <sys/pidfd.h> cannot be linked
// from C++.
inline int pidfd_open(uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}
inline int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

// How a reaped child ended.
struct ExitStatus {
  bool signaled = false;
  int value = 0;  // exit status, or the signal number
};

// An unreaped child. Releasing it before it was reaped kills it with SIGKILL through its pidfd
// (its descendants are not touched) and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(uint32_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& o) noexcept
      : pid_(o.pid_), pidfd_(std::move(o.pidfd_)), reaped_(o.reaped_) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Waits until the child has ended and reaps it.
  asio::awaitable<orn::Result<ExitStatus>> wait();
  uint32_t pid() const { return pid_; }

 private:
  uint32_t pid_ = 0;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

struct SpawnedChild {
  uint32_t pid = 0;
  uint64_t start_time = 0;
  UniqueFd pidfd;
  UniqueFd stdin_w;
  UniqueFd stdout_r;
  UniqueFd stderr_r;
};

// Starts the child with its three pipes, in a process group of its own, with default signal
// dispositions and an empty signal mask, every other descriptor closed.
orn::Result<SpawnedChild> spawn_child(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const CommandOptions& options);

// The table entry of one process, read from /proc/<pid>/stat.
std::optional<ProcessInfo> read_process(uint32_t pid);

// kill_process_tree with the root's identity known in advance (the runner's own child).
asio::awaitable<void> kill_tree(uint32_t pid, std::optional<uint64_t> root_start,
                                std::optional<Duration> kill_delay, bool include_root);
// One synchronous SIGKILL pass over pid's tree.
void kill_tree_now(uint32_t pid, uint64_t root_start);
// SIGKILL to the members of process group `pgid` started at or after `min_start`, and to their
// descendants.
void kill_group_now(uint32_t pgid, uint64_t min_start);

// What a run's tasks report to its collecting loop.
struct Exited {
  int32_t code = 0;
};
struct TimedOut {};
struct StdoutLine {
  std::string line;
};
struct StderrLine {
  std::string line;
};
struct Failed {
  orn::Error error;
};
using ProcessEvent = std::variant<Exited, TimedOut, StdoutLine, StderrLine, Failed>;

// The collecting loop's decision on one event.
enum class Step {
  Continue,
  SecondPhase,  // the exit code is known: cancel the kill task, wait for the output to end
  TimedOut,     // return the lines without a code
  Failed,       // return the error
};

// Applies one event to `result`. In the first phase (code not yet known) Exited, TimedOut and
// Failed end it; in the second only lines count, everything else is dropped.
Step collect(ProcessResult& result, bool second_phase, ProcessEvent& event,
             std::optional<orn::Error>& failure);

// Splits a byte stream into lines the runner's way: a line feed ends a line and one carriage
// return right before it is dropped; a last line without a line feed still counts.
class LineSplitter {
 public:
  // Appends `data`; calls `emit(std::string&&)` for every complete line.
  template <class Emit>
  void feed(std::string_view data, Emit&& emit) {
    for (;;) {
      const auto lf = data.find('\n');
      if (lf == std::string_view::npos) {
        pending_.append(data);
        return;
      }
      pending_.append(data.substr(0, lf));
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      emit(std::exchange(pending_, std::string()));
      data.remove_prefix(lf + 1);
    }
  }
  // The unterminated last line, if any.
  std::optional<std::string> finish() {
    if (pending_.empty()) return std::nullopt;
    return std::exchange(pending_, std::string());
  }

 private:
  std::string pending_;
};

}  // namespace grist::detail
