/*
 * Builds a mailbox over a directory and forwards work to a background writer. Creation checks the
 * options, prepares the directory off the executor, then spawns a writer and a cleaner that share
 * the current-block record and the clock with the mailbox object. Pushes, rotation and closing
 * become commands on a shared queue, and their results come back from the queue's call. Mailboxes
 * are ordered by a digest of their configured path.
 */
#include "kst-mailbox/mailbox.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kst-mailbox/command_queue.h"
#include "kst-mailbox/writer.h"

namespace kst_mailbox {

namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return out;
}

// Packs each group of eight bytes with the lowest index as the least significant byte: 01 02 00 00
// 00 00 00 00 gives 0x0201. The resulting order therefore differs from a byte-by-byte comparison:
// a digest starting 01 00 sorts below one starting 00 01 (1 against 256) if the next six bytes are
// zero in both.
std::array<std::uint64_t, 4> digest_words(const std::array<std::uint8_t, 32>& d) {
  std::array<std::uint64_t, 4> w{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t b = 8; b-- > 0;) w[i] = w[i] << 8 | d[i * 8 + b];
  }
  return w;
}

}  // namespace

std::strong_ordering compare_path_digests(const std::array<std::uint8_t, 32>& a,
                                          const std::array<std::uint8_t, 32>& b) {
  return digest_words(a) <=> digest_words(b);
}

// Only the path string as configured counts, so two spellings of one directory compare as
// different, while the name plays no part.
std::strong_ordering operator<=>(const Mailbox& a, const Mailbox& b) {
  return compare_path_digests(a.path_digest_, b.path_digest_);
}

// The digest reads the member path_, because the parameter has been moved from by then. This
// relies on path_ being declared before path_digest_ in the class.
Mailbox::Mailbox(Private, std::string name, std::string path, std::string real_path,
                 std::shared_ptr<CurrentBlock> current, std::shared_ptr<CommandQueue> queue,
                 std::shared_ptr<MailboxClock> clock)
    : name_(std::move(name)),
      path_(std::move(path)),
      real_path_(std::move(real_path)),
      path_digest_(sha256(path_)),
      current_(std::move(current)),
      queue_(std::move(queue)),
      clock_(std::move(clock)) {}

Mailbox::~Mailbox() {
  // The writer sees the channel closed, writes what it has taken and stops by itself.
  queue_->close();
  stop_tasks(false);
}

// Each handle is swapped out under its lock and aborted after the lock is released. The swap
// leaves the member empty, so a second call, such as the destructor's after close(), finds nothing
// to abort.
void Mailbox::stop_tasks(bool writer_too) {
  std::optional<orn::rt::TaskHandle<void>> writer, cleaner;
  if (writer_too) {
    std::lock_guard lock(writer_mu_);
    writer.swap(writer_);
  }
  if (writer) writer->abort();
  {
    std::lock_guard lock(cleaner_mu_);
    cleaner.swap(cleaner_);
  }
  if (cleaner) cleaner->abort();
}

