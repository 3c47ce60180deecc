// drive-kessop: orn-kessop as a process, measured from outside (Release build; a manual
// measurement, never a test). Every run starts its own broker in a temporary directory and the
// executables of each --bin DIR given, one after the other, so that an older build's are measured
// in the same run beside a newer one's.
//
//   drive-kessop pull --bin DIR [--bin DIR ...] [--symbols 10000,100000] [--interval 0.5]
//                     [--passes 20] [--queue-size N]
//     orn-kessop pulls N LREAL symbols of orn-ads-bridge (both from DIR), each into an item of its
//     own, with its default settings but `pull_interval` (and `queue_size` when given). A watcher
//     of RAW/# and LOG/IN/# on the bus counts, pass by pass, the distinct items that arrived (a
//     pass ends where an item comes again) and the log records; after two passes to settle, over
//     --passes passes: the items per pass (least, most, passes with every item), log records per
//     pass, orn-kessop's CPU per pass (all its threads, /proc/<pid>/task/*/schedstat) and its
//     RssAnon (the median of one reading per pass). With two sizes or more, the growth of RssAnon
//     per symbol added is printed too.
//   drive-kessop actions --bin DIR [--bin DIR ...] [--actions 100000] [--units 10]
//     orn-kessop with --units units (default action_queue_size) writing DINT symbols of the
//     simulated bridge in this program, which holds every write: each unit's first action stays
//     in its write, the unit's queue fills, and every further action's caller waits for room.
//     All --actions are sent at once (each caller waits up to 15 minutes); once orn-kessop has
//     taken them all, `kill` cancels every unit's waiting actions and the writes are let go. Then
//     the events on ACT/# are checked per action (its accepted event 2 first, one final event),
//     and RssAnon is read idle before, with every caller waiting, and 10 s after the last final
//     event.
//   drive-kessop stop --bin DIR [--bin DIR ...] [--action-counts 300,3000] [--units 2]
//                     [--write-delay 0.2]
//     orn-kessop with --units units writing DINT symbols of the simulated bridge in this program,
//     which answers every write --write-delay seconds late, and a puller of 10 symbols every
//     50 ms. For each count, and for each way of stopping (`stop`, then SIGTERM): all actions at
//     once, then the stop 1 s later. Counted from the events on ACT/# and SVC/ST and the callers'
//     answers: actions announced (2), of those with exactly one final event, with none, with more;
//     the final events by status; 2s after "terminating"; callers answered, refused "service is
//     not ready", without an answer; pull reads (one per pass) that reached the bridge after the
//     watcher saw "terminating"; the exit code.
//   drive-kessop values --bin DIR [--bin DIR ...]
//     orn-kessop writing INT, DINT, UDINT and STRING(80) symbols of the simulated bridge: values
//     no symbol can hold as sent (NaN, a float32 beyond the type's range) and bytes into a STRING,
//     each through var.set, var.set_bulk and an action. Per case and way: refused (and the
//     symbol unchanged), or written, and the bytes the symbol then holds.
// Options for all: --logs DIR keeps what the services wrote on standard error; --env NAME=VALUE
// (repeated) is added to orn-kessop's environment; --linger S keeps orn-kessop running S seconds
// after the figures of `actions`, for a look from outside (its pid on standard error); --workers N
// sets orn-kessop's worker threads (default 2).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_probe.h"
#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/value.h"
#include "orn-common/value_json.h"
#include "testing/ads_bridge.h"
#include "testing/broker.h"
#include "testing/fake_services.h"
#include "testing/service_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drive-kessop: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string mode;
  std::vector<std::string> bins;
  std::vector<size_t> symbols{10'000, 100'000};
  double interval = 0.5;
  size_t passes = 20;
  std::optional<size_t> queue_size;
  size_t actions = 100'000;
  size_t units = 10;
  std::string logs;
  std::vector<std::string> env;
  size_t linger_s = 0;
  size_t workers = 2;
  std::vector<size_t> action_counts{300, 3000};
  std::optional<size_t> units_given;
  double write_delay = 0.2;
};

using bench::cpu_ns;
using bench::NoHandlers;
using bench::start_frame;
using bench::status_kb;

// The broker and the core in this process, on a runtime of their own, in a temporary directory.
struct Node {
  Node() {
    char tmpl[] = "/tmp/drive-kessop-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) die("mkdtemp");
    dir = made;
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    auto b = corvel::Broker::start(rt.executor(), config);
    if (!b) die("broker: " + b.error().display());
    broker = std::move(*b);
    core = rpc("orn.core", std::make_shared<orn::testing::FakeCore>());
    caller = rpc("drive.caller", std::make_shared<NoHandlers>());
  }
  ~Node() {
    for (auto& c : clients) rt.block_on(c->shutdown());
    clients.clear();
    broker->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::unique_ptr<corvel::IpcClient> connect(orn::rt::Runtime& on, const std::string& name) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto client = on.block_on(corvel::IpcClient::connect(c));
    if (!client) die("connect " + name);
    return std::move(*client);
  }
  std::shared_ptr<corvel::RpcClient> rpc(const std::string& name,
                                         std::shared_ptr<corvel::RpcHandlers> handlers) {
    auto c = corvel::RpcClient::create(rt.executor(), connect(rt, name), std::move(handlers));
    clients.push_back(c);
    return c;
  }
  // A client of its own whose frames of `topics` come through `frames`.
  corvel::FrameReceiver watch(orn::rt::Runtime& on, const std::string& name,
                              std::vector<std::string> topics) {
    watcher = connect(on, name);
    auto frames = watcher->take_event_channel();
    if (!frames) die("no event channel");
    on.block_on([](corvel::IpcClient& c, std::vector<std::string> topics) -> asio::awaitable<void> {
      for (const auto& t : topics) {
        auto confirm = co_await c.subscribe(t, corvel::QoS::Processed);
        if (confirm && *confirm) (void)co_await (**confirm).recv();
      }
    }(*watcher, std::move(topics)));
    return std::move(*frames);
  }

