#include "wendle/mqtt_pubsub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "orn-common/runtime/timer.h"
#include "testing/mosquitto.h"
#include "testing/tcp_probe.h"
#include "testing/test_certs.h"
#include "testing/test_support.h"
#include "testing/throttle_proxy.h"
#include "wendle/mqtt_packet.h"
#include "wendle/pubsub_rpc.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using corvel::test::eventually;
using corvel::test::kWait;
using corvel::test::LogCapture;
using orn::Error;
using orn::ErrorKind;
using orn::testing::Mosquitto;
using orn::testing::MosquittoOptions;

using Client = std::shared_ptr<MqttPubSub>;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::string host(uint16_t port, std::string_view name = "127.0.0.1") {
  return fmt::format("{}:{}", name, port);
}

// Connects, failing the test (and giving null) when the connect fails.
asio::awaitable<Client> connect_ok(const std::string& to, const MqttConnectOptions& options = {}) {
  auto c = co_await orn::rt::with_timeout(kWait, MqttPubSub::connect(to, options));
  if (!c) {
    ADD_FAILURE() << "connecting to " << to << ": " << c.error().display();
    co_return nullptr;
  }
  co_return std::move(*c);
}

// The next message as "topic=data"; "(end)" when the channel ended, "(none)" when nothing came
// within `limit` (the channel is then still open).
asio::awaitable<std::string> next(PubSubReceiver& rx, orn::rt::Duration limit = kWait) {
  auto m = co_await orn::rt::with_timeout(limit, rx.recv());
  if (!m) co_return "(none)";
  if (!*m) co_return "(end)";
  co_return fmt::format("{}={}", (**m)->topic(), text((**m)->data()));
}

// "ok", or the error as displayed.
std::string outcome(const orn::Result<void>& r) { return r ? "ok" : r.error().display(); }

asio::awaitable<bool> ok(asio::awaitable<orn::Result<void>> op) {
  auto r = co_await orn::rt::with_timeout(kWait, std::move(op));
  if (!r) ADD_FAILURE() << r.error().display();
  co_return r.has_value();
}

