// The collector's state event intake: every item state event the bus brings in becomes one record
// in each mailbox that collects its item.
//
// A publication on "ST/LOC/<kind>/<path>" (an item of this node), "ST/REM/..." (an item of a
// connected node) or "ST/RAR/..." (a state replicated to this node) names the item in its topic
// and carries a LocalStateEvent (the first) or a RemoteStateEvent (the others). The record is
// the FullItemState map of the event's fields under the OID of the topic, encoded and framed once
// and given, kind 1, to every enabled mailbox that some mask of its `oids` covers and no mask of
// its `oids_exclude` does; a mailbox without `replicate_remote` takes local events only.
//
// The bus connection hands the intake the frames it received together (the collector's handlers
// take frames in batches, corvel::RpcHandlers::FrameIntake::Batched): the records of a batch are
// staged per mailbox and handed to each mailbox's intake at once (Mailbox::add_records), which
// its writer drains. Requests and the replies to the collector's own calls wait for no command of
// a mailbox, only for the state events received before them to be taken apart, and a publisher
// that outruns the disk for a while loses nothing. Where a mailbox's intake is full (its writer
// is still writing what it took before), the rest is held back until the writer has taken it,
// and the frames behind wait with it; a writer that takes nothing for kIntakeWait (a disk that
// does not answer) loses records instead, for its mailbox alone, each logged at error level
// ("the writer is busy"), without further waits until it takes again; the others are written.
// The records of one mailbox go into its blocks in the order the events arrived.
// Nothing is answered on the bus; a topic or payload that cannot be used is logged at warn level
// and dropped, and a state whose record is longer than a block frame holds is lost, logged with
// its item and mailbox (OVERSIZED_STATES), while the states around it are stored. The intake takes
// events while it is open (INTAKE_OPEN): from before the collector subscribes to them until every
// event those subscriptions brought in has been taken at its stop. A state event received while it
// is closed is lost, and counted in the log (LOST_EVENTS).
//
// The work for one event allocates nothing once the staging buffers have grown and its item's
// route is known, as long as the event's value holds no text or container.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvel/frame.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/error.h"
#include "orn-common/item_state.h"
#include "orn-common/oid_mask.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/submap.h"

namespace vantle {

using MailboxPtr = std::shared_ptr<kst_mailbox::Mailbox>;
// The mailboxes by the path forms of their `oids` masks: separator '/', "+" one chunk, "#" the
// rest, no formula or regex chunks; subscribers in the mailboxes' identity order.
using MailboxSubMap = orn::SubMap<MailboxPtr, kst_mailbox::MailboxOrder>;
// A table by mailbox name.
template <class T>
using ByMailbox = std::map<std::string, T, std::less<>>;

// Where a state event comes from, by its topic's prefix.
enum class StateSource : uint8_t {
  Local,       // "ST/LOC/": LocalStateEvent
  Remote,      // "ST/REM/": RemoteStateEvent
  Replicated,  // "ST/RAR/": RemoteStateEvent
};

// The tables the intake reads; the collector's launch fills them before the service is ready.
struct IntakeTables {
  const MailboxSubMap& submap;
  const ByMailbox<orn::OIDMaskList>& excludes;  // every mailbox has an entry
  const ByMailbox<bool>& replicate_remote;      // every mailbox has an entry
};

// The source and the OID text (the rest after the 7-byte prefix) of a state topic; nothing for
// a topic shorter than 7 bytes or with another prefix.
std::optional<std::pair<StateSource, std::string_view>> classify_state_topic(
    std::string_view topic);

// The records of state events on their way to the mailboxes: staged per mailbox while a batch of
// frames is taken apart, handed over by commit(). Not for concurrent use; its buffers are kept
// from one batch to the next, and so is the route of each item it has met (its OID and the
// mailboxes that take its events), up to kRoutesKept items: one intake serves one set of tables,
// which never change once written.
class StateIntake {
 public:
  static constexpr size_t kRoutesKept = 16384;

 public:
  // One frame. Dropped without a log record: frames other than Publish, publications that are no
  // state topic, and state events while ANY_MAILBOX_ENABLED is clear; state events received while
  // INTAKE_OPEN is clear are counted as lost (LOST_EVENTS); the others go to process_state_event.
  void take_frame(const corvel::Frame& frame, const IntakeTables& tables);

  // One state event: the OID from `oid_text` (path form), the event from `payload`, the mailboxes
  // that take it, the record staged for each. Every failure ends in a log record with `topic`.
  void process_state_event(const IntakeTables& tables, std::string_view topic,
                           std::string_view oid_text, std::span<const uint8_t> payload,
                           StateSource source);

  // Encodes the state once, frames it and stages the frame for each mailbox. A record longer than
  // a frame holds is lost for each of them, counted and logged by OVERSIZED_STATES.
  void stage(const orn::FullItemState& state, std::span<const MailboxPtr> mailboxes);

  // Hands every mailbox its staged records (Mailbox::add_records). Records a mailbox has no room
  // for stay staged, and the first such mailbox is returned for the caller to wait until its
  // writer has taken its intake, and to commit again (or to give_up); nothing when every record
  // went in. A mailbox given up on loses its records without a wait, each logged at error level
  // ("the writer is busy"), until its intake has room again. Records of a writer that has stopped
  // are lost, each logged ("sending into a closed channel").
  MailboxPtr commit();
  // The records staged for `mailbox` are lost, each logged ("the writer is busy"), and so are the
  // ones it has no room for at later commits, until its intake takes records again.
  void give_up(const MailboxPtr& mailbox);

