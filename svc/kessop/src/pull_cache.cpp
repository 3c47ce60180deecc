#include "svc/kessop/src/pull_cache.h"

#include <algorithm>
#include <cmath>

#include "svc/kessop/src/convert.h"

namespace kessop {

PullCache::PullCache(std::optional<orn::Duration> cache_time, Now now, size_t capacity)
    : now_(now), capacity_(std::max<size_t>(capacity, 1)) {
  if (cache_time) cache_time_ = cache_time->to_chrono();  // saturates at about 292 years
}

bool PullCache::repeats(const Entry& cached, const PulledState& s, Clock::time_point now) const {
  if (now > cached.expires || cached.state.status != s.state.status) return false;
  const MaybeValue& old_value = cached.state.value;
  const MaybeValue& new_value = s.state.value;
  if (!old_value && !new_value) return true;
  if (!old_value || !new_value) return false;
  if (value_eq_coerced(*old_value, *new_value)) return true;
  if (!cached.value_delta) return false;
  auto a = value_ref_to_f64(*old_value);
  auto b = value_ref_to_f64(*new_value);
  // A NaN difference compares false, so it is never a repeat.
  return a && b && std::fabs(*a - *b) < *cached.value_delta;
}

void PullCache::drop_repeats(std::vector<PulledState>& states) {
  if (!cache_time_) return;
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  if (table_.empty()) return;
  std::erase_if(states, [&](const PulledState& s) {
    auto it = table_.find(s.oid);
    return it != table_.end() && repeats(it->second, s, now);
  });
}

void PullCache::unlink(Entry& e) {
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
}

void PullCache::link_newest(Entry& e) {
  e.older = newest_;
  e.newer = nullptr;
  (newest_ ? newest_->newer : oldest_) = &e;
  newest_ = &e;
}

void PullCache::store(std::vector<PulledState>&& queued) {
  if (!cache_time_) return;
  const Clock::time_point now = now_();
  const Clock::time_point expires =
      *cache_time_ < Clock::time_point::max() - now ? now + *cache_time_ : Clock::time_point::max();
  std::lock_guard lock(mu_);
  for (PulledState& s : queued) {
    auto [it, added] = table_.try_emplace(std::move(s.oid));
    Entry& e = it->second;
    if (!added) unlink(e);
    e.state = std::move(s.state);
    e.value_delta = s.value_delta;
    e.expires = expires;
    e.oid = &it->first;
    link_newest(e);
    if (table_.size() > capacity_) {
      Entry& gone = *oldest_;
      unlink(gone);
      table_.erase(table_.find(*gone.oid));
    }
  }
}

size_t PullCache::size() {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace kessop
