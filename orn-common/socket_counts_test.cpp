#include "orn-common/socket_counts.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace orn {
namespace {

// Readings of what a UNIX socket holds unsent, as the system gives them (768 bytes held for each
// write of 100 bytes not yet read whole), and the count after each.
TEST(UnsentFalls, EveryFallIsProgressAndTheCountNeverGoesBack) {
  struct Reading {
    uint64_t written, unsent, count;
  };
  const struct {
    const char* name;
    std::vector<Reading> readings;
  } cases[] = {
      {"a holding above what was written falls as the peer reads",
       {{300, 2304, 0}, {300, 1536, 1}, {300, 768, 2}, {300, 0, 300}}},
      {"a read hidden behind a write of the same size",
       {{300, 2304, 0}, {400, 2304, 1}, {500, 2304, 2}}},
      {"writes while the peer reads nothing", {{300, 2304, 0}, {400, 3072, 0}, {500, 3840, 0}}},
      {"a large write held with its overhead, never below what was counted",
       {{100'000, 0, 100'000}, {200'000, 104'704, 100'000}, {200'000, 103'168, 100'001}}},
      {"the holding read whole", {{1000, 2000, 0}, {1000, 0, 1000}, {1000, 0, 1000}}},
  };
  for (const auto& c : cases) {
    UnsentFalls falls;
    std::optional<uint64_t> count;
    for (const auto& r : c.readings) {
      count = falls.next(count, r.written, r.unsent);
      EXPECT_EQ(*count, r.count) << c.name << ": written " << r.written << ", held " << r.unsent;
    }
  }
}

// The peer's end of a UNIX socket reads part of what was written, then goes: the count it gave
// stands, it never goes back to none.
TEST(TakenBytes, ACountOnceGivenStandsWhenThePeerCanNoLongerBeAsked) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  TakenBytes taken(sv[0]);
  const std::vector<char> data(1000, 'x');
  ASSERT_EQ(::write(sv[0], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::vector<char> part(400);
  ASSERT_EQ(::read(sv[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  const auto before = taken.now(data.size());
  ASSERT_TRUE(before.has_value());
  EXPECT_GE(*before, part.size());
  ::close(sv[1]);
  for (int i = 0; i < 2; ++i) {
    const auto after = taken.now(data.size());
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, *before);
  }
  ::close(sv[0]);
}

}  // namespace
}  // namespace orn
