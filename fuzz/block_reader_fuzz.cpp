// Block files come from other nodes and from directories anyone may fill: the reader must end
// every walk with the end or an error, never read outside the block, and what it yields must
// encode back to the same bytes. Block names come from peers too.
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

  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (auto id = kst_mailbox::BlockId::parse(name); id && id->name() != name) std::abort();
  return 0;
}
