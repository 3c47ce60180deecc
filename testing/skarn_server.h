// A skarn pub/sub server for tests and the demo (the real server is not part of this system),
// written from what the client expects of it. It listens on a UNIX socket and on TCP and serves:
// - both streams: the client's greeting (TLS on TCP when a certificate is configured and the
//   client asks for it), the header with protocol version 1;
// - the control stream: the login against the user table (no table: anyone), a fresh 32-byte
//   token, then subscribe, unsubscribe (one topic or many), publish, keep-alive and bye, each
//   acknowledged with 01; a refused login closes the stream;
// - the data stream: authenticated by the token of a logged-in control stream (at most one data
//   stream per login; a wrong token gets 00 and the stream is closed), then every publication
//   whose topic matches one of the session's subscriptions ('/' separated, "#" the rest, "+" one
//   chunk), the publisher included, as a message record, and a keep-alive every half of the
//   timeout the client announced (100 ms under one second).
// Bytes queued for one data stream are bounded: a publisher waits for a slow subscriber before
// its publication is acknowledged, so nothing is lost and memory stays bounded.
//
// Test hooks (thread-safe): scripted acknowledgement bytes, a delay before every
// acknowledgement, silent data streams, raw bytes injected into a data stream, closing either
// stream, and the control bytes each session sent.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"
#include "skarn/stream.h"

namespace skarn {

struct ServerConfig {
  // UNIX socket to listen on (empty: none); a socket file left there is replaced.
  std::string unix_path;
  // host:port to listen on over TCP (empty: none); port 0 picks a free port.
  std::string tcp;
  // Who may log in, name to password. Empty: every login is accepted.
  std::map<std::string, std::string> users;
  // PEM files of the certificate (chain) and its key: TLS is offered on TCP when both are set.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Bound of each stream's set-up and of the rest of an operation once its first byte arrived.
  orn::rt::Duration handshake_timeout = std::chrono::seconds(5);
  // Bytes queued for one data stream before publishers wait for it.
  size_t outbox_limit = 16 * 1024 * 1024;
  // Longest control-stream frame accepted; a longer one closes the stream.
  uint64_t max_frame_size = 256 * 1024 * 1024;
  // Keep every control byte each session sends after its login (see received()).
  bool record = false;
};

class Server {
 public:
  static orn::Result<std::shared_ptr<Server>> start(const asio::any_io_executor& ex,
                                                    ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& unix_path() const;
  uint16_t tcp_port() const;
  std::string tcp_address() const;

  // Closes the listeners and every connection, and removes the socket file.
  void stop();

  // The user of every logged-in control stream, sorted; "user+data" once its data stream is up.
  std::vector<std::string> sessions() const;

  // The next acknowledgements, of any session, are these bytes instead of 01; an operation
  // answered with anything else is not carried out.
  void script_acks(std::vector<uint8_t> acks);
  // Every acknowledgement waits this long first.
  void set_ack_delay(orn::rt::Duration delay);
  // No keep-alives on the data streams while set.
  void set_data_silence(bool silent);
  // Raw bytes queued on the data streams of `user`'s sessions; false when it has none.
  bool inject_data(std::string_view user, std::span<const uint8_t> bytes);
  // Closes the control (and so the whole session) or only the data stream of `user`.
  bool close_control(std::string_view user);
  bool close_data(std::string_view user);
  // The control bytes `user`'s latest session sent after its login (with `record` set).
  std::vector<uint8_t> received(std::string_view user) const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// TLS server settings from a PEM certificate (chain) file and its key file.
orn::Result<SslCtxPtr> server_tls_context(const std::string& cert_file,
                                          const std::string& key_file);

// The skarn-server executable built with the tests: $ORN_BIN_DIR/skarn-server, else
// bin/skarn-server beside the directory of the running program.
std::string server_executable();

}  // namespace skarn
