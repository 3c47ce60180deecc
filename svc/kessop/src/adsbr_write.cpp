#include "svc/kessop/src/adsbr_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "orn-common/runtime/runtime.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/convert.h"

namespace kessop {

namespace {

orn::Error io(std::string text) { return orn::Error(orn::ErrorKind::IOError, std::move(text)); }

// The names not confirmed, each once, in the order they were found.
class FailedNames {
 public:
  void add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }
  std::vector<std::string> take() { return std::move(names_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> names_;
};

orn::Result<std::optional<orn::Duration>> verify_delay() {
  auto d = cell_value(VERIFY_DELAY, "VERIFY_DELAY");
  if (!d) return orn::fail(std::move(d.error()));
  return **d;
}

}  // namespace

asio::awaitable<orn::Result<void>> verification_wait(const orn::Deadline& deadline,
                                                     const std::optional<orn::Duration>& delay) {
  if (!delay) co_return orn::Result<void>();
  const auto elapsed =
      orn::Duration::from_chrono(std::chrono::steady_clock::now() - deadline.start);
  if (!(elapsed.saturating_add(*delay) < deadline.budget))
    co_return orn::fail(orn::Error::timeout());
  co_await orn::rt::sleep(delay->to_chrono());
  if (auto left = deadline.remaining(); !left) co_return orn::fail(std::move(left.error()));
  co_return orn::Result<void>();
}

asio::awaitable<orn::Result<void>> write_symbol(SharedSymbol& entry, const orn::Value& value,
                                                orn::Duration timeout, bool verify) {
  const auto deadline = orn::Deadline::starting_now(timeout);
  // What the symbol must read back as, and the bytes to write, for the entry's type: before
  // anything is written, and again for an entry made again on the way.
  std::optional<orn::Value> expected;
  Bytes data;
  const SymbolHandle* encoded_for = nullptr;
  const auto encode = [&]() -> orn::Result<void> {
    if (verify) {
      auto e = encode_scalar(entry->info.type_id, value);
      if (!e) return orn::fail(std::move(e.error()));
      expected = std::move(*e);
    }
    auto d = encode_value(entry->info, value);
    if (!d) return orn::fail(std::move(d.error()));
    data = std::move(*d);
    encoded_for = entry.get();
    return {};
  };
  if (auto encoded = encode(); !encoded) co_return encoded;
  const HandleRequest write = [&](uint32_t handle) -> asio::awaitable<orn::Result<void>> {
    if (encoded_for != entry.get()) {
      if (auto encoded = encode(); !encoded) co_return encoded;
    }
    // A named item: a temporary bound to a reference across a co_await is destroyed twice by
    // this compiler. The bytes go with it: an entry made again has its own encoded.
    const SumUpWriteItem item{RW_SYMVAL_BYHANDLE, handle, std::move(data)};
    co_return co_await ads_write(item);
  };
  if (auto written = co_await through_handle(entry, "write RW_SYMVAL_BYHANDLE ", write); !written) {
    co_return written;
  }
  if (!verify) co_return orn::Result<void>();
  auto delay = verify_delay();
  if (!delay) co_return orn::fail(std::move(delay.error()));
  if (auto waited = co_await verification_wait(deadline, *delay); !waited) co_return waited;
  auto read = co_await read_symbol(entry);
  if (!read) co_return orn::fail(std::move(read.error()));
  // An entry made again for the read-back may be of another type: the written value as that.
  if (encoded_for != entry.get()) {
    auto e = encode_scalar(entry->info.type_id, value);
    if (!e) co_return orn::fail(std::move(e.error()));
    expected = std::move(*e);
  }
  if (!value_eq_coerced(*read, *expected)) {
    co_return orn::fail(orn::Error::failed("value mismatch"));
  }
  co_return orn::Result<void>();
}

asio::awaitable<orn::Result<std::vector<std::string>>> write_symbols(
    std::span<const WritePair> pairs, orn::Duration timeout, bool verify) {
  const auto deadline = orn::Deadline::starting_now(timeout);
  FailedNames failed;

  // Each pair's entry: a cached one that still holds a handle, else one made now; none for a
  // symbol the PLC has no usable handle for. The pairs `which` that got one go to `todo`.
  std::vector<SharedSymbol> joined(pairs.size());
  std::vector<size_t> todo;  // the pairs to write
  const auto join = [&](std::vector<size_t> which) -> asio::awaitable<orn::Result<void>> {
    std::vector<std::string> names;
    std::unordered_map<std::string_view, size_t> name_at;
    for (size_t i : which) {
      if (name_at.emplace(pairs[i].name, names.size()).second) names.push_back(pairs[i].name);
    }
    auto resolved = co_await resolve_handles(names);
    if (!resolved) co_return orn::fail(std::move(resolved.error()));
    todo.clear();
    for (size_t i : which) {
      auto& entry = (*resolved)[name_at.at(pairs[i].name)];
      if (entry) {
        joined[i] = *entry;
        todo.push_back(i);
      } else {
        failed.add(pairs[i].name);
      }
    }
    co_return orn::Result<void>();
  };
  std::vector<size_t> all(pairs.size());
  std::iota(all.begin(), all.end(), size_t{0});
  if (auto joined_all = co_await join(std::move(all)); !joined_all)
    co_return orn::fail(std::move(joined_all.error()));

  auto left = deadline.remaining();
  if (!left) co_return orn::fail(std::move(left.error()));
  const auto write_deadline = orn::Deadline::starting_now(*left);

  // A pair written, and what its symbol must read back as.
  struct Written {
    size_t pair;
    std::optional<orn::Value> expected;
  };
  std::vector<Written> written;
  // Pairs whose handle went away on the way (given back meanwhile, or no longer known by the
  // PLC) are written once more with entries made again.
  for (bool renewed = false;; renewed = true) {
    // Everything a pair needs is computed before anything is written, so that no pair is
    // written and then given up.
    std::vector<Written> planned;
    std::vector<SumUpWriteItem> items;
    planned.reserve(todo.size());
    items.reserve(todo.size());
    for (size_t i : todo) {
      const SymbolHandle& entry = *joined[i];
      std::optional<orn::Value> expected;
      if (verify) {
        auto e = encode_scalar(entry.info.type_id, *pairs[i].value);
        if (!e) {
          failed.add(pairs[i].name);
          continue;
        }
        expected = std::move(*e);
      }
      auto data = encode_value(entry.info, *pairs[i].value);
      if (!data) {
        failed.add(pairs[i].name);
        continue;
      }
      planned.push_back({i, std::move(expected)});
      items.push_back({RW_SYMVAL_BYHANDLE, 0, std::move(*data)});
    }
    std::vector<size_t> again;
    std::vector<SumUpResult> codes;
    std::vector<size_t> sent;         // into planned, by item sent
    std::vector<SumUpWriteItem> out;  // the items sent, with their handles
    out.reserve(items.size());
    // Takes the handle of planned[k] into its item, or sets the pair aside to be made again.
    const auto take = [&](size_t k) {
      const uint32_t handle = joined[planned[k].pair]->handle();
      if (handle == 0) {
        again.push_back(planned[k].pair);
        return false;
      }
      items[k].index_offset = handle;
      out.push_back(std::move(items[k]));
      sent.push_back(k);
      return true;
    };
    // The items sent from `from` on that the PLC refused for their handle, judged once the gate is
    // let go (handles_unknown), with whether the bridge knew another of them; `life` is the one
    // their handles were read in.
    const auto judge = [&](size_t from, uint64_t life) -> asio::awaitable<void> {
      std::vector<LostHandle> lost;
      bool known = false;
      for (size_t m = from; m < sent.size() && m < codes.size(); ++m) {
        if (!handle_unknown(codes[m].c)) {
          known = true;
          continue;
        }
        lost.push_back({joined[planned[sent[m]].pair].get(), out[m].index_offset, codes[m].c});
      }
      if (!lost.empty()) co_await handles_unknown(lost, known, life);
    };
    if (BULK_ALLOW.load()) {
      uint64_t life = 0;
      {
        // The handles are read out of the entries, sent and answered under the gate, so that no
        // creation gives their numbers out again before the bridge has answered.
        auto use = co_await SYMBOL_HANDLES.in_use();
        life = SYMBOL_HANDLES.generation();
        for (size_t k = 0; k < planned.size(); ++k) (void)take(k);
        if (!out.empty()) {
          auto done = co_await ads_sum_write(out);
          if (!done) {
            co_return orn::fail(
                io(fmt::format("write_multi RW_SYMVAL_BYHANDLE {}", done.error().display())));
          }
          codes = std::move(*done);
        }
      }
      co_await judge(0, life);
    } else {
      // One write per item, each under a gate of its own that reads the item's handle just before
      // the write: many writes in a row can outlast a new life of the bridge, after which a handle
      // read at the start may stand for another symbol; and a creation or a release waits for one
      // write, not for all of them. A write the PLC refuses for its handle keeps that code, as an
      // item of a sum-up write does.
      for (size_t k = 0; k < planned.size(); ++k) {
        uint64_t life = 0;
        {
          auto use = co_await SYMBOL_HANDLES.in_use();
          life = SYMBOL_HANDLES.generation();
          if (!take(k)) continue;
          auto done = co_await ads_write(out.back());
          uint32_t code = 0;
          if (!done) {
            const auto ads = ads_error_code(done.error());
            code = ads && handle_unknown(*ads) ? *ads : item_code(done.error());
          }
          codes.push_back({code, std::nullopt});
        }
        co_await judge(codes.size() - 1, life);
      }
    }
    for (size_t m = 0; m < sent.size(); ++m) {
      Written& w = planned[sent[m]];
      if (m < codes.size() && codes[m].c == 0) {
        written.push_back(std::move(w));
      } else if (m < codes.size() && handle_unknown(codes[m].c)) {
        again.push_back(w.pair);
      } else {
        failed.add(pairs[w.pair].name);
      }
    }
    if (again.empty()) break;
    // Not once the service stops: a handle made then would outlive its final release.
    if (renewed || orn::SERVICE_TERMINATING.load()) {
      for (size_t i : again) failed.add(pairs[i].name);
      break;
    }
    if (auto made = co_await join(std::move(again)); !made)
      co_return orn::fail(std::move(made.error()));
  }

  if (verify && !written.empty()) {
    auto delay = verify_delay();
    if (!delay) co_return orn::fail(std::move(delay.error()));
    if (auto waited = co_await verification_wait(write_deadline, *delay); !waited) {
      co_return orn::fail(std::move(waited.error()));
    }
    std::vector<SharedSymbol> written_entries;
    written_entries.reserve(written.size());
    for (const Written& w : written) written_entries.push_back(joined[w.pair]);
    auto read = co_await read_symbols(written_entries);
    if (!read) co_return orn::fail(std::move(read.error()));
    for (size_t k = 0; k < written.size(); ++k) {
      const WritePair& pair = pairs[written[k].pair];
      if (k >= read->size() || !(*read)[k] ||
          !value_eq_coerced(*(*read)[k], *written[k].expected)) {
        failed.add(pair.name);
      }
    }
  }
  co_return failed.take();
}

asio::awaitable<orn::Result<void>> set_symbol(std::string_view name, const orn::Value& value,
                                              orn::Duration timeout, bool verify, uint8_t retries,
                                              NowFn now) {
  co_return co_await with_retries<void>(
      timeout, retries,
      [&](orn::Duration attempt_timeout) -> asio::awaitable<orn::Result<void>> {
        const auto deadline = orn::Deadline::starting_now(attempt_timeout);
        auto entry = co_await get_handles(name);
        if (!entry) co_return orn::fail(std::move(entry.error()));
        auto left = deadline.remaining();
        if (!left) co_return orn::fail(std::move(left.error()));
        co_return co_await write_symbol(*entry, value, *left, verify);
      },
      now);
}

asio::awaitable<orn::Result<void>> write_symbol_with_retries(SharedSymbol& entry,
                                                             const orn::Value& value,
                                                             orn::Duration timeout, bool verify,
                                                             uint8_t retries, NowFn now) {
  co_return co_await with_retries<void>(
      timeout, retries,
      [&](orn::Duration attempt_timeout) -> asio::awaitable<orn::Result<void>> {
        co_return co_await write_symbol(entry, value, attempt_timeout, verify);
      },
      now);
}

asio::awaitable<orn::Result<std::vector<std::string>>> set_symbols(
    std::span<const std::string> names, std::span<const orn::Value> values, orn::Duration timeout,
    bool verify, uint8_t retries, NowFn now) {
  if (names.size() != values.size()) {
    co_return orn::fail(orn::Error::invalid_data("names/values seq len mismatch"));
  }
  std::vector<WritePair> pending;
  pending.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    pending.push_back({names[i], std::make_shared<const orn::Value>(values[i])});
  }
  const orn::Deadline deadline{now(), timeout};
  for (unsigned attempt = 0; attempt <= retries && !pending.empty(); ++attempt) {
    auto left = deadline.remaining(now());
    if (!left) break;
    auto failed = co_await write_symbols(pending, *left, verify);
    if (!failed) continue;
    const std::unordered_set<std::string> still(failed->begin(), failed->end());
    std::erase_if(pending, [&](const WritePair& p) { return !still.contains(p.name); });
  }
  std::vector<std::string> out;
  out.reserve(pending.size());
  for (auto& p : pending) out.push_back(std::move(p.name));
  co_return out;
}

namespace {

asio::awaitable<orn::Result<uint16_t>> plc_state(const AmsAddr& addr) {
  auto reply = co_await call_bridge("ping", ping_payload(addr), corvel::QoS::Processed);
  if (!reply) co_return orn::fail(std::move(reply.error()));
  auto state = unpack_ads_state(reply->payload());
  if (!state) co_return orn::fail(std::move(state.error()));
  if (state->state != 5 && CHECK_READY.load()) {
    co_return orn::fail(orn::Error::failed(fmt::format("ADS state: {} (not ready)", state->state)));
  }
  co_return state->state;
}

}  // namespace

asio::awaitable<orn::Result<uint16_t>> ads_ping() {
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) co_return orn::fail(std::move(addr.error()));
  // A ping that comes late, fails or finds the PLC stopped says nothing of whether the bridge is
  // another process now: its handles are kept (a call not delivered forgets them, call_bridge).
  co_return co_await plc_state(**addr);
}

}  // namespace kessop
