// The corvel-broker executable run as a child process, for end-to-end tests: started on a UNIX
// socket (and TCP when asked), waited for until it listens, and stopped when the handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orn-common/error.h"

namespace corvel {

class BrokerProcess {
 public:
  // The executable built with the tests: $ORN_BIN_DIR/corvel-broker, else bin/corvel-broker
  // beside the directory of the running program.
  static std::string default_executable();

  // Starts `executable` listening on `unix_path`, and on TCP at 127.0.0.1 with a free port when
  // `tcp` is set; waits at most `limit` for it to report that it listens. `extra_args` follow
  // (the skarn server, which reports the same way, takes its user table and certificate so).
  static orn::Result<std::unique_ptr<BrokerProcess>> start(
      const std::string& executable, const std::string& unix_path, bool tcp,
      std::chrono::milliseconds limit = std::chrono::seconds(10),
      const std::vector<std::string>& extra_args = {});

  // Stops the broker (SIGTERM, then SIGKILL when it has not ended within 5 seconds).
  ~BrokerProcess();
  BrokerProcess(const BrokerProcess&) = delete;
  BrokerProcess& operator=(const BrokerProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& unix_path() const { return unix_path_; }
  // host:port, empty without TCP.
  const std::string& tcp_address() const { return tcp_address_; }

  // Sends `signal` to the broker (SIGSTOP and SIGCONT stall and resume it as a whole). After
  // SIGSTOP it returns once the broker has stopped (or ended), within 10 seconds.
  void signal(int signal) const;
  // Stops the broker and waits for it; its exit status, or -1 when it had to be killed.
  int stop();

 private:
  BrokerProcess() = default;

  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string unix_path_;
  std::string tcp_address_;
};

}  // namespace corvel
