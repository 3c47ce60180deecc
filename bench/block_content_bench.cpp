// A block on its way between nodes: load_block, the BlockContent reply written and read back,
// and the records walked, against the limit of reading the same file and walking its frames.
// The parts are measured alone too. One 4 MiB block file of 100-byte records whose bytes cover
// 0 to 255 (half of them take two bytes in the reply's array form).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/runtime/runtime.h"
#include "vantle/replicator/block_content.h"

namespace {

constexpr std::size_t BLOCK_SIZE = 4 << 20;
constexpr std::size_t RECORD_SIZE = 100;

struct Fixture {
  orn::rt::Runtime rt{1};
  std::string path;
  std::vector<uint8_t> bytes;

  Fixture() {
    char dir[] = "/tmp/orn-bench-XXXXXX";
    path = std::string(::mkdtemp(dir)) + "/mbb_1700000000";
    std::vector<uint8_t> payload(RECORD_SIZE);
    for (uint32_t i = 0; bytes.size() < BLOCK_SIZE; ++i) {
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = uint8_t(i * 31 + j * 7);
      (void)kst_mailbox::append_frame(bytes, kst_mailbox::FRAME_KIND_STATE, payload);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~Fixture() {
    std::remove(path.c_str());
    std::remove(path.substr(0, path.rfind('/')).c_str());
  }
  kst_mailbox::BlockContent load() {
    kst_mailbox::Block b{"mbb_1700000000", path, true};
    auto c = rt.block_on(kst_mailbox::load_block(std::move(b)));
    if (!c) std::abort();
    return std::move(*c);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::size_t walk(const std::vector<uint8_t>& data) {
  kst_mailbox::BlockReader reader(data);
  std::size_t frames = 0;
  for (;;) {
    auto f = reader.next();
    if (!f || !*f) break;
    ++frames;
    benchmark::DoNotOptimize((*f)->payload.data());
  }
  return frames;
}

void processed(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fixture().bytes.size()));
}

// The limit: the file read and its frames walked.
void BM_LoadAndWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(walk(fixture().load().data));
  processed(state);
}
BENCHMARK(BM_LoadAndWalk)->Unit(benchmark::kMillisecond);

// What a block costs from the serving node's file to the fetching node's records.
void BM_LoadEncodeDecodeWalk(benchmark::State& state) {
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    auto content = fixture().load();
    reply.clear();
    vantle::write_block_content(reply, content.block_id, content.data, content.last);
    auto back = vantle::read_block_content(reply);
    if (!back || !*back) std::abort();
    benchmark::DoNotOptimize(walk((*back)->data));
  }
  processed(state);
}
BENCHMARK(BM_LoadEncodeDecodeWalk)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const auto& data = fixture().bytes;
  std::vector<uint8_t> reply;
  for (auto _ : state) {
    reply.clear();
    vantle::write_block_content(reply, "mbb_1700000000", data, true);
    benchmark::DoNotOptimize(reply.data());
  }
  processed(state);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  std::vector<uint8_t> reply;
  vantle::write_block_content(reply, "mbb_1700000000", fixture().bytes, true);
  for (auto _ : state) {
    auto back = vantle::read_block_content(reply);
    benchmark::DoNotOptimize(back);
  }
  processed(state);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
