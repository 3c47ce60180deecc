/*
 * Tests the command runner end to end by launching real sh scripts, and checks two of its internal
 * pieces, event collecting and line splitting, without any process. The end-to-end cases go
 * through sh and guarded, or use first_of themselves, so a run that fails to end shows up as a
 * failure and does not block the suite. Tests about killing get pids out of the script, through
 * its output or a pid file, and then poll /proc until those processes have ended. Expected
 * outcomes are whole ProcessResult values where the output is predictable, and single fields where
 * it is not.
 */
#include "grist/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "grist/internal.h"
#include "orn-common/runtime/test_helpers.h"
#include "orn-common/runtime/timer.h"

namespace grist {

// GoogleTest finds this through argument-dependent lookup, which does not see into the unnamed
// namespace below, so it has to stay directly in grist.
void PrintTo(const ProcessResult& r, std::ostream* os) {
  *os << "{out:";
  for (const auto& l : r.out) *os << " [" << l << "]";
  *os << ", err:";
  for (const auto& l : r.err) *os << " [" << l << "]";
  *os << ", code: " << (r.code ? std::to_string(*r.code) : "none") << "}";
}

// Found because ProcessResult is a template argument of the result type, which makes grist one of
// the namespaces searched.
void PrintTo(const orn::Result<ProcessResult>& r, std::ostream* os) {
  if (r) {
    PrintTo(*r, os);
  } else {
    *os << r.error().debug();
  }
}

namespace {

using namespace std::chrono_literals;
using orn::Error;
using orn::ErrorKind;
using orn::Result;
namespace rt = orn::rt;
using rt::error_of;

// Runs the command with a generous bound that only guards against a hang.
asio::awaitable<Result<ProcessResult>> guarded(asio::awaitable<Result<ProcessResult>> run) {
  // Whichever finishes first fills its slot; an empty result therefore means that the 60 s sleep
  // won.
  auto [result, hung] = co_await rt::first_of(std::move(run), rt::sleep(60s));
  if (!result) {
    ADD_FAILURE() << "the run did not end";
    co_return orn::fail(Error::failed("hang"));
  }
  co_return std::move(*result);
}

// The default timeout of an hour lies far beyond the 60 s guard, so a test that leaves it alone
// cannot pass by way of the timeout.
Result<ProcessResult> sh(rt::Runtime& rt, const std::string& script, Duration timeout = 1h,
                         CommandOptions options = {}) {
  return rt.block_on(guarded(run_command("sh", {"-c", script}, timeout, std::move(options))));
}

// True once pid is gone or a zombie (killed; its new parent may not reap it).
bool ended(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  const auto close = stat.rfind(')');
  // The state letter stands two characters after the last closing parenthesis: in "12 (sh) Z 1"
  // that parenthesis is at index 6 and Z at 8. Searching from the right copes with parentheses
  // inside the command name, and a line too short to hold a state counts as ended.
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// Waits (bounded, as a hang guard) for pid to end.
bool ends(uint32_t pid) {
  // Gives up after about 10 s, well short of the 30 s sleeps in the scripts, so a process that
  // merely ran to its natural end is not mistaken for a killed one.
  for (int i = 0; i < 1000; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives 0 while the file is missing or still empty, which callers treat as "not written yet".
uint32_t read_pid(const std::filesystem::path& file) {
  std::ifstream f(file);
  uint32_t pid = 0;
  f >> pid;
  return pid;
}

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/grist-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { rt::process_hygiene(); }
  rt::Runtime rt_{4};
  TempDir dir_;
};

TEST_F(Runner, ExitStatusWithoutOutput) {
  auto r = sh(rt_, "exit 3");
  EXPECT_EQ(r, Result<ProcessResult>(ProcessResult{{}, {}, 3}));
}

TEST_F(Runner, SplitsLinesOfBothStreams) {
  struct Case {
    const char* script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  // The doubled backslashes leave the escapes for the shell's printf to interpret. Output is
  // compared per stream, since the two pipes are read by separate tasks and no order holds between
  // them.
  const Case cases[] = {
      {"printf 'a\\r\\nb'", {"a", "b"}, {}},
      {"printf 'a\\r\\r\\n'", {"a\r"}, {}},
      {"printf 'x\\n\\ny\\n'", {"x", "", "y"}, {}},
      {"printf ''", {}, {}},
      {"echo o1; echo e1 >&2; echo o2; printf e2 >&2", {"o1", "o2"}, {"e1", "e2"}},
  };
  for (const auto& c : cases) {
    auto r = sh(rt_, c.script);
    EXPECT_EQ(r, Result<ProcessResult>(ProcessResult{c.out, c.err, 0})) << c.script;
  }
}

// The time limits below leave the shell a second to start and reach its first lines: the order
// those tests need (lines, trap set, pid written before the limit) holds on a loaded machine.
TEST_F(Runner, TimeoutKillsTheWholeTreeAndKeepsTheLinesSoFar) {
  // $! is the background sleep and $$ the shell itself; the last sleep keeps the shell alive past
  // the limit. Both pids arrive as output lines, so they also prove that lines received before the
  // timeout are kept.
  auto r = sh(rt_, "sleep 30 & echo $!; echo $$; sleep 30", 1s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, std::nullopt);
  ASSERT_EQ(r->out.size(), 2u);
  EXPECT_TRUE(ends(std::stoul(r->out[0]))) << "grandchild still running";
  EXPECT_TRUE(ends(std::stoul(r->out[1]))) << "child still running";
}

TEST_F(Runner, KillDelayEscalatesWhenTermIsIgnored) {
  CommandOptions options;
  options.kill_delay = 300ms;
  // An ignored signal stays ignored across exec, so the short sleeps survive SIGTERM as well. Only
  // the SIGKILL pass, about 300 ms after the limit, can end this tree.
  auto r = sh(rt_, "trap '' TERM; echo $$; while :; do sleep 0.05; done", 1s, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, std::nullopt);
  ASSERT_EQ(r->out.size(), 1u);
  EXPECT_TRUE(ends(std::stoul(r->out[0])));
}

TEST_F(Runner, ChildThatExitsOnTermKeepsItsStatus) {
  CommandOptions options;
  options.kill_delay = 30s;
  // The limit strikes, but the shell exits normally from its trap, so wait_task reports 7 even
  // though the kill has begun. That event ends the first phase and aborts the kill task, long
  // before the 30 s delay is over.
  auto r = sh(rt_, "trap 'exit 7' TERM; while :; do sleep 0.05; done", 1s, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 7);  // the shell may report its terminated sleep on standard error
}

TEST_F(Runner, DeathByAForeignSignalIsReportedAtOnce) {
  // Without the rule the run would last the hour of its timeout (and trip the hang guard).
  EXPECT_EQ(sh(rt_, "kill -KILL $$"), Result<ProcessResult>(ProcessResult{{}, {}, -15}));
  // The code is -15 whichever signal struck, as the SIGKILL above shows. The line survives even if
  // it is collected after the exit, because the second phase still takes lines.
  EXPECT_EQ(sh(rt_, "echo x; kill -TERM $$"), Result<ProcessResult>(ProcessResult{{"x"}, {}, -15}));
}

TEST_F(Runner, WaitsForOutputHeldByABackgroundProcess) {
  // The shell exits at once with 0, but the background subshell keeps the output pipe open, so
  // "late" is collected in the second phase.
  auto r = sh(rt_, "(sleep 0.2; echo late) & echo early");
  EXPECT_EQ(r, Result<ProcessResult>(ProcessResult{{"early", "late"}, {}, 0}));
}

TEST_F(Runner, DeadlineKillsWhatStillHoldsTheOutput) {
  CommandOptions options;
  options.deadline = rt::Clock::now() + 1s;
  const auto pidfile = dir_.path() / "pid";
  // The shell ends within the limit and leaves the sleep holding standard output. With its parent
  // gone, the sleep can no longer be reached from the shell's pid as a descendant; it is found by
  // the process group it still shares.
  auto r = sh(rt_, "sleep 30 & echo $! > '" + pidfile.string() + "'; echo done", 10s, options);
  EXPECT_EQ(error_of(r), Error::timeout());
  const uint32_t pid = read_pid(pidfile);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(ends(pid));
}

TEST_F(Runner, InvalidUtf8BeforeTheEndFailsTheRunAndKillsTheChild) {
  const auto pidfile = dir_.path() / "pid";
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The exec matters: a failed run kills
  // only the child itself, so the sleep has to take over the very pid written to the file.
  auto r = sh(
      rt_, "echo $$ > '" + pidfile.string() + "'; echo ok; printf 'a\\377\\n' >&2; exec sleep 30");
  EXPECT_EQ(error_of(r), Error(ErrorKind::IOError, "stream did not contain valid UTF-8"));
  EXPECT_TRUE(ends(read_pid(pidfile)));
}

TEST_F(Runner, StandardInputIsFedOrAtEndOfFile) {
  // Without end of file on its input, cat would block and "done" would never be printed.
  EXPECT_EQ(sh(rt_, "cat; echo done"), Result<ProcessResult>(ProcessResult{{"done"}, {}, 0}));
  CommandOptions options;
  options.input = std::vector<uint8_t>{'x', '\n', 'y'};
  EXPECT_EQ(sh(rt_, "cat", 1h, options), Result<ProcessResult>(ProcessResult{{"x", "y"}, {}, 0}));
}

TEST_F(Runner, EnvironmentIsAddedOnTopOfTheServices) {
  CommandOptions options;
  options.env["ORN_TEST_VALUE"] = "v 1";
  // Seeing PATH as well shows that the added variable did not replace the inherited environment.
  auto r = sh(rt_, "echo \"$ORN_TEST_VALUE\"; test -n \"$PATH\" && echo path", 1h, options);
  EXPECT_EQ(r, Result<ProcessResult>(ProcessResult{{"v 1", "path"}, {}, 0}));
}

TEST_F(Runner, WorkingDirectoryNeverBecomesPartOfTheCommand) {
  // A single valid directory name that would run touch if it were ever pasted into a shell
  // command, even between double quotes.
  const auto odd = dir_.path() / "a b\"; touch pwned; echo \"$(touch pwned2)";
  std::filesystem::create_directory(odd);
  CommandOptions options;
  options.working_dir = odd;
  auto r = sh(rt_, "pwd", 1h, options);
  EXPECT_EQ(r, Result<ProcessResult>(ProcessResult{{odd.string()}, {}, 0}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(odd / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(odd / "pwned2"));

  // A directory that cannot be entered must fail the start, not run pwd somewhere else.
  options.working_dir = dir_.path() / "missing";
  auto missing = sh(rt_, "pwd", 1h, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::IOError);
}

TEST_F(Runner, ProgramThatCannotStartIsAnIoError) {
  auto r = rt_.block_on(guarded(run_command("/nonexistent/program", {}, 1h)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::IOError);
  EXPECT_NE(r.error().display().find("/nonexistent/program"), std::string::npos);
}

TEST_F(Runner, CancelledCallerTakesTheTreeDown) {
  const auto pidfile = dir_.path() / "pid";
  const std::string script = "sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30";
  // The caller gives up once the tree is in place, whatever time that took.
  auto started = [&]() -> asio::awaitable<void> {
    // Polls for at least 60 s at most, so a script that never writes its pid fails the check below
    // instead of hanging.
    for (int i = 0; i < 6000 && read_pid(pidfile) == 0; ++i) co_await rt::sleep(10ms);
  };
  auto [done, given_up] =
      rt_.block_on(rt::first_of(run_command("sh", {"-c", script}, 1h), started()));
  // Empty because the run was cancelled before it could deliver a result.
  EXPECT_FALSE(done);
  const uint32_t pid = read_pid(pidfile);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(ends(pid));
}

TEST(Collect, FirstPhaseEndsOnExitTimeoutOrFailureSecondOnlyTakesLines) {
  using detail::Step;
  struct Case {
    bool second_phase;
    detail::ProcessEvent event;
    Step step;
    ProcessResult after;
  };
  const Error broken(ErrorKind::IOError, "stream did not contain valid UTF-8");
  // Not const, since collect takes the event by mutable reference and moves the line or error out
  // of it.
  Case cases[] = {
      {false, detail::StdoutLine{"o"}, Step::Continue, {{"o"}, {}, {}}},
      {false, detail::StderrLine{"e"}, Step::Continue, {{}, {"e"}, {}}},
      {false, detail::Exited{3}, Step::SecondPhase, {{}, {}, 3}},
      {false, detail::TimedOut{}, Step::TimedOut, {}},
      {false, detail::Failed{broken}, Step::Failed, {}},
      {true, detail::StderrLine{"e"}, Step::Continue, {{}, {"e"}, {}}},
      {true, detail::Exited{4}, Step::Continue, {}},
      {true, detail::TimedOut{}, Step::Continue, {}},
      {true, detail::Failed{broken}, Step::Continue, {}},
  };
  for (auto& c : cases) {
    ProcessResult result;
    std::optional<Error> failure;
    EXPECT_EQ(detail::collect(result, c.second_phase, c.event, failure), c.step);
    EXPECT_EQ(result, c.after);
    // The error is handed over only together with Step::Failed; a failure in the second phase
    // leaves it unset.
    EXPECT_EQ(failure.has_value(), c.step == Step::Failed);
  }
}

TEST(LineSplitter, CarriageReturnOnlyBeforeALineFeedAcrossReads) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // In the first case the carriage return ends one chunk and its line feed starts the next, so the
  // splitter must hold it back until the line feed decides. One without a line feed right after it
  // is ordinary text, as in "x\ry" and the unterminated "tail\r".
  const Case cases[] = {
      {{"a\r", "\nb"}, {"a", "b"}}, {{"a\r\r\n"}, {"a\r"}},   {{"\n\n"}, {"", ""}},
      {{"x\ry"}, {"x\ry"}},         {{"tail\r"}, {"tail\r"}}, {{}, {}},
  };
  for (const auto& c : cases) {
    detail::LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      splitter.feed(chunk, [&](std::string&& l) { lines.push_back(std::move(l)); });
    }
    if (auto last = splitter.finish()) lines.push_back(*last);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace grist
