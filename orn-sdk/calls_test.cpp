/*
 * Runs the call helpers against a broker on a temporary Unix socket, with fake services that
 * answer, fail or stay silent depending on the method. Requests travel from a caller's client
 * through the broker to a handler object, whose recorded sizes, topics and call counts show what
 * really arrived. Which limit ends a call is steered by timeouts that are well apart or exactly
 * equal. The state topic view and the decoding of the core's reply are tested without a broker.
 */
#include "orn-sdk/calls.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orn-common/record_test_util.h"
#include "orn-sdk/core_reply.h"
#include "orn-sdk/lifecycle.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace orn {
namespace {

using namespace std::chrono_literals;
using corvel::QoS;
using corvel::RpcError;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The fake service: "ok" answers "result", "hang" never answers, any other method is an error
// reply whose code and data the table below gives.
class FakeService : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    const std::string method(corvel::test::text(request.method()));
    if (method == "ok") co_return bytes_of("result");
    // Notes the length of the parameters before answering, so a test can tell which requests
    // reached the service even when their caller has already given up. The inner block releases
    // the lock before the reply is made.
    if (method == "size") {
      const size_t n = request.payload().size();
      {
        std::lock_guard g(mu);
        sizes.push_back(n);
      }
      co_return bytes_of(std::to_string(n));
    }
    // An hour outlasts the limits used with this method (50 ms, 300 ms and 10 s), so it is the
    // caller's side that ends the call.
    if (method == "hang") co_await rt::sleep(std::chrono::hours(1));
    if (method == "not_found") co_return tl::unexpected(RpcError{-32001, bytes_of("no such item")});
    if (method == "odd_code") co_return tl::unexpected(RpcError{1234, bytes_of("odd")});
    if (method == "bad_text")
      co_return tl::unexpected(RpcError{-32009, std::vector<uint8_t>{0xff}});
    co_return tl::unexpected(RpcError{-32005, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr frame) override {
    std::lock_guard g(mu);
    topics.emplace_back(frame->topic().value_or(""));
    co_return;
  }
  std::vector<std::string> topics_seen() {
    std::lock_guard g(mu);
    return topics;
  }
  std::vector<size_t> sizes_seen() {
    std::lock_guard g(mu);
    return sizes;
  }

  // Guards both lists, which the handlers fill on the runtime's threads while a test reads them.
  std::mutex mu;
  std::vector<std::string> topics;
  std::vector<size_t> sizes;  // of the params of each "size" request
};

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    corvel::BrokerConfig config;
    config.unix_path = dir.file("bus.sock");
    auto b = corvel::Broker::start(rt.executor(), config);
    ASSERT_TRUE(b) << b.error().display();
    broker = *b;
  }
  void TearDown() override { broker->stop(); }

  // Connects a client under the given name and wraps it for RPC. `bus_timeout` becomes the
  // client's own limit, which rpc_call_with_timeout weighs against the caller's. A failed
  // connection gives nullptr, so the pointer has to be checked before use.
  asio::awaitable<std::shared_ptr<corvel::RpcClient>> rpc(std::string name,
                                                          std::shared_ptr<corvel::RpcHandlers> h,
                                                          rt::Duration bus_timeout = 5s) {
    auto config = corvel::test::config_for(broker->unix_path(), std::move(name));
    config.timeout = bus_timeout;
    auto c = co_await corvel::test::connect_ok(config);
    if (!c) co_return nullptr;
    co_return corvel::RpcClient::create(co_await asio::this_coro::executor, std::move(c),
                                        std::move(h));
  }

  // Members are destroyed in reverse order: the broker handle first, then the runtime, and the
  // directory with the socket last.
  corvel::test::TempDir dir;
  rt::Runtime rt{2};
  std::shared_ptr<corvel::Broker> broker;
};

TEST_F(Calls, RepliesAndErrorReplies) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto svc = co_await rpc("svc", std::make_shared<FakeService>());
    auto caller = co_await rpc("caller", std::make_shared<FakeService>());
    CO_ASSERT_TRUE(svc && caller);
    auto ok = co_await rpc_call_with_timeout(*caller, "svc", "ok", "", QoS::Processed, 5s);
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(corvel::test::text(ok->payload()), "result");
    struct Row {
      const char* method;
      Error error;
    };
    // The code chooses the kind and the data becomes the message: -32001 gives a not-found error
    // with "no such item", while 1234 falls to Other with its text kept. The lone byte 0xff is not
    // valid UTF-8 and leaves an empty message.
    const std::vector<Row> rows = {
        {"not_found", Error::not_found("no such item")},
        {"odd_code", Error(ErrorKind::Other, "odd")},
        {"bad_text", Error::invalid_data("")},
        // An error reply always carries its (here empty) data across the bus.
        {"no_data", Error(ErrorKind::NotReady, "")},
    };
    for (const auto& r : rows) {
      auto got = co_await rpc_call_with_timeout(*caller, "svc", r.method, "", QoS::Processed, 5s);
      CO_ASSERT_TRUE(!got);
      EXPECT_EQ(got.error(), r.error) << r.method;
    }
  }());
}

