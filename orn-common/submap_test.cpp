/*
 * Exercises SubMap, which maps slash-separated patterns to subscribers, purely through its public
 * calls. Two builders supply the usual configurations: one with string subscribers and plain
 * wildcards, one with a single std::monostate subscriber plus formula and regex prefixes. The
 * table-driven tests build a fresh map for each row, so rows cannot influence one another. The
 * other tests cover registration, ordering, buffer reuse and copying, and end with paths of tens
 * of thousands of chunks on a thread whose stack is too small for deep recursion.
 */
#include "orn-common/submap.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace orn {
namespace {

using Names = std::vector<std::string>;

// The mailbox map of the collector: "#" and "+", no formula or regex chunks.
SubMap<std::string> collector_map() {
  SubMap<std::string> map;
  map.set_wildcard({"#"});
  map.set_match_any({"+"});
  return map;
}

// The tree of a mask list or an ACL: one unit subscriber, formula and regex chunks enabled.
SubMap<std::monostate> mask_tree(const std::vector<std::string>& patterns) {
  SubMap<std::monostate> map;
  map.set_wildcard({"#", "*"});
  map.set_match_any({"+", "?"});
  map.set_formula_prefix("f~");
  map.set_regex_prefix("r~");
  // Subscriptions of unregistered clients are ignored, so without this call the loop below would
  // leave the tree empty.
  map.register_client({});
  for (const auto& p : patterns) map.subscribe(p, {});
  return map;
}

TEST(SubMap, ReturnsSubscribersWhosePatternsMatch) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> subscriptions;  // pattern, subscriber
    std::string topic;
    // Listed in subscriber order, not subscription order: "sensor/a" gives A, B whichever was
    // subscribed first. A subscriber reached through two patterns appears once.
    Names expected;
  };
  // The wildcard needs a chunk to stand for, though that chunk may be empty: "sensor/#" takes
  // "sensor/" but not "sensor". Chunks after a wildcard have no effect, so "a/#/c" takes "a/x/y".
  // Empty chunks count as chunks, which keeps "a//b" apart from "a/b".
  const Case cases[] = {
      {{{"sensor/#", "A"}}, "sensor/x", {"A"}},
      {{{"sensor/#", "A"}}, "sensor/x/y", {"A"}},
      {{{"sensor/#", "A"}}, "sensor/", {"A"}},
      {{{"sensor/#", "A"}}, "sensor", {}},
      {{{"#", "A"}}, "sensor/x", {"A"}},
      {{{"#", "A"}}, "", {"A"}},
      {{{"+/x", "A"}}, "a/x", {"A"}},
      {{{"+/x", "A"}}, "x", {}},
      {{{"+/x", "A"}}, "a/b/x", {}},
      {{{"sensor/a", "A"}, {"sensor/#", "B"}}, "sensor/a", {"A", "B"}},
      {{{"sensor/#", "B"}, {"sensor/a", "A"}}, "sensor/a", {"A", "B"}},
      {{{"sensor/#", "A"}, {"+/a", "A"}}, "sensor/a", {"A"}},
      {{{"a/b", "A"}, {"a//b", "B"}}, "a//b", {"B"}},
      {{{"a/b", "A"}, {"a//b", "B"}}, "a/b", {"A"}},
      {{{"a/", "A"}}, "a/", {"A"}},
      {{{"a/", "A"}}, "a", {}},
      {{{"a/#/c", "A"}}, "a/x/y", {"A"}},
      // The defaults "*" and "?" were replaced: here they are literal chunks.
      {{{"a/*", "A"}, {"a/?", "B"}}, "a/x", {}},
      {{{"a/*", "A"}, {"a/?", "B"}}, "a/*", {"A"}},
      // In a topic, wildcard and match-any texts are ordinary chunks.
      {{{"a/+", "A"}, {"a/b", "B"}}, "a/+", {"A"}},
      {{{"a/b", "A"}}, "a/#", {}},
      // Without prefixes, formula and regex chunks are literal.
      {{{"s/f~ge(10)", "A"}, {"s/r~.", "B"}}, "s/12", {}},
      {{{"s/f~ge(10)", "A"}, {"s/r~.", "B"}}, "s/f~ge(10)", {"A"}},
  };
  for (const Case& c : cases) {
    auto map = collector_map();
    for (const auto& [pattern, who] : c.subscriptions) {
      // Rows may name the same subscriber twice; the second registration keeps the topic already
      // subscribed.
      map.register_client(who);
      map.subscribe(pattern, who);
    }
    EXPECT_EQ(map.get_subscribers(c.topic), c.expected) << "topic \"" << c.topic << "\"";
    // Ties the two lookups together: matches must be true exactly when get_subscribers finds
    // somebody.
    EXPECT_EQ(map.matches(c.topic), !c.expected.empty()) << "topic \"" << c.topic << "\"";
  }
}

