// Channels between tasks: a bounded multi-producer channel and a one-shot reply.
//
// Both are safe to use from any worker thread (one internal mutex each). A task waiting on them
// is resumed on its own executor. A wait cancelled while parked throws
// std::system_error(asio::error::operation_aborted) and takes nothing from the channel.
#pragma once

#include <algorithm>
#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/wait_queue.h"

namespace orn::rt {

enum class SendResult {
  Sent,
  Full,    // try_send only: the channel holds `capacity` messages
  Closed,  // closed explicitly, by the last sender going, or by the receiver going
};

// Bounded multi-producer, single-consumer channel.
//   auto [tx, rx] = Channel<Frame>::open(queue_size);
// Closing: Sender::close() / Receiver::close(), dropping the last Sender, or dropping the
// Receiver. After closing, sends fail at once with Closed and every message still buffered is
// delivered before recv() reports the end; dropping the Receiver discards the buffer.
//
// A sender that must do something between knowing that its value will go in and putting it in
// (announce it elsewhere first) takes a place with reserve() and fills it with Permit::send; a
// sender that may wait only so long waits for room with wait_room_until.
//
// Racing a recv() against another operation: use rt::first_of or rt::with_timeout, which keep a
// message that arrived while the other side won. Asio's `||` operator drops the losing side's
// result, message included.
template <class T>
class Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mu;
    std::deque<T> buffer;
    const std::size_t capacity;
    std::size_t reserved = 0;  // places held by permits, not yet filled
    std::size_t senders = 1;
    bool closed = false;
    detail::WaitQueue receivers;
    detail::WaitQueue blocked_senders;

