// The tasks behind a mailbox: the writer, which owns the block being written, and the cleaner.
// Internal to the mailbox; Mailbox::create starts them.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kst-mailbox/clock.h"
#include "kst-mailbox/command_queue.h"

namespace kst_mailbox {

// The name of the block being written, shared by the writer (which sets it before the block's
// file exists, so the cleaner never takes a new empty block for a stray one), the cleaner and the
// handle. The lock is held for one assignment or comparison only.
class CurrentBlock {
 public:
  void set(std::string name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }
  void clear() {
    std::lock_guard lock(mu_);
    name_.reset();
  }
  bool is(std::string_view name) const {
    std::lock_guard lock(mu_);
    return name_ && *name_ == name;
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return name_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> name_;
};

struct WriterConfig {
  std::string dir;
  Duration block_ttl{};
  std::uint64_t max_block_size = 0;
  bool auto_flush = false;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<CurrentBlock> current;
  std::shared_ptr<MailboxClock> clock;
};

// Body of the writer task: serves commands until a Close or until every sender has gone; after a
// failure it logs "mailbox writer {dir} error: {err}", clears the current block name, pauses about
// a second and starts over with a new block. Records that had been acknowledged and had not
// reached the abandoned block's file go into the next block.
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
