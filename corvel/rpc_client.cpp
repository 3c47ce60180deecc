#include "corvel/rpc_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "corvel/op_table.h"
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

// A call the bus did not deliver (its target is not connected, as a rule) names the target and
// the method in its data, so that every error and log line made of it says which call it was. An
// error reply of the target itself is left as it came.
tl::unexpected<RpcError> named_if_undelivered(RpcError e, std::string_view target,
                                              std::string_view method) {
  if (e.code == rpc_code(BusErrorKind::NotDelivered) && !e.data) {
    const std::string text = fmt::format("call to {}, method {}", target, method);
    e.data.emplace(text.begin(), text.end());
  }
  return tl::unexpected<RpcError>(std::move(e));
}

}  // namespace

asio::awaitable<void> RpcHandlers::handle_notification(RpcEvent) { co_return; }

asio::awaitable<void> RpcHandlers::take_frames(std::span<const FramePtr>) { co_return; }

// The lock's state, shared with the tasks that wait for it.
struct LockedBusClient::LockState {
  std::mutex mu;
  bool held = false;                   // under mu
  orn::rt::detail::WaitQueue waiters;  // under mu

  // With mu held.
  bool take_locked() {
    if (held) return false;
    held = true;
    return true;
  }
  void unlock() {
    std::lock_guard g(mu);
    held = false;
    // The first waiter tries again; should another task take the lock before it runs, it waits
    // anew and the next release wakes a waiter again.
    waiters.wake_one();
  }
};

LockedBusClient::Guard& LockedBusClient::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::exchange(o.state_, nullptr);
    client_ = std::exchange(o.client_, nullptr);
  }
  return *this;
}

void LockedBusClient::Guard::release() {
  if (state_ != nullptr) std::exchange(state_, nullptr)->unlock();
}

LockedBusClient::LockedBusClient(std::unique_ptr<BusClient> client)
    : lock_(std::make_shared<LockState>()),
      client_(std::move(client)),
      connected_(client_->connected_beacon()),
      timeout_(client_->timeout()),
      name_(client_->name()) {}

asio::awaitable<LockedBusClient::Guard> LockedBusClient::lock() {
  auto g = co_await lock_until(std::nullopt);
  co_return std::move(*g);
}

asio::awaitable<std::optional<LockedBusClient::Guard>> LockedBusClient::lock_until(
    std::optional<orn::rt::Clock::time_point> deadline) {
  if (auto g = try_lock()) co_return std::move(*g);
  const std::shared_ptr<LockState> st = lock_;
  for (;;) {
    bool taken = false;
    const bool woken =
        co_await orn::rt::detail::park_until(st->mu, st, st->waiters, deadline, [&st, &taken] {
          taken = st->take_locked();
          return taken;
        });
    if (taken) co_return Guard(st.get(), client_.get());
    // Timed out while queued: no wake-up was spent on this waiter.
    if (!woken) co_return std::nullopt;
  }
}

std::optional<LockedBusClient::Guard> LockedBusClient::try_lock() {
  std::lock_guard g(lock_->mu);
  if (!lock_->take_locked()) return std::nullopt;
  return Guard(lock_.get(), client_.get());
}

namespace detail {

// The calls waiting for their reply, by call id. Each call keeps its entry in its own frame and
// registers it here for its lifetime, so a call costs no allocation of its own; the processor
// delivers a reply into the entry, and the outbox's sender the outcome of a frame it sent for the
// call. The lock is held for one table operation at a time.
class PendingCalls : public std::enable_shared_from_this<PendingCalls> {
 public:
  struct Call {
    Call(uint32_t call_id, std::string_view to) : id(call_id), target(to) {}
    const uint32_t id;
    const std::string_view target;         // valid for the whole call
    uint64_t serial = 0;                   // tells the call from a later one under the same id
    std::optional<RpcCallResult> outcome;  // under the table's lock
    // A reply that came before the acknowledgement was taken: it ends the call once the
    // acknowledgement reports success. Under the table's lock.
    std::optional<RpcEvent> reply;
    bool awaits_ack = false;  // under the table's lock
    // Set by the outbox's sender once it has sent the call's frame, with the acknowledgement to
    // wait for (none when the QoS asks for none). Under the table's lock.
    bool sent = false;
    DeliveryConfirm ack;
    bool registered = false;            // under the table's lock
    orn::rt::detail::WaitQueue waiter;  // under the table's lock
  };

