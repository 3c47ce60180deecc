/*
 * Drives the broker through its sockets, both inside this process and as a child process. The
 * fixture starts an in-process broker on a socket in a temporary directory; tests reach it with
 * raw descriptors when they need exact handshake bytes and with IpcClient peers otherwise.
 * Operations whose effect another connection depends on are sent with QoS Processed and awaited
 * before the next step, since frames on different connections have no order between them. A
 * payload "END" marks where a receiver stops reading, which turns the absence of a frame into
 * something a test can compare. The last tests run the executable and check its exit status and
 * what it does to the file at its socket path.
 */
#include "testing/broker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvel/ipc_client.h"
#include "orn-common/runtime/runtime.h"
#include "testing/broker_process.h"
#include "testing/test_support.h"

namespace corvel {
namespace {

using namespace corvel::test;
using orn::rt::Runtime;

// Gives the error as an optional, so that a success compares unequal to an expected error instead
// of having its missing error read.
std::optional<BusError> error_of(const BusResult<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The members are destroyed in reverse order: the broker handle goes first, then the runtime whose
// executor it was given, and last the directory that holds the socket.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(std::chrono::seconds(5)); }

  // The assertion leaves only this function. When it fails in SetUp, gtest skips the test body, so
  // tests may use broker_ without a check.
  void start(Duration keepalive) {
    BrokerConfig config;
    config.unix_path = dir_.file("bus.sock");
    config.keepalive = keepalive;
    auto b = Broker::start(rt_.executor(), config);
    ASSERT_TRUE(b) << b.error().display();
    broker_ = *b;
  }

  IpcConfig config(std::string name) const { return config_for(broker_->unix_path(), name); }

  // When connecting fails, client is null and rx is empty; a test must check client before it
  // dereferences rx.
  struct Peer {
    std::unique_ptr<IpcClient> client;
    std::optional<FrameReceiver> rx;
  };
  asio::awaitable<Peer> peer(std::string name) {
    Peer p;
    p.client = co_await connect_ok(config(std::move(name)));
    if (p.client) p.rx = p.client->take_event_channel();
    co_return p;
  }

  // Runs an operation with QoS Processed and gives the broker's answer.
  static asio::awaitable<std::optional<BusResult<void>>> acked(BusResult<DeliveryConfirm> sent) {
    if (!sent) {
      ADD_FAILURE() << sent.error().display();
      co_return std::nullopt;
    }
    // The outer optional is empty when no answer is available; the inner result is the broker's
    // verdict, success or error. Awaiting it is what orders operations that travel over different
    // connections.
    co_return co_await ack_of(*sent);
  }

  // The frames a peer receives up to and including the first whose payload is "END", as
  // "<kind> <sender> <topic or -> <payload>".
  static asio::awaitable<std::vector<std::string>> until_end(Peer& p) {
    std::vector<std::string> out;
    for (;;) {
      auto f = co_await next_frame(*p.rx);
      // Without a further frame the list ends early and lacks its END entry, so the comparison in
      // the test fails rather than the loop running on.
      if (!f || !*f) co_return out;
      const Frame& fr = **f;
      // Any kind other than Publish and Message is labelled a broadcast.
      const char* kind = fr.kind() == FrameKind::Publish   ? "publish"
                         : fr.kind() == FrameKind::Message ? "message"
                                                           : "broadcast";
      out.push_back(fmt::format("{} {} {} {}", kind, fr.sender(), fr.topic().value_or("-"),
                                text(fr.payload())));
      if (text(fr.payload()) == "END") co_return out;
    }
  }

  TempDir dir_;
  Runtime rt_{4};
  std::shared_ptr<Broker> broker_;
};

TEST_F(BrokerTest, RefusesBrokenGreetingsAndUnusableNames) {
  // This client is kept until the test ends, so its name is still in use when the last step asks
  // for it again.
  auto taken = rt_.block_on(connect_ok(config("taken")));
  EXPECT_EQ(broker_->clients(), std::vector<std::string>{"taken"});
  struct Case {
    std::vector<uint8_t> echo;
    std::string name;
    uint8_t greeting_response;
    // Empty when the greeting itself is refused: the row then ends before a name is sent.
    std::optional<uint8_t> registration_response;
  } cases[] = {
      {{0xEC, 0x01, 0x00}, "x", 0x75, {}},
      {{0xEB, 0x01, 0x00}, "", RESULT_OK, 0x72},
      {{0xEB, 0x01, 0x00}, "\xff\xfe", RESULT_OK, 0x72},
      {{0xEB, 0x01, 0x00}, "fresh", RESULT_OK, RESULT_OK},
  };
  // The first row changes one byte of the greeting. The next two greet correctly but give an empty
  // name and one that is not valid UTF-8. The last row is the control: the same steps with a
  // usable name succeed, so the refusals come from the altered input.
  for (const auto& c : cases) {
    const int fd = raw_connect(broker_->unix_path());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_n(fd, 3), std::vector<uint8_t>(GREETING.begin(), GREETING.end()));
    write_bytes(fd, c.echo);
    EXPECT_EQ(read_n(fd, 1), std::vector<uint8_t>{c.greeting_response}) << c.name;
    if (c.registration_response) {
      auto length = registration_length(c.name);
      // The registration is the encoded length followed directly by the bytes of the name.
      write_bytes(fd, concat({*length, bytes(c.name)}));
      EXPECT_EQ(read_n(fd, 1), std::vector<uint8_t>{*c.registration_response}) << c.name;
    }
    ::close(fd);
  }
  // A taken name is refused (through the client: Busy).
  auto again = rt_.block_on(IpcClient::connect(config("taken")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, BusErrorKind::Busy);
}

// A client that leaves is shut down by its writer task after its descriptor was closed; the
// descriptor's number may by then belong to the next client, which must not be cut off.
TEST_F(BrokerTest, ALeavingClientNeverShutsDownTheNextOneOnItsDescriptorNumber) {
  // The collision depends on timing, hence the many rounds. POSIX hands out the lowest free
  // descriptor number, so a connection accepted right after a close is likely to get the number
  // just released.
  for (int i = 0; i < 100; ++i) {
    const int fd = raw_connect(broker_->unix_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read_n(fd, 3), std::vector<uint8_t>(GREETING.begin(), GREETING.end()));
    write_bytes(fd, std::vector<uint8_t>(GREETING.begin(), GREETING.end()));
    ASSERT_EQ(read_n(fd, 1), std::vector<uint8_t>{RESULT_OK});
    const std::string gone = "gone" + std::to_string(i);
    write_bytes(fd, concat({*registration_length(gone), bytes(gone)}));
    ASSERT_EQ(read_n(fd, 1), std::vector<uint8_t>{RESULT_OK});
    ::close(fd);
    // Connecting includes the greeting and the registration, so a shutdown that hits the wrong
    // connection shows up here as an error.
    auto next = rt_.block_on(IpcClient::connect(config("next" + std::to_string(i))));
    ASSERT_TRUE(next) << "round " << i << ": " << next.error().display();
    // Disconnects before the next round, so that each round starts by releasing descriptors again.
    next->reset();
  }
}

// Publication 1 matches a/# and arrives; 2 matches it too but is excluded. After the exclusion is
// lifted 3 arrives, and after a/# is unsubscribed 4 does not. The separate subscription to "end"
// outlives all of this and carries the markers.
TEST_F(BrokerTest, ExclusionsAndUnsubscriptionsNarrowWhatIsDelivered) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto pub = co_await peer("pub");
    auto sub = co_await peer("sub");
    if (!pub.client || !sub.client) co_return;
    const QoS p = QoS::Processed;
    co_await acked(co_await sub.client->subscribe("a/#", p));
    co_await acked(co_await sub.client->subscribe("end", p));
    co_await acked(co_await sub.client->exclude("a/secret/#", p));
    co_await pub.client->publish("a/x", "1", QoS::No);
    co_await pub.client->publish("a/secret/y", "2", QoS::No);
    // The answer shows that 2 was already routed. Without waiting, the unexclude on the other
    // connection could overtake it and let 2 through.
    co_await acked(co_await pub.client->publish("end", "END", p));
    co_await acked(co_await sub.client->unexclude("a/secret/#", p));
    co_await acked(co_await pub.client->publish("a/secret/z", "3", p));
    // Awaited so that the subscription is gone before 4 is published from the other connection.
    co_await acked(co_await sub.client->unsubscribe("a/#", p));
    co_await pub.client->publish("a/q", "4", QoS::No);
    co_await pub.client->publish("end", "END", QoS::No);
    const std::vector<std::string> first{"publish pub a/x 1", "publish pub end END"};
    const std::vector<std::string> second{"publish pub a/secret/z 3", "publish pub end END"};
    // Both lists are read only now; the frames have been waiting in the receiver's channel, and
    // each call stops at its own END.
    EXPECT_EQ(co_await until_end(sub), first);
    EXPECT_EQ(co_await until_end(sub), second);
  }());
}

