#include "corvel/ipc_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvel/op_table.h"
#include "orn-common/log.h"
#include "orn-common/runtime/net.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/transfer.h"

namespace corvel {
namespace {
// Completion token giving an operation's error code as a value instead of an exception.
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);
// The smallest chunk the reader reads at a time: a stream of small frames then costs one read,
// and one wake-up of the broker, per many frames.
constexpr size_t kMinReadChunk = 256 * 1024;
}  // namespace

namespace detail {

// The delivery confirmations waiting for the broker's acknowledgement, by op id. Shared by the
// operations (which insert) and the reader (which completes); the lock is held for one map
// operation at a time, never while waiting.
class PendingAcks {
 public:
  using Sender = orn::rt::OneShot<BusResult<void>>::Sender;

  // A new entry; an older one under the same id is released (its waiter sees the channel closed).
  // Once the reader has ended, the receiver completes at once with the error that ended it.
  AckReceiver insert(uint32_t op_id) {
    auto [tx, rx] = orn::rt::OneShot<BusResult<void>>::open();
    Sender replaced;
    {
      std::lock_guard g(mu_);
      if (ended_) {
        tx.send(bus_fail(*ended_));
        return std::move(rx);
      }
      Sender& slot = entries_.get(op_id);
      replaced = std::move(slot);
      slot = std::move(tx);
    }
    return std::move(rx);
  }

  // Completes and removes the entry of `op_id`; false when there is none.
  bool complete(uint32_t op_id, BusResult<void> result) {
    std::optional<Sender> tx;
    {
      std::lock_guard g(mu_);
      tx = entries_.take(op_id);
    }
    if (!tx) return false;
    tx->send(std::move(result));
    return true;
  }

  // The connection has ended: every entry, present and future, completes with `error`.
  void end(const BusError& error) {
    std::vector<Sender> left;
    {
      std::lock_guard g(mu_);
      if (ended_) return;
      ended_ = error;
      left = entries_.take_all();
    }
    for (Sender& tx : left) tx.send(bus_fail(error));
  }

  // Releases every entry without a value.
  void clear() {
    std::vector<Sender> gone;
    std::lock_guard g(mu_);
    gone = entries_.take_all();
  }

 private:
  std::mutex mu_;
  OpTable<Sender> entries_;
  std::optional<BusError> ended_;
};

// The frame tap, installed once while the reader runs: the reader loads the pointer for every
// frame, the slot keeps the tap alive for as long as the reader may use it.
struct TapSlot {
  std::mutex mu;
  std::shared_ptr<FrameTap> owner;  // under mu
  std::atomic<FrameTap*> tap{nullptr};
};

}  // namespace detail

namespace {

using orn::rt::Clock;
using orn::rt::Duration;

// An operation of ours that was cancelled (the caller's time limit, an aborted task) unwinds as
// the cancellation it is, so that nobody takes it for a failure of the socket.
void rethrow_if_aborted(std::error_code ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
}

BusError errno_error(int err) {
  return BusError::from_io(std::error_code(err, std::system_category()));
}

asio::awaitable<BusResult<void>> read_at_least(Socket& socket, ReadBuffer& buffer, size_t n) {
  while (buffer.data().size() < n) {
    auto room = buffer.prepare(n - buffer.data().size());
    auto [ec, got] =
        co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kTupled);
    rethrow_if_aborted(ec);
    if (ec) co_return bus_fail(BusError::from_io(ec));
    buffer.commit(got);
  }
  co_return BusResult<void>();
}

asio::awaitable<BusResult<void>> write_all(Socket& socket, std::span<const uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTupled);
  rethrow_if_aborted(ec);
  if (ec) co_return bus_fail(BusError::from_io(ec));
  co_return BusResult<void>();
}

// The system's failure when there is one, else the helper's text.
BusError net_error(const orn::rt::NetError& e) {
  return e.text.empty() ? BusError::from_io(e.code) : BusError(BusErrorKind::Io, e.text);
}

asio::awaitable<BusResult<Socket>> open_stream(const asio::any_io_executor& ex,
                                               const std::string& path) {
  if (is_unix_socket_path(path)) {
    auto socket = co_await orn::rt::connect_unix(ex, path);
    if (!socket) co_return bus_fail(net_error(socket.error()));
    co_return std::move(*socket);
  }
  auto socket = co_await orn::rt::connect_tcp(ex, path);
  if (!socket) co_return bus_fail(net_error(socket.error()));
  co_return std::move(*socket);
}

