// The controller's value paths against their limits, side by side:
//   decode_value of a 64 KiB ARRAY OF REAL (16384 elements, what one pull reads of a large
//   symbol) against a plain memcpy of the same bytes;
//   apply_transforms of a three-step chain (multiply 10, divide 4, round 2), what a pull runs per
//   item, against the same arithmetic written out in a loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "svc/kessop/src/ads_value.h"
#include "svc/kessop/src/transform.h"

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

void BM_ApplyTransforms(benchmark::State& state) {
  using kessop::TransformFunc;
  const std::vector<kessop::Task> chain = {{TransformFunc::Multiply, {10.0}},
                                           {TransformFunc::Divide, {4.0}},
                                           {TransformFunc::Round, {2.0}}};
  const orn::OID oid = *orn::OID::parse("sensor:plant1/line2/temp");
  double x = 1.2345;
  for (auto _ : state) {
    auto r = kessop::apply_transforms(chain, oid, x);
    benchmark::DoNotOptimize(r);
    x += 0.001;
  }
}

void BM_PlainArithmetic(benchmark::State& state) {
  // The parameters come from memory as the chain's do, so nothing folds into constants.
  const std::vector<double> params = {10.0, 4.0, 100.0};
  benchmark::DoNotOptimize(params.data());
  double x = 1.2345;
  for (auto _ : state) {
    double v = x * params[0] / params[1];
    const double whole = std::trunc(v);
    v = whole + std::round((v - whole) * params[2]) / params[2];
    benchmark::DoNotOptimize(v);
    x += 0.001;
  }
}

}  // namespace

BENCHMARK(BM_DecodeRealArray);
BENCHMARK(BM_MemcpyRealArray);
BENCHMARK(BM_ApplyTransforms);
BENCHMARK(BM_PlainArithmetic);

BENCHMARK_MAIN();
