#include "wendle/mqtt_pubsub.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/net.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/socket_counts.h"
#include "orn-common/transfer.h"
#include "wendle/mqtt_packet.h"
#include "wendle/topic.h"

namespace wendle {

using orn::Error;
using orn::ErrorKind;
using orn::Result;
using orn::rt::Clock;
using orn::rt::Duration;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "wendle::mqtt";
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);

// What one read takes at most, and the buffer every packet that fits is read into.
constexpr std::size_t READ_BUFFER = 256 << 10;
// What one write hands the system at most.
constexpr std::size_t WRITE_SLICE = 256 << 10;
// Control packets written together in one go, at most.
constexpr std::size_t CONTROL_BATCH = 64 << 10;
// How often the keep-alive task looks at the connection.
constexpr Duration KEEPER_TICK = 100ms;
// Why a connection ended by bye() ended.
constexpr const char* kGoodbye = "we said goodbye (DISCONNECT)";
// ping_seq of a ping queued and not yet booked as written.
constexpr uint64_t kPingQueued = UINT64_MAX;
// How long an acknowledgement may be awaited before a ping asks whether the broker still answers.
constexpr Duration PROBE_AFTER = 500ms;
// Control packets (our acknowledgements above all) that may wait unwritten while the broker reads
// nothing of ours; past it, and `timeout` without a byte of ours taken, the connection ends.
constexpr std::size_t CONTROL_BACKLOG = 1 << 20;

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get(kLogTarget);
  return l;
}

int whole_seconds(Duration d, int max) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<decltype(s)>(s, 1, max));
}

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

// `last` raised to `now` when that is larger: a count that only grows.
void raise_to(std::atomic<uint64_t>& last, uint64_t now) {
  uint64_t seen = last.load(std::memory_order_relaxed);
  while (now > seen && !last.compare_exchange_weak(seen, now)) {
  }
}

// A topic the broker takes, or why not: a broker drops the connection for a topic it refuses,
// and one over 65535 bytes would wrap its 16-bit length.
Result<void> check_topic(std::string_view topic, TopicUse use) {
  if (auto why = mqtt_topic_fault(topic, use)) {
    return orn::fail(ErrorKind::IOError, fmt::format("topic {} cannot be sent over MQTT: {}",
                                                     quoted_topic(topic), *why));
  }
  return {};
}

Result<uint8_t> check_qos(int32_t qos) {
  if (qos < 0 || qos > 2) {
    return orn::fail(ErrorKind::IOError,
                     fmt::format("invalid QoS value {}: MQTT has 0, 1 and 2", qos));
  }
  return static_cast<uint8_t>(qos);
}

// ---- messages -----------------------------------------------------------------------------------

// A message whose topic and payload live in the same allocation as the object: one allocation
// per message read.
class InlineMessage final : public MqttMessage {
 public:
  static std::unique_ptr<InlineMessage> make(const mqtt::PublishIn& p) {
    void* mem = ::operator new(sizeof(InlineMessage) + p.topic.size() + p.payload.size());
    auto* m = new (mem) InlineMessage(p.topic.size(), p.payload.size());
    auto* bytes = reinterpret_cast<uint8_t*>(m + 1);
    std::memcpy(bytes, p.topic.data(), p.topic.size());
    if (!p.payload.empty()) std::memcpy(bytes + p.topic.size(), p.payload.data(), p.payload.size());
    m->qos_ = p.qos;
    m->retained_ = p.retain;
    return std::unique_ptr<InlineMessage>(m);
  }
  static void operator delete(void* p) { ::operator delete(p); }

  std::string_view topic() const override {
    return {reinterpret_cast<const char*>(this + 1), topic_size_};
  }
  std::span<const uint8_t> data() const override {
    return {reinterpret_cast<const uint8_t*>(this + 1) + topic_size_, data_size_};
  }

 private:
  InlineMessage(std::size_t topic_size, std::size_t data_size)
      : topic_size_(topic_size), data_size_(data_size) {}
  std::size_t topic_size_, data_size_;
};

// A message larger than the read buffer: it keeps the buffer it was gathered in.
class GatheredMessage final : public MqttMessage {
 public:
  GatheredMessage(std::vector<uint8_t> body, const mqtt::PublishIn& p)
      : body_(std::move(body)),
        topic_(reinterpret_cast<const char*>(body_.data()) + p.topic_offset, p.topic.size()),
        data_(body_.data() + p.payload_offset, p.payload.size()) {
    qos_ = p.qos;
    retained_ = p.retain;
  }
  std::string_view topic() const override { return topic_; }
  std::span<const uint8_t> data() const override { return data_; }

 private:
  std::vector<uint8_t> body_;
  std::string_view topic_;
  std::span<const uint8_t> data_;
};

// ---- the connection -----------------------------------------------------------------------------

using Socket = orn::rt::StreamSocket;
using IoResult = std::tuple<std::error_code, std::size_t>;

// The byte stream to the broker: a TCP socket, or TLS over one.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer b) = 0;
  virtual asio::awaitable<IoResult> write_some(std::array<asio::const_buffer, 2> b) = 0;
  virtual Socket& socket() = 0;
};

class PlainConn final : public Conn {
 public:
  explicit PlainConn(Socket s) : s_(std::move(s)) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, kTupled);
  }
  asio::awaitable<IoResult> write_some(std::array<asio::const_buffer, 2> b) override {
    co_return co_await s_.async_write_some(b, kTupled);
  }
  Socket& socket() override { return s_; }

 private:
  Socket s_;
};

class TlsConn final : public Conn {
 public:
  TlsConn(Socket s, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), s_(std::move(s), *ctx_) {}
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, kTupled);
  }
  asio::awaitable<IoResult> write_some(std::array<asio::const_buffer, 2> b) override {
    co_return co_await s_.async_write_some(b, kTupled);
  }
  Socket& socket() override { return s_.next_layer(); }
  asio::ssl::stream<Socket>& stream() { return s_; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<Socket> s_;
};

// The reason text of the TLS library's most recent error; `fallback` when it has none.
std::string tls_reason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

