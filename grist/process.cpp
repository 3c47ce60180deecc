// run_command: a child process observed by up to five tasks that report to one collecting loop
// through a channel of two messages.
#include "grist/process.h"

#include <spdlog/spdlog.h>

#include "orn-common/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "grist/internal.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/utf8.h"

namespace grist {

namespace {

using detail::ProcessEvent;
using detail::UniqueFd;
using Events = orn::rt::Channel<ProcessEvent>;

constexpr std::size_t kReadBuffer = 8192;

spdlog::logger& process_log() { return orn::log::get("grist::process"); }

// Shared by the wait and kill tasks of one run.
struct RunFlags {
  std::atomic<bool> kill_fired{false};
};

asio::awaitable<void> send(const Events::Sender& tx, ProcessEvent event) {
  co_await tx.send(std::move(event));  // a failed send is ignored
}

asio::awaitable<void> wait_task(detail::ChildProcess child, UniqueFd unused_stdin,
                                Events::Sender tx, std::shared_ptr<RunFlags> flags) {
  unused_stdin.reset();  // no input: the child reads end of file at once
  auto status = co_await child.wait();
  if (!status) {
    ProcessEvent failed = detail::Failed{status.error()};
    co_await send(tx, std::move(failed));
  } else if (!status->signaled) {
    co_await send(tx, detail::Exited{status->value});
  } else if (!flags->kill_fired) {
    // Killed by someone else: reported at once, as the run's own -15.
    co_await send(tx, detail::Exited{-15});
  }
  // Killed by the run's own timeout: the kill task reports TimedOut.
}

asio::awaitable<void> kill_task(uint32_t pid, uint64_t start_time, Duration timeout,
                                std::optional<Duration> kill_delay, Events::Sender tx,
                                std::shared_ptr<RunFlags> flags) {
  co_await orn::rt::sleep(timeout);
  flags->kill_fired = true;
  co_await detail::kill_tree(pid, start_time, kill_delay, true);
  co_await send(tx, detail::TimedOut{});
}

asio::awaitable<void> stdin_task(UniqueFd fd, std::vector<uint8_t> input) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(input),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) process_log().error("Unable to write to stdin: {}", ec.message());
  // Writes go straight to the pipe, so there is nothing left to flush; dropping the descriptor
  // closes the child's input.
}

asio::awaitable<void> lines_task(UniqueFd fd, bool is_stderr, Events::Sender tx) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  std::array<char, kReadBuffer> buffer;
  detail::LineSplitter splitter;
  std::vector<std::string> lines;
  const auto collect_line = [&lines](std::string&& line) { lines.push_back(std::move(line)); };
  for (bool end = false; !end;) {
    std::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
      end = true;
    } else if (ec) {
      ProcessEvent failed = detail::Failed{orn::Error::io(
          is_stderr ? "failed to read the standard error" : "failed to read the standard output",
          ec.value())};
      co_await send(tx, std::move(failed));
      co_return;
    } else {
      splitter.feed(std::string_view(buffer.data(), n), collect_line);
    }
    for (auto& line : lines) {
      if (!orn::is_utf8(line)) {
        ProcessEvent failed = detail::Failed{
            orn::Error(orn::ErrorKind::IOError, "stream did not contain valid UTF-8")};
        co_await send(tx, std::move(failed));
        co_return;
      }
      ProcessEvent event = is_stderr ? ProcessEvent(detail::StderrLine{std::move(line)})
                                     : ProcessEvent(detail::StdoutLine{std::move(line)});
      co_await send(tx, std::move(event));
    }
    lines.clear();
  }
}

// The run's tasks; aborting one makes it end at its next suspension.
struct RunTasks {
  orn::rt::TaskHandle<void> wait, kill, feed, out, err;

  void abort_all_but_kill() const {
    wait.abort();
    feed.abort();
    out.abort();
    err.abort();
  }
};

}  // namespace

