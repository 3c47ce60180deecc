#include "orn-common/tcp_counts.h"

// The kernel's own: its tcp_info counts the bytes, the C library's predates that.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace orn {

std::optional<TcpCounts> tcp_counts(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return TcpCounts{info.tcpi_bytes_received, info.tcpi_bytes_acked};
}

}  // namespace orn
