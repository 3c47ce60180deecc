#include "vantle/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvel/bus_error.h"
#include "kst-mailbox/block.h"
#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/sync.h"
#include "vantle/block_files.h"
#include "vantle/cells.h"
#include "vantle/payload.h"

namespace vantle {

namespace {

spdlog::logger& log() { return orn::log::get("orn_vantle::process"); }

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

orn::Result<std::vector<std::string>> list_block_files(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return orn::fail(orn::Error::io(fmt::format("unable to open directory {}", dir), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return orn::fail(orn::Error::io(fmt::format("unable to open directory {}", dir), err));
  }
  std::vector<std::string> files;
  orn::Result<std::vector<std::string>> result;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        result = orn::fail(orn::Error::io(fmt::format("unable to read directory {}", dir), errno));
      }
      break;
    }
    if (is_local_block_name(e->d_name)) files.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (!result) return result;
  sort_block_files(files);
  return files;
}

std::string read_context(std::string_view path) {
  return fmt::format("unable to read block file {}", path);
}

// How much of a block file is read ahead of the walk at a time. Whatever the reader holds when it
// needs input is less than one frame, so a read of this size always fits into its room.
constexpr size_t kReadAhead = 128 * 1024;
static_assert(kReadAhead + kst_mailbox::BlockStreamReader::MAX_FRAME_SIZE <=
              kst_mailbox::BlockStreamReader::DEFAULT_CAPACITY);

// A block file being walked, shared with the read in flight on the blocking pool.
struct BlockFile {
  int fd = -1;
  kst_mailbox::BlockStreamReader reader;
  // The file's next bytes, read on the blocking pool while the walk goes through the reader's.
  std::unique_ptr<uint8_t[]> ahead = std::make_unique_for_overwrite<uint8_t[]>(kReadAhead);

  BlockFile() = default;
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;
  ~BlockFile() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Opened {
  int err = 0;             // the open or fstat failure
  bool irregular = false;  // a link, a directory, a pipe, a device: not a block file
};

// Opens a block file without following a link or blocking on a special file.
Opened open_block_file(BlockFile& file, const std::string& path) {
  file.close();
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return {errno, errno == ELOOP};  // ELOOP: the name is a link
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return {errno, false};
  if (!S_ISREG(st.st_mode)) return {0, true};
  return {};
}

// Reads the next bytes of the file ahead of the reader; the count (0 at the end) or the errno.
std::pair<size_t, int> read_ahead(BlockFile& file) {
  for (;;) {
    const ssize_t n = ::read(file.fd, file.ahead.get(), kReadAhead);
    if (n >= 0) return {static_cast<size_t>(n), 0};
    if (errno != EINTR) return {0, errno};
  }
}

// Moves a damaged block file aside in its directory, under a name no block listing takes and no
// file had; gives its new path.
orn::Result<std::string> move_aside(const std::string& dir, const std::string& name) {
  const std::string from = join(dir, name);
  constexpr unsigned kAttempts = 100;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string to = join(dir, damaged_block_name(name, attempt));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return to;
    }
    int err = errno;
    if (err == EINVAL) {
      // A file system without RENAME_NOREPLACE: look first, then rename.
      struct stat st {};
      if (::lstat(to.c_str(), &st) == 0) continue;
      if (::rename(from.c_str(), to.c_str()) == 0) return to;
      err = errno;
    }
    if (err == EEXIST) continue;
    return orn::fail(
        orn::Error::io(fmt::format("unable to move block file {} to {}", from, to), err));
  }
  return orn::fail(orn::Error::io(
      fmt::format("unable to move block file {} aside: the names for it are taken", from), EEXIST));
}

orn::Result<std::string> canonical_dir(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) {
    return orn::fail(orn::Error::io(fmt::format("unable to open directory {}", dir), errno));
  }
  std::string out(real);
  std::free(real);
  return out;
}

// One lock per canonical directory, alive while some call uses it.
std::shared_ptr<orn::rt::Mutex> directory_lock(const std::string& canonical) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<orn::rt::Mutex>> locks;
  std::lock_guard g(mu);
  std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
  auto& slot = locks[canonical];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<orn::rt::Mutex>();
    slot = lock;
  }
  return lock;
}

// Publications the walk has prepared: topics and payloads back to back, and the size of each.
struct Batch {
  Buffer bytes;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // topic, payload

  bool empty() const { return sizes.empty(); }
  void clear() {
    bytes.clear();
    sizes.clear();
  }
};
using BatchPtr = std::unique_ptr<Batch>;
using BatchChannel = orn::rt::Channel<BatchPtr>;

