// The TCP_NODELAY setting of a process's live connections, read with getsockopt on the sockets
// themselves (each duplicated into this process with pidfd_getfd), for tests of what a service
// does to the connections it opens.
#pragma once

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orn::testing {

// The socket inodes of `pid`'s established TCP connections whose remote port is `port`.
inline std::set<uint64_t> tcp_inodes_to_port(pid_t pid, uint16_t port) {
  std::set<uint64_t> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      uint64_t inode = 0;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const auto colon = remote.rfind(':');
      if (!row || colon == std::string::npos || state != "01") continue;  // 01: established
      if (std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// TCP_NODELAY (0 or 1) of each socket of process `pid` connected to remote port `port`, once
// however many descriptors the process holds of it; -1 for a socket that could not be read.
inline std::vector<int> tcp_nodelay_to_port(pid_t pid, uint16_t port) {
  auto inodes = tcp_inodes_to_port(pid, port);
  std::vector<int> out;
  // Through syscall(): this glibc declares the pidfd functions without C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    if (inodes.erase(std::strtoull(target.c_str() + 8, nullptr, 10)) == 0) continue;
    const int fd = static_cast<int>(
        ::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e.path().filename().c_str()), 0));
    int on = -1;
    socklen_t len = sizeof on;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) on = -1;
    if (fd >= 0) ::close(fd);
    out.push_back(on);
  }
  ::close(pidfd);
  return out;
}

}  // namespace orn::testing