bool is_ip_address(const std::string& host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The TLS session over `socket` to `host`: the broker's certificate must chain to the system's
// trust store or `ca_file`, and name `host`.
asio::awaitable<Result<std::unique_ptr<Conn>>> tls_handshake(Socket socket, const std::string& host,
                                                             const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code ec;
  ctx->set_default_verify_paths(ec);
  ctx->load_verify_file(ca_file, ec);
  if (ec) {
    co_return orn::fail(ErrorKind::IOError, fmt::format("CA file {} is not PEM: {}", ca_file,
                                                        tls_reason(ec.message())));
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto conn = std::make_unique<TlsConn>(std::move(socket), ctx);
  SSL* ssl = conn->stream().native_handle();
  const bool ip = is_ip_address(host);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  ERR_clear_error();
  auto [hs] = co_await conn->stream().async_handshake(asio::ssl::stream_base::client, kTupled);
  if (hs) {
    const long v = SSL_get_verify_result(ssl);
    if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      co_return orn::fail(ErrorKind::IOError,
                          fmt::format("the broker's certificate does not name {}", host));
    }
    if (v != X509_V_OK) {
      co_return orn::fail(ErrorKind::IOError,
                          fmt::format("the broker's certificate does not verify against CA file "
                                      "{}: {}",
                                      ca_file, X509_verify_cert_error_string(v)));
    }
    co_return orn::fail(ErrorKind::IOError, "TLS handshake failed: " + tls_reason(hs.message()));
  }
  co_return std::unique_ptr<Conn>(std::move(conn));
}

// The broker's refusal of a connection (CONNACK return codes of MQTT 3.1.1).
Error connack_error(uint8_t code) {
  switch (code) {
    case 1:
      return Error(ErrorKind::IOError, "Connection refused: unacceptable protocol version");
    case 2:
      return Error(ErrorKind::IOError, "Connection refused: identifier rejected");
    case 3:
      return Error(ErrorKind::IOError, "Connection refused: server unavailable");
    case 4:
      return Error(ErrorKind::AccessDenied, "Connection refused: bad user name or password");
    case 5:
      return Error(ErrorKind::AccessDenied, "Connection refused: not authorized");
    default:
      return Error(ErrorKind::IOError, fmt::format("Connection refused: return code {}", code));
  }
}

// The broker's "host:port", with MQTT's usual port when `host` names none.
std::string endpoint_of(std::string_view host, const MqttConnectOptions& options) {
  if (split_host_port(host)) return std::string(host);
  return fmt::format("{}:{}", host, options.ca_file ? "8883" : "1883");
}

// Every byte of `bytes`, or the failure's text.
asio::awaitable<Result<void>> write_all(Conn& c, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await c.write_some({asio::buffer(bytes.data(), bytes.size()), {}});
    if (ec) co_return orn::fail(ErrorKind::IOError, ec.message());
    bytes = bytes.subspan(n);
  }
  co_return Result<void>();
}

// CONNECT, then the broker's CONNACK.
asio::awaitable<Result<void>> handshake(Conn& c, const MqttConnectOptions& options) {
  std::vector<uint8_t> out;
  mqtt::ConnectFields f;
  f.keep_alive = static_cast<uint16_t>(std::clamp(options.keep_alive_interval, 0, 65535));
  if (options.username) {
    f.username = *options.username;
    f.password = options.password ? std::string_view(*options.password) : std::string_view();
  }
  mqtt::append_connect(out, f);
  if (auto w = co_await write_all(c, out); !w) co_return w;
  std::array<uint8_t, 8> in{};
  std::size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await c.read_some(asio::buffer(in.data() + have, in.size() - have));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return orn::fail(ErrorKind::IOError,
                          "the broker closed the connection before its CONNACK");
    }
    if (ec) co_return orn::fail(ErrorKind::IOError, ec.message());
    have += n;
    auto h = mqtt::parse_fixed_header(std::span(in.data(), have), 4);
    if (!h) co_return orn::fail(std::move(h.error()));
    if (!*h || (*h)->total() > have) continue;
    if ((*h)->type != static_cast<uint8_t>(mqtt::PacketType::Connack)) {
      co_return orn::fail(ErrorKind::IOError, fmt::format("the broker answered CONNECT with {}",
                                                          mqtt::packet_name((*h)->type)));
    }
    auto p = mqtt::decode_packet(**h, std::span(in.data() + (*h)->header_size, (*h)->remaining));
    if (!p) co_return orn::fail(ErrorKind::IOError, p.error().display());
    const auto& ack = std::get<mqtt::Connack>(*p);
    if (ack.return_code != 0) co_return orn::fail(connack_error(ack.return_code));
    co_return Result<void>();
  }
}

asio::awaitable<Result<std::unique_ptr<Conn>>> open_connection(std::string endpoint,
                                                               MqttConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = co_await orn::rt::connect_tcp(ex, endpoint);
  if (!socket) co_return orn::fail(ErrorKind::IOError, socket.error().display());
  std::unique_ptr<Conn> conn;
  if (options.ca_file) {
    auto hp = split_host_port(endpoint);
    auto tls =
        co_await tls_handshake(std::move(*socket), hp ? hp->host : endpoint, *options.ca_file);
    if (!tls) co_return orn::fail(std::move(tls.error()));
    conn = std::move(*tls);
  } else {
    conn = std::make_unique<PlainConn>(std::move(*socket));
  }
  if (auto h = co_await handshake(*conn, options); !h) co_return orn::fail(std::move(h.error()));
  co_return std::move(conn);
}

using Reply = orn::rt::OneShot<Result<void>>;

// Who hears how an operation ends, once: a task waiting on its reply slot, or the callback of a
// publication only started (MqttPubSub::start_publish), whose bytes count as outstanding (in the
// session's count, which outlives every outcome it holds) until it is told. One dropped untold
// tells the callback that the publication ended without an outcome (a reply slot's waiter hears the
// same from the slot). Told or dropped outside the session's locks: a callback may take others.
class Outcome {
 public:
  Outcome() = default;
  explicit Outcome(Reply::Sender reply) : reply_(std::move(reply)) {}
  Outcome(PubSub::Published done, std::atomic<uint64_t>& outstanding, uint64_t bytes)
      : done_(std::move(done)), outstanding_(&outstanding), bytes_(bytes) {
    outstanding.fetch_add(bytes);
  }
  Outcome(Outcome&& o) noexcept
      : reply_(std::move(o.reply_)),
        done_(std::exchange(o.done_, nullptr)),
        outstanding_(std::exchange(o.outstanding_, nullptr)),
        bytes_(o.bytes_) {}
  Outcome& operator=(Outcome&& o) noexcept {
    Outcome gone(std::move(*this));
    reply_ = std::move(o.reply_);
    done_ = std::exchange(o.done_, nullptr);
    outstanding_ = std::exchange(o.outstanding_, nullptr);
    bytes_ = o.bytes_;
    return *this;
  }
  ~Outcome() {
    if (done_) tell(orn::fail(ErrorKind::IOError, "the publication ended without an outcome"));
  }

  void tell(Result<void> r) {
    if (auto done = std::exchange(done_, nullptr)) {
      std::exchange(outstanding_, nullptr)->fetch_sub(bytes_);
      done(std::move(r));
    } else {
      (void)reply_.send(std::move(r));
    }
  }

