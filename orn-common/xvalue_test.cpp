/*
 * Exercises directive resolution end to end against real files, shell commands and time budgets.
 * Each test gets a fresh temporary directory that serves as the base directory, so relative file
 * names and the commands' working directory both lead there. The fixture's helpers pair an input
 * with a context, run the coroutine to its end on the fixture's own runtime and hand back the
 * plain result, which the tests compare with an expected value or error. A guard around each run
 * turns a hang into a recorded failure. The tests about time depend on real clocks and on
 * processes or named pipes that would outlast their budget.
 */
#include "orn-common/xvalue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"

namespace orn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using V = Value;

V str(std::string_view s) { return V::string(s); }

void write_file(const fs::path& p, std::string_view contents) {
  std::ofstream f(p, std::ios::binary);
  f << contents;
}

// Bounds a resolution by a generous limit that only guards against a hang.
asio::awaitable<Result<Value>> guarded(asio::awaitable<Result<Value>> op) {
  auto [r, hung] = co_await rt::first_of(std::move(op), rt::sleep(60s));
  // An empty r means the sleep finished first. The failure is recorded here as well as returned,
  // so a test that expects some error cannot pass because of a hang. The 60 seconds lie above the
  // 30-second default budget, which therefore runs out first.
  if (!r) {
    ADD_FAILURE() << "the resolution did not end";
    co_return fail(Error::failed("hang"));
  }
  co_return std::move(*r);
}

class XValue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "xvalue-XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, so tmpl holds the real name only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  XValueContext ctx(Duration budget = Duration::from_secs(30)) const {
    return {dir_.string(), Deadline::starting_now(budget)};
  }
  // A context whose budget is already spent.
  XValueContext spent() const {
    return {dir_.string(), Deadline{std::chrono::steady_clock::now() - 1s, Duration{}}};
  }

  Result<Value> unpack(Value v, XValueContext c) {
    return rt_.block_on(guarded(xvalue_unpack(std::move(v), std::move(c))));
  }
  Result<Value> unpack_string(std::string s, XValueContext c) {
    return rt_.block_on(guarded(xvalue_unpack_string(std::move(s), std::move(c))));
  }
  Result<Value> unpack_string(std::string s) { return unpack_string(std::move(s), ctx()); }

  fs::path dir_;
  // Outlives TearDown, as members are destroyed after it. Blocking work that a test leaves behind
  // must be able to end by then.
  rt::Runtime rt_{2};
};

