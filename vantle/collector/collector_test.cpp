// The collector in-process, against the broker double: the launch of its mailboxes with their bus
// subscriptions, the state event intake into block files, the shutdown, and its handlers.
#include "vantle/collector/collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kst-mailbox/block.h"
#include "kst-mailbox/test_support.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/test_helpers.h"
#include "orn-sdk/lifecycle.h"
#include "testing/bus_fixture.h"
#include "testing/forwarding_bus.h"
#include "testing/service_process.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using kst_mailbox::tests::LogCapture;
using orn::rectest::mp;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using Bytes = std::vector<uint8_t>;

MailboxConfig mailbox(std::vector<std::string> oids, std::vector<std::string> excludes = {}) {
  auto list = [](const std::vector<std::string>& texts) {
    orn::OIDMaskList::MaskSet set;
    for (const auto& t : texts) set.insert(*orn::OIDMask::parse(t));
    return orn::OIDMaskList::from_masks(std::move(set));
  };
  MailboxConfig c;
  c.oids = list(oids);
  c.oids_exclude = list(excludes);
  return c;
}

// Records every bulk subscription, its topics sorted.
class SubscriptionRecorder : public orn::testing::ForwardingBusClient {
 public:
  SubscriptionRecorder(std::unique_ptr<corvel::BusClient> inner,
                       std::shared_ptr<std::vector<std::vector<std::string>>> calls)
      : ForwardingBusClient(std::move(inner)), calls_(std::move(calls)) {}

  Op<corvel::DeliveryConfirm> subscribe_bulk(std::span<const std::string> topics,
                                             corvel::QoS qos) override {
    std::vector<std::string> sorted(topics.begin(), topics.end());
    std::sort(sorted.begin(), sorted.end());
    calls_->push_back(std::move(sorted));
    return inner().subscribe_bulk(topics, qos);
  }

 private:
  std::shared_ptr<std::vector<std::vector<std::string>>> calls_;
};

// The intake over tables a test builds, counting the frames it has handled.
class IntakeHandlers : public orn::testing::NoHandlers {
 public:
  asio::awaitable<void> handle_frame(corvel::FramePtr f) override {
    if (const IntakeTables* t = tables.load()) co_await intake_frame(*f, *t);
    ++handled;
  }
  std::atomic<const IntakeTables*> tables{nullptr};
  std::atomic<size_t> handled{0};
};

corvel::FramePtr frame(corvel::FrameKind kind, std::string_view topic, const Bytes& payload) {
  Bytes block{'p', 0};
  if (kind == corvel::FrameKind::Publish) {
    block.insert(block.end(), topic.begin(), topic.end());
    block.push_back(0);
  }
  block.insert(block.end(), payload.begin(), payload.end());
  return *corvel::Frame::from_block(kind, std::move(block), false);
}

// The block files of a mailbox directory, one after the other in block order.
Bytes mailbox_bytes(const std::string& dir) {
  Bytes all;
  for (const auto& b : kst_mailbox::tests::block_files(dir)) {
    auto data = kst_mailbox::tests::read_file(dir + "/" + b);
    all.insert(all.end(), data.begin(), data.end());
  }
  return all;
}

Bytes framed(const std::vector<Bytes>& payloads) {
  Bytes out;
  for (const auto& p : payloads) EXPECT_TRUE(kst_mailbox::append_frame(out, 1, p));
  return out;
}

// A connection whose publications fail.
class RefusingPublisher : public orn::testing::ForwardingBusClient {
 public:
  using ForwardingBusClient::ForwardingBusClient;
  Op<corvel::DeliveryConfirm> publish(std::string_view, corvel::BusPayload, corvel::QoS) override {
    co_return corvel::bus_fail(corvel::BusErrorKind::Io, "Broken pipe");
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    orn::SERVICE_ACTIVE = false;
    orn::SERVICE_TERMINATING = false;
    ANY_MAILBOX_ENABLED = false;
  }

