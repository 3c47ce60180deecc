#include "orn-common/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orn {
namespace {

using namespace std::chrono_literals;
using Clock = TransferWatch::Clock;

// A transfer of 64 KiB with a timeout of 1 s (bound 5 s), and what the peer has taken at each
// moment: the verdict of the first check that ends it, or "" when none does.
TEST(TransferWatch, GoesOnWhileThePeerTakesBytesAndNeverPastTheBound) {
  struct Step {
    std::chrono::milliseconds at;
    std::optional<uint64_t> taken;
    bool owed = true;  // else the sender held the rest back
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* ends;
  } cases[] = {
      {"steady", {{900ms, 16'000}, {1800ms, 32'000}, {2700ms, 48'000}, {3600ms, 65'536}}, ""},
      {"stuck", {{500ms, 0}, {999ms, 0}, {1000ms, 0}}, "the server took no byte of ours for 1 s"},
      {"stuck after a while",
       {{900ms, 100}, {1800ms, 100}, {1900ms, 100}},
       "the server took no byte of ours for 1 s"},
      {"held back by the sender",
       {{900ms, 100}, {1800ms, 100, false}, {2700ms, 100}, {3600ms, 65'536}},
       ""},
      {"trickling",
       {{900ms, 1}, {1800ms, 2}, {2700ms, 3}, {3600ms, 4}, {4500ms, 5}, {5000ms, 6}},
       "not taken whole within 5 s"},
      {"cannot tell",
       {{900ms, std::nullopt}, {4900ms, std::nullopt}, {5000ms, std::nullopt}},
       "not taken whole within 5 s"},
  };
  const auto t0 = Clock::time_point() + 1000s;
  for (const auto& c : cases) {
    TransferWatch watch(1s, 64 << 10,
                        c.steps.front().taken ? std::optional<uint64_t>(0) : std::nullopt, t0);
    EXPECT_EQ(watch.bound(), 5s) << c.name;
    std::string ended;
    for (const auto& s : c.steps) {
      EXPECT_LE(watch.next_check(), t0 + 5s) << c.name;
      if (auto why = watch.check(s.taken, s.owed, t0 + s.at)) {
        ended = *why;
        break;
      }
    }
    EXPECT_EQ(ended, c.ends) << c.name;
  }
}

TEST(TransferWatch, ABoundTooFarForTheClockNeverEnds) {
  const auto t0 = Clock::now();
  TransferWatch watch(Clock::duration::max(), uint64_t{1} << 40, 0, t0);
  EXPECT_EQ(watch.bound(), Clock::duration::max());
  EXPECT_EQ(watch.check(0, true, t0 + 10000h), std::nullopt);
  EXPECT_EQ(watch.next_check(), Clock::time_point::max());
}

}  // namespace
}  // namespace orn
