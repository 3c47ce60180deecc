/*
 * Carries publications between clients inside one process, with faults a test can switch on. The
 * hub maps exact topics to weak references to clients. publish() asks the hub's route() what
 * should happen to a message and then carries that out itself, filling the subscribers' inboxes
 * with no lock held. Hub and client each have a mutex, and route() takes a client's while holding
 * the hub's, so a client must release its own before calling the hub, or two threads could
 * deadlock.
 */
#include "testing/memory_pubsub.h"

#include <fmt/format.h>

#include <utility>

#include "orn-common/transfer.h"

namespace wendle {

namespace {

// One received message; the payload is shared with the other receivers of the publication.
class MemoryMessage final : public PubSubMessage {
 public:
  MemoryMessage(std::string topic, std::shared_ptr<const std::vector<uint8_t>> data)
      : topic_(std::move(topic)), data_(std::move(data)) {}
  std::string_view topic() const override { return topic_; }
  std::span<const uint8_t> data() const override { return *data_; }

 private:
  std::string topic_;
  std::shared_ptr<const std::vector<uint8_t>> data_;
};

using Inbox = orn::rt::Channel<PubSubMessagePtr>::Sender;

// Receivers are served one after another, so a full inbox holds up those behind it. The result of
// a send is ignored, so a receiver that has gone away does not fail the publication.
asio::awaitable<void> deliver(std::vector<Inbox> receivers, std::string topic,
                              std::shared_ptr<const std::vector<uint8_t>> data, int copies) {
  for (const auto& r : receivers) {
    for (int i = 0; i < copies; ++i) {
      (void)co_await r.send(std::make_unique<MemoryMessage>(topic, data));
    }
  }
}

// Runs detached from the publisher, so it owns its arguments: the topic view given to publish()
// may be gone by the time the sleep ends.
asio::awaitable<void> deliver_later(std::vector<Inbox> receivers, std::string topic,
                                    std::shared_ptr<const std::vector<uint8_t>> data, int copies,
                                    orn::rt::Duration by) {
  co_await orn::rt::sleep(by);
  co_await deliver(std::move(receivers), std::move(topic), std::move(data), copies);
}

// A filter that was never set, or was cleared, is empty and applies to nothing.
bool applies(const MessageFilter& f, std::string_view topic, std::span<const uint8_t> data) {
  return f && f(topic, data);
}

}  // namespace

MessageFilter every_message() {
  return [](std::string_view, std::span<const uint8_t>) { return true; };
}

MessageFilter on_topic(std::string topic) {
  return [topic = std::move(topic)](std::string_view t, std::span<const uint8_t>) {
    return t == topic;
  };
}

MessageFilter on_topic_prefix(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view t, std::span<const uint8_t>) {
    return t.starts_with(prefix);
  };
}

// ---- MemoryHub

std::shared_ptr<MemoryHub> MemoryHub::create() {
  return std::shared_ptr<MemoryHub>(new MemoryHub());
}

std::shared_ptr<MemoryPubSub> MemoryHub::connect() {
  return std::shared_ptr<MemoryPubSub>(new MemoryPubSub(shared_from_this()));
}

void MemoryHub::drop(MessageFilter filter) {
  std::lock_guard g(mu_);
  faults_.drop = std::move(filter);
}

void MemoryHub::duplicate(MessageFilter filter) {
  std::lock_guard g(mu_);
  faults_.duplicate = std::move(filter);
}

void MemoryHub::delay(MessageFilter filter, orn::rt::Duration by) {
  std::lock_guard g(mu_);
  faults_.delay = std::move(filter);
  faults_.delay_by = by;
}

void MemoryHub::fail_publish(MessageFilter filter) {
  std::lock_guard g(mu_);
  faults_.fail = std::move(filter);
}

void MemoryHub::slow_ack(MessageFilter filter, orn::rt::Duration by) {
  std::lock_guard g(mu_);
  faults_.slow_ack = std::move(filter);
  faults_.ack_after = by;
}

void MemoryHub::clear_faults() {
  std::lock_guard g(mu_);
  faults_ = Faults{};
}

std::size_t MemoryHub::published() const {
  std::lock_guard g(mu_);
  return published_;
}

// Counts pairs of topic and client: two clients on "a/1" and one on "a/2" give 3 for the prefix
// "a/".
std::size_t MemoryHub::subscriptions(std::string_view prefix) const {
  std::lock_guard g(mu_);
  std::size_t n = 0;
  for (const auto& [topic, who] : subscriptions_) {
    if (topic.starts_with(prefix)) n += who.size();
  }
  return n;
}

