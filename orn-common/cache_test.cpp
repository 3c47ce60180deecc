/*
 * Tests the cache against real SQLite files, one fresh temporary directory per test. The fixture
 * drives the asynchronous calls to completion on its own runtime and gives the cache a clock that
 * the test sets by hand, so expiry is checked without waiting. A second, plain connection looks at
 * the rows directly, plants rows the cache would not write, or holds a lock against it. Clean-ups
 * run in the background, so their effects are polled for with a bound instead of being expected at
 * once.
 */
#include "orn-common/cache.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/test_helpers.h"

namespace orn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using V = Value;
using rt::error_of;

// A second, plain connection to the same file, as another process would hold it.
class RawDb {
 public:
  explicit RawDb(const fs::path& p) {
    EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK);
    // Lets this connection wait up to 5 s for a lock, since a clean-up of the cache may be holding
    // one at the same moment.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Gives -1 when the query yields no row, for example on a lock that outlasts the timeout, so a
  // failed query never passes for a real count, not even for 0.
  int64_t count(const std::string& where = "1") {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, ("SELECT count(*) FROM kv WHERE " + where).c_str(), -1, &s, nullptr);
    int64_t n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Collects the error records of the log.
class ErrorSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    // The base class holds this same mutex while it calls sink_it_, so records arriving from other
    // threads are kept out during the copy. The caller then walks its copy without the lock.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // Runs with mutex_ already held by the base class; locking it again here would deadlock, as
  // std::mutex is not recursive.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::err)
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Waits (bounded, as a hang guard) until `done` holds.
template <class F>
bool eventually(F done) {
  // 1000 rounds of 10 ms bound the wait at about 10 s, plus the time spent in `done` itself.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "cache-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so tmpl holds the name of the created directory only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "repairs.db";
  }
  void TearDown() override {
    // The cache goes first: its destructor stops the clean-up task, which works on the file that
    // the next line deletes.
    cache_.reset();
    fs::remove_all(dir_);
  }

  // Seconds since the epoch on the test's clock.
  void set_now(double secs) { now_ns_ = static_cast<int64_t>(secs * 1e9); }

  // With a period of one hour only the clean-up at opening falls within a test, so rows that
  // expire later stay in the file.
  CacheOptions options(std::chrono::nanoseconds period = 1h) {
    CacheOptions o;
    // The clock keeps a pointer into the fixture, so now_ns_ must outlive the cache. It is atomic
    // because the cache may read it on a runtime thread while the test sets it.
    o.clock = [now = &now_ns_] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now->load()));
    };
    o.cleanup_period = period;
    return o;
  }

  // The time to live is fixed at 10 s here; the expected times and boundaries in the tests rest on
  // it. Without options the cache uses the system clock.
  Result<Cache> open(std::string path, Duration timeout = Duration::from_secs(5), uint32_t pool = 2,
                     CacheOptions o = {}) {
    return rt_.block_on(
        Cache::open(std::move(path), Duration::from_secs(10), timeout, pool, std::move(o)));
  }
  // Opens the cache under test on path_ with the test's clock.
  void open_cache(Duration timeout = Duration::from_secs(5), std::chrono::nanoseconds period = 1h) {
    auto c = open(path_.string(), timeout, 2, options(period));
    ASSERT_TRUE(c) << c.error().debug();
    cache_.emplace(std::move(*c));
  }

  // Needs open_cache to have succeeded first, since cache_ is empty until then; the same holds for
  // put.
  Result<std::optional<Value>> get(const std::string& key) {
    return rt_.block_on(cache_->get(key));
  }
  Result<void> put(const std::string& key, const Value& v) {
    return rt_.block_on(cache_->put(key, v));
  }

  // Declared before cache_ and so destroyed after it: the runtime must still be there when the
  // cache stops its task.
  rt::Runtime rt_{2};
  fs::path dir_;
  fs::path path_;
  std::atomic<int64_t> now_ns_{1000'700'000'000};  // 1000.7 s
  std::optional<Cache> cache_;
};

