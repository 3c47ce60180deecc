// Two nodes, each with its own bus, linked by our skarn server: on node "plantA" an orn-vantle
// collector keeps a mailbox for node "plantB" and an orn-vantle replicator serves it; on
// "plantB" an orn-vantle replicator pulls it on `client.start`. Every orn-vantle is a process of
// its own, started with its start frame; the buses, the skarn server and the key and core doubles
// run in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "kst-mailbox/block.h"
#include "orn-common/record_test_util.h"
#include "testing/broker.h"
#include "testing/fake_key_service.h"
#include "testing/fake_services.h"
#include "testing/service_process.h"
#include "testing/skarn_server.h"
#include "testing/test_support.h"
#include "vantle/replicator/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using orn::Value;
using orn::rectest::mp;
using orn::testing::ServiceProcess;
using test::Replicated;
namespace rt = orn::rt;

// Takes the entries by value so the nested values can be moved out. This lets the test write
// configuration sections as nested literals.
Value map(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<orn::MapEntry> out;
  for (auto& [k, v] : entries) out.push_back({Value::string(k), std::move(v)});
  return Value::map(std::move(out));
}
Value text(std::string_view s) { return Value::string(s); }

// The services log to their standard error, where a failed test shows it.
orn::testing::StartOptions debug_logs() {
  orn::testing::StartOptions o;
  o.env = {"ORN_SVC_DEBUG=1"};
  return o;
}

// Gives each test fresh buses, a fresh skarn server and a temporary directory that holds the
// sockets, the mailboxes and the data paths. The doubles run on the fixture's runtime, while the
// test body drives them through block_on and talks to the service processes over the buses.
class Nodes : public ::testing::Test {
 protected:
  struct Node {
    std::string name;
    std::shared_ptr<corvel::Broker> broker;
  };

  // Both nodes register the same key service object, so the serving and the pulling replicator see
  // the same secret for k1. The core doubles are separate, one per bus. A failed assertion leaves
  // the remaining pointers null, which TearDown allows for.
  void SetUp() override {
    for (Node* n : {&a, &b}) {
      corvel::BrokerConfig config;
      config.unix_path = dir.file(n->name + ".bus");
      auto broker = corvel::Broker::start(runtime.executor(), config);
      ASSERT_TRUE(broker) << broker.error().display();
      n->broker = *broker;
      keys->add_key("k1", "secret1", orn::testing::acl_msgpack("all", true, {}, {}, {}, {}));
      client(*n, "orn.keys", keys);
      auto core = std::make_shared<orn::testing::FakeCore>();
      // The core double answers "test" with a map of one entry, active = true.
      core->script("test", orn::testing::Fault::answer(mp().map(1).s("active").t(true).b));
      client(*n, "orn.core", core);
    }
    // A single skarn server links the nodes; their buses are not connected to each other.
    skarn::ServerConfig config;
    config.unix_path = dir.file("skarn.sock");
    auto server = skarn::Server::start(runtime.executor(), config);
    ASSERT_TRUE(server) << server.error().display();
    skarn_server = *server;
  }
  // Takes things down in the reverse of their start: the service processes first, then the test's
  // own clients, and the servers they were connected to last. It also runs after a failed SetUp,
  // hence the null checks.
  void TearDown() override {
    processes.clear();
    clients.clear();
    if (skarn_server) skarn_server->stop();
    for (Node* n : {&a, &b}) {
      if (n->broker) n->broker->stop();
    }
  }

  // Connects to the node's bus under the given name, with the handlers answering calls and
  // receiving publications. The list keeps a reference, so the connection lasts until TearDown
  // even if the caller ignores the result.
  std::shared_ptr<corvel::RpcClient> client(const Node& n, const std::string& name,
                                            std::shared_ptr<corvel::RpcHandlers> h) {
    auto c = runtime.block_on(
        corvel::test::connect_ok(corvel::test::config_for(n.broker->unix_path(), name)));
    auto rpc = corvel::RpcClient::create(runtime.executor(), std::move(c), std::move(h));
    clients.push_back(rpc);
    return rpc;
  }

