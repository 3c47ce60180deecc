// drive-replication: the replicator as a process, measured from outside against its limit in the
// same run (Release build; a manual measurement, never a test). Every run starts its own brokers
// in a temporary directory and the orn-vantle executable of the build given with --bin, so the
// same driver measures an older build's executable beside a newer one.
//
//   drive-replication replicate --bin DIR [--link mqtt|mqtt-closed|mqtt-tls|skarn] [--states N]
//     [--per-block N]
//     Node A's collector mailbox for node B holds N states in blocks of --per-block (default
//     100000 and 5000); node B's replicator pulls them (client.start), encrypted under key k1,
//     and publishes them on its bus as ST/RAR/...; then node B replays the same block files with
//     process_dir (the limit). Both counted by a watcher of ST/RAR/# on node B's bus: states/s
//     from the call to the last arrival, and their ratio. The link is mosquitto (with
//     set_tcp_nodelay true) or the skarn server over TCP; --link mqtt-closed is mosquitto closed
//     to clients without a user, as the README sets it up (a user per node, an access list, a
//     message size limit for blocks of the default max_block_size); --link mqtt-tls is that
//     broker with TLS on its users' listener, as the README's is.
//   drive-replication ping --bin DIR [--before DIR] [--link mqtt|skarn] [--count 3000]
//     [--rounds 10] [--echo NAME=PROGRAM]... [--only NAME]
//     Round trips of 100-byte requests, each sent by a plain client on a blocking socket once the
//     reply to the one before has come, in rounds of --count per serving end, interleaved (each
//     round starts with the next end): keyed "ping" (AES-256-GCM under k1) and clear "ping" to the
//     replicator of --bin and to that of --before, beside the anchors, each a process of its own
//     (rtt-echo): a plain blocking echo on the socket, and over mosquitto (set_tcp_nodelay true,
//     QoS 1) an echo on libmosquitto answering from its callback; --echo adds a program run with
//     (port, request topic, reply topic) that echoes alike. Per end, medians and spread over the
//     rounds: round trips/s, p50 and p90, CPU of the serving process per round trip and its
//     voluntary context switches per round trip (in all, and of its busiest threads), and the
//     broker's CPU. --workers sets the services' runtime workers. --only keeps the ends whose name
//     begins so (to profile one).
//   drive-replication bombs --bin DIR [--count 16] [--mib 250]
//     --count requests without a key whose bzip2 body unpacks to --mib MiB each, then a keyed
//     ping: whether the service lives, its peak resident memory, and whether the ping is answered.
//   drive-replication flood --bin DIR [--count 200] [--key-delay 2.5]
//     --count 80-byte requests under unknown key ids while the key service takes --key-delay s
//     over each lookup (the service's timeout is 3 s, its server test runs every second), then a
//     keyed ping: whether the service lives, whether its server test failed, whether the ping is
//     answered.
//   drive-replication senders --bin DIR
//     One keyless clear "ping" each whose sender makes a reply topic a broker refuses (a control
//     character, a noncharacter, 65 536 bytes) or one whose 16-bit length wraps around onto
//     another node's RPC topic, each sent to a replicator of its own (timeout 3 s, server test
//     every second) over mosquitto: whether the service lives, answers a keyed ping, and whether
//     any message appeared on a topic other than the requests' and the requester's reply topic.
//   drive-replication symlink-race --bin DIR [--seconds 20]
//     Node A's collector mailbox for node B holds block mbb_7; a thread swaps it, as fast as it
//     can, between the file and a link to a file named mbb_7 outside the mailbox, while node B
//     (a plain MQTT client) asks for the block with keyed "mailbox.get_block" calls one after
//     another: how many replies carried the block, the outside file, an error or nothing.
//   drive-replication frames --bin DIR [--link mqtt|skarn] [--count 6] [--mib 50]
//     [--shape unknown|clear]
//     --count frames of --mib MiB without a key (under unknown key ids, or clear pings carrying
//     the bytes as parameters) against a replicator with a 3 s timeout and its server test every
//     second; then keyed pings every 0.5 s: whether the service lives and how long after the
//     attack the first is answered.
//   drive-replication linerate --bin DIR [--link mqtt|skarn] [--seconds 15]
//     [--shape clear|compressed|unknown|call|garbage] [--connections 1]
//     Small keyless frames as fast as the link takes them for --seconds (clear pings,
//     bzip2-compressed requests without encryption, requests under ever new unknown key ids,
//     clear calls of a mailbox method, which the handler refuses, or frames under the served key
//     id k1 whose body is garbage instead of a sealed one), from --connections clients at once,
//     against the same replicator, while another peer sends a keyed ping every 0.5 s: how many of
//     those are answered within 2 s during the flood, whether the service lives, how long after
//     the flood the first keyed ping is answered.
//   drive-replication burst --bin DIR [--link mqtt|skarn] [--count 20] [--bytes 2250000]
//     [--senders 1] [--rate R] [--bursts 1] [--every 5] [--seconds 900] [--ping-interval 1]
//     [--max-reply-bytes B]
//     Node A's collector mailbox for node B holds one block file of about --bytes; node B (a
//     plain client) sends --count keyed "mailbox.get_block" requests for it at once to node A's
//     replicator (timeout 3 s, server test every --ping-interval s), under --senders node names
//     in turn (as that many nodes sharing the mailbox's key would), --bursts times, one every
//     --every s: how many replies carried the whole block, how many were errors (and which), how
//     many never came; how many replies the service logged abandoned, its peak resident memory,
//     whether it lives, and whether it answers a keyed ping within 5 s afterwards. With --rate,
//     node A reaches the link through an uplink of R bytes/s each way (started again whenever it
//     ends) and the run ends when every call is answered, after 60 s without a reply or a byte
//     moving up, or after --seconds; then also: how many replies logged abandoned arrived all
//     the same (answers beyond the calls left without one), the most reply bytes requested and
//     not arrived yet at any moment, the most bytes A had handed to the kernel towards the uplink
//     that it had not taken yet, A's resident memory before and at its most, the bytes the
//     uplink carried.
//   drive-replication freshkey --bin DIR [--link mqtt|skarn] [--seconds 10] [--key-delay 2.5]
//     Requests under ever new unknown key ids as fast as the link takes them while the key service
//     takes --key-delay s over each lookup; 2 s into it, one ping under the served key k2, never
//     looked up before: how long until it is answered.
//   drive-replication uplink --bin DIR [--link mqtt|skarn] [--count 3] [--bytes 2250000]
//     [--rate 700000]
//     Node A's replicator (timeout 3 s, its server test every second) reaches the link through a
//     throttling proxy of --rate bytes/s each way; its collector's mailbox for node B holds one
//     block of states of --bytes bytes. Node B, a plain client connected directly, makes --count
//     keyed "mailbox.get_block" calls one after another (none deletes the block): for each, the
//     time until its reply arrived, whether it carried the whole block, and whether the service
//     ended meanwhile (the node then starts it again, as a plant's would); then whether any of
//     its server tests failed and whether it answers a keyed ping.
//   drive-replication transfer [--count 20] [--bytes 535000]
//     Messages of a block's reply size between two plain MQTT clients through mosquitto
//     (set_tcp_nodelay true): what moving one block through the broker costs at least. Once with
//     one size for all, once with sizes that differ from one message to the next, as blocks do.
//   drive-replication consumers --bin DIR [--link mqtt|skarn] [--consumers 10] [--rate 450000]
//     [--states 40000] [--timeout T] [--ping-interval P] [--seconds S]
//     Node A (its bus with core and key service, a collector, a replicator serving one mailbox
//     per consumer under key k1, default timeout 3 s) reaches the link through one uplink of
//     --rate bytes/s each way (started again whenever it ends, as its node would); each mailbox
//     holds --states states in block files of the collector's default size. --consumers consumer
//     nodes (each its own bus with core and key service, and a replicator pulling its mailbox
//     every second, trusted: false, client timeout T: by default the README's rule, the largest
//     reply of the default block size over the uplink, whole seconds) start at once. Counted on
//     every consumer's bus: each state by its IEID, once and again; the time until every state
//     reached every consumer (and A's mailboxes are empty) against 2 x (all reply bytes / uplink)
//     + 30 s, and when each consumer's first block had all its states (on every consumer against
//     0.6 x all reply bytes / uplink); A's ends, its replicator's VmHWM, the replies it logged
//     abandoned and its busy answers; the consumers' ends; the bytes the uplink carried; the link
//     server's RSS; per consumer, the blocks it processed, the get_block timeouts, the waits past
//     the timeout while bytes arrived, the replies after their call gave up and the busy answers
//     it logged, and the first consumer's lines where it waited on and where it timed out. Every
//     10 s, the states arrived on each consumer and the bytes the uplink and each downlink
//     carried. The run ends when all arrived or after S s (default twice
//     the bound): a time counts only where every state arrived on every consumer, else the line
//     says INCOMPLETE with the counts.
//   drive-replication downlink --bin DIR [--link mqtt|skarn] [--rate 100000] [--states 40000]
//     [--timeout T] [--seconds S]
//     As consumers, node A reaching the link directly and two consumers: one behind its own
//     downlink of --rate bytes/s each way, one direct; T by default the README's rule for a
//     serving uplink of 450 000 bytes/s. Each consumer's time against 2 x (its reply bytes / its
//     downlink) + 30 s, and the link server's RSS growth against 3 replies.
//   drive-replication keepalive --bin DIR [--link mqtt|skarn] [--rate 450000] [--states 60000]
//     [--ping-interval 1] [--timeout T] [--seconds S]
//     As consumers with one consumer and A's server test (over MQTT also its keep-alive) every
//     --ping-interval s: whether A ends, and the blocks whose states reached the consumer twice.
//   drive-replication restart --bin DIR [--link mqtt|skarn] [--timeout 10] [--states 40000]
//     [--rate R]
//     One consumer (timeout T, a pull every second) times out once while node A's replicator is
//     stopped (SIGSTOP); 2 s later, while its next request is out, A's replicator is killed and
//     started again 1 s after that, as its node would: how long after the restart the consumer's
//     first block has arrived, against 3 x T + its reply's time on A's uplink (of R bytes/s when
//     given, else direct); and every state counted.
//   drive-replication readonly --bin DIR [--link mqtt|skarn] [--seconds 30] [--states 40000]
//     Node A's collector runs as the user nobody; its mailbox directory for node B is made
//     read-only for --seconds while node B pulls every 0.5 s, then writable again: how many times
//     each state reached B's bus (at most twice, every one once writable), the blocks B
//     processed and what it logged of the failed deletes.
//   drive-replication fanin --bin DIR [--link mqtt|skarn] [--servers 5] [--rate 100000]
//     [--states 30000] [--timeout T] [--seconds S]
//     --servers serving nodes (each its bus, collector and replicator) pulled by one consumer
//     through one downlink of --rate bytes/s; T by default the README's rule for a serving uplink
//     of 450 000 bytes/s: every state counted by node and number, against 2 x (all reply bytes /
//     downlink) + 30 s; the consumer's timeouts and waits past the timeout; how often a serving
//     replicator ended (each is started again, as its node would).
// Every mode takes --logs DIR to keep what the services wrote on standard error.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/value.h"
#include "skarn/frame.h"
#include "testing/broker_process.h"
#include "testing/fake_key_service.h"
#include "testing/fake_services.h"
#include "testing/mosquitto.h"
#include "testing/service_process.h"
#include "testing/throttle_proxy.h"
#include "vantle/replicator/block_content.h"
#include "wendle/frame.h"
#include "wendle/options.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orn::Value;
using Bytes = std::vector<uint8_t>;
namespace rt = orn::rt;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drive-replication: %s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Value map(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<orn::MapEntry> out;
  for (auto& [k, v] : entries) out.push_back({Value::string(k), std::move(v)});
  return Value::map(std::move(out));
}
Value text(std::string_view s) { return Value::string(s); }

uint64_t status_kb(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// CPU time of a process so far (clock ticks of user and system time).
uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

// ---- Plain clients of the link on blocking sockets ----------------------------------------------

// One message received by a plain client.
struct Incoming {
  std::string topic;
  Bytes payload;
};

// What the driver needs of a client of either link.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void subscribe(const std::string& topic) = 0;
  // Published; with `acked` the server has taken it when this returns (QoS 1 over MQTT).
  virtual void publish(const std::string& topic, std::span<const uint8_t> payload,
                       bool acked = false) = 0;
  // Published as fast as the connection takes it (QoS 0 over MQTT; over skarn the
  // acknowledgements are read by a thread of their own).
  virtual void send(const std::string& topic, std::span<const uint8_t> payload) = 0;
  // The next message within `limit`; none when nothing came.
  virtual std::optional<Incoming> next(Clock::duration limit) = 0;
};

void write_all(int fd, std::span<const uint8_t> bytes, const char* what) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) die(std::string("write to ") + what);
    done += static_cast<size_t>(w);
  }
}

bool read_exact(int fd, uint8_t* to, size_t n) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = ::read(fd, to + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Whether `fd` has bytes to read within `limit`.
bool readable(int fd, Clock::duration limit) {
  pollfd p{fd, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0))) > 0;
}

// A plain MQTT 3.1.1 client.
class RawMqtt final : public Peer {
 public:
  RawMqtt(uint16_t port, const std::string& client_id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to broker");
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes body = {0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 60};
    str(body, client_id);
    send_packet(0x10, body);
    auto ack = read_packet();
    if (!ack || ack->first != 0x20) die("no CONNACK");
  }
  ~RawMqtt() override { ::close(fd_); }

  void subscribe(const std::string& topic) override {
    Bytes body = {0, 1};
    str(body, topic);
    body.push_back(1);
    send_packet(0x82, body);
    for (;;) {
      auto p = read_packet();
      if (!p) die("no SUBACK");
      if (p->first == 0x90) return;
    }
  }
  void publish(const std::string& topic, std::span<const uint8_t> payload,
               bool acked = false) override {
    Bytes body;
    str(body, topic);
    const uint16_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    body.push_back(static_cast<uint8_t>(id >> 8));
    body.push_back(static_cast<uint8_t>(id));
    send_packet(0x32, body, payload);
    while (acked) {
      auto p = read_packet();
      if (!p) die("no PUBACK");
      if (p->first == 0x40 && p->second.size() >= 2 && (p->second[0] << 8 | p->second[1]) == id) {
        return;
      }
    }
  }
  void send(const std::string& topic, std::span<const uint8_t> payload) override {
    Bytes body;
    str(body, topic);
    send_packet(0x30, body, payload);
  }
  // The next message (acknowledged when it came at QoS 1).
  std::optional<Incoming> next(Clock::duration limit) override {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (!readable(fd_, until - Clock::now())) return std::nullopt;
      auto p = read_packet();
      if (!p) return std::nullopt;
      if ((p->first & 0xf0) != 0x30) continue;  // PUBACK and the like
      const Bytes& b = p->second;
      const size_t len = static_cast<size_t>(b[0]) << 8 | b[1];
      Incoming m{std::string(b.begin() + 2, b.begin() + 2 + static_cast<long>(len)), {}};
      size_t at = 2 + len;
      if ((p->first & 0x06) != 0) {
        send_packet(0x40, {b[at], b[at + 1]});
        at += 2;
      }
      m.payload.assign(b.begin() + static_cast<long>(at), b.end());
      return m;
    }
  }
  std::optional<Incoming> next() { return next(30s); }

 private:
  static void str(Bytes& out, std::string_view s) {
    out.push_back(static_cast<uint8_t>(s.size() >> 8));
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  void send_packet(uint8_t type, const Bytes& head, std::span<const uint8_t> tail = {}) {
    Bytes p = {type};
    size_t n = head.size() + tail.size();
    do {
      uint8_t d = n % 128;
      n /= 128;
      if (n > 0) d |= 0x80;
      p.push_back(d);
    } while (n > 0);
    p.insert(p.end(), head.begin(), head.end());
    write_all(fd_, p, "broker");
    write_all(fd_, tail, "broker");
  }
  std::optional<std::pair<uint8_t, Bytes>> read_packet() {
    uint8_t type = 0;
    if (!read_exact(fd_, &type, 1)) return std::nullopt;
    size_t len = 0;
    for (int shift = 0;; shift += 7) {
      uint8_t d = 0;
      if (!read_exact(fd_, &d, 1)) return std::nullopt;
      len |= static_cast<size_t>(d & 0x7f) << shift;
      if ((d & 0x80) == 0) break;
    }
    Bytes body(len);
    if (!read_exact(fd_, body.data(), len)) return std::nullopt;
    return std::make_pair(type, std::move(body));
  }

  int fd_ = -1;
  uint16_t next_id_ = 1;
};