// What the system may hold unsent for the broker's connection: about a second of the link, learnt
// from what the broker's end acknowledged over a sample in which bytes waited unsent all along (the
// link the limit), or at least as fast as a link that took all it was given; never from a sample
// too short to tell.
TEST(UnsentBound, HoldsAboutASecondOfWhatTheLinkAcknowledged) {
  using Clock = UnsentBound::Clock;
  const auto t0 = Clock::time_point() + 100s;
  struct Sample {
    std::chrono::milliseconds at;
    uint64_t acked, notsent;
    uint32_t bound;  // after the sample
  };
  const struct {
    const char* name;
    std::vector<Sample> samples;
  } cases[] = {
      {"link the limit", {{0ms, 0, 500'000, 512 << 10}, {500ms, 100'000, 400'000, 200'000}}},
      {"averaged",
       {{0ms, 0, 500'000, 512 << 10},
        {500ms, 100'000, 400'000, 200'000},
        {1000ms, 300'000, 400'000, 300'000}}},
      {"took all it was given",
       {{0ms, 0, 0, 512 << 10},
        {100ms, 5'000'000, 0, 50'000'000},
        {200ms, 5'000'001, 0, 50'000'000}}},
      {"little taken with nothing waiting", {{0ms, 0, 0, 512 << 10}, {200ms, 1'000, 0, 512 << 10}}},
      {"too soon to tell", {{0ms, 0, 500'000, 512 << 10}, {10ms, 50'000, 500'000, 512 << 10}}},
      {"never below the least", {{0ms, 0, 500'000, 512 << 10}, {1000ms, 1'000, 400'000, 32 << 10}}},
  };
  for (const auto& c : cases) {
    UnsentBound b;
    for (const auto& s : c.samples) {
      (void)b.sample(t0 + s.at, s.acked, s.notsent);
      EXPECT_EQ(b.bound(), s.bound) << c.name << " at " << s.at.count() << " ms";
    }
  }
}

// One broker for the tests that do not stop it: plain, TLS and password listeners.
class MqttTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    MosquittoOptions o;
    o.tls = true;
    o.user = "alice";
    o.password = "s3cret";
    auto m = Mosquitto::start(o);
    ASSERT_TRUE(m) << m.error().display();
    broker_ = std::move(*m);
  }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override { ASSERT_NE(broker_, nullptr); }

  static std::string plain() { return host(broker_->port()); }

  static std::unique_ptr<Mosquitto> broker_;
  orn::rt::Runtime rt_{2};
};

std::unique_ptr<Mosquitto> MqttTest::broker_;

TEST(MqttOptions, FromThePubSubSettings) {
  struct Row {
    orn::rt::Duration ping, timeout;
    int keep_alive, connect_timeout;
  };
  const Row rows[] = {{10s, 5s, 20, 5},
                      {200ms, 500ms, 1, 1},
                      {750ms, 1500ms, 1, 1},
                      {0s, 0s, 1, 1},
                      {40000s, 30s, 65535, 30}};
  for (const auto& r : rows) {
    auto o = mqtt_connect_options(r.ping, r.timeout, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(o.keep_alive_interval, r.keep_alive);
    EXPECT_EQ(o.connect_timeout, r.connect_timeout);
  }

  LogCapture logs;
  // A password without a user name is not sent; a user name without one sends an empty one.
  auto none = mqtt_connect_options(1s, 1s, std::nullopt, "pw", std::nullopt);
  EXPECT_EQ(none.username, std::nullopt);
  EXPECT_EQ(none.password, std::nullopt);
  EXPECT_EQ(mqtt_server_uri("b:1883", none), "tcp://b:1883");
  auto empty = mqtt_connect_options(1s, 1s, "bob", std::nullopt, "/etc/ca.pem");
  EXPECT_EQ(empty.password, "");
  EXPECT_EQ(mqtt_server_uri("b:8883", empty), "ssl://b:8883");
  EXPECT_TRUE(logs.with("without TLS").empty());

  // Credentials in the clear: one warning, which never shows the password.
  auto clear = mqtt_connect_options(1s, 1s, "bob", "hunter2", std::nullopt);
  EXPECT_EQ(clear.password, "hunter2");
  EXPECT_EQ(logs.with("without TLS").size(), 1u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

// A client receives what it publishes on a topic it subscribed, so most tests need one client:
// the client library connects a second one only after about two seconds while another is up.

TEST_F(MqttTest, PublishedMessagesArriveThroughTheDataChannel) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    EXPECT_TRUE(c->is_connected());
    auto rx = *c->take_data_channel(16);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/arrive/#", 2)));
    // What the system counts on the library's connection.
    const auto received = c->bytes_received();
    CO_ASSERT_TRUE(received.has_value());

    // Each message arrives with the qos it was published with (the subscription grants 2); an
    // empty payload is an empty message.
    struct Row {
      const char* topic;
      const char* payload;
      int qos;
    };
    const Row rows[] = {{"t/arrive/0", "zero", 0},
                        {"t/arrive/1", "one", 1},
                        {"t/arrive/2", "two", 2},
                        {"t/arrive/e", "", 2}};
    for (const auto& r : rows) {
      CO_ASSERT_TRUE(co_await ok(c->publish(r.topic, bytes(r.payload), r.qos)));
      auto m = co_await orn::rt::with_timeout(kWait, rx.recv());
      CO_ASSERT_TRUE(m && *m);
      auto* mq = dynamic_cast<MqttMessage*>((**m).get());
      CO_ASSERT_TRUE(mq != nullptr);
      EXPECT_EQ(mq->topic(), r.topic);
      EXPECT_EQ(text(mq->data()), r.payload);
      EXPECT_EQ(mq->qos(), r.qos);
      EXPECT_FALSE(mq->retained());
    }
    EXPECT_GE(c->bytes_received().value_or(0), *received + 4 * 10 + 11);

    // Nothing was retained: subscribing anew brings no old message, the first one to arrive is
    // the next one published.
    CO_ASSERT_TRUE(co_await ok(c->unsubscribe("t/arrive/#")));
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/arrive/#", 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/arrive/next", bytes("n"), 1)));
    EXPECT_EQ(co_await next(rx), "t/arrive/next=n");
  }());
}

TEST_F(MqttTest, BulkSubscriptionsAskForEveryTopicWithTheGivenQos) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(16);
    const std::vector<std::string> topics{"t/bulk/a", "t/bulk/b", "t/bulk/c"};
    CO_ASSERT_TRUE(co_await ok(c->subscribe_bulk(topics, 1)));
    // Published with qos 2, each arrives with the qos 1 its subscription was granted.
    for (const auto& t : topics) {
      CO_ASSERT_TRUE(co_await ok(c->publish(t, bytes("x"), 2)));
      auto m = co_await orn::rt::with_timeout(kWait, rx.recv());
      CO_ASSERT_TRUE(m && *m);
      EXPECT_EQ((**m)->topic(), t);
      EXPECT_EQ(dynamic_cast<MqttMessage&>(***m).qos(), 1);
    }

    // Unsubscribed topics stay silent: the first message to arrive is the one still subscribed.
    CO_ASSERT_TRUE(co_await ok(c->unsubscribe_bulk(std::span(topics).first(2))));
    for (const auto& t : topics) CO_ASSERT_TRUE(co_await ok(c->publish(t, bytes("y"), 1)));
    EXPECT_EQ(co_await next(rx), "t/bulk/c=y");
    CO_ASSERT_TRUE(co_await ok(c->unsubscribe("t/bulk/c")));
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/bulk/mark", 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/bulk/c", bytes("z"), 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/bulk/mark", bytes("m"), 1)));
    EXPECT_EQ(co_await next(rx), "t/bulk/mark=m");

    // Empty lists are done at once and leave the connection up.
    CO_ASSERT_TRUE(co_await ok(c->subscribe_bulk({}, 1)));
    CO_ASSERT_TRUE(co_await ok(c->unsubscribe_bulk({})));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/bulk/mark", bytes("m2"), 1)));
    EXPECT_EQ(co_await next(rx), "t/bulk/mark=m2");
    EXPECT_TRUE(c->is_connected());
  }());
}

constexpr const char* kQos3 = "invalid QoS value 3: MQTT has 0, 1 and 2";
constexpr const char* kNulRefused =
    "topic \"t/a\\u{0}b\" cannot be sent over MQTT: it holds U+0000, a control character";

TEST_F(MqttTest, RequestsRefusedAtOnceFailWithIoErrorAndChangeNothing) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(4);
    const std::string nul("t/a\0b", 5);
    const std::vector<std::string> bad_list{"t/ok", nul};
    struct Row {
      const char* what;
      asio::awaitable<orn::Result<void>> op;
      const char* text;
    };
    Row rows[] = {
        {"subscribe qos 3", c->subscribe("t/refused", 3), kQos3},
        {"subscribe_bulk qos 3", c->subscribe_bulk(std::span(bad_list).first(1), 3), kQos3},
        {"publish qos 3", c->publish("t/refused", bytes("x"), 3), kQos3},
        {"publish qos -1", c->publish("t/refused", bytes("x"), -1),
         "invalid QoS value -1: MQTT has 0, 1 and 2"},
        {"subscribe NUL", c->subscribe(nul, 1), kNulRefused},
        {"subscribe_bulk NUL", c->subscribe_bulk(bad_list, 1), kNulRefused},
        {"publish NUL", c->publish(nul, bytes("x"), 1), kNulRefused},
    };
    for (auto& r : rows) {
      auto res = co_await std::move(r.op);
      EXPECT_EQ(outcome(res), std::string("IO error: ") + r.text) << r.what;
    }
    EXPECT_TRUE(c->is_connected());
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/refused", 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/refused", bytes("still"), 1)));
    EXPECT_EQ(co_await next(rx), "t/refused=still");
  }());
}

// Starts a publication on `c`; its outcome as outcome() gives it, or "(none)" when none is told
// within the wait. The end is told outside the connection's locks: the callback takes one.
asio::awaitable<std::string> started(const Client& c, const asio::any_io_executor& ex,
                                     std::string topic, std::vector<uint8_t> data, int qos) {
  auto [tx, told] = orn::rt::OneShot<std::string>::open();
  auto sender = std::make_shared<orn::rt::OneShot<std::string>::Sender>(std::move(tx));
  c->start_publish(ex, topic, std::move(data), qos, [c, sender](orn::Result<void> r) {
    (void)c->is_connected();
    sender->send(outcome(r));
  });
  auto got = co_await orn::rt::with_timeout(kWait, told.recv());
  co_return got&&* got ? **got : std::string("(none)");
}

// A publication only started (the RPC layer's answer to a small call, made in its message loop)
// goes to the writer at once and is told its end by the connection itself, with what publish()
// would give: no task on the caller's executor stands between (the one given here never runs),
// and the end is told outside the connection's locks. A large one still takes a task there.
TEST_F(MqttTest, AStartedPublicationIsToldItsEndWithoutATask) {
  asio::io_context never_run;
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(8);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/started/#", 2)));
    const std::string nul("t/a\0b", 5);
    struct Row {
      std::string topic;
      int qos;
      std::string told;
    };
    const Row rows[] = {
        {"t/started/0", 0, "ok"},
        {"t/started/1", 1, "ok"},
        {"t/started/2", 2, "ok"},
        {"t/started/3", 3, std::string("IO error: ") + kQos3},
        {nul, 1, std::string("IO error: ") + kNulRefused},
    };
    for (const auto& r : rows) {
      EXPECT_EQ(co_await started(c, never_run.get_executor(), r.topic, bytes(r.topic), r.qos),
                r.told)
          << r.topic;
      if (r.told == "ok") {
        EXPECT_EQ(co_await next(rx), r.topic + "=" + r.topic);
      }
    }
    // Larger than a small packet: published by a task of its own, on the executor given.
    const std::vector<uint8_t> large(SMALL_PACKET, 'L');
    EXPECT_EQ(co_await started(c, co_await asio::this_coro::executor, "t/started/large", large, 1),
              "ok");
    auto m = co_await orn::rt::with_timeout(kWait, rx.recv());
    CO_ASSERT_TRUE(m && *m);
    EXPECT_EQ((**m)->data().size(), large.size());

    // Once the connection has ended, it is told so at once.
    CO_ASSERT_TRUE(co_await ok(c->bye()));
    const std::string gone =
        co_await started(c, never_run.get_executor(), "t/started/1", bytes("x"), 1);
    EXPECT_TRUE(gone.starts_with("IO error: not connected to tcp://")) << gone;
  }());
}

// Over plain TCP a small packet with nothing in line ahead of it is written by the thread that
// queues it (a publication, an acknowledgement of a delivery): the writer task is not woken for it,
// since it would find nothing to write.
TEST_F(MqttTest, APacketItsCallerWroteWakesNoWriter) {
  asio::io_context never_run;
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(8);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/quiet", 1)));
    const auto before = c->write_stats();
    for (int i = 0; i < 20; ++i) {
      // Each comes back at QoS 1: acknowledged by the reader.
      CO_ASSERT_TRUE(co_await ok(c->publish("t/quiet", bytes("p"), 1)));
      EXPECT_EQ(co_await next(rx), "t/quiet=p");
      EXPECT_EQ(co_await started(c, never_run.get_executor(), "t/quiet", bytes("s"), 1), "ok");
      EXPECT_EQ(co_await next(rx), "t/quiet=s");
    }
    const auto after = c->write_stats();
    // Two publications and two acknowledgements each round.
    EXPECT_GE(after.by_caller - before.by_caller, 80u);
    EXPECT_EQ(after.idle_wakes, before.idle_wakes);
  }());
}