TEST_F(BrokerTest, MessagesPublicationsForOneReceiverAndBroadcastsReachOnlyTheirTargets) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto a = co_await peer("svc.a");
    auto b = co_await peer("svc.b");
    auto other = co_await peer("other");
    if (!a.client || !b.client || !other.client) co_return;
    const QoS p = QoS::Processed;
    // All three subscribe to the same topics, so only the named receiver can explain why a single
    // peer gets p/1.
    for (Peer* x : {&a, &b, &other}) co_await acked(co_await x->client->subscribe("p/#", p));

    co_await acked(co_await a.client->publish_for("p/1", "svc.b", "for b", p));
    auto unknown = co_await acked(co_await a.client->publish_for("p/1", "nobody", "x", p));
    if (unknown) {
      EXPECT_EQ(error_of(*unknown), BusError(BusErrorKind::NotDelivered));
    }
    // The mask matches the sender's own name as well, yet the expected list for svc.a holds no
    // broadcast: a sender does not get its own.
    co_await acked(co_await a.client->send_broadcast("svc.*", "hello", p));
    co_await acked(co_await a.client->send("svc.b", "direct", QoS::RealtimeProcessed));
    // Each peer sends its marker to itself after the earlier operations were answered, so a frame
    // delivered to the wrong peer would stand before END in its list.
    for (Peer* x : {&a, &b, &other}) co_await x->client->send(x->client->name(), "END", p);

    const std::vector<std::string> to_b{"publish svc.a p/1 for b", "broadcast svc.a - hello",
                                        "message svc.a - direct", "message svc.b - END"};
    EXPECT_EQ(co_await until_end(b), to_b);
    const std::vector<std::string> to_a{"message svc.a - END"};
    EXPECT_EQ(co_await until_end(a), to_a);
    const std::vector<std::string> to_other{"message other - END"};
    EXPECT_EQ(co_await until_end(other), to_other);
  }());
}

