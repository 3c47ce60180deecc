// The collector restarted again and again under a steady stream of states, measured from outside:
// every state that reached the collector's socket must end up in its block files, those that
// arrive while it makes its mailboxes and while it closes them included. Not a test: it prints
// figures.
//
//   collector_restarts --bin DIR [--restarts N] [--rate R] [--up MS] [--gap MS]
//                      [--stop stop|term|stdin] [--log LEVEL] [--seed S] [--fetch 0|1]
//                      [--sigstop MS] [--large BYTES]
//
// The executables of one build (corvel-broker, orn-vantle) under a publisher (bench/raw_bus.h)
// that sends R states a second (20000) of 100 items, paced every millisecond, without a pause for
// the whole run. The collector (one mailbox collecting those items, default settings) reaches the
// bus through a relay of this program, which reads what the broker sends it and notes every state
// the collector's socket has taken, per start. Each of the N starts (16): start, wait for its
// "ready" report, serve for a random 0.5 to 1.5 times `up` ms (1000), stop (the `stop` method,
// SIGTERM or the end of standard input, as the node does it; default stdin), wait for the exit,
// wait `gap` ms (200) without a collector. At the end, per start: the states its socket took, and
// those of them missing from the block files, split into those before the first one stored (the
// start), after the last one stored (the stop) and between; with --log the collector's lines that
// count lost states. Then the states stored twice, and the block files' damage if any.
// With --fetch 1 a consumer drains the mailbox as a replicator does, one call after another,
// while each collector serves and stops (mailbox.get_block, a copy of the block file kept,
// mailbox.delete_block): a get_block then often waits for the rotation of the block being
// written when the stop closes the mailbox. Its error replies are counted by text, per start and
// in all, and the blocks it fetched count as stored.
// With --sigstop MS each collector is held off the CPU halfway through its time up: stopped
// (SIGSTOP) for MS ms while the stream goes on, then continued (SIGCONT). A collector that ends
// by itself before its stop is counted as such, with the states its socket took that it lost.
// With --large BYTES the bus carries large frames beside the stream: a caller calls `test` of the
// collector with BYTES of parameters, one call after another, while each collector serves, and
// the stop of --sigstop comes once the collector's socket has taken half of such a frame (within
// a second): with BYTES well above what a socket holds (some 200 KB), its reader is then inside
// the frame.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "bench/raw_bus.h"
#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/record_test_util.h"
#include "orn-common/value.h"
#include "testing/broker_process.h"
#include "testing/service_process.h"

namespace {

namespace fs = std::filesystem;
using orn::Value;
using orn::rectest::mp;
using rawbus::Bytes;
using rawbus::Clock;
using namespace std::chrono_literals;

struct Options {
  std::string bin;
  uint64_t restarts = 16;
  uint64_t rate = 20000;
  uint64_t up_ms = 1000;
  uint64_t gap_ms = 200;
  std::string stop = "stdin";
  std::string log;  // SPDLOG_LEVEL for the collector's console log; empty: info, kept anyway
  uint64_t seed = 0;
  bool fetch = false;       // drain the mailbox while the collectors serve and stop
  uint64_t sigstop_ms = 0;  // each collector stopped this long halfway through its time up
  uint64_t large = 0;       // bytes of the parameters of the large `test` calls; 0: none
};

constexpr uint64_t kItems = 100;
constexpr std::string_view kTopicPrefix = "ST/LOC/sensor/restart/";

// The event of state `seq`: its ieid's second number is `seq`.
// clang-format off
Bytes event(uint64_t seq) {
  return mp().map(4).s("status").i(1).s("value").f(static_cast<double>(seq % 1000)).s("ieid").arr(2).u(1).u(seq).s("t").f(1.7e9 + static_cast<double>(seq) / 1000).b;
}
// clang-format on

Value collector_config(const std::string& path) {
  std::vector<orn::MapEntry> box{
      {Value::string("oids"), Value::seq({Value::string("sensor:restart/#")})}};
  std::vector<orn::MapEntry> boxes{{Value::string("m"), Value::map(std::move(box))}};
  return Value::map({{Value::string("collector"),
                      Value::map({{Value::string("path"), Value::string(path)},
                                  {Value::string("mailboxes"), Value::map(std::move(boxes))}})}});
}

int listen_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    rawbus::die("relay: listen on " + path);
  }
  return fd;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    rawbus::die("relay: connect to " + path);
  }
  return fd;
}

