#include "wendle/options.h"

#include <gtest/gtest.h>

namespace wendle {
namespace {

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(Options, EncryptionDerivesTheKeyFromTheKeyText) {
  // SHA-256 of "secret".
  const std::string digest = "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
  Options o256 = Options{}.with_encryption(2, "k1", "secret");
  ASSERT_TRUE(o256.key);
  EXPECT_EQ(hex(*o256.key), digest);
  EXPECT_EQ(o256.key_id, "k1");
  EXPECT_EQ(o256.encryption, 2);
  EXPECT_EQ(o256.compression, 0);

  Options o128 = Options{}.with_encryption(1, "k1", "secret");
  EXPECT_EQ(hex(*o128.key), digest.substr(0, 32));

  Options copy = o256;
  EXPECT_EQ(copy.key.get(), o256.key.get());  // copies share the derived key

  Options none = std::move(o256).with_encryption(0, "k1", "secret");
  EXPECT_FALSE(none.key);
  EXPECT_FALSE(none.key_id);
  EXPECT_EQ(none.encryption, 0);
}

}  // namespace
}  // namespace wendle
