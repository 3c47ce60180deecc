// The skarn client: its tasks over a socket pair, connect against scripted servers, and the
// whole client against our skarn server, in-process over UNIX, TCP and TLS and as a process.
#include "skarn/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker_process.h"
#include "testing/skarn_server.h"
#include "testing/test_certs.h"
#include "testing/test_support.h"

namespace skarn {
namespace {

using namespace std::chrono_literals;
using corvel::test::eventually;
using corvel::test::kWait;
using corvel::test::LogCapture;
using corvel::test::read_n;
using corvel::test::TempDir;
using corvel::test::write_bytes;

// The view's own length is used, so a 00 inside a std::string survives. A plain literal still ends
// at its first 00, which is why callers insert that byte as a separate `{0}` part through cat().
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// Joins byte strings in the order given. In a call, a braced part lists its bytes, so `{0}` is a
// single 00, while `Bytes(1000, 7)` is a thousand bytes of value 7.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Folds success and failure into one string, so that a single EXPECT_EQ checks both the outcome
// and the exact error text, and a mismatch prints the error that came instead.
std::string display_of(const Result<void>& r) { return r ? "ok" : r.error().display(); }
std::string display_of(const orn::Result<void>& r) { return r ? "ok" : r.error().display(); }
template <class T>
std::string display_of(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// The socket takes over the descriptor and closes it, so the caller must not close it as well. The
// protocol named here has to match the AF_UNIX pair the descriptor comes from.
Socket adopt(const asio::any_io_executor& ex, int fd) {
  Socket s(ex);
  s.assign(asio::generic::stream_protocol(AF_UNIX, 0), fd);
  return s;
}

// A test's runtime and temporary directory; certificates made once for the whole program.
class SkarnTest : public testing::Test {
 protected:
  // The directory is a static declared before the certificates, so it is destroyed after them and
  // the files stay in place while tests run. If making them fails, each caller records a failure
  // and gets empty certificates instead of dereferencing an error.
  static const orn::testing::TestCerts& certs() {
    static TempDir dir;
    static const auto made = orn::testing::make_test_certs(dir.file(""));
    EXPECT_TRUE(made.has_value());
    static const orn::testing::TestCerts none;
    return made ? *made : none;
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }

  // It lives in the base class, so the queues, task handles and servers held by derived fixtures
  // are destroyed before the runtime they run on.
  orn::rt::Runtime rt_{2};
  TempDir dir_;
};

// ---- the control processor -------------------------------------------------------------------

class ControlProcessorTest : public SkarnTest {
 protected:
  // Gives the processor one end of a socket pair and keeps the other, on which the test plays the
  // server with blocking reads and writes. The flag starts out true, so a test can tell that the
  // processor cleared it. The timeout goes both to the stream and to the processor.
  void start(Duration keepalive, Duration timeout = 5s) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    auto [tx, rx] = CommandQueue::open(8);
    commands_ = std::move(tx);
    flag_ = std::make_shared<std::atomic<bool>>(true);
    auto stream = std::make_unique<UnixStream>(adopt(rt_.executor(), fds[0]), timeout);
    task_ = rt_.spawn(
        Client::control_processor(keepalive, timeout, std::move(stream), std::move(rx), flag_));
  }
  ~ControlProcessorTest() override {
    // The task is stopped before its peer closes, so teardown does not look like a stream failure.
    // A test that closes the peer itself sets peer_ to -1, since closing the number twice could
    // hit a descriptor opened in the meantime.
    task_.abort();
    if (peer_ >= 0) ::close(peer_);
  }

  using Reply = orn::rt::OneShot<Result<void>>::Receiver;
  // Queues an operation together with a one-shot reply slot and returns the receiving half.
  // try_send() does not wait, so a full or closed queue fails the test at once. The explicit move
  // is needed because `rx` is a structured binding, which a return does not move by itself.
  Reply send(ControlOp op) {
    auto [tx, rx] = orn::rt::OneShot<Result<void>>::open();
    Command cmd{std::move(op), std::move(tx)};
    EXPECT_EQ(commands_.try_send(std::move(cmd)), orn::rt::SendResult::Sent);
    return std::move(rx);
  }
  void send_without_reply(ControlOp op) {
    // The reply slot is left empty, so nobody waits for this operation's outcome.
    Command cmd{std::move(op), {}};
    EXPECT_EQ(commands_.try_send(std::move(cmd)), orn::rt::SendResult::Sent);
  }
  // The reply, "dropped" when the slot went without one.
  std::string reply_of(Reply& r) {
    // The result has three layers: the time limit, then whether the slot was filled or dropped,
    // then the operation's own result. Keeping them apart lets tests distinguish a processor that
    // gave up from one that reported an error.
    auto got = run(orn::rt::with_timeout(kWait, r.recv()));
    if (!got) return "no reply in time";
    if (!*got) return "dropped";
    return display_of(**got);
  }
  void ack(uint8_t b) { write_bytes(peer_, std::span<const uint8_t>(&b, 1)); }

  int peer_ = -1;
  CommandQueue::Sender commands_;
  ConnectedFlag flag_;
  orn::rt::TaskHandle<void> task_;
};

TEST_F(ControlProcessorTest, WritesEachOperationAndRepliesWithItsAcknowledgement) {
  start(0ms);
  // Operations with a payload carry its length as four little-endian bytes. A bulk ends each topic
  // with 00, so "a" and "bc" make 2 + 3 = 5 bytes, and an empty bulk is still written with length
  // 0. A publication has its priority before the length, which covers topic, 00 and data: 1 + 1 +
  // 3 = 5 for "t" and "xyz".
  const struct {
    ControlOp op;
    Bytes wire;
  } cases[] = {
      {op::Subscribe{"abc"}, {0x02, 0x03, 0, 0, 0, 'a', 'b', 'c'}},
      {op::SubscribeBulk{{"a", "bc"}}, {0x02, 0x05, 0, 0, 0, 'a', 0, 'b', 'c', 0}},
      {op::SubscribeBulk{}, {0x02, 0, 0, 0, 0}},
      {op::Unsubscribe{"abc"}, {0x03, 0x03, 0, 0, 0, 'a', 'b', 'c'}},
      {op::UnsubscribeBulk{{"a", "bc"}}, {0x03, 0x05, 0, 0, 0, 'a', 0, 'b', 'c', 0}},
      {op::Publish{"t", bytes("xyz"), 0x7F}, {0x01, 0x7F, 5, 0, 0, 0, 't', 0, 'x', 'y', 'z'}},
      {op::Publish{"t", {}, 0x7F}, {0x01, 0x7F, 2, 0, 0, 0, 't', 0}},
      {op::Nop{}, {0x00}},
      {op::Bye{}, {0xFF}},
  };
  for (const auto& c : cases) {
    auto reply = send(c.op);
    // Exactly the expected number of bytes is read, so a surplus byte would stay in the socket and
    // spoil the comparison of the next case.
    EXPECT_EQ(read_n(peer_, c.wire.size()), c.wire);
    ack(0x01);
    EXPECT_EQ(reply_of(reply), "ok");
  }
  // The last case is an acknowledged Bye, and the flag is still expected to be set after it.
  EXPECT_TRUE(flag_->load());
}

TEST_F(ControlProcessorTest, AccessDeniedFailsOnlyThatOperation) {
  start(0ms);
  auto denied = send(op::Subscribe{"a"});
  // Six bytes are the operation byte, four of length and the topic "a". Reading them first makes
  // sure that the answer below follows the request.
  EXPECT_EQ(read_n(peer_, 6).size(), 6u);
  ack(0xFE);
  EXPECT_EQ(reply_of(denied), "Access denied: Operation access denied");
  // A second operation on the same stream shows that the refusal was confined to the first one.
  auto next = send(op::Bye{});
  EXPECT_EQ(read_n(peer_, 1), Bytes{0xFF});
  ack(0x01);
  EXPECT_EQ(reply_of(next), "ok");
  EXPECT_TRUE(flag_->load());
}

TEST_F(ControlProcessorTest, AServerErrorEndsTheProcessorAndClosesTheQueue) {
  start(0ms);
  auto failed = send(op::Subscribe{"a"});
  EXPECT_EQ(read_n(peer_, 6).size(), 6u);
  // Here 01 means done and FE means denied, and both leave the stream usable. Another value such
  // as 02 is a server error: its number goes into the caller's message and the processor stops.
  ack(0x02);
  EXPECT_EQ(reply_of(failed), "I/O error: Server response error 2");
  // The caller has its reply before the processor has necessarily wound down on its own thread, so
  // the flag and the queue are polled rather than read once.
  EXPECT_TRUE(run(eventually([&] { return !flag_->load(); })));
  EXPECT_TRUE(run(eventually([&] { return commands_.is_closed(); })));
}

TEST_F(ControlProcessorTest, AStreamFailureDropsTheReplyOfTheOperationInHand) {
  start(0ms);
  auto lost = send(op::Subscribe{"a"});
  // Once the whole request has been read, the processor has nothing left to do for it but wait for
  // the acknowledgement, so closing the peer now hits an operation in hand.
  EXPECT_EQ(read_n(peer_, 6).size(), 6u);
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(reply_of(lost), "dropped");
  EXPECT_TRUE(run(eventually([&] { return !flag_->load(); })));
}

TEST_F(ControlProcessorTest, AKeepAliveWithinOneIntervalOfTheLastOperationIsNotWritten) {
  start(2500ms);
  auto published = send(op::Publish{"t", bytes("x"), 0x7F});
  // Nine bytes: 01 and 7F, four of length, then "t", 00 and "x".
  EXPECT_EQ(read_n(peer_, 9).size(), 9u);
  ack(0x01);
  EXPECT_EQ(reply_of(published), "ok");
  // The queue keeps its order, so this Nop is handled before the Bye. Were it written, 00 would be
  // the first byte read below. The interval of 2500 ms leaves ample room for the steps since the
  // publication.
  send_without_reply(op::Nop{});
  auto bye = send(op::Bye{});
  EXPECT_EQ(read_n(peer_, 1), Bytes{0xFF});  // not the 00 of the keep-alive
  ack(0x01);
  EXPECT_EQ(reply_of(bye), "ok");
}

// The server reads a publication steadily but slowly, 4 KiB every 300 ms: some 27 KiB in each
// timeout of 2 s, less than one of the buffers a UNIX socket frees only once read whole. Counted
// to the byte, it takes bytes of ours within every timeout: the publication leaves whole.
TEST_F(ControlProcessorTest, APublicationReadSlowlyButSteadilyLeavesWhole) {
  // The frame has 40968 bytes, which takes eleven reads and thus at least 3.3 s of sleeping. A
  // limit of 2 s on the whole write would cut it off, while one that starts again with each byte
  // of progress does not.
  start(0ms, 2s);
  const Bytes data(40 << 10, 0x5a);
  auto published = send(op::Publish{"t", data, 0x7F});
  const size_t total = 8 + data.size();  // 01 7F, the length, "t" and 00, the data
  size_t got = 0;
  while (got < total) {
    std::this_thread::sleep_for(300ms);
    // The cap matters for the last round, where 8 bytes are left: asking for 4096 would wait for
    // bytes that never come.
    const auto part = read_n(peer_, std::min<size_t>(4096, total - got));
    // An empty part adds nothing to `got`, so without this exit a broken stream would keep the
    // loop going for ever. The comparison after the loop then reports the shortfall.
    if (part.empty()) break;
    got += part.size();
  }
  EXPECT_EQ(got, total);
  ack(0x01);
  EXPECT_EQ(reply_of(published), "ok");
  EXPECT_TRUE(flag_->load());
}

TEST_F(ControlProcessorTest, ASilentServerEndsTheProcessorAfterTheTimeout) {
  start(0ms, 200ms);
  auto waiting = send(op::Nop{});
  // As the first operation on the stream, the Nop is written, unlike one that closely follows
  // another operation. No acknowledgement is sent, so the 200 ms run out.
  EXPECT_EQ(read_n(peer_, 1), Bytes{0x00});
  EXPECT_EQ(reply_of(waiting), "dropped");
  // Read once without polling: the flag must already be down when the caller sees its slot
  // dropped.
  EXPECT_FALSE(flag_->load());
}

// ---- the data reader ------------------------------------------------------------------------

class DataReaderTest : public SkarnTest {
 protected:
  // Sets up the reader with both of its outputs in the test's hands: the queue of messages and the
  // command queue that a control processor would otherwise serve. `max` limits the length of a
  // frame, and without a value no limit is passed.
  void start(Duration timeout, size_t capacity = 16, std::optional<uint64_t> max = std::nullopt,
             std::shared_ptr<Traffic> counted = nullptr) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    auto [mtx, mrx] = MessageQueue::open(capacity);
    messages_.emplace(std::move(mrx));
    auto [ctx, crx] = CommandQueue::open(4);
    commands_.emplace(std::move(crx));
    flag_ = std::make_shared<std::atomic<bool>>(true);
    auto stream = std::make_unique<UnixStream>(adopt(rt_.executor(), fds[0]), timeout);
    // The counter has to be attached here, before the stream moves into the reader's coroutine.
    if (counted) stream->count_traffic(std::move(counted));
    task_ = rt_.spawn(
        Client::data_reader(std::move(stream), std::move(mtx), std::move(ctx), flag_, max));
  }
  ~DataReaderTest() override {
    task_.abort();
    if (peer_ >= 0) ::close(peer_);
  }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails at its
  // next check.
  void send(const Bytes& b) { ASSERT_TRUE(write_bytes(peer_, b)); }
  // The next message; nothing when the queue ended or nothing came in time.
  std::optional<Message> next() {
    auto got = run(orn::rt::with_timeout(kWait, messages_->recv()));
    if (!got) {
      ADD_FAILURE() << "no message in time";
      return std::nullopt;
    }
    if (!*got) return std::nullopt;
    // The three stars go through the time limit, the end-of-queue optional and the pointer. The
    // queue's element type is more general than Message, and the unchecked cast holds only because
    // the data reader is what fills this queue.
    return std::move(static_cast<Message&>(***got));
  }

