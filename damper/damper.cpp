#include "damper/damper.h"

#include "orn-common/log.h"

namespace damper {

namespace {
spdlog::logger& logger() {
  static spdlog::logger& l = orn::log::get("orn_kessop::pull");
  return l;
}
}  // namespace

void ReducerCache::error(std::string key, std::string message) {
  const Clock::time_point now = now_();
  // The record is written under the lock, so the records of one key keep the order of the calls.
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.expires < now) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it != entries_.end() && it->second.message == message) return;
  logger().log(spdlog::level::err, std::string_view(message));
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), Entry{std::move(message), now + kSilence});
  } else {
    it->second = Entry{std::move(message), now + kSilence};
  }
}

void ReducerCache::clear(std::string key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

ReducerCache& process_cache() {
  static ReducerCache* cache = new ReducerCache();  // used until the very end, never destroyed
  return *cache;
}

}  // namespace damper
