// The log reducer. A job that runs periodically (the controller's pull pass) meets the same
// failure on every run while its cause lasts; logging it each time buries everything else. An
// error goes through `error` under a key: it is logged when it is new for the key or its text
// differs from the text last logged for the key, and an unchanged text is logged again only once
// 300 seconds have passed since it was stored. `clear` forgets the key after a success, so the
// next failure is logged at once.
//
// Records are written at error level under the target "orn_kessop::pull", the text as given.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace damper {

using Clock = std::chrono::steady_clock;

// How long an unchanged message stays silent.
inline constexpr std::chrono::seconds kSilence{300};

// The table of last logged messages. The process has one (behind `error` and `clear`); tests
// make their own on a clock they move.
class ReducerCache {
 public:
  using Now = Clock::time_point (*)();

  explicit ReducerCache(Now now = &Clock::now) : now_(now) {}
  ReducerCache(const ReducerCache&) = delete;
  ReducerCache& operator=(const ReducerCache&) = delete;

  void error(std::string key, std::string message);
  void clear(std::string key);

 private:
  struct Entry {
    std::string message;
    Clock::time_point expires;  // live up to and including this instant
  };

  Now now_;
  std::mutex mu_;
  // Both operations work at error severity, so the key text alone tells entries apart. Entries
  // leave only through `clear` or when `error` finds them expired: a job has a fixed set of keys.
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide table, created on first use.
ReducerCache& process_cache();

inline void error(std::string key, std::string message) {
  process_cache().error(std::move(key), std::move(message));
}
inline void clear(std::string key) { process_cache().clear(std::move(key)); }

}  // namespace damper