// The bytes that have reached the socket and wait to be read (0 when the system cannot tell).
uint64_t waiting_bytes(Socket& socket) {
  int n = 0;
  if (::ioctl(socket.native_handle(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<uint64_t>(n);
}

// A second descriptor of the same connection for the writer, so that the reader and the writer
// each own a socket object of their own.
BusResult<Socket> dup_socket(Socket& socket, const asio::any_io_executor& ex) {
  std::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return bus_fail(BusError::from_io(ec));
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return bus_fail(errno_error(errno));
  Socket out(ex);
  out.assign(asio::generic::stream_protocol(local.protocol().family(), 0), fd, ec);
  if (ec) {
    ::close(fd);
    return bus_fail(BusError::from_io(ec));
  }
  return out;
}

// Hands the frames parsed so far to the channel, in order, under one lock where it has room.
// While it is full nothing more is read: the broker waits for the consumer. False once the
// channel is closed.
asio::awaitable<bool> hand_over(const orn::rt::Channel<FramePtr>::Sender& frames,
                                std::vector<FramePtr>& parsed, uint64_t& handed) {
  if (parsed.empty()) co_return true;
  handed += parsed.size();
  const auto sent = frames.try_send_some(std::span(parsed));
  bool open = sent.has_value();
  for (size_t i = sent.value_or(parsed.size()); i < parsed.size(); ++i) {
    if (co_await frames.send(std::move(parsed[i])) == orn::rt::SendResult::Closed) {
      open = false;
      break;
    }
  }
  parsed.clear();
  co_return open;
}

// Reads frames until the stream fails; returns the error that ended it.
asio::awaitable<BusError> read_loop(Socket& socket, ReadBuffer& buffer,
                                    const orn::rt::Channel<FramePtr>::Sender& frames,
                                    detail::PendingAcks& pending, const detail::TapSlot& tap,
                                    Duration timeout, spdlog::logger& log) {
  // Set while the data block of a frame is arriving: it may go on while its bytes arrive (the one
  // rule of progress, orn-common/transfer.h), and ends the reader once none has come for the
  // timeout or the block is far behind what its size allows.
  std::optional<orn::TransferWatch> watch;
  // Bytes read from the socket so far: the progress of a block, with those waiting to be read.
  uint64_t received = 0;
  // The frames of what has been read, handed over together before the next read or ack.
  std::vector<FramePtr> parsed;
  // How many frames went to the channel so far.
  uint64_t handed = 0;
  for (;;) {
    auto step = parse_server_frame(buffer.data());
    if (!step) co_return std::move(step.error());
    switch (step->event) {
      case ServerEvent::Nop:
        buffer.consume(step->consumed);
        continue;
      case ServerEvent::Ack: {
        const uint32_t op_id = step->op_id;
        const uint8_t result = step->result;
        buffer.consume(step->consumed);
        if (!co_await hand_over(frames, parsed, handed)) {
          co_return BusError(BusErrorKind::Io, "sending into a closed channel");
        }
        if (!pending.complete(op_id, decode_result(result))) {
          log.warn("orphaned corvel op ack {}", op_id);
        }
        continue;
      }
      case ServerEvent::Data: {
        // The frame's bytes stay where they are when they fill a buffer grown for them.
        FramePtr frame;
        if (auto storage = buffer.release_front(step->consumed)) {
          frame = Frame::adopt(step->frame, std::move(storage));
        } else {
          frame = Frame::copy_of(step->frame);
          buffer.consume(step->consumed);
        }
        watch.reset();
        FrameTap* t = tap.tap.load(std::memory_order_acquire);
        if (t == nullptr || !t->take(frame, handed + parsed.size())) {
          parsed.push_back(std::move(frame));
        }
        continue;
      }
      case ServerEvent::NeedMore:
        break;
    }
    if (!co_await hand_over(frames, parsed, handed)) {
      co_return BusError(BusErrorKind::Io, "sending into a closed channel");
    }

    // When the wait for more bytes is judged; none between frames, where the broker may stay
    // silent as long as it likes.
    std::optional<Clock::time_point> until;
    if (!step->in_data) {
      watch.reset();
    } else {
      if (!watch) watch.emplace(timeout, step->missing, received);
      until = watch->next_check();
      if (*until <= Clock::now()) {
        // Judged on what has arrived, not on the time this reader was away: bytes waiting in the
        // socket came from a live broker while the process was held off the CPU (stopped,
        // starved), and are read first, whatever the clock says.
        const uint64_t waiting = waiting_bytes(socket);
        const auto why = watch->check(received + waiting);
        if (waiting > 0) {
          until.reset();
        } else if (why) {
          co_return BusError(BusErrorKind::Timeout);
        } else {
          until = watch->next_check();
        }
      }
    }
    auto room = buffer.prepare(step->missing);
    const auto into = asio::buffer(room.data(), room.size());
    // The reactor reads as soon as bytes come, and remembers a read that emptied the socket: the
    // next read then waits at once without trying first, and the descriptor stays armed in the
    // reactor (a readiness wait would re-arm it, a system call per read).
    if (!until) {
      auto [ec, n] = co_await socket.async_read_some(into, kTupled);
      rethrow_if_aborted(ec);
      if (ec) co_return BusError::from_io(ec);
      buffer.commit(n);
      received += n;
      continue;
    }
    auto limit = co_await orn::rt::TimeLimit::until(*until);
    auto [rec, n] = co_await socket.async_read_some(into, limit.token());
    rec = limit.outcome(rec);                     // a cancelled reader unwinds from here
    if (rec == asio::error::timed_out) continue;  // judged above, on what has arrived by now
    if (rec) co_return BusError::from_io(rec);
    buffer.commit(n);
    received += n;
  }
}

}  // namespace

bool is_unix_socket_path(std::string_view path) {
  return path.starts_with('/') || path.ends_with(".sock") || path.ends_with(".socket") ||
         path.ends_with(".ipc");
}

struct IpcClient::Parts {
  IpcConfig config;
  orn::rt::TaskHandle<void> reader;
  std::shared_ptr<detail::PendingAcks> pending;
  std::shared_ptr<detail::TapSlot> tap;
  ConnectedFlag connected;
  std::optional<FrameReceiver> frames;
  std::unique_ptr<BusWriter> writer;
};

IpcClient::IpcClient(Parts parts)
    : config_(std::move(parts.config)),
      name_(config_.name),
      timeout_(config_.timeout),
      reader_(std::move(parts.reader)),
      pending_(std::move(parts.pending)),
      tap_(std::move(parts.tap)),
      connected_(std::move(parts.connected)),
      frames_(std::move(parts.frames)),
      writer_(std::move(parts.writer)),
      log_(&orn::log::get("corvel::ipc")) {}

IpcClient::~IpcClient() {
  connected_->store(false);  // first: what the reader meets from here on is the closing
  reader_.abort();
  writer_.reset();
  pending_->clear();
}

asio::awaitable<BusResult<std::unique_ptr<IpcClient>>> IpcClient::connect(const IpcConfig& config) {
  const IpcConfig copy = config;
  auto r = co_await orn::rt::with_timeout(copy.timeout, connect_now(copy));
  if (!r) co_return bus_fail(BusError(BusErrorKind::Timeout));
  co_return std::move(*r);
}

asio::awaitable<BusResult<std::unique_ptr<IpcClient>>> IpcClient::connect_now(
    const IpcConfig& config) {
  const auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<detail::PendingAcks>();
  auto tap = std::make_shared<detail::TapSlot>();
  auto connected = std::make_shared<std::atomic<bool>>(true);

  auto opened = co_await open_stream(ex, config.path);
  if (!opened) co_return bus_fail(std::move(opened.error()));
  Socket socket = std::move(*opened);
  ReadBuffer buffer(std::max(config.buf_size, kMinReadChunk));

  // The greeting and the registration; the name is checked before a byte is read or written.
  ClientHandshake handshake(config.name);
  for (auto step = handshake.begin();;) {
    if (!step) co_return bus_fail(std::move(step.error()));
    for (const auto block : step->writes) {
      if (block.empty()) continue;
      if (auto r = co_await write_all(socket, block); !r) co_return bus_fail(r.error());
    }
    const size_t n = step->read;
    if (n == 0) break;
    if (auto r = co_await read_at_least(socket, buffer, n); !r) co_return bus_fail(r.error());
    step = handshake.next(buffer.data().first(n));
    buffer.consume(n);
  }

  auto writer_socket = dup_socket(socket, ex);
  if (!writer_socket) co_return bus_fail(std::move(writer_socket.error()));
  auto [tx, rx] = orn::rt::Channel<FramePtr>::open(config.queue_size);

  Parts parts;
  parts.config = config;
  parts.pending = pending;
  parts.tap = tap;
  parts.connected = connected;
  parts.frames.emplace(std::move(rx));
  parts.reader = orn::rt::spawn(ex, read_frames(std::move(socket), std::move(buffer), std::move(tx),
                                                pending, tap, connected, config.timeout));
  parts.writer = std::make_unique<BusWriter>(ex, std::move(*writer_socket), config.buf_size,
                                             config.buf_ttl, config.timeout);
  co_return std::unique_ptr<IpcClient>(new IpcClient(std::move(parts)));
}

asio::awaitable<void> IpcClient::read_frames(Socket socket, ReadBuffer buffer,
                                             orn::rt::Channel<FramePtr>::Sender frames,
                                             std::shared_ptr<detail::PendingAcks> pending,
                                             std::shared_ptr<detail::TapSlot> tap,
                                             ConnectedFlag connected, Duration timeout) {
  auto& log = orn::log::get("corvel::ipc");
  std::error_code ec;
  socket.non_blocking(true, ec);
  const BusError end = co_await read_loop(socket, buffer, frames, *pending, *tap, timeout, log);
  // A client its owner closed or failed has already been marked: its reader may still run into
  // the frame channel the owner dropped with it, which is no fault of the connection.
  if (connected->exchange(false)) {
    log.error("corvel client reader error: {}", end);
  } else {
    log.debug("corvel client reader ended after its client: {}", end);
  }
  pending->end(end);
  // The frame channel's sending end goes with this task: the consumer takes what is queued, then
  // sees the channel end.
}

std::optional<FrameReceiver> IpcClient::take_event_channel() {
  std::optional<FrameReceiver> out = std::move(frames_);
  frames_.reset();
  return out;
}

bool IpcClient::set_frame_tap(std::shared_ptr<FrameTap> tap) {
  std::lock_guard g(tap_->mu);
  if (tap_->owner || !tap) return false;
  tap_->owner = std::move(tap);
  tap_->tap.store(tap_->owner.get(), std::memory_order_release);
  return true;
}

bool IpcClient::is_connected() const { return connected_->load(); }
ConnectedFlag IpcClient::connected_beacon() const { return connected_; }
std::optional<BusClient::Duration> IpcClient::timeout() const { return timeout_; }
std::string_view IpcClient::name() const { return name_; }

void IpcClient::log_send(FrameOp op, std::string_view target, QoS qos) const {
  log_->trace("sending corvel {} to {} QoS={}", op, target, qos);
}

void IpcClient::fail_connection(const BusError& error) {
  connected_->store(false);
  reader_.abort();
  pending_->end(error);
}

void IpcClient::break_connection() {
  const BusError why(BusErrorKind::Io, "a frame was left partly written; the connection is closed");
  writer_->break_stream(why);
  fail_connection(why);
}

// The two writes of one frame. Usually the writer takes both at once, in the constructor; only
// when the lock is held or the socket is full does the operation go on in finish(), each write
// within the timeout. A frame left partly written when this goes, whatever ended the operation (an
// error, the time limit, a cancelled caller), puts the stream out of step with the broker, so the
// connection is closed.
struct IpcClient::FrameSend {
  FrameSend(IpcClient& c, std::span<const uint8_t> first_block,
            std::span<const uint8_t> second_block, FlushMode flush)
      : client(c), first(first_block), second(second_block), mode(flush) {
    settle(client.writer_->try_write_frame(first, second, mode, first_taken, second_taken));
  }
  // A counted operation: the delivery confirmation is registered before anything is written.
  // The frame's op id is taken from the counter once a byte of the frame is written, so that a
  // frame refused or abandoned before its first byte leaves no gap in the sequence.
  FrameSend(IpcClient& c, uint32_t id, QoS qos, std::span<const uint8_t> first_block,
            std::span<const uint8_t> second_block)
      : client(c),
        first(first_block),
        second(second_block),
        mode(is_realtime(qos) ? FlushMode::Immediate : FlushMode::Deferred),
        op_id(id) {
    if (needs_ack(qos)) confirm.emplace(client.pending_->insert(id));
    settle(client.writer_->try_write_frame(first, second, mode, first_taken, second_taken));
  }
  ~FrameSend() {
    const size_t taken = first_taken + second_taken;
    if (taken > 0 && op_id) client.op_counter_ = *op_id;
    if (taken > 0 && taken < first.size() + second.size()) client.break_connection();
  }
  FrameSend(const FrameSend&) = delete;
  FrameSend& operator=(const FrameSend&) = delete;

  void settle(const BusResult<BusWriter::Attempt>& r) {
    if (!r) {
      fail(r.error());
    } else {
      attempt = *r;
    }
  }
  // A write that failed for another reason than its time limit leaves the connection unusable.
  void fail(const BusError& e) {
    if (e.kind != BusErrorKind::Timeout) client.fail_connection(e);
    error = e;
    attempt = BusWriter::Attempt::Done;
  }
  bool finished() const { return attempt == BusWriter::Attempt::Done; }
  BusResult<void> status() const {
    if (error) return bus_fail(*error);
    return {};
  }
  BusResult<DeliveryConfirm> result() {
    if (error) return bus_fail(*error);
    return std::move(confirm);
  }

  IpcClient& client;
  const std::span<const uint8_t> first;
  const std::span<const uint8_t> second;
  const FlushMode mode;
  const std::optional<uint32_t> op_id = std::nullopt;  // none for the ping
  size_t first_taken = 0;
  size_t second_taken = 0;
  BusWriter::Attempt attempt = BusWriter::Attempt::Busy;
  DeliveryConfirm confirm;
  std::optional<BusError> error;
};

asio::awaitable<void> IpcClient::finish(FrameSend& send) {
  if (send.first_taken < send.first.size()) {
    auto r =
        co_await writer_->write_within(send.first, FlushMode::NoFlush, send.first_taken, timeout_);
    if (!r) {
      send.fail(r.error());
      co_return;
    }
  }
  auto r = co_await writer_->write_within(send.second, send.mode, send.second_taken, timeout_);
  if (!r) {
    send.fail(r.error());
    co_return;
  }
  send.attempt = BusWriter::Attempt::Done;
}

bool IpcClient::try_append(uint32_t op_id, QoS qos, const FrameHead& head,
                           std::span<const uint8_t> data, DeliveryConfirm& confirm) {
  // A realtime frame is flushed at once: it goes the full way.
  if (is_realtime(qos)) return false;
  // Registered before a byte can leave; the full way registers anew when this attempt fails.
  if (needs_ack(qos)) confirm.emplace(pending_->insert(op_id));
  if (!writer_->try_append(head, data)) return false;
  op_counter_ = op_id;
  return true;
}

asio::awaitable<BusResult<DeliveryConfirm>> IpcClient::send_frame(uint32_t op_id, QoS qos,
                                                                  const FrameHead& head,
                                                                  std::span<const uint8_t> data) {
  head_.resize(head.size());
  head.write(head_.data());
  FrameSend frame(*this, op_id, qos, head_, data);
  if (!frame.finished()) co_await finish(frame);
  co_return frame.result();
}

BusClient::Op<DeliveryConfirm> IpcClient::send(std::string_view target, BusPayload payload,
                                               QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  const auto data = payload.bytes();
  FrameHead head;
  if (auto r = message_head(head, op_id, target, qos, {}, data.size()); !r)
    co_return bus_fail(std::move(r.error()));
  trace_send(FrameOp::Message, target, qos);
  if (DeliveryConfirm confirm; try_append(op_id, qos, head, data, confirm)) co_return confirm;
  co_return co_await send_frame(op_id, qos, head, data);
}

BusClient::Op<DeliveryConfirm> IpcClient::send_zero_copy(std::string_view target, BusPayload header,
                                                         BusPayload payload, QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  const auto data = payload.bytes();
  FrameHead head;
  if (auto r = message_head(head, op_id, target, qos, header.bytes(), data.size()); !r)
    co_return bus_fail(std::move(r.error()));
  trace_send(FrameOp::Message, target, qos);
  if (DeliveryConfirm confirm; try_append(op_id, qos, head, data, confirm)) co_return confirm;
  co_return co_await send_frame(op_id, qos, head, data);
}

BusClient::Op<DeliveryConfirm> IpcClient::send_broadcast(std::string_view target,
                                                         BusPayload payload, QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  const auto data = payload.bytes();
  FrameHead head;
  if (auto r = broadcast_head(head, op_id, target, qos, data.size()); !r)
    co_return bus_fail(std::move(r.error()));
  trace_send(FrameOp::Broadcast, target, qos);
  if (DeliveryConfirm confirm; try_append(op_id, qos, head, data, confirm)) co_return confirm;
  co_return co_await send_frame(op_id, qos, head, data);
}

bool IpcClient::try_publish(std::string_view topic, std::span<const uint8_t> data, QoS qos) {
  // A frame to acknowledge, to flush at once or to trace goes the full way.
  if (qos != QoS::No || log_->should_log(spdlog::level::trace)) return false;
  const uint32_t op_id = following_op_id(op_counter_);
  FrameHead head;
  if (!publish_head(head, op_id, topic, qos, data.size())) return false;
  if (!writer_->try_append(head, data)) return false;
  op_counter_ = op_id;
  return true;
}

BusClient::Op<DeliveryConfirm> IpcClient::publish(std::string_view topic, BusPayload payload,
                                                  QoS qos) {
  // The usual publication costs one small coroutine frame: the full way is a coroutine of its own.
  if (try_publish(topic, payload.bytes(), qos)) co_return DeliveryConfirm();
  co_return co_await publish_frame(topic, payload.bytes(), qos);
}

BusClient::Op<DeliveryConfirm> IpcClient::publish_frame(std::string_view topic,
                                                        std::span<const uint8_t> data, QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  FrameHead head;
  if (auto r = publish_head(head, op_id, topic, qos, data.size()); !r)
    co_return bus_fail(std::move(r.error()));
  trace_send(FrameOp::PublishTopic, topic, qos);
  if (DeliveryConfirm confirm; try_append(op_id, qos, head, data, confirm)) co_return confirm;
  co_return co_await send_frame(op_id, qos, head, data);
}

BusClient::Op<DeliveryConfirm> IpcClient::publish_for(std::string_view topic,
                                                      std::string_view receiver, BusPayload payload,
                                                      QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  const auto data = payload.bytes();
  FrameHead head;
  if (auto r = publish_for_head(head, op_id, topic, receiver, qos, data.size()); !r)
    co_return bus_fail(std::move(r.error()));
  trace_send(FrameOp::PublishTopicFor, topic, qos);
  if (DeliveryConfirm confirm; try_append(op_id, qos, head, data, confirm)) co_return confirm;
  co_return co_await send_frame(op_id, qos, head, data);
}

BusClient::Op<DeliveryConfirm> IpcClient::topic_op(FrameOp op, std::string_view topic, QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  const auto head = encode_topic_head(op_id, op, qos, topic);
  if (!head) co_return bus_fail(head.error());
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(topic.data()),
                                       topic.size());
  FrameSend frame(*this, op_id, qos, *head, bytes);
  if (!frame.finished()) co_await finish(frame);
  co_return frame.result();
}

BusClient::Op<DeliveryConfirm> IpcClient::topics_op(FrameOp op, std::span<const std::string> topics,
                                                    QoS qos) {
  const uint32_t op_id = following_op_id(op_counter_);
  if (auto r = join_topics(joined_, topics); !r) co_return bus_fail(r.error());
  const auto head = encode_topics_head(op_id, op, qos, joined_);
  if (!head) co_return bus_fail(head.error());
  FrameSend frame(*this, op_id, qos, *head, joined_);
  if (!frame.finished()) co_await finish(frame);
  co_return frame.result();
}

BusClient::Op<DeliveryConfirm> IpcClient::subscribe(std::string_view topic, QoS qos) {
  return topic_op(FrameOp::SubscribeTopic, topic, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::unsubscribe(std::string_view topic, QoS qos) {
  return topic_op(FrameOp::UnsubscribeTopic, topic, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::exclude(std::string_view topic, QoS qos) {
  return topic_op(FrameOp::ExcludeTopic, topic, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::unexclude(std::string_view topic, QoS qos) {
  return topic_op(FrameOp::UnexcludeTopic, topic, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::subscribe_bulk(std::span<const std::string> topics,
                                                         QoS qos) {
  return topics_op(FrameOp::SubscribeTopic, topics, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::unsubscribe_bulk(std::span<const std::string> topics,
                                                           QoS qos) {
  return topics_op(FrameOp::UnsubscribeTopic, topics, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::exclude_bulk(std::span<const std::string> topics,
                                                       QoS qos) {
  return topics_op(FrameOp::ExcludeTopic, topics, qos);
}
BusClient::Op<DeliveryConfirm> IpcClient::unexclude_bulk(std::span<const std::string> topics,
                                                         QoS qos) {
  return topics_op(FrameOp::UnexcludeTopic, topics, qos);
}

BusClient::Op<void> IpcClient::ping() {
  FrameSend frame(*this, PING_FRAME, {}, FlushMode::Immediate);
  if (!frame.finished()) co_await finish(frame);
  co_return frame.status();
}

}  // namespace corvel
