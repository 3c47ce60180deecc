#include "wendle/options.h"

#include <openssl/sha.h>

#include <array>

namespace wendle {

Options Options::with_encryption(uint8_t code, std::string_view key_id_text,
                                 std::string_view key_text) && {
  encryption = code;
  if (code == 0) {
    key.reset();
    key_id.reset();
    return std::move(*this);
  }
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), digest.data());
  const size_t len = code == 1 ? 16 : digest.size();
  key = std::make_shared<const std::vector<uint8_t>>(digest.begin(), digest.begin() + len);
  key_id = std::string(key_id_text);
  return std::move(*this);
}

}  // namespace wendle
