#include "orn-sdk/calls.h"

#include <vector>

#include "corvel/bus_error.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/core_reply.h"
#include "orn-sdk/lifecycle.h"

namespace orn {

asio::awaitable<Result<corvel::RpcEvent>> rpc_call_with_timeout(
    corvel::RpcClient& rpc, std::string_view target, std::string_view method,
    corvel::BusPayload params, corvel::QoS qos, rt::Duration timeout) {
  // The deadline is the RPC layer's own, never a cancellation of the call from outside: that would
  // cut a request frame that is on its way out, and a frame left half written ends the bus
  // connection. The layer gives up its waits (for the bus lock, for the reply) at the deadline and
  // lets a send that has started finish first (bounded by the bus client's write timeout); when
  // the reply and the deadline come together, the reply wins. The shorter of the caller's and
  // the bus client's timeout is the call's limit; which of the two it was says what its passing
  // is: Timeout without a message for the caller's, BusTimeout for the bus client's. Both start
  // here, so equal ones end together: the caller's limit is the one that passed (a service's
  // default call timeout is its bus timeout unless configured apart).
  const std::optional<rt::Duration> bus = rpc.timeout();
  const bool callers_first = !bus || timeout <= *bus;
  auto done =
      co_await rpc.call(target, method, std::move(params), qos, callers_first ? timeout : *bus);
  if (done) co_return std::move(*done);
  // The layer's own time-out carries no data; an error reply always does.
  const corvel::RpcError& e = done.error();
  if (callers_first && e.code == corvel::RPC_CODE_TIMEOUT && !e.data) {
    co_return fail(Error::timeout());
  }
  co_return fail(Error::from_rpc_error(e));
}

asio::awaitable<Result<void>> wait_core(corvel::RpcClient& rpc, rt::Duration timeout,
                                        bool wait_forever) {
  using namespace std::chrono_literals;
  const auto deadline = rt::Clock::now() + timeout;
  rt::Ticker ticker(co_await asio::this_coro::executor, 100ms, rt::MissedTick::Burst);
  for (;;) {
    if (wait_forever) {
      co_await ticker.tick();
    } else {
      const auto left = deadline - rt::Clock::now();
      if (left <= rt::Duration::zero()) co_return fail(Error::timeout());
      if (!co_await rt::with_timeout(left, ticker.tick())) co_return fail(Error::timeout());
    }
    if (SERVICE_TERMINATING.load()) {
      co_return fail(Error::failed("core load wait aborted, the service is not active"));
    }
    auto call_limit = timeout;
    if (!wait_forever) call_limit = std::min(call_limit, deadline - rt::Clock::now());
    if (call_limit <= rt::Duration::zero()) co_return fail(Error::timeout());
    auto reply = co_await rpc_call_with_timeout(rpc, kCoreSvc, "test", {}, corvel::QoS::Processed,
                                                call_limit);
    if (!reply) continue;
    auto tr = unpack_tr(reply->payload());
    if (tr && tr->active) co_return Result<void>();
  }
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