TEST(SubMap, SubscribesOnlyRegisteredClientsAndEachTextOnce) {
  auto map = collector_map();
  map.subscribe("a/b", "A");  // never registered
  EXPECT_EQ(map.subscription_count(), 0u);
  EXPECT_EQ(map.get_subscribers("a/b"), Names{});
  EXPECT_TRUE(map.clients().empty());

  // Registered in reverse, so that the sorted result of clients() below cannot come from
  // registration order.
  map.register_client("B");
  map.register_client("A");
  map.subscribe("a/b", "A");
  map.subscribe("a/b", "A");
  EXPECT_EQ(map.subscription_count(), 1u);
  // The empty middle chunk makes this a different pattern from "a/b", so the count rises.
  map.subscribe("a//b", "A");
  EXPECT_EQ(map.subscription_count(), 2u);
  // Registering again keeps the topics: the same text still counts once.
  map.register_client("A");
  map.subscribe("a/b", "A");
  EXPECT_EQ(map.subscription_count(), 2u);
  EXPECT_EQ(map.get_subscribers("a/b"), Names{"A"});
  EXPECT_EQ(map.clients(), (Names{"A", "B"}));
}

TEST(SubMap, KeepsSubscribersInTheGivenOrder) {
  SubMap<int, std::greater<int>> map;
  for (int i : {1, 3, 2}) {
    map.register_client(i);
    // Subscriber 2 arrives through the default wildcard and 1 and 3 through the literal chunk, so
    // the expected 3, 2, 1 requires ordering across both branches, not just within one.
    map.subscribe(i == 2 ? "a/*" : "a/b", i);
  }
  EXPECT_EQ(map.get_subscribers("a/b"), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(map.clients(), (std::vector<int>{3, 2, 1}));
}

TEST(SubMap, ReusesTheCallersBuffer) {
  auto map = collector_map();
  map.register_client("A");
  map.subscribe("a/#", "A");
  // The old entries must be gone after a lookup that finds somebody and also after one that finds
  // nobody.
  Names out{"stale", "entries"};
  map.get_subscribers("a/b", out);
  EXPECT_EQ(out, Names{"A"});
  map.get_subscribers("b", out);
  EXPECT_EQ(out, Names{});
}

TEST(SubMap, MaskTreesMatchFormulaRegexAndWildcardChunks) {
  struct Case {
    std::vector<std::string> patterns;
    std::string topic;
    bool matches;
  };
  // Formulas compare numbers, not text: "9" fails ge(10) although it sorts after "10" as a string.
  // Formula and regex chunks also work from the topic's side, where they are tested against the
  // stored literals: with "sensor/5" and "sensor/7" stored, gt(6) is met by 7, while gt(7) is met
  // by neither. The gt(5) and gt(05) row checks that both branches are followed, since only the
  // second one leads to "b".
  const Case cases[] = {
      {{"sensor/f~ge(10)"}, "sensor/10", true},
      {{"sensor/f~ge(10)"}, "sensor/12", true},
      {{"sensor/f~ge(10)"}, "sensor/9", false},
      {{"sensor/f~ge(10)"}, "sensor/x", false},
      {{"sensor/f~ge(10)"}, "sensor/12/x", false},
      {{"sensor/f~ne(3)"}, "sensor/x", true},
      {{"sensor/f~t#ri(1..5)/x"}, "sensor/t3/x", true},
      {{"sensor/f~t#ri(1..5)/x"}, "sensor/3/x", false},
      {{"unit/r~^t[0-9]+$"}, "unit/t12", true},
      {{"unit/r~^t[0-9]+$"}, "unit/xt12", false},
      {{"unit/r~t1"}, "unit/xt12", true},
      {{"unit/r~T1"}, "unit/xt12", false},  // case-sensitive
      {{"unit/r~^t1$", "unit/r~^t1$/a"}, "unit/t1/a", true},
      {{"a/*/b"}, "a/c", true},
      {{"a/*/b"}, "a/c/d", true},
      {{"a/*/b"}, "a", false},
      {{"a/#"}, "a/", true},
      {{"a/?/c"}, "a/b/c", true},
      {{"a/+/c"}, "a/b/d", false},
      {{"sensor/5", "sensor/7"}, "sensor/f~gt(6)", true},
      {{"sensor/5", "sensor/7"}, "sensor/f~gt(7)", false},
      {{"sensor/5", "sensor/7"}, "sensor/r~^5$", true},
      {{"sensor/5", "sensor/7"}, "sensor/r~^6", false},
      {{"sensor/5", "sensor/7"}, "sensor/f~zz(7)", false},
      {{"sensor/5", "sensor/7"}, "sensor/r~(", false},
      // A formula chunk in the topic is not also looked up as a literal.
      {{"sensor/f~zz(1)"}, "sensor/f~zz(1)", false},
      {{"sensor/f~zz(1)"}, "sensor/1", false},
      {{"unit/r~("}, "unit/(", false},
      {{"f~"}, "f~", false},
      {{"sensor/f~gt(5)/a", "sensor/f~gt(05)/b"}, "sensor/6/b", true},
      {{}, "sensor/a", false},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    auto map = mask_tree(c.patterns);
    EXPECT_EQ(map.matches(c.topic), c.matches) << "topic \"" << c.topic << "\"";
  }
}

TEST(SubMap, UnusablePatternsCountAsSubscribed) {
  // The first two patterns can never match, the regex because its group is not closed. They still
  // count, and they must not disturb the usable pattern beside them.
  auto map = mask_tree({"sensor/f~zz(1)", "unit/r~(", "unit/a"});
  EXPECT_EQ(map.subscription_count(), 3u);
  EXPECT_TRUE(map.matches("unit/a"));
}

TEST(SubMap, GetSubscribersTestsFormulaAndRegexChildren) {
  SubMap<std::string> map;
  map.set_formula_prefix("f~");
  map.set_regex_prefix("r~");
  for (const char* who : {"A", "B", "C"}) map.register_client(who);
  map.subscribe("s/f~ge(10)", "A");
  map.subscribe("s/r~^1", "B");
  map.subscribe("s/?", "C");
  // 12 passes both ge(10) and the regex for a leading 1, 20 passes only the formula, and 1 only
  // the regex. C is found each time through the default match-any chunk "?".
  EXPECT_EQ(map.get_subscribers("s/12"), (Names{"A", "B", "C"}));
  EXPECT_EQ(map.get_subscribers("s/20"), (Names{"A", "C"}));
  EXPECT_EQ(map.get_subscribers("s/1"), (Names{"B", "C"}));
  EXPECT_EQ(map.get_subscribers("s/x/y"), Names{});
}

TEST(SubMap, CopyAnswersLikeTheOriginal) {
  auto original = mask_tree({"unit/r~^t[0-9]+$", "sensor/f~ge(10)/+"});
  auto copy = original;
  // Overwriting the source before the copy is queried would reveal a copy that still points into
  // the source's tree.
  original = mask_tree({});
  EXPECT_TRUE(copy.matches("unit/t1"));
  EXPECT_TRUE(copy.matches("sensor/11/x"));
  EXPECT_FALSE(copy.matches("sensor/9/x"));
  EXPECT_FALSE(original.matches("unit/t1"));
}

// Runs `body` on a thread with a small stack, so that a walk or a teardown that recurses once per
// chunk overflows it instead of passing on the large main stack.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  // A failed ASSERT returns from the enclosing function, which therefore has to return void.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create expects;
  // the body travels through the void pointer instead.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)),
            0);
  // The thread holds only a pointer to `body`, and the body may capture the caller's locals by
  // reference, so the join has to come before this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// "c/c/.../c" of exactly 65000 bytes: 32 500 chunks, the longest mask path there is.