 private:
  Reply::Sender reply_;
  PubSub::Published done_;
  std::atomic<uint64_t>* outstanding_ = nullptr;
  uint64_t bytes_ = 0;
};

// One packet to write.
struct Out {
  std::vector<uint8_t> head;       // the whole packet, or a publication's header
  std::vector<uint8_t> payload;    // a publication's payload
  uint16_t packet_id = 0;          // its acknowledgement is awaited
  std::vector<uint16_t> released;  // QoS 2 publications whose PUBREL this carries
  uint64_t ticket = 0;             // a publication that can be taken back while it waits
  bool ping = false;
  std::optional<Outcome> written;  // told once the packet is written whole (QoS 0)
  std::shared_ptr<void> cost;      // what the publication counts while it is held
  std::size_t size() const { return head.size() + payload.size(); }
};

// The acknowledgements the reader owes the broker for what it read in one go.
struct Acks {
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> released;  // PUBRELs among them, by packet id
};

// An operation waiting for the broker's acknowledgement of its packet.
struct Awaited {
  mqtt::PacketType answer;  // PUBACK, PUBCOMP (after PUBREC), SUBACK, UNSUBACK
  Outcome reply;
  std::string what;                 // "publication of 5 bytes to t/x", "subscription to t/x"
  std::vector<std::string> topics;  // of a subscription
  // The packet whose answer is due (the PUBLISH, then a QoS 2 publication's PUBREL) was written
  // whole as the nth (0: not yet).
  uint64_t written_seq = 0;
  Clock::time_point written_at{};
};

}  // namespace

// ---- the session --------------------------------------------------------------------------------

struct MqttPubSub::Session : std::enable_shared_from_this<MqttPubSub::Session> {
  Session(std::string uri, MqttConnectOptions o, std::unique_ptr<Conn> c,
          asio::any_io_executor strand_)
      : uri(std::move(uri)),
        options(std::move(o)),
        keep_alive(std::chrono::seconds(std::max(options.keep_alive_interval, 0))),
        conn(std::move(c)),
        strand(std::move(strand_)) {
    fd = conn->socket().native_handle();
    plain = dynamic_cast<PlainConn*>(conn.get()) != nullptr;
    auto [tx, rx] = orn::rt::Channel<char>::open(1);
    doorbell = std::move(tx);
    doorbell_rx = std::move(rx);
  }

  const std::string uri;
  const MqttConnectOptions options;
  const std::chrono::seconds keep_alive;
  std::unique_ptr<Conn> conn;  // used on the strand only
  const asio::any_io_executor strand;
  int fd = -1;  // the connection's descriptor while it is open (read on the strand, or under mu)

  // ---- shared with the operations, under mu
  mutable std::mutex mu;
  bool open = true;
  std::string ended;  // why the connection ended
  std::deque<Out> control, bulk;
  std::size_t control_bytes = 0;  // in `control`
  uint64_t current_ticket = 0;    // the publication being written now
  bool writer_idle = false;       // parked on the doorbell, nothing half-written
  bool leaving = false;           // a DISCONNECT is on its way: the end that follows is ours
  bool plain = false;             // no TLS: the socket may be written by any thread holding mu
  uint64_t next_ticket = 1;
  uint16_t last_id = 0;
  std::map<uint16_t, Awaited> awaited;
  uint64_t write_seq = 0;     // packets written whole
  uint64_t ping_seq = 0;      // the ping outstanding was written as this one (0: none)
  uint64_t answered_seq = 0;  // the latest ping answered was written as this one
  Clock::time_point last_write = Clock::now();
  Clock::time_point ping_at{};
  std::optional<orn::rt::Channel<char>::Sender> doorbell;
  std::optional<orn::rt::Channel<char>::Receiver> doorbell_rx;

  // ---- counts: only grow
  std::atomic<uint64_t> received{0};     // bytes read
  std::atomic<uint64_t> acked{0};        // bytes of ours the broker's end acknowledged (TCP_INFO)
  std::atomic<uint64_t> unacked{0};      // of ours not acknowledged yet, at the last look
  std::atomic<uint64_t> unread{0};       // waiting in our receive queue, at the last look
  std::atomic<uint64_t> outstanding{0};  // bytes of publications issued and not ended

  // ---- the data channel
  mutable std::mutex inbox_mu;
  std::optional<orn::rt::Channel<PubSubMessagePtr>::Sender> inbox;  // guarded by inbox_mu
  std::size_t capacity = 1;                                         // guarded by inbox_mu
  KeepFilter keep;                                                  // guarded by inbox_mu
  bool dropping = false;                                            // guarded by inbox_mu
  std::atomic<uint64_t> arrived{0}, dropped{0};
  std::atomic<uint64_t> written_by_caller{0}, idle_wakes{0};

  UnsentBound unsent;  // on the strand

  // ---- operations' side

  // Queues `out` (control line unless `bulk_line`) and rings the writer, unless the calling
  // thread wrote it whole at once: the writer would find nothing to write. False when the
  // connection has ended: `out` is then left as it was.
  bool queue(Out&& out, bool bulk_line) {
    bool written = false;
    {
      std::lock_guard lock(mu);
      if (!open) return false;
      written = !bulk_line && write_now_locked(out);
      if (!written) {
        if (!bulk_line) control_bytes += out.size();
        (bulk_line ? bulk : control).push_back(std::move(out));
      }
    }
    if (!written) {
      ring();
    } else if (out.written) {
      out.written->tell(Result<void>());
    }
    return true;
  }