  corvel::RpcCallResult call(std::string_view method, std::vector<uint8_t> params,
                             std::chrono::seconds timeout = 15s) {
    return rt.block_on(caller->call("orn.kessop", method, corvel::BusPayload(std::move(params)),
                                    corvel::QoS::Processed, timeout));
  }

  orn::Initial initial(double timeout, size_t workers, orn::Value config) const {
    orn::Initial x;
    x.version = 4;
    x.system_name = "drive";
    x.id = "orn.kessop";
    x.command = "orn-kessop";
    x.data_path = dir;
    x.timeout.default_ = timeout;
    x.timeout.startup = 120.0;
    x.core = {1, "4.0.1", 1, dir, 20, true};
    x.bus.path = broker->unix_path();
    x.workers = workers;
    x.config = std::move(config);
    return x;
  }

  // Starts orn-kessop and waits until it answers `test`.
  std::unique_ptr<orn::testing::ServiceProcess> start_kessop(const Options& o,
                                                             const std::string& bin,
                                                             const orn::Initial& x) {
    orn::testing::StartOptions so;
    so.env = o.env;
    auto p = std::make_unique<orn::testing::ServiceProcess>(bin + "/orn-kessop", so);
    p->write(start_frame(x));
    for (int i = 0; i < 3000; ++i) {
      if (call("test", {}, 5s)) return p;
      if (!p->still_running_after(20ms)) die("orn-kessop ended: " + p->err());
    }
    die("orn-kessop did not start: " + p->err());
  }

  void stop_kessop(orn::testing::ServiceProcess& p, const Options& o, const std::string& tag) {
    (void)call("stop", {});
    if (!p.wait_exit(60s)) p.signal(SIGKILL);
    if (!o.logs.empty()) std::ofstream(o.logs + "/" + tag + ".kessop.err") << p.err();
  }

  orn::rt::Runtime rt{2};
  std::string dir;
  std::shared_ptr<corvel::Broker> broker;
  std::vector<std::shared_ptr<corvel::RpcClient>> clients;
  std::shared_ptr<corvel::RpcClient> core;
  std::shared_ptr<corvel::RpcClient> caller;
  std::unique_ptr<corvel::IpcClient> watcher;
};

std::string tag_of(const std::string& bin) {
  std::string t = std::filesystem::path(bin).lexically_normal().string();
  std::replace(t.begin(), t.end(), '/', '_');
  return t;
}

// --- pull

// What the watcher of a pull run counts, pass by pass.
struct PassCounter {
  explicit PassCounter(size_t n) : pass_of(n, 0) {}

  void raw(std::string_view topic) {
    // "RAW/sensor/plant/s<index>"
    const size_t at = topic.rfind('s');
    size_t i = 0;
    std::from_chars(topic.data() + at + 1, topic.data() + topic.size(), i);
    std::lock_guard g(mu);
    if (i >= pass_of.size()) return;
    if (pass_of[i] == passes.size()) passes.push_back({0, 0});  // a repeat: a new pass
    pass_of[i] = static_cast<uint32_t>(passes.size());
    ++passes.back().items;
  }
  void log() {
    std::lock_guard g(mu);
    if (passes.empty()) passes.push_back({0, 0});
    ++passes.back().logs;
  }
  size_t count() {
    std::lock_guard g(mu);
    return passes.size();
  }

  struct Pass {
    size_t items = 0;
    size_t logs = 0;
  };
  std::mutex mu;
  std::vector<uint32_t> pass_of;  // the last pass (1-based) each item came in
  std::vector<Pass> passes;
};

struct PullFigures {
  size_t least = 0, most = 0, complete = 0, passes = 0;
  double logs_per_pass = 0, cpu_s_per_pass = 0;
  uint64_t anon_kb = 0;
};