// Writes all of `bytes` to `fd`, blocking; the count written before a failure.
size_t write_some(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The states of the broker's stream to one client that its socket has taken: the stream is parsed
// as far as it was written (after the 5 bytes of greeting and answers that come first).
class Taken {
 public:
  void wrote(std::span<const uint8_t> bytes) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    if (skip_ > 0) {
      at = std::min(skip_, in_.size());
      skip_ -= at;
    }
    for (;;) {
      const size_t have = in_.size() - at;
      if (have < 6) break;
      const uint8_t* p = in_.data() + at;
      if (p[0] == 0 || p[0] == rawbus::kKindAck) {
        at += 6;
        continue;
      }
      const uint32_t len = rawbus::get_u32(p + 1);
      if (have < 6 + size_t{len}) break;
      if (p[0] == rawbus::kKindPublish) note(std::span(p + 6, len));
      at += 6 + len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    partial_ = in_.size();
  }
  // The bytes of a frame not yet whole that the socket took.
  uint64_t partial() const { return partial_; }
  std::vector<uint64_t> seqs() {
    std::lock_guard lock(mu_);
    return seqs_;
  }

 private:
  void note(std::span<const uint8_t> data) {
    const auto* text = reinterpret_cast<const char*>(data.data());
    const size_t sender = ::strnlen(text, data.size());
    if (sender >= data.size()) return;
    const size_t topic_end = sender + 1 + ::strnlen(text + sender + 1, data.size() - sender - 1);
    if (topic_end >= data.size()) return;
    const std::string_view topic(text + sender + 1, topic_end - sender - 1);
    if (topic.rfind(kTopicPrefix, 0) != 0) return;
    auto ev = orn::decode_msgpack<orn::LocalStateEvent>(data.subspan(topic_end + 1));
    if (!ev) return;
    std::lock_guard lock(mu_);
    seqs_.push_back(ev->ieid.second);
  }

  size_t skip_ = 5;
  Bytes in_;
  std::atomic<uint64_t> partial_{0};
  std::mutex mu_;
  std::vector<uint64_t> seqs_;
};

// A relay between the collector and the broker, one connection at a time: what the broker sends
// goes to the collector, noted in the Taken of that connection as the collector's socket takes it.
class Relay {
 public:
  Relay(std::string listen_path, std::string broker_path)
      : broker_(std::move(broker_path)), listener_(listen_unix(listen_path)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  // The connections so far, in order.
  std::vector<std::shared_ptr<Taken>> connections() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const int broker = connect_unix(broker_);
      auto taken = std::make_shared<Taken>();
      {
        std::lock_guard lock(mu_);
        taken_.push_back(taken);
      }
      pumps_.emplace_back([client, broker, taken] {
        // Collector to broker on a thread of its own; broker to collector here.
        std::thread up([client, broker] {
          uint8_t buf[65536];
          for (;;) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || write_some(broker, std::span(buf, static_cast<size_t>(n))) != size_t(n)) {
              break;
            }
          }
          ::shutdown(broker, SHUT_WR);
        });
        uint8_t buf[65536];
        for (;;) {
          const ssize_t n = ::recv(broker, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          const size_t written = write_some(client, std::span(buf, static_cast<size_t>(n)));
          taken->wrote(std::span(buf, written));
          if (written != size_t(n)) break;
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(broker, SHUT_RDWR);
        up.join();
        ::close(client);
        ::close(broker);
      });
    }
  }

  std::string broker_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Taken>> taken_;
  std::vector<std::thread> pumps_;
  std::thread thread_;
};

