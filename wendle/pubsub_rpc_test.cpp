// Two RPC endpoints (and a tap that watches the wire) over the in-memory pub/sub server.
#include "wendle/pubsub_rpc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <thread>

#include "orn-common/runtime/timer.h"
#include "skarn/client.h"
#include "testing/memory_pubsub.h"
#include "testing/skarn_server.h"
#include "testing/test_support.h"

// The allocations of the current thread while it counts (operator new of this test program).
namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace wendle {
namespace {

using namespace std::chrono_literals;
using corvel::test::eventually;
using corvel::test::kWait;
using corvel::test::LogCapture;
using orn::Error;
using orn::ErrorKind;
using orn::Value;
using orn::rt::Duration;
using Bytes = std::vector<uint8_t>;

const std::string PREFIX = "SVC/TEST/RPC/";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Server final : public RpcHandlers {
 public:
  asio::awaitable<void> handle_message(PubSubMessagePtr m) override {
    std::lock_guard g(mu_);
    messages_.push_back(std::string(m->topic()) + "|" +
                        std::string(m->data().begin(), m->data().end()));
    co_return;
  }

  asio::awaitable<orn::Result<std::string>> get_key(std::string key_id) override {
    if (key_id.starts_with("stranger")) ++strangers_;
    if (key_id == "k1") {
      // A fetch held up keeps the request's place meanwhile.
      if (hold_fetches) co_await fetch_gate_.wait(fetch_gate_.count());
      co_return std::string("secret");
    }
    // A key that must first be looked up, and is found.
    if (key_id == "k2") co_return std::string("secret2");
    // A key the key service knows, under a key id the server does not serve.
    if (key_id == "stranger-known") co_return std::string("secret3");
    // A key service that takes its time over a key it does not know.
    if (key_id.find("slow") != std::string::npos) {
      ++lookups_;
      co_await lookup_gate_.wait();
    }
    co_return orn::fail(ErrorKind::AccessDenied, "unknown key " + key_id);
  }
  // Key ids of strangers are none the server serves.
  bool serves_key(std::string_view key_id) override { return !key_id.starts_with("stranger"); }
  bool has_key(std::string_view key_id) override { return key_id == "k1"; }
  std::shared_ptr<const KeyOptions> held_key(std::string_view key_id) override {
    if (key_id == "k1" && open_in_loop) return std::make_shared<const KeyOptions>("k1", "secret");
    return nullptr;
  }

  asio::awaitable<orn::Result<Bytes>> handle_call(std::optional<std::string> key_id,
                                                  std::string method,
                                                  std::optional<Value> params) override {
    {
      std::lock_guard g(mu_);
      calls_.emplace_back(method, key_id);
    }
    if (method == "ping") co_return encode_result(Value::string("pong"));
    if (method == "now") co_return now(params);
    if (method == "echo" || method == "held") {
      co_return encode_result(params ? *params : Value::string("none"));
    }
    if (method == "nil") co_return Bytes{0xc0};
    if (method == "fail") co_return orn::fail(ErrorKind::AccessDenied, "denied");
    if (method == "fail_bare") co_return orn::fail(Error(ErrorKind::ResourceNotFound));
    if (method == "fail_counted") {
      co_return orn::fail(ErrorKind::AccessDenied, "denied " + std::to_string(++counted_));
    }
    // A call of this node's own that the bus did not deliver, named as its RPC layer names it.
    if (method == "undelivered") {
      co_return orn::fail(ErrorKind::BusNotDelivered, "call to orn.core, method item.list");
    }
    if (method == "block") {
      const int now = ++active_;
      int seen = max_active_.load();
      while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
      }
      co_await gate_.wait();
      --active_;
      co_return Bytes{0xc0};
    }
    co_return orn::fail(Error(ErrorKind::MethodNotFound));
  }

  // "now" and "refused_now" are answered at once, in the loop, where it can; how they were
  // answered is noted (the method and the key id each way).
  std::optional<orn::Result<Bytes>> answer_at_once(const std::optional<std::string>& key_id,
                                                   std::string_view method,
                                                   const std::optional<Value>& params) override {
    if (method != "now" && method != "refused_now") return std::nullopt;
    {
      std::lock_guard g(mu_);
      at_once_.emplace_back(std::string(method), key_id);
      at_once_threads_.insert(std::this_thread::get_id());
    }
    if (method == "refused_now")
      return orn::Result<Bytes>(orn::fail(ErrorKind::AccessDenied, "not now"));
    return now(params);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> at_once() {
    std::lock_guard g(mu_);
    return at_once_;
  }
  std::set<std::thread::id> at_once_threads() {
    std::lock_guard g(mu_);
    return at_once_threads_;
  }

  // Every reply's track is kept, in the order of the requests; "held" answers with a hold the
  // test watches.
  asio::awaitable<orn::Result<Answer>> answer_call(std::optional<std::string> key_id,
                                                   std::string method, std::optional<Value> params,
                                                   Caller caller) override {
    {
      std::lock_guard g(mu_);
      tracks_.push_back(caller.reply);
    }
    std::shared_ptr<void> hold;
    if (method == "held") {
      hold = std::make_shared<int>(0);
      std::lock_guard g(mu_);
      held_ = hold;
    }
    auto body = co_await handle_call(std::move(key_id), std::move(method), std::move(params));
    if (!body) co_return orn::fail(std::move(body.error()));
    co_return Answer{std::move(*body), std::move(hold)};
  }
  std::vector<std::shared_ptr<ReplyTrack>> tracks() {
    std::lock_guard g(mu_);
    return tracks_;
  }
  // Whether the hold of the last "held" answer is still held.
  bool holding() {
    std::lock_guard g(mu_);
    return !held_.expired();
  }

  std::vector<std::string> messages() {
    std::lock_guard g(mu_);
    return messages_;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  int active() const { return active_; }
  int max_active() const { return max_active_; }
  int lookups() const { return lookups_; }
  // Lookups of keys the server does not serve.
  int strangers() const { return strangers_; }
  void open_gate() { gate_.fire(); }
  void end_fetches() { fetch_gate_.fire(); }
  std::atomic<bool> hold_fetches{false};
  std::atomic<bool> open_in_loop{true};
  void end_lookups() { lookup_gate_.fire(); }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls_, at_once_;
  std::set<std::thread::id> at_once_threads_;
  std::vector<std::shared_ptr<ReplyTrack>> tracks_;
  std::weak_ptr<void> held_;
  static orn::Result<Bytes> now(const std::optional<Value>& params) {
    return encode_result(params ? *params : Value::string("now"));
  }
  std::atomic<int> active_{0};
  std::atomic<int> counted_{0};
  std::atomic<int> max_active_{0};
  std::atomic<int> lookups_{0};
  std::atomic<int> strangers_{0};
  FailureTrigger gate_;
  FailureTrigger lookup_gate_;
  FailureTrigger fetch_gate_;
};

PubSubRpcConfig config(std::string name) {
  PubSubRpcConfig c;
  c.prefix = PREFIX;
  c.name = std::move(name);
  c.timeout = 5s;
  c.test_interval = 1h;  // tests of the server test set their own
  return c;
}

Options encrypted(uint8_t compression, uint8_t encryption, std::string key = "secret",
                  std::string key_id = "k1") {
  Options o;
  o.compression = compression;
  return std::move(o).with_encryption(encryption, key_id, key);
}

// A server's bound that admits a thousand requests at once.
PubSubRpcConfig admitting_a_thousand(std::string name) {
  auto c = config(std::move(name));
  c.max_requests = 1000;
  return c;
}

// Node a sends node b (admitting them all) a thousand echo calls at once; each must come back
// with its own answer.
void expect_thousand_concurrent_calls(orn::rt::Runtime& rt, PubSubRpc& a) {
  constexpr int N = 1000;
  std::vector<orn::rt::TaskHandle<orn::Result<Value>>> tasks;
  for (int i = 0; i < N; ++i) {
    tasks.push_back(rt.spawn(orn::rt::with_timeout(
        kWait, a.call("b", "echo", Value::u64(static_cast<uint64_t>(i)), encrypted(0, 2)))));
  }
  for (int i = 0; i < N; ++i) {
    auto r = rt.block_on(tasks[i].join());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << i << ": " << r->error().display();
    EXPECT_EQ((*r)->as_unsigned(), static_cast<uint64_t>(i));
  }
  EXPECT_EQ(a.pending_calls(), 0u);
}

// Node a calls node b; both serve; a tap endpoint can watch any topic.
class Nodes : public ::testing::Test {
 protected:
  void SetUp() override { start(config("a"), config("b")); }

  void start(PubSubRpcConfig ca, PubSubRpcConfig cb) {
    a_client = hub->connect();
    b_client = hub->connect();
    trigger_b = std::make_shared<FailureTrigger>();
    a = rt.block_on(PubSubRpc::create(a_client, std::move(ca), server_a, nullptr)).value();
    b = rt.block_on(PubSubRpc::create(b_client, std::move(cb), server_b, trigger_b)).value();
  }

  // Both nodes anew, b with `cb`.
  void restart(PubSubRpcConfig cb) {
    a.reset();
    b.reset();
    start(config("a"), std::move(cb));
  }
  void restart_b_with_unpack_budget(std::size_t bytes) {
    auto cb = config("b");
    cb.unpack_budget = bytes;
    restart(std::move(cb));
  }

  // A tap subscribed to `topics`; its messages are read with next().
  void tap(std::vector<std::string> topics) {
    tap_client = hub->connect();
    tap_rx = tap_client->take_data_channel(64);
    for (auto& t : topics) ASSERT_TRUE(rt.block_on(tap_client->subscribe(t, 1)));
  }
  std::optional<PubSubMessagePtr> next_tapped() {
    auto r = rt.block_on(orn::rt::with_timeout(kWait, tap_rx->recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

  orn::Result<Value> call(std::string method, std::optional<Value> params = std::nullopt,
                          Options options = {}, Duration limit = kWait) {
    return rt.block_on(
        orn::rt::with_timeout(limit, a->call("b", std::move(method), std::move(params), options)));
  }

  // Publishes raw bytes from the tap's endpoint.
  void publish(const std::string& topic, Bytes payload) {
    ASSERT_TRUE(rt.block_on(tap_client->publish(topic, std::move(payload), 1)));
  }

  bool wait_for(std::function<bool()> done) { return rt.block_on(eventually(std::move(done))); }

  // A subscriber of `topic` that reads nothing until told: its channel of one, full, holds every
  // publication to the topic from ending (a transport that keeps the message) until
  // next_stalled() takes the message ahead of it.
  void stall(const std::string& topic) {
    stalled = hub->connect();
    stalled_rx = stalled->take_data_channel(1);
    ASSERT_TRUE(rt.block_on(stalled->subscribe(topic, 1)));
    ASSERT_TRUE(rt.block_on(stalled->publish(topic, Bytes{0x00}, 1)));  // fills its channel
  }
  // b's transport says, every 20 ms until stop_ticking(), that the server took `per_tick` more
  // bytes of ours: a link that moves a large message.
  void start_ticking(uint64_t per_tick) {
    ticking = std::make_shared<std::atomic<bool>>(true);
    auto tick = [](std::shared_ptr<MemoryPubSub> c, std::shared_ptr<std::atomic<bool>> on,
                   uint64_t n) -> asio::awaitable<void> {
      while (*on) {
        c->add_bytes_sent(n);
        co_await orn::rt::sleep(20ms);
      }
    };
    ticker = rt.spawn(tick(b_client, ticking, per_tick));
  }
  void stop_ticking() {
    if (!ticking) return;
    *ticking = false;
    (void)rt.block_on(ticker.join());
  }
  void TearDown() override { stop_ticking(); }

  // b again, with a timeout of 200 ms (and a bound of `max_clear` requests without a key, when
  // given), its transport bounded as the real ones are, its replies to a stalled, and a link that
  // moves `per_tick` bytes of ours every 20 ms.
  void restart_b_with_stalled_replies(uint64_t per_tick,
                                      std::optional<std::size_t> max_clear = std::nullopt) {
    auto cb = config("b");
    cb.timeout = 200ms;
    if (max_clear) cb.max_clear_requests = *max_clear;
    restart(std::move(cb));
    b_client->bound_publications(200ms);
    stall(PREFIX + "a");
    start_ticking(per_tick);
  }

  std::optional<Bytes> next_stalled() {
    auto r = rt.block_on(orn::rt::with_timeout(kWait, stalled_rx->recv()));
    if (!r || !*r) return std::nullopt;
    return Bytes((**r)->data().begin(), (**r)->data().end());
  }

  // Loses the echoes of server tests, as a link that drops them; gives the topic of the last.
  std::function<std::string()> lose_test_echoes() {
    auto seen = std::make_shared<std::pair<std::mutex, std::string>>();
    hub->drop([seen](std::string_view t, std::span<const uint8_t>) {
      if (!t.starts_with("TEST/")) return false;
      std::lock_guard g(seen->first);
      seen->second = t;
      return true;
    });
    return [seen] {
      std::lock_guard g(seen->first);
      return seen->second;
    };
  }

  LogCapture logs;
  orn::rt::Runtime rt{4, 2};
  std::shared_ptr<MemoryHub> hub = MemoryHub::create();
  std::shared_ptr<Server> server_a = std::make_shared<Server>();
  std::shared_ptr<Server> server_b = std::make_shared<Server>();
  std::shared_ptr<MemoryPubSub> a_client, b_client, tap_client, stalled;
  std::optional<PubSubReceiver> tap_rx, stalled_rx;
  std::shared_ptr<std::atomic<bool>> ticking;
  orn::rt::TaskHandle<void> ticker;
  std::shared_ptr<FailureTrigger> trigger_b;
  std::shared_ptr<PubSubRpc> a, b;
};

TEST_F(Nodes, CallsRoundTripWithEveryOptionSet) {
  tap({PREFIX + "b", PREFIX + "a"});
  struct Case {
    Options options;
    uint8_t options_byte;
    std::optional<std::string> key_id_seen;
  };
  const Case cases[] = {
      {Options{}, 0x00, std::nullopt},
      {encrypted(0, 1), 0x01, "k1"},
      {encrypted(1, 2), 0x12, "k1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.options_byte});
    auto r = call("ping", std::nullopt, c.options);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, Value::string("pong"));
    EXPECT_EQ(server_b->calls().back().second, c.key_id_seen);
    // The request and the reply, in whichever order the tap got them.
    std::map<std::string, Bytes> seen;
    for (int i = 0; i < 2; ++i) {
      auto m = next_tapped();
      ASSERT_TRUE(m);
      seen[std::string((*m)->topic())] = Bytes((*m)->data().begin(), (*m)->data().end());
    }
    EXPECT_EQ(seen[PREFIX + "b"].at(2), c.options_byte);
    EXPECT_EQ(seen[PREFIX + "a"].at(1), 0x11);
  }
  // Parameters travel as one MessagePack value.
  const Value params = Value::seq({Value::u8(7), Value::string("x"), Value::bytes(bytes("\0\1"))});
  EXPECT_EQ(call("echo", params, encrypted(1, 2)).value(), params);
}

TEST_F(Nodes, AnUnencryptedRequestThatNamesAKeyIdReachesTheHandlerWithout) {
  Options o;
  o.key_id = "k1";
  ASSERT_TRUE(call("ping", std::nullopt, o));
  EXPECT_EQ(server_b->calls().back(),
            std::make_pair(std::string("ping"), std::optional<std::string>()));
}

TEST_F(Nodes, AOneByteNilReplyIsAccepted) {
  tap({PREFIX + "a"});
  auto r = call("nil");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->is_unit());
  auto reply = next_tapped();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)->data().size(), 21u);
}

TEST_F(Nodes, ErrorRepliesCarryTheKindAndMessage) {
  for (const Options& o : {Options{}, encrypted(1, 2)}) {
    EXPECT_EQ(call("fail", std::nullopt, o).error(), Error(ErrorKind::AccessDenied, "denied"));
    EXPECT_EQ(call("fail_bare", std::nullopt, o).error(), Error(ErrorKind::ResourceNotFound));
    EXPECT_EQ(call("nope", std::nullopt, o).error(), Error(ErrorKind::MethodNotFound));
    // Which call was not delivered is this node's to log: the caller hears the code alone.
    EXPECT_EQ(call("undelivered", std::nullopt, o).error(), Error(ErrorKind::BusNotDelivered));
  }
  EXPECT_EQ(
      logs.with("error wendle RPC error call from a, method fail: Access denied: denied").size(),
      2u);
  EXPECT_EQ(logs.with("error wendle RPC error call from a, method undelivered: Bus not delivered: "
                      "call to orn.core, method item.list")
                .size(),
            2u);
}

// A request that fails again and again is told once per cause (its sender, method and kind of
// error), then counted through the repeat gate, whatever its text: two failures that alternate,
// one of them with a number that changes every time, give two lines each in 12 rounds.
TEST_F(Nodes, FailedRequestsAreToldOncePerCauseThenCounted) {
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(call("fail_counted", std::nullopt, encrypted(1, 2)).error().kind,
              ErrorKind::AccessDenied);
    EXPECT_EQ(call("fail_bare", std::nullopt, encrypted(1, 2)).error(),
              Error(ErrorKind::ResourceNotFound));
  }
  EXPECT_EQ(logs.with("RPC error call from a, method fail_counted"),
            (std::vector<std::string>{
                "error wendle RPC error call from a, method fail_counted: Access denied: denied 1",
                "error wendle RPC error call from a, method fail_counted: Access denied: denied 11 "
                "(9 more like it since the last such line)"}));
  EXPECT_EQ(logs.with("RPC error call from a, method fail_bare"),
            (std::vector<std::string>{
                "error wendle RPC error call from a, method fail_bare: Resource not found",
                "error wendle RPC error call from a, method fail_bare: Resource not found (9 more "
                "like it since the last such line)"}));
}

TEST_F(Nodes, ACallThatTimesOutLeavesNoPendingEntryAndItsLateReplyIsOrphaned) {
  tap({});
  // The reply is held back (and kept), so the call can only end by its deadline.
  auto held = std::make_shared<Bytes>();
  std::mutex mu;
  hub->drop([&mu, held](std::string_view topic, std::span<const uint8_t> data) {
    if (topic != PREFIX + "a") return false;
    std::lock_guard g(mu);
    held->assign(data.begin(), data.end());
    return true;
  });
  EXPECT_EQ(call("ping", std::nullopt, {}, 200ms).error(), Error(ErrorKind::Timeout));
  EXPECT_EQ(a->pending_calls(), 0u);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(mu);
    return !held->empty();
  }));
  hub->clear_faults();
  Bytes late;
  {
    std::lock_guard g(mu);
    late = *held;
  }
  const std::string id = CallId::from_wire(std::span(late).subspan(4).first<16>()).to_string();
  publish(PREFIX + "a", late);
  ASSERT_TRUE(
      wait_for([&] { return !logs.with("warning wendle orphaned RPC response: " + id).empty(); }));
}

