// The collector in-process, against the broker double: the launch of its mailboxes with their bus
// subscriptions, the state event intake into block files, the shutdown, its handlers, its mailbox
// methods, the state snapshots and the fill from history (against the doubles of the node's core
// and history service).
#include "vantle/collector/collector.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "kst-mailbox/block.h"
#include "kst-mailbox/test_support.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/test_helpers.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/test_fork.h"
#include "testing/bus_fixture.h"
#include "testing/fake_services.h"
#include "testing/forwarding_bus.h"
#include "testing/service_process.h"
#include "vantle/collector/methods.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using kst_mailbox::tests::LogCapture;
using kst_mailbox::tests::ManualClock;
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

// The intake over tables a test builds, taking frames in batches as the collector does, counting
// the frames it has handled.
class IntakeHandlers : public orn::testing::NoHandlers {
 public:
  FrameIntake frame_intake() const override { return FrameIntake::Batched; }
  asio::awaitable<void> take_frames(std::span<const corvel::FramePtr> frames) override {
    if (const IntakeTables* t = tables.load()) co_await take_state_events(frames, *t, intake);
    handled += frames.size();
    co_return;
  }
  std::atomic<const IntakeTables*> tables{nullptr};
  std::atomic<size_t> handled{0};
  StateIntake intake;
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
    INTAKE_OPEN = false;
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
  // The mailboxes started and subscribed to, as the launch does it (the topics kept in `topics`).
  orn::Result<CollectorTables> start(const CollectorConfig& config, corvel::RpcClient& rpc) {
    auto tables = bus.rt().block_on(start_mailboxes(config, node));
    if (!tables) return tables;
    auto subscribed = bus.rt().block_on(subscribe_mailboxes(config, rpc));
    if (!subscribed) return orn::fail(std::move(subscribed.error()));
    topics = std::move(*subscribed);
    return tables;
  }
  // Returns once the broker has made the subscriptions `rpc` sent, which go out unacknowledged:
  // its acknowledgement of a later publication on the same connection follows them. States
  // published from another connection before then may find no subscriber.
  void subscriptions_made(corvel::RpcClient& rpc) {
    bus.rt().block_on([](corvel::RpcClient& rpc) -> asio::awaitable<void> {
      auto bus = rpc.client();
      auto c = co_await bus->lock();
      auto confirm = co_await c->publish("NONE", corvel::BusPayload(), corvel::QoS::Processed);
      EXPECT_TRUE(confirm);
      if (!confirm) co_return;
      auto ack = co_await corvel::test::ack_of(*confirm);
      EXPECT_TRUE(ack && *ack);
    }(rpc));
  }
  void stop(const CollectorTables& tables) { bus.rt().block_on(stop_mailboxes(tables.submap)); }
  std::string dir(std::string_view name) const { return node + "/boxes/" + std::string(name); }
  // Log lines that are exactly `line`.
  size_t exact(spdlog::level::level_enum level, const std::string& line) {
    const auto found = logs.find(level, line);
    return static_cast<size_t>(std::count(found.begin(), found.end(), line));
  }

  // The service active, with one mailbox "a" collecting sensor:# in boxes/, its state events taken
  // by the handlers returned, the tables kept in `flood`.
  std::shared_ptr<IntakeHandlers> serve_flood() {
    INTAKE_OPEN = true;
    ANY_MAILBOX_ENABLED = true;
    CollectorConfig config;
    config.path = "boxes";
    config.mailboxes = {{"a", mailbox({"sensor:#"})}};
    auto handlers = std::make_shared<IntakeHandlers>();
    auto rpc = bus.client("test.collector", handlers);
    auto started = start(config, *rpc);
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return handlers;
    subscriptions_made(*rpc);
    flood.emplace(std::move(*started), replicate_remote_table(config));
    handlers->tables = &flood->intake;
    return handlers;
  }
  struct Flood {
    Flood(CollectorTables t, ByMailbox<bool> r)
        : tables(std::move(t)),
          remote(std::move(r)),
          intake{tables.submap, tables.excludes, remote} {}
    CollectorTables tables;
    ByMailbox<bool> remote;
    IntakeTables intake;
  };
  orn::testing::BusFixture bus;
  LogCapture logs;
  std::string node = bus.file("node");
  std::shared_ptr<std::vector<std::vector<std::string>>> subscriptions =
      std::make_shared<std::vector<std::vector<std::string>>>();
  std::optional<Flood> flood;  // after the bus: its mailboxes go while the runtime runs
  std::vector<std::string> topics;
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
  // The snapshot task of the mailbox with an interval, for run_collector to start.
  ASSERT_EQ(tables->snapshots.size(), 1u);
  EXPECT_EQ(tables->snapshots[0].mailbox->name(), "none");
  EXPECT_EQ(tables->snapshots[0].interval, std::chrono::seconds(60));
  for (const auto& [name, mb] : config.mailboxes) {
    EXPECT_EQ(exact(info, "starting mailbox " + name + ": " + dir(name)), 1u) << name;
    EXPECT_TRUE(fs::is_directory(dir(name))) << name;
  }
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};
  handlers->tables = &intake;
  INTAKE_OPEN = true;
  ANY_MAILBOX_ENABLED = true;
  subscriptions_made(*rpc);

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

const std::string kLostOne = "lost state events received while the mailboxes were not open: 1";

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
    bool open, any_enabled;
    std::string warning;  // empty: no log record at warn level
    bool recorded;        // in mailbox a
    bool lost = false;    // counted and logged at error level as lost
  } cases[] = {
      {"intake closed", K::Publish, "ST/LOC/unit/u1", kU1Event, false, true, "", false, true},
      {"intake closed, no state event", K::Publish, "ST/XYZ/unit/u1", kU1Event, false, true, "",
       false},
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
    INTAKE_OPEN = c.open;
    ANY_MAILBOX_ENABLED = c.any_enabled;
    LOST_EVENTS.flush();
    const size_t warnings = logs.find(warn, "").size(), errors = logs.find(err, "").size();
    const size_t lost = exact(err, kLostOne);
    StateIntake states;
    bus.rt().block_on(
        take_state_events(std::array{frame(c.kind, c.topic, c.payload)}, intake, states));
    LOST_EVENTS.flush();
    EXPECT_EQ(exact(err, kLostOne), lost + c.lost);
    const auto found = logs.find(warn, "");
    ASSERT_EQ(found.size(), warnings + (c.warning.empty() ? 0 : 1));
    if (!c.warning.empty()) {
      EXPECT_EQ(found.back().rfind(c.warning, 0), 0u) << found.back();
    }
    EXPECT_EQ(logs.find(err, "").size(), errors + c.lost);
    expected_records += c.recorded;
  }
  stop(*tables);
  EXPECT_EQ(mailbox_bytes(config.path + "/a"),
            framed(std::vector<Bytes>(expected_records, kU1Record)));
  EXPECT_EQ(mailbox_bytes(config.path + "/b"), Bytes{});
  EXPECT_EQ(mailbox_bytes(config.path + "/off"), Bytes{});
}

TEST_F(CollectorTest, LostStateEventsAreLoggedWithTheirCountAtMostOnceASecond) {
  using namespace std::chrono_literals;
  const std::string line = "lost state events received while the mailboxes were not open: ";
  LostEvents lost;
  const auto t0 = LostEvents::Clock::now();
  lost.add(1, t0);  // the first at once
  lost.add(2, t0 + 300ms);
  lost.add(4, t0 + 900ms);
  lost.add(1, t0 + 1100ms);  // a second after the first line: all since then
  lost.flush();              // nothing left to say
  lost.add(3, t0 + 1500ms);
  lost.flush();
  EXPECT_EQ(logs.find(err, line), (std::vector<std::string>{line + "1", line + "7", line + "3"}));
}