PullFigures pull_run(const Options& o, const std::string& bin, size_t n) {
  Node node;
  std::string plc = R"({"netid": "1.2.3.4.5.6", "symbols": [)";
  std::string pull = "[";
  for (size_t i = 0; i < n; ++i) {
    const char* sep = i == 0 ? "" : ",";
    plc += fmt::format(
        R"({}{{"name": "MAIN.s{:06}", "type": 5, "size": 8, "type_name": "LREAL", "value": [0, 0, 0, 0, 0, 128, 53, {}]}})",
        sep, i, 64 + i % 2);
    pull += fmt::format(
        R"({}{{"symbol": "MAIN.s{:06}", "map": [{{"oid": "sensor:plant/s{:06}"}}]}})", sep, i, i);
  }
  plc += "]}";
  pull += "]";
  std::ofstream(node.dir + "/plc.json") << plc;
  orn::testing::StartOptions bo;
  bo.args = {"--socket", node.broker->unix_path(), "--data", node.dir + "/plc.json"};
  orn::testing::ServiceProcess bridge(bin + "/orn-ads-bridge", bo);
  if (!bridge.wait_line("ready", 120s)) die("orn-ads-bridge did not start: " + bridge.err());

  orn::rt::Runtime watch_rt{1};
  auto frames = node.watch(watch_rt, "drive.watch", {"RAW/#", "LOG/IN/#"});
  PassCounter counter(n);
  std::atomic<bool> done{false};
  auto watching = watch_rt.spawn([](corvel::FrameReceiver& rx, PassCounter& c,
                                    std::atomic<bool>& done) -> asio::awaitable<void> {
    std::vector<corvel::FramePtr> batch;
    while (!done.load()) {
      auto got = co_await rx.recv_until(orn::rt::Clock::now() + 100ms);
      if (!got) continue;
      if (!*got) co_return;
      const auto topic = (**got)->topic().value_or("");
      if (topic.starts_with("RAW/")) {
        c.raw(topic);
      } else {
        c.log();
      }
    }
  }(frames, counter, done));

  std::string config = fmt::format(
      R"({{"ads": {{"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}}, "pull_interval": {}, "pull": {})",
      o.interval, pull);
  if (o.queue_size) config += fmt::format(R"(, "queue_size": {})", *o.queue_size);
  config += "}";
  auto cfg = orn::json_to_value(config);
  if (!cfg) die("config: " + cfg.error().display());
  auto kessop = node.start_kessop(o, bin, node.initial(10.0, o.workers, std::move(*cfg)));

  // Waits until the watcher has seen `k` passes begin.
  const auto until_pass = [&](size_t k) {
    const auto end = Clock::now() + 300s;
    while (counter.count() < k) {
      if (Clock::now() > end) die("passes stopped coming: " + kessop->err());
      std::this_thread::sleep_for(2ms);
    }
  };
  constexpr size_t kSettle = 2;
  until_pass(kSettle + 1);
  const uint64_t cpu0 = cpu_ns(kessop->pid());
  std::vector<uint64_t> anon;
  for (size_t k = 1; k <= o.passes; ++k) {
    until_pass(kSettle + 1 + k);
    anon.push_back(status_kb(kessop->pid(), "RssAnon"));
  }
  const uint64_t cpu1 = cpu_ns(kessop->pid());
  node.stop_kessop(*kessop, o, tag_of(bin) + ".pull" + std::to_string(n));
  done = true;
  watch_rt.block_on(watching.join());
  if (!o.logs.empty()) {
    std::ofstream(o.logs + "/" + tag_of(bin) + ".bridge.err") << bridge.err();
  }

  PullFigures f;
  std::lock_guard g(counter.mu);
  // The passes that began and ended inside the window.
  const auto first = counter.passes.begin() + kSettle;
  const auto last = first + static_cast<std::ptrdiff_t>(o.passes);
  f.least = n;
  size_t logs = 0;
  for (auto p = first; p != last; ++p) {
    f.least = std::min(f.least, p->items);
    f.most = std::max(f.most, p->items);
    f.complete += p->items == n;
    logs += p->logs;
  }
  f.passes = o.passes;
  f.logs_per_pass = static_cast<double>(logs) / static_cast<double>(o.passes);
  f.cpu_s_per_pass = static_cast<double>(cpu1 - cpu0) / 1e9 / static_cast<double>(o.passes);
  std::nth_element(anon.begin(), anon.begin() + static_cast<std::ptrdiff_t>(anon.size() / 2),
                   anon.end());
  f.anon_kb = anon[anon.size() / 2];
  return f;
}

void pull_mode(const Options& o) {
  for (const auto& bin : o.bins) {
    std::optional<std::pair<size_t, uint64_t>> before;
    for (size_t n : o.symbols) {
      const PullFigures f = pull_run(o, bin, n);
      fmt::print(
          "{} pull {} symbols, interval {}s: items per pass {}..{}, {} of {} passes complete; "
          "{:.1f} log records per pass; CPU {:.4f} s per pass; RssAnon {} kB",
          bin, n, o.interval, f.least, f.most, f.complete, f.passes, f.logs_per_pass,
          f.cpu_s_per_pass, f.anon_kb);
      if (before && n > before->first) {
        fmt::print(", {:.0f} B per symbol added",
                   (static_cast<double>(f.anon_kb) - static_cast<double>(before->second)) * 1024.0 /
                       static_cast<double>(n - before->first));
      }
      fmt::print("\n");
      std::fflush(stdout);
      before = {n, f.anon_kb};
    }
  }
}

// --- actions

std::array<uint8_t, 16> uuid_of(uint64_t k) {
  std::array<uint8_t, 16> u{};
  u[0] = 0xd7;
  std::memcpy(u.data() + 8, &k, 8);
  return u;
}