// Publishes state 0, 1, 2, ... at `rate` a second until stopped, in a burst every millisecond.
class Publisher {
 public:
  Publisher(const std::string& bus, uint64_t rate)
      : thread_([this, bus, rate] {
          rawbus::Client c(bus, "restart.publisher");
          std::vector<std::string> topics;
          for (uint64_t i = 0; i < kItems; ++i)
            topics.push_back(fmt::format("{}i{}", kTopicPrefix, i));
          const auto start = Clock::now();
          auto tick = start;
          uint64_t seq = 0;
          while (!stop_) {
            tick += 1ms;
            std::this_thread::sleep_until(tick);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(rate));
            for (; seq < due; ++seq) c.publish(topics[seq % kItems], event(seq));
            c.flush();
            sent_ = seq;
          }
        }) {}
  ~Publisher() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Drains mailbox "m" as a replicator does while a collector serves: get_block, the block file's
// bytes appended to a file of the same name in `into` (a block's frames read on after another
// block's), delete_block, again. Error replies are counted by their text.
class Fetcher {
 public:
  Fetcher(const std::string& bus, std::string into) : into_(std::move(into)) {
    fs::create_directories(into_);
    thread_ = std::thread([this, bus] {
      rawbus::Client c(bus, "restart.fetcher");
      while (!stop_) {
        if (!serving_) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (!fetch_one(c)) std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Fetcher() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Calls are made only while a collector serves (from its ready report until it has exited).
  void serving(bool on) { serving_ = on; }
  std::map<std::string, uint64_t> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  uint64_t blocks() const { return blocks_; }

 private:
  // One get_block and what follows it: false when there was nothing to fetch.
  bool fetch_one(rawbus::Client& c) {
    int16_t code = 0;
    const Bytes id = mp().map(1).s("i").s("m").b;
    auto r = c.call("orn.vantle", "mailbox.get_block", id, 10s, &code);
    if (!r) {
      count("(no reply within 10 s)");
      return false;
    }
    if (code != 0) {
      count(fmt::format("{} {}", code, std::string(r->begin(), r->end())));
      return false;
    }
    if (r->empty()) return false;
    auto v = orn::value_from_msgpack(*r);
    if (!v || !v->get("block_id") || !v->get("path")) {
      count("(a reply that is no Block)");
      return false;
    }
    const std::string block(*v->get("block_id")->as_str());
    const std::string path(*v->get("path")->as_str());
    // Handed out again after a delete that got no answer (the collector stopped): kept once.
    if (copied_.insert(block).second) {
      std::ifstream in(path, std::ios::binary);
      const Bytes data((std::istreambuf_iterator<char>(in)), {});
      std::ofstream(into_ + "/" + block, std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
    }
    ++blocks_;
    const Bytes del = mp().map(2).s("i").s("m").s("block_id").s(block).b;
    auto d = c.call("orn.vantle", "mailbox.delete_block", del, 10s, &code);
    if (d && code != 0)
      count(fmt::format("delete_block: {} {}", code, std::string(d->begin(), d->end())));
    return true;
  }
  void count(const std::string& text) {
    std::lock_guard lock(mu_);
    ++errors_[text];
  }

  std::string into_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<uint64_t> blocks_{0};
  std::mutex mu_;
  std::map<std::string, uint64_t> errors_;
  std::set<std::string> copied_;  // the fetcher thread's own
  std::thread thread_;
};

// Calls `test` of the collector with `size` bytes of parameters, one call after another, while a
// collector serves.
class LargeCaller {
 public:
  LargeCaller(const std::string& bus, size_t size) {
    thread_ = std::thread([this, bus, size] {
      rawbus::Client c(bus, "restart.large");
      const Bytes params(size, 0x5a);
      while (!stop_) {
        if (!serving_) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (c.call("orn.vantle", "test", params, 2s)) {
          ++answered_;
        } else {
          ++unanswered_;
        }
      }
    });
  }
  ~LargeCaller() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void serving(bool on) { serving_ = on; }
  uint64_t answered() const { return answered_; }
  uint64_t unanswered() const { return unanswered_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> serving_{false};
  std::atomic<uint64_t> answered_{0}, unanswered_{0};
  std::thread thread_;
};

// How often an error text containing `part` was counted.
uint64_t errors_with(const std::map<std::string, uint64_t>& errors, std::string_view part) {
  uint64_t n = 0;
  for (const auto& [text, k] : errors) n += text.find(part) != std::string::npos ? k : 0;
  return n;
}

constexpr std::string_view kRotationLogic = "rotation logic error";

struct Stored {
  std::map<uint64_t, uint64_t> times;  // seq -> how often stored
  uint64_t records = 0;
  std::vector<std::string> damage;  // block: error
};

// Adds the records of the block files of `dir` to `out`.
void add_stored_states(Stored& out, const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> blocks;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (auto id = kst_mailbox::BlockId::parse(e.path().filename().string())) {
      blocks.emplace_back(id->secs, e.path().string());
    }
  }
  std::sort(blocks.begin(), blocks.end());
  for (const auto& [secs, path] : blocks) {
    std::ifstream in(path, std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), {});
    kst_mailbox::BlockReader reader(data);
    for (;;) {
      auto f = reader.next();
      if (!f) {
        out.damage.push_back(fmt::format("{}: {}", path, f.error().display()));
        break;
      }
      if (!*f) break;
      ++out.records;
      auto state = orn::decode_msgpack<orn::FullItemState>((*f)->payload);
      if (state) ++out.times[state->ieid.second];
    }
  }
}

void run(const Options& o) {
  orn::testing::TempDir dir;
  const std::string bus = dir.path() + "/bus.sock";
  auto broker = corvel::BrokerProcess::start(o.bin + "/corvel-broker", bus, false);
  if (!broker) {
    fmt::print(stderr, "broker: {}\n", broker.error().display());
    std::exit(2);
  }
  Relay relay(dir.path() + "/relay.sock", bus);
  const std::string mailbox = dir.path() + "/boxes/m";
  std::mt19937_64 rng(o.seed);
  Publisher publisher(bus, o.rate);
  rawbus::Client probe(bus, "restart.probe");
  rawbus::Client status(bus, "restart.status");
  status.subscribe("SVC/ST");
  const std::string fetched = dir.path() + "/fetched";
  std::optional<Fetcher> fetcher;
  if (o.fetch) fetcher.emplace(bus, fetched);
  std::optional<LargeCaller> large;
  if (o.large > 0) large.emplace(bus, o.large);

  struct Start {
    double ready_ms = 0;
    double up_ms = 0;
    double stop_ms = 0;
    int exit = -1;
    bool ended_itself = false;    // before its stop
    bool stopped_inside = false;  // --large: its SIGSTOP came inside a large frame
    std::string err;
    uint64_t rotation_logic = 0;  // such error replies to the fetcher during this start
  };
  std::vector<Start> starts;
  for (uint64_t k = 0; k < o.restarts; ++k) {
    orn::Initial x;
    x.version = 4;
    x.system_name = "restarts";
    x.id = "orn.vantle";
    x.command = "orn-vantle";
    x.data_path = dir.path();
    x.core = {1, "4.0.1", 1, dir.path(), 20, true};
    x.bus.path = dir.path() + "/relay.sock";
    x.config = collector_config(dir.path() + "/boxes");
    orn::testing::StartOptions start_options;
    start_options.env = {"ORN_SVC_DEBUG=1"};
    if (!o.log.empty()) start_options.env.push_back("SPDLOG_LEVEL=" + o.log);
    Start s;
    const uint64_t rotation_logic_before =
        fetcher ? errors_with(fetcher->errors(), kRotationLogic) : 0;
    const auto t0 = Clock::now();
    orn::testing::ServiceProcess svc(o.bin + "/orn-vantle", start_options);
    svc.write(orn::testing::start_frame(x));
    // Its "ready" report.
    for (;;) {
      const auto f = status.next(t0 + 20s - Clock::now());
      if (!f) {
        fmt::print(stderr, "start {}: the collector did not start: {}\n", k, svc.err());
        std::exit(2);
      }
      const std::string_view ready = "ready";
      if (f->kind == rawbus::kKindPublish && f->sender == "orn.vantle" &&
          std::search(f->payload.begin(), f->payload.end(), ready.begin(), ready.end()) !=
              f->payload.end()) {
        break;
      }
    }
    s.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (fetcher) fetcher->serving(true);
    if (large) large->serving(true);
    const auto up = std::chrono::milliseconds(o.up_ms / 2 + rng() % (o.up_ms + 1));
    if (o.sigstop_ms > 0) {
      std::this_thread::sleep_for(up / 2);
      if (large) {
        const auto connection = relay.connections().back();
        for (auto until = Clock::now() + 1s; connection->partial() < o.large / 2;) {
          if (Clock::now() > until) break;
          std::this_thread::sleep_for(100us);
        }
        s.stopped_inside = connection->partial() >= o.large / 2;
      }
      svc.signal(SIGSTOP);
      if (large) large->serving(false);  // no call piles up behind the stopped collector
      std::this_thread::sleep_for(std::chrono::milliseconds(o.sigstop_ms));
      svc.signal(SIGCONT);
      if (large) large->serving(true);
      std::this_thread::sleep_for(up - up / 2);
    } else {
      std::this_thread::sleep_for(up);
    }
    s.up_ms = static_cast<double>(up.count());
    s.ended_itself = svc.wait_exit(0ms).has_value();
    const auto t1 = Clock::now();
    if (o.stop == "stop") {
      (void)probe.call("orn.vantle", "stop", {}, 10s);
    } else if (o.stop == "term") {
      svc.signal(SIGTERM);
    } else {
      svc.close_input();
    }
    s.exit = svc.wait_exit(30s).value_or(-1);
    if (large) large->serving(false);
    if (fetcher) {
      fetcher->serving(false);
      s.rotation_logic = errors_with(fetcher->errors(), kRotationLogic) - rotation_logic_before;
    }
    s.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
    s.err = svc.err();
    starts.push_back(std::move(s));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.gap_ms));
  }
  publisher.finish();
  const uint64_t published = publisher.sent();
  // The relay's last pump ends with the last collector's connection.
  std::this_thread::sleep_for(200ms);
  const auto connections = relay.connections();
  if (fetcher) fetcher->finish();
  if (large) large->finish();
  Stored stored;
  add_stored_states(stored, mailbox);
  if (fetcher) {
    // A block whose delete_block failed (the collector was stopping) is still in the mailbox:
    // counted there, not twice.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fetched, ec)) {
      if (fs::exists(mailbox + "/" + e.path().filename().string())) fs::remove(e.path(), ec);
    }
    add_stored_states(stored, fetched);
  }

  uint64_t lost_total = 0, taken_total = 0, starts_losing = 0, counted_total = 0;
  uint64_t ended_itself = 0, lost_ending_itself = 0, stopped_inside = 0;
  for (size_t k = 0; k < connections.size(); ++k) {
    const auto seqs = connections[k]->seqs();
    taken_total += seqs.size();
    // The positions of the first and last state of this connection that are stored.
    size_t first = seqs.size(), last = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
      if (stored.times.contains(seqs[i])) {
        first = std::min(first, i);
        last = i;
      }
    }
    uint64_t at_start = 0, between = 0, at_stop = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
      if (stored.times.contains(seqs[i])) continue;
      if (i < first) {
        ++at_start;
      } else if (i > last) {
        ++at_stop;
      } else {
        ++between;
      }
    }
    const uint64_t lost = at_start + between + at_stop;
    lost_total += lost;
    starts_losing += lost > 0 ? 1 : 0;
    // What the collector said it lost.
    uint64_t counted = 0;
    const std::string& err = k < starts.size() ? starts[k].err : std::string();
    const std::string key = "lost state events received while the mailboxes were not open: ";
    for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
      uint64_t n = 0;
      const char* p = err.data() + at + key.size();
      std::from_chars(p, err.data() + err.size(), n);
      counted += n;
    }
    counted_total += counted;
    const Start s = k < starts.size() ? starts[k] : Start{};
    std::string notes;  // where its stop came; of one that ended by itself, its first error line
    if (s.stopped_inside) {
      ++stopped_inside;
      notes += " | stopped inside a large frame";
    }
    if (s.ended_itself) {
      ++ended_itself;
      lost_ending_itself += lost;
      const auto at = s.err.find("[error]");
      if (at != std::string::npos) notes += " | " + s.err.substr(at, s.err.find('\n', at) - at);
    }
    fmt::print(
        "start {:2}: ready after {:6.1f} ms, up {:5.0f} ms, stop took {:6.1f} ms, exit {}{} | "
        "states its socket took {:6} (first {}), missing {:5} (at the start {}, between {}, at "
        "the stop {}) | counted lost in its log {}{}{}\n",
        k, s.ready_ms, s.up_ms, s.stop_ms, s.exit, s.ended_itself ? " (ended before its stop)" : "",
        seqs.size(), seqs.empty() ? 0 : seqs.front(), lost, at_start, between, at_stop, counted,
        fetcher ? fmt::format(" | \"{}\" replies {}", kRotationLogic, s.rotation_logic) : "",
        notes);
  }
  uint64_t twice = 0;
  for (const auto& [seq, n] : stored.times) twice += n > 1 ? n - 1 : 0;
  fmt::print(
      "published {} states at {} a second, {} starts ({} stop): the sockets took {}, {} records "
      "stored ({} distinct, {} stored more than once); missing {} in {} starts; counted lost in "
      "the log {}\n",
      published, o.rate, connections.size(), o.stop, taken_total, stored.records,
      stored.times.size(), twice, lost_total, starts_losing, counted_total);
  if (o.sigstop_ms > 0) {
    fmt::print("held off the CPU for {} ms in each start: {} ended by themselves, losing {}\n",
               o.sigstop_ms, ended_itself, lost_ending_itself);
  }
  if (large) {
    fmt::print("`test` calls with {} bytes of parameters: {} answered, {} not within 2 s\n",
               o.large, large->answered(), large->unanswered());
    fmt::print("stops that came inside a large frame: {} of {}\n", stopped_inside, starts.size());
  }
  for (const auto& d : stored.damage) fmt::print("damage: {}\n", d);
  if (fetcher) {
    const auto errors = fetcher->errors();
    uint64_t stops_with = 0;
    for (const auto& s : starts) stops_with += s.rotation_logic > 0 ? 1 : 0;
    fmt::print("fetched {} blocks; \"{}\" replies {} in {} of {} starts\n", fetcher->blocks(),
               kRotationLogic, errors_with(errors, kRotationLogic), stops_with, starts.size());
    for (const auto& [text, n] : errors) fmt::print("  error reply {} times: {}\n", n, text);
  }
}

