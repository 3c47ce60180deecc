// Replication end to end: two nodes on one machine, each with its own bus (the corvel-broker
// executable), linked by a pub/sub server: mosquitto in one run, our skarn-server in the other.
//   node A: the core and the key service (doubles, in this test), orn-vantle as collector keeping
//           a mailbox for node B, orn-vantle as replicator serving that mailbox;
//   node B: the core and the key service, orn-vantle as replicator pulling node A's mailbox every
//           second (encrypted under key k1, ACL checked), and a watcher of ST/RAR/#.
// The test publishes numbered states of several items on node A's bus. Meanwhile it cuts the
// link several times (the pub/sub server killed, and started again on the same address once both
// replicators have ended through their watchdog) and kills node B's replicator with SIGKILL while
// it publishes a block. It plays the node: a service that ended is started again a second later.
// At the end every state must have arrived on node B with its value, in order per item, none
// lost; a state may arrive twice only when node B's replicator started again between its two
// arrivals (after the kill, or after a cut that fell between the publication of a block and its
// deletion on node A).
//
// A manual measurement (Release build) sets the run through the environment: ORN_E2E_STATES
// (default 100000), ORN_E2E_RATE (states published per second, default 5000), ORN_E2E_BLOCK
// (node A's max_block_size, default 300000; the mailbox opens at most one block a second, so this
// bounds the rate it takes) and ORN_E2E_DISRUPT=0 (neither cuts nor the kill).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/item_state.h"
#include "orn-common/record_test_util.h"
#include "testing/broker_process.h"
#include "testing/fake_key_service.h"
#include "testing/fake_services.h"
#include "testing/mosquitto.h"
#include "testing/service_process.h"
#include "testing/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using orn::Value;
using orn::rectest::mp;
using orn::testing::ServiceProcess;
using Clock = std::chrono::steady_clock;
namespace rt = orn::rt;

constexpr size_t kItems = 8;
constexpr const char* kVantle = "orn-vantle";
// The bound of the waits for what a healthy run does within seconds: generous, for a loaded
// two-core machine running the sanitizer build.
constexpr auto kLong = 90s;

size_t env_or(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point t0, Clock::time_point t = Clock::now()) {
  return std::chrono::duration<double>(t - t0).count();
}

Value map(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<orn::MapEntry> out;
  for (auto& [k, v] : entries) out.push_back({Value::string(k), std::move(v)});
  return Value::map(std::move(out));
}
Value text(std::string_view s) { return Value::string(s); }

// Polls `done` until it holds; false once `limit` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The peak resident set of a process, from /proc (kB; 0 when unreadable).
uint64_t vm_hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The services of both nodes as the node runs them: each started from its start frame, and
// started again kRestartDelay after it ended, until the node stops.
constexpr auto kRestartDelay = 1s;

class NodePlayer {
 public:
  struct End {
    Clock::time_point at;  // when it was seen ended (at most a poll after the fact)
    int code;
  };
  struct Service {
    std::string label;
    std::vector<uint8_t> frame;
    std::unique_ptr<ServiceProcess> process;
    std::vector<End> ends;
    Clock::time_point ended_at;
    std::string logs;  // standard error of the runs that ended
  };

  explicit NodePlayer(Clock::time_point t0) : t0_(t0) {}
  ~NodePlayer() { stop(); }

