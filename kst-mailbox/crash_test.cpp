// What survives when things go wrong: a writer killed at a random moment, a directory that goes
// away or turns into a file, a file size limit (a full disk), a block damaged in the middle.
//
// The crash and file size tests run this test binary again as a child process, selected by the
// KST_MAILBOX_CHILD environment variable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "kst-mailbox/mailbox.h"
#include "kst-mailbox/test_support.h"
#include "kst-mailbox/writer.h"
#include "orn-common/runtime/test_helpers.h"

extern char** environ;

namespace kst_mailbox::tests {
namespace {

namespace fs = std::filesystem;
using orn::rt::error_of;
using spdlog::level::err;

// ---------------------------------------------------------------------------------------------
// Children

// Acknowledgements shared with the parent through a mapped file, which outlives a killed child.
struct AckLog {
  static constexpr std::uint64_t CAPACITY = 1 << 22;
  std::atomic<std::uint64_t> count;
  std::int64_t times[CAPACITY];  // steady clock nanoseconds of each acknowledgement
};

AckLog* map_acks(const std::string& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ::ftruncate(fd, sizeof(AckLog)) != 0) return nullptr;
  void* p = ::mmap(nullptr, sizeof(AckLog), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<AckLog*>(p);
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Record `seq`: its number, then bytes derived from it.
Bytes record(std::uint64_t seq, std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) {
    b[i] =
        i < 8 ? static_cast<std::uint8_t>(seq >> (8 * i)) : static_cast<std::uint8_t>(seq * 31 + i);
  }
  return b;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

MailboxOptions child_options() {
  MailboxOptions o;
  o.path = env("KST_MAILBOX_DIR");
  o.block_ttl = std::chrono::hours(1);
  o.keep = std::chrono::hours(24);
  o.cleanup_period = std::chrono::hours(1);
  o.max_block_size = 1 << 20;
  o.queue_size = 64;
  o.auto_flush = env("KST_MAILBOX_AUTO_FLUSH") == "1";
  o.auto_enabled = true;
  return o;
}

// Pushes 100-byte records one after another, as fast as it can or about ten a second, and notes
// the moment each is acknowledged; runs until killed.
int crash_child() {
  AckLog* acks = map_acks(env("KST_MAILBOX_ACKS"), false);
  if (acks == nullptr) return 3;
  const bool paced = env("KST_MAILBOX_PACED") == "1";
  orn::rt::Runtime rt(2);
  return rt.block_on([](AckLog* acks, bool paced) -> asio::awaitable<int> {
    auto mb = co_await Mailbox::create("crash", child_options());
    if (!mb) co_return 4;
    std::minstd_rand rng(static_cast<unsigned>(::getpid()));
    for (std::uint64_t seq = 0; seq < AckLog::CAPACITY; ++seq) {
      auto p = std::make_shared<const Bytes>(record(seq, 100));
      auto r = co_await (*mb)->push(FRAME_KIND_STATE, std::move(p), {.wait = true});
      if (!r) {
        std::fprintf(stderr, "push %llu failed: %s\n", static_cast<unsigned long long>(seq),
                     r.error().display().c_str());
        co_return 5;
      }
      acks->times[seq] = steady_ns();
      acks->count.store(seq + 1, std::memory_order_release);
      // Slow enough that the buffer does not fill before the kill: only the writer's tick
      // writes these records out.
      if (paced) co_await orn::rt::sleep(std::chrono::milliseconds(50 + rng() % 100));
    }
    co_await orn::rt::sleep(std::chrono::hours(1));
    co_return 0;
  }(acks, paced));
}

constexpr std::size_t FSIZE_LIMIT = 64 * 1024;
constexpr std::uint64_t FSIZE_RECORDS = 300;
constexpr std::size_t FSIZE_RECORD_SIZE = 1000;

// Pushes records past a file size limit, printing each outcome.
int fsize_child() {
  const rlimit limit{FSIZE_LIMIT, FSIZE_LIMIT};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
  orn::rt::Runtime rt(2);
  return rt.block_on([]() -> asio::awaitable<int> {
    auto clock = std::make_shared<FastClock>(50);  // pauses after failures take 20 ms
    auto mb = co_await Mailbox::create("fsize", child_options(), clock);
    if (!mb) co_return 4;
    for (std::uint64_t seq = 0; seq < FSIZE_RECORDS; ++seq) {
      auto p = std::make_shared<const Bytes>(record(seq, FSIZE_RECORD_SIZE));
      auto r = co_await (*mb)->push(FRAME_KIND_STATE, std::move(p), {.wait = true});
      std::printf("%s %llu %s\n", r ? "ok" : "err", static_cast<unsigned long long>(seq),
                  r ? "" : r.error().display().c_str());
    }
    auto closed = co_await (*mb)->close();
    std::printf("close %s\n", closed ? "ok" : closed.error().display().c_str());
    co_return 0;
  }());
}

const bool child_ran = [] {
  const std::string mode = env("KST_MAILBOX_CHILD");
  if (mode.empty()) return false;
  const int code = mode == "crash" ? crash_child() : mode == "fsize" ? fsize_child() : 2;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}();

// Starts this test binary as a child with `vars` added to the environment; its standard output
// and error go to the given files when they are not empty.
pid_t spawn_child(const std::vector<std::string>& vars, const std::string& out = "",
                  const std::string& errors = "") {
  std::vector<std::string> storage;
  for (char** e = environ; *e != nullptr; ++e) storage.emplace_back(*e);
  storage.insert(storage.end(), vars.begin(), vars.end());
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!errors.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

// Reads every block of `dir` in name order; every complete frame must be the next record.
// Damage may only be a cut at the end of the last block. Returns how many records were read.
std::uint64_t read_records_back(const std::string& dir, std::size_t record_size,
                                const std::vector<std::uint64_t>& expected = {}) {
  const auto blocks = block_files(dir);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto data = read_file(dir + "/" + blocks[i]);
    BlockReader reader(data);
    for (;;) {
      auto f = reader.next();
      if (!f) {
        const std::string e = f.error().message.value_or("");
        EXPECT_TRUE(e == "broken data block" || e == "broken data frame")
            << blocks[i] << " at " << reader.position() << ": " << e;
        if (expected.empty()) {
          EXPECT_EQ(i + 1, blocks.size()) << "damage in a block that was not being written";
        }
        break;
      }
      if (!*f) break;
      const std::uint64_t want = expected.empty() ? n : n < expected.size() ? expected[n] : ~0ull;
      const Bytes rec = record(want, record_size);
      if (!std::equal((*f)->payload.begin(), (*f)->payload.end(), rec.begin(), rec.end())) {
        ADD_FAILURE() << blocks[i] << ": record " << n << " is not the one expected (" << want
                      << ")";
        return n;
      }
      ++n;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Crash safety

struct CrashRun {
  std::string dir;
  AckLog* acks = nullptr;
  pid_t pid = -1;
  bool paced = false;
  bool auto_flush = false;
  std::chrono::milliseconds delay{};
  std::int64_t kill_ns = 0;
};

TEST(MailboxCrash, AKilledWriterLeavesExactlyWhatWasAcknowledged) {
  constexpr int kRounds = 6, kParallel = 4;
  // Without auto_flush, a record acknowledged longer ago than this before the kill must be in the
  // file: the writer writes its buffer out every second, and a tick that comes due still has to
  // wake the ticker, the writer and a blocking-pool thread in turn. Half a second covers those
  // wake-ups on a loaded two-core machine under the sanitizers. With auto_flush every
  // acknowledged record must be there.
  constexpr std::int64_t kTickNs = 1'000'000'000, kSchedulingMarginNs = 500'000'000;
  TempDir tmp;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uint64_t checked_records = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<CrashRun> runs(kParallel);
    for (int i = 0; i < kParallel; ++i) {
      auto& run = runs[i];
      const std::string id = std::to_string(round) + "-" + std::to_string(i);
      run.dir = tmp / ("box-" + id);
      const std::string acks = tmp / ("acks-" + id);
      run.acks = map_acks(acks, true);
      ASSERT_NE(run.acks, nullptr);
      run.paced = i % 2 == 1;
      run.auto_flush = i == 2;
      run.delay = std::chrono::milliseconds(300 + rng() % 3200);
      run.pid = spawn_child(
          {"KST_MAILBOX_CHILD=crash", "KST_MAILBOX_DIR=" + run.dir, "KST_MAILBOX_ACKS=" + acks,
           std::string("KST_MAILBOX_PACED=") + (run.paced ? "1" : "0"),
           std::string("KST_MAILBOX_AUTO_FLUSH=") + (run.auto_flush ? "1" : "0")});
      ASSERT_GT(run.pid, 0);
    }
    // Each child is killed its own delay after its first acknowledgement.
    std::vector<std::int64_t> kill_at(kParallel, 0);
    ASSERT_TRUE(eventually(
        [&] {
          bool all = true;
          for (int i = 0; i < kParallel; ++i) {
            if (kill_at[i] == 0 && runs[i].acks->count.load() > 0) {
              kill_at[i] = steady_ns() + std::chrono::nanoseconds(runs[i].delay).count();
            }
            if (kill_at[i] != 0 && runs[i].kill_ns == 0 && steady_ns() >= kill_at[i]) {
              runs[i].kill_ns = steady_ns();
              ::kill(runs[i].pid, SIGKILL);
            }
            all = all && runs[i].kill_ns != 0;
          }
          return all;
        },
        std::chrono::seconds(60)));

    for (auto& run : runs) {
      int status = 0;
      ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself, status " << status;
      SCOPED_TRACE(run.dir + (run.paced ? " (paced" : " (fast") +
                   (run.auto_flush ? ", auto_flush)" : ")"));
      const std::uint64_t acked = run.acks->count.load(std::memory_order_acquire);
      std::uint64_t required = acked;
      if (!run.auto_flush) {
        const std::int64_t written_by = run.kill_ns - kTickNs - kSchedulingMarginNs;
        required = 0;
        while (required < acked && run.acks->times[required] < written_by) ++required;
      }
      const std::uint64_t found = read_records_back(run.dir, 100);
      // At most the record in flight was written without its acknowledgement being noted.
      EXPECT_LE(found, acked + 1);
      EXPECT_GE(found, required) << "acknowledged records lost; acked " << acked;
      checked_records += required;
      ::munmap(run.acks, sizeof(AckLog));
    }
  }
  // The runs must have had something to check.
  EXPECT_GT(checked_records, 0u);
}

// ---------------------------------------------------------------------------------------------
// Fault injection

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MailboxFaults, AFileSizeLimitFailsTheRecordsAtHandAndLosesNoAcknowledgedOne) {
  TempDir tmp;
  const std::string dir = tmp / "box", out = tmp / "out", errors = tmp / "err";
  const pid_t pid = spawn_child({"KST_MAILBOX_CHILD=fsize", "KST_MAILBOX_DIR=" + dir}, out, errors);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << read_text(errors);

  std::vector<std::uint64_t> acked;
  std::size_t failed = 0;
  std::istringstream lines(read_text(out));
  std::string line;
  bool closed = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("ok ")) {
      acked.push_back(std::stoull(line.substr(3)));
    } else if (line.starts_with("err ")) {
      ++failed;
      EXPECT_NE(line.find("unable to write block " + dir + "/mbb_"), std::string::npos) << line;
      EXPECT_NE(line.find("File too large"), std::string::npos) << line;
    } else if (line == "close ok") {
      closed = true;
    }
  }
  EXPECT_TRUE(closed) << read_text(out);
  // Refused while the writes failed, until the retry a second later.
  EXPECT_GE(failed, 3u);
  EXPECT_EQ(acked.size() + failed, FSIZE_RECORDS);
  // Every acknowledged record is in a block, in order, once; the refused ones are not.
  EXPECT_EQ(read_records_back(dir, FSIZE_RECORD_SIZE, acked), acked.size());
  // Each block that hit the limit was cut back to its last whole frame and closed; the next one
  // took the records that had not reached it.
  const auto blocks = block_files(dir);
  EXPECT_GE(blocks.size(), 2u);
  for (const auto& b : blocks) {
    EXPECT_LE(fs::file_size(dir + "/" + b), FSIZE_LIMIT) << b;
    EXPECT_EQ(read_block(read_file(dir + "/" + b)).error, "") << b;
  }
  // Logged, at most a line a (fast) second: the writer neither spins nor floods the log.
  const std::string log = read_text(errors);
  EXPECT_NE(log.find("mailbox writer " + dir + " error: "), std::string::npos) << log;
}

using MailboxFaultTest = MailboxFixture;

TEST_F(MailboxFaultTest, AnUnusableDirectoryGivesClearErrorsWithoutSpinningAndIsRecoveredFrom) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& dir);
    const char* system_text;
  } cases[] = {
      {"directory removed", [](const std::string& d) { fs::remove_all(d); },
       "No such file or directory"},
      {"directory replaced by a file",
       [](const std::string& d) {
         fs::remove_all(d);
         write_file(d, 1);
       },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir = tmp / c.name;
    clock = std::make_shared<ManualClock>();
    auto o = options();
    o.queue_size = 2;
    o.cleanup_period = std::chrono::seconds(60);
    auto mb = open(o);
    const std::size_t writer_errors = logs.count(err, "mailbox writer " + dir + " error: ");
    const std::size_t cleaner_errors = logs.count(err, "mailbox clenear " + dir + " error: ");

    c.spoil(dir);
    clock->advance(std::chrono::seconds(1));
    auto rotated = rt.block_on(mb->rotate());
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().kind, orn::ErrorKind::IOError);
    EXPECT_EQ(*rotated.error().message,
              "unable to create block " + block_path(1) + ": " + c.system_text);
    // Whoever is told of the failure finds the writer without a block, even while the old
    // block's file is still being closed.
    EXPECT_EQ(mb->current_block(), std::nullopt);
    EXPECT_EQ(rt.block_on(mb->list_blocks()).error().message, c.system_text);
    EXPECT_EQ(rt.block_on(mb->get_block()).error().message, c.system_text);
    EXPECT_EQ(rt.block_on(mb->total_size()).error().message, c.system_text);

    // Without a block, commands are answered with the reason at once (none waits for a retry,
    // which the clock standing still would never bring); intake records wait for the next block.
    auto refused = rt.spawn(mb->push(FRAME_KIND_STATE, payload("refused"), {.wait = true}));
    auto again = rt.spawn(mb->rotate());
    ASSERT_TRUE(eventually([&] { return refused.is_finished() && again.is_finished(); }));
    EXPECT_EQ(error_of(rt.block_on(refused.join()).value()), rotated.error());
    EXPECT_EQ(error_of(rt.block_on(again.join()).value()), rotated.error());
    Bytes waiting;
    for (auto text : {"waiting 1", "waiting 2"}) {
      ASSERT_TRUE(append_frame(waiting, FRAME_KIND_STATE, Bytes(text, text + 9)));
    }
    ASSERT_TRUE(mb->add_records(waiting));
    EXPECT_TRUE(waiting.empty());
    // The clock stands still: no retry, so no new error line however long we look.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(logs.count(err, "mailbox writer " + dir + " error: "), writer_errors + 1);

    // A period later the cleaner fails; the writer tries again once and fails again. Then both
    // wait for the clock.
    clock->advance_mono(o.cleanup_period);
    ASSERT_TRUE(eventually([&] {
      return logs.count(err, "mailbox clenear " + dir + " error: ") > cleaner_errors &&
             logs.count(err, "mailbox writer " + dir + " error: ") == writer_errors + 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t cleaner_now = logs.count(err, "mailbox clenear " + dir + " error: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(logs.count(err, "mailbox clenear " + dir + " error: "), cleaner_now);
    EXPECT_EQ(logs.count(err, "mailbox writer " + dir + " error: "), writer_errors + 2);

    // Repaired: the next attempt opens a block and the waiting records go into it.
    fs::remove_all(dir);
    fs::create_directories(dir);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return mb->current_block().has_value(); }));
    const auto current = mb->current_block();
    EXPECT_EQ(error_of(close_within(*mb)), std::nullopt);
    EXPECT_EQ(records(dir + "/" + *current), (std::vector<std::string>{"waiting 1", "waiting 2"}));
  }
}

