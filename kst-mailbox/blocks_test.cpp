// Listing, handing out, loading, deleting and cleaning the blocks of a mailbox directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "kst-mailbox/mailbox.h"
#include "kst-mailbox/test_support.h"
#include "orn-common/runtime/test_helpers.h"

namespace kst_mailbox::tests {
namespace {

namespace fs = std::filesystem;
using orn::rt::error_of;
using spdlog::level::err;
using spdlog::level::warn;

constexpr std::int64_t NS = 1'000'000'000;

// Files are laid out before the mailbox starts, so its cleaner's first pass (made at once) sees
// them all.
class BlocksTest : public MailboxFixture {
 protected:
  // A closed block written by hand, modified `age_secs` before the clock's start.
  std::string closed_block(std::string_view name, std::size_t size, std::int64_t age_secs = 100) {
    fs::create_directories(dir);
    const std::string path = dir + "/" + std::string(name);
    write_file(path, size);
    set_mtime(path, (ManualClock::START_SECS - age_secs) * NS);
    return path;
  }

  std::vector<std::string> listed(Mailbox& mb) {
    auto r = rt.block_on(mb.list_blocks());
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> names;
    if (r) {
      for (const auto& b : *r) names.push_back(b.block_id);
    }
    return names;
  }

  std::optional<Block> get_block(Mailbox& mb) {
    auto r = rt.block_on(mb.get_block());
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }

  // Waits until the cleaner has finished `passes` passes: passes run one after another, so that
  // is when the next one starts. The wall clock stays, so the next pass decides alike.
  void await_cleaner_passes(std::size_t passes, Duration period) {
    const std::string line = "cleaning old blocks, mailbox " + dir;
    ASSERT_TRUE(eventually([&] { return logs.count(spdlog::level::debug, line) >= passes; }));
    clock->advance_mono(period);
    ASSERT_TRUE(eventually([&] { return logs.count(spdlog::level::debug, line) > passes; }));
  }

  void write_out_current(Mailbox& mb, std::string_view record) {
    ASSERT_EQ(error_of(push(mb, record)), std::nullopt);
    clock->advance_mono(std::chrono::seconds(1));  // the next tick writes the buffer out
    ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) > 0; }));
  }
};

TEST_F(BlocksTest, AnEmptyMailboxHasNothingToHandOut) {
  auto mb = open(options());
  EXPECT_EQ(listed(*mb), std::vector<std::string>{});
  EXPECT_EQ(get_block(*mb), std::nullopt);
  EXPECT_EQ(rt.block_on(mb->total_size()).value(), 0u);
}

TEST_F(BlocksTest, TheCurrentBlockIsHandedOutRotatedOnceItHasBytesOnDisk) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "abc")), std::nullopt);
  EXPECT_EQ(get_block(*mb), std::nullopt);  // the record is still in the buffer
  clock->advance(std::chrono::seconds(1));  // the tick writes it out; the next name is free
  ASSERT_TRUE(eventually([&] { return fs::file_size(block_path(0)) > 0; }));

  const auto b = get_block(*mb);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->block_id, block_name(0));
  EXPECT_EQ(b->path, block_path(0));
  EXPECT_TRUE(b->last);
  EXPECT_EQ(mb->current_block(), block_name(1));
  // Offered again until deleted, now as a closed block; then nothing, as the new block has
  // nothing on disk yet.
  const auto again = get_block(*mb);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->block_id, block_name(0));
  EXPECT_FALSE(again->last);
  EXPECT_EQ(error_of(rt.block_on(mb->delete_block(block_name(0)))), std::nullopt);
  EXPECT_EQ(get_block(*mb), std::nullopt);
}

TEST_F(BlocksTest, ClosedBlocksAreHandedOutOldestFirstThenTheCurrentOne) {
  closed_block("mbb_30", 10, 50);
  closed_block("mbb_10", 10, 60);  // oldest by modification time, whatever its name
  closed_block("mbb_20", 10, 40);
  auto mb = open(options());
  write_out_current(*mb, "current");
  clock->advance(std::chrono::seconds(1));  // the rotation finds a free name

  std::vector<std::pair<std::string, bool>> handed;
  for (int i = 0; i < 5; ++i) {
    auto b = get_block(*mb);
    if (!b) break;
    EXPECT_EQ(get_block(*mb)->block_id, b->block_id) << "handed out again until deleted";
    handed.emplace_back(b->block_id, b->last);
    EXPECT_EQ(error_of(rt.block_on(mb->delete_block(b->block_id))), std::nullopt);
  }
  EXPECT_EQ(handed,
            (std::vector<std::pair<std::string, bool>>{
                {"mbb_10", false}, {"mbb_30", false}, {"mbb_20", false}, {block_name(0), true}}));
}