  // With mu held: a control packet written at once by the calling thread, when the connection is
  // plain TCP, nothing waits in line and the writer is parked with nothing half-written: no hand-
  // over to the writer for a lone acknowledgement or small reply. True when it went whole; a part
  // written is taken off `o`, whose rest then goes first in line.
  bool write_now_locked(Out& o) {
    if (!plain || !writer_idle || !control.empty() || !bulk.empty()) return false;
    iovec v[2] = {{o.head.data(), o.head.size()}, {o.payload.data(), o.payload.size()}};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = o.payload.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return false;  // the writer meets the failure, or waits for room
    last_write = Clock::now();
    const auto sent = static_cast<std::size_t>(n);
    if (sent < o.size()) {
      if (sent < o.head.size()) {
        o.head.erase(o.head.begin(), o.head.begin() + n);
      } else {
        o.payload.erase(o.payload.begin(),
                        o.payload.begin() + static_cast<std::ptrdiff_t>(sent - o.head.size()));
        o.head.clear();
      }
      return false;
    }
    book_locked(o);
    written_by_caller.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // With mu held: `o` has been written whole.
  void book_locked(Out& o) {
    ++write_seq;
    if (o.ping && ping_seq == kPingQueued) {  // else already answered
      ping_seq = write_seq;
      ping_at = Clock::now();
    }
    auto due = [this](uint16_t id) {
      if (auto it = awaited.find(id); it != awaited.end()) {
        it->second.written_seq = write_seq;
        it->second.written_at = Clock::now();
      }
    };
    if (o.packet_id != 0) due(o.packet_id);
    for (uint16_t id : o.released) due(id);
  }
  void ring() {
    if (doorbell) (void)doorbell->try_send('x');
  }

  Error not_connected() const {
    std::lock_guard lock(mu);
    return Error(ErrorKind::IOError, fmt::format("not connected to {}: {}", uri, ended));
  }

  // A publication in the writer's hands: how to find it again while it waits.
  struct Handed {
    uint64_t ticket = 0;     // to take it back by
    uint16_t packet_id = 0;  // of its acknowledgement (QoS 1 and 2)
    bool large = false;      // in the line of large publications
  };
  // Hands a checked publication (QoS `q`) to the writer, a small one in the control line, where
  // it is written at once by the calling thread when it can be (write_now_locked): its end is told
  // to `outcome`, for QoS 0 once written whole, else once the broker acknowledged it (`what` names
  // it meanwhile); `cost` is held while its packet waits to be written. An error when the
  // connection has ended or no packet id is free: `outcome` is then given back untold, unless the
  // end told it already.
  Result<Handed> hand_over(std::string_view topic, uint8_t q, std::vector<uint8_t>&& payload,
                           Outcome& outcome, std::string what, std::shared_ptr<void> cost = {}) {
    Out o;
    Handed h;
    if (q > 0) {
      Awaited a;
      a.answer = q == 1 ? mqtt::PacketType::Puback : mqtt::PacketType::Pubcomp;
      a.reply = std::move(outcome);
      a.what = std::move(what);
      auto id = await_ack(std::move(a));
      if (!id) {
        outcome = std::move(a.reply);
        return orn::fail(std::move(id.error()));
      }
      h.packet_id = *id;
    } else {
      o.written = std::move(outcome);
    }
    mqtt::append_publish_head(o.head, topic, q, h.packet_id, false, payload.size());
    o.packet_id = h.packet_id;
    h.large = o.head.size() + payload.size() > SMALL_PACKET;
    o.payload = std::move(payload);
    o.cost = std::move(cost);
    {
      std::lock_guard lock(mu);
      h.ticket = o.ticket = next_ticket++;
    }
    if (!queue(std::move(o), h.large)) {
      // QoS 0: still ours. A waiter placed for an acknowledgement was told by the end.
      if (o.written) outcome = std::move(*o.written);
      return orn::fail(not_connected());
    }
    return h;
  }

  // A free packet id with its waiter in place (`a` is left as it was when there is none).
  // Errors: the connection has ended; every id is taken by an operation that awaits the broker's
  // acknowledgement (a broker that acknowledges nothing while we go on).
  Result<uint16_t> await_ack(Awaited&& a) {
    std::lock_guard lock(mu);
    if (!open)
      return orn::fail(ErrorKind::IOError, fmt::format("not connected to {}: {}", uri, ended));
    if (awaited.size() >= UINT16_MAX) {
      return orn::fail(
          ErrorKind::IOError,
          fmt::format("{} not sent to {}: no packet id is free, {} operations await the "
                      "broker's acknowledgement",
                      a.what, uri, awaited.size()));
    }
    do {
      if (++last_id == 0) last_id = 1;
    } while (awaited.contains(last_id));
    awaited.emplace(last_id, std::move(a));
    return last_id;
  }

  // Takes a publication back from its line; false when it is being written or gone.
  bool take_back(uint64_t ticket) {
    std::lock_guard lock(mu);
    for (auto* line : {&bulk, &control}) {
      for (auto it = line->begin(); it != line->end(); ++it) {
        if (it->ticket == ticket) {
          if (it->packet_id != 0) awaited.erase(it->packet_id);
          if (line == &control) control_bytes -= it->size();
          line->erase(it);
          return true;
        }
      }
    }
    return false;
  }

  // Ends the connection (from any thread): every operation waiting fails, the tasks end.
  void end(std::string why, bool warn = true) {
    std::map<uint16_t, Awaited> failed;
    std::deque<Out> dropped_control, dropped_bulk;
    uint64_t under_way = 0;
    {
      std::lock_guard lock(mu);
      if (!open) return;
      open = false;
      if (leaving) {
        why = kGoodbye;
        warn = false;
      }
      ended = why;
      failed.swap(awaited);
      dropped_control.swap(control);
      dropped_bulk.swap(bulk);
      control_bytes = 0;
      under_way = outstanding.load();
    }
    if (warn) {
      if (under_way >= SMALL_PACKET) {
        log().warn(
            "connection to MQTT server {} lost while {} bytes of our publications were "
            "under way: {}",
            uri, under_way, why);
      } else {
        log().warn("connection to MQTT server {} lost: {}", uri, why);
      }
    }
    const Error e(ErrorKind::IOError, fmt::format("not connected to {}: {}", uri, why));
    for (auto& [id, a] : failed) a.reply.tell(orn::fail(e));
    for (auto* line : {&dropped_control, &dropped_bulk}) {
      for (auto& o : *line) {
        if (o.written) o.written->tell(orn::fail(e));
      }
    }
    if (doorbell) doorbell->close();
    asio::post(strand, [self = shared_from_this()] {
      std::error_code ec;
      self->conn->socket().shutdown(asio::socket_base::shutdown_both, ec);
      self->conn->socket().cancel(ec);
    });
  }

  // ---- the reader

  void deliver(std::vector<PubSubMessagePtr>& batch) {
    if (batch.empty()) return;
    const std::size_t n = batch.size();
    std::size_t lost = 0;
    std::string_view why;
    std::string first_topic;
    {
      std::lock_guard lock(inbox_mu);
      std::size_t sent = 0;
      if (inbox) {
        auto went = inbox->try_send_some(std::span(batch), 2 * capacity + 1);
        if (!went) {
          why = "the data channel is gone";
        } else {
          sent = *went;
          why = "the data channel is full";
        }
      } else {
        why = "no data channel was taken";
      }
      for (std::size_t i = sent; i < n; ++i) {
        auto& m = batch[i];
        bool kept = false;
        if (inbox && keep && why == "the data channel is full") {
          const auto rank = static_cast<std::size_t>(keep(m->topic(), m->data()));
          if (rank > 0) {
            kept = inbox->try_send_below(std::move(m), (2 + rank) * capacity + 1) ==
                   orn::rt::SendResult::Sent;
          }
        }
        if (!kept) {
          if (lost == 0) first_topic = std::string(m->topic());
          ++lost;
        }
      }
      if (lost == 0) {
        dropping = false;
      } else if (dropping) {
        first_topic.clear();
      } else {
        dropping = true;
      }
    }
    const uint64_t total = dropped.fetch_add(lost) + lost;
    arrived.fetch_add(n);
    batch.clear();
    if (lost > 0 && !first_topic.empty()) {
      log().warn("incoming message on {} dropped: {} ({} dropped so far)",
                 quoted_topic(first_topic), why, total);
    }
  }

  // Handles one packet; false with the connection ended when it may not come.
  bool handle(const mqtt::Packet& p, std::vector<PubSubMessagePtr>& batch, Acks& acks,
              std::set<uint16_t>& qos2_in, std::vector<uint8_t>* gathered) {
    if (auto* pub = std::get_if<mqtt::PublishIn>(&p)) {
      bool fresh = true;
      if (pub->qos == 1) mqtt::append_ack(acks.bytes, mqtt::PacketType::Puback, pub->packet_id);
      if (pub->qos == 2) {
        fresh = qos2_in.insert(pub->packet_id).second;
        mqtt::append_ack(acks.bytes, mqtt::PacketType::Pubrec, pub->packet_id);
      }
      if (fresh) {
        if (gathered) {
          batch.push_back(std::make_unique<GatheredMessage>(std::move(*gathered), *pub));
        } else {
          batch.push_back(InlineMessage::make(*pub));
        }
      }
      return true;
    }
    if (auto* ack = std::get_if<mqtt::Ack>(&p)) {
      if (ack->type == mqtt::PacketType::Pubrel) {
        qos2_in.erase(ack->packet_id);
        mqtt::append_ack(acks.bytes, mqtt::PacketType::Pubcomp, ack->packet_id);
        return true;
      }
      std::optional<Outcome> done;
      {
        std::lock_guard lock(mu);
        auto it = awaited.find(ack->packet_id);
        if (it == awaited.end()) return true;  // its operation was taken back
        if (ack->type == mqtt::PacketType::Pubrec &&
            it->second.answer == mqtt::PacketType::Pubcomp) {
          // The PUBCOMP now answers our PUBREL: it is due only once that is written.
          mqtt::append_ack(acks.bytes, mqtt::PacketType::Pubrel, ack->packet_id);
          acks.released.push_back(ack->packet_id);
          it->second.written_seq = 0;
          return true;
        }
        if (ack->type != it->second.answer) return true;
        done = std::move(it->second.reply);
        awaited.erase(it);
      }
      done->tell(Result<void>());
      return true;
    }
    if (auto* sub = std::get_if<mqtt::Suback>(&p)) {
      std::optional<Outcome> done;
      std::vector<std::string> topics;
      {
        std::lock_guard lock(mu);
        auto it = awaited.find(sub->packet_id);
        if (it == awaited.end()) return true;
        done = std::move(it->second.reply);
        topics = std::move(it->second.topics);
        awaited.erase(it);
      }
      std::vector<std::string> refused;
      for (std::size_t i = 0; i < sub->return_codes.size() && i < topics.size(); ++i) {
        if (sub->return_codes[i] == mqtt::SUBACK_FAILURE)
          refused.push_back(quoted_topic(topics[i]));
      }
      if (refused.empty()) {
        done->tell(Result<void>());
      } else {
        done->tell(orn::fail(
            ErrorKind::IOError,
            fmt::format("the broker refused the subscription to {} (SUBACK 0x80): its access list "
                        "does not let this node read it",
                        fmt::join(refused, ", "))));
      }
      return true;
    }
    if (std::holds_alternative<mqtt::Pingresp>(p)) {
      std::lock_guard lock(mu);
      // A ping whose write is not booked yet answers at least for what was booked before it.
      if (ping_seq != 0) answered_seq = ping_seq == kPingQueued ? write_seq : ping_seq;
      ping_seq = 0;
      return true;
    }
    end("the broker sent a second CONNACK");
    return false;
  }

  void queue_acks(Acks& acks) {
    if (acks.bytes.empty()) return;
    Out o;
    o.head = std::move(acks.bytes);
    o.released = std::move(acks.released);
    acks = {};
    (void)queue(std::move(o), false);
  }

  asio::awaitable<void> read_loop() {
    std::vector<uint8_t> buf(READ_BUFFER);
    std::size_t begin = 0, end_ = 0;
    std::vector<PubSubMessagePtr> batch;
    Acks acks;
    std::set<uint16_t> qos2_in;
    auto fail = [&](std::string why) { end(std::move(why)); };
    for (;;) {
      if (begin == end_) {
        begin = end_ = 0;
      } else if (end_ == buf.size()) {
        std::memmove(buf.data(), buf.data() + begin, end_ - begin);
        end_ -= begin;
        begin = 0;
      }
      auto [ec, n] = co_await conn->read_some(asio::buffer(buf.data() + end_, buf.size() - end_));
      if (ec || n == 0) {
        fail(ec && ec != asio::error::eof ? ec.message()
                                          : std::string("the broker closed the connection"));
        co_return;
      }
      end_ += n;
      received.fetch_add(n, std::memory_order_relaxed);
      for (;;) {
        auto h = mqtt::parse_fixed_header(std::span(buf.data() + begin, end_ - begin),
                                          options.max_packet);
        if (!h) {
          fail(h.error().display());
          co_return;
        }
        if (!*h) break;
        const mqtt::FixedHeader head = **h;
        if (head.total() > buf.size()) {
          // Larger than the buffer: gathered in one of its own that grows as its bytes arrive.
          std::vector<uint8_t> body;
          body.reserve(std::min<std::size_t>(head.remaining, 2 * READ_BUFFER));
          body.assign(buf.begin() + static_cast<std::ptrdiff_t>(begin + head.header_size),
                      buf.begin() + static_cast<std::ptrdiff_t>(end_));
          begin = end_ = 0;
          deliver(batch);
          queue_acks(acks);
          while (body.size() < head.remaining) {
            if (body.capacity() == body.size()) {
              body.reserve(std::min<std::size_t>(head.remaining, 2 * body.capacity()));
            }
            const std::size_t room =
                std::min(body.capacity(), static_cast<std::size_t>(head.remaining)) - body.size();
            const std::size_t at = body.size();
            body.resize(at + room);
            auto [e2, got] = co_await conn->read_some(asio::buffer(body.data() + at, room));
            body.resize(at + (e2 ? 0 : got));
            if (e2 || got == 0) {
              fail(e2 && e2 != asio::error::eof ? e2.message()
                                                : std::string("the broker closed the connection"));
              co_return;
            }
            received.fetch_add(got, std::memory_order_relaxed);
          }
          auto p = mqtt::decode_packet(head, body);
          if (!p) {
            fail(p.error().display());
            co_return;
          }
          if (!handle(*p, batch, acks, qos2_in, &body)) co_return;
          break;
        }
        if (head.total() > end_ - begin) break;
        auto p = mqtt::decode_packet(
            head, std::span(buf.data() + begin + head.header_size, head.remaining));
        if (!p) {
          fail(p.error().display());
          co_return;
        }
        if (!handle(*p, batch, acks, qos2_in, nullptr)) co_return;
        begin += head.total();
      }
      deliver(batch);
      queue_acks(acks);
    }
  }

  // ---- the writer

  void set_unsent(uint32_t bytes) {
    const int value = static_cast<int>(std::min<uint32_t>(bytes, INT32_MAX));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
  }

  asio::awaitable<void> write_loop() {
    std::vector<uint8_t> joined;
    std::vector<Out> batch;
    bool rang = false;
    for (;;) {
      batch.clear();
      joined.clear();
      bool large = false;
      {
        std::lock_guard lock(mu);
        if (!open) co_return;
        writer_idle = false;
        if (!control.empty()) {
          std::size_t bytes = 0;
          while (!control.empty() &&
                 (batch.empty() || bytes + control.front().size() <= CONTROL_BATCH)) {
            bytes += control.front().size();
            batch.push_back(std::move(control.front()));
            control.pop_front();
          }
          control_bytes -= bytes;
        } else if (!bulk.empty()) {
          batch.push_back(std::move(bulk.front()));
          bulk.pop_front();
          current_ticket = batch.back().ticket;
          large = true;
        } else {
          writer_idle = true;
        }
      }
      if (batch.empty()) {
        if (rang) idle_wakes.fetch_add(1, std::memory_order_relaxed);
        rang = true;
        if (!co_await doorbell_rx->recv()) co_return;
        continue;
      }
      rang = false;
      std::span<const uint8_t> head, body;
      if (large || batch.size() == 1) {
        head = batch.front().head;
        body = batch.front().payload;
      } else {
        for (const auto& o : batch) {
          joined.insert(joined.end(), o.head.begin(), o.head.end());
          joined.insert(joined.end(), o.payload.begin(), o.payload.end());
        }
        head = joined;
      }
      while (!head.empty() || !body.empty()) {
        const std::size_t h = std::min(head.size(), WRITE_SLICE);
        const std::size_t b = std::min(body.size(), WRITE_SLICE - h);
        auto [ec, n] =
            co_await conn->write_some({asio::buffer(head.data(), h), asio::buffer(body.data(), b)});
        if (ec) {
          end(ec.message());
          co_return;
        }
        const std::size_t from_head = std::min(n, head.size());
        head = head.subspan(from_head);
        body = body.subspan(n - from_head);
        std::lock_guard lock(mu);
        last_write = Clock::now();
      }
      std::vector<Outcome> written;
      {
        std::lock_guard lock(mu);
        current_ticket = 0;
        for (auto& o : batch) {
          book_locked(o);
          if (o.written) written.push_back(std::move(*o.written));
        }
      }
      for (auto& w : written) w.tell(Result<void>());
    }
  }

  // ---- the keep-alive

  asio::awaitable<void> keep_loop() {
    uint64_t seen_received = 0, seen_acked = 0;
    auto last_progress = Clock::now(), last_taken = last_progress;
    const Duration half = keep_alive / 2;
    const Duration dead = keep_alive + keep_alive / 2;
    for (;;) {
      co_await orn::rt::sleep(KEEPER_TICK);
      const auto now = Clock::now();
      std::optional<orn::TcpCounts> tcp;
      std::optional<uint64_t> outq, inq;
      {
        std::lock_guard lock(mu);
        if (!open) co_return;
      }
      tcp = orn::tcp_counts(fd);
      outq = orn::unacknowledged_bytes(fd);
      inq = orn::unread_bytes(fd);
      if (tcp) {
        raise_to(acked, tcp->acked);
        if (auto b = unsent.sample(now, tcp->acked, tcp->notsent)) set_unsent(*b);
      }
      if (outq) unacked = *outq;
      if (inq) unread = *inq;
      const uint64_t r = received.load(std::memory_order_relaxed), a = acked.load();
      if (r != seen_received || a != seen_acked || inq.value_or(0) > 0) last_progress = now;
      // The broker takes our bytes, or none of ours wait for it.
      if (a != seen_acked || outq.value_or(1) == 0) last_taken = now;
      seen_received = r;
      seen_acked = a;

      bool ping = false;
      std::optional<std::string> wedged, idle;
      {
        std::lock_guard lock(mu);
        if (control_bytes > CONTROL_BACKLOG && now - last_taken >= options.timeout) {
          idle = fmt::format(
              "the broker read none of our bytes for {:.1f} s while it kept sending: {} bytes of "
              "our acknowledgements wait",
              seconds_of(now - last_taken), control_bytes);
        }
        const bool owed = ping_seq != 0 || outq.value_or(0) > 0 || !awaited.empty();
        if (keep_alive.count() > 0 && owed && now - last_progress >= dead) {
          idle = fmt::format(
              "nothing moved either way for {:.1f} s while the broker owed an answer (keep-alive "
              "{} s)",
              seconds_of(now - last_progress), keep_alive.count());
        }
        if (ping_seq == 0) {
          if (keep_alive.count() > 0 && now - last_write >= half) ping = true;
          for (const auto& [id, w] : awaited) {
            if (w.written_seq != 0 && w.written_seq >= answered_seq &&
                now - w.written_at >= PROBE_AFTER) {
              ping = true;
            }
          }
        }
        for (const auto& [id, w] : awaited) {
          if (w.written_seq != 0 && w.written_seq < answered_seq &&
              now - w.written_at >= options.timeout) {
            wedged = fmt::format(
                "the broker answered a later ping but never acknowledged our {} ({:.1f} s ago): "
                "it dropped packets queued for this node (a flood?), so this session is wedged",
                w.what, seconds_of(now - w.written_at));
            break;
          }
        }
        if (ping && !idle && !wedged) {
          Out o;
          mqtt::append_pingreq(o.head);
          o.ping = true;
          control_bytes += o.size();
          control.push_back(std::move(o));
          ping_seq = kPingQueued;  // outstanding; the writer tells which write it was
        }
      }
      if (idle) {
        end(*idle);
        co_return;
      }
      if (wedged) {
        end(*wedged);
        co_return;
      }
      if (ping) ring();
    }
  }

  void start() {
    set_unsent(unsent.bound());
    auto self = shared_from_this();
    auto report = [](std::exception_ptr e) {
      if (e && !orn::rt::detail::is_operation_aborted(e)) orn::rt::detail::report_task_exception(e);
    };
    asio::co_spawn(
        strand, [self]() -> asio::awaitable<void> { co_await self->read_loop(); }, report);
    asio::co_spawn(
        strand, [self]() -> asio::awaitable<void> { co_await self->write_loop(); }, report);
    asio::co_spawn(
        strand, [self]() -> asio::awaitable<void> { co_await self->keep_loop(); }, report);
  }
};

// ---- options ------------------------------------------------------------------------------------

MqttConnectOptions mqtt_connect_options(Duration ping_interval, Duration timeout,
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
    log().warn("MQTT credentials of user {} are sent without TLS (no ca_certs given)", *o.username);
  }
  return o;
}

