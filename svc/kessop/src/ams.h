// The PLC's AMS address: NetId and port, as the bridge requests carry it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "orn-common/error.h"

namespace kessop {

using AmsNetId = std::array<uint8_t, 6>;

struct AmsAddr {
  AmsNetId netid{};
  uint16_t port = 0;

  bool operator==(const AmsAddr&) const = default;
};

// Six decimal bytes joined by dots ("5.1.204.160.1.1"), in the order of the text; a final dot
// after the sixth is accepted. InvalidData "invalid AMSNetId: too many chunks" for a wrong count
// (too few too), else "invalid AMSNetId: " and the reason the first bad piece gives.
orn::Result<AmsNetId> parse_ams_netid(std::string_view text);

}  // namespace kessop