  Service& add(std::string label, const orn::Initial& initial) {
    std::lock_guard g(mu_);
    auto& s = *services_.emplace_back(std::make_unique<Service>());
    s.label = std::move(label);
    s.frame = orn::testing::start_frame(initial);
    launch(s);
    return s;
  }
  void play() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        {
          std::lock_guard g(mu_);
          for (auto& s : services_) tend(*s);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // SIGKILL to the running process of `s`; false when none runs.
  bool kill(Service& s) {
    std::lock_guard g(mu_);
    if (!s.process) return false;
    s.process->signal(SIGKILL);
    return true;
  }
  bool running(const Service& s) {
    std::lock_guard g(mu_);
    return s.process != nullptr;
  }
  size_t ends(const Service& s) {
    std::lock_guard g(mu_);
    return s.ends.size();
  }
  std::vector<End> all_ends(const Service& s) {
    std::lock_guard g(mu_);
    return s.ends;
  }
  // The peak memory of the running processes, by label.
  std::vector<std::pair<std::string, uint64_t>> peaks() {
    std::lock_guard g(mu_);
    std::vector<std::pair<std::string, uint64_t>> out;
    for (auto& s : services_) {
      if (s->process) out.emplace_back(s->label, vm_hwm_kb(s->process->pid()));
    }
    return out;
  }
  // Stops restarting, then stops each service through its standard input (any byte but 0x00) and
  // returns what did not end with exit code 0.
  std::vector<std::string> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard g(mu_);
    std::vector<std::string> failed;
    for (auto& s : services_) {
      if (s->process) s->process->write({0x01});
    }
    for (auto& s : services_) {
      if (!s->process) continue;
      const auto code = s->process->wait_exit(30s);
      if (code != 0) {
        failed.push_back(fmt::format("{} stopped with {}:\n{}", s->label,
                                     code ? std::to_string(*code) : "no exit", s->process->err()));
      }
      s->process.reset();
    }
    return failed;
  }
  // What the services wrote on standard error, runs that ended first.
  std::string logs() {
    std::lock_guard g(mu_);
    std::string out;
    for (auto& s : services_) {
      out += fmt::format("---- {}\n{}{}", s->label, s->logs, s->process ? s->process->err() : "");
    }
    return out;
  }

 private:
  void launch(Service& s) {
    orn::testing::StartOptions o;
    o.env = {"ORN_SVC_DEBUG=1"};  // logs on standard error
    s.process = std::make_unique<ServiceProcess>(orn::testing::bin_path(kVantle), o);
    s.process->write(s.frame);
  }
  void tend(Service& s) {
    if (s.process) {
      const auto code = s.process->wait_exit(0ms);
      if (!code) return;
      s.ended_at = Clock::now();
      s.ends.push_back({s.ended_at, *code});
      s.logs += s.process->err();
      s.process.reset();
      fmt::print("[{:6.1f} s] {} ended with exit code {}; the node starts it again in 1 s\n",
                 seconds_since(t0_), s.label, *code);
      std::fflush(stdout);
    } else if (Clock::now() - s.ended_at >= kRestartDelay) {
      launch(s);
    }
  }

  Clock::time_point t0_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Service>> services_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The pub/sub server between the nodes, killed and started again on the same address.
class LinkServer {
 public:
  enum class Kind { Mqtt, Skarn };

  static std::unique_ptr<LinkServer> start(Kind kind, const std::string& dir) {
    auto s = std::unique_ptr<LinkServer>(new LinkServer);
    s->kind_ = kind;
    s->skarn_path_ = dir + "/skarn.sock";
    if (!s->restart()) return nullptr;
    return s;
  }
  ~LinkServer() { kill(); }

  // What the server itself said (mosquitto's log, every run of it), for a failure's message.
  std::string log() const { return mqtt_ ? "\n== mosquitto's log\n" + mqtt_->log() : ""; }

  // The `pubsub` section of both replicators.
  Value pubsub() const {
    const bool mqtt = kind_ == Kind::Mqtt;
    return map({{"proto", text(mqtt ? "mqtt" : "skarn")},
                {"host", text(mqtt ? "127.0.0.1:" + std::to_string(mqtt_->port()) : skarn_path_)},
                {"ping_interval", Value::f64(0.5)}});
  }
  // As a crash would: connections reset, nothing said goodbye.
  void kill() {
    if (mqtt_) mqtt_->kill();
    if (skarn_) {
      skarn_->signal(SIGKILL);
      skarn_.reset();
    }
  }
  bool restart() {
    if (kind_ == Kind::Mqtt) {
      if (!mqtt_) {
        auto m = orn::testing::Mosquitto::start();
        EXPECT_TRUE(m) << m.error().display();
        if (m) mqtt_ = std::move(*m);
        return m.has_value();
      }
      auto r = mqtt_->restart();
      EXPECT_TRUE(r) << r.error().display();
      return r.has_value();
    }
    auto s =
        corvel::BrokerProcess::start(orn::testing::bin_path("skarn-server"), skarn_path_, false);
    EXPECT_TRUE(s) << s.error().display();
    if (s) skarn_ = std::move(*s);
    return s.has_value();
  }