// A block closed by size and the first writes of the next one can carry the very same
// modification time (timestamps are coarser than the writes): the order they were opened in
// decides, never the directory's own order.
TEST_F(BlocksTest, OfEqualModificationTimesTheEarlierOpenedGoesFirst) {
  std::vector<std::string> names;
  for (int secs = 95; secs <= 120; ++secs) names.push_back("mbb_" + std::to_string(secs));
  names.push_back("mbb_0121");  // not written by a mailbox, but a block name all the same
  for (auto it = names.rbegin(); it != names.rend(); ++it) closed_block(*it, 10, 5);
  auto mb = open(options());

  std::vector<std::string> handed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto b = get_block(*mb);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->last);
    handed.push_back(b->block_id);
    EXPECT_EQ(error_of(rt.block_on(mb->delete_block(b->block_id))), std::nullopt);
  }
  EXPECT_EQ(handed, names);
  EXPECT_EQ(mb->current_block(), block_name(0));  // no rotation
}

// The path handed out is canonical: the mailbox directory with its links resolved (one the plant
// set up, here, and a relative part), joined with the block's own name.
TEST_F(BlocksTest, ABlockIsHandedOutByItsCanonicalPath) {
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  dir = tmp / "link/../link";
  closed_block("mbb_7", 10);
  auto mb = open(options());
  const auto b = get_block(*mb);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, fs::canonical(tmp / "real").string() + "/mbb_7");
  EXPECT_EQ(mb->path(), dir);  // listings and logs keep the directory as configured
  auto content = rt.block_on(load_block(*b));
  ASSERT_TRUE(content) << content.error().display();
  EXPECT_EQ(content->data, read_file(tmp / "real/mbb_7"));
}

// Whoever can write into the mailbox swaps a block file for a link to a file of the same name
// outside it, over and over, while blocks are handed out and read: a link is never read through,
// whenever it was swapped in.
TEST_F(BlocksTest, ABlockSwappedForALinkIsNeverReadThroughIt) {
  const std::string inside = closed_block("mbb_7", 10);
  fs::create_directories(tmp / "outside");
  const std::string outside = tmp / "outside/mbb_7";
  write_file(outside, 20);  // told apart by its size
  const std::string keep = dir + "/keep", staged = dir + "/staged";
  ASSERT_EQ(::link(inside.c_str(), keep.c_str()), 0);
  auto mb = open(options());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Each step replaces mbb_7 in one rename: the name is always there, a file or a link.
    for (bool as_link = true; !stop.load(); as_link = !as_link) {
      ::unlink(staged.c_str());
      const int made = as_link ? ::symlink(outside.c_str(), staged.c_str())
                               : ::link(keep.c_str(), staged.c_str());
      if (made == 0) ::rename(staged.c_str(), inside.c_str());
    }
  });
  std::size_t read = 0, refused = 0, through_link = 0;
  for (int i = 0; i < 1000; ++i) {
    auto b = rt.block_on(mb->get_block());
    if (!b || !*b) continue;
    ASSERT_EQ((*b)->path, inside);  // never the link's target
    auto content = rt.block_on(load_block(**b));
    if (!content) {
      ++refused;
      continue;
    }
    ++read;
    if (content->data.size() != 10) ++through_link;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(through_link, 0u) << read << " blocks read, " << refused << " refused";
  EXPECT_GT(read, 0u);
}

// A get_block that waits for the rotation of the block being written (opened in this second: the
// next name is not free yet) when the mailbox closes is told that the mailbox is closing: the
// block was not rotated, and nothing is taken for a rotation that went wrong.
TEST_F(BlocksTest, AGetBlockWaitingForARotationIsToldThatTheMailboxIsClosing) {
  auto mb = open(options());
  write_out_current(*mb, "current");
  auto handing = rt.spawn(mb->get_block());
  // The clock stands still: the rotation, asked for once the walk is done, waits for the next
  // second until the close.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(handing.is_finished());
  EXPECT_EQ(error_of(close_within(*mb)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return handing.is_finished(); }, 5s));
  const auto r = rt.block_on(handing.join()).value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), orn::Error(orn::ErrorKind::Aborted, "mailbox is closing"));
  EXPECT_EQ(records(block_path(0)), std::vector<std::string>{"current"});
}

