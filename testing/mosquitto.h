// A mosquitto broker run as a child process for tests (library orn-mosquitto): a temporary
// directory with its configuration, listeners on free loopback ports, and on demand a TLS
// listener with a CA and a server certificate made here and a listener that asks for a password.
// Every wait is bounded; the broker is stopped and its directory removed when the handle goes.
// It can be killed and started again on the same ports, as a broker that crashes and comes back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orn-common/error.h"

namespace orn::testing {

struct MosquittoOptions {
  // A TLS listener whose certificate names "localhost" (and nothing else), signed by a CA made
  // for this broker alone (`ca_file`).
  bool tls = false;
  // A plain listener that admits only this user with `password`...
  std::optional<std::string> user;
  std::string password;
  // ...and these users besides (name, password), with this access list (the text of the
  // listener's acl_file; none: every user may use every topic).
  std::vector<std::pair<std::string, std::string>> more_users;
  std::optional<std::string> acl;
  // Lines added to the global part of the configuration ("max_queued_messages 0").
  std::vector<std::string> extra_config;
  // With `tls` and `user`: the password listener runs TLS too, as the README's broker does.
  bool users_over_tls = false;
};

// A broker closed as the README sets it up for two nodes that replicate: each node a user of the
// password listener (password "pw-<node>"), an access list that lets it read its own RPC topic
// and write only the other's, both use "TEST/#" for their server tests, and a message size
// limit that fits the reply of the largest block of the default max_block_size.
MosquittoOptions closed_to_all_but(const std::string& node_a, const std::string& node_b);

class Mosquitto {
 public:
  // Writes the configuration (and certificates, password file) into a new temporary directory,
  // starts mosquitto and waits at most `limit` until every listener accepts connections.
  static Result<std::unique_ptr<Mosquitto>> start(
      MosquittoOptions options = {}, std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Stops the broker (SIGTERM, SIGKILL when it has not ended within 5 seconds) and removes the
  // directory.
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Plain listener, anonymous clients admitted.
  uint16_t port() const { return port_; }
  // TLS listener, anonymous clients admitted; 0 without `tls`.
  uint16_t tls_port() const { return tls_port_; }
  // Plain listener that admits only the configured users; 0 without `user`.
  uint16_t auth_port() const { return auth_port_; }
  // The CA certificate (PEM file) that signed the TLS listener's certificate.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // Sends `signal` to the broker (SIGSTOP and SIGCONT stall and resume it).
  void signal(int signal) const;
  // Kills the broker with SIGKILL, as a crash would, and waits for it to end.
  void kill();
  // Starts the broker again with the same configuration on the same ports (killing it first
  // when it still runs) and waits at most `limit` until every listener accepts connections.
  Result<void> restart(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // What the broker logged so far.
  std::string log() const;

 private:
  Mosquitto() = default;
  std::string config(const MosquittoOptions& options) const;
  Result<void> launch(std::chrono::milliseconds limit);
  void stop();

  std::string dir_;
  std::string ca_file_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  uint16_t auth_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orn::testing