 private:
  LinkServer() = default;
  Kind kind_ = Kind::Skarn;
  std::string skarn_path_;
  std::unique_ptr<orn::testing::Mosquitto> mqtt_;
  std::unique_ptr<corvel::BrokerProcess> skarn_;
};

constexpr const char* kReplicator = "orn.vantle.repl";

// What node B's watcher saw on ST/RAR/#, state by state (the states are numbered 1..n; state k
// is an item "sensor:e2e/s<k mod 8>" whose value and ieid carry k), and on SVC/ST the starts of
// node B's replicator, in the one order in which node B's bus passed them on.
class Arrivals {
 public:
  explicit Arrivals(size_t n)
      : first_(n + 1), starts_before_(n + 1, 0), seen_(n + 1, 0), last_(kItems, 0) {}

  struct Duplicate {
    uint64_t seq;
    Clock::time_point first, again;
    // The "ready" reports of node B's replicator seen before each of the two arrivals.
    uint32_t starts_first, starts_again;
  };

  void take(const corvel::Frame& f) {
    const auto now = Clock::now();
    std::lock_guard g(mu_);
    if (f.topic() == "SVC/ST") {
      static constexpr std::string_view kReady = "\x81\xa6status\xa5ready";
      const auto payload = f.payload();
      if (f.sender() == kReplicator &&
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()) ==
              kReady) {
        ++starts_;
      }
      return;
    }
    const auto seq = check(f);
    if (!seq) return;
    if (seen_[*seq]++ > 0) {
      duplicates_.push_back({*seq, first_[*seq], now, starts_before_[*seq], starts_});
      return;
    }
    first_[*seq] = now;
    starts_before_[*seq] = starts_;
    ++received_;
    const size_t item = *seq % kItems;
    if (*seq < last_[item]) {
      if (out_of_order_++ == 0) {
        first_fault_ =
            fmt::format("state {} of item s{} arrived after state {}", *seq, item, last_[item]);
      }
    }
    last_[item] = std::max(last_[item], *seq);
    // A state that the ended process published may still arrive: the kill waits for the next
    // state while there is no process to kill.
    if (kill_ && kill_()) {
      killed_at_ = Clock::now();
      starts_at_kill_ = starts_;
      kill_ = nullptr;
    }
  }
  // The next state to arrive calls `kill` at once (on node B's replicator, in the middle of the
  // block it publishes); `kill` says false when there is no process to kill.
  void kill_on_next(std::function<bool()> kill) {
    std::lock_guard g(mu_);
    kill_ = std::move(kill);
  }
  std::optional<Clock::time_point> killed_at() {
    std::lock_guard g(mu_);
    return killed_at_;
  }
  // The "ready" reports seen when the kill was sent: the next one is its successor's.
  std::optional<uint32_t> starts_at_kill() {
    std::lock_guard g(mu_);
    return starts_at_kill_;
  }
  size_t received() {
    std::lock_guard g(mu_);
    return received_;
  }
  uint32_t starts() {
    std::lock_guard g(mu_);
    return starts_;
  }
  std::optional<Clock::time_point> first_arrival(uint64_t seq) {
    std::lock_guard g(mu_);
    if (seen_[seq] == 0) return std::nullopt;
    return first_[seq];
  }
  std::vector<Duplicate> duplicates() {
    std::lock_guard g(mu_);
    return duplicates_;
  }
  size_t out_of_order() {
    std::lock_guard g(mu_);
    return out_of_order_;
  }
  size_t wrong() {
    std::lock_guard g(mu_);
    return wrong_;
  }
  std::string first_fault() {
    std::lock_guard g(mu_);
    return first_fault_;
  }
  // The states that never arrived, as ranges.
  std::string missing(size_t* count) {
    std::lock_guard g(mu_);
    std::string out;
    *count = 0;
    for (size_t k = 1; k < seen_.size(); ++k) {
      if (seen_[k] != 0) continue;
      size_t end = k;
      while (end + 1 < seen_.size() && seen_[end + 1] == 0) ++end;
      *count += end - k + 1;
      if (out.size() < 400) out += fmt::format("{}..{} ", k, end);
      k = end;
    }
    return out;
  }

