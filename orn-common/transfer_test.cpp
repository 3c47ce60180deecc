/*
 * Drives TransferWatch with invented times and byte counts, so no test waits or opens a
 * connection. One table plays whole transfers step by step; a second test uses a timeout so long
 * that the sums must saturate.
 */
#include "orn-common/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orn {
namespace {

using namespace std::chrono_literals;
using Clock = TransferWatch::Clock;

// A transfer with a timeout of 1 s, and what has moved on its connection at each moment: the
// verdict of the first check that ends it, or "" when none does.
TEST(TransferWatch, GoesOnWhileTheLinkMovesBytesAndNeverPastTheBound) {
  struct Step {
    // Counted from the start of the transfer; `moved` is the running total, not the bytes since
    // the last step.
    std::chrono::milliseconds at;
    std::optional<uint64_t> moved;
    bool owed = true;  // else the sender held the rest back
  };
  // In the flood case 600000 bytes raise the bound to 1 + 36 timeouts, so 5 s does not end it
  // although its size alone allows 1 s.
  const struct {
    const char* name;
    uint64_t size;
    std::vector<Step> steps;
    const char* ends;
  } cases[] = {
      {"steady",
       64 << 10,
       {{900ms, 16'000}, {1800ms, 32'000}, {2700ms, 48'000}, {3600ms, 65'536}},
       ""},
      {"stuck",
       64 << 10,
       {{500ms, 0}, {999ms, 0}, {1000ms, 0}},
       "no byte moved to or from the server for 1 s"},
      {"stuck after a while",
       64 << 10,
       {{900ms, 100}, {1800ms, 100}, {1900ms, 100}},
       "no byte moved to or from the server for 1 s"},
      {"held back by the sender",
       64 << 10,
       {{900ms, 100}, {1800ms, 100, false}, {2700ms, 100}, {3600ms, 65'536}},
       ""},
      {"trickling",
       64 << 10,
       {{900ms, 1}, {1800ms, 2}, {2700ms, 3}, {3600ms, 4}, {4500ms, 5}, {5000ms, 6}},
       "not done within 5 s, while 6 bytes moved to or from the server"},
      {"an answer behind a flood",
       100,
       {{900ms, 100'000}, {1800ms, 200'000}, {5000ms, 600'000}},
       ""},
      {"cannot tell",
       64 << 10,
       {{900ms, std::nullopt}, {4900ms, std::nullopt}, {5000ms, std::nullopt}},
       "not done within 5 s, while 0 bytes moved to or from the server"},
  };
  const auto t0 = Clock::time_point() + 1000s;
  for (const auto& c : cases) {
    // The baseline is 0 where the steps carry counts and absent where they do not, so the stall
    // rule stays off for "cannot tell".
    TransferWatch watch(1s, c.size,
                        c.steps.front().moved ? std::optional<uint64_t>(0) : std::nullopt, t0);
    std::string ended;
    for (const auto& s : c.steps) {
      if (auto why = watch.check(s.moved, s.owed, t0 + s.at)) {
        ended = *why;
        break;
      }
      // A check that passed must not name a deadline already behind it, or a waiting caller would
      // spin.
      EXPECT_GE(watch.next_check(), t0 + s.at) << c.name;
    }
    EXPECT_EQ(ended, c.ends) << c.name;
  }
}

TEST(TransferWatch, ABoundTooFarForTheClockNeverEnds) {
  const auto t0 = Clock::now();
  // The clock can count this timeout only once, so both the bound and the deadlines stop at their
  // maximum.
  TransferWatch watch(Clock::duration::max(), uint64_t{1} << 40, 0, t0);
  EXPECT_EQ(watch.bound(), Clock::duration::max());
  EXPECT_EQ(watch.check(0, true, t0 + 10000h), std::nullopt);
  EXPECT_EQ(watch.next_check(), Clock::time_point::max());
}

}  // namespace
}  // namespace orn
