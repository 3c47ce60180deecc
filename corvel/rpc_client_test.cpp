/*
 * Runs the RPC layer against a broker started for each fixture test, so that calls, answers and
 * errors cross a socket as they would in a service. A call is framed as a header and params,
 * routed by the broker to the other client's processor and served by handler doubles; the answer
 * is matched to its call on the way back. Raw peers play one side by hand where a test needs
 * control over bytes and timing, and a recording bus client shows what was sent. Handlers run
 * while the test body waits, so the state they share sits behind a mutex or in atomics and is
 * polled. Order matters throughout: tests subscribe before they publish, and wait for an ack, a
 * ping or a counter before the step that relies on it.
 */
#include "corvel/rpc_client.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace corvel {
namespace {

using namespace corvel::test;
using orn::rt::Runtime;

// ---- doubles ----------------------------------------------------------------------------------

// Collects the warnings and errors of the log with their target.
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };
  // Returns a copy made under the sink's own mutex, so that a test can walk the lines while other
  // threads go on logging.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The whole text must match, not a part of it. "orphaned RPC response: 1" is therefore not found
  // in a line for call 10, nor in one that goes on with "(from c, ...".
  bool has(std::string_view target, spdlog::level::level_enum level, std::string_view text) {
    for (const auto& l : lines()) {
      if (l.target == target && l.level == level && l.text == text) return true;
    }
    return false;
  }
  // Counts by target and level whatever the text is, which lets a test notice an extra line that
  // has() would not reveal.
  size_t count(std::string_view target, spdlog::level::level_enum level) {
    size_t n = 0;
    for (const auto& l : lines()) n += l.target == target && l.level == level;
    return n;
  }

 protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::warn) return;
    // The message only views the logger's buffers, which may be reused after this call, so the
    // name and the payload are copied into strings.
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Serves a few methods and records what reaches it.
//   echo   the params as the result     fail  InvalidData "bad value" as an RPC error
//   bare   NotReady without data        hang  never answers
//   relay  calls "nobody" (through `self`) and answers with that call's error, as a service does
//   other  an absent result
class TestHandlers : public RpcHandlers {
 public:
  asio::awaitable<RpcReply> handle_call(RpcEvent request) override {
    // Counted before the method is looked at, so a request that fails or hangs counts too. Tests
    // read it to tell whether a request has started, not whether it has finished.
    ++calls;
    const std::string method = text(request.method());
    if (method == "echo") {
      // The payload is a view into the request, which lives in this coroutine's frame; the reply
      // gets bytes of its own because it outlives that frame.
      const auto p = request.payload();
      co_return std::vector<uint8_t>(p.begin(), p.end());
    }
    if (method == "fail") {
      co_return tl::unexpected(orn::Error::invalid_data("bad value").into_rpc_error());
    }
    if (method == "bare") co_return tl::unexpected(RpcError{-32005, std::nullopt});
    if (method == "relay") {
      auto relayed = co_await self.lock()->call("nobody", "m", "", QoS::Processed);
      if (relayed) co_return std::nullopt;
      // The error goes through orn::Error and back, so the test also sees whether the code and the
      // data survive both conversions.
      co_return tl::unexpected(orn::Error::from_rpc_error(relayed.error()).into_rpc_error());
    }
    // An hour stands for never. The coroutine ends only by being aborted or torn down with its
    // client or runtime.
    if (method == "hang") co_await orn::rt::sleep(std::chrono::hours(1));
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(FramePtr frame) override {
    // The lock covers no suspension point. A coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it, so keep any co_await out of such a
    // scope.
    std::lock_guard g(mu);
    frames.push_back(frame);
    co_return;
  }

  std::vector<FramePtr> frames_seen() {
    std::lock_guard g(mu);
    return frames;
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<FramePtr> frames;
  // Weak because the client is created with a shared pointer to these handlers, and a shared
  // pointer back could keep both alive for good. It must be set before "relay" is called, since
  // lock() on an unset pointer gives null.
  std::weak_ptr<RpcClient> self;
};

// Keeps the notifications instead of dropping them.
class NotedHandlers : public TestHandlers {
 public:
  // Runs for frames that carry a notification, which has no call id and gets no answer; the
  // payload's text is all that the tests compare.
  asio::awaitable<void> handle_notification(RpcEvent n) override {
    std::lock_guard g(mu);
    notes.push_back(text(n.payload()));
    co_return;
  }
  std::vector<std::string> notes_seen() {
    std::lock_guard g(mu);
    return notes;
  }
  std::vector<std::string> notes;
};

// A bus client that passes everything to a real one, records the RPC layer's sends and can be
// told to let pings hang.
class Recording : public BusClient {
 public:
  // One send as the broker would get it, with header and payload joined, so that a test can
  // compare the exact bytes with a header built by hand.
  struct Sent {
    std::string target;
    std::vector<uint8_t> bytes;  // header and payload
    QoS qos;
  };

  explicit Recording(std::unique_ptr<BusClient> inner) : inner_(std::move(inner)) {}

  std::vector<Sent> sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  // Atomic because the test sets it while the client's pinger is already calling ping() on this
  // object.
  std::atomic<bool> hang_pings{false};

  std::optional<FrameReceiver> take_event_channel() override {
    return inner_->take_event_channel();
  }
  // Passed on without being recorded. Tests compare the size of sent() with the number of requests
  // or answers they expect, which works because those go out through send_zero_copy.
  Op<DeliveryConfirm> send(std::string_view t, BusPayload p, QoS q) override {
    return inner_->send(t, std::move(p), q);
  }
  Op<DeliveryConfirm> send_zero_copy(std::string_view t, BusPayload h, BusPayload p,
                                     QoS q) override {
    {
      // Copied before h and p are moved into the inner call below, after which their bytes can no
      // longer be read here. The entry is made whatever the inner send returns, so a message the
      // broker refuses is recorded as well.
      Sent s{std::string(t), concat({h.bytes(), p.bytes()}), q};
      std::lock_guard g(mu_);
      sent_.push_back(std::move(s));
    }
    return inner_->send_zero_copy(t, std::move(h), std::move(p), q);
  }
  Op<DeliveryConfirm> send_broadcast(std::string_view t, BusPayload p, QoS q) override {
    return inner_->send_broadcast(t, std::move(p), q);
  }
  Op<DeliveryConfirm> publish(std::string_view t, BusPayload p, QoS q) override {
    return inner_->publish(t, std::move(p), q);
  }
  Op<DeliveryConfirm> publish_for(std::string_view t, std::string_view r, BusPayload p,
                                  QoS q) override {
    return inner_->publish_for(t, r, std::move(p), q);
  }
  Op<DeliveryConfirm> subscribe(std::string_view t, QoS q) override {
    return inner_->subscribe(t, q);
  }
  Op<DeliveryConfirm> unsubscribe(std::string_view t, QoS q) override {
    return inner_->unsubscribe(t, q);
  }
  Op<DeliveryConfirm> subscribe_bulk(std::span<const std::string> t, QoS q) override {
    return inner_->subscribe_bulk(t, q);
  }
  Op<DeliveryConfirm> unsubscribe_bulk(std::span<const std::string> t, QoS q) override {
    return inner_->unsubscribe_bulk(t, q);
  }
  Op<DeliveryConfirm> exclude(std::string_view t, QoS q) override { return inner_->exclude(t, q); }
  Op<DeliveryConfirm> unexclude(std::string_view t, QoS q) override {
    return inner_->unexclude(t, q);
  }
  Op<DeliveryConfirm> exclude_bulk(std::span<const std::string> t, QoS q) override {
    return inner_->exclude_bulk(t, q);
  }
  Op<DeliveryConfirm> unexclude_bulk(std::span<const std::string> t, QoS q) override {
    return inner_->unexclude_bulk(t, q);
  }
  // The flag is read when a ping starts: one already under way ends normally, and the next one
  // hangs.
  Op<void> ping() override { return hang_pings ? hung_ping() : inner_->ping(); }
  bool is_connected() const override { return inner_->is_connected(); }
  ConnectedFlag connected_beacon() const override { return inner_->connected_beacon(); }
  std::optional<Duration> timeout() const override { return inner_->timeout(); }
  std::string_view name() const override { return inner_->name(); }

 private:
  // Static, so the sleeping coroutine refers to no Recording and does not depend on one staying
  // alive for the hour.
  static Op<void> hung_ping() {
    co_await orn::rt::sleep(std::chrono::hours(1));
    co_return BusResult<void>();
  }

  std::unique_ptr<BusClient> inner_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// ---- helpers ----------------------------------------------------------------------------------

std::vector<uint8_t> request_bytes(uint32_t id, std::string_view method, std::string_view params) {
  // The params follow the header directly, with nothing in between and no length of their own.
  // Method "test" with no params gives 10 bytes in all.
  std::vector<uint8_t> out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function returns
  // a value.
  EXPECT_TRUE(encode_request_header(out, id, method));
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

// Gives nullopt for a call that succeeded, so comparing with an expected RpcError fails as a
// normal check instead of reading an error that is not there.
std::optional<RpcError> rpc_error_of(const RpcCallResult& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Turns both outcomes into one string, so a table of cases can hold results and errors alike: a
// call that ended with code -32119 and no matter what data reads "<error -32119>".
std::string result_text(const RpcCallResult& r) {
  if (!r) return "<error " + std::to_string(r.error().code) + ">";
  return text(r->payload());
}

// Bounds a call, so that a broken layer fails the test instead of hanging it.
asio::awaitable<RpcCallResult> bounded(asio::awaitable<RpcCallResult> call) {
  // Two layers come back: the outer one is empty when kWait ran out, the inner one is the call's
  // own result or error.
  auto r = co_await orn::rt::with_timeout(kWait, std::move(call));
  if (!r) {
    ADD_FAILURE() << "the call did not end in time";
    // The failure is recorded by now; this error only gives the test something to go on with, so
    // that it reaches its end and its cleanup.
    co_return tl::unexpected(RpcError{0, std::nullopt});
  }
  co_return std::move(*r);
}

// gtest builds a new fixture for each test, so every test has its own broker and log capture:
// names such as "a" and "b" can be used again, and the log counts start from zero.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrokerConfig config;
    config.unix_path = dir_.file("bus.sock");
    auto b = Broker::start(rt_.executor(), config);
    ASSERT_TRUE(b) << b.error().display();
    broker_ = *b;
    // The root sink outlives the fixture, so TearDown has to take the capture off again, or the
    // lines of later tests would go on landing in it.
    orn::log::root_sink()->add_sink(logs_);
  }
  void TearDown() override {
    orn::log::root_sink()->remove_sink(logs_);
    // One test stops the broker itself, so stop() has to bear a second call.
    broker_->stop();
  }

  // The timeout does more than bound the connecting: it is the default limit of an RPC call, and
  // tests that wait for the pinger to notice a dead connection shorten it to keep that wait brief.
  IpcConfig config(std::string name, Duration timeout = std::chrono::seconds(5)) const {
    IpcConfig c = config_for(broker_->unix_path(), std::move(name));
    c.timeout = timeout;
    return c;
  }

  // An RpcClient registered as `name`; null (and a failed test) when it cannot connect.
  asio::awaitable<std::shared_ptr<RpcClient>> rpc(std::string name,
                                                  std::shared_ptr<RpcHandlers> handlers,
                                                  Duration timeout = std::chrono::seconds(5)) {
    auto c = co_await connect_ok(config(std::move(name), timeout));
    if (!c) co_return nullptr;
    const auto ex = co_await asio::this_coro::executor;
    co_return RpcClient::create(ex, std::move(c), std::move(handlers));
  }

  // A plain client that plays a peer by hand.
  struct Peer {
    // There is no RPC layer on this connection, so nothing is answered unless the test does it,
    // and requests stay in rx until next_frame takes them.
    std::unique_ptr<IpcClient> client;
    FrameReceiver rx;
  };
  asio::awaitable<std::optional<Peer>> peer(std::string name) {
    auto c = co_await connect_ok(config(std::move(name)));
    if (!c) co_return std::nullopt;
    auto rx = c->take_event_channel();
    // The receiver was taken while c still owned the client; once c is moved from here it is null
    // and must not be used.
    Peer p{std::move(c), std::move(*rx)};
    co_return std::move(p);
  }

  // Subscribes the RPC client's connection to `topic` and waits until the broker has taken it.
  static asio::awaitable<bool> subscribed(RpcClient& rpc, std::string_view topic) {
    auto bus = rpc.client();
    // The guard is held until the ack has come, so calls on the same client wait for the bus that
    // long.
    auto guard = co_await bus->lock();
    auto sub = co_await guard->subscribe(topic, QoS::Processed);
    if (!sub) co_return false;
    auto ack = co_await ack_of(*sub);
    // Both layers must be good: that an ack was obtained at all, and that what it carries is a
    // success.
    co_return ack&&* ack;
  }

  // Sends a Message to `target` with QoS Processed and waits until the broker has routed it.
  static asio::awaitable<bool> send_routed(IpcClient& c, std::string_view target,
                                           std::vector<uint8_t> payload) {
    // The ack fixes an order between connections. When one peer's send has been acked before
    // another peer starts its own, the broker has routed the first one already; tests with two
    // senders rely on that.
    auto sent = co_await c.send(target, BusPayload(std::move(payload)), QoS::Processed);
    if (!sent) co_return false;
    auto ack = co_await ack_of(*sent);
    co_return ack&&* ack;
  }

  // Members are destroyed in reverse order, so the runtime, being first, outlives the broker that
  // was started on its executor.
  Runtime rt_{4};
  TempDir dir_;
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
};

// ---- calls and answers ------------------------------------------------------------------------

TEST_F(RpcTest, CallsAreServedAndAnsweredWhileASlowHandlerRuns) {
  // The lambda is a coroutine, and its captures live in the closure object rather than in the
  // coroutine frame. That temporary lasts until block_on returns, which keeps `this` and the
  // references valid; spawning such a lambda without waiting for it would leave them dangling.
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<TestHandlers>();
    auto server = co_await rpc("b", handlers);
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    // gtest's own ASSERT macros use a plain return, which a coroutine may not contain, hence the
    // CO_ variant before anything is dereferenced.
    CO_ASSERT_TRUE(server && caller);

    // A handler that never finishes holds up neither other requests nor replies.
    auto slow = orn::rt::spawn(co_await asio::this_coro::executor,
                               caller->call("b", "hang", "", QoS::Processed));
    // The length is given because of the NUL inside: 6 + 1 + 8 = 15 bytes. Without it the view
    // would end after "params", and the test would not show that params may hold any byte.
    const std::string_view params("params\0with nul", 15);
    auto r = co_await bounded(caller->call("b", "echo", params, QoS::Processed));
    EXPECT_EQ(result_text(r), params);
    if (r) {
      EXPECT_EQ(r->kind(), RpcEventKind::Reply);
      EXPECT_EQ(r->sender(), "b");
    }
    const std::string big(100000, 'x');
    r = co_await bounded(caller->call("b", "echo", big, QoS::No));
    EXPECT_EQ(result_text(r), big);
    // TestHandlers does not know "nothing", so it answers with an absent result, which the caller
    // sees as a success with an empty payload.
    r = co_await bounded(caller->call("b", "nothing", "", QoS::Processed));
    EXPECT_EQ(result_text(r), "");
    // Still running at this point, so all the calls above were served beside it and not after it.
    EXPECT_FALSE(slow.is_finished());
    slow.abort();
  }());
}

TEST_F(RpcTest, ConcurrentCallsEachGetTheirOwnReply) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto server = co_await rpc("b", std::make_shared<TestHandlers>());
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    CO_ASSERT_TRUE(server && caller);
    const auto ex = co_await asio::this_coro::executor;
    // Filled completely before the first call is made. Growing it while calls are running could
    // move the strings that the calls were given.
    std::vector<std::string> params;
    for (int i = 0; i < 64; ++i) params.push_back("p" + std::to_string(i));
    std::vector<orn::rt::TaskHandle<RpcCallResult>> calls;
    for (const auto& p : params)
      calls.push_back(orn::rt::spawn(ex, caller->call("b", "echo", p, QoS::Processed)));
    for (size_t i = 0; i < calls.size(); ++i) {
      // Joined in the order of spawning, whatever order the replies come in. Each call has its own
      // params, so an answer given to the wrong call shows up as, say, "p7" where "p3" is
      // expected.
      auto r = co_await orn::rt::with_timeout(kWait, calls[i].join());
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(result_text(*r), params[i]);
    }
  }());
}