// On a runtime of several workers the connection is served by a thread of its own: every packet
// that arrives (here the acknowledgements of started publications, told by the reader) is handled
// on that one thread, not by whichever worker the io_context wakes for it, and a worker left idle
// is not woken to wait on the sockets in its place at each packet.
TEST_F(MqttTest, EveryPacketThatArrivesIsHandledOnOneThread) {
  asio::io_context never_run;
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(8);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/thread", 1)));
    std::mutex mu;
    std::set<std::thread::id> readers;
    for (int i = 0; i < 40; ++i) {
      auto [tx, told] = orn::rt::OneShot<bool>::open();
      auto sender = std::make_shared<orn::rt::OneShot<bool>::Sender>(std::move(tx));
      c->start_publish(never_run.get_executor(), "t/thread", bytes("x"), 1,
                       [&mu, &readers, sender](orn::Result<void> r) {
                         {
                           std::lock_guard lock(mu);
                           readers.insert(std::this_thread::get_id());
                         }
                         sender->send(r.has_value());
                       });
      auto got = co_await orn::rt::with_timeout(kWait, told.recv());
      CO_ASSERT_TRUE(got && *got && **got);
      EXPECT_EQ(co_await next(rx), "t/thread=x");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(readers.size(), 1u);
  }());
}

// A topic the broker refuses would end the connection (mosquitto drops it), and one over 65535
// bytes would wrap its 16-bit length: the broker would read its first bytes as the topic and the
// rest as the payload. Neither is written; the connection goes on.
TEST_F(MqttTest, TopicsTheBrokerRefusesAreNeverWritten) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(8);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("#", 1)));
    // Read as "t/w" followed by a packet id and a payload of the attacker's choosing.
    const std::string wraps = "t/w" + std::string(65536, 'x');
    struct Row {
      std::string topic;
      std::string quoted, why;
    };
    const std::string too_long = "it is {} bytes long, over the 65535 an MQTT topic can have";
    const Row rows[] = {
        {wraps, "\"t/w" + std::string(61, 'x') + "\"... (65539 bytes)",
         fmt::format(fmt::runtime(too_long), 65539)},
        {"t/" + std::string(65534, 'x'), "\"t/" + std::string(62, 'x') + "\"... (65536 bytes)",
         fmt::format(fmt::runtime(too_long), 65536)},
        {"t/a\x01z", "\"t/a\\u{1}z\"", "it holds U+0001, a control character"},
        {"t/a\x1fz", "\"t/a\\u{1f}z\"", "it holds U+001F, a control character"},
        {"t/a\x7fz", "\"t/a\\u{7f}z\"", "it holds U+007F, a control character"},
        {"t/a\xc2\x85z", "\"t/a\\u{85}z\"", "it holds U+0085, a control character"},
        {"t/a\xef\xbf\xbez", "\"t/a\\u{fffe}z\"", "it holds U+FFFE, a noncharacter"},
        {"t/a\xef\xbf\xbfz", "\"t/a\\u{ffff}z\"", "it holds U+FFFF, a noncharacter"},
        {"t/a\xffz", "\"t/a\xef\xbf\xbdz\"", "invalid utf-8 sequence of 1 bytes from index 3"},
        {"t/+", "\"t/+\"", "it holds the wildcard '+'"},
        {"t/#", "\"t/#\"", "it holds the wildcard '#'"},
        {"", "\"\"", "it is empty"},
    };
    for (const auto& r : rows) {
      auto res = co_await orn::rt::with_timeout(kWait, c->publish(r.topic, bytes("x"), 1));
      EXPECT_EQ(outcome(res),
                fmt::format("IO error: topic {} cannot be sent over MQTT: {}", r.quoted, r.why));
    }
    const std::string control_filter = "t/\x01/#";
    EXPECT_EQ(outcome(co_await c->subscribe(control_filter, 1)),
              "IO error: topic \"t/\\u{1}/#\" cannot be sent over MQTT: it holds U+0001, a "
              "control character");
    // Still connected, and the first message to arrive is the next one published.
    EXPECT_TRUE(c->is_connected());
    CO_ASSERT_TRUE(co_await ok(c->publish("t/mark", bytes("m"), 1)));
    EXPECT_EQ(co_await next(rx), "t/mark=m");
    EXPECT_EQ(co_await next(rx, 200ms), "(none)");
  }());
}

TEST_F(MqttTest, AfterByeTheChannelStaysOpenAndSilent) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/bye", 1)));
    CO_ASSERT_TRUE(co_await ok(c->bye()));
    EXPECT_FALSE(c->is_connected());
    EXPECT_EQ(co_await next(rx, 300ms), "(none)");
    const std::string gone =
        "IO error: not connected to tcp://" + plain() + ": we said goodbye (DISCONNECT)";
    auto again = co_await c->publish("t/bye", bytes("x"), 1);
    EXPECT_EQ(outcome(again), gone);
    auto second_bye = co_await c->bye();
    EXPECT_EQ(outcome(second_bye), gone);
    // Releasing the client closes the message stream: the channel ends.
    c.reset();
    EXPECT_EQ(co_await next(rx), "(end)");
  }());
}

TEST_F(MqttTest, CapacityOneHoldsThreeMessagesAndDropsTheRest) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(1);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/cap", 1)));
    auto send = [&](const char* p) { return ok(c->publish("t/cap", bytes(p), 1)); };
    auto stats = [&] { return c->stream_stats(); };

    // Twice the capacity and one: m1, m2 and m3 are held.
    for (const char* m : {"m1", "m2", "m3"}) CO_ASSERT_TRUE(co_await send(m));
    CO_ASSERT_TRUE(co_await eventually([&] { return stats().arrived == 3; }));
    EXPECT_EQ(rx.size(), 3u);
    EXPECT_EQ(stats().dropped, 0u);
    // Every further message is lost, and counted.
    CO_ASSERT_TRUE(co_await send("m4"));
    CO_ASSERT_TRUE(co_await send("m5"));
    CO_ASSERT_TRUE(co_await eventually([&] { return stats().arrived == 5; }));
    EXPECT_EQ(stats().dropped, 2u);

    for (const char* want : {"t/cap=m1", "t/cap=m2", "t/cap=m3"})
      EXPECT_EQ(co_await next(rx), want);
    CO_ASSERT_TRUE(co_await send("after"));
    EXPECT_EQ(co_await next(rx), "t/cap=after");
  }());
}