  // A client whose bus subscriptions are recorded, serving `handlers`.
  std::shared_ptr<corvel::RpcClient> recorded_client(
      const std::string& name, std::shared_ptr<corvel::RpcHandlers> handlers) {
    return bus.client_over(
        name,
        [calls = subscriptions](
            std::unique_ptr<corvel::BusClient> c) -> std::unique_ptr<corvel::BusClient> {
          return std::make_unique<SubscriptionRecorder>(std::move(c), calls);
        },
        std::move(handlers));
  }
  orn::Result<CollectorTables> start(const CollectorConfig& config, corvel::RpcClient& rpc) {
    return bus.rt().block_on(start_mailboxes(config, node, rpc));
  }
  void stop(const CollectorTables& tables) { bus.rt().block_on(stop_mailboxes(tables.submap)); }
  std::string dir(std::string_view name) const { return node + "/boxes/" + std::string(name); }
  // Log lines that are exactly `line`.
  size_t exact(spdlog::level::level_enum level, const std::string& line) {
    const auto found = logs.find(level, line);
    return static_cast<size_t>(std::count(found.begin(), found.end(), line));
  }

  orn::testing::BusFixture bus;
  LogCapture logs;
  std::string node = bus.file("node");
  std::shared_ptr<std::vector<std::vector<std::string>>> subscriptions =
      std::make_shared<std::vector<std::vector<std::string>>>();
};

// Payloads of the events published below and the records they become.
// clang-format off
const Bytes kU1Event = mp().map(4).s("status").i(1).s("value").u(42).s("ieid").arr(2).u(7).u(8).s("t").f(1.5).b;
const Bytes kU1Record = mp().map(5).s("oid").s("unit:u1").s("status").i(1).s("value").u(42).s("ieid").arr(2).u(7).u(8).s("t").f(1.5).b;
const Bytes kU1ArrayEvent = mp().arr(5).i(2).s("on").u(9).arr(2).u(7).u(9).f(2.5).b;
const Bytes kU1ArrayRecord = mp().map(6).s("oid").s("unit:u1").s("status").i(2).s("value").s("on").s("act").u(9).s("ieid").arr(2).u(7).u(9).s("t").f(2.5).b;
const Bytes kU4RemoteEvent = mp().map(6).s("status").i(-1).s("value").nil().s("ieid").arr(2).u(1).u(2).s("t").f(3.5).s("node").s("far").s("connected").t(false).b;
const Bytes kU4Record = mp().map(5).s("oid").s("unit:u4").s("status").i(-1).s("value").nil().s("ieid").arr(2).u(1).u(2).s("t").f(3.5).b;
const Bytes kU5ReplicatedEvent = mp().arr(7).i(1).u(5).nil().arr(2).u(3).u(4).f(4.5).s("far").t(true).b;
const Bytes kU5Record = mp().map(5).s("oid").s("unit:u5").s("status").i(1).s("value").u(5).s("ieid").arr(2).u(3).u(4).s("t").f(4.5).b;
const Bytes kS1Event = mp().map(4).s("status").i(1).s("value").f(0.25).s("ieid").arr(2).u(1).u(1).s("t").f(5.5).b;
const Bytes kS1Record = mp().map(5).s("oid").s("sensor:s1").s("status").i(1).s("value").f(0.25).s("ieid").arr(2).u(1).u(1).s("t").f(5.5).b;
const Bytes kU1ExtraKey = mp().map(5).s("status").i(1).s("value").u(42).s("ieid").arr(2).u(7).u(8).s("t").f(1.5).s("x").u(1).b;
const Bytes kU1WithoutT = mp().map(3).s("status").i(1).s("value").u(42).s("ieid").arr(2).u(7).u(8).b;
// clang-format on