// A plain skarn client over the server's UNIX socket: a control stream whose acknowledgements a
// thread of its own counts, and a data stream.
class RawSkarn final : public Peer {
 public:
  RawSkarn(const std::string& path, const std::string& user) {
    control_ = open_stream(path, skarn::CONTROL_MAGIC);
    Bytes login;
    if (!skarn::encode_login(user, "", login)) die("skarn login record");
    write_all(control_, login, "skarn server");
    std::array<uint8_t, skarn::TOKEN_SIZE> token{};
    if (!read_exact(control_, token.data(), token.size())) die("skarn login refused");
    data_ = open_stream(path, skarn::DATA_MAGIC);
    Bytes auth(token.begin(), token.end());
    auth.push_back(30);  // keep-alives every 15 s
    write_all(data_, auth, "skarn server");
    uint8_t accepted = 0;
    if (!read_exact(data_, &accepted, 1) || accepted != skarn::DATA_ACCEPT) die("skarn data");
    acker_ = std::thread([this] {
      uint8_t buf[4096];
      for (;;) {
        const ssize_t r = ::read(control_, buf, sizeof buf);
        if (r <= 0) return;
        for (ssize_t i = 0; i < r; ++i) {
          if (buf[i] != skarn::ACK_OK) refused_.fetch_add(1);
        }
        acked_.fetch_add(static_cast<uint64_t>(r));
      }
    });
  }
  ~RawSkarn() override {
    ::shutdown(control_, SHUT_RDWR);
    acker_.join();
    ::close(control_);
    ::close(data_);
  }

  void subscribe(const std::string& topic) override {
    Bytes op = {skarn::OP_SUBSCRIBE};
    skarn::push_u32_le(op, static_cast<uint32_t>(topic.size()));
    op.insert(op.end(), topic.begin(), topic.end());
    operation(op, {});
    settle();
  }
  void publish(const std::string& topic, std::span<const uint8_t> payload,
               bool acked = false) override {
    send(topic, payload);
    if (acked) settle();
  }
  void send(const std::string& topic, std::span<const uint8_t> payload) override {
    Bytes op = {skarn::OP_PUBLISH, skarn::PUBLISH_PRIORITY};
    skarn::push_u32_le(op, static_cast<uint32_t>(topic.size() + 1 + payload.size()));
    op.insert(op.end(), topic.begin(), topic.end());
    op.push_back(0);
    operation(op, payload);
  }
  std::optional<Incoming> next(Clock::duration limit) override {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (!readable(data_, until - Clock::now())) return std::nullopt;
      uint8_t kind = 0;
      if (!read_exact(data_, &kind, 1)) return std::nullopt;
      if (kind == skarn::DATA_NOP) continue;
      uint8_t head[5];
      if (kind != skarn::DATA_MESSAGE || !read_exact(data_, head, 5)) return std::nullopt;
      Bytes frame(skarn::load_u32_le(head + 1));
      if (!read_exact(data_, frame.data(), frame.size())) return std::nullopt;
      const auto zero = std::find(frame.begin(), frame.end(), 0);
      if (zero == frame.end()) continue;
      Incoming m{std::string(frame.begin(), zero), Bytes(zero + 1, frame.end())};
      return m;
    }
  }
  // Waits until the server has acknowledged every operation sent.
  void settle() {
    const auto until = Clock::now() + 120s;
    while (acked_.load() < sent_) {
      if (Clock::now() > until) die("skarn server: operations not acknowledged");
      std::this_thread::sleep_for(1ms);
    }
    if (refused_.load() != 0) die("skarn server refused an operation");
  }

 private:
  static int open_stream(const std::string& path, uint16_t magic) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to skarn");
    const auto hello = skarn::greeting(magic, false);
    write_all(fd, hello, "skarn server");
    uint8_t header[4];
    if (!read_exact(fd, header, 4) || skarn::load_u16_le(header) != magic) die("skarn header");
    return fd;
  }
  void operation(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
    write_all(control_, head, "skarn server");
    write_all(control_, tail, "skarn server");
    ++sent_;
  }

  int control_ = -1, data_ = -1;
  uint64_t sent_ = 0;
  std::atomic<uint64_t> acked_{0}, refused_{0};
  std::thread acker_;
};

// ---- The nodes ----------------------------------------------------------------------------------

// Counts the replicated states published on a bus, and when the last of a target arrived.
class Watcher final : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override {
    if (++seen == target.load()) done_at = Clock::now();
    co_return;
  }
  std::atomic<uint64_t> seen{0};
  std::atomic<uint64_t> target{0};
  Clock::time_point done_at;
};

struct Options {
  std::string bin;
  std::string link = "mqtt";
  size_t states = 0;  // the mode's default when 0
  size_t per_block = 5000;
  size_t count = 0;
  size_t mib = 250;
  double key_delay = 2.5;
  std::string logs;  // a directory to keep what the services logged
  size_t bytes = 535000;
  double seconds = 0;
  std::string shape;
  size_t connections = 1;
  uint64_t rate = 0;  // bytes/s of the throttled link; the mode's default when 0
  size_t consumers = 0;
  double timeout = 0;        // the consumers' client timeout; 0: the README's rule
  double ping_interval = 0;  // node A's; 0: the mode's default
  size_t bursts = 1;
  double every = 5;
  uint64_t max_reply_bytes = 0;  // node A's; 0: the default
  size_t senders = 1;
  size_t rounds = 0;                // ping's; 0: the default
  std::string before;               // ping: the orn-vantle to compare with
  std::vector<std::string> echoes;  // ping: NAME=PROGRAM, more anchors
  std::string only;                 // ping: the ends whose name begins so
  size_t workers = 4;               // of the services' runtimes
  size_t servers = 0;               // serving nodes; the mode's default when 0
  size_t buffer = 0;  // bytes each way a throttled path holds besides its rate (a modem's buffer)
  double after = 0;   // linerate: seconds of keyed pings after the flood, the service restarted
  size_t hogs = 0;    // uplink: processes that keep a CPU busy each, for the run
};

// The driver's own path: the anchors are beside it.
std::string argv0;

// The key service of both nodes, slowed down when asked.
class SlowKeys final : public corvel::RpcHandlers {
 public:
  SlowKeys() {
    keys_->add_key("k1", "secret-k1", orn::testing::acl_msgpack("all", true, {}, {}, {}, {}));
    keys_->add_key("k2", "secret-k2", orn::testing::acl_msgpack("all", true, {}, {}, {}, {}));
  }
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    if (const int64_t ms = delay_ms.load(); ms > 0) {
      co_await rt::sleep(std::chrono::milliseconds(ms));
    }
    co_return co_await keys_->handle_call(std::move(request));
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
  void set_delay(double seconds) { delay_ms = static_cast<int64_t>(seconds * 1000); }
  std::atomic<int64_t> delay_ms{0};

 private:
  std::shared_ptr<orn::testing::FakeKeyService> keys_ =
      std::make_shared<orn::testing::FakeKeyService>();
};

class World {
 public:
  explicit World(Options o) : opt(std::move(o)) {
    char tmpl[] = "/tmp/drive-replication-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) die("mkdtemp");
    dir = made;
    ::chmod(dir.c_str(), 0755);
  }
  ~World() {
    for (auto& s : services) {
      s->write({0x01});
      s->wait_exit(10s);
    }
    if (!opt.logs.empty()) {
      for (size_t i = 0; i < services.size(); ++i) {
        std::ofstream(fmt::format("{}/service-{}.log", opt.logs, i)) << services[i]->err();
      }
      if (mosquitto) std::ofstream(opt.logs + "/mosquitto.log") << mosquitto->log();
    }
    services.clear();
    for (auto& c : clients) runtime.block_on(c->shutdown());
    clients.clear();
    buses.clear();
    skarn.reset();
    mosquitto.reset();
    std::filesystem::remove_all(dir);
  }

  void start_link(bool skarn_link) {
    if (skarn_link) {
      // Beside the corvel-broker of this build.
      const auto tools = std::filesystem::path(corvel::BrokerProcess::default_executable());
      auto s = corvel::BrokerProcess::start((tools.parent_path() / "skarn-server").string(),
                                            dir + "/skarn.sock", true);
      if (!s) die("skarn-server: " + s.error().display());
      skarn = std::move(*s);
      pubsub = map({{"proto", text("skarn")}, {"host", text(skarn->tcp_address())}});
      return;
    }
    orn::testing::MosquittoOptions mo;
    mo.extra_config = {"set_tcp_nodelay true"};
    auto m = orn::testing::Mosquitto::start(mo);
    if (!m) die("mosquitto: " + m.error().display());
    mosquitto = std::move(*m);
    pubsub = map({{"proto", text("mqtt")},
                  {"host", text("127.0.0.1:" + std::to_string(mosquitto->port()))}});
  }

  // Mosquitto closed to clients without a user, as the README sets it up for plantA and plantB;
  // with `tls` its users' listener runs TLS, as the README's does.
  void start_closed_mqtt(bool tls = false) {
    auto o = orn::testing::closed_to_all_but("plantA", "plantB");
    o.tls = o.users_over_tls = tls;
    auto m = orn::testing::Mosquitto::start(o);
    if (!m) die("mosquitto: " + m.error().display());
    mosquitto = std::move(*m);
  }
  // The pub/sub settings of `node` on the closed broker: its own user.
  Value closed_pubsub(const std::string& node) const {
    if (!mosquitto->ca_file().empty()) {
      // The broker's certificate names localhost.
      return map({{"proto", text("mqtt")},
                  {"host", text("localhost:" + std::to_string(mosquitto->auth_port()))},
                  {"ca_certs", text(mosquitto->ca_file())},
                  {"username", text(node)},
                  {"password", text("pw-" + node)}});
    }
    return map({{"proto", text("mqtt")},
                {"host", text("127.0.0.1:" + std::to_string(mosquitto->auth_port()))},
                {"username", text(node)},
                {"password", text("pw-" + node)}});
  }

  // A plain client of the link.
  std::unique_ptr<Peer> peer(const std::string& name) const {
    if (skarn) return std::make_unique<RawSkarn>(skarn->unix_path(), name);
    return std::make_unique<RawMqtt>(mosquitto->port(), name);
  }
  // The link's settings with the server test every `ping_interval` seconds.
  Value pubsub_every(double ping_interval) const {
    const auto have = pubsub.entries();
    std::vector<orn::MapEntry> entries(have.begin(), have.end());
    entries.push_back({text("ping_interval"), Value::f64(ping_interval)});
    return Value::map(std::move(entries));
  }

  // A node's bus with the core and the key service on it.
  std::string node_bus(const std::string& name) {
    auto bus = corvel::BrokerProcess::start(corvel::BrokerProcess::default_executable(),
                                            dir + "/" + name + ".bus", false);
    if (!bus) die("corvel-broker: " + bus.error().display());
    const std::string path = (*bus)->unix_path();
    buses.push_back(std::move(*bus));
    client(path, "orn.core", std::make_shared<orn::testing::FakeCore>());
    client(path, "orn.keys", keys);
    return path;
  }
  std::shared_ptr<corvel::RpcClient> client(const std::string& bus, const std::string& name,
                                            std::shared_ptr<corvel::RpcHandlers> h) {
    corvel::IpcConfig c;
    c.path = bus;
    c.name = name;
    auto ipc = runtime.block_on(corvel::IpcClient::connect(c));
    if (!ipc) die("bus client " + name + ": " + ipc.error().display());
    auto rpc = corvel::RpcClient::create(runtime.executor(), std::move(*ipc), std::move(h));
    clients.push_back(rpc);
    return rpc;
  }
  // A client of `bus` given the replicated states published there (ST/RAR/#).
  std::shared_ptr<corvel::RpcClient> state_watcher(const std::string& bus,
                                                   std::shared_ptr<corvel::RpcHandlers> h) {
    auto c = client(bus, "drive.watch", std::move(h));
    auto b = c->client();
    auto g = runtime.block_on(b->lock());
    auto confirm = runtime.block_on(
        g->subscribe_bulk(std::vector<std::string>{"ST/RAR/#"}, corvel::QoS::Processed));
    if (confirm && *confirm) (void)runtime.block_on((*confirm)->recv());
    return c;
  }
  // The TCP port of the link's server.
  uint16_t link_port() const {
    if (!skarn) return mosquitto->port();
    const std::string& a = skarn->tcp_address();
    return static_cast<uint16_t>(std::stoul(a.substr(a.rfind(':') + 1)));
  }
  orn::testing::ServiceProcess& vantle(const std::string& node, const std::string& bus,
                                       const std::string& id, Value config, double timeout = 5,
                                       std::string bin = {},
                                       std::optional<std::string> user = std::nullopt) {
    orn::Initial x;
    x.user = std::move(user);
    x.version = 4;
    x.system_name = node;
    x.id = id;
    x.command = "orn-vantle";
    x.data_path = dir + "/" + node + "-" + id;
    x.timeout.default_ = timeout;
    x.core = {1, "4.0.1", 1, dir, 20, true};
    x.bus.path = bus;
    x.workers = static_cast<uint32_t>(opt.workers);
    x.config = std::move(config);
    orn::testing::StartOptions so;
    so.env = {"ORN_SVC_DEBUG=1"};
    services.push_back(std::make_unique<orn::testing::ServiceProcess>(
        (bin.empty() ? opt.bin : bin) + "/orn-vantle", so));
    services.back()->write(orn::testing::start_frame(x));
    return *services.back();
  }
  // Waits until service `id` on the bus of `caller` answers "test".
  void wait_ready(const std::shared_ptr<corvel::RpcClient>& caller, const std::string& id,
                  orn::testing::ServiceProcess& p) {
    const auto until = Clock::now() + 30s;
    while (!runtime.block_on(
        caller->call(id, "test", corvel::BusPayload(), corvel::QoS::Processed, 2s))) {
      if (p.wait_exit(0ms)) die(id + " ended at start:\n" + p.err());
      if (Clock::now() > until) die(id + " not ready:\n" + p.err());
      std::this_thread::sleep_for(50ms);
    }
  }
  // Node A's collector (the mailboxes `boxes` below dir/mailboxes, each keeping node A's sensor
  // states), ready.
  orn::testing::ServiceProcess& collector_node(const std::string& bus,
                                               const std::shared_ptr<corvel::RpcClient>& caller,
                                               const std::vector<std::string>& boxes,
                                               const std::string& node = "plantA",
                                               std::optional<std::string> user = std::nullopt) {
    std::vector<std::pair<std::string, Value>> mailboxes;
    for (const auto& b : boxes) {
      mailboxes.push_back({b, map({{"oids", Value::seq({text("sensor:plantA/#")})}})});
    }
    auto& collector = vantle(node, bus, "orn.vantle.collector",
                             map({{"collector", map({{"path", text(mailboxes_of(node))},
                                                     {"mailboxes", map(std::move(mailboxes))}})}}),
                             5, {}, std::move(user));
    wait_ready(caller, "orn.vantle.collector", collector);
    return collector;
  }
  // Node A's replicator over `pubsub`, serving the mailboxes `boxes` under key k1, ready.
  orn::testing::ServiceProcess& serving_replicator(const std::string& bus,
                                                   const std::shared_ptr<corvel::RpcClient>& caller,
                                                   double timeout,
                                                   const std::vector<std::string>& boxes,
                                                   const std::string& node = "plantA") {
    auto& server = vantle(node, bus, "orn.vantle.repl",
                          server_replicator_config("orn.vantle.collector", boxes), timeout);
    wait_ready(caller, "orn.vantle.repl", server);
    return server;
  }
  // Node A's collector (mailbox plantB below dir/mailboxes) and its replicator serving it, both
  // ready.
  std::pair<orn::testing::ServiceProcess&, orn::testing::ServiceProcess&> serving_node(
      const std::string& bus, const std::shared_ptr<corvel::RpcClient>& caller,
      double timeout = 5) {
    auto& collector = collector_node(bus, caller, {"plantB"});
    return {collector, serving_replicator(bus, caller, timeout, {"plantB"})};
  }
  // The directory of the mailboxes of node `node`'s collector.
  std::string mailboxes_of(const std::string& node) const {
    return node == "plantA" ? dir + "/mailboxes" : dir + "/mailboxes-" + node;
  }
  Value server_replicator_config(const std::string& collector,
                                 const std::vector<std::string>& boxes = {"plantB"}) const {
    std::vector<std::pair<std::string, Value>> r = {{"pubsub", pubsub},
                                                    {"key_svc", text("orn.keys")}};
    if (!collector.empty()) {
      std::vector<std::pair<std::string, Value>> mailboxes;
      for (const auto& b : boxes) mailboxes.push_back({b, map({{"key_id", text("k1")}})});
      std::vector<std::pair<std::string, Value>> server = {
          {"collector_svc", text(collector)}, {"mailboxes", map(std::move(mailboxes))}};
      if (opt.max_reply_bytes)
        server.push_back({"max_reply_bytes", Value::u64(opt.max_reply_bytes)});
      r.push_back({"server", map(std::move(server))});
    }
    return map({{"replicator", map(std::move(r))}});
  }

