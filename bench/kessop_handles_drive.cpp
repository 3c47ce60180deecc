// drive-kessop-handles: orn-kessop as a process through the life of a PLC, measured from outside
// (Release build; a manual measurement, never a test). The broker, the node's core and the ADS
// bridge double run in this process, so that the bridge can change the PLC's program online, go
// away and come back as a new process, and count what was done to each handle. Each orn-kessop
// executable given is driven through the same scenarios, one after the other, so that an older
// build's figures stand beside a newer one's in one run.
//
//   drive-kessop-handles --kessop PATH [--kessop PATH ...] [--only online,restart,stalls,churn,
//                        announced,throughput,whole,late,partial] [--changes 100] [--pulled 200]
//                        [--stall-pulled 1000] [--churn-pulled 2000] [--restarts 25]
//                        [--churn-changes 10] [--seed 7] [--announced-pulled 100000]
//                        [--callers 32] [--secs 10] [--whole-pulled 100000] [--late-rounds 20]
//                        [--partial-changes 30] [--partial-share 0.3]
//
// The bridge double keeps what reached each symbol: every write that landed (its value, and how
// long after the handle it went through was given out), the reads, the live handles at most at
// once, and every release by what it freed. Values written by the scenarios below name the symbol
// they were sent for, so that every write is accounted for by the symbol it landed on.
//
// The PLC: --pulled INT symbols MAIN.p<i> holding i, every one pulled into its own sensor item
// (pull_interval 20 ms, no pull cache); four units MAIN.u<k> in the action map and not pulled;
// four symbols MAIN.v<k> for var.get, var.set and var.set_bulk. `retries` 0, no panic delay,
// default timeout 1 s (a ping every half second).
//
// online: --changes rounds, each with one online change of the PLC's program (every handle
//   dropped: 1809 from then on), and an action on every unit, a var.get of MAIN.v0, a verified
//   var.set of MAIN.v1 and a verified var.set_bulk of MAIN.v2 and MAIN.v3 (actions are verified
//   too). In even rounds the change comes before the calls, in odd ones while they are under way
//   (0 to 3 ms after they start), so that each call meets one change at most. Each round waits
//   for every answer and final action event and for two passes' worth of raw states, so that
//   no pass meets two changes either. Counted: failed actions,
//   var.get, var.set and var.set_bulk (a name listed as failed), raw states of status -1, values
//   that did not land; at the stop, the handles the bridge made and how often each was given back.
// restart: an action on every unit, then the bridge changes in one of four ways: it goes away
//   for 5 s and comes back as a new process; it freezes with calls in it, stays frozen past the
//   timeout and is killed and started again (announcing "ready" on SVC/ST); it is killed during a
//   call and back within the timeout (announced, and again not announced). Each time the new
//   process numbers its handles from the start (the PLC's values kept); once a pass' worth
//   of pulled values has come again, a var.set of each MAIN.v<k> (whose new handles take the
//   numbers the units' symbols had before), then an action on each unit. Counted: symbols
//   whose value is not what was written to them (a write that landed on another symbol changes
//   two), failed calls and actions, raw states of status -1 after the return; at the stop, the
//   new bridge's handles given back more than once and its releases of unknown handles.
// stalls: --stall-pulled symbols, default timeout 3 s: the bridge stalls three times for 6 s
//   (alive, keeping its handles; what comes meanwhile is served when it thaws), each time after
//   a whole pass of values, then `stop`, with a var.set every 100 ms throughout (each waiting
//   for its answer); and a `stop` 0.5 s into a 6 s stall (without a shutdown
//   timeout, and with one of 10 s). Counted once the bridge has thawed: the handles it made, how
//   often each was given back, releases of unknown or released handles, handles still live.
// churn: --churn-pulled symbols, default timeout 3 s, a pass every 50 ms, actions verified: var.set
//   of MAIN.v0 and MAIN.v1 (verified every other call), var.set_bulk of MAIN.v2 and MAIN.v3,
//   var.get of MAIN.v0 and an action on each unit flow call after call, while the bridge restarts
//   --restarts times unnoticed (same connection, numbering from the first again) and the PLC's
//   program changes --churn-changes times (answering 1809 and 1808 in turn), 3 to 6 s apart in a
//   shuffled order; once with a PLC that never gives a number out twice, once with one that gives
//   released and dropped numbers out again. Each written symbol has a range of values of its own.
//   Counted: the calls and their failures; the writes landed on a symbol other than the one sent
//   for; writes answered good whose value did not land on their own symbol; pulled states and
//   var.get replies with another symbol's value; releases before the stop by what they freed, and
//   requests through a number after its release; the most handles one symbol had at once; after
//   the stop, the last life's handles and how often each was given back.
// announced: --announced-pulled symbols, a pass every 0.5 s, default timeout 3 s: the bridge
//   restarts unnoticed, and reports "ready" only once orn-kessop has made its handles again (the
//   making answered, a whole pass of good values after it); three passes later `stop`. Counted: the
//   most handles one symbol had at once after the restart, and how the new process's handles were
//   given back.
// throughput: --callers var.set callers at once, each on a symbol of its own, for --secs seconds,
//   every write answered 5 ms late. Counted: calls answered good per second, and the writes that
//   landed.
// whole: --whole-pulled symbols, a pass every 0.5 s, default timeout 3 s, shutdown timeout 10 s:
//   every handle is lost at once (the bridge restarts unnoticed; an online change drops every
//   handle, answering 1808; the same answering 1809) and at once the PLC changes every value.
//   Counted: the items published with their new value, and the seconds from the loss until the
//   last of them. Then a second loss of the same kind, and SIGTERM 0.5 s after the making of the
//   handles has begun (its first call at the bridge): the seconds until the exit and its code,
//   and how the final life's handles were given back (made, released once, never, more than once;
//   live after the exit).
// late: --late-rounds rounds with 10 pulled symbols (pulled once, at the start), default timeout
//   3 s: MAIN.v0..v3 are written (holding handles of the bridge's life); the bridge restarts
//   unnoticed numbering its handles from MAIN.v0's number, and the first making of the new life
//   (a var.get of a symbol not used before, MAIN.f<round>) is answered 0.5 s after its timeout,
//   the new process having given it that number; meanwhile var.set of each of MAIN.v0..v3.
//   Counted as in churn: calls and failures, writes landed on a symbol other than the one sent
//   for, writes answered good not on their own symbol; after the stop, the last life's handles.
// partial: churn over --churn-pulled symbols with --partial-changes online changes inside one
//   bridge process, each dropping the handles of about --partial-share of the symbols (1808), 3 to
//   6 s apart; with a PLC that never gives a number out twice, and with one that gives the dropped
//   numbers out again. Counted as in churn, the most live handles of one symbol at once first.
#include <fmt/format.h>
#include <signal.h>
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/msgpack.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/value.h"
#include "orn-common/value_json.h"
#include "testing/ads_bridge.h"
#include "testing/broker.h"
#include "testing/fake_services.h"
#include "testing/service_process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using orn::testing::FakeAdsBridge;
namespace mp = orn::msgpack;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drive-kessop-handles: %s\n", what.c_str());
  std::exit(1);
}

constexpr size_t kUnits = 4;
// Whether each failure is told on standard error (--verbose 1).
bool verbose = false;
constexpr size_t kVars = 4;
// {"status": -1}
const Bytes kFailedState = {0x81, 0xa6, 's', 't', 'a', 't', 'u', 's', 0xff};

std::string pulled(size_t i) { return "MAIN.p" + std::to_string(i); }
std::string unit_symbol(size_t k) { return "MAIN.u" + std::to_string(k); }
std::string var_symbol(size_t k) { return "MAIN.v" + std::to_string(k); }
std::string unit_oid(size_t k) { return "unit:plc/u" + std::to_string(k); }

