// The pub/sub transport over an MQTT broker, through the asynchronous Paho C client
// (libpaho-mqtt3as); library wendle-mqtt, so that nothing else in wendle depends on Paho.
//
// Every operation is one request of the client library, completed by its success or failure
// callback on the library's own threads; the calling task waits only for its own completion. A
// request refused at once fails without waiting. Only a publication has a bound of its own here
// (the rule of every transfer, orn-common/transfer.h, below); the RPC layer above bounds whole
// calls, and nothing is retried. A failure is an Error of kind IOError whose message is the
// library error's text. A topic the broker would refuse (wendle/topic.h) is never written:
// IOError "topic <quoted> cannot be sent over MQTT: <why>" at once, and the connection stays up.
//
// The library's connection is held by a descriptor of our own (mqtt_link.h): the bytes counted
// on it are that connection's and no other's, and what the system holds unsent for it is kept to
// what the library's keep-alive allows (UnsentBound), so that the link is not dropped while a
// large message crosses a slow uplink.
//
// Incoming messages travel through two bounded queues of the capacity given to
// take_data_channel: the message stream, filled by the message-arrived callback (which never
// waits: when the stream is full the message is dropped and counted), and the data channel,
// filled by a forwarding task. Past its capacity the stream still takes the messages the keep
// filter calls Preferred up to twice the capacity, and those it calls Vital up to three times
// (keep_when_full): a full stream drops the others.
// Connection-lost and disconnect markers in the stream are skipped: the consumer sees only
// messages, and after a loss or a bye the channel stays open and silent. Messages reach the
// consumer without a copy and are freed with the library's own functions.
#pragma once

#include <MQTTAsync.h>

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"
#include "wendle/mqtt_link.h"
#include "wendle/pubsub.h"

namespace wendle {

// What connecting to a broker needs, built once before the hosts are tried.
struct MqttConnectOptions {
  int keep_alive_interval = 60;  // seconds
  int connect_timeout = 30;      // seconds
  // How long a publication may go without the broker taking a byte of ours (and, with its size,
  // how long in all): PubSub::publish.
  orn::rt::Duration timeout = std::chrono::seconds(30);
  std::optional<std::string> username;
  std::optional<std::string> password;  // sent only with a user name; never logged
  // TLS ("ssl://") against this trust store (a PEM file); the broker's certificate must chain to
  // it and name the host connected to.
  std::optional<std::string> ca_file;
};

// The options of the replicator's pub/sub settings: keep-alive twice `ping_interval` and connect
// time-out `timeout`, in whole seconds (fraction dropped), at least 1 (keep-alive at most 65535,
// the protocol's limit); publications bounded by `timeout`; the password only with a user name
// (empty when absent); TLS when `ca_certs` names a trust store. A user name without TLS sends the
// credentials in the clear: a warning says so, once, here.
MqttConnectOptions mqtt_connect_options(orn::rt::Duration ping_interval, orn::rt::Duration timeout,
                                        std::optional<std::string> username,
                                        std::optional<std::string> password,
                                        std::optional<std::string> ca_certs);

// "ssl://<host>" when the options name a trust store, else "tcp://<host>".
std::string mqtt_server_uri(std::string_view host, const MqttConnectOptions& options);

// One incoming message as the client library delivered it. It owns the library's topic and
// message and frees them with the library's functions.
class MqttMessage final : public PubSubMessage {
 public:
  // Adopts what the message-arrived callback was given (`topic_len` 0: NUL-terminated topic).
  MqttMessage(char* topic, int topic_len, MQTTAsync_message* message);
  ~MqttMessage() override;
  MqttMessage(const MqttMessage&) = delete;
  MqttMessage& operator=(const MqttMessage&) = delete;

  std::string_view topic() const override { return topic_; }
  std::span<const uint8_t> data() const override;
  // The quality of service it was delivered with, and whether the broker retained it.
  int qos() const { return message_->qos; }
  bool retained() const { return message_->retained != 0; }

 private:
  char* topic_storage_;
  std::string_view topic_;
  MQTTAsync_message* message_;
};

class MqttPubSub final : public PubSub, public std::enable_shared_from_this<MqttPubSub> {
 public:
  // Creates a client for `host` ("host:port", no scheme; an empty client id, no persistence, MQTT
  // 3.1.1, clean session, no automatic reconnection) and connects it. Errors carry the library's
  // text: FunctionFailed when the library refuses to create the client; AccessDenied when the
  // broker refuses the credentials; IOError for any other failure. Credentials never appear in
  // an error or a log record.
  static asio::awaitable<orn::Result<std::shared_ptr<MqttPubSub>>> connect(
      std::string_view host, const MqttConnectOptions& options);

  // Ends the connection (when still up), then destroys the client; the message stream closes,
  // so the data channel ends once the consumer has taken what is queued.
  ~MqttPubSub() override;

  Op<void> subscribe(std::string_view topic, int32_t qos) override;
  Op<void> unsubscribe(std::string_view topic) override;
  Op<void> subscribe_bulk(std::span<const std::string> topics, int32_t qos) override;
  Op<void> unsubscribe_bulk(std::span<const std::string> topics) override;
  // Ends with the library's outcome: for qos 0 once the message is written to the system, else
  // once the broker acknowledged it. Bounded by the rule of every transfer (with the connection's
  // `timeout`, and counting the publications of ours still outstanding ahead of it): once no byte
  // has moved either way for `timeout` while the broker owed progress, or the bound passes, the
  // library cannot give the message back, so the connection is ended (everything it held goes with
  // it; a warning says so) and the publication fails with IOError "publication of <n> bytes to
  // <topic> abandoned: <why>; the connection to <uri> is closed".
  Op<void> publish(std::string_view topic, std::vector<uint8_t> payload, int32_t qos) override;
  // Installs a new message stream (the one installed before closes, so its channel ends after
  // what it holds) and returns a new data channel; never none.
  std::optional<PubSubReceiver> take_data_channel(std::size_t capacity) override;
  bool is_connected() const override;
  Op<void> bye() override;
  void keep_when_full(KeepFilter keep) override;
  // What the system counts on the connection (TCP_INFO), read when asked (the last counts once it
  // has gone); none when the connection could not be told apart from another of this process to
  // the same broker.
  std::optional<uint64_t> bytes_received() const override;
  std::optional<uint64_t> bytes_sent() const override;

  // The message stream as the message-arrived callback fills it (diagnostics).
  struct StreamStats {
    uint64_t arrived = 0;     // messages the library delivered, dropped ones included
    uint64_t dropped = 0;     // lost on arrival: the stream was full or closed, or none installed
    std::size_t queued = 0;   // waiting in the stream now
    bool forwarding = false;  // a forwarding task holds the stream (it ends once the consumer
                              // has dropped the data channel and a message came)
  };
  StreamStats stream_stats() const;

  struct Shared;

 private:
  MqttPubSub(MQTTAsync handle, std::unique_ptr<Shared> shared, asio::any_io_executor executor);

  MQTTAsync handle_;
  std::unique_ptr<Shared> shared_;
  asio::any_io_executor executor_;
  orn::rt::Duration timeout_{};
};

}  // namespace wendle
