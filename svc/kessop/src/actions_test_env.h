// The controller's own methods and action queues as the runtime's tests meet them (included by
// *_test.cpp files only), in the shared world of bridge_test_env.h (the broker, the simulated
// bridge "orn.adsbr", the cells): the controller's handlers on a bus client of their own,
// "kessop.ctl", serving the six methods as the dispatch does once the service is ready; a caller
// client; the tracker and the action queues of a few units with their workers, set once for the
// process. The state queue is drained into a list the tests read; nothing is published.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/value.h"
#include "orn-common/value_json.h"
#include "svc/kessop/src/actions.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/bridge_test_env.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/main.h"
#include "svc/kessop/src/oapi.h"

namespace kessop::test {

using orn::testing::FakeAdsBridge;

inline constexpr std::string_view kController = "kessop.ctl";
// The capacity of every unit's action queue here.
inline constexpr size_t kActionQueueSize = 2;

// The PLC symbols these tests add to the bridge.
inline constexpr std::string_view kInt16 = "ACT.i16";      // INT16
inline constexpr std::string_view kNeg = "ACT.neg";        // INT16 -5, never written
inline constexpr std::string_view kReal = "ACT.lreal";     // REAL64
inline constexpr std::string_view kText = "ACT.text";      // STRING(80)
inline constexpr std::string_view kSpare = "ACT.spare";    // INT16, for var.set and var.set_bulk
inline constexpr std::string_view kSpare2 = "ACT.spare2";  // INT16
inline constexpr std::string_view kArray = "ACT.arr";      // ARRAY [0..2] OF INT, never written
inline constexpr std::string_view kDint = "ACT.dint";      // DINT
inline constexpr std::string_view kUdint = "ACT.udint";    // UDINT

// The units of the action map and what they write.
inline constexpr std::string_view kUnitInt = "unit:t/int";            // kInt16, as it comes
inline constexpr std::string_view kUnitScaled = "unit:t/scaled";      // kReal, times 10
inline constexpr std::string_view kUnitText = "unit:t/text";          // kText, as it comes
inline constexpr std::string_view kUnitDint = "unit:t/dint";          // kDint, as it comes
inline constexpr std::string_view kUnitNoHandle = "unit:t/nohandle";  // no handle
inline constexpr std::string_view kUnitClosing = "unit:t/closing";    // no handle; its queue is
                                                                      // closed by a test

// The topic of the items a test puts into the state queue only to fill it; never kept.
inline constexpr std::string_view kFillTopic = "ACT/test/fill";

// Every state queue item drained so far, in queue order. The drain can be held, so that a test
// finds the queue full.
class Drained {
 public:
  Drained() { std::tie(go_tx_, go_rx_) = orn::rt::Channel<int>::open(1); }

  void add(StateMessage item) {
    if (item.topic() == kFillTopic) return;
    std::lock_guard g(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<StateMessage> items() const {
    std::lock_guard g(mu_);
    return items_;
  }

  // The drain's side: whether to hold, and the wait for being let go.
  bool held() const { return hold_.load(); }
  asio::awaitable<void> wait_until_let_go() {
    holding_ = true;
    (void)co_await go_rx_.recv();
    holding_ = false;
  }
  // The test's side.
  void hold() { hold_ = true; }
  bool holding() const { return holding_.load(); }
  void let_go() {
    hold_ = false;
    (void)go_tx_.try_send(1);
  }

 private:
  mutable std::mutex mu_;
  std::vector<StateMessage> items_;
  std::atomic<bool> hold_{false};
  std::atomic<bool> holding_{false};
  orn::rt::Channel<int>::Sender go_tx_;
  orn::rt::Channel<int>::Receiver go_rx_;
};

// The controller's handlers past the dispatch's gate: the six methods only. Counts the `action`
// requests taken up.
class OapiHandlers : public corvel::RpcHandlers {
 public:
  explicit OapiHandlers(StateSender state_tx)
      : handlers_(controller_service_info(), std::move(state_tx)) {}
  asio::awaitable<std::optional<corvel::RpcReply>> handle_request(
      corvel::RpcEvent request, corvel::LaterAnswer& later) override {
    const std::string method(request.method_text().value_or(""));
    if (method == "action") ++actions_;
    co_return co_await handle_oapi_call(handlers_, method, std::move(request), later);
  }
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    co_return co_await corvel::answer_here(*this, std::move(request));
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
  size_t actions() const { return actions_.load(); }

 private:
  ControllerHandlers handlers_;
  std::atomic<size_t> actions_{0};
};

inline std::vector<uint8_t> le16(int16_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)};
}

class ActionsEnv {
 public:
  static ActionsEnv& get() {
    static ActionsEnv* env = new ActionsEnv;
    return *env;
  }

  orn::testing::BusFixture& bus() { return world_.bus(); }
  FakeAdsBridge& bridge() { return world_.bridge(); }
  const std::shared_ptr<corvel::RpcClient>& caller() const { return caller_; }
  const Drained& drained() const { return drained_; }
  // The `action` requests taken up so far.
  size_t actions() const { return handlers_->actions(); }