// A full stream drops what arrives, except what the keep filter ranks above Normal: a Preferred
// message finds room while the stream holds less than twice its capacity, a Vital one while it
// holds less than three times.
TEST_F(MqttTest, AFullStreamStillTakesWhatTheFilterKeeps) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    c->keep_when_full([](std::string_view topic, std::span<const uint8_t>) {
      if (topic == "t/vital") return PubSub::Keep::Vital;
      return topic == "t/preferred" ? PubSub::Keep::Preferred : PubSub::Keep::Normal;
    });
    auto rx = *c->take_data_channel(1);
    const std::vector<std::string> topics = {"t/full", "t/preferred", "t/vital"};
    CO_ASSERT_TRUE(co_await ok(c->subscribe_bulk(topics, 1)));
    auto stats = [&] { return c->stream_stats(); };
    struct Row {
      std::string_view topic, payload;
    };
    const Row rows[] = {{"t/full", "m1"},  {"t/full", "m2"},      {"t/full", "m3"},
                        {"t/full", "m4"},  {"t/preferred", "p1"}, {"t/preferred", "p2"},
                        {"t/vital", "v1"}, {"t/vital", "v2"},     {"t/full", "m5"}};
    int n = 0;
    for (const auto& r : rows) {
      CO_ASSERT_TRUE(co_await ok(c->publish(r.topic, bytes(r.payload), 1)));
      ++n;
      CO_ASSERT_TRUE(
          co_await eventually([&] { return stats().arrived == static_cast<uint64_t>(n); }));
    }
    // m3 fills the places of any message and m4 finds them full; p1 takes a Preferred place, p2
    // finds none for its rank; v1 takes a Vital one, v2 finds none, and m5 the channel full.
    EXPECT_EQ(stats().dropped, 4u);
    for (const char* want : {"t/full=m1", "t/full=m2", "t/full=m3", "t/preferred=p1", "t/vital=v1"})
      EXPECT_EQ(co_await next(rx), want);
  }());
}

TEST_F(MqttTest, ASecondDataChannelReplacesTheFirstAndADroppedOneLosesWhatComes) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto first = *c->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/second", 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/second", bytes("a"), 1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return first.size() == 1; }));

    auto second = *c->take_data_channel(4);
    EXPECT_EQ(co_await next(first), "t/second=a");
    EXPECT_EQ(co_await next(first), "(end)");
    CO_ASSERT_TRUE(co_await ok(c->publish("t/second", bytes("b"), 1)));
    EXPECT_EQ(co_await next(second), "t/second=b");

    // With the consumer gone the messages find the channel closed and are counted as dropped.
    { auto gone = std::move(second); }
    EXPECT_FALSE(c->stream_stats().forwarding);
    CO_ASSERT_TRUE(co_await ok(c->publish("t/second", bytes("c"), 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/second", bytes("d"), 1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return c->stream_stats().arrived == 4; }));
    EXPECT_EQ(c->stream_stats().dropped, 2u);
  }());
}

TEST_F(MqttTest, TlsFailuresSayWhatFailed) {
  corvel::test::TempDir dir;
  std::filesystem::create_directories(dir.file("certs"));
  auto certs = orn::testing::make_test_certs(dir.file("certs"));
  ASSERT_TRUE(certs);
  const std::string other_ca = dir.file("other-ca.pem");
  const std::string not_pem = dir.file("not.pem");
  std::ofstream(other_ca) << certs->other_ca_pem;
  std::ofstream(not_pem) << "no certificate here\n";
  const std::string missing = dir.file("missing.pem");
  const std::string tls_failure;
  struct Row {
    std::string host;
    std::string ca_file;
    std::string text;  // what the error says (a prefix where the TLS library words the rest)
  };
  const Row rows[] = {
      // The certificate names "localhost": the chain is good, the name is not.
      {host(broker_->tls_port()), broker_->ca_file(),
       tls_failure + "the broker's certificate does not name 127.0.0.1"},
      {host(broker_->tls_port(), "localhost"), other_ca,
       tls_failure + "the broker's certificate does not verify against CA file " + other_ca + ": "},
      {host(broker_->port(), "localhost"), broker_->ca_file(),
       tls_failure + "TLS handshake failed: "},
      {host(broker_->tls_port(), "localhost"), missing,
       "CA file " + missing + " cannot be read: No such file or directory"},
      {host(broker_->tls_port(), "localhost"), not_pem, "CA file " + not_pem + " is not PEM: "},
  };
  rt_.block_on([&]() -> asio::awaitable<void> {
    for (const auto& r : rows) {
      MqttConnectOptions tls;
      tls.ca_file = r.ca_file;
      tls.connect_timeout = 5;
      auto failed = co_await MqttPubSub::connect(r.host, tls);
      CO_ASSERT_TRUE(!failed);
      EXPECT_EQ(failed.error().kind, ErrorKind::IOError) << r.host << " " << r.ca_file;
      EXPECT_TRUE(failed.error().message.value_or("").starts_with(r.text))
          << r.host << " " << r.ca_file << ": " << failed.error().display();
    }
    // Plain MQTT against the TLS listener fails too.
    MqttConnectOptions no_tls;
    no_tls.connect_timeout = 5;
    auto plain_to_tls =
        co_await MqttPubSub::connect(host(broker_->tls_port(), "localhost"), no_tls);
    EXPECT_FALSE(plain_to_tls);

    // The right name connects and works.
    MqttConnectOptions tls;
    tls.ca_file = broker_->ca_file();
    tls.connect_timeout = 5;
    auto c = co_await connect_ok(host(broker_->tls_port(), "localhost"), tls);
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/tls", 1)));
    CO_ASSERT_TRUE(co_await ok(c->publish("t/tls", bytes("secure"), 1)));
    EXPECT_EQ(co_await next(rx), "t/tls=secure");
  }());
}

// Requests and replies are small writes: with Nagle's algorithm on, each waits for the broker's
// delayed acknowledgement. Read on the client library's own sockets.
TEST_F(MqttTest, ConnectionsRunWithoutNagle) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    MqttConnectOptions tls;
    tls.ca_file = broker_->ca_file();
    auto plain_client = co_await connect_ok(plain());
    auto tls_client = co_await connect_ok(host(broker_->tls_port(), "localhost"), tls);
    CO_ASSERT_TRUE(plain_client && tls_client);
    for (uint16_t port : {broker_->port(), broker_->tls_port()}) {
      const auto nodelay = orn::testing::tcp_nodelay_to_port(::getpid(), port);
      EXPECT_FALSE(nodelay.empty()) << port;
      for (int on : nodelay) EXPECT_EQ(on, 1) << port;
    }
  }());
}

