// The client side of the replicator and its bus methods, in one process: the broker double, the
// key, history and core doubles on the bus, and two remote nodes ("plant2", "plant3") as RPC
// endpoints over the in-memory pub/sub server, each serving scripted blocks. The process-wide
// cells are written once, as the launch writes them, for every test of this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "kst-mailbox/block.h"
#include "orn-common/cache.h"
#include "orn-common/float_text.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "testing/broker.h"
#include "testing/fake_key_service.h"
#include "testing/fake_services.h"
#include "testing/memory_pubsub.h"
#include "testing/test_support.h"
#include "vantle/aaa.h"
#include "vantle/cells.h"
#include "vantle/replicator/block_content.h"
#include "vantle/replicator/handlers.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/schedule.h"
#include "vantle/replicator/self_repair.h"
#include "vantle/replicator/server.h"
#include "vantle/replicator/session.h"
#include "vantle/replicator/state.h"
#include "vantle/replicator/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using corvel::test::eventually;
using corvel::test::LogCapture;
using orn::Value;
using orn::rectest::mp;
using test::block_of;
using test::Replicated;
using test::subscribe;
namespace rt = orn::rt;

constexpr std::string_view kSelf = "node1";  // this node's system name
constexpr std::string_view kReplicator = "orn.vantle.repl";

// A remote node's replicator as a session sees it: blocks handed out oldest first until deleted,
// fills recorded, every call recorded; faults scripted per method.
class FakeRemote final : public wendle::RpcHandlers {
 public:
  struct Call {
    std::optional<std::string> key_id;
    std::string method;
    std::optional<Value> params;
  };

