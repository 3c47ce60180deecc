// The collector's state event intake, side by side in one program:
// - forward_count: the broker double forwarding N state events from one publisher to one
//   subscriber that only counts the frames it reads (the limit of any intake);
// - forward_rpc_count: the same subscriber behind the RPC layer, counting the frames it is handed
//   in batches (as the collector's are);
// - intake/<workers>: the collector's intake behind the RPC layer, every state a record in one
//   mailbox, timed until the mailbox is closed and its block file written, on one worker (the
//   default) and on four;
// - intake_windowed: the same with the publisher never more than 256 states ahead of what the
//   intake has handled;
// - intake_direct: the intake alone, frames handed to it in batches without a bus, into one
//   mailbox (its allocations per state are the intake path's own).
// Publisher, broker and subscriber each run on a runtime of their own; the subscriber's has one
// worker, the service's default. Each case reports states/s and allocations per state (every
// allocation of the process while the case runs, divided by N); the intake cases also report the
// states lost ("the writer is busy": an intake that filled up).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "kst-mailbox/block.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "testing/broker.h"
#include "vantle/collector/collector.h"

using bench::g_allocations;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kStates = 100'000;
constexpr size_t kItems = 200;

// A local state event of item i: a float value, as a sensor reports it.
Bytes state_event(size_t i) {
  const double value = 20.5 + static_cast<double>(i % 100);
  const double t = 1700000000.0 + static_cast<double>(i) / 1000;
  // clang-format off
  return orn::rectest::mp().map(4).s("status").i(1).s("value").f(value).s("ieid").arr(2).u(1700000000).u(i).s("t").f(t).b;
  // clang-format on
}

struct Events {
  std::vector<std::string> topics;
  std::vector<Bytes> payloads;
  Events() {
    for (size_t i = 0; i < kStates; ++i) {
      topics.push_back("ST/LOC/sensor/plant1/line" + std::to_string(i % kItems % 10) + "/temp" +
                       std::to_string(i % kItems));
      payloads.push_back(state_event(i));
    }
  }
};

const Events& events() {
  static const Events e;
  return e;
}

std::string temp_dir() {
  char tmpl[] = "/tmp/collector-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Counts frames, optionally handing each to the intake first.
class Counting : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr f) override {
    co_await take_frames(std::span(&f, 1));
  }
  FrameIntake frame_intake() const override { return FrameIntake::Batched; }
  asio::awaitable<void> take_frames(std::span<const corvel::FramePtr> frames) override {
    if (const vantle::IntakeTables* t = tables.load()) {
      co_await vantle::take_state_events(frames, *t, intake);
    }
    handled.fetch_add(frames.size(), std::memory_order_release);
    co_return;
  }
  std::atomic<const vantle::IntakeTables*> tables{nullptr};
  std::atomic<size_t> handled{0};
  vantle::StateIntake intake;
};

struct Bus {
  std::string dir = temp_dir();
  orn::rt::Runtime broker_rt{2};
  orn::rt::Runtime pub_rt{1};
  orn::rt::Runtime sub_rt;
  std::shared_ptr<corvel::Broker> broker;
  std::unique_ptr<corvel::IpcClient> publisher;

  explicit Bus(size_t sub_workers = 1) : sub_rt(sub_workers) {
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(broker_rt.executor(), config);
    publisher = connect(pub_rt, "bench.publisher");
  }
  ~Bus() {
    publisher.reset();
    broker->stop();
    fs::remove_all(dir);
  }
  std::unique_ptr<corvel::IpcClient> connect(orn::rt::Runtime& rt, const std::string& name) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto client = rt.block_on(corvel::IpcClient::connect(c));
    if (!client) std::abort();
    return std::move(*client);
  }
  void subscribe(corvel::BusClient& c) {
    sub_rt.block_on([&]() -> asio::awaitable<void> {
      auto confirm = co_await c.subscribe("ST/LOC/#", corvel::QoS::Processed);
      if (confirm && *confirm) (void)co_await (**confirm).recv();
    }());
  }
  // Publishes every event, QoS No, as fast as the connection takes them; with a `window`, never
  // more than that many ahead of what the subscriber has handled.
  void publish_all(const std::atomic<size_t>* handled = nullptr, size_t window = 0) {
    pub_rt.block_on([&]() -> asio::awaitable<void> {
      const auto& ev = events();
      for (size_t i = 0; i < kStates; ++i) {
        if (handled != nullptr && i >= window) {
          if (i % window == 0) co_await publisher->ping();  // writes out what is buffered
          while (handled->load(std::memory_order_acquire) + window <= i) {
            co_await orn::rt::sleep(std::chrono::microseconds(20));
          }
        }
        auto r = co_await publisher->publish(ev.topics[i], corvel::BusPayload(ev.payloads[i]),
                                             corvel::QoS::No);
        if (!r) std::abort();
      }
      co_await publisher->ping();  // writes out the rest at once
    }());
  }
};

void report(benchmark::State& st, uint64_t allocations, uint64_t lost = 0) {
  const double n = static_cast<double>(st.iterations() * kStates);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kStates));
  st.counters["allocs/state"] = static_cast<double>(allocations) / n;
  st.counters["lost"] = static_cast<double>(lost) / static_cast<double>(st.iterations());
}