namespace detail {

Step collect(ProcessResult& result, bool second_phase, ProcessEvent& event,
             std::optional<orn::Error>& failure) {
  if (auto* line = std::get_if<StdoutLine>(&event)) {
    result.out.push_back(std::move(line->line));
    return Step::Continue;
  }
  if (auto* line = std::get_if<StderrLine>(&event)) {
    result.err.push_back(std::move(line->line));
    return Step::Continue;
  }
  if (second_phase) return Step::Continue;
  if (auto* exited = std::get_if<Exited>(&event)) {
    result.code = exited->code;
    return Step::SecondPhase;
  }
  if (std::holds_alternative<TimedOut>(event)) return Step::TimedOut;
  failure = std::move(std::get<Failed>(event).error);
  return Step::Failed;
}

}  // namespace detail

asio::awaitable<orn::Result<ProcessResult>> run_command(std::string program,
                                                        std::vector<std::string> args,
                                                        Duration timeout, CommandOptions options) {
  // A write to the input of a child that has gone must fail with EPIPE, not end the service.
  if (options.input) orn::rt::process_hygiene();
  auto spawned = detail::spawn_child(program, args, options);
  if (!spawned) co_return orn::fail(spawned.error());
  if (options.deadline) {
    timeout =
        std::clamp<Duration>(*options.deadline - orn::rt::Clock::now(), Duration::zero(), timeout);
  }

  const auto ex = co_await asio::this_coro::executor;
  const uint32_t pid = spawned->pid;
  const uint64_t start_time = spawned->start_time;
  auto flags = std::make_shared<RunFlags>();
  auto [tx, rx] = Events::open(2);
  RunTasks tasks;
  UniqueFd unused_stdin;
  if (!options.input) unused_stdin = std::move(spawned->stdin_w);
  tasks.wait = orn::rt::spawn(ex, wait_task(detail::ChildProcess(pid, std::move(spawned->pidfd)),
                                            std::move(unused_stdin), tx, flags));
  tasks.kill =
      orn::rt::spawn(ex, kill_task(pid, start_time, timeout, options.kill_delay, tx, flags));
  if (options.input) {
    tasks.feed =
        orn::rt::spawn(ex, stdin_task(std::move(spawned->stdin_w), std::move(*options.input)));
  }
  tasks.out = orn::rt::spawn(ex, lines_task(std::move(spawned->stdout_r), false, tx));
  tasks.err = orn::rt::spawn(ex, lines_task(std::move(spawned->stderr_r), true, tx));
  { auto ours = std::move(tx); }  // the channel closes once every task has let go of it

  ProcessResult result;
  std::optional<orn::Error> failure;
  bool second_phase = false;
  bool completed = false;
  try {
    while (!second_phase) {
      auto event = co_await rx.recv();
      if (!event) {
        completed = true;
        co_return result;
      }
      switch (detail::collect(result, false, *event, failure)) {
        case detail::Step::Continue:
          break;
        case detail::Step::SecondPhase:
          tasks.kill.abort();
          second_phase = true;
          break;
        case detail::Step::TimedOut:
          tasks.abort_all_but_kill();
          completed = true;
          co_return result;
        case detail::Step::Failed:
          tasks.abort_all_but_kill();
          tasks.kill.abort();
          completed = true;
          co_return orn::fail(std::move(*failure));
      }
    }
    for (;;) {
      std::optional<ProcessEvent> event;
      if (options.deadline) {
        const auto left = std::max(*options.deadline - orn::rt::Clock::now(), Duration::zero());
        auto next = co_await orn::rt::with_timeout(left, rx.recv());
        if (!next) {
          // The child has ended but something it started still holds its output open.
          detail::kill_group_now(pid, start_time);
          tasks.abort_all_but_kill();
          completed = true;
          co_return orn::fail(std::move(next.error()));
        }
        event = std::move(*next);
      } else {
        event = co_await rx.recv();
      }
      if (!event) {
        completed = true;
        co_return result;
      }
      detail::collect(result, true, *event, failure);
    }
  } catch (...) {
    if (!completed) {
      // The caller gave up (its task was cancelled): the run must not outlive it.
      detail::kill_tree_now(pid, start_time);
      detail::kill_group_now(pid, start_time);
      tasks.abort_all_but_kill();
      tasks.kill.abort();
    }
    throw;
  }
}

}  // namespace grist