TEST_F(RpcTest, ErrorRepliesCarryTheHandlersCodeAndData) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<TestHandlers>();
    auto server = co_await rpc("b", handlers);
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    CO_ASSERT_TRUE(server && caller);
    // Set only now because the client is created from the handlers and so cannot exist before
    // them.
    handlers->self = server;

    auto r = co_await bounded(caller->call("b", "fail", "", QoS::Processed));
    const auto sent = orn::Error::invalid_data("bad value");
    EXPECT_EQ(
        rpc_error_of(r),
        (RpcError{-32009, std::vector<uint8_t>{'b', 'a', 'd', ' ', 'v', 'a', 'l', 'u', 'e'}}));
    if (!r) {
      // Read back as orn::Error, the reply equals the error that the handler made, so kind and
      // text both survive the wire.
      EXPECT_EQ(orn::Error::from_rpc_error(r.error()), sent);
    }

    // An error without data travels as the 7-byte header alone and arrives as present, empty
    // data.
    r = co_await bounded(caller->call("b", "bare", "", QoS::Processed));
    EXPECT_EQ(rpc_error_of(r), (RpcError{-32005, std::vector<uint8_t>{}}));

    // A call of the handler's own that was not delivered: the error goes back as the handler
    // returned it, naming the call.
    r = co_await bounded(caller->call("b", "relay", "", QoS::Processed));
    const std::string_view named = "call to nobody, method m";
    EXPECT_EQ(rpc_error_of(r),
              (RpcError{-32119, std::vector<uint8_t>(named.begin(), named.end())}));
  }());
}