  // Holds the drain of the state queue and fills the queue up; every later sender waits until
  // let_go().
  void fill_state_queue() {
    drained_.hold();
    // Wakes a drain that waits for an item, so that it sees the hold.
    bus().rt().block_on([](StateSender tx) -> asio::awaitable<void> {
      co_await tx.send(StateMessage(kFillTopic, {}));
    }(state_tx_));
    ASSERT_TRUE(bus().eventually([&] { return drained_.holding(); }));
    while (state_tx_.try_send(StateMessage(kFillTopic, {})) == orn::rt::SendResult::Sent) {
    }
  }
  void let_go() { drained_.let_go(); }

 private:
  ActionsEnv() : world_(BridgeEnv::get()) {
    bridge().add_symbol({std::string(kInt16), 2, 2, 0, "INT", {}});
    bridge().add_symbol({std::string(kNeg), 2, 2, 0, "INT", le16(-5)});
    bridge().add_symbol({std::string(kReal), 5, 8, 0, "LREAL", {}});
    bridge().add_symbol({std::string(kText), 30, 81, 0, "STRING(80)", {}});
    bridge().add_symbol({std::string(kSpare), 2, 2, 0, "INT", {}});
    bridge().add_symbol({std::string(kSpare2), 2, 2, 0, "INT", {}});
    bridge().add_symbol({std::string(kArray), 2, 6, 0, "ARRAY [0..2] OF INT", {}});
    bridge().add_symbol({std::string(kDint), 3, 4, 0, "DINT", {}});
    bridge().add_symbol({std::string(kUdint), 19, 4, 0, "UDINT", {}});

    auto [state_tx, state_rx] = StateQueue::open(1024);
    state_tx_ = state_tx;
    handlers_ = std::make_shared<OapiHandlers>(state_tx);
    bus().client(std::string(kController), handlers_);
    caller_ = bus().client("test.caller");
    // On a thread of its own: the senders it lets on after a hold all start again at once.
    drain_rt_.spawn(drain(std::move(state_rx), &drained_));

    ActionMapTable map;
    const std::pair<std::string_view, std::string_view> units[] = {
        {kUnitInt, kInt16}, {kUnitScaled, kReal},      {kUnitText, kText},
        {kUnitDint, kDint}, {kUnitNoHandle, "ACT.nx"}, {kUnitClosing, "ACT.nx"}};
    for (const auto& [oid, symbol] : units) {
      ActionMap entry;
      entry.symbol = std::string(symbol);
      if (oid == kUnitScaled) entry.transform = {Task{TransformFunc::Multiply, {10}}};
      if (oid != kUnitNoHandle && oid != kUnitClosing) {
        // Made for the units alone, outside the shared cache, whose handles other tests release.
        const std::string names[] = {entry.symbol};
        auto h = bus().rt().block_on(create_handles(names));
        EXPECT_TRUE(h && h->size() == 1 && check_symbol_handle(*h->front())) << symbol;
        if (h && h->size() == 1) entry.handle = h->front();
      }
      map.emplace(*orn::OID::parse(oid), std::move(entry));
    }
    EXPECT_TRUE(init_action_tracker(map));
    EXPECT_TRUE(start_action_queues(bus().rt().executor(), map, kActionQueueSize, state_tx));
  }

  static asio::awaitable<void> drain(StateReceiver rx, Drained* out) {
    for (;;) {
      if (out->held()) {
        co_await out->wait_until_let_go();
        continue;
      }
      std::vector<StateMessage> items;
      if (!co_await rx.recv_some(items)) co_return;
      for (auto& item : items) out->add(std::move(item));
    }
  }

