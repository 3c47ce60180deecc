// Replay of one block of 100 000 state records into the bus, side by side in one program:
// - transcode: each record's frame decoded and its replicated state written into a reused buffer,
//   no bus (the per-record work of block processing alone);
// - transcode_via_value: the same through the owned records (FullItemState decoded, turned into a
//   RemoteStateEvent and written), the straightforward way;
// - publish_raw: the bare publication of the 100 000 replicated states, encoded beforehand, over
//   the same connection and lock (the bus limit);
// - process_block: the whole walk, frames, decoding, encoding and publication, as the service does.
// The broker double runs in-process on a runtime of its own; nobody subscribes, so the broker
// routes every publication to no one.
// End to end, with a subscriber that counts the states it receives:
// - forward_replicated: the replicated states, encoded beforehand, published by a client of its
//   own and forwarded by the broker to the subscriber;
// Every publication is tried without waiting first (try_publish), as process_block does.
// - process_dir/<workers>: the block as a file in a directory, replayed by process_dir through
//   the service's RPC client on a runtime of 1 or 4 workers, until the subscriber has every state.
//   Each run is followed by the limit (bus_limit.h): the same frames sent by a plain client on a
//   blocking socket, in 8 KiB writes, to the same broker and subscriber; `of_limit` is the
//   replay's rate over the limit's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bus_limit.h"
#include "bench/state_block.h"
#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "kst-mailbox/block.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/runtime.h"
#include "testing/broker.h"
#include "vantle/payload.h"
#include "vantle/process.h"

namespace {

constexpr size_t kRecords = 100'000;

class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

const kst_mailbox::BlockContent& block() {
  static const kst_mailbox::BlockContent b = bench::make_state_block(kRecords);
  return b;
}

struct Bus {
  orn::rt::Runtime broker_rt{2};
  orn::rt::Runtime rt;
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<corvel::RpcClient> rpc;
  std::string dir;

  explicit Bus(size_t workers = 2) : rt(workers) {
    char tmpl[] = "/tmp/vantle-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(broker_rt.executor(), config);
    rpc = corvel::RpcClient::create(rt.executor(), connect(rt, "bench.vantle"),
                                    std::make_shared<NoHandlers>());
  }
  ~Bus() {
    rpc.reset();
    broker->stop();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<corvel::IpcClient> connect(orn::rt::Runtime& on, const std::string& name) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto client = on.block_on(corvel::IpcClient::connect(c));
    if (!client) std::abort();
    return std::move(*client);
  }
};

// A client subscribed to the replicated states that counts what it receives, on a runtime of its
// own.
struct Counter {
  orn::rt::Runtime rt{1};
  std::unique_ptr<corvel::IpcClient> client;
  corvel::FrameReceiver rx;