TEST_F(RpcTest, AnswersTakeTheRequestsRealtimeFlagAndAreExactlyHeaderAndResult) {
  // Only the realtime half of the request's QoS carries over, and the answer is acknowledged in
  // either case: No and Processed are both answered with Processed, the two realtime kinds with
  // RealtimeProcessed.
  struct Case {
    QoS request;
    QoS answer;
  } cases[] = {
      {QoS::No, QoS::Processed},
      {QoS::Processed, QoS::Processed},
      {QoS::Realtime, QoS::RealtimeProcessed},
      {QoS::RealtimeProcessed, QoS::RealtimeProcessed},
  };
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto raw = co_await connect_ok(config("b"));
    CO_ASSERT_TRUE(raw);
    auto recording = std::make_unique<Recording>(std::move(raw));
    // Taken before the pointer is moved into the client. The reference is good only as long as the
    // client keeps the object alive, so server has to stay in scope while record is read.
    Recording& record = *recording;
    auto server = RpcClient::create(co_await asio::this_coro::executor, std::move(recording),
                                    std::make_shared<TestHandlers>());
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    CO_ASSERT_TRUE(caller);
    for (const auto& c : cases) {
      auto r = co_await bounded(caller->call("b", "nothing", "", c.request));
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->frame()->realtime(), is_realtime(c.request)) << qos_name(c.request);
    }
    co_await bounded(caller->call("b", "bare", "", QoS::Processed));
    const auto sent = record.sent();
    // One answer for each case and one for "bare". The loop indexes into sent, so a wrong size has
    // to end the test here.
    CO_ASSERT_TRUE(sent.size() == std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(sent[i].target, "a");
      EXPECT_EQ(sent[i].qos, cases[i].answer) << qos_name(cases[i].request);
      const uint32_t id = static_cast<uint32_t>(i + 1);  // the caller's ids count from 1
      const auto header = reply_header(id);
      // An absent result adds nothing to the header, so the bytes must match it to the last one.
      EXPECT_EQ(sent[i].bytes, std::vector<uint8_t>(header.begin(), header.end()));
    }
    // The cases used call ids 1 to 4, which makes "bare" the fifth call.
    const auto header = error_reply_header(5, -32005);
    EXPECT_EQ(sent.back().bytes, std::vector<uint8_t>(header.begin(), header.end()));
  }());
}