void MemoryHub::subscribe(std::string_view topic, const std::shared_ptr<MemoryPubSub>& who) {
  std::lock_guard g(mu_);
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) it = subscriptions_.try_emplace(std::string(topic)).first;
  it->second.insert(who);
}

void MemoryHub::unsubscribe(std::string_view topic, const MemoryPubSub* who) {
  std::lock_guard g(mu_);
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) return;
  // Entries of destroyed clients are swept as well, since a client's destructor does not call the
  // hub.
  std::erase_if(it->second, [who](const std::weak_ptr<MemoryPubSub>& w) {
    auto p = w.lock();
    return !p || p.get() == who;
  });
  if (it->second.empty()) subscriptions_.erase(it);
}

void MemoryHub::forget(const MemoryPubSub* who) {
  std::lock_guard g(mu_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    std::erase_if(it->second, [who](const std::weak_ptr<MemoryPubSub>& w) {
      auto p = w.lock();
      return !p || p.get() == who;
    });
    it = it->second.empty() ? subscriptions_.erase(it) : std::next(it);
  }
}

// The order of the checks sets how faults combine. A failed publication is not counted, a dropped
// one is. The slow acknowledgement is read before the drop, so with both matching and 50 ms set,
// published_ goes up by one, no receiver is collected, and the publisher still waits the 50 ms.
MemoryHub::Delivery MemoryHub::route(std::string_view topic, std::span<const uint8_t> data) {
  Delivery d;
  std::lock_guard g(mu_);
  if (applies(faults_.fail, topic, data)) {
    d.fail = true;
    return d;
  }
  ++published_;
  if (applies(faults_.slow_ack, topic, data)) d.ack_after = faults_.ack_after;
  if (applies(faults_.drop, topic, data)) {
    d.drop = true;
    return d;
  }
  d.duplicate = applies(faults_.duplicate, topic, data);
  if (applies(faults_.delay, topic, data)) d.delay = faults_.delay_by;
  auto it = subscriptions_.find(topic);
  if (it == subscriptions_.end()) return d;
  for (const auto& w : it->second) {
    if (auto who = w.lock()) {
      // A client that has not taken its data channel has no inbox yet and misses the message.
      if (auto inbox = who->inbox()) d.receivers.push_back(std::move(*inbox));
    }
  }
  return d;
}

// ---- MemoryPubSub

MemoryPubSub::~MemoryPubSub() {
  // Deliveries under way may still hold copies of the sender, so the channel is closed outright.
  if (inbox_) inbox_->close();
}

orn::Result<void> MemoryPubSub::check_connected() const {
  std::lock_guard g(mu_);
  if (!connected_) return orn::fail(orn::ErrorKind::IOError, "not connected");
  return {};
}

// Gives out a copy, so a publisher can wait for room without holding mu_.
std::optional<orn::rt::Channel<PubSubMessagePtr>::Sender> MemoryPubSub::inbox() const {
  std::lock_guard g(mu_);
  return inbox_;
}

PubSub::Op<void> MemoryPubSub::subscribe(std::string_view topic, int32_t) {
  if (auto ok = check_connected(); !ok) co_return ok;
  hub_->subscribe(topic, shared_from_this());
  co_return orn::Result<void>();
}

PubSub::Op<void> MemoryPubSub::unsubscribe(std::string_view topic) {
  if (auto ok = check_connected(); !ok) co_return ok;
  hub_->unsubscribe(topic, this);
  co_return orn::Result<void>();
}

PubSub::Op<void> MemoryPubSub::subscribe_bulk(std::span<const std::string> topics, int32_t) {
  if (auto ok = check_connected(); !ok) co_return ok;
  for (const auto& t : topics) hub_->subscribe(t, shared_from_this());
  co_return orn::Result<void>();
}

PubSub::Op<void> MemoryPubSub::unsubscribe_bulk(std::span<const std::string> topics) {
  if (auto ok = check_connected(); !ok) co_return ok;
  for (const auto& t : topics) hub_->unsubscribe(t, this);
  co_return orn::Result<void>();
}