  Options opt;
  std::string dir;
  rt::Runtime runtime{4};
  std::unique_ptr<orn::testing::Mosquitto> mosquitto;
  std::unique_ptr<corvel::BrokerProcess> skarn;
  Value pubsub;
  std::shared_ptr<SlowKeys> keys = std::make_shared<SlowKeys>();
  std::vector<std::unique_ptr<corvel::BrokerProcess>> buses;
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::vector<std::unique_ptr<orn::testing::ServiceProcess>> services;
};

// The default of the serving replicator's max_reply_bytes.
constexpr uint64_t kDefaultMaxReplyBytes = uint64_t{32} << 20;

// ---- Throttled links ----------------------------------------------------------------------------

// A throttling proxy of `rate` bytes/s each way in front of the link's TCP port.
std::unique_ptr<orn::testing::ThrottleProxy> throttle(const World& w, uint64_t rate) {
  auto proxy = orn::testing::ThrottleProxy::start(w.link_port(), rate, w.opt.buffer);
  if (!proxy) die("proxy: " + proxy.error().display());
  return std::move(*proxy);
}

// The link's settings through `host` (a proxy of it), with the server test every
// `ping_interval` seconds (0: the default).
Value link_through(const World& w, const std::string& host, double ping_interval) {
  std::vector<std::pair<std::string, Value>> e = {{"proto", text(w.skarn ? "skarn" : "mqtt")},
                                                  {"host", text(host)}};
  if (ping_interval > 0) e.push_back({"ping_interval", Value::f64(ping_interval)});
  return map(std::move(e));
}

// The bytes a process has handed to its sockets towards `proxy` that the proxy has not read yet:
// the send queues of the connections to its port and the receive queues of the ones it accepted.
uint64_t queued_towards(const orn::testing::ThrottleProxy& proxy) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  uint64_t queued = 0;
  while (std::getline(in, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x %8lx:%8lx", &local, &remote, &state,
                    &tx, &rx) != 5 ||
        state != 1) {  // established connections only
      continue;
    }
    if (remote == proxy.port()) queued += tx;
    if (local == proxy.port()) queued += rx;
  }
  return queued;
}

// The system's load average over 1, 5 and 15 minutes.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// How many lines of `log` hold `what`.
size_t lines_with(const std::string& log, std::string_view what) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
  return n;
}

// ---- replicate ----------------------------------------------------------------------------------

// State k of node A as a record of a block file, appended to `data` (`payload` a scratch buffer).
void append_state(Bytes& data, Bytes& payload, uint64_t k) {
  orn::FullItemState s{*orn::OID::parse("sensor:plantA/line" + std::to_string(k % 50) + "/temp" +
                                        std::to_string(k % 1000)),
                       1,
                       orn::Value::f64(20.5 + static_cast<double>(k % 100)),
                       std::nullopt,
                       orn::IEID{1700000000, k},
                       1700000000.0 + static_cast<double>(k)};
  payload.clear();
  orn::write_msgpack(payload, s);
  (void)kst_mailbox::append_frame(data, kst_mailbox::FRAME_KIND_STATE, payload);
}

// Block file `n` of a mailbox in `dir`: the older the lower its number, by name and time.
void put_block(const std::string& dir, size_t n, const Bytes& data) {
  const std::string path = fmt::format("{}/mbb_{}", dir, 1600000000 + n);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                             std::chrono::hours(2) +
                                             std::chrono::milliseconds(10 * n));
}

// Block files of `per_block` states each in `dir`, the oldest first by name and time.
void write_blocks(const std::string& dir, size_t states, size_t per_block) {
  std::filesystem::create_directories(dir);
  const size_t blocks = (states + per_block - 1) / per_block;
  Bytes data, payload;
  for (size_t n = 0; n < blocks; ++n) {
    data.clear();
    for (size_t i = 0; i < per_block && n * per_block + i < states; ++i) {
      append_state(data, payload, n * per_block + i);
    }
    put_block(dir, n, data);
  }
}

Bytes msgpack_map(std::vector<std::pair<std::string, std::string>> entries) {
  Bytes b;
  orn::msgpack::write_map_header(b, entries.size());
  for (auto& [k, v] : entries) {
    orn::msgpack::write_str(b, k);
    orn::msgpack::write_str(b, v);
  }
  return b;
}

// A replicator over `pubsub` pulling node A's mailbox under key k1, its sessions started by
// client.start only, with the client's other settings `rule` (interval, duration, ...).
Value pulling_config(Value pubsub, std::vector<std::pair<std::string, Value>> rule) {
  rule.insert(rule.begin(), {{"key_id", text("k1")}, {"schedule", text("0 0 0 1 1 *")}});
  return map({{"replicator",
               map({{"pubsub", std::move(pubsub)},
                    {"key_svc", text("orn.keys")},
                    {"client", map({{"mailboxes", map({{"plantA", map(std::move(rule))}})}})}})}});
}

// From the call to the last of `n` states arriving at `watcher`.
double time_until_arrived(World& w, const std::shared_ptr<corvel::RpcClient>& caller,
                          const std::string& method, Bytes params,
                          const std::shared_ptr<Watcher>& watcher, size_t n) {
  const uint64_t before = watcher->seen.load();
  watcher->target = before + n;
  const auto t0 = Clock::now();
  auto r = w.runtime.block_on(caller->call("orn.vantle.repl", method,
                                           corvel::BusPayload(std::move(params)),
                                           corvel::QoS::Processed, 600s));
  if (!r) die(method + " failed: " + orn::Error::from_rpc_error(r.error()).display());
  uint64_t last = watcher->seen.load();
  auto last_change = Clock::now();
  while (watcher->seen.load() < before + n) {
    std::this_thread::sleep_for(2ms);
    if (const uint64_t now = watcher->seen.load(); now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change > 60s) {
      die(fmt::format("{}: only {} of {} states arrived", method, now - before, n));
    }
  }
  return seconds(watcher->done_at - t0);
}

int replicate(Options opt) {
  if (opt.states == 0) opt.states = 100000;
  World w(opt);
  const bool closed = opt.link == "mqtt-closed" || opt.link == "mqtt-tls";
  if (closed) {
    w.start_closed_mqtt(opt.link == "mqtt-tls");
    w.pubsub = w.closed_pubsub("plantA");
  } else {
    w.start_link(opt.link == "skarn");
  }
  write_blocks(w.dir + "/mailboxes/plantB", opt.states, opt.per_block);
  write_blocks(w.dir + "/replay", opt.states, opt.per_block);
  const std::string bus_a = w.node_bus("plantA");
  const std::string bus_b = w.node_bus("plantB");
  auto caller_a = w.client(bus_a, "drive.caller", std::make_shared<Watcher>());
  auto watcher = std::make_shared<Watcher>();
  auto caller_b = w.state_watcher(bus_b, watcher);
  auto [collector, server] = w.serving_node(bus_a, caller_a);
  if (closed) w.pubsub = w.closed_pubsub("plantB");
  auto& puller = w.vantle("plantB", bus_b, "orn.vantle.repl",
                          pulling_config(w.pubsub, {{"interval", Value::f64(0.2)},
                                                    {"duration", Value::f64(3600)},
                                                    {"timeout", Value::f64(30)}}));
  w.wait_ready(caller_b, "orn.vantle.repl", puller);

  // CPU time of each process during the replication, in seconds.
  std::vector<std::pair<std::string, pid_t>> procs = {
      {"collector", collector.pid()}, {"server", server.pid()}, {"puller", puller.pid()}};
  if (w.mosquitto) procs.emplace_back("mosquitto", w.mosquitto->pid());
  if (w.skarn) procs.emplace_back("skarn-server", w.skarn->pid());
  std::vector<uint64_t> ticks;
  for (auto& [name, pid] : procs) ticks.push_back(cpu_ticks(pid));
  const double replicated = time_until_arrived(w, caller_b, "client.start",
                                               msgpack_map({{"i", "plantA"}}), watcher, opt.states);
  std::string cpu;
  for (size_t i = 0; i < procs.size(); ++i) {
    cpu += fmt::format(" {} {:.2f} s", procs[i].first,
                       static_cast<double>(cpu_ticks(procs[i].second) - ticks[i]) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)));
  }
  const double replayed = time_until_arrived(
      w, caller_b, "process_dir", msgpack_map({{"path", w.dir + "/replay"}, {"node", "plantA"}}),
      watcher, opt.states);
  const double rep_rate = static_cast<double>(opt.states) / replicated;
  const double dir_rate = static_cast<double>(opt.states) / replayed;
  fmt::print(
      "replicate over {}: {} states in blocks of {}: replication {:.3f} s = {:.0f} states/s, "
      "process_dir {:.3f} s = {:.0f} states/s, ratio {:.3f}\n",
      opt.link, opt.states, opt.per_block, replicated, rep_rate, replayed, dir_rate,
      rep_rate / dir_rate);
  fmt::print("  CPU during the replication:{}\n", cpu);
  if (closed) {
    uintmax_t largest = 0;
    for (const auto& e : std::filesystem::directory_iterator(w.dir + "/replay")) {
      largest = std::max(largest, e.file_size());
    }
    fmt::print("  largest block file {} bytes, message_size_limit 4200000\n", largest);
  }
  return 0;
}

// ---- ping, bombs, flood -------------------------------------------------------------------------

const std::string kPrefix = "SVC/VANTLE/NODE/RPC/";

wendle::Options k1() { return wendle::Options{}.with_encryption(2, "k1", "secret-k1"); }

// A request frame of `method` from `sender`, with `params` (a MessagePack item) when given and
// `tail` after them.
Bytes call_frame(const wendle::Options& o, const std::string& sender, const wendle::CallId& id,
                 std::string_view method, std::optional<std::span<const uint8_t>> params,
                 std::span<const uint8_t> tail = {}) {
  Bytes body;
  wendle::append_request_body(body, id, method, params);
  body.insert(body.end(), tail.begin(), tail.end());
  Bytes frame;
  wendle::append_request_header(frame, o, sender);
  if (!wendle::pack_into(o, body, frame)) die("packing");
  return frame;
}

// A "ping" frame from `sender`, padded to `size` bytes when asked (the padding travels as the
// call's parameters, a MessagePack bin, which "ping" ignores).
Bytes request(const wendle::Options& o, const std::string& sender, const wendle::CallId& id,
              size_t size = 0, std::span<const uint8_t> tail = {}) {
  auto make = [&](size_t pad) {
    Bytes params;
    orn::msgpack::write_bin(params, Bytes(pad, 0x55));
    return call_frame(o, sender, id, "ping",
                      size ? std::optional<std::span<const uint8_t>>(params) : std::nullopt, tail);
  };
  if (size == 0) return make(0);
  // The parameters' bin header is in `bare` already (2 bytes up to 255 bytes of padding).
  const size_t bare = make(0).size();
  return make(bare >= size ? 0 : size - bare);
}

// Whether `m` is a reply to the call `id`.
bool reply_to(const Incoming& m, const wendle::CallId& id) {
  return m.payload.size() >= 21 && m.payload[1] == 0x11 &&
         std::equal(id.bytes.begin(), id.bytes.end(), m.payload.begin() + 4);
}

// Sends a keyed ping from a new plain client; true when it is answered within `limit`.
bool keyed_ping_answered(const World& w, const std::string& name, Clock::duration limit = 30s,
                         const wendle::Options& o = k1()) {
  auto c = w.peer(name);
  c->subscribe(kPrefix + name);
  const auto id = wendle::CallId::generate();
  c->publish(kPrefix + "plantA", request(o, name, id));
  const auto until = Clock::now() + limit;
  while (auto m = c->next(until - Clock::now())) {
    if (reply_to(*m, id)) return true;
  }
  return false;
}

// The replicator's settings: over the link (`pubsub`), serving the mailboxes plantB (key k1) and
// plantC (key k2) of a collector that is not there (pings need none).
Value served_config(Value pubsub) {
  auto rule = [](const char* key) { return map({{"key_id", text(key)}}); };
  return map({{"replicator",
               map({{"pubsub", std::move(pubsub)},
                    {"key_svc", text("orn.keys")},
                    {"server", map({{"collector_svc", text("orn.vantle.collector")},
                                    {"mailboxes",
                                     map({{"plantB", rule("k1")}, {"plantC", rule("k2")}})}})}})}});
}

// Node A's bus and its replicator over the link, started with `config` (default: the served
// mailboxes over the link as configured) and answering a keyed ping.
orn::testing::ServiceProcess& ping_server(World& w, std::optional<Value> config = std::nullopt,
                                          double timeout = 5) {
  const std::string bus = w.node_bus("plantA");
  auto caller = w.client(bus, "drive.caller", std::make_shared<Watcher>());
  auto& server = w.vantle("plantA", bus, "orn.vantle.repl",
                          config ? std::move(*config) : served_config(w.pubsub), timeout);
  w.wait_ready(caller, "orn.vantle.repl", server);
  if (!keyed_ping_answered(w, "warmup")) die("no answer to a keyed ping:\n" + server.err());
  return server;
}

// The replicator the attacks go against: a 3 s timeout and its server test every second.
orn::testing::ServiceProcess& attacked_server(World& w) {
  return ping_server(w, served_config(w.pubsub_every(1)), 3);
}

// ---- ping: round trips beside the anchors ------------------------------------------------------

// What one thread of a process has done so far.
struct ThreadCounts {
  uint64_t cpu_ns = 0;  // on a CPU (schedstat)
  uint64_t waits = 0;   // voluntary context switches: each a sleep that a wake ended
};

// Every thread of `pid`, by thread id.
std::map<pid_t, ThreadCounts> thread_counts(pid_t pid) {
  std::map<pid_t, ThreadCounts> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    ThreadCounts t;
    std::ifstream(e.path() / "schedstat") >> t.cpu_ns;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      constexpr std::string_view kWaits = "voluntary_ctxt_switches:";
      if (line.starts_with(kWaits))
        t.waits = std::strtoull(line.c_str() + kWaits.size(), nullptr, 10);
    }
    out[static_cast<pid_t>(std::stol(e.path().filename()))] = t;
  }
  return out;
}

// What a process did for each of `n` round trips between two counts: CPU in all, voluntary
// context switches, and both per thread (the busiest first).
struct Usage {
  double cpu_us = 0;
  double waits = 0;
  std::vector<std::pair<double, double>> threads;  // CPU µs, waits
};

Usage usage_between(const std::map<pid_t, ThreadCounts>& before,
                    const std::map<pid_t, ThreadCounts>& after, size_t n) {
  Usage u;
  const double per = 1.0 / static_cast<double>(n);
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    const ThreadCounts zero;
    const ThreadCounts& was = b == before.end() ? zero : b->second;
    const double cpu = static_cast<double>(t.cpu_ns - was.cpu_ns) / 1000.0 * per;
    u.cpu_us += cpu;
    u.waits += static_cast<double>(t.waits - was.waits) * per;
    const double waits = static_cast<double>(t.waits - was.waits) * per;
    if (cpu >= 1.0 || waits >= 0.01) u.threads.push_back({cpu, waits});
  }
  std::sort(u.threads.rbegin(), u.threads.rend());
  return u;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// One serving end the requester measures: an anchor echo or a replicator.
struct PingTarget {
  std::string name;
  pid_t pid = -1;  // the serving process, whose CPU and waits are counted
  std::unique_ptr<Peer> requester;
  std::string to;
  // The request of round trip `i` (made before the round's clock starts), and whether a message
  // is its reply.
  std::function<Bytes(size_t i)> request;
  std::function<bool(const Incoming&, size_t i)> is_reply;
  // Figures of each round.
  std::vector<double> rate, p50, p90, cpu, waits, broker_cpu;
  std::vector<std::string> threads;
};

// The replicator `node` started from the orn-vantle of `bin`, on a bus of its own, serving
// mailboxes under k1 and k2 over the link, once it answers a keyed ping.
orn::testing::ServiceProcess& ping_node(World& w, const std::string& node, const std::string& bin) {
  const std::string bus = w.node_bus(node);
  auto caller = w.client(bus, "drive.caller", std::make_shared<Watcher>());
  auto& server = w.vantle(node, bus, "orn.vantle.repl", served_config(w.pubsub), 5, bin);
  w.wait_ready(caller, "orn.vantle.repl", server);
  auto c = w.peer("warmup" + node);
  c->subscribe(kPrefix + "warmup" + node);
  const auto id = wendle::CallId::generate();
  c->publish(kPrefix + node, request(k1(), "warmup" + node, id));
  const auto until = Clock::now() + 30s;
  for (;;) {
    auto m = c->next(until - Clock::now());
    if (!m) die(node + ": no answer to a keyed ping:\n" + server.err());
    if (reply_to(*m, id)) break;
  }
  return server;
}

