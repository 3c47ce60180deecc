// One replication session's pull cycle taking 100 blocks of 10 000 states from a remote node,
// side by side in one program:
// - process_block: the limit: the same 100 blocks, already in memory, replayed into the bus;
// - session over the in-memory pub/sub server, and over mosquitto: each block asked for with
//   "mailbox.get_block", served by the remote replicator's pub/sub RPC server (its access check,
//   the collector's answer over the bus, the block file read whole), encrypted (AES-256-GCM) both
//   ways, its states published on the local bus, and deleted with "mailbox.delete_block".
// Both nodes run in this process on one bus (the broker double); the collector is a small double
// that hands out the 100 block files in turn; nobody subscribes to the replicated states. The
// remote side's work is counted in, as a session waits for it. Bytes per second count the
// replies carrying the blocks (their MessagePack form, before encryption).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/lifecycle.h"
#include "testing/broker.h"
#include "testing/fake_key_service.h"
#include "testing/memory_pubsub.h"
#include "testing/mosquitto.h"
#include "vantle/cells.h"
#include "vantle/payload.h"
#include "vantle/process.h"
#include "vantle/replicator/block_content.h"
#include "vantle/replicator/server.h"
#include "vantle/replicator/session.h"
#include "vantle/replicator/state.h"
#include "wendle/mqtt_pubsub.h"

namespace {

constexpr size_t kBlocks = 100;
constexpr size_t kStates = 10'000;
constexpr std::string_view kSelf = "node1";

class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// The collector of the remote node: hands out the block files in turn, each until deleted.
class Collector : public corvel::RpcHandlers {
 public:
  explicit Collector(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  void rewind() { next_ = 0; }

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    const auto method = request.method_text();
    const size_t n = next_.load();
    if (method && *method == "mailbox.get_block") {
      if (n == paths_.size()) co_return std::nullopt;
      std::vector<uint8_t> out;
      (void)vantle::write_block(out, {id(n), paths_[n], n + 1 == paths_.size()});
      co_return out;
    }
    if (method && *method == "mailbox.delete_block") {
      next_ = n + 1;
      co_return std::nullopt;
    }
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }

  static std::string id(size_t n) { return "mbb_" + std::to_string(1700000000 + n); }

 private:
  std::vector<std::string> paths_;
  std::atomic<size_t> next_{0};
};

// Block n: states of 1000 sensors, a float value each, as the collector writes them.
std::vector<uint8_t> make_block(size_t n) {
  std::vector<uint8_t> data;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < kStates; ++i) {
    const uint64_t k = n * kStates + i;
    orn::FullItemState s{*orn::OID::parse("sensor:plant1/line" + std::to_string(i % 50) + "/temp" +
                                          std::to_string(i % 1000)),
                         1,
                         orn::Value::f64(20.5 + static_cast<double>(i % 100)),
                         std::nullopt,
                         orn::IEID{1700000000, k},
                         1700000000.0 + static_cast<double>(k)};
    payload.clear();
    orn::write_msgpack(payload, s);
    (void)kst_mailbox::append_frame(data, kst_mailbox::FRAME_KIND_STATE, payload);
  }
  return data;
}

struct World {
  orn::rt::Runtime broker_rt{2};
  orn::rt::Runtime rt{4};
  std::string dir;
  std::shared_ptr<corvel::Broker> broker;
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::vector<kst_mailbox::BlockContent> blocks;
  size_t reply_bytes = 0;  // of the 100 "mailbox.get_block" replies, before packing
  std::shared_ptr<Collector> collector;
  std::shared_ptr<wendle::MemoryHub> hub = wendle::MemoryHub::create();
  std::unique_ptr<orn::testing::Mosquitto> mosquitto;
  std::shared_ptr<wendle::PubSubRpc> memory_local, memory_remote, mqtt_local, mqtt_remote;

  World() {
    char tmpl[] = "/tmp/session-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<std::string> paths;
    for (size_t n = 0; n < kBlocks; ++n) {
      kst_mailbox::BlockContent b{Collector::id(n), make_block(n), n + 1 == kBlocks};
      paths.push_back(dir + "/" + b.block_id);
      std::ofstream(paths.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data.data()),
                 static_cast<std::streamsize>(b.data.size()));
      std::vector<uint8_t> reply;
      vantle::write_block_content(reply, b.block_id, b.data, b.last);
      reply_bytes += reply.size();
      blocks.push_back(std::move(b));
    }
    collector = std::make_shared<Collector>(paths);
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    broker = *corvel::Broker::start(broker_rt.executor(), config);
    auto keys = std::make_shared<orn::testing::FakeKeyService>();
    keys->add_key("k1", "secret1", orn::testing::acl_msgpack("all", true, {}, {}, {}, {}));
    client("orn.keys", keys);
    client("bench.collector", collector);
    auto self = client("bench.vantle", std::make_shared<NoHandlers>());
    (void)vantle::set_rpc(self);
    (void)vantle::set_system_name(std::string(kSelf));
    (void)vantle::set_timeout(orn::Duration::from_secs(30));
    (void)vantle::set_key_svc("orn.keys");
    (void)vantle::SERVER_MAILBOXES.set({{std::string(kSelf), vantle::ServerMailboxConfig{"k1"}}});
    (void)vantle::COLLECTOR_SVC.set("bench.collector");
    (void)vantle::WATCH_SVCS.set({});
    orn::SERVICE_ACTIVE = true;

