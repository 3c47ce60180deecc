/*
 * Runs an in-process publish/subscribe server for tests, with hooks that let a test script its
 * replies and break its connections. Each accepted socket gets one coroutine that reads a
 * greeting, optionally performs TLS, and then acts as a control stream or a data stream. A control
 * login creates a session and hands out a token; a data stream presents that token to attach its
 * outbox to the session. Publications read from control streams are routed by topic into the
 * outboxes, which a writer drains to the sockets. The shared state is guarded by one mutex, which
 * is released before an outbox or descriptor is locked.
 */
#include "testing/skarn_server.h"

#include <fmt/format.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <variant>

#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/runtime/wait_queue.h"
#include "orn-common/submap.h"
#include "skarn/frame.h"
#include "skarn/stream.h"
#include "testing/listener.h"

namespace skarn {
namespace {

using orn::rt::Duration;
using orn::testing::Acceptor;
using Wake = orn::rt::Channel<std::monostate>;
using Record = std::shared_ptr<const Bytes>;
using Token = std::array<uint8_t, TOKEN_SIZE>;

// Waiting for the next operation has no limit: an idle client pings when it likes.
constexpr Duration kNoLimit = Duration::max();
// Also the size of Reader's buffer, so it bounds the `n` that Reader::take can serve.
constexpr size_t kReadChunk = 64 * 1024;
// Records below this size are gathered into one write; larger ones go out by themselves.
constexpr size_t kWriteBatch = 256 * 1024;
constexpr size_t kMaxLogin = 64 * 1024;
// The answer of this server to an operation it cannot carry out (a topic that is not text).
constexpr uint8_t ACK_SERVER_ERROR = 0x02;

// The descriptor of a connection, for shutting it down from outside (hooks, stop). Cleared
// before the descriptor closes: the number may then belong to another connection.
struct Handle {
  // Held across shutdown() as well, so clear() cannot finish and let the descriptor close between
  // the check and the call.
  std::mutex mu;
  int fd = -1;

