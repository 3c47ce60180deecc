/*
 * Turns one read of the PLC's symbols into states by OID and puts them in the publisher's queue.
 * The constructor flattens the pull list into numbered symbols, steps and items, so that a pass
 * works on indices. pass() repeats attempt(), which renews missing handles and reads; build() runs
 * each symbol's steps into items_ and order_, and send() filters, serializes and queues what
 * order_ lists. Item states point into the read results and the chains, so they hold only until
 * the next read. The steps must therefore keep this order, one pass at a time.
 */
#include "svc/kessop/src/pull.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "damper/damper.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/cells.h"
#include "svc/kessop/src/convert.h"
#include "svc/kessop/src/critical.h"
#include "svc/kessop/src/render.h"
#include "svc/kessop/src/transform.h"

namespace kessop {

namespace {

// Keeps the keys of single symbols and items apart from the plain "pull" key that pass() uses for
// a failed read.
constexpr std::string_view kKeyPrefix = "pull::";

std::string_view send_error_text(orn::rt::SendResult r) {
  return r == orn::rt::SendResult::Full ? "sending into a full channel"
                                        : "sending into a closed channel";
}

}  // namespace

PullEnv process_pull_env() {
  // Owned by the read closure, so one reader, with whatever it keeps between reads, serves all
  // passes of this environment.
  auto reader = std::make_shared<SymbolReader>();
  // The timeout and the retries are taken once, here: a later change does not reach an environment
  // already made. The stop flag is loaded on each call.
  const orn::Duration* timeout = TIMEOUT.get();
  return PullEnv{
      .read = [reader](std::span<const SharedSymbol> entries,
                       ReadResults& out) { return reader->read(entries, out); },
      .resolve = [](std::span<const std::string> names) { return resolve_handles(names); },
      .critical_stop = [] { return critical_stop(); },
      // The start-up sets TIMEOUT before any puller runs; its default stands in all the same.
      .timeout = timeout ? *timeout : orn::Duration::from_secs(5),
      .retries = RETRIES.load(),
      .now = [] { return std::chrono::steady_clock::now(); },
      .stopping = [] { return orn::SERVICE_TERMINATING.load(); },
  };
}

// Lays the tasks out as one run of steps, with steps_end_ marking where each symbol's part stops:
// maps of 2, 0 and 3 tasks give 2, 2, 5. chains_ does not grow after this, which store() relies on
// when it keeps a pointer to a chain's result.
Puller::Puller(std::vector<PullSymbol> pull, std::optional<orn::Duration> cache_time, PullEnv env,
               PullCache::Now cache_now)
    : log_(orn::log::get("orn_kessop::pull")), env_(std::move(env)), cache_(cache_time, cache_now) {
  size_t tasks = 0;
  for (const PullSymbol& p : pull) tasks += p.map.size();
  // The tasks' items: a task whose OID an earlier task has takes that task's item.
  std::vector<std::string_view> task_oids;
  task_oids.reserve(tasks);
  for (const PullSymbol& p : pull) {
    for (const PullTask& t : p.map) task_oids.push_back(t.oid.as_str());
  }
  // For the OIDs x, y, x this gives 0, 1, 0: the third task is not the first with its text, so it
  // shares item 0 and two items are made.
  const std::vector<uint32_t> first_task = first_of_each_text(task_oids);
  std::vector<uint32_t> item_of_task(tasks);
  size_t text_size = 0;
  uint32_t items = 0;
  for (uint32_t k = 0; k < tasks; ++k) {
    if (first_task[k] == k) {
      item_of_task[k] = items++;
      text_size += task_oids[k].size();
    } else {
      item_of_task[k] = item_of_task[first_task[k]];
    }
  }
  oid_texts_.reserve(text_size);
  // One offset more than there are items, so that the last text has an end too: texts of 8 and 9
  // characters give 0, 8, 17.
  oid_at_.reserve(items + 1);
  for (uint32_t k = 0; k < tasks; ++k) {
    if (first_task[k] != k) continue;
    oid_at_.push_back(static_cast<uint32_t>(oid_texts_.size()));
    oid_texts_ += task_oids[k];
  }
  oid_at_.push_back(static_cast<uint32_t>(oid_texts_.size()));
  items_.resize(items);
  order_.reserve(items);  // every item at the most

  entries_.reserve(pull.size());
  steps_end_.reserve(pull.size());
  steps_.reserve(tasks);
  uint32_t k = 0;
  for (PullSymbol& p : pull) {
    // A symbol without an entry (none made at start-up) gets one that holds no handle: the first
    // pass makes it.
    entries_.push_back(p.handle ? std::move(p.handle)
                                : SharedSymbol::make(p.symbol, 0, SymbolInfo{}));
    for (PullTask& t : p.map) {
      Step s{item_of_task[k++], kNone};
      // A task without index, delta or transform keeps kNone as its option and takes the short way
      // through run_task().
      if (t.idx || t.value_delta || !t.transform.empty()) {
        Option o;
        o.has_idx = t.idx.has_value();
        o.idx = t.idx.value_or(0);
        o.has_delta = t.value_delta.has_value();
        o.value_delta = t.value_delta.value_or(0);
        if (!t.transform.empty()) {
          o.chain = static_cast<uint32_t>(chains_.size());
          chains_.push_back({std::move(t.transform), t.oid, orn::Value::unit()});
        }
        s.option = static_cast<uint32_t>(options_.size());
        options_.push_back(o);
      }
      steps_.push_back(s);
    }
    steps_end_.push_back(static_cast<uint32_t>(steps_.size()));
  }

  // The reducer's keys are texts: a symbol and an item of the same text share one.
  std::vector<std::string_view> keys;
  keys.reserve(entries_.size() + items);
  for (const SharedSymbol& e : entries_) keys.push_back(e->name());
  for (uint32_t i = 0; i < items; ++i) keys.push_back(oid_text(i));
  const std::vector<uint32_t> first_key = first_of_each_text(keys);
  // Symbols come first in the key numbers, then items: with 3 symbols, item 0 is key 3. If its
  // text equals that of symbol 1, key 3 is mapped to key 1.
  for (uint32_t n = 0; n < first_key.size(); ++n) {
    if (first_key[n] != n) key_alias_.emplace(n, first_key[n]);
  }
  key_set_.assign(keys.size(), false);
}

std::string_view Puller::oid_text(uint32_t item) const {
  return std::string_view(oid_texts_).substr(oid_at_[item], oid_at_[item + 1] - oid_at_[item]);
}

// The state of an item that failed without a value has no step, and so no delta.
std::optional<double> Puller::value_delta(const ItemState& s) const {
  if (s.step == kNone || steps_[s.step].option == kNone) return std::nullopt;
  const Option& o = options_[steps_[s.step].option];
  return o.has_delta ? std::optional<double>(o.value_delta) : std::nullopt;
}

// Marks the key as well as logging. Without the mark, clear() would return early and leave the
// damper's entry standing.
void Puller::report(uint32_t key, std::string_view text, std::string message) {
  std::string key_text;
  key_text.reserve(kKeyPrefix.size() + text.size());
  key_text += kKeyPrefix;
  key_text += text;
  damper::error(std::move(key_text), std::move(message));
  key_set_[key] = true;
}

// Runs for each success, so the flag is tested before any key text is built.
void Puller::clear(uint32_t key, std::string_view text) {
  // Nothing logged under the key since it was last cleared: nothing to clear.
  if (!key_set_[key]) return;
  key_set_[key] = false;
  damper::clear(std::string(kKeyPrefix) + std::string(text));
}

// Asks for handles for the entries whose handle is 0 and leaves in unread_ those that still have
// none, in ascending order, as attempt() and build() walk it beside entries_. If the request fails
// as a whole, its error is returned and unread_ stays empty.
asio::awaitable<orn::Result<void>> Puller::renew() {
  unread_.clear();
  std::vector<std::string> names;
  std::vector<uint32_t> at;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->handle() != 0) continue;
    names.emplace_back(entries_[i]->name());
    at.push_back(i);
  }
  if (names.empty()) co_return orn::Result<void>();
  if (env_.stopping()) {
    // A handle made now would outlive the release of the stop.
    for (uint32_t i : at) unread_.emplace_back(i, check_symbol_handle(*entries_[i]).error());
    co_return orn::Result<void>();
  }
  auto resolved = co_await env_.resolve(names);
  if (!resolved) co_return orn::fail(std::move(resolved.error()));
  size_t renewed = 0;
  // Answers are matched to names by place, so resolve has to give one per name, in the order
  // asked. A symbol that failed keeps its entry with handle 0 and is asked for again at the next
  // attempt.
  for (size_t k = 0; k < at.size(); ++k) {
    auto& entry = (*resolved)[k];
    if (entry) {
      entries_[at[k]] = std::move(*entry);
      ++renewed;
    } else {
      unread_.emplace_back(at[k], std::move(entry.error()));
    }
  }
  if (renewed != 0) log_.info("{} symbol handles made again", renewed);
  co_return orn::Result<void>();
}