TEST_F(RpcTest, RequestWithCallIdZeroRunsTheHandlerAndGetsNoAnswer) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<TestHandlers>();
    auto server = co_await rpc("b", handlers);
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(server && c);
    // One method ends with a result and one with an error, because neither outcome may produce an
    // answer when the call id is 0.
    for (const char* method : {"nothing", "fail"}) {
      EXPECT_TRUE(co_await send_routed(*c->client, "b", request_bytes(0, method, "")));
    }
    auto both_ran = [&] { return handlers->calls == 2; };
    EXPECT_TRUE(co_await eventually(both_ran));
    // A request that asks for an answer comes back first: nothing went out for the two before.
    EXPECT_TRUE(co_await send_routed(*c->client, "b", request_bytes(9, "nothing", "")));
    auto f = co_await next_frame(c->rx);
    CO_ASSERT_TRUE(f && *f);
    const auto header = reply_header(9);
    EXPECT_EQ(text((*f)->payload()), text(header));
    // Nothing may trail behind the answer to request 9 either.
    EXPECT_EQ(c->rx.size(), 0u);
  }());
}

// Makes a successful reply that owns its bytes. The same type holds std::nullopt for an absent
// result and tl::unexpected for an error, and the tests use all three forms.
RpcReply result_of(std::string_view s) {
  const auto b = bytes(s);
  return std::vector<uint8_t>(b.begin(), b.end());
}

// Takes every "later" request's answer over, to be sent by the test; serves the others as
// TestHandlers does.
class LaterHandlers : public TestHandlers {
 public:
  asio::awaitable<std::optional<RpcReply>> handle_request(RpcEvent request,
                                                          LaterAnswer& later) override {
    // Everything else goes to handle_call, whose reply is returned as an immediate answer; `later`
    // is then left untouched.
    if (text(request.method()) != "later") co_return co_await handle_call(std::move(request));
    std::lock_guard g(mu);
    // The answer object is the caller's and comes in by reference, so it is moved out before this
    // handler returns.
    taken.push_back({text(request.payload()), std::move(later)});
    // This nullopt belongs to the outer optional and means that there is no answer yet. An absent
    // result, by contrast, is an answer: an RpcReply that holds nullopt.
    co_return std::nullopt;
  }
  size_t taken_count() {
    std::lock_guard g(mu);
    return taken.size();
  }
  // The answer taken with params `params`.
  LaterAnswer& answer_of(std::string_view params) {
    std::lock_guard g(mu);
    for (auto& [p, a] : taken) {
      if (p == params) return a;
    }
    throw std::logic_error("no such request");
  }
  std::vector<std::pair<std::string, LaterAnswer>> taken;
};

// A handler that returned without an answer answers later, each request in whatever order, with
// a result or an error; the caller sees it as any other answer. An answer goes out once, and not
// at all for a request with call id 0.
TEST_F(RpcTest, AHandlerAnswersAfterItReturnedThroughTheAnswerItTookOver) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto handlers = std::make_shared<LaterHandlers>();
    auto server = co_await rpc("b", handlers);
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    CO_ASSERT_TRUE(server && caller);
    std::vector<orn::rt::TaskHandle<RpcCallResult>> calls;
    for (const char* params : {"1", "2", "3"}) {
      calls.push_back(
          orn::rt::spawn(ex, caller->call("b", "later", params, QoS::Processed, kWait)));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return handlers->taken_count() == 3; }));
    // Answered in the reverse of the order in which the calls were spawned, once with a result,
    // once with an error and once with an absent result, so a mix-up between the calls cannot go
    // unnoticed.
    co_await handlers->answer_of("3").send(result_of("three"));
    RpcReply refused = tl::unexpected(RpcError{-32005, std::nullopt});
    co_await handlers->answer_of("2").send(std::move(refused));
    co_await handlers->answer_of("1").send(std::nullopt);
    auto third = co_await orn::rt::with_timeout(kWait, calls[2].join());
    auto second = co_await orn::rt::with_timeout(kWait, calls[1].join());
    auto first = co_await orn::rt::with_timeout(kWait, calls[0].join());
    CO_ASSERT_TRUE(first && second && third);
    EXPECT_EQ(result_text(*third), "three");
    EXPECT_EQ(rpc_error_of(*second), (RpcError{-32005, std::vector<uint8_t>{}}));
    CO_ASSERT_TRUE(*first);
    EXPECT_TRUE((*first)->payload().empty());

    // By hand: call id 0 gets nothing, call id 7 one answer however often it is sent.
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(c);
    EXPECT_TRUE(co_await send_routed(*c->client, "b", request_bytes(0, "later", "zero")));
    EXPECT_TRUE(co_await send_routed(*c->client, "b", request_bytes(7, "later", "seven")));
    // Answers that were sent stay in `taken`, so the count goes on from the three calls above: 3 +
    // 2 = 5.
    CO_ASSERT_TRUE(co_await eventually([&] { return handlers->taken_count() == 5; }));
    co_await handlers->answer_of("zero").send(std::nullopt);
    co_await handlers->answer_of("seven").send(std::nullopt);
    co_await handlers->answer_of("seven").send(std::nullopt);
    // Serves as a marker. It is sent after the answers above, so an answer for call id 0 or a
    // second one for 7 would reach the peer before the reply to 9 and break the sequence checked
    // below.
    EXPECT_TRUE(co_await send_routed(*c->client, "b", request_bytes(9, "nothing", "")));
    for (uint32_t id : {7u, 9u}) {
      auto f = co_await next_frame(c->rx);
      CO_ASSERT_TRUE(f && *f);
      EXPECT_EQ(text((*f)->payload()), text(reply_header(id)));
    }
    EXPECT_EQ(c->rx.size(), 0u);
  }());
}

// Called directly, the handlers' answer is taken where they were called: at once, or once it is
// sent later; one dropped unsent ends the wait as the closed processor's error.
TEST(AnswerHere, TakesTheAnswerWhenItComesAndADroppedOneAsClosed) {
  // No broker and no client take part: the request frames are built by hand, and answer_here calls
  // the handlers directly. Each task spawned below refers to `handlers` and is joined before the
  // test ends.
  Runtime rt{1};
  LaterHandlers handlers;
  const auto request = [](std::string_view method, std::string_view params) {
    const auto body = request_bytes(1, method, params);
    // A block is the sender's name, a NUL and then the RPC payload. The 7 counts six letters and
    // the NUL, which the string would lose if it had to find its own end.
    std::string block("caller\0", 7);
    block += std::string(body.begin(), body.end());
    auto frame = Frame::from_block(FrameKind::Message, {block.begin(), block.end()}, false);
    return std::move(*RpcEvent::parse(std::move(*frame)));
  };
  auto now = rt.block_on(answer_here(handlers, request("echo", "x")));
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(text(**now), "x");
  // Spawned rather than awaited, because answer_here does not end before the answer is sent, and
  // it is this test that sends it.
  auto later = rt.spawn(answer_here(handlers, request("later", "sent")));
  ASSERT_TRUE(rt.block_on(eventually([&] { return handlers.taken_count() == 1; })));
  rt.block_on(handlers.answer_of("sent").send(result_of("ok")));
  auto sent = rt.block_on(later.join());
  // One layer more than for `now`: first what join() gives, then the reply, then the result inside
  // the reply, which may be absent.
  ASSERT_TRUE(sent && *sent && **sent);
  EXPECT_EQ(text(***sent), "ok");
  auto dropped = rt.spawn(answer_here(handlers, request("later", "dropped")));
  ASSERT_TRUE(rt.block_on(eventually([&] { return handlers.taken_count() == 2; })));
  {
    std::lock_guard g(handlers.mu);
    // Destroying the answer unsent is the event under test. The entry for "sent" goes as well, but
    // that one has already been answered.
    handlers.taken.clear();
  }
  auto closed = rt.block_on(dropped.join());
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error(), (RpcError{RPC_CODE_CLOSED, std::nullopt}));
}

