// How far the peer of a connected stream socket has got with our bytes, as the system counts it:
// the bytes of ours the peer's end has taken. On a TCP connection that is what its end has
// acknowledged (TCP_INFO), whether or not its program has read it yet; on a UNIX socket, where no
// system stands between the two programs, what its program has read, to the byte (the socket
// diagnostics of the peer's receive queue). TLS rides on TCP and counts its records. With the
// bytes that arrived, it is what the transports judge every transfer by: a link that moves a
// large message slowly from one that moves nothing (wendle/pubsub.h, orn-common/transfer.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "orn-common/unique_fd.h"

namespace orn {

// What the system counts on a TCP connection: the bytes that reached this end, the bytes of ours
// the peer's end acknowledged, and those of ours not sent yet.
struct TcpCounts {
  uint64_t received = 0;
  uint64_t acked = 0;
  uint64_t notsent = 0;
};

// None when `fd` is not a TCP socket or the system does not count these.
std::optional<TcpCounts> tcp_counts(int fd);

// Bytes that reached this end of a connected stream socket and that its program has not read yet
// (SIOCINQ), and bytes of ours the peer's end has not acknowledged yet, sent or not (SIOCOUTQ; on
// a UNIX socket, those its peer has not read). None when the system does not say.
std::optional<uint64_t> unread_bytes(int fd);
std::optional<uint64_t> unacknowledged_bytes(int fd);

// The peer of a connected UNIX stream socket as the socket diagnostics name it: its number, and
// the cookie that tells it from any later socket given the same number.
struct UnixPeer {
  uint32_t inode = 0;
  uint32_t cookie[2] = {0, 0};
};

// None when `fd` is not a connected UNIX stream socket or its peer cannot be looked up (no
// socket diagnostics in this system, or the peer lives in another network namespace).
std::optional<UnixPeer> unix_peer(int fd);

// The bytes waiting in `peer`'s receive queue: on a connected pair, ours that its program has
// not read yet. None once that socket has gone (its number, reused, never names another) or when
// it cannot be asked.
std::optional<uint64_t> unix_unread(const UnixPeer& peer);

// What the system holds unsent on a UNIX socket (SIOCOUTQ), the stand-in for a peer's unread
// bytes when its receive queue cannot be asked: the memory of the buffers the peer has not read,
// overhead included (some 768 bytes for a write of 100), which falls only as a buffer has been
// read whole. Read one after another, the holdings tell a count of the bytes of ours the peer has
// taken: at least what was written less what is held, and more than before at every fall (the
// holding grew by less than what was written since, so the peer has read), by a byte at least.
class UnsentFalls {
 public:
  // The count after `count` (none: no count yet), given `written`, the bytes written on the
  // socket so far, and `unsent`, what the system holds now. Never below `count`.
  uint64_t next(std::optional<uint64_t> count, uint64_t written, uint64_t unsent);

 private:
  std::optional<uint64_t> written_, unsent_;  // at the last reading
};

// The bytes of ours the peer of one socket has taken so far: a count that only grows. One caller
// at a time.
class TakenBytes {
 public:
  // Learns what `fd` is (TCP, UNIX and its peer, or neither); `fd` stays the caller's.
  explicit TakenBytes(int fd);

  // The count now, given `written`, the bytes written on the socket since it was connected (a
  // UNIX socket's count is what was written less what waits unread; TCP counts its own). None
  // while the system has told nothing; once it has, never less than a count given before, even
  // when it cannot tell any more. For a UNIX peer that cannot be looked up (or not this time),
  // what the system holds unsent stands in for the unread bytes (UnsentFalls).
  std::optional<uint64_t> now(uint64_t written);

 private:
  int fd_;
  enum class Kind { Other, Tcp, Unix } kind_ = Kind::Other;
  std::optional<UnixPeer> peer_;
  std::shared_ptr<const UniqueFd> diag_;  // the socket diagnostics' socket, for a UNIX peer
  UnsentFalls falls_;
  std::optional<uint64_t> count_;  // the largest count given
};

}  // namespace orn
