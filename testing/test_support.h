// Helpers of the bus tests (included by *_test.cpp files only): a temporary directory, bounded
// waits for frames and acknowledgements, and plain blocking sockets that play a scripted peer.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/ipc_client.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"

// ASSERT_TRUE / ASSERT_FALSE inside a coroutine, which cannot `return` as gtest's macros do.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected true: " << #cond; \
    co_return;                                   \
  } else                                         \
    (void)0
#define CO_ASSERT_FALSE(cond)                     \
  if (cond) {                                     \
    ADD_FAILURE() << "expected false: " << #cond; \
    co_return;                                    \
  } else                                          \
    (void)0

namespace corvel {

inline void PrintTo(const BusError& e, std::ostream* os) { *os << e.display(); }

namespace test {

using namespace std::chrono_literals;
using orn::rt::Duration;

// The bound of every wait for something that must happen: a broken test fails, never hangs.
inline constexpr Duration kWait = std::chrono::seconds(10);

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/corvel-test-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::string text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline IpcConfig config_for(std::string path, std::string name) {
  IpcConfig c;
  c.path = std::move(path);
  c.name = std::move(name);
  return c;
}

// Connects, failing the test (and giving null) when the connect fails.
inline asio::awaitable<std::unique_ptr<IpcClient>> connect_ok(IpcConfig config) {
  auto c = co_await IpcClient::connect(config);
  if (!c) {
    ADD_FAILURE() << "connecting " << config.name << " to " << config.path << ": "
                  << c.error().display();
    co_return nullptr;
  }
  co_return std::move(*c);
}

// The next frame; none when the channel has ended. A frame that does not come within `limit`
// fails the test.
inline asio::awaitable<std::optional<FramePtr>> next_frame(FrameReceiver& rx,
                                                           Duration limit = kWait) {
  auto r = co_await orn::rt::with_timeout(limit, rx.recv());
  if (!r) {
    ADD_FAILURE() << "no frame arrived in time";
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

// The broker's answer to an acknowledged operation; none when the reply channel closed without
// one. An answer that does not come within `limit` fails the test.
inline asio::awaitable<std::optional<BusResult<void>>> ack_of(DeliveryConfirm& confirm,
                                                              Duration limit = kWait) {
  if (!confirm) {
    ADD_FAILURE() << "the operation returned no delivery confirmation";
    co_return std::nullopt;
  }
  auto r = co_await orn::rt::with_timeout(limit, confirm->recv());
  if (!r) {
    ADD_FAILURE() << "no acknowledgement arrived in time";
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

// Waits until `done` holds, checking every millisecond; false when `limit` passed first.
inline asio::awaitable<bool> eventually(std::function<bool()> done, Duration limit = kWait) {
  const auto until = orn::rt::Clock::now() + limit;
  while (!done()) {
    if (orn::rt::Clock::now() >= until) co_return false;
    co_await orn::rt::sleep(1ms);
  }
  co_return true;
}

// Collects every log line, at every level, as "<level> <target> <text>" while it lives.
class LogCapture {
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard g(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
      lines_.push_back(fmt::format("{} {} {}", spdlog::level::to_string_view(m.level),
                                   m.logger_name, m.payload));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

 public:
  LogCapture() : sink_(std::make_shared<Sink>()), level_(orn::log::level()) {
    orn::log::root_sink()->add_sink(sink_);
    orn::log::set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    orn::log::set_level(level_);
    orn::log::root_sink()->remove_sink(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  // The lines that contain `part`.
  std::vector<std::string> with(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_;
};

// ---- plain blocking sockets ---------------------------------------------------------------------

inline sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// A client socket connected to a UNIX-domain path; -1 on failure.
inline int raw_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to `n` bytes, giving what arrived before the end of the stream or `limit`.
inline std::vector<uint8_t> read_n(int fd, size_t n, Duration limit = kWait) {
  std::vector<uint8_t> out;
  const auto until = orn::rt::Clock::now() + limit;
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - orn::rt::Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t buf[4096];
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

inline bool write_bytes(int fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b = b.subspan(static_cast<size_t>(n));
  }
  return true;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A broker played by a script: listens on a UNIX-domain path and runs the script on a thread of
// its own with the first connection (a plain blocking socket).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string path) : path_(std::move(path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unix_address(path_);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }

  const std::string& path() const { return path_; }

  void run(std::function<void(int fd)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd pfd{listen_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return;
      fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ >= 0) script(fd_);
    });
  }

  // Waits for the script to end (the connection stays open until the peer goes).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::thread thread_;
};

// The broker's half of a successful greeting and registration; the name the client sent.
inline std::string accept_client(int fd) {
  write_bytes(fd, GREETING);
  const auto echo = read_n(fd, 3);
  EXPECT_EQ(echo, std::vector<uint8_t>(GREETING.begin(), GREETING.end()));
  write_bytes(fd, std::span<const uint8_t>(&RESULT_OK, 1));
  const auto len = read_n(fd, 2);
  if (len.size() != 2) return {};
  const auto name = read_n(fd, load_u16le(len.data()));
  write_bytes(fd, std::span<const uint8_t>(&RESULT_OK, 1));
  return text(name);
}

}  // namespace test
}  // namespace corvel
