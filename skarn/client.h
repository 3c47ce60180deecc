// The skarn pub/sub client: two streams to one server, the control stream (login, then one
// operation at a time, each acknowledged by one byte) and the optional data stream (the messages
// of the client's subscriptions). It is the skarn implementation of wendle::PubSub.
//
// connect() runs every set-up step under one deadline (`timeout` counted from the start), TLS
// handshakes included, and starts three tasks:
// - the control processor, the only user of the control stream: takes commands from the bounded
//   command queue in order, writes each, reads its acknowledgement, replies to its caller. A
//   command is written and answered under the rule of every transfer (orn-common/transfer.h):
//   while bytes move on the control stream within each `timeout`, and never much longer than
//   16 KiB a `timeout` of them need; a command given up on ends the processor;
// - the pinger: queues a keep-alive every keep-alive interval (dropped by the processor when the
//   stream was busy within the interval);
// - the data reader (with a data stream), its only user: puts every message on the bounded
//   message queue, waiting while it is full, so a slow consumer holds the server back; the queue
//   is the data channel its consumer takes (take_data_channel).
// Whichever task ends first clears the connected flag; nothing reconnects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "skarn/config.h"
#include "skarn/error.h"
#include "skarn/frame.h"
#include "skarn/stream.h"
#include "wendle/pubsub.h"

namespace skarn {

// The client's version text, logged at connect.
inline constexpr std::string_view CLIENT_VERSION = "0.2.9";

// The TLS client settings: TLS 1.0 at least, the cipher list, peer verification against the
// system's trust store and `tls_ca` (the first certificate of that PEM text).
Result<SslCtxPtr> client_tls_context(const Config& config);
// A client connection of `ctx` that proves `server_name`: SNI and a host-name check for a name,
// an address check for an IP literal (brackets of an IPv6 address removed).
Result<SslPtr> client_tls_session(const SslCtxPtr& ctx, std::string_view server_name);

// One message of the data stream. It keeps the received frame whole: the topic and the data are
// views into it, so nothing is copied on the way to the consumer.
class Message final : public wendle::PubSubMessage {
 public:
  // `frame` is topic, 00, data; `topic_len` the offset of that 00 (parse_message_frame).
  Message(Bytes frame, size_t topic_len, uint8_t priority)
      : frame_(std::move(frame)), topic_len_(topic_len), priority_(priority) {}

  std::string_view topic() const override {
    return {reinterpret_cast<const char*>(frame_.data()), topic_len_};
  }
  std::span<const uint8_t> data() const override {
    return std::span<const uint8_t>(frame_).subspan(topic_len_ + 1);
  }
  uint8_t priority() const { return priority_; }

 private:
  Bytes frame_;
  size_t topic_len_;
  uint8_t priority_;
};

// Hears the end of a publication that was only started (Client::start_publish), once: its answer
// or, when its command goes unanswered (the processor ended first), "Communication lost".
class Started {
 public:
  Started() = default;
  explicit Started(std::function<void(Result<void>)> done) : done_(std::move(done)) {}
  Started(Started&& o) noexcept : done_(std::exchange(o.done_, nullptr)) {}
  Started& operator=(Started&& o) noexcept {
    Started gone(std::move(*this));
    done_ = std::exchange(o.done_, nullptr);
    return *this;
  }
  ~Started() { (*this)(fail(Error::communication_lost())); }
  void operator()(Result<void> r) {
    if (auto done = std::exchange(done_, nullptr)) done(std::move(r));
  }
  explicit operator bool() const { return done_ != nullptr; }

 private:
  std::function<void(Result<void>)> done_;
};

// An item of the command queue: the operation and who hears its answer: a caller that waits (its
// reply slot), one that only started a publication, or nobody (keep-alives).
struct Command {
  ControlOp op;
  orn::rt::OneShot<Result<void>>::Sender reply;
  Started started{};

  void answer(Result<void> r) {
    if (started) {
      started(std::move(r));
    } else {
      reply.send(std::move(r));
    }
  }
};

using CommandQueue = orn::rt::Channel<Command>;
// The data stream's messages, as the RPC layer takes them: the data reader puts each in as the
// message object it hands on, so no task stands between the two.
using MessageQueue = orn::rt::Channel<wendle::PubSubMessagePtr>;
using ConnectedFlag = std::shared_ptr<std::atomic<bool>>;

class Client final : public wendle::PubSub {
 public:
  // Connects, logs in and starts the tasks. On failure nothing stays open or running.
  static asio::awaitable<Result<std::unique_ptr<Client>>> connect(const Config& config);