Bytes le16(int v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Every symbol of the PLC with its value.
void fill_plc(FakeAdsBridge& bridge, size_t n, const std::map<std::string, Bytes>& values = {},
              size_t vars = kVars) {
  const auto value_of = [&](const std::string& name, Bytes fallback) {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  };
  for (size_t i = 0; i < n; ++i) {
    bridge.add_symbol(pulled(i), 2, 2, "INT", value_of(pulled(i), le16(static_cast<int>(i))));
  }
  for (size_t k = 0; k < kUnits; ++k) {
    bridge.add_symbol(unit_symbol(k), 2, 2, "INT", value_of(unit_symbol(k), le16(0)));
  }
  for (size_t k = 0; k < vars; ++k) {
    bridge.add_symbol(var_symbol(k), 2, 2, "INT", value_of(var_symbol(k), le16(0)));
  }
}

// An integer value, signed or not.
std::optional<int64_t> integer_of(const orn::Value& v) {
  if (auto i = v.as_signed()) return i;
  if (auto u = v.as_unsigned(); u && *u <= INT64_MAX) return static_cast<int64_t>(*u);
  return std::nullopt;
}

// What the watcher of RAW/# and ACT/# saw: raw states, failed ones, and each action's last
// status by the first byte of its UUID's serial. With check_values, every good state of a pulled
// item sensor:plc/p<i> is held against the value its symbol holds, i: the others are kept.
class Watcher : public corvel::RpcHandlers {
 public:
  std::atomic<bool> check_values{false};

  // From now on, notes each pulled item i whose good state holds the INT value i + `offset` (as
  // the PLC keeps it, in 16 bits), among the first `n`.
  void expect_values(size_t n, int offset) {
    std::lock_guard g(mu_);
    renewed_.assign(n, false);
    renewed_count_ = 0;
    offset_ = offset;
  }
  // How many items have been seen with their expected value since.
  size_t renewed() {
    std::lock_guard g(mu_);
    return renewed_count_;
  }

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr f) override {
    const std::string_view topic = f->topic().value_or("");
    const auto payload = f->payload();
    std::lock_guard g(mu_);
    if (topic.starts_with("RAW/")) {
      ++raw_;
      if (std::equal(payload.begin(), payload.end(), kFailedState.begin(), kFailedState.end())) {
        ++failed_;
      } else {
        if (check_values) check(topic, payload);
        if (!renewed_.empty()) note_renewed(topic, payload);
      }
    } else if (topic.starts_with("ACT/")) {
      auto v = orn::value_from_msgpack(payload);
      const orn::Value* uuid = v ? v->get("uuid") : nullptr;
      const orn::Value* status = v ? v->get("status") : nullptr;
      const auto bytes = uuid ? uuid->as_bytes() : std::nullopt;
      if (bytes && bytes->size() == 16 && status && status->as_unsigned()) {
        uint32_t serial = 0;
        std::memcpy(&serial, bytes->data() + 12, 4);
        actions_[serial] = static_cast<uint8_t>(*status->as_unsigned());
        const orn::Value* err = v->get("err");
        if (verbose && err != nullptr && err->as_str()) {
          std::fprintf(stderr, "  action %u: %.*s\n", serial,
                       static_cast<int>(err->as_str()->size()), err->as_str()->data());
        }
      }
    }
    co_return;
  }
  uint64_t raw() {
    std::lock_guard g(mu_);
    return raw_;
  }
  uint64_t failed() {
    std::lock_guard g(mu_);
    return failed_;
  }
  std::optional<uint8_t> action(uint32_t serial) {
    std::lock_guard g(mu_);
    auto it = actions_.find(serial);
    if (it == actions_.end()) return std::nullopt;
    return it->second;
  }
  uint64_t values_checked() {
    std::lock_guard g(mu_);
    return checked_;
  }
  // (i, value) of every good state of sensor:plc/p<i> whose value was not i.
  std::vector<std::pair<size_t, int64_t>> other_values() {
    std::lock_guard g(mu_);
    return other_values_;
  }

 private:
  // With mu_ held.
  void check(std::string_view topic, std::span<const uint8_t> payload) {
    constexpr std::string_view kPulled = "RAW/sensor/plc/p";
    if (!topic.starts_with(kPulled)) return;
    size_t i = 0;
    const std::string_view digits = topic.substr(kPulled.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), i).ec != std::errc()) return;
    auto v = orn::value_from_msgpack(payload);
    const orn::Value* value = v ? v->get("value") : nullptr;
    if (value == nullptr) return;
    ++checked_;
    const auto as_int = integer_of(*value);
    if (!as_int || *as_int != static_cast<int64_t>(i)) {
      other_values_.emplace_back(i, as_int.value_or(INT64_MIN));
    }
  }

  // With mu_ held.
  void note_renewed(std::string_view topic, std::span<const uint8_t> payload) {
    constexpr std::string_view kPulled = "RAW/sensor/plc/p";
    if (!topic.starts_with(kPulled)) return;
    size_t i = 0;
    const std::string_view digits = topic.substr(kPulled.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), i).ec != std::errc()) return;
    if (i >= renewed_.size() || renewed_[i]) return;
    auto v = orn::value_from_msgpack(payload);
    const orn::Value* value = v ? v->get("value") : nullptr;
    const auto as_int = value ? integer_of(*value) : std::nullopt;
    if (as_int && *as_int == static_cast<int16_t>(static_cast<int>(i) + offset_)) {
      renewed_[i] = true;
      ++renewed_count_;
    }
  }

  std::mutex mu_;
  std::vector<bool> renewed_;
  size_t renewed_count_ = 0;
  int offset_ = 0;
  uint64_t checked_ = 0;
  std::vector<std::pair<size_t, int64_t>> other_values_;
  uint64_t raw_ = 0;
  uint64_t failed_ = 0;
  std::map<uint32_t, uint8_t> actions_;
};

class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// --- Parameters

Bytes action_params(uint32_t serial, size_t unit, int value) {
  std::array<uint8_t, 16> uuid{};
  uuid[0] = 0xd0;
  std::memcpy(uuid.data() + 12, &serial, 4);
  Bytes b;
  mp::write_map_header(b, 5);
  mp::write_str(b, "uuid");
  mp::write_bin(b, uuid);
  mp::write_str(b, "i");
  mp::write_str(b, unit_oid(unit));
  mp::write_str(b, "timeout");
  mp::write_uint(b, 10'000'000);
  mp::write_str(b, "priority");
  mp::write_uint(b, 100);
  mp::write_str(b, "params");
  mp::write_map_header(b, 1);
  mp::write_str(b, "value");
  mp::write_uint(b, static_cast<uint64_t>(value));
  return b;
}

Bytes json_params(const std::string& json) {
  auto v = orn::json_to_value(json);
  if (!v) die("params: " + json);
  Bytes b;
  v->write_msgpack(b);
  return b;
}

// One call's outcome: its reply bytes, or its error's code and text.
struct Outcome {
  bool ok = false;
  Bytes reply;
  std::string error;
};

asio::awaitable<Outcome> call(std::shared_ptr<corvel::RpcClient> rpc, std::string method,
                              Bytes params) {
  auto r = co_await rpc->call("orn.kessop", method, corvel::BusPayload(std::move(params)),
                              corvel::QoS::Processed, std::chrono::seconds(20));
  Outcome out;
  if (r) {
    out.ok = true;
    auto p = r->payload();
    out.reply.assign(p.begin(), p.end());
  } else {
    const Bytes data = r.error().data.value_or(Bytes{});
    out.error = fmt::format("{} {}", r.error().code, std::string(data.begin(), data.end()));
  }
  co_return out;
}

// --- The world

struct World {
  explicit World(size_t n, size_t vars = kVars) : pulled_count(n) {
    char tmpl[] = "/tmp/kessop-handles-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    dir = tmpl;
    corvel::BrokerConfig config;
    config.unix_path = dir + "/bus.sock";
    auto b = corvel::Broker::start(rt.executor(), config);
    if (!b) die("broker: " + b.error().display());
    broker = std::move(*b);
    core = client("orn.core", std::make_shared<orn::testing::FakeCore>());
    fill_plc(*bridge, n, {}, vars);
    bridge_rpc = client("orn.adsbr", bridge);
    watcher = std::make_shared<Watcher>();
    watch_rpc = client("drive.watch", watcher);
    rt.block_on([](std::shared_ptr<corvel::RpcClient> rpc) -> asio::awaitable<void> {
      auto bus = rpc->client();
      auto c = co_await bus->lock();
      const std::vector<std::string> topics = {"RAW/#", "ACT/#"};
      auto confirm = co_await c->subscribe_bulk(topics, corvel::QoS::Processed);
      if (confirm && *confirm) (void)co_await (*confirm)->recv();
    }(watch_rpc));
    caller = client("drive.caller", std::make_shared<NoHandlers>());
  }
  ~World() {
    kessop.reset();
    for (auto* rpc : {&bridge_rpc, &watch_rpc, &caller, &core}) drop(*rpc);
    broker->stop();
    std::filesystem::remove_all(dir);
  }

