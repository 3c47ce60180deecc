// The interface through which every part of both services talks to the node's corvel broker:
// one-to-one messages, broadcasts, publications, subscriptions and exclusions, pings, and the state
// of the connection. IpcClient (corvel/ipc_client.h) is its implementation over a UNIX or TCP
// stream; tests may put doubles behind it.
//
// The sending operations, ping and take_event_channel need exclusive use of the client: one
// operation at a time per client object. A caller that shares a client between tasks guards it
// with a lock (the RPC layer keeps it behind an rt::Mutex). Text and byte-view arguments must stay
// valid until the returned awaitable has completed; nothing happens until it is first awaited.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel/bus_error.h"
#include "corvel/frame.h"
#include "corvel/protocol.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"

namespace corvel {

// The received data frames, in the order the broker sent them. Bounded: while it is full the
// connection stops reading. It ends once the connection's reader has ended and every queued frame
// was taken.
using FrameReceiver = orn::rt::Channel<FramePtr>::Receiver;

// The broker's acknowledgement of one operation: success, or the failure it reported. The reply
// channel closes without a value when the client goes away first.
using AckReceiver = orn::rt::OneShot<BusResult<void>>::Receiver;
// The success result of a frame-sending operation: present only when its QoS asks for an
// acknowledgement (Processed, RealtimeProcessed).
using DeliveryConfirm = std::optional<AckReceiver>;

// Set while the connection is up; cleared, for good, when it is lost.
using ConnectedFlag = std::shared_ptr<std::atomic<bool>>;

// The payload of a sending operation: a view of bytes the caller keeps, an owned buffer, or a
// shared buffer. The client only reads it and releases it when the operation ends.
class BusPayload {
 public:
  using Shared = std::shared_ptr<const std::vector<uint8_t>>;

  BusPayload() = default;
  BusPayload(std::span<const uint8_t> view) : v_(view) {}
  BusPayload(std::string_view text) : v_(as_bytes(text)) {}
  BusPayload(const char* text) : v_(as_bytes(text)) {}
  BusPayload(const std::string& text) : v_(as_bytes(text)) {}
  // A buffer the caller keeps is viewed; one handed over is owned.
  BusPayload(const std::vector<uint8_t>& view) : v_(std::span<const uint8_t>(view)) {}
  BusPayload(std::vector<uint8_t>&& owned) : v_(std::move(owned)) {}
  BusPayload(Shared shared) : v_(std::move(shared)) {}

  std::span<const uint8_t> bytes() const {
    if (const auto* view = std::get_if<std::span<const uint8_t>>(&v_)) return *view;
    if (const auto* owned = std::get_if<std::vector<uint8_t>>(&v_)) return *owned;
    const auto& shared = std::get<Shared>(v_);
    return shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>();
  }
  size_t size() const { return bytes().size(); }

 private:
  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::variant<std::span<const uint8_t>, std::vector<uint8_t>, Shared> v_;
};

// Sees the data frames of a connection on its reading thread, in arrival order, before they are
// queued for the consumer, and takes those it can finish at once (the RPC layer's replies): a frame
// it takes never enters the frame channel, and nobody else is woken for it. It runs while the
// reader waits for it, so it must never wait itself.
class FrameTap {
 public:
  virtual ~FrameTap() = default;
  // `frame` comes after exactly `queued` frames handed to the frame channel since the connection
  // was opened. True when the tap took it.
  virtual bool take(const FramePtr& frame, uint64_t queued) = 0;
};

class BusClient {
 public:
  using Duration = orn::rt::Duration;
  template <class T>
  using Op = asio::awaitable<BusResult<T>>;

  virtual ~BusClient() = default;

  // Moves the frame receiver out; every later call returns none.
  virtual std::optional<FrameReceiver> take_event_channel() = 0;
  // Installs the tap of the frames received from now on; false, with nothing done, when the
  // client has no such way (the default) or a tap was installed already.
  virtual bool set_frame_tap(std::shared_ptr<FrameTap> /*tap*/) { return false; }

  // Message to the client registered as `target`: target, NUL, payload.
  virtual Op<DeliveryConfirm> send(std::string_view target, BusPayload payload, QoS qos) = 0;
  // Message whose data is target, NUL, `header`, `payload`: the header block goes in front of the
  // payload without joining the two in memory (the RPC layer's request and reply headers).
  virtual Op<DeliveryConfirm> send_zero_copy(std::string_view target, BusPayload header,
                                             BusPayload payload, QoS qos) = 0;
  // Broadcast: the broker decides which clients `target` reaches.
  virtual Op<DeliveryConfirm> send_broadcast(std::string_view target, BusPayload payload,
                                             QoS qos) = 0;
  virtual Op<DeliveryConfirm> publish(std::string_view topic, BusPayload payload, QoS qos) = 0;
  // The same publication, made only if it can be at once without waiting: true when it was made,
  // false, with nothing done, when the caller must take `publish`. A caller publishing many
  // states in a row saves a coroutine per state; the bytes on the bus are the same either way.
  // A client without such a way (the default) always says false.
  virtual bool try_publish(std::string_view /*topic*/, std::span<const uint8_t> /*data*/,
                           QoS /*qos*/) {
    return false;
  }
  // A publication for one receiver only.
  virtual Op<DeliveryConfirm> publish_for(std::string_view topic, std::string_view receiver,
                                          BusPayload payload, QoS qos) = 0;
  virtual Op<DeliveryConfirm> subscribe(std::string_view topic, QoS qos) = 0;
  virtual Op<DeliveryConfirm> unsubscribe(std::string_view topic, QoS qos) = 0;
  // One frame carrying every topic.
  virtual Op<DeliveryConfirm> subscribe_bulk(std::span<const std::string> topics, QoS qos) = 0;
  virtual Op<DeliveryConfirm> unsubscribe_bulk(std::span<const std::string> topics, QoS qos) = 0;
  virtual Op<DeliveryConfirm> exclude(std::string_view topic, QoS qos) = 0;
  virtual Op<DeliveryConfirm> unexclude(std::string_view topic, QoS qos) = 0;
  virtual Op<DeliveryConfirm> exclude_bulk(std::span<const std::string> topics, QoS qos) = 0;
  virtual Op<DeliveryConfirm> unexclude_bulk(std::span<const std::string> topics, QoS qos) = 0;
  // Writes the keep-alive probe and flushes it at once.
  virtual Op<void> ping() = 0;

  virtual bool is_connected() const = 0;
  // A new reference to the connected flag, for whoever watches the connection.
  virtual ConnectedFlag connected_beacon() const = 0;
  // The operation timeout; always present for IpcClient.
  virtual std::optional<Duration> timeout() const = 0;
  // The registered client name.
  virtual std::string_view name() const = 0;
};

}  // namespace corvel
