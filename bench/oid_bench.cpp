// OID::parse against the raw limit: copying the same text into a std::string (one allocation and
// a copy, what any owning OID must at least pay).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "orn-common/oid.h"

namespace {

const std::string_view TEXTS[] = {
    "sensor:plant1/line2/temp",                              // 0: typical
    "unit:pump1",                                            // 1: short
    "lvar:site/area_3/cell-07/robot(2)/axis[4]/torque.max",  // 2: longer, with punctuation
    "sensor:température/zone1/датчик_2",                     // 3: non-ASCII
};

void BM_OidParse(benchmark::State& state) {
  std::string_view text = TEXTS[state.range(0)];
  for (auto _ : state) {
    auto oid = orn::OID::parse(text);
    benchmark::DoNotOptimize(oid);
  }
  state.SetLabel(std::string(text));
}

void BM_OidParsePathForm(benchmark::State& state) {
  std::string_view text = "sensor/plant1/line2/temp";
  for (auto _ : state) {
    auto oid = orn::OID::parse(text, '/');
    benchmark::DoNotOptimize(oid);
  }
  state.SetLabel(std::string(text));
}

void BM_CopyToString(benchmark::State& state) {
  std::string_view text = TEXTS[state.range(0)];
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
  state.SetLabel(std::string(text));
}

}  // namespace

BENCHMARK(BM_OidParse)->DenseRange(0, 3);
BENCHMARK(BM_OidParsePathForm);
BENCHMARK(BM_CopyToString)->DenseRange(0, 3);

BENCHMARK_MAIN();
