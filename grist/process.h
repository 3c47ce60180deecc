// Child processes: run a command with a time limit and collect its output lines, and kill a
// process together with every process it started.
//
// Signals only ever reach the process that was meant: the child is signalled through a pidfd, and
// every other pid is signalled only while it still belongs to the process that had it when it
// was collected (same start time in /proc), so a pid freed and reused meanwhile is left alone.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"

namespace grist {

using Duration = orn::rt::Duration;

// What a caller adds to a run.
struct CommandOptions {
  // Written to the child's standard input, which is then closed. Absent: the child's standard
  // input is a pipe of its own that is closed at once (it reads end of file). A child never
  // shares the service's standard input.
  std::optional<std::vector<uint8_t>> input;
  // Time between SIGTERM and SIGKILL when the timeout strikes; absent: SIGKILL at once.
  std::optional<Duration> kill_delay;
  // Set in the child's environment on top of the service's own; nothing is removed.
  std::map<std::string, std::string> env;
  // The child changes into this directory itself before exec, so the directory is never part of
  // a command line. A directory that cannot be entered fails the start.
  std::optional<std::filesystem::path> working_dir;
  // Bound of the whole run, output collection included. After the child has ended the run still
  // waits for its output streams to close (a background process may hold them); when this
  // instant passes first, the processes still holding them are killed and the run fails with
  // ErrorKind::Timeout. Also caps `timeout`. Absent: that wait is unbounded.
  std::optional<orn::rt::Clock::time_point> deadline;
};

// The outcome of a run that did not fail.
struct ProcessResult {
  std::vector<std::string> out;  // standard output lines, in order, without line ends
  std::vector<std::string> err;  // standard error lines
  // Exit status 0..255 after a normal exit, -15 after a death by a signal the run did not send.
  // Absent when the run's timeout struck first (the process tree was killed).
  std::optional<int32_t> code;

  bool operator==(const ProcessResult&) const = default;
};

// Runs `program` (looked up in PATH when it has no slash) with `args`, no shell involved unless
// the caller names one. Fails with ErrorKind::IOError when the child cannot be started, waiting
// for it fails, or an output stream fails before the child has ended (a line that is not valid
// UTF-8: "stream did not contain valid UTF-8"); with ErrorKind::Timeout when options.deadline
// passes while output is still being collected. A timeout before the child ends is not an error:
// the child's process tree is killed and the result has no code. When the calling task is
// cancelled, the child's tree is killed at once.
asio::awaitable<orn::Result<ProcessResult>> run_command(std::string program,
                                                        std::vector<std::string> args,
                                                        Duration timeout,
                                                        CommandOptions options = {});

// One process of the process table.
struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t pgrp = 0;
  uint64_t start_time = 0;  // clock ticks after boot: with pid, identifies one process

  bool operator==(const ProcessInfo&) const = default;
};
using ProcessTable = std::vector<ProcessInfo>;

// The processes collected by the passes of one tree kill, each with the start time it had when
// collected.
struct PidSet {
  std::optional<uint64_t> root_start;  // identity of the root, fixed at its first sighting
  std::unordered_map<uint32_t, uint64_t> pids;
};

// Parses one /proc/<pid>/stat line; the command name may hold blanks and parentheses.
std::optional<ProcessInfo> parse_proc_stat(std::string_view stat);
// Reads every process of /proc into `table` (replacing its contents).
void read_process_table(ProcessTable& table);
// Sends `signal` (0: only probes) to `pid` when it is still the process started at `start_time`.
// False when it is gone, was replaced, or the signal could not be sent.
bool signal_exact(uint32_t pid, uint64_t start_time, int signal);

// One signal pass: reads the table anew, adds pid (when include_root) and its descendants to
// `set`, and sends `signal` to every pid in the set, pid first, the others in no defined order.
// Failures are ignored.
// Descendants are only looked for while pid is still the process first seen.
void signal_process_tree(uint32_t pid, ProcessTable& table, PidSet& set, int signal,
                         bool include_root);

// Signals pid (when include_root) and all its descendants: SIGKILL at once without a delay;
// with one, SIGTERM, then SIGTERM to pid every 100 ms until the delay has passed or pid is gone
// (signal 0 probes instead when include_root is false), then SIGKILL to everything collected and
// to the descendants found then. pid may be the caller's own process. Never fails.
asio::awaitable<void> kill_process_tree(uint32_t pid, std::optional<Duration> kill_delay,
                                        bool include_root);

}  // namespace grist
