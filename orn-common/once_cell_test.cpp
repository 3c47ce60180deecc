/*
 * Checks that an OnceCell keeps the first value it is given: get() is null before that, and later
 * set or emplace calls return false and change nothing, also when eight threads race.
 */
#include "orn-common/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orn {
namespace {

TEST(OnceCell, TakesTheFirstValueOnly) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

TEST(OnceCell, BuildsAValueThatCannotMoveInPlace) {
  struct Pinned {
    explicit Pinned(int v) : value(v) {}
    // Deleting the copy constructor also leaves the type without a move constructor, so emplace
    // must build it inside the cell.
    Pinned(const Pinned&) = delete;
    int value;
  };
  OnceCell<Pinned> cell;
  EXPECT_TRUE(cell.emplace(7));
  EXPECT_FALSE(cell.emplace(8));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(cell.get()->value, 7);
}

TEST(OnceCell, OneOfManyConcurrentWritersWins) {
  OnceCell<int> cell;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { won += cell.set(i) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_NE(cell.get(), nullptr);
}

}  // namespace
}  // namespace orn
