#include "kst-mailbox/mailbox.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "kst-mailbox/command_queue.h"
#include "kst-mailbox/test_support.h"
#include "orn-common/runtime/test_helpers.h"

namespace kst_mailbox::tests {
namespace {

namespace fs = std::filesystem;
using orn::rt::error_of;
using spdlog::level::debug;
using spdlog::level::err;

orn::Error core(std::string msg) { return orn::Error(orn::ErrorKind::CoreError, std::move(msg)); }

using MailboxTest = MailboxFixture;

TEST_F(MailboxTest, RecordsReadBackInOrderFromTheRotatedBlock) {
  auto mb = open(options());
  EXPECT_EQ(mb->current_block(), block_name(0));
  for (auto s : {"first", "second", ""}) ASSERT_EQ(error_of(push(*mb, s)), std::nullopt);
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{"first", "second", ""}));
  EXPECT_EQ(mb->current_block(), block_name(1));
  EXPECT_EQ(fs::file_size(block_path(1)), 0u);
}

TEST_F(MailboxTest, DisabledMailboxWritesOnlyForcedRecords) {
  auto o = options();
  o.auto_enabled = false;
  auto mb = open(o);
  EXPECT_FALSE(mb->enabled());
  EXPECT_EQ(error_of(push(*mb, "dropped")), std::nullopt);
  EXPECT_EQ(error_of(push(*mb, "forced", {.force = true})), std::nullopt);
  mb->set_enabled(true);
  EXPECT_EQ(error_of(push(*mb, "enabled")), std::nullopt);
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{"forced", "enabled"}));
}

std::string text_of(const WriterCommand& c) {
  return std::string(c.payload->begin(), c.payload->end());
}

// The records `texts`, framed one after another, as the intake takes them.
Bytes framed(std::initializer_list<std::string_view> texts) {
  Bytes out;
  for (auto t : texts) EXPECT_TRUE(append_frame(out, FRAME_KIND_STATE, Bytes(t.begin(), t.end())));
  return out;
}

// The channel alone, with the test as its writer: nothing is taken until the test takes it.
TEST(CommandChannel, AFullChannelRefusesWithoutWaitQueuesWithWaitAndDropsAnAnswerNobodyWaitsFor) {
  orn::rt::Runtime rt(2);
  auto queue = CommandQueue::open(1, 1024, 1);
  auto send = [&](const std::string& text, bool wait) {
    WriterCommand cmd;
    cmd.payload = payload(text);
    return rt.spawn(queue->call(std::move(cmd), wait));
  };
  auto next = [&] {
    std::optional<WriterEvent> ev;
    EXPECT_TRUE(eventually([&] { return (ev = queue->try_next(nullptr)).has_value(); }));
    EXPECT_TRUE(ev && ev->type == WriterEvent::Type::Command);
    return ev ? std::move(ev->command) : WriterCommand();
  };
  // Of two commands without wait one takes the only slot, the other finds the channel full.
  auto a = send("a", false);
  auto b = send("b", false);
  ASSERT_TRUE(eventually([&] { return a.is_finished() || b.is_finished(); }));
  auto& refused = a.is_finished() ? a : b;
  auto& queued = a.is_finished() ? b : a;
  const std::string queued_text = a.is_finished() ? "b" : "a";
  EXPECT_EQ(error_of(rt.block_on(refused.join()).value()), orn::Error::busy("the writer is busy"));
  // With wait a command is queued as soon as there is room; each is answered as the writer says.
  auto waited = send("waited", true);
  WriterCommand first = next();
  EXPECT_EQ(text_of(first), queued_text);
  first.reply.answer(orn::fail(orn::Error::invalid_data("refused by the writer")));
  EXPECT_EQ(error_of(rt.block_on(queued.join()).value()),
            orn::Error::invalid_data("refused by the writer"));
  WriterCommand second = next();
  EXPECT_EQ(text_of(second), "waited");
  // Its requester stops waiting: the answer goes nowhere and the channel goes on.
  waited.abort();
  ASSERT_TRUE(eventually([&] { return waited.is_finished(); }));
  second.reply.answer(orn::Result<void>());
  auto after = send("after", false);
  WriterCommand third = next();
  EXPECT_EQ(text_of(third), "after");
  third.reply.answer(orn::Result<void>());
  EXPECT_EQ(error_of(rt.block_on(after.join()).value()), std::nullopt);
  queue->close_receiver();
}

