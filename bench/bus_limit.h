// The limits every bus benchmark is compared with, measured with the plainest code there is: a
// client written directly on blocking sockets (no runtime, no task, no timer), speaking the bus
// protocol byte by byte, and the socket itself.
// - SocketPairEcho: two processes ping-pong 64 bytes over a socket pair, or through a bare relay
//   process between them;
// - PlainClient: the greeting, the registration, client frames out and broker frames in;
// - PlainEcho: a plain client on a thread of its own that sends every Message back to its sender
//   (QoS Processed, as a service's answer goes), the replies to one read in one write;
// - plain_ping_pong: a plain client's round trips to a PlainEcho, one at a time or `window` in
//   flight (each reply lets the next request go);
// - in_turns: a measurement and its limit in alternating slices, so that both meet the same load
//   of a shared machine;
// - PlainCounter: a plain client on a thread of its own that counts the publications it receives;
// - plain_publish: frames copied into 8 KiB chunks, each chunk one write.
// Also what the benchmarks around them share: run_in_turns, which times a benchmark's iterations
// in turns with its limit and reports the ratio; the CPU time a process has used; and StraceCount,
// which attaches `strace -c` to a running process for the span of a measurement (used when the
// environment variable BENCH_STRACE is set), with report_strace.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bench::bus {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put_bytes(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// Client frame op bytes used here: Message, PublishTopic and SubscribeTopic with QoS No (0) or
// Processed (bit 6).
constexpr uint8_t kMessage = 0x12;
constexpr uint8_t kPublish = 0x01;
constexpr uint8_t kSubscribe = 0x02;
constexpr uint8_t kProcessed = 0x40;
// Broker frame kinds.
constexpr uint8_t kKindNop = 0x00;
constexpr uint8_t kKindPublish = 0x01;
constexpr uint8_t kKindMessage = 0x12;
constexpr uint8_t kKindBroadcast = 0x13;
constexpr uint8_t kKindAck = 0xFE;

// Appends a client frame: op id, op byte, data length, then the pieces with a NUL between each two.
inline void put_frame(std::vector<uint8_t>& out, uint32_t op_id, uint8_t op, std::string_view first,
                      std::span<const uint8_t> payload) {
  put_u32(out, op_id);
  out.push_back(op);
  put_u32(out, static_cast<uint32_t>(first.size() + 1 + payload.size()));
  put_bytes(out, first);
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
}

inline bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool read_exact(int fd, uint8_t* p, size_t n) {
  for (ssize_t r; n > 0; p += r, n -= static_cast<size_t>(r)) {
    r = ::read(fd, p, n);
    if (r <= 0) return false;
  }
  return true;
}

// A bus client on one blocking UNIX-domain socket.
class PlainClient {
 public:
  // One broker frame: its kind, the 32-bit word (op id of an Acknowledge, else the data length),
  // the flag byte (result code or realtime flag) and the data block of the data kinds.
  struct In {
    uint8_t kind = 0;
    uint32_t word = 0;
    uint8_t flag = 0;
    std::span<const uint8_t> data;
    // Sender and payload of a Message or Broadcast.
    std::string_view sender() const {
      const auto* p = reinterpret_cast<const char*>(data.data());
      return std::string_view(p, ::strnlen(p, data.size()));
    }
    std::span<const uint8_t> message_payload() const { return data.subspan(sender().size() + 1); }
  };