  void add_block(std::string id, std::vector<uint8_t> data) {
    std::lock_guard g(mu_);
    blocks_.push_back({std::move(id), std::move(data), false});
  }
  size_t blocks_left() {
    std::lock_guard g(mu_);
    return blocks_.size();
  }
  // The next `n` calls of `method` fail with `e`.
  void fail_next(std::string method, size_t n, orn::Error e) {
    std::lock_guard g(mu_);
    faults_[method] = {n, std::move(e)};
  }
  // The next calls of "mailbox.get_block" fail with these errors, one each.
  void fail_get_blocks(std::vector<orn::Error> errors) {
    std::lock_guard g(mu_);
    get_errors_.assign(errors.begin(), errors.end());
  }
  // The next call of "mailbox.get_block" answers these bytes.
  void answer_next_get(std::vector<uint8_t> bytes) {
    std::lock_guard g(mu_);
    odd_get_ = std::move(bytes);
  }
  // Calls of "mailbox.get_block" wait while held.
  void hold(bool on) { held_ = on; }
  // Whether no call is being handled: once released, held calls take the next scripted faults
  // unless a test waits for this before it scripts new ones.
  bool idle() const { return handling_ == 0; }
  std::vector<Call> calls(std::string_view method) {
    std::lock_guard g(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  size_t count(std::string_view method) { return calls(method).size(); }
  void reset() {
    std::lock_guard g(mu_);
    blocks_.clear();
    calls_.clear();
    faults_.clear();
    get_errors_.clear();
    odd_get_.reset();
  }

  asio::awaitable<void> handle_message(wendle::PubSubMessagePtr) override { co_return; }
  asio::awaitable<orn::Result<std::string>> get_key(std::string key_id) override {
    if (key_id == "k1") co_return std::string("secret1");
    if (key_id == "k2") co_return std::string("secret2");
    co_return orn::fail(orn::Error::access("unknown key"));
  }
  asio::awaitable<orn::Result<std::vector<uint8_t>>> handle_call(
      std::optional<std::string> key_id, std::string method, std::optional<Value> params) override {
    ++handling_;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{handling_};
    if (method == "mailbox.get_block") {
      while (held_) co_await rt::sleep(1ms);
    }
    std::lock_guard g(mu_);
    calls_.push_back({key_id, method, params});
    if (method == "mailbox.get_block" && !get_errors_.empty()) {
      orn::Error e = std::move(get_errors_.front());
      get_errors_.pop_front();
      co_return orn::fail(std::move(e));
    }
    if (auto f = faults_.find(method); f != faults_.end() && f->second.first > 0) {
      --f->second.first;
      co_return orn::fail(f->second.second);
    }
    std::vector<uint8_t> out;
    if (method == "mailbox.get_block") {
      if (odd_get_) {
        out = std::move(*odd_get_);
        odd_get_.reset();
      } else if (blocks_.empty()) {
        out = {0xc0};
      } else {
        const auto& b = blocks_.front();
        write_block_content(out, b.block_id, b.data, blocks_.size() == 1);
      }
      co_return out;
    }
    if (method == "mailbox.delete_block") {
      const Value* id = params ? params->get("block_id") : nullptr;
      std::erase_if(blocks_, [&](const kst_mailbox::BlockContent& b) {
        return id && id->as_str() && *id->as_str() == b.block_id;
      });
    }
    co_return wendle::encode_result(Value::unit());
  }

 private:
  std::mutex mu_;
  std::deque<kst_mailbox::BlockContent> blocks_;
  std::vector<Call> calls_;
  std::map<std::string, std::pair<size_t, orn::Error>> faults_;
  std::deque<orn::Error> get_errors_;
  std::optional<std::vector<uint8_t>> odd_get_;
  std::atomic<bool> held_{false};
  std::atomic<int> handling_{0};
};

// The local node's own RPC topic answers nothing.
class NoServer final : public wendle::RpcHandlers {
 public:
  asio::awaitable<void> handle_message(wendle::PubSubMessagePtr) override { co_return; }
  asio::awaitable<orn::Result<std::string>> get_key(std::string) override {
    co_return orn::fail(orn::Error::access("no keys here"));
  }
  asio::awaitable<orn::Result<std::vector<uint8_t>>> handle_call(std::optional<std::string>,
                                                                 std::string,
                                                                 std::optional<Value>) override {
    co_return orn::fail(orn::ErrorKind::MethodNotImplemented, "not here");
  }
};

// A bus service that answers "test" while `ok` holds.
class Watched final : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    if (ok) co_return std::optional<std::vector<uint8_t>>();
    co_return tl::unexpected(orn::RpcError{-32005, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
  std::atomic<bool> ok{true};
};

ClientSession session_of(std::string client, std::string node, std::string key, bool trusted) {
  return ClientSession{std::move(client),
                       std::move(node),
                       std::move(key),
                       orn::Duration::from_millis(100),
                       orn::Duration::from_millis(300),
                       orn::Duration::from_secs(2),
                       std::nullopt,
                       trusted};
}

std::shared_ptr<SelfRepairJob> job_of(std::string node, std::vector<std::string> oids,
                                      double gap = 5) {
  auto job = std::make_shared<SelfRepairJob>();
  job->history_db_svc = "default";
  for (const auto& o : oids) job->oid.push_back(*orn::OID::parse(o));
  job->gap = gap;
  job->key_id = "k1";
  job->node = std::move(node);
  return job;
}

// Everything the tests share, built once.
struct World {
  corvel::test::TempDir dir;
  rt::Runtime rt{4};
  std::shared_ptr<corvel::Broker> broker;
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::shared_ptr<orn::testing::FakeKeyService> keys =
      std::make_shared<orn::testing::FakeKeyService>();
  std::shared_ptr<orn::testing::FakeHistory> history =
      std::make_shared<orn::testing::FakeHistory>();
  std::shared_ptr<orn::testing::FakeCore> core = std::make_shared<orn::testing::FakeCore>();
  std::shared_ptr<Replicated> replicated = std::make_shared<Replicated>();
  std::shared_ptr<Watched> watched = std::make_shared<Watched>();
  std::shared_ptr<FakeRemote> plant2 = std::make_shared<FakeRemote>();
  std::shared_ptr<FakeRemote> plant3 = std::make_shared<FakeRemote>();
  std::shared_ptr<wendle::MemoryHub> hub = wendle::MemoryHub::create();
  std::vector<std::shared_ptr<wendle::PubSubRpc>> endpoints;
  std::shared_ptr<corvel::RpcClient> caller;
  std::map<std::string, std::shared_ptr<SelfRepairJob>> jobs;

  World() {
    corvel::BrokerConfig config;
    config.unix_path = dir.file("bus.sock");
    auto b = corvel::Broker::start(rt.executor(), config);
    EXPECT_TRUE(b.has_value());
    broker = *b;
    rt.block_on(set_up());
  }
  ~World() {
    endpoints.clear();
    clients.clear();
    broker->stop();
  }

  std::shared_ptr<corvel::RpcClient> client(const std::string& name,
                                            std::shared_ptr<corvel::RpcHandlers> h) {
    auto c =
        rt.block_on(corvel::test::connect_ok(corvel::test::config_for(dir.file("bus.sock"), name)));
    auto rpc = corvel::RpcClient::create(rt.executor(), std::move(c), std::move(h));
    clients.push_back(rpc);
    return rpc;
  }

  asio::awaitable<std::shared_ptr<wendle::PubSubRpc>> endpoint(
      std::string name, std::shared_ptr<wendle::RpcHandlers> h, rt::Duration timeout = 2s) {
    wendle::PubSubRpcConfig c;
    c.prefix = std::string(kRpcTopicPrefix);
    c.name = std::move(name);
    c.timeout = timeout;
    c.test_interval = std::chrono::hours(1);
    auto rpc = co_await wendle::PubSubRpc::create(hub->connect(), c, std::move(h), nullptr);
    EXPECT_TRUE(rpc.has_value());
    endpoints.push_back(*rpc);
    co_return *rpc;
  }

  asio::awaitable<void> set_up();
};

World& world();

asio::awaitable<void> World::set_up() {
  keys->add_key("k1", "secret1", orn::testing::acl_msgpack("admins", true, {}, {}, {}, {"acl1"}));
  keys->add_key("k2", "secret2",
                orn::testing::acl_msgpack("ops", false, {"sensor:ok/#"}, {}, {}, {"acl2"}));
  core->script("test", orn::testing::Fault::answer(mp().map(1).s("active").t(true).b));
  EXPECT_TRUE(set_system_name(std::string(kSelf)));
  EXPECT_TRUE(set_timeout(orn::Duration::from_secs(5)));
  EXPECT_TRUE(set_key_svc("orn.keys"));
  co_return;
}

World* g_world = nullptr;

World& world() {
  if (g_world == nullptr) {
    g_world = new World;
    World& w = *g_world;
    w.client("orn.keys", w.keys);
    w.client("orn.db.default", w.history);
    w.client("orn.core", w.core);
    w.client("watched", w.watched);
    w.rt.block_on(subscribe(w.client("test.replicated", w.replicated), {"ST/RAR/#"}));
    auto self = w.client(std::string(kReplicator),
                         std::make_shared<ReplicatorHandlers>(replicator_service_info()));
    w.rt.block_on(subscribe(self, {"AAA/KEY/#", "AAA/ACL/#"}));
    EXPECT_TRUE(set_rpc(self));
    w.caller = w.client("test.caller", std::make_shared<orn::testing::FakeCore>());

    auto local = w.rt.block_on(w.endpoint(std::string(kSelf), std::make_shared<NoServer>()));
    w.rt.block_on(w.endpoint("plant2", w.plant2));
    w.rt.block_on(w.endpoint("plant3", w.plant3));
    EXPECT_TRUE(PUBSUB_RPC.set(local));
    EXPECT_TRUE(build_node_locks({"plant2", "plant3", "plant4"}));
    EXPECT_TRUE(WATCH_SVCS.set({"watched"}));

    // Clients: c1 and c2 pull from plant2, c3 from plant3 under the restricted key k2 untrusted.
    ByName<TriggerSender> triggers;
    for (auto s : {session_of("c1", "plant2", "k1", true), session_of("c2", "plant2", "k1", true),
                   session_of("c3", "plant3", "k2", false)}) {
      auto [tx, rx] = TriggerChannel::open(kTriggerCapacity);
      triggers.emplace(s.client, tx);
      w.rt.spawn(client_trigger_loop(s, std::move(rx)));
    }
    EXPECT_TRUE(CLIENT_MAILBOX_TRIGGERS.set(std::move(triggers)));
    auto cache = w.rt.block_on(orn::Cache::open(
        w.dir.file("repairs.db"), orn::Duration::from_secs(86400), orn::Duration::from_secs(2), 2));
    EXPECT_TRUE(cache.has_value());
    EXPECT_TRUE(REPAIR_TASKS.set(std::make_shared<orn::Cache>(std::move(*cache))));
    w.jobs["c1"] = job_of("plant2", {"sensor:c1"});
    w.jobs["c3"] = job_of("plant3", {"sensor:c3"});
    EXPECT_TRUE(CLIENT_MAILBOX_SELF_REPAIRS.set(ByName<std::shared_ptr<SelfRepairJob>>(w.jobs)));
    orn::SERVICE_ACTIVE = true;
  }
  return *g_world;
}

// Ends the world's tasks before the program's own teardown. The cells keep what they hold.
class WorldEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};
const auto* const kWorldEnd = ::testing::AddGlobalTestEnvironment(new WorldEnd);

// --- helpers of the tests

// Bytes arriving on the link of `rpc` while it lives, as a reply still crossing a slow link
// brings them in: 2000 every 20 ms.
class Trickle {
 public:
  explicit Trickle(const std::shared_ptr<wendle::PubSubRpc>& rpc)
      : link_(std::dynamic_pointer_cast<wendle::MemoryPubSub>(rpc->client())) {
    EXPECT_TRUE(link_);
    task_ =
        world().rt.spawn([](std::shared_ptr<wendle::MemoryPubSub> link) -> asio::awaitable<void> {
          for (;;) {
            link->add_bytes_received(2000);
            co_await rt::sleep(20ms);
          }
        }(link_));
  }
  ~Trickle() { task_.abort(); }

 private:
  std::shared_ptr<wendle::MemoryPubSub> link_;
  rt::TaskHandle<void> task_;
};

// The local node's RPC object, as the sessions use it.
std::shared_ptr<wendle::PubSubRpc> local_rpc() { return *PUBSUB_RPC.get(); }

orn::Result<std::vector<uint8_t>> call(std::string_view method, std::vector<uint8_t> params = {}) {
  World& w = world();
  auto r = w.rt.block_on(w.caller->call(kReplicator, method, corvel::BusPayload(std::move(params)),
                                        corvel::QoS::Processed));
  if (!r) return orn::fail(orn::Error::from_rpc_error(r.error()));
  auto p = r->payload();
  return std::vector<uint8_t>(p.begin(), p.end());
}

std::string call_text(std::string_view method, std::vector<uint8_t> params = {}) {
  auto r = call(method, std::move(params));
  if (!r) return r.error().debug();
  if (r->empty()) return "empty";
  auto v = orn::value_from_msgpack(*r);
  return v ? v->debug() : "undecodable";
}

std::vector<uint8_t> id_params(std::string_view client) { return mp().map(1).s("i").s(client).b; }

// Waits until no session is running.
void wait_sessions_idle() {
  EXPECT_TRUE(world().rt.block_on(eventually([] {
    ActiveSessions& a = active_sessions();
    std::lock_guard g(a.mu);
    return std::all_of(a.by_node.begin(), a.by_node.end(),
                       [](const auto& e) { return e.second.is_finished(); });
  })));
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = world();
    w.plant2->reset();
    w.plant3->reset();
    w.replicated->take();
    w.watched->ok = true;
  }
  void TearDown() override { wait_sessions_idle(); }
  World& w = world();
};

// --- sessions

TEST_F(Client, OneTriggerPullsEveryBlockPublishesItsStatesAndDeletesItRemotely) {
  w.plant2->add_block("mbb_1", block_of("sensor:a", 1, 2));
  w.plant2->add_block("mbb_2", block_of("sensor:a", 3, 2));
  w.plant2->add_block("mbb_3", block_of("sensor:b", 5, 1));
  EXPECT_EQ(call_text("client.start", id_params("c1")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.plant2->blocks_left() == 0; })));
  wait_sessions_idle();
  EXPECT_EQ(w.replicated->take(),
            (std::vector<std::string>{"ST/RAR/sensor/a plant2 1", "ST/RAR/sensor/a plant2 2",
                                      "ST/RAR/sensor/a plant2 3", "ST/RAR/sensor/a plant2 4",
                                      "ST/RAR/sensor/b plant2 5"}));
  // Every call under the client's key, asking for the mailbox kept for this node.
  const auto gets = w.plant2->calls("mailbox.get_block");
  ASSERT_FALSE(gets.empty());
  for (const auto& c : gets) {
    EXPECT_EQ(c.key_id, "k1");
    EXPECT_EQ(c.params->debug(), R"(Map({String("i"): String("node1")}))");
  }
  std::vector<std::string> deleted;
  for (const auto& c : w.plant2->calls("mailbox.delete_block")) {
    deleted.push_back(c.params->debug());
  }
  EXPECT_EQ(deleted,
            (std::vector<std::string>{
                R"(Map({String("block_id"): String("mbb_1"), String("i"): String("node1")}))",
                R"(Map({String("block_id"): String("mbb_2"), String("i"): String("node1")}))",
                R"(Map({String("block_id"): String("mbb_3"), String("i"): String("node1")}))"}));
  EXPECT_EQ(call_text("_locks"),
            R"(Seq([Map({String("name"): String("plant2"), String("owner"): Unit}), )"
            R"(Map({String("name"): String("plant3"), String("owner"): Unit}), )"
            R"(Map({String("name"): String("plant4"), String("owner"): Unit})]))");
  EXPECT_EQ(
      call_text("status"),
      R"(Map({String("active_clients"): Seq([String("plant2")]), String("enabled"): Bool(true)}))");
}

