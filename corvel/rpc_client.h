// The RPC layer over one bus connection. RpcClient owns the service's bus client (behind an
// asynchronous lock shared with every other user of the connection), sends calls and matches
// their replies, pings the broker, and hands every incoming request, notification and non-RPC
// frame to the service's RpcHandlers object: requests each in a task of its own (tasks kept
// between requests); frames and notifications one at a time in arrival order by the frame
// worker, whose bounded queue holds the connection back when the handler falls behind, or, for
// handlers that take frames in batches, to the handlers a batch at a time.
//
//   auto rpc = RpcClient::create(ex, std::move(ipc_client), std::make_shared<MyHandlers>());
//   auto reply = co_await rpc->call("orn.core", "test", params, QoS::Processed);
//   if (!reply) return fail(orn::Error::from_rpc_error(reply.error()));
//   use(reply->payload());
//
//   auto bus = rpc->client();              // the service's own publications and subscriptions
//   { auto c = co_await bus->lock(); co_await c->publish(topic, payload, QoS::No); }
#pragma once

#include <spdlog/logger.h>

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "corvel/bus_client.h"
#include "corvel/rpc_event.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"

namespace corvel {

// What a request handler answers: the result bytes (none: an empty result) or an error, sent back
// as a reply or an error reply with the error's code and data.
using RpcReply = tl::expected<std::optional<std::vector<uint8_t>>, RpcError>;
// What a call gives: the reply event (its result is RpcEvent::payload) or the error.
using RpcCallResult = tl::expected<RpcEvent, RpcError>;

namespace detail {
class PendingCalls;
class RequestPool;
class ReaderTap;
struct Incoming;
class Outbox;
}  // namespace detail

class LaterAnswer;
class LockedBusClient;

// The service's side of the bus traffic. Requests are handled concurrently with each other and
// with the frame worker, which hands frames and notifications over one at a time in arrival
// order; an implementation must be safe for concurrent use. A frame handler that takes long holds
// the connection back (nothing more is read while the frame queue is full), never drops a frame;
// replies to the service's own calls behind the held frames wait with them. Handlers that take
// frames in batches (FrameIntake::Batched) hold up the requests and replies behind a batch only
// for as long as they take to work through it.
class RpcHandlers {
 public:
  // How Publish and Broadcast frames reach the handlers.
  enum class FrameIntake {
    Queued,   // one at a time through handle_frame, by the frame worker
    Batched,  // through take_frames, a batch at a time, awaited by the processor
  };

  virtual ~RpcHandlers() = default;
  // One request. For a request with call id 0 the answer is dropped.
  virtual asio::awaitable<RpcReply> handle_call(RpcEvent request) = 0;
  // One request, for handlers that may answer after they have returned: an answer returned goes
  // out as handle_call's does; none means the handler took `later` over and answers through it,
  // so that a request that must wait costs a record of the handler's own instead of a suspended
  // task. By default handle_call's answer.
  virtual asio::awaitable<std::optional<RpcReply>> handle_request(RpcEvent request,
                                                                  LaterAnswer& later);
  // One notification; by default dropped.
  virtual asio::awaitable<void> handle_notification(RpcEvent notification);
  // One Publish or Broadcast frame (never parsed as RPC), after the frames received before it.
  // Queued handlers only.
  virtual asio::awaitable<void> handle_frame(FramePtr frame) = 0;

