// The connection of a process to its node's corvel broker over a UNIX-domain or TCP stream: the
// greeting and registration under a time limit, the reader task that completes delivery
// confirmations and queues received frames, the buffered writer, and the BusClient operations.
#pragma once

#include <spdlog/logger.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/bus_client.h"
#include "corvel/bus_writer.h"
#include "corvel/read_buffer.h"

namespace corvel {

// The settings of one connection.
struct IpcConfig {
  // A UNIX-domain socket when it begins with "/" or ends with ".sock", ".socket" or ".ipc";
  // otherwise a TCP address host:port (a name is resolved; "[::1]:port" for IPv6).
  std::string path;
  // The client name to register (the service id), below 65536 bytes.
  std::string name;
  // How long deferred writes may wait in the buffer.
  orn::rt::Duration buf_ttl = std::chrono::microseconds(10);
  // Bounds the connect, each write of an operation and the flush tasks' waits. A frame's data
  // block that has begun may go on while its bytes arrive (those waiting in the socket for a
  // reader held off the CPU included); the reader ends once none has arrived for `timeout`, or
  // once the block has taken one `timeout` more than its size allows at 16 KiB a `timeout`.
  orn::rt::Duration timeout = std::chrono::seconds(5);
  // The size of the write buffer (0 turns write buffering off) and of the read buffer's chunks,
  // these at least 256 KiB: a busy stream takes many frames per read.
  size_t buf_size = 8192;
  // How many received frames may wait for the consumer; 0 counts as 1.
  size_t queue_size = 8192;
};

// Whether `path` names a UNIX-domain socket rather than a TCP address.
bool is_unix_socket_path(std::string_view path);

namespace detail {
class PendingAcks;
struct TapSlot;
}  // namespace detail

class IpcClient final : public BusClient {
 public:
  // Opens the stream (close-on-exec), exchanges the greeting, registers under config.name, starts
  // the reader and the writer's flush tasks. The whole of it runs within config.timeout (Timeout
  // without a message when it passes). Errors: from the socket (Io, Eof), "name too long" (Data),
  // "Invalid greetings", "Unsupported protocol version" (NotSupported), "Server greetings
  // response: N", "Server registration response: N" (the kind of the broker's result code N).
  static asio::awaitable<BusResult<std::unique_ptr<IpcClient>>> connect(const IpcConfig& config);

  // Stops the reader, then destroys the writer, whose final flush still writes out what is
  // buffered. Delivery confirmations still pending see their reply channel closed.
  ~IpcClient() override;

  std::optional<FrameReceiver> take_event_channel() override;
  bool set_frame_tap(std::shared_ptr<FrameTap> tap) override;
  Op<DeliveryConfirm> send(std::string_view target, BusPayload payload, QoS qos) override;
  Op<DeliveryConfirm> send_zero_copy(std::string_view target, BusPayload header, BusPayload payload,
                                     QoS qos) override;
  Op<DeliveryConfirm> send_broadcast(std::string_view target, BusPayload payload, QoS qos) override;
  Op<DeliveryConfirm> publish(std::string_view topic, BusPayload payload, QoS qos) override;
  // A publication of QoS No appended at once, the trace being off: false, with nothing done,
  // when it takes the full way (publish_frame), which checks, traces and sends as every frame.
  bool try_publish(std::string_view topic, std::span<const uint8_t> data, QoS qos) override;
  Op<DeliveryConfirm> publish_for(std::string_view topic, std::string_view receiver,
                                  BusPayload payload, QoS qos) override;
  Op<DeliveryConfirm> subscribe(std::string_view topic, QoS qos) override;
  Op<DeliveryConfirm> unsubscribe(std::string_view topic, QoS qos) override;
  Op<DeliveryConfirm> subscribe_bulk(std::span<const std::string> topics, QoS qos) override;
  Op<DeliveryConfirm> unsubscribe_bulk(std::span<const std::string> topics, QoS qos) override;
  Op<DeliveryConfirm> exclude(std::string_view topic, QoS qos) override;
  Op<DeliveryConfirm> unexclude(std::string_view topic, QoS qos) override;
  Op<DeliveryConfirm> exclude_bulk(std::span<const std::string> topics, QoS qos) override;
  Op<DeliveryConfirm> unexclude_bulk(std::span<const std::string> topics, QoS qos) override;
  Op<void> ping() override;

  bool is_connected() const override;
  ConnectedFlag connected_beacon() const override;
  std::optional<Duration> timeout() const override;
  std::string_view name() const override;

  const IpcConfig& config() const { return config_; }
  // Bytes written by operations and not yet handed to the socket.
  size_t buffered() const { return writer_->buffered(); }

 private:
  struct Parts;
  explicit IpcClient(Parts parts);

  static asio::awaitable<BusResult<std::unique_ptr<IpcClient>>> connect_now(
      const IpcConfig& config);
  // The reader task's body.
  static asio::awaitable<void> read_frames(Socket socket, ReadBuffer buffer,
                                           orn::rt::Channel<FramePtr>::Sender frames,
                                           std::shared_ptr<detail::PendingAcks> pending,
                                           std::shared_ptr<detail::TapSlot> tap,
                                           ConnectedFlag connected, Duration timeout);

  // Inline: the level check runs for every frame sent.
  void trace_send(FrameOp op, std::string_view target, QoS qos) const {
    if (log_->should_log(spdlog::level::trace)) log_send(op, target, qos);
  }
  void log_send(FrameOp op, std::string_view target, QoS qos) const;
  // One frame on its way through the writer (ipc_client.cpp).
  struct FrameSend;
  friend struct FrameSend;
  // The part of a frame's writes that has to wait: each write within the timeout.
  asio::awaitable<void> finish(FrameSend& send);
  // The usual case of a frame with a payload: appended to the writer's buffer at once, without
  // building its first block, `confirm` set as the operation's result. False when it takes the
  // full way (send_frame).
  bool try_append(uint32_t op_id, QoS qos, const FrameHead& head, std::span<const uint8_t> data,
                  DeliveryConfirm& confirm);
  Op<DeliveryConfirm> publish_frame(std::string_view topic, std::span<const uint8_t> data, QoS qos);
  asio::awaitable<BusResult<DeliveryConfirm>> send_frame(uint32_t op_id, QoS qos,
                                                         const FrameHead& head,
                                                         std::span<const uint8_t> data);
  Op<DeliveryConfirm> topic_op(FrameOp op, std::string_view topic, QoS qos);
  Op<DeliveryConfirm> topics_op(FrameOp op, std::span<const std::string> topics, QoS qos);
  // A write failed: the reader stops, the flag clears, pending confirmations fail with `error`.
  void fail_connection(const BusError& error);
  // A frame was left partly written: as fail_connection, and the stream refuses every later write.
  void break_connection();

  IpcConfig config_;
  std::string name_;
  Duration timeout_;
  orn::rt::TaskHandle<void> reader_;
  std::shared_ptr<detail::PendingAcks> pending_;
  std::shared_ptr<detail::TapSlot> tap_;
  ConnectedFlag connected_;
  std::optional<FrameReceiver> frames_;
  uint32_t op_counter_ = 0;
  std::unique_ptr<BusWriter> writer_;
  std::vector<uint8_t> head_;    // the first block of the frame being sent, reused
  std::vector<uint8_t> joined_;  // the joined topics of a bulk operation, reused
  spdlog::logger* log_;
};

}  // namespace corvel
