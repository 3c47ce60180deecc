// Records for the tests of the event encoders and renderings.
#pragma once

#include <string_view>
#include <vector>

#include "svc/kessop/src/events.h"

namespace kessop::test {

inline orn::OIDMaskList masks(std::vector<std::string_view> texts) {
  orn::OIDMaskList::MaskSet set;
  for (auto t : texts) set.insert(*orn::OIDMask::parse(t));
  return orn::OIDMaskList::from_masks(std::move(set));
}

inline RawStateEventOwned with_on_modified(OnModifiedOwned m) {
  RawStateEventOwned s{.status = 1};
  s.on_modified = std::move(m);
  return s;
}

}  // namespace kessop::test