TEST(CommandChannel, TheIntakeTakesWholeFramesUpToItsLimitAndGoesBeforeLaterCommands) {
  orn::rt::Runtime rt(1);
  auto queue = CommandQueue::open(4, 30, 1000);
  // Frames of 10, 14 and 9 bytes: the third would pass the limit of 30.
  Bytes frames = framed({"aaa", "bbbbbbb", "cc"});
  ASSERT_TRUE(queue->add_records(frames));
  EXPECT_EQ(frames, framed({"cc"}));
  Bytes more = framed({"d"});
  ASSERT_TRUE(queue->add_records(more));
  EXPECT_EQ(more, framed({"d"}));  // 32 bytes would pass it too
  // Below the write-out size and with no command waiting the records stay for the writer's tick.
  Bytes records;
  EXPECT_FALSE(queue->try_next(&records).has_value());
  // A command waits behind them: the records go first.
  WriterCommand cmd;
  cmd.type = CommandType::Rotate;
  auto rotation = rt.spawn(queue->call(std::move(cmd), true));
  std::optional<WriterEvent> ev;
  ASSERT_TRUE(eventually([&] { return (ev = queue->try_next(&records)).has_value(); }));
  EXPECT_EQ(ev->type, WriterEvent::Type::Records);
  EXPECT_EQ(records, framed({"aaa", "bbbbbbb"}));
  ev = queue->try_next(nullptr);
  ASSERT_TRUE(ev && ev->type == WriterEvent::Type::Command);
  EXPECT_EQ(ev->command.type, CommandType::Rotate);
  ev->command.reply.answer(orn::Result<void>());
  EXPECT_EQ(error_of(rt.block_on(rotation.join()).value()), std::nullopt);
  // Emptied, the intake takes a batch whole; once the writer has gone it takes nothing.
  records.clear();
  ASSERT_TRUE(queue->add_records(more));
  EXPECT_TRUE(more.empty());
  queue->close_receiver(&records);
  EXPECT_EQ(records, framed({"d"}));
  Bytes late = framed({"late"});
  EXPECT_FALSE(queue->add_records(late));
  EXPECT_EQ(late, framed({"late"}));
}

TEST_F(MailboxTest, IntakeRecordsGoInBeforeLaterCommandsAndAtTheTickAndAtAClose) {
  auto mb = open(options());
  Bytes frames = framed({"i1", "i2"});
  ASSERT_TRUE(mb->add_records(frames));
  EXPECT_TRUE(frames.empty());
  ASSERT_EQ(error_of(push(*mb, "pushed")), std::nullopt);
  Bytes later = framed({"i3"});
  ASSERT_TRUE(mb->add_records(later));
  // The tick writes out what waits.
  clock->advance(std::chrono::seconds(1));
  const std::size_t all = 3 * (FRAME_HEADER_SIZE + 2) + FRAME_HEADER_SIZE + 6;
  ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == all; }));
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{"i1", "i2", "pushed", "i3"}));
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  Bytes last = framed({"i4"});
  ASSERT_TRUE(mb->add_records(last));
  EXPECT_EQ(error_of(rt.block_on(mb->close())), std::nullopt);
  EXPECT_EQ(records(block_path(2)), std::vector<std::string>{"i4"});
  Bytes late = framed({"late"});
  EXPECT_FALSE(mb->add_records(late));
}

TEST_F(MailboxTest, PayloadLimitIs65535Bytes) {
  auto mb = open(options());
  const std::string largest(65535, 'l');
  EXPECT_EQ(error_of(push(*mb, largest)), std::nullopt);
  EXPECT_EQ(error_of(push(*mb, std::string(65536, 'x'))),
            orn::Error::invalid_data("frame too large"));
  EXPECT_EQ(error_of(push(*mb, "next")), std::nullopt);
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  EXPECT_EQ(fs::file_size(block_path(0)), 65542u + 7 + 4);
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{largest, "next"}));
}