  PlainClient() = default;
  PlainClient(PlainClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        op_(o.op_),
        in_(std::move(o.in_)),
        begin_(o.begin_),
        end_(o.end_),
        out_(std::move(o.out_)) {}
  PlainClient& operator=(PlainClient&& o) noexcept {
    PlainClient gone(std::move(*this));
    fd_ = std::exchange(o.fd_, -1);
    op_ = o.op_;
    in_ = std::move(o.in_);
    begin_ = o.begin_;
    end_ = o.end_;
    out_ = std::move(o.out_);
    return *this;
  }
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to the broker at `path` and registers as `name`; none when anything fails.
  static std::optional<PlainClient> connect(const std::string& path, std::string_view name) {
    PlainClient c;
    c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (c.fd_ < 0 || path.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(c.fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    uint8_t greeting[3];
    uint8_t result = 0;
    if (!read_exact(c.fd_, greeting, 3) || greeting[0] != 0xEB || greeting[1] != 1 ||
        !write_all(c.fd_, greeting, 3) || !read_exact(c.fd_, &result, 1) || result != 1) {
      return std::nullopt;
    }
    std::vector<uint8_t> reg{static_cast<uint8_t>(name.size()),
                             static_cast<uint8_t>(name.size() >> 8)};
    put_bytes(reg, name);
    if (!write_all(c.fd_, reg.data(), reg.size()) || !read_exact(c.fd_, &result, 1) ||
        result != 1) {
      return std::nullopt;
    }
    c.in_.resize(256 * 1024);
    return c;
  }

  int fd() const { return fd_; }
  uint32_t next_op() { return ++op_ == 0 ? ++op_ : op_; }

  // Frames are gathered with these, then written with flush().
  uint32_t message(std::string_view target, std::span<const uint8_t> payload, bool acked) {
    const uint32_t id = next_op();
    put_frame(out_, id, acked ? kMessage | kProcessed : kMessage, target, payload);
    return id;
  }
  void publish(std::string_view topic, std::span<const uint8_t> payload) {
    put_frame(out_, next_op(), kPublish, topic, payload);
  }
  bool flush() {
    const bool ok = write_all(fd_, out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  // Subscribes to `topic` and waits for the broker's acknowledgement.
  bool subscribe(std::string_view topic) {
    const uint32_t id = next_op();
    put_u32(out_, id);
    out_.push_back(kSubscribe | kProcessed);
    put_u32(out_, static_cast<uint32_t>(topic.size()));
    put_bytes(out_, topic);
    if (!flush()) return false;
    In in;
    while (next(in)) {
      if (in.kind == kKindAck && in.word == id) return in.flag == 1;
    }
    return false;
  }

  // Whether a whole frame is buffered, so that next() returns without reading.
  bool has_frame() const {
    const size_t n = end_ - begin_;
    if (n < 6) return false;
    const uint8_t kind = in_[begin_];
    if (kind == kKindNop || kind == kKindAck) return true;
    return n >= 6 + size_t{get_u32(&in_[begin_ + 1])};
  }

  // The next broker frame; false when the connection ends or a frame is broken. The data view is
  // valid until the next call.
  bool next(In& in) {
    for (;;) {
      const size_t n = end_ - begin_;
      if (n >= 6) {
        const uint8_t* h = &in_[begin_];
        in.kind = h[0];
        in.word = get_u32(h + 1);
        in.flag = h[5];
        const bool has_data =
            in.kind == kKindPublish || in.kind == kKindMessage || in.kind == kKindBroadcast;
        if (!has_data && in.kind != kKindNop && in.kind != kKindAck) return false;
        const size_t total = 6 + (has_data ? size_t{in.word} : 0);
        if (n >= total) {
          in.data = std::span<const uint8_t>(h + 6, total - 6);
          begin_ += total;
          return true;
        }
        if (total > in_.size()) in_.resize(total);
      }
      if (begin_ > 0 && end_ + 6 > in_.size() / 2) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // Frames gathered but not yet written leave before the wait: a caller that skipped its
      // flush because a frame was buffered (an Ack or a Nop, say) would otherwise wait forever.
      if (!out_.empty() && !flush()) return false;
      const ssize_t r = ::read(fd_, in_.data() + end_, in_.size() - end_);
      if (r <= 0) return false;
      end_ += static_cast<size_t>(r);
    }
  }

  // Ends the connection from another thread: a read in progress returns.
  void shut() const { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  uint32_t op_ = 0;
  std::vector<uint8_t> in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> out_;
};

// Sends every Message back to its sender, with QoS Processed unless `acked` is false; the replies
// to what one read brought leave in one write. Runs until destroyed.
class PlainEcho {
 public:
  PlainEcho(const std::string& path, std::string_view name, bool acked = true) {
    auto c = PlainClient::connect(path, name);
    if (!c) return;
    client_ = std::move(*c);
    ok_ = true;
    thread_ = std::thread([this, acked] {
      PlainClient::In in;
      while (client_.next(in)) {
        if (in.kind == kKindMessage) client_.message(in.sender(), in.message_payload(), acked);
        if (!client_.has_frame() && !client_.flush()) break;
      }
    });
  }
  ~PlainEcho() {
    if (!ok_) return;
    client_.shut();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  PlainClient client_;
  std::thread thread_;
};

// `rounds` round trips of a `payload` Message to `target` with QoS Processed (each awaiting its
// acknowledgement and its reply) or QoS No, `window` of them in flight; the seconds they took, or
// none when the connection failed.
inline std::optional<double> plain_ping_pong(PlainClient& c, std::string_view target,
                                             std::span<const uint8_t> payload, size_t rounds,
                                             size_t window, bool acked = true) {
  const auto start = Clock::now();
  size_t sent = 0;
  size_t replied = 0;
  for (; sent < window && sent < rounds; ++sent) c.message(target, payload, acked);
  if (!c.flush()) return std::nullopt;
  PlainClient::In in;
  while (replied < rounds) {
    if (!c.next(in)) return std::nullopt;
    if (in.kind == kKindAck && in.flag != 1) return std::nullopt;
    if (in.kind != kKindMessage) continue;
    ++replied;
    if (sent < rounds) {
      c.message(target, payload, acked);
      ++sent;
    }
    if (!c.has_frame() && !c.flush()) return std::nullopt;
  }
  return seconds_since(start);
}

// Two processes ping-pong over a socket pair: a child echoes what it reads until the pair closes.
// The child only reads and writes: nothing after the fork allocates.
// With `relayed`, the bytes pass a third process on the way, on a socket pair to each side, which
// sends on whatever it reads (one thread, epoll, one read and one write per readable side): the
// least any broker between two clients can cost, as it wakes twice as many processes per round
// trip.
class SocketPairEcho {
 public:
  explicit SocketPairEcho(size_t payload = 64, bool relayed = false) : buf_(payload, 0x5A) {
    int near[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, near) != 0) std::abort();
    int far[2] = {near[0], near[1]};
    if (relayed && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far) != 0) std::abort();
    pids_[0] = ::fork();
    if (pids_[0] == 0) {
      ::close(near[0]);
      if (relayed) {
        ::close(near[1]);
        ::close(far[0]);
      }
      while (read_exact(far[1], buf_.data(), buf_.size()) &&
             write_all(far[1], buf_.data(), buf_.size())) {
      }
      ::_exit(0);
    }
    ::close(far[1]);
    if (relayed) {
      pids_[1] = ::fork();
      if (pids_[1] == 0) {
        ::close(near[0]);
        relay(near[1], far[0]);
        ::_exit(0);
      }
      ::close(near[1]);
      ::close(far[0]);
    }
    fd_ = near[0];
  }
  ~SocketPairEcho() {
    ::close(fd_);
    for (const pid_t pid : pids_) {
      int status = 0;
      if (pid > 0) ::waitpid(pid, &status, 0);
    }
  }
  // The seconds `rounds` round trips took.
  double round_trips(size_t rounds) {
    const auto start = Clock::now();
    for (size_t i = 0; i < rounds; ++i) {
      if (!write_all(fd_, buf_.data(), buf_.size()) || !read_exact(fd_, buf_.data(), buf_.size()))
        std::abort();
    }
    return seconds_since(start);
  }

 private:
  // Until either side closes.
  static void relay(int a, int b) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {a, b}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) return;
    }
    uint8_t buf[65536];
    for (;;) {
      epoll_event ready[2];
      const int n = ::epoll_wait(ep, ready, 2, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int from = ready[i].data.fd;
        const ssize_t got = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EINTR))) return;
        if (got > 0 && !write_all(from == a ? b : a, buf, static_cast<size_t>(got))) return;
      }
    }
  }

  std::vector<uint8_t> buf_;
  pid_t pids_[2] = {-1, -1};
  int fd_ = -1;
};

