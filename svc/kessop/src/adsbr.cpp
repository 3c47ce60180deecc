#include "svc/kessop/src/adsbr.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "corvel/bus_error.h"
#include "orn-common/log.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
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

namespace {

spdlog::logger& logger() {
  static spdlog::logger& l = orn::log::get("orn_kessop::adsbr");
  return l;
}

// Whether an error came from the bridge itself (an error reply), not from the bus or the clock.
bool answered_by_bridge(const orn::Error& e) {
  switch (e.kind) {
    case orn::ErrorKind::Timeout:
    case orn::ErrorKind::BusClientNotRegistered:
    case orn::ErrorKind::BusData:
    case orn::ErrorKind::BusIo:
    case orn::ErrorKind::BusOther:
    case orn::ErrorKind::BusNotSupported:
    case orn::ErrorKind::BusBusy:
    case orn::ErrorKind::BusNotDelivered:
    case orn::ErrorKind::BusTimeout:
    case orn::ErrorKind::BusAccess:
      return false;
    default:
      return true;
  }
}

// What a call's outcome tells of the bridge: that it answered a call sent at `sent`, or that it is
// gone (when it comes back, as a new process, the handles given out before may stand for other
// symbols).
void take_note(const orn::Result<corvel::RpcEvent>& reply, orn::rt::Clock::time_point sent,
               std::string_view method, std::string_view bridge) {
  if (reply || answered_by_bridge(reply.error())) SYMBOL_HANDLES.note_answered(sent);
  if (!reply && reply.error().kind == orn::ErrorKind::BusNotDelivered) {
    forget_all_handles(fmt::format("{} of {}: {}", method, bridge, reply.error().display()));
  }
}

// How long the answer to a request for handles is listened for at most, once its making has
// given up on it: no bridge answers later than that.
constexpr auto kMakingListen = std::chrono::hours(1);
// How often a making awaiting a late answer looks for a sign that it will not come.
constexpr auto kMakingLook = std::chrono::milliseconds(50);

using MakingAnswer = orn::rt::OneShot<orn::Result<corvel::RpcEvent>>;

// The handle numbers an answer to a request for handles gives (su_write_read or write_read).
std::vector<uint32_t> numbers_of(std::string_view method, const corvel::RpcEvent& reply) {
  std::vector<uint32_t> out;
  const auto take = [&](size_t, uint32_t code, std::optional<std::span<const uint8_t>> data) {
    if (code != 0 || !data || data->size() != 4) return;
    const std::span<const uint8_t> d = *data;
    const uint32_t h =
        uint32_t{d[0]} | uint32_t{d[1]} << 8 | uint32_t{d[2]} << 16 | uint32_t{d[3]} << 24;
    if (h != 0) out.push_back(h);
  };
  if (method == "su_write_read") {
    Bytes scratch;
    (void)for_each_sum_up_result(reply.payload(), scratch, take);
  } else if (auto bytes = unpack_bytes_reply(reply.payload())) {
    take(0, 0, std::span<const uint8_t>(*bytes));
  }
  return out;
}

// The call of a request for handles, answered into `tx` however late, within kMakingListen.
asio::awaitable<void> making_call(std::shared_ptr<corvel::RpcClient> rpc, const std::string* bridge,
                                  std::string method, corvel::BusPayload payload,
                                  MakingAnswer::Sender tx) {
  const auto sent = orn::rt::Clock::now();
  auto r = co_await rpc->call(*bridge, method, std::move(payload), corvel::QoS::Processed,
                              std::chrono::duration_cast<orn::rt::Duration>(kMakingListen));
  orn::Result<corvel::RpcEvent> out =
      r ? orn::Result<corvel::RpcEvent>(std::move(*r))
        : orn::Result<corvel::RpcEvent>(orn::fail(orn::Error::from_rpc_error(r.error())));
  take_note(out, sent, method, *bridge);
  (void)tx.send(std::move(out));
}

// A call that carries no handle, for a making that awaits a late answer: what the bridge does
// with it (answers it, or is not there to take it) is noted as for any call (take_note), so that
// the making's wait ends on it where nothing else calls the bridge meanwhile (the start-up's scan
// comes before the pinger).
asio::awaitable<void> ask_bridge(AmsAddr addr) {
  (void)co_await call_bridge("ping", ping_payload(addr), corvel::QoS::Processed);
}

// The answer to a request for handles its making gave up on: its numbers given back.
asio::awaitable<void> listen_late(MakingAnswer::Receiver rx, std::string method) {
  auto late = co_await rx.recv();
  if (!late || !*late) co_return;
  std::vector<uint32_t> numbers = numbers_of(method, **late);
  if (!numbers.empty()) co_await give_back_late(std::move(numbers));
}

}  // namespace

