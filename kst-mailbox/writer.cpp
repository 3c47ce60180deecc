#include "kst-mailbox/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/log.h"
#include "orn-common/unique_fd.h"

namespace kst_mailbox {

namespace {

constexpr Duration TICK = std::chrono::seconds(1);
constexpr Duration RETRY_PAUSE = std::chrono::seconds(1);

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("kst_mailbox");
  return l;
}

using Fd = orn::UniqueFd;

// The block being written; owned by the writer task alone.
struct OpenBlock {
  Fd file;
  std::string name;
  std::string path;
  std::uint64_t secs = 0;  // the second in its name
  MonoTime opened{};
  std::uint64_t bytes = 0;    // frames appended to this block, buffered ones included
  std::uint64_t written = 0;  // bytes handed to its file
};

struct IoResult {
  std::size_t done = 0;
  int err = 0;
};

IoResult write_all(int fd, const std::uint8_t* data, std::size_t size) {
  IoResult r;
  while (r.done < size) {
    const ssize_t n = ::write(fd, data + r.done, size - r.done);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      return r;
    }
    if (n == 0) {
      r.err = EIO;
      return r;
    }
    r.done += static_cast<std::size_t>(n);
  }
  return r;
}

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

// Frames accepted but not yet handed to the block file. It outlives one block: frames that had
// been acknowledged and did not reach an abandoned block go into the next one.
class PendingFrames {
 public:
  PendingFrames() { data_.reserve(WRITE_OUT_SIZE); }

  std::span<const std::uint8_t> bytes() const { return data_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Room for a frame of `n` bytes before the buffer is due to be written out.
  bool fits(std::size_t n) const {
    return n <= WRITE_OUT_SIZE && data_.size() <= WRITE_OUT_SIZE - n;
  }

  void append(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    data_.insert(data_.end(), header.begin(), header.end());
    data_.insert(data_.end(), payload.begin(), payload.end());
  }
  void append(std::span<const std::uint8_t> frames) {
    data_.insert(data_.end(), frames.begin(), frames.end());
  }
  // Takes all of `frames` with their storage when nothing is pending (`frames` then gets this
  // buffer's, empty), else by copy.
  void take(Bytes& frames) {
    if (data_.empty()) {
      data_.swap(frames);
    } else {
      append(frames);
    }
    frames.clear();
  }

  // Everything buffered now belongs to records whose requesters have had their answers (or that
  // nobody waits for).
  void acknowledge() { acked_ = data_.size(); }
  void clear() {
    data_.clear();
    acked_ = 0;
  }

  // After the first `written` bytes reached the file and the rest did not: keeps the acknowledged
  // frames that did not reach it whole, and drops the rest, whose requester is told of the failure.
  void keep_unwritten(std::size_t written) {
    std::size_t from = 0;
    while (from < acked_) {
      const std::size_t len = data_[from + 5] | std::size_t(data_[from + 6]) << 8;
      const std::size_t end = from + FRAME_HEADER_SIZE + len;
      if (end > written) break;
      from = end;
    }
    const std::size_t keep = acked_ > from ? acked_ - from : 0;
    std::memmove(data_.data(), data_.data() + from, keep);
    data_.resize(keep);
    acked_ = keep;
  }

 private:
  Bytes data_;
  std::size_t acked_ = 0;
};

orn::Error io_error(std::string_view what, const std::string& path, int err) {
  return orn::Error::io(fmt::format("{} {}", what, path), err);
}

// Ticks for the writer at every change of second of the wall clock, when a name for a new block
// comes free.
asio::awaitable<void> run_ticker(std::shared_ptr<CommandQueue> queue,
                                 std::shared_ptr<MailboxClock> clock) {
  for (;;) {
    auto into = std::chrono::duration_cast<Duration>(clock->wall_now().time_since_epoch() % TICK);
    if (into < Duration::zero()) into = Duration::zero();
    co_await sleep_until(*clock, clock->mono_now() + (TICK - into));
    queue->tick();
  }
}

class MailboxWriter final : public QuickWrite {
 public:
  explicit MailboxWriter(WriterConfig cfg) : cfg_(std::move(cfg)) {}