TEST_F(CollectorTest, PublishedStatesBecomeRecordsOfTheMailboxesThatCollectThem) {
  CollectorConfig config;
  config.path = "boxes";
  config.mailboxes = {
      {"all", mailbox({"unit:#", "sensor:#"})},
      {"u1", mailbox({"unit:u1", "+:u1"})},  // two masks cover unit:u1: one record
      {"excl", mailbox({"unit:#"}, {"unit:u1"})},
      {"ign", mailbox({"unit:#"})},
      {"rem", mailbox({"unit:#"})},
      {"rem2", mailbox({"lvar:#"})},
      {"off", mailbox({"unit:#"})},
      {"none", mailbox({})},
  };
  config.mailboxes["ign"].ignore_events = true;
  config.mailboxes["rem"].replicate_remote = true;
  config.mailboxes["rem2"].replicate_remote = true;
  config.mailboxes["off"].auto_enabled = false;
  config.mailboxes["none"].interval = Duration::from_secs(60);

  auto handlers = std::make_shared<IntakeHandlers>();
  auto rpc = recorded_client("test.collector", handlers);
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();
  // One bulk subscription per mailbox that subscribes, in the map's order.
  EXPECT_EQ(*subscriptions, (std::vector<std::vector<std::string>>{
                                {"ST/LOC/sensor/#", "ST/LOC/unit/#"},
                                {"ST/LOC/unit/#"},
                                {"ST/LOC/unit/#"},
                                {"ST/+/unit/#"},
                                {"ST/+/lvar/#"},
                                {"ST/LOC/+/u1", "ST/LOC/unit/u1"},
                            }));
  EXPECT_EQ(logs.count(warn,
                       "Remote item replication is on. Use a proper cloud structure only "
                       "to avoid event loops"),
            1u);
  EXPECT_EQ(exact(warn,
                  "mailbox none: periodic state snapshots are not available in this build; "
                  "interval is ignored"),
            1u);
  for (const auto& [name, mb] : config.mailboxes) {
    EXPECT_EQ(exact(info, "starting mailbox " + name + ": " + dir(name)), 1u) << name;
    EXPECT_TRUE(fs::is_directory(dir(name))) << name;
  }
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};
  handlers->tables = &intake;
  orn::SERVICE_ACTIVE = true;
  ANY_MAILBOX_ENABLED = true;

  // Each publication is handled before the next goes out, so records come in this order.
  auto publisher = bus.client("test.publisher");
  const std::pair<std::string, Bytes> events[] = {
      {"ST/LOC/unit/u1", kU1Event},       {"ST/LOC/U/u1", kU1ArrayEvent},
      {"ST/REM/unit/u4", kU4RemoteEvent}, {"ST/RAR/unit/u5", kU5ReplicatedEvent},
      {"ST/LOC/sensor/s1", kS1Event},
  };
  for (const auto& [topic, payload] : events) {
    const size_t before = handlers->handled;
    bus.rt().block_on([](auto rpc, std::string topic, Bytes payload) -> asio::awaitable<void> {
      auto bus = rpc->client();
      auto c = co_await bus->lock();
      EXPECT_TRUE(co_await c->publish(topic, corvel::BusPayload(std::move(payload)),
                                      corvel::QoS::Processed));
    }(publisher, topic, payload));
    ASSERT_TRUE(bus.eventually([&] { return handlers->handled > before; })) << topic;
  }
  EXPECT_EQ(logs.count(warn, "invalid"), 0u);
  EXPECT_TRUE(logs.find(err, "").empty());

  stop(*tables);
  for (const auto& [name, mb] : config.mailboxes) {
    EXPECT_EQ(exact(info, "stopping mailbox " + dir(name)), 1u) << name;
  }
  // The states of other nodes' items (u4, u5) only where replicate_remote is set, whichever
  // subscription brought them in.
  const std::map<std::string, std::vector<Bytes>> expected = {
      {"all", {kU1Record, kU1ArrayRecord, kS1Record}},
      {"u1", {kU1Record, kU1ArrayRecord}},
      {"excl", {}},
      // Events that another mailbox's subscriptions bring in.
      {"ign", {kU1Record, kU1ArrayRecord}},
      {"rem", {kU1Record, kU1ArrayRecord, kU4Record, kU5Record}},
      {"rem2", {}},
      {"off", {}},
      {"none", {}},
  };
  for (const auto& [name, records] : expected) {
    EXPECT_EQ(mailbox_bytes(dir(name)), framed(records)) << name;
  }
}