 private:
  // The state's number, after checking that it arrived whole: its topic, value, ieid and node.
  std::optional<uint64_t> check(const corvel::Frame& f) {
    auto fault = [&](std::string what) -> std::optional<uint64_t> {
      if (wrong_++ == 0) first_fault_ = what;
      return std::nullopt;
    };
    const auto topic = f.topic().value_or("");
    auto ev = orn::decode_msgpack<orn::RemoteStateEvent>(f.payload());
    if (!ev) return fault(fmt::format("{}: {}", topic, ev.error().into_error().display()));
    const auto seq = ev->value.as_unsigned();
    if (!seq || *seq == 0 || *seq >= seen_.size()) {
      return fault(fmt::format("{}: value {}", topic, ev->value.debug()));
    }
    if (topic != fmt::format("ST/RAR/sensor/e2e/s{}", *seq % kItems) || ev->node != "plantA" ||
        ev->status != 1 || ev->ieid.first != 1 || ev->ieid.second != *seq) {
      return fault(fmt::format("state {} arrived as {} node {} status {} ieid [{}, {}]", *seq,
                               topic, ev->node, ev->status, ev->ieid.first, ev->ieid.second));
    }
    return seq;
  }

  std::mutex mu_;
  std::vector<Clock::time_point> first_;
  std::vector<uint32_t> starts_before_;  // of node B's replicator, when the state first came
  uint32_t starts_ = 0;
  std::vector<uint8_t> seen_;
  std::vector<uint64_t> last_;
  std::vector<Duplicate> duplicates_;
  size_t received_ = 0, out_of_order_ = 0, wrong_ = 0;
  std::string first_fault_;
  std::function<bool()> kill_;
  std::optional<Clock::time_point> killed_at_;
  std::optional<uint32_t> starts_at_kill_;
};

asio::awaitable<void> watch(corvel::FrameReceiver frames, std::shared_ptr<Arrivals> arrivals) {
  while (auto f = co_await frames.recv()) arrivals->take(**f);
}

struct Publisher {
  std::atomic<size_t> sent{0};
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
  Clock::time_point first_at, last_at;
  std::string error;
};

// Publishes states 1..n on the bus as the core publishes local item states, `rate` per second.
asio::awaitable<void> publish(std::shared_ptr<corvel::IpcClient> bus, size_t n, double rate,
                              std::shared_ptr<Publisher> p) {
  p->first_at = Clock::now();
  for (uint64_t seq = 1; seq <= n && !p->cancel; ++seq) {
    if (seq % 100 == 1) {
      const auto due = p->first_at + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>((seq - 1) / rate));
      if (due > Clock::now()) co_await rt::sleep(due - Clock::now());
    }
    const std::string topic = fmt::format("ST/LOC/sensor/e2e/s{}", seq % kItems);
    auto payload = mp().map(4)
                       .s("status")
                       .i(1)
                       .s("value")
                       .u(seq)
                       .s("ieid")
                       .arr(2)
                       .u(1)
                       .u(seq)
                       .s("t")
                       .f(1.7e9 + static_cast<double>(seq) / 1000)
                       .b;
    if (seq == n) p->last_at = Clock::now();
    auto r = co_await bus->publish(topic, corvel::BusPayload(std::move(payload)), corvel::QoS::No);
    if (!r) {
      p->error = fmt::format("publishing state {}: {}", seq, r.error().display());
      break;
    }
    p->sent = seq;
  }
  (void)co_await bus->ping();  // what is buffered goes out now
  p->done = true;
}

class Replication : public ::testing::TestWithParam<LinkServer::Kind> {
 protected:
  struct Node {
    std::string name;
    std::unique_ptr<corvel::BrokerProcess> bus;
    std::shared_ptr<corvel::RpcClient> caller;
  };

