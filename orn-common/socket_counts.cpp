#include "orn-common/socket_counts.h"

// The kernel's own headers: its tcp_info counts the bytes, the C library's predates that.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "orn-common/unique_fd.h"

namespace orn {
namespace {

// Any cookie: the socket's number alone names it.
constexpr uint32_t kAnyCookie = ~0u;

struct UnixAnswer {
  UnixPeer self;  // the socket asked about, with its cookie
  std::optional<uint32_t> peer;
  std::optional<uint32_t> unread;
};

// A socket of the socket diagnostics.
UniqueFd diag_socket() {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return nl;
  // The answer is one small message; a socket that never answers must not hold the caller.
  const timeval wait{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return nl;
}

// Asks the socket diagnostics, through `nl`, about the UNIX socket `inode` (with `cookie`: that
// socket and no later one under its number) for what `show` names. None when it is not there or
// cannot be asked. An answer to an earlier question (one that came after its wait) is passed over.
std::optional<UnixAnswer> ask_unix(const UniqueFd& nl, uint32_t inode, const uint32_t (&cookie)[2],
                                   uint32_t show) {
  if (!nl) return std::nullopt;
  static std::atomic<uint32_t> questions{0};
  const uint32_t seq = ++questions;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = seq;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = inode;
  ask.request.udiag_show = show;
  ask.request.udiag_cookie[0] = cookie[0];
  ask.request.udiag_cookie[1] = cookie[1];
  if (::send(nl.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  alignas(nlmsghdr) char buf[1024];
  ssize_t n = 0;
  const nlmsghdr* h = nullptr;
  for (int tries = 0; tries < 4; ++tries) {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    h = reinterpret_cast<const nlmsghdr*>(buf);
    if (!NLMSG_OK(h, static_cast<uint32_t>(n))) return std::nullopt;
    if (h->nlmsg_seq == seq) break;
  }
  if (h->nlmsg_seq != seq || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return std::nullopt;  // an error answer: no such socket (or not that one any more)
  }
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (msg->udiag_ino != inode) return std::nullopt;
  UnixAnswer a;
  a.self.inode = msg->udiag_ino;
  a.self.cookie[0] = msg->udiag_cookie[0];
  a.self.cookie[1] = msg->udiag_cookie[1];
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
  for (auto* at = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(at, len);
       at = RTA_NEXT(at, len)) {
    if (at->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(at) >= sizeof(uint32_t)) {
      uint32_t peer = 0;
      std::memcpy(&peer, RTA_DATA(at), sizeof peer);
      a.peer = peer;
    } else if (at->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(at) >= sizeof(unix_diag_rqlen)) {
      unix_diag_rqlen q{};
      std::memcpy(&q, RTA_DATA(at), sizeof q);
      a.unread = q.udiag_rqueue;
    }
  }
  return a;
}

bool is_stream_of(int fd, int domain) {
  int d = 0, type = 0;
  socklen_t dl = sizeof d, tl = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &d, &dl) == 0 &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && d == domain &&
         type == SOCK_STREAM;
}

}  // namespace

std::optional<TcpCounts> tcp_counts(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) {
    return std::nullopt;
  }
  return TcpCounts{info.tcpi_bytes_received, info.tcpi_bytes_acked, info.tcpi_notsent_bytes};
}

std::optional<uint64_t> unread_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCINQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<uint64_t> unacknowledged_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::optional<UnixPeer> unix_peer(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || !is_stream_of(fd, AF_UNIX)) {
    return std::nullopt;
  }
  const uint32_t any[2] = {kAnyCookie, kAnyCookie};
  const UniqueFd nl = diag_socket();
  auto self = ask_unix(nl, static_cast<uint32_t>(st.st_ino), any, UDIAG_SHOW_PEER);
  if (!self || !self->peer || *self->peer == 0) return std::nullopt;
  auto peer = ask_unix(nl, *self->peer, any, UDIAG_SHOW_RQLEN);
  if (!peer) return std::nullopt;
  return peer->self;
}

namespace {

std::optional<uint64_t> unread_of(const UniqueFd& nl, const UnixPeer& peer) {
  auto a = ask_unix(nl, peer.inode, peer.cookie, UDIAG_SHOW_RQLEN);
  if (!a || !a->unread) return std::nullopt;
  return *a->unread;
}

}  // namespace

std::optional<uint64_t> unix_unread(const UnixPeer& peer) { return unread_of(diag_socket(), peer); }

TakenBytes::TakenBytes(int fd) : fd_(fd) {
  if (is_stream_of(fd, AF_INET) || is_stream_of(fd, AF_INET6)) {
    kind_ = Kind::Tcp;
  } else if (is_stream_of(fd, AF_UNIX)) {
    kind_ = Kind::Unix;
    peer_ = unix_peer(fd);
    // Asked at every count of a transfer: one socket for all of them.
    if (peer_) diag_ = std::make_shared<const UniqueFd>(diag_socket());
  }
}

uint64_t UnsentFalls::next(std::optional<uint64_t> count, uint64_t written, uint64_t unsent) {
  // A write adds at least its bytes to what is held: a holding that grew by less was read from.
  const bool fell =
      unsent_ && written_ && written >= *written_ && unsent < *unsent_ + (written - *written_);
  written_ = written;
  unsent_ = unsent;
  const uint64_t at_least = written - std::min(written, unsent);
  if (!count) return at_least;
  if (at_least > *count) return at_least;
  return fell ? *count + 1 : *count;
}

std::optional<uint64_t> TakenBytes::now(uint64_t written) {
  std::optional<uint64_t> counted;
  switch (kind_) {
    case Kind::Tcp:
      if (auto c = tcp_counts(fd_)) counted = c->acked;
      break;
    case Kind::Unix:
      if (auto unread = peer_ ? unread_of(*diag_, *peer_) : std::nullopt) {
        counted = written - std::min(written, *unread);
      } else if (int unsent = 0; ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent >= 0) {
        counted = falls_.next(count_, written, static_cast<uint64_t>(unsent));
      }
      break;
    case Kind::Other:
      break;
  }
  if (counted && (!count_ || *counted > *count_)) count_ = counted;
  return count_;
}

}  // namespace orn