  int peer_ = -1;
  std::optional<MessageQueue::Receiver> messages_;
  std::optional<CommandQueue::Receiver> commands_;
  ConnectedFlag flag_;
  orn::rt::TaskHandle<void> task_;
};

// Builds a data record: 01, the priority, the frame's length as four little-endian bytes, then the
// frame, which is topic, 00 and data. For instance `record(0x7F, {'a', 0})` gives 01 7F 02 00 00
// 00 61 00.
Bytes record(uint8_t priority, const Bytes& frame) {
  Bytes out{0x01, priority};
  push_u32_le(out, static_cast<uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST_F(DataReaderTest, DeliversMessagesAndSkipsFramesWithoutTopic) {
  LogCapture logs;
  start(5s);
  // The lone 00 is a nop. Of the five frames, the first starts with its 00 and so has an empty
  // topic, and the last shows that only the first 00 separates, as its data keeps another. The
  // frame "ab" and the empty one have no 00: they are the two logged as invalid, and the reader
  // goes on past them.
  send(cat({{0x00},
            record(0x10, {0x00, 0x41, 0x42}),
            record(0x7F, {'a', 0x00}),
            record(0x7F, {'a', 'b'}),
            record(0x7F, {}),
            record(0x05, {'t', 0, 'x', 0, 'y'})}));
  const struct {
    const char* topic;
    Bytes data;
    uint8_t priority;
  } expected[] = {{"", {0x41, 0x42}, 0x10}, {"a", {}, 0x7F}, {"t", {'x', 0, 'y'}, 0x05}};
  for (const auto& e : expected) {
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic(), e.topic);
    EXPECT_EQ(Bytes(m->data().begin(), m->data().end()), e.data);
    EXPECT_EQ(m->priority(), e.priority);
  }
  EXPECT_EQ(logs.with("invalid message: Invalid data: Invalid msg frame").size(), 2u);
  EXPECT_EQ(logs.with("trace skarn::client nop").size(), 1u);
  EXPECT_TRUE(flag_->load());
}

// What the stream has read counts before the frame is whole: a large message crossing a slow
// link shows that the link delivers.
TEST_F(DataReaderTest, BytesCountAsTheyArriveBeforeTheirFrameIsWhole) {
  auto counted = std::make_shared<Traffic>();
  start(5s, 16, std::nullopt, counted);
  // The record is 100008 bytes long: 6 of head, 2 for "t" and 00, and the data. The first part
  // sent therefore ends inside the frame, with 40008 bytes still to come.
  const Bytes whole = record(0x7F, cat({bytes("t"), {0}, Bytes(100000, 7)}));
  send(Bytes(whole.begin(), whole.begin() + 60000));
  // The count includes the record's head, so it reaches exactly the number of bytes sent so far.
  ASSERT_TRUE(run(eventually([&] { return counted->received() == 60000; })));
  EXPECT_EQ(messages_->size(), 0u);
  send(Bytes(whole.begin() + 60000, whole.end()));
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data().size(), 100000u);
  EXPECT_EQ(counted->received(), whole.size());
}

// A message whose bytes keep coming takes as long as it needs: one that trickles in over more
// than the timeout, each part well within it, arrives whole.
TEST_F(DataReaderTest, AMessageTricklingInLongerThanTheTimeoutArrivesWhole) {
  start(200ms);
  const Bytes whole = record(0x7F, cat({bytes("t"), {0}, Bytes(1000, 7)}));
  // The record has 1008 bytes, so a part is 202 and there are five of them. Without the added one,
  // 201 bytes each would leave 3 over for a sixth. Four pauses of 80 ms make 320 ms, more than the
  // timeout of 200 ms, though each pause is well below it.
  const size_t part = whole.size() / 5 + 1;
  for (size_t at = 0; at < whole.size(); at += part) {
    if (at > 0) std::this_thread::sleep_for(80ms);
    send(Bytes(whole.begin() + static_cast<long>(at),
               whole.begin() + static_cast<long>(std::min(whole.size(), at + part))));
  }
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data().size(), 1000u);
  EXPECT_TRUE(flag_->load());
}