int ping(Options opt) {
  const size_t n = opt.count ? opt.count : 3000;
  const size_t rounds = opt.rounds ? opt.rounds : 10;
  const bool skarn_link = opt.link == "skarn";
  World w(opt);
  w.start_link(skarn_link);
  const pid_t broker = skarn_link ? w.skarn->pid() : w.mosquitto->pid();
  const std::string where = skarn_link ? w.skarn->unix_path() : std::to_string(w.mosquitto->port());

  std::vector<PingTarget> targets;
  std::vector<std::unique_ptr<orn::testing::ServiceProcess>> echoes;
  const Bytes payload(100, 0x55);
  // An echo anchor: `exe` run with (link, request topic, reply topic).
  auto add_echo = [&](const std::string& name, const std::string& exe,
                      std::vector<std::string> args) {
    const std::string req = "bench/" + name + "/req", rep = "bench/" + name + "/rep";
    args.insert(args.end(), {where, req, rep});
    orn::testing::StartOptions so;
    so.args = std::move(args);
    echoes.push_back(std::make_unique<orn::testing::ServiceProcess>(exe, so));
    if (!echoes.back()->wait_line("ready", 30s))
      die(name + " echo not ready:\n" + echoes.back()->err());
    PingTarget t;
    t.name = name;
    t.pid = echoes.back()->pid();
    t.requester = w.peer("req-" + name);
    t.requester->subscribe(rep);
    t.to = req;
    t.request = [&payload](size_t) { return payload; };
    t.is_reply = [](const Incoming& m, size_t) { return m.payload.size() == 100; };
    targets.push_back(std::move(t));
  };
  const std::string echo_exe = (std::filesystem::path(argv0).parent_path() / "rtt-echo").string();
  add_echo(skarn_link ? "raw skarn echo" : "raw echo", echo_exe, {skarn_link ? "skarn" : "raw"});
  if (!skarn_link) add_echo("libmosquitto echo", echo_exe, {"mosquitto"});
  for (const auto& e : opt.echoes) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) die("--echo NAME=PROGRAM");
    add_echo(e.substr(0, eq), e.substr(eq + 1), {});
  }
  // The replicators: this build's, and the one to compare it with.
  std::vector<std::pair<std::string, std::string>> builds = {{"", opt.bin}};
  if (!opt.before.empty()) builds.push_back({" (before)", opt.before});
  char node = 'A';
  for (const auto& [label, bin] : builds) {
    const std::string name = std::string("plant") + node++;
    auto& server = ping_node(w, name, bin);
    for (const bool keyed : {true, false}) {
      PingTarget t;
      t.name = (keyed ? "keyed ping" : "clear ping") + label;
      t.pid = server.pid();
      const std::string me = "bench" + name + (keyed ? "k" : "c");
      t.requester = w.peer(me);
      t.requester->subscribe(kPrefix + me);
      t.to = kPrefix + name;
      auto ids = std::make_shared<std::vector<wendle::CallId>>(n);
      const wendle::Options o = keyed ? k1() : wendle::Options{};
      t.request = [ids, o, me](size_t i) {
        (*ids)[i] = wendle::CallId::generate();
        return request(o, me, (*ids)[i], 100);
      };
      t.is_reply = [ids, o](const Incoming& m, size_t i) {
        if (!reply_to(m, (*ids)[i])) return false;
        if (i == 0 && !wendle::unpack_body(o, m.payload, wendle::REPLY_HEADER_SIZE)) {
          die("a reply that does not unpack");
        }
        return true;
      };
      targets.push_back(std::move(t));
    }
  }

  // --only: the ends whose name begins so (a profile of one end).
  if (!opt.only.empty()) {
    std::erase_if(targets, [&](const PingTarget& t) { return !t.name.starts_with(opt.only); });
    if (targets.empty()) die("--only " + opt.only + ": no such end");
  }
  const std::string load_before = load_average();
  std::vector<Bytes> frames(n);
  std::vector<double> lat(n);
  for (size_t r = 0; r < rounds; ++r) {
    // Each round starts with another target, so that none always follows the same one.
    for (size_t k = 0; k < targets.size(); ++k) {
      PingTarget& t = targets[(r + k) % targets.size()];
      for (size_t i = 0; i < n; ++i) frames[i] = t.request(i);
      const auto before = thread_counts(t.pid);
      const auto broker_before = thread_counts(broker);
      const auto t0 = Clock::now();
      for (size_t i = 0; i < n; ++i) {
        const auto s = Clock::now();
        t.requester->publish(t.to, frames[i]);
        for (;;) {
          auto m = t.requester->next(30s);
          if (!m) die(t.name + ": no reply within 30 s");
          if (t.is_reply(*m, i)) break;
        }
        lat[i] = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
      }
      const double secs = seconds(Clock::now() - t0);
      const Usage u = usage_between(before, thread_counts(t.pid), n);
      const Usage b = usage_between(broker_before, thread_counts(broker), n);
      std::sort(lat.begin(), lat.end());
      t.rate.push_back(static_cast<double>(n) / secs);
      t.p50.push_back(lat[n / 2]);
      t.p90.push_back(lat[n * 9 / 10]);
      t.cpu.push_back(u.cpu_us);
      t.waits.push_back(u.waits);
      t.broker_cpu.push_back(b.cpu_us);
      std::string each;
      for (const auto& [us, waits] : u.threads) {
        each += fmt::format("{}{:.0f}/{:.2f}", each.empty() ? "" : " ", us, waits);
      }
      t.threads.push_back(each);
    }
  }

  auto spread = [](const std::vector<double>& v, const char* f) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt::format(fmt::runtime(std::string("{:") + f + "} ({:" + f + "}–{:" + f + "})"),
                       median_of(v), *lo, *hi);
  };
  fmt::print(
      "ping over {}: {} rounds of {} round trips of 100-byte requests{}, interleaved; medians "
      "(spread over the rounds); CPU and voluntary context switches (waits) of the serving process "
      "per round trip, and of its busiest threads in the middle round [µs/waits each]; load {} -> "
      "{}\n",
      skarn_link ? "skarn" : "mosquitto (QoS 1)", rounds, n, skarn_link ? "" : " at QoS 1",
      load_before, load_average());
  const double ref = median_of(targets.size() > 1 ? targets[1].rate : targets[0].rate);
  const double raw = median_of(targets[0].rate);
  for (const auto& t : targets) {
    fmt::print(
        "  {:<26} {} /s  p50 {} µs  p90 {} µs  cpu {} µs [{}]  waits {}  broker cpu {} µs  "
        "×raw {:.2f}{}\n",
        t.name, spread(t.rate, ".0f"), spread(t.p50, ".0f"), spread(t.p90, ".0f"),
        spread(t.cpu, ".0f"), t.threads[t.threads.size() / 2], spread(t.waits, ".2f"),
        spread(t.broker_cpu, ".0f"), median_of(t.rate) / raw,
        skarn_link ? "" : fmt::format("  ×libmosquitto {:.2f}", median_of(t.rate) / ref));
  }
  return 0;
}

// Waits until the process has used no CPU for a second (at most `limit`).
void wait_idle(pid_t pid, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  uint64_t last = cpu_ticks(pid);
  auto quiet_since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    const uint64_t now = cpu_ticks(pid);
    if (now != last) {
      last = now;
      quiet_since = Clock::now();
    } else if (Clock::now() - quiet_since >= 1s) {
      return;
    }
  }
}

// What became of the service: alive or its exit code, its peak memory, a keyed ping answered.
void report(const std::string& what, orn::testing::ServiceProcess& server, const World& w,
            const std::string& extra = "") {
  const uint64_t peak = status_kb(server.pid(), "VmHWM:");
  const bool answered = !server.wait_exit(0ms) && keyed_ping_answered(w, "after");
  const auto code = server.wait_exit(0ms);
  fmt::print("{}: service {}, peak resident memory {}, keyed ping afterwards {}{}\n", what,
             code ? fmt::format("ended with exit code {}", *code) : "alive",
             peak ? fmt::format("{} MiB", peak / 1024) : "unknown (the process has ended)",
             answered ? "answered" : "NOT answered", extra);
}

int bombs(Options opt) {
  const size_t n = opt.count ? opt.count : 16;
  World w(opt);
  w.start_link(false);
  auto& server = ping_server(w);
  const uint16_t port = w.mosquitto->port();

  wendle::Options bzip2;
  bzip2.compression = 1;
  const Bytes bomb =
      request(bzip2, "intruder", wendle::CallId::generate(), 0, Bytes(opt.mib << 20, 0));
  RawMqtt c(port, "intruder");
  for (size_t i = 0; i < n; ++i) c.publish(kPrefix + "plantA", bomb);
  std::this_thread::sleep_for(500ms);
  wait_idle(server.pid(), 120s);
  report(fmt::format("bombs: {} requests of {} bytes unpacking to {} MiB each, no key", n,
                     bomb.size(), opt.mib),
         server, w);
  return 0;
}

int flood(Options opt) {
  const size_t n = opt.count ? opt.count : 200;
  World w(opt);
  w.start_link(false);
  auto& server = attacked_server(w);
  const uint16_t port = w.mosquitto->port();
  w.keys->set_delay(opt.key_delay);
  RawMqtt c(port, "intruder");
  size_t size = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto o = wendle::Options{}.with_encryption(2, fmt::format("u{:04}", i), "a guess");
    const Bytes frame = request(o, "intruder", wendle::CallId::generate(), 80);
    size = frame.size();
    c.publish(kPrefix + "plantA", frame);
  }
  // Long enough for every lookup the service took on to end (each by the key service's answer).
  const auto until =
      Clock::now() +
      std::chrono::seconds(static_cast<int>(opt.key_delay * (static_cast<double>(n) / 64 + 1) + 3));
  while (Clock::now() < until && !server.wait_exit(0ms)) std::this_thread::sleep_for(100ms);
  const std::string err = server.err();
  const bool failed = err.find("PubSub server test failed") != std::string::npos;
  w.keys->set_delay(0);
  report(fmt::format("flood: {} requests of {} bytes under unknown key ids, key service {} s", n,
                     size, opt.key_delay),
         server, w, failed ? ", its server test FAILED" : ", its server test never failed");
  return 0;
}

// ---- frames, linerate, freshkey -----------------------------------------------------------------

// Keyed pings under `o` from one plain client, one every `every`, each given `limit` for its
// answer, on a thread of their own until stopped: how many were sent and answered in time.
class Pinger {
 public:
  // One ping: when it was sent, and how long its answer took (none: not answered yet).
  struct Record {
    Clock::time_point sent;
    std::optional<double> took;
  };

  Pinger(const World& w, std::string name, Clock::duration every, Clock::duration limit,
         wendle::Options o = k1())
      : peer_(w.peer(name)) {
    peer_->subscribe(kPrefix + name);
    thread_ = std::thread([this, name, every, limit, o] {
      std::map<wendle::CallId, size_t> waiting;
      auto next_send = Clock::now();
      while (!stop_.load()) {
        if (Clock::now() >= next_send) {
          const auto id = wendle::CallId::generate();
          {
            std::lock_guard g(mu_);
            waiting.emplace(id, records_.size());
            records_.push_back({Clock::now(), std::nullopt});
          }
          peer_->publish(kPrefix + "plantA", request(o, name, id));
          sent_.fetch_add(1);
          next_send += every;
        }
        auto m = peer_->next(std::max<Clock::duration>(next_send - Clock::now(), 1ms));
        if (!m || m->payload.size() < 21 || m->payload[1] != 0x11) continue;
        wendle::CallId id;
        std::copy_n(m->payload.begin() + 4, id.bytes.size(), id.bytes.begin());
        auto it = waiting.find(id);
        if (it == waiting.end()) continue;
        std::lock_guard g(mu_);
        auto& r = records_[it->second];
        const auto took = Clock::now() - r.sent;
        if (took <= limit) in_time_.fetch_add(1);
        r.took = seconds(took);
        latencies_.push_back(seconds(took));
        if (!first_) first_ = Clock::now();
        waiting.erase(it);
      }
    });
  }
  ~Pinger() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t sent() const { return sent_.load(); }
  uint64_t in_time() const { return in_time_.load(); }
  std::optional<Clock::time_point> first_answer() {
    std::lock_guard g(mu_);
    return first_;
  }
  std::string latencies() {
    std::lock_guard g(mu_);
    std::string out;
    for (double l : latencies_) out += fmt::format(" {:.2f}", l);
    return out.empty() ? " none" : out;
  }
  std::vector<Record> records() {
    std::lock_guard g(mu_);
    return records_;
  }

 private:
  std::unique_ptr<Peer> peer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, in_time_{0};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::vector<Record> records_;
  std::optional<Clock::time_point> first_;
};

// After an attack that ended at `ended`: keyed pings every 0.5 s for 10 s; whether the service
// lives and when the first was answered.
void after_attack(const std::string& what, World& w, orn::testing::ServiceProcess& server,
                  Clock::time_point ended) {
  std::optional<double> first;
  if (!server.wait_exit(0ms)) {
    Pinger p(w, "after", 500ms, 10s);
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && !p.first_answer() && !server.wait_exit(0ms)) {
      std::this_thread::sleep_for(10ms);
    }
    if (auto t = p.first_answer()) first = seconds(*t - ended);
  }
  // A failed server test ends the process after the panic delay: give it the time.
  for (int i = 0; i < 40 && !server.wait_exit(0ms); ++i) std::this_thread::sleep_for(100ms);
  const auto code = server.wait_exit(0ms);
  const std::string err = server.err();
  const bool failed = err.find("PubSub server test failed") != std::string::npos;
  // mosquitto says so once each time it starts dropping messages for a slow client.
  size_t broker_drops = 0;
  if (w.mosquitto) {
    const std::string log = w.mosquitto->log();
    for (size_t at = 0; (at = log.find("messages are being dropped", at)) != std::string::npos;
         ++at) {
      ++broker_drops;
    }
  }
  fmt::print(
      "{}: service {}{}, first keyed ping after the attack answered {}{}\n", what,
      code ? fmt::format("ended with exit code {}", *code) : "alive",
      failed ? " (its server test failed)" : "",
      first ? fmt::format("after {:.2f} s", *first) : "NEVER (within 10 s)",
      broker_drops ? fmt::format(" (mosquitto dropped messages {} times)", broker_drops) : "");
}

int frames(Options opt) {
  const size_t n = opt.count ? opt.count : 6;
  const size_t mib = opt.mib == 250 ? 50 : opt.mib;
  const bool clear = opt.shape == "clear";
  World w(opt);
  w.start_link(opt.link == "skarn");
  auto& server = attacked_server(w);
  auto attacker = w.peer("intruder");
  // The body is the same for all; under unknown keys only the header tells the frames apart.
  Bytes body;
  if (clear) {
    body = request(wendle::Options{}, "intruder", wendle::CallId::generate(), mib << 20);
  } else {
    body.resize(mib << 20, 0x5a);
  }
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (clear) {
      attacker->publish(kPrefix + "plantA", body, true);
      continue;
    }
    Bytes frame;
    const auto o = wendle::Options{}.with_encryption(2, fmt::format("u{:04}", i), "a guess");
    wendle::append_request_header(frame, o, "intruder");
    frame.insert(frame.end(), body.begin(), body.end());
    attacker->publish(kPrefix + "plantA", frame, true);
  }
  const auto ended = Clock::now();
  after_attack(fmt::format("frames over {}: {} of {} MiB {} (sent in {:.2f} s)", opt.link, n, mib,
                           clear ? "in clear" : "under unknown key ids", seconds(ended - t0)),
               w, server, ended);
  return 0;
}

// Small keyless frames of `shape` for the flood, ever new ones where the shape needs them.
class FloodFrames {
 public:
  explicit FloodFrames(const std::string& shape) {
    for (int i = 0; i < 4096; ++i) {
      wendle::Options o;
      if (shape == "call") {
        // A method other than ping without a key: refused by the handler, an error reply each.
        frames_.push_back(call_frame(o, "intruder", wendle::CallId::generate(), "mailbox.get_block",
                                     std::nullopt, {}));
        continue;
      }
      if (shape == "garbage") {
        // The served key id in the header, and bytes that are no sealed body after it.
        Bytes frame;
        wendle::append_request_header(frame, k1(), "intruder");
        for (int b = 0; b < 80; ++b) frame.push_back(static_cast<uint8_t>(i * 31 + b * 7));
        frames_.push_back(std::move(frame));
        continue;
      }
      if (shape == "compressed") {
        o.compression = 1;
      } else if (shape == "unknown") {
        o = wendle::Options{}.with_encryption(2, fmt::format("u{:06}", i), "a guess");
      } else if (shape != "clear") {
        die("unknown shape " + shape);
      }
      frames_.push_back(request(o, "intruder", wendle::CallId::generate(), 80));
    }
  }
  const Bytes& next() { return frames_[i_++ % frames_.size()]; }

