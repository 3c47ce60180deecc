/*
 * Checks the hasher against published SipHash-2-4 results, then checks which bytes the OID and
 * UUID hashes feed into it. The second part writes the expected bytes by hand into a SipHash-1-3
 * hasher under the same fixed key and compares the results.
 */
#include "svc/kessop/src/hashing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kessop {
namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), uint8_t{0});
  return b;
}

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..n-1): the rounds and the
// finalisation that SipHash-1-3 shares.
TEST(HashingTest, SipHashMatchesTheReferenceVectors) {
  // The key bytes 00 to 0f read as two little-endian words, so byte 00 is the lowest of the first.
  const MapKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  struct Case {
    size_t len;
    uint64_t hash;
  };
  // The lengths cover an empty message, a short tail, and one full word followed by the longest
  // possible tail of seven bytes.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {15, 0xa129ca6149be45e5ull}};
  for (const Case& c : cases) {
    const auto msg = counting(c.len);
    SipHasher24 whole(key);
    whole.write(msg);
    EXPECT_EQ(whole.finish(), c.hash) << c.len;
    // Written in pieces, the same.
    SipHasher24 pieces(key);
    for (size_t k = 0; k < msg.size(); ++k) pieces.write(std::span(msg).subspan(k, 1));
    EXPECT_EQ(pieces.finish(), c.hash) << c.len;
  }
}

TEST(HashingTest, KeysHashTheBytesTheyAreMadeOf) {
  const MapKey key{1, 2};
  const auto expect = [&](std::vector<uint8_t> bytes) {
    SipHasher13 h(key);
    h.write(bytes);
    return h.finish();
  };
  // The kind code 100 is written low byte first as 100, 0; further down, 300 = 0x012c becomes 2c
  // 01.
  EXPECT_EQ(hash_oid(key, *orn::OID::parse("unit:a/b")), expect({100, 0, 'a', '/', 'b', 0xff}));
  EXPECT_EQ(hash_oid(key, *orn::OID::parse("U:a/b")), hash_oid(key, *orn::OID::parse("unit:a/b")));
  EXPECT_EQ(hash_oid(key, *orn::OID::parse("lmacro:m")), expect({0x2c, 0x01, 'm', 0xff}));
  Uuid u;
  for (uint8_t k = 0; k < 16; ++k) u.bytes[k] = k;
  std::vector<uint8_t> uuid_bytes = {16, 0, 0, 0, 0, 0, 0, 0};
  for (uint8_t k = 0; k < 16; ++k) uuid_bytes.push_back(k);
  EXPECT_EQ(hash_uuid(key, u), expect(uuid_bytes));
  // The two keys differ in k1 alone, so this shows that the second key word affects the hash.
  EXPECT_NE(hash_uuid(MapKey{1, 3}, u), hash_uuid(key, u));
}

}  // namespace
}  // namespace kessop
