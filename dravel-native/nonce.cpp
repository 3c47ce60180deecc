#include "dravel-native/nonce.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>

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

namespace {

// Forks of this process so far, counted in the child: bytes drawn before the last one are its
// parent's too.
std::atomic<std::uint64_t> forks{0};

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t forks_so_far() {
  static const bool watched = ::pthread_atfork(nullptr, nullptr, &count_fork) == 0;
  (void)watched;
  return forks.load(std::memory_order_relaxed);
}

int take_ahead(unsigned char* buf, int num) {
  thread_local RandomAhead ahead(&RAND_bytes);
  return ahead.take(buf, num);
}

}  // namespace

RandomAhead::RandomAhead(RandomSource source) : source_(source) {}

int RandomAhead::take(unsigned char* buf, int num) {
  if (num <= 0) return 1;
  if (num > DRAW) return source_(buf, num);
  const std::uint64_t now = forks_so_far();
  if (now != forks_) {
    used_ = DRAW;  // the parent's bytes
    forks_ = now;
  }
  if (DRAW - used_ < num) {
    const int drawn = source_(ahead_.data(), DRAW);
    if (drawn <= 0) return drawn;
    used_ = 0;
  }
  std::memcpy(buf, ahead_.data() + used_, static_cast<std::size_t>(num));
  // What was handed out is not kept.
  std::memset(ahead_.data() + used_, 0, static_cast<std::size_t>(num));
  used_ += num;
  return 1;
}

orn::Result<Nonce> generate_nonce() {
  // OpenSSL 3 initialises itself on first use; asking explicitly once costs one atomic check.
  static const bool initialised = OPENSSL_init_crypto(0, nullptr) == 1;
  (void)initialised;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return make_nonce(static_cast<std::uint32_t>(now.tv_nsec), &take_ahead);
}

}  // namespace dravel
