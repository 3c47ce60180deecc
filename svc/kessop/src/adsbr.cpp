#include "svc/kessop/src/adsbr.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "corvel/bus_error.h"
#include "orn-common/value.h"
#include "orn-sdk/calls.h"
#include "orn-sdk/lifecycle.h"
#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/cells.h"

namespace kessop {

namespace mp = orn::msgpack;

namespace {

// The bytes as an array of numbers: below 128 one byte each, above 0xcc and the byte.
void write_byte_array(mp::Appender& out, std::span<const uint8_t> data) {
  mp::write_array_header(out, data.size());
  for (uint8_t b : data) {
    if (b > 0x7f) out.put(0xcc);
    out.put(b);
  }
}
void write_byte_array(mp::Buffer& out, std::span<const uint8_t> data) {
  mp::Appender a(out);
  write_byte_array(a, data);
}

// "n" and "p": the head of every request map of `keys` entries.
void write_head(mp::Buffer& out, const AmsAddr& addr, size_t keys) {
  mp::write_map_header(out, keys);
  write_netid_field(out, addr.netid);
  mp::write_str(out, "p");
  mp::write_uint(out, addr.port);
}

template <class Out>
void write_key_uint(Out& out, std::string_view key, uint64_t v) {
  mp::write_str(out, key);
  mp::write_uint(out, v);
}

struct Link {
  corvel::RpcClient* rpc;
  const std::string* bridge;
  orn::Duration timeout;
};

orn::Result<Link> link() {
  auto rpc = cell_value(RPC, "RPC");
  if (!rpc) return orn::fail(std::move(rpc.error()));
  auto bridge = cell_value(BRIDGE_ID, "BRIDGE_ID");
  if (!bridge) return orn::fail(std::move(bridge.error()));
  auto timeout = cell_value(TIMEOUT, "TIMEOUT");
  if (!timeout) return orn::fail(std::move(timeout.error()));
  return Link{(*rpc)->get(), *bridge, **timeout};
}

orn::Result<AmsAddr> device() {
  auto addr = cell_value(DEVICE_ADDR, "DEVICE_ADDR");
  if (!addr) return orn::fail(std::move(addr.error()));
  return **addr;
}

// {"n", "p", "r": [item, ...]}: each item map starts with its group and offset, and `rest`
// writes the entries after them.
template <class Item, class Rest>
Bytes sum_up_payload(const AmsAddr& addr, std::span<const Item> items, size_t item_keys,
                     Rest rest) {
  Bytes out;
  out.reserve(32 + 48 * items.size());
  write_head(out, addr, 3);
  mp::write_str(out, "r");
  mp::write_array_header(out, items.size());
  {
    // Released before the buffer is returned: it cuts the buffer back to what was written.
    mp::Appender a(out);
    for (const auto& item : items) {
      mp::write_map_header(a, item_keys);
      write_key_uint(a, "index_group", item.index_group);
      write_key_uint(a, "index_offset", item.index_offset);
      rest(a, item);
    }
  }
  return out;
}

}  // namespace

void write_netid_field(mp::Buffer& out, const AmsNetId& netid) {
  mp::write_str(out, "n");
  mp::write_array_header(out, netid.size());
  for (uint8_t b : netid) mp::write_uint(out, b);
}

void write_data_field(mp::Buffer& out, std::span<const uint8_t> data) {
  mp::Appender a(out);
  write_data_field(a, data);
}

void write_data_field(mp::Appender& out, std::span<const uint8_t> data) {
  mp::write_str(out, "data");
  write_byte_array(out, data);
}

Bytes ping_payload(const AmsAddr& addr) {
  Bytes out;
  write_head(out, addr, 2);
  return out;
}

Bytes read_payload(const AmsAddr& addr, uint32_t group, uint32_t offset, uint64_t size) {
  Bytes out;
  write_head(out, addr, 5);
  write_key_uint(out, "g", group);
  write_key_uint(out, "o", offset);
  write_key_uint(out, "s", size);
  return out;
}

namespace {

// {"n", "p", "g", "o", "d"} and, for a write_read, "s" after them.
Bytes single_write_payload(const AmsAddr& addr, uint32_t group, uint32_t offset,
                           std::span<const uint8_t> data, std::optional<uint64_t> size) {
  Bytes out;
  out.reserve(40 + 2 * data.size());
  write_head(out, addr, size ? 6 : 5);
  write_key_uint(out, "g", group);
  write_key_uint(out, "o", offset);
  mp::write_str(out, "d");
  write_byte_array(out, data);
  if (size) write_key_uint(out, "s", *size);
  return out;
}

}  // namespace

Bytes write_payload(const AmsAddr& addr, uint32_t group, uint32_t offset,
                    std::span<const uint8_t> data) {
  return single_write_payload(addr, group, offset, data, std::nullopt);
}

Bytes write_read_payload(const AmsAddr& addr, uint32_t group, uint32_t offset,
                         std::span<const uint8_t> data, uint64_t size) {
  return single_write_payload(addr, group, offset, data, size);
}

Bytes su_read_payload(const AmsAddr& addr, std::span<const SumUpReadItem> items) {
  return sum_up_payload(addr, items, 3, [](mp::Appender& a, const SumUpReadItem& item) {
    write_key_uint(a, "size", item.size);
  });
}

Bytes su_write_payload(const AmsAddr& addr, std::span<const SumUpWriteItem> items) {
  return sum_up_payload(addr, items, 3, [](mp::Appender& a, const SumUpWriteItem& item) {
    write_data_field(a, item.data);
  });
}

Bytes su_write_read_payload(const AmsAddr& addr, std::span<const SumUpWriteReadItem> items) {
  return sum_up_payload(addr, items, 4, [](mp::Appender& a, const SumUpWriteReadItem& item) {
    write_data_field(a, item.data);
    write_key_uint(a, "size", item.size);
  });
}

uint32_t item_code(const orn::Error& e) {
  return static_cast<uint32_t>(std::abs(static_cast<int32_t>(orn::error_code(e.kind))));
}

asio::awaitable<orn::Result<corvel::RpcEvent>> call_bridge(std::string_view method,
                                                           corvel::BusPayload payload,
                                                           corvel::QoS qos,
                                                           std::optional<orn::Duration> within) {
  auto l = link();
  if (!l) co_return orn::fail(std::move(l.error()));
  auto reply = co_await orn::rpc_call_with_timeout(*l->rpc, *l->bridge, method, std::move(payload),
                                                   qos, within.value_or(l->timeout).to_chrono());
  // The bridge is gone: when it comes back, as a new process, the handles given out before may
  // stand for other symbols.
  if (!reply && reply.error().kind == orn::ErrorKind::BusNotDelivered) {
    forget_all_handles(fmt::format("{} of {}: {}", method, *l->bridge, reply.error().display()));
  }
  co_return reply;
}

asio::awaitable<orn::Result<void>> watch_bridge_status(corvel::LockedBusClient& bus) {
  auto c = co_await bus.lock();
  auto confirm = co_await c->subscribe(orn::kStatusTopic, corvel::QoS::Processed);
  if (!confirm) co_return orn::fail(corvel::from_bus_error(confirm.error()));
  if (*confirm) {
    auto ack = co_await (*confirm)->recv();
    if (!ack) co_return orn::fail(orn::ErrorKind::IOError, "channel closed");
    if (!*ack) co_return orn::fail(corvel::from_bus_error(ack->error()));
  }
  co_return orn::Result<void>();
}

std::optional<std::string> bridge_start_reported(std::string_view sender,
                                                 std::span<const uint8_t> payload) {
  const std::string* bridge = BRIDGE_ID.get();
  if (bridge == nullptr || sender != *bridge) return std::nullopt;
  auto report = orn::value_from_msgpack(payload);
  const orn::Value* status = report ? report->get("status") : nullptr;
  if (status == nullptr || status->as_str() != "ready") return std::nullopt;
  return fmt::format("{} reports it has started", *bridge);
}

asio::awaitable<orn::Result<void>> ads_write(const SumUpWriteItem& item,
                                             std::optional<orn::Duration> within) {
  auto addr = device();
  if (!addr) co_return orn::fail(std::move(addr.error()));
  auto reply = co_await call_bridge(
      "write", write_payload(*addr, item.index_group, item.index_offset, item.data),
      corvel::QoS::Processed, within);
  if (!reply) co_return orn::fail(std::move(reply.error()));
  co_return orn::Result<void>();
}

asio::awaitable<orn::Result<std::vector<SumUpResult>>> ads_sum_write(
    std::span<const SumUpWriteItem> items, std::optional<orn::Duration> within) {
  auto addr = device();
  if (!addr) co_return orn::fail(std::move(addr.error()));
  if (BULK_ALLOW.load()) {
    auto reply = co_await call_bridge("su_write", su_write_payload(*addr, items),
                                      corvel::QoS::Processed, within);
    if (!reply) co_return orn::fail(std::move(reply.error()));
    co_return unpack_sum_up_results(reply->payload());
  }
  std::vector<SumUpResult> results;
  results.reserve(items.size());
  for (const auto& item : items) {
    auto done = co_await ads_write(item, within);
    results.push_back(SumUpResult{done ? 0 : item_code(done.error()), std::nullopt});
  }
  co_return results;
}

asio::awaitable<orn::Result<void>> ads_sum_write_read(std::span<const SumUpWriteReadItem> items,
                                                      const SumUpVisit& visit) {
  auto addr = device();
  if (!addr) co_return orn::fail(std::move(addr.error()));
  if (BULK_ALLOW.load()) {
    auto reply = co_await call_bridge("su_write_read", su_write_read_payload(*addr, items),
                                      corvel::QoS::Processed);
    if (!reply) co_return orn::fail(std::move(reply.error()));
    Bytes scratch;
    co_return for_each_sum_up_result(reply->payload(), scratch, visit);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const SumUpWriteReadItem& item = items[i];
    auto reply = co_await call_bridge(
        "write_read",
        write_read_payload(*addr, item.index_group, item.index_offset, item.data, item.size),
        corvel::QoS::Processed);
    orn::Result<Bytes> data =
        reply ? unpack_bytes_reply(reply->payload()) : orn::Result<Bytes>(orn::fail(reply.error()));
    if (data) {
      visit(i, 0, std::span<const uint8_t>(*data));
    } else {
      visit(i, item_code(data.error()), std::nullopt);
    }
  }
  co_return orn::Result<void>();
}

asio::awaitable<orn::Result<std::vector<SumUpResult>>> ads_sum_write_read(
    std::span<const SumUpWriteReadItem> items) {
  std::vector<SumUpResult> results;
  // Named: a temporary bound to a reference across a co_await is destroyed twice by this
  // compiler.
  const SumUpVisit keep = [&](size_t, uint32_t code, std::optional<std::span<const uint8_t>> data) {
    results.push_back(
        {code, data ? std::optional<Bytes>(Bytes(data->begin(), data->end())) : std::nullopt});
  };
  auto done = co_await ads_sum_write_read(items, keep);
  if (!done) co_return orn::fail(std::move(done.error()));
  co_return results;
}

}  // namespace kessop