  std::shared_ptr<corvel::RpcClient> client(const std::string& name,
                                            std::shared_ptr<corvel::RpcHandlers> handlers) {
    corvel::IpcConfig c;
    c.path = broker->unix_path();
    c.name = name;
    auto bus = rt.block_on(corvel::IpcClient::connect(c));
    if (!bus) die("connect " + name + ": " + bus.error().display());
    return corvel::RpcClient::create(rt.executor(), std::move(*bus), std::move(handlers));
  }
  // Ends a client and its connection.
  void drop(std::shared_ptr<corvel::RpcClient>& rpc) {
    if (!rpc) return;
    rt.block_on([](std::shared_ptr<corvel::RpcClient> r) -> asio::awaitable<void> {
      co_await r->shutdown();
    }(rpc));
    rpc.reset();
  }

  void start(const std::string& exe) {
    std::string pull = "[";
    for (size_t i = 0; i < pulled_count; ++i) {
      pull += fmt::format(R"({}{{"symbol": "{}", "map": [{{"oid": "sensor:plc/p{}"}}]}})",
                          i == 0 ? "" : ",", pulled(i), i);
    }
    pull += "]";
    std::string actions = "{";
    for (size_t k = 0; k < kUnits; ++k) {
      actions += fmt::format(R"({}"{}": {{"symbol": "{}"}})", k == 0 ? "" : ",", unit_oid(k),
                             unit_symbol(k));
    }
    actions += "}";
    orn::Initial x;
    x.version = 4;
    x.system_name = "drive";
    x.id = "orn.kessop";
    x.command = "orn-kessop";
    x.data_path = dir;
    x.timeout.default_ = timeout;
    if (shutdown > 0) x.timeout.shutdown = shutdown;
    x.timeout.startup = 30.0;
    x.core = {1, "4.0.1", 1, dir, 30, true};
    x.bus.path = broker->unix_path();
    x.workers = 2;
    auto cfg = orn::json_to_value(
        fmt::format(R"({{"ads": {{"bridge_svc": "orn.adsbr", "ams_netid": "1.2.3.4.5.6"}},
            "pull_interval": {}, "retries": 0, "actions_verify": true, "queue_size": {},
            "pull": {},
            "action_map": {}}})",
                    pull_interval, 4 * pulled_count + 1024, pull, actions));
    if (!cfg) die("config: " + cfg.error().display());
    x.config = std::move(*cfg);
    kessop = std::make_unique<orn::testing::ServiceProcess>(exe);
    kessop->write(orn::testing::start_frame(x));
    // Serving and pulling: every pulled item once.
    if (!until([&] { return watcher->raw() >= pulled_count; }, 180s)) {
      die("orn-kessop did not pull: " + kessop->err());
    }
    if (!until(
            [&] {
              return rt.block_on(call(caller, "var.get", json_params(R"({"i": "MAIN.p0"})"))).ok;
            },
            30s)) {
      die("orn-kessop does not serve: " + kessop->err());
    }
  }
  // Stops orn-kessop and waits for it; false when it did not exit 0.
  bool stop() {
    (void)rt.block_on(call(caller, "stop", {}));
    auto code = kessop->wait_exit(30s);
    return code && *code == 0;
  }

  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits for `n` more su_read calls of the current bridge.
  bool passes(size_t n) {
    const size_t from = bridge->count("su_read");
    return until([&] { return bridge->count("su_read") >= from + n; });
  }

  // Announces `status` on SVC/ST from the bridge's connection, as a service does.
  void bridge_reports(std::string_view status) {
    rt.block_on(
        [](std::shared_ptr<corvel::RpcClient> rpc, std::string status) -> asio::awaitable<void> {
          Bytes payload;
          mp::write_map_header(payload, 1);
          mp::write_str(payload, "status");
          mp::write_str(payload, status);
          auto c = co_await rpc->client()->lock();
          auto confirm = co_await c->publish("SVC/ST", corvel::BusPayload(std::move(payload)),
                                             corvel::QoS::Processed);
          if (confirm && *confirm) (void)co_await (*confirm)->recv();
        }(bridge_rpc, std::string(status)));
  }

  const size_t pulled_count;
  double timeout = 1.0;         // the default timeout of orn-kessop, seconds
  double pull_interval = 0.02;  // seconds
  double shutdown = 0;          // its shutdown timeout (0: none given)
  orn::rt::Runtime rt{2};
  std::string dir;
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<corvel::RpcClient> core;
  std::shared_ptr<FakeAdsBridge> bridge = std::make_shared<FakeAdsBridge>();
  std::shared_ptr<corvel::RpcClient> bridge_rpc;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<corvel::RpcClient> watch_rpc;
  std::shared_ptr<corvel::RpcClient> caller;
  std::unique_ptr<orn::testing::ServiceProcess> kessop;
};

// What the bridge's handle accounting shows at the end: `never` counts the live handles never
// given back, `dropped` those the PLC dropped (online change) and nobody gave back.
struct Handles {
  size_t made = 0, once = 0, never = 0, dropped = 0, more = 0, bad = 0;
};
Handles handles_of(const FakeAdsBridge& bridge) {
  Handles h;
  for (const auto& [n, record] : bridge.handles()) {
    ++h.made;
    if (record.releases == 0) ++(record.dropped != 0 ? h.dropped : h.never);
    if (record.releases == 1) ++h.once;
    if (record.releases > 1) ++h.more;
  }
  h.bad = bridge.bad_releases();
  return h;
}

// Waits (bounded) for the final event of each action; how many did not complete.
size_t failed_actions(World& w, const std::vector<uint32_t>& serials) {
  size_t failed = 0;
  for (uint32_t s : serials) {
    std::optional<uint8_t> status;
    w.until([&] {
      status = w.watcher->action(s);
      return status && (*status == 15 || *status == 128 || *status == 129);
    });
    if (status != 15) ++failed;
  }
  return failed;
}

struct OnlineFigures {
  size_t actions = 0, failed_actions = 0, gets = 0, failed_gets = 0, sets = 0, failed_sets = 0,
         bulks = 0, failed_bulk_names = 0, wrong_values = 0;
  uint64_t failed_states = 0, states = 0;
  Handles handles;
  bool stopped = false;
};

