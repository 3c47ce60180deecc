/*
 * Exercises a bounded channel with one receiving end and a channel for a single value: full,
 * closed, dropped at either end, cancelled, or with a party still waiting. Tests that suspend run
 * a coroutine to its end through Runtime::block_on, in one case on a bare io_context; those that
 * use only non-suspending calls need no runtime. Several tests drop an end at a chosen moment by
 * moving it into a local of an inner scope. Where a spawned task races the test body, the expected
 * values hold in either order.
 */
#include "orn-common/runtime/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"

namespace orn::rt {
namespace {

using namespace std::chrono_literals;

struct Msg {
  int producer = 0;
  int seq = 0;
};

// Takes the sender by value, so the coroutine frame owns it and gives it up when the task ends.
// The receiving loop of the test ends only once each producer has done so.
asio::awaitable<void> produce(Channel<Msg>::Sender tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    // Msg is trivially copyable, so building it inside the co_await expression stays clear of the
    // compiler fault described in runtime.h.
    EXPECT_EQ(co_await tx.send(Msg{producer, i}), SendResult::Sent);
  }
}

TEST(Channel, ManyProducersOnSeveralWorkersDeliverEverything) {
  constexpr int kProducers = 16;
  constexpr int kCount = 10000;
  Runtime rt(4);
  auto [tx, rx] = Channel<Msg>::open(64);
  for (int p = 0; p < kProducers; ++p) rt.spawn(produce(tx, p, kCount));
  { auto last = std::move(tx); }  // the producers hold the remaining senders

  // The sequence number expected next from each producer. Messages of different producers may
  // interleave freely; only the order within one producer is checked.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // The closure is a temporary that lives until the end of this statement. Capturing by reference
  // works because block_on does not return before the coroutine has ended.
  rt.block_on([&]() -> asio::awaitable<void> {
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->seq, next[m->producer]) << "producer " << m->producer;
      // Picks up from the number received, not the one expected, so a single gap is reported once
      // and not again for each later message of that producer.
      next[m->producer] = m->seq;
      ++next[m->producer];
      ++total;
    }
  }());
  EXPECT_EQ(total, kProducers * kCount);
}

TEST(Channel, CloseDeliversWhatIsBufferedThenEnds) {
  Runtime rt(2);
  auto [tx, rx] = Channel<int>::open(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) co_await tx.send(i);
    tx.close();
    // Three of the four places are taken, so there is still room: the refusal comes from the
    // close, not from a full buffer.
    EXPECT_EQ(co_await tx.send(4), SendResult::Closed);
    int four = 4;
    EXPECT_EQ(tx.try_send(std::move(four)), SendResult::Closed);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(co_await rx.recv(), std::optional<int>(i));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // The end is lasting: a second recv after the drain gives nullopt again and does not wait.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Channel, RecvSomeTakesEverythingBufferedInOrderAndLetsBlockedSendersOn) {
  Runtime rt(2);
  auto [tx, rx] = Channel<int>::open(3);
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) co_await tx.send(i);
    // All 3 places are taken, so this send either parks or starts after recv_some has made room.
    // In both cases 4 arrives only with the next batch.
    auto blocked = spawn(co_await asio::this_coro::executor, tx.send(4));
    std::vector<int> got{99};  // emptied first
    EXPECT_TRUE(co_await rx.recv_some(got));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(co_await blocked.join(), Result<SendResult>(SendResult::Sent));
    tx.close();
    EXPECT_TRUE(co_await rx.recv_some(got));
    EXPECT_EQ(got, std::vector<int>{4});
    // Closed and drained: the call reports the end and still empties the vector, which held 4 from
    // the call before.
    EXPECT_FALSE(co_await rx.recv_some(got));
    EXPECT_TRUE(got.empty());
  }());
}