  // Stops the three tasks where they wait; sends nothing (no bye).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // wendle::PubSub. qos means nothing on skarn. Failures are IOError with the skarn error's text.
  Op<void> subscribe(std::string_view topic, int32_t qos) override;
  Op<void> unsubscribe(std::string_view topic) override;
  Op<void> subscribe_bulk(std::span<const std::string> topics, int32_t qos) override;
  Op<void> unsubscribe_bulk(std::span<const std::string> topics) override;
  // Always with priority 0x7F; the payload travels to the stream without a copy.
  Op<void> publish(std::string_view topic, std::vector<uint8_t> payload, int32_t qos) override;
  // The publication's command queued at once, answered to `done` by the processor; a task waits
  // for room only when the queue is full.
  void start_publish(const asio::any_io_executor& ex, std::string_view topic,
                     std::vector<uint8_t> payload, int32_t qos, Published done) override;
  // The data reader's own queue (its capacity the client's `queue_size`, not `capacity`): the
  // reader puts each message where its consumer takes it, and waits while it is full.
  std::optional<wendle::PubSubReceiver> take_data_channel(std::size_t capacity) override;
  bool is_connected() const override { return connected_->load(); }
  // Where the streams are read and written (orn::rt::detail::connection_executor).
  std::optional<asio::any_io_executor> reader_executor() const override { return executor_; }
  // After a successful bye the flag is cleared and the tasks are stopped.
  Op<void> bye() override;
  // What both streams have read so far, the bytes of a message still arriving included.
  std::optional<uint64_t> bytes_received() const override {
    return control_traffic_->received() + data_traffic_->received();
  }
  // What the server has taken of both streams so far, the bytes of a publication still leaving
  // included.
  std::optional<uint64_t> bytes_sent() const override {
    return control_traffic_->sent() + data_traffic_->sent();
  }

  // The command exchange under the skarn error. A command is queued within `timeout` (Timeout
  // "deadline has elapsed" when the queue stays full). The answer to any but a publication is
  // awaited for `timeout` counted from then. A publication ends when the processor has let go of
  // it: answered, or given up under the rule of every transfer, with Timeout "publication of <n>
  // bytes abandoned: <why>" (the processor, and with it the control stream, then ends:
  // `is_connected` turns false), or "Communication lost" when the stream failed. The commands
  // queued ahead of it are bounded by the same rule. A command that cannot be framed is refused
  // before it is queued.
  asio::awaitable<Result<void>> exchange(ControlOp op);

  // ---- the tasks ----
  // `traffic` counts what the stream moves; none: the processor counts it itself.
  static asio::awaitable<void> control_processor(Duration keepalive, Duration timeout,
                                                 std::unique_ptr<Stream> stream,
                                                 CommandQueue::Receiver commands,
                                                 ConnectedFlag connected,
                                                 std::shared_ptr<Traffic> traffic = nullptr);
  static asio::awaitable<void> pinger(Duration keepalive, CommandQueue::Sender commands,
                                      ConnectedFlag connected);
  // Frames longer than `max_frame` end the reader (see Config::max_frame_size).
  static asio::awaitable<void> data_reader(std::unique_ptr<Stream> stream,
                                           MessageQueue::Sender messages,
                                           CommandQueue::Sender commands, ConnectedFlag connected,
                                           std::optional<uint64_t> max_frame);

 private:
  Client() = default;
  void shutdown();

  std::optional<orn::rt::TaskHandle<void>> data_reader_;
  std::optional<MessageQueue::Receiver> messages_;
  orn::rt::TaskHandle<void> control_processor_;
  orn::rt::TaskHandle<void> pinger_;
  CommandQueue::Sender commands_;
  ConnectedFlag connected_;
  Duration timeout_{};
  asio::any_io_executor executor_;  // of the streams and the three tasks
  std::shared_ptr<Traffic> control_traffic_ = std::make_shared<Traffic>();
  std::shared_ptr<Traffic> data_traffic_ = std::make_shared<Traffic>();
};

}  // namespace skarn
