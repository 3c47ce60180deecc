/*
 * Decides whether a pulled state repeats the one last queued for its item, and remembers queued
 * states until they expire or are pushed out. repeats() changes nothing; a caller asks it first
 * and calls store() once the state is queued, passing the time to both. Entries sit in a vector by
 * item number and are chained through it from oldest_ to newest_, so eviction needs no search.
 */
#include "svc/kessop/src/pull_cache.h"

#include <algorithm>
#include <cmath>

#include "svc/kessop/src/convert.h"

namespace kessop {

// A capacity of 0 becomes 1, so store() never evicts the entry it has just linked.
PullCache::PullCache(std::optional<orn::Duration> cache_time, Now now, size_t capacity)
    : now_(now), capacity_(std::max<size_t>(capacity, 1)) {
  if (cache_time) cache_time_ = cache_time->to_chrono();  // saturates at about 292 years
}

bool PullCache::repeats(size_t item, int16_t status, const orn::Value* value,
                        Clock::time_point now) const {
  if (!cache_time_ || item >= entries_.size()) return false;
  const Entry& cached = entries_[item];
  if (!cached.stored || now > cached.expires || cached.status != status) return false;
  const std::optional<orn::Value>& old_value = cached.value;
  if (!old_value && !value) return true;
  if (!old_value || !value) return false;
  if (value_eq_coerced(*old_value, *value)) return true;
  if (!cached.has_delta) return false;
  auto a = value_ref_to_f64(*old_value);
  auto b = value_ref_to_f64(*value);
  // A NaN difference compares false, so it is never a repeat.
  return a && b && std::fabs(*a - *b) < cached.value_delta;
}

void PullCache::unlink(size_t item) {
  // At an end of the chain there is no neighbour to relink, so oldest_ or newest_ moves instead.
  Entry& e = entries_[item];
  (e.older != kNone ? entries_[e.older].newer : oldest_) = e.newer;
  (e.newer != kNone ? entries_[e.newer].older : newest_) = e.older;
  e.older = e.newer = kNone;
}

void PullCache::link_newest(size_t item) {
  Entry& e = entries_[item];
  e.older = newest_;
  e.newer = kNone;
  (newest_ != kNone ? entries_[newest_].newer : oldest_) = static_cast<uint32_t>(item);
  newest_ = static_cast<uint32_t>(item);
}

void PullCache::store(size_t item, int16_t status, const orn::Value* value,
                      std::optional<double> value_delta, Clock::time_point now) {
  if (!cache_time_) return;
  // Growing may move the entries, so the reference is taken afterwards.
  if (item >= entries_.size()) entries_.resize(item + 1);
  Entry& e = entries_[item];
  if (e.stored) {
    unlink(item);
  } else {
    e.stored = true;
    ++size_;
  }
  e.status = status;
  if (value) {
    e.value = *value;
  } else {
    e.value.reset();
  }
  e.has_delta = value_delta.has_value();
  e.value_delta = value_delta.value_or(0);
  // Compared by subtraction, because now + cache time could overflow.
  e.expires =
      *cache_time_ < Clock::time_point::max() - now ? now + *cache_time_ : Clock::time_point::max();
  link_newest(item);
  // A call adds at most one entry, so evicting one is enough.
  if (size_ > capacity_) {
    const uint32_t gone = oldest_;
    unlink(gone);
    entries_[gone].stored = false;
    entries_[gone].value.reset();
    --size_;
  }
}

}  // namespace kessop