// Publishes the batches handed over, in order, and gives each back emptied; how many states it
// published, or the first publication that failed (it then stops taking batches).
//
// The bus client's lock is held for a run of publications rather than taken for each one: other
// users of the bus get it between two runs.
asio::awaitable<orn::Result<uint64_t>> publish_batches(std::shared_ptr<corvel::LockedBusClient> bus,
                                                       BatchChannel::Receiver full,
                                                       BatchChannel::Sender empty) {
  constexpr size_t kRun = 64;
  uint64_t published = 0;
  while (auto batch = co_await full.recv()) {
    Batch& b = **batch;
    const uint8_t* at = b.bytes.data();
    for (size_t i = 0; i < b.sizes.size();) {
      auto client = co_await bus->lock();
      for (const size_t run_end = std::min(b.sizes.size(), i + kRun); i < run_end; ++i) {
        const auto [topic_size, payload_size] = b.sizes[i];
        const std::string_view topic(reinterpret_cast<const char*>(at), topic_size);
        const std::span<const uint8_t> payload(at + topic_size, payload_size);
        at += topic_size + payload_size;
        // Most states go into the client's buffer at once; the rest wait in `publish`.
        if (!client->try_publish(topic, payload, corvel::QoS::No)) {
          auto sent = co_await client->publish(topic, corvel::BusPayload{payload}, corvel::QoS::No);
          if (!sent) co_return orn::fail(corvel::from_bus_error(sent.error()));
        }
        ++published;
      }
    }
    b.clear();
    (void)empty.try_send(std::move(*batch));  // there is room: only two batches go round
  }
  co_return published;
}

// The walk's end of a task publishing what it prepares: the walk fills one batch while the task
// publishes the other, so that with more than one worker the two go on at once. Memory: the two
// batches, each a little over kBatchBytes.
class Publisher {
 public:
  // A batch is handed over once it holds this much (a couple of thousand states), or when the
  // walk needs more of its file: each hand-over wakes another worker, so the fewer the better.
  static constexpr size_t kBatchBytes = 256 * 1024;

  Publisher(std::shared_ptr<corvel::LockedBusClient> bus, const asio::any_io_executor& ex) {
    auto [full_tx, full_rx] = BatchChannel::open(1);
    auto [empty_tx, empty_rx] = BatchChannel::open(2);
    (void)empty_tx.try_send(std::make_unique<Batch>());
    full_ = std::move(full_tx);
    empty_ = std::move(empty_rx);
    task_ = orn::rt::spawn(
        ex, publish_batches(std::move(bus), std::move(full_rx), std::move(empty_tx)));
  }

  Batch& batch() { return *batch_; }
  bool batch_full() const { return batch_->bytes.size() >= kBatchBytes; }

  // Hands the batch over, if it holds anything, and takes an empty one; false when the task has
  // stopped (finish() tells why).
  asio::awaitable<bool> hand_over() {
    if (batch_->empty()) co_return true;
    if (co_await full_.send(std::move(batch_)) != orn::rt::SendResult::Sent) co_return false;
    // The task's wake is a continuation of this one: it would wait for the walk to let go of the
    // thread. Going round the queue once lets another worker take one of the two.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto next = co_await empty_.recv();
    if (!next) co_return false;
    batch_ = std::move(*next);
    co_return true;
  }

  // Hands over what is left and waits until it is published: how many states the task published
  // in all, or why it stopped.
  asio::awaitable<orn::Result<uint64_t>> finish() {
    if (batch_ && !batch_->empty()) (void)co_await full_.send(std::move(batch_));
    full_.close();
    auto published = co_await task_.join();
    if (!published) co_return orn::fail(std::move(published.error()));
    co_return std::move(*published);
  }

 private:
  BatchChannel::Sender full_;
  BatchChannel::Receiver empty_;
  orn::rt::TaskHandle<orn::Result<uint64_t>> task_;
  BatchPtr batch_ = std::make_unique<Batch>();
};

// The walk of blocks as states of one node: what each frame becomes, with the buffers reused
// for every record, so the walk allocates nothing per record once they have grown.
class Walk {
 public:
  Walk(RpcPtr rpc, std::string_view node, std::shared_ptr<const orn::Acl> acl,
       std::optional<std::string_view> key_id)
      : rpc_(std::move(rpc)),
        bus_(rpc_->client()),
        node_(node),
        acl_(std::move(acl)),
        key_id_(key_id) {}

  void start(std::string_view block_id) {
    block_id_ = block_id;
    outcome_ = {};
  }
  const BlockOutcome& outcome() const { return outcome_; }

  // Walks the frames `source` gives: a record that decodes and is allowed is published, anything
  // else logged and skipped; damage ends the walk. Fails only when the source cannot be read or a
  // publication fails; the states prepared before a read failed are published all the same.
  template <class Source>
  asio::awaitable<orn::Result<void>> run(Source& source) {
    Publisher out(bus_, co_await asio::this_coro::executor);
    auto walked = co_await walk(source, out);
    auto published = co_await out.finish();
    if (!published) co_return orn::fail(std::move(published.error()));
    outcome_.published = *published;
    co_return walked;
  }

