#include "svc/kessop/src/adsbr_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "orn-common/log.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/cells.h"

namespace kessop {

namespace {

orn::Error io(std::string text) { return orn::Error(orn::ErrorKind::IOError, std::move(text)); }

spdlog::logger& logger() {
  static spdlog::logger& l = orn::log::get("orn_kessop::adsbr");
  return l;
}

uint32_t handle_of(uint32_t code, std::optional<std::span<const uint8_t>> data) {
  if (code != 0 || !data || data->size() != 4) return 0;
  const std::span<const uint8_t> d = *data;
  return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

}  // namespace

// --- SymbolHandleMap

size_t SymbolHandleMap::slot_of(std::string_view name) const {
  const size_t mask = slots_.size() - 1;
  size_t at = std::hash<std::string_view>{}(name)&mask;
  while (slots_[at] && slots_[at]->name() != name) at = (at + 1) & mask;
  return at;
}

SharedSymbol SymbolHandleMap::find(std::string_view name) const {
  std::lock_guard g(mu_);
  if (size_ == 0) return nullptr;
  return slots_[slot_of(name)];
}

SharedSymbol SymbolHandleMap::insert_if_absent(SharedSymbol entry, uint64_t made_in) {
  std::lock_guard g(mu_);
  if (generation_.load(std::memory_order_relaxed) != made_in) {
    (void)entry->take_handle(entry->handle());
    return nullptr;
  }
  // At most four slots in five taken, so that a search meets a free slot soon.
  if (5 * (size_ + 1) > 4 * slots_.size()) {
    std::vector<SharedSymbol> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (SharedSymbol& e : old) {
      if (!e) continue;
      // Apart: the right side of an assignment goes first, and would empty `e` before its name is
      // read.
      const size_t at = slot_of(e->name());
      slots_[at] = std::move(e);
    }
  }
  SharedSymbol& slot = slots_[slot_of(entry->name())];
  if (!slot) {
    ++size_;
  } else if (slot->handle() != 0) {
    return slot;
  }
  slot = std::move(entry);
  index(slot);
  return slot;
}

std::vector<SharedSymbol> SymbolHandleMap::entries() const {
  std::lock_guard g(mu_);
  std::vector<SharedSymbol> out;
  out.reserve(size_);
  for (const SharedSymbol& e : slots_) {
    if (e) out.push_back(e);
  }
  return out;
}

size_t SymbolHandleMap::size() const {
  std::lock_guard g(mu_);
  return size_;
}

asio::awaitable<bool> SymbolHandleMap::close(std::optional<orn::rt::Clock::time_point> deadline) {
  closed_.store(true, std::memory_order_release);
  co_return (co_await making_.lock_until(deadline)).has_value();
}

void SymbolHandleMap::note_answered(orn::rt::Clock::time_point sent) {
  const orn::rt::Clock::rep at = sent.time_since_epoch().count();
  orn::rt::Clock::rep seen = latest_answered_.load(std::memory_order_acquire);
  while (seen < at &&
         !latest_answered_.compare_exchange_weak(seen, at, std::memory_order_acq_rel)) {
  }
}

size_t SymbolHandleMap::forget_all(std::optional<Found> found, std::vector<uint32_t>* taken) {
  std::lock_guard g(mu_);
  return forget_all_locked(found, taken);
}

size_t SymbolHandleMap::forget_all_locked(std::optional<Found> found,
                                          std::vector<uint32_t>* taken) {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (found) found_ = *found;
  size_t n = 0;
  for (const SharedSymbol& e : slots_) {
    if (!e) continue;
    const uint32_t h = e->handle();
    if (!e->take_handle(h)) continue;
    ++n;
    if (taken != nullptr) taken->push_back(h);
  }
  return n;
}

SymbolHandleMap::Loss SymbolHandleMap::forget_lost(std::span<const LostHandle> lost,
                                                   std::vector<uint32_t>& taken) {
  std::lock_guard g(mu_);
  Loss loss;
  for (const LostHandle& l : lost) {
    // Taken out here, so that an entry outside the map is emptied too.
    if (!l.entry->take_handle(l.handle)) continue;
    if (loss.first == nullptr) loss.first = &l;
    // Only 1809 says the bridge still knows the number (of an older program).
    loss.another_process |= l.code != ADSERR_SYMBOL_VERSION_INVALID;
    taken.push_back(l.handle);
  }
  if (loss.first == nullptr) return loss;
  loss.forgotten = taken.size();
  loss.forgotten += forget_all_locked(
      loss.another_process ? std::optional(Found::by_answers) : std::nullopt, &taken);
  loss.life = generation_.load(std::memory_order_relaxed);
  return loss;
}

size_t SymbolHandleMap::drop_lost(std::span<const LostHandle> lost,
                                  std::vector<uint32_t>& give_back) {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const LostHandle& l : lost) {
    if (!l.entry->take_handle(l.handle)) continue;
    ++n;
    if (l.code == ADSERR_SYMBOL_VERSION_INVALID) give_back.push_back(l.handle);
  }
  return n;
}

bool SymbolHandleMap::bridge_announced(size_t& forgotten) {
  std::lock_guard g(mu_);
  forgotten = 0;
  if (found_ == Found::by_answers) {
    found_ = Found::announced;
    return true;
  }
  forgotten = forget_all_locked(Found::announced, nullptr);
  return false;
}

namespace {

size_t handle_slot(uint32_t handle, size_t mask) {
  // The numbers a PLC gives out follow each other: spread them over the table.
  return static_cast<size_t>((uint64_t{handle} * 0x9E3779B97F4A7C15u) >> 32) & mask;
}

}  // namespace

const SymbolHandle* SymbolHandleMap::holder(uint32_t handle) const {
  if (handle == 0 || by_handle_.empty()) return nullptr;
  const size_t mask = by_handle_.size() - 1;
  for (size_t at = handle_slot(handle, mask); by_handle_[at]; at = (at + 1) & mask) {
    if (by_handle_[at]->handle() == handle) return by_handle_[at].get();
  }
  return nullptr;
}

void SymbolHandleMap::index(const SharedSymbol& entry) {
  const uint32_t handle = entry->handle();
  if (handle == 0) return;
  if (5 * (by_handle_used_ + 1) > 4 * by_handle_.size()) {
    // Made anew with the entries that still hold a handle, room for twice as many.
    std::vector<SharedSymbol> old;
    old.swap(by_handle_);
    size_t live = 1;
    for (const SharedSymbol& e : old) live += e && e->handle() != 0;
    size_t size = 16;
    while (size < 2 * live) size *= 2;
    by_handle_.resize(size);
    by_handle_used_ = 0;
    for (SharedSymbol& e : old) {
      if (e && e->handle() != 0) index(e);
    }
  }
  const size_t mask = by_handle_.size() - 1;
  size_t at = handle_slot(handle, mask);
  while (by_handle_[at] && by_handle_[at]->handle() != 0) at = (at + 1) & mask;
  if (!by_handle_[at]) ++by_handle_used_;
  by_handle_[at] = entry;
}

std::vector<LostHandle> SymbolHandleMap::holders_of(std::span<const SharedSymbol> made) const {
  std::lock_guard g(mu_);
  std::vector<LostHandle> out;
  for (const SharedSymbol& e : made) {
    const SymbolHandle* other = holder(e->handle());
    if (other != nullptr && other != e.get()) out.push_back({other, e->handle(), 0});
  }
  return out;
}

bool SymbolHandleMap::holds(uint32_t number) const {
  std::lock_guard g(mu_);
  return holder(number) != nullptr;
}

// --- Handles

namespace {

// One phase of handle creation: an item of `group` for every name (the name as data, `size` bytes
// back), each result given to `take`; a failed call is IOError "write_read_multi <what>: <error>".
// The phase that asks for the handles themselves awaits its answers past TIMEOUT
// (call_bridge_making).
asio::awaitable<orn::Result<void>> name_phase(std::span<const std::string_view> names,
                                              uint32_t group, uint64_t size, std::string_view what,
                                              const SumUpVisit& take) {
  std::vector<SumUpWriteReadItem> items;
  items.reserve(names.size());
  for (std::string_view name : names) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()),
                                         name.size());
    items.push_back({group, 0, bytes, size});
  }
  auto done = co_await ads_sum_write_read(items, take, group == GET_SYMHANDLE_BYNAME);
  if (!done) {
    co_return orn::fail(io(fmt::format("write_read_multi {}: {}", what, done.error().display())));
  }
  co_return orn::Result<void>();
}

}  // namespace

asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string_view> names) {
  std::vector<SharedSymbol> out;
  if (names.empty()) co_return out;
  // The replies are read in place and the entries made once both are gone: a scan of many
  // symbols leaves no per-symbol garbage between the entries that stay.
  std::vector<SymbolInfo> infos;
  infos.reserve(names.size());
  // The entries refused for their read size, rare: (position, the size a read would ask for).
  std::vector<std::pair<size_t, uint64_t>> refused;
  // Named: a temporary bound to a reference across a co_await is destroyed twice by this
  // compiler.
  const SumUpVisit take_info = [&](size_t, uint32_t code,
                                   std::optional<std::span<const uint8_t>> data) {
    uint64_t asked = 0;
    infos.push_back(parse_symbol_entry(code, data, &asked));
    if (asked != 0) refused.emplace_back(infos.size() - 1, asked);
  };
  auto read_infos =
      co_await name_phase(names, GET_SYMINFO_BYNAME_EX, 256, "GET_SYMINFO_BYNAME_EX", take_info);
  if (!read_infos) co_return orn::fail(std::move(read_infos.error()));
  std::vector<uint32_t> handles;
  handles.reserve(names.size());
  const SumUpVisit take_handle = [&](size_t, uint32_t code,
                                     std::optional<std::span<const uint8_t>> data) {
    handles.push_back(handle_of(code, data));
  };
  auto read_handles =
      co_await name_phase(names, GET_SYMHANDLE_BYNAME, 4, "GET_SYMHANDLE_BYNAME", take_handle);
  if (!read_handles) co_return orn::fail(std::move(read_handles.error()));
  const size_t n = std::min({names.size(), infos.size(), handles.size()});
  out.reserve(n);
  auto next_refused = refused.begin();
  for (size_t i = 0; i < n; ++i) {
    if (next_refused != refused.end() && next_refused->first == i) {
      logger().error("{} type not supported: a read of it would ask for {} bytes, more than {}",
                     names[i], next_refused->second, kMaxReadSize);
      ++next_refused;
    }
    out.push_back(SharedSymbol::make(names[i], handles[i], infos[i]));
  }
  co_return out;
}

asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string> names) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  co_return co_await create_handles(views);
}

orn::Result<void> check_symbol_handle(const SymbolHandle& entry) {
  const char* what = nullptr;
  if (entry.handle() == 0) {
    what = "handle not created";
  } else if (entry.info.type_id == ADST_MARK_UNSUPPORTED) {
    what = "type not supported";
  } else if (entry.info.type_id == ADST_MARK_NOT_FOUND) {
    what = "not found";
  } else if (entry.info.type_id == ADST_MARK_UNSUPPORTED_IMPL) {
    what = "type unsupported implementation";
  }
  if (what == nullptr) return {};
  return orn::fail(io(fmt::format("{} {}", entry.name(), what)));
}

asio::awaitable<orn::Result<std::vector<orn::Result<SharedSymbol>>>> resolve_handles(
    std::span<const std::string> names) {
  std::vector<orn::Result<SharedSymbol>> out;
  out.reserve(names.size());
  // The name's live entry in the cache; none when it has none.
  const auto cached = [&](size_t i) {
    auto entry = SYMBOL_HANDLES.find(names[i]);
    return entry && entry->handle() != 0 ? entry : SharedSymbol();
  };
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto entry = cached(i)) {
      out.emplace_back(std::move(entry));
    } else {
      out.emplace_back(orn::fail(orn::Error::failed("unable to create ADS handle")));
      missing_at.push_back(i);
    }
  }
  if (missing_at.empty()) co_return out;
  // Alone from the look at the cache until the entries are in: no request carries a handle while
  // the bridge may be giving its number out again. The final release (close) finds them.
  auto making = co_await SYMBOL_HANDLES.making();
  auto alone = co_await SYMBOL_HANDLES.alone();
  std::vector<size_t> still;
  for (size_t i : missing_at) {
    // Made meanwhile by another task: taken as it is.
    if (auto entry = cached(i)) {
      out[i] = std::move(entry);
    } else {
      still.push_back(i);
    }
  }
  missing_at = std::move(still);
  if (missing_at.empty()) co_return out;
  if (SYMBOL_HANDLES.closed()) {
    // A handle made once the final release has begun would never be given back.
    for (size_t i : missing_at) {
      out[i] = orn::fail(io(fmt::format("{} handle not created", names[i])));
    }
    co_return out;
  }
  std::vector<std::string_view> missing;
  missing.reserve(missing_at.size());
  for (size_t i : missing_at) missing.push_back(names[i]);
  // Read before the handles are asked for: a loss after that counts.
  uint64_t made_in = SYMBOL_HANDLES.generation();
  auto made = co_await create_handles(missing);
  if (!made) co_return orn::fail(std::move(made.error()));
  std::vector<uint32_t> dropped;
  made_in = co_await judge_made(*made, made_in, dropped);
  // Handles made here that nobody keeps: refused entries, and a name asked for twice.
  std::vector<SharedSymbol> unkept;
  size_t forgotten = 0;
  for (size_t k = 0; k < made->size(); ++k) {
    SharedSymbol& entry = (*made)[k];
    const size_t i = missing_at[k];
    if (auto ok = check_symbol_handle(*entry); !ok) {
      out[i] = orn::fail(std::move(ok.error()));
      unkept.push_back(std::move(entry));
      continue;
    }
    SharedSymbol kept = SYMBOL_HANDLES.insert_if_absent(entry, made_in);
    if (!kept) {
      // The bridge was found gone while the handle was being made: forgotten, as if none was
      // given.
      ++forgotten;
      out[i] = orn::fail(check_symbol_handle(*entry).error());
      continue;
    }
    if (kept != entry) unkept.push_back(std::move(entry));
    out[i] = std::move(kept);
  }
  co_await end_creation(alone, unkept, made_in, forgotten, dropped);
  co_return out;
}

