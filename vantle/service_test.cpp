// orn-vantle end to end: the executable started with a start frame on its standard input, under
// the broker double.
#include "vantle/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "grist/process.h"
#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/value_json.h"
#include "testing/bus_fixture.h"
#include "testing/service_process.h"
#include "vantle/aaa.h"
#include "vantle/collector/collector.h"
#include "vantle/payload.h"

namespace vantle {
namespace {

using orn::Value;
using orn::rectest::mp;
using orn::testing::ServiceProcess;
using namespace std::chrono_literals;

const std::string kVantle = orn::testing::bin_path("orn-vantle");

Value config(std::string_view mode, Value section) {
  return Value::map({{Value::string(mode), std::move(section)}});
}

Value texts(const std::vector<std::string>& items) {
  std::vector<Value> v;
  for (const auto& i : items) v.push_back(Value::string(i));
  return Value::seq(std::move(v));
}

// A collector section with mailboxes of the given masks under `path`.
Value collector_config(const std::string& path, const std::vector<std::string>& names,
                       const std::vector<std::string>& oids, bool auto_flush = false,
                       uint64_t queue_size = 512, uint64_t max_block_size = 2'000'000) {
  std::vector<orn::MapEntry> boxes;
  for (const auto& n : names) {
    boxes.push_back({Value::string(n),
                     Value::map({{Value::string("oids"), texts(oids)},
                                 {Value::string("auto_flush"), Value::boolean(auto_flush)},
                                 {Value::string("queue_size"), Value::u64(queue_size)},
                                 {Value::string("max_block_size"), Value::u64(max_block_size)}})});
  }
  return config("collector", Value::map({{Value::string("path"), Value::string(path)},
                                         {Value::string("mailboxes"), Value::map(boxes)}}));
}

// A local state event whose value, ieid and time all carry `seq`, and its mailbox record.
// clang-format off
std::vector<uint8_t> state_event(uint64_t seq) {
  return mp().map(4).s("status").i(1).s("value").u(seq).s("ieid").arr(2).u(1).u(seq).s("t").f(static_cast<double>(seq)).b;
}
std::vector<uint8_t> state_record(std::string_view oid, uint64_t seq) {
  return mp().map(5).s("oid").s(oid).s("status").i(1).s("value").u(seq).s("ieid").arr(2).u(1).u(seq).s("t").f(static_cast<double>(seq)).b;
}
// clang-format on

// The records of every block of a mailbox directory in block order, and whether the walk met
// damage other than a frame cut short at the end of the last block.
struct ReadBack {
  std::vector<std::vector<uint8_t>> records;
  bool damaged = false;
};
ReadBack read_mailbox(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> blocks;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (auto id = kst_mailbox::BlockId::parse(name)) blocks.emplace_back(id->secs, name);
  }
  std::sort(blocks.begin(), blocks.end());
  ReadBack out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::ifstream in(dir + "/" + blocks[i].second, std::ios::binary);
    const std::vector<uint8_t> data(std::istreambuf_iterator<char>(in), {});
    kst_mailbox::BlockReader reader(data);
    for (;;) {
      auto f = reader.next();
      if (!f) {
        // Only the block being written when the process died may end in a torn frame.
        const std::string e = f.error().message.value_or("");
        out.damaged |=
            i + 1 != blocks.size() || (e != "broken data block" && e != "broken data frame");
        break;
      }
      if (!*f) break;
      out.records.emplace_back((*f)->payload.begin(), (*f)->payload.end());
    }
  }
  return out;
}

class VantleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    status = bus.watch("test.watch", {"SVC/ST", "ST/RAR/#"});
    caller = bus.client("test.caller");
  }

  orn::Initial base() const {
    orn::Initial x;
    x.version = 4;
    x.system_name = "plant1";
    x.id = "orn.vantle";
    x.command = "orn-vantle";
    x.data_path = "/var/lib/orn-vantle";
    x.core = {1, "4.0.1", 1, bus.file(""), 20, true};
    x.bus.path = bus.path();
    x.config = config("standalone", Value::map({}));
    return x;
  }
  std::unique_ptr<ServiceProcess> start(const orn::Initial& initial,
                                        const orn::testing::StartOptions& options = {}) {
    auto svc = std::make_unique<ServiceProcess>(kVantle, options);
    svc->write(orn::testing::start_frame(initial));
    return svc;
  }
  // The statuses reported on SVC/ST so far.
  std::vector<std::string> statuses() { return status->statuses(); }
  corvel::RpcCallResult call(std::string_view method, std::vector<uint8_t> params = {}) {
    return bus.rt().block_on(caller->call(
        "orn.vantle", method, corvel::BusPayload(std::move(params)), corvel::QoS::Processed));
  }
  // Publishes from the caller's connection and waits for the broker's acknowledgement.
  void publish(const std::string& topic, std::vector<uint8_t> payload) {
    bus.rt().block_on([](vantle::RpcPtr rpc, std::string topic,
                         std::vector<uint8_t> payload) -> asio::awaitable<void> {
      auto bus = rpc->client();
      std::optional<corvel::AckReceiver> ack;
      {
        auto c = co_await bus->lock();
        auto r = co_await c->publish(topic, corvel::BusPayload(std::move(payload)),
                                     corvel::QoS::Processed);
        EXPECT_TRUE(r && *r);
        if (r && *r) ack = std::move(**r);
      }
      if (ack) {
        EXPECT_TRUE(co_await ack->recv());
      }
    }(caller, topic, std::move(payload)));
  }

  orn::testing::BusFixture bus;
  std::shared_ptr<orn::testing::BusFixture::Watcher> status;
  vantle::RpcPtr caller;
};