OnlineFigures online(const std::string& exe, size_t changes, size_t n) {
  World w(n);
  w.start(exe);
  OnlineFigures f;
  std::mt19937 random(42);
  const uint64_t states0 = w.watcher->raw();
  for (size_t round = 0; round < changes; ++round) {
    const int value = static_cast<int>(round % 30000) + 1;
    std::vector<uint32_t> serials;
    if (round % 2 == 0) w.bridge->drop_handles();
    const auto outcomes = w.rt.block_on([](World& w, size_t round, int value,
                                           std::vector<uint32_t>& serials, std::mt19937& random)
                                            -> asio::awaitable<std::vector<Outcome>> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<orn::rt::TaskHandle<Outcome>> tasks;
      for (size_t k = 0; k < kUnits; ++k) {
        const auto serial = static_cast<uint32_t>(round * kUnits + k);
        serials.push_back(serial);
        tasks.push_back(orn::rt::spawn(
            ex, call(w.caller, "action", action_params(serial, k, value + static_cast<int>(k)))));
      }
      tasks.push_back(orn::rt::spawn(
          ex, call(w.caller, "var.get", json_params(R"({"i": "MAIN.v0", "retries": 0})"))));
      tasks.push_back(orn::rt::spawn(
          ex,
          call(w.caller, "var.set",
               json_params(fmt::format(
                   R"({{"i": "MAIN.v1", "value": {}, "verify": true, "retries": 0}})", value)))));
      tasks.push_back(orn::rt::spawn(
          ex, call(w.caller, "var.set_bulk",
                   json_params(fmt::format(
                       R"({{"i": ["MAIN.v2", "MAIN.v3"], "values": [{}, {}], "verify": true,
                                "retries": 0}})",
                       value, value + 1)))));
      // The program changes while the calls are under way.
      if (round % 2 == 1) {
        co_await orn::rt::sleep(std::chrono::microseconds(random() % 3000));
        w.bridge->drop_handles();
      }
      std::vector<Outcome> out;
      for (auto& t : tasks) {
        auto r = co_await t.join();
        out.push_back(r ? *r : Outcome{});
      }
      co_return out;
    }(w, round, value, serials, random));
    for (size_t k = 0; k < kUnits; ++k) {
      ++f.actions;
      if (!outcomes[k].ok) ++f.failed_actions;
    }
    for (const Outcome& o : outcomes) {
      if (!o.ok && verbose) std::fprintf(stderr, "  round %zu: %s\n", round, o.error.c_str());
    }
    f.failed_actions += failed_actions(w, serials);
    const Outcome& get = outcomes[kUnits];
    const Outcome& set = outcomes[kUnits + 1];
    const Outcome& bulk = outcomes[kUnits + 2];
    ++f.gets, ++f.sets, ++f.bulks;
    if (!get.ok) ++f.failed_gets;
    if (!set.ok) ++f.failed_sets;
    if (!bulk.ok) {
      f.failed_bulk_names += 2;
    } else if (bulk.reply != Bytes{0x80}) {
      auto v = orn::value_from_msgpack(bulk.reply);
      const orn::Value* names = v ? v->get("failed") : nullptr;
      f.failed_bulk_names += names ? names->items().size() : 2;
    }
    for (size_t k = 0; k < kUnits; ++k) {
      f.wrong_values += w.bridge->value(unit_symbol(k)) != le16(value + static_cast<int>(k));
    }
    f.wrong_values += set.ok && w.bridge->value("MAIN.v1") != le16(value);
    f.wrong_values += bulk.reply == Bytes{0x80} && (w.bridge->value("MAIN.v2") != le16(value) ||
                                                    w.bridge->value("MAIN.v3") != le16(value + 1));
    // Two passes' worth of states: the pass under way when the calls ended has finished, and so
    // has one begun after it, before the next change.
    const uint64_t raw = w.watcher->raw();
    if (!w.until([&] { return w.watcher->raw() >= raw + 2 * n; })) {
      die("the puller stopped: " + w.kessop->err());
    }
  }
  f.states = w.watcher->raw() - states0;
  f.failed_states = w.watcher->failed();
  f.stopped = w.stop();
  if (verbose) std::fprintf(stderr, "%s", w.kessop->err().c_str());
  f.handles = handles_of(*w.bridge);
  return f;
}

struct RestartFigures {
  size_t wrong_symbols = 0, failed_calls = 0, failed_actions = 0;
  uint64_t failed_states = 0;
  Handles handles;
  bool stopped = false;
};

// How the bridge goes and comes back.
enum class Change {
  lost,        // gone from the bus for 5 s, back as a new process
  replaced,    // frozen past the timeout, then killed and started again (announced)
  killed,      // killed during a call and back within the timeout (announced)
  killed_mute  // the same, its start not announced
};

RestartFigures restart(const std::string& exe, size_t n, Change change) {
  World w(n);
  w.start(exe);
  RestartFigures f;
  std::vector<uint32_t> serials;
  for (size_t k = 0; k < kUnits; ++k) {
    const auto serial = static_cast<uint32_t>(k);
    serials.push_back(serial);
    if (!w.rt.block_on(call(w.caller, "action", action_params(serial, k, 1))).ok) {
      ++f.failed_calls;
    }
  }
  f.failed_actions += failed_actions(w, serials);

  std::map<std::string, Bytes> values;
  for (size_t i = 0; i < n; ++i) values[pulled(i)] = *w.bridge->value(pulled(i));
  for (size_t k = 0; k < kUnits; ++k) values[unit_symbol(k)] = *w.bridge->value(unit_symbol(k));
  for (size_t k = 0; k < kVars; ++k) values[var_symbol(k)] = *w.bridge->value(var_symbol(k));
  const uint64_t failed_before = w.watcher->failed();
  if (change == Change::lost) {
    // Gone for 5 s; back as a new process over the same PLC.
    w.drop(w.bridge_rpc);
    std::this_thread::sleep_for(5s);
    w.bridge = std::make_shared<FakeAdsBridge>();
    fill_plc(*w.bridge, n, values);
    w.bridge_rpc = w.client("orn.adsbr", w.bridge);
  } else {
    // Frozen with calls waiting in it; killed past the timeout, or within it, and at once a new
    // process numbering its handles from the start (its calls under way never answered).
    const uint64_t calls = w.bridge->stalled_calls();
    w.bridge->stall(60s);
    if (!w.until([&] { return w.bridge->stalled_calls() > calls; })) die("no call in the stall");
    std::this_thread::sleep_for(change == Change::replaced ? 4s : 200ms);
    w.bridge->kill(5s);
    if (change != Change::killed_mute) w.bridge_reports("ready");
  }
  // A whole pass of values (not of failed states) after the return.
  const auto good = [&] { return w.watcher->raw() - w.watcher->failed(); };
  const uint64_t good0 = good();
  if (!w.until([&] { return good() >= good0 + n; }, 30s)) {
    die("no pass after the return: " + w.kessop->err());
  }

  std::map<std::string, Bytes> expected = values;
  for (size_t k = 0; k < kVars; ++k) {
    const int v = 1000 + static_cast<int>(k);
    const auto r = w.rt.block_on(call(
        w.caller, "var.set",
        json_params(fmt::format(R"({{"i": "{}", "value": {}, "retries": 0}})", var_symbol(k), v))));
    if (r.ok) {
      expected[var_symbol(k)] = le16(v);
    } else {
      ++f.failed_calls;
    }
  }
  serials.clear();
  for (size_t k = 0; k < kUnits; ++k) {
    const auto serial = static_cast<uint32_t>(100 + k);
    serials.push_back(serial);
    const int v = 2000 + static_cast<int>(k);
    if (w.rt.block_on(call(w.caller, "action", action_params(serial, k, v))).ok) {
      expected[unit_symbol(k)] = le16(v);
    } else {
      ++f.failed_calls;
    }
  }
  f.failed_actions += failed_actions(w, serials);
  for (const auto& [name, bytes] : expected) f.wrong_symbols += w.bridge->value(name) != bytes;
  if (!w.passes(2)) die("the puller stopped: " + w.kessop->err());
  f.failed_states = w.watcher->failed() - failed_before;
  f.stopped = w.stop();
  f.handles = handles_of(*w.bridge);
  return f;
}

struct StallFigures {
  Handles handles;  // once the bridge has thawed after the stop
  size_t live = 0;  // handles the bridge still holds then
  bool stopped = false;
  double stop_secs = 0;
  bool every_pass_whole = true;  // a whole pass of good values before each stall and the stop
};

// A bridge that stalls `stalls` times for 6 s (alive, keeping its handles; timeout 3 s), each
// time after a whole pass of good values, then `stop` once the values come again; or, with
// `stop_in_stall`, a `stop` 0.5 s into one 6 s stall. Counted once the bridge has thawed and
// served what waited in it: the handles it made and how often each was given back.
StallFigures stalls(const std::string& exe, size_t n, size_t stalls, bool stop_in_stall,
                    double shutdown) {
  World w(n);
  w.timeout = 3.0;
  w.shutdown = shutdown;
  w.start(exe);
  StallFigures f;
  // A trickle of writes throughout, one after the other: in a stall one of them waits at the
  // bridge most of the time, and with it any release.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int v = 1; writing; ++v) {
      (void)w.rt.block_on(
          call(w.caller, "var.set",
               json_params(fmt::format(R"({{"i": "{}", "value": {}, "retries": 0}})", var_symbol(0),
                                       v % 30000))));
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto good = [&] { return w.watcher->raw() - w.watcher->failed(); };
  const auto whole_pass = [&] {
    const uint64_t from = good();
    f.every_pass_whole &= w.until([&] { return good() >= from + n; }, 60s);
  };
  auto stalled_at = std::chrono::steady_clock::now();
  for (size_t i = 0; i < stalls; ++i) {
    whole_pass();
    stalled_at = std::chrono::steady_clock::now();
    w.bridge->stall(6s);
    if (!stop_in_stall) std::this_thread::sleep_for(6s);
  }
  if (stop_in_stall) {
    std::this_thread::sleep_until(stalled_at + 500ms);
  } else {
    whole_pass();
  }
  const auto t0 = std::chrono::steady_clock::now();
  f.stopped = w.stop();
  f.stop_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (verbose) std::fprintf(stderr, "%s", w.kessop->err().c_str());
  writing = false;
  writer.join();
  std::this_thread::sleep_until(std::max(stalled_at + 7s, std::chrono::steady_clock::now() + 1s));
  f.handles = handles_of(*w.bridge);
  f.live = w.bridge->live_handles().size();
  return f;
}

