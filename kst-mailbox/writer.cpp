#include "kst-mailbox/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "kst-mailbox/block.h"
#include "orn-common/log.h"

namespace kst_mailbox {

namespace {

constexpr std::size_t BUFFER_SIZE = 8192;
constexpr Duration TICK = std::chrono::seconds(1);
constexpr Duration RETRY_PAUSE = std::chrono::seconds(1);
constexpr Duration NAME_WAIT = std::chrono::seconds(1);

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("kst_mailbox");
  return l;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The block being written; owned by the writer task alone.
struct OpenBlock {
  Fd file;
  std::string name;
  std::string path;
  MonoTime opened{};
  std::uint64_t bytes = 0;  // frames appended to this block, buffered ones included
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

// Frames accepted but not yet handed to the block file. It outlives one writer life: frames that
// had been acknowledged and did not reach an abandoned block go into the next one.
class PendingFrames {
 public:
  PendingFrames() : data_(new std::uint8_t[BUFFER_SIZE]) {}

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool fits(std::size_t n) const { return n <= BUFFER_SIZE - size_; }

  void append(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    std::memcpy(data_.get() + size_, header.data(), header.size());
    if (!payload.empty())
      std::memcpy(data_.get() + size_ + header.size(), payload.data(), payload.size());
    size_ += header.size() + payload.size();
  }

  // Everything buffered now belongs to records whose requesters have had their answers.
  void acknowledge() { acked_ = size_; }
  void clear() { size_ = acked_ = 0; }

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
    std::memmove(data_.get(), data_.get() + from, keep);
    size_ = acked_ = keep;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t acked_ = 0;
};

orn::Error io_error(std::string_view what, const std::string& path, int err) {
  return orn::Error::io(fmt::format("{} {}", what, path), err);
}

// Ticks for the writer: one at once, then every second (missed ones merge).
asio::awaitable<void> run_ticker(std::shared_ptr<CommandQueue> queue,
                                 std::shared_ptr<MailboxClock> clock) {
  for (MonoTime next = clock->mono_now();; next += TICK) {
    co_await sleep_until(*clock, next);
    queue->tick();
  }
}

class MailboxWriter final : public QuickWrite {
 public:
  explicit MailboxWriter(WriterConfig cfg) : cfg_(std::move(cfg)) {}

  asio::awaitable<void> run() {
    // The receiving end goes with the task, however it ends: later commands are refused and queued
    // ones are answered "channel closed".
    struct ReceiverGone {
      std::shared_ptr<CommandQueue> queue;
      ~ReceiverGone() { queue->close_receiver(); }
    };
    ReceiverGone gone{cfg_.queue};
    // The ticker wakes the writer every second, for the age of its block and its buffer.
    struct TickerGone {
      orn::rt::TaskHandle<void> ticker;
      ~TickerGone() { ticker.abort(); }
    };
    const auto ex = co_await asio::this_coro::executor;
    TickerGone ticker{orn::rt::spawn(ex, run_ticker(cfg_.queue, cfg_.clock))};
    bool retried_while_closing = false;
    for (;;) {
      auto r = co_await loop();
      if (r || close_served_) co_return;
      log().error("mailbox writer {} error: {}", cfg_.dir, r.error());
      cfg_.current->clear();
      if (cfg_.queue->closing()) {
        // The mailbox is being closed: one more attempt at once, then give up rather than keep
        // the close waiting.
        if (retried_while_closing) {
          cfg_.queue->fail_all(r.error());
          co_return;
        }
        retried_while_closing = true;
        continue;
      }
      // A directory that stays unusable must not spin or flood the log.
      co_await cfg_.queue->idle_until(clock(), clock().mono_now() + RETRY_PAUSE);
      if (cfg_.queue->closed_and_empty()) co_return;
    }
  }

 private:
  const MailboxClock& clock() const { return *cfg_.clock; }