TEST_F(DataReaderTest, AnUnknownFirstByteQueuesAByeAndEndsTheReader) {
  start(5s);
  // On the data stream only 00, a nop, and 01, a message, are handled as record starts here. After
  // another byte the reader cannot know where the next record begins, so it gives up the stream.
  send({0x02});
  // The test holds the receiving end of the command queue, so it sees the Bye that a control
  // processor would have written to the server.
  auto bye = run(orn::rt::with_timeout(kWait, commands_->recv()));
  ASSERT_TRUE(bye && *bye);
  EXPECT_TRUE(std::holds_alternative<op::Bye>((*bye)->op));
  EXPECT_FALSE(next().has_value());  // the message queue ended
  EXPECT_FALSE(flag_->load());
}

TEST_F(DataReaderTest, ASilentDataStreamEndsTheReaderAfterTheTimeout) {
  start(200ms);
  // An empty result alone does not fail the test, but next() adds a failure of its own if the
  // queue has merely stayed quiet. This line therefore also proves that the queue ended.
  EXPECT_FALSE(next().has_value());
  EXPECT_FALSE(flag_->load());
}

TEST_F(DataReaderTest, AFrameLongerThanTheMaximumEndsTheStreamBeforeItIsRead) {
  LogCapture logs;
  // The first 16 is the capacity of the message queue, the second the longest frame allowed.
  start(5s, 16, 16);
  Bytes head{0x01, 0x7F};
  push_u32_le(head, 0xFFFFFFF0u);  // 4 GiB announced, nothing allocated for it
  // Only the six bytes of the head are sent and the peer stays open, so what ends the reader is
  // the announced length itself, neither the end of the stream nor a timeout.
  send(head);
  EXPECT_FALSE(next().has_value());
  EXPECT_FALSE(flag_->load());
  EXPECT_EQ(logs.with("data stream closed: Invalid data: Frame too long (4294967280)").size(), 1u);
}