    memory_local = endpoint(hub->connect(), "node1");
    memory_remote = endpoint(hub->connect(), "plant2");
    auto m = orn::testing::Mosquitto::start();
    if (!m) {
      std::fprintf(stderr, "mosquitto: %s\n", m.error().display().c_str());
      return;
    }
    mosquitto = std::move(*m);
    const std::string host = "127.0.0.1:" + std::to_string(mosquitto->port());
    mqtt_local = endpoint(mqtt(host), "node1");
    mqtt_remote = endpoint(mqtt(host), "plant3");
  }
  ~World() {
    memory_local.reset();
    memory_remote.reset();
    mqtt_local.reset();
    mqtt_remote.reset();
    clients.clear();
    broker->stop();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<corvel::RpcClient> client(const std::string& name,
                                            std::shared_ptr<corvel::RpcHandlers> h) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto ipc = rt.block_on(corvel::IpcClient::connect(c));
    auto rpc = corvel::RpcClient::create(rt.executor(), std::move(*ipc), std::move(h));
    clients.push_back(rpc);
    return rpc;
  }
  wendle::PubSubPtr mqtt(const std::string& host) {
    auto c = rt.block_on(wendle::MqttPubSub::connect(host, wendle::MqttConnectOptions{}));
    if (!c) std::abort();
    return *c;
  }
  std::shared_ptr<wendle::PubSubRpc> endpoint(wendle::PubSubPtr transport, std::string name) {
    wendle::PubSubRpcConfig c;
    c.prefix = std::string(vantle::kRpcTopicPrefix);
    c.name = std::move(name);
    c.timeout = std::chrono::seconds(30);
    c.test_interval = std::chrono::hours(1);
    auto rpc = rt.block_on(wendle::PubSubRpc::create(
        std::move(transport), c, std::make_shared<vantle::ReplicatorServer>(), nullptr));
    if (!rpc) std::abort();
    return *rpc;
  }
};

World* g_world = nullptr;

World& world() {
  if (g_world == nullptr) g_world = new World;
  return *g_world;
}

void BM_process_block(benchmark::State& st) {
  World& w = world();
  auto rpc = *vantle::RPC.get();
  for (auto _ : st) {
    w.rt.block_on([](World& w, vantle::RpcPtr rpc) -> asio::awaitable<void> {
      for (const auto& b : w.blocks) {
        if (!co_await vantle::process_block(rpc, b, "plant2", std::nullopt)) std::abort();
      }
    }(w, rpc));
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBlocks * kStates));
}
BENCHMARK(BM_process_block)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

void session(benchmark::State& st, std::shared_ptr<wendle::PubSubRpc> local, std::string node) {
  World& w = world();
  if (!local) {
    st.SkipWithError("no transport");
    return;
  }
  const vantle::ClientSession s{"bench",
                                node,
                                "k1",
                                orn::Duration::from_secs(1),
                                orn::Duration::from_secs(3600),
                                orn::Duration::from_secs(30),
                                std::nullopt,
                                true};
  for (auto _ : st) {
    w.collector->rewind();
    auto r = w.rt.block_on(vantle::pull_cycle(s, local, orn::rt::Clock::now()));
    if (!r) st.SkipWithError(r.error().text.c_str());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBlocks * kStates));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.reply_bytes));
}

void BM_session_memory(benchmark::State& st) { session(st, world().memory_local, "plant2"); }
BENCHMARK(BM_session_memory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

void BM_session_mosquitto(benchmark::State& st) { session(st, world().mqtt_local, "plant3"); }
BENCHMARK(BM_session_mosquitto)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orn::log::set_level(spdlog::level::warn);  // not a line per block
  benchmark::RunSpecifiedBenchmarks();
  // Stops the tasks and the mosquitto broker this program started.
  delete g_world;
  benchmark::Shutdown();
  return 0;
}
