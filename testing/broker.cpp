#include "testing/broker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include "corvel/protocol.h"
#include "corvel/read_buffer.h"
#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/submap.h"
#include "orn-common/unique_fd.h"
#include "orn-common/utf8.h"
#include "testing/listener.h"

namespace corvel {
namespace {

using orn::Error;
using orn::rt::Duration;
using Socket = asio::generic::stream_protocol::socket;
using orn::testing::Acceptor;
using Wake = orn::rt::Channel<std::monostate>;

constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 * 1024;

void rethrow_if_aborted(std::error_code ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

// "*" matches any run of characters, "?" one character, anything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// One client connection. The outbox is everything queued for the client. The thread that reads a
// frame writes what it routed straight to the receiver's socket, without another thread, when
// nothing else is queued for that receiver; otherwise, and for what the socket does not take at
// once, the connection's writer task sends it.
struct Conn {
  explicit Conn(uint64_t i) : id(i) {
    auto [tx, rx] = Wake::open(1);
    wake = std::move(tx);
    wake_rx.emplace(std::move(rx));
    auto [rtx, rrx] = Wake::open(1);
    resume = std::move(rtx);
    resume_rx.emplace(std::move(rrx));
  }

  // Queues bytes for the writer task to send; nothing once the connection is closing.
  void enqueue(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    bool was_empty;
    {
      std::lock_guard g(mu);
      if (closing) return;
      was_empty = out.empty();
      out.insert(out.end(), a.begin(), a.end());
      out.insert(out.end(), b.begin(), b.end());
    }
    // A non-empty outbox has a wake-up pending, or someone who sends it.
    if (was_empty) notify();
  }

  // Queues bytes routed by a reading thread. True when that thread is to send them itself
  // (send_now, once it has routed what it read): nothing was queued before them and the writer
  // task is not at work. Otherwise whoever sends what was queued takes them along.
  bool route(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    std::lock_guard g(mu);
    if (closing) return false;
    const bool was_empty = out.empty();
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return was_empty && !writing;
  }

  // Writes what is queued to the socket from the calling thread, as much as it takes at once;
  // the writer task sends the rest (or meets the error). Nothing when the writer task is at work.
  void send_now() {
    std::lock_guard g(mu);
    if (writing || out.empty() || wfd < 0) return;
    ssize_t n;
    do {
      n = ::send(wfd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(out.size())) {
      out.clear();
      return;
    }
    if (n > 0) out.erase(out.begin(), out.begin() + n);
    notify();  // the channel has a lock of its own, never held while taking `mu`
  }

  void notify() {
    std::monostate m;
    wake.try_send(std::move(m));
  }

  // Ends the connection: `discard` drops what is queued, else the writer sends it first. A stalled
  // reader wakes up to leave.
  void end(bool discard) {
    {
      std::lock_guard g(mu);
      if (discard) out.clear();
      closing = true;
    }
    ended = true;
    stalled = false;
    std::monostate m;
    resume.try_send(std::move(m));
    notify();
  }

  const uint64_t id;
  // The reader's descriptor, for the hooks that shut the connection down from outside. Cleared
  // under fd_mu before the reader's socket closes: the number may then belong to a new client.
  std::mutex fd_mu;
  int fd = -1;
  std::string name;                                  // set once, at registration
  std::set<std::string, std::less<>> subscriptions;  // under the broker's lock
  std::set<std::string, std::less<>> exclusions;     // under the broker's lock
  uint64_t published = 0;                            // routed to it; under the broker's lock

  std::mutex mu;
  std::vector<uint8_t> out;
  bool closing = false;
  // Set while the writer task sends a batch: what is queued meanwhile waits for it.
  bool writing = false;
  // The writer task's descriptor, for the reading threads' direct writes: -1 until the writer
  // task starts and from when it ends.
  int wfd = -1;

  Wake::Sender wake;
  std::optional<Wake::Receiver> wake_rx;  // taken by the writer task
  std::atomic<bool> stalled{false};
  // The throttle hook: bytes per read (0: none) and the pause after each read.
  std::atomic<size_t> read_limit{0};
  std::atomic<Duration> read_pause{Duration::zero()};
  // Set by the hooks that end the connection: nothing more is routed from it.
  std::atomic<bool> ended{false};
  Wake::Sender resume;
  std::optional<Wake::Receiver> resume_rx;  // taken by the reader task
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

struct Broker::State {
  BrokerConfig config;
  asio::any_io_executor ex;
  spdlog::logger& log = orn::log::get("corvel::broker");

  std::string unix_path;
  std::string tcp_host;
  uint16_t tcp_port = 0;

  mutable std::mutex mu;
  bool stopped = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<Conn>> connections;  // every open connection
  std::map<std::string, ConnPtr, std::less<>> by_name;  // the registered ones
  std::map<uint64_t, ConnPtr> by_id;
  // Publications routed to the connections that have left, by their names.
  std::map<std::string, uint64_t, std::less<>> published_to_gone;
  orn::SubMap<uint64_t> subscriptions;
  orn::SubMap<uint64_t> exclusions;
  bool routes_stale = false;
  std::vector<uint64_t> matched;
  std::vector<uint64_t> excluded;
  std::vector<uint8_t> head;

  std::vector<orn::rt::TaskHandle<void>> tasks;  // listeners and the keep-alive ticker

  // ---- with `mu` held ----------------------------------------------------------------------

  ConnPtr registered(std::string_view name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  }

  static orn::SubMap<uint64_t> new_map() {
    orn::SubMap<uint64_t> m;
    m.set_separator('/');
    m.set_wildcard({"#"});
    m.set_match_any({"+"});
    return m;
  }

  // The subscription trees are rebuilt from the clients' topic sets when a publication follows a
  // change: subscriptions change rarely and in bursts, publications are many.
  void refresh_routes() {
    if (!routes_stale) return;
    subscriptions = new_map();
    exclusions = new_map();
    for (const auto& [id, c] : by_id) {
      subscriptions.register_client(id);
      exclusions.register_client(id);
      for (const auto& t : c->subscriptions) subscriptions.subscribe(t, id);
      for (const auto& t : c->exclusions) exclusions.subscribe(t, id);
    }
    routes_stale = false;
  }

  // Queues `head` and `payload` for `to`; adds `to` to `senders` when the caller is to send it.
  static void queue(const ConnPtr& to, std::span<const uint8_t> head,
                    std::span<const uint8_t> payload, std::vector<ConnPtr>& senders) {
    if (to->route(head, payload)) senders.push_back(to);
  }

  // Delivers a publication to every matching client (only `receiver` when given).
  void publish(const Conn& from, std::string_view topic, std::span<const uint8_t> payload,
               bool realtime, const Conn* receiver, std::vector<ConnPtr>& senders) {
    refresh_routes();
    subscriptions.get_subscribers(topic, matched);
    if (matched.empty()) return;
    exclusions.get_subscribers(topic, excluded);
    if (!encode_delivery_head(head, FrameKind::Publish, from.name, topic, realtime, payload.size()))
      return;
    for (uint64_t id : matched) {
      if (receiver && receiver->id != id) continue;
      if (std::binary_search(excluded.begin(), excluded.end(), id)) continue;
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      ++it->second->published;
      queue(it->second, head, payload, senders);
    }
  }

  void deliver(const Conn& from, const ConnPtr& to, FrameKind kind,
               std::span<const uint8_t> payload, bool realtime, std::vector<ConnPtr>& senders) {
    if (encode_delivery_head(head, kind, from.name, {}, realtime, payload.size())) {
      queue(to, head, payload, senders);
    }
  }

  static void update(std::set<std::string, std::less<>>& set, std::span<const uint8_t> data,
                     bool add) {
    TopicReader topics(data);
    while (auto t = topics.next()) {
      if (add) {
        set.emplace(*t);
      } else if (auto it = set.find(*t); it != set.end()) {
        set.erase(it);
      }
    }
  }

  // Routes one client frame; returns the result code of its acknowledgement. The connections
  // that the caller is to send to are added to `senders`.
  uint8_t route(Conn& from, const ClientFrame& f, std::vector<ConnPtr>& senders) {
    const bool realtime = is_realtime(f.qos);
    switch (f.op) {
      case FrameOp::Nop:
        break;
      case FrameOp::PublishTopic:
        publish(from, f.topic, f.payload, realtime, nullptr, senders);
        break;
      case FrameOp::PublishTopicFor: {
        const ConnPtr to = registered(f.receiver);
        if (!to) return result_code(BusErrorKind::NotDelivered);
        publish(from, f.topic, f.payload, realtime, to.get(), senders);
        break;
      }
      case FrameOp::Message: {
        const ConnPtr to = registered(f.target);
        if (!to) return result_code(BusErrorKind::NotDelivered);
        deliver(from, to, FrameKind::Message, f.payload, realtime, senders);
        break;
      }
      case FrameOp::Broadcast:
        for (const auto& [name, to] : by_name) {
          if (to.get() != &from && glob_match(f.target, name)) {
            deliver(from, to, FrameKind::Broadcast, f.payload, realtime, senders);
          }
        }
        break;
      case FrameOp::SubscribeTopic:
      case FrameOp::UnsubscribeTopic:
        update(from.subscriptions, f.data, f.op == FrameOp::SubscribeTopic);
        routes_stale = true;
        break;
      case FrameOp::ExcludeTopic:
      case FrameOp::UnexcludeTopic:
        update(from.exclusions, f.data, f.op == FrameOp::ExcludeTopic);
        routes_stale = true;
        break;
    }
    return RESULT_OK;
  }

  // Registers the client, or says why not. The registration response goes first in its outbox,
  // so that nothing routed to it meanwhile can overtake it.
  uint8_t register_client(const ConnPtr& c, std::string name) {
    std::lock_guard g(mu);
    if (stopped) return result_code(BusErrorKind::Other);
    if (name.empty() || orn::check_utf8(name)) return result_code(BusErrorKind::Data);
    if (by_name.contains(name)) return result_code(BusErrorKind::Busy);
    c->name = std::move(name);
    by_name.emplace(c->name, c);
    by_id.emplace(c->id, c);
    routes_stale = true;
    c->enqueue(std::span<const uint8_t>(&RESULT_OK, 1));
    return RESULT_OK;
  }

  void unregister(const ConnPtr& c) {
    std::lock_guard g(mu);
    connections.erase(c->id);
    if (by_id.erase(c->id)) {
      by_name.erase(c->name);
      published_to_gone[c->name] += c->published;
      routes_stale = true;
    }
  }
};

namespace {

using State = Broker::State;
using StatePtr = std::shared_ptr<State>;

// Shuts the connection down in both directions: both of its tasks see it end.
void shut(Conn& c) {
  std::lock_guard g(c.fd_mu);
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

asio::awaitable<std::error_code> write_all(Socket& socket, std::span<const uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTupled);
  rethrow_if_aborted(ec);
  co_return ec;
}

asio::awaitable<std::error_code> read_at_least(Socket& socket, ReadBuffer& buffer, size_t n) {
  while (buffer.data().size() < n) {
    auto room = buffer.prepare(n - buffer.data().size());
    auto [ec, got] =
        co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kTupled);
    rethrow_if_aborted(ec);
    if (ec) co_return ec;
    buffer.commit(got);
  }
  co_return std::error_code();
}

// The greeting and the registration. True once the client is registered.
asio::awaitable<bool> handshake(StatePtr st, ConnPtr c, Socket& socket, ReadBuffer& buffer) {
  if (co_await write_all(socket, GREETING)) co_return false;
  if (co_await read_at_least(socket, buffer, 3)) co_return false;
  std::array<uint8_t, 3> echo;
  std::copy_n(buffer.data().begin(), 3, echo.begin());
  buffer.consume(3);
  if (auto ok = check_greeting(echo); !ok) {
    st->log.warn("refusing a client: {}", ok.error());
    const uint8_t code = result_code(ok.error().kind);
    co_await write_all(socket, std::span<const uint8_t>(&code, 1));
    co_return false;
  }
  if (co_await write_all(socket, std::span<const uint8_t>(&RESULT_OK, 1))) co_return false;

  if (co_await read_at_least(socket, buffer, 2)) co_return false;
  const size_t length = load_u16le(buffer.data().data());
  buffer.consume(2);
  if (co_await read_at_least(socket, buffer, length)) co_return false;
  std::string name(reinterpret_cast<const char*>(buffer.data().data()), length);
  buffer.consume(length);

  const uint8_t code = st->register_client(c, name);
  if (code != RESULT_OK) {
    st->log.warn("refusing client \"{}\": result {:#04x}", name, code);
    co_await write_all(socket, std::span<const uint8_t>(&code, 1));
    co_return false;
  }
  st->log.debug("client \"{}\" registered", name);
  co_return true;
}

// Writes all of `bytes` to the raw descriptor `fd`; a full socket is waited for through a second
// descriptor of it that is in the reactor only while the wait lasts. A descriptor kept in the
// reactor would report every frame the client sends, beside the reader's: one more event per
// frame, which wakes another worker thread for nothing.
asio::awaitable<std::error_code> send_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      co_return std::error_code(n == 0 ? EPIPE : errno, std::system_category());
    }
    const int waiting = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (waiting < 0) co_return std::error_code(errno, std::system_category());
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, waiting);
    auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_write, kTupled);
    rethrow_if_aborted(ec);
    if (ec) co_return ec;
  }
  co_return std::error_code();
}

