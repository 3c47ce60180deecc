/*
 * Opens a control stream and, when asked, a data stream to one server, logs in, and then turns
 * pub/sub calls into commands on a bounded queue. One task takes the commands off, writes them and
 * passes each answer back through the command itself; a second feeds keep-alives into the same
 * queue, and a third turns incoming frames into messages. The tasks share the queues, the
 * connected flag and the traffic counters, but never a stream. Set-up order matters: greeting,
 * header, login and token come first, then the data stream that presents this token.
 */
#include "skarn/client.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <variant>

#include "orn-common/log.h"
#include "orn-common/runtime/net.h"
#include "orn-common/runtime/timer.h"

namespace skarn {
namespace {

using Clock = std::chrono::steady_clock;
using Remaining = std::function<Duration()>;

constexpr auto kSocketPoll = std::chrono::milliseconds(100);
// Each "!" removes a group for good, so a later part of the string could not bring it back.
// OpenSSL applies this list to TLS 1.2 and below; the TLS 1.3 suites are configured separately.
constexpr const char* kCiphers =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

spdlog::logger& client_log() { return orn::log::get("skarn::client"); }

// The first error of OpenSSL's queue, emptying it.
std::string openssl_text() {
  // The oldest entry is usually the root cause. The rest is dropped so that a later failure on
  // this thread is not reported with a leftover text.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// `step` within `limit`; a limit that passes first is Timeout "deadline has elapsed".
template <class T>
asio::awaitable<Result<T>> within(Duration limit, asio::awaitable<Result<T>> step) {
  // Two results are nested here: the outer one is empty when the limit passed, the inner one is
  // the step's own success or failure and is handed on unchanged.
  auto r = co_await orn::rt::with_timeout(limit, std::move(step));
  if (!r) co_return fail(Error::from_elapsed());
  co_return std::move(*r);
}

// The system's failure when there is one, else the helper's text.
Error net_error(const orn::rt::NetError& e) {
  return e.text.empty() ? Error::from_io(e.code) : Error(ErrorKind::Io, e.text);
}

template <class T>
Result<T> from_net(orn::rt::NetResult<T> r) {
  if (!r) return fail(net_error(r.error()));
  return std::move(*r);
}

// The path is taken by value, so the coroutine's frame owns it for as long as the connection
// attempt is suspended.
asio::awaitable<Result<Socket>> open_unix(const asio::any_io_executor& ex, std::string path) {
  co_return from_net(co_await orn::rt::connect_unix(ex, std::move(path)));
}

asio::awaitable<Result<Socket>> open_tcp(const asio::any_io_executor& ex, std::string path) {
  co_return from_net(co_await orn::rt::connect_tcp(ex, path));
}

// Opens one stream and sends its greeting: a UNIX socket (never TLS), or TCP in clear or with
// TLS (greeting in clear, then the handshake within the connect's deadline).
asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream(const asio::any_io_executor& ex,
                                                             const Config& config,
                                                             const SslCtxPtr& tls, uint16_t magic,
                                                             const char* what,
                                                             const Remaining& remaining) {
  auto& log = client_log();
  if (is_unix_socket_path(config.path)) {
    // remaining() is asked again before every step, so all steps draw on one budget and a slow
    // connect leaves less time for the greeting.
    auto socket = co_await within(remaining(), open_unix(ex, config.path));
    if (!socket) co_return fail(std::move(socket.error()));
    std::unique_ptr<Stream> stream =
        std::make_unique<UnixStream>(std::move(*socket), config.timeout);
    const auto hello = greeting(magic, false);
    if (auto ok = co_await stream->write_with_timeout(hello, remaining()); !ok) {
      co_return fail(std::move(ok.error()));
    }
    co_return stream;
  }
  auto socket = co_await within(remaining(), open_tcp(ex, config.path));
  if (!socket) co_return fail(std::move(socket.error()));
  auto plain = std::make_unique<TcpStream>(std::move(*socket), config.timeout);
  if (tls) {
    log.trace("Setting up TLS {} connection", what);
  } else {
    log.trace("Setting up insecure {} connection", what);
  }
  // The greeting tells the server whether a TLS handshake follows, so it has to leave on the plain
  // stream before the handshake starts.
  const auto hello = greeting(magic, tls != nullptr);
  if (auto ok = co_await plain->write_with_timeout(hello, remaining()); !ok) {
    co_return fail(std::move(ok.error()));
  }
  if (!tls) co_return std::unique_ptr<Stream>(std::move(plain));
  auto ssl = client_tls_session(tls, tls_server_name(config.path));
  if (!ssl) co_return fail(std::move(ssl.error()));
  // The TCP socket is taken out of the plain stream and handed to the TLS stream, which owns it
  // from here on; `plain` must not be used after this.
  auto secured = co_await TlsStream::handshake(std::move(*plain).release(), std::move(*ssl),
                                               remaining(), config.timeout);
  if (!secured) co_return fail(std::move(secured.error()));
  co_return std::unique_ptr<Stream>(std::move(*secured));
}

// The server's header on a fresh stream: the same magic, then protocol version 1.
asio::awaitable<Result<void>> read_header(Stream& stream, uint16_t magic, const char* what,
                                          const char* invalid, const Remaining& remaining) {
  auto& log = client_log();
  log.trace("reading {} header", what);
  uint8_t buf[2];
  if (auto ok = co_await stream.read_with_timeout(buf, remaining()); !ok) co_return ok;
  // The magic is compared before the version is read, so a peer speaking something else is
  // reported with the caller's `invalid` text and not as an unsupported version. Both fields are
  // two bytes, low byte first.
  if (load_u16_le(buf) != magic) co_return fail(ErrorKind::InvalidData, invalid);
  log.trace("reading {} protocol version", what);
  if (auto ok = co_await stream.read_with_timeout(buf, remaining()); !ok) co_return ok;
  if (load_u16_le(buf) != PROTOCOL_VERSION) {
    co_return fail(ErrorKind::InvalidData, "Protocol version unsupported");
  }
  co_return Result<void>();
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as absence, a directory that may not be searched included, so
  // connect() goes on waiting in that case too.
  return ::stat(path.c_str(), &st) == 0;
}

// Sends a command, waiting while the queue is full; false once the queue is closed.
asio::awaitable<bool> queue_command(const CommandQueue::Sender& commands, Command cmd) {
  auto sent = commands.try_send(std::move(cmd));
  // The second move relies on try_send leaving the command in `cmd` when it reports Full. The
  // quick attempt spares a suspension while there is room.
  if (sent == orn::rt::SendResult::Full) sent = co_await commands.send(std::move(cmd));
  co_return sent == orn::rt::SendResult::Sent;
}

Duration time_left(Duration limit, Clock::time_point since) {
  const auto spent = Clock::now() - since;
  // Clamped at zero, so callers never get a negative limit: with a limit of 5 s, 2 s spent leave 3
  // s, and 6 s spent leave 0.
  return spent >= limit ? Duration::zero() : limit - spent;
}

}  // namespace

// ---- TLS settings ----------------------------------------------------------------------------

Result<SslCtxPtr> client_tls_context(const Config& config) {
  // OpenSSL's error queue belongs to the thread and may hold entries of unrelated work, so it is
  // emptied before a call whose failure will be read from it.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return fail(Error::from_tls(openssl_text()));
  // Ownership passes to the smart pointer at once, so each early return below frees the context;
  // `raw` stays only as a shorthand for the calls.
  SslCtxPtr ctx = adopt_ssl_ctx(raw);
  if (SSL_CTX_set_min_proto_version(raw, TLS1_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(raw, kCiphers) != 1) {
    return fail(Error::from_tls(openssl_text()));
  }
  // A machine without a system trust store still verifies against tls_ca.
  SSL_CTX_set_default_verify_paths(raw);
  // The result of the call above is ignored, so the errors it may have queued are dropped;
  // otherwise a later failure would be reported with its text.
  ERR_clear_error();
  // With peer verification on, a client breaks off the handshake when the server's certificate
  // does not verify; no callback overrides that verdict.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  if (config.tls_ca) {
    // The BIO reads straight from the configured text without copying it, so that text has to stay
    // in place until BIO_free.
    BIO* bio = BIO_new_mem_buf(config.tls_ca->data(), static_cast<int>(config.tls_ca->size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) return fail(Error::from_tls(openssl_text()));
    // The store takes its own reference to the certificate, so ours is released whether or not the
    // addition worked.
    const int added = X509_STORE_add_cert(SSL_CTX_get_cert_store(raw), cert);
    X509_free(cert);
    if (added != 1) return fail(Error::from_tls(openssl_text()));
  }
  return ctx;
}

Result<SslPtr> client_tls_session(const SslCtxPtr& ctx, std::string_view server_name) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return fail(Error::from_tls(openssl_text()));
  SSL_set_connect_state(ssl.get());
  std::string host(server_name);
  // Brackets belong to the address notation and not to the address: "[::1]" becomes "::1", which
  // make_address can parse.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::error_code ec;
  asio::ip::make_address(host, ec);
  const bool ok = !ec ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1
                      : SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
                            SSL_set1_host(ssl.get(), host.c_str()) == 1;
  if (!ok) return fail(Error::from_tls(openssl_text()));
  return ssl;
}

// ---- connect ---------------------------------------------------------------------------------

asio::awaitable<Result<std::unique_ptr<Client>>> Client::connect(const Config& config) {
  auto& log = client_log();
  log.trace("config: {}", config.debug());
  log.trace("version: {}", CLIENT_VERSION);
  SslCtxPtr tls;
  if (config.tls) {
    auto ctx = client_tls_context(config);
    if (!ctx) co_return fail(std::move(ctx.error()));
    tls = std::move(*ctx);
  }
  const bool unix_socket = is_unix_socket_path(config.path);
  if (unix_socket) tls.reset();  // UNIX sockets never use TLS
  log.trace("connecting control stream to {}", config.path);
  if (!unix_socket && !config.tls && !config.password.empty()) {
    log.warn("the password of user \"{}\" goes to {} in clear text: TLS is off", config.user,
             config.path);
  }
  // The streams and the tasks that read and write them run where a round trip crosses no worker
  // (on a runtime of several workers, its connection thread).
  const auto ex = orn::rt::detail::connection_executor(co_await asio::this_coro::executor);
  auto start = Clock::now();
  // The lambda refers to `start` and does not copy it, so resetting `start` below moves the
  // deadline of every later step. It also refers to this frame and must not be kept beyond
  // connect().
  const Remaining remaining = [&] { return time_left(config.timeout, start); };

  if (unix_socket && !path_exists(config.path)) {
    for (;;) {
      if (path_exists(config.path)) {
        start = Clock::now();  // the deadline counts from the moment the socket appeared
        break;
      }
      co_await orn::rt::sleep(kSocketPoll);
      // The bound is tested after the sleep, before the next look at the path. With a wait of 250
      // ms the path is looked at near 0, 100 and 200 ms, and the attempt fails near 300 ms.
      if (Clock::now() - start > config.socket_wait_timeout) {
        co_return fail(ErrorKind::Io, "UNIX socket not found");
      }
    }
  }

  auto control = co_await open_stream(ex, config, tls, CONTROL_MAGIC, "control", remaining);
  if (!control) co_return fail(std::move(control.error()));
  if (auto ok = co_await read_header(**control, CONTROL_MAGIC, "control", "Invalid control header",
                                     remaining);
      !ok) {
    co_return fail(std::move(ok.error()));
  }

  log.trace("authenticating");
  Bytes login;
  // Encoding can fail before a byte of the login is sent, so credentials that do not fit the
  // format are reported as such and not as a failed login.
  if (auto ok = encode_login(config.user, config.password, login); !ok) {
    co_return fail(std::move(ok.error()));
  }
  if (auto ok = co_await (*control)->write_with_timeout(login, remaining()); !ok) {
    co_return fail(std::move(ok.error()));
  }
  std::array<uint8_t, TOKEN_SIZE> token{};
  // The token is the server's answer to the login. Every failure to read it in full, a passed
  // deadline included, is reported as AccessDenied.
  if (auto ok = co_await (*control)->read_with_timeout(token, remaining()); !ok) {
    co_return fail(ErrorKind::AccessDenied, "Login failed");
  }

  auto [command_tx, command_rx] = CommandQueue::open(config.queue_size);
  auto connected = std::make_shared<std::atomic<bool>>(true);
  const uint8_t timeout_code = timeout_byte(config.timeout);

  // The constructor is private, which rules out make_unique. From here on an early return destroys
  // the client, whose destructor aborts handles that have not been started yet.
  std::unique_ptr<Client> client(new Client());
  client->timeout_ = config.timeout;
  client->executor_ = ex;
  client->connected_ = connected;
  (*control)->count_traffic(client->control_traffic_);

  // The data stream repeats greeting and header with its own magic, then sends the token and the
  // timeout byte and waits for one byte of acceptance. The token is what ties it to the login made
  // on the control stream.
  if (config.need_data_stream) {
    log.trace("connecting data stream to {}", config.path);
    auto data = co_await open_stream(ex, config, tls, DATA_MAGIC, "data", remaining);
    if (!data) co_return fail(std::move(data.error()));
    if (auto ok =
            co_await read_header(**data, DATA_MAGIC, "data", "Invalid data header", remaining);
        !ok) {
      co_return fail(std::move(ok.error()));
    }
    if (auto ok = co_await (*data)->write_with_timeout(token, remaining()); !ok) {
      co_return fail(std::move(ok.error()));
    }
    if (auto ok = co_await (*data)->write_with_timeout({&timeout_code, 1}, remaining()); !ok) {
      co_return fail(std::move(ok.error()));
    }
    uint8_t accepted = 0;
    if (auto ok = co_await (*data)->read_with_timeout({&accepted, 1}, remaining()); !ok) {
      co_return fail(std::move(ok.error()));
    }
    if (accepted != DATA_ACCEPT) {
      co_return fail(ErrorKind::AccessDenied, "Data stream authentication failed");
    }
    (*data)->count_traffic(client->data_traffic_);
    auto [message_tx, message_rx] = MessageQueue::open(config.queue_size);
    client->messages_.emplace(std::move(message_rx));
    // Started only after the last step that can fail. The reader owns the stream and the sending
    // end of the message queue, and gets a copy of the command sender so that it can ask for a
    // bye.
    client->data_reader_ =
        orn::rt::spawn(ex, data_reader(std::move(*data), std::move(message_tx), command_tx,
                                       connected, config.max_frame_size));
  }

  log.trace("initializing");
  const Duration keepalive = keepalive_interval(config.timeout);
  // The stream moves into the task, which makes it the sole user. The counters stay shared with
  // the client, so they can be read while the task runs and after it has ended.
  client->control_processor_ = orn::rt::spawn(
      ex, control_processor(keepalive, config.timeout, std::move(*control), std::move(command_rx),
                            connected, client->control_traffic_));
  client->pinger_ = orn::rt::spawn(ex, pinger(keepalive, command_tx, connected));
  // The original sender is moved last, since the pinger and the data reader were given copies of
  // it; moved earlier, it would leave them nothing to copy.
  client->commands_ = std::move(command_tx);
  log.trace("client connected");
  co_return client;
}

Client::~Client() { shutdown(); }

// Runs twice after a successful bye(), there and again in the destructor, and also for a client
// whose set-up failed halfway, so aborting a finished or never started task has to do nothing.
void Client::shutdown() {
  control_processor_.abort();
  pinger_.abort();
  if (data_reader_) data_reader_->abort();
}

// ---- operations ------------------------------------------------------------------------------

asio::awaitable<Result<void>> Client::exchange(ControlOp op) {
  // An operation that cannot be framed is turned down here, before it takes a place in the queue.
  // The kind is noted next, because `op` is moved away right after.
  if (auto length = control_op_length(op); !length) co_return fail(std::move(length.error()));
  const bool publication = std::holds_alternative<op::Publish>(op);
  auto [reply_tx, reply_rx] = orn::rt::OneShot<Result<void>>::open();
  Command cmd{std::move(op), std::move(reply_tx)};
  auto sent = commands_.try_send(std::move(cmd));
  if (sent == orn::rt::SendResult::Full) {
    // Room in the queue is awaited for at most one timeout. The outer result tells whether that
    // time sufficed, the inner one whether the queue accepted the command or was closed.
    auto queued = co_await orn::rt::with_timeout(timeout_, commands_.send(std::move(cmd)));
    if (!queued) co_return fail(Error::from_elapsed());
    sent = *queued;
  }
  if (sent != orn::rt::SendResult::Sent) co_return fail(Error::communication_lost());
  // A publication ends when the processor has let go of it: answered, or given up by the rule of
  // every transfer (which also bounds each command queued ahead of it), the stream then closed.
  if (publication) {
    auto reply = co_await reply_rx.recv();
    if (!reply) co_return fail(Error::communication_lost());
    co_return std::move(*reply);
  }
  // The clock starts anew once the command is queued: with a timeout of 5 s a caller may wait up
  // to 5 s for room and 5 s more for the answer. Giving up does not withdraw the command, which
  // the processor may still write.
  auto reply = co_await reply_rx.recv_until(orn::rt::Clock::now() + timeout_);
  if (!reply) co_return fail(Error::from_elapsed());
  // The outer result was empty when the deadline passed; an empty inner one means the command was
  // destroyed unanswered, as happens when the processor ends.
  if (!*reply) co_return fail(Error::communication_lost());
  co_return std::move(**reply);
}

namespace {

orn::Result<void> to_common(Result<void> r) {
  if (!r) return orn::fail(skarn_error_to_error(r.error()));
  return {};
}

}  // namespace

wendle::PubSub::Op<void> Client::subscribe(std::string_view topic, int32_t) {
  // The topic is copied into the operation because the command can outlive the call: after a
  // timeout it may still sit in the queue.
  ControlOp op = op::Subscribe{std::string(topic)};
  co_return to_common(co_await exchange(std::move(op)));
}

wendle::PubSub::Op<void> Client::unsubscribe(std::string_view topic) {
  ControlOp op = op::Unsubscribe{std::string(topic)};
  co_return to_common(co_await exchange(std::move(op)));
}

wendle::PubSub::Op<void> Client::subscribe_bulk(std::span<const std::string> topics, int32_t) {
  // The whole list travels as one operation, so a single acknowledgement answers for all its
  // topics.
  ControlOp op = op::SubscribeBulk{std::vector<std::string>(topics.begin(), topics.end())};
  co_return to_common(co_await exchange(std::move(op)));
}

wendle::PubSub::Op<void> Client::unsubscribe_bulk(std::span<const std::string> topics) {
  ControlOp op = op::UnsubscribeBulk{std::vector<std::string>(topics.begin(), topics.end())};
  co_return to_common(co_await exchange(std::move(op)));
}

wendle::PubSub::Op<void> Client::publish(std::string_view topic, std::vector<uint8_t> payload,
                                         int32_t) {
  ControlOp op = op::Publish{std::string(topic), std::move(payload), PUBLISH_PRIORITY};
  co_return to_common(co_await exchange(std::move(op)));
}

void Client::start_publish(const asio::any_io_executor& ex, std::string_view topic,
                           std::vector<uint8_t> payload, int32_t, Published done) {
  ControlOp op = op::Publish{std::string(topic), std::move(payload), PUBLISH_PRIORITY};
  // On this path `done` is called before start_publish returns, so a caller must not hold anything
  // that `done` needs, such as a lock.
  if (auto length = control_op_length(op); !length) {
    done(to_common(fail(std::move(length.error()))));
    return;
  }
  // The reply slot stays empty and the callback takes its place; Command::answer prefers the
  // callback whenever one is set.
  Command cmd{std::move(op), {}, Started([done = std::move(done)](Result<void> r) {
                done(to_common(std::move(r)));
              })};
  auto sent = commands_.try_send(std::move(cmd));
  if (sent == orn::rt::SendResult::Full) {
    // Queued as exchange() queues it, within the timeout, by a task that may wait.
    auto queue = [](CommandQueue::Sender commands, Command cmd,
                    Duration timeout) -> asio::awaitable<void> {
      auto queued = co_await orn::rt::with_timeout(timeout, commands.send(std::move(cmd)));
      // Relies on the timed-out send leaving the command in `cmd`, whose callback then hears of
      // the timeout instead of the "Communication lost" its destructor would report.
      if (!queued) cmd.answer(fail(Error::from_elapsed()));
      // Not sent: the command, and with it its end, goes as the queue is closed.
    };
    // The sender is copied and everything is passed as a parameter, not captured, so the task
    // depends neither on this client nor on the lambda object, both of which may be gone while it
    // waits.
    orn::rt::spawn(ex, queue(commands_, std::move(cmd), timeout_));
  }
  // Closed: the command went with the attempt, and its end said "Communication lost".
}

wendle::PubSub::Op<void> Client::bye() {
  ControlOp op = op::Bye{};
  auto r = co_await exchange(std::move(op));
  // A failed bye returns here without clearing the flag or stopping the tasks; only an
  // acknowledged one shuts the client down.
  if (!r) co_return orn::fail(skarn_error_to_error(r.error()));
  connected_->exchange(false);
  shutdown();
  co_return orn::Result<void>();
}

std::optional<wendle::PubSubReceiver> Client::take_data_channel(std::size_t) {
  if (!messages_) return std::nullopt;
  wendle::PubSubReceiver messages = std::move(*messages_);
  // Moving out of an optional leaves it engaged, so it is reset to make a second call return
  // nullopt, the same answer as for a client without a data stream.
  messages_.reset();
  return messages;
}

// ---- tasks -----------------------------------------------------------------------------------

namespace {

// Clears the connected flag when a task ends, whatever ends it.
struct ClearOnExit {
  ConnectedFlag flag;
  ~ClearOnExit() { flag->store(false); }
};

}  // namespace

asio::awaitable<void> Client::control_processor(Duration keepalive, Duration timeout,
                                                std::unique_ptr<Stream> stream,
                                                CommandQueue::Receiver commands,
                                                ConnectedFlag connected,
                                                std::shared_ptr<Traffic> traffic) {
  // The watch below judges progress by this counter, so a stream that came without one is given
  // its own.
  if (!traffic) {
    traffic = std::make_shared<Traffic>();
    stream->count_traffic(traffic);
  }
  // Destroyed first: the flag is cleared, then the queue closes and the stream with it.
  ClearOnExit clear{std::move(connected)};
  auto last = Clock::now();
  Bytes head;
  head.reserve(MAX_OP_HEAD + 256);
  for (;;) {
    auto cmd = co_await commands.recv();
    if (!cmd) co_return;
    // With an interval of 2 s, a keep-alive taken 0.5 s after the last command is dropped, and one
    // taken after 2.5 s is written. Nobody waits for its answer, so skipping it silently is fine.
    if (std::holds_alternative<op::Nop>(cmd->op) && Clock::now() - last < keepalive) continue;
    last = Clock::now();
    if (auto ok = encode_control_op(cmd->op, head); !ok) {
      cmd->answer(std::move(ok));  // refused before queueing; kept as a guard
      // Nothing of the refused command has reached the stream, so the next one still starts at a
      // clean boundary.
      continue;
    }
    // Written, then answered, for as long as bytes move on the control stream (the command's,
    // any queued ahead of them in the system's buffers, the answers) and within the bound. A
    // command given up on leaves the stream in the middle of it: the processor stops, telling a
    // publication's caller why (the others' callers have given up on their own deadline).
    const auto* publish = std::get_if<op::Publish>(&cmd->op);
    // The payload is not copied behind the header: `body` points into the command, which therefore
    // has to stay alive and unmoved until the exchange is over.
    const std::span<const uint8_t> body =
        publish ? std::span<const uint8_t>(publish->data) : std::span<const uint8_t>();
    // The counter's current value is the starting point, so bytes moved by earlier commands do not
    // count as progress of this one.
    orn::TransferWatch watch(timeout, head.size() + body.size(), traffic->moved());
    uint8_t ack = 0;
    auto answered = co_await stream->exchange_watched(head, body, {&ack, 1}, watch);
    if (!answered) {
      // In the other failures the command is destroyed unanswered, and its waiting caller or
      // callback hears "Communication lost" from that.
      if (publish && answered.error().kind == ErrorKind::Timeout) {
        cmd->answer(fail(ErrorKind::Timeout,
                         fmt::format("publication of {} bytes abandoned: {}", body.size(),
                                     answered.error().message.value_or(""))));
      }
      co_return;
    }
    auto result = decode_ack(ack);
    // An acknowledgement that decodes to an Io error ends the processor; another kind of error
    // fails this command alone and the stream goes on. The caller is answered first in both cases.
    const bool fatal = !result && result.error().kind == ErrorKind::Io;
    cmd->answer(std::move(result));
    if (fatal) co_return;
  }
}

asio::awaitable<void> Client::pinger(Duration keepalive, CommandQueue::Sender commands,
                                     ConnectedFlag connected) {
  for (;;) {
    // Sleeping comes first, as the login has only just used the stream. A full queue then holds
    // the pinger in queue_command, and a closed one ends it.
    co_await orn::rt::sleep(keepalive);
    Command nop{op::Nop{}, {}};
    if (!co_await queue_command(commands, std::move(nop))) {
      connected->store(false);
      co_return;
    }
  }
}

asio::awaitable<void> Client::data_reader(std::unique_ptr<Stream> stream,
                                          MessageQueue::Sender messages,
                                          CommandQueue::Sender commands, ConnectedFlag connected,
                                          std::optional<uint64_t> max_frame) {
  ClearOnExit clear{std::move(connected)};
  auto& log = client_log();
  const Duration idle = stream->get_timeout();
  for (;;) {
    uint8_t kind = 0;
    if (auto ok = co_await stream->read({&kind, 1}); !ok) co_return;
    if (kind == DATA_NOP) {
      log.trace("nop");
      continue;
    }
    // The length of an unknown kind is unknown, so the reader cannot find where the next message
    // starts. It queues a bye for the control stream and stops.
    if (kind != DATA_MESSAGE) {
      Command bye{op::Bye{}, {}};
      co_await queue_command(commands, std::move(bye));
      co_return;
    }
    log.trace("got message");
    // A message runs on while its bytes keep coming: a large one over a slow link arrives whole.
    uint8_t priority = 0;
    if (auto ok = co_await stream->read_with_timeout({&priority, 1}, idle); !ok) co_return;
    // The idle time limits pauses, not the whole message. Of the failures, only invalid data is
    // logged as a warning; the rest end the reader quietly.
    auto frame = co_await stream->read_frame_with_timeout(max_frame, idle);
    if (!frame) {
      if (frame.error().kind == ErrorKind::InvalidData) {
        log.warn("data stream closed: {}", frame.error());
      }
      co_return;
    }
    // The frame has been read in full by now, so a malformed one can be skipped and the next kind
    // byte is still found in its place.
    auto topic_len = parse_message_frame(*frame);
    if (!topic_len) {
      log.trace("invalid message: {}", topic_len.error());
      continue;
    }
    wendle::PubSubMessagePtr message =
        std::make_unique<Message>(std::move(*frame), *topic_len, priority);
    log.trace("message topic: {}", message->topic());
    auto sent = messages.try_send(std::move(message));
    // While this waits, nothing more is read from the stream. Any result but Sent means the
    // consumer's end is closed, so the reader ends and its flag guard marks the client as
    // disconnected.
    if (sent == orn::rt::SendResult::Full) sent = co_await messages.send(std::move(message));
    if (sent != orn::rt::SendResult::Sent) co_return;
  }
}

}  // namespace skarn
