#include "orn-sdk/calls.h"

#include <vector>

#include "corvel/bus_error.h"
#include "orn-common/runtime/timer.h"

namespace orn {

asio::awaitable<Result<corvel::RpcEvent>> rpc_call_with_timeout(
    corvel::RpcClient& rpc, std::string_view target, std::string_view method,
    corvel::BusPayload params, corvel::QoS qos, rt::Duration timeout) {
  // When the reply and the deadline come together, the reply wins.
  auto done = co_await rt::with_timeout(timeout, rpc.call(target, method, std::move(params), qos));
  if (!done) co_return fail(std::move(done.error()));
  if (!*done) co_return fail(Error::from_rpc_error(done->error()));
  co_return std::move(**done);
}

std::string_view state_topic_prefix(EventKind kind) {
  switch (kind) {
    case EventKind::Local:
      return "ST/LOC/";
    case EventKind::Remote:
      return "ST/REM/";
    case EventKind::Any:
      break;
  }
  return "ST/+/";
}

asio::awaitable<Result<void>> subscribe_state_topics(corvel::RpcClient& rpc,
                                                     const OIDMaskList::MaskSet& masks,
                                                     EventKind kind) {
  if (masks.empty()) co_return Result<void>();
  std::vector<std::string> topics;
  topics.reserve(masks.size());
  for (auto&& t : state_topics(kind, masks)) topics.push_back(std::move(t));
  auto bus = rpc.client();
  auto client = co_await bus->lock();
  auto sent = co_await client->subscribe_bulk(topics, corvel::QoS::No);
  if (!sent) co_return fail(corvel::from_bus_error(sent.error()));
  co_return Result<void>();
}

}  // namespace orn
