// An in-memory pub/sub server for tests and benchmarks of the RPC layer: endpoints (PubSub
// objects) connected to one hub exchange messages without sockets.
//
// - Delivery is by exact topic (no wildcards), to every endpoint subscribed to it, the publisher
//   included, in publication order per publisher. One payload buffer is shared by all receivers.
// - An endpoint's data channel is created by its one take_data_channel (capacity as asked); a
//   publication waits while a receiver's channel is full. Messages for an endpoint whose channel
//   has not been taken are dropped.
// - Faults, set on the hub and applied to every later publication: drop (not delivered, the
//   publisher is told it was), duplicate (delivered twice), delay (delivered after a while,
//   the publisher does not wait), fail-publish (the publication fails with IOError, nothing is
//   delivered), slow acknowledgement (delivered at once, the publication ends only after a while,
//   as when the broker's acknowledgement comes behind what a slow downlink still carries). A
//   fault applies to the messages its filter accepts.
// - bye, or end_data_stream, ends the endpoint's data channel (after what it holds); after bye
//   every operation fails with IOError "not connected" and is_connected is false.
// - Nothing is lost to a full data channel, so the keep filter is only kept, for a test to ask.
// - The bytes received are what a test says has arrived (add_bytes_received), the bytes sent what
//   it says the server took (add_bytes_sent).
// - Publications wait for full receivers without a bound, unless a test bounds them as the
//   transports do (bound_publications): under the rule of every transfer, judged by the bytes
//   sent and received; one given up fails with IOError "publication of <n> bytes to <topic>
//   abandoned: <why>" and ends the endpoint's connection, as after bye.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "wendle/pubsub.h"

namespace wendle {

class MemoryPubSub;

// Which messages a fault applies to; a null filter: none.
using MessageFilter = std::function<bool(std::string_view topic, std::span<const uint8_t> data)>;

// Accepts every message.
MessageFilter every_message();
// Accepts the messages on `topic` exactly.
MessageFilter on_topic(std::string topic);
// Accepts the messages on topics that start with `prefix`.
MessageFilter on_topic_prefix(std::string prefix);

class MemoryHub : public std::enable_shared_from_this<MemoryHub> {
 public:
  static std::shared_ptr<MemoryHub> create();

  // A new connected endpoint.
  std::shared_ptr<MemoryPubSub> connect();

  void drop(MessageFilter filter);
  void duplicate(MessageFilter filter);
  void delay(MessageFilter filter, orn::rt::Duration by);
  void fail_publish(MessageFilter filter);
  void slow_ack(MessageFilter filter, orn::rt::Duration by);
  // Removes every fault.
  void clear_faults();

  // Messages published so far (failed publications not counted).
  std::size_t published() const;
  // Subscriptions (a topic and an endpoint each) to topics that start with `prefix`.
  std::size_t subscriptions(std::string_view prefix) const;

 private:
  friend class MemoryPubSub;

 public:
  // What becomes of one publication.
  struct Delivery {
    std::vector<orn::rt::Channel<PubSubMessagePtr>::Sender> receivers;
    bool drop = false, duplicate = false, fail = false;
    std::optional<orn::rt::Duration> delay, ack_after;
  };

 private:
  struct Faults {
    MessageFilter drop, duplicate, delay, fail, slow_ack;
    orn::rt::Duration delay_by{}, ack_after{};
  };
  MemoryHub() = default;
  void subscribe(std::string_view topic, const std::shared_ptr<MemoryPubSub>& who);
  void unsubscribe(std::string_view topic, const MemoryPubSub* who);
  void forget(const MemoryPubSub* who);
  Delivery route(std::string_view topic, std::span<const uint8_t> data);

  mutable std::mutex mu_;
  std::map<std::string, std::set<std::weak_ptr<MemoryPubSub>, std::owner_less<>>, std::less<>>
      subscriptions_;
  Faults faults_;
  std::size_t published_ = 0;
};

class MemoryPubSub : public PubSub, public std::enable_shared_from_this<MemoryPubSub> {
 public:
  ~MemoryPubSub() override;

  Op<void> subscribe(std::string_view topic, int32_t qos) override;
  Op<void> unsubscribe(std::string_view topic) override;
  Op<void> subscribe_bulk(std::span<const std::string> topics, int32_t qos) override;
  Op<void> unsubscribe_bulk(std::span<const std::string> topics) override;
  Op<void> publish(std::string_view topic, std::vector<uint8_t> payload, int32_t qos) override;
  std::optional<PubSubReceiver> take_data_channel(std::size_t capacity) override;
  bool is_connected() const override;
  Op<void> bye() override;
  void keep_when_full(KeepFilter keep) override;
  // The filter the endpoint's user installed (none: null).
  KeepFilter keep_filter() const;

  // Ends the data channel as a transport whose incoming stream has gone (the link stays up for
  // the other operations).
  void end_data_stream();

  // What bytes_received gives: 0 at first, then the sum of what tests add here, as the bytes of
  // a message still crossing a slow link (delivered messages are not counted).
  std::optional<uint64_t> bytes_received() const override;
  void add_bytes_received(uint64_t n);
  // The same for bytes_sent: the bytes of a message of ours still leaving over a slow link.
  std::optional<uint64_t> bytes_sent() const override;
  void add_bytes_sent(uint64_t n);
  // From now on publications are bounded by the rule of every transfer with this timeout.
  void bound_publications(orn::rt::Duration timeout);

 private:
  friend class MemoryHub;
  explicit MemoryPubSub(std::shared_ptr<MemoryHub> hub) : hub_(std::move(hub)) {}
  orn::Result<void> check_connected() const;
  std::optional<orn::rt::Channel<PubSubMessagePtr>::Sender> inbox() const;

  std::shared_ptr<MemoryHub> hub_;
  mutable std::mutex mu_;
  bool connected_ = true;
  bool taken_ = false;
  std::optional<orn::rt::Channel<PubSubMessagePtr>::Sender> inbox_;
  KeepFilter keep_;
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::optional<orn::rt::Duration> bound_;  // guarded by mu_
};

}  // namespace wendle