 private:
  // The walk itself; a publisher that stopped ends it (its failure is the outcome).
  template <class Source>
  asio::awaitable<orn::Result<void>> walk(Source& source, Publisher& out) {
    for (;;) {
      while (source.needs_input()) {
        // What is ready goes to the bus while the file is read.
        if (!co_await out.hand_over()) co_return orn::Result<void>();
        if (auto r = co_await source.refill(); !r) co_return r;
      }
      auto f = source.next();
      if (!f) {
        log().error("node {} block {} error: {}", node_, block_id_, f.error());
        outcome_.damaged = true;
        co_return orn::Result<void>();
      }
      if (!*f) co_return orn::Result<void>();
      if (!prepare(**f, out.batch())) continue;
      if (out.batch_full() && !co_await out.hand_over()) co_return orn::Result<void>();
    }
  }

  // Adds the topic and payload of one frame's state to `b`, or gives false (logged) when it is
  // not published.
  bool prepare(const kst_mailbox::BlockFrame& f, Batch& b) {
    if (f.kind != kst_mailbox::FRAME_KIND_STATE) {
      log().warn("node {} block {} unsupported kind: {}", node_, block_id_, f.kind);
      return false;
    }
    if (auto r = read_stored_state(f.payload, state_); !r) {
      log().error("node {} block {} data unpack error: {}", node_, block_id_, r.error());
      return false;
    }
    if (acl_ && !acl_->may_replicate(state_.oid)) {
      log().warn("key {} is not allowed to replicate {}", *key_id_, state_.oid);
      return false;
    }
    const size_t mark = b.bytes.size();
    replicated_topic(b.bytes, state_.oid);
    const size_t topic_size = b.bytes.size() - mark;
    write_replicated_state(b.bytes, state_, node_);
    b.sizes.emplace_back(static_cast<uint32_t>(topic_size),
                         static_cast<uint32_t>(b.bytes.size() - mark - topic_size));
    return true;
  }

  RpcPtr rpc_;
  std::shared_ptr<corvel::LockedBusClient> bus_;
  std::string_view node_;
  std::shared_ptr<const orn::Acl> acl_;
  std::optional<std::string_view> key_id_;
  std::string_view block_id_;
  BlockOutcome outcome_;
  StoredState state_;
};

// A whole block in memory.
struct MemorySource {
  kst_mailbox::BlockReader reader;
  bool needs_input() const { return false; }
  asio::awaitable<orn::Result<void>> refill() { co_return orn::Result<void>(); }
  orn::Result<std::optional<kst_mailbox::BlockFrame>> next() { return reader.next(); }
};

// A block file read through the file's fixed buffers on the blocking pool. The next bytes are
// read while the walk publishes the ones before: the walk waits for the file only when it
// outruns it, and the bus is kept busy meanwhile.
struct FileSource {
  using Read = std::pair<size_t, int>;  // as read_ahead gives it
  std::shared_ptr<BlockFile> file;
  const std::string& path;
  // The read in flight: it uses the file's descriptor and `ahead` until its outcome is in.
  std::optional<orn::rt::OneShot<Read>::Receiver> reading;

  bool needs_input() const { return file->reader.needs_input(); }
  asio::awaitable<orn::Result<void>> refill() {
    const auto ex = co_await asio::this_coro::executor;
    if (!reading) start(ex);
    const auto [n, err] = co_await settle();
    if (err != 0) co_return orn::fail(orn::Error::io(read_context(path), err));
    if (n > 0) {
      std::memcpy(file->reader.space().data(), file->ahead.get(), n);
      start(ex);
    }
    file->reader.filled(n);  // 0: the block has ended
    co_return orn::Result<void>();
  }
  orn::Result<std::optional<kst_mailbox::BlockFrame>> next() { return file->reader.next(); }
  // Waits for the read in flight, if any: the file may be closed or reopened after this.
  asio::awaitable<Read> settle() {
    if (!reading) co_return Read{0, 0};
    auto got = co_await reading->recv();
    reading.reset();
    if (!got) co_return Read{0, EIO};  // the read was dropped: the runtime is going away
    co_return *got;
  }

 private:
  // Straight onto the pool rather than through a task: the workers may all be busy, one with the
  // walk and the others publishing, and the read should not wait for one of them to start it.
  void start(const asio::any_io_executor& ex) {
    auto [done, outcome] = orn::rt::OneShot<Read>::open();
    reading.emplace(std::move(outcome));
    orn::rt::post_blocking(
        ex, [f = file, done = std::move(done)]() mutable { done.send(read_ahead(*f)); });
  }
};

}  // namespace

