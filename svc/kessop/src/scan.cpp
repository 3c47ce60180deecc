#include "svc/kessop/src/scan.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>

#include "corvel/bus_error.h"
#include "orn-common/log.h"
#include "orn-sdk/bus.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/critical.h"
#include "svc/kessop/src/events.h"

namespace kessop {
namespace {

spdlog::logger& logger() { return orn::log::get("orn_kessop"); }

// One line on standard output, written out at once: the node reads these as they come.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string raw_topic(const orn::OID& oid) {
  std::string topic = "RAW/";
  topic += oid.as_path();
  return topic;
}

// One failed mark with QoS No: nothing to confirm, so the call ends once the frame is handed over.
asio::awaitable<orn::Result<void>> publish_failed(corvel::BusClient& bus, const orn::OID& oid,
                                                  const SharedPayload& failed) {
  const std::string topic = raw_topic(oid);
  auto sent = co_await bus.publish(topic, corvel::BusPayload(failed), corvel::QoS::No);
  if (!sent) co_return orn::fail(corvel::from_bus_error(sent.error()));
  co_return orn::Result<void>();
}

// The distinct symbol names, pulled ones first, each where it first stands; views of the
// configuration's.
std::vector<std::string_view> symbol_names(const Config& cfg) {
  std::vector<std::string_view> all;
  all.reserve(cfg.pull.size() + cfg.action_map.size());
  for (const auto& p : cfg.pull) all.push_back(p.symbol);
  for (const auto& [oid, a] : cfg.action_map) all.push_back(a.symbol);
  const std::vector<uint32_t> first = first_of_each_text(all);
  std::vector<std::string_view> names;
  names.reserve(all.size());
  for (uint32_t i = 0; i < all.size(); ++i) {
    if (first[i] == i) names.push_back(all[i]);
  }
  return names;
}

}  // namespace

orn::Result<SharedPayload> failed_state_payload() {
  RawStateEventOwned failed;
  failed.status = -1;
  auto bytes = serialize(failed);
  if (!bytes) return orn::fail(std::move(bytes.error()));
  return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
}

asio::awaitable<orn::Result<void>> mark_all_failed(const orn::Initial& initial, const Config& cfg,
                                                   const SharedPayload& failed) {
  print_line("marking all mapped items as failed");
  auto bus = co_await orn::init_bus_client(initial);
  if (!bus) co_return orn::fail(std::move(bus.error()));
  for (const auto& symbol : cfg.pull) {
    for (const auto& task : symbol.map) {
      if (auto r = co_await publish_failed(**bus, task.oid, failed); !r) co_return r;
    }
  }
  // The publications wait in the client's buffer; a ping writes them out at once, before the
  // connection closes with the client and the process ends.
  if (auto flushed = co_await (*bus)->ping(); !flushed) {
    co_return orn::fail(corvel::from_bus_error(flushed.error()));
  }
  co_return orn::Result<void>();
}

asio::awaitable<orn::Result<std::vector<orn::OID>>> scan_symbols(Config& cfg) {
  logger().info("scanning variables");
  const std::vector<std::string_view> names = symbol_names(cfg);
  orn::set_panic_delay(cfg.panic_in);

  // Alone until the entries are in the map, as every creation of handles; let go before a
  // critical stop, whose final release waits for it.
  auto making = co_await SYMBOL_HANDLES.making();
  auto alone = co_await SYMBOL_HANDLES.alone();
  uint64_t made_in = SYMBOL_HANDLES.generation();
  auto created = co_await create_handles(names);
  if (!created) {
    alone.release();
    making.release();
    co_await critical_stop();
    co_return orn::fail(std::move(created.error()));
  }
  std::vector<uint32_t> dropped;
  made_in = co_await judge_made(*created, made_in, dropped);

  // At start-up nobody else has filled the map, so every accepted entry goes in; an entry that
  // loses to one already there would keep a PLC handle nobody tracks, and is given back.
  std::vector<SharedSymbol> unkept;
  size_t forgotten = 0;
  for (auto& entry : *created) {
    if (auto ok = check_symbol_handle(*entry); !ok) {
      logger().error("{}", ok.error().message.value_or(ok.error().display()));
      if (entry->handle() != 0) unkept.push_back(std::move(entry));
      continue;
    }
    SharedSymbol kept = SYMBOL_HANDLES.insert_if_absent(entry, made_in);
    if (!kept) {
      // The bridge was found gone during the scan: the handle is forgotten, as if none was given.
      logger().error("{} handle not created", entry->name());
      ++forgotten;
    } else if (kept != entry) {
      unkept.push_back(std::move(entry));
    }
  }
  co_await end_creation(alone, unkept, made_in, forgotten, dropped);
  alone.release();
  making.release();

  std::vector<orn::OID> failed;
  std::unordered_set<orn::OID> marked;
  for (auto& p : cfg.pull) {
    p.handle = SYMBOL_HANDLES.find(p.symbol);
    if (p.handle) continue;
    for (const auto& task : p.map) {
      if (marked.insert(task.oid).second) failed.push_back(task.oid);
    }
  }
  // A unit whose symbol has no handle keeps none: its worker fails every action.
  for (auto& [oid, a] : cfg.action_map) a.handle = SYMBOL_HANDLES.find(a.symbol);
  co_return failed;
}

asio::awaitable<orn::Result<void>> publish_failed_marks(corvel::LockedBusClient& bus,
                                                        std::span<const orn::OID> items,
                                                        const SharedPayload& failed) {
  if (items.empty()) co_return orn::Result<void>();
  auto client = co_await bus.lock();
  for (const auto& oid : items) {
    if (auto r = co_await publish_failed(*client, oid, failed); !r) co_return r;
  }
  co_return orn::Result<void>();
}

std::vector<PullSymbol> pulled_with_handles(std::vector<PullSymbol> pull) {
  std::erase_if(pull, [](const PullSymbol& p) { return !p.handle; });
  return pull;
}

asio::awaitable<void> disconnect_plc(orn::Duration within) {
  co_await release_handles_at_stop(within);
  print_line("ADS disconnected");
}

}  // namespace kessop