TEST_F(Nodes, AThousandConcurrentCallsEachGetTheirOwnAnswer) {
  a.reset();
  b.reset();
  start(config("a"), admitting_a_thousand("b"));
  expect_thousand_concurrent_calls(rt, *a);
}

// While every place is taken the loop goes on reading: requests beyond the bound are dropped
// (one warning for the lot), and replies and server-test echoes still arrive at once.
TEST_F(Nodes, RequestsBeyondTheBoundAreDroppedAndTheLoopNeverWaits) {
  a.reset();
  b.reset();
  auto cb = config("b");
  cb.max_clear_requests = 4;
  cb.warning_period = 300ms;
  start(config("a"), cb);
  std::vector<orn::rt::TaskHandle<orn::Result<Value>>> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(rt.spawn(orn::rt::with_timeout(2s, a->call("b", "block", {}, {}))));
  }
  const std::string dropped =
      "warning wendle request from a dropped: 4 requests without a key are being served";
  ASSERT_TRUE(wait_for([&] { return server_b->active() == 4 && !logs.with(dropped).empty(); }));
  // b's own call gets its reply, and its server test its echo, while its four places are taken.
  auto reply = rt.block_on(orn::rt::with_timeout(kWait, b->call("a", "ping", {}, {})));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_TRUE(rt.block_on(b->test_server(kWait)));
  // The drops after that line are told once its period has passed, though none follows.
  EXPECT_TRUE(wait_for([&] {
    return !logs.with(
                    "5 more requests dropped, the last from a: 4 requests without a key are "
                    "being served already (6 dropped so far")
                .empty();
  }));
  server_b->open_gate();
  for (auto& t : tasks) (void)rt.block_on(t.join());
  EXPECT_EQ(server_b->max_active(), 4);
  EXPECT_EQ(logs.with(dropped).size(), 1u);
}

