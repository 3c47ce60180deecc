#include "dravel-native/nonce.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

namespace dravel {
namespace {

uint32_t clock_part(const Nonce& n) {
  return uint32_t{n[0]} | uint32_t{n[1]} << 8 | uint32_t{n[2]} << 16 | uint32_t{n[3]} << 24;
}

TEST(Nonce, TheClockPartIsBelowOneBillionAndTheRandomPartIsNewEveryTime) {
  std::set<std::array<uint8_t, 8>> random_parts;
  for (int i = 0; i < 1000; ++i) {
    auto n = generate_nonce();
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_LT(clock_part(*n), 1'000'000'000u);
    EXPECT_LE((*n)[3], 0x3b);
    std::array<uint8_t, 8> r{};
    std::memcpy(r.data(), n->data() + 4, 8);
    random_parts.insert(r);
  }
  EXPECT_EQ(random_parts.size(), 1000u);
}

int fill_ab(unsigned char* buf, int num) {
  std::memset(buf, 0xab, static_cast<size_t>(num));
  return 1;
}
int fail_quietly(unsigned char*, int) { return 0; }
int fail_with_queue(unsigned char*, int) {
  ERR_raise(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
  ERR_raise(ERR_LIB_RAND, ERR_R_PASSED_NULL_PARAMETER);
  return -1;
}

TEST(Nonce, LayoutIsClockLittleEndianThenEightRandomBytes) {
  auto n = make_nonce(999'999'999, &fill_ab);  // 0x3b9ac9ff
  ASSERT_TRUE(n);
  const Nonce want = {0xff, 0xc9, 0x9a, 0x3b, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
  EXPECT_EQ(*n, want);
}

TEST(Nonce, AFailingRandomGeneratorGivesCoreErrorWithTheQueueText) {
  ERR_clear_error();
  auto quiet = make_nonce(1, &fail_quietly);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error(), orn::Error(orn::ErrorKind::CoreError, "OpenSSL error"));

  auto queued = make_nonce(1, &fail_with_queue);
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().kind, orn::ErrorKind::CoreError);
  const std::string text = queued.error().message.value_or("");
  // Both queued errors, oldest first, in OpenSSL's "error:..." form; the queue is emptied.
  EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
  EXPECT_NE(text.find(", error:"), std::string::npos) << text;
  EXPECT_LT(text.find("internal error"), text.find("passed a null parameter")) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A source that counts its draws and fills each with the draw's number and a running count.
int draws = 0;
int numbered(unsigned char* buf, int num) {
  ++draws;
  for (int i = 0; i < num; ++i) buf[i] = static_cast<unsigned char>(draws * 16 + i % 16);
  return 1;
}

TEST(Nonce, RandomBytesAreDrawnAheadAndHandedOutInOrderNoneTwice) {
  draws = 0;
  RandomAhead ahead(&numbered);
  std::vector<uint8_t> got;
  for (int i = 0; i < RandomAhead::DRAW / 8 + 1; ++i) {
    uint8_t b[8];
    ASSERT_EQ(ahead.take(b, 8), 1);
    got.insert(got.end(), b, b + 8);
  }
  // One draw for the first DRAW bytes, handed out in order; the next nonce needs a second.
  EXPECT_EQ(draws, 2);
  for (int i = 0; i < RandomAhead::DRAW; ++i) ASSERT_EQ(got[i], 16 + i % 16) << i;
  EXPECT_EQ(got[RandomAhead::DRAW], 32);
  // A failed draw hands out nothing and says so as the source did.
  RandomAhead failing(&fail_quietly);
  uint8_t b[8];
  EXPECT_EQ(failing.take(b, 8), 0);
}

// A process made by fork never hands out the bytes its parent hands out: without drawing afresh,
// parent and child would seal their next messages under the same nonce's random part.
TEST(Nonce, AForkedProcessDrawsAfresh) {
  ASSERT_TRUE(generate_nonce());  // this thread has bytes drawn ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto n = generate_nonce();
    const bool written = n && ::write(fds[1], n->data() + 4, 8) == 8;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<uint8_t, 8> child{};
  ASSERT_EQ(::read(fds[0], child.data(), 8), 8);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto n = generate_nonce();
  ASSERT_TRUE(n);
  std::array<uint8_t, 8> parent{};
  std::memcpy(parent.data(), n->data() + 4, 8);
  EXPECT_NE(child, parent);
}

}  // namespace
}  // namespace dravel