// A mailbox in `dir` whose intake holds two records of unit:u1, its blocks never rotated.
kst_mailbox::MailboxOptions two_record_intake(std::string dir) {
  kst_mailbox::MailboxOptions o;
  o.path = std::move(dir);
  o.block_ttl = o.keep = o.cleanup_period = std::chrono::hours(1);
  o.max_block_size = 1 << 20;
  o.queue_size = 1;
  o.auto_enabled = true;
  o.intake_limit = 2 * (kst_mailbox::FRAME_HEADER_SIZE + kU1Record.size());
  return o;
}

// A state whose record is longer than a block frame holds (the block format's 16-bit length) is
// lost for every mailbox that takes its item, named with the item and the mailbox in the log and
// counted, at most a line a minute per item and mailbox; the states around it are stored.
TEST_F(CollectorTest, AStateTooLargeForABlockIsNamedAndTheStatesAroundItAreStored) {
  INTAKE_OPEN = true;
  ANY_MAILBOX_ENABLED = true;
  CollectorConfig config;
  config.path = node + "/boxes";
  config.mailboxes = {{"a", mailbox({"unit:#"})}, {"b", mailbox({"unit:big"})}};
  auto rpc = bus.client("test.collector");
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};
  StateIntake states;
  auto event = [&](std::string_view topic, const Bytes& payload) {
    states.process_state_event(intake, topic, topic.substr(7), payload, StateSource::Local);
    bus.rt().block_on(finish_commit(states, states.commit(), [] { return 0; }));
  };
  const std::string big(70000, 'x');
  const Bytes big_event =
      mp().map(4).s("status").i(1).s("value").s(big).s("ieid").arr(2).u(1).u(1).s("t").f(1).b;
  const size_t record = mp().map(5)
                            .s("oid")
                            .s("unit:big")
                            .s("status")
                            .i(1)
                            .s("value")
                            .s(big)
                            .s("ieid")
                            .arr(2)
                            .u(1)
                            .u(1)
                            .s("t")
                            .f(1)
                            .b.size();
  const std::string lost = " lost: its record of " + std::to_string(record) +
                           " bytes is longer than a block frame holds (65535): Invalid data: "
                           "frame too large";
  for (int i = 0; i < 1000; ++i) {
    if (i == 300 || i == 600) event("ST/LOC/unit/big", big_event);
    event("ST/LOC/unit/u1", kU1Event);
  }
  // The first at once for each mailbox (in the mailboxes' order); the second only counted, and
  // told at the stop.
  auto lines = logs.find(err, "frame too large");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"mailbox a: 1 state of unit:big" + lost,
                                             "mailbox b: 1 state of unit:big" + lost}));
  OVERSIZED_STATES.flush();
  EXPECT_EQ(logs.count(err, "frame too large"), 4u);
  stop(*tables);
  EXPECT_EQ(mailbox_bytes(dir("a")), framed(std::vector<Bytes>(1000, kU1Record)));
  EXPECT_EQ(mailbox_bytes(dir("b")), Bytes{});
}

TEST_F(CollectorTest, StatesTooLargeForABlockAreLoggedPerItemAndMailboxAtMostOnceAMinute) {
  using namespace std::chrono_literals;
  auto made =
      bus.rt().block_on(kst_mailbox::Mailbox::create("m", two_record_intake(node + "/boxes/m")));
  ASSERT_TRUE(made);
  const auto u1 = *orn::OID::parse("unit:u1", ':'), u2 = *orn::OID::parse("unit:u2", ':');
  OversizedStates oversized;
  const auto t0 = OversizedStates::Clock::now();
  oversized.add(u1, **made, 70000, t0);  // the first at once
  oversized.add(u2, **made, 80000, t0);  // another item: at once too
  oversized.add(u1, **made, 70001, t0 + 30s);
  oversized.add(u1, **made, 70002, t0 + 59s);
  oversized.add(u1, **made, 70003, t0 + 60s);  // a minute after the first line: all since then
  oversized.add(u1, **made, 70004, t0 + 61s);
  oversized.flush();
  oversized.flush();  // nothing left to say
  const std::string tail =
      " bytes is longer than a block frame holds (65535): Invalid data: frame too large";
  EXPECT_EQ(
      logs.find(err, "frame too large"),
      (std::vector<std::string>{"mailbox m: 1 state of unit:u1 lost: its record of 70000" + tail,
                                "mailbox m: 1 state of unit:u2 lost: its record of 80000" + tail,
                                "mailbox m: 3 states of unit:u1 lost: its record of 70003" + tail,
                                "mailbox m: 1 state of unit:u1 lost: its record of 70004" + tail}));
}

TEST_F(CollectorTest, AStuckWriterLosesRecordsForItsMailboxAloneOnceItsIntakeIsFull) {
  INTAKE_OPEN = true;
  ANY_MAILBOX_ENABLED = true;
  CollectorConfig config;
  config.path = node + "/boxes";
  config.mailboxes = {{"fine", mailbox({"unit:#"})}};
  auto rpc = bus.client("test.collector");
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();

  // A mailbox whose clock stands still and whose intake holds two records: a directory squats on
  // the name of its first block, so its writer waits for the next second before it has a block
  // to write into, and takes no record until the clock has moved on.
  auto clock = std::make_shared<kst_mailbox::tests::ManualClock>();
  const auto o = two_record_intake(node + "/boxes/stuck");
  const std::string first_block = o.path + "/mbb_" + std::to_string(ManualClock::START_SECS);
  fs::create_directories(first_block);
  auto stuck = bus.rt().block_on(kst_mailbox::Mailbox::create("stuck", o, clock));
  ASSERT_TRUE(stuck);
  add_mailbox(*tables, "stuck", mailbox({"unit:#"}), *stuck);
  config.mailboxes["stuck"] = mailbox({"unit:#"});
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables->submap, tables->excludes, remote};
  StateIntake states;
  auto event = [&](const Bytes& payload) {
    states.process_state_event(intake, "ST/LOC/unit/u1", "unit/u1", payload, StateSource::Local);
    bus.rt().block_on(finish_commit(states, states.commit(), [] { return 0; }));
  };

  // Too long for a frame: refused for every mailbox, each refusal logged.
  const std::string big(70000, 'x');
  event(mp().map(4).s("status").i(1).s("value").s(big).s("ieid").arr(2).u(1).u(1).s("t").f(1).b);
  EXPECT_EQ(logs.count(err, "Invalid data: frame too large"), 2u);

  // No block file yet (the writer names the block it tries before the file is there, so its name
  // alone would not tell).
  for (const auto& entry : fs::directory_iterator(o.path)) {
    ASSERT_FALSE(entry.is_regular_file()) << entry.path();
  }
  // Three events: two wait in the stuck mailbox's intake, the third is held back for as long as
  // a busy writer takes to take them, then lost for it alone; a fourth is lost without a wait.
  for (int i = 0; i < 3; ++i) event(kU1Event);
  EXPECT_EQ(logs.count(err, "Resource busy: the writer is busy"), 1u);
  const auto before = std::chrono::steady_clock::now();
  event(kU1Event);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kIntakeWait / 2);
  EXPECT_EQ(logs.count(err, "Resource busy: the writer is busy"), 2u);

  // The name is free and the next second comes: the records that waited go in; the refused one
  // never does.
  fs::remove(first_block);
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(
      kst_mailbox::tests::eventually([&] { return (*stuck)->current_block().has_value(); }));
  stop(*tables);
  EXPECT_EQ(mailbox_bytes(node + "/boxes/fine"),
            framed({kU1Record, kU1Record, kU1Record, kU1Record}));
  EXPECT_EQ(mailbox_bytes(o.path), framed({kU1Record, kU1Record}));
}

