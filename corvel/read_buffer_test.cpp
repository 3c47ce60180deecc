#include "corvel/read_buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace corvel {
namespace {

void feed(ReadBuffer& rb, size_t n, size_t want) {
  while (n) {
    auto room = rb.prepare(want);
    const size_t k = std::min(n, room.size());
    std::memset(room.data(), 'x', k);
    rb.commit(k);
    n -= k;
  }
}

TEST(ReadBuffer, AnnouncedLengthCostsNothingUntilTheBytesArrive) {
  ReadBuffer rb(8192);
  feed(rb, 6, 6);
  auto room = rb.prepare(0xFFFFFFFF);
  EXPECT_LE(rb.capacity(), 2 * 6u + 8192u);  // twice what arrived plus one chunk
  EXPECT_GE(room.size(), 8192u);
}

TEST(ReadBuffer, GrowsWithArrivedBytesAndShrinksWhenEmptied) {
  ReadBuffer rb(1024);
  const size_t frame = 1 << 20;
  size_t got = 0;
  while (got < frame) {
    const size_t before = rb.data().size();
    auto room = rb.prepare(frame - got);
    const size_t k = std::min<size_t>({room.size(), 1000, frame - got});  // short reads
    rb.commit(k);
    got += k;
    EXPECT_LE(rb.capacity(), 2 * before + 1024 + 1024);
  }
  EXPECT_EQ(rb.data().size(), frame);
  rb.consume(frame);
  EXPECT_EQ(rb.capacity(), 1024u);
}

// Of the whole pages between `from` and `to` bytes into the buffer at `base`: how many are
// resident, and how many there are.
std::pair<size_t, size_t> resident_pages(const uint8_t* base, size_t from, size_t to) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t a = (reinterpret_cast<uintptr_t>(base) + from + page - 1) / page * page;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(base) + to) / page * page;
  if (b <= a) return {0, 0};
  std::vector<unsigned char> in((b - a) / page);
  if (::mincore(reinterpret_cast<void*>(a), b - a, in.data()) != 0) return {SIZE_MAX, in.size()};
  const auto resident = std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
  return {static_cast<size_t>(resident), in.size()};
}

// A burst fills the buffer to its end; quiet traffic after it only ever writes its front. Once a
// small read has emptied it, the pages the burst wrote beyond the front are no longer resident;
// a buffer emptied by the burst's own large reads keeps them, and the buffer works on as before.
TEST(ReadBuffer, GivesBackThePagesABurstWroteOnceASmallReadEmptiesIt) {
  constexpr size_t kChunk = 512 << 10;
  constexpr size_t kFront = ReadBuffer::kKeptWritten;
  ReadBuffer rb(kChunk);
  const uint8_t* base = rb.prepare(1).data();
  feed(rb, kChunk, kChunk);  // one large read
  rb.consume(kChunk);
  const auto [burst, pages] = resident_pages(base, kFront, kChunk);
  EXPECT_EQ(burst, pages) << "a burst's large read keeps its pages";
  feed(rb, 100, 100);  // the first quiet read
  rb.consume(100);
  EXPECT_EQ(resident_pages(base, kFront, kChunk).first, 0u) << "of " << pages;
  EXPECT_EQ(rb.prepare(1).data(), base);
  feed(rb, kChunk, kChunk);
  EXPECT_TRUE(std::all_of(rb.data().begin(), rb.data().end(), [](uint8_t c) { return c == 'x'; }));
}

TEST(ReadBuffer, KeepsUnreadBytesWhenMakingRoom) {
  ReadBuffer rb(8);
  auto room = rb.prepare(8);
  std::memcpy(room.data(), "abcdefgh", 8);
  rb.commit(8);
  rb.consume(5);
  room = rb.prepare(4);  // compacts "fgh" to the front
  ASSERT_GE(room.size(), 4u);
  std::memcpy(room.data(), "ijkl", 4);
  rb.commit(4);
  EXPECT_EQ(std::string(rb.data().begin(), rb.data().end()), "fghijkl");
  EXPECT_EQ(rb.capacity(), 8u);
  room = rb.prepare(8);  // grows, keeping the bytes
  EXPECT_EQ(std::string(rb.data().begin(), rb.data().end()), "fghijkl");
  EXPECT_THROW(rb.consume(100), std::out_of_range);
}

TEST(ReadBuffer, HandsALargeFrameItsStorageAndKeepsTheBytesAfterIt) {
  ReadBuffer rb(1024);
  const size_t frame = 100000;
  // The frame arrives in short reads, the parser saying each time what is still missing; then
  // the first bytes of the next frame arrive.
  size_t got = 0;
  while (got < frame) {
    auto room = rb.prepare(frame - got);
    const size_t k = std::min<size_t>(room.size(), 3000);
    for (size_t i = 0; i < k; ++i) room[i] = static_cast<uint8_t>((got + i) % 251);
    rb.commit(k);
    got += k;
  }
  EXPECT_EQ(rb.capacity(), frame);  // never more than the frame once its length was known
  auto room = rb.prepare(3);
  std::memcpy(room.data(), "abc", 3);
  rb.commit(3);
  const uint8_t* at = rb.data().data();

  auto storage = rb.release_front(frame);
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage.get(), at);  // the very bytes, not a copy
  for (size_t i = 0; i < frame; i += 997) ASSERT_EQ(storage[i], i % 251) << i;
  EXPECT_EQ(std::string(rb.data().begin(), rb.data().end()), "abc");
  EXPECT_EQ(rb.capacity(), 1024u);

  // A small frame, or one that fills little of its buffer, is copied: nothing is handed over.
  EXPECT_FALSE(rb.release_front(3));
  EXPECT_EQ(rb.data().size(), 3u);
  EXPECT_THROW(rb.release_front(4), std::out_of_range);
}

}  // namespace
}  // namespace corvel