// Requests without a key have places of their own: while every one of them is taken, a request
// under a key is still served.
TEST_F(Nodes, KeyedRequestsKeepPlacesThatClearRequestsCannotTake) {
  // The callers give up soon (the dropped ones get no answer); b's handlers hold their places.
  std::vector<orn::rt::TaskHandle<orn::Result<Value>>> clear;
  for (int i = 0; i < 70; ++i) {
    clear.push_back(rt.spawn(orn::rt::with_timeout(3s, a->call("b", "block", {}, {}))));
  }
  ASSERT_TRUE(wait_for([&] { return server_b->active() == 64; }));
  for (int i = 0; i < 3; ++i) {
    auto r = call("ping", std::nullopt, encrypted(0, 2));
    ASSERT_TRUE(r) << r.error().display();
  }
  EXPECT_EQ(server_b->active(), 64);
  EXPECT_FALSE(
      logs.with("request from a dropped: 64 requests without a key are being served").empty());
  server_b->open_gate();
  for (auto& t : clear) (void)rt.block_on(t.join());
}

// Requests under key ids the server does not serve share two places, lookup included: a peer
// whose key id is wrong hears why, and a flood of made-up key ids never takes more than those two
// lookups at once, nor any place a served key's request needs.
TEST_F(Nodes, RequestsUnderKeyIdsNotServedShareTwoPlacesOfTheirOwn) {
  auto known = call("echo", Value::string("hi"), encrypted(0, 2, "secret3", "stranger-known"));
  ASSERT_TRUE(known) << known.error().display();
  EXPECT_EQ(*known, Value::string("hi"));
  EXPECT_EQ(server_b->calls().back().second, "stranger-known");
  EXPECT_EQ(call("fail", std::nullopt, encrypted(0, 2, "secret3", "stranger-known")).error(),
            Error(ErrorKind::AccessDenied, "denied"));

  // Made-up key ids whose lookups never end: two are looked up, the others dropped unread.
  std::vector<orn::rt::TaskHandle<orn::Result<Value>>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(rt.spawn(orn::rt::with_timeout(
        1s, a->call("b", "ping", {}, encrypted(0, 2, "x", "stranger-slow" + std::to_string(i))))));
  }
  const std::string dropped =
      "request from a dropped: 2 requests under key ids not served are being served already";
  ASSERT_TRUE(wait_for([&] { return server_b->lookups() == 2 && !logs.with(dropped).empty(); }));
  // Meanwhile a served key not held yet is looked up and answered, as is one held.
  auto fresh = call("ping", std::nullopt, encrypted(0, 2, "secret2", "k2"));
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_TRUE(call("ping", std::nullopt, encrypted(1, 2)));
  EXPECT_EQ(server_b->lookups(), 2);
  server_b->end_lookups();
  for (auto& t : flood) (void)rt.block_on(t.join());
  EXPECT_EQ(server_b->strangers(), 2 + 2);
}

// Requests whose key must first be looked up have places of their own for each key id: a flood
// under one key id waits or is dropped there, and the first request under another key id still
// has its lookup, as requests under a held key have their places; the key ids being looked up at
// once are bounded too.
TEST_F(Nodes, AFloodUnderOneKeyIdLeavesOtherKeysTheirLookups) {
  a.reset();
  b.reset();
  auto cb = config("b");
  cb.max_requests = 2;
  cb.max_key_lookups = 2;
  cb.max_lookup_keys = 3;
  start(config("a"), cb);
  // Never answered (their keys are not found): the callers give up soon, the lookups go on.
  std::vector<orn::rt::TaskHandle<orn::Result<Value>>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(rt.spawn(
        orn::rt::with_timeout(1s, a->call("b", "ping", {}, encrypted(0, 2, "x", "slow-a")))));
  }
  ASSERT_TRUE(wait_for([&] {
    return server_b->lookups() == 2 &&
           !logs.with("request from a dropped: 2 requests are waiting for their key's lookup")
                .empty();
  }));
  // The first request under k2, whose key is not held yet, is looked up and answered.
  auto fresh = call("ping", std::nullopt, encrypted(0, 2, "secret2", "k2"));
  ASSERT_TRUE(fresh) << fresh.error().display();
  for (int i = 0; i < 3; ++i) {
    auto r = call("ping", std::nullopt, encrypted(1, 2));
    ASSERT_TRUE(r) << r.error().display();
  }
  // Two more key ids waiting for their lookups fill the three key ids; a fourth is dropped.
  for (const char* id : {"slow-b", "slow-c", "slow-d"}) {
    slow.push_back(
        rt.spawn(orn::rt::with_timeout(1s, a->call("b", "ping", {}, encrypted(0, 2, "x", id)))));
  }
  ASSERT_TRUE(wait_for([&] {
    return server_b->lookups() == 4 &&
           !logs.with("request from a dropped: the keys of 3 key ids are being looked up already")
                .empty();
  }));
  server_b->end_lookups();
  for (auto& t : slow) (void)rt.block_on(t.join());
  EXPECT_EQ(server_b->lookups(), 4);
}

