// The start frame read from an arbitrary byte stream arriving in arbitrary pieces. The first input
// byte chooses the piece sizes and whether the stream ends with the end of input or a read error;
// the rest is the stream. Checked:
// - no crash, no allocation from the declared length (libFuzzer's malloc limit catches it);
// - the reader never asks for a byte past the frame, nor for more than one chunk at once;
// - a frame read whole gives exactly its payload; anything else fails with one of its errors.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "fuzz/split_input.h"
#include "orn-sdk/start_frame.h"

namespace {

using namespace orn;

void check(bool ok) {
  if (!ok) std::abort();
}

using orn::fuzz::Pieces;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);
  const bool ends_in_error = (seed & 0x80) != 0;
  // How long the frame is, as far as the stream says.
  std::optional<size_t> frame_len;
  if (stream.size() >= 5 && stream[0] == kStartFrameMarker) {
    frame_len = 5 + (static_cast<size_t>(stream[1]) | static_cast<size_t>(stream[2]) << 8 |
                     static_cast<size_t>(stream[3]) << 16 | static_cast<size_t>(stream[4]) << 24);
  }

  Pieces pieces(seed);
  size_t pos = 0;
  auto r = read_start_frame([&](std::span<uint8_t> buf) -> Result<size_t> {
    check(!buf.empty() && buf.size() <= kStartFrameChunk);
    // Never past the frame: the marker, then the length, then the payload the length announced.
    const size_t due = pos == 0 ? 1 : (pos < 5 ? 5 : frame_len.value_or(5));
    check(pos + buf.size() <= due);
    if (pos == stream.size()) {
      if (ends_in_error) return fail(Error(ErrorKind::IOError, "Input/output error"));
      return size_t{0};
    }
    const size_t n = std::min({buf.size(), stream.size() - pos, pieces.next()});
    std::copy_n(stream.begin() + pos, n, buf.begin());
    pos += n;
    return n;
  });
  if (r) {
    check(frame_len && pos == *frame_len);
    check(std::equal(r->begin(), r->end(), stream.begin() + 5, stream.begin() + pos));
    return 0;
  }
  const Error& e = r.error();
  if (!stream.empty() && stream[0] != kStartFrameMarker) {
    check(e == Error::invalid_data("invalid payload") && pos == 1);
    return 0;
  }
  // The stream ended inside the frame.
  check(pos == stream.size());
  check(e.kind == ErrorKind::IOError);
  check(e.message == (ends_in_error ? "Input/output error" : "failed to fill whole buffer"));
  return 0;
}
