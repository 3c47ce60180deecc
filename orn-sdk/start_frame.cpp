/*
 * Reads a length-prefixed start frame from a byte source in three steps: marker, length, payload.
 * Each step asks for exactly the bytes it still lacks, so nothing after the frame is consumed. The
 * descriptor overload wraps read(2) as such a source and hides interruptions and waiting from the
 * parser.
 */
#include "orn-sdk/start_frame.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orn {
namespace {

// Fills `out` whole from `read`.
Result<void> read_exact(const ReadSome& read, std::span<uint8_t> out) {
  while (!out.empty()) {
    auto got = read(out);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return fail(Error(ErrorKind::IOError, "failed to fill whole buffer"));
    // A source may deliver fewer bytes than asked, so the span shrinks by what came. The min keeps
    // subspan within bounds whatever count is reported.
    out = out.subspan(std::min(*got, out.size()));
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_start_frame(const ReadSome& read) {
  uint8_t marker = 0;
  if (auto r = read_exact(read, {&marker, 1}); !r) return fail(std::move(r.error()));
  if (marker != kStartFrameMarker) return fail(Error::invalid_data("invalid payload"));
  uint8_t len[4];
  if (auto r = read_exact(read, len); !r) return fail(std::move(r.error()));
  // Lowest byte first: 00 00 01 00 gives 65536. The casts widen before shifting, so a top byte of
  // 0x80 or more does not run into an int's sign bit.
  const size_t size = static_cast<size_t>(len[0]) | static_cast<size_t>(len[1]) << 8 |
                      static_cast<size_t>(len[2]) << 16 | static_cast<size_t>(len[3]) << 24;
  std::vector<uint8_t> payload;
  // A length of 150000 is read as 65536, 65536 and 18928 bytes; a length of 0 returns an empty
  // payload without another read.
  while (payload.size() < size) {
    const size_t have = payload.size();
    payload.resize(have + std::min(kStartFrameChunk, size - have));
    if (auto r = read_exact(read, std::span(payload).subspan(have)); !r) {
      return fail(std::move(r.error()));
    }
  }
  return payload;
}

Result<std::vector<uint8_t>> read_start_frame(int fd) {
  return read_start_frame([fd](std::span<uint8_t> buf) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits without a time limit. The result of poll needs no check, because the next read
        // tells whether there is data, end of input or an error.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(Error::from_errno(errno));
    }
  });
}

}  // namespace orn