// A symbol without a handle does not fail the attempt: it reaches build() as an error of its own
// while the others are read.
asio::awaitable<orn::Result<void>> Puller::attempt() {
  if (auto renewed = co_await renew(); !renewed) co_return renewed;
  if (unread_.empty()) co_return co_await env_.read(entries_, results_);
  // The symbols that have an entry again are read; the others fail without a read.
  read_entries_.clear();
  size_t u = 0;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (u < unread_.size() && unread_[u].first == i) {
      ++u;
    } else {
      read_entries_.push_back(entries_[i]);
    }
  }
  // Places in results_ now count the symbols read, not entries_; build() allows for the shift.
  auto read = co_await env_.read(read_entries_, results_);
  read_entries_.clear();
  co_return read;
}

// A read that fails for good ends the pass with one report and critical_stop(); no states are
// built or sent, not even failed ones.
asio::awaitable<void> Puller::pass(const StateSender& state_tx,
                                   std::optional<orn::rt::Clock::time_point> send_until) {
  const orn::Deadline deadline{env_.now(), env_.timeout};
  orn::Result<void> read = orn::fail(orn::Error::timeout());
  // The first attempt is no retry: retries of 2 allow three attempts. The deadline is looked at
  // only after a failure, so a read that succeeds late still counts, and one that fails late is
  // reported as a timeout whatever its own error was.
  for (unsigned n = 0;; ++n) {
    read = co_await attempt();
    if (read) break;
    if (!orn::time_left(deadline, env_.now())) {
      read = orn::fail(orn::Error::timeout());
      break;
    }
    if (n >= env_.retries) break;
  }
  if (!read) {
    damper::error("pull", fmt::format("pull error: {}", read.error().display()));
    read_key_set_ = true;
    co_await env_.critical_stop();
    co_return;
  }
  if (read_key_set_) {
    read_key_set_ = false;
    damper::clear("pull");
  }
  build(results_);
  co_await send(state_tx, send_until);
}