    // With mu held.
    bool has_room() const { return buffer.size() + reserved < capacity; }
    void close_locked() {
      if (closed) return;
      closed = true;
      receivers.wake_all();
      blocked_senders.wake_all();
    }
  };

 public:
  class Permit;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
      if (st_) {
        std::lock_guard lock(st_->mu);
        ++st_->senders;
      }
    }
    Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(st_, o.st_);
      return *this;
    }
    ~Sender() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->close_locked();
    }

    // Waits while the channel is full. Sent, or Closed (the value is then dropped).
    asio::awaitable<SendResult> send(T value) const {
      auto st = st_;
      for (;;) {
        {
          std::lock_guard lock(st->mu);
          if (st->closed) co_return SendResult::Closed;
          if (st->has_room()) {
            st->buffer.push_back(std::move(value));
            st->receivers.wake_one();
            co_return SendResult::Sent;
          }
        }
        co_await detail::park_unless(st->mu, st, st->blocked_senders,
                                     [s = st.get()] { return s->closed || s->has_room(); });
      }
    }

    // Waits while the channel is full, then holds a place for one value that no other sender can
    // take until the permit is used or dropped: for a sender that must do something else once it
    // knows the value will go in, and before it goes in. None when the channel is closed.
    asio::awaitable<std::optional<Permit>> reserve() const {
      auto st = st_;
      for (;;) {
        if (auto permit = try_reserve()) co_return permit;
        if (is_closed()) co_return std::nullopt;
        co_await detail::park_unless(st->mu, st, st->blocked_senders,
                                     [s = st.get()] { return s->closed || s->has_room(); });
      }
    }

    // Never waits: a place when the channel has room, none when it is full or closed.
    std::optional<Permit> try_reserve() const {
      std::lock_guard lock(st_->mu);
      if (st_->closed || !st_->has_room()) return std::nullopt;
      ++st_->reserved;
      return Permit(st_);
    }

    // Waits until the channel has room or is closed (true), or until `deadline` passes first
    // (false). Takes nothing: another sender may fill the room before this one sends.
    asio::awaitable<bool> wait_room_until(Clock::time_point deadline) const {
      auto st = st_;
      co_return co_await detail::park_until(st->mu, st, st->blocked_senders, deadline,
                                            [s = st.get()] { return s->closed || s->has_room(); });
    }

    // Never waits. Moves from `value` only when the result is Sent.
    SendResult try_send(T&& value) const {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return SendResult::Closed;
      if (!st_->has_room()) return SendResult::Full;
      st_->buffer.push_back(std::move(value));
      st_->receivers.wake_one();
      return SendResult::Sent;
    }

    // As try_send, but Full already while the channel holds `limit` messages or more: the
    // places above `limit` stay for senders that use try_send.
    SendResult try_send_below(T&& value, std::size_t limit) const {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return SendResult::Closed;
      if (st_->buffer.size() + st_->reserved >= std::min(limit, st_->capacity)) {
        return SendResult::Full;
      }
      st_->buffer.push_back(std::move(value));
      st_->receivers.wake_one();
      return SendResult::Sent;
    }

    // Never waits: moves values from the front of `values` into the channel, in order, as far
    // as it has room, under one lock and with at most one wake-up. How many went; none when the
    // channel is closed (then nothing is moved). With `limit`, as far as it holds fewer than
    // `limit` messages (as try_send_below).
    std::optional<std::size_t> try_send_some(
        std::span<T> values, std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return std::nullopt;
      const std::size_t held = st_->buffer.size() + st_->reserved;
      const std::size_t cap = std::min(limit, st_->capacity);
      const std::size_t room = held < cap ? cap - held : 0;
      const std::size_t n = std::min(values.size(), room);
      for (std::size_t i = 0; i < n; ++i) st_->buffer.push_back(std::move(values[i]));
      if (n > 0) st_->receivers.wake_one();
      return n;
    }

    void close() const {
      std::lock_guard lock(st_->mu);
      st_->close_locked();
    }

    bool is_closed() const {
      std::lock_guard lock(st_->mu);
      return st_->closed;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // A place held in the channel by Sender::reserve; counts as a buffered message until it is
  // filled by send() or given back by dropping the permit.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept {
      Permit gone(std::move(*this));
      st_ = std::move(o.st_);
      return *this;
    }
    ~Permit() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      --st_->reserved;
      st_->blocked_senders.wake_one();
    }

    // Puts `value` into the held place, never waiting. Closed when the channel was closed
    // meanwhile (the value is then dropped).
    SendResult send(T value) && {
      auto st = std::move(st_);
      std::unique_lock lock(st->mu);
      --st->reserved;
      if (st->closed) {
        lock.unlock();  // `value` is destroyed without the lock
        return SendResult::Closed;
      }
      st->buffer.push_back(std::move(value));
      st->receivers.wake_one();
      return SendResult::Sent;
    }

   private:
    friend class Sender;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver gone(std::move(*this));
      st_ = std::move(o.st_);
      return *this;
    }
    ~Receiver() {
      if (!st_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(st_->mu);
        st_->close_locked();
        dropped.swap(st_->buffer);
      }
    }

    // The next message; std::nullopt once the channel is closed and drained.
    asio::awaitable<std::optional<T>> recv() {
      auto st = st_;
      for (;;) {
        if (auto got = take(*st)) co_return std::move(*got);
        co_await detail::park_unless(st->mu, st, st->receivers,
                                     [s = st.get()] { return s->closed || !s->buffer.empty(); });
      }
    }

    // As recv(), bounded by `deadline`: Error::timeout() when it passes before a message or the
    // end of the channel comes. Cheaper than with_timeout around recv(): no timer of its own.
    asio::awaitable<Result<std::optional<T>>> recv_until(Clock::time_point deadline) {
      auto st = st_;
      for (;;) {
        if (auto got = take(*st)) co_return std::move(*got);
        if (!co_await detail::park_until(st->mu, st, st->receivers, deadline, [s = st.get()] {
              return s->closed || !s->buffer.empty();
            })) {
          co_return fail(Error::timeout());
        }
      }
    }

    // Waits for a message, then moves the buffered ones into `out` (emptied first), at most
    // `max` of them, in order: one lock and at most one wake-up for the lot. False once the
    // channel is closed and drained.
    asio::awaitable<bool> recv_some(std::vector<T>& out,
                                    std::size_t max = std::numeric_limits<std::size_t>::max()) {
      out.clear();
      auto st = st_;
      for (;;) {
        {
          std::lock_guard lock(st->mu);
          if (!st->buffer.empty()) {
            const std::size_t n = std::min(max == 0 ? 1 : max, st->buffer.size());
            const auto end = st->buffer.begin() + static_cast<std::ptrdiff_t>(n);
            for (auto it = st->buffer.begin(); it != end; ++it) out.push_back(std::move(*it));
            st->buffer.erase(st->buffer.begin(), end);
            st->blocked_senders.wake_all();
            co_return true;
          }
          if (st->closed) co_return false;
        }
        co_await detail::park_unless(st->mu, st, st->receivers,
                                     [s = st.get()] { return s->closed || !s->buffer.empty(); });
      }
    }

    // Refuses further sends; what is buffered can still be received.
    void close() {
      std::lock_guard lock(st_->mu);
      st_->close_locked();
    }

    std::size_t size() const {
      std::lock_guard lock(st_->mu);
      return st_->buffer.size();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // The next message, or the end once the channel is closed and drained; none while it is open
    // and empty.
    static std::optional<std::optional<T>> take(State& st) {
      std::lock_guard lock(st.mu);
      if (!st.buffer.empty()) {
        std::optional<std::optional<T>> v(std::in_place, std::move(st.buffer.front()));
        st.buffer.pop_front();
        st.blocked_senders.wake_one();
        return v;
      }
      if (st.closed) return std::optional<std::optional<T>>(std::in_place);
      return std::nullopt;
    }
    std::shared_ptr<State> st_;
  };

  // A capacity of 0 is taken as 1.
  static std::pair<Sender, Receiver> open(std::size_t capacity) {
    auto st = std::make_shared<State>(capacity);
    return {Sender(st), Receiver(st)};
  }
};

