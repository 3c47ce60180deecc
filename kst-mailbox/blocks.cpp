// Reading and maintaining a mailbox directory: listing, handing out, loading, deleting and
// cleaning blocks. Block contents are never looked at here.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "kst-mailbox/mailbox.h"
#include "kst-mailbox/writer.h"
#include "orn-common/log.h"
#include "orn-common/unique_fd.h"

namespace kst_mailbox {

namespace {

constexpr Duration RETRY_PAUSE = std::chrono::seconds(1);

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("kst_mailbox");
  return l;
}

orn::Error fs_error(int err) { return orn::Error::from_errno(err); }

// Whether block `a` was opened before block `b`, by the wall-clock seconds in their names
// (leading zeros aside, a shorter number is smaller); the whole names break a remaining tie.
bool opened_before(std::string_view a, std::string_view b) {
  auto seconds = [](std::string_view name) {
    std::string_view digits = name.substr(BlockId::PREFIX.size());
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
  };
  const std::string_view sa = seconds(a), sb = seconds(b);
  if (sa.size() != sb.size()) return sa.size() < sb.size();
  if (sa != sb) return sa < sb;
  return a < b;
}

// Calls fn(name, stat) for every entry of `dir` a mailbox takes as a block file: a block name,
// metadata readable without following a link, a regular file; anything else is skipped silently.
// Failing to open or read the directory is IOError with the system's text.
template <class Fn>
orn::Result<void> for_each_block_file(const std::string& dir, Fn&& fn) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return orn::fail(fs_error(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return orn::fail(fs_error(err));
  }
  orn::Result<void> result;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = orn::fail(fs_error(errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (!is_block_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    fn(name, st);
  }
  ::closedir(d);
  return result;
}

__int128 nanos_of(const timespec& t) {
  return static_cast<__int128>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

__int128 nanos_of(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

orn::Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return orn::fail(fs_error(errno));
  return {};
}

// One pass of the cleaner, run on the blocking pool.
orn::Result<void> clean_pass(const CleanerConfig& cfg) {
  log().debug("cleaning old blocks, mailbox {}", cfg.dir);
  const __int128 keep = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.keep).count();
  return for_each_block_file(cfg.dir, [&](std::string_view name, const struct stat& st) {
    if (cfg.current->is(name)) return;
    const std::string path = join_path(cfg.dir, name);
    if (st.st_size != 0) {
      // Aged by the time of its last write, not by the seconds in its name.
      const __int128 age = nanos_of(cfg.clock->wall_now()) - nanos_of(st.st_mtim);
      if (age <= keep) return;
      log().warn("removing unprocessed block {}", path);
    }
    if (auto r = remove_file(path); !r) {
      log().error("unable to cleanup block {}: {}", path, r.error());
    }
  });
}

}  // namespace

asio::awaitable<void> run_mailbox_cleaner(CleanerConfig cfg) {
  const Duration period = cfg.cleanup_period > Duration::zero() ? cfg.cleanup_period : RETRY_PAUSE;
  for (;;) {
    MonoTime next = cfg.clock->mono_now();
    for (;;) {
      co_await sleep_until(*cfg.clock, next);
      auto pass = [&cfg] { return clean_pass(cfg); };
      auto r = co_await orn::rt::blocking(std::move(pass));
      if (!r) {
        log().error("mailbox clenear {} error: {}", cfg.dir, r.error());
        break;
      }
      next += period;
    }
    // A directory that stays unreadable must not spin or flood the log.
    co_await sleep_until(*cfg.clock, cfg.clock->mono_now() + RETRY_PAUSE);
  }
}

asio::awaitable<orn::Result<std::vector<BlockInfo>>> Mailbox::list_blocks() const {
  auto self = shared_from_this();
  auto list = [this]() -> orn::Result<std::vector<BlockInfo>> {
    std::vector<BlockInfo> out;
    auto r = for_each_block_file(path_, [&](std::string_view name, const struct stat& st) {
      if (st.st_size == 0 || current_->is(name)) return;
      out.push_back(BlockInfo{std::string(name), join_path(path_, name),
                              static_cast<std::uint64_t>(st.st_size)});
    });
    if (!r) return orn::fail(std::move(r.error()));
    std::sort(out.begin(), out.end(),
              [](const BlockInfo& a, const BlockInfo& b) { return a.block_id < b.block_id; });
    return out;
  };
  co_return co_await orn::rt::blocking(std::move(list));
}

asio::awaitable<orn::Result<void>> Mailbox::delete_block(std::string block_id) const {
  auto self = shared_from_this();
  // Block ids come from remote peers: only a plain block name may be joined to the directory.
  if (!is_block_name(block_id)) co_return orn::fail(orn::Error::invalid_data("invalid block name"));
  if (current_->is(block_id)) co_return orn::fail(orn::Error::access("the block is in use"));
  auto remove = [path = join_path(path_, block_id)] { return remove_file(path); };
  co_return co_await orn::rt::blocking(std::move(remove));
}

asio::awaitable<orn::Result<std::optional<Block>>> Mailbox::get_block() {
  auto self = shared_from_this();
  struct Found {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  auto oldest = [this]() -> orn::Result<std::optional<Found>> {
    std::optional<Found> found;
    __int128 found_time = 0;
    auto r = for_each_block_file(path_, [&](std::string_view name, const struct stat& st) {
      if (st.st_size == 0) return;
      const __int128 t = nanos_of(st.st_mtim);
      // Timestamps are coarser than the writes: a block closed by size and the first writes of
      // the next one often carry the same time. Of equal times the earlier opened block goes
      // first; the directory's own order would hand out a newer block before an older one.
      if (!found || t < found_time || (t == found_time && opened_before(name, found->name))) {
        found = Found{std::string(name), st.st_dev, st.st_ino};
        found_time = t;
      }
    });
    if (!r) return orn::fail(std::move(r.error()));
    return found;
  };
  auto candidate = co_await orn::rt::blocking(std::move(oldest));
  if (!candidate) co_return orn::fail(std::move(candidate.error()));
  if (!*candidate) co_return std::optional<Block>();
  const Found found = std::move(**candidate);

  const bool last = current_->is(found.name);
  if (last) {
    auto r = co_await rotate();
    if (!r) co_return orn::fail(std::move(r.error()));
    if (current_->is(found.name)) {
      co_return orn::fail(orn::Error(orn::ErrorKind::CoreError, "rotation logic error"));
    }
  }
  // The canonical path: the directory resolved when the mailbox was made, joined with the name,
  // which is never resolved. Whoever reads the block opens that name without following a link
  // (load_block), so an entry swapped for a link is refused there rather than read through;
  // resolving the name would hand out the link's target. The name is checked here the same way,
  // in the directory itself: still the regular file the walk found.
  Block block;
  block.block_id = found.name;
  block.path = join_path(real_path_, found.name);
  block.last = last;
  enum class Seen { Same, NotRegular, Replaced };
  struct Checked {
    int err = 0;
    Seen seen = Seen::Same;
  };
  auto check = [dir = real_path_, found]() {
    Checked c;
    const orn::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.get() < 0) {
      c.err = errno;
      return c;
    }
    const orn::UniqueFd f(
        ::openat(d.get(), found.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (f.get() < 0) {
      c.err = errno;
      if (c.err == ELOOP) c = Checked{0, Seen::NotRegular};  // the name is a link
    } else if (::fstat(f.get(), &st) != 0) {
      c.err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      c.seen = Seen::NotRegular;
    } else if (st.st_dev != found.dev || st.st_ino != found.ino) {
      c.seen = Seen::Replaced;
    }
    return c;
  };
  const Checked c = co_await orn::rt::blocking(std::move(check));
  if (c.err != 0) co_return orn::fail(fs_error(c.err));
  if (c.seen == Seen::NotRegular) {
    co_return orn::fail(orn::Error(orn::ErrorKind::IOError,
                                   fmt::format("block file {} is not a regular file", block.path)));
  }
  if (c.seen == Seen::Replaced) {
    co_return orn::fail(
        orn::Error(orn::ErrorKind::IOError,
                   fmt::format("block file {} was replaced while being handed out", block.path)));
  }
  co_return std::optional<Block>(std::move(block));
}

asio::awaitable<orn::Result<void>> Mailbox::cleanup() {
  auto self = shared_from_this();
  auto rotated = co_await rotate();
  if (!rotated) co_return rotated;
  auto blocks = co_await list_blocks();
  if (!blocks) co_return orn::fail(std::move(blocks.error()));
  for (const auto& b : *blocks) {
    log().warn("removing unprocessed block {}", b.path);
    auto r = co_await delete_block(b.block_id);
    if (!r) log().error("{}", r.error());
  }
  co_return orn::Result<void>();
}

asio::awaitable<orn::Result<std::uint64_t>> Mailbox::total_size() const {
  auto self = shared_from_this();
  auto sum = [this]() -> orn::Result<std::uint64_t> {
    std::uint64_t total = 0;
    auto r = for_each_block_file(path_, [&](std::string_view, const struct stat& st) {
      total += static_cast<std::uint64_t>(st.st_size);
    });
    if (!r) return orn::fail(std::move(r.error()));
    return total;
  };
  co_return co_await orn::rt::blocking(std::move(sum));
}

int read_pieces(int fd, std::uint64_t max, const BlockPieces& to) {
  struct stat st {};
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    if (size > max) return EFBIG;
  }
  to.start(size);
  // A buffer that stays in the cache and is never faulted in anew: a block is read a piece at a
  // time, and a fresh buffer per block costs a page fault per 4 KiB.
  constexpr std::size_t kChunk = 64 * 1024;
  std::array<std::uint8_t, kChunk> chunk;
  std::uint64_t read = 0;
  for (;;) {
    // One byte past `max` is enough to tell that the file is too large.
    if (read > max) return EFBIG;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, max + 1 - read));
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    read += static_cast<std::uint64_t>(n);
    to.piece(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
}

int read_to_end(int fd, Bytes& data, std::uint64_t max) {
  data.clear();
  // The vector takes bytes only by copying them in: sizing it ahead of `read` would zero-fill
  // every byte first, a second pass over the whole block.
  const BlockPieces to{
      [&data](std::uint64_t size) { data.reserve(static_cast<std::size_t>(size)); },
      [&data](std::span<const std::uint8_t> piece) {
        data.insert(data.end(), piece.begin(), piece.end());
      }};
  return read_pieces(fd, max, to);
}

asio::awaitable<orn::Result<void>> stream_block(Block block, std::optional<std::string> label,
                                                BlockPieces to) {
  if (!is_block_name(block.block_id)) {
    co_return orn::fail(orn::Error::invalid_data("invalid block name"));
  }
  struct Read {
    int err = 0;
    bool irregular = false;  // a link, a pipe, a device, a socket: not a block file
    std::uint64_t size = 0;  // of a file over the limit: what fstat said, or what was read
  };
  // The job owns the path and the pieces' targets: a caller cancelled meanwhile frees nothing
  // the read still writes to.
  auto read = [path = block.path, to = std::move(to)]() -> Read {
    Read r;
    // The block's own name is opened without following a link: a link swapped in for it since
    // the listing is refused, never read through, and a special file neither blocks the open nor
    // is sent.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      r.err = errno;
      r.irregular = errno == ELOOP;  // the name is a link
      return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      r.err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      r.err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
      r.irregular = true;
    }
    if (r.err != 0 || r.irregular) {
      ::close(fd);
      return r;
    }
    std::uint64_t taken = 0;
    const BlockPieces counted{to.start, [&](std::span<const std::uint8_t> piece) {
                                taken += piece.size();
                                to.piece(piece);
                              }};
    r.err = read_pieces(fd, MAX_LOAD_BLOCK_SIZE, counted);
    if (r.err == EFBIG) {
      struct stat now {};
      r.size = ::fstat(fd, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
      r.size = std::max<std::uint64_t>(r.size, taken);
    }
    ::close(fd);
    return r;
  };
  auto r = co_await orn::rt::blocking(std::move(read));
  if (r.err == 0 && !r.irregular) co_return orn::Result<void>();
  const std::string text =
      r.irregular      ? fmt::format("block file {} is not a regular file", block.path)
      : r.err == EFBIG ? fmt::format("block file {} is {} bytes, over the limit of {} bytes",
                                     block.path, r.size, MAX_LOAD_BLOCK_SIZE)
                       : fs_error(r.err).message.value_or("");
  if (label) {
    co_return orn::fail(orn::Error(
        orn::ErrorKind::IOError,
        fmt::format("unable to load mailbox {} block {}: {}", *label, block.block_id, text)));
  }
  co_return orn::fail(orn::Error(orn::ErrorKind::IOError, text));
}

asio::awaitable<orn::Result<BlockContent>> load_block(Block block,
                                                      std::optional<std::string> label) {
  auto data = std::make_shared<Bytes>();
  BlockPieces to{[data](std::uint64_t size) { data->reserve(static_cast<std::size_t>(size)); },
                 [data](std::span<const std::uint8_t> piece) {
                   data->insert(data->end(), piece.begin(), piece.end());
                 }};
  // A named argument: GCC 12 destroys a braced temporary inside co_await twice.
  Block file{block.block_id, block.path, block.last};
  auto read = co_await stream_block(std::move(file), std::move(label), std::move(to));
  if (!read) co_return orn::fail(std::move(read.error()));
  BlockContent content;
  content.block_id = std::move(block.block_id);
  content.data = std::move(*data);
  content.last = block.last;
  co_return content;
}

}  // namespace kst_mailbox
