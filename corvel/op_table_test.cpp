#include "corvel/op_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace corvel {
namespace {

// The table against a std::map, through growth, collisions (ids that share their low bits),
// removal from the middle of probe runs, the counter wrapping, and shrinking; values that own
// memory, so that a slot moved the wrong way shows as a lost or doubled value (and to the
// sanitizers).
TEST(OpTable, KeepsEveryEntryUntilTakenWhateverTheIds) {
  struct Case {
    const char* name;
    uint32_t first;   // the counter's start
    uint32_t stride;  // the step between ids handed out
  };
  const Case cases[] = {
      {"consecutive", 1, 1},
      {"wrapping", 0xFFFFFF00u, 1},
      {"sharing low bits", 7, 64},
      {"sharing more low bits", 3, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(42);
    OpTable<std::unique_ptr<uint32_t>> table;
    std::map<uint32_t, uint32_t> model;
    uint32_t next = c.first;
    for (int step = 0; step < 20000; ++step) {
      // Phases: the entries in flight grow to a few thousand, then drain to a handful.
      const bool growing = (step / 5000) % 2 == 0;
      const bool add = model.empty() || (rng() % 100) < (growing ? 70u : 30u);
      if (add) {
        const uint32_t id = next;
        next += c.stride;
        table.get(id) = std::make_unique<uint32_t>(id);
        model[id] = id;
      } else {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        auto v = table.take(it->first);
        ASSERT_TRUE(v.has_value());
        ASSERT_TRUE(*v);
        EXPECT_EQ(**v, it->second);
        model.erase(it);
        EXPECT_EQ(table.find(next), nullptr);  // not handed out yet
      }
      ASSERT_EQ(table.size(), model.size());
      if (step % 997 == 0) {
        for (const auto& [id, v] : model) {
          auto* found = table.find(id);
          ASSERT_NE(found, nullptr) << id;
          EXPECT_EQ(**found, v);
        }
      }
    }
    auto left = table.take_all();
    EXPECT_EQ(left.size(), model.size());
    for (auto& v : left) EXPECT_EQ(model.count(*v), 1u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(c.first), nullptr);
  }
}

TEST(OpTable, GetGivesTheEntryThereOrAnEmptyOne) {
  OpTable<int> table;
  EXPECT_EQ(table.find(5), nullptr);
  table.get(5) = 7;
  EXPECT_EQ(table.get(5), 7);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.take(5), 7);
  EXPECT_EQ(table.get(5), 0);  // made anew, not the old value
  EXPECT_FALSE(table.take(6).has_value());
}

}  // namespace
}  // namespace corvel
