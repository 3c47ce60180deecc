// Collector mode: the service keeps its configured mailboxes, collects the item state events of
// the node's bus into them and serves them to the replicator over bus RPC.
//
// The launch (run_collector) drops privileges, creates one mailbox per configured entry in the
// directory `path`/<name> (a relative `path` is under the node directory; a name starting with
// '/' is a directory of its own), fills the process-wide tables below, opens the state event
// intake, subscribes the bus connection to the state topics of each mailbox's masks (one bulk
// subscription per mailbox, "ST/LOC/" or with `replicate_remote` "ST/+/", none with
// `ignore_events`), reports ready and serves until the service stops. So every event the
// subscriptions bring finds the mailboxes ready to take it. Then it reports terminating, takes the
// subscriptions away and takes what they brought until the bus confirms it, closes the intake and
// closes every mailbox, all at once, so that what the writers hold reaches the block files.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/once_cell.h"
#include "orn-common/unique_fd.h"
#include "orn-sdk/initial.h"
#include "orn-sdk/service_info.h"
#include "vantle/collector/fill.h"
#include "vantle/collector/intake.h"
#include "vantle/collector/snapshots.h"
#include "vantle/config.h"

namespace vantle {

// --- Process-wide tables, written once by the launch before the service is marked ready

// `default_history_db_svc` as configured.
inline orn::OnceCell<std::string> DEFAULT_DB_SVC;
// By mailbox name: its `replicate_remote`.
inline orn::OnceCell<ByMailbox<bool>> MAILBOXES_REPLICATE_REMOTE;
// By mailbox name: its `max_size_fill_allowed` (none: no limit).
inline orn::OnceCell<ByMailbox<std::optional<uint64_t>>> MAILBOX_FILL_ALLOWED_LIMITS;
// Every mailbox, registered and subscribed to the path form of each of its `oids` masks.
inline orn::OnceCell<MailboxSubMap> MAILBOX_SUBMAP;
inline orn::OnceCell<ByMailbox<MailboxPtr>> MAILBOXES;
inline orn::OnceCell<ByMailbox<orn::OIDMaskList>> MAILBOX_OIDS;
inline orn::OnceCell<ByMailbox<orn::OIDMaskList>> MAILBOX_EXCLUDES;
// True while at least one mailbox of MAILBOXES is enabled; kept by update_any_mailbox_enabled.
inline std::atomic<bool> ANY_MAILBOX_ENABLED{false};

// Recomputes ANY_MAILBOX_ENABLED from the mailboxes' enabled flags (false while MAILBOXES is
// unwritten). Relaxed atomics, no lock; callable from any task.
void update_any_mailbox_enabled();
// The same from the flags of `mailboxes`.
void update_any_mailbox_enabled(const ByMailbox<MailboxPtr>& mailboxes);

// The tables as the bus methods read them, with RPC and TIMEOUT; nothing while one of them is
// unwritten.
std::optional<CollectorView> collector_view();

// --- The handlers and the description

// The mode's RPC handlers: publications go to the state event intake, in the batches the bus
// connection received them in; requests to the mailbox methods over the process-wide tables
// (methods.h), and to the standard methods.
class CollectorHandlers final : public corvel::RpcHandlers {
 public:
  explicit CollectorHandlers(orn::ServiceInfo info) : info_(std::move(info)) {}

  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override;
  FrameIntake frame_intake() const override { return FrameIntake::Batched; }
  // The intake over the process-wide tables (nothing before they are written). A large batch is
  // worked through on the blocking pool, so that the bus connection's reader goes on reading on
  // the runtime's thread meanwhile; records a mailbox's full intake cannot take are held back
  // until its writer has taken it, as intake.h says.
  asio::awaitable<void> take_frames(std::span<const corvel::FramePtr> frames) override;
  // One frame, as take_frames.
  asio::awaitable<void> handle_frame(corvel::FramePtr frame) override;

  const orn::ServiceInfo& info() const { return info_; }