std::string unit_oid(size_t u) { return fmt::format("unit:drive/u{}", u); }

// The params of `action` number `k` on `oid`, whose value is `value` (one MessagePack value).
std::vector<uint8_t> action_params(uint64_t k, std::string_view oid, std::span<const uint8_t> value,
                                   uint64_t timeout_us) {
  orn::msgpack::Buffer b;
  orn::msgpack::write_map_header(b, 5);
  orn::msgpack::write_str(b, "uuid");
  orn::msgpack::write_bin(b, uuid_of(k));
  orn::msgpack::write_str(b, "i");
  orn::msgpack::write_str(b, oid);
  orn::msgpack::write_str(b, "timeout");
  orn::msgpack::write_uint(b, timeout_us);
  orn::msgpack::write_str(b, "priority");
  orn::msgpack::write_uint(b, 100);
  orn::msgpack::write_str(b, "params");
  orn::msgpack::write_map_header(b, 1);
  orn::msgpack::write_str(b, "value");
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// Action `k` on unit `unit`, setting k % 1000, with a timeout of 30 minutes.
std::vector<uint8_t> action_params(uint64_t k, size_t unit) {
  orn::msgpack::Buffer value;
  orn::msgpack::write_uint(value, k % 1000);
  return action_params(k, unit_oid(unit), value, 1'800'000'000);
}

// A status event as the watchers see it: its topic and status, and, for an action event of this
// program, the action's number (UUID bytes 8 to 15) and its err.
struct Event {
  std::string_view topic;
  const orn::Value* status = nullptr;
  std::optional<uint64_t> action;
  std::string err;
};

// Hands every frame of `rx` that carries a status to `on`, in arrival order, until `done` is set
// or the frames end.
asio::awaitable<void> watch_events(corvel::FrameReceiver& rx, std::atomic<bool>& done,
                                   std::function<void(const Event&)> on) {
  while (!done.load()) {
    auto got = co_await rx.recv_until(orn::rt::Clock::now() + 100ms);
    if (!got) continue;
    if (!*got) co_return;
    auto v = orn::value_from_msgpack((**got)->payload());
    const orn::Value* status = v ? v->get("status") : nullptr;
    if (!status) continue;
    Event e{(**got)->topic().value_or(""), status, std::nullopt, {}};
    const orn::Value* uuid = v->get("uuid");
    auto bytes = uuid ? uuid->as_bytes() : std::nullopt;
    if (bytes && bytes->size() == 16) {
      uint64_t k = 0;
      std::memcpy(&k, bytes->data() + 8, 8);
      e.action = k;
    }
    if (const orn::Value* err = v->get("err"); err && err->as_str()) e.err = *err->as_str();
    on(e);
  }
}

// Every action event seen, in arrival order: (action, status).
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint8_t>> events;
  size_t finals = 0;
  void add(uint64_t k, uint8_t status) {
    std::lock_guard g(mu);
    events.emplace_back(k, status);
    finals += status == 15 || status == 128 || status == 129;
  }
  size_t final_count() {
    std::lock_guard g(mu);
    return finals;
  }
};

void actions_run(const Options& o, const std::string& bin) {
  Node node;
  auto bridge = std::make_shared<orn::testing::FakeAdsBridge>();
  std::string map;
  for (size_t u = 0; u < o.units; ++u) {
    bridge->add_symbol({fmt::format("MAIN.u{}", u), 3, 4, 0, "DINT", {}});
    map += fmt::format(R"({}"{}": {{"symbol": "MAIN.u{}"}})", u ? ", " : "", unit_oid(u), u);
  }
  node.rpc("orn.adsbr", bridge);

  orn::rt::Runtime watch_rt{1};
  auto frames = node.watch(watch_rt, "drive.watch", {"ACT/#"});
  EventLog log;
  std::atomic<bool> done{false};
  auto watching = watch_rt.spawn(watch_events(frames, done, [&log](const Event& e) {
    if (e.action) log.add(*e.action, static_cast<uint8_t>(e.status->as_unsigned().value_or(0)));
  }));

  // A long default timeout: the held writes must not time out before the kill.
  auto cfg = orn::json_to_value(fmt::format(
      R"({{"ads": {{"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}}, "action_map": {{{}}}}})",
      map));
  if (!cfg) die("config: " + cfg.error().display());
  auto kessop = node.start_kessop(o, bin, node.initial(1800.0, o.workers, std::move(*cfg)));
  const pid_t pid = kessop->pid();
  std::this_thread::sleep_for(3s);
  const uint64_t idle_kb = status_kb(pid, "RssAnon");

  // Every unit's first action holds its worker in the write.
  bridge->script("write", orn::testing::Fault::hold());
  const size_t n = std::max(o.actions, o.units);
  for (size_t u = 0; u < o.units; ++u) {
    if (!node.call("action", action_params(u, u))) die("first action refused");
  }
  for (int i = 0; i < 3000 && bridge->count("write") < o.units; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (bridge->count("write") < o.units) die("the first writes did not come");

  // The others all at once, from tasks of the caller's runtime.
  std::atomic<size_t> replied{0}, refused{0};
  const auto t0 = Clock::now();
  node.rt.block_on([](std::shared_ptr<corvel::RpcClient> rpc, size_t n, size_t units,
                      std::atomic<size_t>* replied,
                      std::atomic<size_t>* refused) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (size_t k = units; k < n; ++k) {
      orn::rt::spawn(
          ex,
          [](std::shared_ptr<corvel::RpcClient> rpc, uint64_t k, size_t unit,
             std::atomic<size_t>* replied, std::atomic<size_t>* refused) -> asio::awaitable<void> {
            const auto params = action_params(k, unit);
            auto r = co_await rpc->call("orn.kessop", "action", corvel::BusPayload(params),
                                        corvel::QoS::Processed, std::chrono::minutes(15));
            ++*replied;
            if (!r) ++*refused;
          }(rpc, k, k % units, replied, refused));
    }
    co_return;
  }(node.caller, n, o.units, &replied, &refused));
  // Requests are taken in the order they came: once `test` is answered, every action before it
  // has reached its handler. Then RssAnon is read once it stops growing.
  if (!node.call("test", {}, 600s)) die("no answer to test behind the actions");
  uint64_t held_kb = status_kb(pid, "RssAnon");
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(500ms);
    const uint64_t now_kb = status_kb(pid, "RssAnon");
    if (now_kb <= held_kb) break;
    held_kb = now_kb;
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();

  for (size_t u = 0; u < o.units; ++u) {
    orn::msgpack::Buffer p;
    orn::msgpack::write_map_header(p, 1);
    orn::msgpack::write_str(p, "i");
    orn::msgpack::write_str(p, unit_oid(u));
    if (!node.call("kill", p)) die("kill refused");
  }
  bridge->script("write", orn::testing::Fault{});
  bridge->release();

  const auto end = Clock::now() + 900s;
  while (log.final_count() < n || replied.load() < n - o.units) {
    if (Clock::now() > end) break;
    std::this_thread::sleep_for(5ms);
  }
  const double drain_s = std::chrono::duration<double>(Clock::now() - t0).count() - send_s;
  std::vector<uint64_t> after_kb;
  for (int s = 0; s < 10; ++s) {
    std::this_thread::sleep_for(1s);
    after_kb.push_back(status_kb(pid, "RssAnon"));
  }
  if (o.linger_s != 0) {
    fmt::print(stderr, "orn-kessop {} stays {} s\n", pid, o.linger_s);
    std::this_thread::sleep_for(std::chrono::seconds(o.linger_s));
    fmt::print(stderr, "RssAnon then {} kB\n", status_kb(pid, "RssAnon"));
  }
  node.stop_kessop(*kessop, o, tag_of(bin) + ".actions");
  done = true;
  watch_rt.block_on(watching.join());

  // Per action: where its 2 and its final event came.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> accepted(n, kNone), final_at(n, kNone);
  std::vector<uint8_t> final_status(n, 0);
  size_t twice = 0;
  {
    std::lock_guard g(log.mu);
    for (size_t i = 0; i < log.events.size(); ++i) {
      const auto [k, status] = log.events[i];
      if (k >= n) continue;
      if (status == 2) {
        twice += accepted[k] != kNone;
        accepted[k] = i;
      } else if (status == 15 || status == 128 || status == 129) {
        twice += final_at[k] != kNone;
        final_at[k] = i;
        final_status[k] = status;
      }
    }
  }
  size_t no_final = 0, no_accepted = 0, final_first = 0, cancelled = 0, c129_first = 0;
  for (size_t k = 0; k < n; ++k) {
    no_final += final_at[k] == kNone;
    no_accepted += accepted[k] == kNone;
    cancelled += final_status[k] == 129;
    const bool before = final_at[k] != kNone && (accepted[k] == kNone || final_at[k] < accepted[k]);
    final_first += before;
    c129_first += before && final_status[k] == 129;
  }
  fmt::print(
      "{} actions {} on {} units: replies {} ({} refused), cancelled {}, no final event {}, no "
      "2 {}, final event before its 2: {} (129 before 2: {}), events twice {}; sent and held in "
      "{:.1f} s, drained in {:.1f} s; RssAnon idle {} kB, every caller waiting {} kB, after the "
      "last final event +1 s {} kB, +10 s {} kB ({:.2f}x idle)\n",
      bin, n, o.units, replied.load(), refused.load(), cancelled, no_final, no_accepted,
      final_first, c129_first, twice, send_s, drain_s, idle_kb, held_kb, after_kb.front(),
      after_kb.back(), static_cast<double>(after_kb.back()) / static_cast<double>(idle_kb));
  std::fflush(stdout);
}