  asio::awaitable<void> run() {
    // The receiving end goes with the task, however it ends: later commands and records are
    // refused and queued commands are answered "channel closed".
    struct ReceiverGone {
      std::shared_ptr<CommandQueue> queue;
      ~ReceiverGone() { queue->close_receiver(); }
    };
    ReceiverGone gone{cfg_.queue};
    struct TickerGone {
      orn::rt::TaskHandle<void> ticker;
      ~TickerGone() { ticker.abort(); }
    };
    const auto ex = co_await asio::this_coro::executor;
    TickerGone ticker{orn::rt::spawn(ex, run_ticker(cfg_.queue, cfg_.clock))};
    co_await open_next();
    // Released before every suspension below, and when the loop ends.
    detail::WakeBatch answered(ex);
    for (;;) {
      pending_.acknowledge();
      auto next = cfg_.queue->try_next(block_ ? &records_ : nullptr);
      if (!next) {
        answered.release();
        co_await cfg_.queue->wait_next(block_ ? this : nullptr, block_.has_value());
        continue;
      }
      WriterEvent& ev = *next;
      if (ev.type == WriterEvent::Type::Command && ev.command.type == CommandType::Write) {
        WriterCommand& cmd = ev.command;
        if (cmd.payload->size() > MAX_FRAME_PAYLOAD) {
          cmd.reply.answer(orn::fail(orn::Error::invalid_data("frame too large")), &answered);
          continue;
        }
        if (!block_) {
          cmd.reply.answer(orn::fail(*open_error_), &answered);
          continue;
        }
        if (append_buffered(cmd.kind, *cmd.payload, cmd.no_flush)) {
          cmd.reply.answer(orn::Result<void>(), &answered);
          continue;
        }
      }
      answered.release();
      switch (ev.type) {
        case WriterEvent::Type::Closed:
          if (block_) {
            if (auto r = co_await flush(); !r) report(r.error());
          }
          co_return;
        case WriterEvent::Type::Tick:
          co_await on_tick();
          break;
        case WriterEvent::Type::Records:
          if (auto r = co_await on_records(); !r) co_await recover(r.error());
          break;
        case WriterEvent::Type::Command:
          if (ev.command.type == CommandType::Close) {
            // Answered, whatever the answer, the writer stops: the handle stops its tasks next.
            co_await on_close(std::move(ev.command.reply));
            co_return;
          }
          co_await on_command(ev.command, answered);
          break;
      }
    }
  }

 private:
  const MailboxClock& clock() const { return *cfg_.clock; }

  std::uint64_t wall_secs() const {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch())
            .count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }

  bool rotation_wanted() const { return rotation_due_ || !rotations_.empty(); }

  // A write or a rotation (a Close is served by on_close).
  asio::awaitable<void> on_command(WriterCommand& cmd, detail::WakeBatch& answered) {
    if (!block_) {
      // No block can be opened: the command is answered with the reason, not kept waiting.
      cmd.reply.answer(orn::fail(*open_error_), &answered);
      co_return;
    }
    if (cmd.type == CommandType::Rotate) {
      rotations_.push_back(std::move(cmd.reply));
      if (auto r = co_await try_rotate(); !r) co_await recover(r.error());
      co_return;
    }
    // A write that needs a file operation (the others were appended by the caller).
    auto r = co_await on_write(cmd.kind, *cmd.payload, cmd.no_flush);
    // An answer nobody waits for any more is dropped; the records stay written. It goes with the
    // answers to the commands served next, or when the loop ends.
    cmd.reply.answer(r, &answered);
    if (!r) co_await recover(r.error());
  }

  // Opens a block named by the second of the wall clock. When another file holds that name, the
  // writer waits for the next second: it has no block to go on with meanwhile. Any other failure
  // is logged and leaves the writer without a block until a tick a second later.
  asio::awaitable<void> open_next() {
    for (;;) {
      auto opened = co_await create(wall_secs(), true);
      if (opened && *opened) {
        block_ = std::move(**opened);
        cfg_.current->set(block_->name);
        open_error_.reset();
        co_return;
      }
      if (!opened) {
        log().error("mailbox writer {} error: {}", cfg_.dir, opened.error());
        open_error_ = std::move(opened.error());
        next_retry_ = clock().mono_now() + RETRY_PAUSE;
        cfg_.current->clear();
        co_return;
      }
      // The name belongs to a file we do not own: wait for the next second of the wall clock.
      cfg_.current->clear();
      auto into = clock().wall_now().time_since_epoch() % std::chrono::seconds(1);
      if (into.count() < 0) into = decltype(into)::zero();
      co_await sleep_until(clock(), clock().mono_now() + (TICK - into));
    }
  }

