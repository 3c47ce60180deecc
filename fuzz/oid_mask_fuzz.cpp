// Mask texts from configuration and ACLs: the input is a mask text, optionally followed by a line
// feed and an OID text. Never a crash; a parsed mask reads back from its text form as a mask that
// selects the same OIDs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orn-common/oid_mask.h"
#include "orn-common/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view mask_text = in.substr(0, nl);
  auto mask = orn::OIDMask::parse(mask_text);
  if (!mask) {
    check(mask.error().kind == orn::ErrorKind::InvalidData);
    check(mask.error().message.has_value() && orn::is_utf8(*mask.error().message));
    return 0;
  }
  std::string text = mask->to_string();
  check(orn::is_utf8(text) && orn::is_utf8(mask->as_path()));
  auto again = orn::OIDMask::parse(text);
  check(again.has_value());
  const bool wildcard_first =
      mask->path.chunks && mask->path.chunks->size() == 1 && mask->path.chunks->front() == "#";
  check(*again == *mask || wildcard_first);
  check(again->hash() == mask->hash() || !(*again == *mask));

  if (nl == std::string_view::npos) return 0;
  auto oid = orn::OID::parse(in.substr(nl + 1));
  if (!oid) return 0;
  auto list = orn::OIDMaskList::from_masks({*mask});
  auto relist = orn::OIDMaskList::from_masks({*again});
  check(list.matches(*oid) == relist.matches(*oid));
  return 0;
}