// A batch of states larger than a mailbox's intake holds (a large bus queue, large states) while
// its writer is busy but working: the rest is held back until the writer has taken the intake,
// and nothing is lost.
TEST_F(CollectorTest, ABatchLargerThanTheIntakeWaitsForAWorkingWriterAndLosesNothing) {
  INTAKE_OPEN = true;
  ANY_MAILBOX_ENABLED = true;
  CollectorConfig config;
  config.path = node + "/boxes";
  config.mailboxes = {{"small", mailbox({"unit:#"})}};
  CollectorTables tables;
  // A clock that stands still: the writer takes records only when asked to, never at a tick.
  auto clock = std::make_shared<kst_mailbox::tests::ManualClock>();
  const auto o = two_record_intake(node + "/boxes/small");
  auto small = bus.rt().block_on(kst_mailbox::Mailbox::create("small", o, clock));
  ASSERT_TRUE(small);
  add_mailbox(tables, "small", mailbox({"unit:#"}), *small);
  const auto remote = replicate_remote_table(config);
  const IntakeTables intake{tables.submap, tables.excludes, remote};

  constexpr size_t kEvents = 9;
  std::vector<corvel::FramePtr> batch(
      kEvents, frame(corvel::FrameKind::Publish, "ST/LOC/unit/u1", kU1Event));
  StateIntake states;
  bus.rt().block_on(take_state_events(batch, intake, states));
  stop(tables);
  EXPECT_TRUE(logs.find(err, "").empty());
  EXPECT_EQ(mailbox_bytes(o.path), framed(std::vector<Bytes>(kEvents, kU1Record)));
}

// State i of a flood: item sensor:s<i % 50>, value and ieid i, published with QoS No.
asio::awaitable<void> publish_flood(corvel::LockedBusClient& bus, uint64_t n) {
  auto c = co_await bus.lock();
  for (uint64_t i = 0; i < n; ++i) {
    const Bytes payload =
        mp().map(4).s("status").i(1).s("value").u(i).s("ieid").arr(2).u(1).u(i).s("t").f(1).b;
    const std::string topic = "ST/LOC/sensor/s" + std::to_string(i % 50);
    EXPECT_TRUE(co_await c->publish(topic, corvel::BusPayload(payload), corvel::QoS::No));
  }
}

// How many records the blocks of `dir` hold, each checked to be the next state of a flood.
uint64_t flood_records(const std::string& dir) {
  const Bytes stored = mailbox_bytes(dir);
  kst_mailbox::BlockReader reader(stored);
  uint64_t next = 0;
  for (;; ++next) {
    auto f = reader.next();
    EXPECT_TRUE(f) << f.error().display();
    if (!f || !*f) break;
    auto state = orn::decode_msgpack<orn::FullItemState>((*f)->payload);
    EXPECT_TRUE(state);
    if (!state) break;
    EXPECT_EQ(state->ieid.second, next) << "record " << next;
    EXPECT_EQ(state->oid.as_path(), "sensor/s" + std::to_string(next % 50));
  }
  return next;
}

TEST_F(CollectorTest, AFlatOutPublisherLosesNoStateAndTheyAreStoredInOrder) {
  auto handlers = serve_flood();
  ASSERT_TRUE(flood);
  auto& tables = flood->tables;

  // Published as fast as the connection takes them, far more than the writer's queue and the
  // connection's frame queue hold.
  constexpr uint64_t kStates = 20000;
  auto publisher = bus.client("test.publisher");
  bus.rt().block_on([](auto rpc) -> asio::awaitable<void> {
    auto bus = rpc->client();
    co_await publish_flood(*bus, kStates);
    auto c = co_await bus->lock();
    EXPECT_TRUE(co_await c->ping());
  }(publisher));
  ASSERT_TRUE(bus.eventually([&] { return handlers->handled == kStates; }));
  stop(tables);
  EXPECT_TRUE(logs.find(err, "").empty());
  EXPECT_EQ(flood_records(dir("a")), kStates);
}

// The bus reader never waits on a mailbox. With the writer held up (every thread of the blocking
// pool busy, as behind a disk that does not answer), a flood of states far larger than the
// connection's queues is taken into the mailbox's intake, and a request behind it is answered
// at once, nothing lost; once the writer can write, every state goes in, in order.
TEST_F(CollectorTest, ARequestBehindAFloodOfStatesIsAnsweredWhileTheWriterIsHeldUp) {
  auto handlers = serve_flood();
  ASSERT_TRUE(flood);
  auto& tables = flood->tables;
  const auto& a = tables.mailboxes.at("a");
  ASSERT_TRUE(bus.eventually([&] {
    return a->current_block().has_value() && fs::exists(dir("a") + "/" + *a->current_block());
  }));
  kst_mailbox::tests::PoolHold hold(bus.rt());

  constexpr uint64_t kStates = 20000;
  auto publisher = bus.client("test.publisher");
  // Published, then the request, on one connection: the collector reads them in this order.
  const auto answer = bus.rt().block_on([](auto rpc) -> asio::awaitable<corvel::RpcCallResult> {
    co_await publish_flood(*rpc->client(), kStates);
    co_return co_await rpc->call("test.collector", "anything", corvel::BusPayload(),
                                 corvel::QoS::Processed, std::chrono::seconds(10));
  }(publisher));
  // Answered (the test's handlers know no method) while nothing could be written.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, -32601);
  EXPECT_EQ(handlers->handled, kStates);
  EXPECT_TRUE(logs.find(err, "").empty());

  hold.release();
  stop(tables);
  EXPECT_TRUE(logs.find(err, "").empty());
  EXPECT_EQ(flood_records(dir("a")), kStates);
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
  StateIntake states;
  states.process_state_event(intake, "ST/LOC/unit/u1", "unit/u1", kU1Event, StateSource::Local);
  states.commit();

  auto r = bus.rt().block_on(terminate_collector(*rpc->client(), Closing{}, tables->submap));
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
  // The mailboxes are all made before any subscription.
  EXPECT_TRUE(subscriptions->empty());
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Others may write a mailbox directory: its lock file is taken by name in it, never through a
// link nor as anything but a regular file, and written only when it has no other name; in every
// case the file a link names stays as it was.
TEST(MailboxDirectoryLock, TheLockFileIsTakenByItsNameAndMustBeARegularFile) {
  kst_mailbox::tests::TempDir tmp;
  const std::string other = tmp / "other";
  const std::string text = "not a lock file\n";
  const std::string pid = std::to_string(::getpid()) + "\n";
  const struct {
    const char* what;
    std::function<void(const std::string& lock)> make;
    std::string refusal;       // after the lock file's path; empty: locked
    std::string content = {};  // of the lock file once locked
  } cases[] = {
      {"a symbolic link to a file", [&](const std::string& l) { fs::create_symlink(other, l); },
       " is a symbolic link; it must be a regular file"},
      {"a dangling symbolic link",
       [&](const std::string& l) { fs::create_symlink(tmp / "none", l); },
       " is a symbolic link; it must be a regular file"},
      {"a FIFO", [](const std::string& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0644), 0); },
       " is not a regular file; it must be a regular file"},
      {"a directory", [](const std::string& l) { fs::create_directory(l); }, ": Is a directory"},
      {"a hard link to a file", [&](const std::string& l) { fs::create_hard_link(other, l); }, "",
       text},
      {"left by an earlier holder", [](const std::string& l) { std::ofstream(l) << "12345\n"; }, "",
       pid},
      {"none yet", [](const std::string&) {}, "", pid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / c.what;
    const std::string lock = dir + "/" + std::string(MAILBOX_LOCK_FILE);
    fs::create_directories(dir);
    std::ofstream(other, std::ios::trunc) << text;
    c.make(lock);
    auto held = lock_mailbox_directory(dir);
    EXPECT_EQ(text_of(other), text);
    EXPECT_FALSE(fs::exists(tmp / "none"));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().kind, orn::ErrorKind::IOError);
      const std::string head = "unable to lock mailbox directory " + dir + ": ";
      EXPECT_TRUE(*held.error().message == head + "the lock file " + lock + c.refusal ||
                  *held.error().message == head + "open " + lock + c.refusal)
          << *held.error().message;
      continue;
    }
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(text_of(lock), c.content);
    // A second holder is refused for as long as the first holds it.
    auto second = lock_mailbox_directory(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, orn::ErrorKind::ResourceBusy);
    EXPECT_NE(second.error().message->find("is in use by another collector"), std::string::npos);
    *held = DirectoryLock{};
    EXPECT_TRUE(lock_mailbox_directory(dir));
  }
}

