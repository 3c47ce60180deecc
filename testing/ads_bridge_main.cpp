// orn-ads-bridge: the simulated ADS bridge service on the bus, for the demo (the real bridge and
// its PLC are not part of this system); see ads_bridge.h for what it answers.
//
//   orn-ads-bridge --socket PATH [--name NAME] [--data FILE]
//
// It registers as "orn.adsbr" unless --name says otherwise. FILE is JSON (see load_bridge):
//   {"netid": "1.2.3.4.5.6", "port": 851, "state": 5,
//    "symbols": [{"name": "MAIN.temp", "type": 4, "size": 4, "type_name": "REAL"}, ...]}
// Once registered it prints "ready" on standard output. SIGTERM or SIGINT stops it, and so do the
// bridge's "stop" method (after its reply) and the loss of the bus connection (exit code 1).
// Logs go to standard error.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "corvel/ipc_client.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/value_json.h"
#include "testing/ads_bridge.h"

namespace {

constexpr std::string_view kUsage =
    "usage: orn-ads-bridge --socket PATH [--name NAME] [--data FILE]\n";

int usage_error(std::string_view what) {
  fmt::print(stderr, "orn-ads-bridge: {}\n{}", what, kUsage);
  return 2;
}

orn::Result<orn::Value> read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return orn::fail(orn::Error::failed(fmt::format("cannot read {}", path)));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return orn::json_to_value(text);
}

// Serves until a stop signal, a "stop" call or the loss of the connection; the exit code.
asio::awaitable<int> serve(std::string socket, std::string name,
                           std::shared_ptr<orn::testing::FakeAdsBridge> bridge) {
  corvel::IpcConfig config;
  config.path = socket;
  config.name = name;
  auto client = co_await corvel::IpcClient::connect(config);
  if (!client) {
    fmt::print(stderr, "orn-ads-bridge: cannot connect to the bus at {}: {}\n", socket,
               client.error().display());
    co_return 1;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto rpc = corvel::RpcClient::create(ex, std::move(*client), bridge);
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  fmt::print("ready\n");
  std::fflush(stdout);
  auto& log = orn::log::get("orn_ads_bridge");
  log.info("{} serving on {}", name, socket);
  // The stop method is answered first; the watch then lets the reply leave before ending.
  auto [stopped, ended] = co_await orn::rt::first_of(
      signals.async_wait(asio::use_awaitable),
      [](std::shared_ptr<corvel::RpcClient> rpc,
         std::shared_ptr<orn::testing::FakeAdsBridge> bridge) -> asio::awaitable<bool> {
        while (rpc->is_connected()) {
          if (bridge->stops() > 0) {
            co_await orn::rt::sleep(std::chrono::milliseconds(100));
            co_return true;
          }
          co_await orn::rt::sleep(std::chrono::milliseconds(20));
        }
        co_return false;
      }(rpc, bridge));
  (void)stopped;
  co_await rpc->shutdown();
  if (ended && !*ended) {
    log.error("the bus connection was lost");
    co_return 1;
  }
  if (ended) log.info("stopped by the stop method");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  std::string socket, data, name = "orn.adsbr";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket = value;
    } else if (arg == "--name") {
      name = value;
    } else if (arg == "--data") {
      data = value;
    } else {
      return usage_error(fmt::format("unknown option {}", arg));
    }
  }
  if (socket.empty()) return usage_error("--socket PATH is required");

  auto bridge = std::make_shared<orn::testing::FakeAdsBridge>();
  if (!data.empty()) {
    auto doc = read_json(data);
    auto loaded =
        doc ? orn::testing::load_bridge(*bridge, *doc) : orn::Result<void>(orn::fail(doc.error()));
    if (!loaded) {
      fmt::print(stderr, "orn-ads-bridge: {}: {}\n", data, loaded.error().display());
      return 1;
    }
  }
  orn::rt::Runtime rt(2);
  return rt.block_on(serve(socket, name, std::move(bridge)));
}
