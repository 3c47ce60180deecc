// Walking a block against the raw limits of the same bytes: a plain memory scan and zlib's
// CRC-32 over the whole buffer (the reader does one CRC per frame plus the framing), and the
// frame CRC alone on payloads of several sizes. Loading a
// block file whole (read_to_end, as load_block does) against one plain read of the file into
// memory that is not zero-filled first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/mailbox.h"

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

// A frame's CRC over the block in payloads of the given size: beside zlib's over the whole block
// above, the cost of the per-frame checksum the reader and the writer pay.
void BM_FrameCrc(benchmark::State& state) {
  const auto& b = block();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at + size <= b.size(); at += size) {
      crc ^= kst_mailbox::frame_crc(1, std::span(b).subspan(at, size));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(b.size() / size * size));
}
BENCHMARK(BM_FrameCrc)->Arg(100)->Arg(300)->Arg(1000)->Arg(65535);

// The block written to a file once (removed at exit); reads come from the page cache.
const std::string& block_file() {
  static const std::string* path = [] {
    const char* dir = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(dir ? dir : "/tmp") + "/orn_bench_block_XXXXXX");
    const int fd = ::mkstemp(p->data());
    if (fd < 0) std::abort();
    const auto& b = block();
    if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
    ::close(fd);
    return p;
  }();
  static const bool removed_at_exit = std::atexit([] { ::unlink(path->c_str()); }) == 0;
  (void)removed_at_exit;
  return *path;
}

void BM_ReadToEnd(benchmark::State& state) {
  const std::string& path = block_file();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    kst_mailbox::Bytes data;
    if (kst_mailbox::read_to_end(fd, data, kst_mailbox::MAX_LOAD_BLOCK_SIZE) != 0) {
      state.SkipWithError("read failed");
    }
    ::close(fd);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block().size()));
}
BENCHMARK(BM_ReadToEnd);

// The limit: one read of the whole file into memory allocated without being filled.
void BM_ReadRaw(benchmark::State& state) {
  const std::string& path = block_file();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    auto data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, data.get() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != size) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data.get());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block().size()));
}
BENCHMARK(BM_ReadRaw);

}  // namespace

BENCHMARK_MAIN();