// One value from one sender to one receiver (a reply).
//   auto [tx, rx] = OneShot<Result<void>>::open();
// Sender::send reports false when the receiver has gone: the value is dropped and the caller goes
// on. Dropping the Sender without sending completes recv() with std::nullopt ("closed").
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_gone = false;
    detail::WaitQueue waiter;
    // Set by Receiver::when_done: takes the outcome in place of a waiting receiver.
    std::function<void(std::optional<T>)> done;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      Sender gone(std::move(*this));
      st_ = std::move(o.st_);
      return *this;
    }
    ~Sender() {
      if (!st_) return;
      std::function<void(std::optional<T>)> done;
      {
        std::lock_guard lock(st_->mu);
        if (st_->sender_done) return;
        st_->sender_done = true;
        st_->waiter.wake_all();
        done.swap(st_->done);
      }
      if (done) done(std::nullopt);
    }

    // Delivers `value`; false when the receiver has gone or a value was already sent.
    bool send(T value) {
      if (!st_) return false;
      std::function<void(std::optional<T>)> done;
      {
        std::lock_guard lock(st_->mu);
        if (st_->receiver_gone || st_->sender_done) return false;  // `value` destroyed unlocked
        st_->sender_done = true;
        if (!st_->done) {
          st_->value.emplace(std::move(value));
          st_->waiter.wake_all();
          return true;
        }
        done.swap(st_->done);
      }
      // The hook runs outside the lock, in the sender's context.
      done(std::move(value));
      return true;
    }

    // True once the receiver has gone.
    bool is_closed() const {
      std::lock_guard lock(st_->mu);
      return st_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      Receiver gone(std::move(*this));
      st_ = std::move(o.st_);
      return *this;
    }
    ~Receiver() {
      if (!st_) return;
      std::optional<T> dropped;
      std::function<void(std::optional<T>)> hook;
      std::lock_guard lock(st_->mu);
      st_->receiver_gone = true;
      dropped.swap(st_->value);
      hook.swap(st_->done);
    }

    // Hands the outcome to `done` instead of a task awaiting it, which saves the waiting task a
    // trip through the executor when it waits for something else anyway: `done` gets the value,
    // or none when the sender goes without sending, in the sender's context as it sends or goes,
    // or at once when that has happened already. Not called once this receiver is gone; recv()
    // after it finds nothing.
    void when_done(std::function<void(std::optional<T>)> done) {
      std::optional<T> v;
      {
        std::lock_guard lock(st_->mu);
        if (!st_->sender_done) {
          st_->done = std::move(done);
          return;
        }
        v.swap(st_->value);
      }
      done(std::move(v));
    }

    // The value, or std::nullopt when the sender went without sending (or it was taken already).
    asio::awaitable<std::optional<T>> recv() {
      auto st = st_;
      if (auto done = take(*st)) co_return std::move(*done);
      co_await detail::park_unless(st->mu, st, st->waiter,
                                   [s = st.get()] { return s->sender_done; });
      std::lock_guard lock(st->mu);
      std::optional<T> v;
      v.swap(st->value);
      co_return v;
    }

    // As recv(), bounded by `deadline`: Error::timeout() when it passes first.
    asio::awaitable<Result<std::optional<T>>> recv_until(Clock::time_point deadline) {
      auto st = st_;
      if (!co_await detail::park_until(st->mu, st, st->waiter, deadline,
                                       [s = st.get()] { return s->sender_done; })) {
        co_return fail(Error::timeout());
      }
      std::lock_guard lock(st->mu);
      std::optional<T> v;
      v.swap(st->value);
      co_return v;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

    // The outcome once the sender is done (its value, or none), without a trip through the
    // executor; none while it is still to come.
    static std::optional<std::optional<T>> take(State& st) {
      std::lock_guard lock(st.mu);
      if (!st.sender_done) return std::nullopt;
      std::optional<std::optional<T>> v(std::in_place);
      v->swap(st.value);
      return v;
    }
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> open() {
    auto st = std::make_shared<State>();
    return {Sender(st), Receiver(st)};
  }
};

}  // namespace orn::rt