// With a bound, the rest stays buffered, in order, for the next call.
TEST(Channel, RecvSomeTakesAtMostItsBound) {
  Runtime rt(2);
  auto [tx, rx] = Channel<int>::open(8);
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 5; ++i) co_await tx.send(i);
    std::vector<int> got;
    EXPECT_TRUE(co_await rx.recv_some(got, 2));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(co_await rx.recv_some(got, 0));  // taken as 1
    EXPECT_EQ(got, std::vector<int>{3});
    // Of the 5 values, 2 went with the first call and 1 with the second, which leaves 4 and 5.
    EXPECT_EQ(rx.size(), 2u);
    EXPECT_TRUE(co_await rx.recv_some(got, 8));
    EXPECT_EQ(got, (std::vector<int>{4, 5}));
  }());
}

TEST(Channel, TrySendTellsFullFromClosedAndKeepsTheValue) {
  auto [tx, rx] = Channel<std::string>::open(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), SendResult::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), SendResult::Sent);
  // std::move is only a cast; the string is taken only when the result is Sent. That lets a caller
  // retry with the same value after Full, as the next lines do after the receiver has gone.
  EXPECT_EQ(tx.try_send(std::move(c)), SendResult::Full);
  EXPECT_EQ(c, "c");
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(std::move(c)), SendResult::Closed);
  EXPECT_EQ(c, "c");
}

TEST(Channel, TrySendBelowLeavesThePlacesAboveItsLimitToOthers) {
  auto [tx, rx] = Channel<std::string>::open(3);
  std::string a = "a", b = "b", c = "c", d = "d";
  // The limit is compared with the places already in use: with limit 1 the first value finds 0 in
  // use and goes in, the second finds 1 and is refused, although the channel has 3 places.
  EXPECT_EQ(tx.try_send_below(std::move(a), 1), SendResult::Sent);
  EXPECT_EQ(tx.try_send_below(std::move(b), 1), SendResult::Full);
  EXPECT_EQ(b, "b");
  EXPECT_EQ(tx.try_send(std::move(b)), SendResult::Sent);
  EXPECT_EQ(tx.try_send_below(std::move(c), 9), SendResult::Sent);  // the capacity still bounds
  EXPECT_EQ(tx.try_send_below(std::move(d), 9), SendResult::Full);
  EXPECT_EQ(rx.size(), 3u);
}

TEST(Channel, ClosesWhenTheLastSenderGoes) {
  Runtime rt(2);
  auto [tx, rx] = Channel<int>::open(4);
  // A second sender keeps the channel open after the first has gone; the channel ends only when
  // this copy is dropped too, and the buffered 7 is still delivered before that end.
  auto copy = tx;
  rt.block_on([&]() -> asio::awaitable<void> {
    { auto gone = std::move(tx); }
    EXPECT_EQ(copy.try_send(7), SendResult::Sent);
    { auto gone = std::move(copy); }
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(7));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

// Holds its own sender in the frame, so the spawned task does not depend on a local of the test
// while it is suspended.
asio::awaitable<SendResult> send_one(Channel<int>::Sender tx, int v) {
  co_return co_await tx.send(v);
}

TEST(Channel, BlockedSenderResumesOnRoomAndFailsWhenReceiverGoes) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Channel<int>::open(1);
    co_await tx.send(1);
    auto blocked = spawn(ex, send_one(tx, 2));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    // Joining before the next recv shows that taking the 1 was enough to let the send of 2 finish
    // in the only place.
    EXPECT_EQ(co_await blocked.join(), Result<SendResult>(SendResult::Sent));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));

    // Fills the only place again, so the send of 4 cannot succeed before the receiver goes.
    co_await tx.send(3);
    auto refused = spawn(ex, send_one(tx, 4));
    co_await sleep(1ms);  // usually parks it first; either way the send must fail
    { auto gone = std::move(rx); }
    auto r = co_await refused.join();
    EXPECT_EQ(r, Result<SendResult>(SendResult::Closed));
  }());
}

