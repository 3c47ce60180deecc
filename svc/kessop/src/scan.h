// The controller's start-up work on PLC symbols and on the items it cannot serve: the
// react-to-fail mode, the scan that turns every configured symbol name into an ADS handle and
// attaches the handles to the pull list and the action map, the failed marks of the pulled items
// whose symbol got no handle, and at the stop the release of every handle.
//
// A failed mark is the raw state {"status": -1} (81 a6 73 74 61 74 75 73 ff), encoded once and
// published as the same bytes for every item, on "RAW/" + the item's OID path, with QoS No and
// straight to the bus (not through the state queue).
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "orn-sdk/initial.h"
#include "svc/kessop/src/config.h"

namespace kessop {

// Encoded payloads shared by every publication that sends them.
using SharedPayload = std::shared_ptr<const std::vector<uint8_t>>;

// The failed mark's payload, {"status": -1}.
orn::Result<SharedPayload> failed_state_payload();

// React-to-fail mode: prints "marking all mapped items as failed" on standard output, connects to
// the bus, publishes `failed` for every task of every pulled symbol in list order (an item mapped
// twice is marked twice; the action map is not marked) and closes the connection. Errors: the
// connection's, or a publication's (converted from the bus error).
asio::awaitable<orn::Result<void>> mark_all_failed(const orn::Initial& initial, const Config& cfg,
                                                   const SharedPayload& failed);

// The scan: logs "scanning variables", stores the panic delay `panic_in` (from here on a critical
// stop may end the process), creates the handles of every distinct symbol name of the pull list
// and the action map in one go, keeps the entries check_symbol_handle accepts in SYMBOL_HANDLES
// (each rejected one logged with its rejection text at error level) and attaches them to the
// records. Returns the items of the pulled symbols left without a handle, each once.
//
// A failed creation runs the critical stop (handle release, delayed exit when a panic delay is
// set) and returns the creation's error. Handles the PLC gave for entries that are not kept (a
// rejected type, a name cached meanwhile) are given back at once.
asio::awaitable<orn::Result<std::vector<orn::OID>>> scan_symbols(Config& cfg);

// Publishes `failed` for each item, under the bus client's lock for the whole batch.
asio::awaitable<orn::Result<void>> publish_failed_marks(corvel::LockedBusClient& bus,
                                                        std::span<const orn::OID> items,
                                                        const SharedPayload& failed);

// The pull list the puller reads: the symbols that got a handle, in list order.
std::vector<PullSymbol> pulled_with_handles(std::vector<PullSymbol> pull);

// At the stop: gives every handle back for good (release_handles_at_stop, waiting up to
// `within` for the bridge) and prints "ADS disconnected" on standard output.
asio::awaitable<void> disconnect_plc(orn::Duration within);

}  // namespace kessop