TEST_F(CollectorTest, TheIntakeDropsWhatItCannotUseAndSaysWhyOnlyForBrokenEvents) {
  CollectorConfig config;
  config.path = node + "/boxes";
  config.mailboxes = {{"a", mailbox({"unit:#"})},
                      {"b", mailbox({"unit:#"}, {"unit:u1"})},
                      {"off", mailbox({"unit:#"})}};
  config.mailboxes["off"].auto_enabled = false;
  auto rpc = bus.client("test.collector");
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};

  using K = corvel::FrameKind;
  const struct {
    const char* what;
    K kind;
    std::string topic;
    Bytes payload;
    bool active, any_enabled;
    std::string warning;  // empty: no log record at all
    bool recorded;        // in mailbox a
  } cases[] = {
      {"not ready", K::Publish, "ST/LOC/unit/u1", kU1Event, false, true, "", false},
      {"broadcast", K::Broadcast, "", kU1Event, true, true, "", false},
      {"no mailbox enabled", K::Publish, "ST/LOC/unit/u1", kU1Event, true, false, "", false},
      {"another prefix", K::Publish, "ST/XYZ/unit/u1", kU1Event, true, true, "", false},
      {"short topic", K::Publish, "ST/LO", kU1Event, true, true, "", false},
      {"empty OID", K::Publish, "ST/LOC/", kU1Event, true, true,
       "invalid OID in state event ST/LOC/: Invalid data: Invalid OID format: ", false},
      {"unknown kind", K::Publish, "ST/LOC/pump/p1", kU1Event, true, true,
       "invalid OID in state event ST/LOC/pump/p1: Invalid data: Invalid item type: pump", false},
      {"extra key", K::Publish, "ST/LOC/unit/u1", kU1ExtraKey, true, true,
       "invalid local state event payload ST/LOC/unit/u1: Invalid data: ", false},
      {"no t", K::Publish, "ST/LOC/unit/u1", kU1WithoutT, true, true,
       "invalid local state event payload ST/LOC/unit/u1: Invalid data: ", false},
      {"local payload on a remote topic", K::Publish, "ST/REM/unit/u1", kU1Event, true, true,
       "invalid remote state event payload ST/REM/unit/u1: Invalid data: ", false},
      // b excludes unit:u1 and "off" is disabled: neither says anything.
      {"taken", K::Publish, "ST/LOC/unit/u1", kU1Event, true, true, "", true},
  };
  size_t expected_records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    orn::SERVICE_ACTIVE = c.active;
    ANY_MAILBOX_ENABLED = c.any_enabled;
    const size_t warnings = logs.find(warn, "").size(), errors = logs.find(err, "").size();
    bus.rt().block_on(intake_frame(*frame(c.kind, c.topic, c.payload), intake));
    const auto found = logs.find(warn, "");
    ASSERT_EQ(found.size(), warnings + (c.warning.empty() ? 0 : 1));
    if (!c.warning.empty()) {
      EXPECT_EQ(found.back().rfind(c.warning, 0), 0u) << found.back();
    }
    EXPECT_EQ(logs.find(err, "").size(), errors);
    expected_records += c.recorded;
  }
  stop(*tables);
  EXPECT_EQ(mailbox_bytes(config.path + "/a"),
            framed(std::vector<Bytes>(expected_records, kU1Record)));
  EXPECT_EQ(mailbox_bytes(config.path + "/b"), Bytes{});
  EXPECT_EQ(mailbox_bytes(config.path + "/off"), Bytes{});
}