// A failed start ends with the error line alone, or, when no pub/sub host connected, after a line
// for each host that says why: without ORN_SVC_DEBUG the log reaches only the bus.
TEST_F(VantleProcess, StartErrorsEndWithTheErrorLine) {
  auto replicator = [](std::string_view proto) {
    return config("replicator",
                  Value::map({{Value::string("pubsub"),
                               Value::map({{Value::string("proto"), Value::string(proto)},
                                           {Value::string("host"), Value::string("127.0.0.1:1")}})},
                              {Value::string("key_svc"), Value::string("k")}}));
  };
  const std::string no_host =
      R"(Error: Error { kind: FunctionFailed, message: Some("Unable to find working skarn host") })";
  const struct {
    const char* what;
    std::optional<Value> config;
    std::string line;
    std::string cause = {};  // the start of the line before it
  } cases[] = {
      {"no configuration", std::nullopt,
       R"(Error: Error { kind: InvalidData, message: Some("config not specified") })"},
      {"unknown key", config("standalone", Value::map({{Value::string("x"), Value::u8(1)}})),
       R"(Error: Error { kind: InvalidData, message: Some("Unknown field x. Expected one of ") })"},
      {"replicator without an MQTT broker", replicator("mqtt"), no_host,
       "Unable to connect to 127.0.0.1:1: "},
      {"replicator without a skarn server", replicator("skarn"), no_host,
       "Unable to connect to 127.0.0.1:1: "},
      {"collector with a mailbox that cannot be made",
       collector_config(bus.file("blocked"), {"m"}, {"unit:#"}),
       R"(Error: Error { kind: IOError, message: Some("unable to create mailbox directory )" +
           bus.file("blocked") + R"(/m: Not a directory") })"},
  };
  std::ofstream(bus.file("blocked"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orn::Initial x = base();
    x.config = c.config;
    auto svc = start(x);
    EXPECT_EQ(svc->wait_exit(), 1);
    const std::string err = svc->err();
    if (c.cause.empty()) {
      EXPECT_EQ(err, c.line + "\n");
      continue;
    }
    ASSERT_TRUE(err.starts_with(c.cause)) << err;
    const size_t end = err.find('\n');
    EXPECT_GT(end, c.cause.size()) << "no cause after the host: " << err;
    EXPECT_EQ(err.substr(end + 1), c.line + "\n");
  }
  EXPECT_TRUE(statuses().empty());
}

TEST_F(VantleProcess, StandaloneServesUntilStopped) {
  auto svc = start(base());
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.vantle"));

  ASSERT_TRUE(call("test").has_value());
  auto info = call("info");
  ASSERT_TRUE(info.has_value());
  auto v = orn::value_from_msgpack(info->payload());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get("description")->as_str(), "fastholt replication service [standalone]");
  ASSERT_NE(v->get("methods")->get("process_dir"), nullptr);

  // One block file replayed and removed.
  const std::string dir = bus.file("blocks");
  std::filesystem::create_directory(dir);
  orn::FullItemState s{
      *orn::OID::parse("sensor:room1/temp"), 1, Value::f64(21.5), std::nullopt, {1, 2}, 1.5};
  std::vector<uint8_t> payload, block;
  orn::write_msgpack(payload, s);
  ASSERT_TRUE(kst_mailbox::append_frame(block, 1, payload));
  std::ofstream(dir + "/mbb_1", std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()),
             static_cast<std::streamsize>(block.size()));
  auto replay =
      call("process_dir", mp().map(3).s("path").s(dir).s("node").s("far").s("delete").t(true).b);
  ASSERT_TRUE(replay.has_value()) << replay.error().code;
  ASSERT_TRUE(bus.eventually([&] {
    for (const auto& p : status->seen()) {
      if (p.topic == "ST/RAR/sensor/room1/temp") return true;
    }
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(dir + "/mbb_1"));

  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "terminating"}));
}