  // Creates the block of second `secs`: the block, nothing when a file of that name exists, or the
  // error. Its name is shielded from the cleaner before the file exists; when no block is open
  // (`current`) it is the current block's name from then on. O_EXCL: an existing file of that name
  // (even one made behind our back) is never truncated; O_APPEND: a file cut short under us is
  // written at its end, never past a hole.
  asio::awaitable<orn::Result<std::optional<OpenBlock>>> create(std::uint64_t secs,
                                                                bool current = false) {
    OpenBlock b;
    b.secs = secs;
    b.name = BlockId{secs}.name();
    b.path = join_path(cfg_.dir, b.name);
    b.opened = clock().mono_now();
    if (current) {
      cfg_.current->set(b.name);
    } else {
      cfg_.current->shield(b.name);
    }
    const char* path = b.path.c_str();
    auto make = [path] {
      const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
      return fd >= 0 ? fd : -errno;
    };
    const int fd = co_await orn::rt::blocking(std::move(make));
    if (fd == -EEXIST) {
      cfg_.current->unshield();
      co_return std::nullopt;
    }
    if (fd < 0) {
      cfg_.current->unshield();
      co_return orn::fail(io_error("unable to create block", b.path, -fd));
    }
    b.file = Fd(fd);
    log().debug("new block opened {}", b.path);
    if (cfg_.auto_flush) {
      const char* dir = cfg_.dir.c_str();
      auto sync_dir = [dir] {
        Fd d(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() < 0) return errno;
        return errno_of(::fsync(d.get()));
      };
      const int err = co_await orn::rt::blocking(std::move(sync_dir));
      if (err != 0) {
        // The new, empty file stays; the cleaner removes it once it is no longer shielded.
        cfg_.current->unshield();
        co_await close_file(std::move(b.file));
        co_return orn::fail(io_error("unable to sync mailbox directory", cfg_.dir, err));
      }
    }
    // Frames carried over from an abandoned block belong to this one now.
    b.bytes = pending_.size();
    co_return std::optional<OpenBlock>(std::move(b));
  }

  // Rotates the block when a name for the next one is free: the block's own name once its file is
  // gone (an empty block is removed for that), else the name of a later second that no file holds.
  // Otherwise the block stays open and the rotation is tried again at the next write or tick.
  // The block ends as the commands waiting ask: written out and synced for a Rotate, written out
  // for a rotation by size or age, removed when it holds nothing, left as it is when it was
  // removed or cut short under us (what is buffered goes into the next block).
  asio::awaitable<orn::Result<void>> try_rotate() {
    OpenBlock& old = *block_;
    const std::uint64_t now = wall_secs();
    const bool remove = old.bytes == 0 && !abandoned_;
    const bool same_name = now == old.secs;
    if ((same_name && !remove && !gone_) || name_taken_ == now) co_return orn::Result<void>();
    if (same_name && remove) {
      // Nothing more goes into it, whatever comes of the name.
      co_await remove_file(old.path);
      abandoned_ = gone_ = true;
    }
    auto next = co_await create(now);
    if (!next) {
      // No block can be made here now: the writer goes without one until a later attempt.
      opening_failed_ = true;
      co_return orn::fail(std::move(next.error()));
    }
    if (!*next) {
      name_taken_ = now;
      co_return orn::Result<void>();
    }
    orn::Result<void> ended;
    if (!abandoned_ && !remove) {
      ended = co_await flush();
      if (ended && !rotations_.empty()) ended = co_await sync();
    } else if (remove && !gone_) {
      co_await remove_file(old.path);
    }
    co_await close_file(std::move(old.file));
    block_ = std::move(**next);
    // What the old block could not take is carried over.
    block_->bytes = pending_.size();
    cfg_.current->set(block_->name);
    rotation_due_ = abandoned_ = gone_ = false;
    name_taken_.reset();
    if (!ended) {
      report(ended.error());
    } else {
      for (auto& r : std::exchange(rotations_, {})) r.answer(orn::Result<void>());
    }
    co_return orn::Result<void>();
  }

