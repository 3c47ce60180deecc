// The plainest client of the corvel bus: blocking socket calls and nothing else (no runtime, no
// threads, no timers), for measuring the services beside what the socket and the broker allow.
// It greets and registers, publishes through a large write buffer, subscribes, reads frames and
// makes RPC calls with a time limit. Every failure aborts the program with a line on stderr: it
// is a measuring tool, not a library.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rawbus {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "raw bus client: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(3);
}

inline void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Client op codes and broker frame kinds of the protocol.
enum : uint8_t {
  kOpPublish = 0x01,
  kOpSubscribe = 0x02,
  kOpMessage = 0x12,
  kQosProcessed = 0x40,
  kKindPublish = 0x01,
  kKindMessage = 0x12,
  kKindAck = 0xFE,
};

// One frame the broker sent: a delivery or an acknowledgement.
struct Frame {
  uint8_t kind = 0;
  uint32_t ack_id = 0;  // kKindAck
  uint8_t ack_result = 0;
  std::string_view sender;
  std::string_view topic;  // kKindPublish
  std::span<const uint8_t> payload;
};

class Client {
 public:
  Client(const std::string& path, const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    uint8_t greeting[3];
    read_exact(greeting, 3);
    write_all(greeting, 3);
    uint8_t code = 0;
    read_exact(&code, 1);
    if (code != 1) die("greeting refused");
    Bytes reg{static_cast<uint8_t>(name.size()), static_cast<uint8_t>(name.size() >> 8)};
    reg.insert(reg.end(), name.begin(), name.end());
    write_all(reg.data(), reg.size());
    read_exact(&code, 1);
    if (code != 1) die("registration refused");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // Appends a publication (QoS No) to the write buffer, written once it holds 64 KiB.
  void publish(std::string_view topic, std::span<const uint8_t> payload) {
    frame(kOpPublish, 0, topic, payload);
    if (out_.size() >= 64 * 1024) flush();
  }
  void flush() {
    write_all(out_.data(), out_.size());
    out_.clear();
  }

  // Subscribes and waits for the broker's acknowledgement.
  void subscribe(std::string_view topic) {
    const uint32_t id = ++op_;
    header(id, kOpSubscribe | kQosProcessed, static_cast<uint32_t>(topic.size()));
    out_.insert(out_.end(), topic.begin(), topic.end());
    flush();
    for (;;) {
      auto f = next(std::chrono::seconds(10));
      if (!f) die("no acknowledgement of a subscription");
      if (f->kind == kKindAck && f->ack_id == id) return;
    }
  }

  // The next frame, waiting at most `limit`; nothing when none came in time.
  std::optional<Frame> next(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto f = parse()) return f;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r < 0 && errno != EINTR) die("poll");
      if (r <= 0) continue;
      fill();
    }
  }
  // The next frame, however long it takes.
  Frame next() {
    for (;;) {
      if (auto f = parse()) return *f;
      fill();
    }
  }

  // Calls `method` of `target` (QoS Processed) and waits for its reply at most `limit`: the reply
  // frame's payload after the 5-byte reply header, or nothing when no reply came in time. An
  // error reply gives its code in `error` (0 for a reply). Deliveries read meanwhile are dropped.
  std::optional<Bytes> call(std::string_view target, std::string_view method,
                            std::span<const uint8_t> params, Clock::duration limit,
                            int16_t* error = nullptr) {
    const uint32_t id = ++op_;
    const uint32_t call_id = ++call_;
    Bytes rpc{0x01};
    put_u32(rpc, call_id);
    rpc.insert(rpc.end(), method.begin(), method.end());
    rpc.push_back(0);
    rpc.insert(rpc.end(), params.begin(), params.end());
    frame(kOpMessage | kQosProcessed, id, target, rpc);
    flush();
    const auto until = Clock::now() + limit;
    for (;;) {
      auto f = next(until - Clock::now());
      if (!f) return std::nullopt;
      if (f->kind != kKindMessage || f->payload.size() < 5) continue;
      if (get_u32(f->payload.data() + 1) != call_id) continue;
      if (f->payload[0] == 0x11) {
        if (error) *error = 0;
        return Bytes(f->payload.begin() + 5, f->payload.end());
      }
      if (f->payload[0] == 0x12 && f->payload.size() >= 7) {
        if (error) *error = static_cast<int16_t>(f->payload[5] | f->payload[6] << 8);
        return Bytes(f->payload.begin() + 7, f->payload.end());
      }
    }
  }

 private:
  void header(uint32_t op_id, uint8_t op, uint32_t len) {
    put_u32(out_, op_id);
    out_.push_back(op);
    put_u32(out_, len);
  }
  // A frame whose data is `text`, a NUL and `payload`.
  void frame(uint8_t op, uint32_t op_id, std::string_view text, std::span<const uint8_t> payload) {
    header(op_id, op, static_cast<uint32_t>(text.size() + 1 + payload.size()));
    out_.insert(out_.end(), text.begin(), text.end());
    out_.push_back(0);
    out_.insert(out_.end(), payload.begin(), payload.end());
  }

  void write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) die("write");
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  void read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) die("read");
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  void fill() {
    if (begin_ > 0 && begin_ == in_.size()) {
      in_.clear();
      begin_ = 0;
    } else if (begin_ > (1 << 20)) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(begin_));
      begin_ = 0;
    }
    const size_t at = in_.size();
    in_.resize(at + 256 * 1024);
    ssize_t r;
    do {
      r = ::read(fd_, in_.data() + at, 256 * 1024);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) die("read");
    in_.resize(at + static_cast<size_t>(r));
  }
  std::optional<Frame> parse() {
    for (;;) {
      const size_t have = in_.size() - begin_;
      if (have < 6) return std::nullopt;
      const uint8_t* p = in_.data() + begin_;
      Frame f;
      f.kind = p[0];
      if (f.kind == 0) {  // keep-alive
        begin_ += 6;
        continue;
      }
      if (f.kind == kKindAck) {
        f.ack_id = get_u32(p + 1);
        f.ack_result = p[5];
        begin_ += 6;
        return f;
      }
      const uint32_t len = get_u32(p + 1);
      if (have < 6 + size_t{len}) return std::nullopt;
      const auto* data = reinterpret_cast<const char*>(p + 6);
      const size_t sender_end = ::strnlen(data, len);
      f.sender = std::string_view(data, sender_end);
      size_t pos = sender_end + 1;
      if (f.kind == kKindPublish) {
        const size_t topic_end = pos >= len ? len : pos + ::strnlen(data + pos, len - pos);
        f.topic = std::string_view(data + pos, topic_end - pos);
        pos = topic_end + 1;
      }
      pos = std::min<size_t>(pos, len);  // a block without its NULs has no payload
      f.payload = std::span<const uint8_t>(p + 6 + pos, len - pos);
      begin_ += 6 + len;
      return f;
    }
  }

  int fd_ = -1;
  uint32_t op_ = 0;
  uint32_t call_ = 0;
  Bytes out_;
  Bytes in_;
  size_t begin_ = 0;
};

}  // namespace rawbus
