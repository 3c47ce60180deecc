/*
 * Wraps the system calls on one append-only block file and turns their errno values into errors
 * that name the path. An append moves two counters, written_ and records_, along with the bytes it
 * leaves in the file, and a failed sync quotes the record count. It hands back plain errno values
 * in Appended, which append_error later puts into words. The two functions at the end work on
 * paths alone and need no open block.
 */
#include "kst-mailbox/block_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kst-mailbox/block.h"
#include "orn-common/log.h"

namespace kst_mailbox {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("kst_mailbox");
  return l;
}

orn::Error io_error(std::string_view what, const std::string& path, int err) {
  return orn::Error::io(fmt::format("{} {}", what, path), err);
}

}  // namespace

orn::Result<std::optional<BlockFile>> BlockFile::create(std::string path) {
  // O_EXCL: an existing file is never truncated; O_APPEND: a file cut short under us is written at
  // its end, never past a hole.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) return std::optional<BlockFile>();
  if (fd < 0) return orn::fail(io_error("unable to create block", path, errno));
  return std::optional<BlockFile>(BlockFile(orn::UniqueFd(fd), std::move(path)));
}

Appended BlockFile::append(std::span<const std::uint8_t> frames, std::size_t keep,
                           WriteFaults* faults) {
  Appended a;
  while (a.done < frames.size()) {
    std::size_t want = frames.size() - a.done;
    if (faults != nullptr) {
      const auto [allowed, err] = faults->allow(want);
      // A fault with room left still lets a short write through. With 27 bytes and room for 12,
      // the first pass writes 12 and the next is allowed 0, which ends the loop with done at 12.
      if (allowed == 0 && err != 0) {
        a.err = err;
        break;
      }
      want = allowed;
    }
    const ssize_t n = ::write(fd_.get(), frames.data() + a.done, want);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would repeat forever, so it ends the append as EIO.
    if (n <= 0) {
      a.err = n < 0 ? errno : EIO;
      break;
    }
    a.done += static_cast<std::size_t>(n);
  }
  written_ += a.done;
  a.kept = a.done;
  if (a.err == 0) {
    records_ += count_frames(frames);
    return a;
  }
  // Frames ending at 8, 17 and 27 with done at 12 and keep at 27 give whole 8 and torn 4. With
  // done at 20 and keep at 8, whole is 8 again and torn is 12.
  const std::size_t whole = frames_within(frames.first(keep), a.done);
  if (whole != a.done) {
    const std::uint64_t torn = a.done - whole;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) {
      a.cut_err = errno;
    } else if (static_cast<std::uint64_t>(st.st_size) < torn) {
      a.cut_err = EIO;  // not where this write put its bytes: nothing to cut back safely
    } else if (::ftruncate(fd_.get(), st.st_size - static_cast<off_t>(torn)) != 0) {
      a.cut_err = errno;
    } else {
      written_ -= torn;
      a.kept = whole;
    }
  }
  // If the cut failed, kept still equals done, so whole frames past `keep` are counted too: they
  // are still in the file.
  records_ += count_frames(frames.first(frames_within(frames, a.kept)));
  return a;
}

orn::Error BlockFile::append_error(const Appended& a) const {
  if (a.cut_err != 0) {
    log().error(
        "{}",
        io_error("unable to cut back the torn end of block", path_, a.cut_err).message.value());
  }
  return io_error("unable to write block", path_, a.err);
}

orn::Result<FileCheck> BlockFile::check() const {
  struct stat st {};
  // Asks the descriptor, not the path, so it still answers after the name is unlinked; the link
  // count is then 0.
  if (::fstat(fd_.get(), &st) != 0)
    return orn::fail(io_error("unable to read block", path_, errno));
  return FileCheck{st.st_nlink == 0, static_cast<std::uint64_t>(st.st_size)};
}

orn::Result<void> BlockFile::sync(WriteFaults* faults) const {
  const int fault = faults != nullptr ? faults->sync_error() : 0;
  // An injected fault takes the place of fsync, which is then not called.
  const int err = fault != 0 ? fault : ::fsync(fd_.get()) == 0 ? 0 : errno;
  if (err == 0) return {};
  return orn::fail(orn::Error::io(
      fmt::format("unable to sync block {}, which holds {} records", path_, records_), err));
}

orn::Result<void> sync_directory(const std::string& dir) {
  orn::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) {
    return orn::fail(io_error("unable to sync mailbox directory", dir, errno));
  }
  return {};
}

orn::Result<void> remove_block_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return orn::fail(io_error("unable to remove empty block", path, errno));
  return {};
}

}  // namespace kst_mailbox
