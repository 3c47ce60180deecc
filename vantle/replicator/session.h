// Client sessions: on a trigger a client pulls the blocks that its remote node's collector keeps
// for this node, republishes their states on the local bus as replicated states and deletes them
// remotely. A session runs one pull cycle per `interval` tick for `duration`; a pull cycle holds
// the node lock and fetches, processes and deletes blocks one by one until the remote side has
// none left, the block was its last, or the session's time is up.
//
// A block is deleted remotely only after every state of it has been handed to the local bus and
// flushed out of this process: a session that fails in between leaves the block for the next
// cycle, so a state may arrive twice around a failure but is never lost. A block whose states
// were all published is not published again when only its delete failed.
#pragma once

#include <asio.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"
#include "vantle/replicator/state.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

inline constexpr std::string_view kSessionWorkerPrefix = "session_worker.";

// The session task most recently started per node name (the client's node), behind one mutex
// held only for short work without waits. Entries are added or replaced by the trigger loops and
// removed only by `disable`; a finished session's entry stays. Never destroyed: its task handles
// must not outlive the runtime at exit.
struct ActiveSessions {
  std::mutex mu;
  std::map<std::string, orn::rt::TaskHandle<void>> by_node;
};
ActiveSessions& active_sessions();

// Where a pull cycle failed, and why: its step ("key", "watched services", "mailbox.get_block",
// "processing", "bus", "mailbox.delete_block"), its error and the line that tells it (for a call on
// the node, the method, mailbox, node and client, and what a relayed bus failure says of the
// node). A repeated failure is known by its step and kind of error, not by its text.
struct CycleFailure {
  std::string_view step;
  orn::Error error;
  std::string text;
};

// One pull cycle of a session started at `start`, over `pubsub` (the PUBSUB_RPC of a session),
// the node lock held by the caller: blocks fetched, processed, flushed to the bus and deleted
// remotely one by one until the remote side has none, the block was its last, or more than
// `duration` has passed since `start`. Fails with the first error; the block in hand is then not
// deleted.
asio::awaitable<tl::expected<void, CycleFailure>> pull_cycle(
    const ClientSession& session, std::shared_ptr<wendle::PubSubRpc> pubsub,
    orn::rt::Clock::time_point start);

// The session: one pull cycle per tick of a grid of `interval` from its start (the first at
// once; missed ticks skipped), each under the node lock taken as "session_worker.<client>",
// until more than `duration` has passed when it looks before a tick. A failed cycle is logged and
// the next tick comes; the session ends with success, or with the error of `lock_node`. A failure
// of a cause (its step and kind of error) the client met before, across its sessions, since its
// last cycle that passed, is only counted: told through the repeat gate (at the 10th, 100th...
// repeat and at least every 10 minutes) and, when a cycle passes, with the count left untold;
// while cycles fail, the start of each ("loading blocks from the node <node>") is told at debug
// level only.
// The remote calls wait for their reply while bytes arrive on the link, and give up once nothing
// has arrived for about the timeout (remote_call_while_moving): a reply that crosses a slow or
// shared link is not asked for twice, a request lost with a restart of the serving node's
// replicator costs about one timeout. A call that goes on past the timeout says so (its repeats
// through the repeat gate). A "mailbox.get_block" that times out is told with the node, mailbox,
// wait and what the link did (its repeats through the same gate); at three pull cycles in a row
// it is told once with the causes that keep a reply from arriving, first among them, while the
// node never answered a call of the client, that no such node answers. A key the key service does
// not give is named in the error.
//
// The last block whose states were published is remembered per node (its id and a check of its
// content, for the life of the process): when the node offers it again (its delete failed), it is
// not published again, only its delete is asked for again; a failed delete says so.
asio::awaitable<orn::Result<void>> session_worker(ClientSession session);

// session_worker, its failure logged as "client session <client> (node <node>) failed: <error>".
asio::awaitable<void> run_session(ClientSession session);

}  // namespace vantle