// Publishes "<i> <filler>" for i = 0 .. n-1, then "END" (acknowledged: routed by then).
asio::awaitable<void> publish_numbered(IpcClient& c, int n, std::string filler) {
  // Sent without acknowledgement, so the publisher is not held back by an answer for each frame.
  for (int i = 0; i < n; ++i) {
    const std::string payload = fmt::format("{} {}", i, filler);
    EXPECT_TRUE(co_await c.publish("s/x", payload, QoS::No));
  }
  auto confirm = co_await c.publish("s/x", "END", QoS::Processed);
  if (confirm && *confirm) (void)co_await ack_of(*confirm);
}

// A receiver that stops reading gets what was routed to it meanwhile once it reads again: every
// frame, whole, and each sender's in the order sent, although two reading threads of the broker
// route them at the same time and the receiver's socket fills up on the way.
TEST_F(BrokerTest, AReceiverThatFallsBehindGetsEveryFrameInOrder) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    IpcConfig slow_config = config("slow");
    slow_config.queue_size = 1;  // its reader stops while a frame waits: its socket fills up
    auto slow = co_await connect_ok(slow_config);
    auto p1 = co_await peer("p1");
    auto p2 = co_await peer("p2");
    if (!slow || !p1.client || !p2.client) co_return;
    auto rx = slow->take_event_channel();
    // The subscription must be in force before the publishers start, or the first numbers would be
    // missed.
    co_await acked(co_await slow->subscribe("s/#", QoS::Processed));
    constexpr int kFrames = 2000;
    const std::string filler(1000, 'f');  // 4 MB in all, far more than a socket holds
    const auto ex = co_await asio::this_coro::executor;
    // The tasks borrow the clients by reference; both are joined before the peers go out of scope.
    // Nothing is read from rx until then, which is what makes the receiver fall behind.
    auto t1 = orn::rt::spawn(ex, publish_numbered(*p1.client, kFrames, filler));
    auto t2 = orn::rt::spawn(ex, publish_numbered(*p2.client, kFrames, filler));
    (void)co_await t1.join();
    (void)co_await t2.join();

    // The next number due from each sender. The two streams may interleave freely, so order is
    // checked per sender only.
    std::map<std::string, int> next{{"p1", 0}, {"p2", 0}};
    for (int ends = 0; ends < 2;) {
      auto f = co_await next_frame(*rx);
      CO_ASSERT_TRUE(f && *f);
      const std::string payload = text((*f)->payload());
      if (payload == "END") {
        ++ends;
        continue;
      }
      int& expected = next[std::string((*f)->sender())];
      // With 7 expected, a lost frame shows as 8, a repeated one as 6, and a torn one differs in
      // its filler.
      CO_ASSERT_TRUE(payload == fmt::format("{} {}", expected, filler));
      ++expected;
    }
    // Catches an END that arrived before the last numbered frames.
    EXPECT_EQ(next["p1"], kFrames);
    EXPECT_EQ(next["p2"], kFrames);
  }());
}