TEST_F(MailboxFaultTest, ClosingAMailboxThatCannotWriteEndsWithTheError) {
  auto mb = open(options());
  fs::remove_all(dir);
  clock->advance(std::chrono::seconds(1));
  ASSERT_FALSE(rt.block_on(mb->rotate()));
  // The clock stands still, so only giving up can end the close.
  auto closed = close_within(*mb);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, orn::ErrorKind::IOError);
  EXPECT_EQ(mb->current_block(), std::nullopt);
  EXPECT_EQ(error_of(push(*mb, "late")),
            orn::Error(orn::ErrorKind::CoreError, "sending into a closed channel"));
}

// Record `seq` as a framed intake record of exactly 100 bytes.
Bytes intake_record(std::uint64_t seq) {
  Bytes out;
  EXPECT_TRUE(append_frame(out, FRAME_KIND_STATE, record(seq, 100 - FRAME_HEADER_SIZE)));
  return out;
}

// The records of every block of `dir` in name order, as sequence numbers; a block that does not
// read to its end fails the test.
std::vector<std::uint64_t> stored_sequence(const std::string& dir) {
  std::vector<std::uint64_t> out;
  for (const auto& b : block_files(dir)) {
    const auto read = read_block(read_file(dir + "/" + b));
    EXPECT_EQ(read.error, "") << b << " after " << read.payloads.size() << " records";
    for (const auto& p : read.payloads) {
      std::uint64_t seq = 0;
      for (int i = 7; i >= 0; --i) seq = seq << 8 | static_cast<std::uint8_t>(p[i]);
      out.push_back(seq);
    }
  }
  return out;
}