 private:
  // Where the events of one item go: the mailboxes that collect it, for local events and for
  // remote or replicated ones, in the mailboxes' order.
  struct Route {
    orn::OID oid;
    std::vector<MailboxPtr> local;
    std::vector<MailboxPtr> remote;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // The route of the item named `oid_text`; none when the text is no OID (logged with `topic`).
  const Route* route(const IntakeTables& tables, std::string_view topic, std::string_view oid_text);

  struct Staged {
    MailboxPtr mailbox;
    kst_mailbox::Bytes frames;
    bool given_up = false;  // its writer took nothing for kIntakeWait
  };
  size_t staged_index(const MailboxPtr& mailbox);
  kst_mailbox::Bytes& staged_for(const MailboxPtr& mailbox);

  std::vector<Staged> staged_;
  orn::FullItemState state_;
  std::vector<MailboxPtr> targets_;
  std::unordered_map<std::string, Route, TextHash, std::equal_to<>> routes_;
  Route scratch_route_;  // an item met once the table is full
};

// State events the collector received and lost before they reached a mailbox (the intake was not
// open): counted, and logged at error level at most once a second with the count since the last
// line ("lost state events received while the mailboxes were not open: <n>"). For any thread.
class LostEvents {
 public:
  using Clock = orn::rt::Clock;
  void add(uint64_t n, Clock::time_point now = Clock::now());
  // Logs what is counted and not logged yet.
  void flush();

 private:
  void log_pending();  // under mu_
  std::mutex mu_;
  uint64_t pending_ = 0;
  std::optional<Clock::time_point> next_line_;
};
inline LostEvents LOST_EVENTS;

// States lost because their record is longer than a block frame holds (65535 bytes: the block
// format's 16-bit length, which peers and stored files rely on), for each mailbox that would have
// taken them. Logged at error level per item and mailbox, at once the first time and then at
// most once every kPause with the count since the last line: "mailbox <name>: <n> state(s) of
// <oid> lost: its record of <size> bytes is longer than a block frame holds (65535): Invalid
// data: frame too large" (<size>: the last one's). Up to kKept items and mailboxes are followed;
// past them, while every one followed has had its line within kPause, a refusal is logged at
// once. For any thread.
class OversizedStates {
 public:
  using Clock = orn::rt::Clock;
  static constexpr size_t kKept = 4096;
  static constexpr std::chrono::seconds kPause{60};

  void add(const orn::OID& oid, const kst_mailbox::Mailbox& mailbox, size_t record_size,
           Clock::time_point now = Clock::now());
  // Logs what is counted and not logged yet.
  void flush();

 private:
  struct Item {
    uint64_t states = 0;  // lost since the last line
    size_t size = 0;      // of the last one
    std::optional<Clock::time_point> next_line;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Item> items_;  // by OID and mailbox name
};
inline OversizedStates OVERSIZED_STATES;

// True while the intake takes state events; set and cleared by the collector's launch and stop.
inline std::atomic<bool> INTAKE_OPEN{false};

// Whether `frame` is a publication of an item state (what the intake takes).
bool is_state_event(const corvel::Frame& frame);

// How long the intake holds back the records a mailbox has no room for (and with them the frames
// received after them) while its writer takes nothing: longer, the mailbox is stuck (a disk that
// does not answer; a writer whose writes fail takes its intake and counts what it loses) and
// loses them, so that it never holds the other mailboxes and the bus requests up for longer. A
// writer that is merely busy takes its intake well within it, and nothing it was given is lost.
inline constexpr std::chrono::milliseconds kIntakeWait{1000};

// A batch of frames received together: each taken, then committed, waiting as commit() asks.
asio::awaitable<void> take_state_events(std::span<const corvel::FramePtr> frames,
                                        const IntakeTables& tables, StateIntake& intake);

// After `intake.commit()` returned `full`: waits (at most kIntakeWait per mailbox) until each
// mailbox that had no room has taken its intake, and commits again, until every staged record
// has gone in or been given up. `lock` guards `intake` while it is used (not while waiting).
template <class Lock>
asio::awaitable<void> finish_commit(StateIntake& intake, MailboxPtr full, Lock lock) {
  while (full) {
    const bool taken =
        co_await full->intake_taken(orn::rt::Clock::now() + std::chrono::milliseconds(kIntakeWait));
    [[maybe_unused]] auto held = lock();
    if (!taken) intake.give_up(full);
    full = intake.commit();
  }
}

// The buffer of the records one task writes one at a time (a snapshot, a fill): shared with the
// writer while it appends a record, and reused for the next one once the writer has let go.
class RecordSlot {
 public:
  // The buffer, emptied, for the next record.
  kst_mailbox::Bytes& fresh() {
    if (bytes_ && bytes_.use_count() == 1) {
      // Pairs with the release of the writer's reference.
      std::atomic_thread_fence(std::memory_order_acquire);
    } else {
      bytes_ = std::make_shared<kst_mailbox::Bytes>();
    }
    bytes_->clear();
    return *bytes_;
  }
  std::shared_ptr<const kst_mailbox::Bytes> share() const { return bytes_; }

 private:
  std::shared_ptr<kst_mailbox::Bytes> bytes_;
};

}  // namespace vantle
