// Starting a child process and reaping it through its pidfd.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "grist/internal.h"

extern char** environ;

namespace grist::detail {

namespace {

orn::Error io_error(std::string_view what, int err) { return orn::Error::io(what, err); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec descriptor numbered 3 or above, so that installing the child's standard
// descriptors can never overwrite one of the pipes.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

orn::Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return orn::fail(io_error("failed to create a pipe", errno));
  Pipe p{UniqueFd(above_std(fds[0])), UniqueFd(above_std(fds[1]))};
  if (!p.read || !p.write) return orn::fail(io_error("failed to create a pipe", errno));
  return p;
}

// The service's environment with `overrides` set on top.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (!overrides.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void reap_blocking(int pidfd) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  ::close(pidfd);
}

}  // namespace

orn::Result<SpawnedChild> spawn_child(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const CommandOptions& options) {
  auto in = make_pipe();
  if (!in) return orn::fail(in.error());
  auto out = make_pipe();
  if (!out) return orn::fail(out.error());
  auto err = make_pipe();
  if (!err) return orn::fail(err.error());

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  if (rc == 0 && options.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
  }
  // Second guard of the close-on-exec rule: nothing of ours beyond 0, 1 and 2 reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Default dispositions for what the service ignores or handles (SIGPIPE among them: ignored
  // signals would otherwise stay ignored across exec), no blocked signals, and a process group of
  // its own so that what the child leaves behind can still be found after it is reaped.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  sigemptyset(&mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return orn::fail(io_error("failed to prepare the child process", rc));

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto env_strings = child_environment(options.env);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  pid_t pid = 0;
  rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    std::string what = "failed to start " + program;
    if (options.working_dir) what += " in " + options.working_dir->string();
    return orn::fail(io_error(what, rc));
  }

  SpawnedChild child;
  child.pid = static_cast<uint32_t>(pid);
  child.pidfd = UniqueFd(pidfd_open(child.pid));
  if (!child.pidfd) {
    const int e = errno;
    // Not reaped yet, so the pid is still this child's.
    ::kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return orn::fail(io_error("failed to open a pidfd for the child", e));
  }
  if (auto info = read_process(child.pid)) child.start_time = info->start_time;
  child.stdin_w = std::move(in->write);
  child.stdout_r = std::move(out->read);
  child.stderr_r = std::move(err->read);
  return child;
}

ChildProcess::~ChildProcess() {
  if (!pidfd_ || reaped_) return;
  pidfd_send_signal(pidfd_.get(), SIGKILL);
  // A killed process normally ends at once, but one stuck in the kernel can take its time: reap
  // it off the workers.
  std::thread(reap_blocking, pidfd_.release()).detach();
}

asio::awaitable<orn::Result<ExitStatus>> ChildProcess::wait() {
  // The reactor watches a duplicate, so that cancelling the wait leaves the pidfd itself open for
  // the kill on release.
  const int watched = fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return orn::fail(io_error("failed to wait for the child", errno));
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, watched);
  for (;;) {
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
               WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      co_return orn::fail(io_error("failed to wait for the child", errno));
    }
    if (info.si_pid != 0) {
      reaped_ = true;
      ExitStatus status;
      status.signaled = info.si_code != CLD_EXITED;
      status.value = info.si_status;
      co_return status;
    }
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

}  // namespace grist::detail
