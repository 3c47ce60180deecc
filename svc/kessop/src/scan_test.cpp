// The react-to-fail mode, the start-up scan and the failed marks, against the simulated bridge of
// the test environment. The case that arms the delayed exit runs in a child of its own.
#include "svc/kessop/src/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/test_env.h"
#include "testing/fake_services.h"
#include "testing/log_capture.h"

namespace kessop {
namespace {

using orn_test::LogCapture;
using spdlog::level::level_enum;

const std::vector<uint8_t> kFailedMark{0x81, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xff};

PullTask task(std::string_view oid) {
  PullTask t;
  t.oid = *orn::OID::parse(oid);
  return t;
}

PullSymbol pulled(std::string_view symbol, std::vector<std::string_view> oids) {
  PullSymbol p;
  p.symbol = std::string(symbol);
  for (auto oid : oids) p.map.push_back(task(oid));
  return p;
}

ActionMap action(std::string_view symbol) {
  ActionMap a;
  a.symbol = std::string(symbol);
  return a;
}

std::vector<std::string> topics(const std::vector<orn::testing::Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.topic);
  return out;
}

// The handles of `symbol` the PLC has given out and not got back.
size_t live_handles_of(std::string_view symbol) {
  const auto all = test::env().bridge->handles();
  size_t n = 0;
  for (uint32_t h : test::env().bridge->live_handles()) n += all.at(h).name == symbol;
  return n;
}

TEST(FailedMark, IsStatusMinusOneAlone) {
  auto payload = failed_state_payload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(**payload, kFailedMark);
}

TEST(ReactToFail, MarksEveryPulledItemInListOrderAndNoUnit) {
  auto& e = test::env();
  auto watcher = e.bus.watch("scan.watch.rtf", {"RAW/#"});
  Config cfg;
  cfg.pull.push_back(pulled(test::kInt16, {"sensor:rtf/a", "sensor:rtf/b"}));
  cfg.pull.push_back(pulled(test::kReal, {"sensor:rtf/a"}));
  cfg.action_map.emplace(*orn::OID::parse("unit:rtf/u"), action(test::kInt16));
  orn::Initial initial;
  initial.id = "kessop.rtf";
  initial.bus.path = e.bus.path();
  initial.fail_mode = true;
  initial.react_to_fail = true;
  const size_t handles = e.bridge->handles().size();

  ::testing::internal::CaptureStdout();
  auto done = e.bus.rt().block_on(mark_all_failed(initial, cfg, *failed_state_payload()));
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(out, "marking all mapped items as failed\n");
  ASSERT_TRUE(e.bus.eventually([&] { return watcher->count() >= 3; }));
  const auto seen = watcher->seen();
  EXPECT_EQ(topics(seen),
            (std::vector<std::string>{"RAW/sensor/rtf/a", "RAW/sensor/rtf/b", "RAW/sensor/rtf/a"}));
  for (const auto& s : seen) EXPECT_EQ(s.payload, kFailedMark);
  EXPECT_EQ(e.bridge->handles().size(), handles);
}

TEST(Scan, SymbolsWithoutAHandleAreLoggedAndOnlyTheirPulledItemsAreMarked) {
  auto& e = test::env();
  LogCapture log;
  Config cfg;
  cfg.pull.push_back(pulled(test::kInt16, {"sensor:scan/ok"}));
  cfg.pull.push_back(pulled("MAIN.gone", {"sensor:scan/m1", "sensor:scan/m2", "sensor:scan/m1"}));
  cfg.pull.push_back(pulled(test::kSpare2, {"sensor:scan/spare"}));
  const auto u_shared = *orn::OID::parse("unit:scan/shared");
  const auto u_missing = *orn::OID::parse("unit:scan/missing");
  cfg.action_map.emplace(u_shared, action(test::kSpare2));
  cfg.action_map.emplace(u_missing, action("MAIN.absent"));
  const size_t calls = e.bridge->count("su_write_read");
  const size_t int16_handles = live_handles_of(test::kInt16);

  auto failed = e.bus.rt().block_on(scan_symbols(cfg));

  ASSERT_TRUE(failed) << failed.error().display();
  std::vector<std::string> marked;
  for (const auto& oid : *failed) marked.emplace_back(oid.as_str());
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<std::string>{"sensor:scan/m1", "sensor:scan/m2"}));
  // Every name once, in one information and one handle request.
  EXPECT_EQ(e.bridge->count("su_write_read"), calls + 2);
  EXPECT_EQ(log.count(level_enum::info, "scanning variables"), 1u);
  std::vector<std::string> rejected;
  for (const auto& r : log.records()) {
    if (r.level == level_enum::err && r.target == "orn_kessop") rejected.push_back(r.text);
  }
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(rejected, (std::vector<std::string>{"MAIN.absent handle not created",
                                                "MAIN.gone handle not created"}));

  EXPECT_EQ(cfg.pull[0].handle, SYMBOL_HANDLES.find(test::kInt16));
  EXPECT_EQ(cfg.pull[1].handle, nullptr);
  ASSERT_NE(cfg.pull[2].handle, nullptr);
  EXPECT_EQ(cfg.action_map.at(u_shared).handle, cfg.pull[2].handle);
  EXPECT_EQ(cfg.action_map.at(u_missing).handle, nullptr);
  const auto puller = pulled_with_handles(cfg.pull);
  ASSERT_EQ(puller.size(), 2u);
  EXPECT_EQ(puller[0].symbol, test::kInt16);
  EXPECT_EQ(puller[1].symbol, test::kSpare2);
  // The name the environment had cached already: the handle made again was given back.
  EXPECT_EQ(live_handles_of(test::kInt16), int16_handles);
  EXPECT_EQ(e.bridge->bad_releases(), 0u);
}