TEST_F(DataReaderTest, AFullMessageQueueStopsTheReadingUntilThereIsRoom) {
  // With room for one message, the reader queues the first and has to wait with the second. It
  // cannot get as far as the end of the stream behind the third.
  start(5s, 1);
  send(cat({record(1, {'a', 0}), record(2, {'b', 0}), record(3, {'c', 0})}));
  ::close(peer_);  // read at once, this end would stop the reader
  peer_ = -1;
  // Time enough for a reader that did not wait to reach the end of the stream and clear the flag.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(flag_->load());
  for (const char* topic : {"a", "b", "c"}) {
    auto m = next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic(), topic);
  }
  // With all three messages taken, the reader comes to the closed peer, and only now do the queue
  // and the flag go down.
  EXPECT_FALSE(next().has_value());
  EXPECT_FALSE(flag_->load());
}

// ---- connect against scripted servers --------------------------------------------------------

// A skarn server played by scripts: one per connection in the order they come, run one after
// the other on a thread with plain blocking sockets. Connections stay open until it goes.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;

  ScriptedServer(std::string unix_path, std::vector<Script> scripts) : path_(std::move(unix_path)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = corvel::test::unix_address(path_);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    start(std::move(scripts));
  }
  // On TCP at 127.0.0.1 with a free port.
  explicit ScriptedServer(std::vector<Script> scripts) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the system chose one. getsockname() reports it in
    // network byte order, hence the conversion before it goes into the path that clients connect
    // to.
    path_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
    start(std::move(scripts));
  }
  ~ScriptedServer() {
    // The join comes first because the scripts still use the descriptors, and fds_ is filled by
    // that thread without a lock. It also ends the scripts before the variables of the test that
    // they refer to are destroyed, as long as those are declared before the server.
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }

  const std::string& path() const { return path_; }

 private:
  void start(std::vector<Script> scripts) {
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // has returned, even if no script is running yet.
    EXPECT_EQ(::listen(listen_, 4), 0);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        pollfd pfd{listen_, POLLIN, 0};
        // If a client makes fewer connections than there are scripts, the thread gives up after
        // ten seconds, so that the join in the destructor cannot wait for ever.
        if (::poll(&pfd, 1, 10000) <= 0) return;
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        fds_.push_back(fd);
        script(fd);
      }
    });
  }

  std::string path_;
  int listen_ = -1;
  std::vector<int> fds_;
  std::thread thread_;
};

// The four bytes with which a server answers a greeting: magic and protocol version, two
// little-endian bytes each. Tests pass a wrong magic or version to provoke the client's checks.
Bytes header(uint16_t magic, uint16_t version) {
  Bytes b;
  push_u16_le(b, magic);
  push_u16_le(b, version);
  return b;
}

// A fixed value, so that a test can look for the same bytes when the client presents the token on
// its data stream.
const Bytes kToken(TOKEN_SIZE, 0x5A);

// The server's side of a control stream up to the login; what the client sent.
Bytes control_up_to_login(int fd, const Bytes& head = header(CONTROL_MAGIC, 1)) {
  // The steps alternate and depend on each other: the client's three-byte greeting, the server's
  // header, then the login preceded by its length. A client that rejects the header never sends
  // the login.
  Bytes got = read_n(fd, 3);
  write_bytes(fd, head);
  const Bytes len = read_n(fd, 4);
  got.insert(got.end(), len.begin(), len.end());
  // If the client has gone away, fewer than four bytes arrive and no length can be decoded from
  // them. The bytes received so far are returned all the same.
  if (len.size() == 4) {
    const Bytes login = read_n(fd, load_u32_le(len.data()));
    got.insert(got.end(), login.begin(), login.end());
  }
  return got;
}

// The server's side of a control stream that accepts the login.
void login_accepted(int fd) {
  control_up_to_login(fd);
  write_bytes(fd, kToken);
}

// The server's answer `head` to a greeting; the greeting.
Bytes answer(int fd, const Bytes& head) {
  Bytes greeting = read_n(fd, 3);
  write_bytes(fd, head);
  return greeting;
}

TEST_F(SkarnTest, ConnectSendsTheGreetingsLoginAndDataAuthenticationByteForByte) {
  // Both are written on the server's thread and read here without a lock. That works because each
  // script stores its bytes before it sends the answer that connect() waits for. They are declared
  // before the server, whose destructor joins that thread.
  Bytes control, data;
  ScriptedServer server(dir_.file("s.sock"), {[&](int fd) {
                                                control = control_up_to_login(fd);
                                                write_bytes(fd, kToken);
                                              },
                                              [&](int fd) {
                                                data = answer(fd, header(DATA_MAGIC, 1));
                                                // The 33 bytes are the token followed by one byte
                                                // with the client's timeout in seconds, 7 in this
                                                // test.
                                                const Bytes auth = read_n(fd, 33);
                                                data.insert(data.end(), auth.begin(), auth.end());
                                                write_bytes(fd, Bytes{0x01});
                                              }});
  Config config;
  config.path = server.path();
  config.user = "node1";
  config.password = "pw";
  config.timeout = 7s;
  config.need_data_stream = true;
  auto client = run(Client::connect(config));
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_TRUE((*client)->is_connected());
  // The login's length of 8 covers "node1", the 00 between name and password, and "pw": 5 + 1 + 2.
  EXPECT_EQ(control, cat({{0xEE, 0xAA, 0x00}, {8, 0, 0, 0}, bytes("node1"), {0}, bytes("pw")}));
  EXPECT_EQ(data, cat({{0xEE, 0xAB, 0x00}, kToken, {7}}));
  EXPECT_TRUE((*client)->take_data_channel(4).has_value());
  // The channel can be taken only once; a second call gets nothing.
  EXPECT_FALSE((*client)->take_data_channel(4).has_value());
}

