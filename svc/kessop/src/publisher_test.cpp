// The state publisher, the puller's start and loop, and the pinger. Tests that stop the service
// (its flags are process-wide) run in a child of their own (gtest death tests in the threadsafe
// style re-run this program for that one test).
#include "svc/kessop/src/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/bus_error.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/bridge_test_env.h"
#include "svc/kessop/src/cells.h"
#include "testing/bus_fixture.h"
#include "testing/fake_services.h"
#include "testing/forwarding_bus.h"
#include "testing/log_capture.h"

namespace kessop {
namespace {

using namespace std::chrono_literals;
using orn::rt::Clock;
using orn_test::LogCapture;
using spdlog::level::level_enum;

// --- State publisher

// Records the publications it passes on, and fails those on one topic.
class RecordingBus : public orn::testing::ForwardingBusClient {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::pair<std::string, corvel::QoS>> published;
    std::string failing_topic;
  };
  RecordingBus(std::unique_ptr<corvel::BusClient> inner, std::shared_ptr<Shared> shared)
      : ForwardingBusClient(std::move(inner)), shared_(std::move(shared)) {}

  Op<corvel::DeliveryConfirm> publish(std::string_view topic, corvel::BusPayload payload,
                                      corvel::QoS qos) override {
    {
      std::lock_guard g(shared_->mu);
      shared_->published.emplace_back(std::string(topic), qos);
    }
    if (topic == shared_->failing_topic) return refuse();
    return ForwardingBusClient::publish(topic, std::move(payload), qos);
  }

 private:
  static Op<corvel::DeliveryConfirm> refuse() {
    co_return corvel::bus_fail(corvel::BusErrorKind::Io, "connection reset");
  }
  std::shared_ptr<Shared> shared_;
};

// Publishes a, b and c through the state publisher (b fails when `fail_b`) and waits until it has
// drained the closed queue.
struct PublisherRun {
  std::shared_ptr<RecordingBus::Shared> shared = std::make_shared<RecordingBus::Shared>();
  std::vector<orn::testing::Seen> seen;
  std::vector<std::string> errors;

  explicit PublisherRun(bool fail_b) {
    orn::testing::BusFixture bus;
    auto watcher = bus.watch("test.watch", {"RAW/#"});
    if (fail_b) shared->failing_topic = "RAW/sensor/b";
    auto rpc = bus.client_over(
        "test.publisher",
        [this](std::unique_ptr<corvel::BusClient> c) -> std::unique_ptr<corvel::BusClient> {
          return std::make_unique<RecordingBus>(std::move(c), shared);
        },
        std::make_shared<orn::testing::NoHandlers>());
    LogCapture log;
    {
      auto [tx, rx] = StateQueue::open(8);
      for (const char* name : {"a", "b", "c"}) {
        const uint8_t payload[] = {0x81, 0xa1, 0x73, 0x01};
        StateMessage item(std::string("RAW/sensor/") + name, payload);
        EXPECT_EQ(tx.try_send(std::move(item)), orn::rt::SendResult::Sent);
      }
      auto task = bus.rt().spawn(state_publisher(rpc->client(), std::move(rx)));
      tx.close();
      EXPECT_TRUE(bus.rt().block_on(task.join()));
    }
    const size_t expected = fail_b ? 2 : 3;
    EXPECT_TRUE(bus.eventually([&] { return watcher->count() >= expected; }));
    seen = watcher->seen();
    for (const auto& r : log.records()) {
      if (r.level == level_enum::err && r.target == "orn_kessop") errors.push_back(r.text);
    }
  }

  std::vector<std::string> topics_seen() const {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.topic);
    return out;
  }
};

TEST(StatePublisher, PublishesInQueueOrderWithQosNo) {
  PublisherRun run(false);
  EXPECT_EQ(run.topics_seen(),
            (std::vector<std::string>{"RAW/sensor/a", "RAW/sensor/b", "RAW/sensor/c"}));
  for (const auto& [topic, qos] : run.shared->published) EXPECT_EQ(qos, corvel::QoS::No) << topic;
  EXPECT_EQ(run.seen.at(0).payload, (std::vector<uint8_t>{0x81, 0xa1, 0x73, 0x01}));
  EXPECT_TRUE(run.errors.empty());
}

TEST(StatePublisher, AFailedPublicationIsLoggedOnceAndTheNextItemGoesOut) {
  PublisherRun run(true);
  EXPECT_EQ(run.topics_seen(), (std::vector<std::string>{"RAW/sensor/a", "RAW/sensor/c"}));
  EXPECT_EQ(run.shared->published.size(), 3u);
  EXPECT_EQ(run.errors, (std::vector<std::string>{"I/O Error: connection reset"}));
}

// --- Puller loop