// The lock holds whatever becomes of the lock file's name while it is held: removed, or replaced
// by another file or a link renamed over it. A second holder is refused, named by the pid of the
// first, until the first lets go.
TEST(MailboxDirectoryLock, HoldsWhateverBecomesOfTheLockFile) {
  kst_mailbox::tests::TempDir tmp;
  const struct {
    const char* what;
    std::function<void(const std::string& dir, const std::string& lock)> change;
  } cases[] = {
      {"removed", [](const std::string&, const std::string& l) { fs::remove(l); }},
      {"a file renamed over it",
       [](const std::string& d, const std::string& l) {
         std::ofstream(d + "/new") << "99999\n";
         fs::rename(d + "/new", l);
       }},
      {"a link renamed over it",
       [](const std::string& d, const std::string& l) {
         fs::create_symlink(d + "/elsewhere", d + "/link");
         fs::rename(d + "/link", l);
       }},
  };
  const std::string by_us = "(pid " + std::to_string(::getpid()) + ")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp / c.what;
    const std::string lock = dir + "/" + std::string(MAILBOX_LOCK_FILE);
    auto held = lock_mailbox_directory(dir);
    ASSERT_TRUE(held) << held.error().display();
    c.change(dir, lock);
    auto second = lock_mailbox_directory(dir);
    ASSERT_FALSE(second) << "a second holder got in";
    EXPECT_EQ(second.error().kind, orn::ErrorKind::ResourceBusy);
    EXPECT_NE(second.error().message->find("is in use by another collector " + by_us),
              std::string::npos)
        << *second.error().message;
    *held = DirectoryLock{};
    if (fs::is_symlink(lock)) fs::remove(lock);
    EXPECT_TRUE(lock_mailbox_directory(dir));
  }
}

// A lock file an earlier run as root left in a directory the service's user may write: that user
// cannot write it, but locks it all the same (flock takes a descriptor opened for reading), and
// the pid in it stays as it is.
TEST(MailboxDirectoryLock, ALockFileLeftByRootIsLockedByTheServiceUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root (the test command runs it as root)";
  const passwd* pw = ::getpwnam("orn-test-user");
  if (pw == nullptr) GTEST_SKIP() << "no user orn-test-user (scripts/test.sh creates it)";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  kst_mailbox::tests::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const std::string dir = tmp / "m";
  const std::string lock = dir + "/" + std::string(MAILBOX_LOCK_FILE);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0777));
  ASSERT_TRUE(lock_mailbox_directory(dir));  // as root, released at once
  const std::string before = text_of(lock);
  ASSERT_EQ(before, std::to_string(::getpid()) + "\n");

  auto end = orn::testing::run_forked([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 2;
    auto held = lock_mailbox_directory(dir);
    if (!held) {
      std::fprintf(stderr, "%s\n", held.error().display().c_str());
      return 3;
    }
    auto second = lock_mailbox_directory(dir);
    if (second || second.error().kind != orn::ErrorKind::ResourceBusy) return 4;
    return 0;
  });
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(text_of(lock), before);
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
                                                                   {"db_svc", false},
                                                                   {"t_start", false},
                                                                   {"t_end", false},
                                                                   {"xopts", false}}))});
  const Value want = Value::map(
      {{Value::string("author"), Value::string("Kestrane")},
       {Value::string("version"), Value::string("4.1.0")},
       {Value::string("description"), Value::string("fastholt replication service [collector]")},
       {Value::string("methods"), Value::map(std::move(methods))}});
  EXPECT_EQ(orn::testing::sorted_maps(*v), orn::testing::sorted_maps(want));

  // The mailbox methods need the launch's tables, which this test does not write.
  for (std::string_view m : {"mailbox.list", "mailbox.fill"}) {
    auto r = call(m);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(orn::Error::from_rpc_error(r.error()),
              orn::Error(orn::ErrorKind::NotReady, "service is not ready"));
  }
  auto unknown = call("Mailbox.list");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, -32601);
  auto bad = call("mailbox.\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32114);
  EXPECT_TRUE(call("test"));
}

TEST_F(CollectorTest, AMaxBlockSizeAboveTheLargestBlockFileIsToldOnceAtStart) {
  CollectorConfig config;
  config.path = "boxes";
  config.mailboxes = {{"at", mailbox({})}, {"over", mailbox({})}};
  config.mailboxes["at"].max_block_size = kst_mailbox::BLOCK_HARD_LIMIT;
  config.mailboxes["over"].max_block_size = 500'000'000;
  auto rpc = bus.client("test.collector");
  auto tables = start(config, *rpc);
  ASSERT_TRUE(tables) << tables.error().display();
  EXPECT_EQ(exact(warn,
                  "mailbox over: max_block_size 500000000 is above the largest block file the "
                  "collector makes (132823951 bytes, whose reply still fits the transports): its "
                  "blocks are closed at that size"),
            1u);
  EXPECT_EQ(logs.count(warn, "max_block_size"), 1u);
  stop(*tables);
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

// --- Mailbox methods, snapshots and fill

using namespace std::chrono_literals;
using orn::testing::FakeHistory;
using orn::testing::Fault;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes id(std::string_view name) { return mp().map(1).s("i").s(name).b; }
// A file of `size` bytes that appears whole: the mailbox's cleaner removes an empty block file
// it meets, so a file must never be seen half made.
void put_file(const std::string& path, size_t size) {
  kst_mailbox::tests::write_file(path + ".new", size);
  fs::rename(path + ".new", path);
}
Bytes block_info(const std::string& dir, const std::string& block_id, uint64_t size) {
  return mp()
      .map(3)
      .s("block_id")
      .s(block_id)
      .s("path")
      .s(dir + "/" + block_id)
      .s("size")
      .u(size)
      .b;
}
// A record the fill writes: the history's fields, no "act", "ieid" [0, 0].
Bytes fill_record(std::string_view oid, int64_t status, const Bytes& value, double t) {
  return cat(cat(mp().map(5).s("oid").s(oid).s("status").i(status).s("value").b, value),
             mp().s("ieid").arr(2).u(0).u(0).s("t").f(t).b);
}
Bytes masks(const orn::OIDMaskList& list) {
  Bytes b;
  list.write_msgpack(b);
  return b;
}

orn::FullItemStateConnected core_state(std::string_view oid, int16_t status, orn::Value value,
                                       std::optional<uint64_t> act, orn::IEID ieid, double t,
                                       bool connected) {
  orn::FullItemStateConnected s;
  s.oid = *orn::OID::parse(oid);
  s.status = status;
  s.value = std::move(value);
  s.act = act;
  s.ieid = ieid;
  s.t = t;
  s.connected = connected;
  return s;
}

// The collector's request handling over tables a test gives.
class ViewHandlers : public orn::testing::NoHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    co_return co_await serve_collector_call(request, info, view.load());
  }
  const orn::ServiceInfo info = collector_service_info()->info();
  std::atomic<const CollectorView*> view{nullptr};
};

class MethodsTest : public CollectorTest {
 protected:
  MethodsTest() {
    bus.client("orn.core", core);
    bus.client("orn.db.default", history);
    service = bus.client("test.vantle", handlers);
    caller = bus.client("test.caller");
  }
  void TearDown() override {
    close_mailboxes();
    CollectorTest::TearDown();
  }

