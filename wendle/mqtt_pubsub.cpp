#include "wendle/mqtt_pubsub.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/transfer.h"
#include "wendle/mqtt_link.h"
#include "wendle/topic.h"

namespace wendle {

using orn::Error;
using orn::ErrorKind;
using orn::Result;

namespace {

constexpr std::string_view kLogTarget = "wendle::mqtt";

// An item of the message stream: a message, or null for a connection-lost or disconnect marker.
using StreamItem = std::unique_ptr<MqttMessage>;
using Stream = orn::rt::Channel<StreamItem>;

// A failure reported by the client library: its code and display text.
struct LibraryError {
  int code;
  std::string text;
};

// The display text of a library error: the library's own message when it gave one, else the
// text of its code.
std::string library_error_text(int code, const char* message) {
  if (message != nullptr && *message != '\0') {
    if (code == MQTTASYNC_FAILURE) return message;
    return fmt::format("{}: {}", MQTTAsync_strerror(code), message);
  }
  return MQTTAsync_strerror(code);
}

// The broker's refusal of a connection (CONNACK return codes of MQTT 3.1.1).
std::optional<std::string_view> connack_text(int code) {
  switch (code) {
    case 1:
      return "Connection refused: unacceptable protocol version";
    case 2:
      return "Connection refused: identifier rejected";
    case 3:
      return "Connection refused: server unavailable";
    case 4:
      return "Connection refused: bad user name or password";
    case 5:
      return "Connection refused: not authorized";
    default:
      return std::nullopt;
  }
}

Error io_error(const LibraryError& e) { return Error(ErrorKind::IOError, e.text); }

using Reply = orn::rt::OneShot<std::optional<LibraryError>>;

// The context of one request. The library calls one of its callbacks once for it, also when the
// connection is lost first; the callback frees it. The awaiting task holds only the receiving end
// of the reply: a task cancelled meanwhile leaves nothing dangling. A request the library never
// answers (a connect still running when the client is destroyed) is freed by the owner after
// destroying the client.
struct Request {
  MqttPubSub::Shared* shared;
  Reply::Sender reply;
  Request* prev = nullptr;  // in the owner's list of requests not yet answered
  Request* next = nullptr;
};

}  // namespace

// State the library's callbacks reach through their context pointer. It outlives the client
// handle: the owner destroys the handle (after which no callback of it runs) before this.
struct MqttPubSub::Shared {
  Shared(std::string uri, std::chrono::seconds keep_alive)
      : uri(std::move(uri)), keep_alive(keep_alive), unsent(keep_alive) {}

