// The pull cache: the last state queued for each pulled item, so that a pull pass can drop a
// state that only repeats it. Items are known by their number in the puller's list. A state
// repeats the entry of its item when the entry is live (now not later than its expiry), the status
// is the same, and the values are both absent, or equal under value_eq_coerced (cached on the
// left), or both numbers closer than the `value_delta` stored with the entry (|cached - new| <
// delta, strictly).
//
// An entry is stored when its state has been handed to the state queue, with the expiry "now +
// cache time"; a repeat does not refresh it. So an unchanged value is queued again once per cache
// time, and slow drift is queued once it has moved `value_delta` away from the last queued value.
// A state the queue refused is not stored, so the next pass offers it again.
//
// Bounded: past the capacity (1,000,000 entries) the entry stored longest ago is dropped. Owned by
// one puller, whose passes run one after another: no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orn-common/time_value.h"
#include "orn-common/value.h"

namespace kessop {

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
  Clock::time_point now() const { return now_(); }

  // Whether the state (`status`, `value` or none) of `item` repeats its entry at `now`.
  bool repeats(size_t item, int16_t status, const orn::Value* value, Clock::time_point now) const;
  // Records the state queued for `item` at `now`, with the `value_delta` of the task that built
  // it, as the newest entry.
  void store(size_t item, int16_t status, const orn::Value* value,
             std::optional<double> value_delta, Clock::time_point now);

  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Entry {
    std::optional<orn::Value> value;
    Clock::time_point expires;
    double value_delta = 0;
    // The order of storing, oldest first, by item number.
    uint32_t older = kNone;
    uint32_t newer = kNone;
    int16_t status = 0;
    bool has_delta = false;
    bool stored = false;
  };

  void unlink(size_t item);
  void link_newest(size_t item);

  std::optional<std::chrono::nanoseconds> cache_time_;
  Now now_;
  size_t capacity_;
  std::vector<Entry> entries_;  // by item number, grown as items are stored
  size_t size_ = 0;
  uint32_t oldest_ = kNone;
  uint32_t newest_ = kNone;
};

}  // namespace kessop
