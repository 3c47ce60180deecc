// The collector driven from outside, as a plant drives it: the executables of one build
// (corvel-broker, orn-vantle in collector mode) with the plainest bus clients (bench/raw_bus.h) as
// publisher, subscriber, caller and block consumer. Not a test: it prints figures.
//
//   collector_load --bin DIR [--scenario burst|drain|kill|disk|cut] [--states N] [--seconds S]
//                  [--rounds R] [--rate R] [--queue FRAMES] [--pause S] [--log LEVEL]
//
// burst (default): per round, N small state events published flat out on a fresh broker, first
//   to a subscriber that only counts them (the broker's forwarding rate, the limit), then to the
//   collector (one mailbox with default settings): the time until its block files hold every
//   record (and until they hold all but one write buffer of 8 KiB, which the writer's next
//   1-second tick writes out), the collector's CPU time per state, its VmHWM, and the latency of
//   `test` calls made every 10 ms meanwhile, beside the same calls to a second collector that
//   takes nothing (what the machine's load and the broker cost any call).
// drain: a mailbox of small blocks (max_block_size 4000, block_ttl_sec 2, auto_flush) taking
//   `rate` states/s (150) over 16 items for S seconds (600) while a consumer takes blocks every
//   second as a replicator does (mailbox.get_block, read, mailbox.delete_block, until the block
//   handed out was the one being written) and `test` is called every 100 ms (and on an idle
//   second collector beside it);
//   then a clean `stop`. Prints the worst `test` latency, the calls slower than 100 ms and the
//   states published, handed out and left in the mailbox.
// kill: `rate` states/s (60000) for 3 to 4 seconds, then kill -9: the states published before
//   the kill that are not in the block files, in seconds of stream.
// disk (as root): the mailbox on a tmpfs of 16 MB of its own, `rate` states/s (20000) until it is
//   full and for S seconds (60) after, `test` called every 20 ms; then the filesystem grows to
//   64 MB and the stream goes on for 10 s before a clean `stop`. Prints the collector's VmHWM
//   while full, the `test` latencies, the error lines (most in one second, shortest gap), the time
//   until the block files grow again, every block file's size beside the hard limit and whether it
//   reads to its end, and the states published, stored and logged as lost.
// cut: a stop right after the open block was cut, in the window where no new block can be named
//   (directories squat on the names of the next seconds): states published before the cut, then
//   between the cut and the stop; per round the states of the second part stored, and the stop's
//   error line. Round 0 frees the names within the stop's wait, round 1 does not.
#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bench/raw_bus.h"
#include "kst-mailbox/block.h"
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
  std::string scenario = "burst";
  uint64_t states = 1'000'000;
  uint64_t seconds = 600;
  uint64_t rounds = 3;
  uint64_t rate = 0;
  std::string log;  // SPDLOG_LEVEL for a collector logging to its standard error, kept in log_file
  std::string log_file = "/tmp/collector_load.log";
  uint64_t pause = 0;  // seconds between the collector's start and the burst (to attach a profiler)
  uint64_t queue = 0;  // the bus connection's frame queue (Initial.bus.queue_size); 0: default
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The topic, event and record of state `seq` of item `seq % items`.
std::string topic(uint64_t seq, uint64_t items) {
  return fmt::format("ST/LOC/sensor/load/i{}", seq % items);
}
// The fields of state `seq` after its oid: the event has them alone, the record after the oid.
orn::rectest::MP& state_fields(orn::rectest::MP& m, uint64_t seq) {
  const double t = 1.7e9 + static_cast<double>(seq) / 1000;
  return m.s("status")
      .i(1)
      .s("value")
      .f(20.5 + static_cast<double>(seq % 100))
      .s("ieid")
      .arr(2)
      .u(1)
      .u(seq)
      .s("t")
      .f(t);
}
Bytes event(uint64_t seq) {
  auto m = mp().map(4);
  return state_fields(m, seq).b;
}
Bytes record(uint64_t seq, uint64_t items) {
  auto m = mp().map(5).s("oid").s(fmt::format("sensor:load/i{}", seq % items));
  return state_fields(m, seq).b;
}

Value texts(const std::vector<std::string>& items) {
  std::vector<Value> v;
  for (const auto& i : items) v.push_back(Value::string(i));
  return Value::seq(std::move(v));
}

