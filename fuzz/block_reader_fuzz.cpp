// Block files come from other nodes and from directories anyone may fill: the reader must end
// every walk with the end or an error, never read outside the block, and what it yields must
// encode back to the same bytes, whether the block is whole in memory or read in pieces. Block
// names come from peers too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "kst-mailbox/block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> block(data, size);
  kst_mailbox::BlockReader reader(block);
  std::vector<std::uint8_t> again;
  for (;;) {
    const std::size_t pos = reader.position();
    auto f = reader.next();
    if (!f) {
      if (reader.position() != pos) std::abort();
      break;
    }
    if (!*f) {
      if (pos != size) std::abort();
      break;
    }
    if (!kst_mailbox::append_frame(again, (*f)->kind, (*f)->payload)) std::abort();
  }
  // Every frame yielded re-encodes to exactly the bytes it was read from.
  if (again.size() != reader.position() || !std::equal(again.begin(), again.end(), block.begin())) {
    std::abort();
  }

  // Fed in pieces, the stream reader yields the same frames and stops at the same place.
  kst_mailbox::BlockStreamReader stream(0);
  const std::size_t piece = 1 + size % 13;
  std::size_t fed = 0;
  std::size_t frames_bytes = 0;
  for (;;) {
    while (stream.needs_input()) {
      const auto room = stream.space();
      if (room.empty()) std::abort();
      const std::size_t n = std::min({piece, room.size(), size - fed});
      std::copy_n(data + fed, n, room.data());
      fed += n;
      stream.filled(n);
    }
    const std::size_t pos = stream.position();
    auto f = stream.next();
    if (!f || !*f) {
      if (pos != reader.position() || f.has_value() != (reader.position() == size)) std::abort();
      break;
    }
    const std::size_t len = kst_mailbox::FRAME_HEADER_SIZE + (*f)->payload.size();
    if (frames_bytes + len > again.size()) std::abort();
    if (!std::equal((*f)->payload.begin(), (*f)->payload.end(),
                    again.begin() + static_cast<std::ptrdiff_t>(frames_bytes +
                                                                kst_mailbox::FRAME_HEADER_SIZE))) {
      std::abort();
    }
    frames_bytes += len;
  }

  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (auto id = kst_mailbox::BlockId::parse(name); id && id->name() != name) std::abort();
  return 0;
}
