// Nonces of AES-GCM message bodies: 12 bytes, made anew for every encryption.
//
//   bytes 0-3   the nanoseconds part of the real-time clock (0 to 999,999,999), u32 little-endian
//   bytes 4-11  8 bytes from OpenSSL's cryptographically strong random generator
//
// No state is kept between calls; safe to call from any thread at once.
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

// The calling thread's queued OpenSSL errors in OpenSSL's text form, oldest first, joined by
// ", "; "OpenSSL error" when none is queued. Reading empties the queue.
std::string openssl_error_text();

}  // namespace dravel
