#include "testing/broker_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child for at most `limit`; its exit status (-signal when it was killed), or
// nothing when it is still running.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string BrokerProcess::default_executable() {
  if (const char* dir = std::getenv("ORN_BIN_DIR")) return fmt::format("{}/corvel-broker", dir);
  // Test programs are written to <build>/tests, executables to <build>/bin.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "bin" / "corvel-broker").string();
}

orn::Result<std::unique_ptr<BrokerProcess>> BrokerProcess::start(
    const std::string& executable, const std::string& unix_path, bool tcp,
    std::chrono::milliseconds limit, const std::vector<std::string>& extra_args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return orn::fail(orn::Error::io("creating a pipe", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> args{executable, "--unix", unix_path};
  if (tcp) {
    args.push_back("--tcp");
    args.push_back("127.0.0.1:0");
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::unique_ptr<BrokerProcess> p(new BrokerProcess());
  const int rc =
      ::posix_spawn(&p->pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    p->pid_ = -1;
    return orn::fail(orn::Error::io(fmt::format("starting {}", executable), rc));
  }

  // Reads the listener lines up to "ready".
  const auto until = Clock::now() + limit;
  std::string text;
  for (;;) {
    if (const size_t nl = text.find('\n'); nl != std::string::npos) {
      const std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (line == "ready") break;
      if (line.starts_with("unix ")) p->unix_path_ = line.substr(5);
      if (line.starts_with("tcp ")) p->tcp_address_ = line.substr(4);
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd pfd{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) == 0) {
      ::close(out[0]);
      return orn::fail(orn::Error::timeout());
    }
    char buf[512];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) {
      ::close(out[0]);
      return orn::fail(orn::Error::failed(fmt::format("{} ended before it was ready", executable)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  return p;
}

BrokerProcess::~BrokerProcess() { stop(); }

void BrokerProcess::signal(int signal) const {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  if (signal != SIGSTOP) return;
  // kill() returns before every thread of the broker has stopped: one still running could take
  // and route a frame the test writes next. Wait (bounded) until the whole process has stopped,
  // leaving the report for whoever waits for it later.
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    siginfo_t info{};
    const int r =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid_) || (r < 0 && errno != EINTR)) return;
    if (Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int BrokerProcess::stop() {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGCONT);  // a stalled broker must be able to take the SIGTERM
  ::kill(pid_, SIGTERM);
  auto status = wait_for(pid_, std::chrono::seconds(5));
  if (!status) {
    ::kill(pid_, SIGKILL);
    wait_for(pid_, std::chrono::seconds(5));
    status = -1;
  }
  pid_ = -1;
  exit_status_ = *status;
  return exit_status_;
}

}  // namespace corvel