// --- Churn: writes, bulk writes, reads and actions flowing while the bridge restarts unnoticed
// and the PLC's program changes.

// The symbols written: MAIN.v0..v3 (0..3), then MAIN.u0..u3 (4..7); each takes values of its own
// range, so that a value names the symbol it was sent for. Pulled symbols hold their index, below
// every range.
constexpr int kRange = 3000;
std::string written_symbol(size_t j) { return j < kVars ? var_symbol(j) : unit_symbol(j - kVars); }
int value_for(size_t j, uint64_t seq) {
  return kRange * static_cast<int>(j + 1) + static_cast<int>(seq % kRange);
}
// The written symbol a value was sent for, or none (a pulled symbol's own value, or no value).
std::optional<size_t> sent_for(int v) {
  if (v < kRange || v >= kRange * static_cast<int>(2 * kVars + 1)) return std::nullopt;
  return static_cast<size_t>(v / kRange - 1);
}
int from_le16(const Bytes& b) { return static_cast<int16_t>(b[0] | b[1] << 8); }

struct ChurnFigures {
  size_t restarts = 0, changes = 0;
  uint64_t sets = 0, sets_failed = 0, bulks = 0, bulk_names_failed = 0, gets = 0, gets_failed = 0,
           actions = 0, actions_failed = 0;
  // Writes the bridge applied, and those that landed on a symbol other than the one they were
  // sent for (how long after that handle was given out: least, most).
  uint64_t writes_landed = 0, writes_elsewhere = 0;
  double elsewhere_ms_least = 0, elsewhere_ms_most = 0;
  std::map<std::string, uint64_t> elsewhere_by_pair;  // "sent for -> landed on"
  // Writes answered good whose value did not land on their own symbol.
  uint64_t good_not_landed = 0, good = 0;
  // Reads answered with another symbol's bytes: pulled states, var.get.
  uint64_t pulled_checked = 0, pulled_other = 0, gets_other = 0;
  uint64_t states = 0, failed_states = 0;
  FakeAdsBridge::Releases releases_before_stop;
  uint64_t used_after_release = 0;
  uint32_t most_live = 0;  // the most handles one symbol had at once, in any life
  Handles handles;         // the bridge's last life, after the stop
  size_t live_after_stop = 0;
  bool stopped = false;
};

// One caller's flow: calls one after the other until `running` is cleared.
struct Flow {
  std::atomic<bool>& running;
  World& w;
  ChurnFigures& f;
  std::mutex& mu;                                    // guards f's counts and `good`
  std::map<std::pair<size_t, int>, uint64_t>& good;  // (symbol, value) answered good
};

asio::awaitable<void> set_flow(Flow flow, size_t j) {
  for (uint64_t seq = 0; flow.running; ++seq) {
    const int v = value_for(j, seq);
    const auto r = co_await call(
        flow.w.caller, "var.set",
        json_params(fmt::format(R"({{"i": "{}", "value": {}, "verify": {}, "retries": 0}})",
                                written_symbol(j), v, seq % 2 == 0 ? "true" : "false")));
    std::lock_guard g(flow.mu);
    ++flow.f.sets;
    if (r.ok) {
      ++flow.good[{j, v}];
    } else {
      ++flow.f.sets_failed;
    }
  }
}

asio::awaitable<void> bulk_flow(Flow flow) {
  for (uint64_t seq = 0; flow.running; ++seq) {
    const int a = value_for(2, seq), b = value_for(3, seq);
    const auto r = co_await call(
        flow.w.caller, "var.set_bulk",
        json_params(
            fmt::format(R"({{"i": ["{}", "{}"], "values": [{}, {}], "verify": {}, "retries": 0}})",
                        var_symbol(2), var_symbol(3), a, b, seq % 2 == 0 ? "true" : "false")));
    std::vector<std::string> failed;
    if (r.ok && r.reply != Bytes{0x80}) {
      auto v = orn::value_from_msgpack(r.reply);
      const orn::Value* names = v ? v->get("failed") : nullptr;
      for (const orn::Value& n : names ? names->items() : std::span<const orn::Value>{}) {
        failed.emplace_back(n.as_str().value_or(""));
      }
    }
    std::lock_guard g(flow.mu);
    ++flow.f.bulks;
    if (!r.ok) {
      flow.f.bulk_names_failed += 2;
      continue;
    }
    flow.f.bulk_names_failed += failed.size();
    for (const auto& [j, v] : {std::pair{size_t{2}, a}, std::pair{size_t{3}, b}}) {
      if (std::find(failed.begin(), failed.end(), var_symbol(j)) == failed.end())
        ++flow.good[{j, v}];
    }
  }
}

asio::awaitable<void> get_flow(Flow flow) {
  while (flow.running) {
    const auto r =
        co_await call(flow.w.caller, "var.get", json_params(R"({"i": "MAIN.v0", "retries": 0})"));
    std::optional<int64_t> v;
    if (r.ok) {
      auto value = orn::value_from_msgpack(r.reply);
      if (value) v = integer_of(*value);
    }
    std::lock_guard g(flow.mu);
    ++flow.f.gets;
    if (!r.ok) {
      ++flow.f.gets_failed;
    } else if (!v || (*v != 0 && sent_for(static_cast<int>(*v)) != size_t{0})) {
      ++flow.f.gets_other;
    }
  }
}

asio::awaitable<void> action_flow(Flow flow, size_t unit, uint32_t first_serial) {
  for (uint32_t serial = first_serial; flow.running; ++serial) {
    const int v = value_for(kVars + unit, serial);
    const auto r = co_await call(flow.w.caller, "action", action_params(serial, unit, v));
    std::optional<uint8_t> status;
    for (int i = 0; r.ok && i < 20000; ++i) {
      status = flow.w.watcher->action(serial);
      if (status == 15 || status == 128 || status == 129) break;
      co_await orn::rt::sleep(std::chrono::milliseconds(1));
    }
    std::lock_guard g(flow.mu);
    ++flow.f.actions;
    if (r.ok && status == 15) {
      ++flow.good[{kVars + unit, v}];
    } else {
      ++flow.f.actions_failed;
    }
  }
}