TEST_F(CacheTest, PutThenGet) {
  open_cache();
  // Small integers read back as U8, the variant their MessagePack form names.
  const Value v = V::map({{V::string("n"), V::u8(7)}, {V::string("s"), V::string("text")}});
  ASSERT_TRUE(put("a", v));
  EXPECT_EQ(get("a"), Result<std::optional<Value>>(v));
  EXPECT_EQ(get("never stored"), Result<std::optional<Value>>(std::nullopt));
  // The unit value is stored as one nil byte.
  ASSERT_TRUE(put("unit", V::unit()));
  // The clock stands at 1000.7 s, and the stored time is cut to 1000.
  EXPECT_EQ(RawDb(path_).count("k = 'unit' AND v = x'c0' AND t = 1000"), 1);
}

TEST_F(CacheTest, PutTwiceKeepsOneRowWithTheLaterValueAndTime) {
  open_cache();
  ASSERT_TRUE(put("k", V::u8(1)));
  set_now(1005.2);
  ASSERT_TRUE(put("k", V::u8(2)));
  EXPECT_EQ(get("k"), Result<std::optional<Value>>(V::u8(2)));
  EXPECT_EQ(RawDb(path_).count(), 1);
  EXPECT_EQ(RawDb(path_).count("t = 1005"), 1);
}

TEST_F(CacheTest, EntryExpiresAfterTheTimeToLive) {
  open_cache();
  ASSERT_TRUE(put("k", V::u8(1)));  // written at 1000.7, stored as 1000; ttl 10 s
  struct Case {
    double now;
    bool present;
  };
  // Stored in whole seconds: present for more than ttl - 1 s and at most ttl.
  for (const Case& c : {Case{1000.7, true}, Case{1009.99, true}, Case{1010.0, false},
                        Case{1010.5, false}, Case{2000.0, false}}) {
    set_now(c.now);
    // At 1009.99 the row's age is 9.99 s and it is present; at 1010.0 the age is exactly 10 s and
    // it already counts as expired.
    auto r = get("k");
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->has_value(), c.present) << c.now;
  }
  EXPECT_EQ(RawDb(path_).count(), 1);  // expired, but still in the file until a clean-up
}

TEST_F(CacheTest, KeyLength) {
  open_cache();
  const std::string longest(256, 'k');
  ASSERT_TRUE(put(longest, V::u8(1)));
  EXPECT_EQ(get(longest), Result<std::optional<Value>>(V::u8(1)));
  EXPECT_EQ(error_of(put(longest + "k", V::u8(1))), Error::invalid_data("key too long"));
  EXPECT_EQ(RawDb(path_).count(), 1);
}