  // orn-vantle as service `id` of node `n` with the configuration section `config`.
  ServiceProcess& start(const Node& n, const std::string& id, Value config) {
    orn::Initial x;
    x.version = 4;
    x.system_name = n.name;
    x.id = id;
    x.command = "orn-vantle";
    x.data_path = dir.file(id);
    x.core = {1, "4.0.1", 1, dir.file(""), 20, true};
    x.bus.path = n.broker->unix_path();
    x.config = std::move(config);
    // The vector holds pointers, so the reference returned here stays valid when a later start
    // makes the vector grow.
    auto& p = processes.emplace_back(
        std::make_unique<ServiceProcess>(orn::testing::bin_path("orn-vantle"), debug_logs()));
    // The process gets its identity, bus path and configuration from this frame, not from
    // arguments, so it must be written before anything is expected of the service.
    p->write(orn::testing::start_frame(x));
    return *p;
  }

  // Returns the outcome as it is, errors included, so that a test can also check for a refusal.
  corvel::RpcCallResult call(const std::shared_ptr<corvel::RpcClient>& caller,
                             std::string_view target, std::string_view method,
                             std::vector<uint8_t> params = {}) {
    return runtime.block_on(caller->call(target, method, corvel::BusPayload(std::move(params)),
                                         corvel::QoS::Processed));
  }
  // Waits until `target` answers "test" (it reported itself ready).
  bool ready(const std::shared_ptr<corvel::RpcClient>& caller, std::string_view target) {
    // Errors count as "not yet" here, because a service that is still starting is either absent
    // from the bus or refuses the call. After 20 seconds the answer is false.
    return runtime.block_on(
        corvel::test::eventually([&] { return call(caller, target, "test").has_value(); }, 20s));
  }

  // Members are destroyed in reverse order: processes and clients go before the runtime that the
  // clients were created on, and the directory with the sockets goes last.
  corvel::test::TempDir dir;
  rt::Runtime runtime{2};
  Node a{"plantA", nullptr};
  Node b{"plantB", nullptr};
  std::shared_ptr<orn::testing::FakeKeyService> keys =
      std::make_shared<orn::testing::FakeKeyService>();
  std::shared_ptr<skarn::Server> skarn_server;
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::vector<std::unique_ptr<ServiceProcess>> processes;
};