// 2 000 pulled symbols (by default), default timeout 3 s, a pass every 50 ms, actions verified:
// var.set of MAIN.v0 and MAIN.v1 (verified every other time), var.set_bulk of MAIN.v2 and MAIN.v3,
// var.get of MAIN.v0 and an action on each unit, each flowing call after call, while the bridge
// restarts `restarts` times unnoticed (same connection, numbering from the first again) and the
// PLC's program changes `changes` times (answering 1809 and 1808 in turn), 3 to 6 s apart, in a
// shuffled order. With `reuse`, the PLC gives released numbers out again, and an online change
// gives the dropped ones out again.
ChurnFigures churn(const std::string& exe, size_t n, size_t restarts, size_t changes, bool reuse,
                   uint32_t seed, double share = 1.0) {
  World w(n);
  w.timeout = 3.0;
  w.pull_interval = 0.05;
  w.start(exe);
  w.bridge->reuse_numbers(reuse);
  w.watcher->check_values = true;
  ChurnFigures f;
  std::atomic<bool> running{true};
  std::mutex mu;
  std::map<std::pair<size_t, int>, uint64_t> good;
  const uint64_t raw0 = w.watcher->raw(), failed0 = w.watcher->failed();
  std::vector<orn::rt::TaskHandle<void>> flows;
  const auto flow = [&] { return Flow{running, w, f, mu, good}; };
  flows.push_back(w.rt.spawn(set_flow(flow(), 0)));
  flows.push_back(w.rt.spawn(set_flow(flow(), 1)));
  flows.push_back(w.rt.spawn(bulk_flow(flow())));
  flows.push_back(w.rt.spawn(get_flow(flow())));
  for (size_t k = 0; k < kUnits; ++k) {
    flows.push_back(w.rt.spawn(action_flow(flow(), k, static_cast<uint32_t>(1'000'000 * (k + 1)))));
  }
  std::vector<bool> events(restarts, true);
  events.resize(restarts + changes, false);
  std::mt19937 random(seed);
  std::shuffle(events.begin(), events.end(), random);
  for (bool restart : events) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + random() % 3001));
    if (restart) {
      w.bridge->restart();
      ++f.restarts;
    } else if (share < 1.0) {
      // A partial change: the symbols it drops, about `share` of them, chosen afresh each time.
      const std::string salt = "#" + std::to_string(random());
      const auto per_mille = static_cast<size_t>(share * 1000);
      w.bridge->drop_handles(
          {FakeAdsBridge::kErrSymbolNotFound, reuse, [salt, per_mille](const std::string& symbol) {
             return std::hash<std::string>{}(symbol + salt) % 1000 < per_mille;
           }});
      ++f.changes;
    } else {
      w.bridge->drop_handles({f.changes % 2 == 0 ? FakeAdsBridge::kErrSymbolVersionInvalid
                                                 : FakeAdsBridge::kErrSymbolNotFound,
                              reuse});
      ++f.changes;
    }
  }
  // A last quiet spell, then the flows end with their calls.
  std::this_thread::sleep_for(5s);
  running = false;
  for (auto& t : flows) (void)w.rt.block_on(t.join());
  const uint64_t raw = w.watcher->raw();
  if (!w.until([&] { return w.watcher->raw() >= raw + 2 * n; })) {
    die("the puller stopped: " + w.kessop->err());
  }
  f.states = w.watcher->raw() - raw0;
  f.failed_states = w.watcher->failed() - failed0;
  f.releases_before_stop = w.bridge->releases();
  f.stopped = w.stop();
  f.handles = handles_of(*w.bridge);
  f.live_after_stop = w.bridge->live_handles().size();
  f.used_after_release = w.bridge->used_after_release();

  const auto traffic = w.bridge->traffic();
  std::map<std::string, size_t> index;  // written symbols by name
  for (size_t j = 0; j < 2 * kVars; ++j) index[written_symbol(j)] = j;
  std::map<std::pair<size_t, int>, uint64_t> landed;
  bool first = true;
  for (const auto& [name, t] : traffic) {
    f.most_live = std::max(f.most_live, t.most_live);
    const auto own = index.find(name);
    for (const auto& l : t.writes) {
      ++f.writes_landed;
      const int v = from_le16(l.data);
      const auto meant = sent_for(v);
      if (own != index.end() && meant == own->second) {
        ++landed[{own->second, v}];
        continue;
      }
      ++f.writes_elsewhere;
      const double ms = std::chrono::duration<double, std::milli>(l.since_given).count();
      f.elsewhere_ms_least = first ? ms : std::min(f.elsewhere_ms_least, ms);
      f.elsewhere_ms_most = first ? ms : std::max(f.elsewhere_ms_most, ms);
      first = false;
      ++f.elsewhere_by_pair[fmt::format("{} -> {}", meant ? written_symbol(*meant) : "?", name)];
    }
  }
  for (const auto& [key, count] : good) {
    f.good += count;
    const auto it = landed.find(key);
    const uint64_t there = it == landed.end() ? 0 : it->second;
    if (there < count) f.good_not_landed += count - there;
  }
  // A pulled state with another value than its symbol's is a read of another symbol, unless a
  // write that went astray put that value there.
  f.pulled_checked = w.watcher->values_checked();
  for (const auto& [i, v] : w.watcher->other_values()) {
    bool written_there = false;
    const auto t = traffic.find(pulled(i));
    if (t != traffic.end()) {
      for (const auto& l : t->second.writes) written_there |= from_le16(l.data) == v;
    }
    if (!written_there) ++f.pulled_other;
  }
  return f;
}

void print_churn(const ChurnFigures& c, size_t n, bool reuse, const char* changes = "online") {
  fmt::print(
      "  churn, {} pulled, {} silent restarts and {} {} changes, PLC {} numbers:\n"
      "    calls: var.set {} ({} failed), var.set_bulk {} ({} names failed), var.get {} ({} "
      "failed), actions {} ({} not completed)\n"
      "    writes landed {}: on a symbol other than sent for {}{}; answered good {}, of which not "
      "on their own symbol {}\n"
      "    reads with another symbol's bytes: pulled states {} of {} checked, var.get {}; status "
      "-1 states {} of {}\n"
      "    releases before the stop: of a live handle {} (of a number held from before {}), of a "
      "dropped one {}, of an unknown number {}; requests through a number after its release {}\n"
      "    most handles of one symbol at once {}; after the stop: the last life's handles made {}: "
      "released once {}, never {}, dropped {}, more than once {}; bad releases {}; live {}; "
      "stopped {}\n",
      n, c.restarts, c.changes, changes, reuse ? "reusing" : "not reusing", c.sets, c.sets_failed,
      c.bulks, c.bulk_names_failed, c.gets, c.gets_failed, c.actions, c.actions_failed,
      c.writes_landed, c.writes_elsewhere,
      c.writes_elsewhere == 0 ? std::string()
                              : fmt::format(" ({:.1f}-{:.1f} ms after the bridge gave that number)",
                                            c.elsewhere_ms_least, c.elsewhere_ms_most),
      c.good, c.good_not_landed, c.pulled_other, c.pulled_checked, c.gets_other, c.failed_states,
      c.states, c.releases_before_stop.live, c.releases_before_stop.live_carried,
      c.releases_before_stop.dropped, c.releases_before_stop.unknown, c.used_after_release,
      c.most_live, c.handles.made, c.handles.once, c.handles.never, c.handles.dropped,
      c.handles.more, c.handles.bad, c.live_after_stop, c.stopped ? "0" : "no");
  for (const auto& [pair, count] : c.elsewhere_by_pair) {
    fmt::print("      {}: {}\n", pair, count);
  }
  std::fflush(stdout);
}

// --- A replacement that announces itself after it answered the re-creation

struct AnnouncedFigures {
  uint32_t most_live = 0;    // the most handles one symbol had at once after the restart
  size_t symbols_twice = 0;  // symbols that had two or more at once
  size_t live_before_stop = 0;
  Handles handles;  // the new process's, after the stop
  size_t live_after_stop = 0;
  bool every_pass_whole = true;
  bool stopped = false;
};

// `n` pulled symbols (a pass every 0.5 s, default timeout 3 s): the bridge restarts unnoticed and
// numbers its handles from the start; once orn-kessop has made its handles again (both calls of
// the making answered, and a whole pass of good values after it), the new process reports
// "ready"; three passes later, `stop`.
AnnouncedFigures announced(const std::string& exe, size_t n) {
  World w(n);
  w.timeout = 3.0;
  w.pull_interval = 0.5;
  w.start(exe);
  AnnouncedFigures f;
  const auto good = [&] { return w.watcher->raw() - w.watcher->failed(); };
  const size_t makings = w.bridge->count("su_write_read");
  w.bridge->restart();
  w.bridge->reset_peaks();
  const uint64_t good0 = good();
  f.every_pass_whole &= w.until(
      [&] { return w.bridge->count("su_write_read") >= makings + 2 && good() >= good0 + n; }, 120s);
  w.bridge_reports("ready");
  f.every_pass_whole &= w.passes(3);
  for (const auto& [name, t] : w.bridge->traffic()) {
    f.most_live = std::max(f.most_live, t.most_live);
    f.symbols_twice += t.most_live > 1;
  }
  f.live_before_stop = w.bridge->live_handles().size();
  f.stopped = w.stop();
  f.handles = handles_of(*w.bridge);
  f.live_after_stop = w.bridge->live_handles().size();
  return f;
}

// --- Concurrent writes

struct ThroughputFigures {
  uint64_t answered_good = 0, failed = 0, landed = 0;
  double seconds = 0;
};

// `callers` var.set callers at once, each on a symbol of its own, call after call for `secs`
// seconds, while the bridge answers every write 5 ms late: writes one after the other would make
// at most 200 a second.
ThroughputFigures throughput(const std::string& exe, size_t callers, double secs) {
  World w(10, callers);
  w.pull_interval = 0.5;
  w.start(exe);
  w.bridge->script("write", orn::testing::Fault::late(std::chrono::milliseconds(5)));
  ThroughputFigures f;
  std::atomic<bool> running{true};
  std::mutex mu;
  const auto caller = [&](size_t k) -> asio::awaitable<void> {
    for (uint64_t seq = 1; running; ++seq) {
      const auto r =
          co_await call(w.caller, "var.set",
                        json_params(fmt::format(R"({{"i": "{}", "value": {}, "retries": 0}})",
                                                var_symbol(k), seq % 30000)));
      std::lock_guard g(mu);
      ++(r.ok ? f.answered_good : f.failed);
    }
  };
  std::vector<orn::rt::TaskHandle<void>> tasks;
  for (size_t k = 0; k < callers; ++k) tasks.push_back(w.rt.spawn(caller(k)));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  running = false;
  for (auto& t : tasks) (void)w.rt.block_on(t.join());
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& [name, t] : w.bridge->traffic()) f.landed += t.writes.size();
  (void)w.stop();
  return f;
}

