// A service executable started as a child process for end-to-end tests (included by *_test.cpp
// files only): its standard input is a pipe the test writes the start frame and keep-alives to,
// its standard output and error are collected as they come, and every wait is bounded. The
// destructor kills and reaps a child that is still running.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orn-sdk/initial.h"

extern "C" char** environ;

namespace orn::testing {

using namespace std::chrono_literals;

// The bound of every wait for something that must happen: a broken test fails, never hangs.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(15);

// An executable of the build ($ORN_BIN_DIR/<name>).
inline std::string bin_path(const std::string& name) {
  const char* dir = std::getenv("ORN_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

// The start frame: 0x01, the payload length (u32 little-endian), the payload. Made whole at
// once, so that an optimising compiler sees the bounds of every write.
inline std::vector<uint8_t> start_frame(const std::vector<uint8_t>& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> f(5 + payload.size());
  f[0] = 0x01;
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), f.begin() + 5);
  return f;
}
inline std::vector<uint8_t> start_frame(const Initial& initial) {
  msgpack::Buffer payload;
  write_msgpack(payload, initial);
  return start_frame(payload);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orn-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made ? made : "/tmp";
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// How the child process is started.
struct StartOptions {
  bool stdin_closed = false;      // descriptor 0 closed instead of the pipe
  std::optional<uid_t> uid;       // run as this user (needs root)
  std::vector<std::string> env;   // NAME=value added to the environment
  std::vector<std::string> args;  // the command-line arguments after the program's name
};

class ServiceProcess {
 public:
  ServiceProcess(const std::string& exe, const StartOptions& opt = {}) {
    // A child may leave before it has read what the test writes to it (a start it refuses early):
    // the write must fail with EPIPE, not kill the test with SIGPIPE. The child gets the default
    // disposition back, as a service started by the node would have it.
    ::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is made before the fork: it only calls async-signal-safe
    // functions.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), opt.env.begin(), opt.env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = opt.args;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      std::abort();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (opt.stdin_closed) {
        ::close(0);
      } else {
        ::dup2(in[0], 0);
      }
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (opt.uid) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*opt.uid) != 0 || ::setuid(*opt.uid) != 0) {
          ::_exit(126);
        }
      }
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { collect(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, err_); });
  }
  ~ServiceProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(kWait);
    }
    close_input();
    for (auto& t : readers_) t.join();
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes `bytes` to the child's standard input. A child that has already left (EPIPE) is not an
  // error here: what it said and its exit code are its answer.
  void write(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the service is gone
      off += static_cast<size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void signal(int sig) const { ::kill(pid_, sig); }

  // Waits until standard output holds `line` as a whole line; false after `limit`.
  bool wait_line(const std::string& line, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, limit, [&] { return ("\n" + out_).find("\n" + line + "\n") != std::string::npos; });
  }
  // The first line of standard output starting with `prefix`, without the prefix.
  std::optional<std::string> line_after(const std::string& prefix,
                                        std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      const std::string all = "\n" + out_;
      const auto at = all.find("\n" + prefix);
      if (at == std::string::npos) return out_closed_;
      const auto end = all.find('\n', at + 1);
      if (end == std::string::npos) return false;
      found = all.substr(at + 1 + prefix.size(), end - at - 1 - prefix.size());
      return true;
    });
    return found;
  }

  // Waits for the process to end: its exit code, or 128 + the signal that ended it; nullopt when
  // it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = kWait) {
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  // True when the process is still running after `d`.
  bool still_running_after(std::chrono::milliseconds d) { return !wait_exit(d); }

  // Everything written so far; after wait_exit, all of it once the streams have closed.
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() { return all_of(err_); }

 private:
  void collect(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    ++closed_;
    if (&into == &out_) out_closed_ = true;
    cv_.notify_all();
  }
  // The whole stream once the process has ended and its streams closed (bounded).
  std::string all_of(const std::string& s) {
    std::unique_lock lock(mu_);
    if (status_) cv_.wait_for(lock, kWait, [&] { return closed_ == 2; });
    return s;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  bool out_closed_ = false;
  std::vector<std::thread> readers_;
};

// `v` with the entries of every map in it sorted by key: for comparing maps whose entry order
// carries no meaning (hash maps on the wire).
inline Value sorted_maps(const Value& v) {
  if (v.is(Value::Kind::Seq)) {
    std::vector<Value> items;
    for (const auto& i : v.items()) items.push_back(sorted_maps(i));
    return Value::seq(std::move(items));
  }
  if (!v.is(Value::Kind::Map)) return v;
  std::vector<MapEntry> entries;
  for (const auto& e : v.entries()) entries.push_back({sorted_maps(e.key), sorted_maps(e.value)});
  std::sort(entries.begin(), entries.end(),
            [](const MapEntry& a, const MapEntry& b) { return a.key < b.key; });
  return Value::map(std::move(entries));
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
inline bool process_ended(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string stat(buf, n);
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' ||
         stat[paren + 2] == 'X';
}

}  // namespace orn::testing
