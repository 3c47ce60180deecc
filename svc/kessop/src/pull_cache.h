// The pull cache: the last state queued for each pulled item, so that a pull pass can drop a
// state that only repeats it. A state repeats the entry of its item when the entry is live (now
// not later than its expiry), the status is the same, and the values are both absent, or equal
// under value_eq_coerced (cached on the left), or both numbers closer than the `value_delta`
// stored with the entry (|cached - new| < delta, strictly).
//
// An entry is stored when its state has been handed to the state queue, with the expiry "now +
// cache time"; a repeat does not refresh it. So an unchanged value is queued again once per cache
// time, and slow drift is queued once it has moved `value_delta` away from the last queued value.
// A state the queue refused is not stored, so the next pass offers it again.
//
// Bounded: past the capacity (1,000,000 entries) the entry stored longest ago is dropped.
// Thread-safe: one lock, held for one batch of lookups or stores, never across a send.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orn-common/oid.h"
#include "orn-common/time_value.h"
#include "svc/kessop/src/events.h"

namespace kessop {

// One item's state built by a pull pass, with the `value_delta` of the task that built it
// (absent for an item failed as a whole).
struct PulledState {
  orn::OID oid;
  RawStateEventOwned state;
  std::optional<double> value_delta;
};

class PullCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  static constexpr size_t kCapacity = 1'000'000;

  // No cache time: the cache is off, and passes neither drop nor store anything. A cache time
  // too long for the clock makes entries live until they are replaced.
  explicit PullCache(std::optional<orn::Duration> cache_time, Now now = &Clock::now,
                     size_t capacity = kCapacity);
  PullCache(const PullCache&) = delete;
  PullCache& operator=(const PullCache&) = delete;

  bool enabled() const { return cache_time_.has_value(); }

  // Removes the states that repeat their item's entry; the others keep their order.
  void drop_repeats(std::vector<PulledState>& states);
  // Records states that were queued, each replacing its item's entry as the newest.
  void store(std::vector<PulledState>&& queued);

  size_t size();

 private:
  struct Entry {
    RawStateEventOwned state;
    std::optional<double> value_delta;
    Clock::time_point expires;
    // The order of storing, oldest first, linked through the table's own nodes (whose addresses
    // never change), so that storing and dropping allocate nothing beyond the entry.
    Entry* older = nullptr;
    Entry* newer = nullptr;
    const orn::OID* oid = nullptr;  // the entry's key in the table
  };

  bool repeats(const Entry& cached, const PulledState& s, Clock::time_point now) const;
  void unlink(Entry& e);
  void link_newest(Entry& e);

  std::optional<std::chrono::nanoseconds> cache_time_;
  Now now_;
  size_t capacity_;
  std::mutex mu_;
  std::unordered_map<orn::OID, Entry> table_;
  Entry* oldest_ = nullptr;
  Entry* newest_ = nullptr;
};

}  // namespace kessop
