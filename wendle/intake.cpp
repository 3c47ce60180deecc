/*
 * Decides what becomes of each incoming frame and keeps the log lines about refused ones from
 * flooding. route_frame classifies a frame and passes requests to admit_request, which checks the
 * header, then takes a place from the pool that fits: requests without a key, key ids not served,
 * keys still to be looked up, or keys already held. Small requests under a held key are decrypted
 * before they take their place. The pools, unpack budgets and warning gates are shared through
 * Intake, and an admitted request carries its place with it. Lines withheld by the drop warnings
 * are counted and come out later through flush_drops.
 */
#include "wendle/intake.h"

#include <spdlog/logger.h>

#include <algorithm>

#include "orn-common/log.h"
#include "orn-common/utf8.h"
#include "wendle/topic.h"

namespace wendle::detail {

using orn::ErrorKind;
using Clock = SteadyClock;
using Duration = SteadyClock::duration;

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = orn::log::get("wendle");
  return l;
}

// A warning about a bad frame, when `gate` lets one through; its text is made only then.
template <class MakeText>
void warn_frame(WarningGate& gate, MakeText&& make_text) {
  if (auto due = gate.due()) log().warn("{}", with_unsaid(make_text(), due->unsaid));
}

// The error of a bad request, when `gate` lets a line through.
void log_bad_request(WarningGate& gate, const orn::Error& e) {
  if (auto due = gate.due()) log_request_error(e, with_unsaid(e.display(), due->unsaid));
}

}  // namespace

// ---- WarningGate

WarningGate::WarningGate(Duration period) : period_(period) {}

// Every call is counted, but at most one per period is let through. With a period of 10 s and
// calls at 0, 3, 7 and 12 s, the first returns count 1 with 0 unsaid, the next two return nothing,
// and the last returns count 4 with 2 unsaid. said_ lets the first call through whatever last_
// holds.
std::optional<WarningGate::Due> WarningGate::due(Clock::time_point now) {
  std::lock_guard g(mu_);
  ++count_;
  if (said_ && now - last_ < period_) {
    ++unsaid_;
    return std::nullopt;
  }
  said_ = true;
  last_ = now;
  return Due{count_, std::exchange(unsaid_, 0)};
}

std::optional<WarningGate::Due> WarningGate::overdue(Clock::time_point now) {
  std::lock_guard g(mu_);
  // Something can be unsaid only after due() has let a line through, so last_ is set whenever it
  // is compared here. Saying it now also starts a new period, which holds back the next due().
  if (unsaid_ == 0 || now - last_ < period_) return std::nullopt;
  last_ = now;
  return Due{count_, std::exchange(unsaid_, 0)};
}

std::string with_unsaid(std::string_view text, uint64_t unsaid) {
  if (unsaid == 0) return std::string(text);
  return fmt::format("{} ({} more like it since the last such line)", text, unsaid);
}

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

// ---- DropWarning

DropWarning::DropWarning(Duration period) : period_(period), gate_(period) {}

void DropWarning::dropped(std::string_view sender, std::string_view why, Clock::time_point now) {
  {
    // The names are stored even when the gate then withholds the line, because flush has to name
    // the last request dropped. The lock ends with this block, so it is not held while the gate
    // takes its own.
    std::lock_guard g(mu_);
    sender_.assign(sender);
    why_.assign(why);
  }
  if (auto due = gate_.due(now)) {
    log().warn("request from {} dropped: {} ({} dropped so far; said at most every {} s)", sender,
               why, due->count, seconds_of(period_));
  }
}

void DropWarning::flush(Clock::time_point now) {
  auto due = gate_.overdue(now);
  if (!due) return;
  std::lock_guard g(mu_);
  log().warn(
      "{} more requests dropped, the last from {}: {} ({} dropped so far; said at most every "
      "{} s)",
      due->unsaid, sender_, why_, due->count, seconds_of(period_));
}

// ---- Places

Permits::Permits(std::size_t limit)
    : st_(std::make_shared<State>(std::max<std::size_t>(limit, 1))) {}