  // Registers `call`, which awaits the broker's acknowledgement when `acked`; false once the
  // processor has ended. A call still waiting under the same id (after the ids wrapped) ends with
  // -32255.
  bool insert(Call& call, bool acked) {
    std::lock_guard g(mu_);
    if (closed_) return false;
    if (Call** older = table_.find(call.id)) finish_locked(**older, rpc_fail(RPC_CODE_CLOSED));
    table_.get(call.id) = &call;
    call.serial = ++serials_;
    call.awaits_ack = acked;
    call.registered = true;
    return true;
  }

  // Takes the call's entry out, however the call ends.
  void remove(Call& call) {
    std::lock_guard g(mu_);
    if (call.registered) {
      (void)table_.take(call.id);
      call.registered = false;
    }
  }

  // Waits until the call has its outcome, or until `deadline`: none when it passed first.
  asio::awaitable<std::optional<RpcCallResult>> wait(
      Call& call, std::optional<orn::rt::Clock::time_point> deadline) {
    {
      std::lock_guard g(mu_);
      if (call.outcome) co_return std::move(call.outcome);
    }
    const bool done =
        co_await orn::rt::detail::park_until(mu_, shared_from_this(), call.waiter, deadline,
                                             [&call] { return call.outcome.has_value(); });
    if (!done) co_return std::nullopt;
    std::lock_guard g(mu_);
    co_return std::move(call.outcome);
  }

  enum class Match { Taken, NoCall, WrongSender };
  // Delivers a reply from `sender` with call id `id`. A reply from any other client than the one
  // the call went to leaves the call waiting.
  Match deliver(uint32_t id, std::string_view sender, RpcEvent& reply) {
    std::lock_guard g(mu_);
    Call* call = found(id);
    // A call that holds a reply already took its reply.
    if (call == nullptr || call->reply) return Match::NoCall;
    if (call->target != sender) return Match::WrongSender;
    if (call->awaits_ack) {
      call->reply.emplace(std::move(reply));
    } else {
      finish_locked(*call, RpcCallResult(std::move(reply)));
    }
    return Match::Taken;
  }

  // The broker's acknowledgement of the call `id` with `serial`: success lets the call go on to
  // its reply (or ends it with the reply it holds), anything else ends it with `error`. Nothing
  // when the call has ended.
  void acknowledged(uint32_t id, uint64_t serial, std::optional<RpcError> error) {
    std::lock_guard g(mu_);
    Call* call = found(id);
    if (call == nullptr || call->serial != serial || !call->awaits_ack) return;
    call->awaits_ack = false;
    if (error) {
      finish_locked(*call, tl::unexpected<RpcError>(std::move(*error)));
    } else if (call->reply) {
      RpcEvent reply = std::move(*call->reply);
      finish_locked(*call, RpcCallResult(std::move(reply)));
    }
  }

  // The outbox's sender has sent the frame of the call `id` with `serial`: hands it `ack` and wakes
  // it. Nothing when the call has ended.
  void sent(uint32_t id, uint64_t serial, DeliveryConfirm ack) {
    std::lock_guard g(mu_);
    Call* call = found(id);
    if (call == nullptr || call->serial != serial) return;
    call->sent = true;
    call->ack = std::move(ack);
    call->waiter.wake_all();
  }

  // Waits until the outbox's sender has sent the call's frame (true) or the call has its outcome
  // or `deadline` passed (false); the acknowledgement handed over goes to `ack`.
  asio::awaitable<bool> wait_sent(Call& call, std::optional<orn::rt::Clock::time_point> deadline,
                                  DeliveryConfirm& ack) {
    (void)co_await orn::rt::detail::park_until(
        mu_, shared_from_this(), call.waiter, deadline,
        [&call] { return call.sent || call.outcome.has_value(); });
    std::lock_guard g(mu_);
    if (!call.sent || call.outcome) co_return false;
    ack = std::move(call.ack);
    co_return true;
  }

  // Whether the call `id` with `serial` still waits for its end.
  bool waiting(uint32_t id, uint64_t serial) {
    std::lock_guard g(mu_);
    const Call* call = found(id);
    return call != nullptr && call->serial == serial;
  }