void actions_mode(const Options& o) {
  for (const auto& bin : o.bins) actions_run(o, bin);
}

// --- stop

struct StopFigures {
  size_t announced = 0, one_final = 0, no_final = 0, more_finals = 0;
  size_t completed = 0, failed = 0, cancelled = 0;
  size_t accepted_after_terminating = 0;
  size_t answered = 0, not_ready = 0, other_error = 0, unanswered = 0;
  size_t reads_after_terminating = 0;
  int exit_code = -1;
  bool terminating_seen = false;
};

StopFigures stop_run(const Options& o, const std::string& bin, size_t n, bool by_signal) {
  Node node;
  auto bridge = std::make_shared<orn::testing::FakeAdsBridge>();
  const size_t units = o.units_given.value_or(2);
  std::string map;
  for (size_t u = 0; u < units; ++u) {
    bridge->add_symbol({fmt::format("MAIN.u{}", u), 3, 4, 0, "DINT", {}});
    map += fmt::format(R"({}"{}": {{"symbol": "MAIN.u{}"}})", u ? ", " : "", unit_oid(u), u);
  }
  std::string pull;
  for (size_t i = 0; i < 10; ++i) {
    bridge->add_symbol({fmt::format("MAIN.p{}", i), 5, 8, 0, "LREAL", {}});
    pull += fmt::format(R"({}{{"symbol": "MAIN.p{}", "map": [{{"oid": "sensor:drive/p{}"}}]}})",
                        i ? ", " : "", i, i);
  }
  bridge->script("write", orn::testing::Fault::late(std::chrono::duration_cast<orn::rt::Duration>(
                              std::chrono::duration<double>(o.write_delay))));
  node.rpc("orn.adsbr", bridge);

  orn::rt::Runtime watch_rt{1};
  auto frames = node.watch(watch_rt, "drive.watch", {"SVC/ST", "ACT/#"});
  // Per action, its events as (position, status); the position of "terminating"; the pull reads
  // the bridge had had by then.
  struct Seen {
    std::mutex mu;
    std::vector<std::vector<std::pair<size_t, uint8_t>>> events;
    size_t count = 0;
    std::optional<size_t> terminating;
    size_t reads_then = 0;
  } seen;
  seen.events.resize(n);
  std::atomic<bool> done{false};
  auto watching = watch_rt.spawn(watch_events(frames, done, [&seen, &bridge](const Event& e) {
    std::lock_guard g(seen.mu);
    const size_t at = seen.count++;
    if (e.topic == "SVC/ST") {
      if (e.status->as_str() == "terminating" && !seen.terminating) {
        seen.terminating = at;
        seen.reads_then = bridge->count("su_read");
      }
    } else if (e.action && *e.action < seen.events.size()) {
      seen.events[*e.action].emplace_back(
          at, static_cast<uint8_t>(e.status->as_unsigned().value_or(0)));
    }
  }));

  auto cfg = orn::json_to_value(fmt::format(
      R"({{"ads": {{"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}}, "pull_interval": 0.05, "pull": [{}], "action_map": {{{}}}}})",
      pull, map));
  if (!cfg) die("config: " + cfg.error().display());
  auto kessop = node.start_kessop(o, bin, node.initial(5.0, o.workers, std::move(*cfg)));

  // Each caller's outcome: 0 answered, else the error code.
  std::vector<orn::rt::TaskHandle<int>> calls;
  calls.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    calls.push_back(node.rt.spawn([](std::shared_ptr<corvel::RpcClient> rpc,
                                     std::vector<uint8_t> params) -> asio::awaitable<int> {
      auto r = co_await rpc->call("orn.kessop", "action", corvel::BusPayload(params),
                                  corvel::QoS::Processed, 30s);
      co_return r ? 0 : r.error().code;
    }(node.caller, action_params(k, k % units))));
  }
  std::this_thread::sleep_for(1s);
  if (by_signal) {
    kessop->signal(SIGTERM);
  } else {
    (void)node.call("stop", {});
  }
  StopFigures f;
  auto code = kessop->wait_exit(60s);
  f.exit_code = code ? *code : -1;
  if (!code) kessop->signal(SIGKILL);
  if (!o.logs.empty()) {
    std::ofstream(o.logs + "/" + tag_of(bin) +
                  fmt::format(".stop{}{}.kessop.err", n, by_signal ? "sigterm" : ""))
        << kessop->err();
  }
  for (auto& c : calls) {
    const int outcome = node.rt.block_on(c.join()).value_or(-1);
    if (outcome == 0) {
      ++f.answered;
    } else if (outcome == -32005) {
      ++f.not_ready;
    } else if (outcome == -32008) {
      ++f.unanswered;
    } else {
      ++f.other_error;
    }
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  watch_rt.block_on(watching.join());

  std::lock_guard g(seen.mu);
  f.terminating_seen = seen.terminating.has_value();
  const size_t terminating = seen.terminating.value_or(SIZE_MAX);
  f.reads_after_terminating = bridge->count("su_read") - seen.reads_then;
  for (const auto& events : seen.events) {
    bool announced = false;
    size_t finals = 0;
    for (const auto& [at, status] : events) {
      if (status == 2) {
        announced = true;
        f.accepted_after_terminating += at > terminating;
      }
      if (status == 15 || status == 128 || status == 129) {
        ++finals;
        f.completed += status == 15;
        f.failed += status == 128;
        f.cancelled += status == 129;
      }
    }
    if (!announced) continue;
    ++f.announced;
    f.one_final += finals == 1;
    f.no_final += finals == 0;
    f.more_finals += finals > 1;
  }
  return f;
}

