// The main body of orn-kessop: from the initial payload to a stopped controller. It decodes the
// configuration, fills the process-wide cells, makes the state queue, connects to the bus with
// the controller's RPC handlers, starts the background tasks, reports ready, waits for the stop
// and reports terminating.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/runtime/channel.h"
#include "orn-sdk/initial.h"
#include "orn-sdk/service_info.h"
#include "svc/kessop/src/config.h"

namespace kessop {

// The description of the service in `info` and in its start-up log record.
inline constexpr std::string_view kDescription = "TwinCAT ADS controller";

// One item of the state queue: an encoded event and the topic it goes out on, both in one
// allocation. A pass of many symbols holds most of its states in the queue at once: one block
// and 16 bytes in the queue each, not a string, a vector and their two blocks.
class StateMessage {
 public:
  StateMessage() = default;
  StateMessage(std::string_view topic, std::span<const uint8_t> payload);
  StateMessage(const StateMessage& o) : StateMessage(o.topic(), o.payload()) {}
  StateMessage(StateMessage&&) noexcept = default;
  StateMessage& operator=(StateMessage o) noexcept {
    std::swap(bytes_, o.bytes_);
    std::swap(topic_size_, o.topic_size_);
    std::swap(payload_size_, o.payload_size_);
    return *this;
  }

  std::string_view topic() const {
    return {reinterpret_cast<const char*>(bytes_.get()), topic_size_};
  }
  std::span<const uint8_t> payload() const { return {bytes_.get() + topic_size_, payload_size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;  // the topic, then the payload
  uint32_t topic_size_ = 0;
  uint32_t payload_size_ = 0;
};

// The bounded queue between the producers of raw states and action events (the puller, the
// action queue workers, the `action` method) and the state publisher, its one receiver, which
// publishes in queue order. Capacity `queue_size`.
using StateQueue = orn::rt::Channel<StateMessage>;
using StateSender = StateQueue::Sender;
using StateReceiver = StateQueue::Receiver;

// The reply of `info`: the description and the `var.*` methods with their parameters.
orn::ServiceInfo controller_service_info();

// The controller's RPC handlers, owned by the RPC layer for the life of the process and shared
// read-only by every request task.
class ControllerHandlers final : public corvel::RpcHandlers {
 public:
  ControllerHandlers(orn::ServiceInfo service_info, StateSender sender)
      : info(std::move(service_info)), state_tx(std::move(sender)) {}

  // Every method is refused with NotReady "service is not ready" while the service is not
  // active; a method name that is not UTF-8 gets -32114 and one that is not known -32601 (both
  // without data); `test`, `info` and `stop` are served here, the controller's own methods by
  // handle_oapi_call.
  // An `action` that waits for a place in its unit's queue is answered through `later`.
  asio::awaitable<std::optional<corvel::RpcReply>> handle_request(
      corvel::RpcEvent request, corvel::LaterAnswer& later) override;
  // handle_request's answer, however late it comes.
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override;
  // Notifications are dropped, and so are bus frames but the status reports of the bridge
  // service (bridge_start_reported).
  asio::awaitable<void> handle_notification(corvel::RpcEvent notification) override;
  asio::awaitable<void> handle_frame(corvel::FramePtr frame) override;

  const orn::ServiceInfo info;
  const StateSender state_tx;  // for the action events of `action`
};

// The controller's main body on the frame's runtime. Success once the service has stopped (or
// when react-to-fail mode is done); otherwise the error of the step that failed, after which
// nothing started so far is undone.
asio::awaitable<orn::Result<void>> controller_main(orn::Initial initial);

}  // namespace kessop