// Frames under a served key id that do not open under its key take no place, and are told with
// their sender and key id, then counted, for each key id: requests that prove the key are served
// meanwhile. Here the fetch of the key is held up, so that a place once taken stays taken.
TEST_F(Nodes, FramesThatDoNotProveAServedKeyTakeNoPlaceOfThoseThatDo) {
  for (const bool in_loop : {true, false}) {
    SCOPED_TRACE(in_loop ? "key held for the loop" : "key fetched in the request's task");
    a.reset();
    b.reset();
    auto cb = config("b");
    cb.max_requests = 2;
    start(config("a"), cb);
    server_b->open_in_loop = in_loop;
    server_b->hold_fetches = true;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(call("ping", std::nullopt, encrypted(i % 2, 2, "guess"), 50ms).error(),
                Error(ErrorKind::Timeout));
    }
    if (in_loop) {
      auto r = call("echo", Value::string("proven"), encrypted(1, 2));
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, Value::string("proven"));
      // Six frames: one line (the next would come at the 10th).
      const auto told = logs.with(
          "error wendle request from \"a\" under key id \"k1\" failed authentication: IO error: "
          "OpenSSL error");
      EXPECT_EQ(told.size(), 1u);
    } else {
      // The requests wait for their key in the places they took: later ones are dropped.
      ASSERT_TRUE(wait_for([&] {
        return !logs.with("request from a dropped: 2 requests are being served already").empty();
      }));
    }
    const size_t before = logs.with("under key id \"k1\" failed authentication").size();
    server_b->end_fetches();
    server_b->hold_fetches = false;
    if (!in_loop) {
      // Told as in the loop, once the two fetches end.
      ASSERT_TRUE(wait_for(
          [&] { return logs.with("under key id \"k1\" failed authentication").size() > before; }));
    }
  }
  server_b->open_in_loop = true;
}

// What a transport whose incoming stream is full is told to keep: the replies calls wait for and
// the running server test's echo above all, then small requests under a key id served; nothing
// else, so that what a peer can make it hold above its capacity stays small.
TEST_F(Nodes, AFullTransportKeepsAwaitedRepliesAndEchoesFirstThenServedKeys) {
  tap({PREFIX + "b"});
  const auto test_topic = lose_test_echoes();
  // a waits for the reply to a call b holds, and for the echo of its own server test.
  auto held = rt.spawn(orn::rt::with_timeout(kWait, a->call("b", "block", {}, {})));
  auto test = rt.spawn(a->test_server(1s));
  auto request = next_tapped();
  ASSERT_TRUE(request);
  ASSERT_TRUE(wait_for([&] { return !test_topic().empty(); }));
  // The call id follows the clear header "01 01 00 00 00 a 00 00".
  const auto sent = (*request)->data();
  ASSERT_GT(sent.size(), 8u + 16u);
  auto reply = [&](uint8_t first_id_byte) {
    Bytes r = {0x01, 0x11, 0x00, 0x00};
    r.insert(r.end(), sent.begin() + 8, sent.begin() + 24);
    r[4] ^= first_id_byte;
    r.push_back(0xc0);
    return r;
  };
  // A request under `key_id`, `size` bytes long.
  auto keyed = [](const std::string& key_id, std::size_t size = 60) {
    Bytes f;
    append_request_header(f, encrypted(0, 2, "x", key_id), "c");
    f.resize(size, 0x55);
    return f;
  };
  Bytes clear;
  append_request_header(clear, Options{}, "c");
  append_request_body(clear, CallId::generate(), "ping", std::nullopt);
  const std::string topic = test_topic();
  using Keep = PubSub::Keep;
  struct Row {
    const char* what;
    std::string topic;
    Bytes data;
    Keep want;
  };
  const Row rows[] = {
      {"the reply a call waits for", PREFIX + "a", reply(0), Keep::Vital},
      {"a reply nobody waits for", PREFIX + "a", reply(0xff), Keep::Normal},
      {"the running test's echo", topic, bytes("+"), Keep::Vital},
      {"another payload on the running test's topic", topic, bytes("++"), Keep::Normal},
      {"a large payload there", topic, Bytes(1 << 20, '+'), Keep::Normal},
      {"another test topic", "TEST/gone", bytes("+"), Keep::Normal},
      {"a request under a key id served", PREFIX + "a", keyed("k1"), Keep::Preferred},
      {"such a request of 64 KiB", PREFIX + "a", keyed("k1", 64 << 10), Keep::Preferred},
      {"such a request over 64 KiB", PREFIX + "a", keyed("k1", (64 << 10) + 1), Keep::Normal},
      {"a request under a key id not served", PREFIX + "a", keyed("stranger"), Keep::Normal},
      {"a request without a key", PREFIX + "a", clear, Keep::Normal},
      {"not a frame", PREFIX + "a", {0x01}, Keep::Normal},
  };
  const auto keep = a_client->keep_filter();
  ASSERT_TRUE(keep);
  for (const auto& r : rows) EXPECT_EQ(keep(r.topic, r.data), r.want) << r.what;
  server_b->open_gate();
  EXPECT_TRUE(rt.block_on(held.join()));
  (void)rt.block_on(test.join());
}

