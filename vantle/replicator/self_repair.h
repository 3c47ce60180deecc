// Self-repair of the local history: for each item a client's `self_repair` section names, a run
// asks the local history database for the times of the states it holds over the last `range`
// seconds, and for every stretch longer than `gap` without a state asks the client's remote node
// to refill the mailbox it keeps for this node with its own history of that stretch
// ("mailbox.fill" over pub/sub). The client's sessions then bring the states over as usual.
//
// Stretches already requested are remembered in REPAIR_TASKS ("repairs.db") under the key
// "<node>-<oid>-<a>-<b>", so that later runs do not ask again while the entry lives; `force`
// asks again and renews the entry. A run holds the node lock of the client's node from start to
// end, and the job's one permit, so it never overlaps a session or another repair of that node.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/oid.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/value.h"
#include "vantle/payload.h"
#include "vantle/replicator/state.h"

namespace vantle {

inline constexpr std::string_view kSelfRepairWorkerPrefix = "self_repair.worker.";
// The longest key REPAIR_TASKS stores.
inline constexpr size_t kMaxRepairKeyLength = 256;

// The repair-task key of a stretch: node, OID text, then a and b in their shortest decimal form
// without exponent ("plant2-sensor:line1/temp-1700000000.5-1700000060").
std::string repair_task_key(std::string_view node, const orn::OID& oid, double a, double b);

// Whether the stretch from a to b is a hole: b - a strictly over `gap` (equal, negative and NaN
// differences are none).
inline bool is_history_gap(double a, double b, double gap) { return b - a > gap; }

// The parameters of the history database's "state_history": {"i": OID text, "t_start": f64,
// "t_end": f64, "compact": true}, in that order. Appends.
void write_history_query(orn::msgpack::Buffer& out, const orn::OID& oid, double t_start,
                         double t_end);

// The "mailbox.fill" request of the stretch a to b for the mailbox `mailbox` (this node's system
// name): i, db_svc nil (the remote collector's default history), t_start and t_end as whole
// seconds plus nanoseconds (truncated, negative as 0), xopts empty.
orn::Value fill_request(std::string_view mailbox, double a, double b);

// The parameters of `client.self_repair`: a map with "i" (text, required), "range" (nil or a
// number), "force" (bool), other keys skipped; or an array [i, range] or [i, range, force].
// InvalidData with the decoder's text ("invalid length 1, expected struct Params with 3
// elements").
orn::Result<ParamsSelfRepair> deserialize_self_repair_params(std::span<const uint8_t> payload);

// One run over every OID of the job (see the header comment), with `range` in place of the job's
// when given. The caller holds the job's permit. Ends with success at once, without further
// requests, when the service starts stopping during the walk, and at the first fill that fails
// on the link (no answer within the timeout, or an I/O error: every later hole would meet the
// same), logged once with the holes and items left for the next run. Fails with the first error
// that ends it: the node lock, the history call or its reply, the key's options, a lookup or
// store of REPAIR_TASKS; a fill the node refuses is logged and the run goes on.
asio::awaitable<orn::Result<void>> self_repair(std::string client,
                                               std::shared_ptr<SelfRepairJob> job,
                                               std::optional<double> range, bool force);

// The run `client.self_repair` starts: self_repair once, its failure logged, the permit given back
// when it ends.
asio::awaitable<void> manual_self_repair(std::string client, std::shared_ptr<SelfRepairJob> job,
                                         std::optional<double> range, bool force,
                                         orn::rt::Semaphore::Permit permit);

}  // namespace vantle