// The loop on a clock of the test's own: a tick is taken as soon as it is due (or at once when
// the pass before ran past it), and each pass moves the clock on by its length.
TEST(PullerLoop, ALongPassSkipsTheTicksItMissedAndTheNextOneLogsATimeout) {
  orn::rt::Runtime rt(1);
  LogCapture log;
  const Clock::time_point t0{};
  struct Pass {
    Clock::time_point due;
    Clock::time_point next_due;  // what the pass was given
    size_t timeouts_logged_before;
  };
  std::vector<Pass> passes;
  rt.block_on([&]() -> asio::awaitable<void> {
    orn::rt::TickSchedule schedule(t0, 1s, orn::rt::MissedTick::Skip);
    Clock::time_point now = t0;
    Clock::time_point due{};
    TickSource tick = [&]() -> asio::awaitable<Clock::time_point> {
      if (passes.size() == 4) co_await orn::rt::sleep(1h);  // until the test aborts the loop
      now = std::max(now, schedule.due());
      due = schedule.take(now);
      co_return due;
    };
    PullPass pass = [&](Clock::time_point next_due) -> asio::awaitable<void> {
      passes.push_back({due, next_due, log.count(level_enum::warn, "PLC puller timeout")});
      now += passes.size() == 1 ? 2500ms : 10ms;
      co_return;
    };
    const auto ex = co_await asio::this_coro::executor;
    auto loop = orn::rt::spawn(ex, puller_loop(1s, std::move(tick), std::move(pass)));
    while (passes.size() < 4) co_await orn::rt::sleep(1ms);
    loop.abort();
    (void)co_await loop.join();
  }());
  ASSERT_EQ(passes.size(), 4u);
  const std::vector<Clock::time_point> dues{passes[0].due, passes[1].due, passes[2].due,
                                            passes[3].due};
  EXPECT_EQ(dues, (std::vector<Clock::time_point>{t0, t0 + 1s, t0 + 3s, t0 + 4s}));
  // Each pass knows when the next one is due: its states may wait for room until then.
  for (const Pass& p : passes) EXPECT_EQ(p.next_due, p.due + 1s);
  // Logged once, before the pass of the tick due at 3 s (two seconds after the one before).
  EXPECT_EQ(passes[1].timeouts_logged_before, 0u);
  EXPECT_EQ(passes[2].timeouts_logged_before, 1u);
  EXPECT_EQ(passes[3].timeouts_logged_before, 1u);
}

// A stop that comes while the loop waits for its tick: the tick comes, and no pass starts.
TEST(PullerLoop, NoPassStartsOnceTheServiceIsStopping) {
  orn::rt::Runtime rt(1);
  size_t ticks = 0;
  size_t passes = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    TickSource tick = [&]() -> asio::awaitable<Clock::time_point> {
      if (++ticks == 2) orn::SERVICE_TERMINATING = true;
      co_return Clock::time_point{} + ticks * 1s;
    };
    PullPass pass = [&](Clock::time_point) -> asio::awaitable<void> {
      ++passes;
      co_return;
    };
    co_await puller_loop(1s, std::move(tick), std::move(pass));
  }());
  orn::SERVICE_TERMINATING = false;
  EXPECT_EQ(ticks, 2u);
  EXPECT_EQ(passes, 1u);
}

// --- Pinger

TEST(Pinger, PeriodIsThePingIntervalElseHalfTheTimeoutExactly) {
  const struct {
    std::optional<orn::Duration> ping_interval;
    orn::Duration timeout;
    orn::Duration period;
  } cases[] = {
      {std::nullopt, orn::Duration::from_secs(5), orn::Duration::from_millis(2500)},
      {std::nullopt, orn::Duration{3, 1}, orn::Duration{1, 500'000'000}},
      {std::nullopt, orn::Duration{0, 3}, orn::Duration{0, 1}},
      {orn::Duration::from_millis(200), orn::Duration::from_secs(5),
       orn::Duration::from_millis(200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ping_period(c.ping_interval, c.timeout), c.period) << orn::format_duration(c.timeout);
  }
}

// The PLC leaves the run state while the pinger runs every 20 ms.
constexpr uint16_t kNotRunning = 6;
const std::string kNotReadyRecord = "ADS ping error: Function failed: ADS state: 6 (not ready)";

TEST(Pinger, WithoutAPanicDelayEveryFailureIsLoggedAndTheServiceRunsOn) {
  auto& e = test::BridgeEnv::get();
  LogCapture log;
  orn::set_panic_delay(std::nullopt);
  e.bridge().set_state(kNotRunning);
  auto pinger =
      e.bus().rt().spawn(run_pinger(orn::Duration::from_millis(20), orn::Duration::from_secs(5)));
  EXPECT_TRUE(e.bus().eventually([&] { return log.count(level_enum::err, kNotReadyRecord) >= 3; }));
  EXPECT_FALSE(pinger.is_finished());
  EXPECT_FALSE(orn::SERVICE_TERMINATING.load());
  pinger.abort();
  (void)e.run(pinger.join());
  e.bridge().set_state(5);
  for (const auto& r : log.records()) {
    if (r.text == kNotReadyRecord) {
      EXPECT_EQ(r.target, "orn_kessop::adsbr");
    }
  }
}

// In a child of its own (the flags stay changed): 0 when the case held, else the number of the
// check that failed.
int pinger_with_panic_delay() {
  auto& e = test::BridgeEnv::get();
  LogCapture log;
  orn::SERVICE_ACTIVE = true;
  orn::set_panic_delay(orn::Duration::from_secs(10));
  e.bridge().set_state(kNotRunning);
  e.run(run_pinger(orn::Duration::from_millis(20), orn::Duration::from_secs(5)));
  if (orn::SERVICE_ACTIVE.load() || !orn::SERVICE_TERMINATING.load()) return 2;
  if (log.count(level_enum::err, kNotReadyRecord) != 1) return 3;
  return 0;
}

TEST(PingerDeathTest, WithAPanicDelayOneFailureStopsTheServiceAndThePinger) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(pinger_with_panic_delay()), ::testing::ExitedWithCode(0), "");
}

