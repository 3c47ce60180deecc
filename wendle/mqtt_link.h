// What the MQTT transport needs of its connection beside the protocol (library wendle-mqtt): the
// broker's address split, the trust store checked before anything is tried, and how many unsent
// bytes of ours the system may hold for the broker (UnsentBound). Pure code: no sockets here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orn-common/error.h"

namespace wendle {

// "host:port" (host a name, an IPv4 address or a bracketed IPv6 address) split in two; none when
// there is no port.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
};
std::optional<HostPort> split_host_port(std::string_view host_port);

// How many unsent bytes of ours the system may hold for the connection to the broker
// (TCP_NOTSENT_LOWAT): about AHEAD of what the link carries. A packet is never interleaved with
// another, so a keep-alive ping or an acknowledgement queued while a large message leaves waits
// behind what the system holds of it (and the rest of the packet being written); left to itself
// the system takes megabytes at once, seconds of a slow link.
//
// The pace is learnt from what the broker's end acknowledged over time (TCP_INFO bytes_acked):
// over a sample of at least SAMPLE in which bytes of ours waited unsent all along, the link was
// the limit and what it acknowledged is its rate; in a sample where nothing waited, the link was
// at least that fast. Before any sample the bound is INITIAL: the writer is woken by the system
// as soon as there is room, so nothing waits for a sample.
class UnsentBound {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t INITIAL = 512 << 10;
  static constexpr uint32_t LEAST = 32 << 10;
  static constexpr uint32_t MOST = 64 << 20;
  static constexpr Clock::duration AHEAD = std::chrono::seconds(1);
  static constexpr Clock::duration SAMPLE = std::chrono::milliseconds(100);

  // Notes the connection's counts at `now`: the bound to hold from now on when it changed by more
  // than an eighth; none otherwise.
  std::optional<uint32_t> sample(Clock::time_point now, uint64_t acked, uint64_t notsent);
  uint32_t bound() const { return bound_; }
  // Bytes per second the link took lately; 0 before any is known.
  double rate() const { return rate_; }

 private:
  uint32_t bound_ = INITIAL;
  double rate_ = 0;
  std::optional<Clock::time_point> at_;
  uint64_t acked_ = 0;
  bool waited_ = false;  // bytes waited unsent at the start of the sample
};

// Checks a trust store before anything is tried: IOError "CA file <path> cannot be read: <system
// text>", "CA file <path> is not PEM: <TLS library text>" (no certificate in it).
orn::Result<void> check_ca_file(const std::string& path);

}  // namespace wendle