 private:
  std::vector<Bytes> frames_;
  size_t i_ = 0;
};

// `shape` frames from one plain client as fast as the link takes them, for `how_long`; gives the
// number sent.
uint64_t flood_for(const World& w, const std::string& shape, Clock::duration how_long,
                   const std::string& name = "intruder") {
  FloodFrames frames(shape);
  auto attacker = w.peer(name);
  const auto until = Clock::now() + how_long;
  uint64_t sent = 0;
  while (Clock::now() < until) {
    for (int i = 0; i < 256; ++i, ++sent) attacker->send(kPrefix + "plantA", frames.next());
  }
  return sent;
}

int linerate(Options opt) {
  const double secs = opt.seconds > 0 ? opt.seconds : 15;
  const double after = opt.after > 0 ? opt.after : 10;
  const std::string shape = opt.shape.empty() ? "clear" : opt.shape;
  World w(opt);
  w.start_link(opt.link == "skarn");
  // The replicator under attack (timeout 3 s, server test every second), started again whenever
  // it ends, as its node would.
  constexpr double kPing = 1, kTimeout = 3;
  const std::string bus = w.node_bus("plantA");
  auto caller = w.client(bus, "drive.caller", std::make_shared<Watcher>());
  auto start = [&]() -> orn::testing::ServiceProcess* {
    auto& s =
        w.vantle("plantA", bus, "orn.vantle.repl", served_config(w.pubsub_every(kPing)), kTimeout);
    w.wait_ready(caller, "orn.vantle.repl", s);
    return &s;
  };
  std::vector<orn::testing::ServiceProcess*> served{start()};
  if (!keyed_ping_answered(w, "warmup")) die("no answer to a keyed ping:\n" + served[0]->err());
  Pinger pinger(w, "during", 500ms, 2s);
  const auto t0 = Clock::now();
  std::atomic<uint64_t> sent{0};
  std::atomic<size_t> flooding{std::max<size_t>(opt.connections, 1)};
  std::vector<std::thread> floods;
  for (size_t c = 0; c < std::max<size_t>(opt.connections, 1); ++c) {
    // A client id of its own each: a broker lets one connection of a client id in at a time.
    floods.emplace_back([&, c] {
      sent += flood_for(w, shape, std::chrono::milliseconds(int64_t(secs * 1000)),
                        "intruder" + std::to_string(c));
      --flooding;
    });
  }
  // While the flood runs and `after` s past its end: the service started again when it ends, its
  // peak resident memory sampled.
  uint64_t hwm = 0;
  std::optional<Clock::time_point> ended;
  for (;;) {
    if (!ended && flooding.load() == 0) ended = Clock::now();
    if (ended && Clock::now() - *ended >= std::chrono::duration<double>(after)) break;
    if (served.back()->wait_exit(0ms)) served.push_back(start());
    hwm = std::max(hwm, status_kb(served.back()->pid(), "VmHWM:"));
    std::this_thread::sleep_for(100ms);
  }
  for (auto& f : floods) f.join();
  pinger.stop();
  // During the flood: answered within 2 s. After it, from ping_interval + timeout + 10 s on (the
  // time to notice a wedged session and start anew): answered within 5 s, and the longest time
  // over which pings were sent and none of them was.
  const auto settled = *ended + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(kPing + kTimeout + 10));
  size_t during = 0, during_ok = 0, late = 0, late_ok = 0;
  double gap = 0;
  std::optional<Clock::time_point> silent_since;
  for (const auto& r : pinger.records()) {
    if (r.sent < *ended) {
      ++during;
      during_ok += r.took && *r.took <= 2;
      continue;
    }
    if (r.sent < settled) continue;
    ++late;
    const bool ok = r.took && *r.took <= 5;
    late_ok += ok;
    if (ok) {
      silent_since.reset();
    } else {
      if (!silent_since) silent_since = r.sent;
      gap = std::max(gap, seconds(r.sent - *silent_since) + 0.5);
    }
  }
  std::string log;
  size_t exits = 0;
  for (auto* s : served) {
    log += s->err();
    exits += s->wait_exit(0ms).has_value();
  }
  fmt::print(
      "linerate over {}: {} {} frames from {} connections in {:.1f} s ({:.0f}/s); keyed pings "
      "during it: {} of {} answered within 2 s; sent from {:.0f} s after it to {:.0f} s: {} of {} "
      "answered within 5 s, longest run unanswered {:.1f} s; service ended {} times ({} wedged, "
      "{} failed server tests), VmHWM at most {} MiB\n",
      opt.link, sent.load(), shape, floods.size(), seconds(*ended - t0),
      static_cast<double>(sent.load()) / seconds(*ended - t0), during_ok, during,
      kPing + kTimeout + 10, after, late_ok, late, gap, exits, lines_with(log, "wedged"),
      lines_with(log, "PubSub server test failed"), hwm / 1024);
  if (opt.after == 0) {
    after_attack(fmt::format("linerate over {} ({})", opt.link, shape), w, *served.back(), *ended);
  }
  return 0;
}

// Round trips of a 100-byte message between two plain clients of the link (one echoes what the
// other sends), one after another for `how_long`: their latencies in seconds, sorted. What the
// link itself costs a request and its reply meanwhile.
std::vector<double> plain_echoes(const World& w, Clock::duration how_long) {
  auto requester = w.peer("plain-requester");
  auto echo = w.peer("plain-echo");
  requester->subscribe("plain/rep");
  echo->subscribe("plain/req");
  const Bytes payload(100, 0x55);
  std::vector<double> out;
  const auto until = Clock::now() + how_long;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    requester->publish("plain/req", payload);
    auto m = echo->next(10s);
    if (!m) break;
    echo->publish("plain/rep", m->payload);
    if (!requester->next(10s)) break;
    out.push_back(seconds(Clock::now() - t0));
    std::this_thread::sleep_for(100ms);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int freshkey(Options opt) {
  const double secs = opt.seconds > 0 ? opt.seconds : 10;
  World w(opt);
  w.start_link(opt.link == "skarn");
  auto& server = attacked_server(w);
  w.keys->set_delay(opt.key_delay);
  std::atomic<uint64_t> sent{0};
  std::thread flood(
      [&] { sent = flood_for(w, "unknown", std::chrono::milliseconds(int64_t(secs * 1000))); });
  std::this_thread::sleep_for(2s);
  std::vector<double> plain;
  std::thread limit([&] { plain = plain_echoes(w, 3s); });
  const auto k2 = wendle::Options{}.with_encryption(2, "k2", "secret-k2");
  const auto t0 = Clock::now();
  const bool answered =
      keyed_ping_answered(w, "fresh", std::chrono::milliseconds(int64_t(secs * 1000)), k2);
  const auto took = Clock::now() - t0;
  limit.join();
  flood.join();
  fmt::print(
      "freshkey over {}: {} requests under unknown key ids in {:.0f} s, key service {} s: the "
      "first ping under k2 answered {}; plain echoes meanwhile {} s (median of {})\n",
      opt.link, sent.load(), secs, opt.key_delay,
      answered ? fmt::format("after {:.2f} s", seconds(took)) : "NEVER (during the flood)",
      plain.empty() ? std::string("none") : fmt::format("{:.2f}", plain[plain.size() / 2]),
      plain.size());
  w.keys->set_delay(0);
  after_attack(fmt::format("freshkey over {}", opt.link), w, server, Clock::now());
  return 0;
}

// A sender of `n` bytes: `start`, then 'x' up to n.
std::string sender_of(std::string start, size_t n) {
  start.resize(n, 'x');
  return start;
}

int senders(Options opt) {
  const struct {
    std::string what, sender;
  } cases[] = {
      {"U+0001", "a\x01z"},
      {"U+001F", "a\x1fz"},
      {"U+007F", "a\x7fz"},
      {"U+0085", "a\xc2\x85z"},
      {"U+FFFE", "a\xef\xbf\xbez"},
      {"U+FFFF", "a\xef\xbf\xbfz"},
      {"65516 bytes", sender_of("a", 65516)},
      // The reply topic's length, 65561, reads as 25 in 16 bits: "SVC/VANTLE/NODE/RPC/nodeB".
      {"65541 bytes", sender_of("nodeB", 65541)},
  };
  for (const auto& f : cases) {
    World w(opt);
    w.start_link(false);
    auto& server = attacked_server(w);
    auto watch = w.peer("watch");
    watch->subscribe("#");
    auto intruder = w.peer("intruder");
    intruder->publish(
        kPrefix + "plantA",
        call_frame(wendle::Options{}, f.sender, wendle::CallId::generate(), "ping", std::nullopt));
    // The replicator ended within 2.5 s of such a frame: give it twice that.
    for (int i = 0; i < 50 && !server.wait_exit(0ms); ++i) std::this_thread::sleep_for(100ms);
    report("senders: " + f.what, server, w);
    // Requests to the replicator, its server tests, and the keyed ping's reply are expected.
    size_t stray = 0;
    std::string first;
    while (auto m = watch->next(500ms)) {
      if (m->topic == kPrefix + "plantA" || m->topic.starts_with("TEST/") ||
          m->topic == kPrefix + "after") {
        continue;
      }
      if (stray++ == 0) {
        first = fmt::format(
            "{} ({} bytes of payload, starting {:02x})", m->topic.substr(0, 64), m->payload.size(),
            fmt::join(m->payload.begin(), m->payload.begin() + std::min<long>(8, m->payload.size()),
                      " "));
      }
    }
    fmt::print("  messages on other topics: {}{}\n", stray, stray ? ", the first on " + first : "");
  }
  return 0;
}

int symlink_race(Options opt) {
  const double run_for = opt.seconds > 0 ? opt.seconds : 20;
  World w(opt);
  w.start_link(false);
  const std::string box = w.dir + "/mailboxes/plantB";
  std::filesystem::create_directories(box);
  std::filesystem::create_directories(w.dir + "/outside");
  // The block: 100 states of node A. The file outside: other bytes of another size.
  Bytes inside, payload;
  for (uint64_t k = 0; k < 100; ++k) {
    orn::FullItemState s{*orn::OID::parse("sensor:plantA/temp" + std::to_string(k)),
                         1,
                         orn::Value::f64(20.5),
                         std::nullopt,
                         orn::IEID{1700000000, k},
                         1700000000.0};
    payload.clear();
    orn::write_msgpack(payload, s);
    (void)kst_mailbox::append_frame(inside, kst_mailbox::FRAME_KIND_STATE, payload);
  }
  const Bytes outside(3000, 0xEE);
  const std::string keep = box + "/keep", staged = box + "/staged", block = box + "/mbb_7",
                    secret = w.dir + "/outside/mbb_7";
  std::ofstream(keep, std::ios::binary)
      .write(reinterpret_cast<const char*>(inside.data()), static_cast<long>(inside.size()));
  std::ofstream(secret, std::ios::binary)
      .write(reinterpret_cast<const char*>(outside.data()), static_cast<long>(outside.size()));
  std::filesystem::last_write_time(keep, std::filesystem::file_time_type::clock::now() - 2h);
  if (::link(keep.c_str(), block.c_str()) != 0) die("link");

  const std::string bus_a = w.node_bus("plantA");
  auto caller_a = w.client(bus_a, "drive.caller", std::make_shared<Watcher>());
  auto [collector, server] = w.serving_node(bus_a, caller_a);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    // Each step replaces mbb_7 in one rename: the name is always there, the file or a link.
    for (bool as_link = true; !stop.load(); as_link = !as_link) {
      ::unlink(staged.c_str());
      const int made = as_link ? ::symlink(secret.c_str(), staged.c_str())
                               : ::link(keep.c_str(), staged.c_str());
      if (made == 0 && ::rename(staged.c_str(), block.c_str()) == 0) ++swaps;
    }
  });
  auto b = w.peer("plantB");
  b->subscribe(kPrefix + "plantB");
  const Bytes params = msgpack_map({{"i", "plantB"}});
  size_t calls = 0, block_bytes = 0, outside_bytes = 0, other = 0, nothing = 0, refused = 0;
  std::map<std::string, size_t> errors;
  const auto t0 = Clock::now();
  while (seconds(Clock::now() - t0) < run_for) {
    const auto id = wendle::CallId::generate();
    b->publish(kPrefix + "plantA", call_frame(k1(), "plantB", id, "mailbox.get_block", params));
    ++calls;
    std::optional<Incoming> m;
    while ((m = b->next(30s)) &&
           !(m->payload.size() >= wendle::REPLY_HEADER_SIZE &&
             std::equal(id.bytes.begin(), id.bytes.end(), m->payload.begin() + 4))) {
    }
    if (!m) die("no reply to mailbox.get_block");
    auto body = wendle::unpack_body(k1(), m->payload, wendle::REPLY_HEADER_SIZE);
    if (!body) die("reply unpacked: " + body.error().display());
    if (m->payload[1] == 0x12) {
      ++refused;
      ++errors[wendle::read_error_body(*body).display()];
      continue;
    }
    auto content = vantle::read_block_content(*body);
    if (!content) die("reply read: " + content.error().display());
    if (!*content) {
      ++nothing;
    } else if ((*content)->data == inside) {
      ++block_bytes;
    } else if ((*content)->data == outside) {
      ++outside_bytes;
    } else {
      ++other;
    }
  }
  const double took = seconds(Clock::now() - t0);
  stop = true;
  swapper.join();
  fmt::print(
      "symlink-race: {:.1f} s, {} swaps of mbb_7, {} get_block calls: {} the block, {} the "
      "file OUTSIDE the mailbox, {} other bytes, {} refused, {} nothing\n",
      took, swaps.load(), calls, block_bytes, outside_bytes, other, refused, nothing);
  for (const auto& [text, n] : errors) fmt::print("  refused {} times: {}\n", n, text);
  const auto code = server.wait_exit(0ms);
  fmt::print("  service {}\n", code ? fmt::format("ended with exit code {}", *code) : "alive");
  return 0;
}

