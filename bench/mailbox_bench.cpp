// Pushing records into a mailbox, side by side with its limits:
//   - MailboxPush: 1 000 000 records of 100 bytes through Mailbox::push (auto_flush off), each push
//     waiting for the writer's answer, from 1 and from 16 concurrent tasks;
//   - PlainWrite / FrameAndWrite: the same framed bytes written with plain buffered write() calls
//     to a file in the same directory (the I/O limit), without and with the framing (CRC) work;
//   - CommandRoundTrip: the mailbox's command channel and reply alone, answered at once by a bare
//     consumer (the messaging floor), and RuntimeChannelOneShot, the same round trip over the
//     runtime kit's general Channel and OneShot, for comparison.
// The asynchronous ones run on 1 worker thread and on 4. Every benchmark reports the heap
// allocations per record (operator new is counted); what remains on the mailbox's path comes from
// Asio, which recycles its coroutine frames and operations per thread in a small cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/command_queue.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"

namespace {
std::atomic<std::uint64_t> g_allocs{0};

void* counted_alloc(std::size_t n, std::size_t align) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n == 0 ? 1 : n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using kst_mailbox::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RECORDS = 1'000'000;
constexpr std::size_t RECORD_SIZE = 100;
constexpr std::size_t WARM_UP = 20'000;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kst-mailbox-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Services always have their reactor in use (the bus socket, timers), which makes every pass of a
// worker's loop poll it; a timer that never fires puts the floor benchmarks on the same footing.
struct ReactorInUse {
  explicit ReactorInUse(orn::rt::Runtime& rt) : timer(rt.executor(), std::chrono::hours(24)) {
    timer.async_wait([](std::error_code) {});
  }
  ~ReactorInUse() { timer.cancel(); }
  asio::steady_timer timer;
};

std::shared_ptr<const Bytes> record_payload(std::size_t seed) {
  Bytes b(RECORD_SIZE);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return std::make_shared<const Bytes>(std::move(b));
}

void report(benchmark::State& state, std::uint64_t allocs, std::uint64_t failures) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * RECORDS));
  state.counters["allocs/record"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * RECORDS);
  if (failures != 0) state.SkipWithError("pushes failed");
}

// Runs `tasks` producers that share RECORDS items between them, and returns the elapsed time.
template <class MakeTask>
double run_producers(orn::rt::Runtime& rt, std::size_t tasks, std::size_t total, MakeTask make,
                     std::uint64_t& failures) {
  std::vector<orn::rt::TaskHandle<std::size_t>> handles;
  const auto t0 = Clock::now();
  for (std::size_t t = 0; t < tasks; ++t) handles.push_back(rt.spawn(make(t, total / tasks)));
  for (auto& h : handles) failures += rt.block_on(h.join()).value();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// 1 and 16 pushing tasks, on 1 worker thread (no hand-over between threads) and on 4.
void task_and_worker_counts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tasks", "workers"});
  for (int workers : {1, 4}) {
    for (int tasks : {1, 16}) b->Args({tasks, workers});
  }
  b->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
}

// Warms up (reply pool, Asio's caches), then times RECORDS items and counts their allocations.
template <class MakeTask>
void time_producers(benchmark::State& state, orn::rt::Runtime& rt, std::size_t tasks, MakeTask make,
                    std::uint64_t& allocs, std::uint64_t& failures) {
  run_producers(rt, tasks, WARM_UP, make, failures);
  const auto before = g_allocs.load();
  state.SetIterationTime(run_producers(rt, tasks, RECORDS, make, failures));
  allocs += g_allocs.load() - before;
}

asio::awaitable<std::size_t> push_records(std::shared_ptr<kst_mailbox::Mailbox> mb,
                                          std::shared_ptr<const Bytes> payload, std::size_t n) {
  std::size_t failed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await mb->push(kst_mailbox::FRAME_KIND_STATE, payload, {});
    if (!r) ++failed;
  }
  co_return failed;
}

void BM_MailboxPush(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  BenchDir dir;
  orn::rt::Runtime rt(static_cast<std::size_t>(state.range(1)));
  std::uint64_t allocs = 0, failures = 0;
  int round = 0;
  for (auto _ : state) {
    kst_mailbox::MailboxOptions o;
    o.path = dir / ("box" + std::to_string(round++));
    o.block_ttl = std::chrono::hours(1);
    o.keep = std::chrono::hours(24);
    o.cleanup_period = std::chrono::hours(1);
    o.max_block_size = std::uint64_t(1) << 30;
    o.queue_size = 512;
    o.auto_flush = false;
    o.auto_enabled = true;
    auto mb = rt.block_on(kst_mailbox::Mailbox::create("bench", o)).value();
    auto make = [&](std::size_t t, std::size_t n) {
      return push_records(mb, record_payload(t), n);
    };
    time_producers(state, rt, tasks, make, allocs, failures);
    if (!rt.block_on(mb->close())) ++failures;
  }
  report(state, allocs, failures);
}
BENCHMARK(BM_MailboxPush)->Apply(task_and_worker_counts);