TEST_F(Calls, TheShorterOfTheCallersAndTheBusTimeoutEndsTheCall) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto svc = co_await rpc("svc", std::make_shared<FakeService>());
    // The calls below are set around this 300 ms. 50 ms is shorter, so the caller's limit applies;
    // 10 s is longer, so the call is held to 300 ms and reported as the bus's time-out; at exactly
    // 300 ms the `<=` in rpc_call_with_timeout gives the tie to the caller.
    auto caller = co_await rpc("caller", std::make_shared<FakeService>(), 300ms);
    CO_ASSERT_TRUE(svc && caller);
    // The caller's deadline first: Timeout without a message.
    auto early = co_await rpc_call_with_timeout(*caller, "svc", "hang", "", QoS::Processed, 50ms);
    CO_ASSERT_TRUE(!early);
    EXPECT_EQ(early.error(), Error(ErrorKind::Timeout));
    // The bus client's reply timeout first: BusTimeout.
    auto late = co_await rpc_call_with_timeout(*caller, "svc", "hang", "", QoS::Processed, 10s);
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error().kind, ErrorKind::BusTimeout);
    // Both at once (a service's default call timeout is its bus timeout): the caller's passed.
    auto same = co_await rpc_call_with_timeout(*caller, "svc", "hang", "", QoS::Processed, 300ms);
    CO_ASSERT_TRUE(!same);
    EXPECT_EQ(same.error(), Error(ErrorKind::Timeout));
    // The client stays usable.
    EXPECT_TRUE(co_await rpc_call_with_timeout(*caller, "svc", "ok", "", QoS::Processed, 5s));
  }());
}

// A request that takes longer to write than the caller's deadline (a broker reading slowly) is
// written whole: the deadline ends the wait for the reply, never the frame, and the connection
// stays up. Waiting for the bus lock, where nothing is written yet, ends at the deadline.
TEST_F(Calls, TheCallersDeadlineNeverCutsARequestOnItsWay) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<FakeService>();
    auto svc = co_await rpc("svc", handlers);
    // With 60 s here the caller's limit is the shorter one in the three calls below, so a time-out
    // reads as Timeout and not BusTimeout.
    auto caller = co_await rpc("caller", std::make_shared<FakeService>(), 60s);
    CO_ASSERT_TRUE(svc && caller);
    // 64 reads of 64 KiB, each followed by 20 ms: the write outlasts the deadline many times.
    const std::vector<uint8_t> params(4 << 20, 0x5A);
    // 64 pauses of 20 ms make about 1.28 s of reading against a deadline of 200 ms.
    CO_ASSERT_TRUE(broker->throttle("caller", 64 << 10, 20ms));
    auto late =
        co_await rpc_call_with_timeout(*caller, "svc", "size", params, QoS::Processed, 200ms);
    CO_ASSERT_TRUE(!late);
    EXPECT_EQ(late.error(), Error(ErrorKind::Timeout));
    EXPECT_TRUE(caller->is_connected());
    broker->throttle("caller", 0, {});
    // The caller already has its Timeout, yet the request still arrives: one entry of 4194304
    // bytes means that the parameters came complete.
    EXPECT_TRUE(co_await corvel::test::eventually([&] { return !handlers->sizes_seen().empty(); }));
    EXPECT_EQ(handlers->sizes_seen(), std::vector<size_t>{params.size()});

    {
      // While this guard is held the next call cannot start writing, so its deadline passes during
      // the wait for the lock. The guard must go at the end of the block, because the last call
      // needs the lock.
      auto held = co_await caller->client()->lock();
      // Bounded here only so that a call that waits on would fail the test, not hang it.
      auto [queued, stuck] = co_await rt::first_of(
          rpc_call_with_timeout(*caller, "svc", "size", "", QoS::Processed, 100ms),
          rt::sleep(corvel::test::kWait));
      CO_ASSERT_TRUE(queued && !stuck);
      CO_ASSERT_TRUE(!*queued);
      EXPECT_EQ(queued->error(), Error(ErrorKind::Timeout));
    }
    // The abandoned call had empty parameters and would have been noted as 0; the list ends as
    // 4194304 and 3.
    auto ok = co_await rpc_call_with_timeout(*caller, "svc", "size", "abc", QoS::Processed, 5s);
    CO_ASSERT_TRUE(ok);
    EXPECT_EQ(corvel::test::text(ok->payload()), "3");
    // The call given up while it waited for the lock never went out.
    EXPECT_EQ(handlers->sizes_seen(), (std::vector<size_t>{params.size(), 3}));
  }());
}

