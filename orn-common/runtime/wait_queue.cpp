#include "orn-common/runtime/wait_queue.h"

#include <vector>

namespace orn::rt::detail {

asio::execution_context::id WaitRegistry::id;

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

namespace {
thread_local WaitRegistry* own_registry = nullptr;
thread_local asio::execution_context* own_registry_context = nullptr;
}  // namespace

WaitRegistry& registry_of(asio::execution_context& ctx) {
  if (!is_own_context(ctx)) return asio::use_service<WaitRegistry>(ctx);
  if (own_registry_context != &ctx) {
    own_registry = &asio::use_service<WaitRegistry>(ctx);
    own_registry_context = &ctx;
  }
  return *own_registry;
}

void WaitRegistry::add(WaitNode* n) {
  std::lock_guard lock(mu_);
  n->rprev_ = nullptr;
  n->rnext_ = head_;
  if (head_) head_->rprev_ = n;
  head_ = n;
}

void WaitRegistry::remove(WaitNode* n) {
  std::lock_guard lock(mu_);
  if (n->rprev_) {
    n->rprev_->rnext_ = n->rnext_;
  } else {
    head_ = n->rnext_;
  }
  if (n->rnext_) n->rnext_->rprev_ = n->rprev_;
  n->rprev_ = n->rnext_ = nullptr;
}

void WaitRegistry::shutdown() {
  // Worker threads have stopped by now. A node is unregistered before its queue reference goes,
  // so every node still listed here has its self_ reference.
  std::vector<std::shared_ptr<WaitNode>> nodes;
  {
    std::lock_guard lock(mu_);
    for (WaitNode* n = head_; n; n = n->rnext_) nodes.push_back(n->self_);
  }
  for (auto& n : nodes) {
    bool queued = false;
    {
      std::lock_guard lock(*n->mu_);
      if (n->queue_) {
        n->queue_->unlink(n.get());
        queued = true;
      }
    }
    // Outside the owner's lock: destroying a coroutine runs destructors that may take it.
    if (queued) n->drop();
  }
}

void CancelWaiter::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  std::lock_guard lock(*node->mu_);
  if (!node->queue_) return;  // already woken: the wake-up stands
  auto self = node->queue_->unlink(node.get());
  node->post(asio::error::operation_aborted);
}

void WaitNode::fire() {
  std::lock_guard lock(*mu_);
  if (!queue_) return;  // woken meanwhile: the wake-up stands
  auto self = queue_->unlink(this);
  post(asio::error::timed_out);
}

void WaitQueue::link(std::shared_ptr<WaitNode> n) {
  WaitNode* p = n.get();
  p->queue_ = this;
  p->prev_ = tail_;
  p->next_ = nullptr;
  if (tail_) {
    tail_->next_ = p;
  } else {
    head_ = p;
  }
  tail_ = p;
  ++size_;
  p->self_ = std::move(n);
}

std::shared_ptr<WaitNode> WaitQueue::unlink(WaitNode* n) {
  n->registry_->remove(n);
  // Lock order: the owner's lock, then the alarm service's; a firing alarm holds neither when it
  // takes the owner's.
  if (n->alarms_) std::exchange(n->alarms_, nullptr)->cancel(*n);
  if (n->prev_) {
    n->prev_->next_ = n->next_;
  } else {
    head_ = n->next_;
  }
  if (n->next_) {
    n->next_->prev_ = n->prev_;
  } else {
    tail_ = n->prev_;
  }
  n->prev_ = n->next_ = nullptr;
  n->queue_ = nullptr;
  --size_;
  return std::move(n->self_);
}

bool WaitQueue::wake_one() {
  if (!head_) return false;
  auto n = unlink(head_);
  n->post(std::error_code());
  return true;
}

void WaitQueue::wake_all() {
  while (wake_one()) {
  }
}

}  // namespace orn::rt::detail