uint64_t number(const char* text) {
  uint64_t v = 0;
  const std::string_view s(text);
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) {
    fmt::print(stderr, "not a number: {}\n", s);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.seed = std::random_device()();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k(argv[i]);
    const char* v = argv[i + 1];
    if (k == "--bin") {
      o.bin = v;
    } else if (k == "--restarts") {
      o.restarts = number(v);
    } else if (k == "--rate") {
      o.rate = number(v);
    } else if (k == "--up") {
      o.up_ms = number(v);
    } else if (k == "--gap") {
      o.gap_ms = number(v);
    } else if (k == "--stop") {
      o.stop = v;
    } else if (k == "--log") {
      o.log = v;
    } else if (k == "--seed") {
      o.seed = number(v);
    } else if (k == "--fetch") {
      o.fetch = number(v) != 0;
    } else if (k == "--sigstop") {
      o.sigstop_ms = number(v);
    } else if (k == "--large") {
      o.large = number(v);
    } else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  if (o.bin.empty() || (o.stop != "stop" && o.stop != "term" && o.stop != "stdin")) {
    fmt::print(stderr,
               "usage: collector_restarts --bin DIR [--restarts N] [--rate R] [--up MS] [--gap "
               "MS] [--stop stop|term|stdin] [--log LEVEL] [--seed S] [--fetch 0|1] [--sigstop MS] "
               "[--large BYTES]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  fmt::print("seed {}\n", o.seed);
  run(o);
  return 0;
}
