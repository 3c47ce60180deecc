/*
 * Stores values as MessagePack blobs in a SQLite table, each with the second it was written, and
 * treats rows older than the time to live as absent. Opening creates the table and index and then
 * starts a background task that deletes expired rows once a period. Reads, writes and deletions go
 * the same way: a coroutine packs its input into a job, and the pool runs it on a blocking thread
 * with a connection that no other job is using. The cache, its cleanup task and its running
 * operations share one core, which holds the settings and the pool.
 */
#include "orn-common/cache.h"

#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "orn-common/log.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/runtime/timer.h"

namespace orn {
namespace {

// In bytes. SQLite does not enforce the length in VARCHAR(256), so `put` has to check it.
constexpr size_t kMaxKeyLen = 256;

// `t` is the time of writing in whole seconds since the epoch. The primary key on `k` is what
// makes INSERT OR REPLACE overwrite an earlier value.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS kv(k VARCHAR(256), v BLOB, t INT, PRIMARY KEY(k))";
// Lets the cleanup find old rows by time without scanning the table.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS kv_t ON kv(t)";
constexpr const char* kSelect = "SELECT v FROM kv WHERE k = ? AND t > ?";
constexpr const char* kInsert = "INSERT OR REPLACE INTO kv (k, v, t) VALUES (?, ?, ?)";
constexpr const char* kDelete = "DELETE FROM kv WHERE t < ?";

spdlog::logger& logger() {
  static spdlog::logger& l = log::get("orn_common::cache");
  return l;
}

Error db_error(const std::string& path, sqlite3* db, int rc) {
  // The handle is null when SQLite could not even allocate it. The text then comes from the result
  // code.
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(ErrorKind::IOError, fmt::format("database {}: {}", path, text));
}

// One connection with its prepared statements, used by one thread at a time.
struct Connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Statements are finalized before their connection is closed. Null pointers are harmless to
  // these calls, so a connection that was only partly set up is cleaned up as well.
  ~Connection() {
    sqlite3_finalize(select);
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close_v2(db);
  }
};

// Resets a statement when a use of it ends, so that no read transaction stays open.
struct ResetOnExit {
  sqlite3_stmt* s;
  ~ResetOnExit() {
    sqlite3_reset(s);
    // The bindings point into buffers owned by the job, which is destroyed soon afterwards, while
    // the statement lives on with its connection.
    sqlite3_clear_bindings(s);
  }
};

Result<sqlite3_stmt*> prepared(const std::string& path, Connection& c, sqlite3_stmt*& slot,
                               const char* sql) {
  // Each connection compiles a statement at its first use and keeps it in the slot. A failed
  // compilation leaves the slot null, so the next use tries again.
  if (slot) return slot;
  const int rc = sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(path, c.db, rc));
  return slot;
}

Result<void> exec(const std::string& path, Connection& c, const char* sql) {
  const int rc = sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(path, c.db, rc));
  return {};
}

