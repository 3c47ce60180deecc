// The react-to-fail mode, the start-up scan and the failed marks, against the simulated bridge of
// the test environment. The case that arms the delayed exit runs in a child of its own.
#include "svc/kessop/src/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/bridge_test_env.h"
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
  auto& bridge = test::BridgeEnv::get().bridge();
  const auto all = bridge.handles();
  size_t n = 0;
  for (uint32_t h : bridge.live_handles()) n += all.at(h).name == symbol;
  return n;
}

// An INT16 symbol of the simulated PLC.
void add_int16(std::string_view name) {
  test::BridgeEnv::get().bridge().add_symbol({std::string(name), 2, 2, 0, "INT", {}});
}

TEST(FailedMark, IsStatusMinusOneAlone) {
  auto payload = failed_state_payload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(**payload, kFailedMark);
}

TEST(ReactToFail, MarksEveryPulledItemInListOrderAndNoUnit) {
  auto& e = test::BridgeEnv::get();
  auto watcher = e.bus().watch("scan.watch.rtf", {"RAW/#"});
  Config cfg;
  cfg.pull.push_back(pulled("RTF.one", {"sensor:rtf/a", "sensor:rtf/b"}));
  cfg.pull.push_back(pulled("RTF.two", {"sensor:rtf/a"}));
  cfg.action_map.emplace(*orn::OID::parse("unit:rtf/u"), action("RTF.one"));
  orn::Initial initial;
  initial.id = "kessop.rtf";
  initial.bus.path = e.bus().path();
  initial.fail_mode = true;
  initial.react_to_fail = true;
  const size_t mark = e.mark();

  ::testing::internal::CaptureStdout();
  auto done = e.run(mark_all_failed(initial, cfg, *failed_state_payload()));
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(out, "marking all mapped items as failed\n");
  ASSERT_TRUE(e.bus().eventually([&] { return watcher->count() >= 3; }));
  const auto seen = watcher->seen();
  EXPECT_EQ(topics(seen),
            (std::vector<std::string>{"RAW/sensor/rtf/a", "RAW/sensor/rtf/b", "RAW/sensor/rtf/a"}));
  for (const auto& s : seen) EXPECT_EQ(s.payload, kFailedMark);
  EXPECT_TRUE(e.calls_since(mark).empty());
}

