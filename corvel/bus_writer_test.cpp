#include "corvel/bus_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/test_support.h"

namespace corvel {
namespace {

using namespace corvel::test;
using orn::rt::Runtime;

// A writer over one end of a socket pair; the test reads the other end.
class WriterTest : public ::testing::Test {
 protected:
  // With SOCK_SEQPACKET the peer reads each socket write as one record.
  void open(size_t buf_size, Duration buf_ttl, int type = SOCK_STREAM, Duration timeout = 1s) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    Socket s(rt_.executor());
    s.assign(asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    writer_ = std::make_unique<BusWriter>(rt_.executor(), std::move(s), buf_size, buf_ttl, timeout);
  }
  ~WriterTest() override {
    writer_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  BusResult<void> write(std::string_view bytes, FlushMode mode) {
    return rt_.block_on(writer_->write(corvel::test::bytes(bytes), mode));
  }
  // What the socket holds for the peer right now, without waiting.
  std::string arrived() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  Runtime rt_{2};
  std::unique_ptr<BusWriter> writer_;
  int peer_ = -1;
};

TEST_F(WriterTest, DeferredWritesWaitInTheBufferUntilAFlushIsDue) {
  open(8192, std::chrono::hours(1));
  EXPECT_TRUE(write("head", FlushMode::NoFlush));
  EXPECT_TRUE(write("data", FlushMode::Deferred));
  EXPECT_TRUE(write("more", FlushMode::Deferred));
  EXPECT_EQ(writer_->buffered(), 12u);
  EXPECT_EQ(arrived(), "");
}

TEST_F(WriterTest, DeferredWritesLeaveTogetherAfterBufTtl) {
  open(8192, 20ms);
  const auto start = orn::rt::Clock::now();
  EXPECT_TRUE(write("head", FlushMode::NoFlush));
  EXPECT_TRUE(write("data", FlushMode::Deferred));
  EXPECT_TRUE(write("more", FlushMode::Deferred));
  EXPECT_EQ(text(read_n(peer_, 12)), "headdatamore");
  EXPECT_GE(orn::rt::Clock::now() - start, 20ms);
}

TEST_F(WriterTest, AnImmediateWriteTakesEverythingBufferedBeforeIt) {
  open(8192, std::chrono::hours(1));
  EXPECT_TRUE(write("deferred;", FlushMode::Deferred));
  EXPECT_TRUE(write("now", FlushMode::Immediate));
  EXPECT_EQ(writer_->buffered(), 0u);
  EXPECT_EQ(arrived(), "deferred;now");
}

TEST_F(WriterTest, AnOverflowingWriteFlushesTheBufferFirstAndLargeBlocksGoStraightThrough) {
  open(8192, std::chrono::hours(1));
  EXPECT_TRUE(write(std::string(8150, 'a'), FlushMode::NoFlush));
  EXPECT_EQ(arrived(), "");
  EXPECT_TRUE(write(std::string(100, 'b'), FlushMode::NoFlush));
  EXPECT_EQ(arrived(), std::string(8150, 'a'));
  EXPECT_EQ(writer_->buffered(), 100u);
  EXPECT_TRUE(write(std::string(9000, 'c'), FlushMode::NoFlush));
  EXPECT_EQ(writer_->buffered(), 0u);
  EXPECT_EQ(arrived(), std::string(100, 'b') + std::string(9000, 'c'));
}

TEST_F(WriterTest, WithoutABufferEveryWriteGoesToTheSocket) {
  open(0, std::chrono::hours(1));
  EXPECT_TRUE(write("abc", FlushMode::NoFlush));
  EXPECT_TRUE(write("def", FlushMode::Deferred));
  EXPECT_EQ(writer_->buffered(), 0u);
  EXPECT_EQ(arrived(), "abcdef");
}

TEST_F(WriterTest, DestroyingTheWriterFlushesWhatIsLeftThenEndsTheStream) {
  open(8192, std::chrono::hours(1));
  EXPECT_TRUE(write("left over", FlushMode::Deferred));
  writer_.reset();
  EXPECT_EQ(text(read_n(peer_, 100)), "left over");  // read_n stops at the end of the stream
}

TEST_F(WriterTest, AWriteAfterThePeerHasGoneIsTheEndOfTheStream) {
  open(8192, std::chrono::hours(1));
  ::close(peer_);
  peer_ = -1;
  auto r = write("x", FlushMode::Immediate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BusError(BusErrorKind::Eof));
}

TEST_F(WriterTest, AnAbandonedWriteCountsExactlyWhatItTook) {
  open(8192, std::chrono::hours(1));
  const std::vector<uint8_t> big(16 << 20, 0x42);  // far more than the socket holds
  size_t taken = 0;
  auto r =
      rt_.block_on(orn::rt::with_timeout(100ms, writer_->write(big, FlushMode::Immediate, &taken)));
  EXPECT_FALSE(r);  // the peer reads nothing: the time limit passes
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, big.size());
  const size_t buffered = writer_->buffered();
  EXPECT_EQ(arrived().size() + buffered, taken);
}

TEST_F(WriterTest, ABrokenStreamRefusesEveryLaterWrite) {
  open(8192, std::chrono::hours(1));
  EXPECT_TRUE(write("partial", FlushMode::NoFlush));
  const BusError why(BusErrorKind::Io, "cut off");
  writer_->break_stream(why);
  auto r = write("x", FlushMode::Immediate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), why);
  EXPECT_EQ(text(read_n(peer_, 100)), "");  // the stream ends; the cut frame never leaves
}

// How many alarms of the writer's runtime are set: a planned flush with a long buf_ttl is one.
size_t alarms_set(Runtime& rt) { return orn::rt::detail::alarms(rt.executor()).size(); }

TEST_F(WriterTest, AShortBufTtlSendsWhatATaskWroteOnceItLetsGoWithNoTimer) {
  open(8192, 10us);
  rt_.block_on([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await writer_->write(bytes("head"), FlushMode::NoFlush));
    EXPECT_TRUE(co_await writer_->write(bytes("data"), FlushMode::Deferred));
    EXPECT_TRUE(co_await writer_->write(bytes("more"), FlushMode::Deferred));
    // Still this task's turn: the frames wait together, and nothing is timed.
    EXPECT_EQ(writer_->buffered(), 12u);
    EXPECT_EQ(arrived(), "");
    EXPECT_EQ(alarms_set(rt_), 0u);
  }());
  EXPECT_EQ(text(read_n(peer_, 12)), "headdatamore");
  EXPECT_EQ(alarms_set(rt_), 0u);
}