asio::awaitable<orn::Result<SharedSymbol>> get_handles(std::string_view name) {
  const std::string names[] = {std::string(name)};
  auto resolved = co_await resolve_handles(names);
  if (!resolved) co_return orn::fail(std::move(resolved.error()));
  co_return std::move(resolved->front());
}

std::optional<uint32_t> ads_error_code(const orn::Error& e) {
  constexpr std::string_view kPrefix = "ADS error ";
  if (!e.message || !e.message->starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(*e.message).substr(kPrefix.size());
  uint32_t code = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (r.ec != std::errc() || r.ptr == rest.data()) return std::nullopt;
  return code;
}

namespace {

Bytes le32_bytes(uint32_t h) {
  return Bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
               static_cast<uint8_t>(h >> 24)};
}

// The release of handles already taken out of their entries, sent under the gate the caller
// holds, so that no creation gives the numbers out again before the bridge has them; its failure
// is dropped. Only in the life they were taken in (`taken_in`): after a change the numbers may
// stand for other symbols, and the handles are forgotten instead. Each call waits TIMEOUT for its
// answer, or what is left of `until`. How many handles the bridge did not confirm given back.
asio::awaitable<size_t> give_back(std::span<const SumUpWriteItem> items, uint64_t taken_in,
                                  std::optional<orn::Deadline> until) {
  if (items.empty()) co_return 0;
  const auto left = [&]() -> std::optional<orn::Duration> {
    if (!until) return std::nullopt;
    auto r = until->remaining();
    return r ? *r : orn::Duration{};
  };
  if (BULK_ALLOW.load()) {
    if (SYMBOL_HANDLES.generation() != taken_in) co_return items.size();
    auto done = co_await ads_sum_write(items, left());
    co_return done ? 0 : items.size();
  }
  // One write each, in order: a change may come between two of them.
  size_t unconfirmed = items.size();
  for (const SumUpWriteItem& item : items) {
    if (SYMBOL_HANDLES.generation() != taken_in) break;
    if (co_await ads_write(item, left())) --unconfirmed;
  }
  co_return unconfirmed;
}

SumUpWriteItem release_item(uint32_t handle) { return {RELEASE_SYMHANDLE, 0, le32_bytes(handle)}; }

// The entries' handles, taken out of them, as release items.
std::vector<SumUpWriteItem> take_out(std::span<const SharedSymbol> entries) {
  std::vector<SumUpWriteItem> items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    const uint32_t h = entry->handle();
    if (entry->take_handle(h)) items.push_back(release_item(h));
  }
  return items;
}

}  // namespace

asio::awaitable<void> end_creation(SymbolHandleMap::Guard& alone,
                                   std::span<const SharedSymbol> unkept, uint64_t made_in,
                                   size_t forgotten, std::span<const uint32_t> dropped) {
  if (forgotten != 0) {
    logger().warn(
        "{} symbol handles made while the bridge was found gone are forgotten unreleased: which "
        "process gave them is not known",
        forgotten);
  }
  std::vector<SumUpWriteItem> items = take_out(unkept);
  for (uint32_t h : dropped) items.push_back(release_item(h));
  // Requests may go on meanwhile: no creation can come before the bridge has the numbers back.
  alone.downgrade();
  (void)co_await give_back(items, made_in, std::nullopt);
}

