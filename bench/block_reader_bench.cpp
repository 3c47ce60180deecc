// Walking a block against the raw limits of the same bytes: a plain memory scan and zlib's
// CRC-32 over the whole buffer (the reader does one CRC per frame plus the framing).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "kst-mailbox/block.h"

namespace {

constexpr std::size_t BLOCK_SIZE = 10 * 1000 * 1000;
constexpr std::size_t RECORD_SIZE = 100;

const std::vector<std::uint8_t>& block() {
  static const std::vector<std::uint8_t> b = [] {
    std::vector<std::uint8_t> out;
    out.reserve(BLOCK_SIZE + RECORD_SIZE + kst_mailbox::FRAME_HEADER_SIZE);
    std::vector<std::uint8_t> payload(RECORD_SIZE);
    for (std::uint32_t i = 0; out.size() < BLOCK_SIZE; ++i) {
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = std::uint8_t(i * 31 + j);
      (void)kst_mailbox::append_frame(out, kst_mailbox::FRAME_KIND_STATE, payload);
    }
    return out;
  }();
  return b;
}

void BM_BlockReader(benchmark::State& state) {
  const auto& b = block();
  for (auto _ : state) {
    kst_mailbox::BlockReader reader(b);
    std::size_t frames = 0, bytes = 0;
    for (;;) {
      auto f = reader.next();
      if (!f || !*f) break;
      ++frames;
      bytes += (*f)->payload.size();
    }
    benchmark::DoNotOptimize(frames);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(BM_BlockReader);

void BM_MemorySum(benchmark::State& state) {
  const auto& b = block();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint8_t x : b) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(BM_MemorySum);

void BM_Crc32Whole(benchmark::State& state) {
  const auto& b = block();
  for (auto _ : state) {
    uLong crc = crc32(0L, b.data(), static_cast<uInt>(b.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size()));
}
BENCHMARK(BM_Crc32Whole);

}  // namespace

BENCHMARK_MAIN();
