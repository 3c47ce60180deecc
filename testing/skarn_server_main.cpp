// skarn-server: the skarn pub/sub server for tests and the demo.
//
//   skarn-server [--unix PATH] [--tcp HOST:PORT] [--users FILE] [--tls-cert FILE --tls-key FILE]
//
// --users names a file of "name:password" lines (blank lines and lines starting with '#' are
// skipped); without it every login is accepted. With a certificate and its key, clients on TCP
// may ask for TLS. Once it listens it prints one line per listener on standard output ("unix
// PATH", "tcp HOST:PORT", the port chosen when 0 was asked for) and then "ready". Logs go to
// standard error. SIGTERM or SIGINT stops it; it removes its socket file on the way out.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "testing/skarn_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: skarn-server [--unix PATH] [--tcp HOST:PORT] [--users FILE] "
    "[--tls-cert FILE --tls-key FILE]\n";

int usage_error(std::string_view what) {
  fmt::print(stderr, "skarn-server: {}\n{}", what, kUsage);
  return 2;
}

// The user table; the error names the file and the line.
orn::Result<std::map<std::string, std::string>> read_users(const std::string& path) {
  std::ifstream in(path);
  if (!in) return orn::fail(orn::Error::io(fmt::format("reading {}", path), errno));
  std::map<std::string, std::string> users;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return orn::fail(
          orn::Error::invalid_data(fmt::format("{} line {}: expected name:password", path, n)));
    }
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return users;
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  skarn::ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--unix") {
      config.unix_path = value;
    } else if (arg == "--tcp") {
      config.tcp = value;
    } else if (arg == "--users") {
      auto users = read_users(value);
      if (!users) {
        fmt::print(stderr, "skarn-server: {}\n", users.error().display());
        return 1;
      }
      config.users = std::move(*users);
    } else if (arg == "--tls-cert") {
      config.tls_cert_file = value;
    } else if (arg == "--tls-key") {
      config.tls_key_file = value;
    } else {
      return usage_error(fmt::format("unknown option {}", arg));
    }
  }
  if (config.unix_path.empty() && config.tcp.empty()) {
    return usage_error("--unix PATH or --tcp HOST:PORT is required");
  }
  if (config.tls_cert_file.empty() != config.tls_key_file.empty()) {
    return usage_error("--tls-cert and --tls-key go together");
  }

  orn::rt::Runtime rt(2);
  auto server = skarn::Server::start(rt.executor(), config);
  if (!server) {
    fmt::print(stderr, "skarn-server: {}\n", server.error().display());
    return 1;
  }
  // Installed before "ready", so that a stop asked for right after it is never lost.
  asio::signal_set signals(rt.executor(), SIGTERM, SIGINT);
  auto& log = orn::log::get("skarn::server");
  if (!config.unix_path.empty()) {
    fmt::print("unix {}\n", (*server)->unix_path());
    log.info("listening on {}", (*server)->unix_path());
  }
  if (!config.tcp.empty()) {
    fmt::print("tcp {}\n", (*server)->tcp_address());
    log.info("listening on {}{}", (*server)->tcp_address(),
             config.tls_cert_file.empty() ? "" : " (TLS offered)");
  }
  fmt::print("ready\n");
  std::fflush(stdout);

  rt.block_on(signals.async_wait(asio::use_awaitable));
  log.info("stopping");
  (*server)->stop();
  return 0;
}