namespace {

// Asks the bridge, with the gate held alone, whether it knows the numbers of the entries of the map
// that hold a handle, but those of `besides` (already judged): one su_read with each entry's read
// size. Those it no longer knows (1808, 1809) are added to `unknown`; `asked` keeps the entries
// asked about alive. True when it knows one at least; false when it knows none, or there is
// nobody to ask about; none when the read fails.
asio::awaitable<std::optional<bool>> knows_others(std::span<const LostHandle> besides,
                                                  std::vector<LostHandle>& unknown,
                                                  std::vector<SharedSymbol>& asked) {
  std::vector<const SymbolHandle*> skip;
  skip.reserve(besides.size());
  for (const LostHandle& l : besides) skip.push_back(l.entry);
  std::sort(skip.begin(), skip.end());
  asked = SYMBOL_HANDLES.entries();
  std::erase_if(asked, [&](const SharedSymbol& e) {
    return e->handle() == 0 || std::binary_search(skip.begin(), skip.end(), e.get());
  });
  if (asked.empty()) co_return false;
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) co_return std::nullopt;
  std::vector<SumUpReadItem> items;
  items.reserve(asked.size());
  for (const SharedSymbol& e : asked) {
    items.push_back({RW_SYMVAL_BYHANDLE, e->handle(), read_size(e->info)});
  }
  auto reply =
      co_await call_bridge("su_read", su_read_payload(**addr, items), corvel::QoS::Processed);
  if (!reply) co_return std::nullopt;
  bool known = false;
  Bytes scratch;
  auto walked =
      for_each_sum_up_result(reply->payload(), scratch,
                             [&](size_t i, uint32_t code, std::optional<std::span<const uint8_t>>) {
                               if (i >= asked.size()) return;
                               if (handle_unknown(code)) {
                                 unknown.push_back({asked[i].get(), items[i].index_offset, code});
                               } else {
                                 known = true;
                               }
                             });
  if (!walked) co_return std::nullopt;
  co_return known;
}

std::vector<SumUpWriteItem> release_items(std::span<const uint32_t> numbers) {
  std::vector<SumUpWriteItem> items;
  items.reserve(numbers.size());
  for (uint32_t h : numbers) items.push_back(release_item(h));
  return items;
}

}  // namespace

asio::awaitable<void> handles_unknown(std::span<const LostHandle> lost, bool others_known,
                                      uint64_t read_in) {
  // Alone: no creation can give the numbers out again, and no request carries them, while they
  // are judged.
  auto alone = co_await SYMBOL_HANDLES.alone();
  std::vector<LostHandle> still;
  for (const LostHandle& l : lost) {
    if (l.entry->handle() == l.handle) still.push_back(l);
  }
  if (still.empty()) co_return;
  const uint32_t code = still.front().code;
  const std::string name(still.front().entry->name());
  bool known = others_known && SYMBOL_HANDLES.generation() == read_in;
  std::vector<SharedSymbol> asked;
  if (!known) {
    const std::vector<LostHandle> judged = still;
    known = (co_await knows_others(judged, still, asked)).value_or(false);
  }
  std::vector<uint32_t> give;
  uint64_t life = SYMBOL_HANDLES.generation();
  if (known) {
    // The same process, whose PLC program dropped some handles only: the rest stay.
    const size_t n = SYMBOL_HANDLES.drop_lost(still, give);
    logger().warn(
        "{}: the PLC no longer knows its handle (ADS error {}) but knows others: its program has "
        "changed; {} symbol handles dropped ({} given back), the others kept; new ones are made on "
        "next use",
        name, code, n, give.size());
  } else {
    const SymbolHandleMap::Loss loss = SYMBOL_HANDLES.forget_lost(still, give);
    if (loss.forgotten == 0) co_return;
    if (loss.another_process) {
      logger().warn(
          "{}: the bridge does not know its handle (ADS error {}): it is another process now; {} "
          "symbol handles forgotten, new ones are made on next use",
          name, code, loss.forgotten);
      co_return;
    }
    logger().warn(
        "{}: the PLC's program has changed (ADS error {}); {} symbol handles given back, new ones "
        "are made on next use",
        name, code, loss.forgotten);
    life = loss.life;
  }
  if (give.empty()) co_return;
  const std::vector<SumUpWriteItem> items = release_items(give);
  // Requests may go on meanwhile: no creation can come before the bridge has the numbers back.
  alone.downgrade();
  (void)co_await give_back(items, life, std::nullopt);
}

asio::awaitable<uint64_t> judge_made(std::span<const SharedSymbol> made, uint64_t made_in,
                                     std::vector<uint32_t>& dropped) {
  if (SYMBOL_HANDLES.generation() != made_in) co_return made_in;
  std::vector<LostHandle> holders = SYMBOL_HANDLES.holders_of(made);
  if (holders.empty()) co_return made_in;
  const uint32_t number = holders.front().handle;
  const std::string name(holders.front().entry->name());
  std::vector<SharedSymbol> asked;
  const std::vector<LostHandle> judged = holders;
  const bool known = (co_await knows_others(judged, holders, asked)).value_or(false);
  if (known) {
    // The holders' numbers are the new handles' now: theirs were dropped by a change of the PLC's
    // program, which gave the numbers out again.
    const size_t before = dropped.size();
    const size_t n = SYMBOL_HANDLES.drop_lost(holders, dropped);
    logger().warn(
        "the bridge gave handle {} that {} still holds, and knows other handles: the PLC's program "
        "has changed; {} symbol handles dropped ({} given back), the others kept; new ones are "
        "made "
        "on next use",
        number, name, n, dropped.size() - before);
    co_return made_in;
  }
  std::vector<uint32_t> taken;
  const SymbolHandleMap::Loss loss = SYMBOL_HANDLES.forget_lost(holders, taken);
  logger().warn(
      "the bridge gave handle {} that {} still holds: it is another process now, or the PLC's "
      "program has changed; {} symbol handles forgotten, new ones are made on next use",
      number, name, loss.forgotten);
  co_return loss.forgotten != 0 ? loss.life : made_in;
}