TEST(Scan, FailedMarksGoStraightToTheBusUnderItsLock) {
  auto& e = test::env();
  auto watcher = e.bus.watch("scan.watch.marks", {"RAW/#"});
  auto client = e.bus.client("scan.marks");
  const std::vector<orn::OID> items{*orn::OID::parse("sensor:marks/a"),
                                    *orn::OID::parse("lvar:marks/b")};
  auto done = e.bus.rt().block_on(
      publish_failed_marks(*client->client(), items, *failed_state_payload()));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(e.bus.eventually([&] { return watcher->count() >= 2; }));
  const auto seen = watcher->seen();
  EXPECT_EQ(topics(seen), (std::vector<std::string>{"RAW/sensor/marks/a", "RAW/lvar/marks/b"}));
  for (const auto& s : seen) EXPECT_EQ(s.payload, kFailedMark);
}

// In a child: 0 when the case held, else the number of the check that failed.
TEST(ScanDeathTest, AFailedCreationRunsTheCriticalStopAndArmsTheDelayedExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& e = test::env();
        orn::SERVICE_ACTIVE = true;
        const size_t live = e.bridge->live_handles().size();
        e.bridge->fail_next("su_write_read", 1,
                            orn::testing::Fault::fail(-32010, "bridge is down"));
        Config cfg;
        cfg.pull.push_back(pulled(test::kSpare, {"sensor:fail/x"}));
        cfg.panic_in = orn::Duration::from_secs(30);
        auto r = e.bus.rt().block_on(scan_symbols(cfg));
        int failed = 0;
        if (r || r.error().display() !=
                     "IO error: write_read_multi GET_SYMINFO_BYNAME_EX: Function failed: bridge "
                     "is down") {
          failed = 2;
        }
        if (!orn::panic_armed() || orn::SERVICE_ACTIVE.load()) failed = 3;
        // The critical stop gave back the handles the environment held; no bridge stop.
        if (live == 0 || !e.bridge->live_handles().empty()) failed = 4;
        if (e.bridge->stops() != 0) failed = 5;
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kessop
