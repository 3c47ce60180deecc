// A mailbox: an append-only store of records (item states) kept as block files in one directory.
//
// One writer task per mailbox owns the block being written: it appends CRC-framed records through
// an 8 KiB buffer, writes the buffer out when it fills, on every 1-second tick and when asked,
// rotates the block when it grows past `max_block_size`, when it is older than `block_ttl` and on
// request (at most one new block a second: blocks are named by the second they are opened in, and
// a block that cannot be rotated yet goes on taking records, never past `block_limit`: what one
// reply can carry to a peer). When a block write fails the block is cut back to its last whole
// frame and the writer tries again every second; meanwhile it holds what its intake brings up to
// `hold_limit` and loses the rest, counted and logged at most once a second. A close, or the last
// handle dropped, writes everything taken into a block file or says how many records were lost.
// A cleaner task removes blocks nobody fetched within `keep`. Every other task
// reaches the writer through a bounded command channel (`queue_size`) with one-shot replies, so
// commands are served one at a time in arrival order; records nobody waits for (the collector's
// state events) go through the intake beside it, bounded by bytes, without waiting. All
// file-system work runs on the runtime's blocking pool.
//
// Blocks are handed out oldest first (`get_block`), read whole (`load_block`), deleted by name
// once processed (`delete_block`) and listed (`list_blocks`). Only names of the form "mbb_"
// followed by decimal digits count as blocks anywhere (see is_block_name).
//
// Lifetime: create a mailbox inside a runtime task; `close` it (or drop the last handle) while the
// runtime is still running, since both stop its tasks through the runtime.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/clock.h"
#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"

namespace kst_mailbox {

using Bytes = std::vector<std::uint8_t>;

// How many bytes of records the intake of a mailbox holds for its writer: a few seconds of a busy
// plant's stream while a block is synced, far more than a writer that keeps up ever leaves there.
inline constexpr std::size_t INTAKE_LIMIT = 4 << 20;

class CommandQueue;
class CurrentBlock;
class WriteFaults;

struct MailboxOptions {
  std::string path;                  // the mailbox directory, created with its parents
  Duration block_ttl{};              // the block being written is rotated once older than this
  Duration keep{};                   // the cleaner removes blocks last modified longer ago
  Duration cleanup_period{};         // how often the cleaner runs; positive
  std::uint64_t max_block_size = 0;  // rotate once a block holds more bytes than this
  std::size_t queue_size = 0;        // capacity of the command channel; at least 1
  bool auto_flush = false;           // write out after every record; sync every new directory entry
  bool auto_enabled = false;         // initial enabled flag
  std::size_t intake_limit = INTAKE_LIMIT;  // bytes of records the intake holds
  // Bytes of records the writer holds while block writes fail; past them records are lost, and
  // counted. 0: max_block_size, within HOLD_LIMIT_MIN and HOLD_LIMIT_MAX.
  std::size_t hold_limit = 0;
  // No block file grows past this (tests lower it).
  std::uint64_t block_limit = BLOCK_HARD_LIMIT;
  std::shared_ptr<WriteFaults> write_faults;  // tests: block writes that fail
};

// What a writer whose block writes fail holds by default: about a block's worth of records.
inline constexpr std::size_t HOLD_LIMIT_MIN = 1 << 20;
inline constexpr std::size_t HOLD_LIMIT_MAX = 8 << 20;

struct PushFlags {
  bool wait = false;      // wait for room in a full channel instead of failing "the writer is busy"
  bool no_flush = false;  // do not write out after this record even with auto_flush
  bool force = false;     // write into a disabled mailbox too
};

// One closed block, as list_blocks reports it.
struct BlockInfo {
  std::string block_id;  // the file name
  std::string path;      // the mailbox directory joined with the file name
  std::uint64_t size = 0;
  bool operator==(const BlockInfo&) const = default;
};

// The block get_block hands out.
struct Block {
  std::string block_id;
  // The block file: the mailbox directory as resolved when the mailbox was made (absolute, no
  // symbolic link), joined with the block's name, which is never resolved.
  std::string path;
  bool last = false;  // it was the block being written and has just been rotated
  bool operator==(const Block&) const = default;
};

class Mailbox : public std::enable_shared_from_this<Mailbox> {
  struct Private {};

 public:
  // Creates the directory (with its parents; an existing one is used as it is), starts the writer
  // and the cleaner on the calling task's runtime and returns the shared handle. A directory that
  // cannot be created is IOError; a queue_size of 0 or a cleanup_period that is not positive is
  // InvalidData. A directory that exists but cannot be written is accepted: the writer meets the
  // error when it opens its first block. `clock` is for tests.
  static asio::awaitable<orn::Result<std::shared_ptr<Mailbox>>> create(
      std::string name, MailboxOptions options,
      std::shared_ptr<MailboxClock> clock = system_clock());