  // A file operation failed: logged, and the rotations waiting are told.
  void report(const orn::Error& e) {
    log().error("mailbox writer {} error: {}", cfg_.dir, e);
    for (auto& r : std::exchange(rotations_, {})) r.answer(orn::fail(e));
  }

  // After a failed file operation: the block being written is given up (its file stays, a closed
  // block like any other) and the next one opened, unless opening one is what failed: then the
  // writer goes on without a block until a tick a second later. The writer's state is settled
  // before the rotations waiting hear of the failure: whoever is told finds the writer without the
  // block, and the next attempt counted from this one, however long the old file takes to close.
  asio::awaitable<void> recover(const orn::Error& e) {
    Fd file;
    if (block_) file = std::move(block_->file);
    block_.reset();
    cfg_.current->clear();
    rotation_due_ = abandoned_ = gone_ = false;
    name_taken_.reset();
    const bool opening = std::exchange(opening_failed_, false);
    if (opening) {
      open_error_ = e;
      next_retry_ = clock().mono_now() + RETRY_PAUSE;
    }
    report(e);
    co_await close_file(std::move(file));
    if (!opening) co_await open_next();
  }

  asio::awaitable<void> on_tick() {
    if (!block_) {
      // Tried again a second after the last attempt, however many ticks have piled up.
      if (clock().mono_now() >= next_retry_) co_await open_next();
      co_return;
    }
    orn::Result<void> r;
    if (cfg_.queue->take_records(records_)) r = co_await append_frames(records_, true);
    if (r) r = co_await write_out_and_check();
    if (r && !rotation_due_ && clock().mono_now() - block_->opened > cfg_.block_ttl) {
      log().debug("rotating block due to ttl, mailbox {}", cfg_.dir);
      rotation_due_ = true;
    }
    if (r && rotation_wanted()) r = co_await try_rotate();
    if (!r) co_await recover(r.error());
  }

  asio::awaitable<orn::Result<void>> on_records() {
    auto r = co_await append_frames(records_, true);
    if (r && (cfg_.auto_flush || pending_.size() >= WRITE_OUT_SIZE)) r = co_await flush(true);
    co_return r;
  }

  asio::awaitable<orn::Result<void>> on_write(std::uint8_t kind,
                                              std::span<const std::uint8_t> payload,
                                              bool no_flush) {
    log().trace("writing block, mailbox {}", cfg_.dir);
    frame_.clear();
    (void)append_frame(frame_, kind, payload);  // the size was checked by the caller
    auto r = co_await append_frames(frame_, false);
    if (r && cfg_.auto_flush && !no_flush) r = co_await flush();
    co_return r;
  }

  // Appends whole frames to the block being written, in order. Where the block passes its size
  // limit the frames are split: the frame that passes it is the last one of the block, which is
  // rotated there when a name is free; otherwise the rest goes on into it, short of the largest
  // block load_block reads (then the writer waits for the next second). `acked`: nobody waits
  // for an answer about these frames (intake records, written out by the caller); others are
  // written out once the buffer holds WRITE_OUT_SIZE bytes. `frames` is left empty.
  asio::awaitable<orn::Result<void>> append_frames(Bytes& frames, bool acked) {
    std::span<const std::uint8_t> rest(frames);
    bool whole = true;
    while (!rest.empty()) {
      if (rotation_wanted()) {
        if (auto r = co_await try_rotate(); !r) co_return r;
      }
      OpenBlock& b = *block_;
      std::size_t n = rest.size();
      if (!rotation_due_ && b.bytes + n > cfg_.max_block_size) {
        n = frames_past(rest, b.bytes < cfg_.max_block_size ? cfg_.max_block_size - b.bytes : 0);
      } else if (rotation_due_ && b.bytes > 0 && b.bytes + n > MAX_LOAD_BLOCK_SIZE) {
        auto into = clock().wall_now().time_since_epoch() % std::chrono::seconds(1);
        if (into.count() < 0) into = decltype(into)::zero();
        co_await sleep_until(clock(), clock().mono_now() + (TICK - into));
        continue;
      }
      if (acked && whole && n == frames.size()) {
        pending_.take(frames);
        rest = {};
      } else {
        pending_.append(rest.first(n));
        rest = rest.subspan(n);
      }
      whole = false;
      if (acked) pending_.acknowledge();
      b.bytes += n;
      if (!rotation_due_ && b.bytes > cfg_.max_block_size) {
        log().debug("rotating block due to size limit, mailbox {}", cfg_.dir);
        rotation_due_ = true;
        if (auto r = co_await try_rotate(); !r) co_return r;
      }
      // Frames of the intake are written out by the caller, a whole batch at a time.
      if (!acked && pending_.size() >= WRITE_OUT_SIZE) {
        if (auto r = co_await flush(); !r) co_return r;
      }
    }
    frames.clear();
    co_return orn::Result<void>();
  }