asio::awaitable<void> give_back_late(std::vector<uint32_t> numbers) {
  auto alone = co_await SYMBOL_HANDLES.alone();
  // A number an entry holds was given out again since: the answer's process is not the one that
  // gave the entry's, and its numbers are not known to be the current one's.
  if (std::any_of(numbers.begin(), numbers.end(),
                  [](uint32_t h) { return SYMBOL_HANDLES.holds(h); })) {
    logger().warn(
        "a late answer to a request for symbol handles gave {} handles, one of them held by a "
        "symbol now: forgotten unreleased",
        numbers.size());
    co_return;
  }
  logger().warn("a late answer to a request for symbol handles gave {} handles: given back",
                numbers.size());
  const std::vector<SumUpWriteItem> items = release_items(numbers);
  const uint64_t life = SYMBOL_HANDLES.generation();
  alone.downgrade();
  (void)co_await give_back(items, life, std::nullopt);
}

void forget_all_handles(std::string_view why) {
  if (const size_t n = SYMBOL_HANDLES.forget_all(SymbolHandleMap::Found::by_answers); n != 0) {
    logger().warn("{}: {} symbol handles forgotten, new ones are made on next use", why, n);
  }
}

asio::awaitable<void> bridge_started(std::string why) {
  SYMBOL_HANDLES.note_report();
  // Once the requests under way are answered and a creation under way has tested its numbers:
  // the answers that showed a new process come before its own announcement.
  auto alone = co_await SYMBOL_HANDLES.alone();
  size_t forgotten = 0;
  if (SYMBOL_HANDLES.bridge_announced(forgotten)) {
    logger().info("{}: the process its answers showed; its symbol handles are kept", why);
  } else {
    logger().warn("{}: {} symbol handles forgotten, new ones are made on next use", why, forgotten);
  }
}

asio::awaitable<orn::Result<void>> through_handle(SharedSymbol& entry, std::string_view what,
                                                  const HandleRequest& send) {
  // Made again at most twice: for a change of the bridge before the request (its entry found
  // without a handle) and one during it (the handle refused, or emptied once more before it went
  // out); for a refusal once only.
  constexpr int kMakings = 2;
  bool refused = false;
  for (int makings = 0;; ++makings) {
    uint32_t handle = 0;
    uint64_t life = 0;
    orn::Result<void> sent;
    std::optional<uint32_t> code;
    {
      auto use = co_await SYMBOL_HANDLES.in_use();
      life = SYMBOL_HANDLES.generation();
      handle = entry->handle();
      if (handle != 0) {
        sent = co_await send(handle);
        if (!sent) code = ads_error_code(sent.error());
      }
    }
    if (handle != 0 && code && handle_unknown(*code)) {
      const LostHandle lost[] = {{entry.get(), handle, *code}};
      co_await handles_unknown(lost, false, life);
    }
    const bool last = makings == kMakings || orn::SERVICE_TERMINATING.load();
    if (handle != 0) {
      if (sent) co_return sent;
      if (!code || !handle_unknown(*code) || refused || last) {
        co_return orn::fail(io(fmt::format("{}{}", what, sent.error().display())));
      }
      refused = true;
    } else if (last) {
      co_return check_symbol_handle(*entry);
    }
    auto made = co_await get_handles(entry->name());
    if (!made) co_return orn::fail(std::move(made.error()));
    entry = std::move(*made);
  }
}

asio::awaitable<size_t> release_entries(std::span<const SharedSymbol> entries,
                                        std::optional<orn::Duration> within) {
  // Nothing to give back (another release has taken them all): no wait for the requests under way.
  if (std::none_of(entries.begin(), entries.end(),
                   [](const SharedSymbol& e) { return e->handle() != 0; })) {
    co_return 0;
  }
  std::optional<orn::Deadline> until;
  if (within) until = orn::Deadline::starting_now(*within);
  // Alone while the numbers are taken out: the requests under way that carry them are answered
  // first, and no creation can give them out again before the bridge has them back. Within the
  // bound, if any: what a request that outlasts it carries cannot be taken.
  SymbolHandleMap::Guard gate;
  if (until) {
    auto got = co_await SYMBOL_HANDLES.alone_until(until->start + until->budget.to_chrono());
    if (!got) {
      co_return static_cast<size_t>(std::count_if(
          entries.begin(), entries.end(), [](const SharedSymbol& e) { return e->handle() != 0; }));
    }
    gate = std::move(*got);
  } else {
    gate = co_await SYMBOL_HANDLES.alone();
  }
  const std::vector<SumUpWriteItem> items = take_out(entries);
  const uint64_t taken_in = SYMBOL_HANDLES.generation();
  gate.downgrade();
  co_return co_await give_back(items, taken_in, until);
}