TEST_F(CollectorTest, AFullOrRefusingWriterLosesTheRecordForItsMailboxAlone) {
  orn::SERVICE_ACTIVE = true;
  ANY_MAILBOX_ENABLED = true;
  CollectorConfig config;
  config.path = node + "/boxes";
  config.mailboxes = {{"fine", mailbox({"unit:#"})}};
  auto rpc = bus.client("test.collector");
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();

  // A mailbox whose clock stands still: once its directory is gone its writer waits for the
  // clock before it tries again, and its queue of one command fills up.
  auto clock = std::make_shared<kst_mailbox::tests::ManualClock>();
  kst_mailbox::MailboxOptions o;
  o.path = node + "/boxes/stuck";
  o.block_ttl = o.keep = o.cleanup_period = std::chrono::hours(1);
  o.max_block_size = 1 << 20;
  o.queue_size = 1;
  o.auto_enabled = true;
  auto stuck = bus.rt().block_on(kst_mailbox::Mailbox::create("stuck", o, clock));
  ASSERT_TRUE(stuck);
  add_mailbox(*tables, "stuck", mailbox({"unit:#"}), *stuck);
  config.mailboxes["stuck"] = mailbox({"unit:#"});
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};
  auto event = [&](const Bytes& payload) {
    bus.rt().block_on(
        process_state_event(intake, "ST/LOC/unit/u1", "unit/u1", payload, StateSource::Local));
  };

  // Too long for a frame: every writer refuses it, each refusal logged.
  const std::string big(70000, 'x');
  event(mp().map(4).s("status").i(1).s("value").s(big).s("ieid").arr(2).u(1).u(1).s("t").f(1).b);
  EXPECT_EQ(logs.count(err, "Invalid data: frame too large"), 2u);

  ASSERT_TRUE(
      kst_mailbox::tests::eventually([&] { return (*stuck)->current_block().has_value(); }));
  fs::remove_all(o.path);
  clock->advance(std::chrono::seconds(1));
  ASSERT_FALSE(bus.rt().block_on((*stuck)->rotate()));
  // Two pushes at once with room for one: one waits in the queue, the other is refused.
  std::vector<orn::rt::TaskHandle<orn::Result<void>>> pushes;
  for (const char* text : {"first", "second"}) {
    pushes.push_back(bus.rt().spawn((*stuck)->push(1, kst_mailbox::tests::payload(text), {})));
  }
  ASSERT_TRUE(kst_mailbox::tests::eventually(
      [&] { return pushes[0].is_finished() || pushes[1].is_finished(); }));
  const size_t queued = pushes[0].is_finished() ? 1 : 0;
  EXPECT_EQ(orn::rt::error_of(bus.rt().block_on(pushes[1 - queued].join()).value()),
            orn::Error::busy("the writer is busy"));
  event(kU1Event);
  EXPECT_EQ(logs.count(err, "Resource busy: the writer is busy"), 1u);

  // Repaired, the queued record goes in; the refused ones never do.
  fs::create_directories(o.path);
  // The writer may take its retry time only after a first move of the clock: keep moving it
  // until the queued record is answered.
  ASSERT_TRUE(kst_mailbox::tests::eventually([&] {
    clock->advance(std::chrono::seconds(1));
    return pushes[queued].is_finished();
  }));
  EXPECT_EQ(orn::rt::error_of(bus.rt().block_on(pushes[queued].join()).value()), std::nullopt);
  stop(*tables);
  EXPECT_EQ(mailbox_bytes(node + "/boxes/fine"), framed({kU1Record}));
  const std::string text = queued == 0 ? "first" : "second";
  EXPECT_EQ(mailbox_bytes(o.path), framed({Bytes(text.begin(), text.end())}));
}

