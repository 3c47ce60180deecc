// The pull pass: one read of every pulled PLC symbol, turned into raw item states for the state
// queue.
//
// 1. All symbols are read in one sum-up read through the bridge; a failed read is tried again,
//    up to RETRIES more times, while TIMEOUT has not passed since the pass began (after that the
//    error is "Timed out"). A read that still fails is logged through the log reducer (key "pull")
//    and runs the critical stop; nothing is queued. Before each attempt, symbols whose entry lost
//    its handle (given back by a critical stop, or forgotten because the PLC no longer knew it)
//    get a live entry again, all in one creation; a symbol that cannot have one fails its items
//    with the reason, and is tried again on the next pass. A creation that fails as a whole fails
//    the attempt. No handle is made once the service stops.
// 2. Each symbol's result feeds its tasks: the value itself or, with `idx`, an element of an
//    array value (`idx` 0 also takes a scalar); with a transform chain the value is converted to
//    a number and run through the chain. A task that gets its value gives a state of status 1
//    with it; an item whose symbol or task failed gives status -1, and keeps the value of
//    another task of the same item when there is one. A symbol the bridge returned no result for
//    fails its items too.
// 3. With the pull cache on, states that repeat what was queued for their item are dropped.
// 4. Each remaining state is encoded and put into the state queue on "RAW/" + the item's path
//    form. While the queue is full the pass waits for room, but never past the start of the next
//    pass: what still does not fit then (or finds the queue closed) is dropped, and the pass's
//    drops are logged as one line with their count and the first of them. The next pass offers
//    the dropped states first, so that a queue too small for a whole pass does not starve the
//    same items on every pass. Only states the queue took are stored in the cache, so a dropped
//    one is offered again on the next pass.
//
// Errors that come back on every pass (the read, a symbol's result, an index, a value that is not
// a number) go through the log reducer under "pull::<symbol>" or "pull::<kind:path>" and are
// cleared by the next success; transform errors are logged on every pass. A pass never fails.
//
// The puller keeps what a pass needs from one pass to the next: the items numbered once (a pass
// finds each by its number, never by hashing its OID), the request of the read, and every buffer.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/log.h"
#include "orn-common/oid.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/events.h"
#include "svc/kessop/src/main.h"
#include "svc/kessop/src/maps.h"
#include "svc/kessop/src/pull_cache.h"

namespace kessop {

// What a pass takes from outside, so that it can run against doubles.
struct PullEnv {
  using Resolved = orn::Result<std::vector<orn::Result<SharedSymbol>>>;
  // One sum-up read of the entries into `out` (read_symbols); fails as a whole.
  std::function<asio::awaitable<orn::Result<void>>(std::span<const SharedSymbol>, ReadResults&)>
      read;
  // Live entries for the names (resolve_handles).
  std::function<asio::awaitable<Resolved>(std::span<const std::string>)> resolve;
  std::function<asio::awaitable<void>()> critical_stop;
  orn::Duration timeout;
  uint8_t retries = 0;
  std::function<std::chrono::steady_clock::time_point()> now;
  // True once the service stops: no handle is made any more.
  std::function<bool()> stopping;
};

// The process's own: the bridge (a SymbolReader of its own, resolve_handles), critical_stop,
// TIMEOUT and RETRIES, the steady clock, SERVICE_TERMINATING.
PullEnv process_pull_env();

// One item's state as a pass built it, before the cache: for tests.
struct PulledState {
  orn::OID oid;
  RawStateEventOwned state;
  std::optional<double> value_delta;
};

class Puller {
 public:
  // `pull`: the symbols that got an entry at start-up, in list order.
  Puller(std::vector<PullSymbol> pull, std::optional<orn::Duration> cache_time, PullEnv env,
         PullCache::Now cache_now = &PullCache::Clock::now);

  // One pass. It waits for room in the state queue until `send_until` (the start of the next
  // pass); without it, not at all.
  asio::awaitable<void> pass(const StateSender& state_tx,
                             std::optional<orn::rt::Clock::time_point> send_until = std::nullopt);

