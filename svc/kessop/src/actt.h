// The action tracker: which accepted unit actions still wait in their unit's queue, and whether
// each was cancelled meanwhile - by `kill` (every waiting action of one unit) or by `terminate`
// (one action by its UUID). The queue worker removes an action when it takes it up and runs it
// only when neither cancelled it; from then on the tracker knows nothing of it.
//
// Each waiting action has two flags, true when registered: one in its unit's entry (cleared by
// kill) and one in the map over all units (cleared by terminate). The set of units is fixed when
// the tracker is made. Every operation is safe from any thread: each unit's entry has its own
// lock, taken before the lock of the map over all units, and no lock is held across a wait.
#pragma once

#include <mutex>
#include <span>
#include <unordered_map>

#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "svc/kessop/src/fields.h"
#include "svc/kessop/src/hashing.h"

namespace kessop {

class Actt {
 public:
  // A tracker with no waiting action for each of `oids` (an OID given twice: one entry).
  explicit Actt(std::span<const orn::OID> oids);
  Actt(const Actt&) = delete;
  Actt& operator=(const Actt&) = delete;

  // Notes the action `uuid` as waiting for `oid`, not cancelled. CoreError "<oid> is not in
  // PENDING_ACTIONS map", or "duplicate action UUID" when it already waits for that unit. A
  // UUID waiting for another unit too is allowed; its cancellation by terminate is lifted.
  orn::Result<void> register_action(const orn::OID& oid, const Uuid& uuid);
  // Forgets the action; true when it may run (cancelled neither by kill nor by terminate).
  // CoreError "<oid> is not in PENDING_ACTIONS map"; ResourceNotFound "action not found in
  // PENDING_ACTIONS map" when it does not wait for that unit.
  orn::Result<bool> remove(const orn::OID& oid, const Uuid& uuid);
  // Cancels the waiting action `uuid`; ResourceNotFound "action <uuid> not found".
  orn::Result<void> terminate(const Uuid& uuid);
  // Cancels every waiting action of `oid`; CoreError "<oid> is not in PENDING_ACTIONS map".
  orn::Result<void> kill(const orn::OID& oid);

 private:
  struct Flags {
    std::mutex lock;
    std::unordered_map<Uuid, bool, UuidHash> active;
  };

  Flags* entry(const orn::OID& oid);

  // Made by the constructor and never changed afterwards, so read without a lock.
  std::unordered_map<orn::OID, Flags, OidHash> pending_actions_;
  Flags uuid_flags_;
};

}  // namespace kessop