void stop_mode(const Options& o) {
  for (const auto& bin : o.bins) {
    for (size_t n : o.action_counts) {
      for (const bool by_signal : {false, true}) {
        const StopFigures f = stop_run(o, bin, n, by_signal);
        fmt::print(
            "{} stop ({}) with {} actions on {} units, writes {}s: announced (2) {}: one final "
            "event {}, none {}, more {}; finals 15 {}, 128 {}, 129 {}; 2 after \"terminating\" {} "
            "({}); callers answered {}, not ready {}, other errors {}, no answer {}; pull reads "
            "after \"terminating\" {}; exit {}\n",
            bin, by_signal ? "SIGTERM" : "stop", n, o.units_given.value_or(2), o.write_delay,
            f.announced, f.one_final, f.no_final, f.more_finals, f.completed, f.failed, f.cancelled,
            f.accepted_after_terminating,
            f.terminating_seen ? "terminating seen" : "NO terminating seen", f.answered,
            f.not_ready, f.other_error, f.unanswered, f.reads_after_terminating, f.exit_code);
        std::fflush(stdout);
      }
    }
  }
}

// --- values

// One value sent, as MessagePack, and what it is.
struct ValueCase {
  std::string what;
  std::vector<uint8_t> value;  // one MessagePack value
  std::string symbol;
};

