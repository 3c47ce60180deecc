// Helpers for the mailbox tests (included by *_test.cpp files only): clocks that tests drive, a
// log capture, a temporary directory and block file readers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/clock.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "testing/log_capture.h"

namespace kst_mailbox::tests {

using namespace std::chrono_literals;

// Time stands still until the test moves it; waits poll it every millisecond.
class ManualClock final : public MailboxClock {
 public:
  static constexpr std::int64_t START_SECS = 1'700'000'000;

  WallTime wall_now() const override { return WallTime(std::chrono::nanoseconds(wall_ns_.load())); }
  MonoTime mono_now() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
  Duration real_wait(MonoTime deadline) const override {
    return mono_now() >= deadline ? Duration::zero() : Duration(1ms);
  }

  // Moves both clocks.
  void advance(Duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    wall_ns_ += ns;
    mono_ns_ += ns;
  }
  // Moves the monotonic clock alone: periods pass, block names and file ages stay.
  void advance_mono(Duration d) {
    mono_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }

 private:
  std::atomic<std::int64_t> wall_ns_{START_SECS * 1'000'000'000};
  std::atomic<std::int64_t> mono_ns_{1'000'000'000'000};
};

// Real time, running `factor` times faster: a one-second pause takes 1/factor of a second.
class FastClock final : public MailboxClock {
 public:
  explicit FastClock(int factor) : factor_(factor) {}
  WallTime wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed());
  }
  MonoTime mono_now() const override { return mono_start_ + elapsed(); }
  Duration real_wait(MonoTime deadline) const override { return (deadline - mono_now()) / factor_; }

 private:
  Duration elapsed() const { return (orn::rt::Clock::now() - mono_start_) * factor_; }
  int factor_;
  WallTime wall_start_ = std::chrono::system_clock::now();
  MonoTime mono_start_ = orn::rt::Clock::now();
};

using orn_test::LogCapture;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kst-mailbox-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

// Sets a file's modification time (nanoseconds since the epoch).
inline void set_mtime(const std::string& path, std::int64_t ns) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The block files of a directory, ordered by the seconds in their names.
inline std::vector<std::string> block_files(const std::string& dir) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (auto id = BlockId::parse(name)) found.emplace_back(id->secs, name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [_, n] : found) out.push_back(std::move(n));
  return out;
}

struct ReadBlock {
  std::vector<std::string> payloads;
  std::string error;  // empty when the block ended cleanly
};

inline ReadBlock read_block(const std::vector<std::uint8_t>& data) {
  ReadBlock out;
  BlockReader reader(data);
  for (;;) {
    auto f = reader.next();
    if (!f) {
      out.error = f.error().message.value_or("");
      return out;
    }
    if (!*f) return out;
    out.payloads.emplace_back((*f)->payload.begin(), (*f)->payload.end());
  }
}

// Polls `done` every millisecond for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds every thread of a runtime's blocking pool until released: the file operations of its
// mailboxes wait meanwhile, as behind a disk that does not answer.
class PoolHold {
 public:
  explicit PoolHold(orn::rt::Runtime& rt, std::size_t threads = 4) {
    auto gate = gate_.get_future().share();
    for (std::size_t i = 0; i < threads; ++i) {
      rt.spawn(
          [](std::shared_future<void> g, std::atomic<std::size_t>& held) -> asio::awaitable<void> {
            auto wait = [g, &held] {
              ++held;
              g.wait();
            };
            co_await orn::rt::blocking(std::move(wait));
          }(gate, held_));
    }
    EXPECT_TRUE(eventually([&] { return held_ == threads; }));
  }
  ~PoolHold() { release(); }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

  void release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  bool released_ = false;
  std::atomic<std::size_t> held_{0};
};

inline std::shared_ptr<const Bytes> payload(std::string_view s) {
  return std::make_shared<const Bytes>(s.begin(), s.end());
}

// A runtime, a clock that stands still, a log capture and a mailbox directory in a temporary
// directory. Mailboxes made by open() are dropped before the runtime ends.
class MailboxFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  LogCapture logs;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  orn::rt::Runtime rt{2};
  std::string dir = tmp / "box";

  // A case of a table starts afresh: a directory of its own, a clock at its start, no log lines.
  void start_case(std::string_view name) {
    dir = tmp / name;
    clock = std::make_shared<ManualClock>();
    logs.clear();
  }

  // The name of the block opened `secs` seconds after the clock's start.
  static std::string block_name(std::int64_t secs = 0) {
    return BlockId{static_cast<std::uint64_t>(ManualClock::START_SECS + secs)}.name();
  }
  std::string block_path(std::int64_t secs = 0) const { return dir + "/" + block_name(secs); }

  MailboxOptions options() const {
    MailboxOptions o;
    o.path = dir;
    o.block_ttl = std::chrono::hours(1);
    o.keep = std::chrono::hours(24);
    o.cleanup_period = std::chrono::hours(1);
    o.max_block_size = 1 << 20;
    o.queue_size = 16;
    o.auto_flush = false;
    o.auto_enabled = true;
    return o;
  }

  // Creates a mailbox and waits until its first block is open.
  std::shared_ptr<Mailbox> open(MailboxOptions o, bool wait_for_block = true) {
    auto mb = rt.block_on(Mailbox::create("test", std::move(o), clock));
    if (!mb) {
      ADD_FAILURE() << mb.error().display();
      return nullptr;
    }
    if (wait_for_block) {
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(block_path(0)); }));
    }
    return *mb;
  }

  orn::Result<void> push(Mailbox& mb, std::string_view s, PushFlags flags = {}) {
    return rt.block_on(mb.push(FRAME_KIND_STATE, payload(s), flags));
  }

  // Moves the clock a second on (a rotation then finds a free name) and rotates.
  orn::Result<void> rotate(Mailbox& mb) {
    clock->advance(std::chrono::seconds(1));
    return rt.block_on(mb.rotate());
  }

  // Closes `mb` within `limit`: a close still going then (a writer waiting for a second that the
  // clock, standing still, never brings) fails the test instead of hanging it.
  orn::Result<void> close_within(Mailbox& mb, std::chrono::milliseconds limit = 5s) {
    auto closing = rt.spawn(mb.close());
    if (!eventually([&] { return closing.is_finished(); }, limit)) {
      ADD_FAILURE() << "the close did not end within " << limit.count() << " ms";
      return orn::fail(orn::Error::timeout());
    }
    return rt.block_on(closing.join()).value();
  }

  std::vector<std::string> records(const std::string& path) {
    auto r = read_block(read_file(path));
    EXPECT_EQ(r.error, "") << path;
    return r.payloads;
  }
};

}  // namespace kst_mailbox::tests
