/*
 * Splits a broker address, turns samples of a connection's byte counters into a cap on unsent
 * bytes, and reads a CA file as far as its first certificate. These jobs share no state.
 * UnsentBound carries its own between calls: a sample closes the span the one before opened,
 * updates the rate, and reports a cap only when it moved enough. The CA check takes its error text
 * from OpenSSL's error queue, which it empties first so that a stale entry is not reported.
 */
#include "wendle/mqtt_link.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace wendle {

using orn::ErrorKind;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The reason text of the TLS library's most recent error; `fallback` when it has none.
std::string tls_reason(std::string_view fallback) {
  // The code is read before the queue is cleared; the reason text is a static string of the
  // library and outlives the clearing.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::optional<HostPort> split_host_port(std::string_view host_port) {
  // The last colon splits, so those inside an IPv6 host stay with it: "[::1]:8883" gives "::1" and
  // "8883".
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host_port.size()) return std::nullopt;
  std::string_view host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(host_port.substr(colon + 1))};
}

std::optional<uint32_t> UnsentBound::sample(Clock::time_point now, uint64_t acked,
                                            uint64_t notsent) {
  // The first call, or a count that went backwards as on a new connection, only opens a span; the
  // rate and bound learnt so far stay.
  if (!at_ || acked < acked_) {
    at_ = now;
    acked_ = acked;
    waited_ = notsent > 0;
    return std::nullopt;
  }
  if (now - *at_ < SAMPLE) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - *at_).count();
  const double taken = static_cast<double>(acked - acked_) / seconds;
  if (waited_ && notsent > 0) {
    // Bytes waited unsent all along: the link was the limit.
    if (taken > 0) rate_ = rate_ > 0 ? (rate_ + taken) / 2 : taken;
  } else if (acked - acked_ >= LEAST) {
    rate_ = std::max(rate_, taken);  // it took all it was given: at least that fast
  }
  at_ = now;
  acked_ = acked;
  waited_ = notsent > 0;
  if (rate_ <= 0) return std::nullopt;
  const double ahead = rate_ * std::chrono::duration<double>(AHEAD).count();
  const auto next = static_cast<uint32_t>(
      std::clamp(ahead, static_cast<double>(LEAST), static_cast<double>(MOST)));
  // From a bound of 524288 a change must exceed 65536: a rate of 1000000 bytes per second gives
  // 1000000, which is stored and returned.
  const uint32_t diff = next > bound_ ? next - bound_ : bound_ - next;
  if (diff <= bound_ / 8) return std::nullopt;
  bound_ = next;
  return next;
}

orn::Result<void> check_ca_file(const std::string& path) {
  // A trust store is a few certificates; a larger file is no CA file.
  constexpr off_t kMaxSize = off_t{16} << 20;
  auto unreadable = [&path](int err) {
    return orn::fail(ErrorKind::IOError,
                     fmt::format("CA file {} cannot be read: {}", path, errno_text(err)));
  };
  auto not_pem = [&path](std::string_view why) {
    return orn::fail(ErrorKind::IOError, fmt::format("CA file {} is not PEM: {}", path, why));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return not_pem("not a regular file");
  if (st.st_size > kMaxSize) return not_pem("larger than 16 MiB");
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
  if (!bio) {
    // Saved first, because clearing the queue may change errno.
    const int err = errno;
    ERR_clear_error();
    return unreadable(err != 0 ? err : EIO);
  }
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return not_pem(tls_reason("no certificate found"));
  return {};
}

}  // namespace wendle