// A thread kept busy by one task after another (a burst of replies, each caller sending its next
// call) runs the flush planned by turn only at the end of the burst; the messages sent early in it
// must not wait that long. Here one task sends messages slowly without letting go of the thread.
// Publications sent so stay for the planned flush.
TEST_F(WriterTest, MessagesThatHaveWaitedBufTtlLeaveBeforeABusyTurnEndsPublicationsWait) {
  for (const FrameOp op : {FrameOp::Message, FrameOp::PublishTopic}) {
    SCOPED_TRACE(frame_op_name(op));
    writer_.reset();
    if (peer_ >= 0) ::close(peer_);
    open(8192, 10us);
    std::string sent;
    std::string early;
    rt_.block_on([&]() -> asio::awaitable<void> {
      for (uint32_t i = 0; i < 32; ++i) {
        const std::string data = std::to_string(100 + i);
        FrameHead head;
        head.op_id = i;
        head.op = op_byte(op, QoS::No);
        head.data_len = static_cast<uint32_t>(data.size());
        std::string frame(head.size(), '\0');
        head.write(reinterpret_cast<uint8_t*>(frame.data()));
        EXPECT_TRUE(writer_->try_append(head, bytes(data)));
        sent += frame + data;
        std::this_thread::sleep_for(50us);
      }
      early = arrived();  // still this task's turn
      co_return;
    }());
    if (op == FrameOp::Message) {
      EXPECT_FALSE(early.empty());
      EXPECT_LT(early.size(), sent.size());
    } else {
      EXPECT_EQ(early, "");
    }
    EXPECT_EQ(early + text(read_n(peer_, sent.size() - early.size())), sent);
  }
}

TEST_F(WriterTest, ALongBufTtlKeepsOneAlarmWhileBytesWaitAndNoneOnceTheyHaveLeft) {
  open(8192, std::chrono::hours(1));
  EXPECT_TRUE(write("a", FlushMode::Deferred));
  EXPECT_TRUE(write("b", FlushMode::Deferred));
  EXPECT_EQ(alarms_set(rt_), 1u);
  EXPECT_TRUE(write("c", FlushMode::Immediate));
  EXPECT_EQ(arrived(), "abc");
  EXPECT_EQ(alarms_set(rt_), 0u);

  // The alarm that comes due leaves nothing set behind it either.
  writer_.reset();
  open(8192, 20ms);
  EXPECT_TRUE(write("d", FlushMode::Deferred));
  EXPECT_EQ(text(read_n(peer_, 1)), "d");
  EXPECT_TRUE(rt_.block_on(eventually([&] { return alarms_set(rt_) == 0; })));
}

