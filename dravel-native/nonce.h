// Nonces of AES-GCM message bodies: 12 bytes, made anew for every encryption.
//
//   bytes 0-3   the nanoseconds part of the real-time clock (0 to 999,999,999), u32 little-endian
//   bytes 4-11  8 bytes from OpenSSL's cryptographically strong random generator
//
// OpenSSL is asked for random bytes 512 at a time, not 8 for each nonce: a call costs about the
// same for either (each takes its generator's locks and checks for a reseed), microseconds that
// would otherwise be most of what sealing a small message costs. Each thread keeps what it drew
// and hands out 8 bytes of it to each nonce, never the same bytes twice; a process made by fork
// draws afresh, so that it never hands out what its parent hands out too. Safe to call from any
// thread at once; no lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orn-common/error.h"

namespace dravel {

inline constexpr std::size_t NONCE_SIZE = 12;
using Nonce = std::array<std::uint8_t, NONCE_SIZE>;

// A fresh nonce. When OpenSSL cannot produce random bytes: CoreError with the text of the
// thread's OpenSSL error queue ("OpenSSL error" when it is empty).
orn::Result<Nonce> generate_nonce();

// The same from a given clock reading and random source (RAND_bytes' signature): the seam the
// tests use to make the random generator fail.
using RandomSource = int (*)(unsigned char* buf, int num);
orn::Result<Nonce> make_nonce(std::uint32_t nanos, RandomSource random);

// Random bytes drawn from `source` RandomAhead::DRAW at a time and handed out in order, none
// twice; what the calling thread has left is dropped in a process made by fork. generate_nonce
// takes its random part from one per thread, drawn from RAND_bytes.
class RandomAhead {
 public:
  static constexpr int DRAW = 512;
  explicit RandomAhead(RandomSource source);
  // `num` bytes not handed out before (RAND_bytes' contract: 1, or 0 or less when the source
  // failed, nothing handed out, its errors queued). More than DRAW are drawn directly.
  int take(unsigned char* buf, int num);

 private:
  RandomSource source_;
  std::array<std::uint8_t, DRAW> ahead_{};
  int used_ = DRAW;
  std::uint64_t forks_ = 0;  // the process's forks when drawn
};

// The calling thread's queued OpenSSL errors in OpenSSL's text form, oldest first, joined by
// ", "; "OpenSSL error" when none is queued. Reading empties the queue.
std::string openssl_error_text();

}  // namespace dravel
