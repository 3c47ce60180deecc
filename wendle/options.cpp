#include "wendle/options.h"

#include <bzlib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "dravel-native/nonce.h"

namespace wendle {

using orn::ErrorKind;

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

KeyOptions::KeyOptions(std::string_view key_id, std::string_view key_text)
    : aes256(Options{}.with_encryption(2, key_id, key_text)) {
  // The 16-byte key is the first half of the digest the 32-byte one is.
  aes128.key_id = aes256.key_id;
  aes128.encryption = 1;
  aes128.key =
      std::make_shared<const std::vector<uint8_t>>(aes256.key->begin(), aes256.key->begin() + 16);
}

Options KeyOptions::of(uint8_t code) const {
  if (code == 0) return Options{};
  Options o = code == 1 ? aes128 : aes256;
  o.encryption = code;
  return o;
}

bool UnpackBudget::try_take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void UnpackBudget::give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

BudgetShare& BudgetShare::operator=(BudgetShare&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool BudgetShare::grow(std::size_t n) {
  if (budget_ && !budget_->try_take(n)) return false;
  held_ += n;
  return true;
}

void BudgetShare::shrink(std::size_t n) {
  n = std::min(n, held_);
  if (budget_) budget_->give(n);
  held_ -= n;
}

void BudgetShare::release() { shrink(held_); }

namespace {

// The libraries take lengths as int / unsigned int: bodies are handed over in pieces this long.
constexpr size_t CHUNK = size_t{1} << 30;

// ---- bzip2

constexpr int BZ_BLOCK_SIZE = 6;
constexpr int BZ_WORK_FACTOR = 30;

orn::Error bz_error(int code) {
  std::string text;
  switch (code) {
    case BZ_DATA_ERROR:
      text = "bzip2 data integrity (CRC) error in data";
      break;
    case BZ_DATA_ERROR_MAGIC:
      text = "bzip2 header missing";
      break;
    case BZ_MEM_ERROR:
      text = "bzip2 out of memory";
      break;
    case BZ_PARAM_ERROR:
      text = "bzip2 invalid parameters";
      break;
    case BZ_SEQUENCE_ERROR:
      text = "bzip2 sequence of operations invalid";
      break;
    case BZ_CONFIG_ERROR:
      text = "bzip2 library misconfigured";
      break;
    default:
      text = "bzip2 error " + std::to_string(code);
  }
  return orn::Error(ErrorKind::IOError, std::move(text));
}

// Frees a bzip2 stream however the function leaves.
template <int (*End)(bz_stream*)>
struct BzEnd {
  bz_stream* s;
  ~BzEnd() { End(s); }
};

// Feeds the next piece of `in` when the stream has used up the last one; false once all is given.
bool feed(bz_stream& s, std::span<const uint8_t> in, size_t& given) {
  if (s.avail_in != 0) return true;
  if (given == in.size()) return false;
  const size_t n = std::min(in.size() - given, CHUNK);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + given));
  s.avail_in = static_cast<unsigned>(n);
  given += n;
  return true;
}

// Points the stream's output at the free room of `out` beyond the `produced` bytes from `start`.
void aim(bz_stream& s, std::vector<uint8_t>& out, size_t start, size_t produced) {
  s.next_out = reinterpret_cast<char*>(out.data() + start + produced);
  s.avail_out = static_cast<unsigned>(std::min(out.size() - start - produced, CHUNK));
}

size_t grown(size_t size) { return std::max(size * 2, size + 32); }

// Appends one bzip2 stream of `in` to `out`, whose capacity the caller has reserved.
orn::Result<void> compress(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  bz_stream s{};
  if (int rc = BZ2_bzCompressInit(&s, BZ_BLOCK_SIZE, 0, BZ_WORK_FACTOR); rc != BZ_OK) {
    return orn::fail(bz_error(rc));
  }
  BzEnd<BZ2_bzCompressEnd> end{&s};
  const size_t start = out.size();
  out.resize(out.capacity() > start ? out.capacity() : start + 64);
  size_t given = 0;
  size_t produced = 0;
  aim(s, out, start, produced);
  for (;;) {
    const bool more = feed(s, in, given) && given < in.size();
    const int rc = BZ2_bzCompress(&s, more ? BZ_RUN : BZ_FINISH);
    produced = static_cast<size_t>(reinterpret_cast<uint8_t*>(s.next_out) - (out.data() + start));
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      out.resize(start);
      return orn::fail(bz_error(rc));
    }
    if (s.avail_out == 0) {
      out.resize(start + grown(out.size() - start));
      aim(s, out, start, produced);
    }
  }
  out.resize(start + produced);
  return {};
}