TEST_F(RpcTest, RequestGoesOutAsHeaderAndParams) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    auto b = co_await peer("b");
    CO_ASSERT_TRUE(caller && b);
    auto call = orn::rt::spawn(co_await asio::this_coro::executor,
                               caller->call("b", "test", "", QoS::Processed));
    auto f = co_await next_frame(b->rx);
    CO_ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->kind(), FrameKind::Message);
    EXPECT_EQ((*f)->sender(), "a");
    // The method has 4 letters and there are no params, so framing adds 6 bytes.
    EXPECT_EQ((*f)->payload().size(), 10u);
    EXPECT_EQ(text((*f)->payload()), text(request_bytes(1, "test", "")));
    // Nobody answers this call, so it is ended here instead of being left to run into its timeout.
    call.abort();
  }());
}

// ---- replies matched to calls -----------------------------------------------------------------

TEST_F(RpcTest, ReplyFromAnotherClientThanTheTargetIsIgnored) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    auto b = co_await peer("b");
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(caller && b && c);
    auto call = orn::rt::spawn(co_await asio::this_coro::executor,
                               caller->call("b", "m", "", QoS::Processed));
    auto request = co_await next_frame(b->rx);
    CO_ASSERT_TRUE(request && *request);
    // The id is read from the request itself, so that both replies below carry exactly the one the
    // caller is waiting for.
    auto parsed = RpcEvent::parse(*request);
    CO_ASSERT_TRUE(parsed);
    const uint32_t id = parsed->id();

    const auto header = reply_header(id);
    auto forged = concat({header, bytes("forged")});
    auto real = concat({header, bytes("real")});
    // The forged reply is acked before the real one is sent. A layer that matched by id alone
    // would therefore end the call with "forged".
    EXPECT_TRUE(co_await send_routed(*c->client, "a", std::move(forged)));
    EXPECT_TRUE(co_await send_routed(*b->client, "a", std::move(real)));
    auto r = co_await orn::rt::with_timeout(kWait, call.join());
    CO_ASSERT_TRUE(r && *r);
    EXPECT_EQ(result_text(*r), "real");
    EXPECT_TRUE(logs_->has(
        "corvel::rpc", spdlog::level::warn,
        fmt::format("orphaned RPC response: {} (from c, not the client the call went to)", id)));
  }());
}

TEST_F(RpcTest, CallThatTimesOutEndsWithBusTimeoutAndItsLateReplyIsAnOrphan) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    // The client's own timeout bounds a call by default; an explicit one replaces it.
    auto caller =
        co_await rpc("a", std::make_shared<TestHandlers>(), std::chrono::milliseconds(300));
    auto b = co_await peer("b");
    CO_ASSERT_TRUE(caller && b);
    // With nullopt the client's 300 ms apply, with the second case its own 50 ms; both must end
    // with the same error.
    struct Case {
      std::optional<Duration> timeout;
    } cases[] = {{std::nullopt}, {std::chrono::milliseconds(50)}};
    for (const auto& c : cases) {
      auto r = co_await bounded(caller->call("b", "m", "", QoS::Processed, c.timeout));
      CO_ASSERT_TRUE(rpc_error_of(r));
      EXPECT_EQ(*rpc_error_of(r), (RpcError{RPC_CODE_TIMEOUT, std::nullopt}));
      EXPECT_EQ(orn::Error::from_rpc_error(*rpc_error_of(r)).kind, orn::ErrorKind::BusTimeout);
    }
    // A caller that gives up on its own removes its entry as well.
    auto gave_up = co_await orn::rt::with_timeout(std::chrono::milliseconds(50),
                                                  caller->call("b", "m", "", QoS::Processed));
    // Empty because the outer 50 ms ran out before the client's 300 ms: the call was dropped from
    // outside and did not end with an error of its own.
    EXPECT_FALSE(gave_up);

    // The late replies find no call; the next call is not disturbed by them.
    for (uint32_t id = 1; id <= 3; ++id) {
      // The three requests have been waiting in b's channel since their calls ended. They are
      // taken out one by one so that the next frame read after the loop is the fourth call's
      // request.
      auto request = co_await next_frame(b->rx);
      CO_ASSERT_TRUE(request);
      const auto header = reply_header(id);
      auto late = concat({header, bytes("late")});
      EXPECT_TRUE(co_await send_routed(*b->client, "a", std::move(late)));
    }
    auto call = orn::rt::spawn(co_await asio::this_coro::executor,
                               caller->call("b", "m", "", QoS::Processed));
    auto request = co_await next_frame(b->rx);
    CO_ASSERT_TRUE(request);
    // Ids go on counting over calls that have ended, so this one is 4 and none of the late replies
    // can be taken for its answer.
    auto fresh = concat({reply_header(4), bytes("fresh")});
    EXPECT_TRUE(co_await send_routed(*b->client, "a", std::move(fresh)));
    auto r = co_await orn::rt::with_timeout(kWait, call.join());
    CO_ASSERT_TRUE(r && *r);
    EXPECT_EQ(result_text(*r), "fresh");
    // These lines name no sender, unlike the one for a reply from the wrong client, because no
    // call with that id is left to compare with. The fresh reply came after the late ones on the
    // same connection, so they have been dealt with by now.
    for (int id = 1; id <= 3; ++id) {
      EXPECT_TRUE(logs_->has("corvel::rpc", spdlog::level::warn,
                             "orphaned RPC response: " + std::to_string(id)))
          << id;
    }
  }());
}

TEST_F(RpcTest, CallToAnUnknownClientFailsWithTheBrokersAnswer) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    CO_ASSERT_TRUE(caller);
    auto r = co_await bounded(caller->call("nobody", "m", "", QoS::Processed));
    // Named, so that every error and log line made of it says which call was not delivered.
    const std::string_view named = "call to nobody, method m";
    EXPECT_EQ(rpc_error_of(r),
              (RpcError{-32119, std::vector<uint8_t>(named.begin(), named.end())}));
    // A method that cannot be framed is refused before anything is sent.
    r = co_await bounded(caller->call("nobody", std::string_view("a\0b", 3), "", QoS::Processed));
    EXPECT_EQ(rpc_error_of(r), (RpcError{-32114, std::nullopt}));
  }());
}