  // Starts the mailboxes under <node>/boxes and serves them as the launch leaves them: the
  // service active, ANY_MAILBOX_ENABLED computed; calls to other services bounded by `timeout`.
  void serve(std::map<std::string, MailboxConfig> boxes, orn::rt::Duration timeout = 5s) {
    CollectorConfig config;
    config.path = node + "/boxes";
    config.mailboxes = std::move(boxes);
    remote = replicate_remote_table(config);
    limits = fill_limits_table(config);
    auto started = start(config, *service);
    ASSERT_TRUE(started) << started.error().display();
    tables.emplace(std::move(*started));
    view.emplace(CollectorView{tables->mailboxes, tables->oids, tables->excludes, remote, limits,
                               "default", *service, timeout});
    handlers->view = &*view;
    update_any_mailbox_enabled(tables->mailboxes);
    orn::SERVICE_ACTIVE = true;
  }
  void close_mailboxes() {
    if (tables && !closed) stop(*tables);
    closed = true;
  }
  // The records of a mailbox, read once every mailbox is closed.
  Bytes records(std::string_view name) {
    close_mailboxes();
    return mailbox_bytes(dir(name));
  }
  MailboxPtr box(const std::string& name) { return tables->mailboxes.at(name); }

  corvel::RpcCallResult call(std::string_view method, Bytes params = {}) {
    return bus.rt().block_on(caller->call(
        "test.vantle", method, corvel::BusPayload(std::move(params)), corvel::QoS::Processed));
  }
  // The result of a call that must succeed.
  Bytes ok(std::string_view method, Bytes params = {}) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : orn::Error::from_rpc_error(r.error()).display());
    if (!r) return {};
    return Bytes(r->payload().begin(), r->payload().end());
  }
  // The error of a call that must fail.
  orn::Error refused(std::string_view method, Bytes params = {}) {
    auto r = call(method, std::move(params));
    EXPECT_FALSE(r) << method;
    return r ? orn::Error() : orn::Error::from_rpc_error(r.error());
  }
  std::optional<Block> get_block(std::string_view name) {
    const Bytes b = ok("mailbox.get_block", id(name));
    if (b.empty()) return std::nullopt;
    auto block = orn::decode_msgpack<Block>(b);
    EXPECT_TRUE(block);
    return block ? std::optional(*block) : std::nullopt;
  }
  Bytes delete_params(std::string_view name, std::string_view block_id) {
    return mp().map(2).s("i").s(name).s("block_id").s(block_id).b;
  }
  // Runs a snapshot task until its first request is answered and its run has ended.
  void one_snapshot(SnapshotTask task) {
    const size_t before = core->count("item.state");
    core->script("item.state", Fault::hold(), before + 1);
    auto running = bus.rt().spawn(run_state_snapshots(service, std::move(task)));
    ASSERT_TRUE(bus.eventually([&] { return core->count("item.state") > before; }));
    orn::SERVICE_TERMINATING = true;  // seen once the reply is stored
    core->release();
    auto ended = bus.rt().block_on(orn::rt::with_timeout(10s, running.join()));
    EXPECT_TRUE(ended) << "the snapshot task did not end";
    orn::SERVICE_TERMINATING = false;
  }

  std::shared_ptr<orn::testing::FakeCore> core = std::make_shared<orn::testing::FakeCore>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<ViewHandlers> handlers = std::make_shared<ViewHandlers>();
  std::shared_ptr<corvel::RpcClient> service, caller;
  std::optional<CollectorTables> tables;
  ByMailbox<bool> remote;
  ByMailbox<std::optional<uint64_t>> limits;
  std::optional<CollectorView> view;
  bool closed = false;
};

TEST_F(MethodsTest, RequestsPassTheGatesInOrder) {
  serve({{"a", mailbox({"unit:#"})}});
  orn::SERVICE_ACTIVE = false;
  for (std::string_view m : {"test", "info", "stop", "mailbox.list", "nothing"}) {
    EXPECT_EQ(refused(m), orn::Error(orn::ErrorKind::NotReady, "service is not ready")) << m;
  }
  EXPECT_FALSE(orn::SERVICE_TERMINATING);
  orn::SERVICE_ACTIVE = true;

  const struct {
    std::string method;
    Bytes params;
    int16_t code;
    std::optional<std::string> message;
  } cases[] = {
      {"mailbox.\xff", {}, -32114, std::nullopt},
      {"Mailbox.list", {}, -32601, std::nullopt},
      {"mailbox.lisT", {}, -32601, std::nullopt},
      {"mailbox.list", {0xc0}, -32602, std::nullopt},
      {"mailbox.fill", {}, -32602, std::nullopt},
      {"mailbox.enable", {}, -32602, std::nullopt},
      {"mailbox.disable", {}, -32602, std::nullopt},
      {"mailbox.cleanup", {}, -32602, std::nullopt},
      {"mailbox.rotate", {}, -32602, std::nullopt},
      {"mailbox.list_blocks", {}, -32602, std::nullopt},
      {"mailbox.get_block", {}, -32602, std::nullopt},
      {"mailbox.delete_block", {}, -32602, std::nullopt},
      {"mailbox.rotate", mp().u(5).b, -32009,
       "invalid type: integer `5`, expected struct ParamsId"},
      {"mailbox.delete_block", mp().map(3).s("i").s("a").s("block_id").s("mbb_1").s("x").u(1).b,
       -32009, "unknown field `x`, expected `i` or `block_id`"},
      {"mailbox.fill", mp().arr(1).s("a").b, -32009,
       "invalid length 1, expected struct ParamsFill with 5 elements"},
      {"mailbox.get_block", id("b"), -32001, "no such mailbox"},
      {"mailbox.enable", id("**"), -32001, "no such mailbox"},
      {"mailbox.fill", id("b"), -32001, "no such mailbox"},
      {"mailbox.delete_block", delete_params("a", "foo"), -32009, "invalid block name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(r.error().data, Bytes(c.message->begin(), c.message->end()))
          << orn::Error::from_rpc_error(r.error()).display();
    } else {
      EXPECT_EQ(r.error().data.value_or(Bytes{}), Bytes{});
    }
  }
  // The fill of a mailbox that is not there asked nothing.
  EXPECT_EQ(core->calls().size(), 0u);
  EXPECT_TRUE(call("test"));
}

TEST_F(MethodsTest, ListEnableAndDisableWorkOnTheFlags) {
  std::map<std::string, MailboxConfig> boxes{
      {"b", mailbox({})}, {"ab", mailbox({})}, {"a", mailbox({})}};
  for (auto& [name, c] : boxes) c.auto_enabled = name == "b";
  serve(boxes);
  auto listed = [&](bool a, bool ab, bool b) {
    auto info = [&](std::string_view name, bool enabled) {
      return mp().map(3).s("name").s(name).s("path").s(dir(name)).s("enabled").t(enabled).b;
    };
    return cat(cat(cat(mp().arr(3).b, info("a", a)), info("ab", ab)), info("b", b));
  };
  EXPECT_EQ(ok("mailbox.list"), listed(false, false, true));
  EXPECT_TRUE(ANY_MAILBOX_ENABLED);

  const struct {
    std::string method, i;
    bool a, ab, b;
  } steps[] = {
      {"mailbox.disable", "b", false, false, false}, {"mailbox.enable", "*", true, true, true},
      {"mailbox.disable", "#", false, false, false}, {"mailbox.enable", "ab", false, true, false},
      {"mailbox.enable", "ab", false, true, false},  // already set: no error
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.i);
    EXPECT_EQ(ok(s.method, id(s.i)), Bytes{});
    EXPECT_EQ(ok("mailbox.list"), listed(s.a, s.ab, s.b));
    EXPECT_EQ(ANY_MAILBOX_ENABLED, s.a || s.ab || s.b);
  }
  // A name that is no mailbox changes no flag, and the flag is not recomputed.
  ANY_MAILBOX_ENABLED = false;
  EXPECT_EQ(refused("mailbox.disable", id("zz")), orn::Error::not_found("no such mailbox"));
  EXPECT_FALSE(ANY_MAILBOX_ENABLED);
  EXPECT_EQ(ok("mailbox.list"), listed(false, true, false));
}