TEST(Scan, SymbolsWithoutAHandleAreLoggedAndOnlyTheirPulledItemsAreMarked) {
  auto& e = test::BridgeEnv::get();
  add_int16("SCAN.cached");
  add_int16("SCAN.shared");
  // A name cached before the scan: the scan keeps that entry and gives its own handle back.
  auto cached = e.run(get_handles("SCAN.cached"));
  ASSERT_TRUE(cached) << cached.error().display();
  // Releases of earlier tests' handles (made before another test restarted the shared bridge)
  // are theirs.
  const size_t bad = e.bridge().bad_releases();
  LogCapture log;
  Config cfg;
  cfg.pull.push_back(pulled("SCAN.cached", {"sensor:scan/ok"}));
  cfg.pull.push_back(pulled("SCAN.gone", {"sensor:scan/m1", "sensor:scan/m2", "sensor:scan/m1"}));
  cfg.pull.push_back(pulled("SCAN.shared", {"sensor:scan/shared"}));
  const auto u_shared = *orn::OID::parse("unit:scan/shared");
  const auto u_missing = *orn::OID::parse("unit:scan/missing");
  cfg.action_map.emplace(u_shared, action("SCAN.shared"));
  cfg.action_map.emplace(u_missing, action("SCAN.absent"));
  const size_t mark = e.mark();

  auto failed = e.run(scan_symbols(cfg));

  ASSERT_TRUE(failed) << failed.error().display();
  std::vector<std::string> marked;
  for (const auto& oid : *failed) marked.emplace_back(oid.as_str());
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(marked, (std::vector<std::string>{"sensor:scan/m1", "sensor:scan/m2"}));
  // Every name once, in one information and one handle request; then the release of the handle
  // made again for the cached name.
  std::vector<std::string> methods;
  for (const auto& c : e.calls_since(mark)) methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"su_write_read", "su_write_read", "su_write"}));
  EXPECT_EQ(log.count(level_enum::info, "scanning variables"), 1u);
  std::vector<std::string> rejected;
  for (const auto& r : log.records()) {
    if (r.level == level_enum::err && r.target == "orn_kessop") rejected.push_back(r.text);
  }
  std::sort(rejected.begin(), rejected.end());
  EXPECT_EQ(rejected, (std::vector<std::string>{"SCAN.absent handle not created",
                                                "SCAN.gone handle not created"}));

  EXPECT_EQ(cfg.pull[0].handle, *cached);
  EXPECT_EQ(cfg.pull[1].handle, nullptr);
  ASSERT_NE(cfg.pull[2].handle, nullptr);
  EXPECT_EQ(cfg.pull[2].handle, SYMBOL_HANDLES.find("SCAN.shared"));
  EXPECT_EQ(cfg.action_map.at(u_shared).handle, cfg.pull[2].handle);
  EXPECT_EQ(cfg.action_map.at(u_missing).handle, nullptr);
  const auto puller = pulled_with_handles(cfg.pull);
  ASSERT_EQ(puller.size(), 2u);
  EXPECT_EQ(puller[0].symbol, "SCAN.cached");
  EXPECT_EQ(puller[1].symbol, "SCAN.shared");
  EXPECT_EQ(live_handles_of("SCAN.cached"), 1u);
  EXPECT_EQ(e.bridge().bad_releases(), bad);
}

TEST(Scan, FailedMarksGoStraightToTheBus) {
  auto& e = test::BridgeEnv::get();
  auto watcher = e.bus().watch("scan.watch.marks", {"RAW/#"});
  auto client = e.bus().client("scan.marks");
  const std::vector<orn::OID> items{*orn::OID::parse("sensor:marks/a"),
                                    *orn::OID::parse("lvar:marks/b")};
  auto done = e.run(publish_failed_marks(*client->client(), items, *failed_state_payload()));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_TRUE(e.bus().eventually([&] { return watcher->count() >= 2; }));
  const auto seen = watcher->seen();
  EXPECT_EQ(topics(seen), (std::vector<std::string>{"RAW/sensor/marks/a", "RAW/lvar/marks/b"}));
  for (const auto& s : seen) EXPECT_EQ(s.payload, kFailedMark);
}

// In a child of its own (the delayed exit is armed): 0 when the case held, else the number of
// the check that failed.
int failed_creation() {
  auto& e = test::BridgeEnv::get();
  orn::SERVICE_ACTIVE = true;
  add_int16("FAIL.held");
  (void)e.run(get_handles("FAIL.held"));
  const size_t live = e.bridge().live_handles().size();
  e.bridge().fail_next("su_write_read", 1, orn::testing::Fault::fail(-32010, "bridge is down"));
  Config cfg;
  cfg.pull.push_back(pulled("FAIL.held", {"sensor:fail/x"}));
  cfg.panic_in = orn::Duration::from_secs(30);
  auto r = e.run(scan_symbols(cfg));
  if (r || r.error().display() !=
               "IO error: write_read_multi GET_SYMINFO_BYNAME_EX: Function failed: bridge "
               "is down") {
    return 2;
  }
  if (!orn::panic_armed() || orn::SERVICE_ACTIVE.load()) return 3;
  // The critical stop gave back the handles held before; no bridge stop.
  if (live == 0 || !e.bridge().live_handles().empty()) return 4;
  if (e.bridge().stops() != 0) return 5;
  return 0;
}

TEST(ScanDeathTest, AFailedCreationRunsTheCriticalStopAndArmsTheDelayedExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(failed_creation()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kessop