TEST_F(RpcTest, CallsThatFindTheBusLockTakenGoOutOnceItIsFreeAndAGivenUpOneNever) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto server = co_await rpc("b", std::make_shared<TestHandlers>());
    auto raw = co_await connect_ok(config("a"));
    CO_ASSERT_TRUE(server && raw);
    auto recording = std::make_unique<Recording>(std::move(raw));
    Recording& record = *recording;
    auto caller = RpcClient::create(ex, std::move(recording), std::make_shared<TestHandlers>());
    // `result` is in the form that result_text gives, so the refused call and the one that times
    // out fit into the same table.
    struct Case {
      std::string target;
      std::string params;
      QoS qos;
      std::optional<Duration> timeout;
      std::string result;
    };
    const std::vector<Case> cases = {
        {"b", "processed", QoS::Processed, std::nullopt, "processed"},
        {"nobody", "refused", QoS::Processed, std::nullopt, "<error -32119>"},
        {"b", "given up", QoS::Processed, std::chrono::milliseconds(50), "<error -32120>"},
        {"b", "unacknowledged", QoS::No, std::nullopt, "unacknowledged"},
        {"b", "realtime", QoS::RealtimeProcessed, std::nullopt, "realtime"},
    };
    std::vector<orn::rt::TaskHandle<RpcCallResult>> calls;
    {
      // Taken before any call is spawned, so none of them can send yet. The end of this block
      // releases the lock and lets the remaining calls go out.
      auto held = co_await caller->client()->lock();
      for (const auto& c : cases) {
        calls.push_back(
            orn::rt::spawn(ex, caller->call(c.target, "echo", c.params, c.qos, c.timeout)));
      }
      // The call with a short limit gives up while the lock is still taken.
      auto given_up = co_await orn::rt::with_timeout(kWait, calls[2].join());
      CO_ASSERT_TRUE(given_up);
      EXPECT_EQ(result_text(*given_up), cases[2].result);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      // Joined above already, while the lock was still held.
      if (i == 2) continue;
      auto r = co_await orn::rt::with_timeout(kWait, calls[i].join());
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(result_text(*r), cases[i].result) << cases[i].params;
    }
    std::vector<std::string> sent;
    for (const auto& s : record.sent()) sent.push_back(text(s.bytes));
    // Four of the five: the refused call counts because it did reach the bus, and only the one
    // given up is missing.
    EXPECT_EQ(sent.size(), cases.size() - 1);
    // Params travel unchanged behind the header, so the text would be found in the bytes if that
    // call had gone out late.
    for (const auto& s : sent) EXPECT_EQ(s.find("given up"), std::string::npos);
  }());
}

TEST_F(RpcTest, TheBusLockGoesToEveryWaiterInTurnAndAWaitGivesUpAtItsDeadline) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto raw = co_await connect_ok(config("a"));
    CO_ASSERT_TRUE(raw);
    auto bus = std::make_shared<LockedBusClient>(std::move(raw));
    auto held = bus->try_lock();
    CO_ASSERT_TRUE(held.has_value());
    // A second try from the same coroutine fails as well: the lock does not care who holds it.
    EXPECT_FALSE(bus->try_lock().has_value());
    auto late = co_await bus->lock_until(orn::rt::Clock::now() + std::chrono::milliseconds(20));
    EXPECT_FALSE(late.has_value());

    // Waiters and newcomers that find the lock free each hold it alone, and none is left behind.
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlaps = std::make_shared<std::atomic<int>>(0);
    // Captures nothing and takes shared pointers by value, so a user that is still running when
    // the test returns early touches nothing on this coroutine's frame.
    auto user = [](std::shared_ptr<LockedBusClient> b, std::shared_ptr<std::atomic<int>> in,
                   std::shared_ptr<std::atomic<int>> bad) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await b->lock();
        // fetch_add gives the value from before, so anything but 0 means that another user is
        // inside at the same time.
        if (in->fetch_add(1) != 0) ++*bad;
        // Suspends while the lock is held and gives the other users a chance to run. Without it
        // the section would be so short that a broken lock might never show an overlap.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        in->fetch_sub(1);
      }
    };
    std::vector<orn::rt::TaskHandle<void>> users;
    // Spawned while `held` still has the lock, so users that get to run queue up behind it.
    // Together they take it 8 * 50 = 400 times.
    for (int i = 0; i < 8; ++i) users.push_back(orn::rt::spawn(ex, user(bus, inside, overlaps)));
    held.reset();
    for (auto& u : users) {
      auto r = co_await orn::rt::with_timeout(kWait, u.join());
      CO_ASSERT_TRUE(r);
    }
    EXPECT_EQ(overlaps->load(), 0);
    // Free again after the last user, so no guard and no hand-over to a waiter was lost.
    EXPECT_TRUE(bus->try_lock().has_value());
  }());
}

// ---- the processor ----------------------------------------------------------------------------

TEST_F(RpcTest, ProcessorHandsEveryOtherFrameToItsHandlerAndSurvivesBadPayloads) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<NotedHandlers>();
    auto server = co_await rpc("b", handlers);
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(server && c);
    CO_ASSERT_TRUE(co_await subscribed(*server, "t/#"));

    // An empty payload, a frame with code 2, which the layer does not support, and a notification
    // (code 0) with payload "n". Only the last one may reach a handler.
    const std::vector<std::vector<uint8_t>> payloads = {{}, {0x02}, {0x00, 'n'}};
    for (const auto& payload : payloads) {
      EXPECT_TRUE(co_await send_routed(*c->client, "b", payload));
    }
    // A well-formed request, sent below as a broadcast: the kind of the bus frame decides first,
    // so it goes to handle_frame and is never parsed as a call.
    const auto request = request_bytes(3, "echo", "x");
    auto sent = co_await c->client->send_broadcast("b", request, QoS::Processed);
    CO_ASSERT_TRUE(sent);
    co_await ack_of(*sent);
    sent = co_await c->client->publish("t/x", "pub", QoS::Processed);
    CO_ASSERT_TRUE(sent);
    co_await ack_of(*sent);

    auto all_handled = [&] {
      return handlers->notes_seen().size() == 1 && handlers->frames_seen().size() == 2;
    };
    EXPECT_TRUE(co_await eventually(all_handled));
    EXPECT_EQ(handlers->notes_seen(), std::vector<std::string>{"n"});
    std::vector<FrameKind> kinds;
    for (const auto& f : handlers->frames_seen()) kinds.push_back(f->kind());
    // Sorted by enum value, in which Publish comes before Broadcast, so the check does not depend
    // on which frame was handled first.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::Publish, FrameKind::Broadcast}));
    EXPECT_EQ(handlers->calls, 0);  // the broadcast request was not served
    EXPECT_TRUE(logs_->has("corvel::rpc", spdlog::level::err, "Data Error: Empty RPC frame"));
    EXPECT_TRUE(
        logs_->has("corvel::rpc", spdlog::level::err, "Data Error: Unsupported RPC frame code 2"));
    // Still serving, and nothing was answered before.
    EXPECT_TRUE(co_await send_routed(*c->client, "b", request_bytes(4, "echo", "y")));
    auto f = co_await next_frame(c->rx);
    CO_ASSERT_TRUE(f && *f);
    EXPECT_EQ(text((*f)->payload()), text(concat({reply_header(4), bytes("y")})));
  }());
}

