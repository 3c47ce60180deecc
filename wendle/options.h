// The per-message options of RPC over pub/sub: which compression and encryption a message body
// gets, the AES key derived from an API key's text, and the key id that names that key to the
// peer. Options are values; copies share the derived key read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendle {

// Compression codes: 0 none, 1 bzip2.
enum class Compression : uint8_t { None = 0, Bzip2 = 1 };
// Encryption codes: 0 none, 1 AES-128-GCM, 2 AES-256-GCM.
enum class Encryption : uint8_t { None = 0, Aes128Gcm = 1, Aes256Gcm = 2 };

struct Options {
  std::optional<std::string> key_id;
  std::shared_ptr<const std::vector<uint8_t>> key;  // 16 or 32 bytes; null without encryption
  uint8_t compression = 0;
  uint8_t encryption = 0;

  // Code 0 drops the key and the key id. Any other code derives the key from the SHA-256 digest
  // of `key_text` (its first 16 bytes for code 1, all 32 otherwise) and stores the key id.
  // The compression is left as it is.
  Options with_encryption(uint8_t code, std::string_view key_id_text, std::string_view key_text) &&;
};

}  // namespace wendle