// Sends what the reading threads leave to it: what was queued while it was at work or before a
// reading thread came by, what the socket did not take at once, and what the hooks queue.
asio::awaitable<void> write_loop(ConnPtr c, orn::UniqueFd writer) {
  const int fd = writer.get();
  Wake::Receiver wake = std::move(*c->wake_rx);
  std::vector<uint8_t> batch;
  bool done = false;
  // (Not `!done && co_await ...` in the condition: GCC 12 evaluates the co_await even when the
  // left side is false.)
  while (!done) {
    if (!co_await wake.recv()) break;
    for (;;) {
      {
        std::lock_guard g(c->mu);
        if (c->out.empty()) {
          c->writing = false;
          done = c->closing;
          break;
        }
        batch.swap(c->out);
        c->writing = true;
      }
      if (co_await send_all(fd, batch)) {  // the client has gone
        done = true;
        break;
      }
      batch.clear();
    }
  }
  {
    std::lock_guard g(c->mu);
    c->writing = true;  // no reading thread writes to the socket any more
    c->wfd = -1;
  }
  // Through the writer's own descriptor, which is still open here.
  ::shutdown(fd, SHUT_RDWR);
}

// Serves one connection: the handshake, then its frames until it ends.
asio::awaitable<void> serve(StatePtr st, ConnPtr c, Socket socket) {
  struct Cleanup {
    StatePtr st;
    ConnPtr c;
    ~Cleanup() {
      {
        // Runs before the socket (a parameter) closes.
        std::lock_guard g(c->fd_mu);
        c->fd = -1;
      }
      st->unregister(c);
      {
        std::lock_guard g(c->mu);
        c->closing = true;
      }
      c->wake.close();
    }
  } cleanup{st, c};

  ReadBuffer buffer(kReadChunk);
  auto registered = co_await orn::rt::with_timeout(st->config.handshake_timeout,
                                                   handshake(st, c, socket, buffer));
  if (!registered || !*registered) co_return;

  const int wfd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (wfd < 0) co_return;
  {
    std::lock_guard g(c->mu);
    c->wfd = wfd;
  }
  orn::rt::spawn(st->ex, write_loop(c, orn::UniqueFd(wfd)));
  c->notify();  // the registration response is waiting in the outbox

  // The connections this thread is to send to once it has routed every frame it has read: the
  // frames of one read leave together, one write per receiver.
  std::vector<ConnPtr> senders;
  auto send_routed = [&senders] {
    for (const auto& to : senders) to->send_now();
    senders.clear();
  };
  Wake::Receiver resume = std::move(*c->resume_rx);
  for (;;) {
    while (c->stalled.load() && !c->ended.load()) {
      send_routed();
      if (!co_await resume.recv()) co_return;
    }
    if (c->ended.load()) break;
    auto step = parse_client_frame(buffer.data());
    if (!step) {
      st->log.warn("closing client \"{}\": {}", c->name, step.error());
      break;
    }
    if (step->complete) {
      {
        std::lock_guard g(st->mu);
        const uint8_t code = st->route(*c, step->frame, senders);
        if (needs_ack(step->frame.qos)) {
          const auto ack = ack_frame(step->frame.op_id, code);
          State::queue(c, ack, {}, senders);
        }
      }
      buffer.consume(step->consumed);
      continue;
    }
    send_routed();
    auto room = buffer.prepare(step->missing);
    const size_t limit = c->read_limit.load();
    if (limit > 0 && room.size() > limit) room = room.first(limit);
    auto [rec, n] =
        co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kTupled);
    rethrow_if_aborted(rec);
    if (rec) break;
    buffer.commit(n);
    if (limit > 0) co_await orn::rt::sleep(c->read_pause.load());
  }
  send_routed();  // what was routed before the client left still goes out
  // The cleanup closes the writer's wake-up channel: it sends what is queued, then shuts the
  // connection down.
}

