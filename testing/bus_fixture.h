// A runtime with the broker double on a UNIX socket in a temporary directory, for tests of service
// code that talks over the bus: clients with their RPC layer, and a watcher that collects the
// publications of some topics (included by *_test.cpp files only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/ipc_client.h"
#include "corvel/rpc_client.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/value.h"
#include "testing/broker.h"
#include "testing/test_support.h"

namespace orn::testing {

// Handlers that answer nothing: for a client that only calls and publishes.
class NoHandlers : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// One publication as a watcher saw it.
struct Seen {
  std::string topic;
  std::vector<uint8_t> payload;
};

class BusFixture {
 public:
  BusFixture() : rt_(2) {
    corvel::BrokerConfig config;
    config.unix_path = dir_.file("bus.sock");
    auto b = corvel::Broker::start(rt_.executor(), config);
    EXPECT_TRUE(b.has_value()) << b.error().display();
    if (b) broker_ = std::move(*b);
  }
  ~BusFixture() {
    rpcs_.clear();
    if (broker_) broker_->stop();
  }
  BusFixture(const BusFixture&) = delete;
  BusFixture& operator=(const BusFixture&) = delete;

  rt::Runtime& rt() { return rt_; }
  corvel::Broker& broker() { return *broker_; }
  const std::string& path() const { return broker_->unix_path(); }
  std::string file(std::string_view name) const { return dir_.file(name); }

  // A client registered as `name` with its RPC layer; kept until the fixture ends.
  std::shared_ptr<corvel::RpcClient> client(
      const std::string& name,
      std::shared_ptr<corvel::RpcHandlers> handlers = std::make_shared<NoHandlers>()) {
    return client_over(
        name, [](std::unique_ptr<corvel::BusClient> c) { return c; }, handlers);
  }
  // The same with the connection wrapped by `wrap` (a double that changes what it does).
  template <class Wrap>
  std::shared_ptr<corvel::RpcClient> client_over(const std::string& name, Wrap wrap,
                                                 std::shared_ptr<corvel::RpcHandlers> handlers) {
    auto c = rt_.block_on(corvel::IpcClient::connect(corvel::test::config_for(path(), name)));
    EXPECT_TRUE(c.has_value()) << c.error().display();
    if (!c) return nullptr;
    std::unique_ptr<corvel::BusClient> bus =
        wrap(std::unique_ptr<corvel::BusClient>(std::move(*c)));
    auto rpc = corvel::RpcClient::create(rt_.executor(), std::move(bus), std::move(handlers));
    rpcs_.push_back(rpc);
    return rpc;
  }

  // Collects every publication on the topics (subscribed before this returns).
  class Watcher : public corvel::RpcHandlers {
   public:
    asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
      co_return tl::unexpected(RpcError{-32601, std::nullopt});
    }
    asio::awaitable<void> handle_frame(corvel::FramePtr f) override {
      std::lock_guard g(mu_);
      auto p = f->payload();
      seen_.push_back({std::string(f->topic().value_or("")), {p.begin(), p.end()}});
      co_return;
    }
    std::vector<Seen> seen() {
      std::lock_guard g(mu_);
      return seen_;
    }
    size_t count() {
      std::lock_guard g(mu_);
      return seen_.size();
    }
    // The statuses a service reported on SVC/ST so far ("ready", "terminating"; "?" for a
    // report without a text status).
    std::vector<std::string> statuses() {
      std::vector<std::string> out;
      for (const auto& s : seen()) {
        if (s.topic != "SVC/ST") continue;
        auto v = value_from_msgpack(s.payload);
        const Value* st = v ? v->get("status") : nullptr;
        out.push_back(st && st->as_str() ? std::string(*st->as_str()) : "?");
      }
      return out;
    }

   private:
    std::mutex mu_;
    std::vector<Seen> seen_;
  };

  std::shared_ptr<Watcher> watch(const std::string& name, std::vector<std::string> topics) {
    auto w = std::make_shared<Watcher>();
    auto rpc = client(name, w);
    rt_.block_on([](std::shared_ptr<corvel::RpcClient> rpc,
                    std::vector<std::string> topics) -> asio::awaitable<void> {
      auto bus = rpc->client();
      auto c = co_await bus->lock();
      auto confirm = co_await c->subscribe_bulk(topics, corvel::QoS::Processed);
      EXPECT_TRUE(confirm.has_value());
      if (confirm && *confirm) (void)co_await (*confirm)->recv();
    }(rpc, std::move(topics)));
    return w;
  }

  // Waits until `done` holds (bounded); false when it never did.
  bool eventually(std::function<bool()> done) {
    return rt_.block_on(corvel::test::eventually(std::move(done)));
  }

  // Waits until `watcher` saw the service `target` report "ready" and the service answers a
  // `test` call from `caller`. A service serves once the broker has acknowledged its "ready" to
  // it, which can come a moment after the status reached the watcher; until then it answers
  // NotReady. Bounded; false when either never came.
  bool serving(Watcher& watcher, corvel::RpcClient& caller, std::string_view target) {
    if (!eventually([&] { return watcher.statuses() == std::vector<std::string>{"ready"}; })) {
      return false;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      auto r =
          rt_.block_on(caller.call(target, "test", corvel::BusPayload(), corvel::QoS::Processed));
      if (r) return true;
      if (r.error().code != error_code(ErrorKind::NotReady)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  corvel::test::TempDir dir_;
  rt::Runtime rt_;
  std::shared_ptr<corvel::Broker> broker_;
  std::vector<std::shared_ptr<corvel::RpcClient>> rpcs_;
};

}  // namespace orn::testing