// The number in a log line before `tail`, or -1.
std::int64_t count_before(const std::string& line, std::string_view tail) {
  const auto at = line.find(tail);
  if (at == std::string::npos) return -1;
  auto from = line.rfind(' ', at - 1);
  from = from == std::string::npos ? 0 : from + 1;
  return std::stoll(line.substr(from, at - from));
}

// While block writes fail, a writer holds what it took up to its hold limit and loses the rest,
// counted; it leaves no torn frame and makes no new file per failed second, logs at most a line
// a second, answers requesters at once, and writes again at the first tick once writes work.
TEST_F(MailboxFaultTest, WritesThatFailHoldABoundedAmountAndLoseTheRestCounted) {
  struct Case {
    const char* name;
    int err;
    std::uint64_t room;  // bytes written before the writes fail
    bool heal;           // writes work again before the close
  } cases[] = {
      {"disk full", ENOSPC, 0, true},
      {"disk full within a frame", ENOSPC, 250, true},
      {"I/O error until the close", EIO, 0, false},
  };
  constexpr std::uint64_t kBefore = 10, kDuring = 400, kHold = 100 * 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.name);
    auto faults = std::make_shared<WriteFaults>();
    auto o = options();
    o.hold_limit = kHold;
    o.write_faults = faults;
    auto mb = open(o);
    std::uint64_t seq = 0;
    for (; seq < kBefore; ++seq) {
      Bytes r = intake_record(seq);
      ASSERT_TRUE(mb->add_records(r));
    }
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == kBefore * 100; }));

    faults->fail(c.err, c.room);
    const std::string error_line = "mailbox writer " + dir + " error: ";
    for (; seq < kBefore + kDuring; seq += 10) {
      Bytes batch;
      for (std::uint64_t i = seq; i < seq + 10; ++i) {
        const Bytes r = intake_record(i);
        batch.insert(batch.end(), r.begin(), r.end());
      }
      ASSERT_TRUE(mb->add_records(batch));
      ASSERT_TRUE(batch.empty());
      ASSERT_TRUE(rt.block_on(mb->intake_taken(orn::rt::Clock::now() + 5s)));
    }
    ASSERT_TRUE(eventually([&] { return logs.count(err, error_line) == 1; }, 5s));
    // A requester is told at once.
    auto refused = rt.spawn(mb->push(FRAME_KIND_STATE, payload("refused"), {.wait = true}));
    ASSERT_TRUE(eventually([&] { return refused.is_finished(); }, 5s));
    const auto refusal = error_of(rt.block_on(refused.join()).value());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, orn::ErrorKind::IOError);
    EXPECT_NE(refusal->message->find("unable to write block " + dir + "/mbb_"), std::string::npos)
        << refusal->display();

    // A retry a second, each logged with what was lost; no new file for any of them.
    for (std::size_t second = 2; second <= 4; ++second) {
      clock->advance(std::chrono::seconds(1));
      ASSERT_TRUE(eventually([&] { return logs.count(err, error_line) == second; }, 5s));
      EXPECT_LE(block_files(dir).size(), 2u);
    }
    const auto lines = logs.find(err, error_line);
    const std::int64_t lost_so_far =
        count_before(lines.back(), " records lost since writes began to fail");
    EXPECT_GT(lost_so_far, 0) << lines.back();

    if (c.heal) {
      faults->heal();
      clock->advance(std::chrono::seconds(1));
      const std::string back = "mailbox writer " + dir + ": block writes work again; ";
      ASSERT_TRUE(eventually([&] { return logs.count(spdlog::level::warn, back) == 1; }, 5s));
      const std::int64_t lost =
          count_before(logs.find(spdlog::level::warn, back).front(), " records were lost");
      Bytes after = intake_record(seq++);
      ASSERT_TRUE(mb->add_records(after));
      EXPECT_EQ(error_of(close_within(*mb)), std::nullopt);

      // What was held went in, in order, after what had been written; only the lost are missing.
      const auto stored = stored_sequence(dir);
      ASSERT_FALSE(stored.empty());
      const std::uint64_t kept = stored.size() - 1;
      for (std::uint64_t i = 0; i < kept; ++i) ASSERT_EQ(stored[i], i);
      EXPECT_EQ(stored.back(), kBefore + kDuring);
      EXPECT_LE(kept, kBefore + (c.room + kHold) / 100 + 1);
      EXPECT_EQ(lost, static_cast<std::int64_t>(kBefore + kDuring - kept));
      EXPECT_GE(lost, lost_so_far);
    } else {
      // The close makes one more attempt and says what it could not write.
      auto closed = close_within(*mb);
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().kind, orn::ErrorKind::IOError);
      const std::int64_t lost = count_before(*closed.error().message, " records of mailbox");
      const auto stored = stored_sequence(dir);
      EXPECT_EQ(lost, static_cast<std::int64_t>(kBefore + kDuring - stored.size()))
          << closed.error().display();
      EXPECT_NE(closed.error().message->find("Input/output error"), std::string::npos);
    }
    EXPECT_LE(logs.count(err, error_line), 5u);
    mb.reset();
  }
}

