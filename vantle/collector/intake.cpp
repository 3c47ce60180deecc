#include "vantle/collector/intake.h"

#include <atomic>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/log.h"
#include "orn-common/utf8.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/collector/collector.h"

namespace vantle {

namespace {

using kst_mailbox::Bytes;

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::collector");
  return l;
}

// A record a mailbox writer could not write (or the writer gone).
void log_push_failure(const orn::Error& e) { log().error("{}", e.display()); }

// A topic as it may be logged: its bytes when they are UTF-8, else with the bad ones replaced.
std::string printable(std::string_view topic) {
  if (orn::is_utf8(topic)) return std::string(topic);
  return orn::lossy_utf8(std::span(reinterpret_cast<const uint8_t*>(topic.data()), topic.size()));
}

// Objects an event borrows for its whole handling and gives back at its end, so that their
// buffers are reused instead of allocated per event. Each worker thread keeps a few; an event
// may end on another thread than it began, which moves the object there.
template <class T>
class Recycled {
 public:
  Recycled() : obj_(take()) {}
  ~Recycled() {
    auto& pool = free_list();
    if (obj_ && pool.size() < kKeep && T::reset(*obj_)) pool.push_back(std::move(obj_));
  }
  Recycled(const Recycled&) = delete;
  Recycled& operator=(const Recycled&) = delete;

  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_.get(); }

 private:
  static constexpr size_t kKeep = 64;

  // Not inlined: a coroutine may resume on another thread, and a thread-local address computed
  // before a suspension must not be reused after it.
  [[gnu::noinline]] static std::vector<std::unique_ptr<T>>& free_list() {
    thread_local std::vector<std::unique_ptr<T>> pool;
    return pool;
  }
  static std::unique_ptr<T> take() {
    auto& pool = free_list();
    if (pool.empty()) return std::make_unique<T>();
    auto obj = std::move(pool.back());
    pool.pop_back();
    return obj;
  }

  std::unique_ptr<T> obj_;
};

// What one event needs beside its record: the OID, the state and the mailboxes that take it.
struct EventScratch {
  orn::FullItemState state;
  std::vector<MailboxPtr> targets;

  // Ready for the next event: no mailbox handle and no value kept.
  static bool reset(EventScratch& s) {
    s.targets.clear();
    s.state.value = orn::Value();
    return true;
  }
};

// Buffers for encoded records, shared with the writers until they have appended them. The
// records of a stream are queued faster than they are written, so each thread keeps a ring of
// buffers and takes them in turn: the writers take records in the order they were queued, so the
// next one in the ring is free again unless more than the ring's size are on their way, in which
// case a new buffer takes its place.
class RecordBuffers {
 public:
  // Not inlined: a thread-local address must be looked up on the thread that runs the caller now.
  [[gnu::noinline]] static std::shared_ptr<Bytes> take() {
    thread_local RecordBuffers pool;
    return pool.next();
  }

 private:
  static constexpr size_t kKept = 1024;

  static constexpr size_t kRecordSize = 256;  // a state with a scalar value fits

  std::shared_ptr<Bytes> next() {
    if (ring_.size() < kKept) return ring_.emplace_back(fresh());
    auto& b = ring_[cursor_];
    cursor_ = (cursor_ + 1) % kKept;
    if (b.use_count() == 1) {
      // Pairs with the release of the last writer's reference.
      std::atomic_thread_fence(std::memory_order_acquire);
      b->clear();
    } else {
      b = fresh();  // the writers keep theirs
    }
    return b;
  }
  static std::shared_ptr<Bytes> fresh() {
    auto b = std::make_shared<Bytes>();
    b->reserve(kRecordSize);
    return b;
  }

  std::vector<std::shared_ptr<Bytes>> ring_;
  size_t cursor_ = 0;
};

constexpr std::string_view kLocalPrefix = "ST/LOC/";
constexpr std::string_view kRemotePrefix = "ST/REM/";
constexpr std::string_view kReplicatedPrefix = "ST/RAR/";
constexpr size_t kPrefixSize = 7;

