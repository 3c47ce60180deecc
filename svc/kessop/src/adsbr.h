// The controller's side of the ADS bridge service: every operation on the PLC is a bus RPC call
// to the bridge named by BRIDGE_ID, under the default timeout TIMEOUT, carrying the PLC's address
// DEVICE_ADDR. This unit holds the one call routine, the request payloads and the three batch
// primitives the symbol operations are built on.
//
// Request payloads are MessagePack maps with one-letter or item keys in a fixed order:
//   ping          {"n", "p"}                    read        {"n", "p", "g", "o", "s"}
//   write         {"n", "p", "g", "o", "d"}     write_read  {"n", "p", "g", "o", "d", "s"}
//   su_read       {"n", "p", "r": [{"index_group", "index_offset", "size"}, ...]}
//   su_write      {"n", "p", "r": [{"index_group", "index_offset", "data"}, ...]}
//   su_write_read {"n", "p", "r": [{"index_group", "index_offset", "data", "size"}, ...]}
//   stop          no payload at all, QoS No (every other method QoS Processed)
// "n" is the NetId as an array of six numbers, "p" the AMS port; every integer is unsigned in its
// smallest form, and every byte buffer ("d", "data", and the byte replies) an array of unsigned
// integers, one per byte, never a MessagePack bin.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/bus_client.h"
#include "corvel/rpc_client.h"
#include "corvel/rpc_event.h"
#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "svc/kessop/src/ams.h"
#include "svc/kessop/src/replies.h"

