// What the system counts on a TCP connection (TCP_INFO): the bytes that reached this end, and
// the bytes of ours the peer's end has acknowledged, whether or not its program has read them.
// They tell a link that moves a large message slowly from one that moves nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace orn {

struct TcpCounts {
  uint64_t received = 0;
  uint64_t acked = 0;
};

// None when `fd` is not a TCP socket or the system does not count these.
std::optional<TcpCounts> tcp_counts(int fd);

}  // namespace orn
