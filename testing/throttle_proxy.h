// A TCP proxy on loopback that passes bytes each way at no more than a set rate: the slow uplink
// between a node and its pub/sub server, for tests and measurements of what a node does when its
// large messages take seconds to leave.
//
// It listens on 127.0.0.1 (a free port) and joins every connection it accepts to the target
// port on 127.0.0.1. Each direction of each connection is pumped by a thread of its own that
// reads at most one slice of bytes at a time and sleeps so that the bytes passed that way, by all
// connections together (one link), never get ahead of `bytes_per_second` (time without traffic
// is not saved up). Its own sockets keep small buffers, so a sender sees the rate, not the
// proxy's memory. A side that ends its stream ends that direction (the other side sees the end),
// a failure ends both. Stopping closes everything. While held, no byte passes either way (a
// frozen link: the bytes already in its sockets' buffers stay there). Its threads go before other
// work where the process may raise them (as root): processes that keep every core busy slow the
// nodes, not the link.
//
// With `buffer` bytes, each direction also holds up to that many bytes of its own, taken from the
// sender at once and passed on at the rate: a path that buffers (a modem, a proxy, a tunnel), on
// which a sender's bytes are acknowledged up to `buffer` ahead of the link.
//
//   auto proxy = ThrottleProxy::start(server_port, 700'000);
//   config.host = (*proxy)->address();   // "127.0.0.1:<port>"
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orn-common/error.h"

namespace orn::testing {

class ThrottleProxy {
 public:
  // IOError with the system's text when the listening socket cannot be made.
  static orn::Result<std::unique_ptr<ThrottleProxy>> start(uint16_t target_port,
                                                           uint64_t bytes_per_second,
                                                           std::size_t buffer = 0);
  // Closes the listening socket and every connection, and waits for the threads.
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops (true) or resumes (false) every byte in both directions.
  void hold(bool held);

  // Bytes passed so far from the clients to the target, and back.
  uint64_t bytes_up() const { return up_.load(); }
  uint64_t bytes_down() const { return down_.load(); }

 private:
  ThrottleProxy() = default;
  void accept_loop();

  struct Link {
    int client = -1;
    int server = -1;
    std::vector<std::thread> threads;
  };

  uint16_t target_ = 0;
  uint64_t rate_ = 0;
  std::size_t buffer_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool held_ = false;  // guarded by hold_mu_
  std::atomic<uint64_t> up_{0}, down_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
};

}  // namespace orn::testing