std::vector<ValueCase> value_cases() {
  const auto packed = [](const orn::Value& v) {
    orn::msgpack::Buffer b;
    v.write_msgpack(b);
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint8_t ab_ff_fe[] = {'a', 'b', 0xff, 0xfe};
  return {
      {"NaN (f64) into INT", packed(orn::Value::f64(nan)), "MAIN.int"},
      {"NaN (f32) into INT", packed(orn::Value::f32(float(nan))), "MAIN.int"},
      {"NaN (f64) into DINT", packed(orn::Value::f64(nan)), "MAIN.dint"},
      {"NaN (f64) into UDINT", packed(orn::Value::f64(nan)), "MAIN.udint"},
      {"1e10 (f32) into UDINT", packed(orn::Value::f32(1e10f)), "MAIN.udint"},
      {"1e10 (f32) into DINT", packed(orn::Value::f32(1e10f)), "MAIN.dint"},
      {"-1e10 (f32) into DINT", packed(orn::Value::f32(-1e10f)), "MAIN.dint"},
      {"1e10 (f64) into UDINT", packed(orn::Value::f64(1e10)), "MAIN.udint"},
      {"bin 61 62 ff fe into STRING(80)", packed(orn::Value::bytes(ab_ff_fe)), "MAIN.text"},
      {"str 61 62 ff fe (not UTF-8) into STRING(80)", packed(orn::Value::string("ab\xff\xfe")),
       "MAIN.text"},
      {"1.5 (f64) into INT", packed(orn::Value::f64(1.5)), "MAIN.int"},
  };
}

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x} ", x);
  if (!out.empty()) out.pop_back();
  return out;
}

