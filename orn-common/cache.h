// A small persistent key/value store with expiry, kept in one SQLite file: a key is a text of at
// most 256 bytes, a value any Value in its MessagePack form. An entry counts as present for a
// fixed time to live after its last write; a clean-up task deletes old rows once a minute.
//
// The file holds table kv(k VARCHAR(256) primary key, v BLOB, t INT) and index kv_t on t, where
// t is the time of the last write in whole seconds since the UNIX epoch. Every statement runs on
// the runtime's blocking pool with a connection of the cache's own pool; SQLite serialises the
// writes, a connection waiting up to the busy timeout for a lock.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"

namespace orn {

struct CacheOptions {
  // The wall clock that entry times are taken from and compared with. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Period of the clean-up, counted from the opening; the first clean-up runs at once. Clean-ups
  // that overrun one or more periods are followed by the missed ones back to back.
  std::chrono::nanoseconds cleanup_period = std::chrono::seconds(60);
};

class Cache {
 public:
  // Opens the database at `path` (a plain file path; created when missing) with at most
  // `pool_size` connections, each with synchronous=EXTRA and `timeout` as its busy timeout;
  // `timeout` also bounds the wait for a free connection. Creates the table and the index when
  // missing and starts the clean-up task on the calling task's runtime.
  // Fails with IOError and the database's text (a directory that does not exist, a file that is
  // not a database, ...); InvalidParameter when pool_size is 0.
  static asio::awaitable<Result<Cache>> open(std::string path, Duration ttl, Duration timeout,
                                             uint32_t pool_size, CacheOptions options = {});

  Cache(Cache&& o) noexcept = default;
  Cache& operator=(Cache&& o) noexcept;
  // Stops the clean-up task.
  ~Cache();

  // The value stored under `key`, or none when there is no row or the row is older than the
  // time to live (compared to the fraction of a second). IOError when the database fails (busy
  // beyond the busy timeout, no connection within the timeout); InvalidData with the decoder's
  // text when the stored bytes are not one MessagePack value.
  asio::awaitable<Result<std::optional<Value>>> get(std::string key) const;

  // Stores `value` under `key` with the time of now in whole seconds, replacing an earlier row of
  // the key. InvalidData "key too long" for a key of more than 256 bytes (nothing is written);
  // IOError when the database fails.
  asio::awaitable<Result<void>> put(std::string key, const Value& value) const;

  // The path the cache was opened with; names it in log records.
  const std::string& name() const;

  struct Core;

 private:
  Cache(std::shared_ptr<const Core> core, rt::TaskHandle<void> cleanup)
      : core_(std::move(core)), cleanup_(std::move(cleanup)) {}

  std::shared_ptr<const Core> core_;
  rt::TaskHandle<void> cleanup_;
};

}  // namespace orn