TEST_F(MailboxTest, RotatesOnceTheBlockIsStrictlyLargerThanTheLimit) {
  auto o = options();
  o.max_block_size = 114;
  auto mb = open(o);
  const std::string p(49, 'p');  // 50-byte payloads, 57-byte frames
  ASSERT_EQ(error_of(push(*mb, p + "1")), std::nullopt);
  ASSERT_EQ(error_of(push(*mb, p + "2")), std::nullopt);  // 114 bytes: stays
  EXPECT_EQ(mb->current_block(), block_name(0));
  clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(error_of(push(*mb, p + "3")),
            std::nullopt);  // past the limit: rotated before the answer
  EXPECT_EQ(mb->current_block(), block_name(1));
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{p + "1", p + "2", p + "3"}));
  EXPECT_EQ(logs.count(debug, "rotating block due to size limit, mailbox " + dir), 1u);
}

TEST_F(MailboxTest, IdleBlockIsReplacedOnceOlderThanItsTtl) {
  auto o = options();
  o.block_ttl = std::chrono::seconds(10);
  auto mb = open(o);
  clock->advance(std::chrono::seconds(10));
  // A tick at exactly the ttl changes nothing.
  EXPECT_FALSE(push(*mb, std::string(65536, 'x')));
  EXPECT_EQ(mb->current_block(), block_name(0));
  EXPECT_EQ(logs.count(debug, "rotating block due to ttl"), 0u);

  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return mb->current_block() == block_name(11); }));
  EXPECT_FALSE(fs::exists(block_path(0)));  // it was empty: removed, not kept
  EXPECT_TRUE(fs::exists(block_path(11)));
  EXPECT_EQ(logs.count(debug, "rotating block due to ttl, mailbox " + dir), 1u);
  EXPECT_EQ(logs.count(debug, "new block opened " + block_path(0)), 1u);
}

TEST_F(MailboxTest, RotateKeepsABlockWithRecordsAndRemovesAnEmptyOne) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "r")), std::nullopt);
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  EXPECT_EQ(records(block_path(0)), std::vector<std::string>{"r"});
  auto listed = rt.block_on(mb->list_blocks());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].block_id, block_name(0));

  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);  // the current block is empty
  EXPECT_FALSE(fs::exists(block_path(1)));
  EXPECT_EQ(mb->current_block(), block_name(2));
}

// Blocks are named by the second they are opened in, so a block that fills within its own second
// cannot be followed by a new one before the next: it goes on taking records meanwhile, and
// nothing waits for the clock.
TEST_F(MailboxTest, ABlockFilledInItsOwnSecondTakesRecordsUntilTheNext) {
  auto o = options();
  o.max_block_size = 114;
  auto mb = open(o);
  const std::string p(49, 'p');  // 50-byte payloads, 57-byte frames
  for (int i = 1; i <= 4; ++i) {
    auto pushed = rt.spawn(mb->push(FRAME_KIND_STATE, payload(p + std::to_string(i)), {}));
    ASSERT_TRUE(eventually([&] { return pushed.is_finished(); })) << "record " << i;
    EXPECT_EQ(error_of(rt.block_on(pushed.join()).value()), std::nullopt);
  }
  EXPECT_EQ(mb->current_block(), block_name(0));
  // The tick of the next second rotates it.
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return mb->current_block() == block_name(1); }));
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{p + "1", p + "2", p + "3", p + "4"}));
  EXPECT_EQ(logs.count(debug, "rotating block due to size limit, mailbox " + dir), 1u);
}

TEST_F(MailboxTest, ARotationInTheBlocksOwnSecondIsAnsweredAtTheNextWhileRecordsGoOn) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "r")), std::nullopt);
  auto rotation = rt.spawn(mb->rotate());
  // Meanwhile the block stays the current one and takes what comes.
  ASSERT_EQ(error_of(push(*mb, "meanwhile")), std::nullopt);
  EXPECT_FALSE(rotation.is_finished());
  EXPECT_EQ(mb->current_block(), block_name(0));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return rotation.is_finished(); }));
  EXPECT_EQ(error_of(rt.block_on(rotation.join()).value()), std::nullopt);
  EXPECT_EQ(mb->current_block(), block_name(1));
  EXPECT_EQ(records(block_path(0)), (std::vector<std::string>{"r", "meanwhile"}));
}