  void SetUp() override {
    link = LinkServer::start(GetParam(), dir.path());
    ASSERT_TRUE(link);
    keys->add_key("k1", "secret-k1", orn::testing::acl_msgpack("e2e", true, {}, {}, {}, {}));
    for (Node* n : {&a, &b}) {
      auto bus = corvel::BrokerProcess::start(corvel::BrokerProcess::default_executable(),
                                              dir.path() + "/" + n->name + ".bus", false);
      ASSERT_TRUE(bus) << bus.error().display();
      n->bus = std::move(*bus);
      client(*n, "orn.core", std::make_shared<orn::testing::FakeCore>());
      client(*n, "orn.keys", keys);
      n->caller = client(*n, "test.caller", std::make_shared<orn::testing::FakeCore>());
    }
  }
  void TearDown() override {
    progress->cancel = true;
    player.reset();
    for (auto& c : clients) runtime.block_on(c->shutdown());
    clients.clear();
    link.reset();
  }

  std::unique_ptr<corvel::IpcClient> connect(const Node& n, const std::string& name) {
    return runtime.block_on(
        corvel::test::connect_ok(corvel::test::config_for(n.bus->unix_path(), name)));
  }
  std::shared_ptr<corvel::RpcClient> client(const Node& n, const std::string& name,
                                            std::shared_ptr<corvel::RpcHandlers> h) {
    auto rpc = corvel::RpcClient::create(runtime.executor(), connect(n, name), std::move(h));
    clients.push_back(rpc);
    return rpc;
  }
  // Whether service `id` of node `n` answers "test" (it reported itself ready).
  bool answers(const Node& n, std::string_view id) {
    return runtime
        .block_on(n.caller->call(id, "test", corvel::BusPayload(), corvel::QoS::Processed, 5s))
        .has_value();
  }

  orn::Initial initial(const Node& n, const std::string& id, Value config) const {
    orn::Initial x;
    x.version = 4;
    x.system_name = n.name;
    x.id = id;
    x.command = "orn-vantle";
    x.data_path = dir.path() + "/" + n.name + "-" + id;
    // Also the panic delay of the pub/sub watchdog.
    x.timeout.default_ = 2.0;
    x.core = {1, "4.0.1", 1, dir.path(), 20, true};
    x.bus.path = n.bus->unix_path();
    x.workers = 2;
    x.config = std::move(config);
    return x;
  }

  orn::testing::TempDir dir;
  rt::Runtime runtime{2};
  std::unique_ptr<LinkServer> link;
  Node a{"plantA", nullptr, nullptr};
  Node b{"plantB", nullptr, nullptr};
  std::shared_ptr<orn::testing::FakeKeyService> keys =
      std::make_shared<orn::testing::FakeKeyService>();
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::unique_ptr<NodePlayer> player;
  std::shared_ptr<Publisher> progress = std::make_shared<Publisher>();
};