TEST_F(SkarnTest, ConnectFailuresSayWhatWentWrong) {
  // Every answer comes at once but for the silent server's, whose wait is kept short.
  const struct {
    const char* what;
    // The first script plays the control connection and the second, where there is one, the data
    // connection, which the client opens only after its login was accepted.
    std::vector<ScriptedServer::Script> scripts;
    const char* error;
    Duration timeout = 10s;
  } cases[] = {
      {"control header",
       {[](int fd) { answer(fd, header(DATA_MAGIC, 1)); }},
       "Invalid data: Invalid control header"},
      {"control version",
       {[](int fd) { answer(fd, header(CONTROL_MAGIC, 2)); }},
       "Invalid data: Protocol version unsupported"},
      {"login refused",
       {[](int fd) {
         // The stream has to be shut down explicitly, because ScriptedServer keeps its descriptors
         // open until it is destroyed. Otherwise the client would wait for a token until its
         // deadline and report a timeout instead of a refused login.
         control_up_to_login(fd);
         ::shutdown(fd, SHUT_RDWR);
       }},
       "Access denied: Login failed"},
      {"token cut short",
       {[](int fd) {
         control_up_to_login(fd);
         // A token that ends early is reported just like one that never came.
         write_bytes(fd, Bytes(10, 1));
         ::shutdown(fd, SHUT_RDWR);
       }},
       "Access denied: Login failed"},
      {"data header",
       {login_accepted, [](int fd) { answer(fd, header(CONTROL_MAGIC, 1)); }},
       "Invalid data: Invalid data header"},
      {"data version",
       {login_accepted, [](int fd) { answer(fd, header(DATA_MAGIC, 7)); }},
       "Invalid data: Protocol version unsupported"},
      {"data refused",
       {login_accepted,
        [](int fd) {
          answer(fd, header(DATA_MAGIC, 1));
          read_n(fd, 33);
          write_bytes(fd, Bytes{0x00});
        }},
       "Access denied: Data stream authentication failed"},
      {"silent server", {[](int fd) { read_n(fd, 3); }}, "Timeout: deadline has elapsed", 300ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a socket file of its own, since binding to a path that already exists fails.
    ScriptedServer server(dir_.file(fmt::format("f{}.sock", n++)), c.scripts);
    Config config;
    config.path = server.path();
    config.timeout = c.timeout;
    config.need_data_stream = true;
    auto client = run(Client::connect(config));
    EXPECT_EQ(display_of(client), c.error) << c.what;
  }
}

TEST_F(SkarnTest, ConnectWaitsForTheSocketFileAndCountsItsDeadlineFromThere) {
  Config config;
  config.path = dir_.file("late.sock");
  config.timeout = 800ms;
  // Nothing creates the file during the first attempt, so this limit runs out, and the error names
  // the missing socket rather than a timeout.
  config.socket_wait_timeout = 200ms;
  EXPECT_EQ(display_of(run(Client::connect(config))), "I/O error: UNIX socket not found");

  config.socket_wait_timeout = 10s;
  std::shared_ptr<Server> late;
  std::thread later([&] {
    // With the server appearing after 1200 ms, a deadline of 800 ms counted from the call would
    // have passed already. The connection succeeds only if waiting for the file is limited
    // separately.
    std::this_thread::sleep_for(1200ms);  // longer than `timeout`
    ServerConfig sc;
    sc.unix_path = config.path;
    auto server = Server::start(rt_.executor(), sc);
    ASSERT_TRUE(server);
    late = std::move(*server);
  });
  auto client = run(Client::connect(config));
  // The join makes sure that the other thread is done with `late` and `config` before they go out
  // of scope. `late` also keeps the server alive until then.
  later.join();
  EXPECT_EQ(display_of(client), "ok");
}

TEST_F(SkarnTest, ATlsHandshakeThatNeverEndsIsBoundedByTheConnectDeadline) {
  // The script reads the first bytes of the client's TLS hello and answers nothing, so the
  // connection is open but the handshake cannot move on.
  ScriptedServer server({[](int fd) { read_n(fd, 3); }});
  Config config;
  config.path = server.path();
  config.timeout = 400ms;
  config.tls = true;
  config.tls_ca = certs().ca_pem;
  EXPECT_EQ(display_of(run(Client::connect(config))), "Timeout: deadline has elapsed");
}

// ---- against our skarn server -------------------------------------------------------------------

enum class Transport { Unix, Tcp, Tls };

// Gives the parameterised cases readable suffixes in place of index numbers. googletest allows
// only letters, digits and underscores in them.
std::string name_of(const testing::TestParamInfo<Transport>& p) {
  return p.param == Transport::Unix ? "Unix" : p.param == Transport::Tcp ? "Tcp" : "Tls";
}

class ServerTest : public SkarnTest, public testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override { start_server(); }

  // Overrides the addresses, users, certificate and recording in whatever configuration is passed.
  // Plain TCP and TLS clients use the same address, so the certificate is set whatever the
  // transport under test. Recording is what lets tests look at received().
  void start_server(ServerConfig config = {}) {
    config.unix_path = dir_.file("skarn.sock");
    config.tcp = "127.0.0.1:0";
    config.users = {{"node1", "pw1"}, {"node2", "pw2"}};
    config.tls_cert_file = certs().cert_file;
    config.tls_key_file = certs().key_file;
    config.record = true;
    auto s = Server::start(rt_.executor(), std::move(config));
    ASSERT_TRUE(s) << s.error().display();
    server_ = std::move(*s);
  }
  ~ServerTest() override {
    // Runs before the base class destroys the runtime the server was started on. The pointer is
    // empty if the start failed.
    if (server_) server_->stop();
  }

  Config config_for(std::string user, bool data = true) {
    Config c;
    c.path = GetParam() == Transport::Unix ? server_->unix_path() : server_->tcp_address();
    c.user = user;
    c.password = user == "node1" ? "pw1" : "pw2";
    c.tls = GetParam() == Transport::Tls;
    c.tls_ca = certs().ca_pem;
    c.need_data_stream = data;
    return c;
  }

  // Returns null after recording the failure, so callers have to assert on the pointer before
  // using it.
  std::unique_ptr<Client> connect(const Config& c) {
    auto client = run(Client::connect(c));
    EXPECT_TRUE(client) << client.error().display();
    return client ? std::move(*client) : nullptr;
  }

  // Waits until the server has the session (with its data stream when asked).
  void wait_for_session(const std::string& name) {
    // The list is polled because connect() may return before the server has registered the
    // session. A data stream appears under the user's name with "+data" added, as in "node2+data".
    EXPECT_TRUE(run(eventually([&] {
      auto s = server_->sessions();
      return std::find(s.begin(), s.end(), name) != s.end();
    })));
  }

  // The next message; nothing once the channel has ended (or nothing came in time, which fails
  // the test).
  wendle::PubSubMessagePtr next(wendle::PubSubReceiver& rx) {
    auto got = run(orn::rt::with_timeout(kWait, rx.recv()));
    if (!got) {
      ADD_FAILURE() << "no message in time";
      return nullptr;
    }
    return *got ? std::move(**got) : nullptr;
  }

  std::shared_ptr<Server> server_;
};

