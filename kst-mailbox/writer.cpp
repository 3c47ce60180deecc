#include "kst-mailbox/writer.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "kst-mailbox/block.h"
#include "kst-mailbox/block_file.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/log.h"

namespace kst_mailbox {

namespace {

constexpr Duration TICK = std::chrono::seconds(1);
// While writes fail, the writer tries again at the first tick this long after its last attempt:
// at every tick, however the ticks fall.
constexpr Duration RETRY_PAUSE = std::chrono::milliseconds(900);
// The error lines of one writer come at least this far apart.
constexpr Duration FAILURE_LOG_PAUSE = std::chrono::seconds(1);
// How many seconds a close waits at most for a free name for a new block, on the wall clock and on
// the monotonic clock alike: a wall clock stepped back onto seconds whose names blocks hold does
// not keep it waiting.
constexpr std::uint64_t CLOSE_NAME_WAITS = 3;

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("kst_mailbox");
  return l;
}

// Frames accepted but not yet handed to the block file. It outlives one block: frames that had
// been acknowledged and did not reach a block given up go into the next one.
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

  // The bytes at the front that belong to acknowledged records: what may stay in a block file
  // when a write of the buffer fails part-way.
  std::size_t acked() const { return acked_; }

  // After the first `written` bytes were handed to the file and the rest were not (the file was cut
  // back to the whole acknowledged frames among them): keeps the acknowledged frames that did not
  // reach it whole, and drops the rest, whose requester is told of the failure.
  void keep_unwritten(std::size_t written) {
    const std::size_t from = frames_within(bytes().first(acked_), written);
    const std::size_t keep = acked_ > from ? acked_ - from : 0;
    std::memmove(data_.data(), data_.data() + from, keep);
    data_.resize(keep);
    acked_ = keep;
  }

  // Keeps the whole frames at the front that fit in `limit` bytes and drops the others: how many
  // frames were dropped.
  std::uint64_t drop_past(std::size_t limit) {
    if (data_.size() <= limit) return 0;
    const std::size_t keep = frames_within(data_, limit);
    const std::uint64_t dropped = count_frames(std::span(data_).subspan(keep));
    data_.resize(keep);
    if (acked_ > keep) acked_ = keep;
    return dropped;
  }

 private:
  Bytes data_;
  std::size_t acked_ = 0;
};

std::int64_t wall_second(const MailboxClock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch())
      .count();
}