orn::Error over_budget(size_t limit) {
  return orn::Error(ErrorKind::ResourceBusy,
                    fmt::format("unpacked bodies in flight would exceed {} bytes", limit));
}

// Takes `n` bytes for a buffer about to be allocated; false when the budget has no room.
bool charge(BudgetShare* share, size_t n) { return share == nullptr || share->grow(n); }

orn::Result<std::vector<uint8_t>> decompress(std::span<const uint8_t> in, size_t max_body,
                                             BudgetShare* share, size_t budget_limit) {
  bz_stream s{};
  if (int rc = BZ2_bzDecompressInit(&s, 0, 0); rc != BZ_OK) return orn::fail(bz_error(rc));
  BzEnd<BZ2_bzDecompressEnd> end{&s};
  // One byte of room beyond the cap tells a body of exactly max_body bytes from a longer one.
  const size_t limit = max_body == SIZE_MAX ? max_body : max_body + 1;
  const size_t first = std::min(limit, std::max(in.size() * 4, size_t{64} << 10));
  if (!charge(share, first)) return orn::fail(over_budget(budget_limit));
  std::vector<uint8_t> out(first);
  size_t given = 0;
  size_t produced = 0;
  aim(s, out, 0, produced);
  for (;;) {
    feed(s, in, given);
    const int rc = BZ2_bzDecompress(&s);
    produced = static_cast<size_t>(reinterpret_cast<uint8_t*>(s.next_out) - out.data());
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) return orn::fail(bz_error(rc));
    if (s.avail_out == 0) {
      if (produced >= limit) {
        return orn::fail(ErrorKind::InvalidData,
                         "unpacked body exceeds " + std::to_string(max_body) + " bytes");
      }
      const size_t next = std::min(limit, grown(out.size()));
      if (!charge(share, next - out.size())) return orn::fail(over_budget(budget_limit));
      out.resize(next);
      aim(s, out, 0, produced);
    } else if (s.avail_in == 0 && given == in.size()) {
      return orn::fail(ErrorKind::IOError, "decompression not finished but EOF reached");
    }
  }
  if (produced > max_body) {
    return orn::fail(ErrorKind::InvalidData,
                     "unpacked body exceeds " + std::to_string(max_body) + " bytes");
  }
  out.resize(produced);
  return out;
}

// ---- AES-GCM

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

orn::Error ssl_error() { return orn::Error(ErrorKind::IOError, dravel::openssl_error_text()); }

// Empties the thread's OpenSSL error queue, so that a failure tells this operation's errors only.
// Emptying it takes a walk over every slot; looking at it, a read: the queue is almost always
// empty already.
void clear_ssl_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The cipher of an encryption code and a check that the options' key fits it (options made by
// with_encryption always do).
orn::Result<const EVP_CIPHER*> cipher_for(const Options& o) {
  const EVP_CIPHER* cipher = o.encryption == 1 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  const size_t want = o.encryption == 1 ? 16 : 32;
  if (!o.key || o.key->size() != want) {
    return orn::fail(ErrorKind::FunctionFailed,
                     fmt::format("encryption code {} needs a key of {} bytes, the options hold {}",
                                 o.encryption, want, o.key ? o.key->size() : 0));
  }
  return cipher;
}

