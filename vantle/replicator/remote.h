// The client side's reach to other nodes: one method call on another node's replicator through
// the pub/sub server, and the check of the local services a session depends on.
//
// A remote call is a wendle request to "SVC/VANTLE/NODE/RPC/<node>" made through the replicator's
// RPC object (its frame codec, call ids, pending calls and packing), under one deadline for the
// whole call, its publication included (not the RPC object's own timeout: an acknowledgement may
// come behind what the link is still bringing in). When the deadline passes the call is abandoned
// where it stands and its pending entry removed (a late reply is then logged as orphaned by the
// message loop): Timeout without a message.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/time_value.h"
#include "orn-common/transfer.h"
#include "orn-common/value.h"
#include "wendle/options.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

// The longest deadline a call is given: a timeout beyond it (up to the longest configurable
// duration) would overflow the clock's arithmetic.
inline constexpr std::chrono::hours kLongestCallDeadline{24 * 365 * 30};

// Calls `method` on `node` with `params` (one MessagePack item, none: no parameter bytes) packed
// under `options`, and gives the unpacked result body (one MessagePack item) for a record reader.
// Errors: Timeout (no message) when `timeout` passes; the publication's and the packing errors;
// IOError "channel closed" when the message loop has ended; the remote error (kind from its code,
// Other for an unknown one, and its message), or InvalidData "invalid reply err payload" for an
// error body under 2 bytes.
// `reuse`: storage for the result body (PubSubRpc::call_raw).
asio::awaitable<orn::Result<std::vector<uint8_t>>> remote_call_raw(
    orn::Duration timeout, std::shared_ptr<wendle::PubSubRpc> rpc, std::string node,
    std::string method, wendle::Options options, std::optional<std::vector<uint8_t>> params,
    std::vector<uint8_t> reuse = {});

// What a call waited through, as its link showed it.
struct LinkSeen {
  orn::rt::Duration waited{};  // from the call's start to its end
  uint64_t bytes = 0;          // arrived on the link meanwhile
  orn::rt::Duration
      moving_until{};  // when bytes were last seen arriving, from the start (0: never)
};

// How long a call waits for its reply, judged by what arrives on its link (all of it: the link
// cannot tell one message from another until it is whole). The call goes on while bytes arrive,
// PROGRESS_BYTES at least since they were last seen arriving (the keep-alives and link tests of a
// connection move a few hundred bytes at a time, so they alone keep no call waiting), and ends once
// nothing more has arrived for `timeout`; and never later than timeout × (2 + what arrived /
// TRANSFER_BYTES_PER_TIMEOUT), the pace of every transfer (orn-common/transfer.h), so that bytes
// that trickle in hold no call for ever; nor later than MOST_TIMEOUTS × timeout: the link's count
// cannot tell the awaited reply from other messages on the same connection, and a connection whose
// other traffic never stops would otherwise hold a lost request for ever. On a link that cannot
// tell what arrives it ends after `timeout`.
class ReplyWait {
 public:
  using Clock = orn::rt::Clock;
  static constexpr uint64_t PROGRESS_BYTES = 4096;
  static constexpr uint64_t MOST_TIMEOUTS = 8;

  // A call started at `start`, when `arrived` bytes had arrived on its link.
  ReplyWait(Clock::duration timeout, std::optional<uint64_t> arrived, Clock::time_point start);
  // Notes the link's count at `now`: whether the call must end.
  bool over(std::optional<uint64_t> arrived, Clock::time_point now);
  // The earliest time at which over() can say so, as far as is known now.
  Clock::time_point next_check() const;
  // What was seen so far (its `waited` as of the last look).
  const LinkSeen& seen() const { return seen_; }

 private:
  Clock::time_point bound() const;

  Clock::duration timeout_;
  Clock::time_point start_;
  std::optional<uint64_t> first_;
  Clock::time_point progress_at_;
  uint64_t progress_bytes_ = 0;
  LinkSeen seen_;
};

// A call whose reply is waited for while it may still be coming.
struct WatchedReply {
  orn::Result<std::vector<uint8_t>> body;
  LinkSeen seen;
  bool gave_up = false;  // the wait ended it (body: Timeout without a message)
};

// As remote_call_raw, with a wait that follows what arrives on the link (the RPC object's
// transport, PubSub::bytes_received) rather than a fixed deadline: ReplyWait. A reply that still
// crosses a slow or shared link is thus never given up while it moves, and a request that nothing
// answers (lost with a restart of the node that had it) is given up after about `timeout`, and
// the wait's end is Timeout without a message. Any bytes count: a reply to another call, or any
// other message, arriving on the same connection keeps the wait going just as well. `extended` is
// called once, at the moment the call goes on past `timeout` because bytes arrived, with what was
// seen so far.
asio::awaitable<WatchedReply> remote_call_while_moving(
    orn::Duration timeout, std::shared_ptr<wendle::PubSubRpc> rpc, std::string node,
    std::string method, wendle::Options options, std::optional<std::vector<uint8_t>> params,
    std::vector<uint8_t> reuse, std::function<void(const LinkSeen&)> extended);

// The same with the parameters as a Value and the result decoded into a Value (nesting limit
// 1024; InvalidData with the decoder's text when it does not decode).
asio::awaitable<orn::Result<orn::Value>> remote_call(orn::Duration timeout,
                                                     std::shared_ptr<wendle::PubSubRpc> rpc,
                                                     std::string node, std::string method,
                                                     wendle::Options options,
                                                     std::optional<orn::Value> params);

// Whether the error of a remote call is one the node relayed from its own bus: no such error
// arises on this node's side of a call over pub/sub, so the node could not reach a service of its
// own (a "Bus not delivered" from its collector missing on its bus, say).
bool relayed_bus_failure(const orn::Error& e);

// What a failed call of `method` on `node` says of that node, to follow the error in a line: for a
// relayed bus failure, that it happened on that node and which of its services it needed (its
// collector; for a fill also the core and history database the collector reads), so that no one
// looks for it on this node's bus; nothing otherwise.
std::string relayed_failure_note(std::string_view method, std::string_view node,
                                 const orn::Error& e);

// The log line of a failed call of `method` on mailbox `mailbox` of `node` for client `client`:
// what failed, where, the error and its relayed_failure_note.
std::string remote_failure_text(std::string_view method, std::string_view mailbox,
                                std::string_view node, std::string_view client,
                                const orn::Error& e);

// Calls "test" (no parameters, QoS Processed, under `timeout`) on each service of WATCH_SVCS in
// order and stops at the first that fails in any way: FunctionFailed "operation aborted: service
// <svc> check error". Nothing to ask when WATCH_SVCS is empty or unset.
asio::awaitable<orn::Result<void>> check_watched_services(orn::Duration timeout,
                                                          std::shared_ptr<corvel::RpcClient> rpc);

}  // namespace vantle