asio::awaitable<orn::Result<std::shared_ptr<Mailbox>>> Mailbox::create(
    std::string name, MailboxOptions options, std::shared_ptr<MailboxClock> clock) {
  if (options.queue_size == 0) {
    co_return orn::fail(orn::Error::invalid_data("mailbox queue size must be at least 1"));
  }
  if (options.cleanup_period <= Duration::zero()) {
    co_return orn::fail(orn::Error::invalid_data("mailbox cleanup period must be positive"));
  }
  if (!clock) clock = system_clock();
  // Refers into options, so options.path must not be moved from: it is read again after the wait
  // and copied into both task configs.
  const std::string& path = options.path;
  // The directory is resolved once, here: the paths get_block hands out name the block inside it
  // with no link left to follow, however the mailbox was configured.
  struct Made {
    std::error_code created;
    int resolve_err = 0;
    std::string real;
  };
  auto make_dir = [&path] {
    Made m;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(path, m.created);
    if (m.created) return m;
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (real) {
      m.real = real.get();
    } else {
      // errno belongs to the calling thread, so it is saved here and not read after the co_await.
      m.resolve_err = errno;
    }
    return m;
  };
  Made made = co_await orn::rt::blocking(std::move(make_dir));
  if (made.created) {
    co_return orn::fail(orn::Error(
        orn::ErrorKind::IOError,
        fmt::format("unable to create mailbox directory {}: {}", path, made.created.message())));
  }
  if (made.resolve_err != 0) {
    co_return orn::fail(orn::Error::io(fmt::format("unable to resolve mailbox directory {}", path),
                                       made.resolve_err));
  }

  auto current = std::make_shared<CurrentBlock>();
  auto queue = CommandQueue::open(options.queue_size, options.intake_limit,
                                  options.auto_flush ? 1 : WRITE_OUT_SIZE);
  auto mailbox = std::make_shared<Mailbox>(Private{}, std::move(name), options.path,
                                           std::move(made.real), current, queue, clock);
  mailbox->set_enabled(options.auto_enabled);

  const auto ex = co_await asio::this_coro::executor;
  WriterConfig writer;
  writer.dir = options.path;
  writer.block_ttl = options.block_ttl;
  writer.max_block_size = options.max_block_size;
  writer.hold_limit = options.hold_limit;
  writer.block_limit = options.block_limit;
  writer.faults = options.write_faults;
  writer.auto_flush = options.auto_flush;
  writer.queue = queue;
  writer.current = current;
  writer.clock = clock;
  // The writer holds the queue and the current block but not the mailbox, so a running task does
  // not keep the mailbox from being destroyed.
  mailbox->writer_ = orn::rt::spawn(ex, run_mailbox_writer(std::move(writer)));

  CleanerConfig cleaner;
  cleaner.dir = options.path;
  cleaner.keep = options.keep;
  cleaner.cleanup_period = options.cleanup_period;
  cleaner.current = current;
  cleaner.clock = clock;
  mailbox->cleaner_ = orn::rt::spawn(ex, run_mailbox_cleaner(std::move(cleaner)));
  co_return mailbox;
}

std::optional<std::string> Mailbox::current_block() const { return current_->get(); }

// Not a coroutine itself: a push costs the channel's frame only.
asio::awaitable<orn::Result<void>> Mailbox::push(std::uint8_t kind,
                                                 std::shared_ptr<const Bytes> payload,
                                                 PushFlags flags) {
  WriterCommand cmd;
  cmd.type = CommandType::Write;
  cmd.kind = kind;
  cmd.no_flush = flags.no_flush;
  cmd.payload = std::move(payload);
  // The last argument is true only for an unforced push while the mailbox is disabled. It is
  // worked out when push() is called, not when the result is awaited.
  return queue_->call(std::move(cmd), flags.wait, !flags.force && !enabled());
}

bool Mailbox::add_records(Bytes& frames) { return queue_->add_records(frames); }

asio::awaitable<bool> Mailbox::intake_taken(orn::rt::Clock::time_point deadline) {
  return queue_->wait_intake_taken(deadline);
}

asio::awaitable<orn::Result<void>> Mailbox::rotate() {
  WriterCommand cmd;
  cmd.type = CommandType::Rotate;
  return queue_->call(std::move(cmd), true);
}

asio::awaitable<orn::Result<void>> Mailbox::close() {
  // Keeps the mailbox alive across the co_await, even if the caller drops its last reference. The
  // object must be owned by a shared_ptr.
  auto self = shared_from_this();
  WriterCommand cmd;
  cmd.type = CommandType::Close;
  auto r = co_await queue_->call(std::move(cmd), true);
  const orn::Error closed(orn::ErrorKind::CoreError, "sending into a closed channel");
  const orn::Error dropped(orn::ErrorKind::CoreError, "channel closed");
  // Without an answer from the writer nothing is stopped.
  if (!r && (r.error() == closed || r.error() == dropped)) co_return r;
  stop_tasks(true);
  current_->clear();
  co_return r;
}

}  // namespace kst_mailbox