// A listening socket on a free loopback port (`port`), for one connection.
int listen_on_loopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listening on loopback: " << std::strerror(errno);
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP proxy to a broker on loopback whose way back to its client carries at most
// `bytes_per_second`: a slow link on which a large message takes seconds to arrive. It serves one
// connection; everything stops with it.
class SlowReturnProxy {
 public:
  SlowReturnProxy(uint16_t broker_port, std::size_t bytes_per_second)
      : broker_port_(broker_port), rate_(bytes_per_second) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowReturnProxy() {
    stop_ = true;
    for (int fd : {client_.load(), broker_.load()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (int fd : {listener_, client_.load(), broker_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t port() const { return port_; }

 private:
  // Waits up to 50 ms for `fd` to be readable; false when it is not (or the proxy stops).
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return !stop_ && ::poll(&p, 1, 50) > 0;
  }
  static bool write_all(int fd, const uint8_t* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Copies `from` to `to`, at most `chunk` bytes every 50 ms when `chunk` is set.
  void pump(int from, int to, std::size_t chunk) {
    std::vector<uint8_t> buf(chunk != 0 ? chunk : 64 << 10);
    while (!stop_) {
      if (!readable(from)) continue;
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0 || !write_all(to, buf.data(), static_cast<std::size_t>(n))) break;
      if (chunk != 0) std::this_thread::sleep_for(50ms);
    }
    ::shutdown(to, SHUT_WR);
  }
  void serve() {
    while (!readable(listener_)) {
      if (stop_) return;
    }
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    broker_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(broker_port_);
    if (client_ < 0 || ::connect(broker_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::thread up([this] { pump(client_, broker_, 0); });
    pump(broker_, client_, std::max<std::size_t>(rate_ / 20, 1));
    up.join();
  }

  const uint16_t broker_port_;
  const std::size_t rate_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> client_{-1}, broker_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that takes note of the messages on the topics its node subscribed besides its own.
class NotingServer final : public RpcHandlers {
 public:
  asio::awaitable<void> handle_message(PubSubMessagePtr m) override {
    std::lock_guard g(mu_);
    sizes_.push_back(m->data().size());
    co_return;
  }
  asio::awaitable<orn::Result<std::string>> get_key(std::string) override {
    co_return orn::fail(ErrorKind::AccessDenied, "no keys here");
  }
  asio::awaitable<orn::Result<std::vector<uint8_t>>> handle_call(
      std::optional<std::string>, std::string, std::optional<orn::Value>) override {
    co_return orn::fail(Error(ErrorKind::MethodNotFound));
  }
  // "now" is answered at once (a nil), noting the thread that answered it.
  std::optional<orn::Result<std::vector<uint8_t>>> answer_at_once(
      const std::optional<std::string>&, std::string_view method,
      const std::optional<orn::Value>&) override {
    if (method != "now") return std::nullopt;
    std::lock_guard g(mu_);
    answered_on_.insert(std::this_thread::get_id());
    return std::vector<uint8_t>{0xc0};
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard g(mu_);
    return sizes_;
  }
  std::set<std::thread::id> answered_on() {
    std::lock_guard g(mu_);
    return answered_on_;
  }

 private:
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
  std::set<std::thread::id> answered_on_;
};

// On a runtime of several workers the message loop runs where the transport reads: a small call
// is read, answered and its reply written on the connection's thread, crossing no thread (to a
// worker and back) on its way.
TEST_F(MqttTest, SmallCallsAreAnsweredOnTheThreadThatReadThem) {
  auto server = std::make_shared<NotingServer>();
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto served = co_await connect_ok(plain());
    auto asking = co_await connect_ok(plain());
    CO_ASSERT_TRUE(served && asking);
    PubSubRpcConfig c;
    c.prefix = "SVC/T/RPC/";
    c.name = "served";
    auto rpc = co_await PubSubRpc::create(served, c, server, nullptr);
    c.name = "asking";
    auto caller = co_await PubSubRpc::create(asking, c, std::make_shared<NotingServer>(), nullptr);
    CO_ASSERT_TRUE(rpc && caller);
    // The served connection's reader tells a started publication its end (the acknowledgement).
    auto [tx, told] = orn::rt::OneShot<std::thread::id>::open();
    auto sender = std::make_shared<orn::rt::OneShot<std::thread::id>::Sender>(std::move(tx));
    // Named apart from the co_await: GCC 12 would destroy a lambda with captures inside it twice.
    const auto ex = co_await asio::this_coro::executor;
    auto note = [sender](orn::Result<void>) { sender->send(std::this_thread::get_id()); };
    served->start_publish(ex, "t/reader", bytes("x"), 1, std::move(note));
    auto reader = co_await orn::rt::with_timeout(kWait, told.recv());
    CO_ASSERT_TRUE(reader && *reader);
    for (int i = 0; i < 40; ++i) {
      auto r =
          co_await orn::rt::with_timeout(kWait, (*caller)->call("served", "now", std::nullopt, {}));
      CO_ASSERT_TRUE(r);
    }
    EXPECT_EQ(server->answered_on(), std::set<std::thread::id>{**reader});
  }());
}

// Over a link whose way back carries 1 MiB/s, a 2 MiB message takes two seconds to arrive, and
// the server test's acknowledgements and echo wait behind it on the same connection: the tests
// that run out of time meanwhile are not failures, as the message's bytes keep arriving.
TEST_F(MqttTest, AMessageSlowerToArriveThanTheTimeoutDoesNotFailTheServerTest) {
  LogCapture logs;
  SlowReturnProxy proxy(broker_->port(), 1 << 20);
  auto server = std::make_shared<NotingServer>();
  auto trigger = std::make_shared<FailureTrigger>();
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto slow = co_await connect_ok(host(proxy.port()));
    auto tap = co_await connect_ok(plain());
    CO_ASSERT_TRUE(slow && tap);
    PubSubRpcConfig c;
    c.prefix = "SVC/T/RPC/";
    c.name = "slow";
    c.timeout = 1s;
    c.test_interval = 200ms;
    auto rpc = co_await PubSubRpc::create(slow, c, server, trigger);
    CO_ASSERT_TRUE(rpc);
    CO_ASSERT_TRUE(co_await ok(slow->subscribe("t/slow", 1)));
    // The tap's fresh connection learns its pace on a first large message (until then one is let
    // in by a little, and the rest waits for the library's next poll): the one under test then
    // leaves at once, ahead of the test's acknowledgements.
    CO_ASSERT_TRUE(co_await ok(tap->publish("t/warm", std::vector<uint8_t>(2 << 20, 7), 1)));
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return !logs.with("debug wendle PubSub server test passed").empty(); }));
    CO_ASSERT_TRUE(co_await ok(tap->publish("t/slow", std::vector<uint8_t>(2 << 20, 7), 1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return !server->sizes().empty(); }));
    EXPECT_EQ(server->sizes(), std::vector<std::size_t>{2 << 20});
    EXPECT_EQ(trigger->count(), 0u);
    EXPECT_FALSE(logs.with("warning wendle PubSub server test not passed in time").empty());
    EXPECT_TRUE(logs.with("PubSub server test failed").empty());
  }());
}

