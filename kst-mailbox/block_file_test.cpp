#include "kst-mailbox/block_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/test_support.h"

namespace kst_mailbox::tests {
namespace {

namespace fs = std::filesystem;

// Frames of the payloads "A", "BB", "CCC": 8, 9 and 10 bytes.
Bytes three_frames() {
  Bytes out;
  for (const std::string_view p : {"A", "BB", "CCC"}) {
    const Bytes payload(p.begin(), p.end());
    EXPECT_TRUE(append_frame(out, FRAME_KIND_STATE, payload));
  }
  return out;
}

// A write that fails part-way leaves the file at the end of the last whole frame among those that
// may stay, measured from where the bytes went: the file's actual end.
TEST(BlockFile, AFailedAppendIsCutBackToTheLastWholeFrameItMayKeep) {
  const Bytes frames = three_frames();  // 27 bytes
  const struct Case {
    const char* what;
    std::uintmax_t before;  // bytes in the file before the append (one earlier frame "A")
    std::uintmax_t cut_to;  // the file cut from outside to this before the append
    std::size_t keep;       // bytes of `frames` that may stay
    std::uint64_t room;     // bytes the disk takes (all: no fault)
    std::size_t kept;       // what the append reports kept
    std::uintmax_t size;    // the file afterwards
    std::uint64_t records;  // whole frames counted to the file
    int cut_err;
  } cases[] = {
      {"all taken", 8, 8, 27, 1000, 27, 35, 4, 0},
      {"torn in the second frame", 8, 8, 27, 12, 8, 16, 2, 0},
      {"torn on a frame's end", 8, 8, 27, 17, 17, 25, 3, 0},
      {"a whole frame that may not stay", 8, 8, 8, 20, 8, 16, 2, 0},
      {"nothing taken", 8, 8, 27, 0, 0, 8, 1, 0},
      {"after an outside cut", 8, 3, 27, 12, 8, 11, 2, 0},
      {"after an outside cut to nothing", 8, 0, 27, 12, 8, 8, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto made = BlockFile::create(dir / "mbb_1");
    ASSERT_TRUE(made && *made);
    BlockFile f = std::move(**made);
    ASSERT_EQ(f.append(std::span(frames).first(8), 8, nullptr).err, 0);
    ASSERT_EQ(fs::file_size(dir / "mbb_1"), c.before);
    fs::resize_file(dir / "mbb_1", c.cut_to);
    WriteFaults faults;
    faults.fail(ENOSPC, c.room);
    const Appended a = f.append(frames, c.keep, &faults);
    EXPECT_EQ(a.err, c.room >= frames.size() ? 0 : ENOSPC);
    EXPECT_EQ(a.kept, c.kept);
    EXPECT_EQ(a.cut_err, c.cut_err);
    EXPECT_EQ(fs::file_size(dir / "mbb_1"), c.size);
    EXPECT_EQ(f.records(), c.records);
    if (a.err != 0) {
      EXPECT_EQ(f.append_error(a).message,
                "unable to write block " + (dir / "mbb_1") + ": No space left on device");
    }
  }
}

TEST(BlockFile, ANameAnyFileHoldsIsNeverOpenedAndFailuresNameTheBlock) {
  TempDir dir;
  write_file(dir / "mbb_1", 5);
  auto taken = BlockFile::create(dir / "mbb_1");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_EQ(fs::file_size(dir / "mbb_1"), 5u);
  auto missing = BlockFile::create(dir / "none/mbb_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "unable to create block " + (dir / "none/mbb_1") + ": No such file or directory");

  auto made = BlockFile::create(dir / "mbb_2");
  ASSERT_TRUE(made && *made);
  BlockFile f = std::move(**made);
  const Bytes frames = three_frames();
  ASSERT_EQ(f.append(frames, frames.size(), nullptr).err, 0);
  EXPECT_TRUE(f.sync(nullptr));
  WriteFaults faults;
  faults.fail_sync(EIO);
  auto synced = f.sync(&faults);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, "unable to sync block " + (dir / "mbb_2") +
                                        ", which holds 3 records: Input/output error");

  // What the file system has: cut under the writer, then removed.
  fs::resize_file(dir / "mbb_2", 10);
  auto cut = f.check();
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->removed);
  EXPECT_EQ(cut->size, 10u);
  EXPECT_EQ(f.written(), 27u);
  fs::remove(dir / "mbb_2");
  auto removed = f.check();
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removed);
}

}  // namespace
}  // namespace kst_mailbox::tests
