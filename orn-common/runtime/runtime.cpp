#include "orn-common/runtime/runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <mimalloc.h>  // the option's name only: the allocator is found at run time
#include <signal.h>

#include <asio/detail/memory.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/timer.h"

namespace orn::rt {

void process_hygiene() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

std::chrono::milliseconds keep_freed_memory(std::chrono::milliseconds delay) {
  using GetOption = long (*)(mi_option_t);
  using SetOption = void (*)(mi_option_t, long);
  static const auto get = reinterpret_cast<GetOption>(::dlsym(RTLD_DEFAULT, "mi_option_get"));
  static const auto set = reinterpret_cast<SetOption>(::dlsym(RTLD_DEFAULT, "mi_option_set"));
  if (get == nullptr || set == nullptr) return delay;
  const std::chrono::milliseconds before(get(mi_option_decommit_delay));
  set(mi_option_decommit_delay, static_cast<long>(delay.count()));
  return before;
}

namespace {

// Empties one of the calling thread's caches of recycled blocks: each take hands out a cached
// block, or a new one once the cache is empty, and none goes back.
template <class Purpose>
void drop_recycled(asio::detail::thread_info_base* this_thread) {
  for (int i = Purpose::begin_mem_index; i < Purpose::end_mem_index; ++i) {
    asio::aligned_delete(asio::detail::thread_info_base::allocate(Purpose(), this_thread, 1));
  }
}

}  // namespace

void drop_recycled_blocks() {
  using asio::detail::thread_info_base;
  // Every cache there is: a newer Asio with another would otherwise keep that one full.
  static_assert(static_cast<int>(thread_info_base::max_mem_index) ==
                static_cast<int>(thread_info_base::parallel_group_tag::end_mem_index));
  thread_info_base* const this_thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (this_thread == nullptr) return;
  drop_recycled<thread_info_base::default_tag>(this_thread);
  drop_recycled<thread_info_base::awaitable_frame_tag>(this_thread);
  drop_recycled<thread_info_base::executor_function_tag>(this_thread);
  drop_recycled<thread_info_base::cancellation_signal_tag>(this_thread);
  drop_recycled<thread_info_base::parallel_group_tag>(this_thread);
}

namespace detail {

// The number of worker threads of a Runtime's io_context.
class WorkerCount : public asio::execution_context::service {
 public:
  using key_type = WorkerCount;
  static asio::execution_context::id id;
  explicit WorkerCount(asio::execution_context& ctx, std::size_t n = 1)
      : service(ctx), workers(n) {}
  void shutdown() override {}
  const std::size_t workers;
};

asio::execution_context::id WorkerCount::id;

}  // namespace detail

asio::awaitable<void> release_free_memory_on_each_worker(std::chrono::milliseconds wait) {
  const auto ex = co_await asio::this_coro::executor;
  auto& ctx = detail::context_of(ex);
  // Only a Runtime counts its workers, on its io_context.
  const std::size_t n = asio::has_service<detail::WorkerCount>(ctx)
                            ? asio::use_service<detail::WorkerCount>(ctx).workers
                            : 1;
  if (n <= 1) {
    release_free_memory();
    co_return;
  }
  // One job per worker, each held until all have started or `wait` has passed: a worker that
  // runs one cannot take another meanwhile, so each free worker runs its own.
  struct Meeting {
    std::mutex mu;
    std::condition_variable all_in;
    std::size_t arrived = 0;
    std::size_t left;
    OneShot<bool>::Sender done;
  };
  auto [tx, rx] = OneShot<bool>::open();
  auto meeting = std::make_shared<Meeting>();
  meeting->left = n;
  meeting->done = std::move(tx);
  const auto until = Clock::now() + wait;
  for (std::size_t i = 0; i < n; ++i) {
    asio::post(static_cast<asio::io_context&>(ctx).get_executor(), [meeting, n, until] {
      {
        std::unique_lock lock(meeting->mu);
        if (++meeting->arrived == n) meeting->all_in.notify_all();
        meeting->all_in.wait_until(lock, until, [&] { return meeting->arrived >= n; });
      }
      release_free_memory();
      std::lock_guard lock(meeting->mu);
      if (--meeting->left == 0) meeting->done.send(true);
    });
  }
  (void)co_await rx.recv();
}

void release_free_memory() {
  drop_recycled_blocks();
  using Collect = void (*)(bool);
  static const auto collect = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  if (collect != nullptr) collect(true);
}

namespace detail {

asio::execution_context::id BlockingService::id;

BlockingService::BlockingService(asio::execution_context& ctx, std::size_t threads)
    : service(ctx), pool_(std::make_unique<asio::thread_pool>(threads == 0 ? 1 : threads)) {}

BlockingService::~BlockingService() = default;

void BlockingService::shutdown() {
  // Runs while the io_context's other services still exist: jobs still queued hold suspended
  // tasks, whose destruction may touch timers and sockets of that context.
  if (!pool_) return;
  pool_->stop();
  pool_->join();
  pool_.reset();
}

asio::thread_pool::executor_type BlockingService::executor() { return pool_->get_executor(); }

asio::thread_pool::executor_type blocking_executor(const asio::any_io_executor& ex) {
  return asio::use_service<BlockingService>(context_of(ex)).executor();
}

namespace {

// Installed by a Runtime whose io_context is run by one thread only.
class SingleWorker : public asio::execution_context::service {
 public:
  using key_type = SingleWorker;
  static asio::execution_context::id id;
  explicit SingleWorker(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};

asio::execution_context::id SingleWorker::id;

}  // namespace

void mark_single_worker(asio::io_context& io) { asio::make_service<SingleWorker>(io); }

namespace {

// A Runtime's connection thread (connection_executor), a service of the Runtime's io_context
// made at the first use. Its io_context outlives the Runtime's tasks: they may hold sockets of
// it until the Runtime's io_context destroys them, so it goes only with the service.
class ConnectionThread : public asio::execution_context::service {
 public:
  using key_type = ConnectionThread;
  static asio::execution_context::id id;
  explicit ConnectionThread(asio::execution_context& ctx)
      : service(ctx), io_(1), work_(io_.get_executor()) {
    mark_single_worker(io_);
    thread_ = std::thread([this] {
      enter_worker(io_);
      io_.run();
    });
  }
  ~ConnectionThread() override { stop(); }
  void shutdown() override { stop(); }
  // Ends the thread; its tasks stay suspended until the service goes. Idempotent.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

asio::execution_context::id ConnectionThread::id;

}  // namespace

asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
  auto& ctx = context_of(ex);
  if (!asio::has_service<WorkerCount>(ctx) || asio::use_service<WorkerCount>(ctx).workers <= 1) {
    return new_strand(ex);
  }
  return asio::use_service<ConnectionThread>(ctx).executor();
}

void stop_connection_thread(asio::execution_context& ctx) {
  if (asio::has_service<ConnectionThread>(ctx)) asio::use_service<ConnectionThread>(ctx).stop();
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  std::optional<IoExecutor> io;
  if (auto* strand = ex.target<asio::strand<IoExecutor>>()) io = strand->get_inner_executor();
  if (auto* plain = ex.target<IoExecutor>()) io = *plain;
  if (!io) return asio::make_strand(ex);
  // One thread runs every handler of such a context in turn already: a strand would only add a
  // hand-over per completion.
  if (asio::has_service<SingleWorker>(io->context())) return *io;
  return asio::make_strand(*io);
}

bool is_operation_aborted(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

void report_task_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    fmt::print(stderr, "task ended by an exception: {}\n", ex.what());
  } catch (...) {
    fmt::print(stderr, "task ended by an exception\n");
  }
}

void rethrow_unless_aborted(std::exception_ptr e) {
  if (e && !is_operation_aborted(e)) std::rethrow_exception(e);
}

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace detail

// The io_context is told how many threads run it, so that work queued by one worker wakes an
// idle one. Telling it one thread would keep a worker's posts in that worker's own queue until
// its handler returns: a slow handler, or one that waits for another task, would then hold up (or
// deadlock) work the other workers could run. Work that one task hands another stays on the
// thread anyway where it can (wait_queue.h: wakes are continuations).
Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : io_(static_cast<int>(workers == 0 ? 1 : workers)) {
  asio::make_service<detail::BlockingService>(io_, blocking_threads);
  asio::make_service<detail::WorkerCount>(io_, workers == 0 ? 1 : workers);
  if (workers <= 1) detail::mark_single_worker(io_);
  work_.emplace(io_.get_executor());
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      detail::enter_worker(io_);
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  detail::stop_connection_thread(io_);
  // The blocking pool goes first: a job still running when the workers stopped posts its
  // completion to its task's strand, which must not race with the strand service's shutdown.
  asio::use_service<detail::BlockingService>(io_).shutdown();
  // io_'s destructor then shuts its services down: suspended tasks and queued blocking jobs are
  // destroyed while every service still exists.
}

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

TickSchedule::TickSchedule(Clock::time_point start, Duration period, MissedTick policy)
    : start_(start),
      next_(start),
      period_(period > Duration::zero() ? period : Duration(1)),
      policy_(policy) {}

Clock::time_point TickSchedule::take(Clock::time_point now) {
  const auto due = next_;
  // Saturating: a period of centuries must not wrap the clock into the past.
  const auto end = Clock::time_point::max();
  next_ = end - next_ > period_ ? next_ + period_ : end;
  if (policy_ == MissedTick::Skip && next_ <= now && next_ != end) {
    const auto periods = (now - next_) / period_ + 1;
    next_ = (end - next_) / period_ > periods ? next_ + periods * period_ : end;
  }
  return due;
}

Ticker::Ticker(const asio::any_io_executor& ex, Duration period, MissedTick policy)
    : timer_(ex), schedule_(Clock::now(), period, policy) {}

asio::awaitable<Clock::time_point> Ticker::tick() {
  if (Clock::now() < schedule_.due()) {
    timer_.expires_at(schedule_.due());
    co_await timer_.async_wait(asio::use_awaitable);
  }
  co_return schedule_.take(Clock::now());
}

}  // namespace orn::rt