  const std::string uri;
  const std::chrono::seconds keep_alive;
  std::mutex mu;
  std::optional<Stream::Sender> stream;    // guarded by mu; installed by take_data_channel
  std::size_t capacity = 0;                // guarded by mu: the stream's places for any message
  PubSub::KeepFilter keep;                 // guarded by mu: what takes the reserve above them
  std::weak_ptr<Stream::Receiver> reader;  // guarded by mu; the forwarding task's end of it
  bool dropping = false;                   // guarded by mu: inside a run of dropped messages
  std::atomic<uint64_t> arrived{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int> in_callbacks{0};  // callbacks running now (the destructor waits for none)
  std::mutex requests_mu;
  Request* requests = nullptr;  // guarded by requests_mu: issued and not yet answered
  // The library's connection, once connected and told apart, and what it may hold unsent.
  std::mutex link_mu;
  std::shared_ptr<BrokerSocket> socket;  // guarded by link_mu
  UnsentBound unsent;                    // guarded by link_mu
  // The counts last read: a connection that has gone moves nothing more, its last counts stand.
  std::atomic<uint64_t> last_received{0}, last_sent{0};
  // Bytes of the publications of ours issued and not ended yet.
  std::atomic<uint64_t> outstanding{0};
  // The connection was ended here, to let go of an abandoned publication.
  std::atomic<bool> cut_by_us{false};

  std::shared_ptr<BrokerSocket> link() {
    std::lock_guard lock(link_mu);
    return socket;
  }

  // `now` when it is larger than the count kept in `last`, which it then becomes; the kept count.
  static uint64_t raise_to(std::atomic<uint64_t>& last, uint64_t now) {
    uint64_t seen = last.load(std::memory_order_relaxed);
    while (now > seen && !last.compare_exchange_weak(seen, now)) {
    }
    return std::max(seen, now);
  }

  // The connection's counts now (the last ones kept once it has gone); none when it was never
  // told apart. Samples the link's rate for the unsent bound on the way when `pace` is set.
  struct Counts {
    uint64_t received, sent;
    uint64_t unacknowledged;  // 0 once the connection has gone
    uint64_t moved() const { return received + sent; }
  };
  std::optional<Counts> counts(bool pace = false) {
    auto sock = link();
    if (!sock) return std::nullopt;
    uint64_t unacknowledged = 0;
    if (auto c = sock->counts()) {
      raise_to(last_received, c->tcp.received);
      raise_to(last_sent, c->tcp.acked);
      unacknowledged = c->unacknowledged;
      if (pace) {
        std::lock_guard lock(link_mu);
        if (auto bound = unsent.sample(orn::rt::Clock::now(), c->tcp.acked, c->tcp.notsent)) {
          sock->hold_unsent(*bound);
        }
      }
    }
    return Counts{last_received.load(), last_sent.load(), unacknowledged};
  }

  // A message of `size` bytes is about to be handed to the library: the unsent bound for its
  // first write. True when it changed (a later counts(true) restores it).
  bool opening(uint64_t size) {
    {
      // Nearly every message fits: no need to read the connection's counts for it.
      std::lock_guard lock(link_mu);
      if (size <= unsent.bound()) return false;
    }
    auto sock = link();
    if (!sock) return false;
    auto c = sock->counts();
    if (!c) return false;
    std::lock_guard lock(link_mu);
    auto bound = unsent.opening(orn::rt::Clock::now(), size, c->tcp.acked);
    if (bound) sock->hold_unsent(*bound);
    return bound.has_value();
  }

  // The connection is gone: told once, with what of ours it still held and what that means for
  // the keep-alive; our descriptor of it goes.
  void lost() {
    std::shared_ptr<BrokerSocket> sock;
    double rate = 0;
    {
      std::lock_guard lock(link_mu);
      sock.swap(socket);
      rate = unsent.rate();
    }
    auto& log = orn::log::get(kLogTarget);
    std::optional<uint64_t> left;
    if (sock) {
      if (auto c = sock->counts()) {
        raise_to(last_received, c->tcp.received);
        raise_to(last_sent, c->tcp.acked);
        left = c->unacknowledged;
      }
      sock->release();
    }
    // A large message under way, or bytes the keep-alive's ping could wait behind for long:
    // what the library's keep-alive may have run out over. Not the few an ending connection
    // leaves (its end, a ping).
    const uint64_t under_way = outstanding.load();
    const double ahead = left && rate > 0 ? static_cast<double>(*left) / rate : 0;
    const bool behind =
        under_way >= UnsentBound::INITIAL || 2 * ahead >= static_cast<double>(keep_alive.count());
    if (!behind || cut_by_us.load()) {
      log.warn("connection to MQTT server {} lost", uri);
      return;
    }
    const std::string time =
        rate > 0 ? fmt::format(", some {:.1f} s at the {:.0f} bytes/s it took lately", ahead, rate)
                 : std::string();
    log.warn(
        "connection to MQTT server {} lost while {} bytes of our publications were under way ({} "
        "of them in the system's buffers{}); the client library drops a connection whose "
        "keep-alive ping (every {} s, twice ping_interval) waits unanswered behind them for half a "
        "keep-alive, or whose message has not moved on for a keep-alive: over a link this slow, "
        "raise ping_interval",
        uri, under_way, left.value_or(0), time, keep_alive.count());
  }

  // Takes `r` into the list of requests not yet answered.
  Request* track(std::unique_ptr<Request> r) {
    std::lock_guard lock(requests_mu);
    r->next = requests;
    if (requests) requests->prev = r.get();
    requests = r.get();
    return r.release();
  }

  // Takes `r` out of the list, to be freed by the caller.
  std::unique_ptr<Request> untrack(Request* r) {
    std::lock_guard lock(requests_mu);
    if (r->prev) r->prev->next = r->next;
    if (r->next) r->next->prev = r->prev;
    if (requests == r) requests = r->next;
    r->prev = r->next = nullptr;
    return std::unique_ptr<Request>(r);
  }

  ~Shared() {
    while (requests) untrack(requests);
  }

  // Offers an incoming message (or a marker) to the message stream; never waits. A message is
  // counted as arrived only once its fate is recorded, so whoever sees the count also sees
  // whether it was queued or dropped.
  void offer(StreamItem item) {
    const bool message = item != nullptr;
    place(std::move(item));
    if (message) arrived.fetch_add(1);
  }

  void place(StreamItem item) {
    std::unique_lock lock(mu);
    auto sent =
        stream ? stream->try_send_below(std::move(item), capacity) : orn::rt::SendResult::Closed;
    // A full stream still takes what the filter keeps into the reserve of its rank; the filter
    // is asked only then, off the usual path.
    if (sent == orn::rt::SendResult::Full && item && keep) {
      const auto rank = static_cast<std::size_t>(keep(item->topic(), item->data()));
      if (rank > 0) sent = stream->try_send_below(std::move(item), capacity * (1 + rank));
    }
    if (sent == orn::rt::SendResult::Sent) {
      dropping = false;
      return;
    }
    if (!item) return;  // a marker that finds no room matters to nobody
    const uint64_t n = dropped.fetch_add(1) + 1;
    if (dropping) return;
    dropping = true;
    const std::string_view why = !stream                             ? "no data channel was taken"
                                 : sent == orn::rt::SendResult::Full ? "the message stream is full"
                                                                     : "the data channel is gone";
    lock.unlock();
    orn::log::get(kLogTarget)
        .warn("incoming message on {} dropped: {} ({} dropped so far)", item->topic(), why, n);
  }
};

namespace {

using Shared = MqttPubSub::Shared;

// Counts a running callback, so that the owner never destroys the client under it.
class CallbackScope {
 public:
  explicit CallbackScope(Shared* s) : s_(s) { s_->in_callbacks.fetch_add(1); }
  ~CallbackScope() { s_->in_callbacks.fetch_sub(1); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  Shared* s_;
};

// No exception may cross the library's C frames. Only memory exhaustion can throw in a callback:
// what was being handed on is then lost (a request's reply ends without an outcome).
template <class F>
void without_exceptions(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Both request callbacks count themselves for their whole run, the freeing of the request
// included.
void on_request_success(void* context, MQTTAsync_successData*) {
  auto* request = static_cast<Request*>(context);
  CallbackScope scope(request->shared);
  auto r = request->shared->untrack(request);
  without_exceptions([&] { r->reply.send(std::nullopt); });
}

void on_request_failure(void* context, MQTTAsync_failureData* data) {
  auto* request = static_cast<Request*>(context);
  CallbackScope scope(request->shared);
  auto r = request->shared->untrack(request);
  without_exceptions([&] {
    LibraryError e{MQTTASYNC_FAILURE, "request failed"};
    if (data != nullptr) {
      e.code = data->code;
      e.text = library_error_text(data->code, data->message);
    }
    r->reply.send(std::move(e));
  });
}

int on_message_arrived(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
  auto* s = static_cast<Shared*>(context);
  CallbackScope scope(s);
  StreamItem item;
  try {
    item = std::make_unique<MqttMessage>(topic, topic_len, message);
  } catch (...) {
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    s->dropped.fetch_add(1);
    s->arrived.fetch_add(1);
    return 1;
  }
  without_exceptions([&] { s->offer(std::move(item)); });
  return 1;  // taken: the message is ours to free
}

void on_connection_lost(void* context, char*) {
  auto* s = static_cast<Shared*>(context);
  CallbackScope scope(s);
  without_exceptions([&] {
    s->lost();
    s->offer(nullptr);
  });
}

// Issues one request with `issue(on_success, on_failure, context)`: the receiving end of its
// outcome, or the library's refusal.
template <class Issue>
tl::expected<Reply::Receiver, LibraryError> issue_request(Shared* shared, Issue& issue) {
  auto [tx, rx] = Reply::open();
  auto made = std::make_unique<Request>();
  made->shared = shared;
  made->reply = std::move(tx);
  Request* request = shared->track(std::move(made));
  const int rc = issue(&on_request_success, &on_request_failure, request);
  if (rc != MQTTASYNC_SUCCESS) {
    shared->untrack(request);  // refused: no callback will come
    return tl::unexpected(LibraryError{rc, library_error_text(rc, nullptr)});
  }
  return std::move(rx);
}

// The outcome a request's callback gave: nothing on success, else the library's error.
std::optional<LibraryError> outcome_of(std::optional<std::optional<LibraryError>> received) {
  if (!received) return LibraryError{MQTTASYNC_FAILURE, "request ended without an outcome"};
  return std::move(*received);
}

// Issues one request and waits for its outcome: nothing on success, else the library's error
// (at once when the request was refused).
template <class Issue>
asio::awaitable<std::optional<LibraryError>> run_request(Shared* shared, Issue& issue) {
  auto rx = issue_request(shared, issue);
  if (!rx) co_return std::move(rx.error());
  co_return outcome_of(co_await rx->recv());
}

// The response options of a request that takes them, completed by `call(options)`.
template <class Call>
auto with_response_options(Call& call) {
  return [&call](MQTTAsync_onSuccess* ok, MQTTAsync_onFailure* failed, void* context) {
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = ok;
    r.onFailure = failed;
    r.context = context;
    return call(&r);
  };
}

// Issues one request that takes response options (`call(options)`) and waits for it: nothing, or
// the library's failure as an IOError.
template <class Call>
asio::awaitable<Result<void>> run_response_request(Shared* shared, Call& call) {
  auto issue = with_response_options(call);
  if (auto failure = co_await run_request(shared, issue)) co_return orn::fail(io_error(*failure));
  co_return Result<void>();
}

// A topic as the library takes it (NUL-terminated), once it is one the broker takes: the library
// itself writes any topic, a NUL cutting it short and a length over 16 bits wrapping around (the
// broker then reads the rest as another topic and payload), and a broker drops the connection
// for a topic it refuses.
Result<std::string> library_topic(std::string_view topic, TopicUse use) {
  if (auto why = mqtt_topic_fault(topic, use)) {
    return orn::fail(ErrorKind::IOError, fmt::format("topic {} cannot be sent over MQTT: {}",
                                                     quoted_topic(topic), *why));
  }
  return std::string(topic);
}

asio::awaitable<void> forward_mqtt_messages(std::shared_ptr<Stream::Receiver> stream,
                                            orn::rt::Channel<PubSubMessagePtr>::Sender out) {
  for (;;) {
    auto item = co_await stream->recv();
    if (!item) co_return;  // the stream is closed and drained
    if (!*item) continue;  // a connection-lost or disconnect marker
    PubSubMessagePtr message = std::move(*item);
    if (co_await out.send(std::move(message)) == orn::rt::SendResult::Closed) co_return;
  }
}

int whole_seconds(orn::rt::Duration d, int max) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<decltype(s)>(s, 1, max));
}

}  // namespace

// ---- options ------------------------------------------------------------------------------------

MqttConnectOptions mqtt_connect_options(orn::rt::Duration ping_interval, orn::rt::Duration timeout,
                                        std::optional<std::string> username,
                                        std::optional<std::string> password,
                                        std::optional<std::string> ca_certs) {
  MqttConnectOptions o;
  o.keep_alive_interval = whole_seconds(2 * ping_interval, 65535);
  o.connect_timeout = whole_seconds(timeout, INT_MAX);
  o.timeout = timeout;
  if (username) {
    o.password = password.value_or("");
    o.username = std::move(username);
  }
  o.ca_file = std::move(ca_certs);
  if (o.username && !o.ca_file) {
    orn::log::get(kLogTarget)
        .warn("MQTT credentials of user {} are sent without TLS (no ca_certs given)", *o.username);
  }
  return o;
}

std::string mqtt_server_uri(std::string_view host, const MqttConnectOptions& options) {
  return fmt::format("{}://{}", options.ca_file ? "ssl" : "tcp", host);
}

// ---- messages -----------------------------------------------------------------------------------

MqttMessage::MqttMessage(char* topic, int topic_len, MQTTAsync_message* message)
    : topic_storage_(topic),
      topic_(topic, topic_len > 0 ? static_cast<size_t>(topic_len) : std::strlen(topic)),
      message_(message) {}

MqttMessage::~MqttMessage() {
  MQTTAsync_freeMessage(&message_);
  MQTTAsync_free(topic_storage_);
}

std::span<const uint8_t> MqttMessage::data() const {
  if (message_->payloadlen <= 0) return {};
  return {static_cast<const uint8_t*>(message_->payload),
          static_cast<size_t>(message_->payloadlen)};
}

// ---- the client ---------------------------------------------------------------------------------

MqttPubSub::MqttPubSub(MQTTAsync handle, std::unique_ptr<Shared> shared,
                       asio::any_io_executor executor)
    : handle_(handle), shared_(std::move(shared)), executor_(std::move(executor)) {}

namespace {

// The outcome of the disconnect that the destructor waits for.
struct DisconnectWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  static void finish(void* context) {
    auto* w = static_cast<DisconnectWait*>(context);
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  }
};

// The library sets up its process-wide state (its trace queue among others) when the first
// client is created and tears it down when the last is destroyed, while its own threads may still
// be logging: each reconnection that passes through "no client" can leak the trace queue. One
// client that is never connected keeps the library set up for the life of the process.
void keep_library_set_up() {
  static const MQTTAsync keeper = [] {
    MQTTAsync h = nullptr;
    if (MQTTAsync_create(&h, "tcp://127.0.0.1:1", "", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS)
      h = nullptr;
    return h;
  }();
  (void)keeper;
}

}  // namespace

MqttPubSub::~MqttPubSub() {
  using namespace std::chrono_literals;
  if (MQTTAsync_isConnected(handle_)) {
    DisconnectWait wait;
    MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
    opts.onSuccess = [](void* c, MQTTAsync_successData*) { DisconnectWait::finish(c); };
    opts.onFailure = [](void* c, MQTTAsync_failureData*) { DisconnectWait::finish(c); };
    opts.context = &wait;
    if (MQTTAsync_disconnect(handle_, &opts) == MQTTASYNC_SUCCESS) {
      // The library answers a disconnect without a time-out at once; the bound only guards
      // against a library fault. Destroying the client below completes it in any case.
      std::unique_lock lock(wait.mu);
      wait.cv.wait_for(lock, 10s, [&] { return wait.done; });
    }
  }
  // A message or connection-lost callback may still be running on a library thread.
  for (int i = 0; i < 10000 && shared_->in_callbacks.load() != 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  MQTTAsync_destroy(&handle_);
  // Requests the library left unanswered are freed with shared_.
}

namespace {

// The broker's "host:port", with the library's default port when `host` names none.
std::string endpoint_of(std::string_view host, const MqttConnectOptions& options) {
  if (split_host_port(host)) return std::string(host);
  return fmt::format("{}:{}", host, options.ca_file ? "8883" : "1883");
}

// The TCP sockets of this process before a connection is made, to tell the new one afterwards
// (empty when they cannot be listed: the new connection is then not told apart).
asio::awaitable<std::vector<TcpSocketId>> sockets_before() {
  auto listed = co_await orn::rt::blocking([] { return tcp_sockets(); });
  co_return listed ? std::move(*listed) : std::vector<TcpSocketId>{};
}

// Switches Nagle's algorithm off on the connections to the broker (requests and replies are
// small writes that would each wait for the broker's delayed acknowledgement), and takes hold of
// the one connection that was not there `before` and whose bytes the system counts: the one the
// library just opened. None when it cannot be told apart (another client of this process
// connected to the same broker at the same moment) or the bytes are not counted.
asio::awaitable<std::shared_ptr<BrokerSocket>> set_up_connection(std::string endpoint,
                                                                 std::string uri,
                                                                 std::vector<TcpSocketId> before) {
  auto job = [endpoint, before = std::move(before)]()
      -> Result<std::pair<std::size_t, std::shared_ptr<BrokerSocket>>> {
    auto sockets = tcp_sockets_towards(endpoint);
    if (!sockets) return orn::fail(std::move(sockets.error()));
    std::optional<TcpSocketId> fresh;
    std::size_t new_ones = 0;
    for (const auto& s : *sockets) {
      const bool old = std::any_of(before.begin(), before.end(),
                                   [&](const TcpSocketId& b) { return same_socket(b, s); });
      if (old) continue;
      ++new_ones;
      fresh = s;
    }
    std::shared_ptr<BrokerSocket> held;
    if (new_ones == 1) held = BrokerSocket::adopt(*fresh);
    if (held && !held->counts()) held.reset();
    return std::make_pair(set_tcp_nodelay(*sockets), std::move(held));
  };
  auto found = co_await orn::rt::blocking(std::move(job));
  if (!found || found->first == 0) {
    orn::log::get(kLogTarget)
        .warn("TCP_NODELAY not set on the connection to {}: {}", uri,
              found ? "no socket to it found" : found.error().display());
  }
  if (!found) co_return nullptr;
  co_return std::move(found->second);
}

// The library's "TCP/TLS connect failure" with its cause, when a handshake of our own finds one.
asio::awaitable<std::string> with_tls_cause(std::string text, std::string endpoint,
                                            std::string ca_file, int limit_seconds) {
  auto job = [endpoint = std::move(endpoint), ca_file = std::move(ca_file), limit_seconds] {
    return tls_failure_cause(endpoint, ca_file, std::chrono::seconds(limit_seconds));
  };
  auto cause = co_await orn::rt::blocking(std::move(job));
  if (cause) text += ": " + *cause;
  co_return text;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<MqttPubSub>>> MqttPubSub::connect(
    std::string_view host, const MqttConnectOptions& options) {
  const std::string uri = mqtt_server_uri(host, options);
  const std::string endpoint = endpoint_of(host, options);
  if (options.ca_file) {
    auto job = [path = *options.ca_file] { return check_ca_file(path); };
    if (auto ca = co_await orn::rt::blocking(std::move(job)); !ca) {
      co_return orn::fail(std::move(ca.error()));
    }
  }
  auto before = co_await sockets_before();
  MQTTAsync handle = nullptr;
  keep_library_set_up();
  int rc = MQTTAsync_create(&handle, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    co_return orn::fail(Error::failed(library_error_text(rc, nullptr)));
  }
  auto shared =
      std::make_unique<Shared>(uri, std::chrono::seconds(std::max(options.keep_alive_interval, 0)));
  Shared* s = shared.get();
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<MqttPubSub> self(new MqttPubSub(handle, std::move(shared), executor));
  rc = MQTTAsync_setCallbacks(handle, s, &on_connection_lost, &on_message_arrived, nullptr);
  if (rc != MQTTASYNC_SUCCESS) {
    co_return orn::fail(Error::failed(library_error_text(rc, nullptr)));
  }

  MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
  co.keepAliveInterval = options.keep_alive_interval;
  co.connectTimeout = options.connect_timeout;
  // 3.1.1 only: the library's default would retry a refused connection as MQTT 3.1, where an
  // empty client id is itself refused, and report that instead of the broker's real answer.
  co.MQTTVersion = MQTTVERSION_3_1_1;
  if (options.username) {
    co.username = options.username->c_str();
    co.password = options.password ? options.password->c_str() : "";
  }
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (options.ca_file) {
    ssl.trustStore = options.ca_file->c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;  // the certificate must name the host, not only chain to the trust store
    co.ssl = &ssl;
  }
  auto issue = [&](MQTTAsync_onSuccess* ok, MQTTAsync_onFailure* failed, void* context) {
    co.onSuccess = ok;
    co.onFailure = failed;
    co.context = context;
    return MQTTAsync_connect(handle, &co);
  };
  auto failure = co_await run_request(s, issue);
  if (failure) {
    if (auto refused = connack_text(failure->code)) {
      const ErrorKind kind =
          failure->code == 4 || failure->code == 5 ? ErrorKind::AccessDenied : ErrorKind::IOError;
      co_return orn::fail(kind, std::string(*refused));
    }
    if (options.ca_file && failure->code == MQTTASYNC_FAILURE) {
      failure->text = co_await with_tls_cause(std::move(failure->text), endpoint, *options.ca_file,
                                              options.connect_timeout);
    }
    co_return orn::fail(io_error(*failure));
  }
  self->timeout_ = options.timeout;
  if (auto held = co_await set_up_connection(endpoint, uri, std::move(before))) {
    std::lock_guard lock(s->link_mu);
    held->hold_unsent(s->unsent.bound());
    s->socket = std::move(held);
  }
  co_return self;
}

PubSub::Op<void> MqttPubSub::subscribe(std::string_view topic, int32_t qos) {
  auto self = shared_from_this();
  auto t = library_topic(topic, TopicUse::Subscribe);
  if (!t) co_return orn::fail(t.error());
  auto call = [&](MQTTAsync_responseOptions* r) {
    return MQTTAsync_subscribe(handle_, t->c_str(), qos, r);
  };
  co_return co_await run_response_request(shared_.get(), call);
}

PubSub::Op<void> MqttPubSub::unsubscribe(std::string_view topic) {
  auto self = shared_from_this();
  auto t = library_topic(topic, TopicUse::Subscribe);
  if (!t) co_return orn::fail(t.error());
  auto call = [&](MQTTAsync_responseOptions* r) {
    return MQTTAsync_unsubscribe(handle_, t->c_str(), r);
  };
  co_return co_await run_response_request(shared_.get(), call);
}

namespace {

// The topics as the library takes them, in the caller's order.
struct TopicList {
  std::vector<std::string> topics;
  std::vector<char*> pointers;
};

Result<TopicList> library_topics(std::span<const std::string> topics) {
  TopicList l;
  l.topics.reserve(topics.size());
  for (const auto& topic : topics) {
    auto t = library_topic(topic, TopicUse::Subscribe);
    if (!t) return orn::fail(t.error());
    l.topics.push_back(std::move(*t));
  }
  for (auto& t : l.topics) l.pointers.push_back(t.data());
  return l;
}

}  // namespace

PubSub::Op<void> MqttPubSub::subscribe_bulk(std::span<const std::string> topics, int32_t qos) {
  auto self = shared_from_this();
  auto list = library_topics(topics);
  if (!list) co_return orn::fail(list.error());
  // MQTT has no empty SUBSCRIBE: the library would send one anyway and the broker drop the
  // connection for it. Subscribing to nothing is done at once.
  if (list->topics.empty()) co_return Result<void>();
  const std::vector<int> qoss(list->topics.size(), qos);
  auto call = [&](MQTTAsync_responseOptions* r) {
    return MQTTAsync_subscribeMany(handle_, static_cast<int>(list->pointers.size()),
                                   list->pointers.data(), qoss.data(), r);
  };
  co_return co_await run_response_request(shared_.get(), call);
}

PubSub::Op<void> MqttPubSub::unsubscribe_bulk(std::span<const std::string> topics) {
  auto self = shared_from_this();
  auto list = library_topics(topics);
  if (!list) co_return orn::fail(list.error());
  if (list->topics.empty()) co_return Result<void>();  // as for subscribe_bulk
  auto call = [&](MQTTAsync_responseOptions* r) {
    return MQTTAsync_unsubscribeMany(handle_, static_cast<int>(list->pointers.size()),
                                     list->pointers.data(), r);
  };
  co_return co_await run_response_request(shared_.get(), call);
}

namespace {

// While a publication waits for its outcome, the link's rate is sampled this often (for the
// unsent bound); a publication that ends sooner samples nothing. Right after a message was let in
// by little, every millisecond for a while: a fast link shows it has taken it all before the
// library goes on with the rest.
constexpr orn::rt::Duration kPaceTick = std::chrono::milliseconds(50);
constexpr orn::rt::Duration kOpeningTick = std::chrono::milliseconds(1);
constexpr orn::rt::Duration kOpeningWatch = std::chrono::milliseconds(20);
// How long an abandoned publication waits for the library to report it gone with the connection.
constexpr orn::rt::Duration kLetGo = std::chrono::seconds(5);

// Counts a publication's bytes as outstanding for as long as it lives; `ahead` the bytes of
// those issued before it and outstanding still.
struct Outstanding {
  Outstanding(std::atomic<uint64_t>& total, uint64_t size)
      : total(total), size(size), ahead(total.fetch_add(size)) {}
  ~Outstanding() { total.fetch_sub(size); }
  std::atomic<uint64_t>& total;
  const uint64_t size;
  const uint64_t ahead;
};

}  // namespace

PubSub::Op<void> MqttPubSub::publish(std::string_view topic, std::vector<uint8_t> payload,
                                     int32_t qos) {
  auto self = shared_from_this();
  auto t = library_topic(topic, TopicUse::Publish);
  if (!t) co_return orn::fail(t.error());
  if (payload.size() > static_cast<size_t>(INT_MAX)) {
    co_return orn::fail(ErrorKind::IOError,
                        fmt::format("payload of {} bytes is too large", payload.size()));
  }
  Shared* s = shared_.get();
  Outstanding out(s->outstanding, payload.size() + t->size());
  auto call = [&](MQTTAsync_responseOptions* r) {
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = payload.data();
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = qos;
    m.retained = 0;
    return MQTTAsync_sendMessage(handle_, t->c_str(), &m, r);
  };
  // Progress is what moves on the connection either way. The broker owes it while bytes of ours
  // wait in the system, or once it has taken as many as this publication and those ahead of it
  // hold (its answer is then due); otherwise the library still holds the rest and goes on with it
  // at its own pace.
  const auto start = s->counts(true);  // also where the link's pace is measured from
  const bool opened = s->opening(out.size);
  orn::TransferWatch watch(timeout_, out.ahead + out.size,
                           start ? std::optional(start->moved()) : std::nullopt);
  auto issue = with_response_options(call);
  auto rx = issue_request(s, issue);
  if (!rx) co_return orn::fail(io_error(rx.error()));
  const auto issued = orn::rt::Clock::now();
  for (;;) {
    const auto now = orn::rt::Clock::now();
    const auto tick = opened && now - issued < kOpeningWatch ? kOpeningTick : kPaceTick;
    auto ended = co_await rx->recv_until(std::min(now + tick, watch.next_check()));
    if (ended) {
      if (opened) (void)s->counts(true);  // the bound back, if no tick did it
      if (auto failure = outcome_of(std::move(*ended))) co_return orn::fail(io_error(*failure));
      co_return Result<void>();
    }
    const auto counted = s->counts(true);
    const bool owed = !counted || !start || counted->unacknowledged > 0 ||
                      counted->sent - start->sent >= out.ahead + out.size;
    auto why = watch.check(counted ? std::optional(counted->moved()) : std::nullopt, owed);
    if (!why) continue;
    // The library cannot give the message back: ending the connection is what lets go of it,
    // and of everything queued behind it.
    const std::string text =
        fmt::format("publication of {} bytes to {} abandoned: {}; the connection to {} is closed",
                    payload.size(), *t, *why, s->uri);
    orn::log::get(kLogTarget).warn("{}", text);
    s->cut_by_us = true;
    if (auto sock = s->link()) sock->cut();
    (void)co_await rx->recv_until(orn::rt::Clock::now() + kLetGo);
    co_return orn::fail(ErrorKind::IOError, text);
  }
}

void MqttPubSub::keep_when_full(KeepFilter keep) {
  std::lock_guard lock(shared_->mu);
  shared_->keep = std::move(keep);
}

std::optional<PubSubReceiver> MqttPubSub::take_data_channel(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  // As many places again for Preferred messages, and again for Vital ones.
  auto [stream_tx, stream_rx] = Stream::open(3 * capacity);
  auto reader = std::make_shared<Stream::Receiver>(std::move(stream_rx));
  {
    std::lock_guard lock(shared_->mu);
    shared_->capacity = capacity;
    shared_->stream = std::move(stream_tx);  // the stream installed before closes
    shared_->reader = reader;
    shared_->dropping = false;
  }
  auto [tx, rx] = orn::rt::Channel<PubSubMessagePtr>::open(capacity);
  orn::rt::spawn(executor_, forward_mqtt_messages(std::move(reader), std::move(tx)));
  return std::move(rx);
}

bool MqttPubSub::is_connected() const { return MQTTAsync_isConnected(handle_) != 0; }

PubSub::Op<void> MqttPubSub::bye() {
  auto self = shared_from_this();
  auto issue = [&](MQTTAsync_onSuccess* ok, MQTTAsync_onFailure* failed, void* context) {
    // timeout 0: in-flight messages are not waited for
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.onSuccess = ok;
    d.onFailure = failed;
    d.context = context;
    return MQTTAsync_disconnect(handle_, &d);
  };
  if (auto failure = co_await run_request(shared_.get(), issue))
    co_return orn::fail(io_error(*failure));
  if (auto sock = shared_->link()) {
    (void)shared_->counts();  // the last counts stand
    sock->release();
  }
  shared_->offer(nullptr);  // the disconnect marker, skipped by the forwarding task
  co_return Result<void>();
}

std::optional<uint64_t> MqttPubSub::bytes_received() const {
  if (auto c = shared_->counts()) return c->received;
  return std::nullopt;
}

std::optional<uint64_t> MqttPubSub::bytes_sent() const {
  if (auto c = shared_->counts()) return c->sent;
  return std::nullopt;
}

MqttPubSub::StreamStats MqttPubSub::stream_stats() const {
  StreamStats st;
  st.arrived = shared_->arrived.load();
  st.dropped = shared_->dropped.load();
  std::shared_ptr<Stream::Receiver> reader;
  {
    std::lock_guard lock(shared_->mu);
    reader = shared_->reader.lock();
  }
  if (reader) {
    st.queued = reader->size();
    st.forwarding = true;
  }
  return st;
}

}  // namespace wendle