std::string mqtt_server_uri(std::string_view host, const MqttConnectOptions& options) {
  return fmt::format("{}://{}", options.ca_file ? "ssl" : "tcp", host);
}

// ---- the client ---------------------------------------------------------------------------------

MqttPubSub::MqttPubSub(std::shared_ptr<Session> session) : s_(std::move(session)) {}

MqttPubSub::~MqttPubSub() {
  s_->end("the client was released", false);
  std::lock_guard lock(s_->inbox_mu);
  s_->inbox.reset();
}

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
  const auto limit = std::chrono::seconds(std::max(options.connect_timeout, 1));
  auto ex = co_await asio::this_coro::executor;
  auto strand = orn::rt::detail::connection_executor(ex);
  auto opened = co_await asio::co_spawn(
      strand, orn::rt::with_timeout(limit, open_connection(endpoint, options)),
      asio::use_awaitable);
  if (!opened) {
    if (opened.error().kind == ErrorKind::Timeout) {
      co_return orn::fail(ErrorKind::IOError,
                          fmt::format("no CONNACK from {} within {} s", host, limit.count()));
    }
    co_return orn::fail(std::move(opened.error()));
  }
  auto session = std::make_shared<Session>(uri, options, std::move(*opened), strand);
  session->start();
  co_return std::shared_ptr<MqttPubSub>(new MqttPubSub(std::move(session)));
}