// One mailbox "m" collecting sensor:load/#, with the given extra settings.
Value collector_config(const std::string& path, std::vector<orn::MapEntry> settings) {
  settings.push_back({Value::string("oids"), texts({"sensor:load/#"})});
  std::vector<orn::MapEntry> boxes{{Value::string("m"), Value::map(std::move(settings))}};
  std::vector<orn::MapEntry> section{{Value::string("path"), Value::string(path)},
                                     {Value::string("mailboxes"), Value::map(std::move(boxes))}};
  return Value::map({{Value::string("collector"), Value::map(std::move(section))}});
}

// A node: its directory, its broker.
struct Node {
  orn::testing::TempDir dir;
  std::unique_ptr<corvel::BrokerProcess> broker;
  explicit Node(const std::string& bin) {
    auto b = corvel::BrokerProcess::start(bin + "/corvel-broker", dir.path() + "/bus.sock", false);
    if (!b) {
      fmt::print(stderr, "broker: {}\n", b.error().display());
      std::exit(2);
    }
    broker = std::move(*b);
  }
  std::string bus() const { return dir.path() + "/bus.sock"; }
  std::string mailbox() const { return dir.path() + "/boxes/m"; }
};

// orn-vantle in collector mode on `node` under the bus id `id`, ready.
std::unique_ptr<orn::testing::ServiceProcess> start_collector(
    const Options& o, const Node& node, Value config, const std::string& id = "orn.vantle") {
  orn::Initial x;
  x.version = 4;
  x.system_name = "load";
  x.id = id;
  x.command = "orn-vantle";
  x.data_path = node.dir.path();
  x.core = {1, "4.0.1", 1, node.dir.path(), 30, true};
  x.bus.path = node.bus();
  if (o.queue > 0) x.bus.queue_size = o.queue;
  x.config = std::move(config);
  orn::testing::StartOptions start;
  if (!o.log.empty()) start.env = {"ORN_SVC_DEBUG=1", "SPDLOG_LEVEL=" + o.log};
  auto svc = std::make_unique<orn::testing::ServiceProcess>(o.bin + "/orn-vantle", start);
  svc->write(orn::testing::start_frame(x));
  rawbus::Client probe(node.bus(), "load.probe");
  const auto until = Clock::now() + 20s;
  for (;;) {
    int16_t code = 0;
    if (auto r = probe.call(id, "test", {}, 1s, &code); r && code == 0) break;
    if (Clock::now() > until) {
      fmt::print(stderr, "the collector did not start: {}\n", svc->err());
      std::exit(2);
    }
    std::this_thread::sleep_for(50ms);
  }
  return svc;
}

// A second collector on `node` that takes nothing: `test` answered by it through the same broker
// on the same machine, beside the loaded one, is the limit of what the load costs the loaded one.
std::unique_ptr<orn::testing::ServiceProcess> start_idle_collector(const Options& o,
                                                                   const Node& node) {
  Value config =
      Value::map({{Value::string("collector"),
                   Value::map({{Value::string("path"), Value::string(node.dir.path() + "/idle")},
                               {Value::string("mailboxes"), Value::map({})}})}});
  return start_collector(o, node, std::move(config), "orn.vantle.idle");
}

// Seconds of CPU the process has used (all its threads).
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i < text.size(); ++i) {
    if (text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the command.
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in MB ("VmHWM", "VmRSS").
double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

// Bytes in the block files of `dir`.
uint64_t stored_bytes(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("mbb_", 0) != 0) continue;
    n += e.file_size(ec);
  }
  return n;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// The records of one block file.
std::vector<Bytes> block_records(const Bytes& data) {
  std::vector<Bytes> out;
  kst_mailbox::BlockReader reader(data);
  for (;;) {
    auto f = reader.next();
    if (!f || !*f) break;
    out.emplace_back((*f)->payload.begin(), (*f)->payload.end());
  }
  return out;
}

// The records of every block of `dir`, in block order.
std::vector<Bytes> stored_records(const std::string& dir) {
  std::vector<std::pair<uint64_t, std::string>> blocks;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (auto id = kst_mailbox::BlockId::parse(e.path().filename().string())) {
      blocks.emplace_back(id->secs, e.path().string());
    }
  }
  std::sort(blocks.begin(), blocks.end());
  std::vector<Bytes> out;
  for (const auto& [secs, path] : blocks) {
    for (auto& r : block_records(read_file(path))) out.push_back(std::move(r));
  }
  return out;
}

