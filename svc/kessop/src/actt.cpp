/*
 * Tracks waiting actions through two flags: one in a map per unit, one in a map keyed by UUID
 * alone. Registering sets both and removing erases both while holding both locks, the unit's
 * first. Killing touches only the unit's flags and terminating only the shared one, so removal
 * combines the two to decide whether the action may run.
 */
#include "svc/kessop/src/actt.h"

#include <fmt/format.h>

namespace kessop {

namespace {

tl::unexpected<orn::Error> not_tracked(const orn::OID& oid) {
  return orn::fail(orn::ErrorKind::CoreError,
                   fmt::format("{} is not in PENDING_ACTIONS map", oid.as_str()));
}

// A map that held many waiting actions at once keeps room for them after they have gone: given
// back once it holds few, a few times at most while it empties.
template <class Map>
void give_back_room(Map& m) {
  constexpr size_t kKept = 64;
  // Erasing never shrinks the bucket array, so it is done here: with 1000 buckets, room goes back
  // once 124 or fewer entries remain.
  if (m.bucket_count() > kKept && m.size() * 8 < m.bucket_count()) m.rehash(0);
}

}  // namespace

Actt::Actt(std::span<const orn::OID> oids) {
  // Indexing builds the entry in place, which its mutex requires, and finds the existing one for a
  // repeated OID.
  for (const orn::OID& oid : oids) pending_actions_[oid].active.clear();
}

// The pointer stays valid because no entries are added after construction. The caller must take
// the entry's lock before using its map.
Actt::Flags* Actt::entry(const orn::OID& oid) const {
  auto it = pending_actions_.find(oid);
  return it == pending_actions_.end() ? nullptr : &it->second;
}

orn::Result<void> Actt::register_action(const orn::OID& oid, const Uuid& uuid) const {
  Flags* unit = entry(oid);
  if (unit == nullptr) return not_tracked(oid);
  std::lock_guard unit_lock(unit->lock);
  std::lock_guard all_lock(uuid_flags_.lock);
  // Tested before the shared map is touched, so a refused duplicate cannot lift an earlier
  // terminate.
  if (!unit->active.try_emplace(uuid, true).second) {
    return orn::fail(orn::ErrorKind::CoreError, "duplicate action UUID");
  }
  uuid_flags_.active[uuid] = true;
  return {};
}

orn::Result<bool> Actt::remove(const orn::OID& oid, const Uuid& uuid) const {
  Flags* unit = entry(oid);
  if (unit == nullptr) return not_tracked(oid);
  std::lock_guard unit_lock(unit->lock);
  std::lock_guard all_lock(uuid_flags_.lock);
  auto it = unit->active.find(uuid);
  if (it == unit->active.end()) {
    return orn::fail(orn::ErrorKind::ResourceNotFound, "action not found in PENDING_ACTIONS map");
  }
  bool active = it->second;
  unit->active.erase(it);
  give_back_room(unit->active);
  // With one UUID waiting for two units, the first removal erases the shared flag; the second then
  // goes by its unit's flag alone.
  if (auto all = uuid_flags_.active.find(uuid); all != uuid_flags_.active.end()) {
    active = active && all->second;
    uuid_flags_.active.erase(all);
    give_back_room(uuid_flags_.active);
  }
  return active;
}

orn::Result<void> Actt::terminate(const Uuid& uuid) const {
  std::lock_guard lock(uuid_flags_.lock);
  auto it = uuid_flags_.active.find(uuid);
  if (it == uuid_flags_.active.end()) {
    return orn::fail(orn::ErrorKind::ResourceNotFound,
                     fmt::format("action {} not found", uuid.to_string()));
  }
  it->second = false;
  return {};
}

orn::Result<void> Actt::kill(const orn::OID& oid) const {
  Flags* unit = entry(oid);
  if (unit == nullptr) return not_tracked(oid);
  std::lock_guard lock(unit->lock);
  // Entries stay in place, so a later remove still finds them and returns false.
  for (auto& [uuid, active] : unit->active) active = false;
  return {};
}

}  // namespace kessop
