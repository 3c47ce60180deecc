// Helpers of the replicator's client tests (included by *_test.cpp files only): mailbox blocks of
// state records, and a bus watcher of the replicated states.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvel/rpc_client.h"
#include "kst-mailbox/block.h"
#include "orn-common/record_test_util.h"
#include "orn-common/value.h"

namespace vantle::test {

// A state record of `oid` whose value, ieid and time carry `seq`.
inline std::vector<uint8_t> state_record(std::string_view oid, uint64_t seq) {
  using orn::rectest::mp;
  return mp()
      .map(5)
      .s("oid")
      .s(oid)
      .s("status")
      .i(1)
      .s("value")
      .u(seq)
      .s("ieid")
      .arr(2)
      .u(1)
      .u(seq)
      .s("t")
      .f(static_cast<double>(seq))
      .b;
}

// A block of `n` state records of `oid`, values from `first` on.
inline std::vector<uint8_t> block_of(std::string_view oid, uint64_t first, size_t n) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < n; ++k) {
    auto r =
        kst_mailbox::append_frame(out, kst_mailbox::FRAME_KIND_STATE, state_record(oid, first + k));
    EXPECT_TRUE(r.has_value());
  }
  return out;
}

// Collects the replicated states published on a bus, as "<topic> <node> <value>".
class Replicated final : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
    co_return tl::unexpected(orn::RpcError{-32601, std::nullopt});
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr f) override {
    auto v = orn::value_from_msgpack(f->payload());
    const orn::Value* node = v ? v->get("node") : nullptr;
    const orn::Value* value = v ? v->get("value") : nullptr;
    std::lock_guard g(mu_);
    seen_.push_back(fmt::format("{} {} {}", f->topic().value_or(""),
                                node && node->as_str() ? *node->as_str() : "?",
                                value && value->as_unsigned() ? *value->as_unsigned() : 0));
    co_return;
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  // What was seen so far, forgotten.
  std::vector<std::string> take() {
    std::lock_guard g(mu_);
    return std::exchange(seen_, {});
  }
  size_t count() {
    std::lock_guard g(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Subscribes the client and waits until the broker has taken the subscription.
inline asio::awaitable<void> subscribe(std::shared_ptr<corvel::RpcClient> c,
                                       std::vector<std::string> topics) {
  auto bus = c->client();
  auto g = co_await bus->lock();
  auto confirm = co_await g->subscribe_bulk(topics, corvel::QoS::Processed);
  if (confirm && *confirm) (void)co_await (*confirm)->recv();
}

}  // namespace vantle::test