TEST_F(VantleProcess, CollectorStoresPublishedStatesUntilStopped) {
  orn::Initial x = base();
  const std::string dir = bus.file("mailboxes");
  x.config = collector_config(dir, {"plant"}, {"unit:#"});
  orn::testing::StartOptions console;
  console.env = {"ORN_SVC_DEBUG=1"};
  auto svc = start(x, console);
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.vantle")) << svc->err();

  auto info = call("info");
  ASSERT_TRUE(info.has_value());
  auto v = orn::value_from_msgpack(info->payload());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get("description")->as_str(), "fastholt replication service [collector]");
  EXPECT_EQ(v->get("methods")->entries().size(), 9u);
  auto list = call("mailbox.list");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(
      std::vector<uint8_t>(list->payload().begin(), list->payload().end()),
      mp().arr(1).map(3).s("name").s("plant").s("path").s(dir + "/plant").s("enabled").t(true).b);

  // Published by the client that then stops the service: the broker keeps one sender's order, so
  // every state is taken before the stop, and the stop loses none of them.
  constexpr uint64_t kStates = 300;
  for (uint64_t i = 0; i < kStates; ++i)
    publish("ST/LOC/unit/u" + std::to_string(i % 7), state_event(i));
  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "terminating"}));
  const auto err = svc->err();
  EXPECT_NE(err.find("starting mailbox plant: " + dir + "/plant\n"), std::string::npos) << err;
  EXPECT_NE(err.find("stopping mailbox " + dir + "/plant\n"), std::string::npos) << err;

  const auto read = read_mailbox(dir + "/plant");
  EXPECT_FALSE(read.damaged);
  ASSERT_EQ(read.records.size(), kStates);
  for (uint64_t i = 0; i < kStates; ++i) {
    EXPECT_EQ(read.records[i], state_record("unit:u" + std::to_string(i % 7), i)) << i;
  }
}

// Two collectors on one directory would store every state twice: the second is refused at its
// start, naming the directory and the holder, whatever became of the lock file's name meanwhile,
// until the holder is gone, even killed. Every state published around it is stored once.
TEST_F(VantleProcess, AMailboxDirectoryTakesOneCollectorAtATime) {
  const struct {
    const char* what;
    std::function<void(const std::string& lock)> change;
  } cases[] = {
      {"the lock file as it is", [](const std::string&) {}},
      {"the lock file removed", [](const std::string& l) { std::filesystem::remove(l); }},
      {"another file renamed over the lock file",
       [](const std::string& l) {
         std::ofstream(l + ".new") << "1\n";
         std::filesystem::rename(l + ".new", l);
       }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orn::Initial x = base();
    const std::string dir = bus.file("held" + std::to_string(round));
    x.id = "orn.vantle.c" + std::to_string(round++);
    x.config = collector_config(dir, {"m"}, {"unit:#"});
    auto watch = bus.watch(x.id + ".watch", {"SVC/ST"});
    auto first = start(x);
    ASSERT_TRUE(bus.serving(*watch, *caller, x.id)) << first->err();
    constexpr uint64_t kStates = 40;
    for (uint64_t i = 0; i < kStates / 2; ++i) publish("ST/LOC/unit/u", state_event(i));

    c.change(dir + "/m/" + std::string(MAILBOX_LOCK_FILE));
    orn::Initial other = x;
    other.id = x.id + ".other";
    auto second = start(other);
    EXPECT_EQ(second->wait_exit(), 1) << second->err();
    EXPECT_EQ(second->err(),
              R"(Error: Error { kind: ResourceBusy, message: Some("mailbox directory )" + dir +
                  "/m is in use by another collector (pid " + std::to_string(first->pid()) +
                  R"(): a directory takes one collector, or every state would be stored twice") })"
                  "\n");
    for (uint64_t i = kStates / 2; i < kStates; ++i) publish("ST/LOC/unit/u", state_event(i));
    ASSERT_TRUE(bus.rt().block_on(
        caller->call(x.id, "stop", corvel::BusPayload(), corvel::QoS::Processed)));
    EXPECT_EQ(first->wait_exit(), 0) << first->err();
    EXPECT_EQ(second->wait_exit(), 1);
    const auto read = read_mailbox(dir + "/m");
    EXPECT_FALSE(read.damaged);
    ASSERT_EQ(read.records.size(), kStates);
    for (uint64_t i = 0; i < kStates; ++i) EXPECT_EQ(read.records[i], state_record("unit:u", i));
  }

  // A killed holder blocks no one.
  orn::Initial x = base();
  x.config = collector_config(bus.file("held"), {"m"}, {"unit:#"});
  auto first_status = bus.watch("test.watch.first", {"SVC/ST"});
  auto first = start(x);
  ASSERT_TRUE(bus.serving(*first_status, *caller, "orn.vantle")) << first->err();
  first->signal(SIGKILL);
  ASSERT_EQ(first->wait_exit(), 128 + SIGKILL);
  auto again_status = bus.watch("test.watch.again", {"SVC/ST"});
  auto again = start(x);
  ASSERT_TRUE(bus.serving(*again_status, *caller, "orn.vantle")) << again->err();
  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(again->wait_exit(), 0) << again->err();
}