TEST_F(BlocksTest, ListingIsSortedByNameAsBytesAndLeavesOutTheCurrentBlock) {
  closed_block("mbb_999", 5);
  closed_block("mbb_1000", 7);
  closed_block("mbb_1", 0);
  auto mb = open(options());
  write_out_current(*mb, "current");
  auto r = rt.block_on(mb->list_blocks());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<BlockInfo>{{"mbb_1000", dir + "/mbb_1000", 7},
                                        {"mbb_999", dir + "/mbb_999", 5}}));
}

TEST_F(BlocksTest, EveryWalkTakesOnlyRegularFilesWithBlockNames) {
  // All of size 0: the cleaner removes any empty file it takes for a block.
  const std::string ignored[] = {"MBB_1", "mbb", "mbb_", "mbb_abc", "mbb_1.tmp", "mbb_\xff"};
  for (const auto& name : ignored) closed_block(name, 0);
  closed_block("mbb_0", 0);
  fs::create_directory(dir + "/mbb_1");
  write_file(tmp / "target", 0);
  fs::create_symlink(tmp / "target", dir + "/mbb_2");
  closed_block("mbb_0123", 10);
  closed_block("mbb_00", 10);
  auto o = options();
  o.cleanup_period = std::chrono::seconds(60);
  auto mb = open(o);

  await_cleaner_passes(1, o.cleanup_period);
  EXPECT_FALSE(fs::exists(dir + "/mbb_0"));
  for (const auto& name : ignored) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  EXPECT_TRUE(fs::is_directory(dir + "/mbb_1"));
  EXPECT_TRUE(fs::is_symlink(dir + "/mbb_2"));
  EXPECT_TRUE(fs::exists(tmp / "target"));
  EXPECT_EQ(logs.count(err, "unable to cleanup"), 0u);

  EXPECT_EQ(listed(*mb), (std::vector<std::string>{"mbb_00", "mbb_0123"}));
  EXPECT_EQ(rt.block_on(mb->total_size()).value(), 20u);
  auto b = get_block(*mb);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->block_id == "mbb_0123" || b->block_id == "mbb_00");
  EXPECT_EQ(error_of(rt.block_on(mb->delete_block("mbb_0123"))), std::nullopt);
  EXPECT_EQ(error_of(rt.block_on(mb->delete_block("mbb_00"))), std::nullopt);
  EXPECT_EQ(listed(*mb), std::vector<std::string>{});
}

TEST_F(BlocksTest, TotalSizeCountsEveryBlockFileWithTheCurrentOne) {
  closed_block("mbb_5", 100);
  write_file(dir + "/readme", 10);
  auto mb = open(options());
  write_out_current(*mb, std::string(33, 'c'));  // a 40-byte frame
  EXPECT_EQ(fs::file_size(block_path(0)), 40u);
  EXPECT_EQ(rt.block_on(mb->total_size()).value(), 140u);
}

TEST_F(BlocksTest, TheCleanerRemovesEmptyAndAgedBlocksButNeverTheCurrentOne) {
  const auto now = ManualClock::START_SECS * NS;
  const std::string exact = closed_block("mbb_1", 10), older = closed_block("mbb_2", 10),
                    fresh = closed_block("mbb_3", 10), empty = closed_block("mbb_4", 0, 0);
  set_mtime(exact, now - 100 * NS);      // exactly `keep` old: stays
  set_mtime(older, now - 100 * NS - 1);  // a nanosecond older: removed
  set_mtime(fresh, now - 10 * NS);
  auto o = options();
  o.keep = std::chrono::seconds(100);
  o.cleanup_period = std::chrono::seconds(60);
  auto mb = open(o);

  await_cleaner_passes(1, o.cleanup_period);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(logs.find(warn, "removing unprocessed block"),
            std::vector<std::string>{"removing unprocessed block " + older});

  // The current block, empty and old, is left alone.
  set_mtime(block_path(0), now - 1000 * NS);
  await_cleaner_passes(2, o.cleanup_period);
  EXPECT_TRUE(fs::exists(block_path(0)));
}

