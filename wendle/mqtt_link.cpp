#include "wendle/mqtt_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
// The kernel's own TCP header (TCP_NODELAY, TCP_NOTSENT_LOWAT); TCP_INFO is read through
// orn-common/socket_counts.h.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "orn-common/socket_counts.h"
#include "orn-common/unique_fd.h"

namespace wendle {

using orn::ErrorKind;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using Fd = orn::UniqueFd;

struct AddrInfoFree {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

orn::Result<AddrInfo> resolve(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0) {
    return orn::fail(ErrorKind::IOError,
                     fmt::format("resolving {}: {}", hp.host, ::gai_strerror(rc)));
  }
  return AddrInfo(found);
}

// Whether a socket's peer address is `a` (address and port).
bool same_peer(const sockaddr_storage& peer, const addrinfo& a) {
  if (peer.ss_family != a.ai_family) return false;
  if (a.ai_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& q = *reinterpret_cast<const sockaddr_in*>(a.ai_addr);
    return p.sin_port == q.sin_port && p.sin_addr.s_addr == q.sin_addr.s_addr;
  }
  if (a.ai_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& q = *reinterpret_cast<const sockaddr_in6*>(a.ai_addr);
    return p.sin6_port == q.sin6_port &&
           std::memcmp(&p.sin6_addr, &q.sin6_addr, sizeof p.sin6_addr) == 0;
  }
  return false;
}

bool is_ip_address(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The reason text of the TLS library's most recent error; `fallback` when it has none.
std::string tls_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// A TCP connection to one of the host's addresses within `limit`, or the last failure's text.
std::pair<int, std::string> connect_within(const addrinfo* list, std::chrono::seconds limit) {
  std::string failure = "no address";
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!s) {
      failure = errno_text(errno);
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      failure = errno_text(errno);
      continue;
    }
    pollfd p{s.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count() * 1000));
    int err = 0;
    socklen_t len = sizeof err;
    if (ready <= 0) {
      failure = ready == 0 ? "connection timed out" : errno_text(errno);
      continue;
    }
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      failure = errno_text(err != 0 ? err : errno);
      continue;
    }
    // Blocking from here on, each read and write within `limit`.
    ::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) & ~O_NONBLOCK);
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return {s.release(), std::string()};
  }
  return {-1, failure};
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

std::optional<HostPort> split_host_port(std::string_view host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == host_port.size()) return std::nullopt;
  std::string_view host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), std::string(host_port.substr(colon + 1))};
}

bool same_socket(const TcpSocketId& a, const TcpSocketId& b) {
  return a.fd == b.fd && std::memcmp(&a.local, &b.local, sizeof a.local) == 0 &&
         std::memcmp(&a.peer, &b.peer, sizeof a.peer) == 0;
}

namespace {

// `fd` as a TCP socket of this process with both ends' addresses; none when it is not one, or
// not connected.
std::optional<TcpSocketId> tcp_socket(int fd) {
  struct stat st {};
  int protocol = 0;
  socklen_t len = sizeof protocol;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP) {
    return std::nullopt;
  }
  TcpSocketId id;
  id.fd = fd;
  socklen_t local_len = sizeof id.local;
  socklen_t peer_len = sizeof id.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&id.local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&id.peer), &peer_len) != 0) {
    return std::nullopt;
  }
  return id;
}

}  // namespace

orn::Result<std::vector<TcpSocketId>> tcp_sockets() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return orn::fail(orn::Error::io("listing /proc/self/fd", errno));
  std::vector<TcpSocketId> out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    if (auto s = tcp_socket(static_cast<int>(fd))) out.push_back(*s);
  }
  ::closedir(dir);
  return out;
}