  // One life of the writer: ends with success after Close or when every sender has gone, with
  // the error of the first failed file operation otherwise.
  asio::awaitable<orn::Result<void>> loop() {
    auto opened = co_await open_block();
    if (!opened) co_return orn::fail(std::move(opened.error()));
    OpenBlock block = std::move(*opened);
    // Released before every suspension below, and when the loop ends.
    detail::WakeBatch answered(co_await asio::this_coro::executor);
    for (;;) {
      pending_.acknowledge();
      auto next = cfg_.queue->try_next();
      if (!next) {
        answered.release();
        idle_block_ = &block;
        co_await cfg_.queue->wait_next(this);
        idle_block_ = nullptr;
        continue;
      }
      WriterEvent& ev = *next;
      if (ev.type == WriterEvent::Type::Command && ev.command.type == CommandType::Write) {
        WriterCommand& cmd = ev.command;
        if (cmd.payload->size() > MAX_FRAME_PAYLOAD) {
          cmd.reply.answer(orn::fail(orn::Error::invalid_data("frame too large")), &answered);
          continue;
        }
        if (append_buffered(block, cmd.kind, *cmd.payload, cmd.no_flush)) {
          cmd.reply.answer(orn::Result<void>(), &answered);
          continue;
        }
      }
      answered.release();
      if (ev.type == WriterEvent::Type::Closed) co_return co_await flush(block);
      if (ev.type == WriterEvent::Type::Tick) {
        auto r = co_await on_tick(block);
        if (!r) co_return r;
        continue;
      }
      WriterCommand& cmd = ev.command;
      orn::Result<void> r;
      switch (cmd.type) {
        case CommandType::Write:  // one that needs a file operation (above: the others)
          r = co_await on_write(block, cmd.kind, *cmd.payload, cmd.no_flush);
          break;
        case CommandType::Rotate:
          r = co_await on_rotate(block);
          break;
        case CommandType::Close:
          // Answered, whatever the answer, the writer stops: the handle stops its tasks next.
          r = co_await on_close(block);
          close_served_ = true;
          // Refuse later commands before answering, so that whoever sees the answer can count
          // on "sending into a closed channel" from then on.
          cfg_.queue->close_receiver();
          cmd.reply.answer(r);
          co_return r;
      }
      // An answer nobody waits for any more is dropped; the records stay written. It goes with
      // the answers to the commands served next, or when the loop ends.
      cmd.reply.answer(r, &answered);
      if (!r) co_return r;
    }
  }

  asio::awaitable<orn::Result<OpenBlock>> open_block() {
    OpenBlock b;
    for (;;) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(clock().wall_now().time_since_epoch())
              .count();
      b.name = BlockId{secs > 0 ? static_cast<std::uint64_t>(secs) : 0}.name();
      b.path = join_path(cfg_.dir, b.name);
      b.opened = clock().mono_now();
      // Named before the file exists, so the cleaner never takes the new empty file for a stray.
      cfg_.current->set(b.name);
      const char* path = b.path.c_str();
      // O_EXCL: an existing file of that name (even one made behind our back) is never truncated.
      auto create = [path] {
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd >= 0 ? fd : -errno;
      };
      const int fd = co_await orn::rt::blocking(std::move(create));
      if (fd >= 0) {
        b.file = Fd(fd);
        break;
      }
      if (fd != -EEXIST) co_return orn::fail(io_error("unable to create block", b.path, -fd));
      // The name belongs to a file we do not own: stop shielding it, wait for the next second
      // of the wall clock (a block that filled late in its second costs only the rest of it).
      auto into_second = clock().wall_now().time_since_epoch() % std::chrono::seconds(1);
      if (into_second.count() < 0) into_second = decltype(into_second)::zero();
      const MonoTime retry = clock().mono_now() + (NAME_WAIT - into_second);
      cfg_.current->clear();
      co_await sleep_until(clock(), retry);
    }
    log().debug("new block opened {}", b.path);
    if (cfg_.auto_flush) {
      const char* dir = cfg_.dir.c_str();
      auto sync_dir = [dir] {
        Fd d(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.get() < 0) return errno;
        return errno_of(::fsync(d.get()));
      };
      const int err = co_await orn::rt::blocking(std::move(sync_dir));
      if (err != 0)
        co_return orn::fail(io_error("unable to sync mailbox directory", cfg_.dir, err));
    }
    // Frames carried over from an abandoned block belong to this one now.
    b.bytes = pending_.size();
    co_return b;
  }

  // A record a requester appends while the writer waits idle (command_queue.h): the common case
  // of a write, answered with success by the requester once it returns true.
  bool try_write(const WriterCommand& cmd) override {
    if (idle_block_ == nullptr || cmd.payload->size() > MAX_FRAME_PAYLOAD ||
        !append_buffered(*idle_block_, cmd.kind, *cmd.payload, cmd.no_flush)) {
      return false;
    }
    pending_.acknowledge();
    return true;
  }

  // The common case of a write, without suspending: the frame goes into the buffer and needs
  // neither a write-out nor a rotation. False (and nothing done) otherwise.
  bool append_buffered(OpenBlock& block, std::uint8_t kind, std::span<const std::uint8_t> payload,
                       bool no_flush) {
    const std::size_t size = FRAME_HEADER_SIZE + payload.size();
    if (!pending_.fits(size) || (cfg_.auto_flush && !no_flush) ||
        block.bytes + size > cfg_.max_block_size) {
      return false;
    }
    log().trace("writing block, mailbox {}", cfg_.dir);
    pending_.append(*frame_header(kind, payload), payload);
    block.bytes += size;
    return true;
  }