asio::awaitable<bool> reserve_one(Channel<int>::Sender tx) {
  auto permit = co_await tx.reserve();
  // An empty permit means the channel closed while waiting; the short circuit then gives false
  // without touching it.
  co_return permit&& std::move(*permit).send(9) == SendResult::Sent;
}

// A permit holds its place against every other sender until it is filled or dropped; a sender
// waiting for a place gets the one a dropped permit gives back.
TEST(Channel, APermitHoldsItsPlaceUntilFilledOrDropped) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Channel<int>::open(2);
    auto first = tx.try_reserve();
    auto second = tx.try_reserve();
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(tx.try_reserve());
    EXPECT_EQ(tx.try_send(1), SendResult::Full);
    std::vector<int> some{1, 2};
    // Zero values sent, not an empty optional: the channel is open but the two permits hold both
    // places. Neither permit counts in rx.size(), which sees filled places only.
    EXPECT_EQ(tx.try_send_some(some), std::optional<size_t>(0));
    EXPECT_EQ(rx.size(), 0u);

    auto waiting = spawn(ex, reserve_one(tx));
    { auto dropped = std::move(*second); }
    EXPECT_EQ(co_await waiting.join(), Result<bool>(true));
    EXPECT_EQ(std::move(*first).send(8), SendResult::Sent);
    // In the order the places were filled, not taken.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(9));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(8));

    auto held = tx.try_reserve();
    EXPECT_TRUE(held);
    { auto gone = std::move(rx); }
    // A permit may outlive the receiver; filling it then reports Closed, and a new reserve gives
    // nullopt at once.
    EXPECT_EQ(std::move(*held).send(7), SendResult::Closed);
    EXPECT_EQ(co_await tx.reserve(), std::nullopt);
  }());
}

// Waiting for room ends when room comes, or at the deadline; it takes nothing.
TEST(Channel, WaitRoomUntilEndsWithRoomOrAtTheDeadline) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Channel<int>::open(1);
    // Room is looked for before the deadline, so a deadline already reached still gives true on an
    // empty channel.
    EXPECT_TRUE(co_await tx.wait_room_until(Clock::now()));
    co_await tx.send(1);
    EXPECT_FALSE(co_await tx.wait_room_until(Clock::now()));
    EXPECT_FALSE(co_await tx.wait_room_until(Clock::now() + 1ms));
    // Takes the sender as a parameter, which is copied into the coroutine frame. A capture would
    // live in the closure, which is destroyed at the end of this statement while the task runs on.
    // The deadline of 60 s is far enough that a true result comes from the recv below.
    auto waiting = spawn(ex, [](Channel<int>::Sender tx) -> asio::awaitable<bool> {
      co_return co_await tx.wait_room_until(Clock::now() + 60s);
    }(tx));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await waiting.join(), Result<bool>(true));
    EXPECT_EQ(rx.size(), 0u);
  }());
}

TEST(Channel, CancelledRecvTakesNothing) {
  Runtime rt(2);
  auto [tx, rx] = Channel<int>::open(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto r = co_await with_timeout(2ms, rx.recv());
    EXPECT_EQ(r, Result<std::optional<int>>(fail(Error::timeout())));
    // Sent after the timed-out recv has ended: if that waiter were still registered it could
    // swallow the 5. The 10 s limit below turns such a loss into a failed check instead of a hang.
    co_await tx.send(5);
    auto got = co_await with_timeout(10s, rx.recv());
    EXPECT_EQ(got, Result<std::optional<int>>(5));
  }());
}

// Refers to the caller's receiver, which must stay alive until the coroutine ends; the test
// ensures this by running the io_context to its end before its locals go.
asio::awaitable<bool> recv_on_strand(Channel<int>::Receiver& rx,
                                     asio::strand<asio::io_context::executor_type> strand) {
  co_await rx.recv();
  co_return strand.running_in_this_thread();
}

TEST(Channel, WaiterResumesOnItsOwnExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto [tx, rx] = Channel<int>::open(1);
  bool on_strand = false;
  asio::co_spawn(strand, recv_on_strand(rx, strand),
                 [&](std::exception_ptr, bool b) { on_strand = b; });
  // Passed uncalled, so co_spawn keeps the closure, and with it the captured reference, alive
  // while the coroutine runs.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await tx.send(1); }, asio::detached);
  // Two threads run the same io_context, so the receiver could resume on either one outside its
  // strand if the wake ignored its executor. The result is read only after both have finished.
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_TRUE(on_strand);
}

TEST(OneShot, DeliversReportsGoneReceiverAndClosesOnDroppedSender) {
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = OneShot<std::string>::open();
      EXPECT_TRUE(tx.send("reply"));
      // The second send is refused and leaves the first value in place, which recv then delivers.
      EXPECT_FALSE(tx.send("twice"));
      EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("reply"));
    }
    {
      auto [tx, rx] = OneShot<std::string>::open();
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = OneShot<std::string>::open();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send("nobody listens"));
    }
  }());
}

asio::awaitable<void> reply_later(OneShot<int>::Sender tx) {
  co_await sleep(1ms);
  tx.send(9);
}

TEST(OneShot, WaitingReceiverIsWokenFromAnotherTask) {
  Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<int>::open();
    spawn(co_await asio::this_coro::executor, reply_later(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(9));
  }());
}

// when_done: the outcome goes to the hook exactly once, whichever of sending, the sender going
// and setting the hook comes first; never after the receiver has gone.
TEST(OneShot, WhenDoneTakesTheOutcomeOnceInWhicheverOrder) {
  enum class Step { Hook, Send, DropSender, DropReceiver };
  const struct {
    std::vector<Step> steps;
    std::vector<std::optional<int>> seen;  // what the hook got, in order
    bool sent;                             // what send() reported
  } cases[] = {
      {{Step::Hook, Step::Send, Step::DropSender}, {7}, true},
      {{Step::Send, Step::Hook, Step::DropSender}, {7}, true},
      {{Step::Hook, Step::DropSender}, {std::nullopt}, false},
      {{Step::DropSender, Step::Hook}, {std::nullopt}, false},
      {{Step::Hook, Step::DropReceiver, Step::Send}, {}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto [tx, rx] = OneShot<int>::open();
    // Optionals let a step destroy either end at its place in the sequence; reset() on an end
    // already dropped does nothing.
    std::optional<OneShot<int>::Sender> sender(std::move(tx));
    std::optional<OneShot<int>::Receiver> receiver(std::move(rx));
    std::vector<std::optional<int>> seen;
    bool sent = false;
    for (Step s : c.steps) {
      switch (s) {
        case Step::Hook:
          receiver->when_done([&seen](std::optional<int> v) { seen.push_back(v); });
          break;
        case Step::Send:
          sent = sender->send(7);
          break;
        case Step::DropSender:
          sender.reset();
          break;
        case Step::DropReceiver:
          receiver.reset();
          break;
      }
    }
    // Drops whatever the steps left before comparing, so a wrong extra call of the hook would show
    // in seen. It also keeps the hook from outliving seen, which it refers to and which is
    // destroyed before both ends.
    sender.reset();
    receiver.reset();
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(OneShot, WhenDoneRunsInTheSendingTask) {
  Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = OneShot<int>::open();
    auto [done_tx, done_rx] = OneShot<int>::open();
    // The hook's captures are const; through the shared pointer it still reaches a non-const
    // sender, which lives at least as long as the hook.
    auto forward = std::make_shared<OneShot<int>::Sender>(std::move(done_tx));
    // The 9 from reply_later becomes 10. A sender dropped without a value would give -1 + 1 = 0,
    // so the check below tells the two apart.
    rx.when_done([forward](std::optional<int> v) { forward->send(v.value_or(-1) + 1); });
    spawn(co_await asio::this_coro::executor, reply_later(std::move(tx)));
    EXPECT_EQ(co_await done_rx.recv(), std::optional<int>(10));
  }());
}

}  // namespace
}  // namespace orn::rt