orn::Result<std::vector<TcpSocketId>> tcp_sockets_towards(std::string_view host_port) {
  auto hp = split_host_port(host_port);
  if (!hp) return orn::fail(ErrorKind::IOError, fmt::format("{} names no port", host_port));
  auto addresses = resolve(*hp);
  if (!addresses) return orn::fail(std::move(addresses.error()));
  auto all = tcp_sockets();
  if (!all) return orn::fail(std::move(all.error()));
  std::vector<TcpSocketId> out;
  for (const auto& s : *all) {
    for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
      if (same_peer(s.peer, *a)) {
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

std::size_t set_tcp_nodelay(const std::vector<TcpSocketId>& sockets) {
  std::size_t switched = 0;
  for (const auto& s : sockets) {
    const int on = 1;
    if (::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++switched;
  }
  return switched;
}

orn::Result<std::size_t> set_tcp_nodelay_towards(std::string_view host_port) {
  auto sockets = tcp_sockets_towards(host_port);
  if (!sockets) return orn::fail(std::move(sockets.error()));
  return set_tcp_nodelay(*sockets);
}

std::unique_ptr<BrokerSocket> BrokerSocket::adopt(const TcpSocketId& found) {
  Fd own(::fcntl(found.fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return nullptr;
  // The duplicate is a connection of its own from here on; it is the one found only when it has
  // both ends' addresses (a number reused meanwhile names another connection: the system never
  // gives a live connection's two ends to another).
  auto now = tcp_socket(own.get());
  if (!now) return nullptr;
  now->fd = found.fd;
  if (!same_socket(*now, found)) return nullptr;
  return std::unique_ptr<BrokerSocket>(new BrokerSocket(own.release()));
}

BrokerSocket::~BrokerSocket() { release(); }

std::optional<BrokerSocket::Counts> BrokerSocket::counts() const {
  std::lock_guard g(mu_);
  if (fd_ < 0) return std::nullopt;
  auto tcp = orn::tcp_counts(fd_);
  int queued = 0;
  if (!tcp || ::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return Counts{*tcp, static_cast<uint64_t>(queued)};
}

void BrokerSocket::hold_unsent(uint32_t bytes) {
  std::lock_guard g(mu_);
  const int value = static_cast<int>(std::min<uint32_t>(bytes, INT32_MAX));
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

void BrokerSocket::cut() {
  std::lock_guard g(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void BrokerSocket::release() {
  std::lock_guard g(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

UnsentBound::UnsentBound(std::chrono::seconds keep_alive)
    : ahead_(std::min<Clock::duration>(
          AHEAD, std::chrono::duration_cast<Clock::duration>(keep_alive) / 2)) {}

std::optional<uint32_t> UnsentBound::opening(Clock::time_point now, uint64_t size, uint64_t acked) {
  if (opened_ || size <= bound_ || bound_ >= MOST) return std::nullopt;
  opened_ = now;
  opened_acked_ = acked;
  // Half the bound once the link's pace is known (what is left of it by the time the bound is
  // back is under half the bound, so the library finds room at once); a little before.
  return rate_ > 0 ? std::max(LEAST, bound_ / 2) : LEAST;
}

std::optional<uint32_t> UnsentBound::sample(Clock::time_point now, uint64_t acked,
                                            uint64_t notsent) {
  bool restore = false;
  if (opened_ && (notsent > 0 || acked > opened_acked_ || now - *opened_ >= OPENING)) {
    opened_.reset();
    restore = true;
  }
  if (!at_ || acked < acked_) {
    at_ = now;
    acked_ = acked;
    notsent_ = notsent;
  } else if (const uint64_t d = acked - acked_; notsent == 0 && d >= LEAST && now > *at_) {
    // The link took all it was given, however soon after it was given: at least that fast.
    const double seconds = std::chrono::duration<double>(now - *at_).count();
    rate_ = std::max(rate_, static_cast<double>(d) / seconds);
    at_ = now;
    acked_ = acked;
    notsent_ = notsent;
  } else if (now - *at_ >= SAMPLE) {
    const double seconds = std::chrono::duration<double>(now - *at_).count();
    const double taken = static_cast<double>(d) / seconds;
    if (notsent_ > 0 && notsent > 0) {
      // Bytes waited unsent all along: the link was the limit.
      if (taken > 0) rate_ = rate_ > 0 ? (rate_ + taken) / 2 : taken;
    } else if (notsent == 0) {
      rate_ = std::max(rate_, taken);
    }
    // Else a write came in between, part of it taken at once by buffers on the way: no rate.
    at_ = now;
    acked_ = acked;
    notsent_ = notsent;
  }
  if (opened_) return std::nullopt;
  uint32_t next = bound_;
  if (rate_ > 0) {
    const double ahead = rate_ * std::chrono::duration<double>(ahead_).count();
    next = static_cast<uint32_t>(
        std::clamp(ahead, static_cast<double>(LEAST), static_cast<double>(MOST)));
  }
  const uint32_t diff = next > bound_ ? next - bound_ : bound_ - next;
  if (!restore && diff <= bound_ / 8) return std::nullopt;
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
    const int err = errno;
    ERR_clear_error();
    return unreadable(err != 0 ? err : EIO);
  }
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return not_pem(tls_reason("no certificate found"));
  return {};
}

std::optional<std::string> tls_failure_cause(std::string_view host_port, const std::string& ca_file,
                                             std::chrono::seconds limit) {
  auto hp = split_host_port(host_port);
  if (!hp) return std::nullopt;
  auto addresses = resolve(*hp);
  if (!addresses) return addresses.error().message;
  auto [fd, failure] = connect_within(addresses->get(), limit);
  if (fd < 0) return fmt::format("cannot connect to {}: {}", host_port, failure);
  Fd socket(fd);
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "TLS handshake failed: " + tls_reason("no TLS context");
  // As the client library: the system's trust store and the CA file. The checks come after the
  // handshake, each with its own answer.
  SSL_CTX_set_default_verify_paths(ctx.get());
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
    return fmt::format("CA file {} is not PEM: {}", ca_file, tls_reason("no certificate found"));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    return "TLS handshake failed: " + tls_reason("no TLS session");
  }
  const bool ip = is_ip_address(hp->host);
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str());
  if (const int rc = SSL_connect(ssl.get()); rc != 1) {
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      return "TLS handshake failed: " +
             (errno != 0 ? errno_text(errno) : std::string("the broker closed the connection"));
    }
    return "TLS handshake failed: " + tls_reason("the broker refused the handshake");
  }
  if (const long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
    return fmt::format("the broker's certificate does not verify against CA file {}: {}", ca_file,
                       X509_verify_cert_error_string(v));
  }
  std::unique_ptr<X509, X509Free> cert(SSL_get1_peer_certificate(ssl.get()));
  const bool named =
      cert && (ip ? X509_check_ip_asc(cert.get(), hp->host.c_str(), 0) == 1
                  : X509_check_host(cert.get(), hp->host.data(), hp->host.size(), 0, nullptr) == 1);
  if (!named) return fmt::format("the broker's certificate does not name {}", hp->host);
  return std::nullopt;
}

}  // namespace wendle
