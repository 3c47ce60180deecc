// The reply of mailbox.get_block: read_block_content never crashes and gives what the Value
// reading it stands for gives, faults and their texts included, for every body but a map: there
// the Value reading sorts the entries and collapses a key given twice, so only what
// read_block_content accepts must read the same. What it accepts writes back to a reply that
// reads the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vantle/replicator/block_content.h"
#include "vantle/replicator/block_content_reference.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  auto fast = vantle::read_block_content(body);
  const std::string got = vantle::reference::outcome(fast);
  const std::string want = vantle::reference::outcome_by_value(body);
  const bool map = size > 0 && ((data[0] & 0xf0) == 0x80 || data[0] == 0xde || data[0] == 0xdf);
  if (!map || fast) check(got == want);
  if (!fast) {
    check(fast.error().kind == orn::ErrorKind::InvalidData);
    return 0;
  }
  if (!*fast) return 0;
  std::vector<uint8_t> again;
  vantle::write_block_content(again, (*fast)->block_id, (*fast)->data, (*fast)->last);
  check(vantle::reference::outcome(vantle::read_block_content(again)) == got);
  // Written piece by piece, begun with another size than the file turned out to have: the same
  // bytes.
  const std::vector<uint8_t>& d = (*fast)->data;
  vantle::BlockContentWriter w;
  w.begin({}, (*fast)->block_id, d.size() / 2 + size % 7);
  const size_t piece = 1 + size % 97;
  for (size_t at = 0; at < d.size(); at += piece) {
    w.add(std::span<const uint8_t>(d).subspan(at, std::min(piece, d.size() - at)));
  }
  check(w.finish((*fast)->last) == again);
  // Read into a block that held another one: the same block.
  vantle::BlockContent stale{"mbb_9", std::vector<uint8_t>(3, 7), true};
  check(vantle::reference::outcome(vantle::read_block_content(body, std::move(stale))) == got);
  return 0;
}