TEST_F(CollectorTest, AFailedTerminatingReportStillClosesTheMailboxes) {
  CollectorConfig config;
  config.path = node;
  config.mailboxes = {{"a", mailbox({"unit:#"})}};
  auto rpc = bus.client_over(
      "test.collector",
      [](std::unique_ptr<corvel::BusClient> c) -> std::unique_ptr<corvel::BusClient> {
        return std::make_unique<RefusingPublisher>(std::move(c));
      },
      std::make_shared<orn::testing::NoHandlers>());
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};
  bus.rt().block_on(
      process_state_event(intake, "ST/LOC/unit/u1", "unit/u1", kU1Event, StateSource::Local));

  auto r = bus.rt().block_on(terminate_collector(*rpc->client(), tables->submap));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, orn::ErrorKind::IOError);
  EXPECT_TRUE(orn::SERVICE_TERMINATING);
  // The record the writer held is in the block file.
  EXPECT_EQ(exact(info, "stopping mailbox " + node + "/a"), 1u);
  EXPECT_EQ(mailbox_bytes(node + "/a"), framed({kU1Record}));
}

TEST_F(CollectorTest, MailboxDirectoriesFollowThePathRules) {
  const struct {
    std::string path, node, name, dir;
  } cases[] = {
      {"/data/mb/", "/opt/node", "a", "/data/mb/a"},
      {"/data/mb", "/opt/node", "a", "/data/mb/a"},
      {"mailboxes", "/opt/node", "a", "/opt/node/mailboxes/a"},
      {"", "/opt/node", "a", "/opt/node/a"},
      {"/data/mb", "/opt/node", "/srv/own", "/srv/own"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailbox_directory(base_directory(c.path, c.node), c.name), c.dir) << c.name;
  }
  EXPECT_EQ(mailbox_directory("", "a"), "a");
}

TEST_F(CollectorTest, StartRefusesSharedDirectoriesAndEndsAtTheFirstFailure) {
  auto rpc = recorded_client("test.collector", std::make_shared<orn::testing::NoHandlers>());
  const std::string base = node + "/boxes";
  fs::create_directories(base + "/real");
  fs::create_directory_symlink(base + "/real", base + "/link");

  const struct {
    const char* what;
    std::map<std::string, MailboxConfig> mailboxes;
    std::string message;
  } refused[] = {
      {"through a symlink",
       {{"link", mailbox({"unit:#"})}, {"real", mailbox({"unit:#"})}},
       "mailboxes \"link\" and \"real\" resolve to the same directory " + base + "/real"},
      {"an absolute name",
       {{base + "/x/", mailbox({"unit:#"})}, {"x", mailbox({"unit:#"})}},
       "mailboxes \"" + base + "/x/\" and \"x\" resolve to the same directory " + base + "/x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    CollectorConfig config;
    config.path = base;
    config.mailboxes = c.mailboxes;
    auto r = start(config, *rpc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, orn::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message->rfind(c.message + ": ", 0), 0u) << *r.error().message;
  }
  // Refused before anything was subscribed or created.
  EXPECT_TRUE(subscriptions->empty());
  EXPECT_EQ(logs.count(info, "starting mailbox"), 0u);
  EXPECT_FALSE(fs::exists(base + "/x"));

  // No mailboxes: nothing subscribed, nothing to close.
  CollectorConfig empty;
  empty.path = base;
  auto none = start(empty, *rpc);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->mailboxes.empty() && none->submap.clients().empty());
  EXPECT_TRUE(subscriptions->empty());
  stop(*none);

  // The third of five cannot be created: a file stands where its directory should be.
  CollectorConfig config;
  config.path = base;
  for (const char* name : {"a", "b", "c", "d", "e"}) config.mailboxes[name] = mailbox({"unit:#"});
  kst_mailbox::tests::write_file(base + "/c", 1);
  auto r = start(config, *rpc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, orn::ErrorKind::IOError);
  EXPECT_EQ(r.error().message->rfind("unable to create mailbox directory " + base + "/c: ", 0), 0u)
      << *r.error().message;
  EXPECT_EQ(logs.count(info, "starting mailbox"), 2u);
  EXPECT_EQ(logs.count(info, "starting mailbox c"), 0u);
  EXPECT_EQ(subscriptions->size(), 3u);  // a mailbox subscribes before its directory is made
}