// Bytes that end where an unreadable page begins: whoever reads past them crashes.
class GuardedBytes {
 public:
  GuardedBytes() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* m =
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    base_ = static_cast<uint8_t*>(m);
    EXPECT_EQ(::mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  ~GuardedBytes() { ::munmap(base_, 2 * page_); }
  // A span of `claimed` bytes whose first `readable.size()` are `readable`, the rest beyond the
  // guard.
  std::span<const uint8_t> place(const Bytes& readable, std::size_t claimed) {
    uint8_t* at = base_ + page_ - readable.size();
    std::memcpy(at, readable.data(), readable.size());
    return {at, claimed};
  }

 private:
  std::size_t page_ = 0;
  uint8_t* base_ = nullptr;
};

// A transport whose stream is full asks for the rank of every message that arrives, on its own
// thread and under its lock, whatever a flood sends: the rank reads no further than a header can
// reach (the options byte first) and allocates nothing, for junk as for a request it keeps.
TEST_F(Nodes, RankingAFrameReadsOnlyItsHeadAndAllocatesNothing) {
  const auto keep = b_client->keep_filter();
  ASSERT_TRUE(keep);
  const std::string topic = PREFIX + "b";
  using Keep = PubSub::Keep;
  Bytes keyed;
  append_request_header(keyed, encrypted(0, 2, "x", "k1"), "c");
  keyed.resize(200, 0x55);
  Bytes bad_sender = keyed;
  bad_sender[5] = 0xff;  // not UTF-8: nothing the rank looks at
  struct Row {
    const char* what;
    Bytes data;
    Keep want;
  };
  const Row rows[] = {
      {"too small", {0x01, 0x01}, Keep::Normal},
      {"another version", {0x02, 0x01, 0x02, 0x00, 0x00, 'a', 0x00}, Keep::Normal},
      {"another type", {0x01, 0x13, 0x02, 0x00, 0x00, 'a', 0x00}, Keep::Normal},
      {"a short reply", {0x01, 0x11, 0x00, 0x00, 0x01}, Keep::Normal},
      {"an encryption code unknown",
       {0x01, 0x01, 0x03, 0x00, 0x00, 'a', 0x00, 'k', 0x00},
       Keep::Normal},
      {"a request under a key id served", keyed, Keep::Preferred},
      {"its sender not UTF-8", bad_sender, Keep::Preferred},
  };
  for (const auto& r : rows) {
    g_allocations = 0;
    g_counting = true;
    const Keep got = keep(topic, r.data);
    g_counting = false;
    EXPECT_EQ(got, r.want) << r.what;
    EXPECT_EQ(g_allocations, 0u) << r.what;
  }
  // A request without a key is known for one by its options byte; a sender that does not end
  // within the longest a sender may be is not read to its end.
  GuardedBytes guarded;
  const Bytes clear = {0x01, 0x01, 0x00};
  EXPECT_EQ(keep(topic, guarded.place(clear, 1000)), Keep::Normal);
  Bytes endless = {0x01, 0x01, 0x02, 0x00, 0x00};
  endless.resize(REQUEST_FIXED_SIZE + MAX_SENDER_SIZE + 1, 'a');
  EXPECT_EQ(keep(topic, guarded.place(endless, 60000)), Keep::Normal);
}

// A body is decompressed only once it decrypted under its key: a compressed request without
// encryption is dropped unread, however small it claims to be or however large it unpacks to.
TEST_F(Nodes, ACompressedRequestWithoutEncryptionIsDroppedUnread) {
  tap({});
  // A bomb: 64 MiB of zeros in a few hundred bytes.
  Bytes body(16, 0x11);
  for (char c : std::string_view("ping\0", 5)) body.push_back(static_cast<uint8_t>(c));
  body.resize(body.size() + (size_t{64} << 20), 0);
  Options bz;
  bz.compression = 1;
  Bytes frame = {0x01, 0x01, 0x10, 0x00, 0x00, 'a', 0x00, 0x00};
  ASSERT_TRUE(pack_into(bz, body, frame));
  ASSERT_LT(frame.size(), 1000u);
  publish(PREFIX + "b", std::move(frame));
  EXPECT_EQ(call("ping", std::nullopt, encrypted(1, 0), 200ms).error(), Error(ErrorKind::Timeout));
  ASSERT_TRUE(wait_for([&] {
    return !logs.with("warning wendle request from a dropped: compressed without encryption")
                .empty();
  }));
  EXPECT_TRUE(server_b->calls().empty());
  EXPECT_TRUE(call("ping"));  // and the loop goes on
}

// One budget for the unpacked bodies in flight: a request whose body would not fit is dropped,
// and the bytes of every request come back once it is served.
TEST_F(Nodes, ABodyOverTheUnpackBudgetIsDropped) {
  restart_b_with_unpack_budget(1 << 20);
  const Value big = Value::bytes(Bytes(2 << 20, 7));  // compresses to a few hundred bytes
  // Dropped, so never answered: the test waits for the drop, not on the call, whose packing takes
  // a while in a slow build; a short limit on the call could end it before it has gone out.
  auto dropped = rt.spawn(a->call("b", "echo", big, encrypted(1, 2)));
  ASSERT_TRUE(wait_for([&] {
    return !logs.with(
                    "request from a dropped: unpacked bodies in flight would exceed 1048576 "
                    "bytes")
                .empty();
  }));
  dropped.abort();
  const Value fits = Value::bytes(Bytes(300 << 10, 7));
  for (int i = 0; i < 8; ++i) {  // 8 x 300 KiB one after the other: each gives its bytes back
    EXPECT_EQ(call("echo", fits, encrypted(1, 2)).value(), fits);
  }
}

// Requests without a key hold at most half the budget: while their bodies take all they may, a
// request under a key still finds the bytes for its own.
TEST_F(Nodes, ClearRequestsLeaveKeyedOnesTheirShareOfTheUnpackBudget) {
  restart_b_with_unpack_budget(1 << 20);
  const Value params = Value::bytes(Bytes(200 << 10, 7));
  // The callers give up soon (the dropped ones get no answer); b's handlers hold their bodies.
  std::vector<orn::rt::TaskHandle<orn::Result<Value>>> clear;
  for (int i = 0; i < 8; ++i) {
    clear.push_back(rt.spawn(orn::rt::with_timeout(3s, a->call("b", "block", params, {}))));
  }
  ASSERT_TRUE(wait_for([&] {
    return server_b->active() >= 2 &&
           !logs.with("request from a dropped: unpacked bodies in flight would exceed").empty();
  }));
  const Value keyed = Value::bytes(Bytes(100 << 10, 9));
  auto r = call("echo", keyed, encrypted(0, 2));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, keyed);
  server_b->open_gate();
  for (auto& t : clear) (void)rt.block_on(t.join());
}

TEST_F(Nodes, RefusedRequestsAreLoggedAndNeverAnswered) {
  // The reply topics of the senders below that are refused.
  const std::string control = "a\x01z", noncharacter = "a\xef\xbf\xbf", long_name(256, 'n');
  tap({PREFIX + "a", PREFIX + "x/y", PREFIX + control, PREFIX + noncharacter, PREFIX + long_name});
  // A key the server does not know.
  EXPECT_EQ(call("ping", std::nullopt, encrypted(0, 2, "secret", "k9"), 100ms).error(),
            Error(ErrorKind::Timeout));
  ASSERT_TRUE(
      wait_for([&] { return !logs.with("error wendle Access denied: unknown key k9").empty(); }));
  // The right key id with another key text: decryption fails.
  Options wrong = encrypted(0, 2, "guess");
  EXPECT_EQ(call("ping", std::nullopt, wrong, 100ms).error(), Error(ErrorKind::Timeout));
  ASSERT_TRUE(wait_for([&] {
    return !logs.with(
                    "error wendle request from \"a\" under key id \"k1\" failed "
                    "authentication: IO error: OpenSSL error")
                .empty();
  }));

  const Bytes id(16, 0x11);
  auto frame = [&](uint8_t options, std::string_view sender, Bytes body) {
    Bytes f;
    f.reserve(7 + sender.size() + body.size());
    for (uint8_t b : {uint8_t{0x01}, uint8_t{0x01}, options, uint8_t{0x00}, uint8_t{0x00}}) {
      f.push_back(b);
    }
    f.insert(f.end(), sender.begin(), sender.end());
    f.push_back(0);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  Bytes ping = id;
  for (char c : std::string_view("ping\0", 5)) ping.push_back(static_cast<uint8_t>(c));
  publish(PREFIX + "b", frame(0x03, "a", ping));
  publish(PREFIX + "b", frame(0x00, "x/y", ping));
  // Senders whose reply topic a broker refuses (and drops the connection for): dropped, and told
  // once for all of them.
  for (const std::string& sender : {control, noncharacter, long_name, control}) {
    publish(PREFIX + "b", frame(0x00, sender, ping));
  }
  publish(PREFIX + "b", frame(0x00, "a", Bytes(id.begin(), id.end())));
  publish(PREFIX + "b", frame(0x00, "a", {0x00, 0x01}));
  // The two bodies too short fail alike: told once, or twice should they come a second apart.
  ASSERT_TRUE(wait_for([&] {
    return !logs.with("error wendle Invalid data: invaid encryption type code: 3").empty() &&
           !logs.with("error wendle Invalid data: RPC payload too short").empty();
  }));
  EXPECT_EQ(logs.with("invalid sender"),
            std::vector<std::string>{"warning wendle request from \"x/y\" dropped: invalid "
                                     "sender: it holds '/' (1 dropped so far; said at most every "
                                     "10 s)"});
  EXPECT_TRUE(server_b->calls().empty());
  // Nothing was published back: the tap's channel is empty.
  EXPECT_EQ(tap_rx->size(), 0u);
}

// A peer can send a bad frame, or a request no key proves that fails, with every message: each
// kind is told, but a flood of it in one line a second (a failed request: at its first, 10th and
// 100th), not one line a frame.
TEST_F(Nodes, BadFramesOnTheOwnTopicAreDroppedAndTheLoopGoesOn) {
  Bytes short_reply(20, 0);
  short_reply[0] = 0x01;
  short_reply[1] = 0x11;
  Bytes orphan = short_reply;
  orphan.push_back(0xc0);  // a reply no call waits for
  // Requests without a key from sender "a": a body too short for a call id, and a call of a
  // method whose handler refuses it.
  const Bytes clear_head = {0x01, 0x01, 0x00, 0x00, 0x00, 'a', 0x00, 0x00};
  Bytes short_body = clear_head;
  short_body.insert(short_body.end(), {0x00, 0x01});
  Bytes refused_call = clear_head;
  refused_call.insert(refused_call.end(), 16, 0x22);
  for (char c : std::string_view("fail\0", 5)) refused_call.push_back(static_cast<uint8_t>(c));
  const struct {
    Bytes frame;
    const char* line;
  } cases[] = {
      {{0x01, 0x01}, "warning wendle invalid payload received: too small"},
      {{0x02, 0x01, 0x00, 0x00, 0x00}, "warning wendle invalid protocol version"},
      {{0x01, 0x13, 0x00, 0x00, 0x00}, "warning wendle invalid payload type: 19"},
      {short_reply, "warning wendle invalid reply payload received: too small"},
      {orphan, "warning wendle orphaned RPC response: 00000000-0000-0000-0000-000000000000"},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 'a'}, "error wendle Invalid data: key id missing"},
      {short_body, "error wendle Invalid data: RPC payload too short"},
      {refused_call, "error wendle RPC error call from a, method fail: Access denied: denied"},
  };
  constexpr int kFlood = 200;
  for (const auto& c : cases) {
    restart(config("b"));  // a fresh b: the line of each kind is due at its first frame
    tap({});
    for (int i = 0; i < kFlood; ++i) publish(PREFIX + "b", c.frame);
    ASSERT_TRUE(call("ping"));
    const auto lines = logs.with(c.line);
    EXPECT_GE(lines.size(), 1u) << c.line;
    // Only a flood that took seconds would bring more lines.
    EXPECT_LT(lines.size(), 10u) << c.line;
  }
}