// A node behind a slow uplink publishes a message that takes some 7 s to leave, with the
// keep-alive of ping_interval 1 (2 s). The client library pings the broker only when no write of
// its own is pending, and its ping waits behind all the system holds of ours; held to what the
// link carries in little more than a second, the message leaves whole and the link stays up.
TEST_F(MqttTest, ALargeMessageOverASlowUplinkKeepsTheLinkUp) {
  LogCapture logs;
  auto uplink = orn::testing::ThrottleProxy::start(broker_->port(), 450'000);
  ASSERT_TRUE(uplink) << uplink.error().display();
  std::vector<uint8_t> big(2'900'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  rt_.block_on([&]() -> asio::awaitable<void> {
    // The library checks every client's keep-alive at the pace the last one connected asked for:
    // the slow one connects last.
    auto tap = co_await connect_ok(plain());
    auto slow = co_await connect_ok((*uplink)->address(), mqtt_connect_options(1s, 3s, {}, {}, {}));
    CO_ASSERT_TRUE(slow && tap);
    auto rx = *tap->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(tap->subscribe("t/uplink", 1)));
    auto sent = co_await orn::rt::with_timeout(60s, slow->publish("t/uplink", big, 1));
    EXPECT_EQ(outcome(sent), "ok");
    auto m = co_await orn::rt::with_timeout(kWait, rx.recv());
    CO_ASSERT_TRUE(m && *m);
    EXPECT_TRUE(std::ranges::equal((**m)->data(), big));
    EXPECT_TRUE(slow->is_connected());
    EXPECT_TRUE(logs.with("lost").empty());
  }());
}

TEST_F(MqttTest, TheBrokerChecksTheCredentials) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    struct Row {
      std::optional<std::string> user, password;
      bool admitted;
    };
    const Row rows[] = {{"alice", "s3cret", true},
                        {"alice", "wrong-pw", false},
                        {"mallory", "s3cret", false},
                        {std::nullopt, std::nullopt, false}};
    for (const auto& r : rows) {
      MqttConnectOptions o;
      o.username = r.user;
      o.password = r.password;
      auto c = co_await MqttPubSub::connect(host(broker_->auth_port()), o);
      EXPECT_EQ(c.has_value(), r.admitted) << r.user.value_or("(none)");
      if (r.admitted || c) continue;
      EXPECT_EQ(c.error(), Error(ErrorKind::AccessDenied, "Connection refused: not authorized"));
    }
  }());
}

TEST_F(MqttTest, CallbacksAfterTheCallerGaveUpAreHarmless) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(plain());
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/late", 1)));

    // The broker stalls: the caller gives up; the acknowledgement comes once it resumes.
    broker_->signal(SIGSTOP);
    auto gave_up = co_await orn::rt::with_timeout(200ms, c->publish("t/late", bytes("1"), 1));
    broker_->signal(SIGCONT);
    EXPECT_EQ(outcome(gave_up), "Timed out");
    EXPECT_EQ(co_await next(rx), "t/late=1");

    // The caller gives up and the client is released while the broker stalls: the library fails
    // the request when the client is destroyed, and nobody is left to hear it.
    broker_->signal(SIGSTOP);
    gave_up = co_await orn::rt::with_timeout(200ms, c->publish("t/late", bytes("2"), 1));
    EXPECT_FALSE(gave_up);
    c.reset();
    broker_->signal(SIGCONT);
    EXPECT_EQ(co_await next(rx), "(end)");

    // A connect given up while the broker stalls: the half-made client is destroyed.
    broker_->signal(SIGSTOP);
    auto connecting = co_await orn::rt::with_timeout(200ms, MqttPubSub::connect(plain(), {}));
    broker_->signal(SIGCONT);
    EXPECT_FALSE(connecting);
  }());
}

// A broker whose access list does not let the node write (or read) "TEST/#" acknowledges the
// server test's operations but never delivers its message back. Other traffic keeps arriving
// meanwhile (a peer publishes on the node's RPC topic), so the link plainly moves: the test still
// fails, naming the access list (a refused subscription outright), and never calls a connection
// that is up "Disconnected".
TEST(MqttServerTest, AnEchoWithheldWhileTheBrokerAcknowledgesNamesTheAccessList) {
  struct Row {
    const char* name;
    const char* test_rule;  // the node's access to TEST/#
    const char* cause;      // what the failure line says
  };
  const Row rows[] = {
      {"read only", "topic read TEST/#\n",
       "the broker acknowledged the test's subscription to TEST/"},
      // mosquitto grants a subscription its access list denies (a broker that refuses it, SUBACK
      // 0x80, fails the subscription, which names the access list outright).
      {"no access", "", "the broker's access list may not let this node read and write TEST/#"},
  };
  for (const auto& r : rows) {
    MosquittoOptions o;
    o.user = "node";
    o.password = "pw";
    o.more_users = {{"peer", "pw2"}};
    o.acl = fmt::format(
        "user node\ntopic readwrite SVC/T/RPC/#\n{}user peer\ntopic write SVC/T/RPC/#\n",
        r.test_rule);
    auto broker = Mosquitto::start(o);
    ASSERT_TRUE(broker) << broker.error().display();
    LogCapture logs;
    auto server = std::make_shared<NotingServer>();
    auto trigger = std::make_shared<FailureTrigger>();
    orn::rt::Runtime rt(2);
    rt.block_on([&]() -> asio::awaitable<void> {
      MqttConnectOptions node;
      node.username = "node";
      node.password = "pw";
      MqttConnectOptions peer_options;
      peer_options.username = "peer";
      peer_options.password = "pw2";
      const std::string at = host((*broker)->auth_port());
      auto c = co_await connect_ok(at, node);
      auto peer = co_await connect_ok(at, peer_options);
      CO_ASSERT_TRUE(c && peer);
      PubSubRpcConfig cfg;
      cfg.prefix = "SVC/T/RPC/";
      cfg.name = "node";
      cfg.timeout = 500ms;
      cfg.test_interval = 200ms;
      auto rpc = co_await PubSubRpc::create(c, cfg, server, trigger);
      CO_ASSERT_TRUE(rpc);
      // Traffic the node receives all along: the link moves.
      for (int i = 0; i < 100 && trigger->count() == 0; ++i) {
        CO_ASSERT_TRUE(co_await ok(peer->publish("SVC/T/RPC/node", bytes("not a frame"), 0)));
        co_await orn::rt::sleep(30ms);
      }
      EXPECT_GT(trigger->count(), 0u) << r.name;
      EXPECT_TRUE(c->is_connected() || trigger->count() > 0);
    }());
    const auto failed = logs.with("PubSub server test failed: ");
    ASSERT_FALSE(failed.empty()) << r.name;
    EXPECT_NE(failed.front().find(r.cause), std::string::npos) << r.name << ": " << failed.front();
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("Disconnected"), std::string::npos) << l;
  }
}

// A broker of a few lines on loopback, for what mosquitto does not do on demand. It answers the
// client's packets in order, each as `answer` says (nothing, or the bytes to send back), `delay`
// after the packet arrived, as a broker at the end of a slow link would; CONNECT is always
// accepted. `send` writes bytes of its own to the client; with `reads` false it reads nothing
// after the client's first SUBSCRIBE (answered with SUBACK first).
class ScriptedBroker {
 public:
  // The first byte of a packet and its body; the answer's bytes.
  using Answer = std::function<std::vector<uint8_t>(uint8_t first, std::span<const uint8_t> body)>;