  asio::awaitable<orn::Result<void>> on_write(OpenBlock& block, std::uint8_t kind,
                                              std::span<const std::uint8_t> payload,
                                              bool no_flush) {
    log().trace("writing block, mailbox {}", cfg_.dir);
    const auto header = frame_header(kind, payload);  // the size was checked by the caller
    const std::size_t size = FRAME_HEADER_SIZE + payload.size();
    if (!pending_.fits(size)) {
      auto r = co_await flush(block);
      if (!r) co_return r;
    }
    if (pending_.fits(size)) {
      pending_.append(*header, payload);
    } else {
      auto r = co_await write_direct(block, *header, payload);
      if (!r) co_return r;
    }
    block.bytes += size;
    if (cfg_.auto_flush && !no_flush) {
      auto r = co_await flush(block);
      if (!r) co_return r;
    }
    if (block.bytes > cfg_.max_block_size) {
      log().debug("rotating block due to size limit, mailbox {}", cfg_.dir);
      auto r = co_await flush(block);
      if (!r) co_return r;
      co_return co_await replace(block);
    }
    co_return orn::Result<void>();
  }

  asio::awaitable<orn::Result<void>> on_rotate(OpenBlock& block) {
    auto r = co_await finish(block, true);
    if (!r) co_return r;
    co_return co_await replace(block);
  }

  asio::awaitable<orn::Result<void>> on_close(OpenBlock& block) {
    auto r = co_await finish(block, true);
    if (!r) co_return r;
    co_await close_file(std::move(block.file));
    co_return orn::Result<void>();
  }

  asio::awaitable<orn::Result<void>> on_tick(OpenBlock& block) {
    if (clock().mono_now() - block.opened > cfg_.block_ttl) {
      log().debug("rotating block due to ttl, mailbox {}", cfg_.dir);
      auto r = co_await finish(block, false);
      if (!r) co_return r;
      co_return co_await replace(block);
    }
    // Buffered records reach the file at least once a second, so a crash loses at most about a
    // second of acknowledged records.
    co_return co_await flush(block);
  }

  // Ends the block's life: an empty block's file is removed; one with records is written out and,
  // when `sync`, synced.
  asio::awaitable<orn::Result<void>> finish(OpenBlock& block, bool sync) {
    if (block.bytes == 0) {
      const char* path = block.path.c_str();
      auto remove = [path] { return errno_of(::unlink(path)); };
      const int err = co_await orn::rt::blocking(std::move(remove));
      if (err != 0) {
        log().error("{}",
                    io_error("unable to remove empty block", block.path, err).message.value());
      }
      co_return orn::Result<void>();
    }
    auto r = co_await flush(block);
    if (!r || !sync) co_return r;
    const int fd = block.file.get();
    auto do_sync = [fd] { return errno_of(::fsync(fd)); };
    const int err = co_await orn::rt::blocking(std::move(do_sync));
    if (err != 0) co_return orn::fail(io_error("unable to sync block", block.path, err));
    co_return orn::Result<void>();
  }

  // Opens the next block and lets it take the place of `block`, whose file is closed.
  asio::awaitable<orn::Result<void>> replace(OpenBlock& block) {
    auto next = co_await open_block();
    if (!next) co_return orn::fail(std::move(next.error()));
    co_await close_file(std::move(block.file));
    block = std::move(*next);
    co_return orn::Result<void>();
  }

  asio::awaitable<void> close_file(Fd file) {
    const int fd = file.release();
    if (fd < 0) co_return;
    auto do_close = [fd] { ::close(fd); };
    co_await orn::rt::blocking(std::move(do_close));
  }

  // Hands the buffered frames to the file (no sync).
  asio::awaitable<orn::Result<void>> flush(OpenBlock& block) {
    if (pending_.empty()) co_return orn::Result<void>();
    const int fd = block.file.get();
    const std::uint8_t* data = pending_.data();
    const std::size_t size = pending_.size();
    auto write = [fd, data, size] { return write_all(fd, data, size); };
    const IoResult res = co_await orn::rt::blocking(std::move(write));
    if (res.err != 0) {
      pending_.keep_unwritten(res.done);
      co_return orn::fail(io_error("unable to write block", block.path, res.err));
    }
    pending_.clear();
    co_return orn::Result<void>();
  }

  // A frame larger than the buffer goes to the file directly (the buffer has been written out).
  asio::awaitable<orn::Result<void>> write_direct(OpenBlock& block,
                                                  const std::array<std::uint8_t, 7>& header,
                                                  std::span<const std::uint8_t> payload) {
    const int fd = block.file.get();
    const std::uint8_t* head = header.data();
    auto write = [fd, head, payload] {
      IoResult r = write_all(fd, head, FRAME_HEADER_SIZE);
      if (r.err == 0) r = write_all(fd, payload.data(), payload.size());
      return r;
    };
    const IoResult res = co_await orn::rt::blocking(std::move(write));
    if (res.err != 0) co_return orn::fail(io_error("unable to write block", block.path, res.err));
    co_return orn::Result<void>();
  }

  WriterConfig cfg_;
  PendingFrames pending_;
  OpenBlock* idle_block_ = nullptr;  // the block being written while parked for commands
  bool close_served_ = false;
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
