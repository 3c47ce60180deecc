/*
 * Drives the service's stop paths and status reports and checks the two process-wide flags after
 * each. Cases that end the process run in a forked child and are judged by its exit code, signal
 * and duration; the others run in the test process against a live runtime, some with a broker too.
 * Since the flags outlive a single test, in-process cases set both before relying on them.
 */
#include "orn-sdk/lifecycle.h"

#include <gtest/gtest.h>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/test_fork.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace orn {
namespace {

using namespace std::chrono_literals;
using testing::run_forked;

TEST(Lifecycle, PanicWithoutDelayChangesNothing) {
  auto end = run_forked([] {
    SERVICE_ACTIVE = true;
    set_panic_delay(std::nullopt);
    panic_after_delay();
    // Leaves time for an exit thread started by mistake to end the child with a code other than 0.
    std::this_thread::sleep_for(200ms);
    return SERVICE_ACTIVE && !SERVICE_TERMINATING && !panic_armed() ? 0 : 2;
  });
  EXPECT_EQ(end.exit_code, 0);
}

// The child's own codes tell failures apart: 4 if the exit was armed too early, 2 if the flags
// were not switched at once, 3 if nothing ended the process. The expected 1 can only come from the
// exit thread, due at 300 ms, with the kill due at 1300 ms.
TEST(Lifecycle, PanicStopsAtOnceAndExitsWithOneAfterTheDelay) {
  auto end = run_forked([] {
    SERVICE_ACTIVE = true;
    set_panic_delay(Duration::from_millis(300));
    if (panic_armed()) return 4;
    panic_after_delay();
    if (SERVICE_ACTIVE || !SERVICE_TERMINATING || !panic_armed()) return 2;
    std::this_thread::sleep_for(10s);  // a stop that hangs
    return 3;
  });
  // Exit code 1 rather than SIGKILL: the exit after the delay came before the kill that follows
  // a second later. That order, not the time the test saw pass, is what a slow machine keeps.
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.signal, 0);
  EXPECT_GE(end.after, 300ms);
}

// Counts flushes on a pipe the test reads once the child has gone.
class FlushProbe final : public spdlog::sinks::sink {
 public:
  explicit FlushProbe(int fd) : fd_(fd) {}
  void log(const spdlog::details::log_msg&) override {}
  // A byte in a pipe reaches the parent, whereas a counter in memory would change only in the
  // child's copy.
  void flush() override { (void)!::write(fd_, "f", 1); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  int fd_;
};

TEST(Lifecycle, DelayedExitFlushesTheLogFirst) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto end = run_forked([&] {
    log::root_sink()->add_sink(std::make_shared<FlushProbe>(fds[1]));
    exit_after(Duration{});
    std::this_thread::sleep_for(10s);
    return 3;
  });
  ::close(fds[1]);
  char buf[8] = {};
  // The parent's write end is closed by now, so a missing flush gives 0 here instead of blocking.
  // The buffer has room for 8 bytes, so a second flush would give 2 and fail as well.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 1);
  ::close(fds[0]);
  EXPECT_EQ(end.exit_code, 1);
}

TEST(Lifecycle, LostBusConnectionKillsAtOnce) {
  auto end = run_forked([] {
    // Without this the main wait would return on its first flag check, before it looks at the
    // connection.
    SERVICE_ACTIVE = true;
    rt::Runtime rt(1);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    rt.block_on(block_until_stopped(connected));
    // The kill comes from a detached thread, so the child has to stay alive until the signal
    // lands.
    std::this_thread::sleep_for(10s);
    return 3;
  });
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_LT(end.after, 5s);
}

TEST(Lifecycle, MainWaitEndsWhenTheServiceStops) {
  SERVICE_ACTIVE = true;
  SERVICE_TERMINATING = false;
  rt::Runtime rt(2);
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto waiting = rt.spawn(block_until_stopped(connected));
  // Longer than one 100 ms period, so the wait has looked at the flags more than once and kept
  // going.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(waiting.is_finished());
  request_stop();
  EXPECT_TRUE(rt.block_on(waiting.join()));
  EXPECT_FALSE(SERVICE_ACTIVE);
  EXPECT_TRUE(SERVICE_TERMINATING);
}