  // Shuts the socket down but leaves the descriptor open: the coroutine using it sees its read or
  // write end and unwinds by itself. After clear() this does nothing.
  void shut() {
    std::lock_guard g(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void clear() {
    std::lock_guard g(mu);
    fd = -1;
  }
};
using HandlePtr = std::shared_ptr<Handle>;

// Ties clear() to scope exit, so each early return in serve() goes through it.
struct ClearHandle {
  HandlePtr handle;
  ~ClearHandle() { handle->clear(); }
};

// What is queued for one data stream. Publishers wait while it holds `limit` bytes or more.
struct Outbox {
  explicit Outbox(HandlePtr h) : handle(std::move(h)) {
    // One slot is enough, because a wake-up means "look at the queue", not "one record". The
    // writer drains until the queue is empty, so a send that finds the slot taken loses nothing.
    auto [tx, rx] = Wake::open(1);
    wake = std::move(tx);
    wake_rx.emplace(std::move(rx));
  }

  void notify() {
    std::monostate m;
    wake.try_send(std::move(m));
  }

  // Queued whatever the bound (keep-alives, injected bytes).
  void push(Record r) {
    {
      std::lock_guard g(mu);
      // A record pushed after close() is dropped without a sign to the caller.
      if (closing) return;
      bytes += r->size();
      queue.push_back(std::move(r));
    }
    notify();
  }

  // Sets the flag under the lock before waking anybody, so publishers waiting in deliver() see it
  // and give up. The shutdown then frees a writer that is blocked in a socket write rather than
  // waiting for a wake-up.
  void close() {
    {
      std::lock_guard g(mu);
      closing = true;
      room.wake_all();
    }
    notify();
    handle->shut();
  }

  std::mutex mu;
  std::deque<Record> queue;
  // Covers queued records and those the writer has taken but not finished writing; write_loop
  // subtracts them only afterwards.
  size_t bytes = 0;
  bool closing = false;
  orn::rt::detail::WaitQueue room;
  Wake::Sender wake;
  std::optional<Wake::Receiver> wake_rx;  // taken by the writer
  HandlePtr handle;
};
using OutboxPtr = std::shared_ptr<Outbox>;

struct Recorder {
  std::mutex mu;
  Bytes bytes;
};

struct Session {
  // Drawn from the same counter as connection ids, and also the client id in the routes.
  uint64_t id = 0;
  std::string user;
  Token token{};
  HandlePtr control;
  // Null while no data stream is attached; publications for the session are then skipped, not kept
  // for later.
  OutboxPtr data;                             // under State::mu
  std::set<std::string, std::less<>> topics;  // under State::mu
  std::shared_ptr<Recorder> recorder;         // with `record` only
};
using SessionPtr = std::shared_ptr<Session>;

// Queues `r` for one data stream, waiting while it is full; false once it is closing.
asio::awaitable<bool> deliver(OutboxPtr box, Record r, size_t limit) {
  // Taken before the loop because `r` is moved away once it is queued.
  const size_t n = r->size();
  for (;;) {
    {
      std::lock_guard g(box->mu);
      if (box->closing) co_return false;
      // An empty outbox accepts a record of any size; otherwise one larger than the limit would
      // wait forever. With a limit of 100, a record of 150 enters at 0 bytes, and a following one
      // of 10 waits until those 150 are written.
      if (box->bytes == 0 || box->bytes + n <= limit) {
        box->bytes += n;
        box->queue.push_back(std::move(r));
        break;
      }
    }
    // Waking does not reserve room: another publisher may fill it first, so the loop tests again
    // under the lock.
    co_await orn::rt::detail::park_unless(box->mu, box, box->room, [b = box.get(), n, limit] {
      return b->closing || b->bytes == 0 || b->bytes + n <= limit;
    });
  }
  box->notify();
  co_return true;
}

// Reads the control stream through a buffer: an operation usually arrives in one piece.
class Reader {
 public:
  Reader(Stream& stream, std::shared_ptr<Recorder> recorder)
      : stream_(stream), recorder_(std::move(recorder)), buf_(kReadChunk) {}

  // The next `n` bytes (n at most the buffer's size); the view lasts until the next call.
  asio::awaitable<Result<std::span<const uint8_t>>> take(size_t n, Duration limit) {
    // Moves the unread tail to the front so that `n` bytes fit. With 2 bytes left at the end of
    // the buffer and `n` of 5, those 2 move to offset 0 and reading goes on behind them. This move
    // is what invalidates earlier views.
    if (end_ - begin_ < n) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      while (end_ < n) {
        // Asks for as much as the buffer can hold, not just `n`, so later operations may already
        // be buffered when this one is handled.
        auto got =
            co_await stream_.read_some_with_timeout(std::span<uint8_t>(buf_).subspan(end_), limit);
        if (!got) co_return fail(std::move(got.error()));
        if (*got == 0) co_return fail(Error::early_eof());
        keep(std::span<const uint8_t>(buf_).subspan(end_, *got));
        end_ += *got;
      }
    }
    auto view = std::span<const uint8_t>(buf_).subspan(begin_, n);
    begin_ += n;
    co_return view;
  }

  // Appends `length` bytes to `out`: what is buffered first, the rest straight from the stream,
  // each read within `limit` of the one before (a large publication over a slow link takes as
  // long as it needs). `out` grows only as bytes arrive, never by the length a client announces.
  asio::awaitable<Result<void>> append(Bytes& out, size_t length, Duration limit) {
    // The final size, fixed before the buffered part is added. Reads below stop at it, so no byte
    // of the following operation ends up in `out`.
    const size_t end = out.size() + length;
    const size_t buffered = std::min(length, end_ - begin_);
    out.insert(out.end(), buf_.begin() + begin_, buf_.begin() + begin_ + buffered);
    begin_ += buffered;
    // `out` grows (doubling) only once the bytes read fill it, so a large publication is not
    // cleared again for every read.
    size_t have = out.size();
    while (have < end) {
      // With 6 bytes present, nothing buffered and 200000 to come, the size goes 6, 65542, 131084,
      // 200006: doubling at most, and capped at `end`.
      if (have == out.size()) out.resize(std::min(end, have + std::max(have, kReadChunk)));
      auto got = co_await stream_.read_some_with_timeout(
          std::span<uint8_t>(out).subspan(have, out.size() - have), limit);
      if (!got || *got == 0) {
        // Cuts off the zeroed tail, so `out` holds just the bytes that arrived.
        out.resize(have);
        co_return fail(got ? Error::early_eof() : std::move(got.error()));
      }
      keep(std::span<const uint8_t>(out).subspan(have, *got));
      have += *got;
    }
    co_return Result<void>();
  }

 private:
  // Called once for each socket read, and not when buffered bytes are consumed, so nothing is
  // recorded twice. The recording follows arrival and can run ahead of the operations handled so
  // far.
  void keep(std::span<const uint8_t> bytes) {
    if (!recorder_) return;
    std::lock_guard g(recorder_->mu);
    recorder_->bytes.insert(recorder_->bytes.end(), bytes.begin(), bytes.end());
  }

  Stream& stream_;
  std::shared_ptr<Recorder> recorder_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

// The connection coroutines hold this through shared pointers of their own and not the Server, so
// it outlives the Server until the last of them has unwound.
struct Server::State {
  ServerConfig config;
  asio::any_io_executor ex;
  spdlog::logger& log = orn::log::get("skarn::server");
  SslCtxPtr tls;

  std::string unix_path;
  std::string tcp_host;
  uint16_t tcp_port = 0;

  mutable std::mutex mu;
  bool stopped = false;
  uint64_t next_id = 1;
  // Weak, so an entry does not keep a Handle alive; serve() removes its own entry when it ends.
  std::map<uint64_t, std::weak_ptr<Handle>> connections;
  std::map<uint64_t, SessionPtr> sessions;
  // Keyed by user and kept after the session ends, so received() still works then. A new login of
  // the same user replaces the entry.
  std::map<std::string, std::shared_ptr<Recorder>, std::less<>> recordings;
  orn::SubMap<uint64_t> routes = new_routes();
  // Set when topics change or a session ends; subscribers() rebuilds `routes` at the next
  // publication. A run of subscriptions thus costs one rebuild.
  bool routes_stale = false;
  std::vector<uint64_t> matched;
  std::deque<uint8_t> scripted;
  // The accept loops only. Connections are ended through their handles instead.
  std::vector<orn::rt::TaskHandle<void>> tasks;

  std::atomic<int64_t> ack_delay_ns{0};
  std::atomic<bool> silent{false};

  static orn::SubMap<uint64_t> new_routes() {
    orn::SubMap<uint64_t> m;
    m.set_separator('/');
    m.set_wildcard({"#"});
    m.set_match_any({"+"});
    return m;
  }

  // An empty user table admits everybody. The sizes are compared first because CRYPTO_memcmp reads
  // the same number of bytes from both sides.
  bool accepts(std::string_view user, std::string_view password) const {
    if (config.users.empty()) return true;
    auto it = config.users.find(std::string(user));
    if (it == config.users.end()) return false;
    const std::string& want = it->second;
    return want.size() == password.size() &&
           CRYPTO_memcmp(want.data(), password.data(), want.size()) == 0;
  }

  SessionPtr open_session(std::string_view user, HandlePtr control) {
    auto s = std::make_shared<Session>();
    s->user = std::string(user);
    s->control = std::move(control);
    if (RAND_bytes(s->token.data(), static_cast<int>(s->token.size())) != 1) return nullptr;
    if (config.record) s->recorder = std::make_shared<Recorder>();
    std::lock_guard g(mu);
    // Tested under the same lock that inserts, so no session can appear once stop() has set the
    // flag. The caller gets null here, as it does when no random token could be made.
    if (stopped) return nullptr;
    s->id = next_id++;
    sessions.emplace(s->id, s);
    if (s->recorder) recordings[s->user] = s->recorder;
    return s;
  }

  void end_session(const SessionPtr& s) {
    OutboxPtr data;
    {
      std::lock_guard g(mu);
      sessions.erase(s->id);
      routes_stale = true;
      // Moved out so that the outbox is closed after `mu` is released. Closing it also ends the
      // data stream, which cannot outlive its session.
      data = std::move(s->data);
    }
    if (data) data->close();
  }

  // The session of `token` takes `box` as its data stream; none when the token is unknown or
  // its session has one already.
  SessionPtr attach(std::span<const uint8_t> token, const OutboxPtr& box) {
    std::lock_guard g(mu);
    for (auto& [id, s] : sessions) {
      if (CRYPTO_memcmp(s->token.data(), token.data(), TOKEN_SIZE) != 0) continue;
      // The token is not used up: once detach() has cleared `data`, another data stream may attach
      // with it while the session lasts.
      if (s->data) return nullptr;
      s->data = box;
      return s;
    }
    return nullptr;
  }

  void detach(const SessionPtr& s, const OutboxPtr& box) {
    std::lock_guard g(mu);
    // Does nothing if end_session() has already taken the outbox.
    if (s->data == box) s->data.reset();
  }

  // Expects a body that serve_operations has already parsed in full, so the parse result is
  // ignored here. Repeated subscriptions collapse in the set, and removing an unknown topic has no
  // effect.
  void update_topics(const SessionPtr& s, std::span<const uint8_t> body, bool add) {
    std::lock_guard g(mu);
    (void)for_each_topic(body, [&](std::string_view t) {
      if (add) {
        s->topics.emplace(t);
      } else if (auto it = s->topics.find(t); it != s->topics.end()) {
        s->topics.erase(it);
      }
    });
    routes_stale = true;
  }

  // The data streams subscribed to `topic`.
  std::vector<OutboxPtr> subscribers(std::string_view topic) {
    std::vector<OutboxPtr> out;
    std::lock_guard g(mu);
    if (routes_stale) {
      routes = new_routes();
      for (const auto& [id, s] : sessions) {
        routes.register_client(id);
        for (const auto& t : s->topics) routes.subscribe(t, id);
      }
      routes_stale = false;
    }
    routes.get_subscribers(topic, matched);
    for (uint64_t id : matched) {
      auto it = sessions.find(id);
      if (it != sessions.end() && it->second->data) out.push_back(it->second->data);
    }
    return out;
  }

  // The byte that answers the operation just read.
  uint8_t next_ack() {
    std::lock_guard g(mu);
    if (scripted.empty()) return ACK_OK;
    const uint8_t b = scripted.front();
    scripted.pop_front();
    return b;
  }

  template <class F>
  bool for_user(std::string_view user, F&& f) {
    // Sessions are collected first and `f` runs without `mu`, because some callers lock it inside
    // `f` and the mutex is not recursive.
    std::vector<SessionPtr> found;
    {
      std::lock_guard g(mu);
      for (const auto& [id, s] : sessions) {
        if (s->user == user) found.push_back(s);
      }
    }
    bool any = false;
    // `f` stands left of `||` so that it runs for every session found, even after one has returned
    // true.
    for (const auto& s : found) any = f(*s) || any;
    return any;
  }
};

namespace {

using State = Server::State;
using StatePtr = std::shared_ptr<State>;

// The delay is spent in the session's own coroutine, so the next operation is not handled until
// this answer is out. `ack` is a by-value parameter, which keeps the byte alive in the coroutine
// frame during the write.
asio::awaitable<Result<void>> send_ack(State& st, Stream& stream, uint8_t ack) {
  if (const int64_t delay = st.ack_delay_ns.load(); delay > 0) {
    co_await orn::rt::sleep(std::chrono::nanoseconds(delay));
  }
  co_return co_await stream.write_with_timeout({&ack, 1}, st.config.handshake_timeout);
}

// The operations of one logged-in control stream, until it ends or says bye.
asio::awaitable<void> serve_operations(StatePtr st, SessionPtr session, Stream& stream) {
  const Duration limit = st->config.handshake_timeout;
  Reader reader(stream, session->recorder);
  for (;;) {
    auto op = co_await reader.take(1, kNoLimit);
    if (!op) co_return;
    // Copied out now, since the next take() may overwrite the viewed byte.
    const uint8_t code = (*op)[0];
    uint8_t ack = ACK_OK;
    switch (code) {
      case OP_NOP:
        ack = st->next_ack();
        break;
      case OP_PUBLISH: {
        auto head = co_await reader.take(5, limit);
        if (!head) co_return;
        // The five bytes are the priority and a little-endian length; the code byte was taken
        // before them.
        const uint8_t priority = (*head)[0];
        const uint32_t length = load_u32_le(head->data() + 1);
        if (!check_frame_length(length, st->config.max_frame_size)) {
          st->log.warn("closing the session of \"{}\": publication of {} bytes", session->user,
                       length);
          co_return;
        }
        // The publication is read straight into the record every subscriber receives.
        auto record = std::make_shared<Bytes>();
        // Six bytes of head: the record type, the priority and the four length bytes as received.
        // The body starts at offset 6, which the offsets below rely on. The reservation is capped,
        // so an announced length alone does not claim memory.
        record->reserve(6 + std::min<size_t>(length, kReadChunk));
        record->push_back(DATA_MESSAGE);
        record->push_back(priority);
        record->insert(record->end(), head->begin() + 1, head->end());
        if (!co_await reader.append(*record, length, limit)) co_return;
        auto topic_len = parse_message_frame(std::span<const uint8_t>(*record).subspan(6));
        // Taken once the body has been read, so a refused publication leaves the stream at the
        // start of the next operation. A scripted refusal wins over the parse result and keeps the
        // message from being delivered.
        ack = st->next_ack();
        if (ack == ACK_OK && !topic_len) ack = ACK_SERVER_ERROR;
        if (ack != ACK_OK) break;
        const std::string_view topic(reinterpret_cast<const char*>(record->data() + 6), *topic_len);
        // Only the pointer moves; the bytes stay in place, so `topic` remains valid.
        Record shared = std::move(record);
        for (auto& box : st->subscribers(topic)) {
          // Waits for room in each outbox in turn, and the acknowledgement follows after the last.
          // A slow subscriber therefore holds back the publisher. A closing outbox returns false
          // and is simply passed over.
          co_await deliver(box, shared, st->config.outbox_limit);
        }
        break;
      }
      case OP_SUBSCRIBE:
      case OP_UNSUBSCRIBE: {
        auto head = co_await reader.take(4, limit);
        if (!head) co_return;
        const uint32_t length = load_u32_le(head->data());
        if (!check_frame_length(length, st->config.max_frame_size)) co_return;
        Bytes body;
        if (!co_await reader.append(body, length, limit)) co_return;
        ack = st->next_ack();
        // A dry run over the whole body, so a malformed list changes no topic at all instead of
        // being applied halfway.
        if (ack == ACK_OK && !for_each_topic(body, [](std::string_view) {})) {
          ack = ACK_SERVER_ERROR;
        }
        if (ack == ACK_OK) st->update_topics(session, body, code == OP_SUBSCRIBE);
        break;
      }
      case OP_BYE:
        ack = st->next_ack();
        // A scripted refusal leaves the session open: the answer goes out below and the loop
        // continues.
        if (ack == ACK_OK) {
          co_await send_ack(*st, stream, ack);
          st->log.debug("\"{}\" said bye", session->user);
          co_return;
        }
        break;
      default:
        st->log.warn("closing the session of \"{}\": unknown operation {:#04x}", session->user,
                     code);
        co_return;
    }
    if (!co_await send_ack(*st, stream, ack)) co_return;
  }
}

asio::awaitable<void> serve_control(StatePtr st, Stream& stream, HandlePtr handle) {
  const Duration limit = st->config.handshake_timeout;
  uint8_t len[4];
  if (!co_await stream.read_with_timeout(len, limit)) co_return;
  const uint32_t length = load_u32_le(len);
  // Checked before the buffer is allocated. This and the other login failures close the connection
  // without an answer.
  if (length > kMaxLogin) co_return;
  Bytes body(length);
  if (!co_await stream.read_with_timeout(body, limit)) co_return;
  auto login = parse_login(body);
  if (!login) co_return;
  if (!st->accepts(login->user, login->password)) {
    st->log.warn("login refused for user \"{}\"", login->user);
    co_return;
  }
  auto session = st->open_session(login->user, std::move(handle));
  if (!session) co_return;
  // Declared before the token is sent, so a failed write also removes the session. It runs on
  // whichever path the coroutine leaves.
  struct End {
    StatePtr st;
    SessionPtr s;
    ~End() { st->end_session(s); }
  } end{st, session};
  if (!co_await stream.write_with_timeout(session->token, limit)) co_return;
  st->log.debug("\"{}\" logged in", session->user);
  co_await serve_operations(st, session, stream);
}

// Drains one outbox until a write fails or the outbox is closing and empty. It moves the receiver
// out of the outbox, so it can run only once for each.
asio::awaitable<void> write_loop(OutboxPtr box, Stream& stream, Duration limit) {
  Wake::Receiver wake = std::move(*box->wake_rx);
  std::deque<Record> taken;
  Bytes batch;
  batch.reserve(kWriteBatch);
  while (co_await wake.recv()) {
    for (;;) {
      {
        std::lock_guard g(box->mu);
        // Takes the whole queue in one step, so publishers are not locked out during the writes.
        // `taken` is empty at this point, which leaves the outbox with an empty queue.
        taken.swap(box->queue);
        if (taken.empty()) {
          if (box->closing) co_return;
          break;
        }
      }
      size_t written = 0;
      for (const auto& r : taken) {
        // Flushes first if the record would overflow the batch: 200 KiB held plus a record of 100
        // KiB sends the 200 and starts again with the 100. It also empties the batch ahead of a
        // large record, which keeps records in order.
        if (batch.size() + r->size() > kWriteBatch && !batch.empty()) {
          if (!co_await stream.write_with_timeout(batch, limit)) co_return;
          batch.clear();
        }
        if (r->size() >= kWriteBatch) {
          if (!co_await stream.write_with_timeout(*r, limit)) co_return;
        } else {
          batch.insert(batch.end(), r->begin(), r->end());
        }
        written += r->size();
      }
      if (!batch.empty()) {
        if (!co_await stream.write_with_timeout(batch, limit)) co_return;
        batch.clear();
      }
      taken.clear();
      std::lock_guard g(box->mu);
      // Space is given back after the writes, so the limit covers data in flight too. If a write
      // failed above, this is not reached, and waiting publishers are freed by the close() in
      // serve_data.
      box->bytes -= written;
      box->room.wake_all();
    }
  }
}

// Has no end of its own; serve_data aborts it. While `silent` is set a tick is skipped, not saved
// up. Using push() lets a keep-alive into an outbox that is already full.
asio::awaitable<void> keepalive_loop(StatePtr st, OutboxPtr box, Duration interval) {
  static const Record nop = std::make_shared<const Bytes>(Bytes{DATA_NOP});
  for (;;) {
    co_await orn::rt::sleep(interval);
    if (!st->silent.load()) box->push(nop);
  }
}

asio::awaitable<void> serve_data(StatePtr st, Stream& stream, HandlePtr handle) {
  const Duration limit = st->config.handshake_timeout;
  std::array<uint8_t, TOKEN_SIZE + 1> auth{};
  if (!co_await stream.read_with_timeout(auth, limit)) co_return;
  auto box = std::make_shared<Outbox>(std::move(handle));
  // Attached before the answer is written, so publications arriving meanwhile collect in the
  // outbox and follow the answer once write_loop starts.
  auto session = st->attach(std::span<const uint8_t>(auth).first(TOKEN_SIZE), box);
  const uint8_t answer = session ? DATA_ACCEPT : 0x00;
  if (!co_await stream.write_with_timeout({&answer, 1}, limit) || !session) {
    if (session) st->detach(session, box);
    co_return;
  }
  const uint8_t seconds = auth[TOKEN_SIZE];
  // Half a second for each unit of the byte after the token: 10 gives 5 seconds. Zero selects 100
  // milliseconds.
  const Duration interval = seconds > 0 ? Duration(std::chrono::milliseconds(500) * seconds)
                                        : Duration(std::chrono::milliseconds(100));
  auto keepalive = orn::rt::spawn(st->ex, keepalive_loop(st, box, interval));
  struct End {
    StatePtr st;
    SessionPtr s;
    OutboxPtr box;
    orn::rt::TaskHandle<void> keepalive;
    // Detaching first hides the outbox from new publications; closing it then releases the
    // publishers already waiting on it.
    ~End() {
      keepalive.abort();
      st->detach(s, box);
      box->close();
    }
  } end{st, session, box, keepalive};
  st->log.debug("\"{}\" data stream up", session->user);
  co_await write_loop(box, stream, limit);
}

// One accepted connection: the greeting, TLS when asked, the header, then its stream's work.
asio::awaitable<void> serve(StatePtr st, Socket socket, bool tcp, uint64_t id, HandlePtr handle) {
  struct Forget {
    StatePtr st;
    uint64_t id;
    ~Forget() {
      std::lock_guard g(st->mu);
      st->connections.erase(id);
    }
  } forget{st, id};
  const Duration limit = st->config.handshake_timeout;
  // The socket starts in `plain` and moves to `stream` once the greeting has told which kind is
  // wanted.
  std::unique_ptr<SocketStream> plain;
  std::unique_ptr<Stream> stream;
  ClearHandle clear{handle};  // destroyed before the streams close the descriptor
  if (tcp) {
    plain = std::make_unique<TcpStream>(std::move(socket), limit);
  } else {
    plain = std::make_unique<UnixStream>(std::move(socket), limit);
  }
  std::array<uint8_t, 3> hello{};
  if (!co_await plain->read_with_timeout(hello, limit)) co_return;
  const uint16_t magic = load_u16_le(hello.data());
  if (magic != CONTROL_MAGIC && magic != DATA_MAGIC) co_return;
  if (hello[2] == GREETING_TLS) {
    // TLS is taken on TCP only, and only with a loaded certificate; a plain greeting is accepted
    // either way.
    if (!tcp || !st->tls) co_return;
    SslPtr ssl(SSL_new(st->tls.get()));
    if (!ssl) co_return;
    SSL_set_accept_state(ssl.get());
    auto secured =
        co_await TlsStream::handshake(std::move(*plain).release(), std::move(ssl), limit, limit);
    if (!secured) {
      st->log.warn("TLS handshake failed: {}", secured.error());
      co_return;
    }
    stream = std::move(*secured);
  } else if (hello[2] == GREETING_PLAIN) {
    stream = std::move(plain);
  } else {
    co_return;
  }
  // Repeats the client's magic with the protocol version, and goes through `stream`, so under TLS
  // it is already encrypted.
  Bytes header;
  push_u16_le(header, magic);
  push_u16_le(header, PROTOCOL_VERSION);
  if (!co_await stream->write_with_timeout(header, limit)) co_return;
  if (magic == CONTROL_MAGIC) {
    co_await serve_control(st, *stream, handle);
  } else {
    co_await serve_data(st, *stream, handle);
  }
}

asio::awaitable<void> accept_loop(StatePtr st, Acceptor acceptor, bool tcp) {
  for (;;) {
    const int fd = co_await orn::testing::accept_next(acceptor, st->log);
    // Turns off Nagle's algorithm, so one-byte acknowledgements are not held back to be merged
    // with later data.
    if (tcp) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Socket socket(st->ex);
    std::error_code aec;
    socket.assign(acceptor.local_endpoint(aec).protocol(), fd, aec);
    // Until the assignment succeeds the descriptor belongs to this loop, which must close it;
    // afterwards the Socket does.
    if (aec) {
      ::close(fd);
      continue;
    }
    auto handle = std::make_shared<Handle>();
    handle->fd = fd;
    uint64_t id = 0;
    {
      // The flag and the insertion share one lock: either stop() finds this connection in the map,
      // or this loop sees that the server has stopped.
      std::lock_guard g(st->mu);
      if (st->stopped) continue;  // the socket closes as it goes
      id = st->next_id++;
      st->connections.emplace(id, handle);
    }
    orn::rt::spawn(st->ex, serve(st, std::move(socket), tcp, id, handle));
  }
}

}  // namespace

orn::Result<SslCtxPtr> server_tls_context(const std::string& cert_file,
                                          const std::string& key_file) {
  // OpenSSL keeps errors in a queue for each thread. Emptying it first makes the error reported
  // below one from this call, and emptying it again leaves nothing for later callers.
  ERR_clear_error();
  SslCtxPtr ctx = adopt_ssl_ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    char buf[256] = "OpenSSL error";
    if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return orn::fail(
        orn::Error(orn::ErrorKind::IOError, fmt::format("TLS certificate {}: {}", cert_file, buf)));
  }
  return ctx;
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

orn::Result<std::shared_ptr<Server>> Server::start(const asio::any_io_executor& ex,
                                                   ServerConfig config) {
  auto st = std::make_shared<State>();
  st->config = std::move(config);
  st->ex = ex;
  // Setting either path asks for TLS. This comes before listening, so a bad certificate fails the
  // start with no socket opened.
  if (!st->config.tls_cert_file.empty() || !st->config.tls_key_file.empty()) {
    auto tls = server_tls_context(st->config.tls_cert_file, st->config.tls_key_file);
    if (!tls) return orn::fail(std::move(tls.error()));
    st->tls = std::move(*tls);
  }
  auto listeners = orn::testing::listen_all(ex, st->config.unix_path, st->config.tcp, "server");
  if (!listeners) return orn::fail(std::move(listeners.error()));
  // These fields are filled before the accept loops start and not changed afterwards, so the
  // accessors read them without the lock.
  st->unix_path = listeners->unix_path;
  st->tcp_host = listeners->tcp_host;
  st->tcp_port = listeners->tcp_port;
  if (listeners->unix_socket) {
    st->tasks.push_back(
        orn::rt::spawn(ex, accept_loop(st, std::move(*listeners->unix_socket), false)));
  }
  if (listeners->tcp) {
    st->tasks.push_back(orn::rt::spawn(ex, accept_loop(st, std::move(*listeners->tcp), true)));
  }
  return std::shared_ptr<Server>(new Server(std::move(st)));
}

const std::string& Server::unix_path() const { return state_->unix_path; }
uint16_t Server::tcp_port() const { return state_->tcp_port; }

std::string Server::tcp_address() const {
  return orn::testing::host_port(state_->tcp_host, state_->tcp_port);
}

// Safe to repeat, as the destructor does after an explicit stop: later calls return at the flag
// and do not unlink the path again. It does not wait for the connection coroutines, which unwind
// after it returns.
void Server::stop() {
  // Gathered under the lock and acted on without it, since closing takes other locks and the
  // coroutines it wakes need `mu` to clean up.
  std::vector<HandlePtr> open;
  std::vector<OutboxPtr> boxes;
  {
    std::lock_guard g(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    for (const auto& [id, weak] : state_->connections) {
      if (auto h = weak.lock()) open.push_back(std::move(h));
    }
    for (const auto& [id, s] : state_->sessions) {
      if (s->data) boxes.push_back(s->data);
    }
  }
  for (auto& t : state_->tasks) t.abort();
  for (auto& b : boxes) b->close();
  for (auto& h : open) h->shut();
  if (!state_->unix_path.empty()) ::unlink(state_->unix_path.c_str());
}

// Sorted by text because the map is in login order: bob, then ann with a data stream, gives
// "ann+data", "bob".
std::vector<std::string> Server::sessions() const {
  std::lock_guard g(state_->mu);
  std::vector<std::string> out;
  for (const auto& [id, s] : state_->sessions) out.push_back(s->data ? s->user + "+data" : s->user);
  std::sort(out.begin(), out.end());
  return out;
}

// Appends behind the bytes still unused from earlier calls.
void Server::script_acks(std::vector<uint8_t> acks) {
  std::lock_guard g(state_->mu);
  state_->scripted.insert(state_->scripted.end(), acks.begin(), acks.end());
}

// Read again for each answer, so it applies to sessions already open; zero or less turns the delay
// off.
void Server::set_ack_delay(orn::rt::Duration delay) {
  state_->ack_delay_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
}

void Server::set_data_silence(bool silent) { state_->silent = silent; }

// Sends the bytes as they are, with no framing and past the outbox limit. True means that some
// session of the user had a data stream, not that the bytes were written.
bool Server::inject_data(std::string_view user, std::span<const uint8_t> bytes) {
  auto record = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  OutboxPtr none;
  return state_->for_user(user, [&](Session& s) {
    OutboxPtr box;
    {
      std::lock_guard g(state_->mu);
      box = s.data;
    }
    if (box) box->push(record);
    return box != none;
  });
}

// The session disappears a little later, when its reader notices the shutdown and end_session
// runs, which closes the data stream too.
bool Server::close_control(std::string_view user) {
  return state_->for_user(user, [](Session& s) {
    s.control->shut();
    return true;
  });
}

// The control stream and the session stay, so a client can attach a new data stream with the same
// token.
bool Server::close_data(std::string_view user) {
  return state_->for_user(user, [&](Session& s) {
    OutboxPtr box;
    {
      std::lock_guard g(state_->mu);
      box = s.data;
    }
    if (box) box->close();
    return box != nullptr;
  });
}

// Holds the raw bytes that followed the login, for the user's latest session. Without a recording
// the result is empty.
std::vector<uint8_t> Server::received(std::string_view user) const {
  std::shared_ptr<Recorder> r;
  {
    std::lock_guard g(state_->mu);
    auto it = state_->recordings.find(user);
    if (it == state_->recordings.end()) return {};
    r = it->second;
  }
  // The recorder has its own lock, so copying a long recording does not block the rest of the
  // server.
  std::lock_guard g(r->mu);
  return r->bytes;
}

std::string server_executable() {
  if (const char* dir = std::getenv("ORN_BIN_DIR")) return fmt::format("{}/skarn-server", dir);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Goes two levels up from the running program: /b/tests/t gives /b/bin/skarn-server. If the link
  // cannot be read, the result is the relative bin/skarn-server. Whether the file exists is not
  // checked.
  return (self.parent_path().parent_path() / "bin" / "skarn-server").string();
}

}  // namespace skarn
