// The state queue: the bounded first-in first-out queue (capacity `queue_size`) between the
// controller's producers of raw states and action events (the puller, the action queue workers,
// the `action` method) and the state publisher, its one receiver, which publishes in queue order.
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