// A block is deleted remotely only once its states were published: a failed deletion leaves it
// for the next cycle, which deletes it without publishing it again.
TEST_F(Client, AFailedStepLeavesTheBlockForTheNextCycle) {
  LogCapture logs;
  w.plant2->add_block("mbb_7", block_of("sensor:a", 7, 1));
  w.plant2->fail_next("mailbox.delete_block", 1, orn::Error(orn::ErrorKind::Timeout));
  EXPECT_EQ(call_text("client.start", id_params("c1")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.plant2->blocks_left() == 0; })));
  wait_sessions_idle();
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/a plant2 7"});
  EXPECT_EQ(logs.with("error orn_vantle::replicator::client mailbox.delete_block of mailbox node1 "
                      "on node plant2 (client c1) failed: Timed out; the delete of block mbb_7 "
                      "fails on node plant2: its states were published, so only the delete is "
                      "asked for again")
                .size(),
            1u);

  // A reply that is no BlockContent (data as a byte string) ends the cycle; the next one fetches
  // the block again.
  w.plant2->add_block("mbb_8", block_of("sensor:a", 8, 1));
  w.plant2->answer_next_get(
      mp().map(3).s("block_id").s("mbb_8").s("data").bin("x").s("last").t(true).b);
  EXPECT_EQ(call_text("client.start", id_params("c1")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.plant2->blocks_left() == 0; })));
  wait_sessions_idle();
  EXPECT_EQ(logs.with("Invalid data: invalid type: byte array, expected a sequence").size(), 1u);
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/a plant2 8"});

  // A watched service that fails stops every cycle before it asks for a block.
  const size_t gets = w.plant2->count("mailbox.get_block");
  w.plant2->add_block("mbb_9", block_of("sensor:a", 9, 1));
  w.watched->ok = false;
  EXPECT_EQ(call_text("client.start", id_params("c1")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually(
      [&] { return !logs.with("operation aborted: service watched check error").empty(); })));
  wait_sessions_idle();
  EXPECT_EQ(w.plant2->count("mailbox.get_block"), gets);
  EXPECT_EQ(w.plant2->blocks_left(), 1u);
  EXPECT_EQ(w.replicated->count(), 0u);
}

// A get_block whose reply never comes is told with where and how long, its repeats only through
// the repeat gate, and after three pull cycles in a row with the causes that keep a reply away,
// first that no such node answers while the node never did; the same failure again is only
// counted, and told when a cycle passes; a key the key service does not know is named.
TEST_F(Client, FailuresThatRepeatAreToldOnceAndATimedOutBlockSaysWhy) {
  LogCapture logs;
  w.plant2->add_block("mbb_5", block_of("sensor:a", 5, 1));
  w.plant2->hold(true);
  ClientSession s = session_of("c9", "plant2", "k1", true);
  s.timeout = orn::Duration::from_millis(100);
  s.duration = orn::Duration::from_millis(800);  // fewer than 10 timeouts: the gate tells none
  EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  w.plant2->hold(false);
  ASSERT_TRUE(w.rt.block_on(eventually([&] { return w.plant2->idle(); })));
  const std::string timed_out =
      "warning orn_vantle::replicator::client mailbox.get_block of mailbox node1 on node plant2 "
      "(client c9) timed out after ";
  EXPECT_EQ(logs.with(timed_out).size(), 1u);
  EXPECT_EQ(logs.with(": nothing arrived on the link for 0.1 s; it is asked for again").size(), 1u);
  EXPECT_EQ(
      logs.with("mailbox.get_block of mailbox node1 on node plant2 timed out at 3 pull cycles in a "
                "row; the block stays on node plant2 and is asked for again. Possible causes: no "
                "node plant2 answers (wrong node name, or its replicator is not running); key "
                "k1 does not prove itself on node plant2 (that node's log names the requests that "
                "fail authentication); the pub/sub broker's access list does not let this node "
                "publish to SVC/VANTLE/NODE/RPC/plant2 or node plant2 publish to "
                "SVC/VANTLE/NODE/RPC/node1; the reply of the oldest block there (none received "
                "from it yet) is over the broker's message size limit; the reply waits longer than "
                "0.1 s on node plant2 before its first bytes reach this node")
          .size(),
      1u);
  EXPECT_EQ(logs.with("error orn_vantle::replicator::client mailbox.get_block of mailbox node1 "
                      "on node plant2 (client c9) failed: Timed out")
                .size(),
            1u);

  ClientSession unknown = session_of("c9", "plant2", "k9", true);
  EXPECT_TRUE(w.rt.block_on(session_worker(unknown)));
  EXPECT_EQ(logs.with("key not found (key id k9)").size(), 1u);
  // A cycle that passes tells how often each failure came since its last line.
  s.duration = orn::Duration::from_millis(100);
  EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  EXPECT_EQ(logs.with("info orn_vantle::replicator::client client c9: the error \"Resource not "
                      "found: key not found (key id k9)\" came ")
                .size(),
            1u);
  wait_sessions_idle();
}

