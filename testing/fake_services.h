// Stand-ins for two platform peers outside this system, written from what the collector and the
// replicator expect of them: the node's core and a history database service. Each serves its
// methods over the bus from tables the test (or a JSON file, see fake_service_main.cpp) fills,
// records every call it gets, and can be scripted to answer a call with an error, with other
// bytes, or late.
//
// The core ("orn.core"):
//   test                                          {"active": true}
//   item.state {i: [mask], exclude: [mask], include_binary_values}
//                                                 [FullItemStateConnected] of the items one mask
//                                                 of i selects and none of exclude does
//   item.list  {i: [mask], exclude: [mask]|nil, node: ".local"|nil}
//                                                 [{"oid"}] of the same selection, only this
//                                                 node's items when node is ".local"
// A history database ("orn.db.<name>"):
//   test                                          empty result
//   state_log {i: oid, t_start: secs|nil, t_end: secs|nil, xopts: {..}}
//                                                 the records kept for the item whose "t" lies in
//                                                 the range (ends included; records without a
//                                                 numeric "t" always), in the order added
//   state_history {i: oid, t_start, t_end, compact}
//                                                 {"t": [the "t" of the same records]}
// Parameters that do not decode are answered with InvalidData and the decoder's text, other
// methods with -32601.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/item_state.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/value.h"

namespace orn::testing {

// How a scripted call is answered instead of the service's own answer.
struct Fault {
  std::optional<RpcError> error{};              // this error reply
  std::optional<std::vector<uint8_t>> reply{};  // these bytes as the result
  rt::Duration delay = rt::Duration::zero();    // the answer comes this much later
  bool held = false;                            // the answer waits for release()

  static Fault fail(int16_t code, std::string_view message) {
    return {.error = RpcError{code, std::vector<uint8_t>(message.begin(), message.end())}};
  }
  static Fault answer(std::vector<uint8_t> bytes) { return {.reply = std::move(bytes)}; }
  static Fault late(rt::Duration delay) { return {.delay = delay}; }
  static Fault hold() { return {.held = true}; }
};

// The call log and the script of a double; the answers are the subclass's.
class ScriptedService : public corvel::RpcHandlers {
 public:
  struct Call {
    std::string method;
    std::vector<uint8_t> params;
  };

  // Calls of `method` from now on meet `fault`: every one, or only the `nth` call of the method
  // counted from the first it ever got (1 is the first). A later script for the same call wins.
  void script(std::string method, Fault fault, std::optional<size_t> nth = std::nullopt);
  // The calls so far, in the order they came, all or those of one method.
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method) const;
  size_t count(std::string_view method) const;
  // Lets the held calls that have come so far be answered; later ones wait for the next release.
  void release() { ++releases_; }
  // Whether calls are kept (the default); a benchmark that makes many turns it off, and with it
  // the call log and scripts for the `nth` call.
  void record_calls(bool on) {
    std::lock_guard g(mu_);
    recording_ = on;
  }

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override;
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }

 protected:
  // The service's own answer.
  virtual corvel::RpcReply answer(std::string_view method, std::span<const uint8_t> params) = 0;

  mutable std::mutex mu_;
  // Forgets every script, with mu_ held: a call looked up from now on meets no fault.
  void clear_script_locked() { script_.clear(); }

 private:
  struct Scripted {
    std::string method;
    std::optional<size_t> nth;
    Fault fault;
  };
  std::vector<Call> calls_;
  bool recording_ = true;
  std::vector<Scripted> script_;
  std::atomic<uint64_t> releases_{0};
};

class FakeCore : public ScriptedService {
 public:
  struct Item {
    FullItemStateConnected state;  // its OID and current state
    bool local = true;             // false: an item of another node
  };

  // Adds an item, or replaces the one with the same OID.
  void set_item(Item item);
  void set_item(FullItemStateConnected state, bool local = true) {
    set_item(Item{std::move(state), local});
  }

 protected:
  corvel::RpcReply answer(std::string_view method, std::span<const uint8_t> params) override;

 private:
  std::vector<Item> items_;
};

class FakeHistory : public ScriptedService {
 public:
  // Keeps `record` for the item `oid` and answers it back as it is: a test may leave fields
  // out, give them other types or another OID.
  void add(std::string oid, Value record);
  // A record of the fields a history database gives: oid, status, value (none: left out), t.
  static Value record(std::string_view oid, int16_t status, std::optional<Value> value, double t);

 protected:
  corvel::RpcReply answer(std::string_view method, std::span<const uint8_t> params) override;

 private:
  // The records of `oid` in the range, in the order added.
  std::vector<const Value*> select(std::string_view oid, std::optional<double> t_start,
                                   std::optional<double> t_end) const;

  std::map<std::string, std::vector<Value>, std::less<>> records_;
};

}  // namespace orn::testing
