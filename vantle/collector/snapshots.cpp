/*
 * Polls the core for item states on a timer and pushes each one as a record into a single mailbox.
 * run_state_snapshots is the outer loop that starts snapshot_run again after a failure;
 * snapshot_run does the work and reports back only through the result it returns. Inside a run the
 * data goes one way: request bytes built once, reply decoded, state stamped, encoded, pushed.
 */
#include "vantle/collector/snapshots.h"

#include <chrono>
#include <utility>

#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/log.h"
#include "orn-common/runtime/timer.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/collector/collector.h"
#include "vantle/payload.h"

namespace vantle {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::collector");
  return l;
}

// The real-time clock as float seconds: whole seconds plus nanoseconds / 1e9.
double snapshot_time() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// One run: a snapshot at every tick of its own ticker. Ends with the error that ended it, or
// successfully once the service terminates.
asio::awaitable<orn::Result<void>> snapshot_run(corvel::RpcClient& rpc, const SnapshotTask& task) {
  // Encoded once per run: the masks of a task do not change, so each call sends the same bytes.
  const ItemStateParams query{mask_texts(task.oids), mask_texts(task.oids_exclude), true};
  Buffer params;
  orn::write_msgpack(params, query);
  orn::rt::Ticker ticker(co_await asio::this_coro::executor, task.interval,
                         orn::rt::MissedTick::Burst);
  RecordSlot record;
  constexpr kst_mailbox::PushFlags kFlags{.wait = true, .no_flush = true, .force = false};
  for (;;) {
    // Looked at only between rounds: when the flag is set during the tick or the call, the
    // snapshot under way is still worked through first.
    if (orn::SERVICE_TERMINATING.load()) co_return orn::Result<void>();
    co_await ticker.tick();
    if (!ANY_MAILBOX_ENABLED.load(std::memory_order_relaxed)) continue;
    auto reply = co_await rpc.call("orn.core", "item.state",
                                   corvel::BusPayload(std::span<const uint8_t>(params)),
                                   corvel::QoS::Processed);
    if (!reply) co_return orn::fail(orn::Error::from_rpc_error(reply.error()));
    auto states = orn::decode_msgpack<std::vector<orn::FullItemStateConnected>>(reply->payload());
    if (!states) co_return orn::fail(states.error().into_error());
    // Taken after the reply is decoded and written over each state's own t, so the records of one
    // snapshot share one value.
    const double t = snapshot_time();
    for (orn::FullItemStateConnected& state : *states) {
      if (task.skip_disconnected && !state.connected) continue;
      state.t = t;
      Buffer& out = record.fresh();
      orn::write_msgpack(out, state);
      if (out.size() > kst_mailbox::MAX_FRAME_PAYLOAD) {
        log().warn(
            "mailbox {}: the state of {} is left out of the snapshot: its record of {} bytes is "
            "longer than a block frame holds ({})",
            task.mailbox->name(), state.oid.as_str(), out.size(), kst_mailbox::MAX_FRAME_PAYLOAD);
        continue;
      }
      auto pushed =
          co_await task.mailbox->push(kst_mailbox::FRAME_KIND_STATE, record.share(), kFlags);
      // A failed push ends the run, and the states left in this reply are not pushed.
      if (!pushed) co_return pushed;
    }
  }
}

}  // namespace

std::vector<std::string> mask_texts(const orn::OIDMaskList& masks) {
  std::vector<std::string> out;
  out.reserve(masks.size());
  for (const orn::OIDMask& m : masks.oid_masks()) out.push_back(m.to_string());
  return out;
}

// The pointer and the task are taken by value, so the coroutine frame owns what snapshot_run
// borrows by reference across its suspensions.
asio::awaitable<void> run_state_snapshots(std::shared_ptr<corvel::RpcClient> rpc,
                                          SnapshotTask task) {
  while (!orn::SERVICE_TERMINATING.load()) {
    auto run = co_await snapshot_run(*rpc, task);
    // A run succeeds only after seeing the flag set, so this leads straight to the loop's exit.
    if (run) continue;
    log().error("{}", run.error().display());
    // Whatever failed is given an interval before the next snapshot is asked for.
    co_await orn::rt::sleep(task.interval);
  }
}

}  // namespace vantle
