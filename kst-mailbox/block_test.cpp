/*
 * Pins down the byte layout of frames, how the two readers take a block apart, and which block
 * names are accepted. Blocks are built in memory with append_frame, through the helpers frame and
 * concat. read_all and read_stream each drain a reader into a Read, checking on the way that an
 * error or the end of the block repeats when asked again. With both results in one form, the
 * stream reader can be held to what the whole-block reader gives, over the same table of good and
 * damaged blocks.
 */
#include "kst-mailbox/block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kst_mailbox {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes frame(std::uint8_t kind, std::string_view payload) {
  Bytes out;
  EXPECT_TRUE(append_frame(out, kind, bytes(payload)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Holds copies of the payloads, so results of the two readers can be compared after the reader and
// its buffer are gone.
struct Read {
  std::vector<std::pair<std::uint8_t, std::string>> frames;
  std::string error;  // empty when the block ended cleanly
};

Read read_all(const Bytes& block) {
  Read r;
  BlockReader reader(block);
  for (;;) {
    auto f = reader.next();
    // next() has three outcomes: an error for damage, an empty optional at the clean end, and
    // otherwise a frame. The error has to be tested first, since only a success holds the
    // optional.
    if (!f) {
      r.error = f.error().message.value_or("");
      // The reader stays on the damaged frame.
      const auto pos = reader.position();
      auto again = reader.next();
      EXPECT_FALSE(again);
      EXPECT_EQ(reader.position(), pos);
      return r;
    }
    if (!*f) {
      EXPECT_EQ(reader.position(), block.size());
      EXPECT_FALSE(reader.next().value().has_value());  // the end stays the end
      return r;
    }
    const auto& p = (*f)->payload;
    // The payload is a view into the block, not a copy.
    EXPECT_TRUE(p.empty() ||
                (p.data() >= block.data() && p.data() + p.size() <= block.data() + block.size()));
    r.frames.emplace_back((*f)->kind, std::string(p.begin(), p.end()));
  }
}

TEST(BlockFrame, EncodesTheWorkedExamples) {
  // Four bytes of CRC, one of kind and two of length come before the payload, numbers low byte
  // first: 0x03, 0x00 is the length 3. These literals fix the format on disk, so a change that
  // breaks them makes existing blocks unreadable.
  EXPECT_EQ(frame(1, "abc"), (Bytes{0xa9, 0x20, 0x9d, 0x53, 0x01, 0x03, 0x00, 0x61, 0x62, 0x63}));
  // An empty payload: the CRC covers the kind byte alone.
  EXPECT_EQ(frame(1, ""), (Bytes{0x1b, 0xdf, 0x05, 0xa5, 0x01, 0x00, 0x00}));
  // The CRC is CRC-32/ISO-HDLC over kind and payload: its check value over "123456789".
  EXPECT_EQ(frame_crc('1', bytes("23456789")), 0xCBF43926u);
}

// The checksum is zlib's CRC-32 of the kind byte and the payload, for every kind and for payloads
// on both sides of the lengths where the computation changes hands; the same without the
// processor's carry-less multiplication.
TEST(BlockFrame, ChecksumIsTheCrcOfKindAndPayload) {
  // Slot 0 takes the kind and the payload starts at 1, so zlib can run over both in one piece
  // while frame_crc gets them apart.
  Bytes whole(1 + 1500);
  // The i / 7 term keeps the pattern from repeating every 256 bytes, as i * 131 alone would, so
  // bytes taken from the wrong place are more likely to show.
  for (std::size_t i = 1; i < whole.size(); ++i)
    whole[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  auto zlib_crc = [&](std::uint8_t kind, std::size_t len) {
    whole[0] = kind;
    return static_cast<std::uint32_t>(crc32(0, whole.data(), static_cast<uInt>(1 + len)));
  };
  // Every kind is tried with an empty payload and with 37 bytes; the loop after it fixes the kind
  // at 1 and goes through each length from 0 to 1500.
  for (unsigned kind = 0; kind < 256; ++kind) {
    const auto k = static_cast<std::uint8_t>(kind);
    EXPECT_EQ(frame_crc(k, {}), zlib_crc(k, 0)) << kind;
    EXPECT_EQ(frame_crc(k, std::span(whole).subspan(1, 37)), zlib_crc(k, 37)) << kind;
  }
  for (std::size_t len = 0; len < whole.size(); ++len) {
    const auto payload = std::span(whole).subspan(1, len);
    EXPECT_EQ(frame_crc(1, payload), zlib_crc(1, len)) << len;
    // The table version is called by name, so it is tested whichever way frame_crc itself
    // computes.
    EXPECT_EQ(detail::frame_crc_by_tables(1, payload), zlib_crc(1, len)) << len;
  }
}

TEST(BlockFrame, PayloadLimitIs65535Bytes) {
  // 65535 is the largest number the two length bytes can hold; with the 7 header bytes the frame
  // comes to 65542.
  const Bytes max(65535, 0x5a);
  Bytes out;
  ASSERT_TRUE(append_frame(out, FRAME_KIND_STATE, max));
  EXPECT_EQ(out.size(), 65542u);
  auto r = read_all(out);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].second.size(), 65535u);
  EXPECT_EQ(r.error, "");

  const Bytes too_big(65536, 0x5a);
  const Bytes before = out;
  auto refused = append_frame(out, FRAME_KIND_STATE, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), orn::Error::invalid_data("frame too large"));
  // A refused frame must leave the buffer as it was, since it may already hold good frames and a
  // stray header would damage the block after them.
  EXPECT_EQ(out, before);
  EXPECT_FALSE(frame_header(FRAME_KIND_STATE, too_big));
}

