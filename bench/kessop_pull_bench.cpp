// What the controller spends per pulled item outside the bridge: encoding a raw state into its
// own payload, and the pull cache's look-up and store for a pass of 10,000 items. Baselines: the
// value alone written into a fresh buffer (the least a payload of its own costs), and plain hash
// look-ups of the same OIDs.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "svc/kessop/src/events.h"
#include "svc/kessop/src/pull_cache.h"

namespace {

using kessop::PulledState;
using kessop::RawStateEventOwned;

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

// A pass in which every state repeats its entry: all dropped.
void BM_PullCacheRepeats(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kessop::PullCache cache(orn::Duration::from_secs(3600));
  cache.store(pass_states(n));
  const std::vector<PulledState> pass = pass_states(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<PulledState> states = pass;
    state.ResumeTiming();
    cache.drop_repeats(states);
    benchmark::DoNotOptimize(states);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A pass in which every state changed: none dropped, all stored.
void BM_PullCacheChanges(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kessop::PullCache cache(orn::Duration::from_secs(3600));
  cache.store(pass_states(n));
  std::vector<PulledState> pass = pass_states(n);
  for (auto& s : pass) s.state.value = orn::Value::f64(-1.0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<PulledState> states = pass;
    state.ResumeTiming();
    cache.drop_repeats(states);
    cache.store(std::move(states));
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