// The hint of a get_block that never gets a reply names, first among its causes, that no such node
// answers, as long as the node never answered the client at all (no result, no error, no busy).
TEST_F(Client, ANodeThatNeverAnsweredIsTheFirstCauseOfASilentGetBlock) {
  LogCapture logs;
  const struct {
    const char* client;
    const char* node;
    bool answered_before;
  } cases[] = {{"c40", "plant4", false}, {"c41", "plant2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    ClientSession s = session_of(c.client, c.node, "k1", true);
    if (c.answered_before) {
      EXPECT_TRUE(w.rt.block_on(session_worker(s)));  // an answer: nothing to fetch
    }
    w.plant2->hold(true);
    s.timeout = orn::Duration::from_millis(50);
    s.duration = orn::Duration::from_millis(1500);
    EXPECT_TRUE(w.rt.block_on(session_worker(s)));
    w.plant2->hold(false);
    ASSERT_TRUE(w.rt.block_on(eventually([&] { return w.plant2->idle(); })));
    const auto hint =
        logs.with(fmt::format("mailbox.get_block of mailbox node1 on node {} timed "
                              "out at 3 pull cycles in a row",
                              c.node));
    ASSERT_EQ(hint.size(), 1u);
    const std::string nobody = fmt::format(
        "Possible causes: no node {} answers (wrong node name, or its replicator is not running); "
        "key k1 does not prove itself on node {}",
        c.node, c.node);
    EXPECT_EQ(hint[0].find(nobody) != std::string::npos, !c.answered_before) << hint[0];
  }
}

// A failure is known by its step and kind, not by its text: two that alternate, one with a number
// that changes every time, are each told once, then counted, and what went untold is told when a
// cycle passes; the start of a cycle is told at info level only while cycles pass. A bus failure
// relayed by the node says that it happened on that node.
TEST_F(Client, FailuresThatAlternateAreEachToldOnceAndARelayedBusFailureNamesTheNode) {
  LogCapture logs;
  std::vector<orn::Error> errors;
  for (int i = 0; i < 10; ++i) {
    errors.push_back(
        orn::Error(orn::ErrorKind::ResourceBusy,
                   fmt::format("busy: a reply of the block mbb_{} to node1 is still on "
                               "its way",
                               i)));
    errors.push_back(orn::Error(orn::ErrorKind::BusNotDelivered));
  }
  w.plant2->fail_get_blocks(errors);
  ClientSession s = session_of("c42", "plant2", "k1", true);
  s.interval = orn::Duration::from_millis(10);
  s.duration = orn::Duration::from_secs(30);
  auto session = w.rt.spawn(session_worker(s));
  ASSERT_TRUE(w.rt.block_on(eventually([&] {
    return w.plant2->count("mailbox.get_block") > errors.size() &&
           !logs.with("client c42: the error").empty();
  })));
  session.abort();
  (void)w.rt.block_on(session.join());
  const std::string where =
      "error orn_vantle::replicator::client mailbox.get_block of mailbox node1 on node plant2 "
      "(client c42) failed: ";
  EXPECT_EQ(logs.with(where),
            (std::vector<std::string>{
                where + "Resource busy: busy: a reply of the block mbb_0 to node1 is still on its "
                        "way",
                where + "Bus not delivered; node plant2 could not reach a service of its own over "
                        "its bus: its collector (named by its replicator's "
                        "server.collector_svc)"}));
  EXPECT_EQ(logs.with("client c42: the error").size(), 2u);
  // While cycles fail, their starts are told at debug level only.
  EXPECT_GT(
      logs.with("debug orn_vantle::replicator::client loading blocks from the node plant2").size(),
      15u);
  EXPECT_LT(
      logs.with("info orn_vantle::replicator::client loading blocks from the node plant2").size(),
      10u);
  EXPECT_EQ(logs.with("Bus not delivered; node plant2 could not reach a service of its own over "
                      "its bus: its collector (named by its replicator's server.collector_svc)\" "
                      "came 9 more times before a cycle passed")
                .size(),
            1u);
}

// A reply still crossing the link is waited for past the timeout while bytes arrive, and asked
// for once: its block is published once, and the delete's reply, behind the same slow link, is
// no timeout either. The wait going on is said once.
TEST_F(Client, AReplyStillArrivingIsWaitedForAndAskedForOnce) {
  LogCapture logs;
  w.plant2->add_block("mbb_1", block_of("sensor:w", 1, 1));
  // Every reply to this node arrives 1.2 s after it left, while bytes arrive all along; the
  // timeout is 0.4 s.
  w.hub->delay(wendle::on_topic(std::string(kRpcTopicPrefix) + std::string(kSelf)), 1200ms);
  ClientSession s = session_of("slow", "plant2", "k1", true);
  s.timeout = orn::Duration::from_millis(400);
  s.duration = orn::Duration::from_millis(500);
  {
    Trickle arriving(local_rpc());
    EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  }
  w.hub->clear_faults();
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/w plant2 1"});
  EXPECT_EQ(w.plant2->blocks_left(), 0u);
  EXPECT_EQ(w.plant2->count("mailbox.get_block"), 1u);
  EXPECT_EQ(w.plant2->count("mailbox.delete_block"), 1u);
  EXPECT_TRUE(logs.with("timed out").empty());
  EXPECT_EQ(logs.with("info orn_vantle::replicator::client mailbox.get_block of mailbox node1 on "
                      "node plant2 (client slow): no reply within 0.4 s, but ")
                .size(),
            1u);
  EXPECT_EQ(logs.with("bytes arrived on the link meanwhile: it waits on while bytes keep arriving")
                .size(),
            1u)
      << "the delete's wait, the second in a row, only counted";
}

// A request that nothing answers (lost with a restart of the serving replicator) is asked for
// again after about one timeout, however many were lost before: the block comes with the third
// request.
TEST_F(Client, ARequestLostAfterATimeoutIsAskedForAgainAfterAboutOneTimeout) {
  LogCapture logs;
  w.plant2->add_block("mbb_2", block_of("sensor:w", 2, 1));
  auto lost = std::make_shared<std::atomic<int>>(2);
  w.hub->drop([lost](std::string_view topic, std::span<const uint8_t>) {
    return topic == std::string(kRpcTopicPrefix) + "plant2" && lost->fetch_sub(1) > 0;
  });
  ClientSession s = session_of("lost", "plant2", "k1", true);
  s.timeout = orn::Duration::from_millis(500);
  s.duration = orn::Duration::from_secs(3);
  EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  w.hub->clear_faults();
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/w plant2 2"});
  EXPECT_EQ(w.plant2->blocks_left(), 0u);
  const std::string said = "mailbox.get_block of mailbox node1 on node plant2 (client lost) ";
  EXPECT_EQ(logs.with(said + "timed out after ").size(), 1u) << "the second only counted";
  EXPECT_EQ(logs.with(": nothing arrived on the link for 0.5 s; it is asked for again").size(), 1u);
}

// A request lost while other traffic keeps bytes arriving on the same connection, faster than
// any transfer's pace: the link cannot tell them from its reply, so the wait ends at its longest,
// 8 timeouts, says so, and the block comes with the next request.
TEST_F(Client, ARequestLostWhileOtherTrafficNeverStopsIsAskedForAgainAtTheLongestWait) {
  LogCapture logs;
  w.plant2->add_block("mbb_3", block_of("sensor:w", 3, 1));
  auto lost = std::make_shared<std::atomic<int>>(1);
  w.hub->drop([lost](std::string_view topic, std::span<const uint8_t>) {
    return topic == std::string(kRpcTopicPrefix) + "plant2" && lost->fetch_sub(1) > 0;
  });
  ClientSession s = session_of("busy", "plant2", "k1", true);
  s.timeout = orn::Duration::from_millis(400);  // 40 000 bytes arrive in each
  s.duration = orn::Duration::from_secs(5);
  {
    Trickle others(local_rpc());
    EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  }
  w.hub->clear_faults();
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/w plant2 3"});
  EXPECT_EQ(w.plant2->blocks_left(), 0u);
  const auto said =
      logs.with("mailbox.get_block of mailbox node1 on node plant2 (client busy) timed out after ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("bytes arrived on the link and still came when the wait reached its "
                         "longest; it is asked for again"),
            std::string::npos)
      << said[0];
}

// Over a slow downlink the broker's acknowledgement of a request comes behind the replies still
// arriving: the publication of a request is bounded by the call's wait, which goes on while bytes
// arrive, not by the RPC object's shorter timeout of its own.
TEST_F(Client, ARequestAcknowledgedLateStillGetsItsBlock) {
  auto rpc = w.rt.block_on(w.endpoint("downlink", std::make_shared<NoServer>(), 200ms));
  w.plant2->add_block("mbb_1", block_of("sensor:d", 1, 1));
  w.hub->delay(wendle::on_topic(std::string(kRpcTopicPrefix) + "downlink"), 600ms);
  w.hub->slow_ack(wendle::on_topic(std::string(kRpcTopicPrefix) + "plant2"), 400ms);
  ClientSession s = session_of("downlink", "plant2", "k1", true);
  s.timeout = orn::Duration::from_millis(300);
  tl::expected<void, CycleFailure> pulled;
  {
    Trickle arriving(rpc);
    pulled = w.rt.block_on(pull_cycle(s, rpc, rt::Clock::now()));
  }
  w.hub->clear_faults();
  EXPECT_TRUE(pulled) << pulled.error().text;
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/d plant2 1"});
  EXPECT_EQ(w.plant2->blocks_left(), 0u);
}