  // Asked once, when the RpcClient is created; Queued unless overridden.
  virtual FrameIntake frame_intake() const { return FrameIntake::Queued; }
  // Batched handlers only: the Publish and Broadcast frames received together, in arrival order.
  // The processor awaits it before it dispatches the request that followed them and before it
  // takes the next frames, while the connection's reader goes on reading; so it must wait for
  // nothing but its own work (it may do that work on another thread), never for a peer or a
  // queue that someone else drains: replies and requests behind the frames wait for it.
  virtual asio::awaitable<void> take_frames(std::span<const FramePtr> frames);
};

// The answer to one request, given after its handler returned (RpcHandlers::handle_request).
// Moved, never copied. One that is dropped unsent leaves its request unanswered, as a handler that
// never ends would; the caller's own time limit covers that.
class LaterAnswer {
 public:
  // An answer that goes nowhere, as for a request with call id 0.
  LaterAnswer() = default;
  // An answer for a caller in this process, delivered into `to` (see answer_here).
  explicit LaterAnswer(orn::rt::OneShot<RpcReply>::Sender to) : local_(std::move(to)) {}
  // The answer moves; the one moved from goes nowhere.
  LaterAnswer(LaterAnswer&& o) noexcept
      : id_(o.id_),
        qos_(o.qos_),
        target_(std::exchange(o.target_, std::nullopt)),
        client_(std::move(o.client_)),
        outbox_(std::move(o.outbox_)),
        local_(std::exchange(o.local_, std::nullopt)) {}
  LaterAnswer& operator=(LaterAnswer&& o) noexcept {
    LaterAnswer moved(std::move(o));
    std::swap(id_, moved.id_);
    std::swap(qos_, moved.qos_);
    std::swap(target_, moved.target_);
    std::swap(client_, moved.client_);
    std::swap(outbox_, moved.outbox_);
    std::swap(local_, moved.local_);
    return *this;
  }

  // Sends the reply or error reply the way a handler's returned answer is sent: its outcome is
  // not waited for. Sends nothing the second time.
  asio::awaitable<void> send(RpcReply answer);

 private:
  friend class RpcClient;
  uint32_t id_ = 0;
  QoS qos_ = QoS::Processed;
  std::optional<std::string> target_;  // none: no answer goes out
  std::shared_ptr<LockedBusClient> client_;
  std::shared_ptr<detail::Outbox> outbox_;
  std::optional<orn::rt::OneShot<RpcReply>::Sender> local_;
};

// handle_request's answer, taken here: for a handler called directly, without the bus. An answer
// the handler drops unsent is -32255.
asio::awaitable<RpcReply> answer_here(RpcHandlers& handlers, RpcEvent request);

// The bus client behind its asynchronous lock, held across the writes of one operation. Whoever
// writes to the connection holds the lock for that operation only, and never while waiting for a
// peer's answer. A free lock goes to whoever asks first; waiters are woken one at a time in
// arrival order as it is let go, each taking it if it is still free and waiting again otherwise.
// The lock is never handed to a waiter that has yet to run, so a queue of waiters never keeps it
// held while nobody writes.
class LockedBusClient {
  struct LockState;

 public:
  // Exclusive use of the client while it lives.
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : state_(std::exchange(o.state_, nullptr)), client_(std::exchange(o.client_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    BusClient& operator*() const { return *client_; }
    BusClient* operator->() const { return client_; }

   private:
    friend class LockedBusClient;
    Guard(LockState* s, BusClient* c) : state_(s), client_(c) {}
    void release();
    LockState* state_;
    BusClient* client_;
  };

  explicit LockedBusClient(std::unique_ptr<BusClient> client);

  asio::awaitable<Guard> lock();
  // As lock(), given up at `deadline` (none: no limit).
  asio::awaitable<std::optional<Guard>> lock_until(
      std::optional<orn::rt::Clock::time_point> deadline);
  // The lock when it is free.
  std::optional<Guard> try_lock();
  // Read without the lock: the connected flag (true when the client gives none), and the
  // client's fixed settings.
  bool is_connected() const { return !connected_ || connected_->load(); }
  const ConnectedFlag& connected_flag() const { return connected_; }
  std::optional<orn::rt::Duration> timeout() const { return timeout_; }
  std::string_view name() const { return name_; }

 private:
  friend class RpcClient;
  std::shared_ptr<LockState> lock_;
  std::unique_ptr<BusClient> client_;
  ConnectedFlag connected_;
  std::optional<orn::rt::Duration> timeout_;
  std::string name_;
};

class RpcClient : public std::enable_shared_from_this<RpcClient> {
 public:
  using Duration = orn::rt::Duration;

