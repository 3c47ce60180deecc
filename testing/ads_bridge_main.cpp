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

#include <memory>
#include <string_view>

#include "orn-common/runtime/runtime.h"
#include "testing/ads_bridge.h"
#include "testing/double_main.h"

namespace {

constexpr std::string_view kUsage =
    "usage: orn-ads-bridge --socket PATH [--name NAME] [--data FILE]\n";

int usage_error(std::string_view what) {
  fmt::print(stderr, "orn-ads-bridge: {}\n{}", what, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  if (argc > 1 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print("{}", kUsage);
    return 0;
  }
  auto options = orn::testing::parse_double_options(argc, argv, 1, "orn.adsbr");
  if (!options) return usage_error(options.error());

  auto bridge = std::make_shared<orn::testing::FakeAdsBridge>();
  if (!options->data.empty()) {
    auto doc = orn::testing::read_json_file(options->data);
    auto loaded = doc ? orn::testing::load_bridge(*bridge, *doc)
                      : orn::Result<void>(orn::fail(std::move(doc.error())));
    if (!loaded) {
      fmt::print(stderr, "orn-ads-bridge: {}: {}\n", options->data, loaded.error().display());
      return 1;
    }
  }
  orn::rt::Runtime rt(2);
  return rt.block_on(orn::testing::serve_double("orn-ads-bridge", options->socket, options->name,
                                                bridge, [bridge] { return bridge->stops() > 0; }));
}