  // A record a requester appends while the writer waits idle (command_queue.h): the common case
  // of a write, answered with success by the requester once it returns true.
  bool try_write(const WriterCommand& cmd) override {
    if (!block_ || cmd.payload->size() > MAX_FRAME_PAYLOAD ||
        !append_buffered(cmd.kind, *cmd.payload, cmd.no_flush)) {
      return false;
    }
    pending_.acknowledge();
    return true;
  }

  // The common case of a write, without suspending: the frame goes into the buffer and needs
  // neither a write-out nor a rotation. False (and nothing done) otherwise.
  bool append_buffered(std::uint8_t kind, std::span<const std::uint8_t> payload, bool no_flush) {
    const std::size_t size = FRAME_HEADER_SIZE + payload.size();
    if (!pending_.fits(size) || (cfg_.auto_flush && !no_flush) || rotation_wanted() ||
        block_->bytes + size > cfg_.max_block_size) {
      return false;
    }
    log().trace("writing block, mailbox {}", cfg_.dir);
    pending_.append(*frame_header(kind, payload), payload);
    block_->bytes += size;
    return true;
  }

  // Closes the block: what the intake still holds is written, then the block is written out and
  // synced (removed when it holds nothing), and the writer stops. Without a block one more
  // attempt is made to open one; failing that, the close is answered with the reason.
  asio::awaitable<void> on_close(ReplySender reply) {
    if (!block_) co_await open_next();
    // Refuse later commands and records before answering, so that whoever sees the answer can
    // count on "sending into a closed channel" from then on.
    cfg_.queue->close_receiver(block_ ? &records_ : nullptr);
    orn::Result<void> r;
    if (!block_) {
      r = orn::fail(*open_error_);
    } else {
      r = co_await append_frames(records_, true);
      if (r && !abandoned_ && block_->bytes == 0) {
        co_await remove_file(block_->path);
      } else if (r && !abandoned_) {
        r = co_await flush();
        if (r) r = co_await sync();
      }
      co_await close_file(std::move(block_->file));
    }
    for (auto& w : std::exchange(rotations_, {})) w.answer(r);
    reply.answer(r);
  }

  // Hands the buffered frames to the file (no sync). With `streaming`, the job that writes them
  // goes on, on its thread, with what the intake takes in meanwhile, a buffer's worth or more at a
  // time, as long as nothing else waits for the writer and the block takes it whole without passing
  // its size limit (short of the largest block load_block reads while a rotation waits for a name):
  // a stream of records reaches the file without a change of thread per write.
  asio::awaitable<orn::Result<void>> flush(bool streaming = false) {
    // Nothing more goes into a damaged block: what is buffered waits for the next one.
    if (pending_.empty() || abandoned_) co_return orn::Result<void>();
    OpenBlock& b = *block_;
    auto write = [this, &b, streaming] {
      for (;;) {
        const auto data = pending_.bytes();
        const IoResult r = write_all(b.file.get(), data.data(), data.size());
        b.written += r.done;
        if (r.err != 0 || !streaming) return r;
        pending_.clear();
        const std::uint64_t limit = rotation_due_ ? MAX_LOAD_BLOCK_SIZE : cfg_.max_block_size;
        const std::uint64_t room = limit > b.bytes ? limit - b.bytes : 0;
        if (!cfg_.queue->take_records_if_idle(records_, WRITE_OUT_SIZE, room)) return r;
        b.bytes += records_.size();
        pending_.take(records_);
        pending_.acknowledge();
      }
    };
    const IoResult res = co_await orn::rt::blocking(std::move(write));
    if (res.err != 0) {
      pending_.keep_unwritten(res.done);
      co_return orn::fail(io_error("unable to write block", b.path, res.err));
    }
    pending_.clear();
    co_return orn::Result<void>();
  }