  explicit ScriptedBroker(Answer answer, orn::rt::Duration delay = {}, bool reads = true)
      : answer_(std::move(answer)), delay_(delay), reads_(reads) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedBroker() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string address() const { return host(port_); }
  // Writes `b` to the client (blocking); false once the client has gone.
  bool send(std::span<const uint8_t> b) {
    const int c = client_.load();
    std::lock_guard g(write_mu_);
    for (std::size_t done = 0; c >= 0 && done < b.size();) {
      const ssize_t n = ::send(c, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return c >= 0;
  }
  bool connected() const { return client_.load() >= 0; }
  int subscribed() const { return subscribed_.load(); }

 private:
  void run() {
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    client_ = c;
    std::vector<uint8_t> in;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<uint8_t>>> due;
    uint8_t buf[65536];
    bool reading = true;
    while (!stop_) {
      int wait = 50;
      if (!due.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            due.front().first - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 50));
      }
      pollfd p{c, static_cast<short>(reading ? POLLIN : 0), 0};
      (void)::poll(&p, 1, wait);
      while (!due.empty() && due.front().first <= std::chrono::steady_clock::now()) {
        if (!send(due.front().second)) break;
        due.pop_front();
      }
      if (!reading || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
      for (;;) {
        auto h = mqtt::parse_fixed_header(in, SIZE_MAX);
        if (!h || !*h || (*h)->total() > in.size()) break;
        const std::span<const uint8_t> body(in.data() + (*h)->header_size, (*h)->remaining);
        std::vector<uint8_t> out;
        if ((*h)->type == 1) {
          out = {0x20, 2, 0, 0};
        } else if ((*h)->type == 8 && subscribed_++ == 0 && !reads_) {
          out = {0x90, 3, body[0], body[1], 1};
          reading = false;
        } else {
          out = answer_(in[0], body);
        }
        if (!out.empty()) due.emplace_back(std::chrono::steady_clock::now() + delay_, out);
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>((*h)->total()));
        if (!reading) break;
      }
    }
    client_ = -1;
    std::lock_guard g(write_mu_);
    ::close(c);
  }

  Answer answer_;
  orn::rt::Duration delay_;
  bool reads_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<int> subscribed_{0};
  std::atomic<bool> stop_{false};
  std::mutex write_mu_;
  std::thread thread_;
};

// Answers as mosquitto does: SUBACK granting the qos asked, UNSUBACK, PINGRESP, PUBACK or PUBREC
// for a publication, PUBCOMP for PUBREL; `pings` counts the pings, `publish` (when given) decides
// whether a publication is acknowledged at all.
ScriptedBroker::Answer like_a_broker(std::atomic<int>* pings = nullptr,
                                     std::function<bool()> publish = {}) {
  return [pings, publish](uint8_t first, std::span<const uint8_t> body) -> std::vector<uint8_t> {
    const uint8_t type = first >> 4;
    if (type == 8) return {0x90, 3, body[0], body[1], body.back()};
    if (type == 10) return {0xb0, 2, body[0], body[1]};
    if (type == 12) {
      if (pings) ++*pings;
      return {0xd0, 0};
    }
    if (type == 6) return {0x70, 2, body[0], body[1]};
    if (type == 3) {
      const int qos = (first >> 1) & 3;
      if (qos == 0 || (publish && !publish())) return {};
      const std::size_t at = 2 + (static_cast<std::size_t>(body[0]) << 8 | body[1]);
      return {static_cast<uint8_t>(qos == 1 ? 0x40 : 0x50), 2, body[at], body[at + 1]};
    }
    return {};
  };
}

// A broker that answers pings but has dropped what it queued for this client: an acknowledgement
// that never comes. The broker answers a client's packets in order, so once a ping written after
// the publication is answered (and the timeout has passed) the acknowledgement is lost for good:
// the publication fails, naming the wedged session, and the connection ends, so that nothing
// waits on a session in which no acknowledgement can come again.
TEST(MqttWedge, AnAcknowledgementLostBehindAnsweredPingsEndsTheSession) {
  std::atomic<int> pings{0};
  ScriptedBroker broker(like_a_broker(&pings, [] { return false; }));
  orn::rt::Runtime rt(2);
  LogCapture logs;
  rt.block_on([&]() -> asio::awaitable<void> {
    MqttConnectOptions o;
    o.keep_alive_interval = 2;
    o.timeout = 1s;
    auto c = co_await connect_ok(broker.address(), o);
    CO_ASSERT_TRUE(c);
    auto sent = co_await orn::rt::with_timeout(kWait, c->publish("t/w", bytes("abc"), 1));
    EXPECT_NE(outcome(sent).find("never acknowledged our publication of 3 bytes to t/w"),
              std::string::npos)
        << outcome(sent);
    EXPECT_NE(outcome(sent).find("this session is wedged"), std::string::npos);
    EXPECT_FALSE(c->is_connected());
    EXPECT_GE(pings.load(), 1);
  }());
}

// The answers of a broker at the end of a slow link come late but in order: a ping written while
// a QoS 2 publication waits for its PUBREC is answered after it, and before the PUBCOMP that
// answers our PUBREL. That is no lost acknowledgement: the publication completes, the connection
// stays.
TEST(MqttWedge, AQos2PublicationAnsweredLateButInOrderCompletes) {
  ScriptedBroker broker(like_a_broker(), 900ms);
  orn::rt::Runtime rt(2);
  LogCapture logs;
  rt.block_on([&]() -> asio::awaitable<void> {
    MqttConnectOptions o;
    o.keep_alive_interval = 30;
    o.timeout = 1s;
    auto c = co_await connect_ok(broker.address(), o);
    CO_ASSERT_TRUE(c);
    for (int i = 0; i < 2; ++i) {
      auto sent = co_await orn::rt::with_timeout(kWait, c->publish("t/q2", bytes("abc"), 2));
      EXPECT_EQ(outcome(sent), "ok");
    }
    EXPECT_TRUE(c->is_connected());
    EXPECT_TRUE(logs.with("wedged").empty());
  }());
}

// MQTT numbers the packets awaiting an acknowledgement with 16 bits. A broker that takes our
// publications and acknowledges none (stalled, or dropping them) while the node keeps publishing
// uses up every packet id: the next operation fails at once, saying so, and nothing waits for a
// number that cannot come.
TEST(MqttPacketIds, AllInFlightTheNextOperationFailsAtOnce) {
  std::atomic<int> taken{0};
  ScriptedBroker broker(like_a_broker(nullptr, [&] {
    ++taken;
    return false;
  }));
  orn::rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    MqttConnectOptions o;
    o.timeout = 600s;  // the wedged-session rule stays out of it
    auto c = co_await connect_ok(broker.address(), o);
    CO_ASSERT_TRUE(c);
    auto ex = co_await asio::this_coro::executor;
    std::vector<orn::rt::TaskHandle<orn::Result<void>>> waiting;
    for (int i = 0; i < 65535; ++i) waiting.push_back(orn::rt::spawn(ex, c->publish("t/i", {}, 1)));
    CO_ASSERT_TRUE(co_await eventually([&] { return taken.load() == 65535; }, 6 * kWait));
    auto next = co_await orn::rt::with_timeout(kWait, c->publish("t/i", bytes("x"), 1));
    EXPECT_NE(outcome(next).find("no packet id is free"), std::string::npos) << outcome(next);
    auto sub = co_await orn::rt::with_timeout(kWait, c->subscribe("t/j", 1));
    EXPECT_NE(outcome(sub).find("no packet id is free"), std::string::npos) << outcome(sub);
    EXPECT_TRUE(c->is_connected());
    c.reset();
    for (auto& w : waiting) (void)co_await w.join();
  }());
}

