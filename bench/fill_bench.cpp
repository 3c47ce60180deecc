// Filling a mailbox from history, side by side in one program:
// - fill: fill_mailbox of one mailbox from the history double, 100 items of 1 000 states each
//   (100 000 records), through the broker double: one item.list call, one state_log call per
//   item, every state decoded, encoded and pushed (wait, no_flush, force), timed until the
//   mailbox is closed and its block file written;
// - push_direct: the same 100 000 records, already encoded, pushed into a mailbox one after the
//   other with the same flags and closed: the limit of any fill.
// The core and history doubles and the broker run on runtimes of their own; the service's runtime
// has one worker, the default. Each case reports records/s and allocations per record (every
// allocation of the process while the case runs, divided by the records).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "kst-mailbox/block.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/item_state.h"
#include "orn-common/runtime/runtime.h"
#include "testing/broker.h"
#include "testing/fake_services.h"
#include "vantle/collector/collector.h"

using bench::g_allocations;

namespace {

namespace fs = std::filesystem;

constexpr size_t kItems = 100;
constexpr size_t kStatesPerItem = 1000;
constexpr size_t kRecords = kItems * kStatesPerItem;

std::string oid_of(size_t item) { return "sensor:plant1/line" + std::to_string(item); }

// The history's state of an item at step i: a float value, one second apart.
double value_of(size_t i) { return 20.5 + static_cast<double>(i % 100); }
double time_of(size_t i) { return 1700000000.0 + static_cast<double>(i); }

struct Node {
  std::string dir;
  orn::rt::Runtime broker_rt{2};
  orn::rt::Runtime peers_rt{1};
  orn::rt::Runtime svc_rt{1};
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<corvel::RpcClient> core, history, service;

  Node() {
    char tmpl[] = "/tmp/fill-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(broker_rt.executor(), config);
    auto fake_core = std::make_shared<orn::testing::FakeCore>();
    auto fake_history = std::make_shared<orn::testing::FakeHistory>();
    for (size_t item = 0; item < kItems; ++item) {
      orn::FullItemStateConnected s;
      s.oid = *orn::OID::parse(oid_of(item));
      s.connected = true;
      fake_core->set_item(std::move(s));
      for (size_t i = 0; i < kStatesPerItem; ++i) {
        fake_history->add(oid_of(item),
                          orn::testing::FakeHistory::record(
                              oid_of(item), 1, orn::Value::f64(value_of(i)), time_of(i)));
      }
    }
    core = connect(peers_rt, "orn.core", fake_core);
    history = connect(peers_rt, "orn.db.default", fake_history);
    service = connect(svc_rt, "bench.vantle", std::make_shared<orn::testing::FakeCore>());
  }
  ~Node() {
    service.reset();
    history.reset();
    core.reset();
    broker->stop();
    fs::remove_all(dir);
  }
  std::shared_ptr<corvel::RpcClient> connect(orn::rt::Runtime& rt, const std::string& name,
                                             std::shared_ptr<corvel::RpcHandlers> handlers) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto client = rt.block_on(corvel::IpcClient::connect(c));
    if (!client) std::abort();
    return corvel::RpcClient::create(rt.executor(), std::move(*client), std::move(handlers));
  }
  std::shared_ptr<kst_mailbox::Mailbox> mailbox(const std::string& name) {
    auto m = svc_rt.block_on(
        kst_mailbox::Mailbox::create(name, bench::mailbox_options(dir + "/" + name)));
    if (!m) std::abort();
    return *m;
  }
};

Node& node() {
  static Node n;
  return n;
}

void report(benchmark::State& st, uint64_t allocations) {
  const double n = static_cast<double>(st.iterations() * kRecords);
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
  st.counters["allocs/record"] = static_cast<double>(allocations) / n;
}

void BM_fill(benchmark::State& st) {
  Node& n = node();
  vantle::MailboxConfig config;
  config.oids = orn::OIDMaskList::from_masks({*orn::OIDMask::parse("sensor:#")});
  const vantle::ByMailbox<bool> remote{{"m", false}};
  const vantle::ByMailbox<std::optional<uint64_t>> limits{{"m", std::nullopt}};
  uint64_t allocs = 0;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string name = "fill" + std::to_string(round++);
    vantle::CollectorTables tables;
    vantle::add_mailbox(tables, "m", config, n.mailbox(name));
    const vantle::CollectorView view{
        tables.mailboxes, tables.oids, tables.excludes, remote,
        limits,           "default",   *n.service,      std::chrono::seconds(60)};
    st.ResumeTiming();
    const uint64_t a0 = g_allocations.load();
    auto filled = n.svc_rt.block_on(
        vantle::fill_mailbox(view, "m", "orn.db.default", std::nullopt, std::nullopt, {}));
    if (!filled) std::abort();
    n.svc_rt.block_on(vantle::stop_mailboxes(tables.submap));
    allocs += g_allocations.load() - a0;
    st.PauseTiming();
    if (bench::stored_records(n.dir + "/" + name) != kRecords) std::abort();
    st.ResumeTiming();
  }
  report(st, allocs);
}

void BM_push_direct(benchmark::State& st) {
  Node& n = node();
  // The records the fill writes.
  std::vector<std::shared_ptr<const kst_mailbox::Bytes>> records;
  for (size_t item = 0; item < kItems; ++item) {
    for (size_t i = 0; i < kStatesPerItem; ++i) {
      orn::FullItemState s;
      s.oid = *orn::OID::parse(oid_of(item));
      s.status = 1;
      s.value = orn::Value::f64(value_of(i));
      s.t = time_of(i);
      auto b = std::make_shared<kst_mailbox::Bytes>();
      b->reserve(64);  // also keeps GCC 12 from a false -Warray-bounds on the first insert
      orn::write_msgpack(*b, s);
      records.push_back(std::move(b));
    }
  }
  uint64_t allocs = 0;
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string name = "push" + std::to_string(round++);
    auto mb = n.mailbox(name);
    st.ResumeTiming();
    const uint64_t a0 = g_allocations.load();
    n.svc_rt.block_on([&]() -> asio::awaitable<void> {
      constexpr kst_mailbox::PushFlags kFlags{.wait = true, .no_flush = true, .force = true};
      for (const auto& r : records) {
        if (!co_await mb->push(kst_mailbox::FRAME_KIND_STATE, r, kFlags)) std::abort();
      }
      if (!co_await mb->close()) std::abort();
    }());
    allocs += g_allocations.load() - a0;
    st.PauseTiming();
    mb.reset();
    if (bench::stored_records(n.dir + "/" + name) != kRecords) std::abort();
    st.ResumeTiming();
  }
  report(st, allocs);
}

}  // namespace

// Interleaved, so that the load of the machine falls on both alike.
BENCHMARK(BM_push_direct)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_fill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