TEST_F(CacheTest, StoredBytesThatDoNotDecode) {
  open_cache();
  // MessagePack never uses the byte c1, and 92 c3 announces an array of two but holds one element.
  // Time 1000 keeps both rows fresh at 1000.7, so get reaches the decoder.
  RawDb(path_).exec("INSERT INTO kv VALUES ('bad', x'c1', 1000), ('cut', x'92c3', 1000)");
  for (const char* key : {"bad", "cut"}) {
    auto r = get(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << key;
  }
}

TEST_F(CacheTest, OpenFailures) {
  // SQLite creates a missing file but not missing directories.
  auto missing_dir = open((dir_ / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, ErrorKind::IOError);

  fs::path junk = dir_ / "junk.db";
  {
    std::FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("this is not a database file, not at all, and long enough to tell", f);
    std::fclose(f);
  }
  auto not_db = open(junk.string());
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().kind, ErrorKind::IOError);

  // The path is usable, which leaves the pool size of 0 as the only reason to fail.
  EXPECT_EQ(error_of(rt_.block_on(Cache::open(path_.string(), Duration::from_secs(1),
                                              Duration::from_secs(1), 0)))
                .value()
                .kind,
            ErrorKind::InvalidParameter);
}

TEST_F(CacheTest, PathIsAPlainFileName) {
  // Nothing in the name is read as options of the database layer.
  const fs::path odd = dir_ / "x.db?mode=ro&cache=shared#frag";
  auto c = open(odd.string());
  ASSERT_TRUE(c) << c.error().debug();
  // Read as a URI, the name would mean a read-only x.db; the full name on disk and the successful
  // put below rule that out.
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_TRUE(rt_.block_on(c->put("k", V::u8(1))));
}

TEST_F(CacheTest, ALockHeldPastTheBusyTimeoutFailsTheStatement) {
  open_cache(Duration::from_millis(100));
  ASSERT_TRUE(put("k", V::u8(1)));
  RawDb other(path_);
  // Exclusive shuts out readers as well as writers in SQLite's rollback-journal mode, so the get
  // below fails like the put. The cache gives up after 100 ms.
  other.exec("BEGIN EXCLUSIVE");
  auto blocked_put = put("k", V::u8(2));
  ASSERT_FALSE(blocked_put);
  EXPECT_EQ(blocked_put.error().kind, ErrorKind::IOError);
  EXPECT_NE(blocked_put.error().message->find("locked"), std::string::npos)
      << blocked_put.error().debug();
  auto blocked_get = get("k");
  ASSERT_FALSE(blocked_get);
  EXPECT_EQ(blocked_get.error().kind, ErrorKind::IOError);
  other.exec("COMMIT");
  // The earlier failures must not leave the pool's connections unusable.
  ASSERT_TRUE(put("k", V::u8(3)));
  EXPECT_EQ(get("k"), Result<std::optional<Value>>(V::u8(3)));
}

TEST_F(CacheTest, CleanupOnOpenDeletesRowsOlderThanTheTimeToLive) {
  {
    // Opened only to create the table, then closed, so that the rows can be planted before the
    // clean-up under test.
    auto first = open(path_.string(), Duration::from_secs(5), 1, options());
    ASSERT_TRUE(first);
  }
  // Boundary at 1010.9 - 10 = 1000.9, cut to 1000: rows written before second 1000 go.
  RawDb(path_).exec("INSERT INTO kv VALUES ('old', x'c0', 999), ('edge', x'c0', 1000)");
  // Must come before open_cache, whose first clean-up reads the clock at once.
  set_now(1010.9);
  open_cache();
  RawDb raw(path_);
  EXPECT_TRUE(eventually([&] { return raw.count() == 1; })) << raw.count();
  EXPECT_EQ(raw.count("k = 'edge'"), 1);
}

TEST_F(CacheTest, FailedCleanupIsLoggedAndRunsAgainAtTheNextTick) {
  auto sink = std::make_shared<ErrorSink>();
  log::root_sink()->add_sink(sink);
  // A blocked clean-up gives up after 50 ms, within the 100 ms period, so failures show up soon
  // and ticks do not pile up.
  open_cache(Duration::from_millis(50), 100ms);
  RawDb other(path_);
  other.exec("BEGIN EXCLUSIVE");
  const std::string expected_start = "cache " + path_.string() + " error: ";
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : sink->lines()) {
      if (l.starts_with(expected_start)) return true;
    }
    return false;
  }));
  // Written inside the transaction that holds the lock, so only a clean-up after the COMMIT can
  // delete it. Time 1 lies far below the boundary of 1000.7 - 10 = 990.7.
  other.exec("INSERT INTO kv VALUES ('old', x'c0', 1)");
  other.exec("COMMIT");
  EXPECT_TRUE(eventually([&] { return other.count() == 0; }));
  log::root_sink()->remove_sink(sink);
}

TEST_F(CacheTest, ConcurrentTasksShareThePool) {
  open_cache();
  // The key number is copied into the coroutine, but the cache is held by reference, so *cache_
  // must stay in place until the tasks are joined.
  auto work = [](const Cache& c, int i) -> asio::awaitable<Result<void>> {
    const std::string key = "key" + std::to_string(i);
    auto p = co_await c.put(key, V::u8(static_cast<uint8_t>(i)));
    if (!p) co_return p;
    auto g = co_await c.get(key);
    if (!g) co_return fail(g.error());
    if (*g != std::optional<Value>(V::u8(static_cast<uint8_t>(i)))) {
      co_return fail(Error::failed("wrong value"));
    }
    co_return Result<void>();
  };
  std::vector<rt::TaskHandle<Result<void>>> tasks;
  // All 40 tasks are started before the first join, so they compete for the pool's 2 connections;
  // each wait for one must end within the 5 s timeout.
  for (int i = 0; i < 40; ++i) tasks.push_back(rt_.spawn(work(*cache_, i)));
  for (auto& t : tasks) {
    auto r = rt_.block_on(t.join());
    // r tells whether the task itself completed, *r what its put and get returned.
    ASSERT_TRUE(r);
    EXPECT_EQ(error_of(*r), std::nullopt);
  }
  EXPECT_EQ(RawDb(path_).count(), 40);
}

}  // namespace
}  // namespace orn