TEST_F(BlocksTest, DeleteTakesOnlyBlockNamesOfThisMailbox) {
  closed_block("mbb_0123", 10);
  closed_block("mbb_7", 10);
  write_file(tmp / "outside", 10);
  auto mb = open(options());
  const std::string refused[] = {
      "mbb_a/b", "foo", "mbb_", "mbb_../outside", std::string("mbb_7\0", 6), "mbb_7/"};
  for (const auto& name : refused) {
    EXPECT_EQ(error_of(rt.block_on(mb->delete_block(name))),
              orn::Error::invalid_data("invalid block name"))
        << name;
  }
  EXPECT_EQ(error_of(rt.block_on(mb->delete_block(block_name(0)))),
            orn::Error::access("the block is in use"));
  auto missing = rt.block_on(mb->delete_block("mbb_42"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), orn::Error::from_errno(ENOENT));
  EXPECT_EQ(error_of(rt.block_on(mb->delete_block("mbb_0123"))), std::nullopt);
  EXPECT_EQ(listed(*mb), std::vector<std::string>{"mbb_7"});
  EXPECT_TRUE(fs::exists(tmp / "outside"));
  EXPECT_TRUE(fs::exists(block_path(0)));
}

TEST_F(BlocksTest, CleanupRotatesAndRemovesEveryClosedBlock) {
  for (auto name : {"mbb_1", "mbb_2", "mbb_3"}) closed_block(name, 10, 1);
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "current")), std::nullopt);
  clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(error_of(rt.block_on(mb->cleanup())), std::nullopt);
  EXPECT_EQ(logs.count(warn, "removing unprocessed block"), 4u);
  EXPECT_EQ(logs.count(warn, "removing unprocessed block " + block_path(0)), 1u);
  EXPECT_EQ(mb->current_block(), block_name(1));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>{block_name(1)});
}

TEST_F(BlocksTest, LoadBlockReadsTheWholeFileAtTheGivenPath) {
  auto mb = open(options());
  ASSERT_EQ(error_of(push(*mb, "abc")), std::nullopt);
  ASSERT_EQ(error_of(rotate(*mb)), std::nullopt);
  const Block b{block_name(0), block_path(0), true};
  auto content = rt.block_on(load_block(b));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->block_id, block_name(0));
  EXPECT_TRUE(content->last);
  EXPECT_EQ(content->data, read_file(block_path(0)));
  EXPECT_EQ(read_block(content->data).payloads, std::vector<std::string>{"abc"});

  const Block missing{"mbb_9", dir + "/mbb_9", false};
  EXPECT_EQ(error_of(rt.block_on(load_block(missing))), orn::Error::from_errno(ENOENT));
  EXPECT_EQ(error_of(rt.block_on(load_block(missing, "box"))),
            orn::Error(orn::ErrorKind::IOError, "unable to load mailbox box block mbb_9: " +
                                                    *orn::Error::from_errno(ENOENT).message));
  const Block directory{"mbb_1", dir, false};
  EXPECT_EQ(error_of(rt.block_on(load_block(directory))), orn::Error::from_errno(EISDIR));
  const Block bad_name{"../mbb_1", block_path(0), false};
  EXPECT_EQ(error_of(rt.block_on(load_block(bad_name))),
            orn::Error::invalid_data("invalid block name"));
}

