// A corvel broker for tests and the demo (the node's own broker is not part of this system). It
// serves the broker side of the bus protocol on a UNIX-domain socket and on TCP:
// - the greeting and the registration, refusing a name that is taken (Busy), empty or not UTF-8
//   (Data), and a client that does not echo the greeting (NotSupported);
// - Message: to the client registered under the target name, with the sender's name set; an
//   unknown target is acknowledged NotDelivered;
// - PublishTopic: to every client with a subscription that matches the topic and no exclusion
//   that does (the publisher included). Topics are split at "/"; in a pattern "#" matches the rest
//   of the topic (one chunk or more) and "+" exactly one chunk;
// - PublishTopicFor: the same publication for the named receiver only (NotDelivered when it is
//   not registered);
// - Broadcast: to every other client whose name matches the target, a pattern where "*" matches
//   any run of characters and "?" one character;
// - SubscribeTopic, UnsubscribeTopic, ExcludeTopic, UnexcludeTopic, one or several topics;
// - an Acknowledge (result 0x01 unless said otherwise above) for every frame whose QoS asks for
//   one, after the frame was routed;
// - a Nop keep-alive to every client once per keep-alive period.
// A client frame that does not parse closes that client's connection.
//
// Test hooks (thread-safe, callable from any thread) inject bytes into a client's stream, stall
// and resume reading from a client, slow its reading down, and drop or close its connection.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"

namespace corvel {

struct BrokerConfig {
  // Path of the UNIX-domain socket to listen on; empty: none. A socket file left at that path is
  // replaced; any other file there is refused.
  std::string unix_path;
  // host:port to listen on over TCP; empty: none. Port 0 picks a free port (see tcp_port()).
  std::string tcp;
  // Period of the Nop keep-alives; zero: none.
  orn::rt::Duration keepalive = std::chrono::seconds(5);
  // Bound of a client's greeting and registration.
  orn::rt::Duration handshake_timeout = std::chrono::seconds(5);
};

class Broker {
 public:
  // Binds the listeners and starts serving on `ex`.
  static orn::Result<std::shared_ptr<Broker>> start(const asio::any_io_executor& ex,
                                                    BrokerConfig config);
  // Stops serving (as stop()).
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const std::string& unix_path() const;
  // The bound TCP port (0 without a TCP listener) and the address clients connect to.
  uint16_t tcp_port() const;
  std::string tcp_address() const;

  // Closes the listeners and every connection, and removes the socket file.
  void stop();

  // The names of the registered clients, sorted.
  std::vector<std::string> clients() const;
  // How many publications have been routed to clients registered as `name`, over all of their
  // connections so far.
  uint64_t published_to(std::string_view name) const;

  // Hooks on the connection of a registered client; each returns false when no client is
  // registered under `name`.
  //   inject: bytes written to the client after what is already queued for it (any frame, even
  //           a broken one).
  bool inject(std::string_view name, std::span<const uint8_t> bytes);
  //   stall: nothing more is read or routed from the client until resume; its writes back up.
  bool stall(std::string_view name);
  bool resume(std::string_view name);
  //   throttle: from the next read on, at most `bytes` are read from the client at a time, each
  //             read followed by a pause of `pause` (a slow-reading broker); `bytes` 0 lifts it.
  bool throttle(std::string_view name, size_t bytes, orn::rt::Duration pause);
  //   drop: the connection is closed at once; what is queued for the client is discarded.
  bool drop(std::string_view name);
  //   close: what is queued for the client is written, then the connection is closed.
  bool close(std::string_view name);

  struct State;

 private:
  explicit Broker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvel
