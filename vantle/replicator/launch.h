// The main body of orn-vantle in replicator mode.
#pragma once

#include <asio.hpp>

#include "orn-common/error.h"
#include "orn-sdk/initial.h"
#include "vantle/config.h"

namespace vantle {

// Runs the replicator on the service's RPC client (the RPC cell, set before), in this order:
// KEY_SVC, SERVER_MAILBOXES and COLLECTOR_SVC; the bus subscription to "AAA/KEY/#" and
// "AAA/ACL/#"; the pub/sub connection and the RPC server on it (ReplicatorServer); the user
// switch; PUBSUB_RPC; the panic delay (the default timeout) and the watchdog; with a `client`
// section the node locks, WATCH_SVCS, one trigger channel and trigger loop per client,
// CLIENT_MAILBOX_TRIGGERS, "repairs.db" when a client has `self_repair`, and
// CLIENT_MAILBOX_SELF_REPAIRS; ready; the schedulers and the periodic self-repairs; the wait
// until the service stops; terminating; the goodbye to the pub/sub server, whose error is the
// result. A failed step ends the launch with its error at once; what it set or started stays.
asio::awaitable<orn::Result<void>> launch_replicator(ReplicatorConfig config,
                                                     const orn::Initial& initial);

}  // namespace vantle