int burst(Options opt) {
  const size_t n = opt.count ? opt.count : 20;
  const size_t want = opt.bytes == 535000 ? 2250000 : opt.bytes;
  const std::string load_before = load_average();
  World w(opt);
  w.start_link(opt.link == "skarn");
  // Node A reaches the link through an uplink of --rate bytes/s when one is given.
  const double ping = opt.ping_interval > 0 ? opt.ping_interval : 1;
  std::unique_ptr<orn::testing::ThrottleProxy> proxy;
  if (opt.rate) {
    proxy = throttle(w, opt.rate);
    w.pubsub = link_through(w, proxy->address(), ping);
  } else {
    w.pubsub = w.pubsub_every(ping);
  }
  // One block of about `want` bytes: states of the usual shape, as many as fill it.
  const std::string box = w.dir + "/mailboxes/plantB";
  write_blocks(w.dir + "/probe", 1000, 1000);
  const auto probe = std::filesystem::directory_iterator(w.dir + "/probe")->path();
  const size_t per_state = std::filesystem::file_size(probe) / 1000;
  write_blocks(box, want / per_state, want / per_state);
  const auto file = std::filesystem::directory_iterator(box)->path();
  Bytes block(std::filesystem::file_size(file));
  std::ifstream(file, std::ios::binary)
      .read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));

  const std::string bus_a = w.node_bus("plantA");
  auto caller_a = w.client(bus_a, "drive.caller", std::make_shared<Watcher>());
  auto [collector, first] = w.serving_node(bus_a, caller_a, 3);
  std::vector<orn::testing::ServiceProcess*> served{&first};
  if (!keyed_ping_answered(w, "warmup")) die("no answer to a keyed ping:\n" + first.err());

  auto b = w.peer("plantB");
  std::vector<std::string> senders = {"plantB"};
  for (size_t k = 1; k < opt.senders; ++k) senders.push_back(fmt::format("plantB{}", k));
  for (const auto& sender : senders) b->subscribe(kPrefix + sender);
  const Bytes params = msgpack_map({{"i", "plantB"}});
  // Each call: when it was sent, and when its reply came and its size.
  struct Call {
    Clock::time_point sent;
    std::optional<Clock::time_point> came;
    uint64_t size = 0;
  };
  std::map<wendle::CallId, Call> calls;
  size_t complete = 0, other = 0, answered = 0, bursts = 0;
  std::map<std::string, size_t> errors;
  const size_t wanted = std::max<size_t>(opt.bursts, 1);
  const auto every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.every));
  const double limit = opt.seconds > 0 ? opt.seconds : 900;
  uint64_t rss_before = status_kb(first.pid(), "VmRSS:"), rss_most = rss_before, hwm = 0;
  uint64_t queued_most = 0, carried = 0;
  const auto t0 = Clock::now();
  auto last_came = t0, moved_at = t0;
  for (;;) {
    const auto next_burst = t0 + every * static_cast<int64_t>(bursts);
    if (bursts < wanted && Clock::now() >= next_burst) {
      for (size_t i = 0; i < n; ++i) {
        const auto id = wendle::CallId::generate();
        calls.emplace(id, Call{Clock::now(), std::nullopt, 0});
        b->send(kPrefix + "plantA",
                call_frame(k1(), senders[i % senders.size()], id, "mailbox.get_block", params));
      }
      ++bursts;
      continue;
    }
    if (proxy) {
      // Node A is started again whenever it ends, as its node would; what it holds is sampled.
      if (served.back()->wait_exit(0ms)) {
        served.push_back(&w.serving_replicator(bus_a, caller_a, 3, {"plantB"}));
      }
      const pid_t pid = served.back()->pid();
      rss_most = std::max(rss_most, status_kb(pid, "VmRSS:"));
      hwm = std::max(hwm, status_kb(pid, "VmHWM:"));
      queued_most = std::max(queued_most, queued_towards(*proxy));
      // Server tests and keep-alives alone move less than this in a minute.
      if (proxy->bytes_up() >= carried + (64 << 10)) {
        carried = proxy->bytes_up();
        moved_at = Clock::now();
      }
    }
    const bool all_sent = bursts == wanted;
    if ((all_sent && answered == calls.size()) || (proxy && seconds(Clock::now() - t0) > limit)) {
      break;
    }
    // Every reply, or 60 s without one (and, behind the uplink, without a reply's bytes moving
    // up).
    Clock::duration wait = proxy ? Clock::duration(100ms) : Clock::duration(60s);
    if (!all_sent) wait = std::min(wait, next_burst - Clock::now());
    auto m = b->next(wait);
    if (!m) {
      if (all_sent && Clock::now() - std::max(last_came, moved_at) >= 60s) break;
      continue;
    }
    if (m->payload.size() < wendle::REPLY_HEADER_SIZE) continue;
    wendle::CallId id;
    std::copy_n(m->payload.begin() + 4, id.bytes.size(), id.bytes.begin());
    auto it = calls.find(id);
    if (it == calls.end() || it->second.came) continue;
    last_came = Clock::now();
    it->second.came = last_came;
    it->second.size = m->payload.size();
    ++answered;
    auto body = wendle::unpack_body(k1(), m->payload, wendle::REPLY_HEADER_SIZE);
    if (!body) {
      ++errors["reply not unpacked: " + body.error().display()];
      continue;
    }
    if (m->payload[1] == 0x12) {
      ++errors[wendle::read_error_body(*body).display()];
      continue;
    }
    auto content = vantle::read_block_content(*body);
    if (content && *content && (*content)->data == block) {
      ++complete;
    } else {
      ++other;
    }
  }
  const double took = seconds(Clock::now() - t0);
  size_t refused = 0;
  for (auto& [t, c] : errors) refused += c;
  fmt::print(
      "burst over {}: {} get_block at once from {} node names for a block file of {} bytes: {} "
      "replies with the whole block, {} errors, {} other, {} never came ({:.1f} s)\n",
      opt.link, wanted == 1 ? fmt::format("{}", n) : fmt::format("{} bursts of {}", wanted, n),
      senders.size(), block.size(), complete, refused, other, calls.size() - answered, took);
  for (const auto& [text, c] : errors) fmt::print("  error {} times: {}\n", c, text);
  auto& server = *served.back();
  const uint64_t peak = status_kb(server.pid(), "VmHWM:");
  const bool alive = !server.wait_exit(0ms);
  const bool pinged = alive && keyed_ping_answered(w, "after", 5s);
  const auto code = server.wait_exit(0ms);
  std::string log;
  size_t ended = 0;
  for (auto* s : served) {
    log += s->err();
    ended += s->wait_exit(0ms).has_value();
  }
  const size_t abandoned = lines_with(log, "abandoned");
  fmt::print(
      "  service {}, {} replies logged abandoned, peak resident memory {}, keyed ping within 5 s "
      "afterwards {}\n",
      code ? fmt::format("ended with exit code {}", *code) : "alive", abandoned,
      peak ? fmt::format("{} MiB", peak / 1024) : "unknown (the process has ended)",
      pinged ? "answered" : "NOT answered");
  if (!proxy) return 0;

  // A reply logged abandoned that arrives all the same is one answer more than the calls left
  // without one.
  const size_t arrived_anyway =
      answered + abandoned > calls.size() ? answered + abandoned - calls.size() : 0;
  // The replies requested and not arrived yet, at their most: what node A can hold of them.
  std::vector<std::pair<Clock::time_point, int64_t>> steps;
  for (const auto& [id, c] : calls) {
    if (!c.came) continue;
    steps.emplace_back(c.sent, static_cast<int64_t>(c.size));
    steps.emplace_back(*c.came, -static_cast<int64_t>(c.size));
  }
  std::sort(steps.begin(), steps.end());
  int64_t owed = 0, owed_most = 0;
  for (const auto& [t, d] : steps) owed_most = std::max(owed_most, owed += d);
  fmt::print(
      "  behind an uplink of {} B/s{}: at least {} of the replies logged abandoned arrived all "
      "the same; replies requested and not arrived yet at most {} bytes "
      "(max_reply_bytes {}); A's bytes in the kernel not yet taken by the uplink at most {}; A's "
      "RSS {} -> {} MiB, VmHWM {} MiB; A ended {} times; the uplink carried {} bytes; load "
      "average {} -> {}\n",
      opt.rate, wanted > 1 ? fmt::format(", a burst every {} s", opt.every) : "", arrived_anyway,
      owed_most, opt.max_reply_bytes ? opt.max_reply_bytes : kDefaultMaxReplyBytes, queued_most,
      rss_before / 1024, rss_most / 1024, hwm / 1024, ended, proxy->bytes_up(), load_before,
      load_average());
  return 0;
}

int transfer(Options opt) {
  const size_t n = opt.count ? opt.count : 20;
  World w(opt);
  w.start_link(false);
  const uint16_t port = w.mosquitto->port();
  RawMqtt a(port, "a"), b(port, "b");
  b.subscribe("transfer");
  // Messages of one size, then of sizes that differ by up to 16 KiB from one to the next, as
  // replicated blocks do: the broker's allocator reuses its buffers for the first, not always for
  // the second.
  for (const bool vary : {false, true}) {
    const Bytes payload(opt.bytes + (vary ? 16384 : 0), 0x55);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      const size_t size = vary ? opt.bytes + i * 7919 % 16384 : opt.bytes;
      a.publish("transfer", std::span<const uint8_t>(payload).first(size));
      if (!b.next()) die("no message");
    }
    fmt::print("transfer: {} messages of {} bytes{} between plain MQTT clients: {:.2f} ms each\n",
               n, opt.bytes, vary ? " to 16 KiB more, a different size each" : "",
               seconds(Clock::now() - t0) * 1000 / static_cast<double>(n));
  }
  return 0;
}

// ---- uplink -------------------------------------------------------------------------------------

// One block file of states of at least `size` bytes; its bytes.
Bytes write_block_of(const std::string& dir, size_t size) {
  std::filesystem::create_directories(dir);
  Bytes data, payload;
  for (uint64_t k = 0; data.size() < size; ++k) append_state(data, payload, k);
  put_block(dir, 0, data);
  return data;
}

// Processes that each keep a CPU busy for as long as this lives.
class Hogs {
 public:
  explicit Hogs(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Hogs() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

int uplink(Options opt) {
  const size_t n = opt.count ? opt.count : 3;
  if (opt.rate == 0) opt.rate = 700000;
  const size_t size = opt.bytes == 535000 ? 2250000 : opt.bytes;
  World w(opt);
  const bool skarn_link = opt.link == "skarn";
  w.start_link(skarn_link);
  const Bytes block = write_block_of(w.dir + "/mailboxes/plantB", size);
  auto proxy = throttle(w, opt.rate);
  const std::string bus_a = w.node_bus("plantA");
  auto caller_a = w.client(bus_a, "drive.caller", std::make_shared<Watcher>());
  w.collector_node(bus_a, caller_a, {"plantB"});
  // The link through the proxy, for node A's replicator and each start of it again; node B's
  // plain client connects directly.
  const double ping = opt.ping_interval > 0 ? opt.ping_interval : 1;
  w.pubsub = link_through(w, proxy->address(), ping);
  auto start_server = [&]() -> orn::testing::ServiceProcess& {
    return w.serving_replicator(bus_a, caller_a, 3, {"plantB"});
  };
  orn::testing::ServiceProcess* server = &start_server();

  auto b = w.peer("plantB");
  b->subscribe(kPrefix + "plantB");
  // The anchor: a plain client publishing a message of the reply's size through the same uplink
  // (QoS 1, on a blocking socket) to a plain client connected directly.
  std::unique_ptr<Peer> raw_up, raw_down;
  if (!skarn_link) {
    raw_up = std::make_unique<RawMqtt>(proxy->port(), "raw-uplink");
    raw_down = w.peer("raw-downlink");
    raw_down->subscribe("raw/reply");
  }
  Hogs hogs(opt.hogs);
  const Bytes params = msgpack_map({{"i", "plantB"}});
  size_t whole = 0, exits = 0, failed_tests = 0;
  std::string reply_size;
  std::vector<double> ratios, raw_ratios;
  for (size_t i = 0; i < n; ++i) {
    const auto id = wendle::CallId::generate();
    const auto t0 = Clock::now();
    const uint64_t up_before = proxy->bytes_up();
    b->publish(kPrefix + "plantA", call_frame(k1(), "plantB", id, "mailbox.get_block", params));
    // When the reply's first bytes crossed the uplink (pings and acknowledgements move less):
    // what came before it was node A's own work.
    std::optional<Clock::time_point> on_link;
    std::optional<Incoming> m;
    auto last = Clock::now();
    for (;;) {
      if (!on_link && proxy->bytes_up() >= up_before + (64 << 10)) on_link = Clock::now();
      m = b->next(20ms);
      if (m && m->payload.size() >= wendle::REPLY_HEADER_SIZE &&
          std::equal(id.bytes.begin(), id.bytes.end(), m->payload.begin() + 4)) {
        break;
      }
      if (m) last = Clock::now();
      if (Clock::now() - last >= 60s) {
        m.reset();
        break;
      }
    }
    const double took = seconds(Clock::now() - t0);
    const double link_took = on_link ? seconds(Clock::now() - *on_link) : took;
    std::string outcome = "NO reply within 60 s";
    if (m) {
      reply_size = std::to_string(m->payload.size());
      auto body = wendle::unpack_body(k1(), m->payload, wendle::REPLY_HEADER_SIZE);
      if (!body) {
        outcome = "reply not unpacked: " + body.error().display();
      } else if (m->payload[1] == 0x12) {
        outcome = "error reply: " + wendle::read_error_body(*body).display();
      } else if (auto content = vantle::read_block_content(*body);
                 content && *content && (*content)->data == block) {
        ++whole;
        outcome = fmt::format("the whole block, {} bytes", m->payload.size());
      } else {
        outcome = "NOT the block";
      }
    }
    // The server test that waited behind the reply, and the panic delay after a failed one.
    const bool ended = server->wait_exit(4500ms).has_value();
    const bool failed = server->err().find("PubSub server test failed") != std::string::npos;
    failed_tests += failed ? 1 : 0;
    // The physical limit: the reply's bytes at the uplink's rate.
    const double ratio =
        m ? static_cast<double>(m->payload.size()) / static_cast<double>(opt.rate) / took : 0;
    ratios.push_back(ratio);
    std::string anchor;
    if (raw_up && m) {
      const Bytes same(m->payload.size(), 0x5a);
      const auto r0 = Clock::now();
      raw_up->publish("raw/reply", same, false);
      auto got = raw_down->next(120s);
      const double raw_took = seconds(Clock::now() - r0);
      const double raw_ratio =
          got ? static_cast<double>(same.size()) / static_cast<double>(opt.rate) / raw_took : 0;
      raw_ratios.push_back(raw_ratio);
      anchor = fmt::format("; plain client through the same uplink {:.2f} s ({:.3f})", raw_took,
                           raw_ratio);
    }
    fmt::print(
        "uplink over {}, get_block {}: {} after {:.2f} s ({:.3f} of the uplink's limit; {:.2f} s "
        "before its first bytes on the uplink, {:.3f} from then){}; service {}{}\n",
        opt.link, i + 1, outcome, took, ratio, took - link_took,
        m ? static_cast<double>(m->payload.size()) / static_cast<double>(opt.rate) / link_took : 0,
        anchor, ended ? "ENDED" : "alive", failed ? ", its server test FAILED" : "");
    std::fflush(stdout);
    if (ended) {
      ++exits;
      server = &start_server();
    }
  }
  const bool answered = keyed_ping_answered(w, "after");
  fmt::print(
      "uplink over {}: block of {} bytes (reply {} bytes) at {} bytes/s each way{}{}, "
      "ping_interval {}, {} get_block: {} replies whole, of the limit median {:.3f} (plain client "
      "{:.3f}), service ended {} times, runs with a failed server test {}, keyed ping afterwards "
      "{}\n",
      opt.link, block.size(), reply_size, opt.rate,
      opt.buffer ? fmt::format(", {} bytes buffered each way", opt.buffer) : "",
      opt.hogs ? fmt::format(", {} CPU hogs", opt.hogs) : "", ping, n, whole, median_of(ratios),
      median_of(raw_ratios), exits, failed_tests, answered ? "answered" : "NOT answered");
  return 0;
}

// ---- consumers, downlink, keepalive -------------------------------------------------------------

// A block file is closed once it grows past the collector's default max_block_size.
constexpr size_t kDefaultBlockSize = 2000000;
// The largest reply of a block of the default max_block_size, as the README gives it: what a
// consumer's timeout is set by (timeout >= largest reply / uplink bytes per second).
constexpr double kLargestReply = 4200000;
// Node A's default timeout.
constexpr double kServingTimeout = 3;

// The README's timeout for a serving uplink of `rate` bytes/s, in whole seconds.
double timeout_for(uint64_t rate) { return std::ceil(kLargestReply / static_cast<double>(rate)); }

// The block files of one consumer's mailbox and what their replies weigh.
struct MailboxBlocks {
  std::vector<uint64_t> first;  // the number of each block's first state
  uint64_t reply_bytes = 0;     // of all the blocks' "mailbox.get_block" replies
  uint64_t largest_reply = 0;
};

// States 0 to `states` - 1 in block files of the default size in `dir`, each closed once past it
// as the collector closes them.
MailboxBlocks write_default_blocks(const std::string& dir, size_t states) {
  std::filesystem::create_directories(dir);
  MailboxBlocks out;
  Bytes data, payload, content;
  for (uint64_t k = 0; k < states;) {
    out.first.push_back(k);
    data.clear();
    while (k < states && data.size() <= kDefaultBlockSize) append_state(data, payload, k++);
    put_block(dir, out.first.size() - 1, data);
    // The reply as it crosses the link: its header, the block content and the seal (the keys
    // here encrypt and do not compress).
    content.clear();
    vantle::write_block_content(content, "mbb_1600000000", data, false);
    const uint64_t reply = wendle::REPLY_HEADER_SIZE + content.size() + wendle::SEAL_OVERHEAD;
    out.reply_bytes += reply;
    out.largest_reply = std::max(out.largest_reply, reply);
  }
  return out;
}

// The block files left in a mailbox directory, but for the empty one the collector keeps open.
size_t blocks_left(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    n += e.path().filename().string().starts_with("mbb_") && e.file_size(ec) > 0;
  }
  return n;
}

// The states of the serving nodes published on a consumer's bus, each known by its node and the
// second number of its IEID: how many arrived, how many again, and when the last missing one
// came; and when the states of the first block of the first node had all come.
class StateCount final : public corvel::RpcHandlers {
 public:
  struct Counted {
    size_t distinct = 0, again = 0;
    size_t strays = 0;  // states of other numbers, or that the count could not read
    unsigned most = 0;  // the most times one state arrived
    std::optional<Clock::time_point> done_at, first_block_at;
  };

