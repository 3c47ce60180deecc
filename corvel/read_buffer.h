// The receive buffer of a frame stream. The reader reads into prepare(), marks what arrived with
// commit(), parses data() and drops whole frames with consume(). The buffer grows only with bytes
// that have arrived (at most `chunk` beyond them per read), never with a length that a header
// announces, so a broken peer that declares a 4 GiB frame costs nothing until it sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace corvel {

class ReadBuffer {
 public:
  explicit ReadBuffer(size_t chunk = 8192);

  // The bytes received and not yet consumed.
  std::span<const uint8_t> data() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Room for the next read: all the free space, at least min(want, chunk) and at least 1 byte.
  // `want` is what the parser said is missing.
  std::span<uint8_t> prepare(size_t want);
  // `n` bytes were written into the span that prepare() returned.
  void commit(size_t n);
  // Drops `n` bytes from the front of data(). An emptied buffer that grew for a large frame
  // gives its memory back. One emptied by a small read after a burst had filled it far gives
  // back the pages the burst wrote beyond the first kKeptWritten bytes (the system's pages stay
  // mapped, the allocator's block stays whole): quiet traffic fills the front of the buffer only,
  // and would otherwise keep a burst's worth of it resident for good.
  void consume(size_t n);
  // Drops `n` bytes from the front like consume(), handing the storage that holds them to the
  // caller, when they fill most of a buffer that grew for them: a large frame then needs no copy
  // of its own, and the buffer goes on in a fresh chunk with the bytes after them. Returns null
  // and changes nothing when a copy of the bytes costs less than a fresh buffer.
  std::unique_ptr<uint8_t[]> release_front(size_t n);

  size_t capacity() const { return cap_; }

  static constexpr size_t kKeptWritten = 16 << 10;
  // A read this small ends a burst, rather than being one of its parts.
  static constexpr size_t kSmallRead = 4 << 10;

 private:
  void reallocate(size_t cap);
  void give_back_written();

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t written_ = 0;  // how far reads have written since the pages were last given back
  size_t last_read_ = 0;
  size_t chunk_;
};

}  // namespace corvel
