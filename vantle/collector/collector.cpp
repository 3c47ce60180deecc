#include "vantle/collector/collector.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/calls.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/user.h"
#include "vantle/cells.h"
#include "vantle/collector/methods.h"
#include "vantle/service.h"

namespace vantle {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::collector");
  return l;
}

// Batches of fewer frames are taken on the bus connection's thread.
constexpr size_t kFramesTakenInPlace = 128;

// The mailboxes' options beside the ones the configuration gives.
constexpr kst_mailbox::Duration kCleanupPeriod = std::chrono::seconds(60);

// A snapshot period, at most a century: a timer cannot count further from now.
orn::rt::Duration snapshot_interval(const Duration& interval) {
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  const auto d = interval.to_chrono();
  return d > kLongest ? std::chrono::duration_cast<orn::rt::Duration>(kLongest)
                      : std::chrono::duration_cast<orn::rt::Duration>(d);
}

kst_mailbox::MailboxOptions mailbox_options(std::string dir, const MailboxConfig& c) {
  kst_mailbox::MailboxOptions o;
  o.path = std::move(dir);
  // Saturated at about 292 years; the writer and the cleaner only compare ages with them.
  o.block_ttl = c.block_ttl_sec.to_chrono();
  o.keep = c.keep.to_chrono();
  o.cleanup_period = kCleanupPeriod;
  o.max_block_size = c.max_block_size;
  o.queue_size = static_cast<size_t>(c.queue_size);
  o.auto_flush = c.auto_flush;
  o.auto_enabled = c.auto_enabled;
  return o;
}

// The directory a path names once symlinks of its existing part are followed and "." and ".."
// are taken away; the path alone, tidied, when that cannot be looked up.
std::string resolved_directory(const std::string& dir) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(dir, ec);
  if (ec) p = std::filesystem::path(dir).lexically_normal();
  std::string out = p.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Two mailboxes in one directory would have two writers on one set of block files.
orn::Result<void> check_distinct_directories(
    const std::vector<std::pair<std::string, std::string>>& dirs) {
  std::map<std::string, const std::string*> seen;
  for (const auto& [name, dir] : dirs) {
    auto [it, inserted] = seen.emplace(resolved_directory(dir), &name);
    if (!inserted) {
      return orn::fail(orn::Error::invalid_data(fmt::format(
          "mailboxes {:?} and {:?} resolve to the same directory {}: each mailbox needs a "
          "directory of its own",
          *it->second, name, it->first)));
    }
  }
  return {};
}

}  // namespace

void update_any_mailbox_enabled() {
  if (const auto* mailboxes = MAILBOXES.get()) {
    update_any_mailbox_enabled(*mailboxes);
  } else {
    ANY_MAILBOX_ENABLED.store(false, std::memory_order_relaxed);
  }
}

void update_any_mailbox_enabled(const ByMailbox<MailboxPtr>& mailboxes) {
  bool any = false;
  for (const auto& [name, mb] : mailboxes) {
    if (mb->enabled()) {
      any = true;
      break;
    }
  }
  ANY_MAILBOX_ENABLED.store(any, std::memory_order_relaxed);
}

std::optional<CollectorView> collector_view() {
  const auto* mailboxes = MAILBOXES.get();
  const auto* oids = MAILBOX_OIDS.get();
  const auto* excludes = MAILBOX_EXCLUDES.get();
  const auto* remote = MAILBOXES_REPLICATE_REMOTE.get();
  const auto* limits = MAILBOX_FILL_ALLOWED_LIMITS.get();
  const auto* db_svc = DEFAULT_DB_SVC.get();
  const auto* rpc = RPC.get();
  const auto* timeout = TIMEOUT.get();
  if (!mailboxes || !oids || !excludes || !remote || !limits || !db_svc || !rpc || !timeout) {
    return std::nullopt;
  }
  return CollectorView{*mailboxes, *oids,   *excludes, *remote,
                       *limits,    *db_svc, **rpc,     timeout->to_chrono()};
}

// --- Handlers

asio::awaitable<corvel::RpcReply> CollectorHandlers::handle_call(corvel::RpcEvent request) {
  const auto view = collector_view();
  co_return co_await serve_collector_call(request, info_, view ? &*view : nullptr);
}