// However large max_block_size is, and however long a rotation waits for a free name, no block
// file grows past what one reply can carry to a peer.
TEST_F(MailboxFaultTest, NoBlockGrowsPastTheHardLimit) {
  struct Case {
    const char* name;
    std::uint64_t max_block_size;
  } cases[] = {
      {"max_block_size beyond the limit", std::uint64_t(1) << 40},
      {"a rotation waiting for the next second", 500},
  };
  constexpr std::uint64_t kLimit = 2000, kRecords = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir = tmp / c.name;
    clock = std::make_shared<ManualClock>();
    auto o = options();
    o.max_block_size = c.max_block_size;
    o.block_limit = kLimit;
    auto mb = open(o);
    // All in the first second: no second block can be named before the next.
    Bytes all;
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      const Bytes r = intake_record(i);
      all.insert(all.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(mb->add_records(all));
    auto stored_bytes = [&] {
      std::uint64_t n = 0;
      for (const auto& b : block_files(dir)) n += fs::file_size(dir + "/" + b);
      return n;
    };
    // Each second frees the name of one more block, and the writer, waiting for it, ends the
    // block it has filled. How many seconds that takes does not matter: a second the writer
    // misses (it read the clock just before the move, and now waits for the one after) costs
    // another. So the clock moves on until everything is stored, within a bound of real time.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (stored_bytes() < kRecords * 100) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << stored_bytes() << " bytes stored";
      const std::uint64_t before = stored_bytes();
      clock->advance(std::chrono::seconds(1));
      eventually([&] { return stored_bytes() > before; }, 1s);
    }
    EXPECT_EQ(error_of(close_within(*mb)), std::nullopt);
    for (const auto& b : block_files(dir)) EXPECT_LE(fs::file_size(dir + "/" + b), kLimit) << b;
    const auto stored = stored_sequence(dir);
    ASSERT_EQ(stored.size(), kRecords);
    for (std::uint64_t i = 0; i < kRecords; ++i) EXPECT_EQ(stored[i], i);
    mb.reset();
  }
}

