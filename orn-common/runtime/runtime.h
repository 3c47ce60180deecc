// The asynchronous runtime every service runs on: one io_context driven by N worker threads, a
// blocking pool for file, YAML, SQLite, compression and crypto work, tasks with handles, and the
// process-wide set-up done once at start.
//
// Tasks are Asio C++20 coroutines (asio::awaitable<T>). Each spawned task runs on a strand of its
// own: its code never runs on two threads at once, while different tasks run in parallel on the
// workers. With one worker (the services' default) that thread runs every handler in turn
// already, and tasks run on the io_context itself, without a strand's hand-over per completion.
// Work one task hands to another stays on the thread that hands it over where it can
// (wait_queue.h); other work queued by a worker wakes an idle one (runtime.cpp). Cancellation
// follows Asio: an operation cancelled while suspended throws std::system_error with
// asio::error::operation_aborted, which unwinds the task.
//
// Descriptor rule (every helper that opens descriptors follows it): every descriptor this process
// opens is close-on-exec from the moment it exists, so a child process never inherits the bus
// socket, a block file or a pipe of another run. Use the atomic forms: O_CLOEXEC for open(),
// SOCK_CLOEXEC for socket() (Asio opens sockets without it: open the socket yourself with
// ::socket(domain, type | SOCK_CLOEXEC, 0) and hand it over with socket.assign(protocol, fd)
// before connecting), pipe2(O_CLOEXEC), accept4(SOCK_CLOEXEC), F_DUPFD_CLOEXEC, EFD_CLOEXEC.
// Never set FD_CLOEXEC afterwards with fcntl: a child started by another thread in between
// would inherit the descriptor. The child-process runner also closes every descriptor above 2 in
// the child before exec, as a second guard.
//
// Compiler fault to keep clear of (GCC 12): inside a coroutine, a braced aggregate temporary
// (`Msg{a, b}` of a struct without constructors) or a lambda with captures, written inside an
// expression that contains co_await, is copied bit by bit into the coroutine frame and destroyed
// twice. Name such values before the co_await:
//   Msg m{a, b};  co_await tx.send(std::move(m));     // not: co_await tx.send(Msg{a, b});
// Trivially copyable aggregates and capture-free lambdas are not affected.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/wait_queue.h"

namespace orn::rt {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Process-wide set-up, called first thing in main(): ignores SIGPIPE, so that a write to a closed
// socket or pipe fails with EPIPE instead of killing the service. Idempotent.
void process_hygiene();

// Frees the blocks Asio keeps for reuse on the calling thread (coroutine frames and operations of
// tasks that ended), when it runs inside a runtime's io_context; else nothing happens. Each is
// one of the last freed, so after a surge of tasks they are scattered through memory the surge
// took, and every one of them holds the allocator's page it sits in resident.
void drop_recycled_blocks();

// Hands the memory the calling thread's heap holds free back to the system at once, pages freed
// by other threads included, when the process runs on mimalloc (the services do; the sanitizer
// builds do not, and then nothing happens), after drop_recycled_blocks(). The allocator otherwise
// does so only while the thread keeps allocating, and a thread that only waits keeps what it once
// held. For the end of a start-up or of a surge that made and dropped much, not for a hot path.
void release_free_memory();

// release_free_memory() on each worker thread of the Runtime whose task awaits it (on the
// calling thread alone when it has one worker, or the task does not run on a Runtime). Each
// worker runs it once all of them are free to, or once `wait` has passed: a busy worker is not
// waited for longer, and the others do not wait past it; then it runs where it can. For a quiet
// moment after a surge, as it may hold every worker that long.
asio::awaitable<void> release_free_memory_on_each_worker(
    std::chrono::milliseconds wait = std::chrono::milliseconds(20));

// How long memory the process frees stays with it before it goes back to the system, when the
// process runs on mimalloc (else nothing happens); the allocator's own default is 25 ms. A
// process that moves large buffers again and again at a slower pace than that (a replicated block
// every few tens of milliseconds) otherwise takes each of them fresh from the system, which costs
// a page fault per 4 KiB touched. Freed memory still goes back once it has lain unused that long.
// Returns the delay that held before (`delay` itself when the process does not run on mimalloc).
std::chrono::milliseconds keep_freed_memory(std::chrono::milliseconds delay);

namespace detail {

// The blocking pool of an execution context; the Runtime installs it with its configured size.
class BlockingService : public asio::execution_context::service {
 public:
  using key_type = BlockingService;
  static asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& ctx, std::size_t threads = 4);
  ~BlockingService() override;
  void shutdown() override;
  asio::thread_pool::executor_type executor();

 private:
  std::unique_ptr<asio::thread_pool> pool_;
};

asio::thread_pool::executor_type blocking_executor(const asio::any_io_executor& ex);

// A new strand on the io_context behind `ex` (not a strand nested in ex's own strand); the
// io_context's own executor when a Runtime of one worker runs it.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);
void mark_single_worker(asio::io_context& io);

// Where a connection whose every round trip counts (a pub/sub transport's socket and the tasks
// that read, write and keep it) runs: its work never runs on two threads at once, as on a strand.
// A socket served by an io_context of several workers costs two sleeps and a wake-up per event:
// the worker that waited on the sockets takes the completion and first wakes an idle worker to
// wait in its place (Asio's scheduler), where a thread of its own waits and runs it alone. So on
// a Runtime of several workers this is its connection thread: one more thread with an io_context
// of its own, started at the first such connection and shared by all of them; with one worker
// (or outside a Runtime) a new strand on `ex`'s io_context. Work there must neither wait nor take
// long, and nothing there runs blocking work (orn::rt::blocking): it would hold every connection
// of the thread.
asio::any_io_executor connection_executor(const asio::any_io_executor& ex);
// Ends the connection thread of the Runtime whose io_context is `ctx`, if it has one started.
void stop_connection_thread(asio::execution_context& ctx);

// Writes "task ended by an exception: ..." on standard error: a task that throws has a bug.
void report_task_exception(std::exception_ptr e);

bool is_operation_aborted(std::exception_ptr e);

template <class T>
struct TaskState {
  explicit TaskState(asio::any_io_executor ex) : strand(std::move(ex)) {}

  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> finished{false};
  std::atomic<bool> abort_requested{false};
  std::mutex mu;
  WaitQueue joiners;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    if (e && !(abort_requested && is_operation_aborted(e))) report_task_exception(e);
    std::lock_guard lock(mu);
    error = std::move(e);
    finished = true;
    joiners.wake_all();
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    st->value = true;
  } else {
    auto v = co_await std::move(task);
    st->value.emplace(std::move(v));
  }
}

}  // namespace detail