PubSub::Op<void> MemoryPubSub::publish(std::string_view topic, std::vector<uint8_t> payload,
                                       int32_t) {
  if (auto ok = check_connected(); !ok) co_return ok;
  auto data = std::make_shared<const std::vector<uint8_t>>(std::move(payload));
  MemoryHub::Delivery d = hub_->route(topic, *data);
  if (d.fail) co_return orn::fail(orn::ErrorKind::IOError, "publication refused");
  const int copies = d.duplicate ? 2 : 1;
  if (!d.drop && !d.receivers.empty()) {
    std::optional<orn::rt::Duration> bound;
    {
      std::lock_guard g(mu_);
      bound = bound_;
    }
    if (d.delay) {
      // The publisher does not wait for a delayed delivery, and the limit from
      // bound_publications() has no say in it.
      orn::rt::spawn(co_await asio::this_coro::executor,
                     deliver_later(std::move(d.receivers), std::string(topic), std::move(data),
                                   copies, *d.delay));
    } else if (!bound) {
      co_await deliver(std::move(d.receivers), std::string(topic), std::move(data), copies);
    } else {
      // Progress is the sum of both byte counters. Publishing does not raise them itself, so a
      // test decides through add_bytes_sent() and add_bytes_received() whether the link seems to
      // move.
      auto moved = [this] { return *bytes_sent() + *bytes_received(); };
      orn::TransferWatch watch(*bound, data->size(), moved());
      for (const auto& r : d.receivers) {
        for (int i = 0; i < copies; ++i) {
          PubSubMessagePtr message = std::make_unique<MemoryMessage>(std::string(topic), data);
          // A full inbox is offered the same message again, which relies on try_send leaving it
          // untouched when it reports Full. Any other outcome moves on to the next copy.
          while (r.try_send(std::move(message)) == orn::rt::SendResult::Full) {
            if (auto why = watch.check(moved())) {
              {
                // Giving up disconnects the whole client, as bye() does. mu_ is released before
                // forget(), which takes the hub's lock.
                std::lock_guard g(mu_);
                connected_ = false;
                if (inbox_) inbox_->close();
              }
              hub_->forget(this);
              co_return orn::fail(orn::ErrorKind::IOError,
                                  fmt::format("publication of {} bytes to {} abandoned: {}",
                                              data->size(), topic, *why));
            }
            co_await r.wait_room_until(watch.next_check());
          }
        }
      }
    }
  }
  // Comes after a delivery that is not delayed, so receivers can act on the message before the
  // publisher hears of success.
  if (d.ack_after) co_await orn::rt::sleep(*d.ack_after);
  co_return orn::Result<void>();
}

std::optional<PubSubReceiver> MemoryPubSub::take_data_channel(std::size_t capacity) {
  std::lock_guard g(mu_);
  if (taken_) return std::nullopt;
  taken_ = true;
  auto [tx, rx] = orn::rt::Channel<PubSubMessagePtr>::open(capacity);
  inbox_ = std::move(tx);
  // A channel taken after the connection ended starts out closed, so its reader does not wait for
  // messages that cannot come.
  if (!connected_) inbox_->close();
  return std::move(rx);
}

bool MemoryPubSub::is_connected() const {
  std::lock_guard g(mu_);
  return connected_;
}

PubSub::Op<void> MemoryPubSub::bye() {
  if (auto ok = check_connected(); !ok) co_return ok;
  {
    std::lock_guard g(mu_);
    connected_ = false;
    if (inbox_) inbox_->close();
  }
  hub_->forget(this);
  co_return orn::Result<void>();
}

void MemoryPubSub::keep_when_full(KeepFilter keep) {
  std::lock_guard g(mu_);
  keep_ = std::move(keep);
}

PubSub::KeepFilter MemoryPubSub::keep_filter() const {
  std::lock_guard g(mu_);
  return keep_;
}

// Ends only the stream: the client stays connected and subscribed, so publish() still works and a
// test can see how the reader copes.
void MemoryPubSub::end_data_stream() {
  std::lock_guard g(mu_);
  if (inbox_) inbox_->close();
}

std::optional<uint64_t> MemoryPubSub::bytes_received() const {
  return bytes_received_.load(std::memory_order_relaxed);
}

void MemoryPubSub::add_bytes_received(uint64_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
}

std::optional<uint64_t> MemoryPubSub::bytes_sent() const {
  return bytes_sent_.load(std::memory_order_relaxed);
}

void MemoryPubSub::add_bytes_sent(uint64_t n) {
  bytes_sent_.fetch_add(n, std::memory_order_relaxed);
}

// publish() reads the limit once, before it delivers, so a change counts for later publications.
// Until a limit is set, publish() waits on a full inbox for as long as it takes.
void MemoryPubSub::bound_publications(orn::rt::Duration timeout) {
  std::lock_guard g(mu_);
  bound_ = timeout;
}

}  // namespace wendle