// Blocks of 4000 bytes fill many times a second while blocks are named by the second they are
// opened in: each then takes what its second brings, and nothing waits for the clock. A burst far
// larger than the collector's queues goes in whole and in order, and a `stop` sent right after it
// finds every state taken.
TEST_F(VantleProcess, ABurstIntoSmallBlocksIsStoredWholeAndAStopAfterItLosesNothing) {
  orn::Initial x = base();
  const std::string dir = bus.file("small");
  x.config = collector_config(dir, {"m"}, {"unit:#"}, true, 512, 4000);
  orn::testing::StartOptions console;
  console.env = {"ORN_SVC_DEBUG=1"};
  auto svc = start(x, console);
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.vantle")) << svc->err();

  // Published and then stopped from one connection: the broker keeps one sender's order.
  constexpr uint64_t kStates = 30000;
  bus.rt().block_on([](vantle::RpcPtr rpc) -> asio::awaitable<void> {
    auto bus = rpc->client();
    auto c = co_await bus->lock();
    for (uint64_t i = 0; i < kStates; ++i) {
      EXPECT_TRUE(co_await c->publish("ST/LOC/unit/u" + std::to_string(i % 16),
                                      corvel::BusPayload(state_event(i)), corvel::QoS::No));
    }
  }(caller));
  ASSERT_TRUE(call("stop").has_value()) << svc->err();
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_EQ(svc->err().find("the writer is busy"), std::string::npos);

  const auto read = read_mailbox(dir + "/m");
  EXPECT_FALSE(read.damaged);
  ASSERT_EQ(read.records.size(), kStates);
  for (uint64_t i = 0; i < kStates; ++i) {
    ASSERT_EQ(read.records[i], state_record("unit:u" + std::to_string(i % 16), i)) << i;
  }
}

// Acknowledgements of publications, noted by a publisher task and read by the test.
struct Published {
  std::mutex mu;
  std::vector<int64_t> times;  // steady clock nanoseconds at which each state went out
  std::atomic<bool> stop{false};
};

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Publishes states 0, 1, 2, ... of one item until told to stop, `burst` at a time every `pause`.
asio::awaitable<void> publish_states(vantle::RpcPtr rpc, std::string topic, size_t burst,
                                     std::chrono::milliseconds pause,
                                     std::shared_ptr<Published> out) {
  auto bus = rpc->client();
  for (uint64_t seq = 0; !out->stop;) {
    for (size_t i = 0; i < burst; ++i, ++seq) {
      {
        auto c = co_await bus->lock();
        if (!co_await c->publish(topic, corvel::BusPayload(state_event(seq)), corvel::QoS::No)) {
          co_return;
        }
      }
      std::lock_guard lock(out->mu);
      out->times.push_back(steady_ns());
    }
    co_await orn::rt::sleep(pause);
  }
}

// A collector started and stopped while states stream in stores every state the bus delivered to
// it: those that arrive while its mailboxes are made and while they are closed included.
TEST_F(VantleProcess, ACollectorStartedAndStoppedInAStreamStoresEveryStateDeliveredToIt) {
  const std::string oid = "unit:stream/s";
  auto published = std::make_shared<Published>();
  auto publisher = bus.client("test.publisher");
  auto publishing = bus.rt().spawn(publish_states(publisher, "ST/LOC/unit/stream/s", 20,
                                                  std::chrono::milliseconds(1), published));
  auto count = [&] {
    std::lock_guard lock(published->mu);
    return published->times.size();
  };
  ASSERT_TRUE(bus.eventually([&] { return count() >= 200; }));

  orn::Initial x = base();
  const std::string dir = bus.file("stream");
  x.config = collector_config(dir, {"m"}, {"unit:#"}, false, 8192);
  orn::testing::StartOptions console;
  console.env = {"ORN_SVC_DEBUG=1"};
  auto svc = start(x, console);
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.vantle")) << svc->err();
  const size_t at_ready = count();
  ASSERT_TRUE(bus.eventually([&] { return count() >= at_ready + 500; }));
  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  const size_t at_exit = count();
  ASSERT_TRUE(bus.eventually([&] { return count() >= at_exit + 200; }));
  published->stop = true;
  (void)bus.rt().block_on(publishing.join());

  // The states delivered to the collector are a run of the stream: all of them in its blocks.
  const auto read = read_mailbox(dir + "/m");
  EXPECT_FALSE(read.damaged);
  const uint64_t delivered = bus.broker().published_to("orn.vantle");
  ASSERT_FALSE(read.records.empty());
  auto first = orn::decode_msgpack<orn::FullItemState>(read.records.front());
  ASSERT_TRUE(first);
  const uint64_t from = first->ieid.second;
  EXPECT_EQ(read.records.size(), delivered) << "from state " << from;
  for (size_t i = 0; i < read.records.size(); ++i) {
    ASSERT_EQ(read.records[i], state_record(oid, from + i)) << i;
  }
  EXPECT_EQ(svc->err().find("lost"), std::string::npos) << svc->err();
}