// Handle of a spawned task. Copies share the task. Dropping every handle detaches the task: it
// runs on until it ends by itself. A handle must not outlive its runtime: it holds the task's
// strand, which belongs to the runtime's io_context.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests cancellation. The task ends at its next suspension point (an operation in progress
  // is cancelled, work on the blocking pool is not interrupted). No effect on a finished task.
  void abort() const {
    if (!st_ || st_->finished) return;
    st_->abort_requested = true;
    asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::terminal); });
  }

  bool is_finished() const { return st_ && st_->finished; }

  // Waits for the task to end. Gives its value; ErrorKind::Aborted when it was aborted before it
  // completed; ErrorKind::Other "task ended by an exception: ..." when it threw. A value that is
  // not copyable is moved out: join such a task once.
  asio::awaitable<Result<T>> join() const {
    auto st = st_;
    co_await detail::park_unless(st->mu, st, st->joiners,
                                 [s = st.get()] { return s->finished.load(); });
    std::lock_guard lock(st->mu);
    if (st->error) {
      if (st->abort_requested && detail::is_operation_aborted(st->error)) {
        co_return fail(ErrorKind::Aborted, "task aborted");
      }
      try {
        std::rethrow_exception(st->error);
      } catch (const std::exception& e) {
        co_return fail(ErrorKind::Other, std::string("task ended by an exception: ") + e.what());
      } catch (...) {
        co_return fail(ErrorKind::Other, "task ended by an exception");
      }
    }
    if constexpr (std::is_void_v<T>) {
      co_return Result<void>();
    } else if constexpr (std::is_copy_constructible_v<T>) {
      co_return *st->value;
    } else {
      co_return std::move(*st->value);
    }
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a strand of its own on the io_context behind `ex` (inside a task:
// `rt::spawn(co_await asio::this_coro::executor, work())`).
template <class T>
TaskHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(detail::new_strand(ex));
  asio::co_spawn(st->strand, detail::run_task(st, std::move(task)),
                 asio::bind_cancellation_slot(st->signal.slot(),
                                              [st](std::exception_ptr e) { st->finish(e); }));
  return TaskHandle<T>(st);
}

class Runtime {
 public:
  // `workers` threads run the io_context (at least 1); `blocking_threads` run blocking work.
  explicit Runtime(std::size_t workers, std::size_t blocking_threads = 4);
  // Stops the workers, then destroys the tasks still suspended and the blocking pool's queued
  // jobs (a blocking job in progress is waited for).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  TaskHandle<T> spawn(asio::awaitable<T> task) {
    return rt::spawn(executor(), std::move(task));
  }

  // Runs `task` on the runtime and blocks the calling thread until it ends; returns its value or
  // rethrows its exception. Never call it from a worker thread. The task is posted, never started
  // inline: called from a worker all the same (a test's polling predicate), it must not run on
  // the thread that then blocks here, where the work it hands on to run after it (wait_queue.h,
  // the bus writer's flush) would wait for the block to end.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

  // As block_on, for a caller that has something to do while it waits: the task's value or
  // exception comes through the future.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    auto strand = detail::new_strand(executor());
    asio::post(strand, [strand, task = std::move(task), done]() mutable {
      asio::co_spawn(strand, fulfil(std::move(task), std::move(done)), asio::detached);
    });
    return result;
  }

 private:
  template <class T>
  static asio::awaitable<void> fulfil(asio::awaitable<T> task,
                                      std::shared_ptr<std::promise<T>> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        done->set_value();
      } else {
        done->set_value(co_await std::move(task));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on the blocking pool and resumes the calling task with its result (or rethrows what it
// threw). `fn` is moved to the pool; it runs to its end even when the task is cancelled meanwhile.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto pool = detail::blocking_executor(co_await asio::this_coro::executor);
  auto start = [pool, &fn](auto handler) {
    asio::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
      Slot out{};
      std::exception_ptr e;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        e = std::current_exception();
      }
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), e, out = std::move(out)]() mutable {
        std::move(h)(e, std::move(out));
      });
    });
  };
  Slot r =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Slot)>(
          start, asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*r);
}

// Runs `fn` on the blocking pool of `ex`'s context without a task around it: the work starts at
// once, even while every worker is busy (a task would first wait for a worker to start it). Its
// outcome goes wherever `fn` sends it, a OneShot for instance; `fn` must not throw.
template <class F>
void post_blocking(const asio::any_io_executor& ex, F fn) {
  asio::post(detail::blocking_executor(ex), [fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      detail::report_task_exception(std::current_exception());
    }
  });
}

// Suspends the calling task for `d` (steady clock, nanosecond resolution).
asio::awaitable<void> sleep(Duration d);
asio::awaitable<void> sleep_until(Clock::time_point t);

}  // namespace orn::rt