TEST(BlockFrame, AppendsIntoAReusedBufferWithoutAllocating) {
  Bytes buf;
  buf.reserve(256);
  const auto* data = buf.data();
  for (int round = 0; round < 3; ++round) {
    buf.clear();
    ASSERT_TRUE(append_frame(buf, 1, bytes("first")));
    ASSERT_TRUE(append_frame(buf, 1, bytes("second")));
    // clear() keeps the capacity, and a round needs only 25 of the 256 reserved bytes, so an
    // unchanged data pointer shows that the buffer was not reallocated.
    EXPECT_EQ(buf.data(), data);
    EXPECT_EQ(buf.size(), 7u + 5 + 7 + 6);
  }
}

struct BlockCase {
  const char* name;
  Bytes block;
  std::size_t frames;
  const char* error;
};

// Each case gives the number of frames readable before the damage and the error that follows.
// Fewer than 7 bytes left is a broken block, a payload running past the end is a broken frame, and
// a checksum error needs a frame that is complete.
std::vector<BlockCase> block_cases() {
  const Bytes abc = frame(1, "abc");
  const Bytes two = concat({frame(1, "first"), frame(2, "other kind"), frame(1, "")});
  auto with_byte_changed = [&](std::size_t at) {
    Bytes b = concat({abc, abc});
    // The first copy of abc stays good, so one frame is read before the error. The second starts
    // at offset 10, where `at` 0 hits its CRC, 4 its kind and 8 the second payload byte.
    b[abc.size() + at] ^= 0x01;
    return b;
  };
  // A header announcing 5 payload bytes with only some of them present.
  Bytes cut = concat({abc, frame(1, "hello")});
  cut.erase(cut.end() - 2, cut.end());
  // Taking the only payload byte away leaves 7 bytes, a full header announcing 1 byte with none
  // there. That makes it a broken frame, not a broken block.
  Bytes header_only = frame(1, "x");
  header_only.pop_back();

  return {
      {"empty block", {}, 0, ""},
      {"one frame", abc, 1, ""},
      {"frames of several kinds and an empty payload", two, 3, ""},
      {"one byte after the last frame", concat({abc, {0x00}}), 1, "broken data block"},
      {"six bytes after the last frame", concat({abc, Bytes(6, 0)}), 1, "broken data block"},
      {"payload cut short", cut, 1, "broken data frame"},
      {"cut right after the header", header_only, 0, "broken data frame"},
      {"length beyond the block", Bytes{0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3}, 0,
       "broken data frame"},
      {"changed crc byte", with_byte_changed(0), 1, "data frame checksum error"},
      {"changed kind", with_byte_changed(4), 1, "data frame checksum error"},
      {"changed payload byte", with_byte_changed(8), 1, "data frame checksum error"},
  };
}