  // `states` of each node of `nodes`; the first block of the first node holds `first_block`.
  explicit StateCount(size_t states, std::vector<std::string> nodes = {"plantA"},
                      size_t first_block = 0)
      : states_(states),
        first_block_(first_block),
        nodes_(std::move(nodes)),
        times_(states * nodes_.size(), 0) {}
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr f) override {
    auto v = orn::value_from_msgpack(f->payload());
    const Value* ieid = v ? v->get("ieid") : nullptr;
    const Value* node = v ? v->get("node") : nullptr;
    std::optional<uint64_t> k;
    if (ieid && ieid->is(Value::Kind::Seq) && ieid->items().size() == 2) {
      k = ieid->items()[1].as_unsigned();
    }
    std::optional<size_t> at;
    if (node && node->as_str()) {
      auto it = std::find(nodes_.begin(), nodes_.end(), *node->as_str());
      if (it != nodes_.end() && k && *k < states_) {
        at = static_cast<size_t>(it - nodes_.begin()) * states_ + *k;
      }
    }
    std::lock_guard g(mu_);
    if (!at) {
      ++counted_.strays;
      co_return;
    }
    if (times_[*at] < 250) ++times_[*at];
    counted_.most = std::max<unsigned>(counted_.most, times_[*at]);
    if (times_[*at] > 1) {
      ++counted_.again;
      co_return;
    }
    if (++counted_.distinct == times_.size()) counted_.done_at = Clock::now();
    if (*at < first_block_ && ++first_seen_ == first_block_) counted_.first_block_at = Clock::now();
  }
  Counted counted() {
    std::lock_guard g(mu_);
    return counted_;
  }
  // The blocks (by their first states) of which some state arrived more than once.
  size_t blocks_again(const std::vector<uint64_t>& first) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (size_t node = 0; node < nodes_.size(); ++node) {
      const auto base = times_.begin() + static_cast<long>(node * states_);
      for (size_t b = 0; b < first.size(); ++b) {
        const uint64_t end = b + 1 < first.size() ? first[b + 1] : states_;
        n += std::any_of(base + static_cast<long>(first[b]), base + static_cast<long>(end),
                         [](uint8_t t) { return t > 1; });
      }
    }
    return n;
  }

 private:
  std::mutex mu_;
  size_t states_, first_block_;
  std::vector<std::string> nodes_;
  std::vector<uint8_t> times_;
  size_t first_seen_ = 0;
  Counted counted_;
};

// The states of the first block of `blocks`.
size_t first_block_states(const MailboxBlocks& blocks, size_t states) {
  return blocks.first.size() > 1 ? blocks.first[1] : states;
}

// What a consumer's log says of its waits: "<n> timeouts, <n> waits past the timeout, <n>
// replies after their call gave up, <n> busy answers told".
std::string waits_told(const std::string& log) {
  return fmt::format(
      "logged {} get_block timeouts, {} calls waiting on while bytes arrived, {} replies after "
      "their call gave up, {} busy answers",
      lines_with(log, "timed out after"), lines_with(log, "it waits on while bytes keep arriving"),
      lines_with(log, "orphaned RPC response"), lines_with(log, "Resource busy"));
}

// Node A serving one mailbox to each consumer node, and the links between them.
struct Fleet {
  std::string mode;
  uint64_t uplink = 0;              // node A's uplink, bytes/s; 0: A reaches the link directly
  std::vector<uint64_t> downlinks;  // each consumer's downlink, bytes/s; 0: direct
  size_t states = 0;                // in each consumer's mailbox
  double ping_interval = 0;         // node A's; 0: the default
  double timeout = 0;               // the consumers' client timeout
};

// A consumer node: its bus with core and key service, its replicator pulling node A's mailbox
// for it every second (trusted: false), and what reached its bus.
struct Consumer {
  std::string name;
  uint64_t downlink = 0;
  std::unique_ptr<orn::testing::ThrottleProxy> proxy;
  std::shared_ptr<StateCount> states;
  std::shared_ptr<corvel::RpcClient> caller;
  std::string bus;
  Value config;
  orn::testing::ServiceProcess* replicator = nullptr;
  std::string ended_log;  // of its replicators that have ended
  size_t exits = 0;
  double bound = 0;
};

// Every state of every consumer's mailbox pulled through real nodes, counted on the consumers'
// buses; one summary line.
int fleet(const Options& opt, const Fleet& f) {
  const std::string load_before = load_average();
  World w(opt);
  w.start_link(opt.link == "skarn");
  std::vector<Consumer> consumers(f.downlinks.size());
  std::vector<std::string> names;
  MailboxBlocks blocks;
  for (size_t i = 0; i < consumers.size(); ++i) {
    consumers[i].name = fmt::format("plantB{}", i + 1);
    consumers[i].downlink = f.downlinks[i];
    names.push_back(consumers[i].name);
    blocks = write_default_blocks(w.dir + "/mailboxes/" + names.back(), f.states);
  }
  const Value direct = w.pubsub;

  // Node A, through its uplink when it has one; started again whenever it ends, as its node
  // would.
  std::unique_ptr<orn::testing::ThrottleProxy> uplink;
  if (f.uplink) {
    uplink = throttle(w, f.uplink);
    w.pubsub = link_through(w, uplink->address(), f.ping_interval);
  } else if (f.ping_interval > 0) {
    w.pubsub = w.pubsub_every(f.ping_interval);
  }
  const std::string bus_a = w.node_bus("plantA");
  auto caller_a = w.client(bus_a, "drive.caller", std::make_shared<Watcher>());
  w.collector_node(bus_a, caller_a, names);
  std::vector<orn::testing::ServiceProcess*> served{
      &w.serving_replicator(bus_a, caller_a, kServingTimeout, names)};

  // The bounds: twice the time the slower of A's uplink and the consumer's downlink needs for
  // the reply bytes, plus 30 s.
  const double all_bytes = static_cast<double>(blocks.reply_bytes * consumers.size());
  const double by_uplink = f.uplink ? all_bytes / static_cast<double>(f.uplink) : 0;
  double bound = 0;
  for (auto& c : consumers) {
    const double by_downlink =
        c.downlink ? static_cast<double>(blocks.reply_bytes) / static_cast<double>(c.downlink) : 0;
    c.bound = 2 * std::max(by_uplink, by_downlink) + 30;
    bound = std::max(bound, c.bound);
  }
  const double limit = opt.seconds > 0 ? opt.seconds : std::max(2 * bound, 120.0);

  for (auto& c : consumers) {
    Value link = direct;
    if (c.downlink) {
      c.proxy = throttle(w, c.downlink);
      link = link_through(w, c.proxy->address(), 0);
    }
    c.states = std::make_shared<StateCount>(f.states, std::vector<std::string>{"plantA"},
                                            first_block_states(blocks, f.states));
    c.bus = w.node_bus(c.name);
    c.caller = w.state_watcher(c.bus, c.states);
    c.config = pulling_config(link, {{"interval", Value::f64(1)},
                                     {"duration", Value::f64(limit + 600)},
                                     {"timeout", Value::f64(f.timeout)},
                                     {"trusted", Value::boolean(false)}});
  }
  auto start = [&](Consumer& c) {
    c.replicator = &w.vantle(c.name, c.bus, "orn.vantle.repl", c.config);
    w.wait_ready(c.caller, "orn.vantle.repl", *c.replicator);
  };
  auto pull = [&](Consumer& c) {
    auto r = w.runtime.block_on(c.caller->call("orn.vantle.repl", "client.start",
                                               corvel::BusPayload(msgpack_map({{"i", "plantA"}})),
                                               corvel::QoS::Processed, 30s));
    if (!r)
      die("client.start on " + c.name + ": " + orn::Error::from_rpc_error(r.error()).display());
  };
  const pid_t link_pid = w.mosquitto ? w.mosquitto->pid() : w.skarn->pid();
  const uint64_t link_rss_before = status_kb(link_pid, "VmRSS:");
  uint64_t link_rss_most = link_rss_before, served_hwm = 0;

  // A consumer's name, and what its downlink carried when it has one.
  auto named = [](const Consumer& c) {
    return c.proxy ? fmt::format("{} at {} B/s (carried {} bytes)", c.name, c.downlink,
                                 c.proxy->bytes_down())
                   : c.name;
  };

  for (auto& c : consumers) start(c);
  const auto t0 = Clock::now();
  for (auto& c : consumers) pull(c);
  auto next_report = t0 + 10s;
  for (;;) {
    if (served.back()->wait_exit(0ms)) {
      served.push_back(&w.serving_replicator(bus_a, caller_a, kServingTimeout, names));
    }
    for (auto& c : consumers) {
      if (c.replicator->wait_exit(0ms)) {
        ++c.exits;
        c.ended_log += c.replicator->err();
        start(c);
        pull(c);
      }
    }
    // The states arrived so far, every 10 s.
    if (Clock::now() >= next_report) {
      std::string line = fmt::format("  {:>4.0f} s:", seconds(Clock::now() - t0));
      if (uplink) line += fmt::format(" the uplink carried {} bytes;", uplink->bytes_up());
      for (auto& c : consumers) {
        line += fmt::format(" {}: {} states;", named(c), c.states->counted().distinct);
      }
      fmt::print("{}\n", line);
      std::fflush(stdout);
      next_report += 10s;
    }
    served_hwm = std::max(served_hwm, status_kb(served.back()->pid(), "VmHWM:"));
    link_rss_most = std::max(link_rss_most, status_kb(link_pid, "VmRSS:"));
    bool done = true;
    for (auto& c : consumers) {
      done = done && c.states->counted().distinct == f.states &&
             blocks_left(w.dir + "/mailboxes/" + c.name) == 0;
    }
    if (done || seconds(Clock::now() - t0) > limit) break;
    std::this_thread::sleep_for(200ms);
  }
  const double took = seconds(Clock::now() - t0);

  // What was counted.
  size_t arrived = 0, again = 0, blocks_again = 0, strays = 0, consumer_exits = 0;
  bool complete = true, within = true, firsts = true;
  double last = 0, last_first = 0;
  unsigned most = 0;
  std::string each, said;
  for (auto& c : consumers) {
    const auto counted = c.states->counted();
    arrived += counted.distinct;
    again += counted.again;
    blocks_again += c.states->blocks_again(blocks.first);
    strays += counted.strays;
    consumer_exits += c.exits;
    most = std::max(most, counted.most);
    std::string first = "none";
    if (counted.first_block_at) {
      const double t = seconds(*counted.first_block_at - t0);
      last_first = std::max(last_first, t);
      first = fmt::format("{:.1f} s", t);
    } else {
      firsts = false;
    }
    std::string when = "incomplete";
    if (counted.done_at) {
      const double t = seconds(*counted.done_at - t0);
      last = std::max(last, t);
      within = within && t <= c.bound;
      when = fmt::format("{:.1f} s", t);
    } else {
      complete = false;
    }
    const std::string log = c.ended_log + c.replicator->err();
    each +=
        fmt::format("\n    {}: {}/{} {} (bound {:.0f} s), first block {}, {} blocks processed, {};",
                    named(c), counted.distinct, f.states, when, c.bound, first,
                    lines_with(log, "processing node plantA block"), waits_told(log));
    // The first consumer that waited past its timeout, and that timed out, says so.
    for (std::string_view line : {"it waits on while bytes keep arriving", "timed out after",
                                  "its next attempts wait", "answered within the timeout"}) {
      const auto at = log.find(line);
      if (at == std::string::npos || said.find(line) != std::string::npos) continue;
      const size_t from = log.rfind('\n', at) + 1;
      said += fmt::format("  {}: {}\n", c.name, log.substr(from, log.find('\n', at) - from));
    }
  }
  std::string served_log, exit_codes;
  size_t served_exits = 0;
  for (auto* s : served) {
    served_log += s->err();
    if (auto code = s->wait_exit(0ms)) {
      ++served_exits;
      exit_codes += fmt::format(" {}", *code);
    }
  }
  const size_t total = f.states * consumers.size();
  std::string outcome =
      complete ? fmt::format("every state on every consumer after {:.1f} s, bound {:.1f} s: {}",
                             last, bound, within ? "within" : "OVER")
               : fmt::format("INCOMPLETE after {:.1f} s: {} of {} states", took, arrived, total);
  if (by_uplink > 0) {
    outcome += fmt::format(
        "; first block on every consumer {}, 0.6 x the uplink's time for all reply bytes {:.1f} s",
        firsts ? fmt::format("after {:.1f} s: {}", last_first,
                             last_first <= 0.6 * by_uplink ? "within" : "OVER")
               : std::string("NOT on every consumer"),
        0.6 * by_uplink);
  }
  fmt::print(
      "{} over {}: {} consumers x {} states ({} blocks, replies {} bytes per consumer, largest "
      "{}), "
      "A's uplink {}, timeout {} s, A's ping_interval {}: {}; states again {} (in {} blocks, "
      "the most arrivals of one {}), strays {}; A ended {} times{}; A's replicator VmHWM {} MiB; A "
      "logged {} abandoned replies, "
      "{} busy; consumers ended {} times; {}; {} RSS {} -> {} MiB (growth {} "
      "MiB, 3 replies {:.1f} MiB); load average {} -> {}\n",
      f.mode, opt.link, consumers.size(), f.states, blocks.first.size(), blocks.reply_bytes,
      blocks.largest_reply, f.uplink ? fmt::format("{} B/s", f.uplink) : "direct", f.timeout,
      f.ping_interval > 0 ? fmt::format("{}", f.ping_interval) : "default", outcome, again,
      blocks_again, most, strays, served_exits,
      exit_codes.empty() ? "" : " (exit codes" + exit_codes + ")", served_hwm / 1024,
      lines_with(served_log, "abandoned"), lines_with(served_log, "busy"), consumer_exits,
      uplink ? fmt::format("the uplink carried {} bytes", uplink->bytes_up()) : "no uplink proxy",
      w.mosquitto ? "mosquitto" : "skarn-server", link_rss_before / 1024, link_rss_most / 1024,
      (link_rss_most - link_rss_before) / 1024,
      3 * static_cast<double>(blocks.largest_reply) / (1 << 20), load_before, load_average());
  fmt::print("  per consumer:{}\n{}", each, said);
  return 0;
}

int consumers(const Options& opt) {
  Fleet f;
  f.mode = "consumers";
  f.uplink = opt.rate ? opt.rate : 450000;
  f.downlinks.assign(opt.consumers ? opt.consumers : 10, 0);
  f.states = opt.states ? opt.states : 40000;
  f.ping_interval = opt.ping_interval;
  f.timeout = opt.timeout > 0 ? opt.timeout : timeout_for(f.uplink);
  return fleet(opt, f);
}

int downlink(const Options& opt) {
  Fleet f;
  f.mode = "downlink";
  f.downlinks = {opt.rate ? opt.rate : 100000, 0};
  f.states = opt.states ? opt.states : 40000;
  f.ping_interval = opt.ping_interval;
  f.timeout = opt.timeout > 0 ? opt.timeout : timeout_for(450000);
  return fleet(opt, f);
}

int keepalive(const Options& opt) {
  Fleet f;
  f.mode = "keepalive";
  f.uplink = opt.rate ? opt.rate : 450000;
  f.downlinks = {0};
  f.states = opt.states ? opt.states : 60000;
  f.ping_interval = opt.ping_interval > 0 ? opt.ping_interval : 1;
  f.timeout = opt.timeout > 0 ? opt.timeout : timeout_for(f.uplink);
  return fleet(opt, f);
}

// ---- restart, readonly, fanin -------------------------------------------------------------------

// Waits up to `limit` for `done`, looking every 100 ms; whether it came.
template <class Done>
bool wait_for(Clock::duration limit, Done done) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// One consumer, node B, pulling node A's mailbox for it every `interval` seconds (trusted:
// false, client timeout `timeout`), with its states counted; node A's collector (run as `user`
// when given) and its replicator ready.
struct Pair {
  std::string bus_a, bus_b;
  std::shared_ptr<corvel::RpcClient> caller_a, caller_b;
  std::shared_ptr<StateCount> states;
  MailboxBlocks blocks;
  orn::testing::ServiceProcess* collector = nullptr;
  orn::testing::ServiceProcess* server = nullptr;
  orn::testing::ServiceProcess* puller = nullptr;

