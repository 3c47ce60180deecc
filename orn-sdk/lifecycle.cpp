#include "orn-sdk/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "corvel/bus_error.h"
#include "grist/process.h"
#include "orn-common/log.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/bus_log.h"

namespace orn {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);

std::mutex panic_mu;
std::optional<Duration> PANIC_DELAY;
std::atomic<bool> PANIC_ARMED{false};

// Writes a line on standard error without the logging facade (the signal tasks report here).
void error_line(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

asio::awaitable<void> stop_on_signal(std::shared_ptr<asio::signal_set> set) {
  co_await set->async_wait(asio::use_awaitable);
  request_stop();
  // The listener stays registered: later signals are absorbed without effect.
  for (;;) co_await set->async_wait(asio::use_awaitable);
}

asio::awaitable<void> absorb_signal(std::shared_ptr<asio::signal_set> set) {
  for (;;) co_await set->async_wait(asio::use_awaitable);
}

// A listener for `signal`, registered now; none when it cannot be created.
std::shared_ptr<asio::signal_set> listen(const asio::any_io_executor& ex, int signal,
                                         const char* name) {
  auto set = std::make_shared<asio::signal_set>(ex);
  asio::error_code ec;
  set->add(signal, ec);
  if (ec) {
    error_line(std::string("unable to listen for ") + name + ": " + ec.message());
    return nullptr;
  }
  return set;
}

// Publishes {"status": <status>} on the status topic and waits for the broker's acknowledgement;
// the caller holds the bus lock throughout.
asio::awaitable<Result<void>> publish_status(corvel::BusClient& bus, std::string_view status) {
  msgpack::Buffer payload;
  msgpack::write_map_header(payload, 1);
  msgpack::write_str(payload, "status");
  msgpack::write_str(payload, status);
  corvel::BusPayload owned(std::move(payload));
  auto confirm = co_await bus.publish(kStatusTopic, std::move(owned), corvel::QoS::Processed);
  if (!confirm) co_return fail(corvel::from_bus_error(confirm.error()));
  if (*confirm) {
    auto ack = co_await (*confirm)->recv();
    if (!ack) co_return fail(ErrorKind::IOError, "channel closed");
    if (!*ack) co_return fail(corvel::from_bus_error(ack->error()));
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> report_status(rt::Mutex& lock, corvel::BusClient& bus,
                                            std::string_view status) {
  auto guard = co_await lock.lock();
  co_return co_await publish_status(bus, status);
}

asio::awaitable<Result<void>> report_status(corvel::LockedBusClient& bus, std::string_view status) {
  auto client = co_await bus.lock();
  co_return co_await publish_status(*client, status);
}

// Sets SERVICE_ACTIVE once "ready" was acknowledged.
void set_active() {
  // A stop requested while the report was on its way wins: the service does not serve. Set, then
  // look: a stop path that cleared the flag just before it is set here has already set
  // SERVICE_TERMINATING (seen here, or by the main wait).
  SERVICE_ACTIVE.store(true);
  if (SERVICE_TERMINATING.load()) SERVICE_ACTIVE.store(false);
}

}  // namespace

asio::awaitable<Result<void>> mark_ready(rt::Mutex& lock, corvel::BusClient& bus) {
  auto ok = co_await report_status(lock, bus, "ready");
  if (ok) set_active();
  co_return ok;
}

asio::awaitable<Result<void>> mark_ready(corvel::LockedBusClient& bus) {
  auto ok = co_await report_status(bus, "ready");
  if (ok) set_active();
  co_return ok;
}

asio::awaitable<Result<void>> mark_terminating(rt::Mutex& lock, corvel::BusClient& bus) {
  request_stop();
  co_return co_await report_status(lock, bus, "terminating");
}

asio::awaitable<Result<void>> mark_terminating(corvel::LockedBusClient& bus) {
  request_stop();
  co_return co_await report_status(bus, "terminating");
}

void request_stop() {
  SERVICE_ACTIVE.store(false);
  SERVICE_TERMINATING.store(true);
}

asio::awaitable<void> block_until_stopped(corvel::ConnectedFlag bus_connected) {
  for (;;) {
    if (!SERVICE_ACTIVE.load() || SERVICE_TERMINATING.load()) co_return;
    if (bus_connected && !bus_connected->load()) {
      log::get("orn_sdk::service").error("CRITICAL: bus disconnected");
      // The bus logger went with the bus: standard error is where the node can still see why.
      if (!console_logging_requested()) error_line("CRITICAL: bus disconnected");
      kill_self_after(Duration{});
      co_return;
    }
    co_await rt::sleep(kPeriod);
  }
}

Result<asio::posix::stream_descriptor> watchable_stdin(const asio::any_io_executor& ex) {
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == -1) {
    return fail(Error::from_errno(errno));
  }
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd == -1) return fail(Error::from_errno(errno));
  asio::posix::stream_descriptor input(ex);
  asio::error_code ec;
  input.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::from_io_error(ec));
  }
  return input;
}

asio::awaitable<void> stdin_watcher(asio::posix::stream_descriptor input,
                                    Duration shutdown_timeout) {
  const auto pid = static_cast<uint32_t>(::getpid());
  for (;;) {
    uint8_t byte = 0;
    const ssize_t n = ::read(input.native_handle(), &byte, 1);
    if (n == 1 && byte == 0x00) {
      co_await rt::sleep(kPeriod);
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      asio::error_code ec;
      co_await input.async_wait(asio::posix::stream_descriptor::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
    }
    break;  // another byte, the end of input or a read error
  }
  const auto ex = co_await asio::this_coro::executor;
  rt::spawn(ex, grist::kill_process_tree(pid, shutdown_timeout.to_chrono(), true));
  request_stop();
}

void spawn_signal_handlers(const asio::any_io_executor& ex) {
  if (auto set = listen(ex, SIGTERM, "SIGTERM")) rt::spawn(ex, stop_on_signal(std::move(set)));
  if (auto set = listen(ex, SIGHUP, "SIGHUP")) rt::spawn(ex, stop_on_signal(std::move(set)));
  if (auto set = listen(ex, SIGINT, "SIGINT")) rt::spawn(ex, absorb_signal(std::move(set)));
}

void set_panic_delay(std::optional<Duration> delay) {
  std::lock_guard lock(panic_mu);
  PANIC_DELAY = delay;
}

std::optional<Duration> panic_delay() {
  std::lock_guard lock(panic_mu);
  return PANIC_DELAY;
}

void panic_after_delay() {
  std::lock_guard lock(panic_mu);
  if (!PANIC_DELAY) return;
  PANIC_ARMED.store(true);
  request_stop();
  kill_self_after(PANIC_DELAY->saturating_add(Duration::from_secs(1)));
  exit_after(*PANIC_DELAY);
}

bool panic_armed() { return PANIC_ARMED.load(); }

void kill_self_after(Duration delay) {
  std::thread([delay] {
    const pid_t pid = ::getpid();
    if (!delay.is_zero()) std::this_thread::sleep_for(delay.to_chrono());
    ::kill(pid, SIGKILL);
  }).detach();
}

void exit_after(Duration delay) {
  std::thread([delay] {
    if (!delay.is_zero()) std::this_thread::sleep_for(delay.to_chrono());
    // Best effort: the records that say why the service is going should reach their sink, but a
    // sink that fails or hangs must not keep the process alive (the kill a second later covers a
    // hang).
    try {
      log::root_sink()->flush();
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }).detach();
}

}  // namespace orn