TEST_P(ServerTest, TwoClientsSubscribePublishReceiveAndSayBye) {
  auto a = connect(config_for("node1"));
  auto b = connect(config_for("node2"));
  ASSERT_TRUE(a && b);
  auto rx = b->take_data_channel(8);
  ASSERT_TRUE(rx);
  wait_for_session("node2+data");
  const std::vector<std::string> topics{"a/#", "c"};
  EXPECT_EQ(display_of(run(b->subscribe_bulk(topics, 0))), "ok");
  // Nobody subscribed to "d", so this must not arrive. The check of the control stream further
  // down sees it as ten bytes, with length 4 for "d", 00 and "no", and with 7F as priority
  // although 1 is passed here. The eleventh byte is the start of the next publication.
  EXPECT_EQ(display_of(run(a->publish("d", bytes("no"), 1))), "ok");
  EXPECT_EQ(display_of(run(a->publish("a/1", bytes("one"), -5))), "ok");
  EXPECT_EQ(display_of(run(a->publish("c", {}, 2))), "ok");
  EXPECT_EQ(display_of(run(b->unsubscribe("c"))), "ok");
  EXPECT_EQ(display_of(run(a->publish("c", bytes("gone"), 0))), "ok");
  // Sent last as a marker: messages come in order, so a wrongly delivered "d" or second "c" would
  // turn up ahead of it and break the comparison below.
  EXPECT_EQ(display_of(run(a->publish("a/2", Bytes(70000, 7), 0))), "ok");
  const struct {
    const char* topic;
    Bytes data;
  } expected[] = {{"a/1", bytes("one")}, {"c", {}}, {"a/2", Bytes(70000, 7)}};
  for (const auto& e : expected) {
    auto m = next(*rx);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic(), e.topic);
    EXPECT_TRUE(Bytes(m->data().begin(), m->data().end()) == e.data) << e.topic;
  }
  // What the publisher's control stream carried, exactly.
  EXPECT_EQ(text(server_->received("node1")).substr(0, 11),
            text(Bytes{0x01, 0x7F, 4, 0, 0, 0, 'd', 0, 'n', 'o', 0x01}));
  EXPECT_EQ(display_of(run(a->bye())), "ok");
  // After a successful bye the client refuses further operations by itself, as the next line
  // shows.
  EXPECT_FALSE(a->is_connected());
  EXPECT_EQ(display_of(run(a->subscribe("x", 0))), "IO error: Internal error: Communication lost");
  EXPECT_EQ(display_of(run(b->bye())), "ok");
  EXPECT_FALSE(next(*rx));  // the channel ends once the data reader is gone
}

// A 00 byte would cut the topic short (the server routing the rest as the data), and a topic
// that is not text makes the server answer an error that ends the control stream: neither is
// written, and the client goes on.
TEST_P(ServerTest, TopicsTheServerCannotTakeAreNeverWritten) {
  auto a = connect(config_for("node1"));  // publishes to itself
  ASSERT_TRUE(a);
  auto rx = a->take_data_channel(8);
  ASSERT_TRUE(rx);
  wait_for_session("node1+data");
  EXPECT_EQ(display_of(run(a->subscribe("a/#", 0))), "ok");
  // The explicit length of 8 keeps the 00 and what follows it, where a plain literal would end
  // after "a/x".
  const std::string cut("a/x\0tail", 8);
  // One bad topic is enough to have the whole bulk refused, even with a good one ahead of it.
  const std::vector<std::string> bulk{"a/ok", cut};
  const std::string nul_refused =
      "IO error: Invalid data: invalid topic \"a/x\\0tail\": it holds a 00 byte";
  EXPECT_EQ(display_of(run(a->publish(cut, bytes("payload"), 0))), nul_refused);
  // The byte FF cannot be shown in the message, so the replacement character EF BF BD stands in
  // for it. The index 2 is its position after "a/".
  EXPECT_EQ(display_of(run(a->publish("a/\xff", bytes("x"), 0))),
            "IO error: Invalid data: invalid topic \"a/\xef\xbf\xbd\": invalid utf-8 sequence of 1 "
            "bytes from index 2");
  EXPECT_EQ(display_of(run(a->subscribe(cut, 0))), nul_refused);
  EXPECT_EQ(display_of(run(a->unsubscribe_bulk(bulk))), nul_refused);
  // A long topic is quoted only up to 64 characters, here "a/" and 62 of the x, and the dots mark
  // the cut. The 00 at the far end is still found.
  EXPECT_EQ(display_of(run(a->publish("a/" + std::string(100, 'x') + '\0', {}, 0))),
            "IO error: Invalid data: invalid topic \"a/" + std::string(62, 'x') +
                "\"...: it holds a 00 byte");
  EXPECT_TRUE(a->is_connected());
  EXPECT_EQ(display_of(run(a->publish("a/mark", bytes("m"), 0))), "ok");
  // The subscription to "a/#" would also match the refused publications. That the first message to
  // arrive is the mark shows that none of them reached the server.
  auto m = next(*rx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic(), "a/mark");
}

