// The collector's state event intake: every item state event the bus brings in becomes one record
// in each mailbox that collects its item.
//
// A publication on "ST/LOC/<kind>/<path>" (an item of this node), "ST/REM/..." (an item of a
// connected node) or "ST/RAR/..." (a state replicated to this node) names the item in its topic
// and carries a LocalStateEvent (the first) or a RemoteStateEvent (the others). The record is
// the FullItemState map of the event's fields under the OID of the topic, encoded once into one
// shared buffer and queued, kind 1, for every mailbox that some mask of its `oids` covers and no
// mask of its `oids_exclude` does; a mailbox without `replicate_remote` takes local events only.
//
// A flat-out stream loses nothing: the intake waits for room in a full writer queue, and the bus
// connection's frame worker, which hands it the events one at a time in arrival order, holds the
// connection back meanwhile, so a publisher that outruns the mailboxes is slowed down by the
// broker. Only a writer that takes nothing for a few seconds is busy: that record is lost for its
// mailbox alone ("the writer is busy", logged), as is every later one that finds its queue full,
// without waiting, until one finds room again; a stuck mailbox does not hold the others up.
// Nor does the intake wait for each record to be written: the records of one mailbox are written
// in the order they were queued, and a record a writer cannot write is logged at error level with
// the error's text. Nothing is answered on the bus; a topic or payload that cannot be used is
// logged at warn level and dropped.
//
// The work for one event allocates nothing once the buffers of the thread's scratch pool have
// grown, as long as the event's value holds no text or container.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "corvel/frame.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/error.h"
#include "orn-common/item_state.h"
#include "orn-common/oid_mask.h"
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

// The frame handler's work: drops, without a log record, everything while SERVICE_ACTIVE is
// clear, frames other than Publish, everything while ANY_MAILBOX_ENABLED is clear, and
// publications that are no state topic; hands state events to process_state_event.
asio::awaitable<void> intake_frame(const corvel::Frame& frame, const IntakeTables& tables);

// One state event: the OID from `oid_text` (path form), the event from `payload`, the mailboxes
// that take it, the record pushed into each. Every failure ends in a log record with `topic`.
asio::awaitable<void> process_state_event(const IntakeTables& tables, std::string_view topic,
                                          std::string_view oid_text,
                                          std::span<const uint8_t> payload, StateSource source);

// Encodes the state once and queues the bytes for each mailbox in turn (Mailbox::push_queued),
// without waiting for the writes; a record refused or failed (or a writer gone) is logged at error
// level and the other mailboxes are served. Encoding into a growing buffer cannot fail, so the
// result is always success.
asio::awaitable<orn::Result<void>> push_state_to_mailboxes(const orn::FullItemState& state,
                                                           std::span<const MailboxPtr> mailboxes);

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