void values_run(const Options& o, const std::string& bin) {
  Node node;
  auto bridge = std::make_shared<orn::testing::FakeAdsBridge>();
  struct Sym {
    const char* name;
    int32_t type;
    uint32_t size;
    const char* type_name;
  };
  const Sym syms[] = {{"MAIN.int", 2, 2, "INT"},
                      {"MAIN.dint", 3, 4, "DINT"},
                      {"MAIN.udint", 19, 4, "UDINT"},
                      {"MAIN.text", 30, 81, "STRING(80)"}};
  std::string map;
  for (const Sym& sym : syms) {
    bridge->add_symbol({sym.name, sym.type, sym.size, 0, sym.type_name, {}});
    map += fmt::format(R"({}"unit:drive/{}": {{"symbol": "{}"}})", map.empty() ? "" : ", ",
                       sym.name + 5, sym.name);
  }
  node.rpc("orn.adsbr", bridge);
  orn::rt::Runtime watch_rt{1};
  auto frames = node.watch(watch_rt, "drive.watch", {"ACT/#"});
  // The final event of each action: (status, err).
  struct Finals {
    std::mutex mu;
    std::map<uint64_t, std::pair<uint64_t, std::string>> by_action;
  } finals;
  std::atomic<bool> done{false};
  auto watching = watch_rt.spawn(watch_events(frames, done, [&finals](const Event& e) {
    const uint64_t s = e.status->as_unsigned().value_or(0);
    if (!e.action || (s != 15 && s != 128 && s != 129)) return;
    std::lock_guard g(finals.mu);
    finals.by_action[*e.action] = {s, e.err};
  }));
  auto cfg = orn::json_to_value(fmt::format(
      R"({{"ads": {{"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}}, "action_map": {{{}}}}})",
      map));
  if (!cfg) die("config: " + cfg.error().display());
  auto kessop = node.start_kessop(o, bin, node.initial(5.0, o.workers, std::move(*cfg)));

  uint64_t action_k = 0;
  size_t good_other = 0, refused = 0, as_sent = 0;
  for (const ValueCase& c : value_cases()) {
    const auto size = bridge->value(c.symbol)->size();
    const std::vector<uint8_t> held(size, 0x5a);
    for (const char* way : {"var.set", "var.set_bulk", "action"}) {
      bridge->set_value(c.symbol, held);
      orn::msgpack::Buffer p;
      std::string outcome;
      bool reported_good = false;
      const std::string_view w(way);
      if (w == "action") {
        const uint64_t k = action_k++;
        p = action_params(k, "unit:drive/" + c.symbol.substr(5), c.value, 5'000'000);
        auto r = node.call("action", p);
        if (!r) die("action refused");
        std::pair<uint64_t, std::string> fin;
        for (int i = 0; i < 500; ++i) {
          {
            std::lock_guard g(finals.mu);
            auto it = finals.by_action.find(k);
            if (it != finals.by_action.end()) {
              fin = it->second;
              break;
            }
          }
          std::this_thread::sleep_for(10ms);
        }
        reported_good = fin.first == 15;
        outcome =
            fin.first == 15 ? "event 15" : fmt::format("event {} \"{}\"", fin.first, fin.second);
      } else if (w == "var.set") {
        orn::msgpack::write_map_header(p, 2);
        orn::msgpack::write_str(p, "i");
        orn::msgpack::write_str(p, c.symbol);
        orn::msgpack::write_str(p, "value");
        p.insert(p.end(), c.value.begin(), c.value.end());
        auto r = node.call("var.set", p);
        reported_good = r.has_value();
        if (!r) {
          const auto d = r.error().data.value_or(std::vector<uint8_t>{});
          outcome =
              fmt::format("refused {} \"{}\"", r.error().code, std::string(d.begin(), d.end()));
        } else {
          outcome = "good";
        }
      } else {
        orn::msgpack::write_map_header(p, 2);
        orn::msgpack::write_str(p, "i");
        orn::msgpack::write_array_header(p, 1);
        orn::msgpack::write_str(p, c.symbol);
        orn::msgpack::write_str(p, "values");
        orn::msgpack::write_array_header(p, 1);
        p.insert(p.end(), c.value.begin(), c.value.end());
        auto r = node.call("var.set_bulk", p);
        if (!r) die("var.set_bulk refused");
        const auto reply = r->payload();
        reported_good = reply.size() == 1 && reply[0] == 0x80;
        outcome = reported_good ? "good" : "listed in \"failed\"";
      }
      const auto now = *bridge->value(c.symbol);
      const bool unchanged = now == held;
      if (reported_good) {
        // Good is right only where the symbol holds what was sent.
        const bool text = c.symbol == "MAIN.text";
        const bool sent = text ? std::equal(now.begin(), now.begin() + 5,
                                            std::vector<uint8_t>{'a', 'b', 0xff, 0xfe, 0}.begin())
                               : c.what.starts_with("1.5") && now[0] == 1 && now[1] == 0;
        sent ? ++as_sent : ++good_other;
      } else {
        ++refused;
      }
      const size_t shown = c.symbol == "MAIN.text" ? 8 : now.size();
      fmt::print("{} values: {} via {}: {}; symbol {} ({})\n", bin, c.what, way, outcome,
                 unchanged ? "unchanged" : "written",
                 hex(std::span<const uint8_t>(now).first(shown)));
    }
  }
  fmt::print(
      "{} values: {} writes: refused (symbol unchanged) {}, written as sent {}, reported good "
      "with another value {}\n",
      bin, refused + as_sent + good_other, refused, as_sent, good_other);
  std::fflush(stdout);
  node.stop_kessop(*kessop, o, tag_of(bin) + ".values");
  done = true;
  watch_rt.block_on(watching.join());
}

void values_mode(const Options& o) {
  for (const auto& bin : o.bins) values_run(o, bin);
}

Options parse(int argc, char** argv) {
  if (argc < 2) die("usage: drive-kessop pull|actions|stop|values --bin DIR [options]");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value after " + a);
    const std::string v = argv[++i];
    if (a == "--bin") {
      o.bins.push_back(v);
    } else if (a == "--symbols") {
      o.symbols.clear();
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        o.symbols.push_back(std::stoul(v.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (a == "--interval") {
      o.interval = std::stod(v);
    } else if (a == "--passes") {
      o.passes = std::stoul(v);
    } else if (a == "--queue-size") {
      o.queue_size = std::stoul(v);
    } else if (a == "--actions") {
      o.actions = std::stoul(v);
    } else if (a == "--units") {
      o.units = std::stoul(v);
      o.units_given = o.units;
    } else if (a == "--action-counts") {
      o.action_counts.clear();
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        o.action_counts.push_back(std::stoul(v.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (a == "--write-delay") {
      o.write_delay = std::stod(v);
    } else if (a == "--logs") {
      o.logs = v;
    } else if (a == "--workers") {
      o.workers = std::stoul(v);
    } else if (a == "--linger") {
      o.linger_s = std::stoul(v);
    } else if (a == "--env") {
      o.env.push_back(v);
    } else {
      die("unknown option " + a);
    }
  }
  if (o.bins.empty()) die("no --bin");
  if (o.units == 0 || o.passes == 0) die("--units and --passes must be positive");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  const Options o = parse(argc, argv);
  if (o.mode == "pull") {
    pull_mode(o);
  } else if (o.mode == "actions") {
    actions_mode(o);
  } else if (o.mode == "stop") {
    stop_mode(o);
  } else if (o.mode == "values") {
    values_mode(o);
  } else {
    die("unknown mode " + o.mode);
  }
  return 0;
}
