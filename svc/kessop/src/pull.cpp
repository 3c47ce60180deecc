#include "svc/kessop/src/pull.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "damper/damper.h"
#include "orn-common/log.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/convert.h"
#include "svc/kessop/src/critical.h"
#include "svc/kessop/src/events.h"
#include "svc/kessop/src/render.h"
#include "svc/kessop/src/transform.h"

namespace kessop {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = orn::log::get("orn_kessop::pull");
  return l;
}

std::string item_key(const orn::OID& oid) { return fmt::format("pull::{}", oid.as_str()); }

// The states of one pass, one per item; a later state of an item replaces the earlier one in
// place.
class PassStates {
 public:
  void store(const orn::OID& oid, RawStateEventOwned state, std::optional<double> value_delta) {
    auto [at, added] = index_.try_emplace(oid, states_.size());
    if (added) {
      states_.push_back({oid, std::move(state), value_delta});
    } else {
      PulledState& s = states_[at->second];
      s.state = std::move(state);
      s.value_delta = value_delta;
    }
  }
  void fail(const orn::OID& oid) { failed_.push_back(oid); }

  // Failed items get status -1: over their state of this pass, keeping its value, or as a state
  // of their own without a value.
  std::vector<PulledState> finish() && {
    for (const orn::OID& oid : failed_) {
      if (auto at = index_.find(oid); at != index_.end()) {
        states_[at->second].state.status = -1;
      } else {
        store(oid, RawStateEventOwned{.status = -1}, std::nullopt);
      }
    }
    return std::move(states_);
  }

 private:
  std::vector<PulledState> states_;
  std::unordered_map<orn::OID, size_t> index_;
  std::vector<orn::OID> failed_;  // in the order met; an item may stand more than once
};

// The value a task takes from its symbol's value `v`, or null when the item fails (logged).
const orn::Value* choose_value(const PullSymbol& symbol, const PullTask& task,
                               const orn::Value& v) {
  if (!task.idx) return &v;
  const uint64_t i = *task.idx;
  if (v.is(orn::Value::Kind::Seq)) {
    if (i < v.items().size()) return &v.items()[i];
    damper::error(
        item_key(task.oid),
        fmt::format("{} pull error: array does not contain the required index", task.oid.as_str()));
    return nullptr;
  }
  if (i == 0) return &v;
  damper::error(item_key(task.oid), fmt::format("{} pull error: {} value is not an array",
                                                task.oid.as_str(), symbol.symbol));
  return nullptr;
}

void run_task(const PullSymbol& symbol, const PullTask& task, const orn::Value& v,
              PassStates& states) {
  const orn::Value* chosen = choose_value(symbol, task, v);
  if (!chosen) return states.fail(task.oid);
  if (task.transform.empty()) {
    damper::clear(item_key(task.oid));
    return states.store(task.oid, {.status = 1, .value = *chosen}, task.value_delta);
  }
  auto x = value_ref_to_f64(*chosen);
  if (!x) {
    damper::error(item_key(task.oid), fmt::format("{} value parse error", task.oid.as_str()));
    return states.fail(task.oid);
  }
  damper::clear(item_key(task.oid));
  auto y = apply_transforms(task.transform, task.oid, *x);
  if (!y) {
    logger().error("{}", y.error().display());
    return states.fail(task.oid);
  }
  states.store(task.oid, {.status = 1, .value = orn::Value::f64(*y)}, task.value_delta);
}

// The read of all symbols with its retries; the error of the last attempt, or "Timed out" once
// the pass has run longer than its timeout.
asio::awaitable<PullEnv::ReadResult> read_all(std::span<const SharedSymbol> handles,
                                              const PullEnv& env) {
  const orn::Deadline deadline{env.now(), env.timeout};
  for (unsigned attempt = 0;; ++attempt) {
    auto r = co_await env.read(handles);
    if (r) co_return r;
    if (!orn::time_left(deadline, env.now())) co_return orn::fail(orn::Error::timeout());
    if (attempt >= env.retries) co_return r;
  }
}

std::string_view send_error_text(orn::rt::SendResult r) {
  return r == orn::rt::SendResult::Full ? "sending into a full channel"
                                        : "sending into a closed channel";
}

}  // namespace

std::vector<PulledState> build_states(std::span<const PullSymbol> pull,
                                      std::span<const orn::Result<orn::Value>> results) {
  PassStates states;
  for (size_t i = 0; i < pull.size(); ++i) {
    const PullSymbol& symbol = pull[i];
    const std::string symbol_key = "pull::" + symbol.symbol;
    if (i >= results.size() || !results[i]) {
      // A symbol the bridge gave no result for has failed as surely as one it reported.
      const std::string why =
          i < results.size() ? results[i].error().display() : "no result received";
      damper::error(symbol_key, fmt::format("{} pull error: {}", symbol.symbol, why));
      for (const PullTask& task : symbol.map) states.fail(task.oid);
      continue;
    }
    damper::clear(symbol_key);
    for (const PullTask& task : symbol.map) run_task(symbol, task, *results[i], states);
  }
  return std::move(states).finish();
}

asio::awaitable<void> pull_pass(std::span<const PullSymbol> pull, const StateSender& state_tx,
                                PullCache& cache, const PullEnv& env) {
  std::vector<SharedSymbol> handles;
  handles.reserve(pull.size());
  for (const PullSymbol& s : pull) handles.push_back(s.handle);

  auto results = co_await read_all(handles, env);
  if (!results) {
    damper::error("pull", fmt::format("pull error: {}", results.error().display()));
    co_await env.critical_stop();
    co_return;
  }
  damper::clear("pull");

  std::vector<PulledState> states = build_states(pull, *results);
  cache.drop_repeats(states);

  std::vector<PulledState> queued;
  queued.reserve(states.size());
  for (PulledState& s : states) {
    logger().trace("{}: {}", s.oid.as_str(), debug(s.state));
    auto payload = serialize(s.state);
    if (!payload) {
      logger().error("state serialization error for {}: {}", s.oid.as_str(),
                     payload.error().display());
      continue;
    }
    if (auto sent =
            state_tx.try_send({fmt::format("RAW/{}", s.oid.as_path()), std::move(*payload)});
        sent != orn::rt::SendResult::Sent) {
      logger().error("state queue error for {}: {}", s.oid.as_str(), send_error_text(sent));
      continue;
    }
    queued.push_back(std::move(s));
  }
  cache.store(std::move(queued));
}

asio::awaitable<void> pull_symbols(std::span<const PullSymbol> pull, const StateSender& state_tx,
                                   PullCache& cache) {
  const orn::Duration* timeout = TIMEOUT.get();
  PullEnv env{
      .read = [](std::span<const SharedSymbol> handles) { return read_symbols(handles); },
      .critical_stop = [] { return critical_stop(); },
      // The start-up sets TIMEOUT before any puller runs; its default stands in all the same.
      .timeout = timeout ? *timeout : orn::Duration::from_secs(5),
      .retries = RETRIES.load(),
      .now = [] { return std::chrono::steady_clock::now(); },
  };
  co_await pull_pass(pull, state_tx, cache, env);
}

}  // namespace kessop