  // Ends the call `id` with `serial`, unless it has ended.
  void fail(uint32_t id, uint64_t serial, RpcError error) {
    std::lock_guard g(mu_);
    Call* call = found(id);
    if (call == nullptr || call->serial != serial) return;
    finish_locked(*call, tl::unexpected<RpcError>(std::move(error)));
  }

  // The processor has ended: every waiting call, and every later one, fails.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    for (Call* c : table_.take_all()) {
      c->registered = false;
      finish_locked(*c, rpc_fail(RPC_CODE_CLOSED));
    }
  }

 private:
  Call* found(uint32_t id) {
    Call** call = table_.find(id);
    return call != nullptr ? *call : nullptr;
  }

  // Ends a call with `outcome` and takes it out of the table.
  void finish_locked(Call& call, RpcCallResult outcome) {
    if (call.registered) (void)table_.take(call.id);
    call.registered = false;
    call.reply.reset();
    call.outcome.emplace(std::move(outcome));
    call.waiter.wake_all();
  }

  std::mutex mu_;
  OpTable<Call*> table_;
  uint64_t serials_ = 0;
  bool closed_ = false;
};

// The error a call ends with for its acknowledgement (none: success). `acked` is none when the
// reply channel closed without a value.
std::optional<RpcError> ack_error(const std::optional<BusResult<void>>& acked) {
  if (!acked) return RpcError{RPC_CODE_CLOSED, std::nullopt};
  if (!*acked) return RpcError{rpc_code(acked->error().kind), std::nullopt};
  return std::nullopt;
}

// The RPC frames (calls and answers) that found the client lock taken, each with its own copy of
// its bytes, in the order they came. Instead of each waiting for the lock in turn, they are sent
// together by the sender task, which takes the lock once for all that are queued; while any wait
// here, later frames queue up behind them. Bounded in frames and in bytes: a frame that finds it
// full waits for the lock itself.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  struct Frame {
    std::string target;
    std::vector<uint8_t> header;
    BusPayload body;  // owned
    QoS qos;
    // For a call: its id, its serial and its deadline (none: no limit); no id for an answer.
    std::optional<uint32_t> call_id;
    uint64_t serial = 0;
    std::optional<Clock::time_point> deadline;
  };
  static constexpr size_t kMaxFrames = 4096;
  static constexpr size_t kMaxBytes = 4 << 20;
  // Larger params of a call are not copied: such a call waits for the lock itself.
  static constexpr size_t kMaxCopied = 64 << 10;

  // True when no frame waits; read without the lock, so a frame queued just now may be missed,
  // which costs nothing but the order of two frames sent at the same moment.
  bool empty() const { return queued_.load(std::memory_order_acquire) == 0; }

  // Queues `f`; false (nothing taken) when the outbox is full or closed.
  bool push(Frame&& f) {
    const size_t bytes = f.header.size() + f.body.size();
    std::lock_guard g(mu_);
    if (closed_ || frames_.size() >= kMaxFrames ||
        (!frames_.empty() && bytes_ + bytes > kMaxBytes)) {
      return false;
    }
    bytes_ += bytes;
    frames_.push_back(std::move(f));
    queued_.store(frames_.size(), std::memory_order_release);
    sender_.wake_one();
    return true;
  }

  // The oldest frame; none when the outbox is empty.
  std::optional<Frame> try_pop() {
    std::lock_guard g(mu_);
    if (frames_.empty()) return std::nullopt;
    std::optional<Frame> f(std::move(frames_.front()));
    frames_.pop_front();
    bytes_ -= f->header.size() + f->body.size();
    queued_.store(frames_.size(), std::memory_order_release);
    return f;
  }

  // Waits until a frame is queued (true) or the outbox is closed and empty (false).
  asio::awaitable<bool> wait() {
    co_await orn::rt::detail::park_unless(mu_, shared_from_this(), sender_,
                                          [this] { return !frames_.empty() || closed_; });
    std::lock_guard g(mu_);
    co_return !frames_.empty();
  }

  // Refuses later frames; the sender sends what is queued, then ends.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    sender_.wake_all();
  }

 private:
  std::mutex mu_;
  std::deque<Frame> frames_;           // under mu_
  size_t bytes_ = 0;                   // under mu_
  bool closed_ = false;                // under mu_
  orn::rt::detail::WaitQueue sender_;  // under mu_
  std::atomic<size_t> queued_{0};      // frames_.size(), written under mu_
};