// --- Puller start

// The node's core, registered once for the program.
orn::testing::FakeCore& core() {
  static auto* c = [] {
    auto fake = std::make_shared<orn::testing::FakeCore>();
    test::BridgeEnv::get().bus().client("orn.core", fake);
    return new std::shared_ptr<orn::testing::FakeCore>(fake);
  }();
  return **c;
}

const std::vector<uint8_t> kInactive{0x81, 0xa6, 'a', 'c', 't', 'i', 'v', 'e', 0xc2};
constexpr std::string_view kPulled = "PULLER.neg";  // INT16 -5

// One pulled symbol of the PLC with its handle, feeding `oid`.
std::vector<PullSymbol> pull_list(std::string_view oid) {
  auto& e = test::BridgeEnv::get();
  e.bridge().add_symbol({std::string(kPulled), 2, 2, 0, "INT", {0xfb, 0xff}});
  PullSymbol p;
  p.symbol = std::string(kPulled);
  PullTask task;
  task.oid = *orn::OID::parse(oid);
  p.map.push_back(std::move(task));
  auto h = e.run(get_handles(p.symbol));
  EXPECT_TRUE(h.has_value());
  if (h) p.handle = *h;
  return {std::move(p)};
}

TEST(PullerStart, WaitsForTheCoreThenLogsAndRunsTheFirstPassAtOnce) {
  auto& e = test::BridgeEnv::get();
  auto& fake = core();
  LogCapture log;
  const size_t before = fake.count("test");
  fake.script("test", orn::testing::Fault::answer(kInactive), before + 1);
  fake.script("test", orn::testing::Fault::answer(kInactive), before + 2);
  auto [tx, rx] = StateQueue::open(8);
  e.bus().rt().spawn(start_puller_task(pull_list("sensor:start/neg"),
                                       orn::Duration::from_secs(3600), std::nullopt,
                                       orn::Duration::from_secs(5), *RPC.get(), std::move(tx)));
  auto first = e.run(rx.recv_until(Clock::now() + 15s));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->topic(), "RAW/sensor/start/neg");
  EXPECT_EQ(std::vector<uint8_t>((*first)->payload().begin(), (*first)->payload().end()),
            (std::vector<uint8_t>{0x82, 0xa6, 's', 't', 'a', 't', 'u', 's', 0x01, 0xa5, 'v', 'a',
                                  'l', 'u', 'e', 0xfb}));
  EXPECT_EQ(fake.count("test"), before + 3);
  EXPECT_EQ(log.count(level_enum::info, "starting puller, interval: 3600s"), 1u);
}

// In a child of its own, as above.
int puller_start_in_a_stopped_service() {
  auto& e = test::BridgeEnv::get();
  auto& fake = core();
  LogCapture log;
  fake.script("test", orn::testing::Fault::answer(kInactive));
  auto pull = pull_list("sensor:start/neg");
  auto queue = StateQueue::open(8);
  const size_t reads = e.bridge().count("su_read");
  e.bus().rt().spawn(start_puller_task(std::move(pull), orn::Duration::from_millis(10),
                                       std::nullopt, orn::Duration::from_secs(5), *RPC.get(),
                                       std::move(queue.first)));
  if (!e.bus().eventually([&] { return fake.count("test") >= 2; })) return 2;
  orn::request_stop();
  // The puller ends without a pass: its sender goes, and the queue closes empty.
  auto end = e.run(queue.second.recv_until(Clock::now() + 15s));
  if (!end || *end) return 3;
  if (log.count(level_enum::info, "starting puller, interval: 10ms") != 1) return 4;
  if (e.bridge().count("su_read") != reads) return 5;
  return 0;
}

TEST(PullerStartDeathTest, AServiceStoppedWhileTheCoreIsInactiveStartsThePullerWhichEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(puller_start_in_a_stopped_service()), ::testing::ExitedWithCode(0), "");
}

// Callers of `action` that wait for room one after another, each served before the next comes,
// leave one restore of the allocator's delay waiting for its tail, not a task and a timer each:
// the restore tasks that run are counted by the handlers their executor runs.
TEST(FreeMemoryAtOnce, HoldsComingAndGoingLeaveOneRestoreWaiting) {
  asio::io_context io;
  for (int i = 0; i < 1000; ++i) {
    FreeMemoryAtOnce waiting(io.get_executor(), std::chrono::milliseconds(1));
  }
  EXPECT_LT(io.run(), 100u);
}

}  // namespace
}  // namespace kessop