asio::awaitable<void> CollectorHandlers::take_frames(std::span<const corvel::FramePtr> frames) {
  const auto* submap = MAILBOX_SUBMAP.get();
  const auto* excludes = MAILBOX_EXCLUDES.get();
  const auto* remote = MAILBOXES_REPLICATE_REMOTE.get();
  if (submap == nullptr || excludes == nullptr || remote == nullptr) {
    // Before the launch has written the tables, so before it has opened the intake.
    LOST_EVENTS.add(static_cast<uint64_t>(
        std::count_if(frames.begin(), frames.end(),
                      [](const corvel::FramePtr& f) { return is_state_event(*f); })));
    co_return;
  }
  const IntakeTables tables{*submap, *excludes, *remote};
  auto take = [this, frames, tables] {
    std::lock_guard lock(intake_mu_);
    for (const corvel::FramePtr& f : frames) intake_.take_frame(*f, tables);
    return intake_.commit();
  };
  // A few frames cost less than the change of thread.
  MailboxPtr full;
  if (frames.size() < kFramesTakenInPlace) {
    full = take();
  } else {
    full = co_await orn::rt::blocking(std::move(take));
  }
  co_await finish_commit(intake_, std::move(full),
                         [this] { return std::unique_lock<std::mutex>(intake_mu_); });
}

asio::awaitable<void> CollectorHandlers::handle_frame(corvel::FramePtr frame) {
  co_await take_frames(std::span(&frame, 1));
}

std::shared_ptr<CollectorHandlers> collector_service_info() {
  orn::ServiceInfo info(std::string(kServiceDescription) + " [collector]");
  for (const char* method : {"mailbox.list_blocks", "mailbox.get_block", "mailbox.rotate",
                             "mailbox.cleanup", "mailbox.enable", "mailbox.disable"}) {
    info.add_method(orn::ServiceMethod(method).required("i"));
  }
  info.add_method(orn::ServiceMethod("mailbox.list"));
  info.add_method(orn::ServiceMethod("mailbox.delete_block").required("i").required("block_id"));
  // db_svc may be left out (the collector's default history database), as remote fills do.
  info.add_method(orn::ServiceMethod("mailbox.fill")
                      .required("i")
                      .optional("db_svc")
                      .optional("t_start")
                      .optional("t_end")
                      .optional("xopts"));
  return std::make_shared<CollectorHandlers>(std::move(info));
}

// --- Launch

std::string base_directory(std::string_view path, std::string_view node_dir) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return fmt::format("{}/{}", node_dir, path);
}

std::string mailbox_directory(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (base.empty() || base.back() == '/') return fmt::format("{}{}", base, name);
  return fmt::format("{}/{}", base, name);
}

namespace {

// An exclusive advisory lock of `fd`, without waiting: 0 when it is held, else the error
// (EWOULDBLOCK: another holds it).
int try_flock(int fd) {
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return r == 0 ? 0 : errno;
}

// The pid the kernel shows holding the `flock` of the file `st` describes (/proc/locks), when it
// is there and visible from this process.
std::optional<long> flock_holder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long>(st.st_ino));
  for (std::string line; std::getline(in, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream fields(line);
    std::string number, type, advisory, mode;
    long pid = 0;
    if (!(fields >> number >> type) || type != "FLOCK" || !(fields >> advisory >> mode >> pid)) {
      continue;
    }
    if (pid > 0 && (line + " ").find(file) != std::string::npos) return pid;
  }
  return std::nullopt;
}

// The pid a lock file holds: what its holder wrote right after it took the lock (unknown until
// then).
std::optional<long> pid_note(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  long pid = 0;
  const char* end = text + std::max<ssize_t>(n, 0);
  const auto [ptr, err] = std::from_chars(text, end, pid);
  if (err == std::errc() && ptr != text && pid > 0) return pid;
  return std::nullopt;
}

}  // namespace

