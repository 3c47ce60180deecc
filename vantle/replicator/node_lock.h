// Node locks: at most one worker (a session's pull cycle or a self-repair run) talks to one remote
// node at a time, whichever client it belongs to. One lock per distinct node name, built once at
// launch; each records which worker holds it, for the `_locks` bus method.
//
// Taking a lock is a polling loop, not a queue: a worker that finds it held logs
// "worker <id>: node <node> is busy, waiting" and tries again every 5 seconds, and after a
// release whoever tries first takes it. The guard releases on every exit path, a cancelled task
// included: it clears the owner first, then frees the lock, so the next holder's name is never
// erased by the previous one.
#pragma once

#include <asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/once_cell.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"

namespace vantle {

// Who holds a lock: the worker id, absent while it is free. The guard is held only to read or
// write the owner, never across a wait.
struct NodeLockOwner {
  mutable std::mutex mu;
  std::optional<std::shared_ptr<const std::string>> owner;

  std::optional<std::string> snapshot() const;
};

struct NodeLock {
  orn::rt::Mutex lock;
  std::shared_ptr<NodeLockOwner> owner = std::make_shared<NodeLockOwner>();
};

// Holding it is holding the node; dropping it (or release()) frees the node.
class NodeLockGuard {
 public:
  NodeLockGuard(orn::rt::Mutex::Guard permit, std::shared_ptr<NodeLockOwner> owner)
      : permit_(std::move(permit)), owner_(std::move(owner)) {}
  NodeLockGuard(NodeLockGuard&&) noexcept = default;
  NodeLockGuard& operator=(NodeLockGuard&& o) noexcept;
  ~NodeLockGuard() { release(); }
  void release();

 private:
  orn::rt::Mutex::Guard permit_;
  std::shared_ptr<NodeLockOwner> owner_;
};

// By node name, in ascending byte order; unset without a `client` section.
using NodeLocks = std::map<std::string, std::unique_ptr<NodeLock>>;
inline orn::OnceCell<NodeLocks> NODE_LOCKS;

// One free lock per distinct name, stored in NODE_LOCKS; CoreError "unable to set node locks"
// when it was set before (the first map stays).
orn::Result<void> build_node_locks(const std::vector<std::string>& nodes);

// How often a worker that finds its node busy tries again.
inline constexpr orn::rt::Duration kNodeLockPoll = std::chrono::seconds(5);

// Waits until `worker` holds the lock of `node`, for as long as that takes. CoreError "node lock
// not found for <node>" at once when no such lock exists (or NODE_LOCKS is unset).
asio::awaitable<orn::Result<NodeLockGuard>> lock_node(std::string node, std::string worker,
                                                      orn::rt::Duration poll = kNodeLockPoll);

}  // namespace vantle
