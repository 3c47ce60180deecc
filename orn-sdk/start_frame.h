// The start frame the node writes to a service's standard input: the byte 0x01, the payload
// length (unsigned 32-bit little-endian) and that many bytes of MessagePack Initial. Reading it
// is pure code over a source of bytes, so that any byte stream in any pieces can be tried on it;
// the launcher reads it from standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orn-common/error.h"

namespace orn {

inline constexpr uint8_t kStartFrameMarker = 0x01;
// Payload bytes asked for per read; the buffer never runs ahead of the input by more than this.
inline constexpr size_t kStartFrameChunk = 64 * 1024;

// A source of the frame's bytes: puts 1 to buf.size() bytes into `buf` and gives their count, 0
// at the end of the input, or an Error.
using ReadSome = std::function<Result<size_t>(std::span<uint8_t> buf)>;

// Reads the start frame and returns its payload. It never asks for a byte past the frame (what
// follows is the liveness channel) nor for more than kStartFrameChunk bytes at once, and the
// payload grows only as its bytes arrive, so a broken length does not allocate ahead of the data.
// Errors: IOError "failed to fill whole buffer" when the input ends early, the source's error,
// InvalidData "invalid payload" when the first byte is not 0x01.
Result<std::vector<uint8_t>> read_start_frame(const ReadSome& read);

// The same from a descriptor: interrupted reads are retried, a non-blocking descriptor is waited
// on; a read error is IOError with the system's text.
Result<std::vector<uint8_t>> read_start_frame(int fd);

}  // namespace orn
