// The tasks behind a mailbox: the writer, which owns the block being written, and the cleaner.
// Internal to the mailbox; Mailbox::create starts them. The writer holds the policy (what goes
// into which block, when a block is rotated, what is held or lost while writes fail); its block
// file's operations are BlockFile's (block_file.h).
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kst-mailbox/block.h"
#include "kst-mailbox/block_file.h"
#include "kst-mailbox/clock.h"
#include "kst-mailbox/command_queue.h"

namespace kst_mailbox {

// The name of the block being written, shared by the writer, the cleaner and the handle, which
// never hand out, list, delete or clean it. While the writer creates the next block, that name is
// shielded too: the cleaner never takes the new empty file for a stray one, and the block being
// closed stays shielded until everything meant for it is in its file. The lock is held for one
// assignment or comparison only.
class CurrentBlock {
 public:
  // The block being written is `name` from now on; no other name is shielded.
  void set(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
    next_.reset();
  }
  // A block named `name` is about to be created: shielded beside the current one until set() or
  // unshield().
  void shield(std::string name) {
    std::lock_guard lock(mu_);
    next_ = std::move(name);
  }
  void unshield() {
    std::lock_guard lock(mu_);
    next_.reset();
  }
  // No block is open.
  void clear() {
    std::lock_guard lock(mu_);
    name_.reset();
    next_.reset();
  }
  // Whether `name` is the block being written or the one being created.
  bool is(std::string_view name) const {
    std::lock_guard lock(mu_);
    return (name_ && *name_ == name) || (next_ && *next_ == name);
  }
  // The block being written.
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return name_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> name_;
  std::optional<std::string> next_;
};

struct WriterConfig {
  std::string dir;
  Duration block_ttl{};
  std::uint64_t max_block_size = 0;
  std::size_t hold_limit = 0;  // 0: max_block_size within HOLD_LIMIT_MIN and HOLD_LIMIT_MAX
  std::uint64_t block_limit = BLOCK_HARD_LIMIT;
  std::shared_ptr<WriteFaults> faults;
  bool auto_flush = false;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<CurrentBlock> current;
  std::shared_ptr<MailboxClock> clock;
};

// Records wait in the writer's memory until this many bytes have gathered, a tick comes or a
// command writes them out (without auto_flush).
inline constexpr std::size_t WRITE_OUT_SIZE = 8192;

// Body of the writer task: serves commands and intake records until a Close or until every sender
// has gone. Blocks are named by the second they are opened in: a rotation that finds no free name
// (the block was opened in this second, or another file holds the name) leaves the block open
// and rotates at the first write or tick after a free second, so nothing waits for the clock; a
// rotation command is answered then. No block grows past `block_limit`: what does not fit waits
// for the next block, and the writer for the next second when no name is free yet. Every tick
// writes out what is buffered, and a block that was removed or cut short under the writer is
// logged and replaced.
// A write that fails part-way is cut back to the last whole frame, and the writes fail until a
// retry at a tick a second later works: meanwhile commands are answered with the error at once,
// intake records are held up to `hold_limit` bytes and lost past it, counted, and the error line
// "mailbox writer {dir} error: {err}" (with the count) comes at most once a second. The block
// given up stays a closed block; an empty one stays the block being written and takes the retries
// (no new file a second). Once a retry works, the writer logs how many records were lost.
// A close, or every sender gone, writes everything taken into a block file and syncs it, into a
// new block when the one being written cannot take it (waiting a few seconds at most for a free
// name), or ends with an error that says how many records were lost. A sync that fails ends it
// with that error, naming the block and how many records it holds: the disk may have dropped
// what the file was given, and what the writer still holds cannot replace it.
asio::awaitable<void> run_mailbox_writer(WriterConfig cfg);

struct CleanerConfig {
  std::string dir;
  Duration keep{};
  Duration cleanup_period{};
  std::shared_ptr<CurrentBlock> current;
  std::shared_ptr<MailboxClock> clock;
};

// Body of the cleaner task: a pass at once and then every `cleanup_period` (missed passes run back
// to back) removes empty block files and blocks last modified more than `keep` ago, never the
// block being written. After a failed pass it logs "mailbox clenear {dir} error: {err}" and starts
// again after about a second. Runs until aborted.
asio::awaitable<void> run_mailbox_cleaner(CleanerConfig cfg);

// `dir` joined with `name` by a single '/'.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace kst_mailbox