TEST_F(CollectorTest, HandlersDescribeTheCollectorAndRefuseWorkUntilReady) {
  const std::string name = "test.collector.info";
  bus.client(name, collector_service_info());
  auto caller = bus.client("test.caller");
  auto call = [&](std::string_view method) {
    return bus.rt().block_on(
        caller->call(name, method, corvel::BusPayload(), corvel::QoS::Processed));
  };

  for (std::string_view method : {"info", "test", "mailbox.list"}) {
    auto r = call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(orn::Error::from_rpc_error(r.error()),
              orn::Error(orn::ErrorKind::NotReady, "service is not ready"));
  }
  orn::SERVICE_ACTIVE = true;
  auto info = call("info");
  ASSERT_TRUE(info);
  auto v = orn::value_from_msgpack(info->payload());
  ASSERT_TRUE(v);
  using orn::Value;
  auto params = [](std::vector<std::pair<std::string, bool>> ps) {
    std::vector<orn::MapEntry> entries;
    for (auto& [p, required] : ps) {
      entries.push_back(
          {Value::string(p), Value::map({{Value::string("required"), Value::boolean(required)}})});
    }
    return Value::map(std::move(entries));
  };
  auto method = [](Value ps) {
    return Value::map(
        {{Value::string("description"), Value::string("")}, {Value::string("params"), ps}});
  };
  std::vector<orn::MapEntry> methods;
  for (const char* m : {"mailbox.list_blocks", "mailbox.get_block", "mailbox.rotate",
                        "mailbox.cleanup", "mailbox.enable", "mailbox.disable"}) {
    methods.push_back({Value::string(m), method(params({{"i", true}}))});
  }
  methods.push_back({Value::string("mailbox.list"), method(params({}))});
  methods.push_back(
      {Value::string("mailbox.delete_block"), method(params({{"i", true}, {"block_id", true}}))});
  methods.push_back({Value::string("mailbox.fill"), method(params({{"i", true},
                                                                   {"db_svc", true},
                                                                   {"t_start", false},
                                                                   {"t_end", false},
                                                                   {"xopts", false}}))});
  const Value want = Value::map(
      {{Value::string("author"), Value::string("Kestrane")},
       {Value::string("version"), Value::string("4.1.0")},
       {Value::string("description"), Value::string("fastholt replication service [collector]")},
       {Value::string("methods"), Value::map(std::move(methods))}});
  EXPECT_EQ(orn::testing::sorted_maps(*v), orn::testing::sorted_maps(want));

  // The mailbox methods are not served yet.
  for (std::string_view m : {"mailbox.list", "mailbox.fill", "Mailbox.list"}) {
    auto r = call(m);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().code, -32601) << m;
  }
  auto bad = call("mailbox.\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32114);
  EXPECT_TRUE(call("test"));
}

TEST_F(CollectorTest, AnyMailboxEnabledFollowsTheMailboxes) {
  ANY_MAILBOX_ENABLED = true;
  update_any_mailbox_enabled();  // the table is not written yet
  EXPECT_FALSE(ANY_MAILBOX_ENABLED);

  CollectorConfig config;
  config.path = node;
  config.mailboxes = {{"a", mailbox({})}, {"b", mailbox({})}};
  for (auto& [name, mb] : config.mailboxes) mb.auto_enabled = false;
  auto rpc = bus.client("test.collector");
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables);
  // The only test that writes the table: the process keeps it.
  ASSERT_TRUE(MAILBOXES.set(tables->mailboxes));
  update_any_mailbox_enabled();
  EXPECT_FALSE(ANY_MAILBOX_ENABLED);
  tables->mailboxes["b"]->set_enabled(true);
  update_any_mailbox_enabled();
  EXPECT_TRUE(ANY_MAILBOX_ENABLED);
  stop(*tables);
}

}  // namespace
}  // namespace vantle
