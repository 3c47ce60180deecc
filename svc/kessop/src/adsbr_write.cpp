#include "svc/kessop/src/adsbr_write.h"

#include <fmt/format.h>

#include <algorithm>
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

asio::awaitable<orn::Result<void>> write_symbol(const SymbolHandle& entry, const orn::Value& value,
                                                orn::Duration timeout, bool verify) {
  const auto deadline = orn::Deadline::starting_now(timeout);
  std::optional<orn::Value> expected;
  if (verify) {
    auto e = encode_scalar(entry.info.type_id, value);
    if (!e) co_return orn::fail(std::move(e.error()));
    expected = std::move(*e);
  }
  auto data = encode_value(entry.info, value);
  if (!data) co_return orn::fail(std::move(data.error()));
  // A named item: a temporary bound to a reference across a co_await is destroyed twice by this
  // compiler.
  const SumUpWriteItem item{RW_SYMVAL_BYHANDLE, entry.handle(), std::move(*data)};
  auto written = co_await ads_write(item);
  if (!written) {
    co_await forget_if_unknown(entry, item.index_offset, written.error());
    co_return orn::fail(io(fmt::format("write RW_SYMVAL_BYHANDLE {}", written.error().display())));
  }
  if (!verify) co_return orn::Result<void>();
  auto delay = verify_delay();
  if (!delay) co_return orn::fail(std::move(delay.error()));
  if (auto waited = co_await verification_wait(deadline, *delay); !waited) co_return waited;
  auto read = co_await read_symbol(entry);
  if (!read) co_return orn::fail(std::move(read.error()));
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
  // symbol the PLC has no usable handle for.
  std::vector<std::string> names;
  std::unordered_map<std::string_view, size_t> name_at;
  for (const WritePair& p : pairs) {
    if (name_at.emplace(p.name, names.size()).second) names.push_back(p.name);
  }
  auto resolved = co_await resolve_handles(names);
  if (!resolved) co_return orn::fail(std::move(resolved.error()));
  std::vector<SharedSymbol> joined(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto& entry = (*resolved)[name_at.at(pairs[i].name)];
    if (entry) joined[i] = *entry;
  }

  auto left = deadline.remaining();
  if (!left) co_return orn::fail(std::move(left.error()));
  const auto write_deadline = orn::Deadline::starting_now(*left);

  // Everything a pair needs is computed before anything is written, so that no pair is written
  // and then given up.
  struct Planned {
    size_t pair;
    std::optional<orn::Value> expected;
  };
  std::vector<Planned> planned;
  std::vector<SumUpWriteItem> items;
  planned.reserve(pairs.size());
  items.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!joined[i]) {
      failed.add(pairs[i].name);
      continue;
    }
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
    items.push_back({RW_SYMVAL_BYHANDLE, entry.handle(), std::move(*data)});
  }

  std::vector<SumUpResult> codes;
  if (!items.empty()) {
    auto sent = co_await ads_sum_write(items);
    if (!sent) {
      co_return orn::fail(
          io(fmt::format("write_multi RW_SYMVAL_BYHANDLE {}", sent.error().display())));
    }
    codes = std::move(*sent);
  }
  std::vector<const Planned*> written;
  std::vector<SharedSymbol> written_entries;
  std::vector<LostHandle> lost;
  for (size_t k = 0; k < planned.size(); ++k) {
    const size_t i = planned[k].pair;
    if (k >= codes.size() || codes[k].c != 0) {
      if (k < codes.size() && handle_unknown(codes[k].c)) {
        lost.push_back({joined[i].get(), items[k].index_offset, codes[k].c});
      }
      failed.add(pairs[i].name);
    } else {
      written.push_back(&planned[k]);
      written_entries.push_back(joined[i]);
    }
  }
  if (!lost.empty()) co_await forget_handles(lost);

  if (verify && !written.empty()) {
    auto delay = verify_delay();
    if (!delay) co_return orn::fail(std::move(delay.error()));
    if (auto waited = co_await verification_wait(write_deadline, *delay); !waited) {
      co_return orn::fail(std::move(waited.error()));
    }
    auto read = co_await read_symbols(written_entries);
    if (!read) co_return orn::fail(std::move(read.error()));
    for (size_t k = 0; k < written.size(); ++k) {
      const WritePair& pair = pairs[written[k]->pair];
      if (k >= read->size() || !(*read)[k] ||
          !value_eq_coerced(*(*read)[k], *written[k]->expected)) {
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
        co_return co_await write_symbol(**entry, value, *left, verify);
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
        // A handle given back (the critical stop) or forgotten by the PLC is made again first,
        // unless the service is stopping: a handle made now would outlive its final release.
        if (entry->handle() == 0 && !orn::SERVICE_TERMINATING.load()) {
          auto renewed = co_await get_handles(entry->name());
          if (!renewed) co_return orn::fail(std::move(renewed.error()));
          entry = std::move(*renewed);
        }
        if (auto ok = check_symbol_handle(*entry); !ok) co_return ok;
        co_return co_await write_symbol(*entry, value, attempt_timeout, verify);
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

asio::awaitable<orn::Result<uint16_t>> ads_ping() {
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) co_return orn::fail(std::move(addr.error()));
  auto reply = co_await call_bridge("ping", ping_payload(**addr), corvel::QoS::Processed);
  if (!reply) co_return orn::fail(std::move(reply.error()));
  auto state = unpack_ads_state(reply->payload());
  if (!state) co_return orn::fail(std::move(state.error()));
  if (state->state != 5 && CHECK_READY.load()) {
    co_return orn::fail(orn::Error::failed(fmt::format("ADS state: {} (not ready)", state->state)));
  }
  co_return state->state;
}

}  // namespace kessop
