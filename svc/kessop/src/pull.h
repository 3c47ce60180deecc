// The pull pass: one read of every pulled PLC symbol, turned into raw item states for the state
// queue.
//
// 1. All symbols are read in one sum-up read through the bridge; a failed read is tried again,
//    up to RETRIES more times, while TIMEOUT has not passed since the pass began (after that the
//    error is "Timed out"). A read that still fails is logged through the log reducer (key "pull")
//    and runs the critical stop; nothing is queued.
// 2. Each symbol's result feeds its tasks: the value itself or, with `idx`, an element of an
//    array value (`idx` 0 also takes a scalar); with a transform chain the value is converted to
//    a number and run through the chain. A task that gets its value gives a state of status 1
//    with it; an item whose symbol or task failed gives status -1, and keeps the value of
//    another task of the same item when there is one. A symbol the bridge returned no result for
//    fails its items too.
// 3. With the pull cache on, states that repeat what was queued for their item are dropped.
// 4. Each remaining state is encoded and offered to the state queue without waiting, on
//    "RAW/" + the item's path form. A state the queue refuses (full or closed) is logged and
//    dropped; only states the queue took are stored in the cache, so a refused one is offered
//    again on the next pass.
//
// Errors that come back on every pass (the read, a symbol's result, an index, a value that is not
// a number) go through the log reducer under "pull::<symbol>" or "pull::<kind:path>" and are
// cleared by the next success; transform errors are logged on every pass. A pass never fails.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/main.h"
#include "svc/kessop/src/maps.h"
#include "svc/kessop/src/pull_cache.h"

namespace kessop {

// One pass over the pull list (the symbols that got a handle at start-up), with the bridge, the
// cells TIMEOUT and RETRIES, and the critical stop of the process.
asio::awaitable<void> pull_symbols(std::span<const PullSymbol> pull, const StateSender& state_tx,
                                   PullCache& cache);

// What a pass takes from outside, so that it can run against doubles.
struct PullEnv {
  using ReadResult = orn::Result<std::vector<orn::Result<orn::Value>>>;
  std::function<asio::awaitable<ReadResult>(std::span<const SharedSymbol>)> read;
  std::function<asio::awaitable<void>()> critical_stop;
  orn::Duration timeout;
  uint8_t retries = 0;
  std::function<std::chrono::steady_clock::time_point()> now;
};

asio::awaitable<void> pull_pass(std::span<const PullSymbol> pull, const StateSender& state_tx,
                                PullCache& cache, const PullEnv& env);

// Steps 2 and 3 of a pass above, before the cache: the states of the items fed by the symbols,
// one per item, from the results of a successful read (in pull list order).
std::vector<PulledState> build_states(std::span<const PullSymbol> pull,
                                      std::span<const orn::Result<orn::Value>> results);

}  // namespace kessop
