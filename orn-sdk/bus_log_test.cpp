/*
 * Follows a log record from the sink to the bus in two stages. BusLogger is driven through a
 * fixture that owns its clock and the receiving end of its channel, so filtering, repeat
 * suppression and overflow are decided without a broker or real waiting. The forwarders then run
 * against a started broker, where a second client subscribes before the records are sent and reads
 * them back as frames. The level table and the trace topic and payload are checked as plain
 * functions.
 */
#include "orn-sdk/bus_log.h"

#include <gtest/gtest.h>

#include "orn-common/value.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace orn {
namespace {

using namespace std::chrono_literals;
using spdlog::level::level_enum;

TEST(BusLog, LevelFromTheNodesLogLevel) {
  // 7 lies between the listed 0 and 10 and still gives info, so levels are matched exactly and not
  // as ranges.
  const std::pair<uint8_t, level_enum> rows[] = {
      {0, level_enum::trace}, {10, level_enum::debug}, {20, level_enum::info},
      {7, level_enum::info},  {30, level_enum::warn},  {40, level_enum::err},
      {100, level_enum::off}, {255, level_enum::info},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(bus_log_level(in), out) << int(in);
}

// A bus logger whose clock the test moves, and what it let through.
struct Fixture {
  explicit Fixture(level_enum filter, size_t capacity = 16)
      : Fixture(filter, rt::Channel<LogItem>::open(capacity)) {}
  // The logger's clock is a lambda holding `this`: a changed `now` takes effect at the next
  // record, and the fixture must stay at its address while the logger is in use.
  Fixture(level_enum filter, std::pair<LogSender, rt::Channel<LogItem>::Receiver> ch)
      : rx(std::move(ch.second)), logger(filter, std::move(ch.first), [this] { return now; }) {}

  // What waits in the channel, as "<topic> <text>".
  std::vector<std::string> passed() {
    std::vector<std::string> out;
    rt::Runtime rt(1);
    rt.block_on([&]() -> asio::awaitable<void> {
      // The size is asked first because the logger still holds the sender, so recv on the empty
      // channel would wait for a record that nobody sends. Reading takes the items out; a second
      // call shows only what came later.
      while (rx.size() > 0) {
        auto item = co_await rx.recv();
        out.push_back(std::string(log_topic(item->level)) + " " + *item->text);
      }
    }());
    return out;
  }

  rt::Clock::time_point now{};
  rt::Channel<LogItem>::Receiver rx;
  BusLogger logger;
};

TEST(BusLog, FiltersByLevelAndTarget) {
  Fixture f(level_enum::info);
  f.logger.log_record(level_enum::warn, "orn_vantle::collector", "disk low");
  f.logger.log_record(level_enum::debug, "orn_vantle::collector", "details");
  // Severe enough for the info filter, so it is the target that drops this record and the next.
  f.logger.log_record(level_enum::err, "corvel::ipc", "bus trouble");
  f.logger.log_record(level_enum::err, "corvel::rpc", "bus trouble");
  f.logger.log_record(level_enum::info, "orn_sdk::service", "started");
  f.logger.log_record(level_enum::err, "orn_sdk::service", "failed");
  f.logger.log_record(level_enum::critical, "orn_sdk::service", "CRITICAL: bus disconnected");
  EXPECT_EQ(f.passed(), (std::vector<std::string>{"LOG/IN/warn disk low", "LOG/IN/info started",
                                                  "LOG/IN/error failed",
                                                  "LOG/IN/error CRITICAL: bus disconnected"}));

  Fixture off(level_enum::off);
  off.logger.log_record(level_enum::critical, "orn_sdk::service", "x");
  EXPECT_TRUE(off.passed().empty());
}

TEST(BusLog, RepeatsWithin100MillisecondsAreDropped) {
  Fixture f(level_enum::trace);
  auto log = [&](level_enum l, const char* text) { f.logger.log_record(l, "svc", text); };
  log(level_enum::err, "same");
  f.now += 50ms;
  log(level_enum::err, "same");  // dropped, the time is not renewed
  f.now += 60ms;
  // The clock reads 110 ms, but only 60 ms have gone by since the dropped repeat: this record
  // would be lost if a drop restarted the window.
  log(level_enum::err, "same");   // 110 ms after the first passed
  log(level_enum::warn, "same");  // another level
  log(level_enum::warn, "other");
  // The clock still reads 110 ms; this passes because "other" has replaced the remembered text.
  log(level_enum::warn, "same");  // not the last one any more
  f.now += 150ms;
  log(level_enum::warn, "same");
  EXPECT_EQ(f.passed(), (std::vector<std::string>{"LOG/IN/error same", "LOG/IN/error same",
                                                  "LOG/IN/warn same", "LOG/IN/warn other",
                                                  "LOG/IN/warn same", "LOG/IN/warn same"}));
}

TEST(BusLog, FullChannelDropsWithoutWaiting) {
  Fixture f(level_enum::info, 1);
  // The texts differ, so the repeat rule drops none of them. "0" takes the single slot and the
  // other 99 find the channel full: the oldest record is kept, not the newest.
  for (int i = 0; i < 100; ++i) f.logger.log_record(level_enum::info, "svc", std::to_string(i));
  EXPECT_EQ(f.passed(), std::vector<std::string>{"LOG/IN/info 0"});
}

TEST(BusLog, TraceTopicAndPayload) {
  std::array<uint8_t, 16> id{};
  // Bytes a0 to af in order make a swapped or missing byte visible; the groups take 4, 2, 2, 2 and
  // 6 bytes.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(trace_topic(id), "LOG/TR/a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  msgpack::Buffer b;
  write_trace_payload(b, 30, "hi");
  EXPECT_EQ(b, (msgpack::Buffer{0x82, 0xa1, 'l', 30, 0xa3, 'm', 's', 'g', 0xa2, 'h', 'i'}));
}

// The forwarders publish what comes on their channels, under the shared client's lock.
TEST(BusLog, ForwardersPublishOnTheirTopics) {
  corvel::test::TempDir dir;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    corvel::BrokerConfig config;
    config.unix_path = dir.file("bus.sock");
    auto broker = corvel::Broker::start(ex, config);
    CO_ASSERT_TRUE(broker);
    auto watcher =
        co_await corvel::test::connect_ok(corvel::test::config_for(config.unix_path, "w"));
    CO_ASSERT_TRUE(watcher);
    auto frames = watcher->take_event_channel();
    for (const char* topic : {"LOG/IN/#", "LOG/TR/#"}) {
      auto confirm = co_await watcher->subscribe(topic, corvel::QoS::Processed);
      CO_ASSERT_TRUE(confirm);
      // Both subscriptions must be confirmed before a record is sent, because a frame published
      // with no subscriber in place would not reach the watcher and the wait for it would fail.
      auto ack = co_await corvel::test::ack_of(*confirm);
      CO_ASSERT_TRUE(ack && *ack);
    }
    auto svc = co_await corvel::test::connect_ok(corvel::test::config_for(config.unix_path, "s"));
    CO_ASSERT_TRUE(svc);
    auto bus = std::make_shared<corvel::LockedBusClient>(std::move(svc));

    auto [ltx, lrx] = rt::Channel<LogItem>::open(4);
    auto [ttx, trx] = rt::Channel<TraceItem>::open(4);
    auto logs = rt::spawn(ex, forward_log_records(std::move(lrx), bus));
    auto traces = rt::spawn(ex, forward_trace_records(std::move(trx), bus));
    LogItem warn{level_enum::warn, std::make_shared<const std::string>("disk low")};
    co_await ltx.send(std::move(warn));
    TraceItem trace{std::make_shared<const std::string>("step"), 10, {}};
    trace.trace_id[15] = 1;
    co_await ttx.send(std::move(trace));

    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto f = co_await corvel::test::next_frame(*frames);
      CO_ASSERT_TRUE(f && *f);
      auto payload = (*f)->payload();
      std::string shown = corvel::test::text(payload);
      const std::string topic((*f)->topic().value_or(""));
      // Log payloads are plain text, trace payloads a packed map that has to be decoded before its
      // text can be searched.
      if (topic.starts_with("LOG/TR/")) {
        auto v = value_from_msgpack(payload);
        shown = v ? v->debug() : "undecodable";
      }
      got.push_back(std::string((*f)->sender()) + " " + topic + " " + shown);
    }
    // Two tasks publish independently, so the arrival order is open; sorting puts LOG/IN before
    // LOG/TR.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got[0], "s LOG/IN/warn disk low");
    EXPECT_EQ(got[1].rfind("s LOG/TR/00000000-0000-0000-0000-000000000001 ", 0), 0u) << got[1];
    EXPECT_NE(got[1].find("\"step\""), std::string::npos) << got[1];

    // The tasks end once their channels close.
    ltx.close();
    ttx.close();
    // A forwarder that went on waiting after the close would hang the test here.
    EXPECT_TRUE(co_await logs.join());
    EXPECT_TRUE(co_await traces.join());
    bus.reset();
    watcher.reset();
    (*broker)->stop();
  }());
}

}  // namespace
}  // namespace orn