  Pair(World& w, size_t n, double interval, double timeout, Value link_a,
       std::optional<std::string> user = std::nullopt) {
    blocks = write_default_blocks(w.dir + "/mailboxes/plantB", n);
    if (user) {
      const passwd* pw = ::getpwnam(user->c_str());
      if (pw == nullptr) die("no user " + *user);
      for (const auto& e : std::filesystem::recursive_directory_iterator(w.dir + "/mailboxes")) {
        if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) die("chown");
      }
      if (::chown((w.dir + "/mailboxes").c_str(), pw->pw_uid, pw->pw_gid) != 0) die("chown");
    }
    bus_a = w.node_bus("plantA");
    bus_b = w.node_bus("plantB");
    caller_a = w.client(bus_a, "drive.caller", std::make_shared<Watcher>());
    collector = &w.collector_node(bus_a, caller_a, {"plantB"}, "plantA", std::move(user));
    const Value direct = w.pubsub;
    w.pubsub = std::move(link_a);
    server = &w.serving_replicator(bus_a, caller_a, kServingTimeout, {"plantB"});
    states = std::make_shared<StateCount>(n, std::vector<std::string>{"plantA"},
                                          first_block_states(blocks, n));
    caller_b = w.state_watcher(bus_b, states);
    puller = &w.vantle("plantB", bus_b, "orn.vantle.repl",
                       pulling_config(direct, {{"interval", Value::f64(interval)},
                                               {"duration", Value::f64(86400)},
                                               {"timeout", Value::f64(timeout)},
                                               {"trusted", Value::boolean(false)}}));
    w.wait_ready(caller_b, "orn.vantle.repl", *puller);
  }
  void pull(World& w) {
    auto r = w.runtime.block_on(caller_b->call("orn.vantle.repl", "client.start",
                                               corvel::BusPayload(msgpack_map({{"i", "plantA"}})),
                                               corvel::QoS::Processed, 30s));
    if (!r) die("client.start: " + orn::Error::from_rpc_error(r.error()).display());
  }
};

// A consumer times out once while node A's replicator is stopped; while its next request is out,
// A's replicator is killed and started again 1 s later, as its node would: how long after the
// restart the consumer's next block arrives, against 3 x timeout + its transfer time.
int restart(const Options& opt) {
  const std::string load_before = load_average();
  World w(opt);
  w.start_link(opt.link == "skarn");
  const double timeout = opt.timeout > 0 ? opt.timeout : 10;
  const size_t n = opt.states ? opt.states : 40000;
  std::unique_ptr<orn::testing::ThrottleProxy> uplink;
  Value link_a = w.pubsub;
  if (opt.rate) {
    uplink = throttle(w, opt.rate);
    link_a = link_through(w, uplink->address(), 0);
  }
  Pair p(w, n, 1, timeout, link_a);
  const double transfer =
      opt.rate ? static_cast<double>(p.blocks.largest_reply) / static_cast<double>(opt.rate) : 0;
  ::kill(p.server->pid(), SIGSTOP);
  const auto t0 = Clock::now();
  p.pull(w);
  // Nothing answers the first request: the consumer times out once.
  if (!wait_for(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(3 * timeout + 30)),
                [&] { return lines_with(p.puller->err(), "timed out after") > 0; })) {
    die("the consumer did not time out:\n" + p.puller->err());
  }
  const double timed_out = seconds(Clock::now() - t0);
  // Its next request goes out at its next pull; A's replicator ends with it.
  std::this_thread::sleep_for(2s);
  ::kill(p.server->pid(), SIGKILL);
  (void)p.server->wait_exit(10s);
  std::this_thread::sleep_for(1s);
  const auto restarted = Clock::now();
  p.server = &w.serving_replicator(p.bus_a, p.caller_a, kServingTimeout, {"plantB"});
  const double ready = seconds(Clock::now() - restarted);
  const double bound = 3 * timeout + transfer;
  const double limit = std::max(12 * timeout + 60, 2 * bound);
  wait_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)),
           [&] { return p.states->counted().done_at.has_value(); });
  const auto counted = p.states->counted();
  const std::string first =
      counted.first_block_at
          ? fmt::format("{:.1f} s after the restart: {}",
                        seconds(*counted.first_block_at - restarted),
                        seconds(*counted.first_block_at - restarted) <= bound ? "within" : "OVER")
          : fmt::format("NONE within {:.0f} s", limit);
  const std::string all =
      counted.done_at
          ? fmt::format("{:.1f} s after the restart", seconds(*counted.done_at - restarted))
          : fmt::format("INCOMPLETE ({} of {})", counted.distinct, n);
  const std::string log = p.puller->err();
  fmt::print(
      "restart over {}: timeout {} s, {} states in {} blocks, A's uplink {}; the consumer timed "
      "out at {:.1f} s; A's replicator killed 2 s later and started 1 s after that (ready after "
      "{:.1f} s); first block {} (bound 3 x {} + {:.1f} = {:.1f} s); every state {}; states again "
      "{} (the most arrivals of one {}); the consumer {}; load average {} -> {}\n",
      opt.link, timeout, n, p.blocks.first.size(),
      opt.rate ? fmt::format("{} B/s", opt.rate) : std::string("direct"), timed_out, ready, first,
      timeout, transfer, bound, all, counted.again, counted.most, waits_told(log), load_before,
      load_average());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("timed out after") != std::string::npos ||
        line.find("its next attempts wait") != std::string::npos ||
        line.find("it waits on") != std::string::npos) {
      fmt::print("  consumer: {}\n", line);
    }
  }
  return 0;
}

// Node A's mailbox directory is read-only (its collector runs as an unprivileged user) for
// --seconds while the consumer pulls every 0.5 s, then writable again: how often each state
// reached the consumer's bus, and whether all of them did.
int readonly(const Options& opt) {
  const std::string load_before = load_average();
  World w(opt);
  w.start_link(opt.link == "skarn");
  const double read_only = opt.seconds > 0 ? opt.seconds : 30;
  const size_t n = opt.states ? opt.states : 40000;
  Pair p(w, n, 0.5, opt.timeout > 0 ? opt.timeout : 10, w.pubsub, std::string("nobody"));
  const std::string box = w.dir + "/mailboxes/plantB";
  if (::chmod(box.c_str(), 0555) != 0) die("chmod");
  const auto t0 = Clock::now();
  p.pull(w);
  std::this_thread::sleep_for(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(read_only)));
  const auto during = p.states->counted();
  if (::chmod(box.c_str(), 0755) != 0) die("chmod");
  const auto writable = Clock::now();
  wait_for(300s, [&] { return p.states->counted().distinct == n && blocks_left(box) == 0; });
  const auto counted = p.states->counted();
  const std::string log = p.puller->err();
  const std::string all =
      counted.done_at && blocks_left(box) == 0
          ? fmt::format("all {} arrived, {:.1f} s after the directory was writable", n,
                        seconds(std::max(*counted.done_at, writable) - writable))
          : fmt::format("INCOMPLETE: {} of {} arrived, {} blocks left", counted.distinct, n,
                        blocks_left(box));
  fmt::print(
      "readonly over {}: {} states in {} blocks, the directory read-only for {:.0f} s while the "
      "consumer pulled every 0.5 s: {} states ({} arrivals again) on the bus while read-only; "
      "{}; the most arrivals of one state {} ({}), states again {} (in {} blocks); the consumer "
      "processed {} blocks and logged {} lines of a failed delete, {}; A's replicator ended {}; "
      "load average {} -> {}\n",
      opt.link, n, p.blocks.first.size(), seconds(writable - t0), during.distinct, during.again,
      all, counted.most, counted.most <= 2 ? "at most twice" : "MORE THAN TWICE", counted.again,
      p.states->blocks_again(p.blocks.first), lines_with(log, "processing node plantA block"),
      lines_with(log, "delete"), waits_told(log), p.server->wait_exit(0ms) ? "yes" : "no",
      load_before, load_average());
  std::istringstream lines(log);
  size_t shown = 0;
  for (std::string line; std::getline(lines, line) && shown < 3;) {
    if (line.find("delete") != std::string::npos || line.find("Permission") != std::string::npos) {
      fmt::print("  consumer: {}\n", line);
      ++shown;
    }
  }
  return 0;
}

// --servers serving nodes (each its own bus, collector and replicator) pulled by one consumer
// through one downlink of --rate bytes/s (default 100 000) each way; timeout T by default the
// README's rule for a serving uplink of 450 000 bytes/s: every state against 2 x (all reply
// bytes / downlink) + 30 s.
int fanin(const Options& opt) {
  const std::string load_before = load_average();
  World w(opt);
  w.start_link(opt.link == "skarn");
  const size_t servers = opt.servers ? opt.servers : 5;
  const uint64_t rate = opt.rate ? opt.rate : 100000;
  const size_t n = opt.states ? opt.states : 30000;
  const double timeout = opt.timeout > 0 ? opt.timeout : timeout_for(450000);
  std::vector<std::string> nodes;
  MailboxBlocks blocks;
  for (size_t i = 0; i < servers; ++i) {
    nodes.push_back(fmt::format("plantA{}", i + 1));
    blocks = write_default_blocks(w.mailboxes_of(nodes.back()) + "/plantB", n);
  }
  // Each serving node's replicator, started again whenever it ends, as its node would.
  struct Served {
    std::string bus;
    std::shared_ptr<corvel::RpcClient> caller;
    orn::testing::ServiceProcess* replicator = nullptr;
    size_t ended = 0;
  };
  std::vector<Served> served;
  for (const auto& node : nodes) {
    Served s;
    s.bus = w.node_bus(node);
    s.caller = w.client(s.bus, "drive.caller", std::make_shared<Watcher>());
    w.collector_node(s.bus, s.caller, {"plantB"}, node);
    s.replicator = &w.serving_replicator(s.bus, s.caller, kServingTimeout, {"plantB"}, node);
    served.push_back(std::move(s));
  }
  auto downlink = throttle(w, rate);
  const std::string bus_b = w.node_bus("plantB");
  auto states = std::make_shared<StateCount>(n, nodes);
  auto caller_b = w.state_watcher(bus_b, states);
  std::vector<std::pair<std::string, Value>> clients;
  for (const auto& node : nodes) {
    clients.push_back({node, map({{"key_id", text("k1")},
                                  {"schedule", text("0 0 0 1 1 *")},
                                  {"interval", Value::f64(1)},
                                  {"duration", Value::f64(86400)},
                                  {"timeout", Value::f64(timeout)},
                                  {"trusted", Value::boolean(false)}})});
  }
  auto& puller = w.vantle(
      "plantB", bus_b, "orn.vantle.repl",
      map({{"replicator", map({{"pubsub", link_through(w, downlink->address(), 0)},
                               {"key_svc", text("orn.keys")},
                               {"client", map({{"mailboxes", map(std::move(clients))}})}})}}));
  w.wait_ready(caller_b, "orn.vantle.repl", puller);
  const double by_downlink =
      static_cast<double>(blocks.reply_bytes * servers) / static_cast<double>(rate);
  const double bound = 2 * by_downlink + 30;
  const auto t0 = Clock::now();
  for (const auto& node : nodes) {
    auto r = w.runtime.block_on(caller_b->call("orn.vantle.repl", "client.start",
                                               corvel::BusPayload(msgpack_map({{"i", node}})),
                                               corvel::QoS::Processed, 30s));
    if (!r) die("client.start: " + orn::Error::from_rpc_error(r.error()).display());
  }
  const double limit = opt.seconds > 0 ? opt.seconds : std::max(2 * bound, 120.0);
  auto next_report = t0 + 20s;
  wait_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit)), [&] {
    for (size_t i = 0; i < served.size(); ++i) {
      if (!served[i].replicator->wait_exit(0ms)) continue;
      ++served[i].ended;
      served[i].replicator = &w.serving_replicator(served[i].bus, served[i].caller, kServingTimeout,
                                                   {"plantB"}, nodes[i]);
    }
    if (Clock::now() >= next_report) {
      fmt::print("  {:>4.0f} s: {} states; the downlink carried {} bytes\n",
                 seconds(Clock::now() - t0), states->counted().distinct, downlink->bytes_down());
      std::fflush(stdout);
      next_report += 20s;
    }
    if (states->counted().distinct != n * servers) return false;
    for (const auto& node : nodes) {
      if (blocks_left(w.mailboxes_of(node) + "/plantB") > 0) return false;
    }
    return true;
  });
  const auto counted = states->counted();
  size_t ended = 0;
  for (const auto& s : served) ended += s.ended;
  const std::string log = puller.err();
  const std::string outcome =
      counted.done_at ? fmt::format("every state after {:.1f} s, bound {:.1f} s: {}",
                                    seconds(*counted.done_at - t0), bound,
                                    seconds(*counted.done_at - t0) <= bound ? "within" : "OVER")
                      : fmt::format("INCOMPLETE after {:.0f} s: {} of {} states", limit,
                                    counted.distinct, n * servers);
  fmt::print(
      "fanin over {}: {} serving nodes x {} states ({} blocks, replies {} bytes each), one "
      "consumer behind a downlink of {} B/s (carried {} bytes), timeout {} s: {}; states again {} "
      "(the most arrivals of one {}), strays {}; serving replicators ended {} times (started "
      "again); the consumer ended "
      "{}; {}; load average {} -> {}\n",
      opt.link, servers, n, blocks.first.size(), blocks.reply_bytes, rate, downlink->bytes_down(),
      timeout, outcome, counted.again, counted.most, counted.strays, ended,
      puller.wait_exit(0ms) ? "yes" : "no", waits_told(log), load_before, load_average());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    die("usage: drive-replication replicate|ping|bombs|flood|senders|symlink-race|frames|"
        "linerate|freshkey|transfer|burst|uplink|consumers|downlink|keepalive|restart|readonly|"
        "fanin --bin DIR "
        "[options]");
  const std::string mode = argv[1];
  argv0 = argv[0];
  Options opt;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--bin") {
      opt.bin = v;
    } else if (k == "--link") {
      opt.link = v;
    } else if (k == "--states") {
      opt.states = std::stoul(v);
    } else if (k == "--per-block") {
      opt.per_block = std::stoul(v);
    } else if (k == "--count") {
      opt.count = std::stoul(v);
    } else if (k == "--mib") {
      opt.mib = std::stoul(v);
    } else if (k == "--bytes") {
      opt.bytes = std::stoul(v);
    } else if (k == "--logs") {
      opt.logs = v;
    } else if (k == "--key-delay") {
      opt.key_delay = std::stod(v);
    } else if (k == "--seconds") {
      opt.seconds = std::stod(v);
    } else if (k == "--shape") {
      opt.shape = v;
    } else if (k == "--connections") {
      opt.connections = std::stoul(v);
    } else if (k == "--rate") {
      opt.rate = std::stoull(v);
    } else if (k == "--consumers") {
      opt.consumers = std::stoul(v);
    } else if (k == "--timeout") {
      opt.timeout = std::stod(v);
    } else if (k == "--ping-interval") {
      opt.ping_interval = std::stod(v);
    } else if (k == "--bursts") {
      opt.bursts = std::stoul(v);
    } else if (k == "--every") {
      opt.every = std::stod(v);
    } else if (k == "--max-reply-bytes") {
      opt.max_reply_bytes = std::stoull(v);
    } else if (k == "--servers") {
      opt.servers = std::stoul(v);
    } else if (k == "--rounds") {
      opt.rounds = std::stoul(v);
    } else if (k == "--before") {
      opt.before = v;
    } else if (k == "--workers") {
      opt.workers = std::max<size_t>(1, std::stoul(v));
    } else if (k == "--only") {
      opt.only = v;
    } else if (k == "--echo") {
      opt.echoes.push_back(v);
    } else if (k == "--buffer") {
      opt.buffer = std::stoul(v);
    } else if (k == "--after") {
      opt.after = std::stod(v);
    } else if (k == "--hogs") {
      opt.hogs = std::stoul(v);
    } else if (k == "--senders") {
      opt.senders = std::max<size_t>(1, std::stoul(v));
    } else {
      die("unknown option " + k);
    }
  }
  if (opt.bin.empty() && mode != "transfer")
    die("--bin DIR is required (the directory of orn-vantle)");
  if (mode == "replicate") return replicate(opt);
  if (mode == "ping") return ping(opt);
  if (mode == "bombs") return bombs(opt);
  if (mode == "flood") return flood(opt);
  if (mode == "transfer") return transfer(opt);
  if (mode == "burst") return burst(opt);
  if (mode == "senders") return senders(opt);
  if (mode == "symlink-race") return symlink_race(opt);
  if (mode == "frames") return frames(opt);
  if (mode == "linerate") return linerate(opt);
  if (mode == "freshkey") return freshkey(opt);
  if (mode == "uplink") return uplink(opt);
  if (mode == "consumers") return consumers(opt);
  if (mode == "downlink") return downlink(opt);
  if (mode == "keepalive") return keepalive(opt);
  if (mode == "restart") return restart(opt);
  if (mode == "readonly") return readonly(opt);
  if (mode == "fanin") return fanin(opt);
  die("unknown mode " + mode);
}
