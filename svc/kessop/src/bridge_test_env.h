// The controller's process-wide cells can be set once per process, so the runtime tests share one
// world: the broker double, the simulated ADS bridge registered as "orn.adsbr", and the
// controller's RPC client, with TIMEOUT 1 s, DEVICE_ADDR 1.2.3.4.5.6:851 and no VERIFY_DELAY.
// Tests keep out of each other's way by using symbol names of their own and by looking only at
// the calls made after a mark (included by *_test.cpp files only).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "orn-common/runtime/runtime.h"
#include "svc/kessop/src/cells.h"
#include "testing/ads_bridge.h"
#include "testing/bus_fixture.h"

namespace kessop::test {

using Bridge = orn::testing::FakeAdsBridge;
using Call = orn::testing::ScriptedService::Call;

inline constexpr auto kBridgeTimeout = std::chrono::seconds(1);

class BridgeEnv {
 public:
  static BridgeEnv& get() {
    static BridgeEnv* env = [] {
      auto* e = new BridgeEnv;
      ::testing::AddGlobalTestEnvironment(new Teardown(e));
      return e;
    }();
    return *env;
  }

  orn::testing::BusFixture& bus() { return *bus_; }
  Bridge& bridge() { return *bridge_; }

  // Runs `task` as a task of its own, as the service's are, so that the handle gate's check of
  // a task taking it twice applies to it; what it throws is thrown here.
  template <class T>
  T run(asio::awaitable<T> task) {
    return bus_->rt().block_on(spawned(std::move(task)));
  }

  // The number of calls the bridge has had, and those after such a mark.
  size_t mark() const { return bridge_->calls().size(); }
  std::vector<Call> calls_since(size_t mark) const {
    auto all = bridge_->calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

 private:
  // Stops the RPC client before the runtime goes (the client itself stays in its cell).
  class Teardown : public ::testing::Environment {
   public:
    explicit Teardown(BridgeEnv* env) : env_(env) {}
    void TearDown() override {
      env_->run([](std::shared_ptr<corvel::RpcClient> rpc) -> asio::awaitable<void> {
        co_await rpc->shutdown();
      }(*RPC.get()));
      env_->bus_.reset();
    }

   private:
    BridgeEnv* env_;
  };

  template <class T>
  static asio::awaitable<T> spawned(asio::awaitable<T> task) {
    auto done = co_await orn::rt::spawn(co_await asio::this_coro::executor, std::move(task)).join();
    if (!done) throw std::runtime_error(done.error().display());
    if constexpr (!std::is_void_v<T>) co_return std::move(*done);
  }

  BridgeEnv() : bus_(std::make_unique<orn::testing::BusFixture>()) {
    bridge_ = std::make_shared<Bridge>();
    bus_->client("orn.adsbr", bridge_);
    auto rpc = bus_->client("orn.kessop.test");
    EXPECT_TRUE(set_once(TIMEOUT, orn::Duration::from_chrono(kBridgeTimeout), "TIMEOUT"));
    EXPECT_TRUE(set_once(DEVICE_ADDR, AmsAddr{{1, 2, 3, 4, 5, 6}, 851}, "DEVICE_ADDR"));
    EXPECT_TRUE(set_once(BRIDGE_ID, std::string("orn.adsbr"), "BRIDGE_ID"));
    EXPECT_TRUE(set_once(RPC, std::move(rpc), "RPC"));
    EXPECT_TRUE(set_once(VERIFY_DELAY, std::optional<orn::Duration>(), "VERIFY_DELAY"));
  }

  std::unique_ptr<orn::testing::BusFixture> bus_;
  std::shared_ptr<Bridge> bridge_;
};

// The settings a test changes, put back when it ends.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : env_(BridgeEnv::get()) {}
  ~BridgeTest() override {
    BULK_ALLOW = true;
    CHECK_READY = true;
    RESTART_BRIDGE_ON_PANIC = false;
  }

  Bridge& bridge() { return env_.bridge(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    return env_.run(std::move(task));
  }
  size_t mark() const { return env_.mark(); }
  std::vector<Call> calls_since(size_t mark) const { return env_.calls_since(mark); }
  // The methods of those calls.
  std::vector<std::string> methods_since(size_t mark) const {
    std::vector<std::string> out;
    for (const auto& c : calls_since(mark)) out.push_back(c.method);
    return out;
  }

  BridgeEnv& env_;
};

// A steady clock the tests move by hand (for the deadline rules of the retry loops).
struct ManualClock {
  static inline std::atomic<int64_t> offset_ns{0};
  static std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(offset_ns.load()));
  }
  static void advance(std::chrono::nanoseconds d) { offset_ns += d.count(); }
};

}  // namespace kessop::test