  Mailbox(Private, std::string name, std::string path, std::string real_path,
          std::shared_ptr<CurrentBlock> current, std::shared_ptr<CommandQueue> queue,
          std::shared_ptr<MailboxClock> clock);
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  // Closes the command channel and aborts the cleaner. The writer writes what it has taken into a
  // block file, as at a close, and stops by itself; a loss is logged.
  ~Mailbox();

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // SHA-256 of the directory path; mailboxes compare and order by it.
  const std::array<std::uint8_t, 32>& path_digest() const { return path_digest_; }

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

  // The file name of the block being written; nothing while no block is open.
  std::optional<std::string> current_block() const;

  // Appends one record and waits for the writer's answer (it comes after any rotation the record
  // caused). A disabled mailbox without `force` succeeds at once and writes nothing. Errors:
  // ResourceBusy "the writer is busy" (channel full, no `wait`), InvalidData "frame too large"
  // (payload over 65535 bytes; the writer goes on), CoreError "sending into a closed channel"
  // (the writer has stopped), CoreError "channel closed" (it stopped before answering), IOError
  // (a write, flush or rotation failed; until a retry a second later works, every push gets that
  // reason at once). The payload is shared, never copied: one buffer can go to every mailbox that
  // takes the record.
  asio::awaitable<orn::Result<void>> push(std::uint8_t kind, std::shared_ptr<const Bytes> payload,
                                          PushFlags flags = {});

  // The intake: records nobody waits for, framed (append_frame) one after another in `frames`.
  // Takes the whole frames at the front that fit under the intake's limit at once, never waiting,
  // and leaves the ones refused in `frames` (none when all went in) for the caller to hold back
  // until the writer has taken the intake (intake_taken) or to give up.
  // The writer takes the intake whole, after the commands queued before it, once it holds a
  // buffer's worth (with auto_flush: at once), at its next tick, before any command and at a
  // close; while block writes fail it holds them up to its hold limit and loses the rest, counted.
  // False, with nothing taken, once the writer has stopped. The caller checks the enabled flag and
  // the record size.
  bool add_records(Bytes& frames);
  // Waits until the writer has taken what the intake holds, or has stopped: true then; false when
  // `deadline` passed first (the writer is stuck, or has no block to write into).
  asio::awaitable<bool> intake_taken(orn::rt::Clock::time_point deadline);

  // Writes out and syncs the block being written (or removes it when it holds nothing) and opens a
  // new one; returns once the new one is open, which is at the next second when the block was
  // opened in this one (records meanwhile go into it). While block writes fail: the reason, at
  // once. A rotation still waiting when the mailbox closes is Aborted "mailbox is closing": the
  // block it was to close is closed by the close, not rotated.
  asio::awaitable<orn::Result<void>> rotate();

  // Writes what the intake holds, writes out and syncs the block being written (or removes it when
  // empty), stops the writer and the cleaner and clears the current block name. Whatever the writer
  // has taken goes into a block file: into a new block when the one being written cannot take it
  // (removed or cut under the writer, or its writes fail), for which the close may wait a few
  // seconds for a free name; failing that, IOError "<n> records of mailbox <dir> were lost: <why>"
  // (the writer's error itself when nothing was lost). A sync that fails gives IOError "unable to
  // sync block <path>, which holds <n> records: <cause>". The writer's answer, whatever it says,
  // comes back; a writer that had already stopped gives "sending into a closed channel" or "channel
  // closed" and nothing is stopped. Later pushes fail with "sending into a closed channel".
  asio::awaitable<orn::Result<void>> close();

  // The closed blocks that hold data (the block being written excluded), sorted by name as bytes.
  asio::awaitable<orn::Result<std::vector<BlockInfo>>> list_blocks() const;

  // Removes a processed block. InvalidData "invalid block name" unless `block_id` is a block name;
  // AccessDenied "the block is in use" for the block being written; IOError when it cannot be
  // removed (a missing file included).
  asio::awaitable<orn::Result<void>> delete_block(std::string block_id) const;

  // The block to replicate next: the one with data that was modified longest ago. When that is the
  // block being written it is rotated first and handed out with `last` set. Nothing when no block
  // holds data on disk. Before it is handed out, its name is opened in the directory without
  // following a link and must still be the regular file the walk found: IOError "block file
  // <path> is not a regular file" or "block file <path> was replaced while being handed out"
  // otherwise. A rotation the close met is Aborted "mailbox is closing".
  asio::awaitable<orn::Result<std::optional<Block>>> get_block();

