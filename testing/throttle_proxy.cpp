#include "testing/throttle_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <vector>

namespace orn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A slice is what passes in 10 ms at the rate: small enough for an even flow.
std::size_t slice_of(uint64_t rate) {
  return static_cast<std::size_t>(std::clamp<uint64_t>(rate / 100, 1024, 256 * 1024));
}

// A link's pace is not the CPU's: the threads that pass the bytes go before other work when the
// process may say so (root), so that processes keeping every core busy slow the nodes, not the
// link between them.
void before_other_work() { (void)::setpriority(PRIO_PROCESS, 0, -10); }

// Small socket buffers, so that bytes wait at the sender rather than in the proxy's sockets.
void small_buffers(int fd, std::size_t slice) {
  const int size = static_cast<int>(std::max<std::size_t>(2 * slice, 4096));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The times at which bytes may pass one direction, shared by all connections: one link.
class Pace {
 public:
  explicit Pace(uint64_t rate) : rate_(rate) {}
  // When `n` bytes have passed at the rate, after those reserved before them.
  Clock::time_point reserve(std::size_t n) {
    std::lock_guard g(mu_);
    const auto now = Clock::now();
    if (next_ < now) next_ = now;
    next_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
    return next_;
  }

 private:
  const uint64_t rate_;
  std::mutex mu_;
  Clock::time_point next_{};
};

// The bytes a buffering path holds in one direction: taken from the sender at once, up to
// `limit`, and passed on by the pacer.
class Fifo {
 public:
  explicit Fifo(std::size_t limit) : limit_(limit) {}
  // Waits for room, then keeps `n` bytes; false once the pacer has gone.
  bool put(const uint8_t* p, std::size_t n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_ || bytes_.size() < limit_; });
    if (closed_) return false;
    bytes_.insert(bytes_.end(), p, p + n);
    cv_.notify_all();
    return true;
  }
  // Up to `n` bytes into `out`; 0 once the sender's stream ended and all was taken, or closed.
  std::size_t take(uint8_t* out, std::size_t n) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_ || ended_ || !bytes_.empty(); });
    if (closed_) return 0;
    n = std::min(n, bytes_.size());
    std::copy_n(bytes_.begin(), n, out);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    cv_.notify_all();
    return n;
  }
  void end() {
    std::lock_guard g(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> bytes_;
  bool ended_ = false, closed_ = false;
};

}  // namespace

orn::Result<std::unique_ptr<ThrottleProxy>> ThrottleProxy::start(uint16_t target_port,
                                                                 uint64_t bytes_per_second,
                                                                 std::size_t buffer) {
  std::unique_ptr<ThrottleProxy> p(new ThrottleProxy());
  p->target_ = target_port;
  p->rate_ = std::max<uint64_t>(bytes_per_second, 1);
  p->buffer_ = buffer;
  p->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listener_ < 0) return orn::fail(orn::Error::io("throttling proxy: socket", errno));
  const int on = 1;
  ::setsockopt(p->listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  small_buffers(p->listener_, slice_of(p->rate_));  // accepted sockets inherit them
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(p->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(p->listener_, 16) != 0 ||
      ::getsockname(p->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const int err = errno;
    ::close(p->listener_);
    p->listener_ = -1;
    return orn::fail(orn::Error::io("throttling proxy: listening on 127.0.0.1", err));
  }
  p->port_ = ntohs(a.sin_port);
  p->acceptor_ = std::thread([raw = p.get()] { raw->accept_loop(); });
  return p;
}

void ThrottleProxy::hold(bool held) {
  std::lock_guard g(hold_mu_);
  held_ = held;
  hold_cv_.notify_all();
}

ThrottleProxy::~ThrottleProxy() {
  {
    std::lock_guard g(hold_mu_);
    stopping_ = true;
    hold_cv_.notify_all();
  }
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::unique_ptr<Link>> links;
  {
    std::lock_guard g(mu_);
    links.swap(links_);
  }
  for (auto& l : links) {
    ::shutdown(l->client, SHUT_RDWR);
    ::shutdown(l->server, SHUT_RDWR);
  }
  for (auto& l : links) {
    for (auto& t : l->threads) t.join();
    ::close(l->client);
    ::close(l->server);
  }
  if (listener_ >= 0) ::close(listener_);
}

void ThrottleProxy::accept_loop() {
  // One pace for each direction, whatever the number of connections.
  auto up = std::make_shared<Pace>(rate_), down = std::make_shared<Pace>(rate_);
  const std::size_t slice = slice_of(rate_);
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    small_buffers(server, slice);
    const sockaddr_in target = loopback(target_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    small_buffers(client, slice);
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    // Waits while the link is held; false when the proxy stops.
    auto pass = [this](std::shared_ptr<Pace>& pace, std::size_t n) {
      {
        std::unique_lock g(hold_mu_);
        hold_cv_.wait(g, [this] { return !held_ || stopping_; });
      }
      std::this_thread::sleep_until(pace->reserve(n));
      return !stopping_;
    };
    auto run = [this, slice, pass](int from, int to, std::shared_ptr<Pace> pace,
                                   std::atomic<uint64_t>* counter) mutable {
      before_other_work();
      std::vector<uint8_t> buf(slice);
      for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The end of one direction goes on to the other side; a failure ends both.
          if (n == 0) {
            ::shutdown(to, SHUT_WR);
          } else {
            ::shutdown(from, SHUT_RDWR);
            ::shutdown(to, SHUT_RDWR);
          }
          return;
        }
        if (!pass(pace, static_cast<std::size_t>(n)) ||
            !write_all(to, buf.data(), static_cast<std::size_t>(n))) {
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
          return;
        }
        counter->fetch_add(static_cast<uint64_t>(n));
      }
    };
    // A buffering path: one thread takes what the sender sends into the direction's own buffer,
    // another passes it on at the rate.
    auto fill = [slice](int from, int to, std::shared_ptr<Fifo> fifo) {
      before_other_work();
      std::vector<uint8_t> buf(slice);
      for (;;) {
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          fifo->end();
          return;
        }
        if (n < 0 || !fifo->put(buf.data(), static_cast<std::size_t>(n))) {
          fifo->close();
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
          return;
        }
      }
    };
    auto drain = [slice, pass](int from, int to, std::shared_ptr<Fifo> fifo,
                               std::shared_ptr<Pace> pace, std::atomic<uint64_t>* counter) mutable {
      before_other_work();
      std::vector<uint8_t> buf(slice);
      for (;;) {
        const std::size_t n = fifo->take(buf.data(), buf.size());
        if (n == 0) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        if (!pass(pace, n) || !write_all(to, buf.data(), n)) {
          fifo->close();
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
          return;
        }
        counter->fetch_add(n);
      }
    };
    if (buffer_ == 0) {
      link->threads.emplace_back(run, client, server, up, &up_);
      link->threads.emplace_back(run, server, client, down, &down_);
    } else {
      auto fifo_up = std::make_shared<Fifo>(buffer_), fifo_down = std::make_shared<Fifo>(buffer_);
      link->threads.emplace_back(fill, client, server, fifo_up);
      link->threads.emplace_back(drain, client, server, fifo_up, up, &up_);
      link->threads.emplace_back(fill, server, client, fifo_down);
      link->threads.emplace_back(drain, server, client, fifo_down, down, &down_);
    }
    std::lock_guard g(mu_);
    links_.push_back(std::move(link));
  }
}

}  // namespace orn::testing