// AES-GCM contexts whose key is set up already, one for each direction of the last few keys the
// calling thread used. Setting a key up (OpenSSL's look-up of the cipher, the key schedule, the
// GHASH tables) costs several times what sealing or opening a small body does; a context that has
// its key takes a new nonce alone. A context is used by one thread at a time, so each thread keeps
// its own, and none is shared or locked. Contexts are told apart by the key's bytes, not by where
// they are kept: a key dropped and another made in its place never finds the old one's.
class CipherContexts {
 public:
  // The context of `cipher` under `key` for encrypting (or decrypting), with `nonce` as its IV;
  // null on an OpenSSL failure (queued).
  EVP_CIPHER_CTX* get(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool encrypt,
                      const uint8_t* nonce) {
    Entry* e = find(key, encrypt);
    if (e == nullptr) {
      e = &entries_[next_++ % entries_.size()];
      e->length = 0;  // until its key is set up
      if (!e->ctx) e->ctx.reset(EVP_CIPHER_CTX_new());
      if (!e->ctx || EVP_CipherInit_ex(e->ctx.get(), cipher, nullptr, key.data(), nonce,
                                       encrypt ? 1 : 0) != 1) {
        return nullptr;
      }
      std::memcpy(e->key.data(), key.data(), key.size());
      e->length = static_cast<uint8_t>(key.size());
      e->encrypt = encrypt;
      return e->ctx.get();
    }
    if (EVP_CipherInit_ex(e->ctx.get(), nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) != 1) {
      e->length = 0;  // set up afresh next time
      return nullptr;
    }
    return e->ctx.get();
  }

 private:
  struct Entry {
    Ctx ctx;
    std::array<uint8_t, 32> key{};
    uint8_t length = 0;  // of the key set up; 0: none
    bool encrypt = false;
  };
  Entry* find(std::span<const uint8_t> key, bool encrypt) {
    for (Entry& e : entries_) {
      if (e.length == key.size() && e.encrypt == encrypt &&
          std::memcmp(e.key.data(), key.data(), key.size()) == 0) {
        return &e;
      }
    }
    return nullptr;
  }

  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

CipherContexts& cipher_contexts() {
  thread_local CipherContexts contexts;
  return contexts;
}

// Encrypts `n` bytes at `in` to `out` (which may be `in`) and writes the tag and the nonce after
// them: `out` has room for n + 28 bytes.
orn::Result<void> seal(const Options& o, const uint8_t* in, size_t n, uint8_t* out) {
  auto cipher = cipher_for(o);
  if (!cipher) return orn::fail(cipher.error());
  clear_ssl_errors();
  auto nonce = dravel::generate_nonce();
  if (!nonce) return orn::fail(nonce.error());
  EVP_CIPHER_CTX* ctx = cipher_contexts().get(*cipher, *o.key, true, nonce->data());
  if (ctx == nullptr) return orn::fail(ssl_error());
  for (size_t done = 0; done < n;) {
    const int piece = static_cast<int>(std::min(n - done, CHUNK));
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out + done, &len, in + done, piece) != 1) {
      return orn::fail(ssl_error());
    }
    done += static_cast<size_t>(piece);
  }
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, out + n) != 1) {
    return orn::fail(ssl_error());
  }
  std::memcpy(out + n + GCM_TAG_SIZE, nonce->data(), nonce->size());
  return {};
}

// Decrypts and verifies ciphertext | tag | nonce (at least 28 bytes) into `out` (its bytes
// replaced); the plain bytes are charged to `share` before they are allocated.
orn::Result<void> open_into(const Options& o, std::span<const uint8_t> sealed, BudgetShare* share,
                            size_t budget_limit, std::vector<uint8_t>& out) {
  auto cipher = cipher_for(o);
  if (!cipher) return orn::fail(cipher.error());
  const size_t n = sealed.size() - SEAL_OVERHEAD;
  if (!charge(share, n)) return orn::fail(over_budget(budget_limit));
  std::array<uint8_t, GCM_TAG_SIZE> tag{};
  std::memcpy(tag.data(), sealed.data() + n, tag.size());
  const uint8_t* nonce = sealed.data() + n + GCM_TAG_SIZE;
  clear_ssl_errors();
  EVP_CIPHER_CTX* ctx = cipher_contexts().get(*cipher, *o.key, false, nonce);
  if (ctx == nullptr) return orn::fail(ssl_error());
  out.resize(n);
  for (size_t done = 0; done < n;) {
    const int piece = static_cast<int>(std::min(n - done, CHUNK));
    int len = 0;
    if (EVP_DecryptUpdate(ctx, out.data() + done, &len, sealed.data() + done, piece) != 1) {
      return orn::fail(ssl_error());
    }
    done += static_cast<size_t>(piece);
  }
  int len = 0;
  uint8_t last[1];
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, last, &len) != 1) {
    return orn::fail(ssl_error());
  }
  return {};
}