// --- Every handle lost at once, at scale

enum class Loss { restart, dropped_1808, dropped_1809 };

struct WholeFigures {
  size_t items = 0;         // published with their new value after the loss
  double recovered_s = -1;  // from the loss until the last of them (-1: not within the wait)
  bool stopped = false;
  double exit_s = 0;  // from SIGTERM
  Handles final_life;
  size_t live_after = 0;
};

// `n` pulled symbols, a pass every 0.5 s, default timeout 3 s, shutdown timeout 10 s: every handle
// lost at once and every value changed; then a second loss, and SIGTERM 0.5 s after the making of
// the handles has begun.
WholeFigures whole(const std::string& exe, size_t n, Loss loss) {
  World w(n);
  w.timeout = 3.0;
  w.pull_interval = 0.5;
  w.shutdown = 10;
  w.start(exe);
  WholeFigures f;
  const auto lose = [&] {
    switch (loss) {
      case Loss::restart:
        w.bridge->restart();
        break;
      case Loss::dropped_1808:
        w.bridge->drop_handles({FakeAdsBridge::kErrSymbolNotFound});
        break;
      case Loss::dropped_1809:
        w.bridge->drop_handles({FakeAdsBridge::kErrSymbolVersionInvalid});
        break;
    }
  };
  w.watcher->expect_values(n, 1);
  const auto lost_at = std::chrono::steady_clock::now();
  lose();
  for (size_t i = 0; i < n; ++i) w.bridge->set_value(pulled(i), le16(static_cast<int>(i) + 1));
  if (w.until([&] { return w.watcher->renewed() >= n; }, 180s)) {
    f.recovered_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lost_at).count();
  }
  f.items = w.watcher->renewed();
  if (!w.passes(2)) die("the puller stopped: " + w.kessop->err());

  const size_t makings = w.bridge->count("su_write_read");
  lose();
  if (!w.until([&] { return w.bridge->count("su_write_read") > makings; }, 60s)) {
    die("no making after the second loss: " + w.kessop->err());
  }
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  w.kessop->signal(SIGTERM);
  const auto code = w.kessop->wait_exit(60s);
  f.exit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  f.stopped = code && *code == 0;
  if (verbose) std::fprintf(stderr, "%s", w.kessop->err().c_str());
  // The final life: the handles the PLC did not drop (after a restart, all the new process has).
  for (const auto& [h, record] : w.bridge->handles()) {
    if (record.dropped != 0) continue;
    ++f.final_life.made;
    if (record.releases == 0) ++f.final_life.never;
    if (record.releases == 1) ++f.final_life.once;
    if (record.releases > 1) ++f.final_life.more;
  }
  f.final_life.bad = w.bridge->bad_releases();
  f.live_after = w.bridge->live_handles().size();
  return f;
}

// --- A making answered after its timeout, across a silent restart

struct LateFigures {
  size_t rounds = 0, sets = 0, sets_failed = 0, gets = 0, gets_failed = 0;
  uint64_t writes_landed = 0, writes_elsewhere = 0, good = 0, good_not_landed = 0;
  Handles handles;  // the last life's, after the stop
  size_t live_after_stop = 0;
  bool stopped = false;
};

