/*
 * Turns state publications from the bus into framed records and moves them through one staging
 * buffer per mailbox. An event's topic gives its source and its route, the list of mailboxes that
 * collect the item; the payload is decoded into a reused state object, encoded once and appended
 * to the staging of its targets. Mailboxes get nothing until commit(), so a batch is staged whole
 * before it is handed over. The intake has no lock of its own, while the two loss counters lock
 * themselves.
 */
#include "vantle/collector/intake.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/log.h"
#include "orn-common/utf8.h"
#include "vantle/collector/collector.h"

namespace vantle {

namespace {

using kst_mailbox::Bytes;

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("orn_vantle::collector");
  return l;
}

// A topic as it may be logged: its bytes when they are UTF-8, else with the bad ones replaced.
std::string printable(std::string_view topic) {
  if (orn::is_utf8(topic)) return std::string(topic);
  return orn::lossy_utf8(std::span(reinterpret_cast<const uint8_t*>(topic.data()), topic.size()));
}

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

// Each record of `frames` refused by a mailbox, logged.
void log_refused(std::span<const uint8_t> frames, const orn::Error& why) {
  const std::string text = why.display();
  // Steps over whole frames, so `frames` must begin at a frame boundary; three staged records give
  // three lines with the same text.
  for (size_t pos = 0; pos < frames.size();
       pos += kst_mailbox::front_frame_size(frames.subspan(pos))) {
    log().error("{}", text);
  }
}

void log_oversized(std::string_view oid, std::string_view mailbox, uint64_t states, size_t size) {
  log().error(
      "mailbox {}: {} {} of {} lost: its record of {} bytes is longer than a block frame holds "
      "({}): {}",
      mailbox, states, states == 1 ? "state" : "states", oid, size, kst_mailbox::MAX_FRAME_PAYLOAD,
      orn::Error::invalid_data("frame too large").display());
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
  // "ST/LOC/a/b" gives Local and "a/b". The text is a view into `topic`, whose bytes must outlive
  // it, and is empty for a bare prefix.
  return std::pair{source, topic.substr(kPrefixSize)};
}

bool is_state_event(const corvel::Frame& frame) {
  if (frame.kind() != corvel::FrameKind::Publish) return false;
  const auto topic = frame.topic();
  return topic && classify_state_topic(*topic);
}

void StateIntake::take_frame(const corvel::Frame& frame, const IntakeTables& tables) {
  if (frame.kind() != corvel::FrameKind::Publish) return;
  const auto topic = frame.topic();
  if (!topic) return;
  const auto state_topic = classify_state_topic(*topic);
  if (!state_topic) return;
  // Checked before the enabled flag, so events that arrive while the intake is closed are counted
  // even when no mailbox is enabled.
  if (!INTAKE_OPEN.load()) {
    LOST_EVENTS.add(1);
    return;
  }
  if (!ANY_MAILBOX_ENABLED.load(std::memory_order_relaxed)) return;
  process_state_event(tables, *topic, state_topic->second, frame.payload(), state_topic->first);
}

void LostEvents::add(uint64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  pending_ += n;
  // With losses of 1 at 0 s, 2 at 0.3 s and 1 at 1.2 s, the first logs 1, the second is only
  // counted and the third logs 3. Without a later loss the count waits for flush().
  if (next_line_ && now < *next_line_) return;
  next_line_ = now + std::chrono::seconds(1);
  log_pending();
}

void LostEvents::flush() {
  std::lock_guard lock(mu_);
  log_pending();
}

void LostEvents::log_pending() {
  if (pending_ == 0) return;
  log().error("lost state events received while the mailboxes were not open: {}", pending_);
  pending_ = 0;
}

void OversizedStates::add(const orn::OID& oid, const kst_mailbox::Mailbox& mailbox,
                          size_t record_size, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::string> key{oid.as_str(), mailbox.name()};
  auto it = items_.find(key);
  if (it == items_.end()) {
    // Room is made only by dropping entries with nothing left to report and a pause that is over;
    // one with a pending count has to stay, or that count would never be logged.
    if (items_.size() >= kKept) {
      std::erase_if(items_, [now](const auto& item) {
        return item.second.states == 0 && item.second.next_line <= now;
      });
    }
    if (items_.size() >= kKept) {
      log_oversized(key.first, key.second, 1, record_size);
      return;
    }
    it = items_.emplace(std::move(key), Item{}).first;
  }
  Item& item = it->second;
  ++item.states;
  item.size = record_size;
  // After a first line at 0 s, losses at 10 s and 20 s are only counted, and one at 70 s logs 3
  // states with its own size.
  if (item.next_line && now < *item.next_line) return;
  item.next_line = now + kPause;
  log_oversized(it->first.first, it->first.second, std::exchange(item.states, 0), item.size);
}

void OversizedStates::flush() {
  std::lock_guard lock(mu_);
  for (auto& [key, item] : items_) {
    if (item.states != 0) {
      log_oversized(key.first, key.second, std::exchange(item.states, 0), item.size);
    }
  }
}

const StateIntake::Route* StateIntake::route(const IntakeTables& tables, std::string_view topic,
                                             std::string_view oid_text) {
  // The map's elements do not move when it grows, so the returned pointer stays good; one to
  // scratch_route_ holds only until the next item that is not kept overwrites it. Enabled flags
  // play no part in a route, since it outlives their changes.
  if (auto found = routes_.find(oid_text); found != routes_.end()) return &found->second;
  Route& r = routes_.size() < kRoutesKept ? routes_[std::string(oid_text)] : scratch_route_;
  if (auto parsed = r.oid.assign(oid_text, '/'); !parsed) {
    log().warn("invalid OID in state event {}: {}", printable(topic), parsed.error().display());
    // The entry was made before the text was parsed. Left in place, it would be found next time as
    // a route without mailboxes, and the bad topic would be dropped unlogged.
    if (&r != &scratch_route_) routes_.erase(routes_.find(oid_text));
    return nullptr;
  }
  tables.submap.get_subscribers(r.oid.as_path(), r.local);
  std::erase_if(r.local, [&](const MailboxPtr& mb) {
    auto excluded = tables.excludes.find(mb->name());
    return excluded != tables.excludes.end() && excluded->second.matches(r.oid);
  });
  // A mailbox without `replicate_remote` takes local events only, whichever subscription brought
  // the event in.
  r.remote.clear();
  for (const MailboxPtr& mb : r.local) {
    auto remote = tables.replicate_remote.find(mb->name());
    if (remote != tables.replicate_remote.end() && remote->second) r.remote.push_back(mb);
  }
  return &r;
}

void StateIntake::process_state_event(const IntakeTables& tables, std::string_view topic,
                                      std::string_view oid_text, std::span<const uint8_t> payload,
                                      StateSource source) {
  const Route* r = route(tables, topic, oid_text);
  if (r == nullptr) return;
  orn::FullItemState& state = state_;
  const bool local = source == StateSource::Local;
  if (auto d = local ? decode_event<orn::LocalStateEvent>(payload, state)
                     : decode_event<orn::RemoteStateEvent>(payload, state);
      !d) {
    log().warn("invalid {} state event payload {}: {}", local ? "local" : "remote",
               printable(topic), d.error().display());
    return;
  }
  // A disabled mailbox takes nothing and says nothing about it. Usually every one is enabled, and
  // the route's own list serves.
  const std::vector<MailboxPtr>& covering = local ? r->local : r->remote;
  std::span<const MailboxPtr> targets(covering);
  if (!std::all_of(covering.begin(), covering.end(),
                   [](const MailboxPtr& mb) { return mb->enabled(); })) {
    for (const MailboxPtr& mb : covering) {
      if (mb->enabled()) targets_.push_back(mb);
    }
    targets = targets_;
  }
  if (!targets.empty()) {
    state.oid = r->oid;
    stage(state, targets);
  }
  // Only now, as `targets` may view this list; clearing drops the mailbox references and keeps the
  // capacity.
  targets_.clear();
  // No value is kept from one event to the next.
  state.value = orn::Value();
}

size_t StateIntake::staged_index(const MailboxPtr& mailbox) {
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (staged_[i].mailbox == mailbox) return i;
  }
  staged_.push_back(Staged{mailbox, Bytes()});
  return staged_.size() - 1;
}

