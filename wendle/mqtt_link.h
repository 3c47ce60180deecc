// What the MQTT transport does to its connections beside the client library (library
// wendle-mqtt): Nagle's algorithm switched off, the bytes moved counted, what the system holds
// unsent kept to what the client library's keep-alive allows, and the causes of a failed TLS
// connection.
//
// The Paho client offers no hook on the sockets it opens and leaves Nagle's algorithm on, so a
// request and its reply each wait for the broker's delayed acknowledgement (about 40 ms) whatever
// the CPU does. Its TLS failures all read "TCP/TLS connect failure". The functions that find
// sockets or resolve names are blocking: the transport runs them on the blocking pool.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/socket_counts.h"

namespace wendle {

// "host:port" (host a name, an IPv4 address or a bracketed IPv6 address) split in two; none when
// there is no port.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view host_port);

// One TCP socket of this process as it was found: its descriptor and both ends' addresses, so
// that a later use can tell whether the descriptor still is that connection.
struct TcpSocketId {
  int fd = -1;
  sockaddr_storage local{};
  sockaddr_storage peer{};
};
bool same_socket(const TcpSocketId& a, const TcpSocketId& b);

// The connected TCP sockets of this process, all of them, or those connected to `host_port` (its
// addresses as the system resolves them). IOError with the context when the process's
// descriptors cannot be listed or the host does not resolve.
orn::Result<std::vector<TcpSocketId>> tcp_sockets();
orn::Result<std::vector<TcpSocketId>> tcp_sockets_towards(std::string_view host_port);

// Switches TCP_NODELAY on for every socket of `sockets`. Gives how many were switched (those
// already switched included).
std::size_t set_tcp_nodelay(const std::vector<TcpSocketId>& sockets);

// Switches TCP_NODELAY on for every TCP socket of this process connected to `host_port`: the
// connections the client library opened to that broker. Gives how many sockets were switched;
// errors as tcp_sockets_towards.
orn::Result<std::size_t> set_tcp_nodelay_towards(std::string_view host_port);

// The client library's connection to the broker, held by a descriptor of our own (a duplicate of
// the library's), so that every count read and every option set reaches that connection and no
// other, even once the library has closed its descriptor and its number went to another socket.
// Thread-safe.
class BrokerSocket {
 public:
  // Takes the connection `found` names when its descriptor still is that connection (checked on
  // the duplicate); none otherwise.
  static std::unique_ptr<BrokerSocket> adopt(const TcpSocketId& found);
  BrokerSocket(const BrokerSocket&) = delete;
  BrokerSocket& operator=(const BrokerSocket&) = delete;
  ~BrokerSocket();

  // What the system counts on the connection (TCP_INFO), with the bytes of ours the broker's end
  // has not acknowledged yet, sent or not (SIOCOUTQ); none once released.
  struct Counts {
    orn::TcpCounts tcp;
    uint64_t unacknowledged = 0;
  };
  std::optional<Counts> counts() const;
  // At most `bytes` of ours not sent yet in the system's buffers (TCP_NOTSENT_LOWAT): a write
  // beyond them waits, and the client library sees it pending.
  void hold_unsent(uint32_t bytes);
  // Ends the connection both ways: the client library finds it lost.
  void cut();
  // Drops our descriptor (the connection is gone or was left): nothing is asked of it any more.
  void release();

 private:
  explicit BrokerSocket(int fd) : fd_(fd) {}
  mutable std::mutex mu_;
  int fd_;  // -1 once released
};

// How many unsent bytes of ours the system may hold for the connection to the broker.
//
// The client library pings the broker only when no write of its own is pending, and then behind
// every byte the system holds for the connection; without an answer within half a keep-alive
// more it drops the connection. Left to itself the system takes a large message whole (its
// buffers grow to megabytes): the library's write ends at once and its ping waits behind seconds
// of the message. Bounded, the write stays pending until the message's last part, and the ping
// waits behind no more than the bound.
//
// A pending write goes on only when the library polls the connection, about once a second when
// nothing arrives, and only if the system then has room (under TCP_NOTSENT_LOWAT: fewer unsent
// bytes than half the bound); a write that has not gone on for a keep-alive is taken for a dead
// link (the library drops it half a keep-alive later unless something arrives). So the bound is
// AHEAD (a second) of what the link carries: filled at one poll, half gone well before the next,
// and the link seldom idle. A keep-alive under 2 AHEAD gets half of it; under 2 s no bound keeps
// a long transfer safe (ping_interval, README). The library's first write of a message does not
// count as going on with it, so a message that will not fit whole is first let in by half the
// bound (LEAST before the link's pace is known), the bound restored once that part is in: the
// library finds room at its next poll.
//
// The rate is learnt from what the broker acknowledges while bytes wait unsent (the link is then
// the limit), and from what it took when it took all it was given (it is at least that fast: a
// fast link shows it within a millisecond of a message's first write). Before anything is learnt
// the bound is INITIAL: a message that fits goes whole, as without a bound; the first larger one
// on a fast link waits for the library's next poll once, while its pace is learnt.
class UnsentBound {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t INITIAL = 768 << 10;
  static constexpr uint32_t LEAST = 16 << 10;
  static constexpr uint32_t MOST = 64 << 20;
  static constexpr Clock::duration AHEAD = std::chrono::seconds(1);
  // Samples closer than this to the last one are not used for the rate, but those in which the
  // link took at least LEAST bytes and all it was given.
  static constexpr Clock::duration SAMPLE = std::chrono::milliseconds(20);
  // The longest a halved bound waits for the library's first write.
  static constexpr Clock::duration OPENING = std::chrono::seconds(1);

  explicit UnsentBound(std::chrono::seconds keep_alive);
  // A message of `size` bytes is about to be handed to the library at `now`, the broker having
  // acknowledged `acked` bytes so far: the bound to hold for the library's first write of it when
  // it will not fit whole; none otherwise.
  std::optional<uint32_t> opening(Clock::time_point now, uint64_t size, uint64_t acked);
  // Notes the connection's counts at `now`: the bound to hold from now on when it changed (by
  // more than an eighth, or back from an opening once the first write is in).
  std::optional<uint32_t> sample(Clock::time_point now, uint64_t acked, uint64_t notsent);
  uint32_t bound() const { return bound_; }
  // Bytes per second the link took lately; 0 before any is known.
  double rate() const { return rate_; }

 private:
  Clock::duration ahead_;
  uint32_t bound_ = INITIAL;
  double rate_ = 0;
  std::optional<Clock::time_point> at_;
  uint64_t acked_ = 0, notsent_ = 0;
  std::optional<Clock::time_point> opened_;  // a halved bound holds since then
  uint64_t opened_acked_ = 0;
};

// Checks a trust store before it is handed to the client library: IOError "CA file <path> cannot
// be read: <system text>", "CA file <path> is not PEM: <TLS library text>" (no certificate in it).
orn::Result<void> check_ca_file(const std::string& path);

// Why a TLS connection to `host_port` with the trust store `ca_file` fails, found by a TLS
// handshake of its own (nothing else is sent, within `limit` for each step): "the broker's
// certificate does not verify against CA file <path>: <reason>", "the broker's certificate does
// not name <host>", "TLS handshake failed: <reason>", or the connection's own failure. None when
// the handshake and both checks pass (the failure was elsewhere).
std::optional<std::string> tls_failure_cause(std::string_view host_port, const std::string& ca_file,
                                             std::chrono::seconds limit);

}  // namespace wendle
