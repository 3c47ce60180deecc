// orn-test-svc: a minimal service on the service frame, for the end-to-end tests of the launcher,
// the start-up and the life cycle. It connects to the bus at `bus.path` under its id, reports
// "ready" and "terminating" on SVC/ST, and tells its steps as lines on standard output ("ready",
// "stopping", "terminating", "child <pid>", "config <value>").
//
// Configuration (all optional):
//   child      a shell command started as a child process before the service is ready
//   panic_in   seconds: right after ready, a critical failure with this panic delay
//   hang       the stop never completes
#include <fcntl.h>
#include <spawn.h>

#include <cstdio>
#include <string>

#include "corvel/ipc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/launcher.h"
#include "orn-sdk/lifecycle.h"

extern char** environ;

namespace {

using orn::Result;

struct TestSvcConfig {
  std::optional<std::string> child;
  std::optional<orn::Duration> panic_in;
  bool hang = false;

  static constexpr auto describe() {
    using R = TestSvcConfig;
    return orn::rec::record<R>("TestSvcConfig", orn::rec::field<&R::child>("child"),
                               orn::rec::field<&R::panic_in>("panic_in"),
                               orn::rec::field<&R::hang>("hang").or_default())
        .refusing_unknown();
  }
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Starts `command` through the shell, detached from the service's standard streams.
Result<pid_t> start_child(const std::string& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  pid_t pid = -1;
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return orn::fail(orn::Error::io("cannot start the child", rc));
  return pid;
}

asio::awaitable<Result<void>> test_service(orn::Initial initial) {
  orn::spawn_signal_handlers(co_await asio::this_coro::executor);
  TestSvcConfig config;
  if (initial.config) {
    say("config " + initial.config->debug());
    auto decoded = orn::from_value<TestSvcConfig>(*initial.config);
    if (!decoded) co_return orn::fail(decoded.error().into_error());
    config = std::move(*decoded);
  }
  if (config.child) {
    auto pid = start_child(*config.child);
    if (!pid) co_return orn::fail(std::move(pid.error()));
    say("child " + std::to_string(*pid));
  }

  corvel::IpcConfig bus;
  bus.path = initial.bus.path;
  bus.name = initial.id;
  auto client = co_await corvel::IpcClient::connect(bus);
  if (!client) co_return orn::fail(corvel::from_bus_error(client.error()));
  orn::rt::Mutex bus_lock;

  if (auto ok = co_await orn::mark_ready(bus_lock, **client); !ok) co_return ok;
  say("ready");
  if (config.panic_in) {
    orn::set_panic_delay(config.panic_in);
    orn::panic_after_delay();
  }
  co_await orn::block_until_stopped((*client)->connected_beacon());
  say("stopping");
  while (config.hang) co_await orn::rt::sleep(std::chrono::seconds(1));
  if (auto ok = co_await orn::mark_terminating(bus_lock, **client); !ok) co_return ok;
  say("terminating");
  co_return Result<void>();
}

}  // namespace

int main() { return orn::service_entry(orn::kInitialRulesVantle, test_service); }
