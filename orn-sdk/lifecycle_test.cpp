#include "orn-sdk/lifecycle.h"

#include <gtest/gtest.h>

#include "orn-common/runtime/runtime.h"
#include "orn-sdk/test_fork.h"

namespace orn {
namespace {

using namespace std::chrono_literals;
using testing::run_forked;

TEST(Lifecycle, PanicWithoutDelayChangesNothing) {
  auto end = run_forked([] {
    SERVICE_ACTIVE = true;
    set_panic_delay(std::nullopt);
    panic_after_delay();
    std::this_thread::sleep_for(200ms);
    return SERVICE_ACTIVE && !SERVICE_TERMINATING ? 0 : 2;
  });
  EXPECT_EQ(end.exit_code, 0);
}

TEST(Lifecycle, PanicStopsAtOnceAndExitsWithOneAfterTheDelay) {
  auto end = run_forked([] {
    SERVICE_ACTIVE = true;
    set_panic_delay(Duration::from_millis(300));
    panic_after_delay();
    if (SERVICE_ACTIVE || !SERVICE_TERMINATING) return 2;
    std::this_thread::sleep_for(10s);  // a stop that hangs
    return 3;
  });
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_GE(end.after, 300ms);
  EXPECT_LT(end.after, 1300ms);
}

TEST(Lifecycle, LostBusConnectionKillsAtOnce) {
  auto end = run_forked([] {
    SERVICE_ACTIVE = true;
    rt::Runtime rt(1);
    auto connected = std::make_shared<std::atomic<bool>>(false);
    rt.block_on(block_until_stopped(connected));
    std::this_thread::sleep_for(10s);
    return 3;
  });
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_LT(end.after, 5s);
}

TEST(Lifecycle, MainWaitEndsWhenTheServiceStops) {
  SERVICE_ACTIVE = true;
  rt::Runtime rt(2);
  auto connected = std::make_shared<std::atomic<bool>>(true);
  auto waiting = rt.spawn(block_until_stopped(connected));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(waiting.is_finished());
  request_stop();
  EXPECT_TRUE(rt.block_on(waiting.join()));
  EXPECT_FALSE(SERVICE_ACTIVE);
  EXPECT_TRUE(SERVICE_TERMINATING);
}

}  // namespace
}  // namespace orn