  // Takes over a connected client whose frame channel has not been taken (a taken channel is a
  // programming error: std::logic_error) and the service's handlers, and starts the processor,
  // the pinger and the outbox's sender on `ex`.
  static std::shared_ptr<RpcClient> create(const asio::any_io_executor& ex,
                                           std::unique_ptr<BusClient> client,
                                           std::shared_ptr<RpcHandlers> handlers);
  // Aborts the pinger, then the processor; closes the outbox, whose sender ends once it has sent
  // what is queued.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls `method` of the client registered as `target` and waits for its reply. `timeout` bounds
  // the whole call (the client's timeout when not given; no limit when neither exists): the wait
  // for the bus client's lock and the wait for the reply. A send that has started is never cut
  // short: it goes on to its end, bounded by the client's own write timeout, and only then does
  // the call report that its time ran out.
  // Errors, without data unless the target sent them: the target's error reply (its code and
  // data); a failed send, or a failure the broker acknowledged, -32000 minus the bus error kind
  // (for -32119, not delivered, with the text "call to <target>, method <method>" as data); the
  // timeout passing, -32120 (BusTimeout); the processor having ended, -32255. The texts
  // `target` and `method` and the bytes of `params` must stay valid until the call completes.
  asio::awaitable<RpcCallResult> call(std::string_view target, std::string_view method,
                                      BusPayload params, QoS qos,
                                      std::optional<Duration> timeout = std::nullopt);

  // A new share of the locked bus client, for the service's publications and subscriptions.
  std::shared_ptr<LockedBusClient> client() const { return client_; }
  // The connection's flag; cleared by the connection's reader when it fails and by the pinger
  // when a ping fails (or does not finish in time).
  bool is_connected() const { return client_->is_connected(); }
  std::optional<Duration> timeout() const { return client_->timeout(); }

  // Ends the handler tasks kept idle between requests; later requests start new ones. For a
  // service that gives back what a burst of requests took: the tasks kept from the burst were
  // made and parked amid its memory, and each would keep a page of it resident.
  void let_idle_tasks_go();

  // Stops the pinger and the processor and waits for both to end. Pending calls then fail with
  // -32255, and so does every later call; handler tasks under way run on to their end. The bus
  // client stays usable through client() (for the last publications) until its last share goes.
  asio::awaitable<void> shutdown();

 private:
  RpcClient() = default;

  friend class detail::RequestPool;
  // How many frames and notifications may wait for the frame worker.
  static constexpr size_t kFrameLane = 1024;

  // Takes the frames the connection received in batches: replies are matched at once, requests
  // dispatched to the pool, frames and notifications go to the frame worker's lane or, for
  // batched handlers (`batched` set), to the handlers in runs, each awaited.
  static asio::awaitable<void> run_processor(FrameReceiver frames,
                                             std::shared_ptr<detail::PendingCalls> pending,
                                             std::shared_ptr<detail::RequestPool> pool,
                                             std::shared_ptr<detail::ReaderTap> tap,
                                             orn::rt::Channel<detail::Incoming>::Sender lane,
                                             std::shared_ptr<RpcHandlers> batched);
  // One request: its handler, then its reply or error reply unless its call id is 0 or the
  // handler answers later.
  static asio::awaitable<void> serve(RpcEvent request, std::optional<std::string> target,
                                     const std::shared_ptr<LockedBusClient>& client,
                                     const std::shared_ptr<detail::Outbox>& outbox,
                                     RpcHandlers& handlers);
  // Sends the frames queued in the outbox, taking the lock once for all that wait.
  static asio::awaitable<void> send_queued(std::shared_ptr<detail::Outbox> outbox,
                                           std::shared_ptr<LockedBusClient> client,
                                           std::shared_ptr<detail::PendingCalls> pending);
  // Hands every frame and notification to the handlers, one at a time in arrival order.
  static asio::awaitable<void> frame_worker(orn::rt::Channel<detail::Incoming>::Receiver lane,
                                            std::shared_ptr<RpcHandlers> handlers);
  static asio::awaitable<void> ping_loop(std::shared_ptr<LockedBusClient> client,
                                         orn::rt::TaskHandle<void> processor, Duration interval);

  uint32_t next_call_id();

  std::shared_ptr<LockedBusClient> client_;
  std::shared_ptr<detail::PendingCalls> pending_;
  std::shared_ptr<detail::Outbox> outbox_;
  std::weak_ptr<detail::RequestPool> pool_;
  std::atomic<uint32_t> call_counter_{0};
  orn::rt::TaskHandle<void> processor_;
  orn::rt::TaskHandle<void> pinger_;
};

}  // namespace corvel