  explicit Counter(Bus& bus) : client(bus.connect(rt, "bench.counter")) {
    rx = *client->take_event_channel();
    rt.block_on([](corvel::IpcClient& c) -> asio::awaitable<void> {
      auto confirm = co_await c.subscribe("ST/RAR/#", corvel::QoS::Processed);
      if (confirm && *confirm) (void)co_await (**confirm).recv();
    }(*client));
  }
  ~Counter() { client.reset(); }
  // Counts `n` frames in a task of its own.
  orn::rt::TaskHandle<size_t> count(size_t n) {
    return rt.spawn([](corvel::FrameReceiver& rx, size_t n) -> asio::awaitable<size_t> {
      size_t got = 0;
      while (got < n) {
        if (!co_await rx.recv()) break;
        ++got;
      }
      co_return got;
    }(rx, n));
  }
};

// The replicated states of the block, encoded beforehand.
struct Replicated : bench::Replicated {
  Replicated() : bench::Replicated(block(), "node1") {}
};

void BM_transcode(benchmark::State& st) {
  const auto& b = block();
  vantle::StoredState state;
  std::vector<uint8_t> out;
  std::string topic;
  for (auto _ : st) {
    kst_mailbox::BlockReader reader(b.data);
    while (auto f = reader.next()) {
      if (!*f) break;
      if (!vantle::read_stored_state((*f)->payload, state)) st.SkipWithError("decode");
      vantle::replicated_topic(topic, state.oid);
      out.clear();
      vantle::write_replicated_state(out, state, "node1");
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
}
BENCHMARK(BM_transcode)->Unit(benchmark::kMillisecond);

void BM_transcode_via_value(benchmark::State& st) {
  const auto& b = block();
  std::vector<uint8_t> out;
  std::string topic;
  for (auto _ : st) {
    kst_mailbox::BlockReader reader(b.data);
    while (auto f = reader.next()) {
      if (!*f) break;
      auto s = orn::decode_msgpack<orn::FullItemState>((*f)->payload);
      if (!s) st.SkipWithError("decode");
      topic = "ST/RAR/";
      topic += s->oid.as_path();
      orn::RemoteStateEvent ev{s->status, std::move(s->value), s->act, s->ieid, s->t, "node1",
                               true};
      out.clear();
      orn::write_msgpack(out, ev);
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
}
BENCHMARK(BM_transcode_via_value)->Unit(benchmark::kMillisecond);

asio::awaitable<bool> publish_all(std::shared_ptr<corvel::LockedBusClient> bus,
                                  const std::vector<std::string>& topics,
                                  const std::vector<std::vector<uint8_t>>& payloads) {
  for (size_t i = 0; i < topics.size(); ++i) {
    auto c = co_await bus->lock();
    if (c->try_publish(topics[i], payloads[i], corvel::QoS::No)) continue;
    corvel::BusPayload view{std::span<const uint8_t>(payloads[i])};
    auto r = co_await c->publish(topics[i], std::move(view), corvel::QoS::No);
    if (!r) co_return false;
  }
  co_return true;
}

void BM_publish_raw(benchmark::State& st) {
  Bus bus;
  const Replicated r;
  for (auto _ : st) {
    if (!bus.rt.block_on(publish_all(bus.rpc->client(), r.topics, r.payloads))) {
      st.SkipWithError("publish");
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
}
BENCHMARK(BM_publish_raw)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_forward_replicated(benchmark::State& st) {
  Bus bus;
  Counter counter(bus);
  const Replicated r;
  auto publisher = bus.connect(bus.rt, "bench.publisher");
  for (auto _ : st) {
    auto counting = counter.count(kRecords);
    bus.rt.block_on([](corvel::IpcClient& c, const Replicated& r) -> asio::awaitable<void> {
      for (size_t i = 0; i < r.topics.size(); ++i) {
        corvel::BusPayload view{std::span<const uint8_t>(r.payloads[i])};
        if (!co_await c.publish(r.topics[i], std::move(view), corvel::QoS::No)) std::abort();
      }
      (void)co_await c.ping();  // writes out the rest at once
    }(*publisher, r));
    if (counter.rt.block_on(counting.join()).value_or(0) != kRecords) st.SkipWithError("count");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
}
BENCHMARK(BM_forward_replicated)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_process_dir(benchmark::State& st) {
  Bus bus(static_cast<size_t>(st.range(0)));
  Counter counter(bus);
  const std::string blocks = bus.dir + "/blocks";
  std::filesystem::create_directory(blocks);
  {
    FILE* f = std::fopen((blocks + "/" + block().block_id).c_str(), "wb");
    if (std::fwrite(block().data.data(), 1, block().data.size(), f) != block().data.size()) {
      std::abort();
    }
    std::fclose(f);
  }
  const auto params = orn::rectest::mp().map(2).s("path").s(blocks).s("node").s("node1").b;
  const Replicated frames;
  auto plain = bench::bus::PlainClient::connect(bus.broker->unix_path(), "bench.plain");
  if (!plain) return st.SkipWithError("connect");
  double ours = 0;
  double limit = 0;
  for (auto _ : st) {
    auto counting = counter.count(kRecords);
    auto start = bench::bus::Clock::now();
    auto r = bus.rt.block_on(vantle::process_dir(bus.rpc, params));
    if (!r) st.SkipWithError(r.error().display().c_str());
    if (counter.rt.block_on(counting.join()).value_or(0) != kRecords) st.SkipWithError("count");
    const double t = bench::bus::seconds_since(start);
    st.SetIterationTime(t);
    ours += t;

    counting = counter.count(kRecords);
    start = bench::bus::Clock::now();
    if (!bench::bus::plain_publish(*plain, frames.topics, frames.payloads)) {
      st.SkipWithError("publish");
    }
    if (counter.rt.block_on(counting.join()).value_or(0) != kRecords) st.SkipWithError("count");
    limit += bench::bus::seconds_since(start);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
  st.counters["limit_ms"] = 1e3 * limit / static_cast<double>(st.iterations());
  st.counters["of_limit"] = limit / ours;
}
BENCHMARK(BM_process_dir)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_process_block(benchmark::State& st) {
  Bus bus;
  const auto& b = block();
  for (auto _ : st) {
    auto r = bus.rt.block_on(vantle::process_block(bus.rpc, b, "node1", std::nullopt));
    if (!r || r->published != kRecords) st.SkipWithError("process_block");
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kRecords));
}
BENCHMARK(BM_process_block)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
