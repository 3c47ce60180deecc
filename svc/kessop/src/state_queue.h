// The state queue: one bounded first-in first-out queue of (topic, payload) pairs between the
// controller's producers (the RPC method `action`, the puller, the action queue workers) and its
// one consumer, the state publisher, which publishes every pair in queue order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orn-common/runtime/channel.h"

namespace kessop {

// One publication: the topic ("RAW/..." or "ACT/...") and the encoded event.
struct StateItem {
  std::string topic;
  std::vector<uint8_t> payload;
};

using StateQueue = orn::rt::Channel<StateItem>;
using StateSender = StateQueue::Sender;
using StateReceiver = StateQueue::Receiver;

}  // namespace kessop