// A block whose states were published and whose delete then fails on the serving node (its
// mailbox directory read-only) is not published again while the node offers it: only the delete
// is asked for again, and the failure says so. A block offered under the same id with another
// content is another block.
TEST_F(Client, ABlockWhoseDeleteFailsIsPublishedOnceAndOnlyItsDeleteAskedForAgain) {
  LogCapture logs;
  w.plant2->add_block("mbb_4", block_of("sensor:ro", 1, 3));
  w.plant2->fail_next("mailbox.delete_block", 3,
                      orn::Error(orn::ErrorKind::IOError, "Permission denied"));
  ClientSession s = session_of("ro", "plant2", "k1", true);
  s.duration = orn::Duration::from_millis(1000);
  EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  EXPECT_EQ(w.replicated->take(),
            (std::vector<std::string>{"ST/RAR/sensor/ro plant2 1", "ST/RAR/sensor/ro plant2 2",
                                      "ST/RAR/sensor/ro plant2 3"}));
  EXPECT_EQ(w.plant2->count("mailbox.delete_block"), 4u);
  EXPECT_EQ(w.plant2->blocks_left(), 0u);
  EXPECT_EQ(logs.with("error orn_vantle::replicator::client mailbox.delete_block of mailbox node1 "
                      "on node plant2 (client ro) failed: IO error: Permission denied; the delete "
                      "of block mbb_4 fails on node plant2: its states were published, so only "
                      "the delete is asked for again")
                .size(),
            1u);
  EXPECT_EQ(logs.with("processing node plant2 block mbb_4").size(), 1u);

  w.plant2->add_block("mbb_4", block_of("sensor:ro", 4, 1));
  s.duration = orn::Duration::from_millis(100);
  EXPECT_TRUE(w.rt.block_on(session_worker(s)));
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/ro plant2 4"});
}

TEST_F(Client, AnUntrustedClientPublishesOnlyWhatItsKeyAllows) {
  w.plant3->add_block("mbb_1", [] {
    auto b = block_of("sensor:ok/x", 1, 1);
    auto refused = block_of("sensor:secret", 2, 1);
    b.insert(b.end(), refused.begin(), refused.end());
    return b;
  }());
  EXPECT_EQ(call_text("client.start", id_params("c3")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.plant3->blocks_left() == 0; })));
  wait_sessions_idle();
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/ok/x plant3 1"});
  EXPECT_EQ(w.plant3->calls("mailbox.get_block").front().key_id, "k2");
}

// The trigger loop of a client, on a channel of the test's own: closing it after the trigger
// ends the loop once the trigger was handled.
struct LoopRun {
  rt::TaskHandle<void> loop;
  TriggerSender tx;
};
LoopRun start_loop(ClientSession s) {
  auto [tx, rx] = TriggerChannel::open(kTriggerCapacity);
  return {world().rt.spawn(client_trigger_loop(std::move(s), std::move(rx))), std::move(tx)};
}
// One trigger, then the channel's end: the loop has ended when this returns.
void trigger_and_close(LoopRun& run) {
  Trigger t;
  EXPECT_EQ(run.tx.try_send(std::move(t)), rt::SendResult::Sent);
  run.tx = TriggerSender();
  EXPECT_TRUE(world().rt.block_on(run.loop.join()).has_value());
}

TEST_F(Client, ATriggerStartsASessionOnlyWhenNoneRunsForTheNodeAndReplicationIsOn) {
  // A session of another client of plant3 still running: the trigger is dropped.
  auto [busy_tx, busy_rx] = rt::Channel<int>::open(1);
  auto busy = w.rt.spawn([](rt::Channel<int>::Receiver rx) -> asio::awaitable<void> {
    (void)co_await rx.recv();
  }(std::move(busy_rx)));
  {
    std::lock_guard g(active_sessions().mu);
    active_sessions().by_node["plant3"] = busy;
  }
  auto run = start_loop(session_of("other", "plant3", "k2", false));
  trigger_and_close(run);
  EXPECT_EQ(w.plant3->count("mailbox.get_block"), 0u);

  // Replication off: dropped too.
  busy_tx.close();
  EXPECT_TRUE(w.rt.block_on(busy.join()).has_value());
  EXPECT_EQ(call_text("disable"), "empty");
  run = start_loop(session_of("other", "plant3", "k2", false));
  trigger_and_close(run);
  EXPECT_EQ(w.plant3->count("mailbox.get_block"), 0u);
  EXPECT_EQ(call_text("status"),
            R"(Map({String("active_clients"): Seq([]), String("enabled"): Bool(false)}))");

  // On again: the next trigger starts a session, whose first cycle comes at once.
  EXPECT_EQ(call_text("enable"), "empty");
  run = start_loop(session_of("other", "plant3", "k2", false));
  trigger_and_close(run);
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.plant3->count("mailbox.get_block") > 0; })));
  wait_sessions_idle();

  // Once the service no longer serves, a trigger ends the loop for good, channel open or not.
  orn::SERVICE_ACTIVE = false;
  run = start_loop(session_of("other", "plant3", "k2", false));
  Trigger t;
  EXPECT_EQ(run.tx.try_send(std::move(t)), rt::SendResult::Sent);
  EXPECT_TRUE(w.rt.block_on(run.loop.join()).has_value());
  orn::SERVICE_ACTIVE = true;
}

TEST_F(Client, DisableCancelsRunningSessionsAndFreesTheirLocks) {
  w.plant2->add_block("mbb_1", block_of("sensor:a", 1, 1));
  w.plant2->hold(true);
  EXPECT_EQ(call_text("client.start", id_params("c1")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] {
    return call_text("_locks").find(R"(String("session_worker.c1"))") != std::string::npos;
  })));
  EXPECT_EQ(call_text("disable"), "empty");
  w.plant2->hold(false);
  ASSERT_TRUE(w.rt.block_on(eventually([&] { return w.plant2->idle(); })));
  EXPECT_TRUE(w.rt.block_on(
      eventually([&] { return call_text("_locks").find("session_worker") == std::string::npos; })));
  EXPECT_EQ(call_text("status"),
            R"(Map({String("active_clients"): Seq([]), String("enabled"): Bool(false)}))");
  EXPECT_EQ(call_text("client.start", id_params("c1")),
            R"(Error { kind: FunctionFailed, message: Some("the replicator is disabled") })");
  EXPECT_EQ(call_text("enable"), "empty");
  EXPECT_EQ(w.replicated->count(), 0u);
  EXPECT_EQ(w.plant2->blocks_left(), 1u);
}

// --- schedulers

TEST(Schedule, FireTimesAlreadyPastAreSkipped) {
  auto every_minute = orn::Schedule::parse("0 * * * * *");
  ASSERT_TRUE(every_minute);
  using std::chrono::minutes;
  const SystemTime base{std::chrono::hours(24 * 365 * 50)};  // a whole minute
  EXPECT_EQ(next_fire_time(*every_minute, base, base), base + minutes(1));
  // The machine slept for an hour: the next time is the first one after now, not the missed ones.
  EXPECT_EQ(next_fire_time(*every_minute, base, base + minutes(60) + std::chrono::seconds(1)),
            base + minutes(61));
  auto past = orn::Schedule::parse("0 0 0 1 1 * 1971");
  ASSERT_TRUE(past);
  EXPECT_EQ(next_fire_time(*past, base, base), std::nullopt);
}

// A cron expression firing every second for `n` seconds from `from` on, in local time, all in
// one minute (the next minute when `from`'s has too few seconds left).
std::string seconds_window(SystemTime from, int n) {
  std::time_t t = std::chrono::system_clock::to_time_t(from);
  std::tm lt{};
  localtime_r(&t, &lt);
  if (lt.tm_sec + n > 60) {
    t += 60 - lt.tm_sec;
    localtime_r(&t, &lt);
  }
  return fmt::format("{}-{} {} {} {} {} * {}", lt.tm_sec, lt.tm_sec + n - 1, lt.tm_min, lt.tm_hour,
                     lt.tm_mday, lt.tm_mon + 1, lt.tm_year + 1900);
}