// What a fetcher task was answered: its error replies by their text, and how many blocks it got.
struct Fetched {
  std::mutex mu;
  std::map<std::string, size_t> errors;
  std::atomic<size_t> blocks{0};
  std::atomic<bool> stop{false};
};

// Drains mailbox "m" as a replicator does, one call after another: get_block, and delete_block
// of the block handed out. A block being written is rotated by the get_block that hands it out,
// so under a stream of states most calls wait for a rotation.
asio::awaitable<void> fetch_blocks(vantle::RpcPtr rpc, std::shared_ptr<Fetched> out) {
  while (!out->stop) {
    // A call the collector's exit leaves unanswered ends soon.
    auto r = co_await rpc->call("orn.vantle", "mailbox.get_block",
                                corvel::BusPayload(mp().map(1).s("i").s("m").b),
                                corvel::QoS::Processed, std::chrono::seconds(2));
    std::optional<Block> block;
    if (!r) {
      std::lock_guard lock(out->mu);
      ++out->errors[orn::Error::from_rpc_error(r.error()).display()];
    } else if (!r->payload().empty()) {
      auto b = orn::decode_msgpack<Block>(r->payload());
      if (b) block = std::move(*b);
    }
    if (!block) {
      co_await orn::rt::sleep(std::chrono::milliseconds(1));
      continue;
    }
    ++out->blocks;
    (void)co_await rpc->call(
        "orn.vantle", "mailbox.delete_block",
        corvel::BusPayload(mp().map(2).s("i").s("m").s("block_id").s(block->block_id).b),
        corvel::QoS::Processed, std::chrono::seconds(2));
  }
}

// Collectors stopped while get_block calls keep rotating the block being written: a call that
// waits for its rotation when the mailbox closes is told that the mailbox is closing, never that
// the rotation went wrong.
TEST_F(VantleProcess, GetBlockCallsThatAStopMeetsAreNeverAnsweredWithARotationLogicError) {
  auto published = std::make_shared<Published>();
  auto publishing =
      bus.rt().spawn(publish_states(bus.client("test.publisher"), "ST/LOC/unit/stream/s", 20,
                                    std::chrono::milliseconds(1), published));
  auto fetched = std::make_shared<Fetched>();
  auto fetching = bus.rt().spawn(fetch_blocks(bus.client("test.fetcher"), fetched));
  orn::Initial x = base();
  x.config = collector_config(bus.file("fetched"), {"m"}, {"unit:#"});
  orn::testing::StartOptions console;
  console.env = {"ORN_SVC_DEBUG=1"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    auto watcher = bus.watch("test.watch" + std::to_string(k), {"SVC/ST"});
    auto svc = start(x, console);
    ASSERT_TRUE(bus.serving(*watcher, *caller, "orn.vantle")) << svc->err();
    const size_t before = fetched->blocks;
    ASSERT_TRUE(bus.eventually([&] { return fetched->blocks >= before + 2; })) << svc->err();
    ASSERT_TRUE(call("stop").has_value());
    EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
    EXPECT_EQ(svc->err().find("rotation logic error"), std::string::npos) << svc->err();
  }
  fetched->stop = published->stop = true;
  (void)bus.rt().block_on(fetching.join());
  (void)bus.rt().block_on(publishing.join());
  std::lock_guard lock(fetched->mu);
  for (const auto& [text, n] : fetched->errors) {
    EXPECT_EQ(text.find("rotation logic error"), std::string::npos) << n << " times: " << text;
  }
}

