/*
 * Gives one worker at a time the use of a remote node. build_node_locks must have filled
 * NODE_LOCKS first; lock_node then tries the lock, sleeps and tries again, and on success records
 * the worker and returns a guard. Releasing the guard clears that record and frees the lock.
 */
#include "vantle/replicator/node_lock.h"

#include "orn-common/log.h"
#include "orn-common/runtime/timer.h"

namespace vantle {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::replicator::client");
  return l;
}

}  // namespace

std::optional<std::string> NodeLockOwner::snapshot() const {
  std::lock_guard g(mu);
  if (!owner) return std::nullopt;
  return **owner;
}

NodeLockGuard& NodeLockGuard::operator=(NodeLockGuard&& o) noexcept {
  if (this != &o) {
    // Frees the node held so far before taking over the other one.
    release();
    permit_ = std::move(o.permit_);
    owner_ = std::move(o.owner_);
  }
  return *this;
}

void NodeLockGuard::release() {
  // A moved-from or released guard has no owner, so a second release does nothing.
  if (!owner_) return;
  {
    std::lock_guard g(owner_->mu);
    owner_->owner.reset();
  }
  owner_.reset();
  permit_.release();
}

orn::Result<void> build_node_locks(const std::vector<std::string>& nodes) {
  NodeLocks locks;
  // A repeated name replaces a lock nobody can hold yet.
  for (const auto& n : nodes) locks[n] = std::make_unique<NodeLock>();
  if (!NODE_LOCKS.set(std::move(locks))) {
    return orn::fail(orn::ErrorKind::CoreError, "unable to set node locks");
  }
  return {};
}

asio::awaitable<orn::Result<NodeLockGuard>> lock_node(std::string node, std::string worker,
                                                      orn::rt::Duration poll) {
  auto id = std::make_shared<const std::string>(std::move(worker));
  for (;;) {
    const NodeLocks* locks = NODE_LOCKS.get();
    auto it = locks != nullptr ? locks->find(node) : NodeLocks::const_iterator();
    if (locks == nullptr || it == locks->end()) {
      co_return orn::fail(orn::ErrorKind::CoreError, "node lock not found for " + node);
    }
    NodeLock& lock = *it->second;
    if (auto permit = lock.lock.try_lock()) {
      {
        std::lock_guard g(lock.owner->mu);
        lock.owner->owner = id;
      }
      co_return NodeLockGuard(std::move(*permit), lock.owner);
    }
    log().info("worker {}: node {} is busy, waiting", *id, node);
    co_await orn::rt::sleep(poll);
  }
}

}  // namespace vantle
