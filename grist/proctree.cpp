// Process table reading and process tree signalling.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <unordered_map>

#include "grist/internal.h"
#include "grist/process.h"

namespace grist {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(100);

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A /proc file read with plain system calls: the process may end while it is read, which must
// read as "gone", not raise.
std::optional<std::string> read_proc_file(const std::string& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Adds every descendant of `root` found in `table` to `set`, depth first. A child cannot have
// started before its parent; an entry that claims to is not taken as a descendant.
void add_descendants(const ProcessInfo& root, const ProcessTable& table, PidSet& set) {
  std::unordered_multimap<uint32_t, const ProcessInfo*> children;
  for (const auto& p : table) children.emplace(p.ppid, &p);
  std::vector<const ProcessInfo*> stack{&root};
  while (!stack.empty()) {
    const ProcessInfo* parent = stack.back();
    stack.pop_back();
    auto [first, last] = children.equal_range(parent->pid);
    for (auto it = first; it != last; ++it) {
      const ProcessInfo* child = it->second;
      if (child->pid == parent->pid || child->start_time < parent->start_time) continue;
      if (set.pids.emplace(child->pid, child->start_time).second) stack.push_back(child);
    }
  }
}

const ProcessInfo* find(const ProcessTable& table, uint32_t pid) {
  for (const auto& p : table) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

}  // namespace

std::optional<ProcessInfo> parse_proc_stat(std::string_view stat) {
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime ..."
  const auto open = stat.find(" (");
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessInfo info;
  if (!parse_number(stat.substr(0, open), info.pid)) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields from 3 (state) on, separated by single blanks.
  std::vector<std::string_view> fields;
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (fields.size() < 20) return std::nullopt;
  if (!parse_number(fields[1], info.ppid) || !parse_number(fields[2], info.pgrp) ||
      !parse_number(fields[19], info.start_time)) {
    return std::nullopt;
  }
  return info;
}

void read_process_table(ProcessTable& table) {
  table.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return;
  while (dirent* e = readdir(dir.get())) {
    uint32_t pid = 0;
    if (!parse_number(std::string_view(e->d_name), pid)) continue;
    if (auto info = detail::read_process(pid)) table.push_back(*info);
  }
}

bool signal_exact(uint32_t pid, uint64_t start_time, int signal) {
  detail::UniqueFd fd(detail::pidfd_open(pid));
  if (!fd) return false;
  // The pidfd was opened before this check: when the pid still shows the start time, the pidfd
  // holds that very process, whatever happens to the pid afterwards.
  auto now = detail::read_process(pid);
  if (!now || now->start_time != start_time) return false;
  return detail::pidfd_send_signal(fd.get(), signal) == 0;
}

void signal_process_tree(uint32_t pid, ProcessTable& table, PidSet& set, int signal,
                         bool include_root) {
  read_process_table(table);
  const ProcessInfo* root = find(table, pid);
  if (root && !set.root_start) set.root_start = root->start_time;
  if (root && root->start_time == *set.root_start) {
    if (include_root) set.pids.emplace(pid, root->start_time);
    add_descendants(*root, table, set);
  }
  // The root first: killed before its children, it cannot see them die and exit normally with
  // a status of its own before the signal meant for it arrives.
  if (auto root_entry = set.pids.find(pid); root_entry != set.pids.end()) {
    signal_exact(pid, root_entry->second, signal);
  }
  for (const auto& [p, start] : set.pids) {
    if (p != pid) signal_exact(p, start, signal);
  }
}

namespace detail {

std::optional<ProcessInfo> read_process(uint32_t pid) {
  auto s = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!s) return std::nullopt;
  return parse_proc_stat(*s);
}

asio::awaitable<void> kill_tree(uint32_t pid, std::optional<uint64_t> root_start,
                                std::optional<Duration> kill_delay, bool include_root) {
  auto state = std::make_shared<std::pair<ProcessTable, PidSet>>();
  state->second.root_start = root_start;
  const int first_signal = kill_delay ? SIGTERM : SIGKILL;
  // Named first: a capturing lambda written inside a co_await expression is miscompiled by GCC 12.
  auto first_pass = [state, pid, first_signal, include_root] {
    signal_process_tree(pid, state->first, state->second, first_signal, include_root);
  };
  co_await orn::rt::blocking(first_pass);
  if (state->second.pids.empty() && !include_root) co_return;
  if (!kill_delay) co_return;

  const auto started = orn::rt::Clock::now();
  const int probe = include_root ? SIGTERM : 0;
  while (orn::rt::Clock::now() - started < *kill_delay) {
    co_await orn::rt::sleep(kProbeInterval);
    const auto& known = state->second.root_start;
    if (!known || !signal_exact(pid, *known, probe)) break;
  }
  auto final_pass = [state, pid, include_root] {
    signal_process_tree(pid, state->first, state->second, SIGKILL, include_root);
  };
  co_await orn::rt::blocking(final_pass);
}

void kill_group_now(uint32_t pgid, uint64_t min_start) {
  ProcessTable table;
  read_process_table(table);
  PidSet set;
  for (const auto& p : table) {
    if (p.pgrp != pgid || p.start_time < min_start) continue;
    set.pids.emplace(p.pid, p.start_time);
    add_descendants(p, table, set);
  }
  for (const auto& [p, start] : set.pids) signal_exact(p, start, SIGKILL);
}

void kill_tree_now(uint32_t pid, uint64_t root_start) {
  ProcessTable table;
  PidSet set;
  set.root_start = root_start;
  signal_process_tree(pid, table, set, SIGKILL, true);
}

}  // namespace detail

asio::awaitable<void> kill_process_tree(uint32_t pid, std::optional<Duration> kill_delay,
                                        bool include_root) {
  co_await detail::kill_tree(pid, std::nullopt, kill_delay, include_root);
}

}  // namespace grist