TEST_F(VantleProcess, AKilledCollectorKeepsOrderedBlocksWithEverythingOlderThanItsLastSecond) {
  // Acknowledged by the bus longer ago than this before the kill: must be in a block. The writer
  // writes its buffer out every second; the rest is slack for a loaded machine.
  constexpr int64_t kMarginNs = 2'000'000'000;
  constexpr int kRounds = 2;
  // The intake never waits for room in a writer's queue: a backlog that builds up while a loaded
  // machine holds the collector back must fit in it, or its excess is lost ("the writer is
  // busy"), which is not what this test is about.
  constexpr uint64_t kQueue = 8192;
  struct Run {
    std::string id, dir, oid, topic;
    size_t burst;
    std::chrono::milliseconds pause;
    bool auto_flush;
    std::unique_ptr<ServiceProcess> svc;
    std::shared_ptr<Published> published = std::make_shared<Published>();
    orn::rt::TaskHandle<void> publisher;
    std::chrono::milliseconds delay{};
    int64_t kill_ns = 0;
  };
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto publisher = bus.client("test.publisher");
  size_t started = 0;
  for (int round = 0; round < kRounds; ++round) {
    // About 1000 states a second (the writer's buffer fills and is written out), about 14 (only
    // the writer's tick writes them out), and 200 flushed one by one. An ASan build on a loaded
    // machine sustains these; a publisher faster than the collector builds a backlog in the
    // broker that no kill margin covers.
    std::vector<Run> runs(3);
    for (size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      const std::string tag = std::to_string(round) + std::to_string(i);
      r.id = "orn.vantle.c" + tag;
      r.dir = bus.file("crash" + tag);
      r.oid = "unit:c" + tag + "/s";
      r.topic = "ST/LOC/unit/c" + tag + "/s";
      r.burst = i == 0 ? 10 : i == 1 ? 1 : 2;
      r.pause = std::chrono::milliseconds(i == 1 ? 70 : 10);
      r.auto_flush = i == 2;
      // Past the margin, so that every run has states that must have been kept.
      r.delay = std::chrono::milliseconds(2100 + rng() % 1300);
      orn::Initial x = base();
      x.id = r.id;
      x.config = collector_config(r.dir, {"m"}, {r.oid}, r.auto_flush, kQueue);
      orn::testing::StartOptions console;
      console.env = {"ORN_SVC_DEBUG=1"};
      r.svc = start(x, console);
    }
    started += runs.size();
    ASSERT_TRUE(bus.eventually([&] {
      const auto s = statuses();
      return static_cast<size_t>(std::count(s.begin(), s.end(), "ready")) == started;
    }));
    for (auto& r : runs) {
      r.publisher =
          bus.rt().spawn(publish_states(publisher, r.topic, r.burst, r.pause, r.published));
    }
    const int64_t begin = steady_ns();
    ASSERT_TRUE(bus.eventually([&] {
      bool all = true;
      for (auto& r : runs) {
        if (r.kill_ns == 0 && steady_ns() - begin >= std::chrono::nanoseconds(r.delay).count()) {
          r.kill_ns = steady_ns();
          r.svc->signal(SIGKILL);
        }
        all = all && r.kill_ns != 0;
      }
      return all;
    }));
    for (auto& r : runs) {
      EXPECT_EQ(r.svc->wait_exit(), 128 + SIGKILL);
      r.published->stop = true;
      (void)bus.rt().block_on(r.publisher.join());
    }

    for (auto& r : runs) {
      SCOPED_TRACE(r.id);
      std::vector<int64_t> times;
      {
        std::lock_guard lock(r.published->mu);
        times = r.published->times;
      }
      size_t required = 0;
      while (required < times.size() && times[required] < r.kill_ns - kMarginNs) ++required;
      const auto read = read_mailbox(r.dir + "/m");
      EXPECT_FALSE(read.damaged);
      // The states in publication order from the first on: nothing lost, reordered or repeated.
      ASSERT_LE(read.records.size(), times.size());
      EXPECT_GE(read.records.size(), required) << "published " << times.size();
      EXPECT_GT(required, 0u);
      for (size_t i = 0; i < read.records.size(); ++i) {
        if (read.records[i] != state_record(r.oid, i)) {
          auto found = orn::decode_msgpack<orn::FullItemState>(read.records[i]);
          FAIL() << r.svc->err() << "record " << i << " is not state " << i << " but "
                 << (found ? found->ieid.second : ~0ull) << " of "
                 << (found ? found->oid.as_str() : "?");
        }
      }
    }
  }
}