// Keeps the pointer, not a copy of the value. A later task with the same OID overwrites the state
// in place, so order_ lists an item once, where it was first stored.
void Puller::store(uint32_t item, uint32_t step, int16_t status, const orn::Value* value) {
  ItemState& s = items_[item];
  if (!s.stored) {
    s.stored = true;
    order_.push_back(item);
  }
  s.status = status;
  s.value = value;
  s.step = step;
}

// Failures are collected in failed_ instead of being stored as -1 here, because a later task with
// the same OID could overwrite that with 1.
void Puller::run_task(uint32_t symbol, uint32_t step, const orn::Value& v) {
  const Step& t = steps_[step];
  if (t.option == kNone) {
    clear(item_key(t.item), oid_text(t.item));
    store(t.item, step, 1, &v);
    return;
  }
  const Option& o = options_[t.option];
  const orn::Value* chosen = &v;
  if (o.has_idx) {
    // Index 2 needs an array of at least three. On a value that is not an array, index 0 means the
    // value itself and any other index fails.
    if (v.is(orn::Value::Kind::Seq)) {
      if (o.idx < v.items().size()) {
        chosen = &v.items()[o.idx];
      } else {
        report(item_key(t.item), oid_text(t.item),
               fmt::format("{} pull error: array does not contain the required index",
                           oid_text(t.item)));
        failed_.push_back(t.item);
        return;
      }
    } else if (o.idx != 0) {
      report(item_key(t.item), oid_text(t.item),
             fmt::format("{} pull error: {} value is not an array", oid_text(t.item),
                         entries_[symbol]->name()));
      failed_.push_back(t.item);
      return;
    }
  }
  if (o.chain == kNone) {
    clear(item_key(t.item), oid_text(t.item));
    store(t.item, step, 1, chosen);
    return;
  }
  auto x = value_ref_to_f64(*chosen);
  if (!x) {
    report(item_key(t.item), oid_text(t.item),
           fmt::format("{} value parse error", oid_text(t.item)));
    failed_.push_back(t.item);
    return;
  }
  // The key covers the index and parse errors above. A failing transform is logged directly, on
  // each pass, and sets no key.
  clear(item_key(t.item), oid_text(t.item));
  Chain& chain = chains_[o.chain];
  auto y = apply_transforms(chain.tasks, chain.oid, *x);
  if (!y) {
    log_.error("{}", y.error().display());
    failed_.push_back(t.item);
    return;
  }
  // Held in the chain because the item keeps its address after this call returns.
  chain.result = orn::Value::f64(*y);
  store(t.item, step, 1, &chain.result);
}

