// The sending side of one bus connection. Every byte a client sends passes through it: writes are
// serialised by a lock, gathered in a buffer of buf_size bytes, and leave for the socket at once
// (FlushMode::Immediate), by a flush planned by the first deferred write that leaves bytes
// waiting, when the buffer overflows, or a last time when the writer is destroyed (the
// final-flush task).
//
// A planned flush takes every byte written while it waits. For a buf_ttl of 50 us or more it
// comes buf_ttl after the write that planned it, by an alarm of the runtime set once per plan. A
// shorter buf_ttl is below what a timer can keep, so no timer is set: the flush runs on the
// writing thread as soon as the writing task lets go of it, and the frames that task wrote in the
// meantime leave with it. Should the thread stay busy meanwhile with task after task sending a
// message (a burst of replies, each caller sending its next call), a message that finds the
// oldest waiting byte buf_ttl old sends what the socket takes at once. Either way, nothing is
// planned, armed or awake while nothing waits.
//
// Socket writes are non-blocking attempts under a second lock, which keeps them in the order the
// bytes were taken; only when the socket accepts nothing more does a write wait for it to drain
// (the socket's descriptor is in the reactor only for such a wait). A planned flush that comes due
// while a writer holds the lock is left to that writer, which makes it as it lets go; what a flush
// cannot write at once goes to the flush task, which hands the buffered bytes over before it
// waits for the socket, so writes go on filling the buffer meanwhile. No waiter spins: a busy lock
// parks the task in arrival order. A write abandoned by its caller leaves the buffers consistent:
// what it had taken stays taken, and the `taken` count it was given says how much.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "corvel/bus_error.h"
#include "corvel/protocol.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"

namespace corvel {

// A stream socket of any family: the bus runs over UNIX-domain and TCP sockets alike.
using Socket = asio::generic::stream_protocol::socket;

enum class FlushMode : uint8_t {
  NoFlush = 0,    // the bytes may stay in the buffer
  Deferred = 1,   // plan a flush, unless one is planned already
  Immediate = 2,  // write the whole buffer out before returning
};

namespace detail {
struct BufferedStream;
}

class BusWriter {
 public:
  using Duration = orn::rt::Duration;

  // Takes over the sending side of a connected socket and starts the flush task and the
  // final-flush task on `ex`. buf_size 0 turns buffering off; `timeout` bounds each wait of the
  // flush tasks (a wait of the flush task lasts a few milliseconds at least, however short it).
  BusWriter(const asio::any_io_executor& ex, Socket socket, size_t buf_size, Duration buf_ttl,
            Duration timeout);
  // Stops the flush task and fires the final flush, which writes out what is still buffered
  // (within `timeout`) and then shuts the sending direction of the socket down.
  ~BusWriter();
  BusWriter(const BusWriter&) = delete;
  BusWriter& operator=(const BusWriter&) = delete;

  // Takes every byte of `bytes` past `*taken` (0 when `taken` is null), advancing the count as
  // bytes go into the buffer or the socket, then acts on `mode`. No time limit of its own.
  // Errors: Eof for an ended stream, a broken pipe or a reset; Io otherwise.
  asio::awaitable<BusResult<void>> write(std::span<const uint8_t> bytes, FlushMode mode,
                                         size_t* taken = nullptr);
  // As write, within `limit` from now (waiting for the lock included): Timeout when it passes,
  // `taken` then saying how far the write got.
  asio::awaitable<BusResult<void>> write_within(std::span<const uint8_t> bytes, FlushMode mode,
                                                size_t& taken, Duration limit);

  enum class Attempt {
    Done,        // both blocks taken and flushed as the mode asks
    Busy,        // the buffer or the socket is in use by a flush: the counts say how far it went
    WouldBlock,  // the socket takes nothing more for now: the counts say how far it went
  };
  // The two writes of one frame (the first block with NoFlush, the second with `mode`), made
  // without waiting: when the lock is free, as much is taken as the buffer and the socket accept
  // at once. The caller goes on with write() from the counts unless the result is Done.
  BusResult<Attempt> try_write_frame(std::span<const uint8_t> first,
                                     std::span<const uint8_t> second, FlushMode mode,
                                     size_t& first_taken, size_t& second_taken);

  // A frame's two blocks, the first given as `head`, appended to the buffer without waiting and
  // followed by a deferred flush: false (nothing done) unless the lock is free, the stream sound
  // and the buffer has room for the whole frame. The caller then goes the full way.
  bool try_append(const FrameHead& head, std::span<const uint8_t> data);

  // Marks the stream unusable (a frame was cut off part-way): every later write fails with
  // `error`, nothing more is flushed, and the socket is shut down in both directions.
  void break_stream(BusError error);

  // Bytes taken and not yet handed to the socket.
  size_t buffered() const;

  // Where the flush task has got to, for tests that line other writers up against it.
  enum class FlushTaskPoint : uint8_t {
    LockWait,  // about to wait for the buffer's lock
    TimedOut,  // its wait for the lock or for the socket ran out of time
  };
  // For tests: `hook` is called by the flush task at each point, on its own thread (never on the
  // way of a write). Set before the first write.
  void set_flush_task_hook(std::function<void(FlushTaskPoint)> hook);

 private:
  // After a deferred write, with the lock held: plans a flush, unless one is planned already.
  void request_flush();

  std::shared_ptr<detail::BufferedStream> stream_;
  std::optional<orn::rt::OneShot<std::monostate>::Sender> final_trigger_;
  orn::rt::TaskHandle<void> flush_task_;
};

}  // namespace corvel