asio::awaitable<orn::Result<corvel::RpcEvent>> call_bridge(std::string_view method,
                                                           corvel::BusPayload payload,
                                                           corvel::QoS qos,
                                                           std::optional<orn::Duration> within) {
  auto l = link();
  if (!l) co_return orn::fail(std::move(l.error()));
  const auto sent = orn::rt::Clock::now();
  auto reply = co_await orn::rpc_call_with_timeout(*l->rpc, *l->bridge, method, std::move(payload),
                                                   qos, within.value_or(l->timeout).to_chrono());
  take_note(reply, sent, method, *l->bridge);
  co_return reply;
}

asio::awaitable<orn::Result<corvel::RpcEvent>> call_bridge_making(std::string_view method,
                                                                  Bytes payload, size_t names,
                                                                  bool& abandoned) {
  abandoned = false;
  auto rpc = cell_value(RPC, "RPC");
  if (!rpc) co_return orn::fail(std::move(rpc.error()));
  auto l = link();
  if (!l) co_return orn::fail(std::move(l.error()));
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = MakingAnswer::open();
  const auto sent = orn::rt::Clock::now();
  const uint64_t life = SYMBOL_HANDLES.generation();
  const uint64_t reports = SYMBOL_HANDLES.reports();
  const orn::rt::Duration timeout = l->timeout.to_chrono();
  orn::rt::spawn(ex, making_call(**rpc, l->bridge, std::string(method),
                                 corvel::BusPayload(std::move(payload)), std::move(tx)));
  auto in_time = co_await rx.recv_until(sent + timeout);
  if (in_time) {
    if (!*in_time) co_return orn::fail(orn::Error::failed("the call ended without an answer"));
    co_return std::move(**in_time);
  }
  const auto seconds = [&] {
    return std::chrono::duration<double>(orn::rt::Clock::now() - sent).count();
  };
  logger().warn(
      "{} of {} for {} symbol handles not answered within {}: it may have been carried out, so its "
      "answer is awaited, and no request carries a symbol handle meanwhile",
      method, *l->bridge, names, orn::format_duration(l->timeout));
  // The bridge is asked once per TIMEOUT whether it answers at all, the first time now.
  auto ask_at = orn::rt::Clock::now();
  for (;;) {
    if (orn::rt::Clock::now() >= ask_at) {
      if (auto addr = device()) orn::rt::spawn(ex, ask_bridge(*addr));
      ask_at += timeout;
    }
    auto got = co_await rx.recv_until(orn::rt::Clock::now() + kMakingLook);
    if (got) {
      if (!*got) co_return orn::fail(orn::Error::failed("the call ended without an answer"));
      logger().info("{} of {} answered after {:.1f} s", method, *l->bridge, seconds());
      co_return std::move(**got);
    }
    // Why the answer will not come, if anything shows it yet.
    std::string why;
    size_t forgotten = 0;
    if (SYMBOL_HANDLES.generation() != life) {
      why = "the bridge was found gone meanwhile";
    } else if (SYMBOL_HANDLES.reports() != reports) {
      why = "the bridge reported its start meanwhile";
    } else if (orn::rt::Clock::now() - sent >= 2 * timeout &&
               SYMBOL_HANDLES.latest_answered() > sent) {
      // Which numbers it gave is not known: none held may be sent again.
      forgotten = SYMBOL_HANDLES.forget_all(SymbolHandleMap::Found::by_answers);
      why = fmt::format(
          "the bridge answers later requests, not this one; {} symbol handles forgotten, new ones "
          "are made on next use",
          forgotten);
    } else {
      continue;
    }
    abandoned = true;
    logger().warn(
        "{} of {} for {} symbol handles given up after {:.1f} s: {}; the handles an answer still "
        "brings are given back",
        method, *l->bridge, names, seconds(), why);
    orn::rt::spawn(ex, listen_late(std::move(rx), std::string(method)));
    co_return orn::fail(orn::Error::timeout());
  }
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
                                                      const SumUpVisit& visit, bool gives_handles) {
  auto addr = device();
  if (!addr) co_return orn::fail(std::move(addr.error()));
  bool abandoned = false;
  const auto call = [&](std::string_view method, Bytes payload,
                        size_t n) -> asio::awaitable<orn::Result<corvel::RpcEvent>> {
    if (gives_handles) {
      co_return co_await call_bridge_making(method, std::move(payload), n, abandoned);
    }
    co_return co_await call_bridge(method, std::move(payload), corvel::QoS::Processed);
  };
  if (BULK_ALLOW.load()) {
    auto reply = co_await call("su_write_read", su_write_read_payload(*addr, items), items.size());
    if (!reply) co_return orn::fail(std::move(reply.error()));
    Bytes scratch;
    co_return for_each_sum_up_result(reply->payload(), scratch, visit);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const SumUpWriteReadItem& item = items[i];
    // After a request for handles given up, the numbers of those that follow could not be told
    // from its own: none is asked for.
    if (abandoned) {
      visit(i, item_code(orn::Error::timeout()), std::nullopt);
      continue;
    }
    auto reply = co_await call(
        "write_read",
        write_read_payload(*addr, item.index_group, item.index_offset, item.data, item.size), 1);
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