// A block cut short under the writer is given up, and a new one cannot be named before the next
// second: what was taken meanwhile still reaches a block file when the mailbox is closed or
// dropped then.
TEST_F(MailboxFaultTest, AClosedOrDroppedMailboxWritesWhatItTookAfterItsBlockWasCut) {
  struct Case {
    const char* name;
    std::uintmax_t cut_to;
    bool drop;
  } cases[] = {
      {"cut to nothing, closed", 0, false},
      {"cut within a frame, closed", 3, false},
      {"cut to nothing, dropped", 0, true},
      {"cut within a frame, dropped", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir = tmp / c.name;
    clock = std::make_shared<ManualClock>();
    auto mb = open(options());
    ASSERT_EQ(error_of(push(*mb, "A")), std::nullopt);
    // Ticks within the block's own second.
    clock->advance_mono(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == 8; }));
    fs::resize_file(block_path(0), c.cut_to);
    ASSERT_EQ(error_of(push(*mb, "B")), std::nullopt);
    clock->advance_mono(std::chrono::seconds(1));
    ASSERT_TRUE(
        eventually([&] { return logs.count(err, "block " + block_path(0) + " was cut") == 1; }));
    ASSERT_EQ(error_of(push(*mb, "C")), std::nullopt);
    EXPECT_EQ(mb->current_block(), block_name(0));

    std::optional<orn::rt::TaskHandle<orn::Result<void>>> closing;
    if (c.drop) {
      mb.reset();
    } else {
      closing = rt.spawn(mb->close());
    }
    // The next second brings a free name.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(block_path(1)) && fs::file_size(block_path(1)) == 16; }));
    if (closing) {
      ASSERT_TRUE(eventually([&] { return closing->is_finished(); }));
      EXPECT_EQ(error_of(rt.block_on(closing->join()).value()), std::nullopt);
    }
    EXPECT_EQ(records(block_path(1)), (std::vector<std::string>{"B", "C"}));
    mb.reset();
  }
}