// Keeps the topics of the frames in the order they are handled; the first one waits until it is
// let go.
class GatedHandlers : public TestHandlers {
 public:
  asio::awaitable<void> handle_frame(FramePtr frame) override {
    // The count goes up on entry, so it stays at 1 while the first frame waits here. The wait
    // comes before the lock, which must not be held while suspended; otherwise topics_seen() would
    // block.
    if (handled++ == 0) co_await gate_rx.recv();
    std::lock_guard g(mu);
    // Dereferenced without a check, so these handlers may be given only frames that have a topic,
    // as published ones do.
    topics.emplace_back(*frame->topic());
  }
  std::vector<std::string> topics_seen() {
    std::lock_guard g(mu);
    return topics;
  }
  std::atomic<size_t> handled{0};
  orn::rt::Channel<int>::Sender gate_tx;
  orn::rt::Channel<int>::Receiver gate_rx;
  std::vector<std::string> topics;
};

TEST_F(RpcTest, FramesAreHandledInArrivalOrderAndASlowHandlerHoldsTheConnectionBack) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<GatedHandlers>();
    // Room for one value is enough: only the first frame waits at the gate, and a single send
    // opens it.
    auto [tx, rx] = orn::rt::Channel<int>::open(1);
    handlers->gate_tx = std::move(tx);
    handlers->gate_rx = std::move(rx);
    IpcConfig small = config("b");
    // A small queue fills after a few frames, so the later flood really pushes back on the
    // connection.
    small.queue_size = 4;
    auto b = co_await connect_ok(small);
    CO_ASSERT_TRUE(b);
    auto server = RpcClient::create(co_await asio::this_coro::executor, std::move(b), handlers);
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(caller && c);
    CO_ASSERT_TRUE(co_await subscribed(*server, "t/#"));
    // A frame handler that takes long holds up neither requests nor replies while its queue has
    // room.
    CO_ASSERT_TRUE(co_await c->client->publish("t/0", "x", QoS::No));
    // A publish with QoS::No brings no ack to wait for; the ping behind it on the same connection
    // needs the broker's answer and so takes that place.
    CO_ASSERT_TRUE(co_await c->client->ping());
    EXPECT_TRUE(co_await eventually([&] { return handlers->handled == 1; }));
    auto r = co_await bounded(caller->call("b", "echo", "e", QoS::Processed));
    EXPECT_EQ(result_text(r), "e");
    // Far more frames than the frame queue and the connection's channel hold: nothing is
    // dropped, the rest wait in the broker until the handler catches up.
    constexpr size_t kFrames = 3000;
    // Starts at 1 because "t/0" is already in the handler's hands; it counts towards the 3000
    // topics expected at the end.
    for (size_t i = 1; i < kFrames; ++i) {
      auto sent = co_await c->client->publish("t/" + std::to_string(i), "x", QoS::No);
      CO_ASSERT_TRUE(sent);
    }
    CO_ASSERT_TRUE(co_await c->client->ping());
    // After all those frames only the first has entered the handler, so frames are handled one at
    // a time and the second is not started early.
    EXPECT_EQ(handlers->handled, 1u);
    co_await handlers->gate_tx.send(1);
    EXPECT_TRUE(co_await eventually([&] { return handlers->topics_seen().size() == kFrames; }));
    const auto topics = handlers->topics_seen();
    for (size_t i = 0; i < topics.size(); ++i) EXPECT_EQ(topics[i], "t/" + std::to_string(i));
  }());
}

// Takes frames in batches on the processor's task, noting their topics in order and how many had
// been taken when each request was served.
class BatchedHandlers : public TestHandlers {
 public:
  // This choice makes the client call take_frames and not handle_frame; the test checks that
  // `frames` stays empty.
  FrameIntake frame_intake() const override { return FrameIntake::Batched; }
  asio::awaitable<void> take_frames(std::span<const FramePtr> frames) override {
    std::lock_guard g(mu);
    for (const auto& f : frames) topics.emplace_back(*f->topic());
    co_return;
  }
  asio::awaitable<RpcReply> handle_call(RpcEvent request) override {
    {
      // The inner block ends the lock before the co_await below, because the base handler may
      // suspend.
      std::lock_guard g(mu);
      taken_at_call.push_back(topics.size());
    }
    co_return co_await TestHandlers::handle_call(std::move(request));
  }
  std::vector<std::string> topics;
  // The size of `topics` at the start of each request, which shows how many frames had been taken
  // by then.
  std::vector<size_t> taken_at_call;
};

TEST_F(RpcTest, BatchedHandlersTakeFramesInArrivalOrderBeforeTheRequestThatFollowsThem) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<BatchedHandlers>();
    auto server = co_await rpc("b", handlers);
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(server && c);
    CO_ASSERT_TRUE(co_await subscribed(*server, "t/#"));
    // More frames than the connection's channel holds, then a request on the same connection.
    constexpr size_t kFrames = 10000;
    for (size_t i = 0; i < kFrames; ++i) {
      CO_ASSERT_TRUE(co_await c->client->publish("t/" + std::to_string(i), "x", QoS::No));
    }
    // Sent on the connection that published the frames, so it is behind all of them when it
    // reaches b.
    CO_ASSERT_TRUE(co_await send_routed(*c->client, "b", request_bytes(9, "echo", "after")));
    auto f = co_await next_frame(c->rx);
    CO_ASSERT_TRUE(f && *f);
    EXPECT_EQ(text((*f)->payload()), text(concat({reply_header(9), bytes("after")})));
    std::lock_guard g(handlers->mu);
    // A single entry, for the single request, and it equals the number of frames: none was still
    // waiting when the request ran.
    EXPECT_EQ(handlers->taken_at_call, std::vector<size_t>{kFrames});
    CO_ASSERT_TRUE(handlers->topics.size() == kFrames);
    for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(handlers->topics[i], "t/" + std::to_string(i));
    EXPECT_TRUE(handlers->frames.empty());  // handle_frame is never called
  }());
}

// As BatchedHandlers, holding the first batch until the gate opens.
class GatedBatchedHandlers : public BatchedHandlers {
 public:
  asio::awaitable<void> take_frames(std::span<const FramePtr> frames) override {
    // Counted on entry and held before the topics are noted. Until the gate opens the batch counts
    // as begun, but taken_at_call would still see none of its frames.
    if (batches++ == 0) co_await gate_rx.recv();
    co_await BatchedHandlers::take_frames(frames);
  }
  std::atomic<size_t> batches{0};
  orn::rt::Channel<int>::Sender gate_tx;
  orn::rt::Channel<int>::Receiver gate_rx;
};