// --- Reads

asio::awaitable<orn::Result<orn::Value>> read_symbol(SharedSymbol& entry) {
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) co_return orn::fail(std::move(addr.error()));
  Bytes data;
  const HandleRequest read = [&](uint32_t handle) -> asio::awaitable<orn::Result<void>> {
    auto reply = co_await call_bridge(
        "read", read_payload(**addr, RW_SYMVAL_BYHANDLE, handle, read_size(entry->info)),
        corvel::QoS::Processed);
    if (!reply) co_return orn::fail(std::move(reply.error()));
    auto bytes = unpack_bytes_reply(reply->payload());
    if (!bytes) co_return orn::fail(std::move(bytes.error()));
    data = std::move(*bytes);
    co_return orn::Result<void>();
  };
  auto done = co_await through_handle(entry, "read_exact RW_SYMVAL_BYHANDLE: ", read);
  if (!done) co_return orn::fail(std::move(done.error()));
  // As in a sum-up read: a reply of another length than asked for is not the symbol's value,
  // even where a prefix of it would decode.
  if (data.size() != read_size(entry->info)) co_return orn::fail(io("truncated data received"));
  co_return decode_value(data, entry->info);
}

namespace {

// One item of a sum-up read: its value, or why it has none.
orn::Result<orn::Value> item_result(uint32_t code, std::optional<std::span<const uint8_t>> data,
                                    uint64_t read_size, const SymbolInfo& info) {
  if (code != 0) return orn::fail(io(fmt::format("read error: {}", code)));
  if (!data) return orn::fail(io("no data received"));
  if (data->size() != read_size) return orn::fail(io("truncated data received"));
  return decode_value(*data, info);
}

}  // namespace

namespace {

// A read size as the reader keeps it: any size a read may ask for fits; a larger one (an entry
// refused as a type not supported) stays larger than any reply can be.
uint32_t kept_read_size(const SymbolInfo& info) {
  return static_cast<uint32_t>(std::min<uint64_t>(read_size(info), UINT32_MAX));
}

}  // namespace

orn::Result<void> SymbolReader::prepare(std::span<const SharedSymbol> entries) {
  bool same = request_ && sent_.size() == entries.size();
  for (size_t i = 0; same && i < entries.size(); ++i) {
    same = sent_[i] == std::pair{entries[i]->handle(), kept_read_size(entries[i]->info)};
  }
  if (same) return {};
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) return orn::fail(std::move(addr.error()));
  std::vector<SumUpReadItem> items;
  items.reserve(entries.size());
  sent_.clear();
  sent_.reserve(entries.size());
  for (const auto& entry : entries) {
    sent_.emplace_back(entry->handle(), kept_read_size(entry->info));
    items.push_back({RW_SYMVAL_BYHANDLE, sent_.back().first, read_size(entry->info)});
  }
  // Kept for as long as the handles stay: without the room the encoder left over, which for many
  // symbols comes near the request's own size.
  Bytes request = su_read_payload(**addr, items);
  request.shrink_to_fit();
  request_ = std::make_shared<const Bytes>(std::move(request));
  return {};
}