TEST_P(ServerTest, AcknowledgementsOtherThanDoneReachOnlyTheirCaller) {
  auto a = connect(config_for("node1", false));
  ASSERT_TRUE(a);
  // Without need_data_stream there is no second connection and hence no channel to take.
  EXPECT_FALSE(a->take_data_channel(1).has_value());
  // The scripted answer serves for one operation, after which the server goes back to
  // acknowledging normally, as the second subscribe shows.
  server_->script_acks({0xFE});
  EXPECT_EQ(display_of(run(a->subscribe("x", 0))),
            "IO error: Access denied: Operation access denied");
  EXPECT_EQ(display_of(run(a->subscribe("x", 0))), "ok");
  EXPECT_TRUE(a->is_connected());
  server_->script_acks({0xFE});
  EXPECT_EQ(display_of(run(a->bye())), "IO error: Access denied: Operation access denied");
  EXPECT_TRUE(a->is_connected());  // a failed bye changes nothing
  // Unlike FE, this value ends the control stream. The caller still learns the number, while later
  // operations find only that communication is lost.
  server_->script_acks({0x05});
  EXPECT_EQ(display_of(run(a->publish("t", bytes("x"), 0))),
            "IO error: I/O error: Server response error 5");
  EXPECT_TRUE(run(eventually([&] { return !a->is_connected(); })));
  EXPECT_EQ(display_of(run(a->publish("t", bytes("x"), 0))),
            "IO error: Internal error: Communication lost");
}

TEST_P(ServerTest, AWrongPasswordIsALoginFailure) {
  auto c = config_for("node1");
  c.password = "wrong";
  EXPECT_EQ(display_of(run(Client::connect(c))), "Access denied: Login failed");
}

// Cases that wait out a time limit, on one transport.
class TimingTest : public ServerTest {};

TEST_P(TimingTest, ASilentDataStreamClearsTheFlagWhileOperationsGoOn) {
  server_->set_data_silence(true);
  auto c = config_for("node1");
  c.timeout = 1s;
  auto a = connect(c);
  ASSERT_TRUE(a);
  auto rx = a->take_data_channel(4);
  ASSERT_TRUE(rx);
  EXPECT_TRUE(run(eventually([&] { return !a->is_connected(); })));
  EXPECT_FALSE(next(*rx));
  // The data reader and the control side share the flag, but a lowered flag does not stop
  // operations: the command queue is still being served.
  EXPECT_EQ(display_of(run(a->subscribe("x", 0))), "ok");
}

TEST_P(ServerTest, AnUnknownRecordOnTheDataStreamMakesTheClientSayBye) {
  auto a = connect(config_for("node1"));
  ASSERT_TRUE(a);
  wait_for_session("node1+data");
  // The channel has not been taken, yet the reader handles the stream all the same. It queues a
  // Bye, which the control stream carries to the server as FF.
  ASSERT_TRUE(server_->inject_data("node1", Bytes{0x02}));
  EXPECT_TRUE(run(eventually([&] {
    auto got = server_->received("node1");
    return !got.empty() && got.back() == 0xFF;
  })));
  EXPECT_TRUE(run(eventually([&] { return !a->is_connected(); })));
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest,
                         testing::Values(Transport::Unix, Transport::Tcp, Transport::Tls), name_of);

TEST_P(TimingTest, ACommandWhoseAnswerCameTooLateStillTakesEffect) {
  server_->set_ack_delay(600ms);
  auto c = config_for("node1");
  c.timeout = 1s;
  auto a = connect(c);
  ASSERT_TRUE(a);
  auto rx = a->take_data_channel(4);
  ASSERT_TRUE(rx);
  wait_for_session("node1+data");
  // Commands go out one at a time. "first" is answered after 600 ms, so "late", called at 50 ms,
  // is written only then and would be answered at about 1200 ms. Its caller gives up at 1050 ms,
  // but the server has the command by that time.
  auto first = rt_.spawn(a->subscribe("first", 0));
  std::this_thread::sleep_for(50ms);
  auto late = rt_.spawn(a->subscribe("late", 0));
  EXPECT_EQ(display_of(run(first.join()).value()), "ok");
  EXPECT_EQ(display_of(run(late.join()).value()), "IO error: Timeout: deadline has elapsed");
  server_->set_ack_delay(0ms);
  EXPECT_EQ(display_of(run(a->publish("late", bytes("x"), 0))), "ok");
  // The message can arrive only if the subscription whose caller saw a timeout was carried out.
  auto m = next(*rx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic(), "late");
}

TEST_P(TimingTest, ACommandThatCannotBeQueuedInTimeIsNeverSent) {
  server_->set_ack_delay(600ms);
  auto c = config_for("node1", false);
  c.timeout = 1s;
  c.queue_size = 1;
  auto a = connect(c);
  ASSERT_TRUE(a);
  // At the start "t1" is in hand, "t2" fills the queue's single place, and the others wait for
  // room. At 600 ms "t2" is written and "t3" queued; at 1200 ms "t3" is written. "t4" would get
  // its place only then, but its time ran out at about 1090 ms.
  std::vector<orn::rt::TaskHandle<orn::Result<void>>> calls;
  for (const char* topic : {"t1", "t2", "t3", "t4"}) {
    calls.push_back(rt_.spawn(a->subscribe(topic, 0)));
    // The pauses fix the order in which the calls reach the queue, on which the expected results
    // depend.
    std::this_thread::sleep_for(30ms);
  }
  std::vector<std::string> results;
  for (auto& call : calls) results.push_back(display_of(run(call.join()).value()));
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "IO error: Timeout: deadline has elapsed",
                                               "IO error: Timeout: deadline has elapsed",
                                               "IO error: Timeout: deadline has elapsed"}));
  server_->set_ack_delay(0ms);
  EXPECT_EQ(display_of(run(a->subscribe("t5", 0))), "ok");
  // The callers of "t2", "t3" and "t4" all saw the same timeout, so the error does not tell
  // whether a command was sent. Only the server's record shows that "t4" never was.
  const std::string sent = text(server_->received("node1"));
  for (const char* topic : {"t1", "t2", "t3", "t5"}) EXPECT_NE(sent.find(topic), std::string::npos);
  EXPECT_EQ(sent.find("t4"), std::string::npos);
  EXPECT_TRUE(a->is_connected());
}