namespace kessop {

// The ADS index groups the controller sends (the names appear in its error texts).
inline constexpr uint32_t GET_SYMHANDLE_BYNAME = 0xF003;
inline constexpr uint32_t RW_SYMVAL_BYHANDLE = 0xF005;
inline constexpr uint32_t RELEASE_SYMHANDLE = 0xF006;
inline constexpr uint32_t GET_SYMINFO_BYNAME_EX = 0xF009;

struct SumUpReadItem {
  uint32_t index_group = 0;
  uint32_t index_offset = 0;
  uint64_t size = 0;  // bytes to read
};

struct SumUpWriteItem {
  uint32_t index_group = 0;
  uint32_t index_offset = 0;
  Bytes data;
};

struct SumUpWriteReadItem {
  uint32_t index_group = 0;
  uint32_t index_offset = 0;
  std::span<const uint8_t> data;  // borrowed for the call
  uint64_t size = 0;              // bytes expected back
};

// --- Request payloads (pure)

// The key "n" and the NetId's six bytes as an array of numbers.
void write_netid_field(msgpack::Buffer& out, const AmsNetId& netid);
// The key "data" and the bytes as an array of numbers.
void write_data_field(msgpack::Buffer& out, std::span<const uint8_t> data);
void write_data_field(msgpack::Appender& out, std::span<const uint8_t> data);

Bytes ping_payload(const AmsAddr& addr);
Bytes read_payload(const AmsAddr& addr, uint32_t group, uint32_t offset, uint64_t size);
Bytes write_payload(const AmsAddr& addr, uint32_t group, uint32_t offset,
                    std::span<const uint8_t> data);
Bytes write_read_payload(const AmsAddr& addr, uint32_t group, uint32_t offset,
                         std::span<const uint8_t> data, uint64_t size);
Bytes su_read_payload(const AmsAddr& addr, std::span<const SumUpReadItem> items);
Bytes su_write_payload(const AmsAddr& addr, std::span<const SumUpWriteItem> items);
Bytes su_write_read_payload(const AmsAddr& addr, std::span<const SumUpWriteReadItem> items);

// --- Calls

// Calls `method` of the bridge (BRIDGE_ID, through RPC, under TIMEOUT) and returns the reply;
// the error of rpc_call_with_timeout unchanged (Timeout without a message when no reply came in
// time, the error reply's kind and text otherwise). A call the bus could not deliver (no bridge
// on the bus) forgets every symbol handle held (forget_all_handles). CoreError when a cell is not
// set yet. The payload is an encoded request handed over, or a shared one that a caller sends
// again. `within` replaces TIMEOUT for a caller with a bound of its own (the last release at the
// stop).
asio::awaitable<orn::Result<corvel::RpcEvent>> call_bridge(
    std::string_view method, corvel::BusPayload payload, corvel::QoS qos,
    std::optional<orn::Duration> within = std::nullopt);

// A call that may give handles out (a creation's request for GET_SYMHANDLE_BYNAME), as call_bridge
// but for its time: a request that timed out may still have been carried out, and the numbers it
// gave would then be known to nobody. So an answer not in within TIMEOUT is awaited on for as long
// as the bridge gives no sign that it will not come, and judged as one in time when it comes. The
// wait is given up (logged at warn level under "orn_kessop::adsbr", Timeout, and `abandoned` set)
// on a sign of a new life (a call not delivered, the bridge's start reported), or once the bridge
// has answered requests sent after this one while it waited twice TIMEOUT (it sends a `ping` of
// its own once per TIMEOUT meanwhile, so as not to rely on others calling): the answer is then
// taken as lost, and since which numbers it gave is not known, every symbol handle held is
// forgotten (a new life, found by answers). An answer that still comes after that has its numbers
// given back (give_back_late). `names`: how many symbols the request is for, for the log. The
// caller holds the gate alone throughout, so that no request carries a number meanwhile.
asio::awaitable<orn::Result<corvel::RpcEvent>> call_bridge_making(std::string_view method,
                                                                  Bytes payload, size_t names,
                                                                  bool& abandoned);

// The bridge service's status reports on the node bus: its "ready" is the start of a process,
// whose PLC connection has none of the handles given out before it (bridge_started: they are all
// forgotten, unless its own answers already began the life it announces). watch_bridge_status
// subscribes the controller to SVC/ST (with QoS Processed, waiting for the broker's
// acknowledgement); bridge_start_reported looks at each publication there and, for one of
// BRIDGE_ID whose map says {"status": "ready"}, gives the reason to tell in the log.
asio::awaitable<orn::Result<void>> watch_bridge_status(corvel::LockedBusClient& bus);
std::optional<std::string> bridge_start_reported(std::string_view sender,
                                                 std::span<const uint8_t> payload);

// The code of a sum-up item sent on its own (without BULK_ALLOW) whose call failed: the magnitude
// of the failure's kind code (a timeout 32008).
uint32_t item_code(const orn::Error& e);

// One `write` of the item; any reply is success.
asio::awaitable<orn::Result<void>> ads_write(const SumUpWriteItem& item,
                                             std::optional<orn::Duration> within = std::nullopt);

// With BULK_ALLOW: one su_write with every item, the bridge's result list as it comes (it may be
// shorter or longer than the items); a failed call fails the whole. Without: one `write` per item
// in order, each giving code 0 or the magnitude of the failure's kind code (a timeout 32008), no
// data; that form always succeeds with one result per item.
asio::awaitable<orn::Result<std::vector<SumUpResult>>> ads_sum_write(
    std::span<const SumUpWriteItem> items, std::optional<orn::Duration> within = std::nullopt);

// The same with su_write_read / write_read; a successful write_read gives code 0 and the bytes
// read back.
asio::awaitable<orn::Result<std::vector<SumUpResult>>> ads_sum_write_read(
    std::span<const SumUpWriteReadItem> items);

// The same results one by one, as `visit(i, code, data)` with a view of the item's data valid
// during the call, none kept: no allocation per item for a caller with many (handle creation).
// With `gives_handles` (the items ask for GET_SYMHANDLE_BYNAME) each call is made as
// call_bridge_making says; without BULK_ALLOW, the items after a call given up are not sent, each
// with the code of a timeout.
using SumUpVisit =
    std::function<void(size_t i, uint32_t code, std::optional<std::span<const uint8_t>> data)>;
asio::awaitable<orn::Result<void>> ads_sum_write_read(std::span<const SumUpWriteReadItem> items,
                                                      const SumUpVisit& visit,
                                                      bool gives_handles = false);

}  // namespace kessop
