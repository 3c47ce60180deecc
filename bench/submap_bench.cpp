// Looking up the subscribers of a state topic in a tree of 10 000 subscriptions that mixes
// literal, wildcard, match-any and formula chunks, against the raw limit for an exact match: one
// hash lookup of the whole topic.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "orn-common/submap.h"

namespace {

constexpr int kSubscriptions = 10000;
constexpr int kSubscribers = 64;

struct Fixture {
  orn::SubMap<int> map;
  // The baseline: every pattern taken as a literal topic.
  std::unordered_map<std::string, std::vector<int>, orn::submap_detail::StringHash, std::equal_to<>>
      exact;
  std::vector<std::string> topics;

  Fixture() {
    map.set_wildcard({"#"});
    map.set_match_any({"+"});
    map.set_formula_prefix("f~");
    for (int s = 0; s < kSubscribers; ++s) map.register_client(s);
    for (int i = 0; i < kSubscriptions; ++i) {
      int plant = i % 10, line = (i / 10) % 20, point = i / 200;
      std::string base = "plant" + std::to_string(plant) + "/line" + std::to_string(line);
      std::string pattern;
      switch ((plant + line + point) % 10) {
        case 7:  // a wildcard below a line
          pattern = "sensor/" + base + "/#";
          break;
        case 8:  // a formula on the point number
          pattern = "sensor/" + base + "/f~ge(" + std::to_string(point * 10) + ")";
          break;
        case 9:  // any line of a plant
          pattern = "unit/plant" + std::to_string(plant) + "/+/state" + std::to_string(point);
          break;
        default:
          pattern = "sensor/" + base + "/" + std::to_string(point);
      }
      int who = i % kSubscribers;
      map.subscribe(pattern, who);
      exact[pattern].push_back(who);
    }
    // Topics that hit literal patterns (and the wildcard and formula ones at the same level),
    // and topics that only a match-any pattern catches.
    for (int i = 0; i < 1024; ++i) {
      int plant = i % 10, line = (i / 10) % 20, point = (i * 7) % 50;
      std::string base = "plant" + std::to_string(plant) + "/line" + std::to_string(line);
      topics.push_back(i % 4 == 3 ? "unit/" + base + "/state" + std::to_string(point)
                                  : "sensor/" + base + "/" + std::to_string(point));
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_SubMapGetSubscribers(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<int> out;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    f.map.get_subscribers(f.topics[i++ & 1023], out);
    found += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["subscribers/op"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SubMapGetSubscribers);

void BM_SubMapGetSubscribersNewVector(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    auto out = f.map.get_subscribers(f.topics[i++ & 1023]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SubMapGetSubscribersNewVector);

void BM_SubMapMatches(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.map.matches(f.topics[i++ & 1023]));
  }
}
BENCHMARK(BM_SubMapMatches);

// The raw limit: one hash of the whole topic and a copy of the stored subscribers, which finds
// exact matches only.
void BM_BaselineExactHashLookup(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<int> out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    if (auto it = f.exact.find(f.topics[i++ & 1023]); it != f.exact.end()) {
      out.assign(it->second.begin(), it->second.end());
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BaselineExactHashLookup);

}  // namespace

BENCHMARK_MAIN();