namespace {

// Waits for an operation's reply; gives up (forgetting its waiter) when cancelled.
asio::awaitable<Result<void>> wait_reply(Reply::Receiver rx) {
  auto got = co_await rx.recv();
  if (!got) co_return orn::fail(ErrorKind::IOError, "the operation ended without an outcome");
  co_return std::move(*got);
}

}  // namespace

namespace {

asio::awaitable<Result<void>> subscription(std::shared_ptr<MqttPubSub::Session> s,
                                           std::vector<std::string> topics, int32_t qos,
                                           bool subscribe) {
  uint8_t q = 0;
  if (subscribe) {
    auto checked = check_qos(qos);
    if (!checked) co_return orn::fail(std::move(checked.error()));
    q = *checked;
  }
  for (const auto& t : topics) {
    if (auto bad = check_topic(t, TopicUse::Subscribe); !bad) co_return bad;
  }
  // MQTT has no empty SUBSCRIBE: the broker would drop the connection for one.
  if (topics.empty()) co_return Result<void>();
  auto [tx, rx] = Reply::open();
  Awaited a;
  a.answer = subscribe ? mqtt::PacketType::Suback : mqtt::PacketType::Unsuback;
  a.reply = Outcome(std::move(tx));
  a.what = fmt::format("{} to {}", subscribe ? "subscription" : "unsubscription",
                       quoted_topic(topics.front()));
  if (subscribe) a.topics = topics;
  auto id = s->await_ack(std::move(a));
  if (!id) co_return orn::fail(std::move(id.error()));
  Out o;
  if (subscribe) {
    mqtt::append_subscribe(o.head, *id, topics, q);
  } else {
    mqtt::append_unsubscribe(o.head, *id, topics);
  }
  o.packet_id = *id;
  if (!s->queue(std::move(o), false)) co_return orn::fail(s->not_connected());
  co_return co_await wait_reply(std::move(rx));
}

}  // namespace

