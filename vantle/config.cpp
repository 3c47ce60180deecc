/*
 * Turns the mode section into a typed configuration in two passes. decode_cfg finds the mode key
 * and decodes its record into the variant, then deserialize_cfg has std::visit pick the check
 * overload for that mode, which refuses values that decode but cannot work. Each pass stops at its
 * first fault, so a section that fails to decode is not checked at all. The duration functions at
 * the end wrap the record codec for a single value, and the replicator's check uses one of them to
 * test a plain number.
 */
#include "vantle/config.h"

#include <fmt/format.h>

#include <array>

#include "orn-common/utf8.h"

namespace vantle {

namespace {

using orn::Error;
using orn::Value;
using orn::ValueDeError;
using orn::ValueDeResult;

// The order matters: the index found here picks the record type in decode_cfg and has to follow
// the alternatives of Cfg.
constexpr std::array<std::string_view, 3> kModes = {"collector", "replicator", "standalone"};

// The text of a map key that is a string, or a byte string holding UTF-8.
std::optional<std::string_view> key_text(const Value& key) {
  if (auto s = key.as_str()) return *s;
  if (auto b = key.as_bytes(); b && orn::is_utf8(*b)) {
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  // Byte strings that are not UTF-8 count as no text, as do integers: in decode_cfg such a key
  // cannot name a mode and is refused as "unexpected map key".
  return std::nullopt;
}

// Wraps the record in Cfg so that the three branches of the conditional in decode_cfg have one
// type.
template <class T>
ValueDeResult<Cfg> mode(const Value& v) {
  auto r = orn::from_value_ref<T>(v);
  if (!r) return tl::unexpected(std::move(r.error()));
  return Cfg(std::move(*r));
}

// The mode key is flattened into the section: the first key naming a mode (in the map's key
// order) selects it, and every other key is refused once the mode's record has decoded.
ValueDeResult<Cfg> decode_cfg(const Value& section) {
  if (!section.is(Value::Kind::Map)) {
    return tl::unexpected(
        ValueDeError::invalid_type(rec::detail::describe(section, true), "struct Config"));
  }
  const auto entries = section.entries();
  // entries.size() stands for no mode found, and also keeps the outer loop running. With the keys
  // "aaa" and "collector", index 0 matches nothing, index 1 sets taken to 1 and ends the search;
  // "aaa" is refused further down.
  size_t taken = entries.size();
  size_t which = 0;
  for (size_t i = 0; i < entries.size() && taken == entries.size(); ++i) {
    const auto text = key_text(entries[i].key);
    for (size_t m = 0; text && m < kModes.size(); ++m) {
      if (*text == kModes[m]) {
        taken = i;
        which = m;
        break;
      }
    }
  }
  if (taken == entries.size()) {
    return tl::unexpected(ValueDeError::custom("no variant of enum Cfg found in flattened data"));
  }
  const Value& record = entries[taken].value;
  auto cfg = which == 0   ? mode<CollectorConfig>(record)
             : which == 1 ? mode<ReplicatorConfig>(record)
                          : mode<StandaloneConfig>(record);
  if (!cfg) return cfg;
  // Runs only after the record has decoded, so {"collector": {}, "zzz": 1} reports the missing
  // path and not zzz. The first other key in map order gives the message.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == taken) continue;
    if (const auto text = key_text(entries[i].key)) {
      return tl::unexpected(ValueDeError::custom(fmt::format("unknown field `{}`", *text)));
    }
    return tl::unexpected(ValueDeError::custom("unexpected map key"));
  }
  return cfg;
}

// --- Values that decode but cannot work

orn::Result<void> refuse(std::string message) {
  return orn::fail(Error::invalid_data(std::move(message)));
}

// A mailbox's name is a directory of its own under the collector's path, or, starting with '/',
// an absolute directory used alone. Under the path it must stay one plain name: "." would be the
// path itself and ".." or a '/' another directory than the name says. A NUL would cut the name.
bool is_mailbox_name(std::string_view name) {
  // Tested before the '/' case, so that absolute names are held to it too.
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with('/')) return true;
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Mailboxes are visited in name order, so with several faults the first name in that order is
// reported. A max_block_size or block_ttl_sec of 0 passes.
orn::Result<void> check(const CollectorConfig& c) {
  for (const auto& [name, mb] : c.mailboxes) {
    if (!is_mailbox_name(name)) {
      return refuse(fmt::format(
          "mailbox name {:?} is not allowed: a mailbox name is a directory name, not empty, "
          "\".\" or \"..\", without '/' or NUL, or an absolute directory starting with '/', "
          "without NUL",
          name));
    }
    if (mb.queue_size == 0) {
      return refuse(fmt::format(
          "mailbox {:?}: queue_size must be at least 1 (the writer's queue needs a slot)", name));
    }
    if (mb.interval && mb.interval->is_zero()) {
      return refuse(
          fmt::format("mailbox {:?}: interval must be above 0 (the snapshot period)", name));
    }
    if (mb.keep.is_zero()) {
      return refuse(fmt::format(
          "mailbox {:?}: keep must be above 0 (blocks older than this are removed, fetched or "
          "not: 0 would remove every block within a minute)",
          name));
    }
  }
  return {};
}

orn::Result<void> check(const ReplicatorConfig& c) {
  if (c.pubsub.queue_size == 0) {
    return refuse("pubsub: queue_size must be at least 1 (the pub/sub queues need a slot)");
  }
  if (c.pubsub.ping_interval < PubSubConfig::MIN_PING_INTERVAL) {
    return refuse(fmt::format(
        "pubsub: ping_interval must be at least {} (seconds between the tests of the link; less "
        "would keep the link busy testing itself)",
        PubSubConfig::MIN_PING_INTERVAL.as_secs_f64()));
  }
  if (c.pubsub.unpack_budget < PubSubConfig::MIN_UNPACK_BUDGET) {
    return refuse(fmt::format(
        "pubsub: unpack_budget must be at least {} (the bytes of the request bodies unpacked at "
        "once, all requests together; less would drop ordinary requests)",
        PubSubConfig::MIN_UNPACK_BUDGET));
  }
  if (c.server && c.server->max_reply_bytes < ServerConfig::MIN_MAX_REPLY_BYTES) {
    return refuse(fmt::format(
        "server: max_reply_bytes must be at least {} (the bytes of the block replies in flight at "
        "once; less could not hold one reply)",
        ServerConfig::MIN_MAX_REPLY_BYTES));
  }
  // The tests below concern the client alone; pubsub and server have been checked by now, with or
  // without one.
  if (!c.client) return {};
  for (const auto& [name, mb] : c.client->mailboxes) {
    if (mb.interval.is_zero()) {
      return refuse(fmt::format(
          "client mailbox {:?}: interval must be above 0 (the period of the session rounds)",
          name));
    }
    if (mb.duration.is_zero()) {
      return refuse(fmt::format(
          "client mailbox {:?}: duration must be above 0 (the length of a session)", name));
    }
    if (mb.timeout && mb.timeout->is_zero()) {
      return refuse(fmt::format(
          "client mailbox {:?}: timeout must be above 0 (the wait for each remote call)", name));
    }
    // Without self-repair the mailbox is done; the tests after this line rely on the optional
    // holding a record.
    if (!mb.self_repair) continue;
    const SelfRepairConfig& repair = *mb.self_repair;
    if (repair.repair_interval && repair.repair_interval->is_zero()) {
      return refuse(fmt::format(
          "client mailbox {:?}: self_repair repair_interval must be above 0 (the period of "
          "self-repair runs)",
          name));
    }
    // Also the lifetime of what repairs.db remembers: a duration.
    if (const auto range = duration_from_float_secs(Value::f64(repair.range));
        !range || range->is_zero()) {
      // range is a bare double, so -10 and 1e30 decode without complaint; the conversion to a
      // duration fails for both here, and 0 converts but is caught by is_zero.
      return refuse(fmt::format(
          "client mailbox {:?}: self_repair range must be a number of seconds above 0 (how far "
          "back a run checks the history), not {}",
          name, repair.range));
    }
    // Written as a negation so that NaN, which is not greater than anything, is refused as well.
    if (!(repair.gap > 0)) {
      return refuse(fmt::format(
          "client mailbox {:?}: self_repair gap must be above 0 (the seconds without a stored "
          "state that make a hole; at 0 every stretch between two stored states would be asked "
          "for again), not {}",
          name, repair.gap));
    }
  }
  return {};
}

// Standalone has nothing to test, but std::visit needs a call that compiles for each alternative.
orn::Result<void> check(const StandaloneConfig&) { return {}; }

}  // namespace

orn::Result<Cfg> deserialize_cfg(const std::optional<Value>& config) {
  if (!config) return orn::fail(Error::invalid_data("config not specified"));
  auto cfg = decode_cfg(*config);
  if (!cfg) return orn::fail(cfg.error().into_error());
  if (auto ok = std::visit([](const auto& c) { return check(c); }, *cfg); !ok) {
    return orn::fail(std::move(ok.error()));
  }
  return std::move(*cfg);
}

ValueDeResult<Duration> duration_from_float_secs(const Value& v) {
  Duration d;
  if (auto r = rec::SecondsCodec::from_value(v, d); !r) return tl::unexpected(std::move(r.error()));
  return d;
}

ValueDeResult<std::optional<Duration>> opt_duration_from_float_secs(const Value& v) {
  std::optional<Duration> d;
  if (auto r = rec::Opt<rec::SecondsCodec>::from_value(v, d); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return d;
}

}  // namespace vantle