TEST_F(BrokerTest, SendsKeepAlives) {
  // The replacement listens on the same path, so the first broker is released before it starts.
  broker_.reset();
  start(20ms);
  const int fd = raw_connect(broker_->unix_path());
  ASSERT_GE(fd, 0);
  read_n(fd, 3);
  write_bytes(fd, GREETING);
  read_n(fd, 1);
  write_bytes(fd, concat({*registration_length("k"), bytes("k")}));
  EXPECT_EQ(read_n(fd, 1), std::vector<uint8_t>{RESULT_OK});
  // The client sends nothing after registering, so these bytes come from the timer alone; two
  // frames show that it repeats.
  EXPECT_EQ(read_n(fd, 12), concat({NOP_FRAME, NOP_FRAME}));
  ::close(fd);
}

TEST_F(BrokerTest, HooksInjectBytesAndCloseOrDropConnections) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await peer("c");
    auto d = co_await peer("d");
    if (!c.client || !d.client) co_return;
    // The frame is built by hand: the kind in byte 0, the body length 4 in little-endian order
    // from byte 1, the rest of the header zero. The body is the sender "x", a NUL and the payload
    // "hi", 1 + 1 + 2 = 4 bytes. The explicit length of the string_view is needed because it would
    // otherwise stop at the NUL.
    std::vector<uint8_t> injected(SERVER_HEADER_LEN);
    injected[0] = static_cast<uint8_t>(FrameKind::Message);
    store_u32le(injected.data() + 1, 4);
    for (char ch : std::string_view("x\0hi", 4)) injected.push_back(static_cast<uint8_t>(ch));
    EXPECT_TRUE(broker_->inject("c", injected));
    EXPECT_FALSE(broker_->inject("nobody", injected));
    // close writes what is queued first.
    EXPECT_TRUE(broker_->close("c"));
    auto f = co_await next_frame(*c.rx);
    if (f && *f) {
      EXPECT_EQ((*f)->sender(), "x");
      EXPECT_EQ(text((*f)->payload()), "hi");
    }
    // The injected frame came first, and only then does the channel end.
    EXPECT_EQ(co_await next_frame(*c.rx), std::nullopt);
    EXPECT_TRUE(broker_->drop("d"));
    EXPECT_EQ(co_await next_frame(*d.rx), std::nullopt);
    EXPECT_FALSE(d.client->is_connected());

    // The names are free again once the broker has seen the connections go.
    auto gone = [&] { return broker_->clients().empty(); };
    // The broker notices a closed connection on its own threads, so the list of clients is polled
    // instead of read once.
    EXPECT_TRUE(co_await eventually(gone));
    auto back = co_await connect_ok(config("c"));
    EXPECT_TRUE(back);
  }());
}

// ---- the executable ---------------------------------------------------------------------------

TEST(BrokerExecutable, ServesUntilSigtermAndRemovesItsSocket) {
  TempDir dir;
  const std::string path = dir.file("bus.sock");
  auto p = BrokerProcess::start(BrokerProcess::default_executable(), path, true);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ((*p)->unix_path(), path);
  EXPECT_TRUE((*p)->tcp_address().starts_with("127.0.0.1:"));
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    // One client per listener: the message enters over TCP and leaves over the UNIX socket, which
    // shows that both serve the same broker.
    auto over_tcp = co_await connect_ok(config_for((*p)->tcp_address(), "t"));
    auto over_unix = co_await connect_ok(config_for(path, "u"));
    if (!over_tcp || !over_unix) co_return;
    auto rx = over_unix->take_event_channel();
    auto sent = co_await over_tcp->send("u", "hi", QoS::Processed);
    if (sent && *sent) {
      auto ack = co_await ack_of(*sent);
      EXPECT_TRUE(ack && *ack);
    }
    auto f = co_await next_frame(*rx);
    if (f && *f) {
      EXPECT_EQ((*f)->sender(), "t");
    }
  }());
  // Zero is what main returns after its signal wait ends; a broker that died from a signal or had
  // to be killed would give a negative status.
  EXPECT_EQ((*p)->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BrokerExecutable, RefusesToReplaceAFileThatIsNotASocket) {
  TempDir dir;
  const std::string path = dir.file("bus.sock");
  std::ofstream(path) << "keep me";
  auto p = BrokerProcess::start(BrokerProcess::default_executable(), path, false);
  // The broker exits with an error before it prints "ready", which start() reports as a failure.
  EXPECT_FALSE(p);
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

}  // namespace
}  // namespace corvel