// A broker, the service's bus client and a watcher subscribed to the status topic.
class StatusReports : public ::testing::Test {
 protected:
  void SetUp() override {
    // request_stop leaves SERVICE_TERMINATING set for good, so a previous test's stop would
    // otherwise keep mark_ready from activating the service.
    SERVICE_ACTIVE = false;
    SERVICE_TERMINATING = false;
    rt.block_on([this]() -> asio::awaitable<void> {
      corvel::BrokerConfig config;
      config.unix_path = dir.file("bus.sock");
      auto b = corvel::Broker::start(co_await asio::this_coro::executor, config);
      CO_ASSERT_TRUE(b);
      broker = std::move(*b);
      watcher =
          co_await corvel::test::connect_ok(corvel::test::config_for(config.unix_path, "watcher"));
      svc =
          co_await corvel::test::connect_ok(corvel::test::config_for(config.unix_path, "orn.svc"));
      CO_ASSERT_TRUE(watcher && svc);
      frames = watcher->take_event_channel();
      auto confirm = co_await watcher->subscribe("SVC/ST", corvel::QoS::Processed);
      CO_ASSERT_TRUE(confirm);
      // The subscription must be acknowledged before a test publishes, or the first report could
      // pass before the watcher is listening.
      auto ack = co_await corvel::test::ack_of(*confirm);
      CO_ASSERT_TRUE(ack && *ack);
    }());
  }
  void TearDown() override {
    rt.block_on([this]() -> asio::awaitable<void> {
      svc.reset();
      watcher.reset();
      // The broker is null when the set-up failed before storing it. The clients go first, so they
      // are not left to see their connection drop.
      if (broker) broker->stop();
      co_return;
    }());
  }
  // The next status report: its sender and payload.
  std::string next_report() {
    return rt.block_on([this]() -> asio::awaitable<std::string> {
      auto f = co_await corvel::test::next_frame(*frames);
      if (!f || !*f) co_return "none";
      co_return std::string((*f)->sender()) + " " + std::string((*f)->topic().value_or("")) + " " +
          corvel::test::text((*f)->payload());
    }());
  }

  // Members are destroyed in reverse order: the clients and the broker go before the runtime they
  // work on, and the directory with the socket goes last.
  corvel::test::TempDir dir;
  rt::Runtime rt{2};
  std::shared_ptr<corvel::Broker> broker;
  std::unique_ptr<corvel::IpcClient> watcher, svc;
  std::optional<corvel::FrameReceiver> frames;
  rt::Mutex lock;
};

TEST_F(StatusReports, ReadyThenTerminatingOnTheStatusTopic) {
  ASSERT_TRUE(rt.block_on(mark_ready(lock, *svc)));
  EXPECT_TRUE(SERVICE_ACTIVE);
  EXPECT_FALSE(SERVICE_TERMINATING);
  // {"status": "ready"} in its smallest form: 81 A6 "status" A5 "ready".
  EXPECT_EQ(next_report(), "orn.svc SVC/ST \x81\xa6status\xa5ready");
  ASSERT_TRUE(rt.block_on(mark_terminating(lock, *svc)));
  EXPECT_FALSE(SERVICE_ACTIVE);
  EXPECT_TRUE(SERVICE_TERMINATING);
  // 0xab is the MessagePack header of an 11-byte string, 0xa0 + 11, the length of "terminating".
  EXPECT_EQ(next_report(), "orn.svc SVC/ST \x81\xa6status\xabterminating");
}

TEST_F(StatusReports, StopRequestedDuringTheStartIsKept) {
  request_stop();
  // The report still succeeds and is published; only the activation is undone, because set_active
  // finds SERVICE_TERMINATING set and clears the flag again.
  ASSERT_TRUE(rt.block_on(mark_ready(lock, *svc)));
  EXPECT_EQ(next_report(), "orn.svc SVC/ST \x81\xa6status\xa5ready");
  EXPECT_FALSE(SERVICE_ACTIVE);
  EXPECT_TRUE(SERVICE_TERMINATING);
  // The main wait does not wait for a stop that has already been asked for.
  rt.block_on(block_until_stopped(svc->connected_beacon()));
}

TEST_F(StatusReports, ReadyFailsWithoutTheBusAndLeavesTheFlag) {
  broker->stop();
  // Waits until the client itself has noticed the loss, so that the report starts on a connection
  // known to be down.
  ASSERT_TRUE(rt.block_on(corvel::test::eventually([this] { return !svc->is_connected(); })));
  auto r = rt.block_on(mark_ready(lock, *svc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::IOError);
  EXPECT_FALSE(SERVICE_ACTIVE);
}

}  // namespace
}  // namespace orn
