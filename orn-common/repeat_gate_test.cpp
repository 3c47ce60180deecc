#include "orn-common/repeat_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orn {
namespace {

using namespace std::chrono_literals;

// A failure that lasts is told at least once every 10 minutes, whatever its pace, and early on
// at its 10th and 100th repeat; a rare one is told each time.
TEST(RepeatGate, ALastingFailureIsToldAtLeastEveryTenMinutes) {
  struct Row {
    const char* name;
    std::chrono::seconds pace;
    uint64_t repeats;
    std::vector<uint64_t> first_told;  // the counts of the first lines
  };
  const std::vector<Row> rows = {
      {"every 5 s for a day", 5s, 17280, {10, 100, 220, 340}},
      {"every 15 min for 2 h", 15min, 8, {1, 2, 3}},
      {"every second for 20 s", 1s, 20, {10}},
  };
  for (const Row& r : rows) {
    RepeatGate gate;
    RepeatGate::Clock::time_point now{};
    gate.start(now);
    auto last_line = now;
    std::vector<uint64_t> told;
    auto longest_silence = RepeatGate::Clock::duration::zero();
    for (uint64_t k = 1; k <= r.repeats; ++k) {
      now += r.pace;
      if (auto n = gate.again(now)) {
        EXPECT_EQ(*n, k) << r.name;
        told.push_back(*n);
        longest_silence = std::max(longest_silence, now - last_line);
        last_line = now;
      }
    }
    longest_silence = std::max(longest_silence, now - last_line);
    EXPECT_LE(longest_silence, std::chrono::minutes(10) + r.pace) << r.name;
    told.resize(std::min(told.size(), r.first_told.size()));
    EXPECT_EQ(told, r.first_told) << r.name;
    EXPECT_EQ(gate.repeats(), r.repeats) << r.name;
  }
}

// Each cause has a row of its own: two failures that alternate are each told once, then counted
// as their own repeats go; past the bound, further causes share one row.
TEST(RepeatGates, EachCauseIsToldOnceThenCountedOnItsOwn) {
  RepeatGates gates;
  RepeatGates::Clock::time_point now{};
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    now += 1s;
    const std::string cause = i % 2 == 0 ? "get_block Timeout" : "get_block ResourceBusy";
    if (auto unsaid = gates.failed(cause, now)) {
      lines.push_back(cause + " " + std::to_string(*unsaid));
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"get_block Timeout 0", "get_block ResourceBusy 0",
                                             "get_block Timeout 9", "get_block ResourceBusy 9"}));
  // Ten minutes on, the next failure of a lasting cause is told with those left untold.
  now += 10min;
  EXPECT_EQ(gates.failed("get_block Timeout", now), std::optional<uint64_t>(9));

  RepeatGates bounded;
  for (std::size_t i = 0; i < RepeatGates::MAX_CAUSES; ++i) {
    EXPECT_EQ(bounded.failed("cause " + std::to_string(i), now), std::optional<uint64_t>(0));
  }
  EXPECT_EQ(bounded.failed("one more", now), std::optional<uint64_t>(0));
  EXPECT_EQ(bounded.failed("and another", now), std::nullopt);
}

// The bound holds rows of causes that failed lately, not every cause since the start: once the
// rows are full, the row of a cause that has not failed for 10 minutes gives its place up (its
// next failure would be told in full anyway), so that a new cause is told, not counted in the
// shared row where its text may never be seen.
TEST(RepeatGates, ANewCauseIsToldOnceTheRowsAreFullOfQuietCauses) {
  RepeatGates gates;
  RepeatGates::Clock::time_point now{};
  for (std::size_t i = 0; i < RepeatGates::MAX_CAUSES; ++i) {
    EXPECT_EQ(gates.failed("cause " + std::to_string(i), now), std::optional<uint64_t>(0));
  }
  // A quarter of them keeps failing; the others fell quiet.
  for (int minute = 0; minute < 11; ++minute) {
    now += 1min;
    for (std::size_t i = 0; i < RepeatGates::MAX_CAUSES / 4; ++i) {
      (void)gates.failed("cause " + std::to_string(i), now);
    }
  }
  for (const char* cause : {"new 1", "new 2", "new 3"}) {
    EXPECT_EQ(gates.failed(cause, now), std::optional<uint64_t>(0)) << cause;
    EXPECT_EQ(gates.failed(cause, now), std::nullopt) << cause;
  }
  // A cause that keeps failing keeps its row and its count.
  now += 1min;
  EXPECT_EQ(gates.failed("cause 0", now), std::nullopt);
  // One that gave its place up starts again in full.
  EXPECT_EQ(gates.failed("cause 200", now), std::optional<uint64_t>(0));
}

}  // namespace
}  // namespace orn