// Calls `test` every `period` until stopped, noting each latency.
class Prober {
 public:
  Prober(const std::string& bus, Clock::duration period, std::string target = "orn.vantle")
      : thread_([this, bus, period, target] {
          rawbus::Client c(bus, "load.tester." + target);
          while (!stop_) {
            const auto start = Clock::now();
            const auto r = c.call(target, "test", {}, 10s);
            const auto took = Clock::now() - start;
            {
              std::lock_guard lock(mu_);
              if (!r) ++timeouts_;
              latencies_.push_back(took);
            }
            std::this_thread::sleep_until(start + period);
          }
        }) {}
  ~Prober() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Worst latency in ms, calls slower than `slow`, calls without an answer within 10 s.
  std::string summary(Clock::duration slow = 100ms) {
    std::lock_guard lock(mu_);
    Clock::duration worst{};
    size_t slower = 0;
    for (auto d : latencies_) {
      worst = std::max(worst, d);
      slower += d > slow ? 1 : 0;
    }
    return fmt::format("test: {} calls, worst {:.1f} ms, {} over {} ms, {} unanswered",
                       latencies_.size(), secs(worst) * 1000, slower,
                       std::chrono::duration_cast<std::chrono::milliseconds>(slow).count(),
                       timeouts_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Clock::duration> latencies_;
  size_t timeouts_ = 0;
  std::thread thread_;
};

// Publishes `n` states flat out; returns when the last one is written to the socket.
void publish_all(rawbus::Client& c, uint64_t n, uint64_t items, const std::vector<Bytes>& events) {
  for (uint64_t i = 0; i < n; ++i) c.publish(topic(i, items), events[i % events.size()]);
  c.flush();
}

void burst(const Options& o) {
  constexpr uint64_t kItems = 200;
  // Pre-encoded: the value and ieid of state i are those of event i % kEvents; the records to
  // expect follow the same rule.
  constexpr uint64_t kEvents = 100'000;
  std::vector<Bytes> events;
  for (uint64_t i = 0; i < kEvents; ++i) events.push_back(event(i));
  // Record i is record(i % kEvents): its oid is item (i % kEvents) % kItems = i % kItems.
  std::vector<size_t> sizes;
  for (uint64_t i = 0; i < kEvents; ++i) sizes.push_back(record(i, kItems).size());
  uint64_t expected = 0;
  for (uint64_t i = 0; i < o.states; ++i) {
    expected += kst_mailbox::FRAME_HEADER_SIZE + sizes[i % kEvents];
  }

  for (uint64_t round = 0; round < o.rounds; ++round) {
    Node node(o.bin);
    // The limit: the broker forwarding the same frames to a subscriber that only counts them.
    double forward_s = 0, forward_broker_cpu = 0;
    {
      rawbus::Client sub(node.bus(), "load.subscriber");
      sub.subscribe("ST/LOC/sensor/load/#");
      std::atomic<bool> ready{false};
      Clock::time_point start;
      std::thread publisher([&] {
        rawbus::Client pub(node.bus(), "load.publisher");
        while (!ready) std::this_thread::yield();
        start = Clock::now();
        publish_all(pub, o.states, kItems, events);
      });
      const double broker0 = cpu_seconds(node.broker->pid());
      ready = true;
      uint64_t got = 0;
      while (got < o.states) {
        if (sub.next().kind == rawbus::kKindPublish) ++got;
      }
      const auto end = Clock::now();
      publisher.join();
      forward_s = secs(end - start);
      forward_broker_cpu = cpu_seconds(node.broker->pid()) - broker0;
    }

    auto svc = start_collector(o, node, collector_config(node.dir.path() + "/boxes", {}));
    const pid_t pid = svc->pid();
    if (o.pause > 0) {
      fmt::print("collector pid {}\n", pid);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(o.pause));
    }
    const double rss_before = status_mb(pid, "VmRSS");
    auto idle = start_idle_collector(o, node);
    Prober prober(node.bus(), 10ms);
    Prober control(node.bus(), 10ms, "orn.vantle.idle");
    const double cpu0 = cpu_seconds(pid);
    const double broker0 = cpu_seconds(node.broker->pid());
    const auto start = Clock::now();
    std::thread publisher([&] {
      rawbus::Client pub(node.bus(), "load.publisher");
      publish_all(pub, o.states, kItems, events);
    });
    std::optional<Clock::time_point> all_but_buffer, all;
    const auto give_up = start + std::chrono::seconds(120);
    while (!all && Clock::now() < give_up) {
      const uint64_t n = stored_bytes(node.mailbox());
      const auto now = Clock::now();
      if (!all_but_buffer && n + 8192 >= expected) all_but_buffer = now;
      if (n >= expected) all = now;
      std::this_thread::sleep_for(2ms);
    }
    const double cpu1 = cpu_seconds(pid);
    const double broker_cpu = cpu_seconds(node.broker->pid()) - broker0;
    publisher.join();
    prober.finish();
    control.finish();
    const double hwm = status_mb(pid, "VmHWM");
    {
      rawbus::Client stopper(node.bus(), "load.stopper");
      (void)stopper.call("orn.vantle", "stop", {}, 30s);
    }
    const auto exit = svc->wait_exit(30s);
    if (!o.log.empty()) std::ofstream(o.log_file) << svc->err();
    const auto records = stored_records(node.mailbox());
    uint64_t right = 0;
    for (uint64_t i = 0; i < records.size() && i < o.states; ++i) {
      right += records[i] == record(i % kEvents, kItems) ? 1 : 0;
    }
    const double intake_s = all_but_buffer ? secs(*all_but_buffer - start) : 0;
    fmt::print(
        "round {}: forward {:.3f} s ({:.0f} k/s) | collector all-but-8KiB {:.3f} s ({:.0f} k/s, "
        "{:.3f}x), all {:.3f} s | cpu {:.3f} us/state | VmHWM {:.1f} MB (rss before {:.1f}) | {} "
        "(idle collector {}) | stored {} of {} ({} in order) exit {} | broker cpu {:.3f} then "
        "{:.3f} us/state\n",
        round, forward_s, o.states / forward_s / 1000, intake_s,
        intake_s > 0 ? o.states / intake_s / 1000 : 0.0, intake_s > 0 ? forward_s / intake_s : 0.0,
        all ? secs(*all - start) : -1.0, (cpu1 - cpu0) * 1e6 / static_cast<double>(o.states), hwm,
        rss_before, prober.summary(), control.summary(), records.size(), o.states, right,
        exit ? *exit : -1, forward_broker_cpu * 1e6 / static_cast<double>(o.states),
        broker_cpu * 1e6 / static_cast<double>(o.states));
    std::fflush(stdout);
  }
}

// mailbox.get_block / mailbox.delete_block parameters.
Bytes id_params() { return mp().map(1).s("i").s("m").b; }
Bytes delete_params(const std::string& block) {
  return mp().map(2).s("i").s("m").s("block_id").s(block).b;
}

void drain(const Options& o) {
  constexpr uint64_t kItems = 16;
  const uint64_t rate = o.rate ? o.rate : 150;
  Node node(o.bin);
  auto svc =
      start_collector(o, node,
                      collector_config(node.dir.path() + "/boxes",
                                       {{Value::string("max_block_size"), Value::u64(4000)},
                                        {Value::string("block_ttl_sec"), Value::u64(2)},
                                        {Value::string("auto_flush"), Value::boolean(true)}}));
  auto idle = start_idle_collector(o, node);
  Prober prober(node.bus(), 100ms);
  Prober control(node.bus(), 100ms, "orn.vantle.idle");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> published{0};
  std::thread publisher([&] {
    rawbus::Client pub(node.bus(), "load.publisher");
    const auto start = Clock::now();
    for (uint64_t i = 0; !stop; ++i) {
      pub.publish(topic(i, kItems), event(i));
      pub.flush();
      published = i + 1;
      std::this_thread::sleep_until(start +
                                    (i + 1) * std::chrono::nanoseconds(1'000'000'000 / rate));
    }
  });
  uint64_t handed = 0, blocks = 0, errors = 0;
  std::set<std::string> seen;
  rawbus::Client consumer(node.bus(), "load.consumer");
  const auto end = Clock::now() + std::chrono::seconds(o.seconds);
  auto last_report = Clock::now();
  while (Clock::now() < end) {
    const auto pass = Clock::now();
    for (;;) {
      int16_t code = 0;
      auto r = consumer.call("orn.vantle", "mailbox.get_block", id_params(), 10s, &code);
      if (!r || code != 0 || r->empty()) {
        errors += (!r || code != 0) ? 1 : 0;
        break;
      }
      auto v = orn::value_from_msgpack(*r);
      if (!v) break;
      const std::string id(*v->get("block_id")->as_str());
      const std::string path(*v->get("path")->as_str());
      const bool last = v->get("last") && v->get("last")->as_bool().value_or(false);
      if (seen.insert(id).second) {
        handed += block_records(read_file(path)).size();
        ++blocks;
      }
      auto d = consumer.call("orn.vantle", "mailbox.delete_block", delete_params(id), 10s, &code);
      if (!d || code != 0) {
        ++errors;
        break;
      }
      // The block that was being written: the next pass takes what comes after it.
      if (last) break;
    }
    if (Clock::now() - last_report > 60s) {
      fmt::print("  {:.0f} s: published {} handed out {} | {} (idle collector {})\n",
                 secs(Clock::now() - end) + static_cast<double>(o.seconds), published.load(),
                 handed, prober.summary(), control.summary());
      std::fflush(stdout);
      last_report = Clock::now();
    }
    std::this_thread::sleep_until(pass + 1s);
  }
  stop = true;
  publisher.join();
  prober.finish();
  control.finish();
  // Everything published is on its way before the stop: the broker keeps one sender's order,
  // and the stop goes after a last call from the publisher's side of things.
  std::this_thread::sleep_for(200ms);
  rawbus::Client stopper(node.bus(), "load.stopper");
  (void)stopper.call("orn.vantle", "stop", {}, 30s);
  const auto exit = svc->wait_exit(30s);
  if (!o.log.empty()) std::ofstream(o.log_file) << svc->err();
  const uint64_t left = stored_records(node.mailbox()).size();
  fmt::print(
      "drain {} s at {}/s: {} (idle collector {}) | published {} handed out {} ({} blocks) left "
      "{} missing {} | errors {} exit {}\n",
      o.seconds, rate, prober.summary(), control.summary(), published.load(), handed, blocks, left,
      static_cast<int64_t>(published.load()) - static_cast<int64_t>(handed + left), errors,
      exit ? *exit : -1);
}

// Publishes states `from`, `from` + 1, ... at `rate` a second (a batch a millisecond) from its own
// connection until stopped.
class PacedPublisher {
 public:
  PacedPublisher(const std::string& bus, uint64_t rate, uint64_t items, uint64_t from = 0)
      : next_(from), thread_([this, bus, rate, items] {
          rawbus::Client pub(bus, "load.publisher");
          const auto start = Clock::now();
          const uint64_t per_ms = std::max<uint64_t>(1, rate / 1000);
          for (uint64_t ms = 1; !stop_; ++ms) {
            uint64_t i = next_;
            for (uint64_t k = 0; k < per_ms; ++k, ++i) pub.publish(topic(i, items), event(i));
            pub.flush();
            next_ = i;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
          }
        }) {}
  ~PacedPublisher() { stop(); }
  // The next state to publish: every one before it is written to the socket.
  uint64_t next() const { return next_; }
  // Stops; the states published, the last one being next() - 1.
  uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return next_;
  }

 private:
  std::atomic<uint64_t> next_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void kill(const Options& o) {
  constexpr uint64_t kItems = 200;
  const uint64_t rate = o.rate ? o.rate : 60'000;
  std::mt19937 rng(std::random_device{}());
  for (uint64_t round = 0; round < o.rounds; ++round) {
    Node node(o.bin);
    auto svc = start_collector(o, node, collector_config(node.dir.path() + "/boxes", {}));
    PacedPublisher publisher(node.bus(), rate, kItems);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + rng() % 1000));
    const uint64_t before = publisher.next();
    svc->signal(SIGKILL);
    (void)svc->wait_exit(10s);
    publisher.stop();
    const auto records = stored_records(node.mailbox());
    uint64_t in_order = 0;
    while (in_order < records.size() && records[in_order] == record(in_order, kItems)) ++in_order;
    const double lost = static_cast<double>(before) - static_cast<double>(records.size());
    fmt::print(
        "kill round {} at {}/s: published before the kill {}, stored {} ({} in order): lost {:.0f} "
        "= {:.3f} s of stream\n",
        round, rate, before, records.size(), in_order, lost, lost / static_cast<double>(rate));
    std::fflush(stdout);
  }
}

// The sequence number of a stored record: the second element of its ieid.
std::optional<uint64_t> record_seq(const Bytes& record) {
  auto v = orn::value_from_msgpack(record);
  if (!v) return std::nullopt;
  const Value* ieid = v->get("ieid");
  if (ieid == nullptr || ieid->items().size() != 2) return std::nullopt;
  return ieid->items()[1].as_unsigned();
}

// What the block files of `dir` hold.
struct Stored {
  std::vector<uint64_t> seqs;  // of every record, in block order
  size_t blocks = 0, empty_blocks = 0, damaged_blocks = 0, over_limit = 0;
  uint64_t largest = 0;
};

Stored stored_states(const std::string& dir) {
  Stored out;
  std::vector<std::pair<uint64_t, std::string>> blocks;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (auto id = kst_mailbox::BlockId::parse(e.path().filename().string())) {
      blocks.emplace_back(id->secs, e.path().string());
    }
  }
  std::sort(blocks.begin(), blocks.end());
  for (const auto& [secs, path] : blocks) {
    const Bytes data = read_file(path);
    ++out.blocks;
    out.empty_blocks += data.empty() ? 1 : 0;
    out.over_limit += data.size() > kst_mailbox::BLOCK_HARD_LIMIT ? 1 : 0;
    out.largest = std::max<uint64_t>(out.largest, data.size());
    kst_mailbox::BlockReader reader(data);
    for (;;) {
      auto f = reader.next();
      if (!f) {
        ++out.damaged_blocks;
        fmt::print("  {}: {} after {} bytes\n", path, f.error().display(), reader.position());
        break;
      }
      if (!*f) break;
      const Bytes rec((*f)->payload.begin(), (*f)->payload.end());
      if (auto seq = record_seq(rec)) out.seqs.push_back(*seq);
    }
  }
  return out;
}