int millis(std::chrono::nanoseconds d) {
  // Rounds up, so a timeout of 1 ns becomes 1 ms. Rounded down it would be 0, which turns SQLite's
  // waiting for locks off.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// At most `size` connections, opened when needed and kept for reuse. A statement waits up to the
// timeout for a connection; the connections' work runs on the blocking pool.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::string path, std::chrono::nanoseconds timeout, uint32_t size)
      : path_(std::move(path)), timeout_(timeout), slots_(size) {}

  const std::string& path() const { return path_; }

  // Runs fn(Connection&) -> Result<T> on the blocking pool with a connection of the pool.
  template <class T, class F>
  asio::awaitable<Result<T>> run(F fn) {
    // The permit is awaited in the coroutine, so no blocking thread is held meanwhile. The timeout
    // limits this wait alone, not the job that follows.
    auto permit = co_await rt::with_timeout(timeout_, slots_.acquire());
    if (!permit) {
      co_return fail(Error(ErrorKind::IOError,
                           fmt::format("database {}: timed out waiting for a connection", path_)));
    }
    // The job owns a share of the pool and the permit, so both last until the work is done, even
    // if the cache is destroyed in the meantime.
    auto job = [self = shared_from_this(), permit = std::move(*permit),
                fn = std::move(fn)]() mutable -> Result<T> {
      auto conn = self->take();
      if (!conn) return fail(std::move(conn.error()));
      Result<T> r = fn(self->path_, **conn);
      // The connection is returned after a failed statement too. It has to happen before the
      // permit is released, so that the next holder finds it idle and no more than `size`
      // connections exist.
      self->give_back(std::move(*conn));
      return r;  // the permit goes back when the job is destroyed, after the connection
    };
    co_return co_await rt::blocking(std::move(job));
  }

 private:
  Result<std::unique_ptr<Connection>> take() {
    {
      // The lock covers only the idle list. It is released before `connect`, so opening a file
      // does not hold up other jobs.
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return connect();
  }

  void give_back(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }

  Result<std::unique_ptr<Connection>> connect() {
    auto c = std::make_unique<Connection>();
    // SQLite of this platform reads names that begin with "file:" as URIs, whose query part could
    // change how the database is opened; such a relative name is made plainly a file name.
    const std::string file = path_.starts_with("file:") ? "./" + path_ : path_;
    // SQLite's own mutex on the connection is left out, which is allowed because the pool lends a
    // connection to one job at a time.
    const int rc =
        sqlite3_open_v2(file.c_str(), &c->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still leave a handle. `c` owns it, so the message is read first and the
    // handle is closed on return.
    if (rc != SQLITE_OK) return fail(db_error(path_, c->db, rc));
    // Applies when another connection holds the database lock, and comes on top of the time spent
    // waiting for a permit.
    sqlite3_busy_timeout(c->db, millis(timeout_));
    // This setting belongs to the connection and not to the file, so it is made at each open.
    if (auto r = exec(path_, *c, "PRAGMA synchronous = EXTRA"); !r) return fail(r.error());
    return c;
  }

  const std::string path_;
  const std::chrono::nanoseconds timeout_;
  rt::Semaphore slots_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// a - b in nanoseconds, at the limits of int64 instead of overflowing.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  // An overflow with positive b went below the range, otherwise above it. For example, -2 minus
  // INT64_MAX gives INT64_MIN, and 0 minus INT64_MIN gives INT64_MAX.
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

}  // namespace

struct Cache::Core {
  std::string name;
  std::chrono::nanoseconds ttl;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::chrono::nanoseconds cleanup_period;
  std::shared_ptr<ConnectionPool> pool;

  int64_t now_nanos() const {
    const auto now = clock ? clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  }
  // Now minus the time to live: rows written before it have expired.
  int64_t boundary_nanos() const { return saturating_sub(now_nanos(), ttl.count()); }
};

namespace {

using Core = Cache::Core;

asio::awaitable<Result<std::optional<Value>>> cache_get(std::shared_ptr<const Core> core,
                                                        std::string key) {
  // Keeps the fraction of a second while `t` has none. With a time to live of 10 s, a row written
  // at 100.9 is stored as 100. It is found at 109.9, as 100 > 99.9, but no longer at 110.0.
  const double boundary = static_cast<double>(core->boundary_nanos()) / 1e9;
  auto job = [key = std::move(key), boundary](const std::string& path,
                                              Connection& c) -> Result<std::optional<Value>> {
    auto s = prepared(path, c, c.select, kSelect);
    if (!s) return fail(std::move(s.error()));
    ResetOnExit reset{*s};
    // SQLITE_STATIC makes no copy. The key lives in the job, and the bindings are cleared before
    // the job ends.
    sqlite3_bind_text(*s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_double(*s, 2, boundary);
    const int rc = sqlite3_step(*s);
    // No row means a missing or an expired key. The caller gets an empty optional for both, not an
    // error.
    if (rc == SQLITE_DONE) return std::optional<Value>();
    if (rc != SQLITE_ROW) return fail(db_error(path, c.db, rc));
    // The blob pointer is valid only until the statement is stepped or reset, so the value is
    // decoded before `reset` goes out of scope.
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(*s, 0));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(*s, 0));
    auto v = value_from_msgpack(std::span<const uint8_t>(blob, size));
    if (!v) return fail(std::move(v.error()));
    return std::optional<Value>(std::move(*v));
  };
  co_return co_await core->pool->run<std::optional<Value>>(std::move(job));
}

asio::awaitable<Result<void>> cache_put(std::shared_ptr<const Core> core, std::string key,
                                        msgpack::Buffer bytes) {
  // Taken before the wait for a connection, so that wait already counts towards the row's age.
  const int64_t written = core->now_nanos() / 1'000'000'000;
  auto job = [key = std::move(key), bytes = std::move(bytes), written](
                 const std::string& path, Connection& c) -> Result<void> {
    auto s = prepared(path, c, c.insert, kInsert);
    if (!s) return fail(std::move(s.error()));
    ResetOnExit reset{*s};
    sqlite3_bind_text(*s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(*s, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    sqlite3_bind_int64(*s, 3, written);
    const int rc = sqlite3_step(*s);
    if (rc != SQLITE_DONE) return fail(db_error(path, c.db, rc));
    return {};
  };
  co_return co_await core->pool->run<void>(std::move(job));
}

// `put` is no coroutine itself, so it needs this one to hand back an early error as an awaitable.
asio::awaitable<Result<void>> failed(Error e) { co_return fail(std::move(e)); }

// Holds only a reference, so the caller must keep the core alive until this completes; `cleanup`
// does so with its shared pointer.
asio::awaitable<Result<void>> delete_expired(const Core& core) {
  // Cut to whole seconds like `t`. At 110.5 with a time to live of 10 s the boundary is 100, so a
  // row with `t` 100 stays in the table although `get` no longer returns it. It is deleted once
  // the boundary reaches 101.
  const int64_t boundary = core.boundary_nanos() / 1'000'000'000;
  auto job = [boundary](const std::string& path, Connection& c) -> Result<void> {
    auto s = prepared(path, c, c.remove, kDelete);
    if (!s) return fail(std::move(s.error()));
    ResetOnExit reset{*s};
    sqlite3_bind_int64(*s, 1, boundary);
    const int rc = sqlite3_step(*s);
    if (rc != SQLITE_DONE) return fail(db_error(path, c.db, rc));
    return {};
  };
  co_return co_await core.pool->run<void>(std::move(job));
}

// Deletes expired rows once a period, from the start on; a failure is logged and the next
// period tries again.
asio::awaitable<void> cleanup(std::shared_ptr<const Core> core) {
  rt::Ticker ticker(co_await asio::this_coro::executor, core->cleanup_period,
                    rt::MissedTick::Burst);
  // The loop has no exit of its own and ends when the owning `Cache` aborts the task.
  for (;;) {
    co_await ticker.tick();
    logger().trace("cleaning up {} cache", core->name);
    auto r = co_await delete_expired(*core);
    if (!r) logger().error("cache {} error: {}", core->name, r.error());
  }
}

}  // namespace

asio::awaitable<Result<Cache>> Cache::open(std::string path, Duration ttl, Duration timeout,
                                           uint32_t pool_size, CacheOptions options) {
  // Without a permit to hand out, every statement would wait for the timeout and fail.
  if (pool_size == 0) {
    co_return fail(Error::invalid_params("cache " + path + ": pool size must be at least 1"));
  }
  auto core = std::make_shared<Core>();
  // Copied here because `path` is moved into the pool below.
  core->name = path;
  core->ttl = ttl.to_chrono();
  core->clock = std::move(options.clock);
  core->cleanup_period = options.cleanup_period;
  core->pool = std::make_shared<ConnectionPool>(std::move(path), timeout.to_chrono(), pool_size);
  // The table comes first, since the index refers to it. These are also the first statements to
  // open the file, so an unusable path fails here and not at the first `get`.
  for (const char* sql : {kCreateTable, kCreateIndex}) {
    auto job = [sql](const std::string& p, Connection& c) { return exec(p, c, sql); };
    auto r = co_await core->pool->run<void>(std::move(job));
    if (!r) co_return fail(std::move(r.error()));
  }
  // Started last, when the table exists and no failure can follow that would leave the task
  // running without an owner. The task gets its own share of the core before the next line moves
  // it.
  auto task = rt::spawn(co_await asio::this_coro::executor, cleanup(core));
  co_return Cache(std::move(core), std::move(task));
}

Cache& Cache::operator=(Cache&& o) noexcept {
  if (this != &o) {
    // The old task shares ownership of the old core, so replacing `core_` alone would not stop it.
    cleanup_.abort();
    core_ = std::move(o.core_);
    cleanup_ = std::move(o.cleanup_);
  }
  return *this;
}

// Stops only the cleanup. An operation already created holds its own share of the core and can
// still finish.
Cache::~Cache() { cleanup_.abort(); }

// Hands the coroutine the key and a share of the core, so the awaitable does not depend on this
// object staying alive.
asio::awaitable<Result<std::optional<Value>>> Cache::get(std::string key) const {
  logger().trace("getting {} key {}", core_->name, key);
  return cache_get(core_, std::move(key));
}

asio::awaitable<Result<void>> Cache::put(std::string key, const Value& value) const {
  logger().trace("setting {} key {}", core_->name, key);
  // A key of 256 bytes passes and one of 257 fails, before anything is encoded or a connection is
  // asked for.
  if (key.size() > kMaxKeyLen) return failed(Error::invalid_data("key too long"));
  msgpack::Buffer bytes;
  // Encoded before the function returns, so `value` need not outlive the call even if the
  // awaitable is run later.
  value.write_msgpack(bytes);
  return cache_put(core_, std::move(key), std::move(bytes));
}

const std::string& Cache::name() const { return core_->name; }

}  // namespace orn