orn::Result<std::vector<uint8_t>> open(const Options& o, std::span<const uint8_t> sealed,
                                       BudgetShare* share, size_t budget_limit) {
  std::vector<uint8_t> out;
  if (auto r = open_into(o, sealed, share, budget_limit, out); !r) return orn::fail(r.error());
  return out;
}

}  // namespace

orn::Result<void> pack_into(const Options& options, std::span<const uint8_t> body,
                            std::vector<uint8_t>& out) {
  const size_t start = out.size();
  const size_t seal_room = options.encryption != 0 ? SEAL_OVERHEAD : 0;
  if (options.compression != 0) {
    // bzip2's own bound for incompressible input: 1 % more and 600 bytes.
    out.reserve(start + body.size() + body.size() / 100 + 600 + seal_room);
    if (auto c = compress(body, out); !c) return c;
    if (seal_room == 0) return {};
    const size_t n = out.size() - start;
    out.resize(out.size() + SEAL_OVERHEAD);
    if (auto s = seal(options, out.data() + start, n, out.data() + start); !s) {
      out.resize(start);
      return s;
    }
    return {};
  }
  if (seal_room == 0) {
    out.insert(out.end(), body.begin(), body.end());
    return {};
  }
  out.resize(start + body.size() + SEAL_OVERHEAD);
  if (auto s = seal(options, body.data(), body.size(), out.data() + start); !s) {
    out.resize(start);
    return s;
  }
  return {};
}

orn::Result<bool> pack_in_place(const Options& options, std::span<const uint8_t> head,
                                std::vector<uint8_t>& body) {
  if (options.compression != 0 || options.encryption == 0) return false;
  const size_t n = body.size();
  if (body.capacity() < head.size() + n + SEAL_OVERHEAD) return false;
  body.insert(body.begin(), head.begin(), head.end());  // within the capacity: a move up
  body.resize(body.size() + SEAL_OVERHEAD);
  uint8_t* at = body.data() + head.size();
  if (auto s = seal(options, at, n, at); !s) return orn::fail(s.error());
  return true;
}

orn::Result<void> unpack_body_into(const Options& options, std::span<const uint8_t> data,
                                   std::size_t offset, std::size_t max_body,
                                   std::vector<uint8_t>& out) {
  if (options.encryption == 0 || options.compression != 0) {
    auto body = unpack_body(options, data, offset, max_body);
    if (!body) return orn::fail(body.error());
    out = std::move(*body);
    return {};
  }
  if (data.size() < offset) return orn::fail(ErrorKind::InvalidData, "message too short");
  const auto payload = data.subspan(offset);
  if (payload.size() < SEAL_OVERHEAD) return orn::fail(ErrorKind::InvalidData, "invalid payload");
  return open_into(options, payload, nullptr, SIZE_MAX, out);
}

orn::Result<std::vector<uint8_t>> unpack_body(const Options& options, std::span<const uint8_t> data,
                                              std::size_t offset, std::size_t max_body,
                                              BudgetShare* share) {
  if (data.size() < offset) return orn::fail(ErrorKind::InvalidData, "message too short");
  const auto payload = data.subspan(offset);
  const size_t budget = share != nullptr ? share->limit() : SIZE_MAX;
  if (options.encryption == 0) {
    if (options.compression != 0) return decompress(payload, max_body, share, budget);
    if (!charge(share, payload.size())) return orn::fail(over_budget(budget));
    return std::vector<uint8_t>(payload.begin(), payload.end());
  }
  if (payload.size() < SEAL_OVERHEAD) return orn::fail(ErrorKind::InvalidData, "invalid payload");
  auto plain = open(options, payload, share, budget);
  if (!plain || options.compression == 0) return plain;
  auto body = decompress(*plain, max_body, share, budget);
  // The decrypted bytes are freed on return: their charge goes with them.
  if (share != nullptr) share->shrink(plain->size());
  return body;
}

}  // namespace wendle
