#include "orn-sdk/bus.h"

#include <fmt/format.h>

#include "corvel/bus_error.h"
#include "orn-common/runtime/timer.h"

namespace orn {
namespace {

constexpr auto kBackstopGrace = std::chrono::milliseconds(100);

}  // namespace

Result<Duration> bus_timeout(const Initial& initial) {
  return seconds_setting(
      {{"bus.timeout", initial.bus.timeout}, {"timeout.default", initial.timeout.default_}});
}

Result<corvel::IpcConfig> bus_ipc_config(const Initial& initial, Duration timeout) {
  if (initial.bus.type != "native") {
    return fail(ErrorKind::MethodNotImplemented,
                fmt::format("bus type {} is not supported", initial.bus.type));
  }
  if (auto r = check_bus_settings(initial.bus); !r) return fail(std::move(r.error()));
  corvel::IpcConfig config;
  config.path = initial.bus.path;
  config.name = initial.id;
  config.buf_size = initial.bus.buf_size;
  config.buf_ttl = std::chrono::microseconds(initial.bus.buf_ttl);
  config.queue_size = initial.bus.queue_size;
  config.timeout = timeout.to_chrono();
  return config;
}

asio::awaitable<Result<std::unique_ptr<corvel::IpcClient>>> init_bus_client(
    const Initial& initial) {
  auto timeout = bus_timeout(initial);
  if (!timeout) co_return fail(std::move(timeout.error()));
  auto config = bus_ipc_config(initial, *timeout);
  if (!config) co_return fail(std::move(config.error()));
  // The connect bounds itself by the same time. The outer bound is only a backstop for a connect
  // that overruns its own: it falls a little later, so that when both expire together (as they
  // do) the connect's own time-out is the one reported.
  auto connected = co_await rt::with_timeout(config->timeout + kBackstopGrace,
                                             corvel::IpcClient::connect(*config));
  if (!connected) co_return fail(std::move(connected.error()));
  if (!*connected) co_return fail(corvel::from_bus_error(connected->error()));
  co_return std::move(**connected);
}

asio::awaitable<Result<std::shared_ptr<corvel::RpcClient>>> init_rpc(
    const Initial& initial, std::shared_ptr<corvel::RpcHandlers> handlers) {
  auto client = co_await init_bus_client(initial);
  if (!client) co_return fail(std::move(client.error()));
  const auto ex = co_await asio::this_coro::executor;
  co_return corvel::RpcClient::create(ex, std::move(*client), std::move(handlers));
}

}  // namespace orn