// A line a second for each kind of bad frame, the next one telling how many went unsaid.
TEST(WarningGate, SaysTheFirstEventThenOneLineAPeriodWithTheCountLeftUnsaid) {
  detail::WarningGate gate(1s);
  const auto t0 = orn::rt::Clock::time_point() + 100s;
  const struct {
    Duration at;
    std::optional<std::pair<uint64_t, uint64_t>> due;  // the count so far and the unsaid
  } events[] = {
      {0ms, {{1, 0}}},        {10ms, std::nullopt}, {999ms, std::nullopt}, {1s, {{4, 2}}},
      {1500ms, std::nullopt}, {5s, {{6, 1}}},       {7s, {{7, 0}}},
  };
  for (const auto& e : events) {
    auto due = gate.due(t0 + e.at);
    ASSERT_EQ(due.has_value(), e.due.has_value()) << e.at.count();
    if (due) {
      EXPECT_EQ(std::make_pair(due->count, due->unsaid), *e.due) << e.at.count();
    }
  }
  EXPECT_EQ(detail::with_unsaid("orphaned RPC response: x", 0), "orphaned RPC response: x");
  EXPECT_EQ(detail::with_unsaid("orphaned RPC response: x", 3),
            "orphaned RPC response: x (3 more like it since the last such line)");
}

TEST_F(Nodes, OtherMessagesGoToHandleMessage) {
  tap({});
  ASSERT_TRUE(rt.block_on(b_client->subscribe("NEWS/1", 1)));
  publish("NEWS/1", bytes("hello"));
  publish("NEWS/1", bytes("+"));  // not the running test's topic
  ASSERT_TRUE(wait_for([&] { return server_b->messages().size() == 2; }));
  EXPECT_EQ(server_b->messages(), (std::vector<std::string>{"NEWS/1|hello", "NEWS/1|+"}));
}

TEST_F(Nodes, CreationRefusals) {
  auto taken = rt.block_on(PubSubRpc::create(a_client, config("a"), server_a, nullptr));
  EXPECT_EQ(taken.error(), Error(ErrorKind::FunctionFailed, "the data channel is already taken"));
  auto gone = hub->connect();
  ASSERT_TRUE(rt.block_on(gone->bye()));
  auto refused = rt.block_on(PubSubRpc::create(gone, config("c"), server_a, nullptr));
  EXPECT_EQ(refused.error(), Error(ErrorKind::IOError, "not connected"));
  // A name no server would answer: its reply topic is one a broker refuses.
  auto misnamed =
      rt.block_on(PubSubRpc::create(hub->connect(), config("line#1"), server_a, nullptr));
  EXPECT_EQ(misnamed.error(),
            Error(ErrorKind::InvalidData, "invalid node name \"line#1\": it holds '#'"));
}

TEST_F(Nodes, AFailedReplyPublicationIsLoggedAndTheCallerTimesOut) {
  hub->fail_publish(on_topic(PREFIX + "a"));
  EXPECT_EQ(call("ping", std::nullopt, {}, 100ms).error(), Error(ErrorKind::Timeout));
  ASSERT_TRUE(
      wait_for([&] { return !logs.with("error wendle IO error: publication refused").empty(); }));
  // A failed request publication fails the call with the transport's error at once.
  hub->fail_publish(on_topic(PREFIX + "b"));
  EXPECT_EQ(call("ping").error(), Error(ErrorKind::IOError, "publication refused"));
  EXPECT_EQ(a->pending_calls(), 0u);
}

// A reply the transport never finishes ends with the transport's error, logged: once nothing has
// moved for a timeout, or once it has lasted a timeout for every 16 KiB it holds (or that moved,
// when more), and one more. Here a subscriber that reads nothing holds every publication to a's
// topic from ending, while b's transport, bounded as the real ones are, says the server took
// `per_tick` bytes every 20 ms.
struct StuckReplyCase {
  const char* name;
  uint64_t per_tick;
  const char* logged;
};

class StuckReply : public Nodes, public ::testing::WithParamInterface<StuckReplyCase> {};

