// orn-test-svc: a minimal service on the service frame, for the end-to-end tests of the launcher,
// the start-up, the life cycle, the standard methods and the logging. It connects to the bus at
// `bus.path` under its id with its RPC client (answering `test`, `info` and `stop`), sets up its
// logging, reports "ready" and "terminating" on SVC/ST, and tells its steps as lines on standard
// output ("ready", "stopping", "terminating", "child <pid>", "config <value>", "waiting").
//
// Configuration (all optional):
//   child       a shell command started as a child process before the service is ready
//   panic_in    seconds: right after ready, a critical failure with this panic delay
//   hang        the stop never completes
//   ready_when  a file: the service serves no method ("waiting") until the file exists
//   log         records logged right after ready, each "<level>:<text>" (level trace ... error)
//   call        right after ready, one call through rpc_call_with_timeout: {target, method, size
//               (bytes of parameters, each 0x5A), timeout (seconds)}; its outcome on standard
//               output as "call ok <result>" or "call <the error's debug form>"
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/bus.h"
#include "orn-sdk/bus_log.h"
#include "orn-sdk/calls.h"
#include "orn-sdk/launcher.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/service_info.h"

extern char** environ;

namespace {

using orn::Result;

struct CallConfig {
  std::string target;
  std::string method;
  uint64_t size = 0;
  orn::Duration timeout;

  static constexpr auto describe() {
    using R = CallConfig;
    return orn::rec::record<R>("CallConfig", orn::rec::field<&R::target>("target"),
                               orn::rec::field<&R::method>("method"),
                               orn::rec::field<&R::size>("size").or_default(),
                               orn::rec::field<&R::timeout>("timeout"))
        .refusing_unknown();
  }
};

struct TestSvcConfig {
  std::optional<std::string> child;
  std::optional<orn::Duration> panic_in;
  bool hang = false;
  std::optional<std::string> ready_when;
  std::vector<std::string> log;
  std::optional<CallConfig> call;

  static constexpr auto describe() {
    using R = TestSvcConfig;
    return orn::rec::record<R>("TestSvcConfig", orn::rec::field<&R::child>("child"),
                               orn::rec::field<&R::panic_in>("panic_in"),
                               orn::rec::field<&R::hang>("hang").or_default(),
                               orn::rec::field<&R::ready_when>("ready_when"),
                               orn::rec::field<&R::log>("log").or_default(),
                               orn::rec::field<&R::call>("call"))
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

class Handlers final : public corvel::RpcHandlers {
 public:
  explicit Handlers(orn::ServiceInfo info) : info_(std::move(info)) {}

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    if (!orn::SERVICE_ACTIVE.load()) co_return tl::unexpected(orn::not_ready_error());
    co_return orn::handle_default_rpc(request.method(), info_);
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }

 private:
  const orn::ServiceInfo info_;
};

// Logs "<level>:<text>" through the service's own target.
void log_line(const std::string& line) {
  const auto colon = line.find(':');
  const auto level = spdlog::level::from_str(line.substr(0, colon));
  const std::string text = colon == std::string::npos ? "" : line.substr(colon + 1);
  orn::log::get("orn_test_svc").log(level, "{}", text);
}

// Makes the configured call and tells its outcome.
asio::awaitable<void> make_call(std::shared_ptr<corvel::RpcClient> rpc, CallConfig call) {
  const std::vector<uint8_t> params(call.size, 0x5A);
  auto r = co_await orn::rpc_call_with_timeout(*rpc, call.target, call.method, params,
                                               corvel::QoS::Processed, call.timeout.to_chrono());
  if (!r) {
    say("call " + r.error().debug());
    co_return;
  }
  const auto result = r->payload();
  say("call ok " + std::string(result.begin(), result.end()));
}

asio::awaitable<Result<void>> test_service(orn::Initial initial) {
  const auto ex = co_await asio::this_coro::executor;
  // First, so that a stop during the start (the stdin watcher signals the process) is caught.
  orn::spawn_signal_handlers(ex);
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

  orn::ServiceInfo info("test service");
  info.add_method(orn::ServiceMethod("echo").required("text").optional("times"));
  auto rpc = co_await orn::init_rpc(initial, std::make_shared<Handlers>(std::move(info)));
  if (!rpc) co_return orn::fail(std::move(rpc.error()));
  auto bus = (*rpc)->client();
  if (auto ok = orn::init_logs(ex, initial, bus); !ok) co_return ok;

  if (config.ready_when) {
    say("waiting");
    struct stat st;
    while (::stat(config.ready_when->c_str(), &st) != 0) {
      co_await orn::rt::sleep(std::chrono::milliseconds(10));
    }
  }
  if (auto ok = co_await orn::mark_ready(*bus); !ok) co_return ok;
  say("ready");
  for (const auto& line : config.log) log_line(line);
  if (config.call) orn::rt::spawn(ex, make_call(*rpc, *config.call));
  if (config.panic_in) {
    orn::set_panic_delay(config.panic_in);
    orn::panic_after_delay();
  }
  co_await orn::block_until_stopped(bus->connected_flag());
  say("stopping");
  while (config.hang) co_await orn::rt::sleep(std::chrono::seconds(1));
  if (auto ok = co_await orn::mark_terminating(*bus); !ok) co_return ok;
  say("terminating");
  co_await (*rpc)->shutdown();
  co_return Result<void>();
}

}  // namespace

int main() { return orn::service_entry(orn::kInitialRulesVantle, test_service); }
