// What the executables of the service doubles share (orn-fake-service, orn-ads-bridge): their
// options --socket PATH [--name NAME] [--data FILE], the JSON data file, and serving the double on
// the bus until it is told to stop (included by their main.cpp files only).
#pragma once

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/value_json.h"

namespace orn::testing {

struct DoubleOptions {
  std::string socket;
  std::string name;
  std::string data;  // empty: none
};

// The options from argv[first] on; the text of what is wrong with them otherwise.
inline tl::expected<DoubleOptions, std::string> parse_double_options(int argc, char** argv,
                                                                     int first,
                                                                     std::string default_name) {
  DoubleOptions o;
  o.name = std::move(default_name);
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return tl::unexpected(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--socket") {
      o.socket = value;
    } else if (arg == "--name") {
      o.name = value;
    } else if (arg == "--data") {
      o.data = value;
    } else {
      return tl::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  if (o.socket.empty()) return tl::unexpected(std::string("--socket PATH is required"));
  return o;
}

// The JSON document of a data file; FunctionFailed when it cannot be read, InvalidData with the
// path when it is not JSON.
inline Result<Value> read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::failed(fmt::format("cannot read {}", path)));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json_to_value(text);
  if (!v) return fail(Error::invalid_data(fmt::format("{}: {}", path, v.error().display())));
  return v;
}

// Serves `handlers` as `name` until SIGTERM or SIGINT, until `stop_asked` (checked every 20 ms)
// holds, or until the connection is lost (exit code 1); prints "ready" once registered. The exit
// code.
inline asio::awaitable<int> serve_double(std::string program, std::string socket, std::string name,
                                         std::shared_ptr<corvel::RpcHandlers> handlers,
                                         std::function<bool()> stop_asked = {}) {
  corvel::IpcConfig config;
  config.path = socket;
  config.name = name;
  auto client = co_await corvel::IpcClient::connect(config);
  if (!client) {
    fmt::print(stderr, "{}: cannot connect to the bus at {}: {}\n", program, socket,
               client.error().display());
    co_return 1;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto rpc = corvel::RpcClient::create(ex, std::move(*client), std::move(handlers));
  // Installed before "ready", so that a stop asked for right after it is never lost.
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  fmt::print("ready\n");
  std::fflush(stdout);
  std::string target = program;
  for (char& c : target) c = c == '-' ? '_' : c;
  auto& log = log::get(target);
  log.info("{} serving on {}", name, socket);
  // A stop asked for by a call is seen after its reply has had time to leave.
  auto [signalled, ended] =
      co_await rt::first_of(signals.async_wait(asio::use_awaitable),
                            [](std::shared_ptr<corvel::RpcClient> rpc,
                               std::function<bool()> stop_asked) -> asio::awaitable<bool> {
                              while (rpc->is_connected()) {
                                if (stop_asked && stop_asked()) {
                                  co_await rt::sleep(std::chrono::milliseconds(100));
                                  co_return true;
                                }
                                co_await rt::sleep(std::chrono::milliseconds(20));
                              }
                              co_return false;
                            }(rpc, std::move(stop_asked)));
  (void)signalled;
  co_await rpc->shutdown();
  if (ended && !*ended) {
    log.error("the bus connection was lost");
    co_return 1;
  }
  co_return 0;
}

}  // namespace orn::testing
