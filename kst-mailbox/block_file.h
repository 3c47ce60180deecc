// One block file being written, and nothing else: created under a name no file holds, whole
// frames appended at its end, a torn end cut back, looked at, synced and closed. Every call blocks
// (the writer makes them on the blocking pool) and says what happened; what to do about it (which
// block, when to rotate, what to hold or lose) is the writer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orn-common/error.h"
#include "orn-common/unique_fd.h"

namespace kst_mailbox {

// Block writes made to fail, for tests: once armed, the block writes of the mailboxes that share it
// take `room` more bytes in all and then fail with `err`, as on a disk that fills up; healed, they
// work again. Syncs of block files fail apart, with the error given to fail_sync, as after a disk
// that lost written pages. Creating and cutting files are left alone.
class WriteFaults {
 public:
  void fail(int err, std::uint64_t room = 0) {
    std::lock_guard lock(mu_);
    err_ = err;
    room_ = room;
  }
  void fail_sync(int err) {
    std::lock_guard lock(mu_);
    sync_err_ = err;
  }
  void heal() {
    std::lock_guard lock(mu_);
    err_ = 0;
    sync_err_ = 0;
  }
  // The error a block sync fails with (0: none).
  int sync_error() {
    std::lock_guard lock(mu_);
    return sync_err_;
  }
  // Of `n` bytes about to be written: how many may be, and the error once they are (0: none).
  std::pair<std::size_t, int> allow(std::size_t n) {
    std::lock_guard lock(mu_);
    if (err_ == 0) return {n, 0};
    const std::size_t k = n < room_ ? n : static_cast<std::size_t>(room_);
    room_ -= k;
    return {k, k < n ? err_ : 0};
  }

 private:
  std::mutex mu_;
  int err_ = 0;
  std::uint64_t room_ = 0;
  int sync_err_ = 0;
};

// What an append did.
struct Appended {
  std::size_t done = 0;  // bytes the file took
  std::size_t kept = 0;  // of those, the bytes that stay in it
  int err = 0;           // why the rest was not taken (0: everything was)
  int cut_err = 0;       // why a torn end could not be cut back (0: it was, or there was none)
};

// What a look at the file found.
struct FileCheck {
  bool removed = false;    // its last name is gone
  std::uint64_t size = 0;  // as the file system has it: shorter than written() when cut under us
};

class BlockFile {
 public:
  BlockFile() = default;

  // Creates the file `path` for appending, with permission bits 0666 (before the umask). A file
  // that exists under that name (even one made behind the writer's back) is never opened: nothing
  // then. Otherwise IOError "unable to create block <path>: <cause>".
  static orn::Result<std::optional<BlockFile>> create(std::string path);

  const std::string& path() const { return path_; }
  bool is_open() const { return static_cast<bool>(fd_); }
  // Bytes handed to the file and kept, and the whole frames among them.
  std::uint64_t written() const { return written_; }
  std::uint64_t records() const { return records_; }

  // Appends `frames` (whole frames, back to back) at the file's end, in as many writes as it
  // takes. When a write fails, the file is cut back to the end of the last whole frame that
  // reached it among the first `keep` bytes of `frames` (a boundary between frames), so that
  // neither a torn frame nor one whose requester is told of the failure stays in it. The cut is
  // measured from the file's actual end, where the bytes went: a file cut short under us is
  // shorter than what was written to it, and cutting from that count would leave the torn frame
  // and pad it with zeros, which hides the damage from the next check. `faults`: tests.
  Appended append(std::span<const std::uint8_t> frames, std::size_t keep, WriteFaults* faults);
  // The error of an append that failed: IOError "unable to write block <path>: <cause>". A cut
  // back that failed is logged at error level.
  orn::Error append_error(const Appended& a) const;

  // The file as the file system has it. IOError "unable to read block <path>: <cause>".
  orn::Result<FileCheck> check() const;

  // Asks the system to write the file's data to disk. IOError "unable to sync block <path>,
  // which holds <n> records: <cause>". `faults`: tests.
  orn::Result<void> sync(WriteFaults* faults) const;

  void close() { fd_.reset(); }

 private:
  BlockFile(orn::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  orn::UniqueFd fd_;
  std::string path_;
  std::uint64_t written_ = 0;
  std::uint64_t records_ = 0;
};

// Syncs the directory `dir`, so that a new entry in it reaches the disk. IOError "unable to sync
// mailbox directory <dir>: <cause>".
orn::Result<void> sync_directory(const std::string& dir);

// Removes the block file `path`. IOError "unable to remove empty block <path>: <cause>" (only
// empty blocks are removed by the writer).
orn::Result<void> remove_block_file(const std::string& path);

}  // namespace kst_mailbox
