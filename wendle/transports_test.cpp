// What both pub/sub transports promise of a publication, over a link whose pace a test sets: it
// ends once the server has taken it, or with a clear error once nothing moves for a timeout or
// too little within the bound of its size, and the connection then ends with it. The
// cases differ in data alone: the transport, the link's pace, and what comes of it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orn-common/runtime/timer.h"
#include "skarn/client.h"
#include "testing/mosquitto.h"
#include "testing/skarn_server.h"
#include "testing/test_support.h"
#include "testing/throttle_proxy.h"
#include "wendle/mqtt_pubsub.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using corvel::test::eventually;
using corvel::test::kWait;

struct PaceCase {
  const char* name;
  bool mqtt;         // else skarn
  uint64_t rate;     // bytes/s each way through the link
  bool frozen;       // the link passes nothing once connected
  size_t size;       // of the payload
  const char* ends;  // "ok", or what the error says
};

class Publication : public ::testing::TestWithParam<PaceCase> {
 protected:
  orn::rt::Runtime rt_{2};
};

TEST_P(Publication, EndsOnceTakenOrWithAClearErrorAndTheLinkWithIt) {
  const auto& c = GetParam();
  constexpr auto kTimeout = 500ms;
  std::unique_ptr<orn::testing::Mosquitto> broker;
  std::shared_ptr<skarn::Server> server;
  uint16_t port = 0;
  if (c.mqtt) {
    auto m = orn::testing::Mosquitto::start();
    ASSERT_TRUE(m) << m.error().display();
    broker = std::move(*m);
    port = broker->port();
  } else {
    skarn::ServerConfig sc;
    sc.tcp = "127.0.0.1:0";
    auto s = skarn::Server::start(rt_.executor(), sc);
    ASSERT_TRUE(s) << s.error().display();
    server = std::move(*s);
    port = server->tcp_port();
  }
  auto link = orn::testing::ThrottleProxy::start(port, c.rate);
  ASSERT_TRUE(link) << link.error().display();
  PubSubPtr client;
  if (c.mqtt) {
    auto options = mqtt_connect_options(1s, kWait, {}, {}, {});
    options.timeout = kTimeout;
    auto m = rt_.block_on(MqttPubSub::connect((*link)->address(), options));
    ASSERT_TRUE(m) << m.error().display();
    client = *m;
  } else {
    skarn::Config config;
    config.path = (*link)->address();
    config.timeout = kTimeout;
    config.need_data_stream = true;
    auto k = rt_.block_on(skarn::Client::connect(config));
    ASSERT_TRUE(k) << k.error().display();
    client = PubSubPtr(std::move(*k));
  }
  if (c.frozen) (*link)->hold(true);
  // Bounded: a publication still under way after kWait fails with Timeout.
  auto ended = rt_.block_on(
      orn::rt::with_timeout(kWait, client->publish("t/paced", std::vector<uint8_t>(c.size, 7), 1)));
  (*link)->hold(false);
  if (std::string_view(c.ends) == "ok") {
    EXPECT_TRUE(ended) << ended.error().display();
    EXPECT_TRUE(client->is_connected());
    return;
  }
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, orn::ErrorKind::IOError) << ended.error().display();
  EXPECT_NE(ended.error().display().find(c.ends), std::string::npos) << ended.error().display();
  EXPECT_TRUE(rt_.block_on(eventually([&] { return !client->is_connected(); })));
}

INSTANTIATE_TEST_SUITE_P(
    Links, Publication,
    ::testing::Values(
        PaceCase{"SkarnFlowing", false, 4'000'000, false, 1 << 20, "ok"},
        PaceCase{"MqttFlowing", true, 4'000'000, false, 1 << 20, "ok"},
        // 64 KiB (and the topic) under a timeout of 0.5 s may take 2.5 s: at 20 000 bytes/s
        // it would take over 3.
        PaceCase{"SkarnTooSlow", false, 20'000, false, 64 << 10, "not done within 2.5 s"},
        PaceCase{"MqttTooSlow", true, 20'000, false, 64 << 10, "not done within 2.5 s"},
        PaceCase{"SkarnFrozen", false, 4'000'000, true, 64 << 10,
                 "no byte moved to or from the server for 0.5 s"},
        PaceCase{"MqttFrozen", true, 4'000'000, true, 64 << 10,
                 "no byte moved to or from the server for 0.5 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wendle