std::vector<std::string> sorted(auto&& range) {
  std::vector<std::string> out(range.begin(), range.end());
  std::sort(out.begin(), out.end());
  return out;
}

OIDMaskList::MaskSet masks(std::initializer_list<const char*> texts) {
  OIDMaskList::MaskSet out;
  // The parse result is dereferenced without a check, so the texts passed in must be valid masks.
  for (const char* t : texts) out.insert(*OIDMask::parse(t));
  return out;
}

TEST(StateTopics, PrefixOfTheKindAndPathOfEachMask) {
  const auto two = masks({"unit:a/#", "sensor:b/c"});
  EXPECT_EQ(sorted(state_topics(EventKind::Local, two)),
            (std::vector<std::string>{"ST/LOC/sensor/b/c", "ST/LOC/unit/a/#"}));
  EXPECT_EQ(sorted(state_topics(EventKind::Remote, two)),
            (std::vector<std::string>{"ST/REM/sensor/b/c", "ST/REM/unit/a/#"}));
  // The view refers to the set without copying it. The temporary set lives until the whole
  // expression ends, and sorted has copied the strings by then.
  EXPECT_EQ(sorted(state_topics(EventKind::Any, masks({"#"}))), std::vector<std::string>{"ST/+/#"});
  EXPECT_TRUE(sorted(state_topics(EventKind::Any, masks({}))).empty());
}

TEST_F(Calls, SubscribedStateTopicsBringTheirEvents) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<FakeService>();
    auto svc = co_await rpc("svc", handlers);
    auto pub =
        co_await corvel::test::connect_ok(corvel::test::config_for(broker->unix_path(), "pub"));
    CO_ASSERT_TRUE(svc && pub);
    const auto none = masks({});
    const auto two = masks({"unit:a/#", "sensor:b"});
    EXPECT_TRUE(co_await subscribe_state_topics(*svc, none, EventKind::Local));
    EXPECT_TRUE(co_await subscribe_state_topics(*svc, two, EventKind::Local));
    {
      // Acknowledged after the subscription on the same connection was handled.
      auto bus = svc->client();
      auto c = co_await bus->lock();
      auto confirm = co_await c->publish("NONE", "", QoS::Processed);
      CO_ASSERT_TRUE(confirm);
      auto ack = co_await corvel::test::ack_of(*confirm);
      CO_ASSERT_TRUE(ack && *ack);
    }
    // The first two must not arrive: one has the remote prefix, and unit/b lies outside unit/a/#.
    // They are published ahead of the wanted ones, each acknowledged in turn, which gives a wrong
    // match time to show up.
    const std::vector<std::string> published = {"ST/REM/unit/a/x", "ST/LOC/unit/b",
                                                "ST/LOC/unit/a/x", "ST/LOC/sensor/b"};
    for (const auto& topic : published) {
      auto confirm = co_await pub->publish(topic, "", QoS::Processed);
      CO_ASSERT_TRUE(confirm);
      auto ack = co_await corvel::test::ack_of(*confirm);
      CO_ASSERT_TRUE(ack && *ack);
    }
    // An acknowledged publish does not mean that the handler has run, so the count is polled.
    EXPECT_TRUE(
        co_await corvel::test::eventually([&] { return handlers->topics_seen().size() >= 2; }));
    EXPECT_EQ(sorted(handlers->topics_seen()),
              (std::vector<std::string>{"ST/LOC/sensor/b", "ST/LOC/unit/a/x"}));
  }());
}

