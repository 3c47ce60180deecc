// The state queue: the bounded first-in first-out queue between the controller's producers of
// raw states and action events and the state publisher, its one receiver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orn-common/runtime/channel.h"

namespace kessop {

// One publication: its topic ("RAW/..." or "ACT/...") and the encoded event.
struct StateItem {
  std::string topic;
  std::vector<uint8_t> payload;
};

using StateQueue = orn::rt::Channel<StateItem>;
using StateSender = StateQueue::Sender;
using StateReceiver = StateQueue::Receiver;

}  // namespace kessop
