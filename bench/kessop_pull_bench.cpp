// What the controller spends per pulled item outside the bridge: encoding a raw state into its
// own payload, and the pull cache's look-up and store for a pass of 10,000 items (each found by its
// number). Baselines: the value alone written into a fresh buffer (the least a payload of its own
// costs), and plain hash look-ups of the same OIDs.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "svc/kessop/src/events.h"
#include "svc/kessop/src/pull_cache.h"

namespace {

using kessop::RawStateEventOwned;

// One item's state in a pass.
struct PulledState {
  orn::OID oid;
  RawStateEventOwned state;
  std::optional<double> value_delta;
};

void BM_SerializeRawState(benchmark::State& state) {
  const RawStateEventOwned s{.status = 1, .value = orn::Value::f64(21.5)};
  for (auto _ : state) {
    auto payload = kessop::serialize(s);
    benchmark::DoNotOptimize(payload);
  }
}

void BM_WriteValueAlone(benchmark::State& state) {
  const orn::Value v = orn::Value::f64(21.5);
  for (auto _ : state) {
    orn::msgpack::Buffer payload;
    v.write_msgpack(payload);
    benchmark::DoNotOptimize(payload);
  }
}

std::vector<PulledState> pass_states(size_t n) {
  std::vector<PulledState> states;
  states.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    states.push_back({*orn::OID::parse("sensor:plant/line" + std::to_string(i) + "/temp"),
                      {.status = 1, .value = orn::Value::f64(20.0 + static_cast<double>(i))},
                      0.5});
  }
  return states;
}

// The cache's part of a pass of n items: each item looked up by its number, and the kept ones
// stored.
size_t cache_pass(kessop::PullCache& cache, const std::vector<PulledState>& pass) {
  const auto now = cache.now();
  size_t kept = 0;
  for (size_t i = 0; i < pass.size(); ++i) {
    const auto& s = pass[i].state;
    if (cache.repeats(i, s.status, &*s.value, now)) continue;
    cache.store(i, s.status, &*s.value, pass[i].value_delta, now);
    ++kept;
  }
  return kept;
}

// A pass in which every state repeats its entry: all dropped.
void BM_PullCacheRepeats(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kessop::PullCache cache(orn::Duration::from_secs(3600));
  const std::vector<PulledState> pass = pass_states(n);
  cache_pass(cache, pass);
  for (auto _ : state) benchmark::DoNotOptimize(cache_pass(cache, pass));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A pass in which every state changed: none dropped, all stored.
void BM_PullCacheChanges(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kessop::PullCache cache(orn::Duration::from_secs(3600));
  std::vector<PulledState> passes[2] = {pass_states(n), pass_states(n)};
  for (auto& s : passes[1]) s.state.value = orn::Value::f64(-1.0);
  cache_pass(cache, passes[0]);
  size_t turn = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache_pass(cache, passes[turn]));
    turn ^= 1;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashLookupsAlone(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<PulledState> pass = pass_states(n);
  std::unordered_map<orn::OID, double> table;
  for (const auto& s : pass) table.emplace(s.oid, 1.0);
  for (auto _ : state) {
    double sum = 0;
    for (const auto& s : pass) sum += table.find(s.oid)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_SerializeRawState);
BENCHMARK(BM_WriteValueAlone);
BENCHMARK(BM_PullCacheRepeats)->Arg(10000);
BENCHMARK(BM_PullCacheChanges)->Arg(10000);
BENCHMARK(BM_HashLookupsAlone)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