asio::awaitable<orn::Result<BlockOutcome>> process_block(RpcPtr rpc,
                                                         const kst_mailbox::BlockContent& block,
                                                         std::string_view node,
                                                         std::optional<std::string_view> key_id) {
  std::shared_ptr<const orn::Acl> acl;
  if (key_id) {
    auto a = co_await get_key_acl(rpc, *key_id);
    if (!a) co_return orn::fail(std::move(a.error()));
    acl = std::move(*a);
  }
  Walk walk(std::move(rpc), node, std::move(acl), key_id);
  walk.start(block.block_id);
  MemorySource source{kst_mailbox::BlockReader(block.data)};
  if (auto r = co_await walk.run(source); !r) co_return orn::fail(std::move(r.error()));
  co_return walk.outcome();
}

asio::awaitable<orn::Result<void>> process_dir(RpcPtr rpc, std::span<const uint8_t> params) {
  auto p = orn::decode_msgpack<ParamsProcessDir>(params);
  if (!p) co_return orn::fail(p.error().into_error());
  const ParamsProcessDir& req = *p;
  // The operating system would read the path only up to the NUL: another directory.
  if (req.path.find('\0') != std::string::npos) {
    co_return orn::fail(orn::Error::invalid_data("path must not contain a NUL byte"));
  }

  auto resolve = [dir = req.path] { return canonical_dir(dir); };
  auto canonical = co_await orn::rt::blocking(std::move(resolve));
  if (!canonical) co_return orn::fail(std::move(canonical.error()));
  auto dir_lock = directory_lock(*canonical);
  auto held = co_await dir_lock->lock();

  auto list = [dir = req.path] { return list_block_files(dir); };
  auto names = co_await orn::rt::blocking(std::move(list));
  if (!names) co_return orn::fail(std::move(names.error()));
  Walk walk(rpc, req.node, nullptr, std::nullopt);
  auto file = std::make_shared<BlockFile>();  // one buffer for the whole call
  // The first entry that is no regular file: the call's answer once the others are replayed.
  std::optional<orn::Error> skipped;
  for (const std::string& name : *names) {
    const std::string path = join(req.path, name);
    log().info("processing local block {}", path);
    auto open = [file, path] { return open_block_file(*file, path); };
    const Opened opened = co_await orn::rt::blocking(std::move(open));
    if (opened.irregular) {
      log().error("block file {} is not a regular file: skipped", path);
      if (!skipped) {
        skipped = orn::Error(orn::ErrorKind::IOError, read_context(path) + ": not a regular file");
      }
      continue;
    }
    if (opened.err != 0) co_return orn::fail(orn::Error::io(read_context(path), opened.err));
    walk.start(name);
    file->reader.reset();
    FileSource source{file, path, std::nullopt};
    auto walked = co_await walk.run(source);
    (void)co_await source.settle();  // a walk ended by damage leaves a read in flight
    auto close = [file] { file->close(); };
    co_await orn::rt::blocking(std::move(close));
    if (!walked) co_return walked;
    if (walk.outcome().damaged) {
      if (!req.delete_) {
        log().error(
            "block file {} is damaged: kept for recovery, the frames after the damage were "
            "not replayed",
            path);
        continue;
      }
      // Never deleted, but out of the way of later calls, which would replay it again.
      auto aside = [dir = req.path, name] { return move_aside(dir, name); };
      auto moved = co_await orn::rt::blocking(std::move(aside));
      if (moved) {
        log().error(
            "block file {} is damaged: moved to {} for recovery, the frames after the damage "
            "were not replayed",
            path, *moved);
      } else {
        log().error(
            "block file {} is damaged: kept for recovery, the frames after the damage were "
            "not replayed; {}",
            path, moved.error());
      }
      continue;
    }
    if (!req.delete_) continue;
    auto remove = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    const int err = co_await orn::rt::blocking(std::move(remove));
    if (err != 0) {
      co_return orn::fail(orn::Error::io(fmt::format("unable to remove block file {}", path), err));
    }
  }
  if (skipped) co_return orn::fail(std::move(*skipped));
  co_return orn::Result<void>();
}

asio::awaitable<corvel::RpcReply> process_local_dir(std::span<const uint8_t> params) {
  const RpcPtr* rpc = RPC.get();
  if (rpc == nullptr) {
    co_return tl::unexpected(
        orn::Error(orn::ErrorKind::CoreError, "RPC is not set").into_rpc_error());
  }
  auto r = co_await process_dir(*rpc, params);
  if (!r) co_return tl::unexpected(std::move(r.error()).into_rpc_error());
  co_return std::nullopt;
}

void process_dir_method_info(orn::ServiceInfo& info) {
  info.add_method(
      orn::ServiceMethod("process_dir").required("path").required("node").optional("delete"));
}

}  // namespace vantle
