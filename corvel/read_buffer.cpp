/*
 * Holds received bytes between begin_ and end_ of one heap block, with free room behind them.
 * prepare() makes room by sliding the bytes to the front or moving them to a larger block,
 * commit() extends end_, and consume() advances begin_ and trims memory once the buffer is empty.
 * Any of these moves invalidates spans taken earlier, so data() must be asked for again.
 */
#include "corvel/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace corvel {

// A chunk of at least 1 keeps the bounds of the clamp in prepare() in order.
ReadBuffer::ReadBuffer(size_t chunk) : chunk_(std::max<size_t>(chunk, 1)) { reallocate(chunk_); }

void ReadBuffer::reallocate(size_t cap) {
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[cap]);
  const size_t used = end_ - begin_;
  if (used) std::memcpy(fresh.get(), buf_.get() + begin_, used);
  buf_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = used;
  written_ = used;
}

void ReadBuffer::give_back_written() {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(buf_.get());
  // The start rounds up and the end rounds down, so only pages wholly inside the written range are
  // dropped.
  const uintptr_t from = (at + kKeptWritten + page - 1) / page * page;
  const uintptr_t to = (at + written_) / page * page;
  // Advice only: should the system refuse it, the pages just stay.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  written_ = kKeptWritten;
}

std::span<uint8_t> ReadBuffer::prepare(size_t want) {
  const size_t need = std::clamp<size_t>(want, 1, chunk_);
  // With a chunk of 8192 and 8192 bytes held in a full buffer, a want of 100000 grows it to 16384,
  // but a want of 100 only to 8292.
  if (cap_ - end_ < need) {
    const size_t used = end_ - begin_;
    if (cap_ - used >= need) {
      std::memmove(buf_.get(), buf_.get() + begin_, used);
      begin_ = 0;
      end_ = used;
    } else {
      // Doubling keeps a frame that arrives in many reads from being copied over and over; the
      // capacity stays within twice the bytes held plus one chunk, and within what the frame
      // still needs when that is less.
      reallocate(std::max(used + need, std::min({cap_ * 2, 2 * used + chunk_, used + want})));
    }
  }
  return {buf_.get() + end_, cap_ - end_};
}

void ReadBuffer::commit(size_t n) {
  if (n > cap_ - end_) throw std::out_of_range("ReadBuffer::commit past the prepared room");
  end_ += n;
  written_ = std::max(written_, end_);
  last_read_ = n;
}

void ReadBuffer::consume(size_t n) {
  if (n > end_ - begin_) throw std::out_of_range("ReadBuffer::consume past the received bytes");
  begin_ += n;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (cap_ > 4 * chunk_) {
      reallocate(chunk_);
    } else if (written_ > kKeptWritten && last_read_ <= kSmallRead) {
      give_back_written();
    }
  }
}

std::unique_ptr<uint8_t[]> ReadBuffer::release_front(size_t n) {
  if (n > end_ - begin_) {
    throw std::out_of_range("ReadBuffer::release_front past the received bytes");
  }
  if (cap_ <= 4 * chunk_ || 2 * n < cap_) return nullptr;
  const size_t rest = end_ - begin_ - n;
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[std::max(chunk_, rest)]);
  if (rest) std::memcpy(fresh.get(), buf_.get() + begin_ + n, rest);
  // The returned block starts at the old buffer's first byte, so the released bytes lie at the old
  // begin_ within it.
  std::swap(fresh, buf_);
  cap_ = std::max(chunk_, rest);
  begin_ = 0;
  end_ = rest;
  written_ = rest;
  return fresh;
}

}  // namespace corvel