  BridgeEnv& world_;
  orn::rt::Runtime drain_rt_{1};
  StateSender state_tx_;
  std::shared_ptr<OapiHandlers> handlers_;
  std::shared_ptr<corvel::RpcClient> caller_;
  Drained drained_;
};

inline ActionsEnv& env() { return ActionsEnv::get(); }

// --- Calls

struct CallResult {
  bool ok = false;
  std::vector<uint8_t> payload;  // the reply, or the error's data
  int16_t code = 0;              // of an error
  bool has_data = false;         // an error carried data
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// One call of a controller method, as a task of the test's own.
inline asio::awaitable<CallResult> call_task(
    std::string method, std::vector<uint8_t> params,
    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto r =
      co_await env().caller()->call(kController, method, params, corvel::QoS::Processed, timeout);
  CallResult out;
  if (r) {
    out.ok = true;
    auto p = r->payload();
    out.payload.assign(p.begin(), p.end());
  } else {
    out.code = r.error().code;
    out.has_data = r.error().data.has_value() && !r.error().data->empty();
    if (r.error().data) out.payload = *r.error().data;
  }
  co_return out;
}

inline CallResult call(std::string_view method, const std::vector<uint8_t>& params,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  return env().bus().rt().block_on(call_task(std::string(method), params, timeout));
}

// --- Parameter payloads

inline std::array<uint8_t, 16> uuid_of(uint32_t n) {
  std::array<uint8_t, 16> u{};
  u[0] = 0x5a;
  std::memcpy(u.data() + 12, &n, 4);
  return u;
}

// The params of `action`: a map of uuid, i, timeout (µs), priority, and `params` when given.
inline std::vector<uint8_t> action_params_of(const std::array<uint8_t, 16>& uuid,
                                             std::string_view oid,
                                             const std::optional<orn::Value>& params,
                                             uint64_t timeout_us = 5'000'000) {
  orn::msgpack::Buffer b;
  orn::msgpack::write_map_header(b, params ? 5 : 4);
  orn::msgpack::write_str(b, "uuid");
  orn::msgpack::write_bin(b, uuid);
  orn::msgpack::write_str(b, "i");
  orn::msgpack::write_str(b, oid);
  orn::msgpack::write_str(b, "timeout");
  orn::msgpack::write_uint(b, timeout_us);
  orn::msgpack::write_str(b, "priority");
  orn::msgpack::write_uint(b, 100);
  if (params) {
    orn::msgpack::write_str(b, "params");
    params->write_msgpack(b);
  }
  return b;
}

// The same with `params` from a JSON text.
inline std::vector<uint8_t> action_params(const std::array<uint8_t, 16>& uuid, std::string_view oid,
                                          std::optional<std::string_view> params_json,
                                          uint64_t timeout_us = 5'000'000) {
  std::optional<orn::Value> params;
  if (params_json) {
    auto v = orn::json_to_value(*params_json);
    EXPECT_TRUE(v.has_value()) << *params_json;
    params = v ? std::move(*v) : orn::Value();
  }
  return action_params_of(uuid, oid, params, timeout_us);
}

// A params block from a JSON text.
inline std::vector<uint8_t> json_params(std::string_view json) {
  auto v = orn::json_to_value(json);
  EXPECT_TRUE(v.has_value()) << json;
  orn::msgpack::Buffer b;
  if (v) v->write_msgpack(b);
  return b;
}

// --- Events

struct SeenEvent {
  std::string topic;
  uint8_t status = 0;
  std::optional<std::string> err;
  std::optional<int64_t> exitcode;
  std::vector<std::string> keys;
};

// The action events of `uuid` drained so far, in queue order.
inline std::vector<SeenEvent> events_of(const std::array<uint8_t, 16>& uuid) {
  std::vector<SeenEvent> out;
  for (const auto& item : env().drained().items()) {
    auto v = orn::value_from_msgpack(item.payload());
    if (!v || v->kind() != orn::Value::Kind::Map) continue;
    SeenEvent e;
    e.topic = item.topic();
    bool mine = false;
    for (const auto& entry : v->entries()) {
      const std::string key(entry.key.as_str().value_or(""));
      e.keys.push_back(key);
      if (key == "uuid") {
        auto b = entry.value.as_bytes();
        mine = b && b->size() == 16 && std::memcmp(b->data(), uuid.data(), 16) == 0;
      } else if (key == "status") {
        e.status = static_cast<uint8_t>(entry.value.as_unsigned().value_or(0));
      } else if (key == "err") {
        e.err = std::string(entry.value.as_str().value_or(""));
      } else if (key == "exitcode") {
        if (auto u = entry.value.as_unsigned()) e.exitcode = static_cast<int64_t>(*u);
        if (auto i = entry.value.as_signed()) e.exitcode = *i;
      }
    }
    if (mine) out.push_back(std::move(e));
  }
  return out;
}

// Waits (bounded) until `uuid` has an event of a final status (15, 128 or 129); its events.
inline std::vector<SeenEvent> final_events_of(const std::array<uint8_t, 16>& uuid) {
  std::vector<SeenEvent> got;
  env().bus().eventually([&] {
    got = events_of(uuid);
    for (const auto& e : got) {
      if (e.status == 15 || e.status == 128 || e.status == 129) return true;
    }
    return false;
  });
  return got;
}

// Holds the bridge's writes and queues an action on `unit`; returns once its write has reached
// the bridge, where it waits for FakeAdsBridge::release().
inline void accept_held(const std::array<uint8_t, 16>& uuid, std::string_view unit,
                        std::string_view params_json) {
  env().bridge().script("write", orn::testing::Fault::hold());
  const size_t writes = env().bridge().count("write");
  auto r = call("action", action_params(uuid, unit, params_json));
  ASSERT_TRUE(r.ok) << r.code << " " << r.text();
  ASSERT_TRUE(env().bus().eventually([&] { return env().bridge().count("write") > writes; }));
}

// Lets the held writes through; later ones are not held.
inline void release_writes() {
  env().bridge().script("write", orn::testing::Fault{});
  env().bridge().release();
}

inline std::vector<uint8_t> statuses(const std::vector<SeenEvent>& events) {
  std::vector<uint8_t> out;
  for (const auto& e : events) out.push_back(e.status);
  return out;
}

}  // namespace kessop::test