TEST_F(MailboxTest, ARotationLateInASecondWaitsOnlyForTheNextOne) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "r")), std::nullopt);
  clock->advance(std::chrono::milliseconds(900));
  auto rotation = rt.spawn(mb->rotate());
  ASSERT_EQ(error_of(push(*mb, "meanwhile")), std::nullopt);
  EXPECT_FALSE(rotation.is_finished());
  clock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return rotation.is_finished(); }));
  EXPECT_EQ(error_of(rt.block_on(rotation.join()).value()), std::nullopt);
  EXPECT_EQ(mb->current_block(), block_name(1));
}

TEST_F(MailboxTest, ANameInUseByAnyFileIsNeverTaken) {
  fs::create_directories(block_path(0));  // a directory squats on the first name
  auto mb = open(options(), false);
  // The writer waits a second at a time until the name of the moment is free.
  std::string name;
  ASSERT_TRUE(eventually([&] {
    clock->advance(std::chrono::milliseconds(100));
    auto current = mb->current_block();
    if (current && fs::is_regular_file(dir + "/" + *current)) name = *current;
    return !name.empty();
  }));
  EXPECT_GT(BlockId::parse(name).value().secs, std::uint64_t(ManualClock::START_SECS));
  EXPECT_TRUE(fs::is_directory(block_path(0)));
}

TEST_F(MailboxTest, CloseWritesTheBlockOutAndStopsTheWriter) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "kept")), std::nullopt);
  EXPECT_EQ(error_of(rt.block_on(mb->close())), std::nullopt);
  EXPECT_EQ(mb->current_block(), std::nullopt);
  EXPECT_EQ(records(block_path(0)), std::vector<std::string>{"kept"});
  EXPECT_EQ(error_of(push(*mb, "late")), core("sending into a closed channel"));
  EXPECT_EQ(error_of(rt.block_on(mb->rotate())), core("sending into a closed channel"));
  EXPECT_EQ(error_of(rt.block_on(mb->close())), core("sending into a closed channel"));
}

TEST_F(MailboxTest, CloseRemovesAnEmptyBlock) {
  auto mb = open(options());
  EXPECT_EQ(error_of(rt.block_on(mb->close())), std::nullopt);
  EXPECT_FALSE(fs::exists(block_path(0)));
}

TEST_F(MailboxTest, BufferedRecordsReachTheFileOnTheNextTick) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "abc")), std::nullopt);
  EXPECT_EQ(fs::file_size(block_path(0)), 0u);  // in the 8 KiB buffer
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == 10; }));
  EXPECT_EQ(read_file(block_path(0)),
            (Bytes{0xa9, 0x20, 0x9d, 0x53, 0x01, 0x03, 0x00, 0x61, 0x62, 0x63}));
}

TEST_F(MailboxTest, AutoFlushWritesEveryRecordUnlessNoFlush) {
  auto o = options();
  o.auto_flush = true;
  auto mb = open(o);
  ASSERT_EQ(error_of(push(*mb, "abc")), std::nullopt);
  EXPECT_EQ(fs::file_size(block_path(0)), 10u);
  ASSERT_EQ(error_of(push(*mb, "bulk", {.no_flush = true})), std::nullopt);
  EXPECT_EQ(fs::file_size(block_path(0)), 10u);
}

TEST_F(MailboxTest, ConcurrentPushersAreAllWrittenInTheirOwnOrder) {
  constexpr int kTasks = 16, kRecords = 200;
  auto o = options();
  o.queue_size = 8;
  auto mb = open(o);
  std::vector<orn::rt::TaskHandle<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt.spawn([](std::shared_ptr<Mailbox> m, int t) -> asio::awaitable<int> {
      int failed = 0;
      for (int i = 0; i < kRecords; ++i) {
        auto p = payload(std::to_string(t) + ":" + std::to_string(i));
        auto r = co_await m->push(FRAME_KIND_STATE, std::move(p), {.wait = true});
        if (!r) ++failed;
      }
      co_return failed;
    }(mb, t)));
  }
  for (auto& t : tasks) EXPECT_EQ(rt.block_on(t.join()).value(), 0);
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  std::map<int, int> next;
  for (const auto& rec : records(block_path(0))) {
    const auto colon = rec.find(':');
    const int t = std::stoi(rec.substr(0, colon)), i = std::stoi(rec.substr(colon + 1));
    EXPECT_EQ(i, next[t]++) << rec;
  }
  ASSERT_EQ(next.size(), std::size_t(kTasks));
  for (auto [t, n] : next) EXPECT_EQ(n, kRecords) << t;
}