asio::awaitable<orn::Result<void>> SymbolReader::read_once(std::span<const SharedSymbol> entries,
                                                           ReadResults& out) {
  out.clear();
  lost_.clear();
  if (entries.empty()) co_return orn::Result<void>();
  // At most one value per entry: room for exactly that many, not for the next power of two.
  out.values.reserve(entries.size());
  // The handles are read out of the entries, sent and answered under the gate, so that no creation
  // gives their numbers out again before the answer is in.
  auto use = co_await SYMBOL_HANDLES.in_use();
  const uint64_t life = SYMBOL_HANDLES.generation();
  if (auto ready = prepare(entries); !ready) co_return ready;
  auto reply =
      co_await call_bridge("su_read", corvel::BusPayload(request_), corvel::QoS::Processed);
  if (!reply) {
    co_return orn::fail(
        io(fmt::format("read_multi RW_SYMVAL_BYHANDLE: {}", reply.error().display())));
  }
  std::vector<LostHandle> lost;
  // Whether the bridge knew a number of this read: then it is the process that gave them.
  bool known = false;
  auto walked = for_each_sum_up_result(
      reply->payload(), data_,
      [&](size_t i, uint32_t code, std::optional<std::span<const uint8_t>> data) {
        if (i >= entries.size()) return;
        const SymbolHandle& entry = *entries[i];
        const uint32_t handle = sent_[i].first;
        if (handle == 0) {
          // Given back between the making and the read: whatever came back is no value of it.
          lost_.push_back(static_cast<uint32_t>(i));
          out.add(orn::fail(check_symbol_handle(entry).error()));
          return;
        }
        if (code != 0 && handle_unknown(code)) {
          lost_.push_back(static_cast<uint32_t>(i));
          lost.push_back({&entry, handle, code});
        } else {
          known = true;
        }
        out.add(item_result(code, data, sent_[i].second, entry.info));
      });
  // Judged with the gate alone, which this task may take only once it has let it go.
  use.release();
  if (!lost.empty()) co_await handles_unknown(lost, known, life);
  if (!walked) {
    co_return orn::fail(
        io(fmt::format("read_multi RW_SYMVAL_BYHANDLE: {}", walked.error().display())));
  }
  co_return orn::Result<void>();
}

asio::awaitable<void> SymbolReader::read_again(std::span<const SharedSymbol> entries,
                                               ReadResults& out) {
  // A handle made while the service stops would outlive its final release.
  if (orn::SERVICE_TERMINATING.load()) co_return;
  std::vector<std::string> names;
  names.reserve(lost_.size());
  for (uint32_t i : lost_) names.emplace_back(entries[i]->name());
  auto made = co_await resolve_handles(names);
  if (!made) co_return;
  std::vector<SharedSymbol> again;
  again.reserve(made->size());
  for (auto& entry : *made) {
    if (entry) again.push_back(*entry);
  }
  SymbolReader reader;
  ReadResults values;
  bool read = false;
  if (!again.empty()) read = (co_await reader.read_once(again, values)).has_value();
  // Every place read again, in order: the making's error, the new read's result, or (past the end
  // of a short reply, or when the read failed) the first read's result left as it was.
  std::vector<std::pair<uint32_t, orn::Result<orn::Value>>> redone;
  redone.reserve(lost_.size());
  size_t j = 0;       // into values
  size_t failed = 0;  // into values.errors
  for (size_t k = 0; k < made->size(); ++k) {
    if (!(*made)[k]) {
      redone.emplace_back(lost_[k], orn::fail(std::move((*made)[k].error())));
      continue;
    }
    const size_t at = j++;
    if (!read || at >= values.size()) continue;
    if (failed < values.errors.size() && values.errors[failed].first == at) {
      redone.emplace_back(lost_[k], orn::fail(std::move(values.errors[failed++].second)));
    } else {
      redone.emplace_back(lost_[k], std::move(values.values[at]));
    }
  }
  out.put_back(redone);
}

asio::awaitable<orn::Result<void>> SymbolReader::read(std::span<const SharedSymbol> entries,
                                                      ReadResults& out) {
  auto read = co_await read_once(entries, out);
  if (read && !lost_.empty()) co_await read_again(entries, out);
  co_return read;
}

void ReadResults::put_back(std::span<std::pair<uint32_t, orn::Result<orn::Value>>> again) {
  if (again.empty()) return;
  // The errors of the places kept and those of the places read again, merged in place order.
  std::vector<std::pair<uint32_t, orn::Error>> merged;
  merged.reserve(errors.size() + again.size());
  auto e = errors.begin();
  for (auto& [i, r] : again) {
    while (e != errors.end() && e->first < i) merged.push_back(std::move(*e++));
    if (e != errors.end() && e->first == i) ++e;
    if (r) {
      values[i] = std::move(*r);
    } else {
      values[i] = orn::Value::unit();
      merged.emplace_back(i, std::move(r.error()));
    }
  }
  std::move(e, errors.end(), std::back_inserter(merged));
  errors = std::move(merged);
}

asio::awaitable<orn::Result<std::vector<orn::Result<orn::Value>>>> read_symbols(
    std::span<const SharedSymbol> entries) {
  SymbolReader reader;
  ReadResults results;
  if (auto r = co_await reader.read(entries, results); !r)
    co_return orn::fail(std::move(r.error()));
  std::vector<orn::Result<orn::Value>> out;
  out.reserve(results.size());
  size_t failed = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (failed < results.errors.size() && results.errors[failed].first == i) {
      out.emplace_back(orn::fail(std::move(results.errors[failed++].second)));
    } else {
      out.emplace_back(std::move(results.values[i]));
    }
  }
  co_return out;
}

}  // namespace kessop