std::string deepest(std::string_view chunk_pair) {
  std::string s;
  while (s.size() + chunk_pair.size() < 65000) s += chunk_pair;
  // For "a/" the loop stops at 64998 bytes, which is 32499 pairs. The padding adds "xx" as the
  // last chunk, so the path has 32500 chunks and does not end in a slash.
  s.resize(65000, 'x');
  return s;
}

TEST(SubMap, HandlesMaximalDepthWithoutRecursion) {
  const std::string literal = deepest("a/");
  // A chain that takes formula, regex and match-any chunks in turn, for a topic of ones.
  std::string mixed;
  while (mixed.size() < 60000) mixed += "1/f~ge(0)/r~^1$/+/";
  // The repeated part ends in a slash; this fills the chunk after it.
  mixed += "1";
  std::string ones;
  // A path with n slashes has n + 1 chunks, hence i <= n. Here 3334 repetitions of four chunks and
  // the closing "1" give 13337 ones.
  for (size_t i = 0, n = std::count(mixed.begin(), mixed.end(), '/'); i <= n; ++i) {
    ones += i ? "/1" : "1";
  }

  run_on_small_stack([&] {
    auto tree = mask_tree({literal, mixed});
    EXPECT_TRUE(tree.matches(literal));
    // One chunk beyond the stored depth must fail, which shows that the walk went all the way down
    // and did not stop early.
    EXPECT_FALSE(tree.matches(literal + "/a"));
    EXPECT_TRUE(tree.matches(ones));
    EXPECT_FALSE(tree.matches(ones + "/1"));
    auto copy = tree;
    EXPECT_TRUE(copy.matches(literal));

    auto map = collector_map();
    map.register_client("A");
    map.register_client("B");
    map.subscribe(literal, "A");
    // Cutting at an odd length ends the prefix on an "a", so the wildcard branches off after 20000
    // whole chunks and takes the rest of the literal path.
    map.subscribe(literal.substr(0, 39999) + "/#", "B");
    EXPECT_EQ(map.get_subscribers(literal), (Names{"A", "B"}));
    // Both trees are torn down here, still on the small stack.
  });
}

}  // namespace
}  // namespace orn