// A mailbox configured through a symlinked directory hands its blocks out by their canonical
// path: the directory's links resolved, the block's own name as it is.
TEST_F(MethodsTest, GetBlockRepliesWithTheCanonicalPath) {
  fs::create_directories(node + "/real");
  fs::create_directory_symlink(node + "/real", node + "/boxes");
  serve({{"m", mailbox({})}});
  put_file(dir("m") + "/mbb_100", 10);
  EXPECT_EQ(get_block("m"),
            (Block{"mbb_100", fs::canonical(node + "/real").string() + "/m/mbb_100", false}));
}

TEST_F(MethodsTest, AGetAndDeleteDrainEndsWithTheOpenBlockThenNothing) {
  MailboxConfig c = mailbox({});
  c.auto_flush = true;     // the open block's records are on disk at once
  c.auto_enabled = false;  // a disabled mailbox is served all the same
  serve({{"m", c}});
  const std::string d = dir("m");
  // Two finished blocks; the later name was written earlier (both well within `keep`).
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  put_file(d + "/mbb_100", 10);
  kst_mailbox::tests::set_mtime(d + "/mbb_100", now - 100'000'000'000);
  put_file(d + "/mbb_200", 20);
  kst_mailbox::tests::set_mtime(d + "/mbb_200", now - 200'000'000'000);
  ASSERT_TRUE(bus.rt().block_on(box("m")->push(
      kst_mailbox::FRAME_KIND_STATE, kst_mailbox::tests::payload("r1"), {.force = true})));
  const auto open = box("m")->current_block();
  ASSERT_TRUE(open);

  EXPECT_EQ(ok("mailbox.list_blocks", id("m")),
            cat(cat(mp().arr(2).b, block_info(d, "mbb_100", 10)), block_info(d, "mbb_200", 20)));
  // Offered until deleted, oldest first.
  const Block oldest{"mbb_200", d + "/mbb_200", false};
  EXPECT_EQ(get_block("m"), oldest);
  EXPECT_EQ(get_block("m"), oldest);
  EXPECT_EQ(ok("mailbox.delete_block", delete_params("m", "mbb_200")), Bytes{});
  EXPECT_EQ(get_block("m"), (Block{"mbb_100", d + "/mbb_100", false}));
  EXPECT_EQ(box("m")->current_block(), open);  // no rotation so far
  EXPECT_EQ(ok("mailbox.delete_block", delete_params("m", "mbb_100")), Bytes{});

  // Last the open block, closed on the spot.
  auto last = get_block("m");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Block{*open, d + "/" + *open, true}));
  EXPECT_NE(box("m")->current_block(), open);
  EXPECT_EQ(kst_mailbox::tests::read_block(kst_mailbox::tests::read_file(last->path)).payloads,
            std::vector<std::string>{"r1"});
  // Offered until deleted, now as a closed block; then the new open block, which holds nothing
  // yet, is not.
  EXPECT_EQ(get_block("m"), (Block{last->block_id, last->path, false}));
  EXPECT_EQ(ok("mailbox.delete_block", delete_params("m", *open)), Bytes{});
  EXPECT_EQ(get_block("m"), std::nullopt);
  EXPECT_EQ(refused("mailbox.delete_block", delete_params("m", *box("m")->current_block())),
            orn::Error::access("the block is in use"));
  EXPECT_EQ(refused("mailbox.delete_block", delete_params("m", *open)).kind,
            orn::ErrorKind::IOError);
}

TEST_F(MethodsTest, CleanupRemovesEveryFinishedBlockWhateverItsAge) {
  MailboxConfig c = mailbox({});
  c.auto_flush = true;
  c.keep = Duration::from_secs(86400);
  serve({{"m", c}});
  const std::string d = dir("m");
  for (const char* b : {"/mbb_100", "/mbb_200", "/mbb_300"}) put_file(d + b, 10);
  ASSERT_TRUE(bus.rt().block_on(
      box("m")->push(kst_mailbox::FRAME_KIND_STATE, kst_mailbox::tests::payload("r1"))));
  const auto open = box("m")->current_block();

  EXPECT_EQ(ok("mailbox.cleanup", id("m")), Bytes{});
  // In the order of the listing: by name as bytes.
  std::vector<std::string> blocks{"mbb_100", "mbb_200", "mbb_300", *open};
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::string> removed;
  for (const auto& b : blocks) removed.push_back("removing unprocessed block " + d + "/" + b);
  EXPECT_EQ(logs.find(warn, "removing unprocessed block "), removed);
  const auto now_open = box("m")->current_block();
  ASSERT_TRUE(now_open);
  EXPECT_EQ(kst_mailbox::tests::block_files(d), std::vector<std::string>{*now_open});
  EXPECT_EQ(ok("mailbox.list_blocks", id("m")), mp().arr(0).b);

  // A rotation closes the open block, which is then listed.
  ASSERT_TRUE(bus.rt().block_on(
      box("m")->push(kst_mailbox::FRAME_KIND_STATE, kst_mailbox::tests::payload("r2"))));
  EXPECT_EQ(ok("mailbox.rotate", id("m")), Bytes{});
  const std::string closed_block = *now_open;
  EXPECT_EQ(ok("mailbox.list_blocks", id("m")), cat(mp().arr(1).b, block_info(d, closed_block, 9)));
}

TEST_F(MethodsTest, ItemListAsksForTheMasksExclusionsAndNode) {
  serve({{"a", mailbox({"unit:#", "sensor:a/b"})}});
  const auto list = [](std::vector<std::string> texts) {
    orn::OIDMaskList::MaskSet set;
    for (const auto& t : texts) set.insert(*orn::OIDMask::parse(t));
    return orn::OIDMaskList::from_masks(std::move(set));
  };
  const ByMailbox<orn::OIDMaskList> oids{
      {"r", list({"unit:#"})}, {"l", list({"unit:#"})}, {"n", list({"unit:#"})}};
  const ByMailbox<orn::OIDMaskList> excludes{{"r", list({"unit:x"})}, {"l", list({})}};
  const ByMailbox<bool> remote_flags{{"r", true}, {"l", false}};
  const CollectorView v{tables->mailboxes, oids,     excludes, remote_flags, limits,
                        "default",         *service, 1s};
  const Bytes i = cat(mp().map(3).s("i").b, masks(oids.at("r")));
  EXPECT_EQ(item_list_params(v, "r"),
            cat(i, mp().s("exclude").arr(1).s("unit:x").s("node").nil().b));
  EXPECT_EQ(item_list_params(v, "l"), cat(i, mp().s("exclude").arr(0).s("node").s(".local").b));
  // No entries: "exclude" nil, "node" ".local".
  EXPECT_EQ(item_list_params(v, "n"), cat(i, mp().s("exclude").nil().s("node").s(".local").b));
}