// Waits until the second of the wall clock is no longer `from`: at once when it has moved on
// already, else as long as the monotonic clock says the rest of the second takes, or less when the
// wall clock is seen to move on first (the two are read one after the other, and a clock that
// tests move may move in between).
asio::awaitable<void> sleep_past_second(const MailboxClock& clock, std::int64_t from) {
  if (wall_second(clock) != from) co_return;
  auto into = std::chrono::duration_cast<Duration>(clock.wall_now().time_since_epoch() % TICK);
  if (into < Duration::zero()) into = Duration::zero();
  const MonoTime deadline = clock.mono_now() + (TICK - into);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (wall_second(clock) == from) {
    const Duration wait = clock.real_wait(deadline);
    if (wait <= Duration::zero()) break;
    timer.expires_after(wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Waits until the second of the wall clock has changed.
asio::awaitable<void> sleep_to_next_second(const MailboxClock& clock) {
  co_await sleep_past_second(clock, wall_second(clock));
}

// Ticks for the writer at every change of second of the wall clock, when a name for a new block
// comes free.
asio::awaitable<void> run_ticker(std::shared_ptr<CommandQueue> queue,
                                 std::shared_ptr<MailboxClock> clock) {
  for (;;) {
    co_await sleep_to_next_second(*clock);
    queue->tick();
  }
}

// The block being written; owned by the writer task alone.
struct OpenBlock {
  // What the block still takes. Every state but Taking wants the block replaced, which happens
  // once a name is free for the next one.
  enum class State : std::uint8_t {
    Taking,  // records go into it
    Due,     // full or old: it takes records until it is replaced
    Cut,     // cut short under the writer: nothing more goes into it
    Gone,    // its file has no name any more (removed under the writer, or by it when empty)
  };

  BlockFile file;
  std::string name;
  std::uint64_t secs = 0;  // the second in its name
  MonoTime opened{};
  std::uint64_t bytes = 0;  // frames appended to this block, buffered ones included
  State state = State::Taking;
  std::optional<std::uint64_t> name_taken;  // a second whose name another file holds

  // It is to be replaced (whatever the reason).
  bool due() const { return state != State::Taking; }
  // It takes nothing more: what is buffered waits for the next block.
  bool damaged() const { return state == State::Cut || state == State::Gone; }
  void make_due() {
    if (state == State::Taking) state = State::Due;
  }
};

using BlockState = OpenBlock::State;

class MailboxWriter final : public QuickWrite {
 public:
  explicit MailboxWriter(WriterConfig cfg)
      : cfg_(std::move(cfg)),
        max_block_size_(std::min(cfg_.max_block_size, cfg_.block_limit)),
        hold_limit_(cfg_.hold_limit != 0
                        ? cfg_.hold_limit
                        : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                              cfg_.max_block_size, HOLD_LIMIT_MIN, HOLD_LIMIT_MAX))) {}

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
    co_await open_first();
    // Released before every suspension below, and when the loop ends.
    detail::WakeBatch answered(ex);
    for (;;) {
      pending_.acknowledge();
      auto next = cfg_.queue->try_next(&records_);
      if (!next) {
        answered.release();
        co_await cfg_.queue->wait_next(writing() ? this : nullptr, true);
        continue;
      }
      WriterEvent& ev = *next;
      if (ev.type == WriterEvent::Type::Command && ev.command.type == CommandType::Write) {
        WriterCommand& cmd = ev.command;
        if (cmd.payload->size() > MAX_FRAME_PAYLOAD) {
          cmd.reply.answer(orn::fail(orn::Error::invalid_data("frame too large")), &answered);
          continue;
        }
        if (!writing()) {
          // Writes fail: the requester is told at once, not kept waiting for a retry.
          cmd.reply.answer(orn::fail(why_not_writing()), &answered);
          continue;
        }
        if (append_buffered(cmd.kind, *cmd.payload, cmd.no_flush)) {
          cmd.reply.answer(orn::Result<void>(), &answered);
          continue;
        }
      }
      answered.release();
      switch (ev.type) {
        case WriterEvent::Type::Closed: {
          // Every handle has gone: what was taken is written all the same, and a loss is logged.
          cfg_.queue->close_receiver(&records_);
          auto r = co_await write_everything();
          if (!r) log().error("{}", r.error());
          answer_rotations_closing();
          co_await end();
          co_return;
        }
        case WriterEvent::Type::Tick:
          co_await on_tick();
          break;
        case WriterEvent::Type::Records:
          co_await take_in(true);
          break;
        case WriterEvent::Type::Command:
          if (ev.command.type == CommandType::Close) {
            // Answered, whatever the answer, the writer stops: the handle stops its tasks next.
            co_await on_close(std::move(ev.command.reply));
            co_await end();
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
    const std::int64_t secs = wall_second(clock());
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }

  // A block is open and its writes work.
  bool writing() const { return block_.has_value() && !failure_; }
  orn::Error why_not_writing() const {
    return failure_ ? *failure_ : orn::Error(orn::ErrorKind::CoreError, "no block is open");
  }

  bool rotation_wanted() const { return (block_ && block_->due()) || !rotations_.empty(); }

  // Waits for a second past the one whose name was last found taken: at once when the wall clock
  // has moved on since, which a wait that only started then would miss.
  asio::awaitable<void> sleep_past_tried_second() {
    co_await kst_mailbox::sleep_past_second(clock(), static_cast<std::int64_t>(tried_secs_));
  }

  // A write or a rotation (a Close is served by on_close).
  asio::awaitable<void> on_command(WriterCommand& cmd, detail::WakeBatch& answered) {
    if (!writing()) {
      // Writes fail: the command is answered with the reason, not kept waiting.
      cmd.reply.answer(orn::fail(why_not_writing()), &answered);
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

  // Opens the first block, named by the second of the wall clock. When another file holds that
  // name, the writer waits for the next second: it has no block to go on with meanwhile. Any
  // other failure leaves the writer without a block until a tick a second later.
  asio::awaitable<void> open_first() {
    for (;;) {
      auto opened = co_await create(wall_secs(), true);
      if (opened && *opened) {
        block_ = std::move(**opened);
        co_return;
      }
      if (!opened) {
        co_await recover(opened.error());
        co_return;
      }
      // The name belongs to a file we do not own: wait for the next second of the wall clock.
      co_await sleep_past_tried_second();
    }
  }

  // Creates the block of second `secs`: the block, nothing when a file of that name exists, or the
  // error. Its name is shielded from the cleaner before the file exists; when no block is open
  // (`current`) it is the current block's name from then on.
  asio::awaitable<orn::Result<std::optional<OpenBlock>>> create(std::uint64_t secs,
                                                                bool current = false) {
    tried_secs_ = secs;
    OpenBlock b;
    b.secs = secs;
    b.name = BlockId{secs}.name();
    b.opened = clock().mono_now();
    if (current) {
      cfg_.current->set(b.name);
    } else {
      cfg_.current->shield(b.name);
    }
    // Without a file the name shields nothing; no block is open when it was the current one.
    auto no_block = [this, current] {
      if (current) {
        cfg_.current->clear();
      } else {
        cfg_.current->unshield();
      }
    };
    std::string path = join_path(cfg_.dir, b.name);
    auto made = co_await orn::rt::blocking([&path] { return BlockFile::create(std::move(path)); });
    if (!made || !*made) {
      no_block();
      if (!made) co_return orn::fail(std::move(made.error()));
      co_return std::nullopt;
    }
    b.file = std::move(**made);
    log().debug("new block opened {}", b.file.path());
    if (cfg_.auto_flush) {
      auto synced = co_await orn::rt::blocking([this] { return sync_directory(cfg_.dir); });
      if (!synced) {
        // The new, empty file stays; the cleaner removes it once it is no longer shielded.
        no_block();
        co_await close_file(b.file);
        co_return orn::fail(std::move(synced.error()));
      }
    }
    // Frames carried over from a block given up belong to this one now.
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
    tried_secs_ = now;
    const bool remove = old.bytes == 0 && !old.damaged();
    const bool same_name = now == old.secs;
    if ((same_name && !remove && old.state != BlockState::Gone) || old.name_taken == now) {
      co_return orn::Result<void>();
    }
    if (same_name && remove) {
      // Nothing more goes into it, whatever comes of the name.
      co_await remove_file(old.file.path());
      old.state = BlockState::Gone;
    }
    auto next = co_await create(now);
    if (!next) {
      // No block can be made here now: the writer goes without one until a later attempt, and
      // what the old block did not take waits for that.
      co_await drop_block();
      co_return orn::fail(std::move(next.error()));
    }
    if (!*next) {
      old.name_taken = now;
      co_return orn::Result<void>();
    }
    orn::Result<void> flushed, synced;
    if (!old.damaged() && !remove) {
      flushed = co_await flush();
      if (flushed && !rotations_.empty()) synced = co_await sync();
    } else if (remove && old.state != BlockState::Gone) {
      co_await remove_file(old.file.path());
    }
    co_await close_file(old.file);
    block_ = std::move(**next);
    // What the old block could not take is carried over.
    block_->bytes = pending_.size();
    cfg_.current->set(block_->name);
    // The old block could not take what was buffered: the acknowledged frames went on to the new
    // block, the record at hand did not, and its requester must hear the error. As after any
    // write that fails, the writes fail until a retry works (the new, empty block takes it).
    if (!flushed) co_return flushed;
    if (!synced) {
      report(synced.error());
    } else {
      for (auto& r : std::exchange(rotations_, {})) r.answer(orn::Result<void>());
    }
    co_return orn::Result<void>();
  }

  // A file operation failed and the writer goes on: logged, and the rotations waiting are told.
  void report(const orn::Error& e) {
    log_failure(e);
    for (auto& r : std::exchange(rotations_, {})) r.answer(orn::fail(e));
  }

  // The error line of a failure, at most one a second (what happened meanwhile is in the next
  // one): "mailbox writer {dir} error: {err}", and what was lost since writes began to fail.
  void log_failure(const orn::Error& e) {
    const MonoTime now = clock().mono_now();
    if (last_failure_log_ && now - *last_failure_log_ < FAILURE_LOG_PAUSE) return;
    last_failure_log_ = now;
    if (lost_ == 0) {
      log().error("mailbox writer {} error: {}", cfg_.dir, e);
    } else {
      log().error("mailbox writer {} error: {}; {} records lost since writes began to fail",
                  cfg_.dir, e, lost_);
    }
  }

  // After a failed file operation the writes fail until a retry succeeds; meanwhile requesters are
  // told at once, and what the intake brings is held up to the hold limit and lost past it. The
  // block being written is given up (its file stays, a closed block like any other, cut back to
  // its last whole frame) unless it holds nothing: then it stays the block being written and the
  // retries go into it, so that a disk that stays full gets no new file a second. After a block
  // that took records, the next one is tried at once: a block that could take no more (a file
  // size limit) costs no wait, and no name is free for another such block before the next second.
  // The writer's state is settled before the rotations waiting hear of the failure: whoever is
  // told finds the writer without the block, however long the old file takes to close.
  asio::awaitable<void> recover(const orn::Error& e) {
    const bool keep = block_ && !block_->damaged() && block_->file.written() == 0;
    const bool given_up = block_ && !keep;
    BlockFile file;
    if (given_up) {
      file = std::move(block_->file);
      block_.reset();
      cfg_.current->clear();
    } else if (block_) {
      block_->state = BlockState::Taking;
      block_->name_taken.reset();
    }
    lost_ += pending_.drop_past(closing_ ? SIZE_MAX : hold_limit_);
    if (block_) block_->bytes = pending_.size();
    failure_ = e;
    next_retry_ = clock().mono_now() + RETRY_PAUSE;
    report(e);
    co_await close_file(file);
    if (given_up) co_await retry();
  }

  enum class Attempt { Written, Failed, NoName };

  // Writes what is held: into the empty block kept for it, else into a new block. Success ends
  // the failure.
  asio::awaitable<Attempt> retry() {
    next_retry_ = clock().mono_now() + RETRY_PAUSE;
    for (int tries = 0; tries < 2; ++tries) {
      if (!block_) {
        auto opened = co_await create(wall_secs(), true);
        if (!opened) {
          co_await recover(opened.error());
          co_return failure_ ? Attempt::Failed : Attempt::Written;
        }
        if (!*opened) co_return Attempt::NoName;  // another file holds the name: the next attempt
        block_ = std::move(**opened);
      }
      if (auto r = co_await write_out_and_check(); !r) {
        co_await recover(r.error());
        co_return failure_ ? Attempt::Failed : Attempt::Written;
      }
      if (!block_->damaged()) {
        writes_again();
        co_return Attempt::Written;
      }
      // The empty block kept for the retries was removed or cut under us: a new one.
      co_await drop_block();
    }
    co_return Attempt::Failed;
  }

  void writes_again() {
    if (failure_) {
      log().warn(
          "mailbox writer {}: block writes work again; {} records were lost while they failed",
          cfg_.dir, lost_);
    }
    failure_.reset();
    lost_ = 0;
    if (block_->bytes > max_block_size_) block_->make_due();
  }

  // Gives up the block being written without writing anything more into it.
  asio::awaitable<void> drop_block() {
    BlockFile file = std::move(block_->file);
    block_.reset();
    cfg_.current->clear();
    co_await close_file(file);
  }

  // While writes fail: the intake records taken are held, up to the hold limit (none at a close,
  // their last chance), and lost past it, counted.
  void hold(Bytes& frames) {
    if (frames.empty()) return;
    const std::size_t limit = closing_ ? SIZE_MAX : hold_limit_;
    const std::size_t room = limit > pending_.size() ? limit - pending_.size() : 0;
    const std::size_t fit = frames_within(frames, room);
    if (fit == frames.size()) {
      pending_.take(frames);
    } else {
      const std::span<const std::uint8_t> all(frames);
      pending_.append(all.first(fit));
      lost_ += count_frames(all.subspan(fit));
    }
    if (block_) block_->bytes += fit;
    pending_.acknowledge();
    frames.clear();
  }

  // The intake records taken (in records_): into the block while its writes work, written out once
  // a buffer's worth waits when `write_out`; held while they fail.
  asio::awaitable<void> take_in(bool write_out) {
    while (!records_.empty()) {
      if (!writing()) {
        hold(records_);
        co_return;
      }
      auto r = co_await append_frames(records_, true);
      if (r && write_out && (cfg_.auto_flush || pending_.size() >= WRITE_OUT_SIZE)) {
        r = co_await flush(true);
      }
      if (!r) co_await recover(r.error());
    }
  }

  asio::awaitable<void> on_tick() {
    if (cfg_.queue->take_records(records_)) co_await take_in(false);
    if (!writing()) {
      // Tried again a second after the last attempt, however many ticks have come.
      if (clock().mono_now() >= next_retry_) co_await retry();
      co_return;
    }
    auto r = co_await write_out_and_check();
    if (r && !block_->due() && clock().mono_now() - block_->opened > cfg_.block_ttl) {
      log().debug("rotating block due to ttl, mailbox {}", cfg_.dir);
      block_->state = BlockState::Due;
    }
    if (r && rotation_wanted()) r = co_await try_rotate();
    if (!r) co_await recover(r.error());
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
  // rotated there when a name is free; otherwise the rest goes on into it. No block passes its
  // hard limit, nor does a block that can take nothing (removed or cut under us) hold more than
  // the hold limit in memory: what does not fit waits for the next block, and the writer for the
  // next second when no name is free. `acked`: nobody waits for an answer about these frames
  // (intake records, written out by the caller); others are written out once the buffer holds
  // WRITE_OUT_SIZE bytes. `frames` is left empty; on an error, with the frames not appended.
  asio::awaitable<orn::Result<void>> append_frames(Bytes& frames, bool acked) {
    std::size_t used = 0;
    auto failed = [&frames, &used](orn::Error e) {
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(used));
      return orn::fail(std::move(e));
    };
    while (used < frames.size()) {
      if (rotation_wanted()) {
        if (auto r = co_await try_rotate(); !r) co_return failed(std::move(r.error()));
      }
      OpenBlock& b = *block_;
      const std::span<const std::uint8_t> rest =
          std::span<const std::uint8_t>(frames).subspan(used);
      std::size_t n = rest.size();
      if (!b.due() && b.bytes + n > max_block_size_) {
        n = frames_past(rest, b.bytes < max_block_size_ ? max_block_size_ - b.bytes : 0);
      }
      std::uint64_t room = cfg_.block_limit > b.bytes ? cfg_.block_limit - b.bytes : 0;
      if (b.damaged())
        room = std::min<std::uint64_t>(
            room, hold_limit_ > pending_.size() ? hold_limit_ - pending_.size() : 0);
      if (n > room) {
        n = frames_within(rest.first(n), static_cast<std::size_t>(room));
        if (n == 0 && b.bytes == 0 && pending_.empty()) {
          n = front_frame_size(rest);  // one frame larger than the limit: a block of its own
        } else if (n == 0) {
          b.make_due();
          if (auto r = co_await try_rotate(); !r) co_return failed(std::move(r.error()));
          if (block_->due()) co_await sleep_past_tried_second();
          continue;
        }
      }
      if (acked && used == 0 && n == frames.size()) {
        pending_.take(frames);  // `frames` is empty now
      } else {
        pending_.append(rest.first(n));
        used += n;
      }
      if (acked) pending_.acknowledge();
      b.bytes += n;
      if (!b.due() && b.bytes > max_block_size_) {
        log().debug("rotating block due to size limit, mailbox {}", cfg_.dir);
        b.state = BlockState::Due;
        if (auto r = co_await try_rotate(); !r) co_return failed(std::move(r.error()));
      }
      // Frames of the intake are written out by the caller, a whole batch at a time.
      if (!acked && pending_.size() >= WRITE_OUT_SIZE) {
        if (auto r = co_await flush(); !r) co_return failed(std::move(r.error()));
      }
    }
    frames.clear();
    co_return orn::Result<void>();
  }

  // A record a requester appends while the writer waits idle (command_queue.h): the common case
  // of a write, answered with success by the requester once it returns true.
  bool try_write(const WriterCommand& cmd) override {
    if (!writing() || cmd.payload->size() > MAX_FRAME_PAYLOAD ||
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
        block_->bytes + size > max_block_size_) {
      return false;
    }
    log().trace("writing block, mailbox {}", cfg_.dir);
    pending_.append(*frame_header(kind, payload), payload);
    block_->bytes += size;
    return true;
  }

  // Closes the block: what the intake still holds is taken, everything taken is written out and
  // synced (a block that holds nothing is removed), and the writer stops.
  asio::awaitable<void> on_close(ReplySender reply) {
    // Refuse later commands and records before answering, so that whoever sees the answer can
    // count on "sending into a closed channel" from then on.
    cfg_.queue->close_receiver(&records_);
    auto r = co_await write_everything();
    answer_rotations_closing();
    reply.answer(r);
  }

  // A rotation still waiting when the writer stops never took place: its requester is told that
  // the mailbox is closing, never success (the block it wanted closed is still the current one).
  void answer_rotations_closing() {
    const orn::Error closing(orn::ErrorKind::Aborted, "mailbox is closing");
    for (auto& w : std::exchange(rotations_, {})) w.answer(orn::fail(closing));
  }

  // At a close: every record taken (records_ included) goes into a block file, written out and
  // synced. What the block being written cannot take (it was removed or cut under us, or its
  // writes fail) goes into a new block under a free name, for which the writer waits for the next
  // second while another file holds the name of this one (CLOSE_NAME_WAITS times at most). What
  // still cannot be written is lost: the error says how many records, and why. A failed sync of
  // the last block is the answer as it is (which block, how many records).
  asio::awaitable<orn::Result<void>> write_everything() {
    closing_ = true;
    co_await take_in(false);
    // Waiting for a free name ends once this many seconds have passed on either clock.
    const std::uint64_t give_up_at = wall_secs() + CLOSE_NAME_WAITS;
    const MonoTime give_up_mono = clock().mono_now() + std::chrono::seconds(CLOSE_NAME_WAITS);
    for (;;) {
      if (writing() && !block_->damaged()) {
        auto r = co_await flush();
        // Written out: the block ends here, synced. A sync that fails is the close's answer: the
        // disk may have dropped what the file was given, and whatever this writer still holds
        // could not stand in for it.
        if (r) co_return co_await end_block();
        co_await recover(r.error());
        if (writing()) continue;  // the next block took what was held: it ends the same way
      }
      if (writing() && pending_.empty()) co_return orn::Result<void>();  // nothing left to write
      bool no_name = false;
      if (writing()) {
        // Removed or cut under us: a new block, when a name is free.
        block_->make_due();
        if (auto r = co_await try_rotate(); !r) {
          co_await recover(r.error());
        } else {
          no_name = block_->due();
        }
      } else {
        no_name = co_await retry() == Attempt::NoName;
      }
      if (writing() && !block_->damaged()) continue;
      if (!no_name || wall_secs() >= give_up_at || clock().mono_now() >= give_up_mono) break;
      co_await sleep_past_tried_second();
    }
    const std::uint64_t lost = lost_ + count_frames(pending_.bytes());
    if (lost == 0 && failure_) co_return orn::fail(*failure_);
    const std::string why =
        failure_ ? failure_->message.value_or(failure_->display()) : "no free name for a new block";
    co_return orn::fail(
        orn::Error(orn::ErrorKind::IOError,
                   fmt::format("{} records of mailbox {} were lost: {}", lost, cfg_.dir, why)));
  }

  // At a close, everything written out: the block being written is synced, or removed when it
  // holds nothing.
  asio::awaitable<orn::Result<void>> end_block() {
    if (block_->bytes == 0) {
      co_await remove_file(block_->file.path());
      co_return orn::Result<void>();
    }
    co_return co_await sync();
  }

  // The writer stops: the block's file is closed.
  asio::awaitable<void> end() {
    if (block_) co_await close_file(block_->file);
  }

  // A failed append, cut back as far as it could be: the error, after the frames are sorted out.
  orn::Error write_failed(const OpenBlock& b, const Appended& a) {
    orn::Error e = b.file.append_error(a);
    pending_.keep_unwritten(a.done);
    return e;
  }

  // Hands the buffered frames to the file (no sync). With `streaming`, the job that writes them
  // goes on, on its thread, with what the intake takes in meanwhile, a buffer's worth or more at a
  // time, as long as nothing else waits for the writer and the block takes it whole without passing
  // its size limit (short of its hard limit while a rotation waits for a name): a stream of
  // records reaches the file without a change of thread per write.
  asio::awaitable<orn::Result<void>> flush(bool streaming = false) {
    // Nothing more goes into a damaged block: what is buffered waits for the next one.
    if (pending_.empty() || block_->damaged()) co_return orn::Result<void>();
    OpenBlock& b = *block_;
    auto write = [this, &b, streaming] {
      for (;;) {
        const Appended a = b.file.append(pending_.bytes(), pending_.acked(), cfg_.faults.get());
        if (a.err != 0 || !streaming) return a;
        pending_.clear();
        const std::uint64_t limit = b.due() ? cfg_.block_limit : max_block_size_;
        const std::uint64_t room = limit > b.bytes ? limit - b.bytes : 0;
        if (!cfg_.queue->take_records_if_idle(records_, WRITE_OUT_SIZE, room)) return a;
        b.bytes += records_.size();
        pending_.take(records_);
        pending_.acknowledge();
      }
    };
    const Appended a = co_await orn::rt::blocking(std::move(write));
    if (a.err != 0) co_return orn::fail(write_failed(b, a));
    pending_.clear();
    co_return orn::Result<void>();
  }

  // Every tick: the file is looked at, and the buffered frames go to it. One that lost its last
  // link (removed) or is shorter than what was written to it (cut) is logged and replaced: what is
  // buffered goes into the next block, never into the damaged one.
  asio::awaitable<orn::Result<void>> write_out_and_check() {
    OpenBlock& b = *block_;
    struct Checked {
      orn::Result<FileCheck> file;
      Appended io;
      bool damaged = false;
    };
    auto job = [&b, this] {
      Checked c{b.file.check(), Appended{}, false};
      if (!c.file) return c;
      c.damaged = b.damaged() || c.file->removed || c.file->size < b.file.written();
      if (c.damaged) return c;
      c.io = b.file.append(pending_.bytes(), pending_.acked(), cfg_.faults.get());
      return c;
    };
    Checked c = co_await orn::rt::blocking(std::move(job));
    if (!c.file) co_return orn::fail(std::move(c.file.error()));
    if (!c.damaged) {
      if (c.io.err != 0) co_return orn::fail(write_failed(b, c.io));
      pending_.clear();
      co_return orn::Result<void>();
    }
    if (b.damaged()) co_return orn::Result<void>();
    if (c.file->removed) {
      log().error("block {} was removed while being written: a new block is opened", b.file.path());
      b.state = BlockState::Gone;
    } else {
      log().error("block {} was cut from {} to {} bytes while being written: a new block is opened",
                  b.file.path(), b.file.written(), c.file->size);
      b.state = BlockState::Cut;
    }
    co_return orn::Result<void>();
  }

  asio::awaitable<orn::Result<void>> sync() {
    const BlockFile& file = block_->file;
    WriteFaults* faults = cfg_.faults.get();
    co_return co_await orn::rt::blocking([&file, faults] { return file.sync(faults); });
  }

  // Removes an empty block's file; a failure is logged and changes nothing else.
  asio::awaitable<void> remove_file(const std::string& path) {
    auto removed = co_await orn::rt::blocking([&path] { return remove_block_file(path); });
    if (!removed) log().error("{}", removed.error().message.value());
  }

  asio::awaitable<void> close_file(BlockFile& file) {
    if (!file.is_open()) co_return;
    co_await orn::rt::blocking([&file] { file.close(); });
  }

  WriterConfig cfg_;
  const std::uint64_t max_block_size_;  // the configured one, within the hard limit
  const std::size_t hold_limit_;        // bytes of records held while writes fail
  PendingFrames pending_;
  std::optional<OpenBlock> block_;     // none while no block could be opened
  std::optional<orn::Error> failure_;  // why writes fail, while they do
  MonoTime next_retry_{};              // the earliest moment of the next attempt
  std::optional<MonoTime> last_failure_log_;
  std::uint64_t lost_ = 0;              // records lost since writes began to fail
  bool closing_ = false;                // the close: nothing taken is held back
  std::uint64_t tried_secs_ = 0;        // the second of the last name tried for a block
  std::vector<ReplySender> rotations_;  // Rotate commands waiting for the next block
  Bytes records_;                       // intake records taken from the queue
  Bytes frame_;                         // one record of a Write command, framed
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