// Decodes an event of type E into `state` (every field but the OID).
template <class E>
orn::Result<void> decode_event(std::span<const uint8_t> payload, orn::FullItemState& state) {
  auto ev = orn::decode_msgpack<E>(payload);
  if (!ev) return orn::fail(ev.error().into_error());
  state.status = ev->status;
  state.value = std::move(ev->value);
  state.act = ev->act;
  state.ieid = ev->ieid;
  state.t = ev->t;
  return {};
}

}  // namespace

std::optional<std::pair<StateSource, std::string_view>> classify_state_topic(
    std::string_view topic) {
  if (topic.size() < kPrefixSize) return std::nullopt;
  const std::string_view prefix = topic.substr(0, kPrefixSize);
  StateSource source;
  if (prefix == kLocalPrefix) {
    source = StateSource::Local;
  } else if (prefix == kRemotePrefix) {
    source = StateSource::Remote;
  } else if (prefix == kReplicatedPrefix) {
    source = StateSource::Replicated;
  } else {
    return std::nullopt;
  }
  return std::pair{source, topic.substr(kPrefixSize)};
}

asio::awaitable<void> intake_frame(const corvel::Frame& frame, const IntakeTables& tables) {
  if (!orn::SERVICE_ACTIVE.load()) co_return;
  if (frame.kind() != corvel::FrameKind::Publish) co_return;
  if (!ANY_MAILBOX_ENABLED.load(std::memory_order_relaxed)) co_return;
  const auto topic = frame.topic();
  if (!topic) co_return;
  const auto state_topic = classify_state_topic(*topic);
  if (!state_topic) co_return;
  co_await process_state_event(tables, *topic, state_topic->second, frame.payload(),
                               state_topic->first);
}

asio::awaitable<void> process_state_event(const IntakeTables& tables, std::string_view topic,
                                          std::string_view oid_text,
                                          std::span<const uint8_t> payload, StateSource source) {
  Recycled<EventScratch> scratch;
  orn::FullItemState& state = scratch->state;
  if (auto r = state.oid.assign(oid_text, '/'); !r) {
    log().warn("invalid OID in state event {}: {}", printable(topic), r.error().display());
    co_return;
  }
  const bool local = source == StateSource::Local;
  if (auto r = local ? decode_event<orn::LocalStateEvent>(payload, state)
                     : decode_event<orn::RemoteStateEvent>(payload, state);
      !r) {
    log().warn("invalid {} state event payload {}: {}", local ? "local" : "remote",
               printable(topic), r.error().display());
    co_return;
  }

  auto& targets = scratch->targets;
  tables.submap.get_subscribers(state.oid.as_path(), targets);
  std::erase_if(targets, [&](const MailboxPtr& mb) {
    // A mailbox without `replicate_remote` takes local events only, whichever subscription
    // brought the event in.
    if (!local) {
      auto remote = tables.replicate_remote.find(mb->name());
      if (remote == tables.replicate_remote.end() || !remote->second) return true;
    }
    auto excluded = tables.excludes.find(mb->name());
    return excluded != tables.excludes.end() && excluded->second.matches(state.oid);
  });
  if (auto r = co_await push_state_to_mailboxes(state, targets); !r) {
    log().error("{}", r.error().display());
  }
}

asio::awaitable<orn::Result<void>> push_state_to_mailboxes(const orn::FullItemState& state,
                                                           std::span<const MailboxPtr> mailboxes) {
  std::shared_ptr<Bytes> record = RecordBuffers::take();
  orn::write_msgpack(*record, state);
  // Shared read-only with every writer; taken again for a later event once they are done.
  std::shared_ptr<const Bytes> shared = std::move(record);
  for (const MailboxPtr& mb : mailboxes) {
    auto r = co_await mb->push_queued(kst_mailbox::FRAME_KIND_STATE, shared, log_push_failure);
    if (!r) log_push_failure(r.error());
  }
  co_return orn::Result<void>();
}

}  // namespace vantle
