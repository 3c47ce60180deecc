// The per-message options of RPC over pub/sub: which compression and encryption a message body
// gets, the AES key derived from an API key's text, and the key id that names that key to the
// peer. Options are values; copies share the derived key read-only.
//
// Packing a body: compress, then encrypt; unpacking: decrypt, then decompress.
//   compressed form  one complete bzip2 stream of the whole body (block size 6, i.e. 600,000-byte
//                    blocks; work factor 30)
//   encrypted form   ciphertext (as long as its input) | GCM tag (16) | nonce (12), AES-128-GCM
//                    for code 1, AES-256-GCM for any other code, no associated data; the nonce
//                    comes from dravel::generate_nonce, new for every body
// The keys are the bare SHA-256 of the key text and the AES-GCM has no associated data: peers
// rely on both, so neither may change.
//
// Pure code (OpenSSL, libbz2): the RPC layer runs it on the blocking pool (wendle/pack.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/error.h"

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

// The options of one key for both encryption codes, derived once: a server that holds a key opens
// and answers each request under it without taking the key text's digest again.
struct KeyOptions {
  KeyOptions(std::string_view key_id, std::string_view key_text);
  // The options of encryption code `code` under this key (as with_encryption makes them),
  // compression 0.
  Options of(uint8_t code) const;

  Options aes128, aes256;
};

inline constexpr std::size_t GCM_TAG_SIZE = 16;
// What encryption adds to a body: the tag and the nonce.
inline constexpr std::size_t SEAL_OVERHEAD = 28;
// The default cap of an unpacked body: a decompression bomb fails instead of exhausting memory.
inline constexpr std::size_t DEFAULT_MAX_BODY = std::size_t{256} << 20;
// The default budget of unpacked request bodies in flight at once (UnpackBudget).
inline constexpr std::size_t DEFAULT_UNPACK_BUDGET = std::size_t{64} << 20;
// The largest body whose encryption or decryption (without compression) runs on the calling task
// (wendle/pack.h), or in the message loop (wendle/intake.h).
inline constexpr std::size_t INLINE_CRYPTO_LIMIT = std::size_t{16} << 10;

// Bytes of unpacked request bodies in flight, shared by every request of one endpoint: however
// many requests peers send at once, their unpacked bodies together stay under the limit.
class UnpackBudget {
 public:
  explicit UnpackBudget(std::size_t limit) : limit_(limit) {}
  UnpackBudget(const UnpackBudget&) = delete;
  UnpackBudget& operator=(const UnpackBudget&) = delete;

  // Takes `n` bytes when they fit under the limit; false (nothing taken) when they do not.
  bool try_take(std::size_t n);
  void give(std::size_t n);
  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The bytes of a budget that one unpacked body holds; all given back when the share goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<UnpackBudget> budget) : budget_(std::move(budget)) {}
  BudgetShare(BudgetShare&& o) noexcept
      : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
  BudgetShare& operator=(BudgetShare&& o) noexcept;
  ~BudgetShare() { release(); }

  // Takes `n` more bytes; false (nothing taken) when the budget has no room for them. A share
  // without a budget always grows.
  bool grow(std::size_t n);
  // Gives back `n` of the bytes held.
  void shrink(std::size_t n);
  void release();
  std::size_t held() const { return held_; }
  // The budget's limit; SIZE_MAX without a budget.
  std::size_t limit() const { return budget_ ? budget_->limit() : SIZE_MAX; }

 private:
  std::shared_ptr<UnpackBudget> budget_;
  std::size_t held_ = 0;
};

// Appends the packed form of `body` to `out` (which may already hold a frame header), reserving
// room once. Errors: the nonce's CoreError; IOError with the OpenSSL error text or the bzip2
// library's text. On error `out` keeps what it held before.
orn::Result<void> pack_into(const Options& options, std::span<const uint8_t> body,
                            std::vector<uint8_t>& out);

// Packs `body` behind `head` in the body's own storage when options encrypt without compressing
// and the body's spare capacity holds the header and the seal: the body moves up by the header's
// length and is sealed where it lies, so `body` becomes `head` followed by the packed body, the
// bytes pack_into gives, without a second buffer. False, with `body` unchanged, when the options
// compress or do not encrypt or the capacity is short. Errors as pack_into's; `body` then holds
// nothing of use.
orn::Result<bool> pack_in_place(const Options& options, std::span<const uint8_t> head,
                                std::vector<uint8_t>& body);

// The body packed in `data` from `offset` on. Errors, InvalidData: "message too short" (data
// shorter than the offset), "invalid payload" (an encrypted payload under 28 bytes),
// "unpacked body exceeds <max_body> bytes"; IOError: the OpenSSL error text (wrong key, altered
// data), "decompression not finished but EOF reached", the bzip2 library's text. Bytes after the
// end of the bzip2 stream are not read.
// With a `share`, every buffer the unpacking allocates (the decrypted bytes, the growing output
// of the decompressor) is first taken from its budget, and the body returned stays charged to it;
// a buffer the budget has no room for ends the unpacking with ResourceBusy "unpacked bodies in
// flight would exceed <limit> bytes" before it is allocated.
orn::Result<std::vector<uint8_t>> unpack_body(const Options& options, std::span<const uint8_t> data,
                                              std::size_t offset,
                                              std::size_t max_body = DEFAULT_MAX_BODY,
                                              BudgetShare* share = nullptr);

// unpack_body into `out` (its bytes replaced), whose storage a body decrypted without
// decompression reuses: a caller that unpacks one large body after another allocates once.
orn::Result<void> unpack_body_into(const Options& options, std::span<const uint8_t> data,
                                   std::size_t offset, std::size_t max_body,
                                   std::vector<uint8_t>& out);

}  // namespace wendle