// A close waits a few seconds at most for a free name, counted on the monotonic clock as well: a
// wall clock stepped back onto seconds whose names blocks hold (here one that stands still) does
// not keep it waiting.
TEST_F(MailboxFaultTest, ACloseWaitsForAFreeNameAFewSecondsWhateverTheWallClockDoes) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "A")), std::nullopt);
  clock->advance_mono(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == 8; }));
  fs::resize_file(block_path(0), 0);
  ASSERT_EQ(error_of(push(*mb, "B")), std::nullopt);
  clock->advance_mono(std::chrono::seconds(1));
  ASSERT_TRUE(
      eventually([&] { return logs.count(err, "block " + block_path(0) + " was cut") == 1; }));
  ASSERT_EQ(error_of(push(*mb, "C")), std::nullopt);

  auto closing = rt.spawn(mb->close());
  for (int second = 0; second < 20 && !closing.is_finished(); ++second) {
    clock->advance_mono(std::chrono::seconds(1));
    eventually([&] { return closing.is_finished(); }, 100ms);
  }
  ASSERT_TRUE(eventually([&] { return closing.is_finished(); }, 5s));
  const auto e = error_of(rt.block_on(closing.join()).value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "2 records of mailbox " + dir + " were lost: no free name for a new block");
}

// A sync that fails (after it the disk may not hold what was written to the file) is never taken
// for success: a close, a drop and a rotation each say which block and how many records it holds.
// The next second is due, so that a new block could be named: writing nothing into it must not
// pass for the records having been stored.
TEST_F(MailboxFaultTest, ASyncThatFailsIsReportedWithTheBlockAndItsRecords) {
  enum class End { Close, Drop, Rotate };
  struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"closed", End::Close},
      {"dropped", End::Drop},
      {"rotated", End::Rotate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.name);
    auto faults = std::make_shared<WriteFaults>();
    auto o = options();
    o.write_faults = faults;
    auto mb = open(o);
    ASSERT_EQ(error_of(push(*mb, "A")), std::nullopt);
    ASSERT_EQ(error_of(push(*mb, "B")), std::nullopt);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == 16; }, 5s));
    ASSERT_EQ(error_of(push(*mb, "C")), std::nullopt);
    faults->fail_sync(EIO);
    const std::string want =
        "unable to sync block " + block_path(0) + ", which holds 3 records: Input/output error";

    if (c.end == End::Drop) {
      mb.reset();
      ASSERT_TRUE(eventually([&] { return logs.count(err, want) == 1; }, 5s))
          << testing::PrintToString(logs.find(err, ""));
    } else {
      auto ended = rt.spawn(c.end == End::Close ? mb->close() : mb->rotate());
      ASSERT_TRUE(eventually([&] { return ended.is_finished(); }, 5s));
      const auto e = error_of(rt.block_on(ended.join()).value());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, orn::ErrorKind::IOError);
      EXPECT_EQ(e->message, want);
    }
    EXPECT_EQ(logs.count(spdlog::level::warn, "block writes work again"), 0u);
    EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{"A", "B", "C"}));
    if (c.end == End::Rotate) {
      // The rotation itself took place: the writer goes on in the next block.
      faults->heal();
      ASSERT_EQ(error_of(push(*mb, "D")), std::nullopt);
      EXPECT_EQ(error_of(close_within(*mb)), std::nullopt);
      EXPECT_EQ(records(block_path(1)), (std::vector<std::string>{"D"}));
    }
    mb.reset();
  }
}

