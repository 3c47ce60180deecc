// Runs a piece of a test in a forked child, for the operations that end or signal their own
// process (included by *_test.cpp files only).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace orn::testing {

// How a forked child ended, and when.
struct ChildEnd {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::chrono::milliseconds after{0};
};

// Forks, runs `fn` in the child (its return value is the exit code) and waits at most `limit` for
// the child to end; a child still running then is killed and reported as ended by SIGKILL with
// `after` equal to the limit.
inline ChildEnd run_forked(const std::function<int()>& fn,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {-1, SIGKILL, limit};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ChildEnd end;
  end.after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

}  // namespace orn::testing