// A broker that keeps sending QoS 1 messages and reads nothing of ours: the acknowledgements we
// owe it cannot leave, and would pile up in memory for as long as it sends. Once they pass a
// bound and the broker has taken none of our bytes for the timeout, the connection ends, saying
// why.
TEST(MqttMemory, ABrokerThatSendsButNeverReadsEndsTheConnection) {
  ScriptedBroker broker(like_a_broker(), {}, false);
  orn::rt::Runtime rt(2);
  LogCapture logs;
  rt.block_on([&]() -> asio::awaitable<void> {
    MqttConnectOptions o;
    o.timeout = 1s;
    auto c = co_await connect_ok(broker.address(), o);
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(1);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/n", 1)));
    // QoS 1 messages of a few bytes, each owed a PUBACK, until the client ends the connection.
    std::thread flood([&] {
      std::vector<uint8_t> batch;
      for (uint32_t id = 1; batch.size() < (64 << 10); ++id) {
        const uint16_t pid = static_cast<uint16_t>(id % 65535 + 1);
        batch.insert(batch.end(), {0x32, 7, 0, 3, 't', '/', 'n', static_cast<uint8_t>(pid >> 8),
                                   static_cast<uint8_t>(pid & 0xff)});
      }
      const auto until = std::chrono::steady_clock::now() + 4 * kWait;
      while (std::chrono::steady_clock::now() < until && broker.send(batch)) {
      }
    });
    const bool ended = co_await eventually([&] { return !c->is_connected(); }, 4 * kWait);
    EXPECT_TRUE(ended);
    auto after = co_await c->subscribe("t/x", 1);
    EXPECT_NE(outcome(after).find("the broker read none of our bytes"), std::string::npos)
        << outcome(after);
    c.reset();
    flood.join();
  }());
}

// A large publication whose caller gave up while it waited in line is never written: the caller
// let go of its cost, so the bytes must not go out after all.
TEST_F(MqttTest, ALargePublicationGivenUpInLineIsNeverWritten) {
  auto uplink = orn::testing::ThrottleProxy::start(broker_->port(), 2'000'000);
  ASSERT_TRUE(uplink) << uplink.error().display();
  const std::vector<uint8_t> a(3 << 20, 'a'), b(64 << 10, 'b'), d(64 << 10, 'd');
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto tap = co_await connect_ok(plain());
    auto c = co_await connect_ok((*uplink)->address());
    CO_ASSERT_TRUE(c && tap);
    auto rx = *tap->take_data_channel(8);
    CO_ASSERT_TRUE(co_await ok(tap->subscribe("t/given-up", 1)));
    (*uplink)->hold(true);
    auto ex = co_await asio::this_coro::executor;
    auto first = orn::rt::spawn(ex, c->publish("t/given-up", a, 1));
    // The second waits in line behind the first, held on the link; its caller gives up.
    auto gave_up = co_await orn::rt::with_timeout(300ms, c->publish("t/given-up", b, 1));
    EXPECT_FALSE(gave_up);
    (*uplink)->hold(false);
    auto last = co_await orn::rt::with_timeout(60s, c->publish("t/given-up", d, 1));
    EXPECT_EQ(outcome(last), "ok");
    auto done = co_await orn::rt::with_timeout(kWait, first.join());
    CO_ASSERT_TRUE(done);
    EXPECT_EQ(outcome(*done), "ok");
    std::string arrived;
    for (int i = 0; i < 2; ++i) {
      auto m = co_await orn::rt::with_timeout(kWait, rx.recv());
      if (m && *m) arrived += static_cast<char>((**m)->data()[0]);
    }
    EXPECT_EQ(arrived, "ad");
  }());
}

TEST(MqttBrokerLoss, TheLossIsReportedAndNothingHangs) {
  auto broker = Mosquitto::start();
  ASSERT_TRUE(broker) << broker.error().display();
  auto& m = **broker;
  orn::rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(host(m.port()));
    CO_ASSERT_TRUE(c);
    auto rx = *c->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(c->subscribe("t/loss", 1)));

    const uint64_t received_before = c->bytes_received().value_or(UINT64_MAX);
    CO_ASSERT_TRUE(co_await eventually([&] { return c->bytes_sent().value_or(0) > 0; }));
    const uint64_t sent_before = c->bytes_sent().value_or(UINT64_MAX);
    // A publication in flight when the broker dies fails instead of waiting for ever.
    m.signal(SIGSTOP);
    std::atomic<bool> started{false};
    auto publish = [&]() -> PubSub::Op<void> {
      started = true;  // the request is issued before the publication first waits
      co_return co_await c->publish("t/loss", bytes("lost"), 1);
    };
    auto in_flight = orn::rt::spawn(co_await asio::this_coro::executor, publish());
    CO_ASSERT_TRUE(co_await eventually([&] { return started.load(); }));
    co_await orn::rt::sleep(50ms);
    m.kill();
    auto failed = co_await orn::rt::with_timeout(kWait, in_flight.join());
    CO_ASSERT_TRUE(failed);
    CO_ASSERT_TRUE(!*failed);
    EXPECT_EQ(failed->error().kind, ErrorKind::IOError) << failed->error().display();

    CO_ASSERT_TRUE(co_await eventually([&] { return !c->is_connected(); }));
    // The connection's counts stand once it has gone: they only grow.
    EXPECT_GE(c->bytes_received().value_or(0), received_before);
    EXPECT_GE(c->bytes_sent().value_or(0), sent_before);
    EXPECT_EQ(co_await next(rx, 300ms), "(none)");  // no item for the loss; the channel is open
    auto refused = co_await c->subscribe("t/loss", 1);
    EXPECT_TRUE(
        outcome(refused).starts_with("IO error: not connected to tcp://" + host(m.port()) + ": "))
        << outcome(refused);

    // The broker comes back on the same port: the old client stays disconnected (no automatic
    // reconnection), a new client works.
    auto back = m.restart();
    CO_ASSERT_TRUE(back);
    EXPECT_FALSE(c->is_connected());
    auto fresh = co_await connect_ok(host(m.port()));
    CO_ASSERT_TRUE(fresh);
    auto fresh_rx = *fresh->take_data_channel(4);
    CO_ASSERT_TRUE(co_await ok(fresh->subscribe("t/loss", 1)));
    CO_ASSERT_TRUE(co_await ok(fresh->publish("t/loss", bytes("again"), 1)));
    EXPECT_EQ(co_await next(fresh_rx), "t/loss=again");

    // Nobody is reachable on a dead port: the connect fails within its time-out.
    m.kill();
    MqttConnectOptions quick;
    quick.connect_timeout = 1;
    auto none = co_await orn::rt::with_timeout(kWait, MqttPubSub::connect(host(m.port()), quick));
    CO_ASSERT_TRUE(!none);
    EXPECT_EQ(none.error().kind, ErrorKind::IOError) << none.error().display();
  }());
}

}  // namespace
}  // namespace wendle
