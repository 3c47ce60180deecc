#include "svc/kessop/src/adsbr_read.h"

#include <fmt/format.h>

#include <algorithm>

#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/cells.h"

namespace kessop {

namespace {

Bytes name_bytes(std::string_view name) { return Bytes(name.begin(), name.end()); }

orn::Error io(std::string text) { return orn::Error(orn::ErrorKind::IOError, std::move(text)); }

uint32_t handle_of(const SumUpResult& r) {
  if (r.c != 0 || !r.d || r.d->size() != 4) return 0;
  const Bytes& d = *r.d;
  return uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
}

}  // namespace

// --- SymbolHandleMap

SharedSymbol SymbolHandleMap::find(std::string_view name) const {
  std::lock_guard g(mu_);
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second;
}

SharedSymbol SymbolHandleMap::insert_if_absent(SharedSymbol entry) {
  std::lock_guard g(mu_);
  auto [it, inserted] = map_.try_emplace(entry->name, entry);
  if (!inserted && it->second->handle() == 0) it->second = entry;
  return it->second;
}

std::vector<SharedSymbol> SymbolHandleMap::entries() const {
  std::lock_guard g(mu_);
  std::vector<SharedSymbol> out;
  out.reserve(map_.size());
  for (const auto& [name, entry] : map_) out.push_back(entry);
  return out;
}

size_t SymbolHandleMap::size() const {
  std::lock_guard g(mu_);
  return map_.size();
}

// --- Handles

asio::awaitable<orn::Result<std::vector<SharedSymbol>>> create_handles(
    std::span<const std::string> names) {
  std::vector<SharedSymbol> out;
  if (names.empty()) co_return out;

  std::vector<SumUpWriteReadItem> items;
  items.reserve(names.size());
  for (const auto& name : names) {
    items.push_back({GET_SYMINFO_BYNAME_EX, 0, name_bytes(name), 256});
  }
  auto infos = co_await ads_sum_write_read(items);
  if (!infos) {
    co_return orn::fail(
        io(fmt::format("write_read_multi GET_SYMINFO_BYNAME_EX: {}", infos.error().display())));
  }
  for (auto& item : items) {
    item.index_group = GET_SYMHANDLE_BYNAME;
    item.size = 4;
  }
  auto handles = co_await ads_sum_write_read(items);
  if (!handles) {
    co_return orn::fail(
        io(fmt::format("write_read_multi GET_SYMHANDLE_BYNAME: {}", handles.error().display())));
  }
  const size_t n = std::min({names.size(), infos->size(), handles->size()});
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const SumUpResult& info = (*infos)[i];
    const auto data = info.d ? std::optional<std::span<const uint8_t>>(*info.d) : std::nullopt;
    out.push_back(std::make_shared<const SymbolHandle>(names[i], handle_of((*handles)[i]),
                                                       parse_symbol_entry(info.c, data)));
  }
  co_return out;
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
  return orn::fail(io(fmt::format("{} {}", entry.name, what)));
}

asio::awaitable<orn::Result<SharedSymbol>> get_handles(std::string_view name) {
  if (auto cached = SYMBOL_HANDLES.find(name); cached && cached->handle() != 0) co_return cached;
  const std::string names[] = {std::string(name)};
  auto made = co_await create_handles(names);
  if (!made) co_return orn::fail(std::move(made.error()));
  if (made->empty()) co_return orn::fail(orn::Error::failed("unable to create ADS handle"));
  SharedSymbol entry = made->front();
  if (auto ok = check_symbol_handle(*entry); !ok) {
    co_await release_entries(*made);
    co_return orn::fail(std::move(ok.error()));
  }
  SharedSymbol kept = SYMBOL_HANDLES.insert_if_absent(entry);
  if (kept != entry) co_await release_entries(*made);
  co_return kept;
}

asio::awaitable<void> release_entries(std::span<const SharedSymbol> entries) {
  std::vector<SumUpWriteItem> items;
  std::vector<const SymbolHandle*> released;
  items.reserve(entries.size());
  released.reserve(entries.size());
  for (const auto& entry : entries) {
    const uint32_t h = entry->handle();
    if (h == 0) continue;
    items.push_back({RELEASE_SYMHANDLE, 0,
                     Bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                           static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)}});
    released.push_back(entry.get());
  }
  if (items.empty()) co_return;
  auto done = co_await ads_sum_write(items);
  if (!done) co_return;
  for (const SymbolHandle* entry : released) entry->clear_handle();
}

// --- Reads

asio::awaitable<orn::Result<orn::Value>> read_symbol(const SymbolHandle& entry) {
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) co_return orn::fail(std::move(addr.error()));
  auto reply = co_await call_bridge(
      "read", read_payload(**addr, RW_SYMVAL_BYHANDLE, entry.handle(), read_size(entry.info)),
      corvel::QoS::Processed);
  orn::Result<Bytes> data = reply ? unpack_bytes_reply(reply->payload())
                                  : orn::Result<Bytes>(orn::fail(std::move(reply.error())));
  if (!data) {
    co_return orn::fail(
        io(fmt::format("read_exact RW_SYMVAL_BYHANDLE: {}", data.error().display())));
  }
  co_return decode_value(*data, entry.info);
}

asio::awaitable<orn::Result<std::vector<orn::Result<orn::Value>>>> read_symbols(
    std::span<const SharedSymbol> entries) {
  std::vector<orn::Result<orn::Value>> out;
  if (entries.empty()) co_return out;
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) co_return orn::fail(std::move(addr.error()));
  std::vector<SumUpReadItem> items;
  items.reserve(entries.size());
  for (const auto& entry : entries) {
    items.push_back({RW_SYMVAL_BYHANDLE, entry->handle(), read_size(entry->info)});
  }
  auto reply =
      co_await call_bridge("su_read", su_read_payload(**addr, items), corvel::QoS::Processed);
  orn::Result<std::vector<SumUpResult>> results =
      reply ? unpack_sum_up_results(reply->payload())
            : orn::Result<std::vector<SumUpResult>>(orn::fail(std::move(reply.error())));
  if (!results) {
    co_return orn::fail(
        io(fmt::format("read_multi RW_SYMVAL_BYHANDLE: {}", results.error().display())));
  }
  const size_t n = std::min(entries.size(), results->size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const SumUpResult& r = (*results)[i];
    if (r.c != 0) {
      out.push_back(orn::fail(io(fmt::format("read error: {}", r.c))));
    } else if (!r.d) {
      out.push_back(orn::fail(io("no data received")));
    } else if (r.d->size() != items[i].size) {
      out.push_back(orn::fail(io("truncated data received")));
    } else {
      out.push_back(decode_value(*r.d, entries[i]->info));
    }
  }
  co_return out;
}

}  // namespace kessop