// The messaging floor: the same channel and reply, answered at once without file work.
asio::awaitable<void> answer_all(std::shared_ptr<kst_mailbox::CommandQueue> q) {
  for (;;) {
    auto ev = q->try_next(nullptr);
    if (!ev) {
      co_await q->wait_next(nullptr, false);
      continue;
    }
    if (ev->type == kst_mailbox::WriterEvent::Type::Closed) co_return;
    if (ev->type == kst_mailbox::WriterEvent::Type::Command) ev->command.reply.answer({});
  }
}

asio::awaitable<std::size_t> call_records(std::shared_ptr<kst_mailbox::CommandQueue> q,
                                          std::shared_ptr<const Bytes> payload, std::size_t n) {
  std::size_t failed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    kst_mailbox::WriterCommand cmd;
    cmd.payload = payload;
    auto r = co_await q->call(std::move(cmd), false);
    if (!r) ++failed;
  }
  co_return failed;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  orn::rt::Runtime rt(static_cast<std::size_t>(state.range(1)));
  ReactorInUse reactor(rt);
  std::uint64_t allocs = 0, failures = 0;
  for (auto _ : state) {
    auto q = kst_mailbox::CommandQueue::open(512, 0, 1);
    auto consumer = rt.spawn(answer_all(q));
    auto make = [&](std::size_t t, std::size_t n) { return call_records(q, record_payload(t), n); };
    time_producers(state, rt, tasks, make, allocs, failures);
    q->close();
    (void)rt.block_on(consumer.join());
  }
  report(state, allocs, failures);
}
BENCHMARK(BM_CommandRoundTrip)->Apply(task_and_worker_counts);

// The same round trip over the runtime kit's general channel and one-shot reply.
struct GeneralCommand {
  std::shared_ptr<const Bytes> payload;
  orn::rt::OneShot<orn::Result<void>>::Sender reply;
};
using GeneralChannel = orn::rt::Channel<GeneralCommand>;

asio::awaitable<void> answer_general(GeneralChannel::Receiver rx) {
  while (auto cmd = co_await rx.recv()) cmd->reply.send({});
}

asio::awaitable<std::size_t> call_general(GeneralChannel::Sender tx,
                                          std::shared_ptr<const Bytes> payload, std::size_t n) {
  std::size_t failed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto [reply, answer] = orn::rt::OneShot<orn::Result<void>>::open();
    GeneralCommand cmd;
    cmd.payload = payload;
    cmd.reply = std::move(reply);
    if (co_await tx.send(std::move(cmd)) != orn::rt::SendResult::Sent) ++failed;
    auto r = co_await answer.recv();
    if (!r || !*r) ++failed;
  }
  co_return failed;
}

void BM_RuntimeChannelOneShot(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  orn::rt::Runtime rt(static_cast<std::size_t>(state.range(1)));
  ReactorInUse reactor(rt);
  std::uint64_t allocs = 0, failures = 0;
  for (auto _ : state) {
    auto [tx, rx] = GeneralChannel::open(512);
    auto consumer = rt.spawn(answer_general(std::move(rx)));
    auto make = [&](std::size_t t, std::size_t n) {
      return call_general(tx, record_payload(t), n);
    };
    time_producers(state, rt, tasks, make, allocs, failures);
    tx.close();
    (void)rt.block_on(consumer.join());
  }
  report(state, allocs, failures);
}
BENCHMARK(BM_RuntimeChannelOneShot)->Apply(task_and_worker_counts);

// The I/O limit: the framed records through an 8 KiB buffer into a file with plain write() calls.
template <bool kFrameEachRecord>
void plain_write(benchmark::State& state) {
  BenchDir dir;
  const auto payload = record_payload(0);
  Bytes frame;
  (void)kst_mailbox::append_frame(frame, kst_mailbox::FRAME_KIND_STATE, *payload);
  std::vector<std::uint8_t> buffer(8192);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const int fd = ::open((dir / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) state.SkipWithError("open failed");
    const auto before = g_allocs.load();
    std::size_t used = 0;
    for (std::size_t i = 0; i < RECORDS; ++i) {
      if (used + frame.size() > buffer.size()) {
        if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) {
          state.SkipWithError("write failed");
        }
        used = 0;
      }
      if constexpr (kFrameEachRecord) {
        const auto header = kst_mailbox::frame_header(kst_mailbox::FRAME_KIND_STATE, *payload);
        std::memcpy(buffer.data() + used, header->data(), header->size());
        std::memcpy(buffer.data() + used + header->size(), payload->data(), payload->size());
      } else {
        std::memcpy(buffer.data() + used, frame.data(), frame.size());
      }
      used += frame.size();
    }
    if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) {
      state.SkipWithError("write failed");
    }
    allocs += g_allocs.load() - before;
    ::close(fd);
  }
  report(state, allocs, 0);
}

void BM_PlainWrite(benchmark::State& state) { plain_write<false>(state); }
void BM_FrameAndWrite(benchmark::State& state) { plain_write<true>(state); }
BENCHMARK(BM_PlainWrite)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameAndWrite)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