TEST(BlockReader, ReadsAndReportsDamage) {
  for (const auto& c : block_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = read_all(c.block);
    EXPECT_EQ(r.frames.size(), c.frames);
    EXPECT_EQ(r.error, c.error);
  }
}

// Feeds `block` to a stream reader of `capacity` in pieces of at most `chunk` bytes.
Read read_stream(const Bytes& block, std::size_t chunk, std::size_t capacity) {
  Read r;
  BlockStreamReader reader(capacity);
  std::size_t fed = 0;
  for (;;) {
    // Once the block is used up n is 0, and filled(0) is how the reader learns that no more input
    // comes. Without that call the loop would not end.
    while (reader.needs_input()) {
      const auto room = reader.space();
      EXPECT_FALSE(room.empty());
      const std::size_t n = std::min({chunk, room.size(), block.size() - fed});
      std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(fed), n, room.begin());
      fed += n;
      reader.filled(n);
    }
    const auto pos = reader.position();
    auto f = reader.next();
    if (!f) {
      r.error = f.error().message.value_or("");
      EXPECT_FALSE(reader.needs_input());
      EXPECT_FALSE(reader.next());  // it stays on the damaged frame
      EXPECT_EQ(reader.position(), pos);
      return r;
    }
    if (!*f) {
      EXPECT_EQ(reader.position(), block.size());
      EXPECT_FALSE(reader.next().value().has_value());
      return r;
    }
    r.frames.emplace_back((*f)->kind, std::string((*f)->payload.begin(), (*f)->payload.end()));
  }
}

TEST(BlockStreamReader, GivesWhatTheWholeBlockReaderGivesWhateverThePieces) {
  std::vector<BlockCase> cases = block_cases();
  // Largest frames around a small buffer: every frame needs a refill and a move to the front.
  const Bytes big = frame(1, std::string(65535, 'x'));
  // The small frame between large ones makes the large frames start at different places in the
  // buffer.
  Bytes bigs = concat({big, frame(2, "small"), big, big});
  cases.push_back({"largest frames", bigs, 4, ""});
  Bytes bigs_cut = bigs;
  bigs_cut.resize(bigs.size() - 1);
  cases.push_back({"largest frames, the last one cut", bigs_cut, 3, "broken data frame"});
  for (const auto& c : cases) {
    const auto want = read_all(c.block);
    // Pieces of 1 and 3 bytes split headers, and 7 is exactly one header. The last size is longer
    // than the block, so only the reader's free space limits a piece.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, c.block.size() + 1}) {
      for (std::size_t capacity : {std::size_t{0}, BlockStreamReader::DEFAULT_CAPACITY}) {
        if (chunk == 1 && c.block.size() > 1000) continue;  // slow and says nothing new
        SCOPED_TRACE(::testing::Message()
                     << c.name << ", pieces of " << chunk << ", buffer " << capacity);
        const auto got = read_stream(c.block, chunk, capacity);
        EXPECT_EQ(got.frames, want.frames);
        EXPECT_EQ(got.error, want.error);
        // Comparing the count with the table as well catches a mistake that both readers share.
        EXPECT_EQ(got.frames.size(), c.frames);
      }
    }
  }
}

TEST(BlockStreamReader, HoldsOnlyItsBufferAndStartsOverOnReset) {
  Bytes block;
  // Each frame takes 1007 bytes, about a million in all, far more than the buffer holds, so its
  // space must be reused many times in a round.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(append_frame(block, 1, Bytes(1000, 'a')));
  BlockStreamReader reader(0);  // the smallest buffer: one largest frame
  std::size_t fed = 0;
  std::size_t frames = 0;
  // Taken while nothing has been fed, so it is the start of the buffer; the free space seen later
  // must lie between it and the buffer's end.
  const std::uint8_t* buffer = reader.space().data();
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      while (reader.needs_input()) {
        const auto room = reader.space();
        // The buffer is never replaced nor grown.
        EXPECT_GE(room.data(), buffer);
        EXPECT_LE(room.data() + room.size(), buffer + BlockStreamReader::MAX_FRAME_SIZE);
        const std::size_t n = std::min(room.size(), block.size() - fed);
        std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(fed), n, room.begin());
        fed += n;
        reader.filled(n);
      }
      auto f = reader.next();
      ASSERT_TRUE(f);
      if (!*f) break;
      ++frames;
    }
    // The count runs on over both rounds, 1000 and then 2000, so the second round shows that
    // reset() also clears the end of input reached in the first.
    EXPECT_EQ(frames, 1000u * (round + 1));
    reader.reset();
    EXPECT_EQ(reader.position(), 0u);
    fed = 0;
  }
}

