#include "corvel/rpc_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/timer.h"

namespace corvel {

using orn::rt::Clock;
using Duration = orn::rt::Duration;

namespace {

spdlog::logger& rpc_log() {
  static spdlog::logger& log = orn::log::get("corvel::rpc");
  return log;
}

tl::unexpected<RpcError> rpc_fail(int16_t code) {
  return tl::unexpected<RpcError>(RpcError{code, std::nullopt});
}

// The io_context's own executor behind a task's strand: a timer whose completion needs no
// ordering with the task's code is not queued on the strand.
asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace

asio::awaitable<void> RpcHandlers::handle_notification(RpcEvent) { co_return; }

LockedBusClient::LockedBusClient(std::unique_ptr<BusClient> client)
    : client_(std::move(client)),
      connected_(client_->connected_beacon()),
      timeout_(client_->timeout()),
      name_(client_->name()) {}

asio::awaitable<LockedBusClient::Guard> LockedBusClient::lock() {
  if (auto g = mutex_.try_lock()) co_return Guard(std::move(*g), client_.get());
  auto g = co_await mutex_.lock();
  co_return Guard(std::move(g), client_.get());
}

std::optional<LockedBusClient::Guard> LockedBusClient::try_lock() {
  auto g = mutex_.try_lock();
  if (!g) return std::nullopt;
  return Guard(std::move(*g), client_.get());
}

namespace detail {

// The calls waiting for their reply, by call id. Shared by the calls (which insert, and remove
// their entry when they end without a reply) and the processor (which takes an entry to deliver
// the reply); the lock is held for one map operation at a time.
class PendingCalls {
 public:
  // The outcome of a call: the reply event from the processor, or the error that ended the call
  // first (its time limit, the broker's refusal).
  using Reply = orn::rt::OneShot<RpcCallResult>;

  struct Ticket {
    uint64_t serial;  // tells this call's entry from a later one under the same id
    Reply::Receiver reply;
  };

  // A new entry for a call sent to `target`; one under the same id (after the ids wrapped) is
  // released, its call failing with a closed channel. None once the processor has ended.
  std::optional<Ticket> insert(uint32_t id, std::string_view target) {
    auto [tx, rx] = Reply::open();
    Entry replaced;
    uint64_t serial;
    {
      std::lock_guard g(mu_);
      if (closed_) return std::nullopt;
      serial = ++serial_;
      Entry& slot = entries_[id];
      replaced = std::move(slot);
      slot.target.assign(target);
      slot.serial = serial;
      slot.reply = std::move(tx);
    }
    return Ticket{serial, std::move(rx)};
  }

  // Removes the entry of a call that ends (a later call's entry under the same id stays).
  void remove(uint32_t id, uint64_t serial) {
    Entry gone;
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return;
    gone = std::move(it->second);
    entries_.erase(it);
  }

  // Ends a call that still waits with `error`.
  void fail(uint32_t id, uint64_t serial, RpcError error) {
    Reply::Sender waiter;
    {
      std::lock_guard g(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end() || it->second.serial != serial) return;
      waiter = std::move(it->second.reply);
      entries_.erase(it);
    }
    waiter.send(tl::unexpected(std::move(error)));
  }

