#include "vantle/replicator/self_repair.h"

#include <fmt/format.h>

#include <chrono>

#include "orn-common/float_text.h"
#include "orn-common/log.h"
#include "orn-common/record.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/calls.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/aaa.h"
#include "vantle/cells.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/remote.h"

namespace vantle {

namespace {

spdlog::logger& log() { return orn::log::get("orn_vantle::replicator::client"); }
spdlog::logger& loop_log() { return orn::log::get("orn_vantle::replicator"); }

double now_secs() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// The times of the states the history database holds for `oid` from t_start to t_end.
asio::awaitable<orn::Result<HistoryResult>> state_history(const RpcPtr& rpc, const std::string& svc,
                                                          const orn::OID& oid, double t_start,
                                                          double t_end, orn::Duration timeout) {
  orn::msgpack::Buffer params;
  write_history_query(params, oid, t_start, t_end);
  auto reply = co_await orn::rpc_call_with_timeout(*rpc, svc, "state_history", params,
                                                   corvel::QoS::Processed, timeout.to_chrono());
  if (!reply) co_return orn::fail(std::move(reply.error()));
  auto history = orn::decode_msgpack<HistoryResult>(reply->payload());
  if (!history) co_return orn::fail(history.error().into_error());
  co_return std::move(*history);
}

// The process-wide values a run reads, all set by the launch before any run starts.
struct Cells {
  RpcPtr rpc;
  orn::Duration timeout;
  std::string mailbox;  // this node's name: the mailbox the remote node keeps for it
  std::shared_ptr<orn::Cache> tasks;
  std::shared_ptr<wendle::PubSubRpc> pubsub;
};

orn::Result<Cells> run_cells() {
  auto rpc = cell_value(RPC, "RPC");
  if (!rpc) return orn::fail(std::move(rpc.error()));
  auto timeout = cell_value(TIMEOUT, "TIMEOUT");
  if (!timeout) return orn::fail(std::move(timeout.error()));
  auto name = cell_value(SYSTEM_NAME, "SYSTEM_NAME");
  if (!name) return orn::fail(std::move(name.error()));
  auto tasks = cell_value(REPAIR_TASKS, "REPAIR_TASKS");
  if (!tasks) return orn::fail(std::move(tasks.error()));
  auto pubsub = cell_value(PUBSUB_RPC, "PUBSUB_RPC");
  if (!pubsub) return orn::fail(std::move(pubsub.error()));
  return Cells{**rpc, **timeout, **name, **tasks, **pubsub};
}

// What the walk of one OID's history needs besides the points.
struct Walk {
  const std::string& client;
  const SelfRepairJob& job;
  const orn::OID& oid;
  size_t items_after;  // OIDs of the job after this one
  bool force;
  const Cells& cells;
  const wendle::Options& options;
};

// Done: every point walked. Stopped: the service is stopping. LinkFailed: a fill got no answer
// from the node, or the node could not reach its own services, and the run ends there.
enum class Walked { Done, Stopped, LinkFailed };

// Whether a failed fill tells of the link to the node, or of the node, rather than of its one
// hole: no answer came within the timeout, or the request could not go out (the transport's error:
// disconnected, refused; the RPC layer stopped), or the node could not reach a service of its own
// (its collector, its core or history database). Every later hole would meet the same, each after
// its own wait. An error the node answered (a refusal, a failure of its collector) is the hole's,
// except an I/O error, which cannot be told from the transport's and would meet every later hole
// too.
bool link_failed(const orn::Error& e) {
  return (e.kind == orn::ErrorKind::Timeout && !e.message) || e.kind == orn::ErrorKind::IOError ||
         relayed_bus_failure(e);
}

// A failed fill's line, when the job's gate of its kind of error lets one through.
template <class MakeText>
void fill_failed(const SelfRepairJob& job, const orn::Error& e, MakeText&& make_text) {
  const auto untold = job.failed_fills->failed(orn::error_kind_name(e.kind));
  if (!untold) return;
  if (*untold == 0) {
    log().error("{}", make_text());
  } else {
    log().error("{} ({} more like it since the last such line)", make_text(), *untold);
  }
}

// The holes of `t` from the stretch that begins at point k on.
size_t holes_from(const std::vector<double>& t, size_t k, double gap) {
  size_t n = 0;
  for (size_t j = k; j + 1 < t.size(); ++j) n += is_history_gap(t[j], t[j + 1], gap) ? 1 : 0;
  return n;
}

// Requests every hole of `t` not requested before (all with `force`).
asio::awaitable<orn::Result<Walked>> walk_points(const Walk& w, const std::vector<double>& t) {
  for (size_t k = 0; k < t.size(); ++k) {
    if (orn::SERVICE_TERMINATING.load()) co_return Walked::Stopped;
    if (k + 1 == t.size() || !is_history_gap(t[k], t[k + 1], w.job.gap)) continue;
    const double a = t[k];
    const double b = t[k + 1];
    std::string key = repair_task_key(w.job.node, w.oid, a, b);
    if (key.size() > kMaxRepairKeyLength) {
      // Such a stretch could be requested but never recorded: asked for again by every run, it
      // would be refilled forever. It is left alone, and said so on every run.
      log().error(
          "self-repair {} skips history gap {}-{} of {}: its repair key is {} bytes, over the "
          "limit of {}",
          w.client, orn::shortest_float_text(a), orn::shortest_float_text(b), w.oid, key.size(),
          kMaxRepairKeyLength);
      continue;
    }
    if (!w.force) {
      auto found = co_await w.cells.tasks->get(key);
      if (!found) co_return orn::fail(std::move(found.error()));
      if (*found) {
        if (!(*found)->is_unit()) {
          co_return orn::fail(orn::Error::invalid_data(
              fmt::format("repair task {} holds a value other than nil", key)));
        }
        continue;
      }
    }
    log().warn("self-repair found history gap {}-{}, requesting data from remote {}",
               orn::shortest_float_text(a), orn::shortest_float_text(b), w.job.node);
    auto filled = co_await remote_call(w.cells.timeout, w.cells.pubsub, w.job.node, "mailbox.fill",
                                       w.options, fill_request(w.cells.mailbox, a, b));
    if (!filled && link_failed(filled.error())) {
      fill_failed(w.job, filled.error(), [&] {
        return fmt::format(
            "unable to fill mailbox on {}: {}{}; self-repair {} stops there: {} holes of {} from "
            "this one on and {} {} after it wait for the next run",
            w.job.node, filled.error(),
            relayed_failure_note("mailbox.fill", w.job.node, filled.error()), w.client,
            holes_from(t, k, w.job.gap), w.oid, w.items_after,
            w.items_after == 1 ? "item" : "items");
      });
      co_return Walked::LinkFailed;
    }
    if (!filled) {
      fill_failed(w.job, filled.error(), [&] {
        return fmt::format("unable to fill mailbox on {}: {}", w.job.node, filled.error());
      });
      continue;
    }
    if (auto stored = co_await w.cells.tasks->put(std::move(key), orn::Value::unit()); !stored) {
      co_return orn::fail(std::move(stored.error()));
    }
  }
  co_return Walked::Done;
}

}  // namespace

std::string repair_task_key(std::string_view node, const orn::OID& oid, double a, double b) {
  return fmt::format("{}-{}-{}-{}", node, oid.as_str(), orn::shortest_float_text(a),
                     orn::shortest_float_text(b));
}

void write_history_query(orn::msgpack::Buffer& out, const orn::OID& oid, double t_start,
                         double t_end) {
  namespace mp = orn::msgpack;
  mp::write_map_header(out, 4);
  mp::write_str(out, "i");
  mp::write_str(out, oid.as_str());
  mp::write_str(out, "t_start");
  mp::write_f64(out, t_start);
  mp::write_str(out, "t_end");
  mp::write_f64(out, t_end);
  mp::write_str(out, "compact");
  mp::write_bool(out, true);
}

orn::Value fill_request(std::string_view mailbox, double a, double b) {
  using orn::Value;
  std::vector<orn::MapEntry> entries;
  entries.push_back({Value::string("i"), Value::string(mailbox)});
  entries.push_back({Value::string("db_svc"), Value::unit()});
  entries.push_back({Value::string("t_start"), Value::f64(orn::Time::from_float(a).as_secs_f64())});
  entries.push_back({Value::string("t_end"), Value::f64(orn::Time::from_float(b).as_secs_f64())});
  entries.push_back({Value::string("xopts"), Value::map({})});
  return Value::map(std::move(entries));
}

orn::Result<ParamsSelfRepair> deserialize_self_repair_params(std::span<const uint8_t> payload) {
  auto p = orn::decode_msgpack<ParamsSelfRepair>(payload);
  if (!p) return orn::fail(p.error().into_error());
  return std::move(*p);
}

asio::awaitable<orn::Result<void>> self_repair(std::string client,
                                               std::shared_ptr<SelfRepairJob> job,
                                               std::optional<double> range, bool force) {
  auto cells = run_cells();
  if (!cells) co_return orn::fail(std::move(cells.error()));
  auto guard = co_await lock_node(job->node, std::string(kSelfRepairWorkerPrefix) + client);
  if (!guard) co_return orn::fail(std::move(guard.error()));
  const std::string svc = history_db_svc_id(job->history_db_svc, job->history_db_svc);
  for (size_t i = 0; i < job->oid.size(); ++i) {
    const orn::OID& oid = job->oid[i];
    log().info("self-repair {} started for {} ({})", client, job->node, oid);
    const double t_end = now_secs();
    const double t_start = t_end - range.value_or(job->range);
    auto history = co_await state_history(cells->rpc, svc, oid, t_start, t_end, cells->timeout);
    if (!history) co_return orn::fail(std::move(history.error()));
    auto options = co_await get_key_enc_options(cells->rpc, job->key_id);
    if (!options) co_return orn::fail(std::move(options.error()));
    const std::vector<double>& t = history->t;
    if (t.empty()) {
      log().warn("no data for the selected range");
    } else {
      if (t.front() - t_start > job->gap) {
        log().warn("a gap found at start, consider increasing range");
      }
      const Walk w{client, *job, oid, job->oid.size() - i - 1, force, *cells, *options};
      auto walked = co_await walk_points(w, t);
      if (!walked) co_return orn::fail(std::move(walked.error()));
      if (*walked != Walked::Done) co_return orn::Result<void>();
    }
    log().info("self-repair {} completed for {} ({})", client, job->node, oid);
  }
  co_return orn::Result<void>();
}

asio::awaitable<void> manual_self_repair(std::string client, std::shared_ptr<SelfRepairJob> job,
                                         std::optional<double> range, bool force,
                                         orn::rt::Semaphore::Permit permit) {
  auto r = co_await self_repair(std::move(client), std::move(job), range, force);
  if (!r) loop_log().error("{}", r.error());
  permit.release();
}

asio::awaitable<void> self_repair_loop(std::string client, std::shared_ptr<SelfRepairJob> job) {
  if (!job->repair_interval || job->repair_interval->is_zero()) co_return;
  orn::rt::Ticker ticker(co_await asio::this_coro::executor, job->repair_interval->to_chrono(),
                         orn::rt::MissedTick::Skip);
  for (;;) {
    co_await ticker.tick();
    auto permit = job->permit->try_acquire();
    if (!permit) continue;
    auto r = co_await self_repair(client, job, std::nullopt, false);
    if (!r) loop_log().error("{}", r.error());
  }
}

}  // namespace vantle