  // Rotates, then removes every closed block whatever its age (a warning per block; a failed
  // removal is logged and skipped).
  asio::awaitable<orn::Result<void>> cleanup();

  // Bytes in the mailbox's block files, the block being written included (what reached its file).
  asio::awaitable<orn::Result<std::uint64_t>> total_size() const;

  friend bool operator==(const Mailbox& a, const Mailbox& b) {
    return a.path_digest_ == b.path_digest_;
  }
  friend std::strong_ordering operator<=>(const Mailbox& a, const Mailbox& b);

 private:
  // Aborts the cleaner, and the writer with `writer_too`.
  void stop_tasks(bool writer_too);

  std::string name_;
  std::string path_;
  std::string real_path_;  // path_ resolved once, when the mailbox was made
  std::array<std::uint8_t, 32> path_digest_{};
  std::shared_ptr<CurrentBlock> current_;
  std::shared_ptr<CommandQueue> queue_;
  std::shared_ptr<MailboxClock> clock_;
  std::atomic<bool> enabled_{false};
  std::mutex writer_mu_;
  std::optional<orn::rt::TaskHandle<void>> writer_;
  std::mutex cleaner_mu_;
  std::optional<orn::rt::TaskHandle<void>> cleaner_;
};

// The order of mailboxes: each digest read as four unsigned 64-bit words, each from 8 bytes taken
// little-endian, compared first word first.
std::strong_ordering compare_path_digests(const std::array<std::uint8_t, 32>& a,
                                          const std::array<std::uint8_t, 32>& b);

// Orders shared handles as the mailboxes they point to.
struct MailboxOrder {
  bool operator()(const std::shared_ptr<Mailbox>& a, const std::shared_ptr<Mailbox>& b) const {
    return *a < *b;
  }
};

// The largest block file load_block reads into memory. A writer closes a block once it holds
// more than its max_block_size (2 MB unless configured) plus at most one record, and never lets
// one pass BLOCK_HARD_LIMIT; a file larger than this is no block anybody should hand to a peer
// whole, and refusing it keeps a stray huge file named like a block from exhausting memory.
inline constexpr std::uint64_t MAX_LOAD_BLOCK_SIZE = std::uint64_t{256} << 20;

// Reads the whole file at `block.path` (the path is used as it is) into a BlockContent with the
// same block_id and last flag. InvalidData "invalid block name" unless block_id is a block name.
// A read failure is IOError: "unable to load mailbox <label> block <block_id>: <system text>"
// with a label, the system's text alone without one. A file over MAX_LOAD_BLOCK_SIZE is not read:
// IOError "block file <path> is <size> bytes, over the limit of <limit> bytes" (with the same
// prefix when labelled). The last part of the path is not followed when it is a symbolic link,
// and only a regular file is read: IOError "block file <path> is not a regular file" otherwise
// (a directory gives the system's text, as a read would).
asio::awaitable<orn::Result<BlockContent>> load_block(Block block,
                                                      std::optional<std::string> label = {});

// What to do with a block file's bytes as they are read, for a caller that turns the file into
// something else without holding it whole: `start` once, with the size fstat gave, before
// `piece` is given each piece read, in file order. Both run on the blocking pool, inside the read;
// they own what they write to, so a read that outlives its caller writes to nothing freed.
struct BlockPieces {
  std::function<void(std::uint64_t size)> start;
  std::function<void(std::span<const std::uint8_t> piece)> piece;
};

// Reads the block file as load_block does (the same checks, limit and errors), handing its bytes
// to `to` as they are read instead of keeping them. On an error the pieces given so far are to
// be dropped.
asio::awaitable<orn::Result<void>> stream_block(Block block, std::optional<std::string> label,
                                                BlockPieces to);

// Reads `fd` from its position to the end into `data` (replacing what it held), sized ahead from
// fstat so a block file lands in one allocation, and never more than `max` bytes. Gives 0, EFBIG
// when the file holds more than `max` bytes (`data` then holds what was read), or the errno of
// the failed read. Blocks: call it on the blocking pool.
int read_to_end(int fd, Bytes& data, std::uint64_t max);

// read_to_end handing the bytes to `to` piece by piece (through a buffer on the calling thread's
// stack: no allocation), the size from fstat first (0 when fstat fails). Gives 0, EFBIG once more
// than `max` bytes were read or fstat says the file holds more, or the errno of the failed read.
int read_pieces(int fd, std::uint64_t max, const BlockPieces& to);

}  // namespace kst_mailbox