// The demo's road, checked: orn-vantle in collector mode with the node's core and history service
// as processes (orn-fake-service), driven with the command-line bus client.
TEST_F(VantleProcess, ACollectorIsDrivenFromTheCommandLineWithTheCoreAndHistoryDoubles) {
  const std::string core_data = bus.file("core.json"), history_data = bus.file("history.json");
  std::ofstream(core_data) << R"({"items": [
    {"oid": "sensor:boiler/temp", "status": 1, "value": 21.5, "ieid": [1, 7], "t": 1700000000.5,
     "connected": true},
    {"oid": "unit:pump", "status": 1, "value": "on", "act": 3, "ieid": [1, 8], "t": 1700000001.0,
     "connected": false}]})";
  std::ofstream(history_data) << R"({"states": [
    {"oid": "sensor:boiler/temp", "status": 1, "value": 20.0, "t": 1699990000.0},
    {"oid": "sensor:boiler/temp", "status": 1, "value": 20.5, "t": 1699990060.0},
    {"oid": "sensor:boiler/temp", "status": 1, "value": 19.5, "t": 1699999999.0},
    {"oid": "unit:pump", "status": 0, "t": 1699990030.0}]})";
  auto fake = [&](const char* role, const std::string& data) {
    orn::testing::StartOptions o;
    o.args = {role, "--socket", bus.path(), "--data", data};
    auto p = std::make_unique<ServiceProcess>(orn::testing::bin_path("orn-fake-service"), o);
    EXPECT_TRUE(p->wait_line("ready")) << p->err();
    return p;
  };
  auto core = fake("core", core_data);
  auto history = fake("history", history_data);

  orn::Initial x = base();
  const std::string dir = bus.file("mailboxes");
  x.config = config(
      "collector",
      Value::map({{Value::string("path"), Value::string(dir)},
                  {Value::string("mailboxes"),
                   Value::map({{Value::string("plant"),
                                Value::map({{Value::string("oids"), texts({"#"})},
                                            {Value::string("interval"), Value::u64(3600)}})}})}}));
  auto svc = start(x);
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.vantle")) << svc->err();

  // orn-bus call orn.vantle METHOD [PARAMS]: its output lines.
  auto orn_bus = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", bus.path(), "call", "orn.vantle"});
    auto r = bus.rt().block_on(
        grist::run_command(orn::testing::bin_path("orn-bus"), std::move(args), 20s));
    EXPECT_TRUE(r && r->code == 0) << (r ? fmt::format("{}", fmt::join(r->err, "\n")) : "");
    return r ? r->out : std::vector<std::string>{};
  };
  auto silent = [&](std::vector<std::string> args) { return orn_bus(std::move(args)).empty(); };
  // The next block, once records have reached a block file (the writer writes them out within
  // about a second): its records.
  auto next_block = [&](bool last) {
    std::vector<std::string> out;
    for (int i = 0; i < 100 && out.empty(); ++i) {
      out = orn_bus({"mailbox.get_block", R"({"i": "plant"})"});
      if (out.empty()) std::this_thread::sleep_for(100ms);
    }
    ReadBack read;
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return std::pair(std::string(), read);
    auto block = orn::json_to_value(out[0]);
    EXPECT_TRUE(block) << out[0];
    if (!block) return std::pair(std::string(), read);
    EXPECT_EQ(block->get("last")->as_bool(), last) << out[0];
    const std::string path(*block->get("path")->as_str());
    EXPECT_EQ(path.rfind(dir + "/plant/mbb_", 0), 0u);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> data(std::istreambuf_iterator<char>(in), {});
    kst_mailbox::BlockReader reader(data);
    while (auto f = reader.next()) {
      if (!*f) break;
      read.records.emplace_back((*f)->payload.begin(), (*f)->payload.end());
    }
    return std::pair(std::string(*block->get("block_id")->as_str()), read);
  };

  // orn-bus prints maps with their keys sorted.
  EXPECT_EQ(orn_bus({"mailbox.list"}),
            std::vector<std::string>{R"([{"enabled":true,"name":"plant","path":")" + dir +
                                     R"(/plant"}])"});

  // The snapshot taken at start: the open block, closed to hand it out.
  auto [snapshot_block, snapshot] = next_block(true);
  ASSERT_EQ(snapshot.records.size(), 2u);
  auto t = orn::value_from_msgpack(snapshot.records[0])->get("t")->as_float();
  ASSERT_TRUE(t);
  // clang-format off
  EXPECT_EQ(snapshot.records[0], mp().map(6).s("oid").s("sensor:boiler/temp").s("status").i(1).s("value").f(21.5).s("ieid").arr(2).u(1).u(7).s("t").f(*t).s("connected").t(true).b);
  EXPECT_EQ(snapshot.records[1], mp().map(7).s("oid").s("unit:pump").s("status").i(1).s("value").s("on").s("act").u(3).s("ieid").arr(2).u(1).u(8).s("t").f(*t).s("connected").t(false).b);
  // clang-format on
  EXPECT_TRUE(silent(std::vector<std::string>{
      "mailbox.delete_block", R"({"i": "plant", "block_id": ")" + snapshot_block + R"("})"}));
  EXPECT_TRUE(silent(std::vector<std::string>{"mailbox.get_block", R"({"i": "plant"})"}));

  // The history of the covered items in the range, ends included.
  EXPECT_TRUE(silent(std::vector<std::string>{
      "mailbox.fill", R"({"i": "plant", "t_start": 1699990000, "t_end": 1699990100})"}));
  auto [filled_block, filled] = next_block(true);
  auto fill_record = [](std::string_view oid, int64_t status) {
    return mp().map(5).s("oid").s(oid).s("status").i(status).s("value");
  };
  // clang-format off
  EXPECT_EQ(filled.records, (std::vector<std::vector<uint8_t>>{
      fill_record("sensor:boiler/temp", 1).f(20.0).s("ieid").arr(2).u(0).u(0).s("t").f(1699990000.0).b,
      fill_record("sensor:boiler/temp", 1).f(20.5).s("ieid").arr(2).u(0).u(0).s("t").f(1699990060.0).b,
      fill_record("unit:pump", 0).nil().s("ieid").arr(2).u(0).u(0).s("t").f(1699990030.0).b,
  }));
  // clang-format on

  EXPECT_TRUE(silent(std::vector<std::string>{"stop"}));
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  for (auto* p : {core.get(), history.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->err();
  }
}