TEST_F(Client, APerSecondScheduleStartsSessionsAndAFinishedOneSaysSo) {
  LogCapture logs;
  const size_t before = w.plant2->count("mailbox.get_block");
  auto [tx, rx] = TriggerChannel::open(kTriggerCapacity);
  std::vector<ClientSchedule> schedules;
  schedules.push_back(
      {*orn::Schedule::parse(seconds_window(std::chrono::system_clock::now() + 2s, 3)), "c1",
       CLIENT_MAILBOX_TRIGGERS.get()->at("c1")});
  schedules.push_back({*orn::Schedule::parse("0 0 0 1 1 * 1971"), "old", tx});
  w.rt.spawn(start_schedulers(std::move(schedules), orn::Duration::from_secs(1), *RPC.get()));
  const std::string finished = "auto-replication scheduling finished, no upcoming schedules";
  EXPECT_TRUE(w.rt.block_on(
      eventually([&] { return logs.with("client c1 " + finished).size() == 1; }, 90s)));
  EXPECT_EQ(logs.with("warning orn_vantle::replicator::client client old " + finished).size(), 1u);
  // One trigger per second of the window (fewer when a wake-up came after the next time, which is
  // then skipped).
  const size_t triggers =
      logs.with("debug orn_vantle::replicator::client triggering client c1").size();
  EXPECT_GE(triggers, 1u);
  EXPECT_LE(triggers, 3u);
  EXPECT_TRUE(
      w.rt.block_on(eventually([&] { return w.plant2->count("mailbox.get_block") > before; })));
  EXPECT_TRUE(logs.with("triggering client old").empty());
}

TEST_F(Client, SchedulersWaitForAnActiveCore) {
  LogCapture logs;
  w.core->script("test", orn::testing::Fault::answer(mp().map(1).s("active").t(false).b));
  auto [tx, rx] = TriggerChannel::open(kTriggerCapacity);
  std::vector<ClientSchedule> schedules;
  schedules.push_back({*orn::Schedule::parse("* * * * * *"), "waiting", tx});
  auto started =
      w.rt.spawn(start_schedulers(std::move(schedules), orn::Duration::from_secs(1), *RPC.get()));
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.core->count("test") >= 3; })));
  EXPECT_FALSE(started.is_finished());
  EXPECT_TRUE(logs.with("triggering client waiting").empty());
  // The service stops while the core is still loading: one error, no scheduler.
  orn::SERVICE_TERMINATING = true;
  EXPECT_TRUE(w.rt.block_on(started.join()).has_value());
  orn::SERVICE_TERMINATING = false;
  EXPECT_EQ(logs.with("error orn_vantle::replicator Function failed: core load wait aborted, the "
                      "service is not active")
                .size(),
            1u);
  w.core->script("test", orn::testing::Fault::answer(mp().map(1).s("active").t(true).b));
}

// --- self-repair

double now_secs() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

orn::Result<void> repair(const std::string& client, std::shared_ptr<SelfRepairJob> job,
                         std::optional<double> range = std::nullopt, bool force = false) {
  return world().rt.block_on(self_repair(client, std::move(job), range, force));
}

bool repair_task_stored(const std::string& key) {
  auto v = world().rt.block_on((*REPAIR_TASKS.get())->get(key));
  return v && *v;
}

TEST(SelfRepairKey, NodeOidAndTheShortestTextOfBothEnds) {
  const auto oid = *orn::OID::parse("sensor:line1/temp");
  EXPECT_EQ(repair_task_key("plant2", oid, 1700000000.5, 1700000060),
            "plant2-sensor:line1/temp-1700000000.5-1700000060");
  EXPECT_EQ(repair_task_key("n", oid, 0.0001, -2.25), "n-sensor:line1/temp-0.0001--2.25");
  struct Row {
    double a, b;
    bool gap;
  };
  for (const Row& r : std::vector<Row>{{0, 5, false},  // equal to the gap: no hole
                                       {0, 5.001, true},
                                       {10, 0, false},  // descending
                                       {0, std::nan(""), false}}) {
    EXPECT_EQ(is_history_gap(r.a, r.b, 5), r.gap) << r.a << " " << r.b;
  }
  // The fill carries whole seconds plus nanoseconds of each end, truncated.
  EXPECT_EQ(fill_request("node1", 1.0000000015, -3).debug(),
            R"(Map({String("db_svc"): Unit, String("i"): String("node1"), )"
            R"(String("t_end"): F64(0.0), String("t_start"): F64(1.000000001), )"
            R"(String("xopts"): Map({})}))");
}

TEST_F(Client, AHistoryGapIsRequestedOnceAndAgainWithForce) {
  LogCapture logs;
  const double t = std::floor(now_secs()) - 100.25;
  auto job = job_of("plant2", {"sensor:gap1"});
  w.history->add("sensor:gap1",
                 orn::testing::FakeHistory::record("sensor:gap1", 1, Value::u8(1), t));
  w.history->add("sensor:gap1",
                 orn::testing::FakeHistory::record("sensor:gap1", 1, Value::u8(2), t + 60));
  ASSERT_TRUE(repair("c1", job));
  auto fills = w.plant2->calls("mailbox.fill");
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].key_id, "k1");
  EXPECT_EQ(fills[0].params->debug(),
            fmt::format(R"(Map({{String("db_svc"): Unit, String("i"): String("node1"), )"
                        R"(String("t_end"): F64({}), String("t_start"): F64({}), )"
                        R"(String("xopts"): Map({{}})}}))",
                        orn::float_text_with_point(t + 60), orn::float_text_with_point(t)));
  const auto key = repair_task_key("plant2", job->oid[0], t, t + 60);
  EXPECT_TRUE(repair_task_stored(key));
  EXPECT_EQ(
      logs.with(fmt::format("warning orn_vantle::replicator::client self-repair found history "
                            "gap {}-{}, requesting data from remote plant2",
                            orn::shortest_float_text(t), orn::shortest_float_text(t + 60)))
          .size(),
      1u);
  EXPECT_EQ(logs.with("self-repair c1 completed for plant2 (sensor:gap1)").size(), 1u);
  // The history query: the item, the range back from now, compact.
  auto q = w.history->calls("state_history");
  ASSERT_EQ(q.size(), 1u);
  auto qv = orn::value_from_msgpack(q[0].params);
  ASSERT_TRUE(qv);
  EXPECT_EQ(qv->get("i")->debug(), R"(String("sensor:gap1"))");
  EXPECT_NEAR(*qv->get("t_end")->as_float() - *qv->get("t_start")->as_float(), 86400, 1e-3);
  EXPECT_EQ(qv->get("compact")->debug(), "Bool(true)");

  ASSERT_TRUE(repair("c1", job));
  EXPECT_EQ(w.plant2->count("mailbox.fill"), 1u);
  ASSERT_TRUE(repair("c1", job, 3600, true));
  EXPECT_EQ(w.plant2->count("mailbox.fill"), 2u);
  EXPECT_NEAR(*orn::value_from_msgpack(w.history->calls("state_history").back().params)
                   ->get("t_start")
                   ->as_float(),
              now_secs() - 3600, 60);
}