Bytes& StateIntake::staged_for(const MailboxPtr& mailbox) {
  return staged_[staged_index(mailbox)].frames;
}

void StateIntake::stage(const orn::FullItemState& state, std::span<const MailboxPtr> mailboxes) {
  if (mailboxes.empty()) return;
  // Every staging found before any is held: finding one may add it, which moves the others.
  for (const MailboxPtr& mb : mailboxes) staged_for(mb);
  // Encoded and framed once, in the first mailbox's staging, and copied to the others'.
  Bytes& first = staged_for(mailboxes.front());
  const size_t start = first.size();
  // The payload's length is unknown until the state is encoded, so room for the header is left
  // first and the frame is sealed afterwards.
  first.resize(start + kst_mailbox::FRAME_HEADER_SIZE);
  orn::write_msgpack(first, state);
  if (auto sealed = kst_mailbox::seal_frame(first, start, kst_mailbox::FRAME_KIND_STATE); !sealed) {
    const size_t size = first.size() - start - kst_mailbox::FRAME_HEADER_SIZE;
    // Cuts off the unusable frame and keeps the records staged before it; the other mailboxes'
    // stagings have not been touched yet.
    first.resize(start);
    // Lost for every mailbox, as each writer would refuse it.
    for (const MailboxPtr& mb : mailboxes) OVERSIZED_STATES.add(state.oid, *mb, size);
    return;
  }
  const size_t end = first.size();
  // If the first staging held 100 bytes and the frame took 40, bytes 100 to 139 are appended to
  // the others. The list must name a mailbox once only, since a buffer cannot be extended from its
  // own contents.
  for (const MailboxPtr& mb : mailboxes.subspan(1)) {
    Bytes& more = staged_for(mb);
    more.insert(more.end(), first.begin() + static_cast<std::ptrdiff_t>(start),
                first.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

MailboxPtr StateIntake::commit() {
  MailboxPtr full;
  for (Staged& s : staged_) {
    if (s.frames.empty()) continue;
    // Takes what fits out of `frames`, so what is left in it tells a full mailbox from one with
    // room; false means the writer has stopped.
    if (!s.mailbox->add_records(s.frames)) {
      log_refused(s.frames, orn::Error(orn::ErrorKind::CoreError, "sending into a closed channel"));
    } else if (s.frames.empty()) {
      s.given_up = false;  // its intake has room again
      continue;
    } else if (!s.given_up) {
      // Only the first full mailbox is reported, but the loop goes on, so the ones after it still
      // get their records now.
      if (!full) full = s.mailbox;
      continue;
    } else {
      log_refused(s.frames, orn::Error::busy("the writer is busy"));
    }
    s.frames.clear();
  }
  return full;
}

void StateIntake::give_up(const MailboxPtr& mailbox) {
  Staged& s = staged_[staged_index(mailbox)];
  // Makes later commits drop what does not fit instead of returning this mailbox to be waited for;
  // commit() clears it once everything staged has gone in.
  s.given_up = true;
  log_refused(s.frames, orn::Error::busy("the writer is busy"));
  s.frames.clear();
}

asio::awaitable<void> take_state_events(std::span<const corvel::FramePtr> frames,
                                        const IntakeTables& tables, StateIntake& intake) {
  for (const corvel::FramePtr& f : frames) intake.take_frame(*f, tables);
  // The lock is a dummy value, so nothing else may use `intake` until this coroutine ends, waits
  // included.
  co_await finish_commit(intake, intake.commit(), [] { return 0; });
}

}  // namespace vantle
