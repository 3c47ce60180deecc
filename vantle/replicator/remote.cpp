#include "vantle/replicator/remote.h"

#include <fmt/format.h>

#include <algorithm>

#include "orn-common/runtime/timer.h"
#include "orn-sdk/calls.h"
#include "vantle/replicator/state.h"
#include "wendle/frame.h"

namespace vantle {

namespace {

orn::rt::Duration call_deadline(orn::Duration timeout) {
  const auto longest = std::chrono::duration_cast<orn::rt::Duration>(kLongestCallDeadline);
  return std::min(timeout.to_chrono(), longest);
}

}  // namespace

asio::awaitable<orn::Result<std::vector<uint8_t>>> remote_call_raw(
    orn::Duration timeout, std::shared_ptr<wendle::PubSubRpc> rpc, std::string node,
    std::string method, wendle::Options options, std::optional<std::vector<uint8_t>> params,
    std::vector<uint8_t> reuse) {
  // The call itself draws the call id, logs it ("RPC call <id> <node>::<method>", target wendle),
  // registers its pending entry before it publishes, and removes it on every way out, the
  // cancellation at the deadline included. Its publication is bounded by the call's deadline
  // alone: over MQTT it ends with the broker's acknowledgement, which reaches us behind whatever
  // the link is still bringing in (the replies of earlier calls on a slow downlink), so a shorter
  // bound of its own would give up on requests that the node has received and answers.
  const auto deadline = call_deadline(timeout);
  auto call = rpc->call_raw(std::move(node), std::move(method), std::move(params),
                            std::move(options), std::move(reuse), deadline);
  co_return co_await orn::rt::with_timeout(deadline, std::move(call));
}

asio::awaitable<orn::Result<orn::Value>> remote_call(orn::Duration timeout,
                                                     std::shared_ptr<wendle::PubSubRpc> rpc,
                                                     std::string node, std::string method,
                                                     wendle::Options options,
                                                     std::optional<orn::Value> params) {
  std::optional<std::vector<uint8_t>> raw;
  if (params) {
    raw.emplace();
    params->write_msgpack(*raw);
  }
  auto body = co_await remote_call_raw(timeout, std::move(rpc), std::move(node), std::move(method),
                                       std::move(options), std::move(raw));
  if (!body) co_return orn::fail(std::move(body.error()));
  co_return wendle::read_value(*body);
}

bool relayed_bus_failure(const orn::Error& e) {
  const auto code = orn::error_code(e.kind);
  return code <= orn::error_code(orn::ErrorKind::BusClientNotRegistered) &&
         code >= orn::error_code(orn::ErrorKind::BusAccess);
}

std::string relayed_failure_note(std::string_view method, std::string_view node,
                                 const orn::Error& e) {
  if (!relayed_bus_failure(e)) return {};
  return fmt::format(
      "; node {} could not reach a service of its own over its bus: its collector (named by its "
      "replicator's server.collector_svc){}",
      node,
      method == "mailbox.fill" ? ", or the core or the history database that collector fills from"
                               : "");
}

std::string remote_failure_text(std::string_view method, std::string_view mailbox,
                                std::string_view node, std::string_view client,
                                const orn::Error& e) {
  return fmt::format("{} of mailbox {} on node {} (client {}) failed: {}{}", method, mailbox, node,
                     client, e.display(), relayed_failure_note(method, node, e));
}

asio::awaitable<orn::Result<void>> check_watched_services(orn::Duration timeout,
                                                          std::shared_ptr<corvel::RpcClient> rpc) {
  const auto* services = WATCH_SVCS.get();
  if (services == nullptr) co_return orn::Result<void>();
  for (const auto& svc : *services) {
    auto r = co_await orn::rpc_call_with_timeout(*rpc, svc, "test", corvel::BusPayload(),
                                                 corvel::QoS::Processed, timeout.to_chrono());
    if (!r) {
      co_return orn::fail(orn::ErrorKind::FunctionFailed,
                          "operation aborted: service " + svc + " check error");
    }
  }
  co_return orn::Result<void>();
}

}  // namespace vantle