TEST(BlockReader, YieldsFramesInOrderWithTheirKinds) {
  // The table cases compare only counts and errors; this one checks order, kinds and payloads.
  const auto r = read_all(concat({frame(1, "first"), frame(2, "other kind"), frame(1, "")}));
  const std::vector<std::pair<std::uint8_t, std::string>> want = {
      {1, "first"}, {2, "other kind"}, {1, ""}};
  EXPECT_EQ(r.frames, want);
}

TEST(BlockReader, ErrorsAreInvalidData) {
  const Bytes b = {1, 2, 3};
  BlockReader reader(b);
  auto r = reader.next();
  ASSERT_FALSE(r);
  // Compares the whole error, as read_all keeps only its text and would miss a wrong kind.
  EXPECT_EQ(r.error(), orn::Error::invalid_data("broken data block"));
}

TEST(BlockId, ParsesAndFormatsOnlyWellFormedNames) {
  struct Ok {
    std::string_view name;
    // Parsing must give back the same text through name(), so each number has one accepted
    // spelling. The largest is 2^64 - 1.
    std::uint64_t secs;
  } ok[] = {{"mbb_0", 0},
            {"mbb_1700000000", 1700000000},
            {"mbb_999", 999},
            {"mbb_18446744073709551615", 18446744073709551615u}};
  for (const auto& c : ok) {
    auto id = BlockId::parse(c.name);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id->secs, c.secs);
    EXPECT_EQ(id->name(), c.name);
  }
  // Leading zeros, signs, spaces and a number one past the 64-bit range are refused. The names
  // with a NUL need their length of 6 spelled out, or they would end at the NUL, and the last
  // literal is split so that \0 and 1 are not read as one octal escape.
  const std::string_view bad[] = {"",
                                  "mbb",
                                  "mbb_",
                                  "MBB_1",
                                  "xmbb_1",
                                  "mbb_01",
                                  "mbb_00",
                                  "mbb_-1",
                                  "mbb_+1",
                                  "mbb_ 1",
                                  "mbb_1 ",
                                  "mbb_1.0",
                                  "mbb_1a",
                                  "mbb_a/b",
                                  "mbb_1/2",
                                  "mbb_../etc",
                                  "mbb_1\n",
                                  "mbb_18446744073709551616",
                                  "foo",
                                  std::string_view("mbb_1\0", 6),
                                  std::string_view("mbb_\0"
                                                   "1",
                                                   6)};
  for (auto name : bad) {
    auto id = BlockId::parse(name);
    ASSERT_FALSE(id) << name;
    EXPECT_EQ(id.error(), orn::Error::invalid_data("invalid block name"));
  }
  // Ids order by number: as text, mbb_999 would come after mbb_1000.
  EXPECT_LT(BlockId{999}, BlockId{1000});
}

TEST(BlockName, TakesPrefixAndDigitsOnly) {
  // Looser than BlockId::parse: leading zeros and numbers beyond 64 bits pass, as the digits are
  // not converted. The directory walk picks files by this check, so such files are still listed
  // and cleaned.
  for (std::string_view name :
       {"mbb_0", "mbb_0123", "mbb_1700000000", "mbb_18446744073709551616"}) {
    EXPECT_TRUE(is_block_name(name)) << name;
  }
  // Block ids from remote peers pass this check before they are joined to the directory, so a
  // slash, dots or a NUL must make a name fail.
  const std::string_view bad[] = {"",         "mbb",
                                  "mbb_",     "MBB_1",
                                  "xmbb_1",   "mbb_1a",
                                  "mbb_a/b",  "mbb_1/2",
                                  "mbb_../x", "mbb_-1",
                                  "mbb_1.0",  "mbb_1 ",
                                  "foo",      std::string_view("mbb_1\0", 6)};
  for (auto name : bad) EXPECT_FALSE(is_block_name(name)) << name;
}

}  // namespace
}  // namespace kst_mailbox
