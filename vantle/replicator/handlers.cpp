/*
 * Answers the replicator's bus calls and drops cached keys when the key service publishes a
 * change. A call enters handle_call, which refuses it while the service is inactive, checks
 * against kMethods whether parameters are allowed or needed, and passes it to one helper; other
 * names go to the default handler. The helpers work on process-wide state: cells set once for
 * locks, triggers and self-repair jobs, the enabled flag, and the session table under its mutex. A
 * cell that is still unset is answered with an error. A self-repair is spawned, so its reply does
 * not wait for the run.
 */
#include "vantle/replicator/handlers.h"

#include <string_view>

#include "orn-common/item_state.h"
#include "orn-common/log.h"
#include "orn-common/record.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/aaa.h"
#include "vantle/payload.h"
#include "vantle/process.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/self_repair.h"
#include "vantle/replicator/session.h"
#include "vantle/replicator/state.h"
#include "vantle/service.h"

namespace vantle {

namespace {

namespace mp = orn::msgpack;

using Reply = corvel::RpcReply;

// Wrapping in tl::unexpected is what makes the reply a failure; the overload below comes through
// here, so both convert with into_rpc_error.
Reply error_reply(orn::Error e) { return tl::unexpected(std::move(e).into_rpc_error()); }
Reply error_reply(orn::ErrorKind kind, std::string message) {
  return error_reply(orn::Error(kind, std::move(message)));
}
// An error code alone, without a message.
Reply code_reply(orn::ErrorKind kind) {
  return tl::unexpected(orn::RpcError{orn::error_code(kind), std::nullopt});
}
// Success without a payload: the empty optional is the value side of the reply, not an error.
Reply empty_reply() { return std::optional<std::vector<uint8_t>>(); }

// The map is not changed once it is stored, so the count in the array header matches the rows that
// follow.
Reply node_locks() {
  const NodeLocks* locks = NODE_LOCKS.get();
  // Without a client section the cell stays unset, so a replicator that just serves mailboxes
  // gives this error.
  if (locks == nullptr) return error_reply(orn::ErrorKind::CoreError, "node locks not configured");
  mp::Buffer out;
  mp::write_array_header(out, locks->size());
  for (const auto& [name, lock] : *locks) {
    mp::write_map_header(out, 2);
    mp::write_str(out, "name");
    mp::write_str(out, name);
    mp::write_str(out, "owner");
    // snapshot() copies the name under the owner's mutex, so a worker may release the node while
    // this row is written. A free node gives nil as its owner.
    if (auto owner = lock->owner->snapshot()) {
      mp::write_str(out, *owner);
    } else {
      mp::write_nil(out);
    }
  }
  return out;
}

Reply status() {
  const bool enabled = REPLICATOR_ENABLED.load();
  mp::Buffer out;
  mp::write_map_header(out, 2);
  mp::write_str(out, "enabled");
  mp::write_bool(out, enabled);
  mp::write_str(out, "active_clients");
  ActiveSessions& active = active_sessions();
  // Held for the header and the names together: a session added or removed in between would make
  // the announced count wrong and the reply undecodable.
  std::lock_guard lock(active.mu);
  mp::write_array_header(out, active.by_node.size());
  for (const auto& entry : active.by_node) mp::write_str(out, entry.first);
  return out;
}

Reply disable() {
  // Cleared before the sessions are cancelled, so a client.start that arrives during the loop is
  // already refused.
  REPLICATOR_ENABLED.store(false);
  ActiveSessions& active = active_sessions();
  std::lock_guard lock(active.mu);
  // Cancelling does not wait for a session to end. The table is emptied under the same lock, so
  // status lists either the sessions from before or none of them.
  for (const auto& entry : active.by_node) entry.second.abort();
  active.by_node.clear();
  return empty_reply();
}

Reply client_start(std::span<const uint8_t> params) {
  // Checked first, so a disabled replicator gives this answer even for malformed parameters or an
  // unknown client.
  if (!REPLICATOR_ENABLED.load()) {
    return error_reply(orn::ErrorKind::FunctionFailed, "the replicator is disabled");
  }
  auto p = orn::decode_msgpack<orn::ParamsId>(params);
  if (!p) return error_reply(p.error().into_error());
  const auto* triggers = CLIENT_MAILBOX_TRIGGERS.get();
  if (triggers == nullptr)
    return error_reply(orn::ErrorKind::Unsupported, "clients not configured");
  auto it = triggers->find(std::string(p->i));
  if (it == triggers->end())
    return error_reply(orn::ErrorKind::ResourceNotFound, "client not found");
  // A trigger already waiting is enough; a loop that has ended takes none. Neither is reported.
  Trigger trigger;
  (void)it->second.try_send(std::move(trigger));
  return empty_reply();
}

// The span points into the request, which lives in the coroutine frame of handle_call until this
// coroutine has finished.
asio::awaitable<Reply> client_self_repair(std::span<const uint8_t> params) {
  auto p = deserialize_self_repair_params(params);
  if (!p) co_return error_reply(std::move(p.error()));
  const auto* jobs = CLIENT_MAILBOX_SELF_REPAIRS.get();
  if (jobs == nullptr) co_return error_reply(orn::ErrorKind::Unsupported, "clients not configured");
  auto it = jobs->find(p->i);
  if (it == jobs->end()) {
    co_return error_reply(orn::ErrorKind::ResourceNotFound,
                          "client not found or self-repair not configured");
  }
  const std::shared_ptr<SelfRepairJob>& job = it->second;
  // try_acquire does not wait: a call made while the permit is taken gets ResourceBusy at once
  // instead of queueing behind the active run.
  auto permit = job->permit->try_acquire();
  if (!permit) {
    co_return error_reply(orn::ErrorKind::ResourceBusy, "client self-repairing is already active");
  }
  // The permit moves into the spawned run, so it stays taken after this reply has gone out. An
  // error of the run can no longer reach the caller.
  orn::rt::spawn(co_await asio::this_coro::executor,
                 manual_self_repair(std::move(p->i), job, p->range, p->force, std::move(*permit)));
  co_return empty_reply();
}

asio::awaitable<Reply> process_dir_call(const corvel::RpcEvent& request) {
  // Who asked to replay which directory stays on record: the call publishes what it finds there.
  auto p = orn::decode_msgpack<ParamsProcessDir>(request.payload());
  // Decoded here just for the log line. A payload that does not decode goes unlogged and is left
  // to process_local_dir, which gets the raw bytes either way.
  if (p) {
    orn::log::get("orn_vantle::replicator")
        .info("process_dir called by {}: {} (node {})", request.sender(), p->path, p->node);
  }
  co_return co_await process_local_dir(request.payload());
}

// The methods that take no parameters and the two that require them.
enum class Params { None, Required, Any };

struct Method {
  std::string_view name;
  Params params;
};

// A new method needs an entry here and a branch in handle_call; without the entry it would run
// with its parameters unchecked.
constexpr Method kMethods[] = {
    {"_locks", Params::None},           {"enable", Params::None},
    {"disable", Params::None},          {"status", Params::None},
    {"client.start", Params::Required}, {"client.self_repair", Params::Required},
    {"process_dir", Params::Any},
};

}  // namespace

// Kept apart from kMethods, so a change to a method's parameters has to be made in both places.
orn::ServiceInfo replicator_service_info() {
  orn::ServiceInfo info(std::string(kServiceDescription) + " [replicator]");
  info.add_method(orn::ServiceMethod("_locks"));
  info.add_method(orn::ServiceMethod("enable"));
  info.add_method(orn::ServiceMethod("disable"));
  info.add_method(orn::ServiceMethod("status"));
  info.add_method(orn::ServiceMethod("client.start").required("i"));
  info.add_method(
      orn::ServiceMethod("client.self_repair").required("i").optional("range").optional("force"));
  process_dir_method_info(info);
  return info;
}

asio::awaitable<corvel::RpcReply> ReplicatorHandlers::handle_call(corvel::RpcEvent request) {
  if (!orn::SERVICE_ACTIVE.load()) co_return tl::unexpected(orn::not_ready_error());
  const auto method = request.method_text();
  if (!method) co_return code_reply(orn::ErrorKind::BusData);
  const std::span<const uint8_t> params = request.payload();
  for (const Method& m : kMethods) {
    if (*method != m.name) continue;
    // This looks at presence alone: status with a payload or client.start without one is refused
    // here, while decoding is left to the helper.
    if ((m.params == Params::None && !params.empty()) ||
        (m.params == Params::Required && params.empty())) {
      co_return code_reply(orn::ErrorKind::InvalidParameter);
    }
    break;
  }
  if (*method == "_locks") co_return node_locks();
  if (*method == "enable") {
    REPLICATOR_ENABLED.store(true);
    co_return empty_reply();
  }
  if (*method == "disable") co_return disable();
  if (*method == "status") co_return status();
  if (*method == "client.start") co_return client_start(params);
  if (*method == "client.self_repair") co_return co_await client_self_repair(params);
  if (*method == "process_dir") co_return co_await process_dir_call(request);
  co_return orn::handle_default_rpc(*method, info_);
}

asio::awaitable<void> ReplicatorHandlers::handle_frame(corvel::FramePtr frame) {
  if (!orn::SERVICE_ACTIVE.load() || frame->kind() != corvel::FrameKind::Publish) co_return;
  const auto topic = frame->topic();
  // "AAA/KEY/" and "AAA/ACL/" are 8 characters long, so a shorter topic cannot name a key or an
  // ACL.
  if (!topic || topic->size() < 8) co_return;
  forget_by_topic(*topic);
}

std::shared_ptr<corvel::RpcHandlers> replicator_handlers() {
  return std::make_shared<ReplicatorHandlers>(replicator_service_info());
}

}  // namespace vantle