// A line of the collector's console log: its time and text.
struct LogLine {
  std::chrono::system_clock::time_point at;
  std::string level, text;
};

std::vector<LogLine> log_lines(const std::string& err) {
  static const std::regex line(
      R"(^\[(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\.(\d+)\] \[[^\]]*\] \[(\w+)\] (.*)$)");
  std::vector<LogLine> out;
  std::istringstream in(err);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const auto at = std::chrono::system_clock::from_time_t(::mktime(&tm)) +
                    std::chrono::milliseconds(std::stoi(m[7]));
    out.push_back({at, m[8], m[9]});
  }
  return out;
}

// The sum of the numbers that stand before `tail` in lines of `lines`.
uint64_t sum_before(const std::vector<LogLine>& lines, const std::string& tail) {
  uint64_t n = 0;
  for (const auto& l : lines) {
    const auto at = l.text.find(tail);
    if (at == std::string::npos) continue;
    const auto from = l.text.rfind(' ', at - 1);
    n += std::stoull(l.text.substr(from == std::string::npos ? 0 : from + 1));
  }
  return n;
}

// The block file being written: the newest of `dir`.
std::optional<std::string> newest_block(const std::string& dir) {
  std::optional<std::pair<uint64_t, std::string>> newest;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    if (auto id = kst_mailbox::BlockId::parse(e.path().filename().string())) {
      if (!newest || id->secs > newest->first) newest.emplace(id->secs, e.path().string());
    }
  }
  if (!newest) return std::nullopt;
  return newest->second;
}