std::optional<Permits::Permit> Permits::try_acquire() {
  std::size_t taken = st_->taken.load(std::memory_order_relaxed);
  // A failed exchange reloads taken, so the limit is checked again before each new attempt and the
  // count cannot pass it when several threads compete. The constructor raises a limit of 0 to 1,
  // so at least one permit can be had.
  do {
    if (taken >= st_->limit) return std::nullopt;
  } while (!st_->taken.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return Permit(st_);
}

tl::expected<LookupPlaces::Place, LookupPlaces::Refusal> LookupPlaces::try_take(
    std::string_view key_id) {
  std::lock_guard g(mu_);
  auto it = taken_.find(key_id);
  if (it == taken_.end()) {
    // Only a key id not yet in the map is held to max_keys_. With room for two key ids and both in
    // use, a third is refused, while either of the two can still take places up to per_key_.
    if (taken_.size() >= max_keys_) return tl::unexpected(Refusal::TooManyKeys);
    it = taken_.emplace(std::string(key_id), 0).first;
  }
  if (it->second >= per_key_) return tl::unexpected(Refusal::KeyFull);
  ++it->second;
  // shared_from_this() needs this object to be owned by a shared_ptr, which is why Intake creates
  // it with make_shared.
  return Place(shared_from_this(), it->first);
}

std::size_t LookupPlaces::taken(std::string_view key_id) const {
  std::lock_guard g(mu_);
  auto it = taken_.find(key_id);
  return it == taken_.end() ? 0 : it->second;
}

std::size_t LookupPlaces::key_ids() const {
  std::lock_guard g(mu_);
  return taken_.size();
}

void LookupPlaces::give_back(const std::string& key_id) {
  std::lock_guard g(mu_);
  auto it = taken_.find(key_id);
  // Erasing the entry along with its last place makes room under max_keys_ for another key id.
  if (it != taken_.end() && --it->second == 0) taken_.erase(it);
}

// ---- Intake

Intake::Intake(const PubSubRpcConfig& cfg)
    : config(cfg),
      own_topic(config.prefix + config.name),
      requests(config.max_requests),
      clear_requests(config.max_clear_requests),
      unserved_requests(config.max_unserved_requests),
      lookups(std::make_shared<LookupPlaces>(config.max_key_lookups, config.max_lookup_keys)),
      budget(std::make_shared<UnpackBudget>(config.unpack_budget)),
      clear_budget(std::make_shared<UnpackBudget>(config.unpack_budget / 2)),
      busy_drops(config.warning_period),
      clear_drops(config.warning_period),
      lookup_drops(config.warning_period),
      lookup_key_drops(config.warning_period),
      unserved_drops(config.warning_period),
      unproven_drops(config.warning_period),
      budget_drops(config.warning_period),
      clear_budget_drops(config.warning_period),
      sender_drops(config.warning_period) {}

void Intake::flush_drops(Clock::time_point now) {
  // A DropWarning added to Intake has to be listed here too, or what it withholds at the end of a
  // burst stays unsaid until its next drop.
  for (DropWarning* d :
       {&busy_drops, &clear_drops, &lookup_drops, &lookup_key_drops, &unserved_drops,
        &unproven_drops, &budget_drops, &clear_budget_drops, &sender_drops}) {
    d->flush(now);
  }
}

// ---- Lines about requests

void log_request_error(const orn::Error& e, std::string_view text) {
  if (e.kind == ErrorKind::BusClientNotRegistered) {
    log().info("{}", text);
  } else {
    log().error("{}", text);
  }
}

bool failed_authentication(const orn::Error& e) {
  // The failure is recognised by its exact message text as well as its kind. If either text
  // changes where the error is made, admit_request files the failure as a bad header instead.
  return (e.kind == ErrorKind::IOError && e.message == "OpenSSL error") ||
         (e.kind == ErrorKind::InvalidData && e.message == "invalid payload");
}

void log_failed_authentication(Intake& in, std::string_view sender, std::string_view key_id,
                               const orn::Error& e) {
  if (auto unsaid = in.failed_authentications.failed(key_id)) {
    log().error("{}",
                with_unsaid(fmt::format("request from {} under key id {} failed authentication: {}",
                                        quoted_topic(sender), quoted_topic(key_id), e.display()),
                            *unsaid));
  }
}

// ---- Admission

tl::expected<Admission, Refusal> admit_request(Intake& in, KeyAnswers& keys,
                                               std::span<const uint8_t> frame) {
  auto header = parse_request_header(frame);
  if (!header) {
    log_bad_request(in.bad_headers, header.error());
    return tl::unexpected(Refusal::BadHeader);
  }
  // This comes before the sender is used anywhere else: here it is quoted because it may hold
  // control characters, while the drop lines below print it as it is.
  if (auto why = sender_fault(header->sender)) {
    in.sender_drops.dropped(quoted_topic(header->sender), "invalid sender: " + *why);
    return tl::unexpected(Refusal::InvalidSender);
  }
  // Filled in step by step and handed over only on success, so a caller that gets a refusal
  // receives no permit or budget share with it.
  Admission a;
  Admitted& req = a.request;
  Place& place = a.place;
  req.codes = header->codes;
  req.sender.assign(header->sender);
  // The std::min below keeps the unsigned subtraction from wrapping if the offset lies past the
  // end of the frame. A 30-byte frame with its body at 9 gives 21 packed bytes.
  req.body_offset = header->body_offset;
  // The packed body's bytes, known before anything is copied.
  const std::size_t packed = frame.size() - std::min(frame.size(), req.body_offset);
  if (req.codes.encryption == 0) {
    if (req.codes.compression != 0) {
      // Only a body that decrypted under its key is decompressed: what this one claims to
      // unpack to is never looked at.
      in.unproven_drops.dropped(req.sender, "compressed without encryption");
      return tl::unexpected(Refusal::CompressedClear);
    }
    auto permit = in.clear_requests.try_acquire();
    if (!permit) {
      in.clear_drops.dropped(req.sender,
                             fmt::format("{} requests without a key are being served already",
                                         in.config.max_clear_requests));
      return tl::unexpected(Refusal::ClearFull);
    }
    place.kind = PlaceKind::Clear;
    place.permit = std::move(*permit);
    // The body unpacks to itself.
    place.clear_share = BudgetShare(in.clear_budget);
    // These bytes count against a budget of their own, half the size of unpack_budget, so requests
    // without a key cannot use up what bodies under a key are charged to.
    if (!place.clear_share.grow(packed)) {
      in.clear_budget_drops.dropped(
          req.sender, fmt::format("unpacked bodies in flight would exceed {} bytes, the share of "
                                  "requests without a key",
                                  in.clear_budget->limit()));
      return tl::unexpected(Refusal::ClearBudget);
    }
    return a;
  }
  // Checked only on this path, since a request without encryption has returned by now and its key
  // id is not used.
  if (auto bad = orn::check_utf8(header->key_id)) {
    log_bad_request(in.bad_headers, orn::Error(ErrorKind::InvalidData, bad->display()));
    return tl::unexpected(Refusal::BadHeader);
  }
  const std::string_view key_id(reinterpret_cast<const char*>(header->key_id.data()),
                                header->key_id.size());
  req.key_id.emplace(key_id);
  if (!keys.serves_key(key_id)) {
    // Only a peer whose key id is wrong has a use for this: it is looked up and served so that
    // the peer hears why it is refused, but in a few places of its own, whatever the key id, so
    // that a flood of made-up key ids costs these places and no served key's.
    auto permit = in.unserved_requests.try_acquire();
    if (!permit) {
      in.unserved_drops.dropped(
          req.sender, fmt::format("{} requests under key ids not served are being served already",
                                  in.config.max_unserved_requests));
      return tl::unexpected(Refusal::UnservedFull);
    }
    place.kind = PlaceKind::Unserved;
    place.permit = std::move(*permit);
    return a;
  }
  if (!keys.has_key(key_id)) {
    auto lookup = in.lookups->try_take(key_id);
    if (!lookup) {
      if (lookup.error() == LookupPlaces::Refusal::KeyFull) {
        in.lookup_drops.dropped(
            req.sender, fmt::format("{} requests are waiting for their key's lookup already",
                                    in.config.max_key_lookups));
        return tl::unexpected(Refusal::LookupFull);
      }
      in.lookup_key_drops.dropped(req.sender,
                                  fmt::format("the keys of {} key ids are being looked up already",
                                              in.config.max_lookup_keys));
      return tl::unexpected(Refusal::LookupKeysFull);
    }
    place.kind = PlaceKind::Lookup;
    place.lookup = std::move(*lookup);
    return a;
  }
  // A small request is opened before it takes a place, so that frames under this key id that do
  // not prove the key (a flood of garbage behind a served key id) take none of the places of
  // those that do. Decryption alone: a body is decompressed only in its task.
  if (packed <= INLINE_CRYPTO_LIMIT) {
    // has_key and held_key are separate calls. If this one yields nothing, the request is not
    // refused but goes on unopened, without being marked as proven.
    if (auto key = keys.held_key(key_id)) {
      Options opening = key->of(req.codes.encryption);
      BudgetShare share(in.budget);
      auto opened = unpack_body(opening, frame, req.body_offset, in.config.max_body, &share);
      if (!opened) {
        // The order matters for the log: a full budget and a failed authentication each have their
        // own warning, and whatever is left is treated like a malformed header.
        if (opened.error().kind == ErrorKind::ResourceBusy) {
          in.budget_drops.dropped(req.sender, opened.error().message.value_or(""));
          return tl::unexpected(Refusal::Budget);
        }
        if (failed_authentication(opened.error())) {
          log_failed_authentication(in, req.sender, key_id, opened.error());
          return tl::unexpected(Refusal::FailedAuthentication);
        }
        log_bad_request(in.bad_headers, opened.error());
        return tl::unexpected(Refusal::BadHeader);
      }
      // The frame's compression code is put in only after unpack_body has run, which is what keeps
      // that call to decryption; the options stored with the request then carry both codes.
      opening.compression = req.codes.compression;
      req.options = std::move(opening);
      req.opened = std::move(*opened);
      req.proven = true;
      // The share moves along with the opened body, so its bytes stay charged to the budget after
      // this block ends.
      place.opened_share = std::move(share);
    }
  }
  // Reached both by requests opened above and by those too large for it, which take their place
  // still packed.
  auto permit = in.requests.try_acquire();
  if (!permit) {
    in.busy_drops.dropped(
        req.sender, fmt::format("{} requests are being served already", in.config.max_requests));
    return tl::unexpected(Refusal::Busy);
  }
  place.kind = PlaceKind::Held;
  place.permit = std::move(*permit);
  return a;
}

Route route_frame(Intake& in, KeyAnswers& keys, std::span<const uint8_t> frame) {
  // The kind tells which other fields are filled in: admission for Admitted, refusal for Dropped,
  // reply_to and error_reply for Reply, and none of them for Invalid.
  Route r;
  auto info = classify_frame(frame);
  if (!info) {
    warn_frame(in.invalid_frames, [&] { return info.error().message.value_or(""); });
    r.kind = Route::Kind::Invalid;
    return r;
  }
  if (info->type == FrameType::Request) {
    auto admitted = admit_request(in, keys, frame);
    if (admitted) {
      r.kind = Route::Kind::Admitted;
      r.admission.emplace(std::move(*admitted));
    } else {
      r.kind = Route::Kind::Dropped;
      r.refusal = admitted.error();
    }
    return r;
  }
  log().trace("RPC reply {}", info->reply_to);
  r.kind = Route::Kind::Reply;
  r.reply_to = info->reply_to;
  r.error_reply = info->type == FrameType::ErrorReply;
  return r;
}

void warn_orphaned(Intake& in, const CallId& id) {
  warn_frame(in.orphaned_replies, [&] { return fmt::format("orphaned RPC response: {}", id); });
}

}  // namespace wendle::detail