PubSub::Op<void> MqttPubSub::subscribe(std::string_view topic, int32_t qos) {
  return subscription(s_, {std::string(topic)}, qos, true);
}

PubSub::Op<void> MqttPubSub::unsubscribe(std::string_view topic) {
  return subscription(s_, {std::string(topic)}, 0, false);
}

PubSub::Op<void> MqttPubSub::subscribe_bulk(std::span<const std::string> topics, int32_t qos) {
  return subscription(s_, std::vector<std::string>(topics.begin(), topics.end()), qos, true);
}

PubSub::Op<void> MqttPubSub::unsubscribe_bulk(std::span<const std::string> topics) {
  return subscription(s_, std::vector<std::string>(topics.begin(), topics.end()), 0, false);
}

namespace {

// Counts a publication's bytes as outstanding for as long as it lives (its caller waits, or its
// packet is held to be written); `ahead` the bytes of those issued before it and outstanding
// still.
struct Outstanding {
  Outstanding(std::atomic<uint64_t>& total, uint64_t size)
      : total(total), size(size), ahead(total.fetch_add(size)) {}
  ~Outstanding() { total.fetch_sub(size); }
  std::atomic<uint64_t>& total;
  const uint64_t size;
  const uint64_t ahead;
};

// While a publication waits, the connection's counts are looked at this often.
constexpr Duration kWatchTick = 100ms;

// The QoS of a publication the broker takes, or why it would not.
Result<uint8_t> check_publication(std::string_view topic, int32_t qos, std::size_t size) {
  if (auto bad = check_topic(topic, TopicUse::Publish); !bad) {
    return orn::fail(std::move(bad.error()));
  }
  auto q = check_qos(qos);
  if (!q) return q;
  if (!mqtt::publish_fits(topic.size(), *q, size)) {
    return orn::fail(ErrorKind::IOError,
                     fmt::format("payload of {} bytes is too large for an MQTT packet", size));
  }
  return q;
}

std::string publication_of(std::size_t size, std::string_view topic) {
  return fmt::format("publication of {} bytes to {}", size, topic);
}

// A PUBLISH's bytes besides its topic and payload, at most: the fixed header (one byte and up to
// four of length), the topic's length and a packet id.
constexpr std::size_t PUBLISH_OVERHEAD = 9;

}  // namespace

