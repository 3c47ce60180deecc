// rtt-echo: the anchors of the round-trip figures of `drive-replication ping`, each a process of
// its own whose CPU and context switches the driver counts as it counts the replicator's. Every
// one takes each message on REQ and publishes its payload again on REP:
//
//   rtt-echo raw PORT REQ REP         a plain MQTT 3.1.1 client on one blocking socket (no
//                                     library): each QoS 1 request is acknowledged and echoed at
//                                     QoS 1 with one write
//   rtt-echo mosquitto PORT REQ REP   libmosquitto with its own network thread
//                                     (mosquitto_loop_start), echoing from its message callback
//   rtt-echo skarn PATH REQ REP       a plain skarn client on blocking UNIX sockets: the data
//                                     stream read, each echo written to the control stream, its
//                                     acknowledgement read before the next message
//
// It prints "ready" once subscribed and runs until its standard input ends.
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "skarn/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "rtt-echo: %s\n", what);
  std::exit(1);
}

void write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool read_exact(int fd, uint8_t* to, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, to, n);
    if (r <= 0) return false;
    to += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Ends the process once standard input ends (the driver's way of stopping an anchor).
void stop_with_stdin() {
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
}

// ---- raw MQTT

void put_str(Bytes& out, const std::string& s) {
  out.push_back(static_cast<uint8_t>(s.size() >> 8));
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void put_packet(Bytes& out, uint8_t type, const Bytes& body) {
  out.push_back(type);
  size_t n = body.size();
  do {
    uint8_t d = n % 128;
    n /= 128;
    if (n > 0) d |= 0x80;
    out.push_back(d);
  } while (n > 0);
  out.insert(out.end(), body.begin(), body.end());
}

// A buffered reader of MQTT packets from a blocking socket.
class Packets {
 public:
  explicit Packets(int fd) : fd_(fd) { buf_.resize(1 << 16); }
  // The next packet: its first byte and body.
  bool next(uint8_t& type, Bytes& body) {
    for (;;) {
      if (have_ - at_ >= 2) {
        size_t len = 0, i = at_ + 1;
        bool whole = false;
        for (int shift = 0; i < have_ && shift < 28; shift += 7) {
          const uint8_t d = buf_[i++];
          len |= static_cast<size_t>(d & 0x7f) << shift;
          if ((d & 0x80) == 0) {
            whole = true;
            break;
          }
        }
        if (whole && have_ - i >= len) {
          type = buf_[at_];
          body.assign(buf_.begin() + static_cast<long>(i),
                      buf_.begin() + static_cast<long>(i + len));
          at_ = i + len;
          return true;
        }
        if (whole && i + len > buf_.size()) buf_.resize(i + len);
      }
      if (at_ > 0) {
        std::memmove(buf_.data(), buf_.data() + at_, have_ - at_);
        have_ -= at_;
        at_ = 0;
      }
      const ssize_t r = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (r <= 0) return false;
      have_ += static_cast<size_t>(r);
    }
  }

 private:
  int fd_;
  Bytes buf_;
  size_t at_ = 0, have_ = 0;
};

int raw_mqtt(uint16_t port, const std::string& req, const std::string& rep) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Bytes out, body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60};
  put_str(body, "");
  put_packet(out, 0x10, body);
  body = {0, 1};
  put_str(body, req);
  body.push_back(1);
  put_packet(out, 0x82, body);
  write_all(fd, out.data(), out.size());
  Packets in(fd);
  uint8_t type = 0;
  for (bool subscribed = false; !subscribed;) {
    if (!in.next(type, body)) die("no SUBACK");
    subscribed = type == 0x90;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  uint16_t next_id = 1;
  while (in.next(type, body)) {
    if ((type & 0xf0) != 0x30) continue;  // PUBACKs of our echoes
    const size_t topic_len = static_cast<size_t>(body[0]) << 8 | body[1];
    size_t at = 2 + topic_len;
    out.clear();
    if ((type & 0x06) != 0) {
      put_packet(out, 0x40, {body[at], body[at + 1]});
      at += 2;
    }
    Bytes echo;
    put_str(echo, rep);
    echo.push_back(static_cast<uint8_t>(next_id >> 8));
    echo.push_back(static_cast<uint8_t>(next_id));
    if (++next_id == 0) next_id = 1;
    echo.insert(echo.end(), body.begin() + static_cast<long>(at), body.end());
    put_packet(out, 0x32, echo);
    write_all(fd, out.data(), out.size());
  }
  return 0;
}

// ---- libmosquitto

struct MosqEcho {
  std::string req, rep;
};

int mosquitto_echo(uint16_t port, const std::string& req, const std::string& rep) {
  mosquitto_lib_init();
  MosqEcho echo{req, rep};
  mosquitto* m = mosquitto_new(nullptr, true, &echo);
  if (m == nullptr) die("mosquitto_new");
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m, [](mosquitto* m, void* self, int rc) {
    if (rc != 0) die("mosquitto: connection refused");
    mosquitto_subscribe(m, nullptr, static_cast<MosqEcho*>(self)->req.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void*, int, int, const int*) {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  mosquitto_message_callback_set(m, [](mosquitto* m, void* self, const mosquitto_message* msg) {
    mosquitto_publish(m, nullptr, static_cast<MosqEcho*>(self)->rep.c_str(), msg->payloadlen,
                      msg->payload, 1, false);
  });
  if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) die("mosquitto_connect");
  if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) die("mosquitto_loop_start");
  for (;;) ::pause();
}

// ---- raw skarn

int open_skarn(const std::string& path, uint16_t magic) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to skarn");
  const auto hello = skarn::greeting(magic, false);
  write_all(fd, hello.data(), hello.size());
  uint8_t header[4];
  if (!read_exact(fd, header, 4) || skarn::load_u16_le(header) != magic) die("skarn header");
  return fd;
}

