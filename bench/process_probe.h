// What the programs that measure a service as a process share: its CPU time and memory as the
// kernel counts them, and its start frame.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/msgpack.h"
#include "orn-sdk/initial.h"

namespace bench {

// The CPU time of every thread of `pid`, in nanoseconds.
inline uint64_t cpu_ns(pid_t pid) {
  uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// A field of /proc/<pid>/status in kB (RssAnon, VmHWM ...).
inline uint64_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The start frame: 0x01, the payload's length (u32 little-endian), the payload. (The helper of
// testing/service_process.h trips a false -Warray-bounds of GCC 12 at -O2.)
inline std::vector<uint8_t> start_frame(const orn::Initial& initial) {
  orn::msgpack::Buffer payload;
  orn::write_msgpack(payload, initial);
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame{0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  frame.resize(5 + payload.size());
  std::memcpy(frame.data() + 5, payload.data(), payload.size());
  return frame;
}

// A client that serves nothing: every request gets an empty reply.
class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return std::nullopt;
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

}  // namespace bench