// A filesystem of its own for the mailboxes, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      fmt::print(stderr, "mount tmpfs on {}: {} (run as root)\n", dir_, std::strerror(errno));
      std::exit(2);
    }
  }
  ~SmallDisk() { ::umount2(dir_.c_str(), MNT_DETACH); }
  void grow(const std::string& size) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) != 0) {
      fmt::print(stderr, "remount {}: {}\n", dir_, std::strerror(errno));
    }
  }
  uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::string dir_;
};

void disk(const Options& o) {
  constexpr uint64_t kItems = 200;
  const uint64_t rate = o.rate ? o.rate : 20'000;
  const uint64_t full_seconds = o.seconds != 600 ? o.seconds : 60;
  Node node(o.bin);
  SmallDisk disk(node.dir.path() + "/boxes", "16m");
  Options logged = o;
  if (logged.log.empty()) logged.log = "info";
  auto svc = start_collector(logged, node, collector_config(node.dir.path() + "/boxes", {}));
  const pid_t pid = svc->pid();
  Prober prober(node.bus(), 20ms);
  const auto start = Clock::now();
  PacedPublisher publisher(node.bus(), rate, kItems);

  // Until the filesystem is full (the first error line of the writer), then `full_seconds` more.
  std::optional<Clock::time_point> full_at;
  while (!full_at && Clock::now() - start < 120s) {
    if (svc->err().find("mailbox writer") != std::string::npos) full_at = Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  if (!full_at) {
    fmt::print("the filesystem did not fill within 120 s (free {} bytes)\n", disk.free_bytes());
    return;
  }
  const uint64_t published_at_full = publisher.next();
  double worst_rss = 0;
  while (Clock::now() - *full_at < std::chrono::seconds(full_seconds)) {
    worst_rss = std::max(worst_rss, status_mb(pid, "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  const double hwm_full = status_mb(pid, "VmHWM");
  const std::string full_summary = prober.summary();
  const Stored while_full = stored_states(node.mailbox());

  // Space comes back: the time until the block files grow, and until they hold a state published
  // after that.
  const uint64_t bytes_before = stored_bytes(node.mailbox());
  const auto freed_at = Clock::now();
  const uint64_t first_new = publisher.next();
  disk.grow("64m");
  std::optional<Clock::time_point> resumed_at, new_stored_at;
  while (!new_stored_at && Clock::now() - freed_at < 30s) {
    if (!resumed_at && stored_bytes(node.mailbox()) > bytes_before) resumed_at = Clock::now();
    if (resumed_at) {
      const auto newest = newest_block(node.mailbox());
      if (newest) {
        for (const auto& r : block_records(read_file(*newest))) {
          if (record_seq(r).value_or(0) >= first_new) {
            new_stored_at = Clock::now();
            break;
          }
        }
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(10s);
  const uint64_t published = publisher.stop();
  prober.finish();
  const double hwm = status_mb(pid, "VmHWM");
  std::this_thread::sleep_for(500ms);
  {
    rawbus::Client stopper(node.bus(), "load.stopper");
    (void)stopper.call("orn.vantle", "stop", {}, 30s);
  }
  const auto exit = svc->wait_exit(30s);
  const std::string err = svc->err();
  if (!o.log_file.empty()) std::ofstream(o.log_file) << err;

  const Stored stored = stored_states(node.mailbox());
  std::set<uint64_t> distinct(stored.seqs.begin(), stored.seqs.end());
  const auto lines = log_lines(err);
  std::map<std::chrono::system_clock::time_point, size_t> per_second;
  size_t errors = 0;
  std::optional<std::chrono::system_clock::time_point> last;
  std::chrono::milliseconds shortest_gap{std::chrono::hours(1)};
  for (const auto& l : lines) {
    if (l.level != "error") continue;
    ++errors;
    ++per_second[std::chrono::floor<std::chrono::seconds>(l.at)];
    if (last) {
      shortest_gap = std::min(shortest_gap,
                              std::chrono::duration_cast<std::chrono::milliseconds>(l.at - *last));
    }
    last = l.at;
  }
  size_t most = 0;
  for (const auto& [sec, n] : per_second) most = std::max(most, n);
  const uint64_t lost_logged = sum_before(lines, " records were lost while they failed") +
                               sum_before(lines, " records of mailbox ");
  fmt::print(
      "disk {} states/s, full for {} s (published {} when full): VmHWM {:.1f} MB while full, "
      "{:.1f} MB at the end (VmRSS at most {:.1f} MB while full) | {} while full; {} in all\n",
      rate, full_seconds, published_at_full, hwm_full, hwm, worst_rss, full_summary,
      prober.summary());
  fmt::print(
      "  while full: {} block files, {} of them empty | error lines: {}, at most {} in one "
      "second, shortest gap {} ms | after the space came: block files grew {:.3f} s later, a "
      "state published after it was stored {:.3f} s later\n",
      while_full.blocks, while_full.empty_blocks, errors, most, shortest_gap.count(),
      resumed_at ? secs(*resumed_at - freed_at) : -1.0,
      new_stored_at ? secs(*new_stored_at - freed_at) : -1.0);
  fmt::print(
      "  at the end: {} block files (largest {} bytes, hard limit {}, {} over it, {} that do not "
      "read to their end) | published {} stored {} ({} distinct) | published - stored {} | "
      "logged lost {} | exit {}\n",
      stored.blocks, stored.largest, kst_mailbox::BLOCK_HARD_LIMIT, stored.over_limit,
      stored.damaged_blocks, published, stored.seqs.size(), distinct.size(),
      static_cast<int64_t>(published) - static_cast<int64_t>(distinct.size()), lost_logged,
      exit ? *exit : -1);
}

void cut(const Options& o) {
  constexpr uint64_t kItems = 200, kBatch = 1000;
  for (uint64_t round = 0; round < 2; ++round) {
    Node node(o.bin);
    Options logged = o;
    if (logged.log.empty()) logged.log = "info";
    auto svc = start_collector(logged, node, collector_config(node.dir.path() + "/boxes", {}));
    rawbus::Client pub(node.bus(), "load.publisher");
    // Part one, until it is in the block file being written.
    publish_all(pub, kBatch, kItems, [] {
      std::vector<Bytes> v;
      for (uint64_t i = 0; i < kBatch; ++i) v.push_back(event(i));
      return v;
    }());
    std::optional<std::string> block;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      block = newest_block(node.mailbox());
      if (block && fs::file_size(*block) > 0) break;
    }
    if (!block) {
      fmt::print("no block file\n");
      return;
    }
    // No new block can be named for a while: directories squat on the names of the next seconds
    // (2 seconds in round 0, which the stop's wait outlasts; 15 in round 1).
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    const uint64_t squat = round == 0 ? 2 : 15;
    std::vector<std::string> squatters;
    for (uint64_t s = now; s <= now + squat; ++s) {
      const std::string name = node.mailbox() + "/" + kst_mailbox::BlockId{s}.name();
      if (fs::exists(name)) continue;
      fs::create_directories(name);
      squatters.push_back(name);
    }
    fs::resize_file(*block, 0);
    // Part two: states taken after the cut, in two batches a tick apart (the tick notices the
    // cut), until the stop.
    for (uint64_t i = kBatch; i < 2 * kBatch; ++i) pub.publish(topic(i, kItems), event(i));
    pub.flush();
    std::this_thread::sleep_for(1200ms);
    for (uint64_t i = 2 * kBatch; i < 3 * kBatch; ++i) pub.publish(topic(i, kItems), event(i));
    pub.flush();
    std::this_thread::sleep_for(200ms);
    const auto stop_at = Clock::now();
    {
      rawbus::Client stopper(node.bus(), "load.stopper");
      (void)stopper.call("orn.vantle", "stop", {}, 30s);
    }
    const auto exit = svc->wait_exit(30s);
    const double stop_s = secs(Clock::now() - stop_at);
    for (const auto& d : squatters) fs::remove(d);
    const std::string err = svc->err();
    const Stored stored = stored_states(node.mailbox());
    uint64_t after_cut = 0;
    for (uint64_t seq : stored.seqs) after_cut += seq >= kBatch ? 1 : 0;
    std::string stop_error = "none";
    for (const auto& l : log_lines(err)) {
      if (l.level == "error" && l.text.find("records of mailbox") != std::string::npos) {
        stop_error = l.text;
      }
    }
    fmt::print(
        "cut round {} (names squatted for {} s): states taken after the cut {}, stored {} | the "
        "stop took {:.3f} s, exit {} | its error line: {}\n",
        round, squat + 1, 2 * kBatch, after_cut, stop_s, exit ? *exit : -1, stop_error);
    std::fflush(stdout);
  }
}

uint64_t number(std::string_view s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i], v = argv[i + 1];
    if (k == "--bin") {
      o.bin = v;
    } else if (k == "--scenario") {
      o.scenario = v;
    } else if (k == "--states") {
      o.states = number(v);
    } else if (k == "--seconds") {
      o.seconds = number(v);
    } else if (k == "--rounds") {
      o.rounds = number(v);
    } else if (k == "--rate") {
      o.rate = number(v);
    } else if (k == "--queue") {
      o.queue = number(v);
    } else if (k == "--pause") {
      o.pause = number(v);
    } else if (k == "--log") {
      o.log = v;
    } else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  if (o.bin.empty()) {
    fmt::print(stderr,
               "usage: collector_load --bin DIR [--scenario burst|drain|kill|disk|cut] ...\n");
    return 2;
  }
  if (o.scenario == "burst") {
    burst(o);
  } else if (o.scenario == "drain") {
    drain(o);
  } else if (o.scenario == "kill") {
    kill(o);
  } else if (o.scenario == "disk") {
    disk(o);
  } else if (o.scenario == "cut") {
    cut(o);
  } else {
    fmt::print(stderr, "unknown scenario {}\n", o.scenario);
    return 2;
  }
  return 0;
}