// Follows blocks from files in node A's mailbox to publications on node B's bus, then checks that
// the files are removed, what status reports, how a replicator without clients refuses client
// methods, and that the processes exit cleanly.
TEST_F(Nodes, ASessionPullsTheCollectorsBlocksFromTheOtherNode) {
  // Node A's collector keeps three blocks for node B.
  const std::string mailbox = dir.file("mailboxes") + "/plantB";
  std::filesystem::create_directories(mailbox);
  // Three blocks of four states make 12, the highest value expected below.
  const uint64_t seq = 12;
  std::vector<std::string> files;
  for (uint64_t block = 0; block < 3; ++block) {
    // The blocks start at 1 + 4 * block, that is 1, 5 and 9, so together they hold 1 to 12 without
    // gaps or repeats.
    const auto data = test::block_of("sensor:line/t", 1 + 4 * block, 4);
    // The names need distinct seconds, all in the past: at second 1000 the files become mbb_990,
    // mbb_991 and mbb_992. Adding the block number keeps them distinct even if the clock moves on
    // between two rounds.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      10 + static_cast<int64_t>(block);
    files.push_back(mailbox + "/mbb_" + std::to_string(secs));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the collector is started.
    std::ofstream(files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  auto replicated = std::make_shared<Replicated>();
  auto watcher = client(b, "test.watch", replicated);
  // Subscribed before any service starts, so no replicated state can be published unseen.
  runtime.block_on(test::subscribe(watcher, {"ST/RAR/#"}));
  auto caller_a = client(a, "test.caller", std::make_shared<orn::testing::FakeCore>());
  auto caller_b = client(b, "test.caller", std::make_shared<orn::testing::FakeCore>());

  // Both replicators get this same section and so meet on the one skarn socket.
  const Value pubsub = map({{"proto", text("skarn")}, {"host", text(dir.file("skarn.sock"))}});
  start(a, "orn.vantle.collector",
        map({{"collector",
              map({{"path", text(dir.file("mailboxes"))},
                   {"mailboxes", map({{"plantB", map({{"oids", Value::seq({text("#")})}})}})}})}}));
  // The serving side: its mailbox name "plantB" must match the collector's mailbox and the name of
  // the pulling node.
  start(a, "orn.vantle.repl",
        map({{"replicator",
              map({{"pubsub", pubsub},
                   {"key_svc", text("orn.keys")},
                   {"server",
                    map({{"collector_svc", text("orn.vantle.collector")},
                         {"mailboxes", map({{"plantB", map({{"key_id", text("k1")}})}})}})}})}}));
  // The client is called "a" while its node is "plantA": client.start below takes the client's
  // name, status reports the node's. The schedule names the year 2099, so the pull is started by
  // the call and not by the clock.
  auto& puller = start(
      b, "orn.vantle.repl",
      map({{"replicator",
            map({{"pubsub", pubsub},
                 {"key_svc", text("orn.keys")},
                 {"client",
                  map({{"mailboxes", map({{"a", map({{"node", text("plantA")},
                                                     {"key_id", text("k1")},
                                                     {"schedule", text("0 0 0 1 1 * 2099")},
                                                     {"interval", Value::f64(0.2)},
                                                     {"duration", Value::f64(1)}})}})}})}})}}));
  // All three must be ready first, as calls to a service that is not active are refused.
  ASSERT_TRUE(ready(caller_a, "orn.vantle.collector"));
  ASSERT_TRUE(ready(caller_a, "orn.vantle.repl"));
  ASSERT_TRUE(ready(caller_b, "orn.vantle.repl"));

  auto started = call(caller_b, "orn.vantle.repl", "client.start", mp().map(1).s("i").s("a").b);
  ASSERT_TRUE(started) << orn::Error::from_rpc_error(started.error()).display();
  std::vector<std::string> expected;
  // The object id "sensor:line/t" appears in the topic as "sensor/line/t", followed by the source
  // node and the value, from 1 to 12.
  for (uint64_t k = 1; k <= seq; ++k)
    expected.push_back(fmt::format("ST/RAR/sensor/line/t plantA {}", k));
  // Waiting for at least 12 ends the wait early; a surplus or a wrong state is caught by the
  // comparison below. On failure the logs of the puller and of processes[1], the serving
  // replicator, are shown.
  EXPECT_TRUE(runtime.block_on(
      corvel::test::eventually([&] { return replicated->seen().size() >= expected.size(); }, 20s)))
      << "\n"
      << puller.err() << processes[1]->err();
  // Each block's states in their order; the collector chooses the order of the blocks.
  auto seen = replicated->seen();
  // Sorting by length first puts the values in numeric order: as plain text "10" would come before
  // "2", but the shorter line now goes first.
  std::sort(seen.begin(), seen.end(), [](const std::string& x, const std::string& y) {
    return std::make_pair(x.size(), x) < std::make_pair(y.size(), y);
  });
  EXPECT_EQ(seen, expected);
  // The blocks are gone from node A once processed.
  EXPECT_TRUE(runtime.block_on(corvel::test::eventually([&] {
    // Polled, because the files may still exist for a moment after the last state has arrived.
    return std::none_of(files.begin(), files.end(),
                        [](const std::string& f) { return std::filesystem::exists(f); });
  })));
  // The session is still listed although its blocks are done. The expected text has active_clients
  // first while status() writes enabled first, so it does not show the order on the wire.
  auto status = call(caller_b, "orn.vantle.repl", "status");
  ASSERT_TRUE(status);
  EXPECT_EQ(
      orn::value_from_msgpack(status->payload())->debug(),
      R"(Map({String("active_clients"): Seq([String("plantA")]), String("enabled"): Bool(true)}))");

  // Node A has no client section: its client methods are not configured.
  for (auto [method, out] : std::vector<std::pair<std::string, std::string>>{
           {"_locks", "Core error: node locks not configured"},
           {"client.start", "Unsupported: clients not configured"},
           {"client.self_repair", "Unsupported: clients not configured"}}) {
    // _locks must be sent without parameters and the client methods with them; otherwise
    // handle_call would answer InvalidParameter before the missing configuration is noticed.
    auto params = method == "_locks" ? std::vector<uint8_t>{} : mp().map(1).s("i").s("a").b;
    auto r = call(caller_a, "orn.vantle.repl", method, params);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(orn::Error::from_rpc_error(r.error()).display(), out);
  }
  for (auto& [caller, id] :
       {std::pair{caller_a, "orn.vantle.collector"}, std::pair{caller_a, "orn.vantle.repl"},
        std::pair{caller_b, "orn.vantle.repl"}}) {
    // Stopped over the bus while the buses and the skarn server still run, so that the services
    // can finish their own shutdown steps.
    EXPECT_TRUE(call(caller, id, "stop"));
  }
  // An exit code of 0 shows that the shutdown ended without an error; otherwise the process's log
  // is printed.
  for (auto& p : processes) EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

}  // namespace
}  // namespace vantle