  // Every tick: the file is looked at, and the buffered frames go to it. One that lost its last
  // link (removed) or is shorter than what was written to it (cut) is logged and replaced: what is
  // buffered goes into the next block, never into the damaged one.
  asio::awaitable<orn::Result<void>> write_out_and_check() {
    OpenBlock& b = *block_;
    struct Checked {
      IoResult io;
      struct stat st {};
      int stat_err = 0;
      bool damaged = false;
    };
    auto job = [&b, this] {
      Checked c;
      c.stat_err = errno_of(::fstat(b.file.get(), &c.st));
      if (c.stat_err != 0) return c;
      c.damaged =
          abandoned_ || c.st.st_nlink == 0 || static_cast<std::uint64_t>(c.st.st_size) < b.written;
      if (c.damaged) return c;
      const auto data = pending_.bytes();
      c.io = write_all(b.file.get(), data.data(), data.size());
      return c;
    };
    const Checked c = co_await orn::rt::blocking(std::move(job));
    if (c.stat_err != 0) co_return orn::fail(io_error("unable to read block", b.path, c.stat_err));
    if (!c.damaged) {
      b.written += c.io.done;
      if (c.io.err != 0) {
        pending_.keep_unwritten(c.io.done);
        co_return orn::fail(io_error("unable to write block", b.path, c.io.err));
      }
      pending_.clear();
      co_return orn::Result<void>();
    }
    if (abandoned_) co_return orn::Result<void>();
    if (c.st.st_nlink == 0) {
      log().error("block {} was removed while being written: a new block is opened", b.path);
      gone_ = true;
    } else {
      log().error("block {} was cut from {} to {} bytes while being written: a new block is opened",
                  b.path, b.written, c.st.st_size);
    }
    abandoned_ = rotation_due_ = true;
    co_return orn::Result<void>();
  }

  asio::awaitable<orn::Result<void>> sync() {
    OpenBlock& b = *block_;
    const int fd = b.file.get();
    auto do_sync = [fd] { return errno_of(::fsync(fd)); };
    const int err = co_await orn::rt::blocking(std::move(do_sync));
    if (err != 0) co_return orn::fail(io_error("unable to sync block", b.path, err));
    co_return orn::Result<void>();
  }

  // Removes an empty block's file; a failure is logged and changes nothing else.
  asio::awaitable<void> remove_file(const std::string& path) {
    const char* p = path.c_str();
    auto remove = [p] { return errno_of(::unlink(p)); };
    const int err = co_await orn::rt::blocking(std::move(remove));
    if (err != 0) {
      log().error("{}", io_error("unable to remove empty block", path, err).message.value());
    }
  }

  asio::awaitable<void> close_file(Fd file) {
    const int fd = file.release();
    if (fd < 0) co_return;
    auto do_close = [fd] { ::close(fd); };
    co_await orn::rt::blocking(std::move(do_close));
  }

  WriterConfig cfg_;
  PendingFrames pending_;
  std::optional<OpenBlock> block_;           // none while no block could be opened
  std::optional<orn::Error> open_error_;     // why, while none
  MonoTime next_retry_{};                    // the earliest moment of the next attempt
  bool rotation_due_ = false;                // the block is full, old or damaged
  bool abandoned_ = false;                   // removed or cut under us: nothing more goes into it
  bool gone_ = false;                        // its file has no name any more
  std::optional<std::uint64_t> name_taken_;  // a second whose name another file holds
  bool opening_failed_ = false;              // the failure at hand is that of opening a block
  std::vector<ReplySender> rotations_;       // Rotate commands waiting for the next block
  Bytes records_;                            // intake records taken from the queue
  Bytes frame_;                              // one record of a Write command, framed
};

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

asio::awaitable<void> run_mailbox_writer(WriterConfig cfg) {
  MailboxWriter writer(std::move(cfg));
  co_await writer.run();
}

}  // namespace kst_mailbox