TEST_F(MethodsTest, FillWritesTheHistoryOfTheListedItemsIntoADisabledMailbox) {
  MailboxConfig c = mailbox({"unit:#", "lmacro:#", "sensor:#"}, {"sensor:x"});
  c.auto_enabled = false;
  serve({{"f", c}});
  for (const char* oid : {"unit:u1", "lmacro:m1", "unit:e1", "sensor:s1"}) {
    core->set_item(core_state(oid, 1, orn::Value(), std::nullopt, {}, 1, true));
  }
  core->set_item(core_state("unit:r1", 1, orn::Value(), std::nullopt, {}, 1, true), false);
  history->add("unit:u1", FakeHistory::record("unit:u1", 1, orn::Value::u64(5), 10.5));
  // Written as the history gives it: without a value, under another OID.
  history->add("unit:u1", FakeHistory::record("unit:other", -2, std::nullopt, 11));
  // unit:e1 has no history; sensor:s1 a state without a value.
  history->add("sensor:s1", FakeHistory::record("sensor:s1", 0, std::nullopt, 12));
  history->add("lmacro:m1", FakeHistory::record("lmacro:m1", 1, orn::Value::u64(1), 10));
  history->add("unit:r1", FakeHistory::record("unit:r1", 1, orn::Value::u64(1), 10));

  EXPECT_EQ(ok("mailbox.fill", id("f")), Bytes{});
  const auto listed = core->calls("item.list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].params, cat(cat(mp().map(3).s("i").b, masks(tables->oids.at("f"))),
                                  mp().s("exclude").arr(1).s("sensor:x").s("node").s(".local").b));
  // Neither the lmacro nor the item of another node is asked for.
  std::vector<Bytes> asked;
  for (const auto& call : history->calls("state_log")) asked.push_back(call.params);
  auto query = [](std::string_view oid) {
    return mp().map(4).s("i").s(oid).s("t_start").nil().s("t_end").nil().s("xopts").map(0).b;
  };
  EXPECT_EQ(asked, (std::vector<Bytes>{query("unit:u1"), query("unit:e1"), query("sensor:s1")}));
  EXPECT_EQ(records("f"), framed({
                              fill_record("unit:u1", 1, mp().u(5).b, 10.5),
                              fill_record("unit:other", -2, mp().nil().b, 11),
                              fill_record("sensor:s1", 0, mp().nil().b, 12),
                          }));
}

TEST_F(MethodsTest, FillAsksTheNamedHistoryForTheRangeWithTheOptions) {
  auto archive = std::make_shared<FakeHistory>();
  bus.client("orn.db.archive", archive);
  serve({{"f", mailbox({"unit:#"})}});
  core->set_item(core_state("unit:u1", 1, orn::Value(), std::nullopt, {}, 1, true));
  // clang-format off
  const Bytes query = mp().map(4).s("i").s("unit:u1").s("t_start").f(1.5).s("t_end").f(2).s("xopts").map(1).s("limit").u(10).b;
  // clang-format on
  const struct {
    std::optional<std::string> db_svc;
    FakeHistory* asked;
  } cases[] = {{std::nullopt, history.get()},
               {"archive", archive.get()},
               {"orn.db.archive", archive.get()},
               {"orn.db.default", history.get()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_svc.value_or("none"));
    orn::rectest::MP params = mp().map(5).s("i").s("f").s("db_svc");
    if (c.db_svc) {
      params.s(*c.db_svc);
    } else {
      params.nil();
    }
    params.s("t_start").f(1.5).s("t_end").u(2).s("xopts").map(1).s("limit").u(10);
    const size_t before = c.asked->count("state_log");
    EXPECT_EQ(ok("mailbox.fill", params.b), Bytes{});
    const auto calls = c.asked->calls("state_log");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().params, query);
  }
  EXPECT_EQ(history->count("state_log") + archive->count("state_log"), 4u);
}

// A history service that is not on the bus: the collector's answer names the call it could not
// deliver.
TEST_F(MethodsTest, AFillWhoseHistoryIsNotOnTheBusAnswersWithTheCallItCouldNotDeliver) {
  serve({{"f", mailbox({"unit:#"})}});
  core->set_item(core_state("unit:u1", 1, orn::Value(), std::nullopt, {}, 1, true));
  auto r = call("mailbox.fill", mp().map(2).s("i").s("f").s("db_svc").s("orn.db.gone").b);
  ASSERT_FALSE(r);
  const std::string_view named = "call to orn.db.gone, method state_log";
  EXPECT_EQ(r.error(), (orn::RpcError{-32119, Bytes(named.begin(), named.end())}));
}

TEST_F(MethodsTest, TheSizeGuardCountsBlockFilesAndPassesAtTheLimit) {
  MailboxConfig limited = mailbox({"unit:#"});
  limited.max_size_fill_allowed = 100;
  serve({{"limited", limited}, {"free", mailbox({"unit:#"})}});
  const std::string d = dir("limited");
  put_file(d + "/mbb_1", 60);
  put_file(d + "/mbb_2", 40);
  // None of these counts.
  put_file(d + "/readme", 500);
  fs::create_directory(d + "/mbb_3");
  put_file(d + "/mbb_3/mbb_4", 500);
  put_file(d + "/mbb_\xff", 500);

  EXPECT_EQ(ok("mailbox.fill", id("limited")), Bytes{});
  EXPECT_EQ(core->count("item.list"), 1u);
  put_file(d + "/mbb_5", 1);
  EXPECT_EQ(refused("mailbox.fill", id("limited")),
            orn::Error(orn::ErrorKind::CoreError, "mailbox size limit prevents filling"));
  EXPECT_EQ(core->count("item.list"), 1u);

  // Without a limit the directory is not read at all; with one, an unreadable one fails.
  fs::remove_all(dir("free"));
  EXPECT_EQ(ok("mailbox.fill", id("free")), Bytes{});
  EXPECT_EQ(core->count("item.list"), 2u);
  fs::remove_all(d);
  EXPECT_EQ(refused("mailbox.fill", id("limited")).kind, orn::ErrorKind::IOError);
  EXPECT_EQ(core->count("item.list"), 2u);
}

TEST_F(MethodsTest, AFillEndsAtTheFirstBadReplyAndKeepsWhatItWrote) {
  serve({{"f", mailbox({"unit:#"})}});
  for (const char* oid : {"unit:u1", "unit:u2", "unit:u3"}) {
    core->set_item(core_state(oid, 1, orn::Value(), std::nullopt, {}, 1, true));
  }
  history->add("unit:u1", FakeHistory::record("unit:u1", 1, orn::Value::u64(1), 1));
  orn::Value no_t = orn::Value::map({{orn::Value::string("oid"), orn::Value::string("unit:u2")},
                                     {orn::Value::string("status"), orn::Value::u8(1)}});
  history->add("unit:u2", std::move(no_t));
  history->add("unit:u3", FakeHistory::record("unit:u3", 1, orn::Value::u64(3), 3));
  const std::string core_failure = "core failure";
  core->script("item.list", Fault::answer(mp().map(0).b), 1);
  core->script("item.list", Fault::fail(-32004, core_failure), 2);
  core->script("item.list", Fault::answer(mp().arr(1).map(1).s("oid").s("nokind").b), 3);

  const orn::Error errors[] = {
      orn::Error::invalid_data("invalid type: map, expected a sequence"),
      orn::Error(orn::ErrorKind::Other, core_failure),
      orn::Error::invalid_data("Invalid data: Invalid OID format: nokind"),
      orn::Error::invalid_data("missing field `t`"),
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.display());
    EXPECT_EQ(refused("mailbox.fill", id("f")), e);
  }
  // Only the last fill got as far as the history, and only u1's record went in.
  EXPECT_EQ(history->count("state_log"), 2u);
  EXPECT_EQ(records("f"), framed({fill_record("unit:u1", 1, mp().u(1).b, 1)}));
}

TEST_F(MethodsTest, AHistoryThatStopsAnsweringEndsTheFillWithTimeout) {
  serve({{"f", mailbox({"unit:#"})}}, 2s);
  for (int i = 1; i <= 3; ++i) {
    const std::string oid = "unit:u" + std::to_string(i);
    core->set_item(core_state(oid, 1, orn::Value(), std::nullopt, {}, 1, true));
    history->add(oid, FakeHistory::record(oid, 1, orn::Value::u64(i), i));
  }
  history->script("state_log", Fault::late(1h), 3);
  const auto timed_out = refused("mailbox.fill", id("f"));
  EXPECT_EQ(timed_out.kind, orn::ErrorKind::Timeout);
  EXPECT_EQ(timed_out.message.value_or(""), "");  // no message
  auto record = [](int i) { return fill_record("unit:u" + std::to_string(i), 1, mp().u(i).b, i); };
  EXPECT_EQ(records("f"), framed({record(1), record(2)}));
}