// A record that takes the block past max_block_size starts a rotation whose write-out fails: the
// record has reached no block, so its push is answered with the error, never success. Whatever
// was answered success is in a block file that reads to its end, once writes work again and the
// mailbox is closed.
TEST_F(MailboxFaultTest, ARecordTheRotationCouldNotWriteOutIsAnsweredWithTheError) {
  struct Case {
    const char* name;
    std::uint64_t room;  // bytes of the record written before the disk is full
  } cases[] = {
      {"none of it", 0},
      {"part of it", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.name);
    auto faults = std::make_shared<WriteFaults>();
    auto o = options();
    o.max_block_size = 30;  // frames of 11 bytes: the third passes it
    o.write_faults = faults;
    auto mb = open(o);
    std::vector<std::string> answered_ok;
    auto put = [&](const std::string& s) {
      auto r = push(*mb, s);
      if (r) answered_ok.push_back(s);
      return error_of(r);
    };
    ASSERT_EQ(put("rec0"), std::nullopt);
    ASSERT_EQ(put("rec1"), std::nullopt);
    // A name is free for the next block; the tick of the new second writes both out.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == 22; }));

    faults->fail(ENOSPC, c.room);
    const auto refused = put("rec2");
    ASSERT_TRUE(refused) << "a record in no block was answered success";
    EXPECT_EQ(refused->kind, orn::ErrorKind::IOError);
    EXPECT_EQ(refused->message,
              "unable to write block " + block_path(0) + ": No space left on device");
    EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{"rec0", "rec1"}));

    faults->heal();
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return put("rec3") == std::nullopt; }, 5s));
    EXPECT_EQ(error_of(close_within(*mb)), std::nullopt);
    std::vector<std::string> stored;
    for (const auto& b : block_files(dir)) {
      for (auto& r : records(dir + "/" + b)) stored.push_back(std::move(r));
    }
    EXPECT_EQ(stored, answered_ok);
    mb.reset();
  }
}