TEST_F(MailboxTest, EveryWayOfWritingARecordGivesTheSameBlock) {
  // With auto_flush every push goes through the writer; without it, a record that fits the buffer
  // is appended by its requester while the writer waits idle; intake records come in batches the
  // writer takes whole. All give the same block, across the buffer's edges.
  const std::size_t sizes[] = {0, 1, 100, 8000, 185, 7, 8186, 9000, 65535, 3};
  std::vector<std::uint8_t> blocks[3];
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    auto o = options();
    o.path = tmp / std::to_string(way);
    o.auto_flush = way == 1;
    auto mb = rt.block_on(Mailbox::create("test", o, clock)).value();
    ASSERT_TRUE(eventually([&] { return fs::exists(o.path + "/" + block_name(0)); }));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string text(sizes[i], static_cast<char>('a' + i));
      if (way == 2) {
        Bytes frames = framed({text});
        ASSERT_TRUE(mb->add_records(frames));
        EXPECT_TRUE(frames.empty());
      } else {
        EXPECT_EQ(error_of(push(*mb, text)), std::nullopt);
        if (i == 4) {
          EXPECT_EQ(error_of(push(*mb, std::string(65536, 'x'))),
                    orn::Error::invalid_data("frame too large"));
        }
      }
    }
    ASSERT_EQ(error_of(rt.block_on(mb->close())), std::nullopt);
    blocks[way] = read_file(o.path + "/" + block_name(0));
  }
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[0], blocks[2]);
  EXPECT_EQ(blocks[0].size(),
            7 * std::size(sizes) + 100 + 1 + 3 + 8000 + 185 + 7 + 8186 + 9000 + 65535);
}

// A block removed or cut short behind the writer's back is noticed at the next tick: logged, and
// what comes after goes into a new block, never into the damaged one (nor after a hole in it).
TEST_F(MailboxTest, ABlockRemovedOrCutWhileBeingWrittenIsLoggedAndReplaced) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path);
    std::string log;
  } cases[] = {
      {"removed", [](const std::string& p) { fs::remove(p); }, "was removed while being written"},
      {"cut in a frame", [](const std::string& p) { fs::resize_file(p, 10); },
       "was cut from 16 to 10 bytes while being written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir = tmp / c.name;
    clock = std::make_shared<ManualClock>();
    auto mb = open(options());
    ASSERT_EQ(error_of(push(*mb, "a")), std::nullopt);
    ASSERT_EQ(error_of(push(*mb, "b")), std::nullopt);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) == 16; }));
    c.spoil(block_path(0));
    ASSERT_EQ(error_of(push(*mb, "c")), std::nullopt);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return mb->current_block() == block_name(2); }));
    EXPECT_EQ(logs.count(err, "block " + block_path(0) + " " + c.log), 1u);
    ASSERT_EQ(error_of(push(*mb, "d")), std::nullopt);
    EXPECT_EQ(error_of(rt.block_on(mb->close())), std::nullopt);
    EXPECT_EQ(records(block_path(2)), (std::vector<std::string>{"c", "d"}));
    mb.reset();
  }
}

TEST_F(MailboxTest, CreationFailsWhenTheDirectoryCannotBeMade) {
  write_file(tmp / "file", 1);
  auto o = options();
  o.path = tmp / "file/box";
  auto mb = rt.block_on(Mailbox::create("test", o, clock));
  ASSERT_FALSE(mb);
  EXPECT_EQ(mb.error().kind, orn::ErrorKind::IOError);
  EXPECT_NE(mb.error().message->find(o.path), std::string::npos) << mb.error().display();
  o = options();
  o.queue_size = 0;
  EXPECT_EQ(rt.block_on(Mailbox::create("test", o, clock)).error().kind,
            orn::ErrorKind::InvalidData);
}

