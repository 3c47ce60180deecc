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

// How often a watched call looks at what arrived on its link, per timeout: the silence that ends
// it is measured to within a quarter of the timeout.
constexpr int kLooksPerTimeout = 4;

// Watches the link of a call under `wait` until it says the call must end, noting what it saw in
// `seen`. `extended` is told once, when the call goes on past `timeout`.
asio::awaitable<void> watch_link(const wendle::PubSub& link, ReplyWait& wait,
                                 orn::rt::Clock::time_point start, orn::rt::Duration timeout,
                                 const std::function<void(const LinkSeen&)>& extended) {
  using Clock = orn::rt::Clock;
  const orn::rt::Duration step =
      std::max<orn::rt::Duration>(timeout / kLooksPerTimeout, std::chrono::milliseconds(1));
  bool told = false;
  for (;;) {
    co_await orn::rt::sleep_until(std::min(wait.next_check(), Clock::now() + step));
    const auto now = Clock::now();
    if (wait.over(link.bytes_received(), now)) co_return;
    if (!told && now - start >= timeout) {
      told = true;
      if (extended) extended(wait.seen());
    }
  }
}

// timeout × n, or the longest duration the clock can count.
orn::rt::Duration times(orn::rt::Duration timeout, uint64_t n) {
  if (timeout <= orn::rt::Duration::zero()) return orn::rt::Duration::zero();
  const auto most = static_cast<uint64_t>(orn::rt::Duration::max().count() / timeout.count());
  if (n >= most) return orn::rt::Duration::max();
  return timeout * static_cast<orn::rt::Duration::rep>(n);
}

}  // namespace

ReplyWait::ReplyWait(Clock::duration timeout, std::optional<uint64_t> arrived,
                     Clock::time_point start)
    : timeout_(std::max(timeout, Clock::duration::zero())),
      start_(start),
      first_(arrived),
      progress_at_(start) {}

ReplyWait::Clock::time_point ReplyWait::bound() const {
  const auto d =
      times(timeout_, std::min(2 + seen_.bytes / orn::TRANSFER_BYTES_PER_TIMEOUT, MOST_TIMEOUTS));
  return d > Clock::time_point::max() - start_ ? Clock::time_point::max() : start_ + d;
}

bool ReplyWait::over(std::optional<uint64_t> arrived, Clock::time_point now) {
  seen_.waited = now - start_;
  if (first_ && arrived && *arrived > *first_) {
    seen_.bytes = *arrived - *first_;
    if (seen_.bytes - progress_bytes_ >= PROGRESS_BYTES) {
      progress_bytes_ = seen_.bytes;
      progress_at_ = now;
      seen_.moving_until = now - start_;
    }
  }
  return now >= bound() || now - progress_at_ >= timeout_;
}

ReplyWait::Clock::time_point ReplyWait::next_check() const {
  const auto quiet = timeout_ > Clock::time_point::max() - progress_at_ ? Clock::time_point::max()
                                                                        : progress_at_ + timeout_;
  return std::min(quiet, bound());
}

asio::awaitable<WatchedReply> remote_call_while_moving(
    orn::Duration timeout, std::shared_ptr<wendle::PubSubRpc> rpc, std::string node,
    std::string method, wendle::Options options, std::optional<std::vector<uint8_t>> params,
    std::vector<uint8_t> reuse, std::function<void(const LinkSeen&)> extended) {
  const auto limit = call_deadline(timeout);
  const auto start = orn::rt::Clock::now();
  const wendle::PubSubPtr link = rpc->client();
  ReplyWait wait(limit, link->bytes_received(), start);
  // The wait bounds the whole call, its publication included: over MQTT that ends with the
  // broker's acknowledgement, which comes behind whatever the link is still bringing in.
  const auto longest = std::chrono::duration_cast<orn::rt::Duration>(kLongestCallDeadline);
  auto call = rpc->call_raw(std::move(node), std::move(method), std::move(params),
                            std::move(options), std::move(reuse), longest);
  auto [reply, gone] =
      co_await orn::rt::first_of(std::move(call), watch_link(*link, wait, start, limit, extended));
  LinkSeen seen = wait.seen();
  seen.waited = orn::rt::Clock::now() - start;
  if (reply) co_return WatchedReply{std::move(*reply), seen, false};
  co_return WatchedReply{orn::fail(orn::Error::timeout()), seen, true};
}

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