TEST_F(XValue, StringsResolve) {
  write_file(dir_ / "conf.yaml", "port: 5\nname: n\n");
  // The tail is a space, a tab, a newline, U+3000 (three bytes in UTF-8) and another newline. All
  // of it is white space to trim_end, while the newline between the two lines stays.
  write_file(dir_ / "notes.txt", "line one\nline two \t\n\xe3\x80\x80\n");
  write_file(dir_ / "inner.yaml", "cmd: ^pipe-text echo hi\n");
  struct Case {
    std::string text;
    Value want;
  };
  // A lone caret and an unknown name match no directive and come back whole, caret included; two
  // carets lose one. The pwd case shows that a command runs in the base directory.
  const Case cases[] = {
      {"", str("")},
      {"plain", str("plain")},
      {"^^abc", str("^abc")},
      {"^", str("^")},
      {"^other and more", str("^other and more")},
      {"^pipe-text echo hi", str("hi")},
      {"^pipe echo 5", V::u64(5)},
      {"^pipe echo -5", V::i64(-5)},
      {"^pipe printf 'a: [1, x]\\n\\n'", V::map({{str("a"), V::seq({V::u64(1), str("x")})}})},
      {"^pipe-text pwd", str(dir_.string())},
      {"^include conf.yaml", V::map({{str("port"), V::u64(5)}, {str("name"), str("n")}})},
      {"^include " + (dir_ / "conf.yaml").string(),
       V::map({{str("port"), V::u64(5)}, {str("name"), str("n")}})},
      {"^include-text notes.txt", str("line one\nline two")},
      // What an included file holds is not resolved again.
      {"^include inner.yaml", V::map({{str("cmd"), str("^pipe-text echo hi")}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack_string(c.text), Result<Value>(c.want)) << c.text;
  }
}

TEST_F(XValue, AbsoluteNameIgnoresTheBaseDirectory) {
  write_file(dir_ / "abs.txt", "absolute");
  XValueContext elsewhere{"/nonexistent-base", Deadline::starting_now(Duration::from_secs(30))};
  EXPECT_EQ(unpack_string("^include-text " + (dir_ / "abs.txt").string(), elsewhere),
            Result<Value>(str("absolute")));
  // The same file exists in dir_, but a relative name is looked up below the base directory of the
  // context, where nothing can be opened.
  EXPECT_EQ(unpack_string("^include-text abs.txt", elsewhere).error().kind, ErrorKind::IOError);
}

TEST_F(XValue, Failures) {
  // The byte 0xff never occurs in UTF-8, so the read itself succeeds and the check after it fails,
  // also as IOError.
  write_file(dir_ / "bad.txt", "ok\xff");
  write_file(dir_ / "broken.yaml", "a: [1,\n");
  // The brackets balance, so what is left to refuse is the nesting, 1025 levels deep.
  write_file(dir_ / "deep.yaml", std::string(1025, '[') + std::string(1025, ']'));
  struct Case {
    std::string text;
    ErrorKind kind;
    std::optional<std::string> message;  // exact when given
  };
  // With exit 3 nothing reaches standard error, so the expected message ends right after the colon
  // and its space. A command that kills itself is reported like one with a nonzero code.
  const Case cases[] = {
      {"^include", ErrorKind::InvalidParameter, "xvalue include: file name not specified"},
      {"^include-text", ErrorKind::InvalidParameter, "xvalue include: file name not specified"},
      {"^pipe", ErrorKind::InvalidParameter, "xvalue pipe: command not specified"},
      {"^pipe-text", ErrorKind::InvalidParameter, "xvalue pipe: command not specified"},
      // One trailing blank: the name is empty and the base directory itself is read.
      {"^include ", ErrorKind::IOError, std::nullopt},
      {"^include missing.yaml", ErrorKind::IOError, std::nullopt},
      {"^include-text bad.txt", ErrorKind::IOError, std::nullopt},
      {"^include broken.yaml", ErrorKind::InvalidData, std::nullopt},
      {"^include deep.yaml", ErrorKind::InvalidData, std::nullopt},
      {"^pipe printf '[1'", ErrorKind::InvalidData, std::nullopt},
      {"^pipe-text exit 3", ErrorKind::FunctionFailed, "xvalue pipe command failed to execute: "},
      {"^pipe-text echo one >&2; echo two >&2; echo out; exit 1", ErrorKind::FunctionFailed,
       "xvalue pipe command failed to execute: one\ntwo"},
      {"^pipe-text kill -9 $$", ErrorKind::FunctionFailed, std::nullopt},
      // Bytes that are not UTF-8 on standard error, while the command still runs.
      {"^pipe-text printf 'x\\377\\n' >&2; exec sleep 30", ErrorKind::IOError,
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = unpack_string(c.text);
    // Has to stop the test, since error() is read below and a success holds none.
    ASSERT_FALSE(r) << c.text << " gave " << r->debug();
    EXPECT_EQ(r.error().kind, c.kind) << c.text << ": " << r.error().debug();
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

// An included file is read up to a limit: a larger or endless one fails naming the file, and
// costs no more memory than the limit.
TEST_F(XValue, IncludedFilesAreReadUpToTheLimit) {
  // ftruncate extends the empty file without writing data, and the gap reads as NUL bytes. The
  // checks inside are EXPECT because ASSERT needs a function that returns void.
  const auto sized = [&](const char* name, off_t size) {
    const std::string p = (dir_ / name).string();
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  const off_t limit = static_cast<off_t>(kXValueFileLimit);
  const std::string at_limit = sized("at-limit", limit);
  // With full 64 KiB reads, 512 of them reach 33554432 bytes exactly. The next read returns 0 for
  // the file at the limit, which ends the loop normally, but 1 byte here, which exceeds the 0
  // bytes left and fails.
  const std::string over = sized("over", limit + 1);
  auto whole = unpack_string("^include-text " + at_limit);
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(whole->as_str()->size(), kXValueFileLimit);  // NUL bytes are no white space
  for (const std::string& path : {over, std::string("/dev/zero")}) {
    // Both directives share the reader, so the limit strikes before any UTF-8 check or YAML
    // parsing.
    for (const char* d : {"^include ", "^include-text "}) {
      auto r = unpack_string(d + path);
      ASSERT_FALSE(r) << d << path;
      EXPECT_EQ(r.error(), Error::invalid_data(path + ": file larger than 33554432 bytes"))
          << d << path;
    }
  }
}

TEST_F(XValue, WalkResolvesSequencesAndMapValuesOnly) {
  write_file(dir_ / "k.txt", "from file");
  // The first entry has the same directive as key and as value, to tell the two apart: the value
  // is replaced and the key stays. The nested sequence checks the descent, and the last two
  // entries check that wrapped strings are left alone.
  Value in = V::map({
      {str("^include-text k.txt"), str("^include-text k.txt")},
      {str("list"), V::seq({str("^pipe-text echo a"), V::u8(1), V::seq({str("^^b")})})},
      {str("opt"), V::some(str("^pipe-text echo hi"))},
      {str("nt"), V::newtype(str("^pipe-text echo hi"))},
  });
  Value want = V::map({
      {str("^include-text k.txt"), str("from file")},
      {str("list"), V::seq({str("a"), V::u8(1), V::seq({str("^b")})})},
      {str("opt"), V::some(str("^pipe-text echo hi"))},
      {str("nt"), V::newtype(str("^pipe-text echo hi"))},
  });
  EXPECT_EQ(unpack(std::move(in), ctx()), Result<Value>(want));
}

TEST_F(XValue, FirstErrorEndsTheWalk) {
  // The third element would create this file, so its absence shows that the walk stopped at the
  // failing second one.
  const fs::path marker = dir_ / "marker";
  Value in = V::seq({str("^pipe-text echo a"), str("^include missing"),
                     str("^pipe-text touch " + marker.string())});
  auto r = unpack(std::move(in), ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::IOError);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(XValue, SpentBudget) {
  write_file(dir_ / "conf.yaml", "a: 1\n");
  for (const char* text :
       {"^include conf.yaml", "^include-text conf.yaml", "^pipe echo 1", "^pipe-text echo 1"}) {
    // The remaining time is checked before a file is opened or a command started, so all four give
    // the same bare timeout error.
    EXPECT_EQ(unpack_string(text, spent()), Result<Value>(fail(Error::timeout()))) << text;
  }
  // Without directives no budget is needed.
  Value plain = V::map({{str("a"), V::seq({str("x"), str("^^y")})}});
  // The doubled caret is still reduced here, because that path never asks for the time left.
  EXPECT_EQ(unpack(plain, spent()),
            Result<Value>(V::map({{str("a"), V::seq({str("x"), str("^y")})}})));
}

TEST_F(XValue, FileReadPastTheBudgetFailsWithTimeout) {
  // Opening a named pipe for reading waits for a writer that never comes.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(unpack_string("^include fifo", ctx(Duration::from_millis(200))),
            Result<Value>(fail(Error::timeout())));
  // Let the abandoned read end, so that the blocking pool can stop.
  const int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  // Opening the write end releases the reader blocked in open. Closing it then gives that reader
  // end of file, so its job finishes.
  ASSERT_GE(w, 0);
  ::close(w);
}

// True once pid is gone or a zombie.
bool ended(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  // The state letter stands two places after the parenthesis that closes the command name;
  // searching from the right copes with a name that contains one. In "42 (sleep) Z 1" close is 9
  // and the letter is at 11. A killed process keeps its entry as a zombie until it is reaped,
  // hence Z counts as ended.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

TEST_F(XValue, CommandPastTheBudgetFails) {
  const auto start = std::chrono::steady_clock::now();
  // exec puts sleep in the place of the shell, so the command itself is still running when the 300
  // ms are over. That counts as a failed command, not as Timeout.
  auto r = unpack_string("^pipe-text echo partial; exec sleep 30", ctx(Duration::from_millis(300)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::FunctionFailed);
  // Well under the 30 seconds of the sleep, so passing means the command was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(XValue, OutputHeldPastTheBudgetFailsWithTimeoutAndKillsTheHolder) {
  // The shell ends at once, but a background process keeps its output open. The budget leaves a
  // loaded machine a second to start the shell and have it write the pid.
  const fs::path pid_file = dir_ / "pid";
  // The sleep inherits the shell's standard output, and $! is its process id. The collected output
  // cannot reach its end while sleep lives, so this ends in Timeout although the shell itself
  // succeeded.
  auto r = unpack_string("^pipe-text sleep 30 & echo $! > " + pid_file.string() + "; echo hi",
                         ctx(Duration::from_secs(1)));
  EXPECT_EQ(r, Result<Value>(fail(Error::timeout())));
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  // The kill may take effect a little after the result arrives, so this polls for up to 500 times
  // 10 ms, about 5 seconds, far less than the sleep would last by itself.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended(pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace orn