// Runs `ours` and `limit` (each given a count of operations, each giving the seconds they took,
// or none when they failed) in turns of `slice` operations until each has made `total`, so that
// both meet the same load of the machine: the seconds of each in all, none after a failure.
template <class Ours, class Limit>
std::optional<std::pair<double, double>> in_turns(size_t total, size_t slice, Ours ours,
                                                  Limit limit) {
  std::pair<double, double> sum{0, 0};
  for (size_t done = 0; done < total; done += slice) {
    const size_t n = std::min(slice, total - done);
    const std::optional<double> a = ours(n);
    const std::optional<double> b = limit(n);
    if (!a || !b) return std::nullopt;
    sum.first += *a;
    sum.second += *b;
  }
  return sum;
}

// Counts the publications received after subscribing to `topic`.
class PlainCounter {
 public:
  PlainCounter(const std::string& path, std::string_view name, std::string_view topic) {
    auto c = PlainClient::connect(path, name);
    if (!c || !c->subscribe(topic)) return;
    client_ = std::move(*c);
    ok_ = true;
    thread_ = std::thread([this] {
      PlainClient::In in;
      while (client_.next(in)) {
        if (in.kind == kKindPublish) count_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~PlainCounter() {
    if (!ok_) return;
    client_.shut();
    thread_.join();
  }
  bool ok() const { return ok_; }
  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  // Waits (sleeping 50 us at a time) until `n` publications are in; false after `limit`.
  bool wait_for(uint64_t n, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto until = Clock::now() + limit;
    while (count() < n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
  }

 private:
  bool ok_ = false;
  PlainClient client_;
  std::thread thread_;
  std::atomic<uint64_t> count_{0};
};

// Publication frames (QoS No) of prepared topics and payloads, copied into 8 KiB chunks, each
// chunk one write. False when a write fails.
inline bool plain_publish(PlainClient& c, const std::vector<std::string>& topics,
                          const std::vector<std::vector<uint8_t>>& payloads) {
  constexpr size_t kChunk = 8192;
  std::vector<uint8_t> chunk;
  chunk.reserve(2 * kChunk);
  for (size_t i = 0; i < topics.size(); ++i) {
    put_frame(chunk, c.next_op(), kPublish, topics[i], payloads[i]);
    if (chunk.size() >= kChunk) {
      if (!write_all(c.fd(), chunk.data(), chunk.size())) return false;
      chunk.clear();
    }
  }
  return write_all(c.fd(), chunk.data(), chunk.size());
}

// Each iteration of `state` makes `total` operations of `ours` and of `limit` in turns (in_turns)
// and is timed by those of `ours`; then the counters limit_us (the limit's time per operation)
// and x_limit (the time of `ours` over the limit's).
template <class Ours, class Limit>
void run_in_turns(benchmark::State& state, size_t total, size_t slice, Ours ours, Limit limit) {
  double sum_ours = 0;
  double sum_limit = 0;
  for (auto _ : state) {
    auto t = in_turns(total, slice, ours, limit);
    if (!t) return state.SkipWithError("a round trip failed");
    state.SetIterationTime(t->first);
    sum_ours += t->first;
    sum_limit += t->second;
  }
  const double n = static_cast<double>(state.iterations() * total);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["limit_us"] = 1e6 * sum_limit / n;
  state.counters["x_limit"] = sum_ours / sum_limit;
}

// The CPU time (user and system) process `pid` has used, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) rest >> field;
  unsigned long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `strace -c -f` attached to every thread of a running process while it lives; count() then
// gives the calls of a system call made meanwhile. For counts only: strace slows the process
// down many times over.
class StraceCount {
 public:
  explicit StraceCount(pid_t pid) {
    char tmpl[] = "/tmp/bench-strace-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    ::close(fd);
    file_ = tmpl;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string p = std::to_string(pid);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      ::execlp("strace", "strace", "-c", "-f", "-p", p.c_str(), "-o", file_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(err[1]);
    // strace says "Process N attached" for each thread; the first line shows it has begun, the
    // pause lets it reach the others.
    char c;
    while (::read(err[0], &c, 1) == 1 && c != '\n') {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    err_ = err[0];
  }
  // Detaches strace and reads its table.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (err_ >= 0) ::close(err_);
    std::ifstream f(file_);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream l(line);
      std::string pct, secs, usecs, calls, errors_or_name, name;
      if (!(l >> pct >> secs >> usecs >> calls >> errors_or_name)) continue;
      if (!(l >> name)) name = errors_or_name;
      if (calls.empty() || !std::isdigit(static_cast<unsigned char>(calls[0]))) continue;
      calls_[name] = std::strtoull(calls.c_str(), nullptr, 10);
    }
    ::unlink(file_.c_str());
  }
  ~StraceCount() { stop(); }
  uint64_t count(const std::string& name) const {
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
  }
  uint64_t total() const {
    uint64_t n = 0;
    for (const auto& [name, calls] : calls_) {
      if (name != "total") n += calls;
    }
    return n;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string file_;
  std::map<std::string, uint64_t> calls_;
};

// The counts per operation of the system calls that show threads woken and timers set.
inline void report_strace(benchmark::State& state, const StraceCount& trace, size_t operations) {
  const double n = static_cast<double>(operations);
  for (const char* name : {"futex", "timerfd_settime", "epoll_wait", "sendto", "recvfrom"}) {
    state.counters[name] = static_cast<double>(trace.count(name)) / n;
  }
  state.counters["syscalls"] = static_cast<double>(trace.total()) / n;
}

// The process BENCH_STRACE names ("self", or a name a benchmark knows), when it is set.
inline std::optional<std::string> strace_target() {
  const char* v = std::getenv("BENCH_STRACE");
  if (v == nullptr || *v == 0) return std::nullopt;
  return std::string(v);
}

}  // namespace bench::bus