orn::Result<DirectoryLock> lock_mailbox_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return orn::fail(
        orn::Error(orn::ErrorKind::IOError,
                   fmt::format("unable to create mailbox directory {}: {}", dir, ec.message())));
  }
  const std::string file = fmt::format("{}/{}", dir, MAILBOX_LOCK_FILE);
  auto refused = [&](std::string_view why) {
    return orn::fail(orn::Error(orn::ErrorKind::IOError,
                                fmt::format("unable to lock mailbox directory {}: the lock file {} "
                                            "{}; it must be a regular file",
                                            dir, file, why)));
  };
  auto failed = [&](std::string_view what, const std::string& name, int e) {
    if (e == ELOOP) return refused("is a symbolic link");
    return orn::fail(orn::Error(orn::ErrorKind::IOError,
                                fmt::format("unable to lock mailbox directory {}: {} {}: {}", dir,
                                            what, name, std::strerror(e))));
  };
  auto in_use = [&](std::optional<long> pid) {
    return orn::fail(orn::Error(
        orn::ErrorKind::ResourceBusy,
        fmt::format("mailbox directory {} is in use by another collector{}: a directory takes "
                    "one collector, or every state would be stored twice",
                    dir, pid ? fmt::format(" (pid {})", *pid) : std::string())));
  };
  DirectoryLock lock;
  // The directory itself is locked: no name in it can be removed or replaced under the lock, as
  // the lock file can (a clean-up script, a tmpfiles rule, `rm` of dot files, a rename over it).
  lock.directory.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.directory) return failed("open", dir, errno);
  struct stat dir_st {};
  if (::fstat(lock.directory.get(), &dir_st) != 0) return failed("stat", dir, errno);
  if (const int e = try_flock(lock.directory.get()); e != 0 && e != EWOULDBLOCK) {
    return failed("flock", dir, e);
  } else if (e == EWOULDBLOCK) {
    std::optional<long> pid = flock_holder(dir_st);
    if (!pid) {
      orn::UniqueFd note(::openat(lock.directory.get(), std::string(MAILBOX_LOCK_FILE).c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (note && ::fstat(note.get(), &st) == 0 && S_ISREG(st.st_mode)) pid = pid_note(note.get());
    }
    return in_use(pid);
  }

  // The lock file holds the holder's pid, and its lock keeps out a collector of an earlier version,
  // which locks only the file. Others may write the directory: it is taken by its name in it, never
  // through a link, and neither a FIFO nor a device holds the open.
  const std::string name(MAILBOX_LOCK_FILE);
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  orn::UniqueFd& fd = lock.file;
  // A lock file left by another user (an earlier run as root) may be only readable: `flock`
  // takes a descriptor opened for reading, and the pid in the file only informs.
  bool writable = true;
  for (int tries = 0; !fd; ++tries) {
    fd.reset(::openat(lock.directory.get(), name.c_str(), O_RDWR | kOpen));
    if (fd) break;
    int e = errno;
    if (e == ENOENT) {
      fd.reset(
          ::openat(lock.directory.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpen, 0644));
      // Readable by all whatever the umask, so that a collector under another user can lock it.
      if (fd && ::fchmod(fd.get(), 0644) == 0) break;
      if (fd) return failed("chmod", file, errno);
      e = errno;
      if (e == EEXIST && tries < 3) continue;  // made meanwhile: opened as it is
    } else if (e == EACCES || e == EPERM) {
      writable = false;
      fd.reset(::openat(lock.directory.get(), name.c_str(), O_RDONLY | kOpen));
      if (fd) break;
      e = errno;
    }
    return failed("open", file, e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("stat", file, errno);
  if (!S_ISREG(st.st_mode)) return refused("is not a regular file");
  if (const int e = try_flock(fd.get()); e == EWOULDBLOCK) {
    const auto holder = flock_holder(st);
    return in_use(holder ? holder : pid_note(fd.get()));
  } else if (e != 0) {
    return failed("flock", file, e);
  }
  // The pid goes only into a file that is the lock file alone: one with other names (a hard link)
  // is another file as well, and stays as it is.
  if (!writable || st.st_nlink != 1) return lock;
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return failed("write", file, errno);
  }
  return lock;
}

ByMailbox<bool> replicate_remote_table(const CollectorConfig& config) {
  ByMailbox<bool> out;
  for (const auto& [name, mb] : config.mailboxes) out.emplace(name, mb.replicate_remote);
  return out;
}

ByMailbox<std::optional<uint64_t>> fill_limits_table(const CollectorConfig& config) {
  ByMailbox<std::optional<uint64_t>> out;
  for (const auto& [name, mb] : config.mailboxes) out.emplace(name, mb.max_size_fill_allowed);
  return out;
}

CollectorTables::CollectorTables() {
  submap.set_separator('/');
  submap.set_match_any({"+"});
  submap.set_wildcard({"#"});
  submap.set_formula_prefix(std::nullopt);
  submap.set_regex_prefix(std::nullopt);
}

void add_mailbox(CollectorTables& tables, const std::string& name, const MailboxConfig& config,
                 MailboxPtr mailbox) {
  tables.submap.register_client(mailbox);
  // The tree holds each text of a mailbox once.
  for (const auto& mask : config.oids.oid_masks()) tables.submap.subscribe(mask.as_path(), mailbox);
  tables.mailboxes.emplace(name, std::move(mailbox));
  tables.oids.emplace(name, config.oids);
  tables.excludes.emplace(name, config.oids_exclude);
}

asio::awaitable<orn::Result<CollectorTables>> start_mailboxes(const CollectorConfig& config,
                                                              std::string_view node_dir) {
  const std::string base = base_directory(config.path, node_dir);
  std::vector<std::pair<std::string, std::string>> dirs;
  for (const auto& [name, mb] : config.mailboxes) {
    dirs.emplace_back(name, mailbox_directory(base, name));
  }
  if (auto r = co_await orn::rt::blocking([&dirs] { return check_distinct_directories(dirs); });
      !r) {
    co_return orn::fail(std::move(r.error()));
  }

  CollectorTables tables;
  size_t i = 0;
  for (const auto& [name, mb] : config.mailboxes) {
    std::string& dir = dirs[i++].second;
    auto lock = co_await orn::rt::blocking([&dir] { return lock_mailbox_directory(dir); });
    if (!lock) co_return orn::fail(std::move(lock.error()));
    tables.directory_locks.push_back(std::move(*lock));
    auto mailbox = co_await kst_mailbox::Mailbox::create(name, mailbox_options(dir, mb));
    if (!mailbox) co_return orn::fail(std::move(mailbox.error()));
    log().info("starting mailbox {}: {}", name, dir);
    if (mb.max_block_size > kst_mailbox::BLOCK_HARD_LIMIT) {
      log().warn(
          "mailbox {}: max_block_size {} is above the largest block file the collector makes "
          "({} bytes, whose reply still fits the transports): its blocks are closed at that size",
          name, mb.max_block_size, kst_mailbox::BLOCK_HARD_LIMIT);
    }
    if (mb.interval) {
      tables.snapshots.push_back(SnapshotTask{*mailbox, mb.oids, mb.oids_exclude,
                                              snapshot_interval(*mb.interval),
                                              mb.skip_disconnected});
    }
    add_mailbox(tables, name, mb, std::move(*mailbox));
  }
  co_return tables;
}

asio::awaitable<orn::Result<std::vector<std::string>>> subscribe_mailboxes(
    const CollectorConfig& config, corvel::RpcClient& rpc) {
  std::set<std::string> topics;
  bool warned_remote = false;
  for (const auto& [name, mb] : config.mailboxes) {
    if (mb.ignore_events) continue;
    if (mb.replicate_remote && !warned_remote) {
      log().warn(
          "Remote item replication is on. Use a proper cloud structure only to avoid event "
          "loops");
      warned_remote = true;
    }
    const auto kind = mb.replicate_remote ? orn::EventKind::Any : orn::EventKind::Local;
    if (auto r = co_await orn::subscribe_state_topics(rpc, mb.oids.oid_masks(), kind); !r) {
      co_return orn::fail(std::move(r.error()));
    }
    for (auto&& t : orn::state_topics(kind, mb.oids.oid_masks())) topics.insert(std::move(t));
  }
  co_return std::vector<std::string>(topics.begin(), topics.end());
}

asio::awaitable<void> withdraw_subscriptions(corvel::RpcClient& rpc, std::string_view self,
                                             std::span<const std::string> topics,
                                             orn::rt::Duration timeout) {
  if (topics.empty()) co_return;
  {
    auto bus = rpc.client();
    auto client = co_await bus->lock();
    if (auto sent = co_await client->unsubscribe_bulk(topics, corvel::QoS::No); !sent) {
      log().warn("the state subscriptions could not be withdrawn: {}",
                 corvel::from_bus_error(sent.error()).display());
      co_return;
    }
  }
  // The broker routes a call to this service after every publication it routed here before it
  // took the subscriptions away, and the service handles a request after the state events received
  // before it: whatever the answer, once it is in, every state event the subscriptions brought has
  // been taken.
  auto answer =
      co_await rpc.call(self, "test", corvel::BusPayload(), corvel::QoS::Processed, timeout);
  if (!answer && answer.error().code != orn::error_code(orn::ErrorKind::NotReady)) {
    log().warn("the withdrawal of the state subscriptions was not confirmed: {}",
               orn::Error::from_rpc_error(answer.error()).display());
  }
}

asio::awaitable<void> stop_mailbox(MailboxPtr mailbox) {
  log().info("stopping mailbox {}", mailbox->path());
  if (auto r = co_await mailbox->close(); !r) log().error("{}", r.error().display());
}

asio::awaitable<void> stop_mailboxes(const MailboxSubMap& submap) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<orn::rt::TaskHandle<void>> stopping;
  for (auto& mb : submap.clients()) stopping.push_back(orn::rt::spawn(ex, stop_mailbox(mb)));
  for (auto& task : stopping) {
    if (auto r = co_await task.join(); !r) log().error("{}", r.error().display());
  }
}

asio::awaitable<void> close_collector(const Closing& closing, const MailboxSubMap& submap) {
  if (closing.rpc != nullptr) {
    co_await withdraw_subscriptions(*closing.rpc, closing.self, closing.topics, closing.timeout);
  }
  INTAKE_OPEN = false;
  co_await stop_mailboxes(submap);
  LOST_EVENTS.flush();
  OVERSIZED_STATES.flush();
}

asio::awaitable<orn::Result<void>> terminate_collector(corvel::LockedBusClient& bus,
                                                       const Closing& closing,
                                                       const MailboxSubMap& submap) {
  auto terminating = co_await orn::mark_terminating(bus);
  co_await close_collector(closing, submap);
  co_return terminating;
}

asio::awaitable<orn::Result<void>> run_collector(CollectorConfig config,
                                                 const orn::Initial& initial) {
  // First, so that directories and block files belong to the service's user.
  if (auto r = orn::switch_user(initial); !r) co_return r;
  if (auto r = set_once(DEFAULT_DB_SVC, config.default_history_db_svc, "DEFAULT_DB_SVC"); !r) {
    co_return r;
  }
  const auto* rpc = RPC.get();
  if (rpc == nullptr) co_return orn::fail(orn::ErrorKind::CoreError, "RPC is not set");
  auto bus = (*rpc)->client();
  if (auto r = set_once(MAILBOXES_REPLICATE_REMOTE, replicate_remote_table(config),
                        "MAILBOXES_REPLICATE_REMOTE");
      !r) {
    co_return r;
  }
  if (auto r = set_once(MAILBOX_FILL_ALLOWED_LIMITS, fill_limits_table(config),
                        "MAILBOX_FILL_ALLOWED_LIMITS");
      !r) {
    co_return r;
  }
  auto tables = co_await start_mailboxes(config, initial.core.path);
  if (!tables) co_return orn::fail(std::move(tables.error()));
  if (auto r = set_once(MAILBOX_SUBMAP, std::move(tables->submap), "MAILBOX_SUBMAP"); !r) {
    co_return r;
  }
  const MailboxSubMap& submap = *MAILBOX_SUBMAP.get();
  if (auto r = set_once(MAILBOXES, std::move(tables->mailboxes), "MAILBOXES"); !r) co_return r;
  if (auto r = set_once(MAILBOX_OIDS, std::move(tables->oids), "MAILBOX_OIDS"); !r) co_return r;
  if (auto r = set_once(MAILBOX_EXCLUDES, std::move(tables->excludes), "MAILBOX_EXCLUDES"); !r) {
    co_return r;
  }
  update_any_mailbox_enabled();

  // The mailboxes take state events from before the subscriptions bring the first one in.
  INTAKE_OPEN = true;
  const auto* timeout = TIMEOUT.get();
  Closing closing{rpc->get(),
                  initial.id,
                  {},
                  timeout ? timeout->to_chrono() : orn::rt::Duration(std::chrono::seconds(5))};
  auto topics = co_await subscribe_mailboxes(config, **rpc);
  if (!topics) {
    co_await close_collector(closing, submap);
    co_return orn::fail(std::move(topics.error()));
  }
  closing.topics = std::move(*topics);
  if (auto r = co_await orn::mark_ready(*bus); !r) {
    co_await close_collector(closing, submap);
    co_return r;
  }
  // Started with the tables written and the mailboxes' flags known, so that the first snapshot
  // is taken as soon as the collector is up.
  const auto ex = co_await asio::this_coro::executor;
  for (auto& task : tables->snapshots)
    orn::rt::spawn(ex, run_state_snapshots(*rpc, std::move(task)));
  log().info("{} [collector] started ({})", kServiceDescription, initial.id);
  co_await orn::block_until_stopped(bus->connected_flag());
  co_return co_await terminate_collector(*bus, closing, submap);
}

}  // namespace vantle