// The handlers of requests: tasks kept between requests, so that a request costs no task of its
// own while at most kIdleKept are in flight. A request goes to an idle worker, or to a new one
// when all are busy, so that a slow handler never holds another request up. Only workers started
// while the pool had fewer than kIdleKept are kept; one started beyond them, in a burst, ends
// after its request, so that a burst leaves no more kept workers than quieter times do. Those it
// leaves still park amid the burst's memory, each keeping a page of it resident: a service that
// gives that memory back lets its idle workers go first (let_idle_go).
class RequestPool : public std::enable_shared_from_this<RequestPool> {
 public:
  struct Request {
    RpcEvent event;
    std::optional<std::string> target;  // the reply target; none for call id 0
  };

  RequestPool(asio::any_io_executor ex, std::shared_ptr<LockedBusClient> client,
              std::shared_ptr<Outbox> outbox, std::shared_ptr<RpcHandlers> handlers)
      : ex_(std::move(ex)),
        client_(std::move(client)),
        outbox_(std::move(outbox)),
        handlers_(std::move(handlers)) {}

  void submit(Request r) {
    bool keeper = false;
    {
      std::lock_guard g(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->next.emplace(std::move(r));
        w->waiter.wake_all();
        return;
      }
      keeper = live_ < kIdleKept;
      ++live_;
    }
    orn::rt::spawn(ex_, work(shared_from_this(), std::move(r), keeper));
  }

  // Idle workers end; later requests start new ones.
  void let_idle_go() {
    std::lock_guard g(mu_);
    for (Worker* w : idle_) {
      w->leave = true;
      w->waiter.wake_all();
    }
    idle_.clear();
  }

  // The processor has ended: idle workers end, busy ones after their request.
  void close() {
    std::lock_guard g(mu_);
    closed_ = true;
    for (Worker* w : idle_) w->waiter.wake_all();
    idle_.clear();
  }

 private:
  struct Worker {
    std::optional<Request> next;        // under mu_
    bool leave = false;                 // let go while idle; under mu_
    orn::rt::detail::WaitQueue waiter;  // under mu_
  };
  static constexpr size_t kIdleKept = 64;