asio::awaitable<void> accept_loop(StatePtr st, Acceptor acceptor) {
  for (;;) {
    const int fd = co_await orn::testing::accept_next(acceptor, st->log);
    Socket socket(st->ex);
    std::error_code aec;
    socket.assign(acceptor.local_endpoint(aec).protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    ConnPtr c;
    {
      std::lock_guard g(st->mu);
      if (st->stopped) {
        ::shutdown(fd, SHUT_RDWR);
        continue;
      }
      c = std::make_shared<Conn>(st->next_id++);
      c->fd = fd;
      st->connections.emplace(c->id, c);
    }
    orn::rt::spawn(st->ex, serve(st, c, std::move(socket)));
  }
}

asio::awaitable<void> keepalive_loop(StatePtr st) {
  orn::rt::Ticker ticker(st->ex, st->config.keepalive, orn::rt::MissedTick::Skip);
  co_await ticker.tick();  // the first tick is at once
  for (;;) {
    co_await ticker.tick();
    std::lock_guard g(st->mu);
    for (const auto& [id, c] : st->by_id) c->enqueue(NOP_FRAME);
  }
}

}  // namespace

Broker::Broker(std::shared_ptr<State> state) : state_(std::move(state)) {}

Broker::~Broker() { stop(); }

orn::Result<std::shared_ptr<Broker>> Broker::start(const asio::any_io_executor& ex,
                                                   BrokerConfig config) {
  auto st = std::make_shared<State>();
  st->config = std::move(config);
  st->ex = ex;
  st->subscriptions = State::new_map();
  st->exclusions = State::new_map();
  auto listeners = orn::testing::listen_all(ex, st->config.unix_path, st->config.tcp, "broker");
  if (!listeners) return orn::fail(std::move(listeners.error()));
  st->unix_path = listeners->unix_path;
  st->tcp_host = listeners->tcp_host;
  st->tcp_port = listeners->tcp_port;
  for (auto* a : {&listeners->unix_socket, &listeners->tcp}) {
    if (*a) st->tasks.push_back(orn::rt::spawn(ex, accept_loop(st, std::move(**a))));
  }
  if (st->config.keepalive > Duration::zero()) {
    st->tasks.push_back(orn::rt::spawn(ex, keepalive_loop(st)));
  }
  return std::shared_ptr<Broker>(new Broker(std::move(st)));
}