// The key service of the demo's nodes: keys and their ACLs from a JSON file, absent ACL fields
// defaulted.
TEST_F(VantleProcess, TheKeyServiceDoubleAnswersFromItsFile) {
  const std::string data = bus.file("keys.json");
  std::ofstream(data) << R"({"keys": [
    {"id": "k1", "key": "secret-1", "acl": {"id": "plant", "write": ["sensor:#"], "from": ["plant"]}},
    {"id": "k2", "key": "secret-2"}]})";
  orn::testing::StartOptions o;
  o.args = {"keys", "--socket", bus.path(), "--data", data};
  ServiceProcess keys(orn::testing::bin_path("orn-fake-service"), o);
  ASSERT_TRUE(keys.wait_line("ready")) << keys.err();
  for (const auto& [method, params, out] : std::vector<std::array<std::string, 3>>{
           {"key.get", R"({"i": "k1"})", R"({"key":"secret-1"})"},
           {"auth.key", R"({"key": "secret-1", "timeout": 5})",
            R"({"admin":false,"deny_read":{"items":[]},"deny_write":{"items":[]},"from":["plant"],)"
            R"("id":"plant","write":{"items":["sensor:#"]}})"},
           {"auth.key", R"({"key": "secret-2", "timeout": 5})",
            R"({"admin":false,"deny_read":{"items":[]},"deny_write":{"items":[]},"from":[],)"
            R"("id":"k2","write":{"items":[]}})"},
       }) {
    auto r = bus.rt().block_on(
        grist::run_command(orn::testing::bin_path("orn-bus"),
                           {"--socket", bus.path(), "call", "orn.keys", method, params}, 20s));
    ASSERT_TRUE(r && r->code == 0) << method;
    EXPECT_EQ(r->out, std::vector<std::string>{out}) << method;
  }
  keys.signal(SIGTERM);
  EXPECT_EQ(keys.wait_exit(), 0) << keys.err();
}

// A block file of one state of `oid`.
void write_block(const std::string& path, std::string_view oid) {
  orn::FullItemState s{*orn::OID::parse(oid), 1, Value::f64(21.5), std::nullopt, {1, 2}, 1.5};
  std::vector<uint8_t> payload, block;
  orn::write_msgpack(payload, s);
  ASSERT_TRUE(kst_mailbox::append_frame(block, 1, payload));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()),
             static_cast<std::streamsize>(block.size()));
}

TEST_F(VantleProcess, ProcessDirGoesPastHugeFilesAndEntriesThatAreNoFiles) {
  namespace fs = std::filesystem;
  auto svc = start(base());
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.vantle"));
  const std::string dir = bus.file("blocks");
  fs::create_directory(dir);
  // 64 GiB that take no disk: read whole, this would take the service down.
  std::ofstream(dir + "/mbb_1").close();
  fs::resize_file(dir + "/mbb_1", uint64_t{64} << 30);
  write_block(dir + "/mbb_2", "sensor:room1/a");
  ASSERT_EQ(::mkfifo((dir + "/mbb_3").c_str(), 0600), 0);
  fs::create_directory(dir + "/mbb_4");
  write_block(dir + "/mbb_5", "sensor:room1/b");

  auto replay =
      call("process_dir", mp().map(3).s("path").s(dir).s("node").s("far").s("delete").t(true).b);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(orn::Error::from_rpc_error(replay.error()),
            orn::Error(orn::ErrorKind::IOError,
                       "unable to read block file " + dir + "/mbb_3: not a regular file"));
  ASSERT_TRUE(bus.eventually([&] {
    std::vector<std::string> topics;
    for (const auto& p : status->seen()) {
      if (p.topic.starts_with("ST/RAR/")) topics.push_back(p.topic);
    }
    return topics == std::vector<std::string>{"ST/RAR/sensor/room1/a", "ST/RAR/sensor/room1/b"};
  }));
  // The huge file is damage from its first byte: kept, moved out of the way.
  EXPECT_EQ(fs::file_size(dir + "/damaged-mbb_1"), uint64_t{64} << 30);
  EXPECT_FALSE(fs::exists(dir + "/mbb_1") || fs::exists(dir + "/mbb_2") ||
               fs::exists(dir + "/mbb_5"));
  EXPECT_TRUE(fs::exists(dir + "/mbb_3") && fs::exists(dir + "/mbb_4"));

  ASSERT_TRUE(call("test").has_value());
  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(svc->wait_exit(), 0);
}

}  // namespace
}  // namespace vantle
