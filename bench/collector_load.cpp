// The collector driven from outside, as a plant drives it: the executables of one build
// (corvel-broker, orn-vantle in collector mode) with the plainest bus clients (bench/raw_bus.h) as
// publisher, subscriber, caller and block consumer. Not a test: it prints figures.
//
//   collector_load --bin DIR [--scenario burst|drain|kill] [--states N] [--seconds S]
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
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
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

void kill(const Options& o) {
  constexpr uint64_t kItems = 200;
  const uint64_t rate = o.rate ? o.rate : 60'000;
  std::mt19937 rng(std::random_device{}());
  for (uint64_t round = 0; round < o.rounds; ++round) {
    Node node(o.bin);
    auto svc = start_collector(o, node, collector_config(node.dir.path() + "/boxes", {}));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> published{0};
    std::thread publisher([&] {
      rawbus::Client pub(node.bus(), "load.publisher");
      const auto start = Clock::now();
      const uint64_t per_ms = std::max<uint64_t>(1, rate / 1000);
      for (uint64_t ms = 1; !stop; ++ms) {
        uint64_t i = published;
        for (uint64_t k = 0; k < per_ms; ++k, ++i) pub.publish(topic(i, kItems), event(i));
        pub.flush();
        published = i;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + rng() % 1000));
    const uint64_t before = published;
    svc->signal(SIGKILL);
    (void)svc->wait_exit(10s);
    stop = true;
    publisher.join();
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
    fmt::print(stderr, "usage: collector_load --bin DIR [--scenario burst|drain|kill] ...\n");
    return 2;
  }
  if (o.scenario == "burst") {
    burst(o);
  } else if (o.scenario == "drain") {
    drain(o);
  } else if (o.scenario == "kill") {
    kill(o);
  } else {
    fmt::print(stderr, "unknown scenario {}\n", o.scenario);
    return 2;
  }
  return 0;
}
