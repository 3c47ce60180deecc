#include "dravel-native/nonce.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <time.h>

namespace dravel {

std::string openssl_error_text() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += ", ";
    out += buf;
  }
  return out.empty() ? std::string("OpenSSL error") : out;
}

orn::Result<Nonce> make_nonce(std::uint32_t nanos, RandomSource random) {
  Nonce n{};
  for (int i = 0; i < 4; ++i) n[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  if (random(n.data() + 4, 8) <= 0)
    return orn::fail(orn::ErrorKind::CoreError, openssl_error_text());
  return n;
}

orn::Result<Nonce> generate_nonce() {
  // OpenSSL 3 initialises itself on first use; asking explicitly once costs one atomic check.
  static const bool initialised = OPENSSL_init_crypto(0, nullptr) == 1;
  (void)initialised;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return make_nonce(static_cast<std::uint32_t>(now.tv_nsec), &RAND_bytes);
}

}  // namespace dravel
