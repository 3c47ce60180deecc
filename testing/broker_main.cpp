// corvel-broker: the corvel broker for tests and the demo.
//
//   corvel-broker --unix PATH [--tcp HOST:PORT] [--keepalive SECONDS]
//
// Once it listens it prints one line per listener on standard output ("unix PATH", "tcp
// HOST:PORT", the port chosen when 0 was asked for) and then "ready". Logs go to standard error.
// SIGTERM or SIGINT stops it; it removes its socket file on the way out.
#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "testing/broker.h"

namespace {

constexpr std::string_view kUsage =
    "usage: corvel-broker --unix PATH [--tcp HOST:PORT] [--keepalive SECONDS]\n";

int usage_error(std::string_view what) {
  fmt::print(stderr, "corvel-broker: {}\n{}", what, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  corvel::BrokerConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--unix") {
      config.unix_path = value;
    } else if (arg == "--tcp") {
      config.tcp = value;
    } else if (arg == "--keepalive") {
      unsigned seconds = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return usage_error(fmt::format("invalid --keepalive {}", value));
      }
      config.keepalive = std::chrono::seconds(seconds);
    } else {
      return usage_error(fmt::format("unknown option {}", arg));
    }
  }
  if (config.unix_path.empty()) return usage_error("--unix PATH is required");

  // One worker: a frame is read and forwarded on the thread that the socket woke, and the next
  // event finds that same thread, warm, instead of a second one taking turns with it in the
  // reactor, which costs a round trip through the broker about a third more.
  orn::rt::Runtime rt(1);
  auto broker = corvel::Broker::start(rt.executor(), config);
  if (!broker) {
    fmt::print(stderr, "corvel-broker: {}\n", broker.error().display());
    return 1;
  }
  // Installed before "ready", so that a stop asked for right after it is never lost.
  asio::signal_set signals(rt.executor(), SIGTERM, SIGINT);
  auto& log = orn::log::get("corvel::broker");
  fmt::print("unix {}\n", (*broker)->unix_path());
  log.info("listening on {}", (*broker)->unix_path());
  if (!config.tcp.empty()) {
    fmt::print("tcp {}\n", (*broker)->tcp_address());
    log.info("listening on {}", (*broker)->tcp_address());
  }
  fmt::print("ready\n");
  std::fflush(stdout);

  rt.block_on(signals.async_wait(asio::use_awaitable));
  log.info("stopping");
  (*broker)->stop();
  return 0;
}
