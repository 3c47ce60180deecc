#include "corvel/read_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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

}  // namespace
}  // namespace corvel
