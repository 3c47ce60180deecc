// The controller's decoders of its largest inputs, side by side with the Value reader
// (Value::read_msgpack) over the same bytes, with the allocations of one decode:
// - the parameters of var.set_bulk for 1 000 symbols (names of 20 to 30 bytes, numbers and
//   booleans as values), in map form;
// - a 1 MiB reply of the bridge's `read`: an array of 1 048 576 integers 0 to 255.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "orn-common/value.h"
#include "svc/kessop/src/params.h"
#include "svc/kessop/src/replies.h"

namespace {

using Buffer = orn::msgpack::Buffer;
namespace mp = orn::msgpack;
using bench::g_allocations;

const Buffer& set_bulk_params() {
  static const Buffer b = [] {
    Buffer out;
    mp::write_map_header(out, 4);
    mp::write_str(out, "i");
    mp::write_array_header(out, 1000);
    for (int k = 0; k < 1000; ++k)
      mp::write_str(out, fmt::format("MAIN.line{}.valve_{:04}", k % 7, k));
    mp::write_str(out, "values");
    mp::write_array_header(out, 1000);
    for (int k = 0; k < 1000; ++k) {
      switch (k % 3) {
        case 0:
          mp::write_f64(out, k * 0.25);
          break;
        case 1:
          mp::write_uint(out, static_cast<uint64_t>(k) * 1000);
          break;
        default:
          mp::write_bool(out, k % 2 == 0);
          break;
      }
    }
    mp::write_str(out, "timeout");
    mp::write_f64(out, 2.5);
    mp::write_str(out, "verify");
    mp::write_bool(out, true);
    return out;
  }();
  return b;
}

const Buffer& bytes_reply() {
  static const Buffer b = [] {
    Buffer out;
    mp::write_array_header(out, 1 << 20);
    for (size_t k = 0; k < (1 << 20); ++k) mp::write_uint(out, (k * 7) & 0xff);
    return out;
  }();
  return b;
}

// Runs `decode` over `b` and reports the allocations of one run.
template <class Decode>
void measure(benchmark::State& state, const Buffer& b, Decode&& decode) {
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
    auto r = decode(b);
    allocs += g_allocations.load(std::memory_order_relaxed) - a0;
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

orn::msgpack::DecodeResult<orn::Value> value_reader(const Buffer& b) {
  auto d = kessop::payload_decoder(b);
  return orn::Value::read_msgpack(d);
}

void BM_SetBulk1000_Decoder(benchmark::State& state) {
  measure(state, set_bulk_params(),
          [](const Buffer& b) { return kessop::unpack_params_symbol_set_bulk(b); });
}
void BM_SetBulk1000_ValueReader(benchmark::State& state) {
  measure(state, set_bulk_params(), value_reader);
}
void BM_BytesReply1MiB_Decoder(benchmark::State& state) {
  measure(state, bytes_reply(), [](const Buffer& b) { return kessop::unpack_bytes_reply(b); });
}
void BM_BytesReply1MiB_ValueReader(benchmark::State& state) {
  measure(state, bytes_reply(), value_reader);
}

BENCHMARK(BM_SetBulk1000_Decoder);
BENCHMARK(BM_SetBulk1000_ValueReader);
BENCHMARK(BM_BytesReply1MiB_Decoder);
BENCHMARK(BM_BytesReply1MiB_ValueReader);

}  // namespace

BENCHMARK_MAIN();