TEST_P(StuckReply, IsAbandonedWithAClearError) {
  restart_b_with_stalled_replies(GetParam().per_tick);
  // Some 200 KB: thirteen timeouts in all. Whether a gets the reply depends on the order of
  // delivery.
  (void)call("echo", Value::string(std::string(200'000, 'x')), {}, 100ms);
  EXPECT_TRUE(wait_for([&] { return !logs.with(GetParam().logged).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Progress, StuckReply,
    ::testing::Values(StuckReplyCase{"Stuck", 0, "abandoned: no byte moved to or from the server"},
                      StuckReplyCase{"Trickling", 100, "abandoned: not done within 2.6 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// The transport gets b's large replies one at a time, and small ones never behind a large one,
// small ones first, each bounded by the transport from when it has it: a ping answered behind a
// large reply the transport holds for more than a timeout is never given up while bytes move. A
// reply withdrawn while it waits is never written: the error its handler gave goes in its place.
// Here a subscriber that reads only when told holds each publication to a's topic.
TEST_F(Nodes, ALargeReplyLeavesAloneSmallOnesFirstAndAWithdrawnOneNever) {
  restart_b_with_stalled_replies(64 << 10);
  auto ask = [&](std::string method, std::optional<Value> params) {
    return rt.spawn(orn::rt::with_timeout(
        kWait, a->call("b", std::move(method), std::move(params), Options{})));
  };
  auto stage_of = [&](std::size_t n) {
    auto t = server_b->tracks();
    return t.size() > n ? std::optional(t[n]->stage()) : std::nullopt;
  };
  using Stage = ReplyTrack::Stage;
  auto first = ask("echo", Value::string(std::string(100'000, '1')));
  ASSERT_TRUE(wait_for([&] { return stage_of(0) == Stage::Moving; }));
  auto second = ask("echo", Value::string(std::string(100'000, '2')));
  ASSERT_TRUE(wait_for([&] { return stage_of(1) == Stage::Waiting; }));
  auto ping = ask("ping", std::nullopt);
  ASSERT_TRUE(wait_for([&] { return stage_of(2) == Stage::Waiting; }));
  auto withdrawn = ask("nil", std::nullopt);
  ASSERT_TRUE(wait_for([&] { return stage_of(3) == Stage::Waiting; }));
  const Error instead(ErrorKind::ResourceBusy, "asked again");
  EXPECT_TRUE(server_b->tracks()[3]->withdraw(instead));
  EXPECT_FALSE(server_b->tracks()[0]->withdraw(instead)) << "the transport has it already";
  // Held for a few timeouts while bytes move: nothing is given up, the ping behind the large
  // reply neither.
  std::this_thread::sleep_for(600ms);

  const auto filler = next_stalled();
  ASSERT_TRUE(filler);
  std::vector<std::pair<std::size_t, uint8_t>> order;  // size and last byte of each reply
  for (int i = 0; i < 4; ++i) {
    auto m = next_stalled();
    ASSERT_TRUE(m) << i;
    order.emplace_back(m->size(), m->back());
  }
  // The two small ones leave together, in either order.
  std::sort(order.begin() + 1, order.begin() + 3);
  const std::vector<std::pair<std::size_t, uint8_t>> want = {
      {100'025, '1'}, {25, 'g'}, {33, 'n'}, {100'025, '2'}};
  EXPECT_EQ(order, want);
  for (auto* t : {&first, &second, &ping}) {
    auto r = rt.block_on(t->join());
    ASSERT_TRUE(r && *r) << (r ? r->error().display() : "not joined");
  }
  EXPECT_EQ(rt.block_on(withdrawn.join()).value().error(), instead);
  EXPECT_EQ(server_b->tracks()[3]->stage(), Stage::Withdrawn);
  EXPECT_TRUE(logs.with("abandoned").empty());
  EXPECT_TRUE(b_client->is_connected());
}

// A reply the transport still holds keeps its request's place and what its handler made it hold
// (a share of a bound on reply bytes), also once its caller has stopped waiting: the transport
// cannot take it back, so its bytes still count while bytes leave.
TEST_F(Nodes, AReplyHoldsItsPlaceAndItsBytesUntilTheTransportLetsGo) {
  restart_b_with_stalled_replies(64 << 10, 1);
  auto held = rt.spawn(orn::rt::with_timeout(
      100ms, a->call("b", "held", Value::string(std::string(100'000, 'h')), Options{})));
  ASSERT_TRUE(wait_for([&] { return server_b->holding(); }));
  (void)rt.block_on(held.join());  // its caller has given up
  EXPECT_EQ(call("ping", std::nullopt, {}, 300ms).error(), Error(ErrorKind::Timeout));
  EXPECT_FALSE(logs.with("1 requests without a key are being served already").empty());

  ASSERT_TRUE(next_stalled());  // the filler: the reply goes
  ASSERT_TRUE(next_stalled());
  EXPECT_TRUE(wait_for([&] { return !server_b->holding(); }));
  auto r = call("ping");
  EXPECT_TRUE(r) << r.error().display();
}

// A call its handlers answer at once is answered in the message loop when its body is at hand
// there (sent without a key, or opened under a held key, and not compressed), and in a task of
// its own otherwise, with the same reply either way; handle_call never sees it when it is.
TEST_F(Nodes, CallsAnsweredAtOnceAreAnsweredInTheLoopWhereTheirBodyIsAtHand) {
  using Seen = std::pair<std::string, std::optional<std::string>>;
  const struct {
    const char* what;
    Options options;
    bool open_in_loop;
    std::optional<std::string> key_id;  // given to the handlers
    bool at_once;
  } rows[] = {
      {"without a key", Options{}, true, std::nullopt, true},
      {"under a key held", encrypted(0, 2), true, "k1", true},
      {"under a key held, AES-128", encrypted(0, 1), true, "k1", true},
      {"under a key looked up", encrypted(0, 2, "secret2", "k2"), true, "k2", false},
      {"compressed", encrypted(1, 2), true, "k1", false},
      {"under a key not opened in the loop", encrypted(0, 2), false, "k1", false},
  };
  uint64_t i = 0;
  for (const auto& r : rows) {
    server_b->open_in_loop = r.open_in_loop;
    const auto at_once = server_b->at_once().size();
    const auto calls = server_b->calls().size();
    auto reply = call("now", Value::u64(++i), r.options);
    ASSERT_TRUE(reply) << r.what << ": " << reply.error().display();
    EXPECT_EQ(reply->as_unsigned(), i) << r.what;
    if (r.at_once) {
      ASSERT_EQ(server_b->at_once().size(), at_once + 1) << r.what;
      EXPECT_EQ(server_b->at_once().back(), Seen("now", r.key_id)) << r.what;
      EXPECT_EQ(server_b->calls().size(), calls) << r.what;
    } else {
      ASSERT_EQ(server_b->calls().size(), calls + 1) << r.what;
      EXPECT_EQ(server_b->calls().back(), Seen("now", r.key_id)) << r.what;
    }
  }
  // A refusal decided at once is an error reply like any other, under the request's key.
  server_b->open_in_loop = true;
  EXPECT_EQ(call("refused_now", std::nullopt, encrypted(0, 2)).error(),
            Error(ErrorKind::AccessDenied, "not now"));
  EXPECT_EQ(server_b->at_once().back(), Seen("refused_now", "k1"));
  // Each call is told once, whichever way it went.
  EXPECT_EQ(logs.with("handling RPC call from a").size(), std::size(rows) + 1);
}

// A reply made in the loop holds its request's place until the transport has let go of it, as one
// made in a task does: a second request finds no place while the first's reply is still held.
TEST_F(Nodes, AReplyMadeInTheLoopHoldsItsPlaceUntilTheTransportLetsGo) {
  restart_b_with_stalled_replies(64 << 10, 1);
  auto first = rt.spawn(orn::rt::with_timeout(100ms, a->call("b", "now", std::nullopt, Options{})));
  (void)rt.block_on(first.join());  // its reply waits behind the filler
  EXPECT_EQ(server_b->at_once().size(), 1u);
  EXPECT_EQ(call("now", std::nullopt, {}, 300ms).error(), Error(ErrorKind::Timeout));
  EXPECT_FALSE(logs.with("1 requests without a key are being served already").empty());

  ASSERT_TRUE(next_stalled());  // the filler: the reply goes
  ASSERT_TRUE(next_stalled());
  auto r = call("now");
  EXPECT_TRUE(r) << r.error().display();
}

// Over MQTT a small reply stays with the transport until the server acknowledges it, which may
// come seconds late behind a flood the server still forwards to us: replies to requests without a
// key that never end leave room for a keyed answer, and the next one without a key goes once one
// of theirs has ended.
TEST(ReplyQueueTest, RepliesWithoutAKeyThatNeverEndLeaveRoomForAKeyedAnswer) {
  orn::rt::Runtime rt{2, 1};
  ReplyQueue q;
  std::vector<ReplyQueue::Turn> flood;
  for (std::size_t i = 0; i < ReplyQueue::MAX_SMALL_MOVING; ++i) {
    auto turn = rt.block_on(orn::rt::with_timeout(50ms, q.wait_turn(q.track(false), 100)));
    if (turn && *turn) flood.push_back(std::move(*turn));
  }
  EXPECT_EQ(flood.size(), ReplyQueue::MAX_UNPROVEN_SMALL_MOVING);
  auto keyed = rt.block_on(orn::rt::with_timeout(kWait, q.wait_turn(q.track(true), 100)));
  ASSERT_TRUE(keyed && *keyed);
  flood.pop_back();
  auto next = rt.block_on(orn::rt::with_timeout(kWait, q.wait_turn(q.track(false), 100)));
  EXPECT_TRUE(next && *next);
}

// ---- Server test

class ServerTest : public Nodes {
 protected:
  void SetUp() override {}
  void start_testing(Duration interval, Duration timeout) {
    auto cb = config("b");
    cb.test_interval = interval;
    cb.timeout = timeout;
    start(config("a"), cb);
  }
};

TEST_F(ServerTest, TheFirstTestPassesOneIntervalAfterCreation) {
  const auto created = orn::rt::Clock::now();
  start_testing(300ms, 5s);
  ASSERT_TRUE(
      wait_for([&] { return !logs.with("debug wendle PubSub server test passed").empty(); }));
  EXPECT_GE(orn::rt::Clock::now() - created, 300ms);
  EXPECT_EQ(trigger_b->count(), 0u);
}

TEST_F(ServerTest, LostEchoesFireTheTriggerAndEndTheMessageLoop) {
  hub->drop(on_topic_prefix("TEST/"));
  start_testing(20ms, 100ms);
  ASSERT_GE(rt.block_on(orn::rt::with_timeout(kWait, trigger_b->wait())).value(), 1u);
  EXPECT_FALSE(logs.with("error wendle PubSub server test failed: Timed out").empty());
  ASSERT_TRUE(wait_for([&] { return !b_client->is_connected(); }));  // said goodbye
  // The task goes on: every later test fails and fires the trigger again.
  ASSERT_TRUE(rt.block_on(orn::rt::with_timeout(kWait, trigger_b->wait(2))));
}

// The link is dead only when nothing arrives: a test whose echo does not come while other
// messages keep arriving is not counted as failed; once nothing arrives, the next one fails.
TEST_F(ServerTest, ATestWithoutItsEchoFailsOnlyWhenNothingElseArrivesEither) {
  auto echoes = std::make_shared<std::atomic<int>>(0);
  hub->drop([echoes](std::string_view topic, std::span<const uint8_t>) {
    if (!topic.starts_with("TEST/")) return false;
    ++*echoes;
    return true;
  });
  start_testing(50ms, 200ms);
  tap({});
  // Requests that b drops unread (compressed without a key), as fast as b takes them.
  std::atomic<bool> flooding{true};
  // Named: the coroutine reaches its captures through the lambda, which must outlive it.
  auto flooder = [&]() -> asio::awaitable<void> {
    const Bytes junk = {0x01, 0x01, 0x10, 0x00, 0x00, 'a', 0x00, 0x00, 0x42};
    while (flooding) (void)co_await tap_client->publish(PREFIX + "b", junk, 1);
  };
  auto flood = rt.spawn(flooder());
  // Four echoes lost: three tests ran out of time while the requests arrived.
  ASSERT_TRUE(wait_for([&] { return *echoes >= 4 || trigger_b->count() > 0; }));
  EXPECT_EQ(trigger_b->count(), 0u);
  EXPECT_EQ(logs.with("warning wendle PubSub server test not passed in time, but").size(), 1u);
  EXPECT_TRUE(logs.with("PubSub server test failed").empty());
  flooding = false;
  (void)rt.block_on(flood.join());
  ASSERT_TRUE(rt.block_on(orn::rt::with_timeout(kWait, trigger_b->wait())));
  EXPECT_FALSE(logs.with("error wendle PubSub server test failed: Timed out").empty());
}

// Bytes count as progress before they make a whole message, whichever way they move: a test
// whose echo waits behind a large message still crossing a slow link (arriving, or a reply of
// ours leaving while nothing arrives) is not counted as failed. A few bytes (what keep-alives,
// their answers and the test's own operations move) are not a link that moves.
struct MovingBytesCase {
  const char* name;
  bool sent;  // the bytes are ours, taken by the server; else they arrive
};

class ServerTestBytes : public ServerTest, public ::testing::WithParamInterface<MovingBytesCase> {};

TEST_P(ServerTestBytes, BytesOfAMessageStillCrossingTheLinkKeepItAliveAFewBytesDoNot) {
  start_testing(50ms, 200ms);
  auto per_test = std::make_shared<std::atomic<uint64_t>>(uint64_t{1} << 20);
  auto lost = std::make_shared<std::atomic<int>>(0);
  // Every echo is lost, and while each test waits for it `per_test` bytes move.
  hub->drop([per_test, lost, b = b_client.get(), sent = GetParam().sent](std::string_view topic,
                                                                         std::span<const uint8_t>) {
    if (!topic.starts_with("TEST/")) return false;
    if (sent) {
      b->add_bytes_sent(*per_test);
    } else {
      b->add_bytes_received(*per_test);
    }
    ++*lost;
    return true;
  });
  ASSERT_TRUE(wait_for([&] { return *lost >= 4 || trigger_b->count() > 0; }));
  EXPECT_EQ(trigger_b->count(), 0u);
  EXPECT_EQ(logs.with("warning wendle PubSub server test not passed in time, but").size(), 1u);
  // The tests that were let pass took their subscriptions with them: only the running one's is
  // left, if any.
  EXPECT_LE(hub->subscriptions("TEST/"), 1u);
  *per_test = 100;
  ASSERT_TRUE(rt.block_on(orn::rt::with_timeout(kWait, trigger_b->wait())));
  EXPECT_FALSE(logs.with("error wendle PubSub server test failed: Timed out").empty());
}

INSTANTIATE_TEST_SUITE_P(Directions, ServerTestBytes,
                         ::testing::Values(MovingBytesCase{"Arriving", false},
                                           MovingBytesCase{"Leaving", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Nodes, CallsFailAtOnceOnceTheMessageLoopHasEnded) {
  a_client->end_data_stream();
  auto r = call("ping");
  EXPECT_EQ(r.error(), Error(ErrorKind::IOError, "channel closed"));
  EXPECT_EQ(call("ping").error(), Error(ErrorKind::IOError, "channel closed"));
  EXPECT_EQ(a->pending_calls(), 0u);
}

TEST_F(ServerTest, AfterTheDataChannelEndsEveryTestFails) {
  start_testing(20ms, 100ms);
  b_client->end_data_stream();
  ASSERT_TRUE(rt.block_on(orn::rt::with_timeout(kWait, trigger_b->wait(1))));
  ASSERT_TRUE(rt.block_on(orn::rt::with_timeout(kWait, trigger_b->wait(2))));
}

TEST_F(ServerTest, ALateEchoIsStillRecognisedAndOtherPayloadsOnTheTestTopicAreNot) {
  start_testing(1h, 5s);
  tap({});
  const auto test_topic = lose_test_echoes();
  const auto started = orn::rt::Clock::now();
  EXPECT_EQ(rt.block_on(b->test_server(100ms)).error(), Error(ErrorKind::Timeout));
  EXPECT_GE(orn::rt::Clock::now() - started, 100ms);
  hub->clear_faults();
  const std::string topic = test_topic();
  ASSERT_EQ(topic.size(), 5u + 36u);
  // Still subscribed (a failed test does not unsubscribe) and its pair is still stored.
  publish(topic, bytes("x"));
  publish(topic, bytes("+"));
  publish(topic, bytes("+"));  // the pair is gone after the first echo
  ASSERT_TRUE(wait_for([&] { return server_b->messages().size() == 2; }));
  EXPECT_EQ(server_b->messages(), (std::vector<std::string>{topic + "|x", topic + "|+"}));
  // A test whose echo comes passes and unsubscribes from its topic.
  EXPECT_TRUE(rt.block_on(b->test_server(5s)));
  EXPECT_EQ(trigger_b->count(), 0u);
}

// ---- two endpoints through our skarn server ------------------------------------------------

// Node a calls node b, each on its own skarn client of one server over a UNIX socket.
class OverSkarn : public ::testing::Test {
 protected:
  void SetUp() override {
    skarn::ServerConfig sc;
    sc.unix_path = dir.file("skarn.sock");
    auto s = skarn::Server::start(rt.executor(), std::move(sc));
    ASSERT_TRUE(s) << s.error().display();
    server = std::move(*s);
    a = rt.block_on(PubSubRpc::create(connect("a"), config("a"), server_a, nullptr)).value();
    b = rt.block_on(PubSubRpc::create(connect("b"), admitting_a_thousand("b"), server_b, nullptr))
            .value();
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (server) server->stop();
  }

  PubSubPtr connect(std::string user) {
    skarn::Config c;
    c.path = server->unix_path();
    c.user = std::move(user);
    c.need_data_stream = true;
    auto client = rt.block_on(skarn::Client::connect(c));
    EXPECT_TRUE(client) << client.error().display();
    return client ? PubSubPtr(std::move(*client)) : nullptr;
  }

  orn::Result<Value> call(std::string method, std::optional<Value> params = std::nullopt,
                          Options options = {}, Duration limit = kWait) {
    return rt.block_on(
        orn::rt::with_timeout(limit, a->call("b", std::move(method), std::move(params), options)));
  }

  LogCapture logs;
  corvel::test::TempDir dir;
  orn::rt::Runtime rt{4, 2};
  std::shared_ptr<skarn::Server> server;
  std::shared_ptr<Server> server_a = std::make_shared<Server>();
  std::shared_ptr<Server> server_b = std::make_shared<Server>();
  std::shared_ptr<PubSubRpc> a, b;
};

TEST_F(OverSkarn, ACallAndAnErrorReplyRoundTripEncryptedAndCompressed) {
  for (const Options& o : {Options{}, encrypted(1, 2)}) {
    auto r = call("ping", std::nullopt, o);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->as_str(), "pong");
    EXPECT_EQ(call("fail", std::nullopt, o).error(), Error(ErrorKind::AccessDenied, "denied"));
  }
}

TEST_F(OverSkarn, ACallThatTimesOutLeavesNoPendingEntry) {
  // The handler holds its answer until the caller has given up.
  EXPECT_EQ(call("block", std::nullopt, {}, 300ms).error(), Error(ErrorKind::Timeout));
  EXPECT_EQ(a->pending_calls(), 0u);
  server_b->open_gate();
  auto r = call("ping");
  ASSERT_TRUE(r) << r.error().display();
}

// On a runtime of several workers the streams are read on the runtime's connection thread and the
// message loop runs there: every small call is answered on that one thread, crossing none.
TEST_F(OverSkarn, SmallCallsAreAnsweredOnTheThreadThatReadsTheStreams) {
  for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(call("now", Value::u64(i)));
  EXPECT_EQ(server_b->at_once().size(), 40u);
  EXPECT_EQ(server_b->at_once_threads().size(), 1u);
}

TEST_F(OverSkarn, AThousandConcurrentCallsEachGetTheirOwnAnswer) {
  expect_thousand_concurrent_calls(rt, *a);
}

}  // namespace
}  // namespace wendle