void Puller::build(const ReadResults& results) {
  // Outside this function, stored is true just for the items in order_, so resetting those is
  // enough.
  for (uint32_t item : order_) items_[item].stored = false;
  order_.clear();
  failed_.clear();
  size_t next_error = 0;  // into results.errors
  size_t read_at = 0;     // the symbol's place among those read
  size_t u = 0;           // into unread_
  uint32_t step = 0;
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const uint32_t end = steps_end_[i];
    const orn::Error* error = nullptr;
    const orn::Value* value = nullptr;
    // With symbols 0, 1, 2 and symbol 1 unread, result 0 belongs to symbol 0 and result 1 to
    // symbol 2, as read_at stands still for an unread one. results.errors must be in ascending
    // order too, since next_error moves on only at a match.
    if (u < unread_.size() && unread_[u].first == i) {
      error = &unread_[u++].second;
    } else if (const size_t k = read_at++; k < results.size()) {
      if (next_error < results.errors.size() && results.errors[next_error].first == k) {
        error = &results.errors[next_error++].second;
      } else {
        value = &results.values[k];
      }
    }
    const std::string_view name = entries_[i]->name();
    if (value == nullptr) {
      // A symbol the bridge gave no result for has failed as surely as one it reported.
      report(symbol_key(i), name,
             fmt::format("{} pull error: {}", name,
                         error ? error->display() : std::string("no result received")));
      // step has to pass the failed symbol's tasks as well, or the next symbol's value would go to
      // them.
      for (; step < end; ++step) failed_.push_back(steps_[step].item);
      continue;
    }
    clear(symbol_key(i), name);
    for (; step < end; ++step) run_task(i, step, *value);
  }
  // Failed items get status -1: over their state of this pass, keeping its value, or as a state
  // of their own without a value.
  for (uint32_t item : failed_) {
    ItemState& s = items_[item];
    if (s.stored) {
      s.status = -1;
    } else {
      store(item, kNone, -1, nullptr);
    }
  }
}