  static asio::awaitable<void> work(std::shared_ptr<RequestPool> pool, Request first, bool keeper) {
    struct Count {  // the pool's count of its workers, whichever way this one ends
      RequestPool& pool;
      ~Count() {
        std::lock_guard g(pool.mu_);
        --pool.live_;
      }
    } count{*pool};
    Worker self;
    std::optional<Request> r(std::move(first));
    while (r) {
      co_await RpcClient::serve(std::move(r->event), std::move(r->target), pool->client_,
                                pool->outbox_, *pool->handlers_);
      r.reset();
      {
        std::lock_guard g(pool->mu_);
        if (!keeper || pool->closed_) co_return;
        pool->idle_.push_back(&self);
      }
      struct Leave {  // a worker that goes (cancelled with its context) is no longer idle
        RequestPool& pool;
        Worker& w;
        ~Leave() {
          std::lock_guard g(pool.mu_);
          std::erase(pool.idle_, &w);
        }
      } leave{*pool, self};
      co_await orn::rt::detail::park_unless(pool->mu_, pool, self.waiter, [&] {
        return self.next.has_value() || self.leave || pool->closed_;
      });
      std::lock_guard g(pool->mu_);
      r = std::move(self.next);
      self.next.reset();
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<LockedBusClient> client_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<RpcHandlers> handlers_;
  std::mutex mu_;
  std::vector<Worker*> idle_;  // under mu_
  size_t live_ = 0;            // workers, busy or idle; under mu_
  bool closed_ = false;
};

// What the frame worker handles, in arrival order.
struct Incoming {
  FramePtr frame;  // a Publish or Broadcast frame, or
  std::optional<RpcEvent> notification;
};

// A reply or error reply: ends its call.
void match_reply(RpcEvent& event, PendingCalls& pending) {
  auto& log = rpc_log();
  const uint32_t id = event.id();
  log.trace("RPC {} from {}, id: {}", event.kind(), event.sender(), id);
  switch (pending.deliver(id, event.sender(), event)) {
    case PendingCalls::Match::Taken:
      break;
    case PendingCalls::Match::NoCall:
      log.warn("orphaned RPC response: {}", id);
      break;
    case PendingCalls::Match::WrongSender:
      log.warn("orphaned RPC response: {} (from {}, not the client the call went to)", id,
               event.sender());
      break;
  }
}

// A request: to a handler of the pool.
void dispatch_request(RpcEvent event, RequestPool& pool) {
  const uint32_t id = event.id();
  rpc_log().trace("RPC request from {}, id: {}, method: [{}]", event.sender(), id,
                  fmt::join(event.method(), ", "));
  std::optional<std::string> target;
  if (id != 0) target.emplace(event.sender());
  pool.submit(RequestPool::Request{std::move(event), std::move(target)});
}

// Takes on the connection's reading thread what needs nobody else in between: a reply wakes its
// caller there, and a request that finds every frame received before it dealt with by the
// processor goes to its handler from there. Everything else, and a frame that does not parse
// (which the processor reports), goes through the processor as before.
class ReaderTap final : public FrameTap {
 public:
  ReaderTap(std::shared_ptr<PendingCalls> calls, std::weak_ptr<RequestPool> pool)
      : calls_(std::move(calls)), pool_(std::move(pool)) {}

  bool take(const FramePtr& frame, uint64_t queued) override {
    if (frame->kind() != FrameKind::Message || closed_.load(std::memory_order_acquire)) {
      return false;
    }
    const auto payload = frame->payload();
    if (payload.empty()) return false;
    const auto kind = static_cast<RpcEventKind>(payload[0]);
    if (kind == RpcEventKind::Reply || kind == RpcEventKind::ErrorReply) {
      auto event = RpcEvent::parse(frame);
      if (!event) return false;
      match_reply(*event, *calls_);
      return true;
    }
    if (kind != RpcEventKind::Request) return false;
    // Frames before the request may be held by the processor (a batch its handlers take before
    // any request after it runs): the request then waits its turn there.
    if (processed_.load(std::memory_order_acquire) != queued) return false;
    const auto pool = pool_.lock();
    if (!pool) return false;
    auto event = RpcEvent::parse(frame);
    if (!event) return false;
    dispatch_request(std::move(*event), *pool);
    return true;
  }

  // The processor is done with `n` more frames of the channel. Called by the processor only.
  void processed(size_t n) {
    processed_.store(processed_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  // The processor has ended: from now on nothing is taken.
  void close() { closed_.store(true, std::memory_order_release); }

 private:
  const std::shared_ptr<PendingCalls> calls_;
  // Weak: the pool holds the bus client, which holds this tap.
  const std::weak_ptr<RequestPool> pool_;
  std::atomic<uint64_t> processed_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace detail

namespace {

// Closes the pending calls and the request pool when the processor ends in any way (its channel
// ended, or it was aborted).
struct CloseOnExit {
  std::shared_ptr<detail::PendingCalls> calls;
  std::shared_ptr<detail::RequestPool> pool;
  std::shared_ptr<detail::ReaderTap> tap;
  ~CloseOnExit() {
    tap->close();
    calls->close();
    pool->close();
  }
};

}  // namespace

std::shared_ptr<RpcClient> RpcClient::create(const asio::any_io_executor& ex,
                                             std::unique_ptr<BusClient> client,
                                             std::shared_ptr<RpcHandlers> handlers) {
  auto frames = client->take_event_channel();
  if (!frames) throw std::logic_error("RpcClient: the bus client's frame channel was taken");
  std::shared_ptr<RpcClient> rpc(new RpcClient());
  BusClient* const client_ptr = client.get();
  rpc->client_ = std::make_shared<LockedBusClient>(std::move(client));
  rpc->pending_ = std::make_shared<detail::PendingCalls>();
  rpc->outbox_ = std::make_shared<detail::Outbox>();
  auto pool = std::make_shared<detail::RequestPool>(ex, rpc->client_, rpc->outbox_, handlers);
  rpc->pool_ = pool;
  auto tap = std::make_shared<detail::ReaderTap>(rpc->pending_, pool);
  // A client without a tap leaves every frame to the processor.
  (void)client_ptr->set_frame_tap(tap);
  auto [lane_tx, lane_rx] = orn::rt::Channel<detail::Incoming>::open(kFrameLane);
  std::shared_ptr<RpcHandlers> batched;
  if (handlers->frame_intake() == RpcHandlers::FrameIntake::Batched) batched = handlers;
  orn::rt::spawn(ex, frame_worker(std::move(lane_rx), handlers));
  rpc->processor_ =
      orn::rt::spawn(ex, run_processor(std::move(*frames), rpc->pending_, std::move(pool),
                                       std::move(tap), std::move(lane_tx), std::move(batched)));
  // The bus connection always has a timeout; a client without one is pinged at the default one.
  const Duration interval = rpc->client_->timeout().value_or(std::chrono::seconds(5));
  rpc->pinger_ = orn::rt::spawn(ex, ping_loop(rpc->client_, rpc->processor_, interval));
  // Ends once the outbox is closed and what it holds is sent, so that the answers of handlers
  // still at work go out after a shutdown.
  orn::rt::spawn(ex, send_queued(rpc->outbox_, rpc->client_, rpc->pending_));
  return rpc;
}

void RpcClient::let_idle_tasks_go() {
  if (auto pool = pool_.lock()) pool->let_idle_go();
}

RpcClient::~RpcClient() {
  pinger_.abort();
  processor_.abort();
  outbox_->close();
}

asio::awaitable<void> RpcClient::shutdown() {
  pinger_.abort();
  processor_.abort();
  (void)co_await pinger_.join();
  (void)co_await processor_.join();
  pending_->close();
}

uint32_t RpcClient::next_call_id() {
  uint32_t current = call_counter_.load(std::memory_order_relaxed);
  uint32_t next = 0;
  do {
    next = following_op_id(current);
  } while (!call_counter_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return next;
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
  detail::PendingCalls::Call call(id, target);
  if (!pending_->insert(call, needs_ack(qos))) co_return rpc_fail(RPC_CODE_CLOSED);
  struct Remove {
    detail::PendingCalls& calls;
    detail::PendingCalls::Call& call;
    ~Remove() { calls.remove(call); }
  } remove{*pending_, call};

  DeliveryConfirm ack;
  std::optional<LockedBusClient::Guard> guard;
  if (outbox_->empty()) guard = client_->try_lock();
  bool queued = false;
  if (!guard && params.size() <= detail::Outbox::kMaxCopied) {
    // The lock is taken: the frame goes out with the others that wait for it (a copy of it, so
    // that a call that gives up leaves nothing behind), unless the outbox is full.
    const auto bytes = params.bytes();
    detail::Outbox::Frame frame{std::string(target),
                                header,
                                BusPayload(std::vector<uint8_t>(bytes.begin(), bytes.end())),
                                qos,
                                id,
                                call.serial,
                                deadline};
    queued = outbox_->push(std::move(frame));
  }
  // Whether the frame is out and its acknowledgement (if any) is this call's to wait for; else
  // the call has its outcome already, or its time runs out in the wait below.
  bool out = true;
  if (queued) {
    out = co_await pending_->wait_sent(call, deadline, ack);
  } else {
    // The lock is held by writes only, each bounded by the client's timeout. Waiting for it is
    // given up at the deadline: nothing of the frame has been written yet.
    if (!guard) {
      auto waited = co_await client_->lock_until(deadline);
      if (!waited) co_return rpc_fail(RPC_CODE_TIMEOUT);
      guard.emplace(std::move(*waited));
    }
    if (deadline && Clock::now() >= *deadline) co_return rpc_fail(RPC_CODE_TIMEOUT);
    // The client bounds each of its writes by its own timeout: a send is never cut short here,
    // since a frame left half written would break the connection for every user. A deadline
    // that passes meanwhile ends the call once the frame is out.
    auto sent = co_await (*guard)->send_zero_copy(target, BusPayload(std::span(header)),
                                                  std::move(params), qos);
    if (!sent) {
      co_return named_if_undelivered(RpcError{rpc_code(sent.error().kind), std::nullopt}, target,
                                     method);
    }
    ack = std::move(*sent);
    guard.reset();
  }
  // The broker acknowledges a request before it forwards the reply: a refused request (no such
  // client) ends the call without waiting for a reply. The acknowledgement goes straight into the
  // call's entry as it comes, so the call wakes once, for its outcome; a reply that comes first
  // waits there for it.
  if (out && ack) {
    ack->when_done(
        [pending = pending_, id, serial = call.serial](std::optional<BusResult<void>> acked) {
          pending->acknowledged(id, serial, detail::ack_error(acked));
        });
  } else if (out) {
    pending_->acknowledged(id, call.serial, std::nullopt);
  }
  auto outcome = co_await pending_->wait(call, deadline);
  if (!outcome) co_return rpc_fail(RPC_CODE_TIMEOUT);
  if (!*outcome) co_return named_if_undelivered(std::move(outcome->error()), target, method);
  if ((*outcome)->kind() == RpcEventKind::ErrorReply) {
    co_return tl::unexpected((*outcome)->to_rpc_error());
  }
  co_return std::move(*outcome);
}

asio::awaitable<void> RpcClient::send_queued(std::shared_ptr<detail::Outbox> outbox,
                                             std::shared_ptr<LockedBusClient> client,
                                             std::shared_ptr<detail::PendingCalls> pending) {
  while (co_await outbox->wait()) {
    auto guard = co_await client->lock();
    while (auto f = outbox->try_pop()) {
      if (f->call_id) {
        // A call that has ended meanwhile (its deadline passed) never goes out.
        if (!pending->waiting(*f->call_id, f->serial)) continue;
        if (f->deadline && Clock::now() >= *f->deadline) {
          pending->fail(*f->call_id, f->serial, RpcError{RPC_CODE_TIMEOUT, std::nullopt});
          continue;
        }
      }
      auto sent = co_await guard->send_zero_copy(f->target, BusPayload(std::span(f->header)),
                                                 std::move(f->body), f->qos);
      if (!f->call_id) continue;  // an answer: nothing is waited for
      if (!sent) {
        pending->fail(*f->call_id, f->serial, RpcError{rpc_code(sent.error().kind), std::nullopt});
      } else {
        pending->sent(*f->call_id, f->serial, std::move(*sent));
      }
    }
  }
}

asio::awaitable<void> RpcClient::run_processor(FrameReceiver frames,
                                               std::shared_ptr<detail::PendingCalls> pending,
                                               std::shared_ptr<detail::RequestPool> pool,
                                               std::shared_ptr<detail::ReaderTap> tap,
                                               orn::rt::Channel<detail::Incoming>::Sender lane,
                                               std::shared_ptr<RpcHandlers> batched) {
  CloseOnExit close{pending, pool, tap};
  auto& log = rpc_log();
  // Everything received so far, taken under one lock; and the frames of it for batched handlers,
  // handed over before a request or notification that came after them, and at the end.
  std::vector<FramePtr> received;
  std::vector<FramePtr> run;
  while (co_await frames.recv_some(received)) {
    for (FramePtr& frame : received) {
      if (frame->kind() != FrameKind::Message) {
        if (batched) {
          run.push_back(std::move(frame));
          continue;
        }
        detail::Incoming in{std::move(frame), std::nullopt};
        // While the lane is full nothing more is taken, and so nothing more is read from the
        // bus: a publisher that outruns the handler is held back instead of its frames being
        // dropped.
        if (lane.try_send(std::move(in)) == orn::rt::SendResult::Full) {
          co_await lane.send(std::move(in));
        }
        continue;
      }
      auto parsed = RpcEvent::parse(std::move(frame));
      if (!parsed) {
        log.error("{}", parsed.error().display());
        continue;
      }
      RpcEvent& event = *parsed;
      switch (event.kind()) {
        case RpcEventKind::Reply:
        case RpcEventKind::ErrorReply:
          detail::match_reply(event, *pending);
          break;
        case RpcEventKind::Notification: {
          log.trace("RPC notification from {}", event.sender());
          if (!run.empty()) co_await batched->take_frames(run);
          run.clear();
          detail::Incoming in{nullptr, std::move(event)};
          if (lane.try_send(std::move(in)) == orn::rt::SendResult::Full) {
            co_await lane.send(std::move(in));
          }
          break;
        }
        case RpcEventKind::Request: {
          // The frames before a request are taken before it runs: a `stop` finds every state
          // received before it in the intake.
          if (!run.empty()) co_await batched->take_frames(run);
          run.clear();
          detail::dispatch_request(std::move(event), *pool);
          break;
        }
      }
    }
    if (!run.empty()) co_await batched->take_frames(run);
    run.clear();
    tap->processed(received.size());
    received.clear();
  }
}

namespace {

// Sends an answer: at once when the lock is free and no frame waits for it, else through the
// outbox, else after waiting for the lock. Neither the outcome nor the broker's acknowledgement is
// waited for: the caller's own time limit covers a lost answer.
asio::awaitable<void> send_answer(LockedBusClient& client, detail::Outbox& outbox,
                                  std::string target, std::span<const uint8_t> header,
                                  BusPayload body, QoS qos) {
  std::optional<LockedBusClient::Guard> guard;
  if (outbox.empty()) guard = client.try_lock();
  if (guard) {
    (void)co_await (*guard)->send_zero_copy(target, BusPayload(header), std::move(body), qos);
    co_return;
  }
  detail::Outbox::Frame queued{
      std::move(target), std::vector<uint8_t>(header.begin(), header.end()),
      std::move(body),   qos,
      std::nullopt,      0,
      std::nullopt};
  if (outbox.push(std::move(queued))) co_return;
  auto held = co_await client.lock();
  (void)co_await held->send_zero_copy(queued.target, BusPayload(std::span(queued.header)),
                                      std::move(queued.body), qos);
}

}  // namespace

asio::awaitable<void> RpcClient::serve(RpcEvent request, std::optional<std::string> target,
                                       const std::shared_ptr<LockedBusClient>& client,
                                       const std::shared_ptr<detail::Outbox>& outbox,
                                       RpcHandlers& handlers) {
  LaterAnswer later;
  later.id_ = request.id();
  later.qos_ = request.frame()->realtime() ? QoS::RealtimeProcessed : QoS::Processed;
  if (target) {
    later.target_ = std::move(target);
    later.client_ = client;
    later.outbox_ = outbox;
  }
  auto answer = co_await handlers.handle_request(std::move(request), later);
  if (answer) co_await later.send(std::move(*answer));
}

asio::awaitable<void> LaterAnswer::send(RpcReply answer) {
  if (local_) {
    (void)std::exchange(local_, std::nullopt)->send(std::move(answer));
    co_return;
  }
  if (!target_) co_return;
  std::string target = std::move(*target_);
  target_.reset();
  auto& log = rpc_log();
  if (answer) {
    log.trace("Sending RPC reply id {} to {}", id_, target);
    const auto header = reply_header(id_);
    BusPayload body;
    if (*answer) body = BusPayload(std::move(**answer));
    co_await send_answer(*client_, *outbox_, std::move(target), std::span(header), std::move(body),
                         qos_);
  } else {
    RpcError& error = answer.error();
    log.trace("Sending RPC error {} reply id {} to {}", error.code, id_, target);
    const auto header = error_reply_header(id_, error.code);
    BusPayload body;
    if (error.data) body = BusPayload(std::move(*error.data));
    co_await send_answer(*client_, *outbox_, std::move(target), std::span(header), std::move(body),
                         qos_);
  }
}

asio::awaitable<std::optional<RpcReply>> RpcHandlers::handle_request(RpcEvent request,
                                                                     LaterAnswer&) {
  co_return co_await handle_call(std::move(request));
}

asio::awaitable<RpcReply> answer_here(RpcHandlers& handlers, RpcEvent request) {
  auto [tx, rx] = orn::rt::OneShot<RpcReply>::open();
  LaterAnswer later(std::move(tx));
  auto answer = co_await handlers.handle_request(std::move(request), later);
  if (answer) co_return std::move(*answer);
  auto sent = co_await rx.recv();
  if (!sent) co_return tl::unexpected(RpcError{RPC_CODE_CLOSED, std::nullopt});
  co_return std::move(*sent);
}

asio::awaitable<void> RpcClient::frame_worker(orn::rt::Channel<detail::Incoming>::Receiver lane,
                                              std::shared_ptr<RpcHandlers> handlers) {
  while (auto in = co_await lane.recv()) {
    if (in->notification) {
      co_await handlers->handle_notification(std::move(*in->notification));
    } else {
      co_await handlers->handle_frame(std::move(in->frame));
    }
  }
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