const std::string& Broker::unix_path() const { return state_->unix_path; }
uint16_t Broker::tcp_port() const { return state_->tcp_port; }

std::string Broker::tcp_address() const {
  return orn::testing::host_port(state_->tcp_host, state_->tcp_port);
}

void Broker::stop() {
  std::vector<ConnPtr> open;
  {
    std::lock_guard g(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    for (const auto& [id, weak] : state_->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& t : state_->tasks) t.abort();
  for (auto& c : open) {
    c->end(true);
    shut(*c);
  }
  if (!state_->unix_path.empty()) ::unlink(state_->unix_path.c_str());
}

std::vector<std::string> Broker::clients() const {
  std::lock_guard g(state_->mu);
  std::vector<std::string> out;
  for (const auto& [name, c] : state_->by_name) out.push_back(name);
  return out;
}

uint64_t Broker::published_to(std::string_view name) const {
  std::lock_guard g(state_->mu);
  uint64_t n = 0;
  if (auto it = state_->published_to_gone.find(name); it != state_->published_to_gone.end()) {
    n = it->second;
  }
  if (const ConnPtr c = state_->registered(name)) n += c->published;
  return n;
}

bool Broker::inject(std::string_view name, std::span<const uint8_t> bytes) {
  std::lock_guard g(state_->mu);
  const ConnPtr c = state_->registered(name);
  if (!c) return false;
  c->enqueue(bytes);
  return true;
}

bool Broker::stall(std::string_view name) {
  std::lock_guard g(state_->mu);
  const ConnPtr c = state_->registered(name);
  if (!c) return false;
  c->stalled = true;
  return true;
}

bool Broker::resume(std::string_view name) {
  std::lock_guard g(state_->mu);
  const ConnPtr c = state_->registered(name);
  if (!c) return false;
  c->stalled = false;
  std::monostate m;
  c->resume.try_send(std::move(m));
  return true;
}

bool Broker::throttle(std::string_view name, size_t bytes, Duration pause) {
  std::lock_guard g(state_->mu);
  const ConnPtr c = state_->registered(name);
  if (!c) return false;
  c->read_pause = pause;
  c->read_limit = bytes;
  return true;
}

bool Broker::drop(std::string_view name) {
  std::lock_guard g(state_->mu);
  const ConnPtr c = state_->registered(name);
  if (!c) return false;
  c->end(true);
  shut(*c);
  return true;
}

bool Broker::close(std::string_view name) {
  std::lock_guard g(state_->mu);
  const ConnPtr c = state_->registered(name);
  if (!c) return false;
  c->end(false);
  return true;
}

}  // namespace corvel