TEST_F(Client, SelfRepairEdgesOfTheHistory) {
  LogCapture logs;
  const double t = std::floor(now_secs()) - 1000;
  auto add = [&](const std::string& oid, double at) {
    w.history->add(oid, orn::testing::FakeHistory::record(oid, 1, std::nullopt, at));
  };
  // No point; points no more than `gap` apart after a late start; descending points.
  add("sensor:late", t);
  add("sensor:late", t + 5);
  add("sensor:down", t + 50);
  add("sensor:down", t);
  auto job = job_of("plant2", {"sensor:none", "sensor:late", "sensor:down"});
  job->range = 2000;
  ASSERT_TRUE(repair("c1", job));
  EXPECT_EQ(w.plant2->count("mailbox.fill"), 0u);
  EXPECT_EQ(
      logs.with("warning orn_vantle::replicator::client no data for the selected range").size(),
      1u);
  EXPECT_EQ(logs.with("a gap found at start, consider increasing range").size(), 2u);
  EXPECT_EQ(logs.with("completed for plant2").size(), 3u);

  // A refused fill is logged, nothing stored, and asked for again by the next run; a stretch
  // whose key could never be stored is skipped without asking.
  add("sensor:refused", t);
  add("sensor:refused", t + 10);
  const std::string long_oid = "sensor:" + std::string(300, 'x');
  add(long_oid, t);
  add(long_oid, t + 10);
  add(long_oid, t + 30);
  auto second = job_of("plant2", {"sensor:refused", long_oid});
  second->range = 2000;
  w.plant2->fail_next("mailbox.fill", 1, orn::Error::access("remote mailbox fill is not allowed"));
  ASSERT_TRUE(repair("c1", second));
  EXPECT_EQ(logs.with("error orn_vantle::replicator::client unable to fill mailbox on plant2: "
                      "Access denied: remote mailbox fill is not allowed")
                .size(),
            1u);
  EXPECT_FALSE(repair_task_stored(repair_task_key("plant2", second->oid[0], t, t + 10)));
  EXPECT_EQ(logs.with("over the limit of 256").size(), 2u);
  EXPECT_EQ(w.plant2->count("mailbox.fill"), 1u);
  ASSERT_TRUE(repair("c1", second));
  EXPECT_EQ(w.plant2->count("mailbox.fill"), 2u);

  // A stop under way: the run ends at once with success, without its completed line.
  orn::SERVICE_TERMINATING = true;
  auto stopped = repair("c1", job_of("plant2", {"sensor:late"}));
  orn::SERVICE_TERMINATING = false;
  EXPECT_TRUE(stopped);
  EXPECT_EQ(logs.with("completed for plant2 (sensor:late)").size(), 1u);

  // No lock for the node, a history service that refuses: the run fails.
  auto nowhere = repair("c1", job_of("nowhere", {"sensor:late"}));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().display(), "Core error: node lock not found for nowhere");
  w.history->script("state_history", orn::testing::Fault::fail(-32001, "no such item"),
                    w.history->count("state_history") + 1);
  auto refused = repair("c1", job_of("plant2", {"sensor:late"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Resource not found: no such item");
}

// A fill that fails on the link, or that the node could not serve for want of a service of its
// own, ends the run there, told once with what is left, and the next run takes the holes up; a
// fill the node refuses is the one hole's, and the run goes on. The same failure again, run after
// run, is told once and then counted.
TEST_F(Client, ASelfRepairRunEndsAtTheFirstFillTheLinkFails) {
  struct Row {
    const char* name;
    std::function<void()> fault;
    size_t fills;        // fills the node got in the run (of 4 holes)
    std::string failed;  // the error line
    bool stops;
  };
  const std::string topic = std::string(kRpcTopicPrefix) + "plant2";
  const std::vector<Row> rows = {
      {"the request cannot go out", [&] { w.hub->fail_publish(wendle::on_topic(topic)); }, 0,
       "unable to fill mailbox on plant2: IO error: publication refused", true},
      {"no answer in time (as the call's own deadline gives it)",
       [&] { w.plant2->fail_next("mailbox.fill", 1, orn::Error(orn::ErrorKind::Timeout)); }, 1,
       "unable to fill mailbox on plant2: Timed out", true},
      {"the node refuses the hole",
       [&] { w.plant2->fail_next("mailbox.fill", 1, orn::Error::access("not this one")); }, 4,
       "unable to fill mailbox on plant2: Access denied: not this one", false},
      {"the node cannot reach its own services",
       [&] { w.plant2->fail_next("mailbox.fill", 1, orn::Error(orn::ErrorKind::BusNotDelivered)); },
       1,
       "unable to fill mailbox on plant2: Bus not delivered; node plant2 could not reach a service "
       "of its own over its bus: its collector (named by its replicator's server.collector_svc), "
       "or the core or the history database that collector fills from",
       true},
  };
  const double t = std::floor(now_secs()) - 1000;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    LogCapture logs;
    w.plant2->reset();
    // Three holes in the first item, one in the second.
    const std::string first = fmt::format("sensor:link{}a", r);
    const std::string second = fmt::format("sensor:link{}b", r);
    for (double at : {t, t + 10, t + 20, t + 30}) {
      w.history->add(first, orn::testing::FakeHistory::record(first, 1, std::nullopt, at));
    }
    for (double at : {t, t + 10}) {
      w.history->add(second, orn::testing::FakeHistory::record(second, 1, std::nullopt, at));
    }
    auto job = job_of("plant2", {first, second});
    job->range = 2000;
    row.fault();
    ASSERT_TRUE(repair("c1", job));
    w.hub->clear_faults();
    EXPECT_EQ(w.plant2->count("mailbox.fill"), row.fills);
    const auto failed = logs.with(row.failed);
    ASSERT_EQ(failed.size(), 1u);
    const std::string stop = fmt::format(
        "; self-repair c1 stops there: 3 holes of {} from this one on and 1 item after it wait for "
        "the next run",
        first);
    EXPECT_EQ(failed[0].ends_with(stop), row.stops) << failed[0];
    EXPECT_EQ(logs.with("completed for plant2").size(), row.stops ? 0u : 2u);
    // The next run asks for every hole not filled yet.
    ASSERT_TRUE(repair("c1", job));
    EXPECT_EQ(w.plant2->count("mailbox.fill"), row.stops ? row.fills + 4 : 5u);
  }

  LogCapture logs;
  w.plant2->reset();
  const std::string item = "sensor:refused_each_run";
  for (double at : {t, t + 10, t + 20, t + 30, t + 40}) {
    w.history->add(item, orn::testing::FakeHistory::record(item, 1, std::nullopt, at));
  }
  auto job = job_of("plant2", {item});
  job->range = 2000;
  w.plant2->fail_next("mailbox.fill", 12, orn::Error::access("not this one"));
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(repair("c1", job));
  EXPECT_EQ(w.plant2->count("mailbox.fill"), 12u);
  const std::string refused =
      "error orn_vantle::replicator::client unable to fill mailbox on plant2: Access denied: not "
      "this one";
  EXPECT_EQ(
      logs.with(refused),
      (std::vector<std::string>{refused, refused + " (9 more like it since the last such line)"}));
}

TEST(SelfRepairParams, MapAndArrayForms) {
  struct Row {
    std::vector<uint8_t> in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {mp().map(1).s("i").s("c1").b, "c1 none false"},
      {mp().map(3).s("i").s("c1").s("range").u(3600).s("x").t(true).b, "c1 3600 false"},
      {mp().arr(2).s("c1").nil().b, "c1 none false"},
      {mp().arr(3).s("c1").f(1.5).t(true).b, "c1 1.5 true"},
      {mp().arr(1).s("c1").b,
       "Invalid data: invalid length 1, expected struct Params with 3 elements"},
      {mp().arr(4).s("c1").nil().t(true).u(1).b,
       "Invalid data: array had incorrect length, expected 3"},
      {mp().map(1).s("range").u(1).b, "Invalid data: missing field `i`"},
      {mp().map(2).s("i").s("a").s("i").s("b").b, "Invalid data: duplicate field `i`"},
      {mp().s("c1").b, "Invalid data: invalid type: string \"c1\", expected struct Params"},
  };
  for (const auto& r : rows) {
    auto p = deserialize_self_repair_params(r.in);
    std::string got =
        p ? fmt::format("{} {} {}", p->i, p->range ? orn::shortest_float_text(*p->range) : "none",
                        p->force)
          : p.error().display();
    EXPECT_EQ(got, r.out);
  }
}

TEST_F(Client, ALoopTickWhileAManualRunGoesOnIsSkipped) {
  auto job = job_of("plant4", {"sensor:loop"});
  job->repair_interval = orn::Duration::from_millis(20);
  auto permit = job->permit->try_acquire();
  ASSERT_TRUE(permit);
  const size_t before = w.history->count("state_history");
  auto loop = w.rt.spawn(self_repair_loop("loop", job));
  w.rt.block_on(rt::sleep(200ms));
  EXPECT_EQ(w.history->count("state_history"), before);
  permit->release();
  EXPECT_TRUE(
      w.rt.block_on(eventually([&] { return w.history->count("state_history") > before; })));
  loop.abort();
  (void)w.rt.block_on(loop.join());
}

// --- bus methods

TEST_F(Client, BusMethodRefusals) {
  struct Row {
    const char* method;
    std::vector<uint8_t> params;
    std::string out;
  };
  // An error reply carries its (here empty) message bytes across the bus.
  const std::string no_params = R"(Error { kind: InvalidParameter, message: Some("") })";
  const std::vector<Row> rows = {
      {"status", {0xc0}, no_params},
      {"_locks", {0xc0}, no_params},
      {"enable", {0x90}, no_params},
      {"disable", {0x80}, no_params},
      {"client.start", {}, no_params},
      {"client.self_repair", {}, no_params},
      {"client.start", mp().map(1).s("x").u(1).b,
       R"(Error { kind: InvalidData, message: Some("missing field `i`") })"},
      {"client.start", id_params("c9"),
       R"(Error { kind: ResourceNotFound, message: Some("client not found") })"},
      {"client.self_repair", id_params("c2"),
       R"(Error { kind: ResourceNotFound, message: Some("client not found or self-repair not configured") })"},
      {"client.self_repair", mp().arr(1).s("c1").b,
       R"(Error { kind: InvalidData, message: Some("invalid length 1, expected struct Params with 3 elements") })"},
      {"Status", {}, R"(Error { kind: MethodNotFound, message: Some("") })"},
      {"info", {}, "ok"},
  };
  for (const auto& r : rows) {
    auto got = call_text(r.method, r.params);
    if (r.out == "ok") {
      EXPECT_EQ(got.find("Error"), std::string::npos) << r.method;
    } else {
      EXPECT_EQ(got, r.out) << r.method;
    }
  }
  // While replication is off, client.start refuses even what it could not read.
  EXPECT_EQ(call_text("disable"), "empty");
  EXPECT_EQ(call_text("client.start", {}), no_params);
  for (auto params : {id_params("c9"), mp().u(1).b}) {
    EXPECT_EQ(call_text("client.start", params),
              R"(Error { kind: FunctionFailed, message: Some("the replicator is disabled") })");
  }
  EXPECT_EQ(call_text("enable"), "empty");
  // A method name that is no UTF-8; a service that is not active.
  EXPECT_EQ(call_text("\xff"), R"(Error { kind: BusData, message: Some("") })");
  orn::SERVICE_ACTIVE = false;
  for (const char* m : {"status", "test", "info", "stop"}) {
    EXPECT_EQ(call_text(m), R"(Error { kind: NotReady, message: Some("service is not ready") })");
  }
  orn::SERVICE_ACTIVE = true;
}

TEST_F(Client, ProcessDirReplaysBlockFilesAndSaysWhoAskedForWhichDirectory) {
  LogCapture logs;
  const std::string blocks = w.dir.file("carried");
  std::filesystem::create_directories(blocks);
  const auto data = block_of("sensor:dir", 42, 1);
  std::ofstream(blocks + "/mbb_1", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  EXPECT_EQ(call_text("process_dir", mp().map(2).s("path").s(blocks).s("node").s("plantX").b),
            "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.replicated->count() == 1; })));
  EXPECT_EQ(w.replicated->take(), std::vector<std::string>{"ST/RAR/sensor/dir plantX 42"});
  EXPECT_EQ(logs.with(fmt::format("info orn_vantle::replicator process_dir called by test.caller: "
                                  "{} (node plantX)",
                                  blocks))
                .size(),
            1u);
  EXPECT_EQ(call_text("process_dir", mp().map(1).s("path").s(blocks).b),
            R"(Error { kind: InvalidData, message: Some("missing field `node`") })");
}

TEST_F(Client, ASecondSelfRepairOfAClientIsRefusedWhileTheFirstRuns) {
  LogCapture logs;
  const auto job = w.jobs["c1"];
  // The first run waits for its history answer, holding its permit and the node's lock.
  const size_t n = w.history->count("state_history");
  w.history->script("state_history", orn::testing::Fault::hold(), n + 1);
  EXPECT_EQ(call_text("client.self_repair", id_params("c1")), "empty");
  EXPECT_TRUE(w.rt.block_on(eventually([&] { return w.history->count("state_history") > n; })));
  EXPECT_EQ(
      call_text("client.self_repair", id_params("c1")),
      R"(Error { kind: ResourceBusy, message: Some("client self-repairing is already active") })");
  EXPECT_NE(call_text("_locks").find(R"(String("owner"): String("self_repair.worker.c1"))"),
            std::string::npos);
  // Another client is not held up, replication off or not.
  EXPECT_EQ(call_text("disable"), "empty");
  EXPECT_EQ(call_text("client.self_repair", id_params("c3")), "empty");
  EXPECT_EQ(call_text("enable"), "empty");
  w.history->release();
  EXPECT_TRUE(w.rt.block_on(eventually([&] {
    return logs.with("self-repair c1 completed for plant2 (sensor:c1)").size() == 1 &&
           logs.with("self-repair c3 completed for plant3 (sensor:c3)").size() == 1 &&
           job->permit->available() == 1;
  })));
}

TEST_F(Client, KeyServicePublicationsDropCachedKeysAndAcls) {
  auto rpc = *RPC.get();
  auto fetch = [&] { return w.rt.block_on(get_key_enc_options(rpc, "k1")).has_value(); };
  auto acl = [&] { return w.rt.block_on(get_key_acl(rpc, "k2")).has_value(); };
  ASSERT_TRUE(fetch() && acl());
  const int gets = w.keys->key_gets();
  const int auths = w.keys->auth_keys();
  ASSERT_TRUE(fetch() && acl());
  EXPECT_EQ(w.keys->key_gets(), gets);
  auto publish = [&](std::string_view topic) {
    w.rt.block_on(
        [](std::shared_ptr<corvel::RpcClient> c, std::string topic) -> asio::awaitable<void> {
          auto bus = c->client();
          auto g = co_await bus->lock();
          auto confirm = co_await g->publish(topic, "", corvel::QoS::Processed);
          if (confirm && *confirm) (void)co_await (*confirm)->recv();
        }(w.caller, std::string(topic)));
  };
  // Another ACL, an empty key id: nothing dropped.
  publish("AAA/ACL/acl9");
  publish("AAA/KEY/");
  ASSERT_TRUE(fetch() && acl());
  EXPECT_EQ(w.keys->key_gets(), gets);
  EXPECT_EQ(w.keys->auth_keys(), auths);
  publish("AAA/KEY/k1");
  EXPECT_TRUE(w.rt.block_on(eventually([&] {
    fetch();
    return w.keys->key_gets() == gets + 1;
  })));
  publish("AAA/ACL/acl2");
  EXPECT_TRUE(w.rt.block_on(eventually([&] {
    acl();
    return w.keys->auth_keys() == auths + 1;
  })));
  // A key's publication drops its ACL too.
  publish("AAA/KEY/k2");
  EXPECT_TRUE(w.rt.block_on(eventually([&] {
    acl();
    return w.keys->auth_keys() == auths + 2;
  })));
}

TEST(ServiceInfo, TheReplicatorDescribesItsMethods) {
  const auto info = replicator_service_info();
  EXPECT_EQ(info.description, "fastholt replication service [replicator]");
  std::set<std::string> names;
  for (const auto& [name, m] : info.methods) {
    std::string params;
    std::set<std::string> sorted;
    for (const auto& [p, flag] : m.params) sorted.insert(p + (flag.required ? "!" : "?"));
    for (const auto& p : sorted) params += p;
    names.insert(name + "(" + params + ")");
  }
  EXPECT_EQ(names, (std::set<std::string>{"_locks()", "client.self_repair(force?i!range?)",
                                          "client.start(i!)", "disable()", "enable()",
                                          "process_dir(delete?node!path!)", "status()"}));
}

}  // namespace
}  // namespace vantle
