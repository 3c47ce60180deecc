// The controller's value paths against their limits, side by side:
//   decode_value of a 64 KiB ARRAY OF REAL (16384 elements, what one pull reads of a large
//   symbol) against a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "svc/kessop/src/ads_value.h"

namespace {

constexpr size_t REAL_ARRAY_BYTES = 64 * 1024;

std::vector<uint8_t> real_array() {
  std::vector<uint8_t> data(REAL_ARRAY_BYTES);
  for (size_t i = 0; i < REAL_ARRAY_BYTES / 4; ++i) {
    const float x = static_cast<float>(i) * 0.25f;
    std::memcpy(data.data() + 4 * i, &x, 4);
  }
  return data;
}

void BM_DecodeRealArray(benchmark::State& state) {
  const auto data = real_array();
  const kessop::SymbolInfo info{REAL_ARRAY_BYTES / 4, std::nullopt, kessop::ADST_REAL32,
                                REAL_ARRAY_BYTES};
  for (auto _ : state) {
    auto v = kessop::decode_value(data, info);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * REAL_ARRAY_BYTES));
}

void BM_MemcpyRealArray(benchmark::State& state) {
  const auto data = real_array();
  std::vector<uint8_t> copy(data.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * REAL_ARRAY_BYTES));
}

}  // namespace

BENCHMARK(BM_DecodeRealArray);
BENCHMARK(BM_MemcpyRealArray);

BENCHMARK_MAIN();