TEST_F(MethodsTest, MaskTextsNameEveryKindOfMask) {
  const struct {
    const char* mask;
    const char* text;
  } cases[] = {{"#", "#"},        {"+:a/b", "+:a/b"},           {"unit:#", "unit:#"},
               {"U:#", "unit:#"}, {"sensor:a/b", "sensor:a/b"}, {"lmacro:x/#", "lmacro:x/#"}};
  for (const auto& c : cases) {
    orn::OIDMaskList::MaskSet set{*orn::OIDMask::parse(c.mask)};
    EXPECT_EQ(mask_texts(orn::OIDMaskList::from_masks(std::move(set))),
              std::vector<std::string>{c.text})
        << c.mask;
  }
}

TEST_F(MethodsTest, ASnapshotStoresTheStatesUnderOneTimeWithTheirConnectedFlags) {
  serve({{"all", mailbox({"unit:#", "sensor:#"}, {"sensor:s1"})},
         {"connected", mailbox({"unit:#", "sensor:#"}, {"sensor:s1"})}});
  ANY_MAILBOX_ENABLED = true;
  core->set_item(core_state("unit:u1", 1, orn::Value::u64(5), 9, {1, 2}, 100, true));
  // Too long for a record: left out with a warning, and the rest is stored.
  core->set_item(core_state("unit:big", 1, orn::Value::string(std::string(70000, 'x')),
                            std::nullopt, {}, 100, true));
  core->set_item(
      core_state("unit:u2", -1, orn::Value::string("x"), std::nullopt, {3, 4}, 101, false));
  core->set_item(core_state("sensor:s1", 1, orn::Value(), std::nullopt, {}, 1, true));

  for (const std::string name : {"all", "connected"}) {
    SCOPED_TRACE(name);
    const auto& oids = tables->oids.at(name);
    one_snapshot({box(name), oids, tables->excludes.at(name), 1h, name == "connected"});
    EXPECT_EQ(core->calls("item.state").back().params,
              cat(cat(mp().map(3).s("i").b, masks(oids)),
                  mp().s("exclude").arr(1).s("sensor:s1").s("include_binary_values").t(true).b));
  }
  EXPECT_EQ(logs.count(warn, "the state of unit:big is left out of the snapshot: its record of "),
            2u);
  EXPECT_TRUE(logs.find(err, "").empty());

  close_mailboxes();
  for (const std::string name : {"all", "connected"}) {
    SCOPED_TRACE(name);
    const auto read = kst_mailbox::tests::read_block(mailbox_bytes(dir(name)));
    ASSERT_EQ(read.payloads.size(), name == "all" ? 2u : 1u);
    // One time for the whole snapshot, not the core's.
    auto first = orn::value_from_msgpack(std::span(
        reinterpret_cast<const uint8_t*>(read.payloads[0].data()), read.payloads[0].size()));
    ASSERT_TRUE(first);
    const double t = *first->get("t")->as_float();
    EXPECT_GT(t, 1'600'000'000.0);
    auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    // clang-format off
    EXPECT_EQ(read.payloads[0], text(mp().map(7).s("oid").s("unit:u1").s("status").i(1).s("value").u(5).s("act").u(9).s("ieid").arr(2).u(1).u(2).s("t").f(t).s("connected").t(true).b));
    if (name == "all") {
      EXPECT_EQ(read.payloads[1], text(mp().map(6).s("oid").s("unit:u2").s("status").i(-1).s("value").s("x").s("ieid").arr(2).u(3).u(4).s("t").f(t).s("connected").t(false).b));
      // clang-format on
    }
  }
}

TEST_F(MethodsTest, SnapshotsAskNothingWhileEveryMailboxIsDisabled) {
  MailboxConfig off = mailbox({"unit:#"});
  off.auto_enabled = false;
  serve({{"off", off}});
  core->set_item(core_state("unit:u1", 1, orn::Value::u64(5), std::nullopt, {}, 100, true));
  EXPECT_FALSE(ANY_MAILBOX_ENABLED);
  auto running =
      bus.rt().spawn(run_state_snapshots(service, {box("off"), tables->oids.at("off"), {}, 20ms}));
  // Many ticks: no request.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core->count("item.state"), 0u);

  // Another mailbox enabled: the request is made, and this disabled one drops the states.
  core->script("item.state", Fault::hold(), 1);
  ANY_MAILBOX_ENABLED = true;
  ASSERT_TRUE(bus.eventually([&] { return core->count("item.state") == 1; }));
  orn::SERVICE_TERMINATING = true;
  core->release();
  EXPECT_TRUE(bus.rt().block_on(orn::rt::with_timeout(10s, running.join())));
  EXPECT_EQ(records("off"), Bytes{});
  EXPECT_TRUE(logs.find(err, "").empty());
}

TEST_F(MethodsTest, AFailedSnapshotRunWaitsOneIntervalBeforeTheNext) {
  serve({{"m", mailbox({"unit:#"})}});
  core->set_item(core_state("unit:u1", 1, orn::Value::u64(5), std::nullopt, {}, 100, true));

  // A core that always fails, with a long interval: one request, one error record, no more.
  core->script("item.state", Fault::fail(-32009, "broken"), 1);
  auto stuck =
      bus.rt().spawn(run_state_snapshots(service, {box("m"), tables->oids.at("m"), {}, 1h}));
  ASSERT_TRUE(bus.eventually([&] { return logs.count(err, "Invalid data: broken") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core->count("item.state"), 1u);
  stuck.abort();
  (void)bus.rt().block_on(stuck.join());

  // A reply that is no list of states fails one run; the next, an interval later, stores.
  core->script("item.state", Fault::answer(mp().map(0).b), 2);
  core->script("item.state", Fault::hold(), 3);
  auto running =
      bus.rt().spawn(run_state_snapshots(service, {box("m"), tables->oids.at("m"), {}, 100ms}));
  ASSERT_TRUE(bus.eventually([&] {
    return logs.count(err, "Invalid data: invalid type: map, expected a sequence") == 1;
  }));
  ASSERT_TRUE(bus.eventually([&] { return core->count("item.state") == 3; }));
  orn::SERVICE_TERMINATING = true;
  core->release();
  EXPECT_TRUE(bus.rt().block_on(orn::rt::with_timeout(10s, running.join())));
  const Bytes stored = records("m");
  EXPECT_EQ(kst_mailbox::tests::read_block(stored).payloads.size(), 1u);
  EXPECT_EQ(logs.find(err, "").size(), 2u);
}

TEST_F(MethodsTest, TheHistoryDoubleAnswersTheSelfRepairQuery) {
  for (double t : {100.0, 160.0, 400.0}) {
    history->add("sensor:a", FakeHistory::record("sensor:a", 1, orn::Value::f64(t), t));
  }
  history->add("sensor:b", FakeHistory::record("sensor:b", 1, std::nullopt, 150));
  auto query = [&](std::optional<double> from, std::optional<double> to) {
    orn::rectest::MP params = mp().map(4).s("i").s("sensor:a").s("t_start");
    from ? params.f(*from) : params.nil();
    params.s("t_end");
    to ? params.f(*to) : params.nil();
    params.s("compact").t(true);
    auto r = bus.rt().block_on(caller->call("orn.db.default", "state_history",
                                            corvel::BusPayload(std::move(params.b)),
                                            corvel::QoS::Processed));
    EXPECT_TRUE(r);
    auto found = r ? orn::decode_msgpack<HistoryResult>(r->payload())
                   : orn::msgpack::DecodeResult<HistoryResult>(HistoryResult{});
    EXPECT_TRUE(found);
    return found ? found->t : std::vector<double>{};
  };
  EXPECT_EQ(query(100, 400), (std::vector<double>{100, 160, 400}));
  EXPECT_EQ(query(101, 399), (std::vector<double>{160}));
  EXPECT_EQ(query(std::nullopt, 200), (std::vector<double>{100, 160}));
  EXPECT_EQ(history->count("state_history"), 3u);
}

}  // namespace
}  // namespace vantle