LateFigures late(const std::string& exe, size_t rounds) {
  World w(10);
  w.timeout = 3.0;
  w.pull_interval = 3600;  // one pass, at the start: nothing reads in between
  w.start(exe);
  LateFigures f;
  std::map<std::pair<size_t, int>, uint64_t> good;  // (symbol, value) answered good
  const auto set = [&](size_t j, int v) -> asio::awaitable<Outcome> {
    co_return co_await call(
        w.caller, "var.set",
        json_params(fmt::format(R"({{"i": "{}", "value": {}, "retries": 0}})", var_symbol(j), v)));
  };
  for (size_t round = 0; round < rounds; ++round) {
    // Every MAIN.v<k> holds a handle of the bridge's life.
    for (size_t k = 0; k < kVars; ++k) {
      ++f.sets;
      if (w.rt.block_on(set(k, value_for(k, 2 * round))).ok) {
        ++good[{k, value_for(k, 2 * round)}];
      } else {
        ++f.sets_failed;
      }
    }
    uint32_t v0 = 0;
    for (const auto& [h, record] : w.bridge->handles()) {
      if (record.name == var_symbol(0) && record.live()) v0 = h;
    }
    if (v0 == 0) die("MAIN.v0 holds no handle");
    const std::string fresh = "MAIN.f" + std::to_string(round);
    w.bridge->add_symbol(fresh, 2, 2, "INT", le16(0));
    w.bridge->restart(v0);
    const uint64_t held = w.bridge->answers_held();
    w.bridge->hold_answer("su_write_read", 2,
                          std::chrono::duration_cast<orn::rt::Duration>(
                              std::chrono::duration<double>(w.timeout + 0.5)));
    auto outcomes = w.rt.block_on([](World& w, std::string fresh, uint64_t held, size_t round,
                                     decltype(set)& set) -> asio::awaitable<std::vector<Outcome>> {
      auto ex = co_await asio::this_coro::executor;
      auto get = orn::rt::spawn(
          ex, call(w.caller, "var.get", json_params(fmt::format(R"({{"i": "{}"}})", fresh))));
      for (int i = 0; i < 10000 && w.bridge->answers_held() <= held; ++i) {
        co_await orn::rt::sleep(std::chrono::milliseconds(1));
      }
      std::vector<orn::rt::TaskHandle<Outcome>> sets;
      for (size_t k = 0; k < kVars; ++k) {
        sets.push_back(orn::rt::spawn(ex, set(k, value_for(k, 2 * round + 1))));
      }
      std::vector<Outcome> out;
      for (auto& t : sets) {
        auto r = co_await t.join();
        out.push_back(r ? *r : Outcome{});
      }
      auto g = co_await get.join();
      out.push_back(g ? *g : Outcome{});
      co_return out;
    }(w, fresh, held, round, set));
    ++f.rounds;
    for (size_t k = 0; k < kVars; ++k) {
      ++f.sets;
      if (outcomes[k].ok) {
        ++good[{k, value_for(k, 2 * round + 1)}];
      } else {
        ++f.sets_failed;
        if (verbose) std::fprintf(stderr, "  set: %s\n", outcomes[k].error.c_str());
      }
    }
    ++f.gets;
    if (!outcomes[kVars].ok) ++f.gets_failed;
  }
  f.stopped = w.stop();
  if (verbose) std::fprintf(stderr, "%s", w.kessop->err().c_str());
  f.handles = handles_of(*w.bridge);
  f.live_after_stop = w.bridge->live_handles().size();
  std::map<std::pair<size_t, int>, uint64_t> landed;
  for (const auto& [name, t] : w.bridge->traffic()) {
    for (const auto& l : t.writes) {
      ++f.writes_landed;
      const int v = from_le16(l.data);
      const auto meant = sent_for(v);
      if (meant && *meant < kVars && name == var_symbol(*meant)) {
        ++landed[{*meant, v}];
      } else {
        ++f.writes_elsewhere;
      }
    }
  }
  for (const auto& [key, count] : good) {
    f.good += count;
    const auto it = landed.find(key);
    const uint64_t there = it == landed.end() ? 0 : it->second;
    if (there < count) f.good_not_landed += count - there;
  }
  return f;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  size_t changes = 100;
  size_t n = 200;
  size_t stall_pulled = 1000;
  size_t churn_pulled = 2000, churn_restarts = 25, churn_changes = 10;
  size_t announced_pulled = 100000;
  size_t callers = 32;
  double secs = 10;
  size_t whole_pulled = 100000, late_rounds = 20, partial_changes = 30;
  double partial_share = 0.3;
  uint32_t seed = 7;
  std::set<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--kessop") {
      binaries.push_back(value);
    } else if (key == "--changes") {
      changes = std::stoul(value);
    } else if (key == "--verbose") {
      verbose = value == "1";
    } else if (key == "--pulled") {
      n = std::stoul(value);
    } else if (key == "--stall-pulled") {
      stall_pulled = std::stoul(value);
    } else if (key == "--churn-pulled") {
      churn_pulled = std::stoul(value);
    } else if (key == "--restarts") {
      churn_restarts = std::stoul(value);
    } else if (key == "--churn-changes") {
      churn_changes = std::stoul(value);
    } else if (key == "--announced-pulled") {
      announced_pulled = std::stoul(value);
    } else if (key == "--callers") {
      callers = std::stoul(value);
    } else if (key == "--secs") {
      secs = std::stod(value);
    } else if (key == "--whole-pulled") {
      whole_pulled = std::stoul(value);
    } else if (key == "--late-rounds") {
      late_rounds = std::stoul(value);
    } else if (key == "--partial-changes") {
      partial_changes = std::stoul(value);
    } else if (key == "--partial-share") {
      partial_share = std::stod(value);
    } else if (key == "--seed") {
      seed = static_cast<uint32_t>(std::stoul(value));
    } else if (key == "--only") {
      for (size_t from = 0; from <= value.size();) {
        const size_t comma = std::min(value.find(',', from), value.size());
        only.insert(value.substr(from, comma - from));
        from = comma + 1;
      }
    } else {
      die("unknown option " + key);
    }
  }
  if (binaries.empty()) die("usage: drive-kessop-handles --kessop PATH [--kessop PATH ...]");
  const auto runs = [&](const char* scenario) { return only.empty() || only.contains(scenario); };

  for (const auto& exe : binaries) {
    fmt::print("{}\n", exe);
    if (runs("online")) {
      const OnlineFigures o = online(exe, changes, n);
      fmt::print(
          "  online x{}: actions failed {}/{}, var.get failed {}/{}, var.set failed {}/{}, "
          "var.set_bulk names failed {}/{}, values not landed {}, status -1 states {} of {}\n"
          "    handles made {}: released once {}, never {}, dropped and not released {}, more "
          "than once {}; bad releases {}; stopped {}\n",
          changes, o.failed_actions, o.actions, o.failed_gets, o.gets, o.failed_sets, o.sets,
          o.failed_bulk_names, 2 * o.bulks, o.wrong_values, o.failed_states, o.states,
          o.handles.made, o.handles.once, o.handles.never, o.handles.dropped, o.handles.more,
          o.handles.bad, o.stopped ? "0" : "no");
      std::fflush(stdout);
    }
    const std::pair<Change, const char*> changes_of_bridge[] = {
        {Change::lost, "lost 5 s, back as a new process"},
        {Change::replaced, "frozen past the timeout, then replaced"},
        {Change::killed, "killed during a call, back within the timeout"},
        {Change::killed_mute,
         "killed during a call, back within the timeout, start not announced"}};
    for (const auto& [change, what] : changes_of_bridge) {
      if (!runs("restart")) break;
      const RestartFigures r = restart(exe, n, change);
      fmt::print(
          "  restart, {}: symbols not holding what was written to them {}, failed calls {}, "
          "failed actions {}, status -1 states after the return {}\n"
          "    new bridge's handles made {}: released once {}, never {}, more than once {}; bad "
          "releases {}; stopped {}\n",
          what, r.wrong_symbols, r.failed_calls, r.failed_actions, r.failed_states, r.handles.made,
          r.handles.once, r.handles.never, r.handles.more, r.handles.bad, r.stopped ? "0" : "no");
      std::fflush(stdout);
    }
    const struct {
      size_t stalls;
      bool stop_in_stall;
      double shutdown;
      const char* what;
    } stall_runs[] = {{3, false, 0, "three 6 s stalls, then stop"},
                      {1, true, 0, "stop 0.5 s into a 6 s stall"},
                      {1, true, 10, "stop 0.5 s into a 6 s stall, shutdown timeout 10 s"}};
    for (const auto& run : stall_runs) {
      if (!runs("stalls")) break;
      const StallFigures st =
          stalls(exe, stall_pulled, run.stalls, run.stop_in_stall, run.shutdown);
      fmt::print(
          "  {} ({} pulled, timeout 3 s): handles made {}: released once {}, never {}, more than "
          "once {}; bad releases {}; live after the thaw {}; every pass whole {}; stopped {} in "
          "{:.1f} s\n",
          run.what, stall_pulled, st.handles.made, st.handles.once, st.handles.never,
          st.handles.more, st.handles.bad, st.live, st.every_pass_whole ? "yes" : "no",
          st.stopped ? "0" : "no", st.stop_secs);
      std::fflush(stdout);
    }
    for (const bool reuse : {false, true}) {
      if (!runs("churn")) break;
      print_churn(churn(exe, churn_pulled, churn_restarts, churn_changes, reuse, seed + reuse),
                  churn_pulled, reuse);
    }
    if (runs("announced")) {
      const AnnouncedFigures a = announced(exe, announced_pulled);
      fmt::print(
          "  a replacement announced after it answered the re-creation, {} pulled, then stop: "
          "most handles of one symbol at once {} ({} symbols with two or more); live before the "
          "stop {}; after it the new process's handles made {}: released once {}, never {}, more "
          "than once {}; bad releases {}; live {}; every pass whole {}; stopped {}\n",
          announced_pulled, a.most_live, a.symbols_twice, a.live_before_stop, a.handles.made,
          a.handles.once, a.handles.never, a.handles.more, a.handles.bad, a.live_after_stop,
          a.every_pass_whole ? "yes" : "no", a.stopped ? "0" : "no");
      std::fflush(stdout);
    }
    const std::pair<Loss, const char*> losses[] = {
        {Loss::restart, "a silent restart"},
        {Loss::dropped_1808, "an online change dropping every handle (1808)"},
        {Loss::dropped_1809, "an online change dropping every handle (1809)"}};
    for (const auto& [loss, what] : losses) {
      if (!runs("whole")) break;
      const WholeFigures wf = whole(exe, whole_pulled, loss);
      fmt::print(
          "  every handle lost at once by {}, {} pulled, every value changed: {} of {} items "
          "published with their new value, the last {}; then SIGTERM 0.5 s into the making after "
          "a second loss: exit {} in {:.1f} s; the final life's handles made {}: released once "
          "{}, never {}, more than once {}; bad releases {}; live after the exit {}\n",
          what, whole_pulled, wf.items, whole_pulled,
          wf.recovered_s < 0 ? std::string("not within 180 s")
                             : fmt::format("{:.2f} s after the loss", wf.recovered_s),
          wf.stopped ? "0" : "not 0", wf.exit_s, wf.final_life.made, wf.final_life.once,
          wf.final_life.never, wf.final_life.more, wf.final_life.bad, wf.live_after);
      std::fflush(stdout);
    }
    if (runs("late")) {
      const LateFigures l = late(exe, late_rounds);
      fmt::print(
          "  {} rounds of a making answered 0.5 s after its timeout across a silent restart, with "
          "writes to symbols holding numbers of the old life: var.set {} ({} failed), var.get of "
          "the new symbol {} ({} failed); writes landed {}: on a symbol other than sent for {}; "
          "answered good {}, of which not on their own symbol {}\n"
          "    after the stop: the last life's handles made {}: released once {}, never {}, more "
          "than once {}; bad releases {}; live {}; stopped {}\n",
          l.rounds, l.sets, l.sets_failed, l.gets, l.gets_failed, l.writes_landed,
          l.writes_elsewhere, l.good, l.good_not_landed, l.handles.made, l.handles.once,
          l.handles.never, l.handles.more, l.handles.bad, l.live_after_stop,
          l.stopped ? "0" : "no");
      std::fflush(stdout);
    }
    for (const bool reuse : {false, true}) {
      if (!runs("partial")) break;
      print_churn(
          churn(exe, churn_pulled, 0, partial_changes, reuse, seed + 2 + reuse, partial_share),
          churn_pulled, reuse, fmt::format("partial ({:.0f} %)", partial_share * 100).c_str());
    }
    if (runs("throughput")) {
      const ThroughputFigures t = throughput(exe, callers, secs);
      fmt::print(
          "  {} var.set callers at once, each write answered 5 ms late: {} answered good in "
          "{:.1f} s ({:.0f}/s; one after the other would make 200/s at most), {} failed, {} "
          "writes landed\n",
          callers, t.answered_good, t.seconds, static_cast<double>(t.answered_good) / t.seconds,
          t.failed, t.landed);
      std::fflush(stdout);
    }
  }
  return 0;
}