PubSub::Op<void> MqttPubSub::publish(std::string_view topic, std::vector<uint8_t> payload,
                                     int32_t qos) {
  auto s = s_;
  auto q = check_publication(topic, qos, payload.size());
  if (!q) co_return orn::fail(std::move(q.error()));
  const std::string what = publication_of(payload.size(), topic);
  auto out = std::make_shared<Outstanding>(s->outstanding, payload.size() + topic.size());
  auto [tx, rx] = Reply::open();
  Outcome outcome(std::move(tx));
  auto handed = s->hand_over(topic, *q, std::move(payload), outcome, what, out);
  if (!handed) co_return orn::fail(std::move(handed.error()));
  const uint16_t id = handed->packet_id;

  if (!handed->large) {
    // A small publication goes with the control packets and takes no time of its own to cross;
    // the connection's own rules bound it (a link that moves nothing ends, an acknowledgement
    // lost in a wedged session ends it too), and the end fails it. No timer per message.
    auto ended = co_await rx.recv();
    if (!ended) co_return orn::fail(ErrorKind::IOError, what + " ended without an outcome");
    co_return std::move(*ended);
  }
  // A caller that gives up (cancelled at a wait below) takes its publication back while it waits
  // in line: nothing is written for a caller that no longer counts its cost. One being written
  // goes on (a packet cut short would end the connection) and counts until it is written.
  struct TakeBack {
    Session& s;
    uint64_t ticket;
    ~TakeBack() { (void)s.take_back(ticket); }
  } take_back_on_exit{*s, handed->ticket};
  // Progress is what moves on the connection either way. The broker owes it while bytes of ours
  // wait in the system, or once our packet is written (its answer is then due).
  auto moved = [&] { return s->received.load() + s->acked.load(); };
  orn::TransferWatch watch(s->options.timeout, out->ahead + out->size, moved());
  for (;;) {
    auto ended = co_await rx.recv_until(std::min(Clock::now() + kWatchTick, watch.next_check()));
    if (ended) {
      if (!*ended) co_return orn::fail(ErrorKind::IOError, what + " ended without an outcome");
      co_return std::move(**ended);
    }
    bool owed = s->unacked.load() > 0;
    {
      std::lock_guard lock(s->mu);
      if (!s->open) continue;  // its reply comes with the end
      if (auto it = s->awaited.find(id); id != 0 && it != s->awaited.end()) {
        owed = owed || it->second.written_seq != 0;
      }
    }
    auto why = watch.check(moved(), owed);
    if (!why) continue;
    if (s->take_back(handed->ticket)) {
      const std::string text = fmt::format("{} abandoned: {}", what, *why);
      log().warn("{}", text);
      co_return orn::fail(ErrorKind::IOError, text);
    }
    // Half-written or written: only ending the connection lets go of it.
    const std::string text =
        fmt::format("{} abandoned: {}; the connection to {} is closed", what, *why, s->uri);
    s->end(text);
    co_return orn::fail(ErrorKind::IOError, text);
  }
}

void MqttPubSub::start_publish(const asio::any_io_executor& ex, std::string_view topic,
                               std::vector<uint8_t> payload, int32_t qos, Published done) {
  auto q = check_publication(topic, qos, payload.size());
  if (!q) {
    done(orn::fail(std::move(q.error())));
    return;
  }
  // A large one is bounded by the rule of every transfer, which a task of its own watches.
  if (payload.size() + topic.size() + PUBLISH_OVERHEAD > SMALL_PACKET) {
    PubSub::start_publish(ex, topic, std::move(payload), qos, std::move(done));
    return;
  }
  Outcome outcome(std::move(done), s_->outstanding, payload.size() + topic.size());
  const std::size_t size = payload.size();
  auto handed = s_->hand_over(topic, *q, std::move(payload), outcome, publication_of(size, topic));
  if (!handed) outcome.tell(orn::fail(std::move(handed.error())));
}

std::optional<asio::any_io_executor> MqttPubSub::reader_executor() const { return s_->strand; }

void MqttPubSub::keep_when_full(KeepFilter keep) {
  std::lock_guard lock(s_->inbox_mu);
  s_->keep = std::move(keep);
}

std::optional<PubSubReceiver> MqttPubSub::take_data_channel(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  // Any message finds room while the channel holds fewer than twice the capacity and one (the two
  // queues and the forwarding task of a transport that hands messages on through a stream of its
  // own); a Preferred one while it holds fewer than a capacity more, a Vital one another more.
  auto [tx, rx] = orn::rt::Channel<PubSubMessagePtr>::open(4 * capacity + 1);
  std::lock_guard lock(s_->inbox_mu);
  s_->capacity = capacity;
  s_->inbox = std::move(tx);  // the channel handed out before ends after what it holds
  s_->dropping = false;
  return std::move(rx);
}

bool MqttPubSub::is_connected() const {
  std::lock_guard lock(s_->mu);
  return s_->open;
}

PubSub::Op<void> MqttPubSub::bye() {
  auto s = s_;
  {
    // The broker closes the connection once it has read the DISCONNECT: that end is ours.
    std::lock_guard lock(s->mu);
    if (s->open) s->leaving = true;
  }
  auto [tx, rx] = Reply::open();
  Out o;
  mqtt::append_disconnect(o.head);
  o.written.emplace(std::move(tx));
  if (!s->queue(std::move(o), false)) co_return orn::fail(s->not_connected());
  auto r = co_await orn::rt::with_timeout(s->options.timeout, wait_reply(std::move(rx)));
  s->end(kGoodbye, false);
  co_return r;
}

std::optional<uint64_t> MqttPubSub::bytes_received() const { return s_->received.load(); }

std::optional<uint64_t> MqttPubSub::bytes_sent() const {
  // The descriptor stays the connection's for as long as the session lives, ended or not.
  if (auto tcp = orn::tcp_counts(s_->fd)) raise_to(s_->acked, tcp->acked);
  return s_->acked.load();
}

std::optional<uint64_t> MqttPubSub::bytes_unread() const { return orn::unread_bytes(s_->fd); }

MqttPubSub::WriteStats MqttPubSub::write_stats() const {
  return {s_->written_by_caller.load(), s_->idle_wakes.load()};
}

MqttPubSub::StreamStats MqttPubSub::stream_stats() const {
  StreamStats st;
  st.arrived = s_->arrived.load();
  st.dropped = s_->dropped.load();
  std::lock_guard lock(s_->inbox_mu);
  if (s_->inbox && !s_->inbox->is_closed()) st.forwarding = true;
  return st;
}

}  // namespace wendle