 private:
  const orn::ServiceInfo info_;
  std::mutex intake_mu_;
  StateIntake intake_;  // under intake_mu_
};

// The handlers with the mode's description: "fastholt replication service [collector]" and the
// nine mailbox methods with their parameters, whatever the configuration holds.
std::shared_ptr<CollectorHandlers> collector_service_info();

// --- The launch, in pieces

// The mailboxes' base directory: `path` when it begins with '/', else the node directory, '/'
// and `path`.
std::string base_directory(std::string_view path, std::string_view node_dir);
// A mailbox's directory: the name alone when it begins with '/'; else the base and the name, with
// a '/' between them unless the base is empty or ends with one.
std::string mailbox_directory(std::string_view base, std::string_view name);

// By mailbox name: its `replicate_remote`, and its `max_size_fill_allowed`.
ByMailbox<bool> replicate_remote_table(const CollectorConfig& config);
ByMailbox<std::optional<uint64_t>> fill_limits_table(const CollectorConfig& config);

// Creates the mailbox directory `dir` when missing and takes its lock: an advisory `flock` of the
// directory itself, which nothing done to the names in it can take away, and of the file
// MAILBOX_LOCK_FILE in it, which holds the pid of the holder (and keeps out a collector that locks
// only that file). The lock goes with the descriptors, or with the process however it ends, so a
// killed collector never blocks the next. While another process holds it: ResourceBusy naming the
// directory and the holder's pid (as the kernel shows the lock's holder, else as the lock file
// says). The lock file is opened in the directory without following a link and must be a regular
// file (IOError naming it otherwise); one the process may only read is locked all the same, and
// the pid is written, once the lock is held, only into a lock file it may write that has no other
// name. Failures name the directory.
inline constexpr std::string_view MAILBOX_LOCK_FILE = ".collector.lock";
struct DirectoryLock {
  orn::UniqueFd directory;
  orn::UniqueFd file;
};
orn::Result<DirectoryLock> lock_mailbox_directory(const std::string& dir);

// What the launch builds while it starts the mailboxes.
struct CollectorTables {
  // The lock of each mailbox directory, held while the tables live; first, so that it goes after
  // the mailboxes.
  std::vector<DirectoryLock> directory_locks;
  MailboxSubMap submap;
  ByMailbox<MailboxPtr> mailboxes;
  ByMailbox<orn::OIDMaskList> oids;
  ByMailbox<orn::OIDMaskList> excludes;
  // One per mailbox with an `interval`; run_collector starts them once the service is ready.
  std::vector<SnapshotTask> snapshots;

  CollectorTables();
};

// Enters a started mailbox in the tables under `name`: registered in the subscription tree and
// subscribed to the path form of each `oids` mask, with its masks and exclusions.
void add_mailbox(CollectorTables& tables, const std::string& name, const MailboxConfig& config,
                 MailboxPtr mailbox);

// Starts every configured mailbox: refuses two mailboxes whose directories are one (InvalidData
// naming both), then per mailbox locks its directory (ResourceBusy naming the directory and the
// holder's pid while another process holds it), creates it with its writer and cleaner, logs
// "starting mailbox <name>: <directory>" and enters it in the tables (with its snapshot task when
// it has an `interval`). The first failure is returned; mailboxes started before it go with the
// tables.
asio::awaitable<orn::Result<CollectorTables>> start_mailboxes(const CollectorConfig& config,
                                                              std::string_view node_dir);

// Subscribes the bus connection to the state topics of every mailbox that takes events (one bulk
// subscription each, in the configuration's order), with the one-time warning for remote
// replication. The topics subscribed, each once; the first failure.
asio::awaitable<orn::Result<std::vector<std::string>>> subscribe_mailboxes(
    const CollectorConfig& config, corvel::RpcClient& rpc);

// Takes the subscriptions to `topics` away, then calls `test` on this service (the bus name
// `self`) within `timeout`: its answer comes after every state event the subscriptions brought in
// has been taken. A failure is logged at warn level; nothing is returned.
asio::awaitable<void> withdraw_subscriptions(corvel::RpcClient& rpc, std::string_view self,
                                             std::span<const std::string> topics,
                                             orn::rt::Duration timeout);

// Closes one mailbox at shutdown: logs "stopping mailbox <directory>", closes it (its writer
// writes out and syncs the open block) and logs a failure at error level.
asio::awaitable<void> stop_mailbox(MailboxPtr mailbox);

// Closes every mailbox of the tree concurrently (a stop task each, in identity order) and waits
// for the tasks in that order; a task that ended abnormally is logged at error level.
asio::awaitable<void> stop_mailboxes(const MailboxSubMap& submap);

// What the end of the mode needs besides the mailboxes: the subscriptions to withdraw, with the
// connection and the service's bus name that confirm it.
struct Closing {
  corvel::RpcClient* rpc = nullptr;  // none: nothing to withdraw
  std::string self;
  std::vector<std::string> topics;
  orn::rt::Duration timeout{};
};

// Closes the collector: withdraws the subscriptions (withdraw_subscriptions) while the intake
// still takes what they bring, closes the intake, closes every mailbox of the tree, and logs the
// state events lost meanwhile.
asio::awaitable<void> close_collector(const Closing& closing, const MailboxSubMap& submap);

// The end of the mode: reports "terminating" on the bus, then closes the collector whatever the
// report gave, so that a failed report never loses what the writers hold. The report's result.
asio::awaitable<orn::Result<void>> terminate_collector(corvel::LockedBusClient& bus,
                                                       const Closing& closing,
                                                       const MailboxSubMap& submap);

// Runs the mode on the service's RPC client (the RPC cell): the launch, ready, the snapshot tasks
// (detached; the first snapshot is taken at once), serving until the service stops, terminating,
// and the collector closed. A start failure is returned as it came; one after the mailboxes were
// made (a failed subscription or ready report) closes them first. When the terminating report
// fails, the collector is still closed before its error returns.
asio::awaitable<orn::Result<void>> run_collector(CollectorConfig config,
                                                 const orn::Initial& initial);

}  // namespace vantle