  // Steps 2 and 3 of a pass from the results of a read of every symbol: the items' states, one
  // per item, in the order a pass offers them (for tests).
  std::vector<PulledState> states_of(const ReadResults& results);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // One task: its item and, when it takes more than its symbol's value as it is, its options.
  struct Step {
    uint32_t item = 0;
    uint32_t option = kNone;  // into options_
  };
  // What a task takes besides its value: an element, a value_delta, a transform chain.
  struct Option {
    uint64_t idx = 0;
    double value_delta = 0;
    uint32_t chain = kNone;  // into chains_
    bool has_idx = false;
    bool has_delta = false;
  };
  // A transform chain, with its item's OID (the sample key of calc_speed) and its last result.
  struct Chain {
    std::vector<Task> tasks;
    orn::OID oid;
    orn::Value result;
  };
  // An item's state in the pass being built.
  struct ItemState {
    const orn::Value* value = nullptr;  // into the read's results, or a chain's result
    uint32_t step = kNone;              // the task that stored the state (its value_delta)
    int16_t status = 0;
    bool stored = false;
  };

  std::string_view oid_text(uint32_t item) const;
  std::optional<double> value_delta(const ItemState& s) const;
  uint32_t symbol_key(uint32_t symbol) const { return key(symbol); }
  uint32_t item_key(uint32_t item) const {
    return key(static_cast<uint32_t>(entries_.size()) + item);
  }
  uint32_t key(uint32_t n) const {
    if (key_alias_.empty()) return n;
    auto at = key_alias_.find(n);
    return at == key_alias_.end() ? n : at->second;
  }
  // Logs `message` through the reducer under "pull::<text>", `key` being the number of the key.
  void report(uint32_t key, std::string_view text, std::string message);
  // A success under that key: clears it when a message is logged.
  void clear(uint32_t key, std::string_view text);

  asio::awaitable<orn::Result<void>> attempt();
  asio::awaitable<orn::Result<void>> renew();
  void build(const ReadResults& results);
  void run_task(uint32_t symbol, uint32_t step, const orn::Value& v);
  void store(uint32_t item, uint32_t step, int16_t status, const orn::Value* value);
  asio::awaitable<void> send(const StateSender& state_tx,
                             std::optional<orn::rt::Clock::time_point> send_until);

  spdlog::logger& log_;
  PullEnv env_;
  PullCache cache_;
  // By symbol: its entry, and where its tasks end in steps_.
  std::vector<SharedSymbol> entries_;
  std::vector<uint32_t> steps_end_;
  std::vector<Step> steps_;
  std::vector<Option> options_;
  std::vector<Chain> chains_;
  // By item: its OID's text form, back to back in oid_texts_ from oid_at_[item].
  std::string oid_texts_;
  std::vector<uint32_t> oid_at_;
  // The reducer's keys, numbered: the symbols' first, then the items'. Whether each has a message
  // logged that a success must clear; a key whose text is another's (the same symbol pulled
  // twice, a symbol named as an item) goes by the other's number.
  std::vector<bool> key_set_;
  std::unordered_map<uint32_t, uint32_t> key_alias_;
  bool read_key_set_ = false;

  // A pass's buffers.
  ReadResults results_;
  std::vector<ItemState> items_;
  std::vector<uint32_t> order_;   // the items stored, in the order first stored
  std::vector<uint32_t> failed_;  // items failed, in the order met
  // Symbols without a live entry at this attempt, and why; the entries read instead of all.
  std::vector<std::pair<uint32_t, orn::Error>> unread_;
  std::vector<SharedSymbol> read_entries_;
  std::vector<uint32_t> queued_;  // the items queued, for the cache
  // The item the last pass dropped first, which the next pass offers first; none when it dropped
  // nothing.
  uint32_t first_dropped_ = kNone;
  orn::msgpack::Buffer payload_;
  std::string topic_;
  // States encoded and not yet offered to the queue, and their items.
  static constexpr size_t kSendBatch = 256;
  std::vector<StateMessage> batch_;
  std::vector<uint32_t> batch_items_;
};

}  // namespace kessop
