/*
 * Checks how the service's Initial payload becomes a bus connection: first the derived settings
 * and timeout as values, then a real connection to a test broker, and last the errors when
 * connecting fails. The tests start from a payload holding an id and a socket path and change the
 * fields they are about. Failures are compared as whole Error values, which fixes both kind and
 * message.
 */
#include "orn-sdk/bus.h"

#include <gtest/gtest.h>

#include "testing/broker.h"
#include "testing/test_support.h"

namespace orn {
namespace {

using namespace std::chrono_literals;

Initial initial_for(std::string path) {
  Initial x;
  x.id = "orn.test.bus";
  x.bus.path = std::move(path);
  return x;
}

TEST(BusSetup, SettingsFromTheInitialPayload) {
  Initial x = initial_for("/run/orn/bus.ipc");
  x.bus.buf_size = 4096;
  x.bus.queue_size = 16;
  // The timeout is taken from the second argument, two seconds here, and not from the payload.
  auto config = bus_ipc_config(x, Duration{2, 0});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->path, "/run/orn/bus.ipc");
  EXPECT_EQ(config->name, "orn.test.bus");
  EXPECT_EQ(config->buf_size, 4096u);
  EXPECT_EQ(config->buf_ttl, 10us);
  EXPECT_EQ(config->queue_size, 16u);
  EXPECT_EQ(config->timeout, 2s);

  struct Row {
    std::optional<double> bus, deflt;
    rt::Duration want;
  };
  // The bus's own timeout wins, then the general default, then 5 s: 0.5 beside 10 gives 500 ms,
  // and 7 alone gives 7 s.
  const Row rows[] = {{std::nullopt, std::nullopt, 5s}, {0.5, 10, 500ms}, {std::nullopt, 7, 7s}};
  for (const auto& r : rows) {
    x.bus.timeout = r.bus;
    x.timeout.default_ = r.deflt;
    auto t = bus_timeout(x);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->to_chrono(), r.want);
  }
}

TEST(BusSetup, ConnectsAndRegistersUnderTheServiceId) {
  corvel::test::TempDir dir;
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    corvel::BrokerConfig config;
    config.unix_path = dir.file("bus.sock");
    auto broker = corvel::Broker::start(co_await asio::this_coro::executor, config);
    CO_ASSERT_TRUE(broker);
    Initial x = initial_for(config.unix_path);
    auto client = co_await init_bus_client(x);
    CO_ASSERT_TRUE(client);
    EXPECT_EQ((*broker)->clients(), std::vector<std::string>{"orn.test.bus"});
    client->reset();

    // Only the "native" type exists: any other fails before a connection is tried.
    for (const char* type : {"Native", "native ", "tcp"}) {
      // The comparison is exact: neither a capital letter nor a trailing space passes for
      // "native".
      x.bus.type = type;
      auto refused = co_await init_bus_client(x);
      CO_ASSERT_TRUE(!refused);
      EXPECT_EQ(refused.error(), Error(ErrorKind::MethodNotImplemented,
                                       std::string("bus type ") + type + " is not supported"));
    }
    (*broker)->stop();
  }());
}

TEST(BusSetup, ConnectFailuresAreIoErrorsWithTheBusErrorsText) {
  corvel::test::TempDir dir;
  corvel::test::ScriptedPeer silent(dir.file("silent.sock"));  // accepts and never greets
  // The peer stays silent for 400 ms, longer than the 0.2 s bus timeout set below, so the client's
  // own time-out comes first.
  silent.run([](int) { std::this_thread::sleep_for(400ms); });
  rt::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto nobody = co_await init_bus_client(initial_for(dir.file("none.sock")));
    CO_ASSERT_TRUE(!nobody);
    EXPECT_EQ(nobody.error(), Error(ErrorKind::IOError, "I/O Error: No such file or directory"));

    Initial x = initial_for(silent.path());
    x.bus.timeout = 0.2;
    x.timeout.default_ = 10;
    auto timed_out = co_await init_bus_client(x);
    CO_ASSERT_TRUE(!timed_out);
    EXPECT_EQ(timed_out.error(), Error(ErrorKind::IOError, "Timeout"));
  }());
}

}  // namespace
}  // namespace orn