  enum class Match { Taken, NoCall, WrongSender };
  // Takes the entry that a reply from `sender` with call id `id` answers. A reply from any other
  // client than the one the call went to leaves the entry in place.
  Match take(uint32_t id, std::string_view sender, Reply::Sender& out) {
    std::lock_guard g(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return Match::NoCall;
    if (it->second.target != sender) return Match::WrongSender;
    out = std::move(it->second.reply);
    entries_.erase(it);
    return Match::Taken;
  }

  // The processor has ended: every waiting call, and every later one, fails.
  void close() {
    std::map<uint32_t, Entry> left;
    std::lock_guard g(mu_);
    closed_ = true;
    left.swap(entries_);
  }

 private:
  struct Entry {
    std::string target;
    uint64_t serial = 0;
    Reply::Sender reply;
  };

  std::mutex mu_;
  std::map<uint32_t, Entry> entries_;
  uint64_t serial_ = 0;
  bool closed_ = false;
};

}  // namespace detail

namespace {

// Removes a call's pending entry however the call ends: failure, time-out, or the caller's task
// being cancelled or destroyed while it waits.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<detail::PendingCalls> calls, uint32_t id, uint64_t serial)
      : calls_(std::move(calls)), id_(id), serial_(serial) {}
  ~PendingEntry() { calls_->remove(id_, serial_); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  std::shared_ptr<detail::PendingCalls> calls_;
  uint32_t id_;
  uint64_t serial_;
};

// Closes the pending calls when the processor ends in any way (its channel ended, or it was
// aborted).
struct CloseOnExit {
  std::shared_ptr<detail::PendingCalls> calls;
  ~CloseOnExit() { calls->close(); }
};

// Ends the call with the broker's refusal of its request (or with the connection's end before
// the acknowledgement came). Runs beside the call, so that the call waits on one channel only.
asio::awaitable<void> watch_ack(AckReceiver ack, std::shared_ptr<detail::PendingCalls> calls,
                                uint32_t id, uint64_t serial) {
  auto r = co_await ack.recv();
  if (!r) {
    calls->fail(id, serial, RpcError{RPC_CODE_CLOSED, std::nullopt});
  } else if (!*r) {
    calls->fail(id, serial, to_rpc_error(r->error()));
  }
}

}  // namespace

std::shared_ptr<RpcClient> RpcClient::create(const asio::any_io_executor& ex,
                                             std::unique_ptr<BusClient> client,
                                             std::shared_ptr<RpcHandlers> handlers) {
  auto frames = client->take_event_channel();
  if (!frames) throw std::logic_error("RpcClient: the bus client's frame channel was taken");
  std::shared_ptr<RpcClient> rpc(new RpcClient());
  rpc->client_ = std::make_shared<LockedBusClient>(std::move(client));
  rpc->pending_ = std::make_shared<detail::PendingCalls>();
  rpc->processor_ = orn::rt::spawn(
      ex, run_processor(std::move(*frames), rpc->client_, rpc->pending_, std::move(handlers)));
  // The bus connection always has a timeout; a client without one is pinged at the default one.
  const Duration interval = rpc->client_->timeout().value_or(std::chrono::seconds(5));
  rpc->pinger_ = orn::rt::spawn(ex, ping_loop(rpc->client_, rpc->processor_, interval));
  return rpc;
}

RpcClient::~RpcClient() {
  pinger_.abort();
  processor_.abort();
}

asio::awaitable<void> RpcClient::shutdown() {
  pinger_.abort();
  processor_.abort();
  (void)co_await pinger_.join();
  (void)co_await processor_.join();
  pending_->close();
}

uint32_t RpcClient::next_call_id() {
  std::lock_guard g(counter_mu_);
  return next_op_id(call_counter_);
}

asio::awaitable<RpcCallResult> RpcClient::call(std::string_view target, std::string_view method,
                                               BusPayload params, QoS qos,
                                               std::optional<Duration> timeout) {
  auto self = shared_from_this();
  const std::optional<Duration> limit = timeout ? timeout : client_->timeout();
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;

  const uint32_t id = next_call_id();
  std::vector<uint8_t> header;
  if (auto h = encode_request_header(header, id, method); !h) {
    co_return tl::unexpected(to_rpc_error(h.error()));
  }
  auto ticket = pending_->insert(id, target);
  if (!ticket) co_return rpc_fail(RPC_CODE_CLOSED);
  PendingEntry entry(pending_, id, ticket->serial);

  // The time limit ends the call through its channel: a plain timer callback, no second
  // coroutine racing each wait, which keeps a call cheap when many run at once.
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(unstranded(ex));
  if (deadline) {
    timer.expires_at(*deadline);
    timer.async_wait([calls = pending_, id, serial = ticket->serial](std::error_code ec) {
      if (!ec) calls->fail(id, serial, RpcError{RPC_CODE_TIMEOUT, std::nullopt});
    });
  }
  {
    // The lock is held by writes only, each bounded by the client's timeout. Waiting for it is
    // given up at the deadline: nothing of the frame has been written yet.
    auto guard = client_->try_lock();
    if (!guard && !deadline) guard.emplace(co_await client_->lock());
    if (!guard) {
      auto waited = co_await orn::rt::with_timeout(*deadline - Clock::now(), client_->lock());
      if (!waited) co_return rpc_fail(RPC_CODE_TIMEOUT);
      guard.emplace(std::move(*waited));
    }
    if (deadline && Clock::now() >= *deadline) co_return rpc_fail(RPC_CODE_TIMEOUT);
    // The client bounds each of its writes by its own timeout: a send is never cut short here,
    // since a frame left half written would break the connection for every user. A deadline
    // that passes meanwhile ends the call once the frame is out.
    auto sent = co_await (*guard)->send_zero_copy(target, BusPayload(std::span(header)),
                                                  std::move(params), qos);
    if (!sent) co_return rpc_fail(rpc_code(sent.error().kind));
    if (*sent) {
      asio::co_spawn(unstranded(ex), watch_ack(std::move(**sent), pending_, id, ticket->serial),
                     asio::detached);
    }
  }
  auto outcome = co_await ticket->reply.recv();
  if (!outcome) co_return rpc_fail(RPC_CODE_CLOSED);
  if (!*outcome) co_return std::move(*outcome);
  if ((*outcome)->kind() == RpcEventKind::ErrorReply) {
    co_return tl::unexpected((*outcome)->to_rpc_error());
  }
  co_return std::move(*outcome);
}

asio::awaitable<void> RpcClient::run_processor(FrameReceiver frames,
                                               std::shared_ptr<LockedBusClient> client,
                                               std::shared_ptr<detail::PendingCalls> pending,
                                               std::shared_ptr<RpcHandlers> handlers) {
  CloseOnExit close_calls{pending};
  auto& log = rpc_log();
  const auto ex = co_await asio::this_coro::executor;
  while (auto frame = co_await frames.recv()) {
    if ((*frame)->kind() != FrameKind::Message) {
      orn::rt::spawn(ex, frame_task(std::move(*frame), handlers));
      continue;
    }
    auto parsed = RpcEvent::parse(std::move(*frame));
    if (!parsed) {
      log.error("{}", parsed.error().display());
      continue;
    }
    RpcEvent& event = *parsed;
    switch (event.kind()) {
      case RpcEventKind::Reply:
      case RpcEventKind::ErrorReply: {
        const uint32_t id = event.id();
        log.trace("RPC {} from {}, id: {}", event.kind(), event.sender(), id);
        detail::PendingCalls::Reply::Sender waiter;
        switch (pending->take(id, event.sender(), waiter)) {
          case detail::PendingCalls::Match::Taken:
            waiter.send(RpcCallResult(std::move(event)));  // a caller that has gone drops it
            break;
          case detail::PendingCalls::Match::NoCall:
            log.warn("orphaned RPC response: {}", id);
            break;
          case detail::PendingCalls::Match::WrongSender:
            log.warn("orphaned RPC response: {} (from {}, not the client the call went to)", id,
                     event.sender());
            break;
        }
        break;
      }
      case RpcEventKind::Notification:
        log.trace("RPC notification from {}", event.sender());
        orn::rt::spawn(ex, notification_task(std::move(event), handlers));
        break;
      case RpcEventKind::Request: {
        const uint32_t id = event.id();
        log.trace("RPC request from {}, id: {}, method: [{}]", event.sender(), id,
                  fmt::join(event.method(), ", "));
        std::optional<std::string> target;
        if (id != 0) target.emplace(event.sender());
        orn::rt::spawn(ex, reply_task(std::move(event), std::move(target), client, handlers));
        break;
      }
    }
  }
}

asio::awaitable<void> RpcClient::reply_task(RpcEvent request, std::optional<std::string> target,
                                            std::shared_ptr<LockedBusClient> client,
                                            std::shared_ptr<RpcHandlers> handlers) {
  const uint32_t id = request.id();
  const QoS qos = request.frame()->realtime() ? QoS::RealtimeProcessed : QoS::Processed;
  RpcReply answer = co_await handlers->handle_call(std::move(request));
  if (!target) co_return;
  auto& log = rpc_log();
  if (answer) {
    log.trace("Sending RPC reply id {} to {}", id, *target);
    const auto header = reply_header(id);
    BusPayload body;
    if (*answer) body = BusPayload(std::move(**answer));
    auto guard = co_await client->lock();
    // Neither the outcome nor the broker's acknowledgement is waited for: the caller's own
    // time limit covers a lost answer.
    (void)co_await guard->send_zero_copy(*target, BusPayload(std::span(header)), std::move(body),
                                         qos);
  } else {
    RpcError& error = answer.error();
    log.trace("Sending RPC error {} reply id {} to {}", error.code, id, *target);
    const auto header = error_reply_header(id, error.code);
    BusPayload body;
    if (error.data) body = BusPayload(std::move(*error.data));
    auto guard = co_await client->lock();
    (void)co_await guard->send_zero_copy(*target, BusPayload(std::span(header)), std::move(body),
                                         qos);
  }
}

asio::awaitable<void> RpcClient::notification_task(RpcEvent notification,
                                                   std::shared_ptr<RpcHandlers> handlers) {
  co_await handlers->handle_notification(std::move(notification));
}

asio::awaitable<void> RpcClient::frame_task(FramePtr frame, std::shared_ptr<RpcHandlers> handlers) {
  co_await handlers->handle_frame(std::move(frame));
}

asio::awaitable<void> RpcClient::ping_loop(std::shared_ptr<LockedBusClient> client,
                                           orn::rt::TaskHandle<void> processor, Duration interval) {
  for (;;) {
    {
      auto guard = co_await client->lock();
      // A ping that does not finish in time counts as failed like any other.
      auto done = co_await orn::rt::with_timeout(interval, guard->ping());
      BusResult<void> r = done ? std::move(*done) : bus_fail(BusError(BusErrorKind::Timeout));
      if (!r) {
        rpc_log().error("{}", r.error().display());
        // The service's watch on the flag takes it from here ("bus disconnected").
        if (client->connected_flag()) client->connected_flag()->store(false);
        processor.abort();
        co_return;
      }
    }
    co_await orn::rt::sleep(interval);
  }
}

}  // namespace corvel
