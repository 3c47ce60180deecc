// Internal building block of the runtime's synchronisation types: a FIFO queue of suspended
// operations, each woken once with an error code (success, or operation_aborted when the waiter
// was cancelled). Every channel, one-shot reply, semaphore and task join parks its waiters here.
//
// A queue belongs to an owner object with one std::mutex; every WaitQueue member function must be
// called with that mutex held. Completions are always posted to the waiter's own executor, never
// run inline, so waking never runs user code under the owner's lock.
//
// A waiter woken from a worker thread is resumed as a continuation of the handler that woke it
// (asio::defer): it runs on the same thread once that handler returns, instead of waking another
// worker and changing threads. Two tasks that hand work to each other thus keep to one thread
// however many workers the runtime has; another worker still takes queued work when the thread
// stays busy with more. A wake from outside the workers (the blocking pool, another runtime)
// goes to the context's queue as any post does.
//
// Waiters also sit in a per-execution-context registry: when the io_context is destroyed with
// tasks still parked (a reader blocked on a channel it keeps alive itself), the registry drops
// their handlers, which destroys the suspended coroutines and breaks the ownership cycles that
// would otherwise leak them.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "orn-common/runtime/alarm.h"

namespace orn::rt::detail {

class WaitQueue;
class WaitRegistry;

// A parked waiter. With a deadline it is also an alarm: when the deadline passes while it is still
// queued, it is taken out and completed with timed_out.
class WaitNode : public Alarm {
 protected:
  // Posts the handler with `ec` to its executor. Called at most once.
  virtual void post(std::error_code ec) = 0;
  // Destroys the handler without running it (context shutdown).
  virtual void drop() = 0;
  void fire() override;

 private:
  friend class WaitQueue;
  friend class WaitRegistry;
  friend struct CancelWaiter;

  std::shared_ptr<void> owner_;  // keeps the owner (and its mutex) alive
  std::mutex* mu_ = nullptr;     // the owner's lock
  WaitQueue* queue_ = nullptr;   // set while queued; guarded by *mu_
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  std::shared_ptr<WaitNode> self_;  // the queue's reference while queued
  WaitRegistry* registry_ = nullptr;
  WaitNode* rprev_ = nullptr;
  WaitNode* rnext_ = nullptr;
  AlarmService* alarms_ = nullptr;  // set while it has a deadline
};

// Drops the handlers of waiters still parked when their execution context shuts down.
class WaitRegistry : public asio::execution_context::service {
 public:
  using key_type = WaitRegistry;
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override;

  void add(WaitNode* n);
  void remove(WaitNode* n);

 private:
  std::mutex mu_;
  WaitNode* head_ = nullptr;
};

template <class Handler>
class HandlerNode final : public WaitNode {
 public:
  explicit HandlerNode(Handler&& h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)) {}

 protected:
  void post(std::error_code ec) override {
    auto ex = asio::get_associated_executor(*handler_);
    asio::defer(ex, [h = std::move(*handler_), ec]() mutable { std::move(h)(ec); });
    handler_.reset();
    work_.reset();
  }
  void drop() override {
    handler_.reset();
    work_.reset();
  }

 private:
  using WorkExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;
  std::optional<Handler> handler_;
  std::optional<WorkExecutor> work_;
};

// Installed in the waiter's cancellation slot: removes a still-queued waiter and completes it with
// operation_aborted. A waiter that was already woken is left alone, so a cancelled waiter never
// ends up owning what the wake-up handed it and a woken one is never lost.
struct CancelWaiter {
  std::shared_ptr<WaitNode> node;
  void operator()(asio::cancellation_type_t type);
};

asio::execution_context& context_of(const asio::any_io_executor& ex);
WaitRegistry& registry_of(asio::execution_context& ctx);

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }

  // Parks `handler` (signature void(std::error_code)) at the back of the queue. `mu` is the
  // owner's lock, held by the caller; `owner` keeps the owner alive while the waiter exists.
  // With a `deadline`, a waiter still queued when it passes is completed with timed_out.
  template <class Handler>
  void push(Handler&& handler, std::mutex& mu, std::shared_ptr<void> owner,
            std::optional<Clock::time_point> deadline = std::nullopt) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const auto ex = asio::get_associated_executor(handler);
    auto& registry = registry_of(context_of(ex));
    auto node = std::make_shared<HandlerNode<std::decay_t<Handler>>>(std::move(handler));
    node->owner_ = std::move(owner);
    node->mu_ = &mu;
    link(node);
    node->registry_ = &registry;
    registry.add(node.get());
    if (deadline) {
      node->alarms_ = &alarms(ex);
      node->alarms_->set(node, *deadline);
    }
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{node});
  }

  // Wakes the first waiter with success; false when nobody waits.
  bool wake_one();
  // Wakes every waiter with success.
  void wake_all();

 private:
  friend struct CancelWaiter;
  friend class WaitRegistry;
  friend class WaitNode;
  void link(std::shared_ptr<WaitNode> n);
  // Takes `n` out of the queue and the registry; returns the queue's reference.
  std::shared_ptr<WaitNode> unlink(WaitNode* n);

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Completes `handler` with success on its own executor without parking it.
template <class Handler>
void post_success(Handler&& handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::defer(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code()); });
}

// Suspends the calling coroutine until `ready()` holds. `ready` is evaluated with `mu` held: when
// it is true the wait completes at once, otherwise the coroutine is parked in `queue` until woken.
// A cancelled wait throws std::system_error(operation_aborted), like every Asio operation.
template <class Ready>
auto park_unless(std::mutex& mu, std::shared_ptr<void> owner, WaitQueue& queue, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&mu, &queue, owner = std::move(owner), ready = std::move(ready)](auto handler) mutable {
        std::lock_guard lock(mu);
        if (ready()) {
          post_success(std::move(handler));
        } else {
          queue.push(std::move(handler), mu, std::move(owner));
        }
      },
      asio::use_awaitable);
}

// As park_unless, bounded by `deadline` (none: no bound): true once `ready()` held, false when
// the deadline passed first. Nothing is thrown for the deadline, and no timer of its own is
// armed (alarm.h).
template <class Ready>
asio::awaitable<bool> park_until(std::mutex& mu, std::shared_ptr<void> owner, WaitQueue& queue,
                                 std::optional<Clock::time_point> deadline, Ready ready) {
  auto [ec] =
      co_await asio::async_initiate<const asio::experimental::as_tuple_t<asio::use_awaitable_t<>>&,
                                    void(std::error_code)>(
          [&mu, &queue, &owner, &deadline, &ready](auto handler) {
            std::lock_guard lock(mu);
            if (ready()) {
              post_success(std::move(handler));
            } else {
              queue.push(std::move(handler), mu, std::move(owner), deadline);
            }
          },
          asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw std::system_error(ec);
  co_return true;
}

}  // namespace orn::rt::detail