asio::awaitable<void> Puller::send(const StateSender& state_tx,
                                   std::optional<orn::rt::Clock::time_point> send_until) {
  const bool caching = cache_.enabled();
  if (caching) {
    const auto now = cache_.now();
    // An item taken out of order_ must lose its mark too: build() resets only listed items, and
    // store() would not list this one again.
    std::erase_if(order_, [&](uint32_t item) {
      ItemState& s = items_[item];
      if (!cache_.repeats(item, s.status, s.value, now)) return false;
      s.stored = false;
      return true;
    });
  }
  queued_.clear();
  const bool tracing = log_.should_log(spdlog::level::trace);
  // The states go into the queue a batch at a time: one lock and one wake-up of the publisher
  // per batch, not per state. Once the queue is closed, or has stayed full until the next pass is
  // due, the rest of the pass is dropped without waiting.
  bool waiting = send_until.has_value();
  bool closed = false;
  size_t dropped = 0;
  uint32_t first_dropped = kNone;
  // Queues what fits, waits for room while it may, and counts the rest as dropped. If 5 of 8
  // states fit, the next try starts at the sixth. After a wait that ran out this batch gets one
  // more try, and later ones a single try each.
  const auto flush = [&]() -> asio::awaitable<void> {
    size_t taken = 0;
    while (taken < batch_.size() && !closed) {
      const std::optional<size_t> sent = state_tx.try_send_some(std::span(batch_).subspan(taken));
      if (!sent) {
        closed = true;
        break;
      }
      if (caching) {
        queued_.insert(queued_.end(), batch_items_.begin() + static_cast<ptrdiff_t>(taken),
                       batch_items_.begin() + static_cast<ptrdiff_t>(taken + *sent));
      }
      taken += *sent;
      if (taken == batch_.size() || !waiting) break;
      waiting = co_await state_tx.wait_room_until(*send_until);
    }
    if (taken < batch_.size()) {
      if (dropped == 0) first_dropped = batch_items_[taken];
      dropped += batch_.size() - taken;
    }
    batch_.clear();
    batch_items_.clear();
  };
  // From the first state the last pass dropped, round to the one before it.
  const size_t n = order_.size();
  // With five states and the fourth dropped last time, the order is 3, 4, 0, 1, 2. Starting at the
  // front each time would let a slow queue drop the same last items pass after pass. If that item
  // has no state now, the front it is.
  size_t start = 0;
  if (first_dropped_ != kNone) {
    const auto at = std::find(order_.begin(), order_.end(), first_dropped_);
    if (at != order_.end()) start = static_cast<size_t>(at - order_.begin());
  }
  for (size_t k = 0; k < n; ++k) {
    const uint32_t item = order_[start + k < n ? start + k : start + k - n];
    const ItemState& s = items_[item];
    const std::string_view oid = oid_text(item);
    if (tracing) {
      RawStateEventOwned state{.status = s.status};
      if (s.value) state.value = *s.value;
      log_.trace("{}: {}", oid, debug(state));
    }
    payload_.clear();
    // A state that cannot be serialized counts neither as queued nor as dropped, so the cache does
    // not take it in.
    if (auto r = serialize_raw_state(s.status, s.value, payload_); !r) {
      log_.error("state serialization error for {}: {}", oid, r.error().display());
      continue;
    }
    // "RAW/" and the path form: the text form with '/' after the kind.
    topic_.assign("RAW/");
    topic_ += oid;
    // The colon's place in the OID moves by the 4 characters of "RAW/": in "sensor:start/neg" it
    // is at 6, so character 10 changes and the topic is "RAW/sensor/start/neg".
    topic_[4 + oid.find(':')] = '/';
    batch_.emplace_back(topic_, payload_);
    batch_items_.push_back(item);
    if (batch_.size() >= kSendBatch) co_await flush();
  }
  co_await flush();
  // kNone when nothing was dropped, so the next pass starts at the front.
  first_dropped_ = first_dropped;
  if (dropped != 0) {
    const std::string_view why =
        send_error_text(closed ? orn::rt::SendResult::Closed : orn::rt::SendResult::Full);
    if (dropped == 1) {
      log_.error("state queue error for {}: {}", oid_text(first_dropped), why);
    } else {
      log_.error("state queue error for {} states, the first for {}: {}", dropped,
                 oid_text(first_dropped), why);
    }
  }
  if (!caching || queued_.empty()) co_return;
  const auto now = cache_.now();
  // Only states the queue took are remembered. A dropped one in the cache could pass for a repeat
  // next time and be held back.
  for (uint32_t item : queued_) {
    const ItemState& s = items_[item];
    cache_.store(item, s.status, s.value, value_delta(s), now);
  }
}

// Builds states from given results without reading, caching or queueing, though errors are still
// reported. The results need one place per symbol, hence the empty unread_. Values are copied out,
// so the returned states do not depend on the results.
std::vector<PulledState> Puller::states_of(const ReadResults& results) {
  unread_.clear();
  build(results);
  std::vector<PulledState> out;
  for (uint32_t item : order_) {
    const ItemState& s = items_[item];
    RawStateEventOwned state{.status = s.status};
    if (s.value) state.value = *s.value;
    out.push_back({*orn::OID::parse(oid_text(item)), std::move(state), value_delta(s)});
  }
  return out;
}

}  // namespace kessop