// Between the collector's answer and the read, an entry of the mailbox can be replaced: a link
// is not followed (its target is not sent to the peer) and a pipe neither blocks nor is read.
TEST_F(BlocksTest, LoadBlockReadsOnlyARegularFileAndFollowsNoLink) {
  fs::create_directories(dir);
  write_file(dir + "/secret", 100);
  fs::create_symlink(dir + "/secret", dir + "/mbb_1");
  ASSERT_EQ(::mkfifo((dir + "/mbb_2").c_str(), 0600), 0);
  for (const char* name : {"mbb_1", "mbb_2"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const std::string text = "block file " + path + " is not a regular file";
    EXPECT_EQ(error_of(rt.block_on(load_block(Block{name, path, false}))),
              orn::Error(orn::ErrorKind::IOError, text));
    EXPECT_EQ(error_of(rt.block_on(load_block(Block{name, path, false}, "box"))),
              orn::Error(orn::ErrorKind::IOError,
                         fmt::format("unable to load mailbox box block {}: {}", name, text)));
  }
}

TEST_F(BlocksTest, LoadBlockRefusesAFileOverTheLimitWithoutReadingIt) {
  fs::create_directories(dir);
  const std::string path = dir + "/mbb_1";
  const auto limit = MAX_LOAD_BLOCK_SIZE;
  write_file(path, 0);
  // Sparse files: they take no disk.
  for (std::uint64_t size : {limit + 1, std::uint64_t{64} << 30}) {
    fs::resize_file(path, size);
    const std::string text =
        fmt::format("block file {} is {} bytes, over the limit of {} bytes", path, size, limit);
    EXPECT_EQ(error_of(rt.block_on(load_block(Block{"mbb_1", path, false}))),
              orn::Error(orn::ErrorKind::IOError, text));
    EXPECT_EQ(
        error_of(rt.block_on(load_block(Block{"mbb_1", path, false}, "box"))),
        orn::Error(orn::ErrorKind::IOError, "unable to load mailbox box block mbb_1: " + text));
  }
}

TEST(ReadToEnd, ReadsAFileLargerThanItsBufferWhole) {
  TempDir tmp;
  const std::string path = tmp.path() + "/file";
  Bytes bytes(600 * 1024 + 3);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Bytes data{1, 2, 3};  // replaced, not appended to
  EXPECT_EQ(read_to_end(fd, data, MAX_LOAD_BLOCK_SIZE), 0);
  ::close(fd);
  EXPECT_TRUE(data == bytes);
}

TEST(ReadToEnd, StreamingGivesTheSizeThenTheWholeFileInBoundedPieces) {
  orn::rt::Runtime rt(1, 1);
  TempDir tmp;
  const std::string path = tmp.path() + "/mbb_1";
  Bytes bytes(200 * 1024 + 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  struct Seen {
    std::vector<std::uint64_t> starts;
    Bytes data;
    std::size_t largest = 0;
  };
  auto seen = std::make_shared<Seen>();
  BlockPieces to{[seen](std::uint64_t size) { seen->starts.push_back(size); },
                 [seen](std::span<const std::uint8_t> piece) {
                   EXPECT_EQ(seen->starts.size(), 1u);
                   seen->largest = std::max(seen->largest, piece.size());
                   seen->data.insert(seen->data.end(), piece.begin(), piece.end());
                 }};
  auto r = rt.block_on(stream_block(Block{"mbb_1", path, false}, std::nullopt, std::move(to)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(seen->starts, std::vector<std::uint64_t>{bytes.size()});
  EXPECT_TRUE(seen->data == bytes);
  EXPECT_LE(seen->largest, std::size_t{64} << 10);
  // Its refusals are load_block's.
  BlockPieces none{[](std::uint64_t) {}, [](std::span<const std::uint8_t>) {}};
  EXPECT_EQ(rt.block_on(stream_block(Block{"mbb_2", tmp.path() + "/mbb_2", false}, "box",
                                     std::move(none)))
                .error(),
            rt.block_on(load_block(Block{"mbb_2", tmp.path() + "/mbb_2", false}, "box")).error());
}

TEST(ReadToEnd, StopsOneByteAfterTheLimit) {
  struct Case {
    const char* what;
    const char* path;
    std::size_t size;  // of a file written first; ignored for a device
    int err;
    std::size_t kept;  // bytes left in the buffer
  } cases[] = {
      {"under the limit", "file", 999, 0, 999},
      {"at the limit", "file", 1000, 0, 1000},
      {"over the limit", "file", 1001, EFBIG, 0},
      // A device that says it is empty and never ends: reading stops past the limit.
      {"endless device", "/dev/zero", 0, EFBIG, 1001},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = c.path;
    if (path == "file") {
      path = tmp.path() + "/file";
      write_file(path, c.size);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes data;
    EXPECT_EQ(read_to_end(fd, data, 1000), c.err);
    ::close(fd);
    EXPECT_EQ(data.size(), c.kept);
  }
}

}  // namespace
}  // namespace kst_mailbox::tests