// One control operation, acknowledged.
void skarn_op(int control, const Bytes& op) {
  write_all(control, op.data(), op.size());
  uint8_t ack = 0;
  if (!read_exact(control, &ack, 1) || ack != skarn::ACK_OK) die("skarn operation refused");
}

int raw_skarn(const std::string& path, const std::string& req, const std::string& rep) {
  const int control = open_skarn(path, skarn::CONTROL_MAGIC);
  Bytes login;
  if (!skarn::encode_login("echo", "", login)) die("skarn login record");
  write_all(control, login.data(), login.size());
  std::array<uint8_t, skarn::TOKEN_SIZE> token{};
  if (!read_exact(control, token.data(), token.size())) die("skarn login refused");
  const int data = open_skarn(path, skarn::DATA_MAGIC);
  Bytes auth(token.begin(), token.end());
  auth.push_back(30);
  write_all(data, auth.data(), auth.size());
  uint8_t accepted = 0;
  if (!read_exact(data, &accepted, 1) || accepted != skarn::DATA_ACCEPT) die("skarn data");
  Bytes op = {skarn::OP_SUBSCRIBE};
  skarn::push_u32_le(op, static_cast<uint32_t>(req.size()));
  op.insert(op.end(), req.begin(), req.end());
  skarn_op(control, op);
  std::printf("ready\n");
  std::fflush(stdout);
  Bytes frame;
  for (;;) {
    uint8_t kind = 0;
    if (!read_exact(data, &kind, 1)) return 0;
    if (kind == skarn::DATA_NOP) continue;
    uint8_t head[5];
    if (kind != skarn::DATA_MESSAGE || !read_exact(data, head, 5)) die("skarn data stream");
    frame.resize(skarn::load_u32_le(head + 1));
    if (!read_exact(data, frame.data(), frame.size())) die("skarn data stream");
    const auto zero = std::find(frame.begin(), frame.end(), 0);
    if (zero == frame.end()) continue;
    const size_t n = static_cast<size_t>(frame.end() - zero - 1);
    op = {skarn::OP_PUBLISH, skarn::PUBLISH_PRIORITY};
    skarn::push_u32_le(op, static_cast<uint32_t>(rep.size() + 1 + n));
    op.insert(op.end(), rep.begin(), rep.end());
    op.push_back(0);
    op.insert(op.end(), zero + 1, frame.end());
    skarn_op(control, op);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: rtt-echo raw|mosquitto|skarn PORT|PATH REQ REP");
  const std::string mode = argv[1];
  stop_with_stdin();
  if (mode == "raw") return raw_mqtt(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  if (mode == "mosquitto") {
    return mosquitto_echo(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]);
  }
  if (mode == "skarn") return raw_skarn(argv[2], argv[3], argv[4]);
  die("unknown mode");
}
