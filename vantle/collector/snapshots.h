// Periodic state snapshots: a mailbox with an `interval` receives, besides the state events, the
// current state of every item its masks cover, once when the collector is up and then once per
// interval.
//
// Each snapshot is one "item.state" call to "orn.core" ({"i": the mask texts of `oids`,
// "exclude": those of `oids_exclude`, "include_binary_values": true}); every state of the reply
// becomes a record of kind 1, the map "oid", "status", "value", "act" (when present), "ieid", "t",
// "connected", where "t" is one reading of the real-time clock taken for the whole snapshot. With
// `skip_disconnected`, states whose "connected" is false are left out. Records go in with the
// push flags wait (a busy writer slows the snapshot down, never loses it) and no_flush; a
// disabled mailbox drops them. No snapshot is asked for while every mailbox is disabled.
//
// A state whose record cannot be stored (longer than a block frame holds) is skipped with a
// warning naming its OID, and the rest of the snapshot is stored. Any other failure ends the run
// with an error record; the next run starts one interval later, so that a failure that lasts
// cannot turn the snapshots into a tight loop.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/oid_mask.h"
#include "orn-common/runtime/runtime.h"
#include "vantle/collector/intake.h"

namespace vantle {

// The text of every mask of the list, in the list's own order: "#" for any kind without a path,
// "+:<path>" for any kind, "<kind>:<path>" with the kind's full name ("<kind>:#" without a path).
std::vector<std::string> mask_texts(const orn::OIDMaskList& masks);

// What the snapshot task of one mailbox is started with.
struct SnapshotTask {
  MailboxPtr mailbox;
  orn::OIDMaskList oids;
  orn::OIDMaskList oids_exclude;
  orn::rt::Duration interval;  // positive
  bool skip_disconnected = false;
};

// The body of a mailbox's snapshot task, over the service's RPC client: runs until
// SERVICE_TERMINATING is set, which it checks before every tick and after every run (it ends
// without a log record). Nobody waits for it.
asio::awaitable<void> run_state_snapshots(std::shared_ptr<corvel::RpcClient> rpc,
                                          SnapshotTask task);

}  // namespace vantle