void BM_forward_count(benchmark::State& st) {
  Bus bus;
  auto sub = bus.connect(bus.sub_rt, "bench.subscriber");
  auto rx = sub->take_event_channel();
  bus.subscribe(*sub);
  uint64_t allocs = 0;
  for (auto _ : st) {
    const uint64_t a0 = g_allocations.load();
    auto counting = bus.sub_rt.spawn([](corvel::FrameReceiver& rx) -> asio::awaitable<size_t> {
      size_t n = 0;
      while (n < kStates) {
        if (!co_await rx.recv()) break;
        ++n;
      }
      co_return n;
    }(*rx));
    bus.publish_all();
    if (bus.sub_rt.block_on(counting.join()).value_or(0) != kStates) std::abort();
    allocs += g_allocations.load() - a0;
  }
  report(st, allocs);
  sub.reset();
}
BENCHMARK(BM_forward_count)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The subscriber behind the RPC layer; with `intake`, its frames go into one mailbox.
void run_rpc_case(benchmark::State& st, bool intake, size_t window = 0, size_t workers = 1) {
  Bus bus(workers);
  auto handlers = std::make_shared<Counting>();
  auto sub = bus.connect(bus.sub_rt, "bench.subscriber");
  bus.subscribe(*sub);
  auto rpc = corvel::RpcClient::create(bus.sub_rt.executor(), std::move(sub), handlers);
  orn::SERVICE_ACTIVE = true;
  vantle::ANY_MAILBOX_ENABLED = true;
  vantle::MailboxConfig mb;
  mb.oids = orn::OIDMaskList::from_masks({*orn::OIDMask::parse("sensor:#")});
  const vantle::ByMailbox<bool> remote{{"m", false}};
  uint64_t allocs = 0, lost = 0;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    vantle::CollectorTables tables;
    const std::string dir = bus.dir + "/m" + std::to_string(round++);
    if (intake) {
      auto m = bus.sub_rt.block_on(kst_mailbox::Mailbox::create("m", bench::mailbox_options(dir)));
      if (!m) std::abort();
      vantle::add_mailbox(tables, "m", mb, *m);
    }
    const vantle::IntakeTables t{tables.submap, tables.excludes, remote};
    handlers->tables = intake ? &t : nullptr;
    handlers->intake = vantle::StateIntake();  // it keeps the routes to the last case's mailbox
    handlers->handled = 0;
    st.ResumeTiming();

    const uint64_t a0 = g_allocations.load();
    bus.publish_all(window ? &handlers->handled : nullptr, window);
    while (handlers->handled.load(std::memory_order_acquire) < kStates) ::usleep(100);
    if (intake) bus.sub_rt.block_on(vantle::stop_mailboxes(tables.submap));
    allocs += g_allocations.load() - a0;

    st.PauseTiming();
    handlers->tables = nullptr;
    if (intake) {
      const size_t stored = bench::stored_records(dir);
      lost += kStates - stored;
    }
    st.ResumeTiming();
  }
  report(st, allocs, lost);
  rpc.reset();
}

void BM_forward_rpc_count(benchmark::State& st) { run_rpc_case(st, false); }
BENCHMARK(BM_forward_rpc_count)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The service's runtime with one worker (the default) or four.
void BM_intake(benchmark::State& st) {
  run_rpc_case(st, true, 0, static_cast<size_t>(st.range(0)));
}
BENCHMARK(BM_intake)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The publisher never more than 256 states ahead of the intake.
void BM_intake_windowed(benchmark::State& st) { run_rpc_case(st, true, 256); }
BENCHMARK(BM_intake_windowed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_intake_direct(benchmark::State& st) {
  orn::rt::Runtime rt(1);
  const std::string dir = temp_dir();
  std::vector<corvel::FramePtr> frames;
  const auto& ev = events();
  for (size_t i = 0; i < kStates; ++i) {
    Bytes block{'p', 0};
    block.insert(block.end(), ev.topics[i].begin(), ev.topics[i].end());
    block.push_back(0);
    block.insert(block.end(), ev.payloads[i].begin(), ev.payloads[i].end());
    frames.push_back(
        *corvel::Frame::from_block(corvel::FrameKind::Publish, std::move(block), false));
  }
  orn::SERVICE_ACTIVE = true;
  vantle::ANY_MAILBOX_ENABLED = true;
  vantle::MailboxConfig mb;
  mb.oids = orn::OIDMaskList::from_masks({*orn::OIDMask::parse("sensor:#")});
  const vantle::ByMailbox<bool> remote{{"m", false}};
  uint64_t allocs = 0;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    vantle::CollectorTables tables;
    auto m = rt.block_on(kst_mailbox::Mailbox::create(
        "m", bench::mailbox_options(dir + "/m" + std::to_string(round++))));
    if (!m) std::abort();
    vantle::add_mailbox(tables, "m", mb, *m);
    const vantle::IntakeTables t{tables.submap, tables.excludes, remote};
    st.ResumeTiming();
    const uint64_t a0 = g_allocations.load();
    // In batches as large as a bus connection's frame queue takes.
    vantle::StateIntake intake;
    for (size_t at = 0; at < frames.size(); at += 8192) {
      const size_t n = std::min<size_t>(8192, frames.size() - at);
      rt.block_on(vantle::take_state_events(std::span(frames).subspan(at, n), t, intake));
    }
    allocs += g_allocations.load() - a0;
    rt.block_on(vantle::stop_mailboxes(tables.submap));
  }
  report(st, allocs);
  fs::remove_all(dir);
}
BENCHMARK(BM_intake_direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