TEST_P(Replication, EveryStateArrivesInOrderThroughCutsAndAKill) {
  const size_t n = env_or("ORN_E2E_STATES", 100000);
  const double rate = static_cast<double>(env_or("ORN_E2E_RATE", 5000));
  const bool disrupt = env_or("ORN_E2E_DISRUPT", 1) != 0;
  const size_t block_size = env_or("ORN_E2E_BLOCK", 300000);
  const size_t cuts = disrupt ? 3 : 0;
  const auto t0 = Clock::now();
  auto say = [&](std::string_view what) {
    fmt::print("[{:6.1f} s] {}\n", seconds_since(t0), what);
    std::fflush(stdout);
  };

  // Node B's watcher, subscribed before anything is replicated.
  auto arrivals = std::make_shared<Arrivals>(n);
  auto watcher = connect(b, "test.watch");
  ASSERT_TRUE(watcher);
  for (const char* topic : {"ST/RAR/#", "SVC/ST"}) {
    auto confirm =
        runtime.block_on(watcher->subscribe(topic, corvel::QoS::Processed)).value_or(std::nullopt);
    ASSERT_TRUE(runtime.block_on(corvel::test::ack_of(confirm)));
  }
  auto frames = watcher->take_event_channel();
  ASSERT_TRUE(frames);
  rt::spawn(runtime.executor(), watch(std::move(*frames), arrivals));

  player = std::make_unique<NodePlayer>(t0);
  player->add(
      "node A collector",
      initial(a, "orn.vantle.collector",
              map({{"collector",
                    map({{"path", text(dir.path() + "/mailboxes")},
                         {"mailboxes",
                          map({{"plantB", map({{"oids", Value::seq({text("sensor:e2e/#")})},
                                               {"max_block_size", Value::u64(block_size)},
                                               {"queue_size", Value::u64(20000)}})}})}})}})));
  auto& server = player->add(
      "node A replicator",
      initial(
          a, "orn.vantle.repl",
          map({{"replicator",
                map({{"pubsub", link->pubsub()},
                     {"key_svc", text("orn.keys")},
                     {"server", map({{"collector_svc", text("orn.vantle.collector")},
                                     {"mailboxes",
                                      map({{"plantB", map({{"key_id", text("k1")}})}})}})}})}})));
  auto& puller = player->add(
      "node B replicator",
      initial(
          b, kReplicator,
          map({{"replicator",
                map({{"pubsub", link->pubsub()},
                     {"key_svc", text("orn.keys")},
                     {"client",
                      map({{"mailboxes",
                            map({{"plantA", map({{"key_id", text("k1")},
                                                 {"schedule", text("* * * * * *")},
                                                 {"interval", Value::f64(0.2)},
                                                 {"duration", Value::f64(1)},
                                                 {"timeout", Value::f64(20)},
                                                 {"trusted", Value::boolean(false)}})}})}})}})}})));
  player->play();
  ASSERT_TRUE(wait_until([&] {
    return answers(a, "orn.vantle.collector") && answers(a, "orn.vantle.repl") &&
           answers(b, "orn.vantle.repl");
  })) << player->logs()
      << link->log();
  say("both nodes are up");

  std::shared_ptr<corvel::IpcClient> publisher = connect(a, "test.publisher");
  ASSERT_TRUE(publisher);
  rt::spawn(runtime.executor(), publish(publisher, n, rate, progress));

  // Waits until replicated states flow again (more arrived than `before`).
  auto flowing = [&](size_t before) {
    return wait_until([&] { return arrivals->received() > before || progress->error.size(); });
  };
  for (size_t cut = 1; cut <= cuts; ++cut) {
    ASSERT_TRUE(wait_until([&] { return progress->sent >= cut * n / (cuts + 2); }));
    ASSERT_TRUE(flowing(0)) << player->logs() << link->log();
    const size_t server_ends = player->ends(server), puller_ends = player->ends(puller);
    say(fmt::format("link cut {}: the pub/sub server is killed ({} states sent, {} arrived)", cut,
                    progress->sent.load(), arrivals->received()));
    link->kill();
    ASSERT_TRUE(wait_until([&] {
      return player->ends(server) > server_ends && player->ends(puller) > puller_ends;
    })) << player->logs()
        << link->log();
    say("both replicators have ended: the pub/sub server starts again on the same address");
    ASSERT_TRUE(link->restart());
    if (cut < cuts) {
      ASSERT_TRUE(flowing(arrivals->received())) << player->logs() << link->log();
    }
  }
  if (disrupt) {
    // The first block after the last cut holds the states that waited in node A's mailbox: the
    // kill falls while node B publishes it. The state that sets it off comes after the "ready"
    // of node B's replicator since the last cut, so that process published it, however far the
    // watcher lags behind.
    ASSERT_TRUE(wait_until([&] {
      return player->running(puller) && arrivals->starts() > player->ends(puller);
    })) << player->logs()
        << link->log();
    arrivals->kill_on_next([&] { return player->kill(puller); });
    ASSERT_TRUE(wait_until([&] { return arrivals->killed_at().has_value(); }))
        << player->logs() << link->log();
    say(
        fmt::format("node B's replicator killed with SIGKILL while it publishes a block ({} "
                    "states arrived)",
                    arrivals->received()));
  }

  ASSERT_TRUE(wait_until([&] { return progress->done.load(); }, 300s));
  ASSERT_EQ(progress->error, "");
  say(fmt::format("all {} states published", n));
  // Until every state has arrived, or none has for a long while.
  size_t last_count = 0;
  auto last_change = Clock::now();
  while (arrivals->received() < n && Clock::now() - last_change < kLong) {
    std::this_thread::sleep_for(20ms);
    if (const size_t now = arrivals->received(); now != last_count) {
      last_count = now;
      last_change = Clock::now();
    }
  }
  const auto arrived_last = arrivals->first_arrival(n);
  const auto peaks = player->peaks();
  const auto server_ends = player->all_ends(server);
  const auto puller_ends = player->all_ends(puller);
  const auto logs = player->logs();
  const auto stop_failures = player->stop();

  // Every duplicate must have a start of node B's replicator between its two arrivals: the one
  // that published it again. Every cut ends it too, and the kill is its end. The start is told by
  // where its "ready" came in the watcher's stream, not by the time: node B's bus passes each
  // subscriber what it routed in the order it routed it, so whatever the ended process published
  // comes before its successor's "ready", and whatever the successor publishes after it. When the
  // watcher lags behind the bus (a slow build, states arriving tens of seconds after they were
  // published), a state the ended process published arrives long after its end was seen.
  auto ends_text = [&](const std::vector<NodePlayer::End>& ends) {
    std::string out;
    for (const auto& e : ends) out += fmt::format(" {:.3f} s", seconds_since(t0, e.at));
    return out;
  };
  size_t around_kill = 0, around_cuts = 0, unexplained = 0;
  std::string first_unexplained;
  const auto starts_at_kill = arrivals->starts_at_kill();
  for (const auto& d : arrivals->duplicates()) {
    if (d.starts_again == d.starts_first) {
      if (unexplained++ < 5) {
        first_unexplained += fmt::format(" state {} at {:.3f} s and {:.3f} s;", d.seq,
                                         seconds_since(t0, d.first), seconds_since(t0, d.again));
      }
    } else if (starts_at_kill && d.starts_first <= *starts_at_kill &&
               *starts_at_kill < d.starts_again) {
      ++around_kill;
    } else {
      ++around_cuts;
    }
  }
  size_t lost = 0;
  const std::string missing = arrivals->missing(&lost);
  const double elapsed = seconds_since(progress->first_at, arrived_last.value_or(Clock::now()));
  say(fmt::format(
      "sent {}, received {}, duplicates {} ({} around the kill, {} around link cuts, {} "
      "unexplained), lost {}, out of order {}, wrong {}; node B's replicator started {} times",
      n, arrivals->received(), around_kill + around_cuts + unexplained, around_kill, around_cuts,
      unexplained, lost, arrivals->out_of_order(), arrivals->wrong(), arrivals->starts()));
  if (arrived_last) {
    say(
        fmt::format("the last state arrived {:.3f} s after its publication; {:.0f} states/s from "
                    "the first publication to the last arrival",
                    std::chrono::duration<double>(*arrived_last - progress->last_at).count(),
                    static_cast<double>(n) / elapsed));
  }
  for (const auto& [label, kb] : peaks) say(fmt::format("{}: VmHWM {} kB", label, kb));

  EXPECT_EQ(lost, 0u) << "missing states: " << missing << "\n" << logs << link->log();
  EXPECT_EQ(arrivals->out_of_order(), 0u) << arrivals->first_fault();
  EXPECT_EQ(arrivals->wrong(), 0u) << arrivals->first_fault();
  EXPECT_EQ(unexplained, 0u) << "states that arrived twice without node B's replicator starting "
                                "again between:"
                             << first_unexplained << " ends of node A's replicator at"
                             << ends_text(server_ends) << ", of node B's at"
                             << ends_text(puller_ends);
  EXPECT_TRUE(stop_failures.empty()) << fmt::format("{}", fmt::join(stop_failures, "\n"));
  if (disrupt) {
    EXPECT_GE(server_ends.size(), cuts);
    EXPECT_GE(puller_ends.size(), cuts + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Replication,
                         ::testing::Values(LinkServer::Kind::Mqtt, LinkServer::Kind::Skarn),
                         [](const auto& info) {
                           return info.param == LinkServer::Kind::Mqtt ? "OverMosquitto"
                                                                       : "OverSkarn";
                         });

}  // namespace
}  // namespace vantle