TEST_F(RpcTest, ReplyReachesItsCallerWhileFramesAreHeldAndARequestBehindThemWaitsItsTurn) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto handlers = std::make_shared<GatedBatchedHandlers>();
    auto [tx, rx] = orn::rt::Channel<int>::open(1);
    handlers->gate_tx = std::move(tx);
    handlers->gate_rx = std::move(rx);
    auto server = co_await rpc("b", handlers);
    auto echo = co_await rpc("a", std::make_shared<TestHandlers>());
    auto c = co_await peer("c");
    CO_ASSERT_TRUE(server && echo && c);
    CO_ASSERT_TRUE(co_await subscribed(*server, "t/#"));
    CO_ASSERT_TRUE(co_await c->client->publish("t/0", "x", QoS::No));
    CO_ASSERT_TRUE(co_await c->client->ping());
    // The first batch must be held before anything else is sent. It then consists of "t/0" alone,
    // which the count of 1 at the end relies on.
    EXPECT_TRUE(co_await eventually([&] { return handlers->batches == 1; }));
    // Acked by the broker before the server makes its own call below, so the request is ahead of
    // that call's reply on b's connection.
    CO_ASSERT_TRUE(co_await send_routed(*c->client, "b", request_bytes(5, "echo", "later")));
    // The reply comes in behind the request: the service's own call ends while its handlers
    // still hold the frame, and the request has not run.
    auto r = co_await bounded(server->call("a", "echo", "r", QoS::Processed));
    EXPECT_EQ(result_text(r), "r");
    EXPECT_EQ(handlers->calls, 0);
    co_await handlers->gate_tx.send(1);
    auto f = co_await next_frame(c->rx);
    CO_ASSERT_TRUE(f && *f);
    EXPECT_EQ(text((*f)->payload()), text(concat({reply_header(5), bytes("later")})));
    std::lock_guard g(handlers->mu);
    // The held frame was finished before the request ran, although the reply had overtaken both.
    EXPECT_EQ(handlers->taken_at_call, std::vector<size_t>{1});
  }());
}

// ---- the end of the processor -----------------------------------------------------------------

TEST_F(RpcTest, PingerNoticesTheBrokerClosingAndPendingCallsFail) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto caller =
        co_await rpc("a", std::make_shared<TestHandlers>(), std::chrono::milliseconds(200));
    auto b = co_await peer("b");
    CO_ASSERT_TRUE(caller && b);
    EXPECT_TRUE(caller->is_connected());
    // kWait replaces the client's 200 ms as this call's limit. With the default the call could end
    // as a timeout before the closed connection ends it.
    auto pending = orn::rt::spawn(co_await asio::this_coro::executor,
                                  caller->call("b", "m", "", QoS::Processed, kWait));
    // Waits until the request has reached b, so the call is truly pending when the broker stops.
    CO_ASSERT_TRUE(co_await next_frame(b->rx));
    broker_->stop();

    auto r = co_await orn::rt::with_timeout(kWait, pending.join());
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(rpc_error_of(*r), (RpcError{RPC_CODE_CLOSED, std::nullopt}));
    auto gone = [&] { return !caller->is_connected(); };
    EXPECT_TRUE(co_await eventually(gone));
    auto logged = [&] { return logs_->count("corvel::rpc", spdlog::level::err) >= 1; };
    EXPECT_TRUE(co_await eventually(logged));
    // Logged once per client, whatever the client was doing.
    co_await orn::rt::sleep(std::chrono::milliseconds(500));
    EXPECT_EQ(logs_->count("corvel::rpc", spdlog::level::err), 1u);
    auto later = co_await bounded(caller->call("b", "m", "", QoS::Processed));
    EXPECT_EQ(rpc_error_of(later), (RpcError{RPC_CODE_CLOSED, std::nullopt}));
  }());
}

TEST_F(RpcTest, PingThatDoesNotFinishClearsTheFlagAndEndsTheProcessor) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto server = co_await rpc("b", std::make_shared<TestHandlers>());
    auto raw = co_await connect_ok(config("a", std::chrono::milliseconds(200)));
    CO_ASSERT_TRUE(server && raw);
    auto recording = std::make_unique<Recording>(std::move(raw));
    Recording& record = *recording;
    auto caller = RpcClient::create(co_await asio::this_coro::executor, std::move(recording),
                                    std::make_shared<TestHandlers>());
    // Shows that the connection works through the recording client, so what follows is down to the
    // pings alone.
    auto r = co_await bounded(caller->call("b", "echo", "up", QoS::Processed));
    EXPECT_EQ(result_text(r), "up");

    auto pending = orn::rt::spawn(co_await asio::this_coro::executor,
                                  caller->call("b", "hang", "", QoS::Processed, kWait));
    // The broker stays up and the socket open, so a ping that does not come back is the only sign
    // the client gets.
    record.hang_pings = true;
    auto gone = [&] { return !caller->is_connected(); };
    EXPECT_TRUE(co_await eventually(gone));
    EXPECT_TRUE(logs_->has("corvel::rpc", spdlog::level::err, "Timeout"));
    auto ended = co_await orn::rt::with_timeout(kWait, pending.join());
    CO_ASSERT_TRUE(ended);
    EXPECT_EQ(rpc_error_of(*ended), (RpcError{RPC_CODE_CLOSED, std::nullopt}));
  }());
}

TEST_F(RpcTest, ShutdownFailsCallsAndLeavesTheBusClientUsable) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto caller = co_await rpc("a", std::make_shared<TestHandlers>());
    auto b = co_await peer("b");
    CO_ASSERT_TRUE(caller && b);
    auto pending = orn::rt::spawn(co_await asio::this_coro::executor,
                                  caller->call("b", "m", "", QoS::Processed));
    // Taken off b's channel here, which also leaves "bye" as the next frame to be read below.
    CO_ASSERT_TRUE(co_await next_frame(b->rx));
    co_await caller->shutdown();
    auto r = co_await orn::rt::with_timeout(kWait, pending.join());
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(rpc_error_of(*r), (RpcError{RPC_CODE_CLOSED, std::nullopt}));
    auto later = co_await bounded(caller->call("b", "m", "", QoS::Processed));
    EXPECT_EQ(rpc_error_of(later), (RpcError{RPC_CODE_CLOSED, std::nullopt}));

    // Shutting down ends the RPC layer only; the flag tells about the connection, which belongs to
    // the bus client and stays up.
    EXPECT_TRUE(caller->is_connected());
    auto bus = caller->client();
    // Getting the lock shows that neither the ended processor nor a failed call has kept it.
    auto guard = co_await bus->lock();
    auto sent = co_await guard->send("b", "bye", QoS::Processed);
    CO_ASSERT_TRUE(sent);
    auto ack = co_await ack_of(*sent);
    EXPECT_TRUE(ack && *ack);
    auto f = co_await next_frame(b->rx);
    CO_ASSERT_TRUE(f && *f);
    // As the pending request was read earlier, this also shows that the call made after the
    // shutdown sent nothing.
    EXPECT_EQ(text((*f)->payload()), "bye");
  }());
}

}  // namespace
}  // namespace corvel
