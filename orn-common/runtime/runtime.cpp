#include "orn-common/runtime/runtime.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <mimalloc.h>  // the option's name only: the allocator is found at run time
#include <signal.h>

#include <cstdio>
#include <system_error>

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

void release_free_memory() {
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