// A block cut short from outside, then a write that fails part-way: the torn end is cut back
// from where the write put it, the file's actual end: the file ends at its last whole frame, with
// no torn frame and no run of zeros after it.
TEST_F(MailboxFaultTest, AFailedWriteAfterAnOutsideCutLeavesTheLastWholeFrame) {
  struct Case {
    const char* name;
    std::uintmax_t cut_to;
    std::vector<std::string> left;
  } cases[] = {
      {"cut to nothing", 0, {}},
      {"cut after the first frame", 8, {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case(c.name);
    auto faults = std::make_shared<WriteFaults>();
    auto o = options();
    o.auto_flush = true;
    o.write_faults = faults;
    auto mb = open(o);
    ASSERT_EQ(error_of(push(*mb, "A")), std::nullopt);
    ASSERT_EQ(error_of(push(*mb, "B")), std::nullopt);
    ASSERT_EQ(fs::file_size(block_path(0)), 16u);
    fs::resize_file(block_path(0), c.cut_to);

    faults->fail(ENOSPC, 3);  // 3 bytes of the next frame, then the disk is full
    ASSERT_TRUE(error_of(push(*mb, "C")));
    EXPECT_EQ(fs::file_size(block_path(0)), c.cut_to);
    const auto read = read_block(read_file(block_path(0)));
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.payloads, c.left);
    mb.reset();
  }
}

TEST_F(MailboxFaultTest, ABlockDamagedInTheMiddleReadsUpToTheDamage) {
  auto mb = open(options());
  for (int i = 0; i < 50; ++i) {
    const std::string rec = (i < 10 ? "rec0" : "rec") + std::to_string(i);
    ASSERT_EQ(error_of(push(*mb, rec)), std::nullopt);
  }
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  // Frames of 12 bytes: change a payload byte of the 26th.
  {
    std::fstream f(block_path(0), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(25 * 12 + 7 + 2);
    f.put('X');
  }
  const auto b = rt.block_on(mb->get_block()).value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->block_id, block_name(0));
  auto content = rt.block_on(load_block(*b));
  ASSERT_TRUE(content);  // contents are not looked at on the way
  EXPECT_EQ(content->data.size(), 50u * 12);
  const auto read = read_block(content->data);
  EXPECT_EQ(read.payloads.size(), 25u);
  EXPECT_EQ(read.payloads.back(), "rec24");
  EXPECT_EQ(read.error, "data frame checksum error");
  EXPECT_EQ(error_of(rt.block_on(mb->delete_block(b->block_id))), std::nullopt);
}

}  // namespace
}  // namespace kst_mailbox::tests
