/*
 * Checks which errors a per-key cache lets through to the log and which it holds back as repeats.
 * Most cases are lists of timed steps played against a cache that reads a hand-set clock, so
 * minutes of silence pass without waiting. The texts captured from the log are then compared with
 * the expected ones, in order. The last test goes through the process-wide functions instead, on a
 * clock it does not set.
 */
#include "damper/damper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace damper {
namespace {

// Global because the cache is given the address of a plain function, which has no other way to
// reach the time a step sets.
Clock::time_point g_now;
Clock::time_point fake_now() { return g_now; }

struct Step {
  int at_secs;  // since the start of the scenario
  bool clear;
  const char* key;
  const char* message;  // error only
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> logged;
};

// Returns everything `logs` has captured so far, not just what these steps added. Each call counts
// `at_secs` from the same start, so a later call on the same cache must go on with later seconds.
std::vector<std::string> run(ReducerCache& cache, const std::vector<Step>& steps,
                             orn_test::LogCapture& logs) {
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
  for (const Step& s : steps) {
    g_now = start + std::chrono::seconds(s.at_secs);
    if (s.clear) {
      cache.clear(s.key);
    } else {
      cache.error(s.key, s.message);
    }
  }
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.target, "orn_kessop::pull");
    EXPECT_EQ(r.level, spdlog::level::err);
    out.push_back(r.text);
  }
  return out;
}

TEST(Damper, LogsWhatIsNewForItsKeyAndRepeatsOnlyAfterTheSilence) {
  // A silence lasts 300 s from the logged message. In the changed-message case "b" at 200 replaces
  // "a" and is silent up to 500, so 450 adds nothing and 501 logs it again: a, b, b.
  const Scenario scenarios[] = {
      {"clearing an unused key does nothing", {{0, true, "k", ""}, {1, false, "k", "e"}}, {"e"}},
      {"unchanged within 300 s, again after",
       {{0, false, "k", "e"}, {299, false, "k", "e"}, {301, false, "k", "e"}},
       {"e", "e"}},
      {"still silent exactly at the expiry",
       {{0, false, "k", "e"}, {300, false, "k", "e"}, {301, false, "k", "e"}},
       {"e", "e"}},
      {"a repeat does not move the expiry",
       {{0, false, "k", "e"}, {200, false, "k", "e"}, {301, false, "k", "e"}},
       {"e", "e"}},
      {"messages differing in case are different",
       {{0, false, "k", "pull error"}, {1, false, "k", "Pull error"}},
       {"pull error", "Pull error"}},
      {"a changed message is logged and restarts the silence",
       {{0, false, "k", "a"},
        {200, false, "k", "b"},
        {450, false, "k", "b"},
        {501, false, "k", "b"}},
       {"a", "b", "b"}},
      {"keys are independent",
       {{0, false, "k1", "e"}, {1, false, "k2", "e"}, {2, false, "k1", "e"}, {3, false, "k2", "e"}},
       {"e", "e"}},
      {"an error after a clear is logged at once",
       {{0, false, "k", "e"}, {1, true, "k", ""}, {2, false, "k", "e"}},
       {"e", "e"}},
      {"clearing one key leaves the others",
       {{0, false, "k1", "e"}, {0, false, "k2", "e"}, {1, true, "k1", ""}, {2, false, "k2", "e"}},
       {"e", "e"}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    orn_test::LogCapture logs;
    // A new cache and capture for each scenario, since the scenarios reuse the same keys.
    ReducerCache cache(&fake_now);
    EXPECT_EQ(run(cache, sc.steps, logs), sc.logged);
  }
}

TEST(Damper, StoresAndReplacesEntriesWhileTheLogIsSwitchedOff) {
  orn_test::LogCapture logs(spdlog::level::off);
  ReducerCache cache(&fake_now);
  run(cache, {{0, false, "k", "a"}}, logs);
  EXPECT_TRUE(logs.records().empty());
  orn::log::set_level(spdlog::level::debug);
  run(cache, {{1, false, "k", "a"}}, logs);
  EXPECT_TRUE(logs.records().empty()) << "the message stored while switched off is known";

  orn::log::set_level(spdlog::level::off);
  // "b" takes the place of "a" unlogged. So at 3 s "b" is a known repeat, while at 4 s "a" counts
  // as changed and is logged, although it was stored only four seconds earlier.
  run(cache, {{2, false, "k", "b"}}, logs);
  orn::log::set_level(spdlog::level::debug);
  EXPECT_EQ(run(cache, {{3, false, "k", "b"}, {4, false, "k", "a"}}, logs),
            std::vector<std::string>{"a"});
}

TEST(Damper, TheProcessTableLogsTheGivenTextUnchanged) {
  orn_test::LogCapture logs;
  error("damper-test", "value {} with braces");
  // The repeat follows at once, well within the silence, so only one record is expected.
  error("damper-test", "value {} with braces");
  clear("damper-test");
  // Asserted rather than expected, because the next line reads the first record.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].text, "value {} with braces");
}

}  // namespace
}  // namespace damper