// A planned flush that finds the socket full hands the bytes to the flush task, which sends them
// once the peer reads again: no later write is needed to get them out.
TEST_F(WriterTest, BytesThatFindTheSocketFullLeaveOnceThePeerReadsWithoutAnotherWrite) {
  for (const Duration ttl : {Duration(10us), Duration(20ms)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::microseconds>(ttl).count());
    writer_.reset();
    if (peer_ >= 0) ::close(peer_);
    open(8192, ttl);
    const std::vector<uint8_t> big(16 << 20, 0x42);  // far more than the socket holds
    size_t taken = 0;
    EXPECT_FALSE(rt_.block_on(
        orn::rt::with_timeout(100ms, writer_->write(big, FlushMode::NoFlush, &taken))));
    ASSERT_GT(taken, 0u);
    EXPECT_TRUE(write("tail", FlushMode::Deferred));
    const auto got = read_n(peer_, taken + 4);
    ASSERT_EQ(got.size(), taken + 4);
    EXPECT_EQ(text(std::span(got).last(4)), "tail");
  }
}

// Writes `data`, then notes that the write has returned.
asio::awaitable<void> write_and_note(BusWriter& writer, std::string data, FlushMode mode,
                                     std::atomic<bool>& done) {
  EXPECT_TRUE(co_await writer.write(bytes(data), mode));
  done = true;
}

// A flush handed to the flush task whose wait runs out of time, for the lock (held by a writer
// waiting for the socket) or for the socket (the peer reads nothing), while a writer appends bytes
// and leaves them to the flush it finds planned: they must leave once the peer reads again, with
// no further write. The hook holds the flush task at its points while the test lines the writer
// up: in the first case the writer takes the lock before the task waits for it, and finishes
// (the peer reading) once that wait has run out; in the second it writes once the task's wait for
// the socket has run out.
TEST_F(WriterTest, BytesLeftToAFlushWhoseWaitRanOutLeaveWithoutAnotherWrite) {
  using Point = BusWriter::FlushTaskPoint;
  for (const Point writer_at : {Point::LockWait, Point::TimedOut}) {
    SCOPED_TRACE(writer_at == Point::LockWait ? "the lock" : "the socket");
    writer_.reset();
    if (peer_ >= 0) ::close(peer_);
    open(8192, 10us, SOCK_STREAM, 100ms);
    std::string got;  // what the peer has read
    std::atomic<bool> written{false};
    std::optional<orn::rt::TaskHandle<void>> writing;
    // The writer: a deferred write of 100 bytes, which first has to wait for the socket when the
    // buffer already holds 8150 bytes.
    auto start_writer = [&] {
      writing = orn::rt::spawn(rt_.executor(), write_and_note(*writer_, std::string(100, 't'),
                                                              FlushMode::Deferred, written));
    };
    // Whether the buffer's lock is held (an empty frame is taken without any effect otherwise).
    auto lock_held = [&] {
      size_t a = 0, b = 0;
      auto r = writer_->try_write_frame({}, {}, FlushMode::NoFlush, a, b);
      return r && *r == BusWriter::Attempt::Busy;
    };
    auto within = [](auto done) {
      const auto until = orn::rt::Clock::now() + 5s;
      while (!done() && orn::rt::Clock::now() < until) std::this_thread::sleep_for(1ms);
      return done();
    };
    bool drained = false;
    std::atomic<bool> hook_done{false};  // the peer's reads are the test's again
    writer_->set_flush_task_hook([&](Point p) {
      if (p == Point::LockWait) {
        if (writer_at != Point::LockWait || writing) return;
        // Nobody else takes the lock while the task is held here: once it is free, a held lock is
        // the writer's, which waits for the socket.
        ASSERT_TRUE(within([&] { return !lock_held(); }));
        start_writer();
        ASSERT_TRUE(within(lock_held));
        return;
      }
      if (drained) return;
      drained = true;
      if (!writing) start_writer();
      // The peer reads until the writer has finished.
      const bool finished = within([&] {
        got += arrived();
        return written.load();
      });
      hook_done = true;
      ASSERT_TRUE(finished);
    });

    // The socket full, then 8150 bytes whose planned flush goes to the flush task.
    const std::vector<uint8_t> big(16 << 20, 'f');
    size_t filled = 0;
    EXPECT_FALSE(rt_.block_on(
        orn::rt::with_timeout(50ms, writer_->write(big, FlushMode::NoFlush, &filled))));
    ASSERT_GT(filled, 0u);
    EXPECT_TRUE(write(std::string(8150, 'p'), FlushMode::Deferred));
    ASSERT_TRUE(rt_.block_on(eventually([&] { return hook_done.load(); })));
    const size_t total = filled + 8150 + 100;
    const auto rest = read_n(peer_, total - std::min(total, got.size()), 5s);
    got += text(rest);
    EXPECT_EQ(got.size(), total);
    EXPECT_TRUE(got.substr(filled) == std::string(8150, 'p') + std::string(100, 't'));
    (void)rt_.block_on(writing->join());
  }
}

