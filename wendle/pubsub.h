// The pub/sub transport as the RPC layer and the replicator see it, whatever the server speaks
// (skarn or MQTT): subscribe and unsubscribe topics, publish payloads, receive incoming messages
// on a bounded channel, ask whether the link is up, take leave of the server.
//
// An implementation is created connected, handed first to one owner for take_data_channel, then
// shared (std::shared_ptr<PubSub>) between any number of tasks: every operation but
// take_data_channel may run concurrently. Topic arguments are lent for the duration of the call;
// an implementation copies what it keeps. The payload of publish is handed over. Releasing the
// object ends its connection.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"

namespace wendle {

// One incoming message, owned by whoever took it from the data channel. Both views live as long
// as the message.
class PubSubMessage {
 public:
  virtual ~PubSubMessage() = default;
  virtual std::string_view topic() const = 0;
  virtual std::span<const uint8_t> data() const = 0;
};

using PubSubMessagePtr = std::unique_ptr<PubSubMessage>;
using PubSubReceiver = orn::rt::Channel<PubSubMessagePtr>::Receiver;

class PubSub {
 public:
  template <class T>
  using Op = asio::awaitable<orn::Result<T>>;

  virtual ~PubSub() = default;

  // qos is the caller's quality-of-service level; each transport decides what it means.
  virtual Op<void> subscribe(std::string_view topic, int32_t qos) = 0;
  virtual Op<void> unsubscribe(std::string_view topic) = 0;
  virtual Op<void> subscribe_bulk(std::span<const std::string> topics, int32_t qos) = 0;
  virtual Op<void> unsubscribe_bulk(std::span<const std::string> topics) = 0;
  // Ends once the transport has let go of the payload: the server has taken it (skarn: written
  // whole and acknowledged; MQTT: the client library's delivery callback). Fails with IOError
  // when the transport refuses it, or under the rule of every transfer (orn-common/transfer.h),
  // whose progress is what moves on the connection either way (bytes_sent, bytes_received):
  // once nothing has moved for the transport's timeout while the server had bytes of ours to
  // take or owed the answer, or the publication has lasted longer than that timeout × (1 + its
  // size with what is queued ahead of it, or what moved since it began when more, / 16 KiB). A
  // publication given up half-written cannot be taken back from its connection: the transport
  // then ends the connection (is_connected turns false), so nothing of it, nor anything queued
  // behind it, is held any more. A caller that stops waiting (cancels) takes back at most what
  // the transport has not begun to write (MqttPubSub: a large publication still in its line).
  virtual Op<void> publish(std::string_view topic, std::vector<uint8_t> payload, int32_t qos) = 0;
  // How a publication started by start_publish ends: with what publish() would give.
  using Published = std::function<void(orn::Result<void>)>;
  // Starts a publication and returns without waiting for its end, for a caller that must not
  // wait for the server's answer (the RPC layer's message loop answering a small call): `done` is
  // called once, with what publish() would give, when the transport has let go of the payload, on
  // whichever task ends it there; it must not wait. By default publish() runs in a task of its own
  // on `ex`; a transport that can hand the payload to its writer at once does so without one.
  virtual void start_publish(const asio::any_io_executor& ex, std::string_view topic,
                             std::vector<uint8_t> payload, int32_t qos, Published done) {
    orn::rt::spawn(
        ex, publish_then(this, std::string(topic), std::move(payload), qos, std::move(done)));
  }
  // Where the transport's reader runs, when a consumer of the data channel that never waits there
  // long (the RPC layer's message loop, which answers small calls at once and starts tasks for the
  // rest) may run there too, taking each message on the thread that read it; none by default.
  virtual std::optional<asio::any_io_executor> reader_executor() const { return std::nullopt; }
  // The receiving end of a bounded channel of incoming messages (capacity at least 1), handed out
  // once; none when the transport has no incoming stream or it was taken before. Needs exclusive
  // use of the object (set-up, before it is shared).
  virtual std::optional<PubSubReceiver> take_data_channel(std::size_t capacity) = 0;
  virtual bool is_connected() const = 0;
  virtual Op<void> bye() = 0;

  // How an incoming message fares in a full incoming stream: a Normal one finds it full at its
  // capacity, a Preferred one only at twice that, a Vital one (a reply awaited, a health check)
  // at three times.
  enum class Keep : uint8_t { Normal = 0, Preferred = 1, Vital = 2 };
  using KeepFilter = std::function<Keep(std::string_view topic, std::span<const uint8_t> data)>;
  // Which incoming messages a full incoming stream keeps. A transport that drops what arrives
  // while its stream is full (instead of holding the server back) drops Normal messages and keeps
  // its reserves for the others; one that holds the server back loses nothing and ignores it.
  // Asked only for messages that find the stream full, on the transport's own threads: it must
  // answer at once. Set during set-up, by the user of the data channel.
  virtual void keep_when_full(KeepFilter keep) { (void)keep; }

  // Bytes that have reached this end of the transport's connections from the server so far,
  // whether or not they make whole messages yet, protocol framing included: a count that only
  // grows. It tells a link that delivers a large message slowly from one on which nothing
  // arrives. None when the transport cannot tell. Cheap; safe to call from any task.
  virtual std::optional<uint64_t> bytes_received() const { return std::nullopt; }
  // Bytes of ours the server's end of the transport's connections has taken so far (acknowledged
  // at the TCP level, or read from a UNIX socket, to the byte: orn-common/socket_counts.h),
  // protocol framing included: a count that only grows; with bytes_received, the one measure of
  // progress publish is judged by. It tells a link that carries a large message out slowly, while
  // nothing arrives, from one that takes nothing. None when the transport cannot tell. Cheap; safe
  // to call from any task.
  virtual std::optional<uint64_t> bytes_sent() const { return std::nullopt; }
  // Bytes from the server that have reached this end and that the transport has not read yet (the
  // connection's receive queue): our own reader is behind, not the link. None when the transport
  // cannot tell. Cheap; safe to call from any task.
  virtual std::optional<uint64_t> bytes_unread() const { return std::nullopt; }
  // Whether the server's answers to our operations and its deliveries to us share one ordered
  // stream (MQTT: one connection), so that a message the server queued for us together with an
  // answer that has come is behind nothing still arriving. False where they travel apart (skarn:
  // acknowledgements on the control stream, messages on the data stream).
  virtual bool delivers_in_order() const { return false; }

 private:
  // The owner of the transport keeps it while its publications run.
  static asio::awaitable<void> publish_then(PubSub* self, std::string topic,
                                            std::vector<uint8_t> payload, int32_t qos,
                                            Published done) {
    done(co_await self->publish(topic, std::move(payload), qos));
  }
};

using PubSubPtr = std::shared_ptr<PubSub>;

}  // namespace wendle
