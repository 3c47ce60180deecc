// Filling a mailbox from the node's history: the body of `mailbox.fill`.
//
// A fill asks the core which items the mailbox covers ("item.list" on "orn.core" with its masks,
// its exclusions and ".local" unless it replicates remote items), then the history database
// service for each item's states in the time range ("state_log", lmacros left out), and writes
// every returned state as a record of kind 1: the map "oid" (as the history gave it), "status",
// "value" (nil when the history gave none), "ieid" [0, 0], "t", without "act". The records go in
// with the push flags wait (a busy writer slows the fill down, never fails it), no_flush and
// force (a disabled mailbox is filled too). A mailbox with `max_size_fill_allowed` is filled only
// while its block files hold at most that many bytes.
//
// Every call to another service is bounded by the service's default timeout, so a history
// service that stops answering ends the fill with Timeout. The extra options are passed on as a
// MessagePack map and mean nothing here. Records written before a failure stay.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/oid_mask.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/time_value.h"
#include "vantle/collector/intake.h"
#include "vantle/payload.h"

namespace vantle {

// The collector's tables as its bus methods and the fill read them, with the service's RPC
// client and default call timeout. The launch writes the tables before the service is ready.
struct CollectorView {
  const ByMailbox<MailboxPtr>& mailboxes;
  const ByMailbox<orn::OIDMaskList>& oids;
  const ByMailbox<orn::OIDMaskList>& excludes;
  const ByMailbox<bool>& replicate_remote;
  const ByMailbox<std::optional<uint64_t>>& fill_limits;
  std::string_view default_db_svc;
  corvel::RpcClient& rpc;
  orn::rt::Duration timeout;
};

// The parameters of "item.list" for a mailbox that has an entry in `oids`: {"i": its masks,
// "exclude": its exclusions or nil without an entry, "node": ".local", or nil when the mailbox
// replicates remote items}.
Buffer item_list_params(const CollectorView& view, const std::string& name);

// Fills the mailbox `name` from the history service `db_svc` (a bus id, resolved by the caller).
// Errors: ResourceNotFound "no such mailbox"; IOError when the directory cannot be measured;
// CoreError "mailbox size limit prevents filling" when the mailbox holds more than its limit; the
// error of a call (Timeout without a message when the default timeout passes); InvalidData with
// the decoder's text for a reply that is not what it must be; the error of a push.
asio::awaitable<orn::Result<void>> fill_mailbox(const CollectorView& view, const std::string& name,
                                                const std::string& db_svc,
                                                std::optional<orn::Time> t_start,
                                                std::optional<orn::Time> t_end, const XOpts& xopts);

}  // namespace vantle