// A timeout of zero makes every wait of the flush task run out at once. While the peer reads
// nothing, the task must still wait between its passes (not go round and round on a worker thread),
// and the bytes it was left must leave once the peer reads again.
TEST_F(WriterTest, AFlushTaskWithoutTimeToWaitDoesNotSpinWhileThePeerReadsNothing) {
  open(8192, 10us, SOCK_STREAM, Duration::zero());
  std::atomic<size_t> passes{0};
  writer_->set_flush_task_hook([&](BusWriter::FlushTaskPoint) { ++passes; });
  const std::vector<uint8_t> big(16 << 20, 'f');
  size_t filled = 0;
  EXPECT_FALSE(
      rt_.block_on(orn::rt::with_timeout(50ms, writer_->write(big, FlushMode::NoFlush, &filled))));
  ASSERT_GT(filled, 0u);
  EXPECT_TRUE(write(std::string(100, 'p'), FlushMode::Deferred));
  ASSERT_TRUE(rt_.block_on(eventually([&] { return passes.load() > 0; })));
  const auto from = std::chrono::steady_clock::now();
  const size_t before = passes.load();
  std::this_thread::sleep_for(200ms);
  const size_t counted = passes.load() - before;
  const auto waited = std::chrono::steady_clock::now() - from;
  // A pass waits some milliseconds at least; a task that spins makes thousands.
  EXPECT_LE(counted, 4 + static_cast<size_t>(waited / 5ms))
      << "passes in " << waited / 1ms << " ms";
  const auto got = read_n(peer_, filled + 100);
  ASSERT_EQ(got.size(), filled + 100);
  EXPECT_EQ(text(std::span(got).last(100)), std::string(100, 'p'));
}

// Writes `count` publication frames carrying `data`, each into the buffer at once when it can.
asio::awaitable<void> write_frames(BusWriter& writer, uint32_t count, std::string data) {
  for (uint32_t i = 0; i < count; ++i) {
    // Letting go of the thread now and then, as a task that takes a lock for each run of frames.
    if (i % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    FrameHead head;
    head.op_id = i;
    head.op = op_byte(FrameOp::PublishTopic, QoS::No);
    head.data_len = static_cast<uint32_t>(data.size());
    if (writer.try_append(head, bytes(data))) continue;
    // As a client writes a frame that waits: its head, then its data.
    std::string frame(head.size(), '\0');
    head.write(reinterpret_cast<uint8_t*>(frame.data()));
    if (!co_await writer.write(bytes(frame), FlushMode::NoFlush)) co_return;
    if (!co_await writer.write(bytes(data), FlushMode::Deferred)) co_return;
  }
}

// A writer that keeps writing while the flush task works through a full socket: once the peer
// reads again the frames must leave in full buffers, not one socket write per frame (the flush
// task and the writer taking turns at the lock, each turn carrying a frame or less along, which
// also makes the peer wake for every frame, so that it falls further behind).
TEST_F(WriterTest, AWriterThatKeepsWritingWhileTheSocketDrainsSendsFullBuffers) {
  open(8192, 10us, SOCK_SEQPACKET);
  int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  constexpr size_t kFrames = 20000;
  const std::string data(100, 'x');
  auto writing = orn::rt::spawn(rt_.executor(), write_frames(*writer_, kFrames, data));
  // The peer starts reading once the socket has filled up.
  std::this_thread::sleep_for(50ms);
  size_t got = 0;
  size_t records = 0;
  std::vector<char> buf(65536);
  const size_t expected = kFrames * (CLIENT_HEADER_LEN + data.size());
  while (got < expected) {
    const ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "after " << got << " of " << expected << " bytes";
    got += static_cast<size_t>(n);
    ++records;
    std::this_thread::sleep_for(20us);  // a peer a little slower than the writer
  }
  // About 270 full buffers, and a shorter write each time the writer lets go of its thread (the
  // planned flush comes due then): some 600 writes at most. Turns at the lock made thousands.
  EXPECT_LT(records, kFrames / 10) << got / records << " bytes per socket write";
  (void)rt_.block_on(writing.join());
}

}  // namespace
}  // namespace corvel