INSTANTIATE_TEST_SUITE_P(Unix, TimingTest, testing::Values(Transport::Unix), name_of);

// ---- TLS settings -------------------------------------------------------------------------------

TEST_F(SkarnTest, TlsChecksTheCertificateAndTheServerName) {
  ServerConfig sc;
  sc.tcp = "127.0.0.1:0";
  sc.tls_cert_file = certs().cert_file;
  sc.tls_key_file = certs().key_file;
  auto good = Server::start(rt_.executor(), sc);
  ASSERT_TRUE(good);
  // This certificate comes from the same authority but names another host, so the chain is
  // accepted and only the check of the name can fail.
  sc.tls_cert_file = certs().wrong_host_cert_file;
  sc.tls_key_file = certs().wrong_host_key_file;
  auto wrong = Server::start(rt_.executor(), sc);
  ASSERT_TRUE(wrong);
  const auto port = (*good)->tcp_port();

  // The good server is reached both by address and as localhost, so its certificate has to cover
  // both names. A text that is no certificate at all is matched only by the error's prefix.
  const struct {
    std::string path;
    std::optional<std::string> ca;
    const char* error;  // nullptr: connects; else a part of the error
  } cases[] = {
      {(*good)->tcp_address(), certs().ca_pem, nullptr},
      {fmt::format("localhost:{}", port), certs().ca_pem, nullptr},
      {(*good)->tcp_address(), certs().other_ca_pem, "certificate verify failed"},
      {(*wrong)->tcp_address(), certs().ca_pem, "(IP address mismatch)"},
      {(*good)->tcp_address(), std::string("not a certificate"), "I/O error: "},
  };
  for (const auto& c : cases) {
    Config config;
    config.path = c.path;
    config.tls = true;
    config.tls_ca = c.ca;
    auto client = run(Client::connect(config));
    if (!c.error) {
      EXPECT_TRUE(client) << c.path << ": " << client.error().display();
      continue;
    }
    ASSERT_FALSE(client) << c.path;
    // TLS failures count as I/O errors, which sets them apart from a refused login.
    EXPECT_EQ(client.error().kind, ErrorKind::Io);
    EXPECT_NE(client.error().display().find(c.error), std::string::npos)
        << client.error().display();
  }
}

TEST_F(SkarnTest, APasswordSentWithoutTlsIsWarnedOfOnceAndNeverLogged) {
  ServerConfig sc;
  sc.tcp = "127.0.0.1:0";
  sc.unix_path = dir_.file("p.sock");
  auto server = Server::start(rt_.executor(), sc);
  ASSERT_TRUE(server);
  // Capturing starts after the server is up, and both connections below fall within it.
  LogCapture logs;
  Config config;
  config.user = "node1";
  config.password = "very-secret";
  for (const auto& path : {(*server)->tcp_address(), (*server)->unix_path()}) {
    config.path = path;
    EXPECT_TRUE(run(Client::connect(config)));
  }
  const auto warned = logs.with("warning skarn::client");
  // Of the two connections only the TCP one is warned of, and the line names its address. The UNIX
  // socket sends the same password without a warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find((*server)->tcp_address()), std::string::npos);
  // Each line is searched, because the client also logs its configuration on every connect, and
  // the password is part of that.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("very-secret"), std::string::npos);
  EXPECT_EQ(logs.with("trace skarn::client config: Config { path:").size(), 2u);
}

// ---- against the skarn-server executable ------------------------------------------------------

TEST_F(SkarnTest, TheServerProcessRelaysAndItsDeathEndsTheClientsWithoutAHang) {
  const std::string users = dir_.file("users");
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before the server process reads it.
  std::ofstream(users) << "# test users\nnode1:pw1\nnode2:pw2\n";
  auto server = corvel::BrokerProcess::start(server_executable(), dir_.file("p.sock"), true, 10s,
                                             {"--users", users});
  ASSERT_TRUE(server) << server.error().display();
  Config config;
  // One client comes in over TCP and the other over the UNIX socket, so the message below has to
  // cross from one transport to the other.
  config.path = (*server)->tcp_address();
  config.user = "node1";
  config.password = "pw1";
  config.need_data_stream = true;
  auto a = run(Client::connect(config));
  config.path = (*server)->unix_path();
  config.user = "node2";
  config.password = "pw2";
  auto b = run(Client::connect(config));
  ASSERT_TRUE(a && b);
  auto rx = (*b)->take_data_channel(4);
  ASSERT_TRUE(rx);
  EXPECT_EQ(display_of(run((*b)->subscribe("x/y", 0))), "ok");
  EXPECT_EQ(display_of(run((*a)->publish("x/y", bytes("hello"), 0))), "ok");
  auto m = run(orn::rt::with_timeout(kWait, rx->recv()));
  // The three checks cover the time limit, the end of the channel and a null message pointer.
  ASSERT_TRUE(m && *m && **m);
  EXPECT_EQ((**m)->topic(), "x/y");
  EXPECT_EQ(text((**m)->data()), "hello");

  // A publication in flight when the server dies fails; both clients notice; nothing hangs.
  (*server)->signal(SIGSTOP);
  auto pending = rt_.spawn((*a)->publish("x/y", bytes("lost"), 0));
  // The stopped server cannot answer but its socket still accepts bytes, so this pause lets the
  // publication get under way before the kill. It is then lost while waiting for its
  // acknowledgement.
  std::this_thread::sleep_for(100ms);
  (*server)->signal(SIGKILL);
  EXPECT_EQ(display_of(run(pending.join()).value()),
            "IO error: Internal error: Communication lost");
  EXPECT_TRUE(run(eventually([&] { return !(*a)->is_connected() && !(*b)->is_connected(); })));
  auto end = run(orn::rt::with_timeout(kWait, rx->recv()));
  // The outer value says that the wait ended in time, the inner one that there was no message: the
  // channel has ended rather than just gone quiet.
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace skarn