TEST(MailboxShutdown, ARuntimeEndingRightAfterItsMailboxesFreesEveryTask) {
  // Run under the leak checker: a writer or a requester still parked when the runtime ends must
  // be freed, not kept alive by the queue it waits on.
  TempDir tmp;
  for (int round = 0; round < 10; ++round) {
    auto clock = std::make_shared<ManualClock>();
    orn::rt::Runtime rt(2);
    MailboxOptions o;
    o.path = tmp / ("box" + std::to_string(round));
    o.queue_size = 4;
    o.cleanup_period = std::chrono::hours(1);
    o.block_ttl = std::chrono::hours(1);
    o.max_block_size = 1 << 20;
    o.auto_enabled = true;
    auto mb = rt.block_on(Mailbox::create("test", o, clock)).value();
    ASSERT_TRUE(eventually([&] { return mb->current_block().has_value(); }));
    if (round % 2 == 1) {
      // A rotation waits for the next second, its requester for the answer.
      ASSERT_EQ(error_of(rt.block_on(mb->push(FRAME_KIND_STATE, payload("r"), {}))), std::nullopt);
      rt.spawn(mb->rotate());
      rt.spawn(mb->push(FRAME_KIND_STATE, payload("waiting"), {}));
    }
    mb.reset();
  }
}

TEST(MailboxShutdown, ATaskStillParkedWhenItsRuntimeEndsIsReleasedWithIt) {
  // The queue outlives the runtime, as a mailbox kept in a process-wide table does: the writer
  // parked on it must go with the runtime, not when the queue goes later.
  auto queue = CommandQueue::open(1, 1024, 1);
  {
    orn::rt::Runtime rt(1);
    rt.spawn([](std::shared_ptr<CommandQueue> q) -> asio::awaitable<void> {
      co_await q->wait_next(nullptr, true);
    }(queue));
    rt.block_on([]() -> asio::awaitable<void> { co_return; }());  // runs after it has parked
  }
  EXPECT_FALSE(queue->try_next(nullptr).has_value());
  queue.reset();
}

TEST(MailboxOrder, DigestIsTheSha256OfThePathReadAsLittleEndianWords) {
  using Digest = std::array<std::uint8_t, 32>;
  auto with = [](std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    Digest d{};
    for (auto [i, v] : bytes) d[i] = v;
    return d;
  };
  // Byte 7 is the most significant of the first word, byte 0 the least.
  EXPECT_TRUE(compare_path_digests(with({{0, 0xff}}), with({{7, 0x01}})) < 0);
  EXPECT_TRUE(compare_path_digests(with({{1, 0x01}}), with({{0, 0xff}, {1, 0x01}})) < 0);
  // The first word decides before any byte of the second.
  EXPECT_TRUE(compare_path_digests(with({{0, 0x01}}), with({{8, 0xff}, {31, 0xff}})) > 0);
  EXPECT_TRUE(compare_path_digests(with({{31, 1}}), with({{31, 1}})) == 0);

  TempDir tmp;
  orn::rt::Runtime rt(1);
  MailboxOptions o;
  o.queue_size = 1;
  o.cleanup_period = std::chrono::hours(1);
  o.block_ttl = std::chrono::hours(1);
  std::vector<std::shared_ptr<Mailbox>> boxes;
  for (auto name : {"a", "b", "c", "d"}) {
    o.path = tmp / name;
    boxes.push_back(rt.block_on(Mailbox::create(name, o)).value());
    Digest expected;
    SHA256(reinterpret_cast<const unsigned char*>(o.path.data()), o.path.size(), expected.data());
    EXPECT_EQ(boxes.back()->path_digest(), expected);
  }
  std::sort(boxes.begin(), boxes.end(), MailboxOrder());
  for (std::size_t i = 1; i < boxes.size(); ++i) {
    EXPECT_TRUE(compare_path_digests(boxes[i - 1]->path_digest(), boxes[i]->path_digest()) < 0);
    EXPECT_FALSE(*boxes[i - 1] == *boxes[i]);
  }
  for (auto& b : boxes) EXPECT_EQ(error_of(rt.block_on(b->close())), std::nullopt);
}

}  // namespace
}  // namespace kst_mailbox::tests