TEST(CoreReply, TheTestReplyReadsAsTR) {
  using rectest::mp;
  struct Row {
    const char* what;
    msgpack::Buffer in;
    std::string out;  // "true"/"false" or the error's display
  };
  // A record may be a map or an array read by position. A key names `active` as text, as bytes or
  // as the index 0, and unknown keys are skipped with their values. The value must be a real
  // boolean, so the integer 1 is refused, as are a repeated field and arrays of 0 or 2 elements.
  const std::vector<Row> rows = {
      {"map", mp().map(1).s("active").t(true).b, "true"},
      {"map with more keys", mp().map(3).s("x").u(1).s("active").t(false).bin("y").nil().b,
       "false"},
      {"array", mp().arr(1).t(true).b, "true"},
      {"unsigned key 0", mp().map(1).u(0).t(true).b, "true"},
      {"bin key", mp().map(1).bin("active").t(true).b, "true"},
      {"integer", mp().map(1).s("active").u(1).b,
       "Invalid data: invalid type: integer `1`, expected a boolean"},
      {"nil", mp().map(1).s("active").nil().b,
       "Invalid data: invalid type: unit value, expected a boolean"},
      {"missing", mp().map(1).s("x").t(true).b, "Invalid data: missing field `active`"},
      {"twice", mp().map(2).s("active").t(true).s("active").t(true).b,
       "Invalid data: duplicate field `active`"},
      {"signed key", mp().map(1).i(-1).t(true).b,
       "Invalid data: invalid type: integer `-1`, expected field identifier"},
      {"empty array", mp().arr(0).b,
       "Invalid data: invalid length 0, expected struct TR with 1 element"},
      {"long array", mp().arr(2).t(true).u(1).b,
       "Invalid data: array had incorrect length, expected 1"},
      {"not a record", mp().s("active").b,
       "Invalid data: invalid type: string \"active\", expected struct TR"},
      {"empty payload",
       {},
       "Invalid data: IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& r : rows) {
    auto tr = unpack_tr(r.in);
    EXPECT_EQ(tr ? (tr->active ? "true" : "false") : tr.error().display(), r.out) << r.what;
  }
}

// A core whose "test" answers come from a list, one per call; the last one repeats.
class ScriptedCore : public corvel::RpcHandlers {
 public:
  // `answers` must not be empty: handle_call finds the last entry by size() - 1, which would wrap
  // round at zero.
  explicit ScriptedCore(std::vector<corvel::RpcReply> answers) : answers_(std::move(answers)) {}
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    // Other requests are refused before the counter moves, so they use up no answer.
    if (corvel::test::text(request.method()) != "test" || !request.payload().empty()) {
      co_return tl::unexpected(RpcError{-32602, std::nullopt});
    }
    // With five answers, a sixth call has n = 5 and gets index 4 again.
    const size_t n = calls++;
    co_return answers_[std::min(n, answers_.size() - 1)];
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }

  std::atomic<size_t> calls{0};

 private:
  std::vector<corvel::RpcReply> answers_;
};

TEST_F(Calls, WaitCoreReturnsOnceTheCoreIsActive) {
  using rectest::mp;
  rt.block_on([&]() -> asio::awaitable<void> {
    // In order: an error reply, an empty payload, `active` false, a text that is no record, and
    // `active` true. Each of the first four sends wait_core back to its next tick.
    auto core = std::make_shared<ScriptedCore>(std::vector<corvel::RpcReply>{
        tl::unexpected(RpcError{-32005, std::nullopt}), std::vector<uint8_t>{},
        mp().map(1).s("active").t(false).b, mp().s("junk").b, mp().map(1).s("active").t(true).b});
    auto caller = co_await rpc("caller", std::make_shared<FakeService>());
    CO_ASSERT_TRUE(caller);
    // Not registered yet: every call fails, and the limit ends the wait.
    auto absent = co_await wait_core(*caller, 300ms, false);
    CO_ASSERT_TRUE(!absent);
    EXPECT_EQ(absent.error(), Error(ErrorKind::Timeout));

    auto svc = co_await rpc(std::string(kCoreSvc), core);
    CO_ASSERT_TRUE(svc);
    // With wait_forever the 5 s bounds each call and not the whole wait. Five calls, one per 100
    // ms tick with the first at once, take some 400 ms.
    EXPECT_TRUE(co_await wait_core(*caller, 5s, true));
    // Exactly five: each bad answer led to one more call, and the good one ended the wait.
    EXPECT_EQ(core->calls.load(), 5u);
  }());
}

TEST_F(Calls, WaitCoreGivesUpWhenTheServiceStops) {
  rt.block_on([&]() -> asio::awaitable<void> {
    auto caller = co_await rpc("caller", std::make_shared<FakeService>());
    CO_ASSERT_TRUE(caller);
    // The flag is shared by the whole process, so it is cleared before the assertions; leaving the
    // test early with it set would abort later waits too.
    SERVICE_TERMINATING = true;
    // No core is registered and the wait has no limit, so the flag is what ends it. wait_core
    // reads it after the first tick, which comes at once, and before a call goes out.
    auto r = co_await wait_core(*caller, 1s, true);
    SERVICE_TERMINATING = false;
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().display(),
              "Function failed: core load wait aborted, the service is not active");
  }());
}

}  // namespace
}  // namespace orn
