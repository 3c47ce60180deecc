// The configuration of orn-vantle: the mode section of the initial payload and the records of
// the collector, replicator and standalone modes.
//
// Every record is read from the configuration `Value` by the rules of a value that is kept
// (the mode section is buffered as a whole before its mode record is read): a map keyed by field
// name or by position (an unsigned integer held as U8 or U64), or an array of the fields in
// order; unknown keys refused; null only where a field is optional; durations as float seconds.
// The first fault ends the decoding. Pure code, also built for the fuzzers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orn-common/cron.h"
#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "orn-common/oid_mask.h"
#include "orn-common/record.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "orn-common/value_de.h"

namespace vantle {

namespace rec = orn::rec;
using orn::Duration;

// A cron expression from its text; a text the parser refuses fails with the parser's message
// ("Invalid expression: Invalid cron expression.").
struct ScheduleText {
  using Type = orn::Schedule;
  static orn::Result<orn::Schedule> parse(std::string_view s) { return orn::Schedule::parse(s); }
  static const std::string& text(const orn::Schedule& s) { return s.expression(); }
  static std::string failure_text(const orn::Error& e) { return e.message.value_or(""); }
};
using ScheduleCodec = rec::ParsedTextCodec<ScheduleText>;

// --- Collector

// One mailbox of the collector, under its name in `CollectorConfig::mailboxes`.
struct MailboxConfig {
  bool auto_enabled = true;
  uint64_t max_block_size = 2'000'000;                // bytes
  std::optional<uint64_t> max_size_fill_allowed;      // bytes; none: no limit on filling
  Duration block_ttl_sec = Duration::from_secs(600);  // age at which the open block rotates
  Duration keep = Duration::from_secs(86400);         // age at which blocks are removed, above 0
  uint64_t queue_size = 512;                          // writer command channel, at least 1
  std::optional<Duration> interval;                   // period of the state snapshots, above 0
  bool skip_disconnected = false;
  bool ignore_events = false;
  bool auto_flush = false;
  orn::OIDMaskList oids;
  orn::OIDMaskList oids_exclude;
  bool replicate_remote = false;

  static constexpr auto describe() {
    using R = MailboxConfig;
    return rec::record<R>("MailboxConfig",
                          rec::field<&R::auto_enabled>("auto_enabled").or_default(),
                          rec::field<&R::max_block_size>("max_block_size").or_default(),
                          rec::field<&R::max_size_fill_allowed>("max_size_fill_allowed"),
                          rec::field<&R::block_ttl_sec>("block_ttl_sec").or_default(),
                          rec::field<&R::keep>("keep").or_default(),
                          rec::field<&R::queue_size, rec::Usize>("queue_size").or_default(),
                          rec::field<&R::interval>("interval").or_default(),
                          rec::field<&R::skip_disconnected>("skip_disconnected").or_default(),
                          rec::field<&R::ignore_events>("ignore_events").or_default(),
                          rec::field<&R::auto_flush>("auto_flush").or_default(),
                          rec::field<&R::oids>("oids").or_default(),
                          rec::field<&R::oids_exclude>("oids_exclude").or_default(),
                          rec::field<&R::replicate_remote>("replicate_remote").or_default())
        .refusing_unknown();
  }
};

struct CollectorConfig {
  std::string path;  // base directory of the mailboxes
  std::string default_history_db_svc = "orn.db.default";
  // By mailbox name: a plain directory name under `path` (not empty, ".", "..", nor holding
  // '/' or NUL), or an absolute directory starting with '/' (without NUL).
  std::map<std::string, MailboxConfig> mailboxes;

  static constexpr auto describe() {
    using R = CollectorConfig;
    return rec::record<R>(
               "Config", rec::field<&R::path>("path"),
               rec::field<&R::default_history_db_svc>("default_history_db_svc").or_default(),
               rec::field<&R::mailboxes>("mailboxes").or_default())
        .refusing_unknown();
  }
};

// Standalone mode has no settings: an empty map or an empty array.
struct StandaloneConfig {
  static constexpr auto describe() {
    return rec::record<StandaloneConfig>("Config").refusing_unknown();
  }
};

// --- Replicator

enum class PubSubProto { Skarn, Mqtt };
constexpr auto describe_enum(rec::Tag<PubSubProto>) {
  return std::array{rec::Variant<PubSubProto>{"skarn", PubSubProto::Skarn},
                    rec::Variant<PubSubProto>{"mqtt", PubSubProto::Mqtt}};
}

// The connection to the pub/sub server.
struct PubSubConfig {
  PubSubProto proto = PubSubProto::Skarn;
  std::optional<std::string> ca_certs;  // CA file; present: TLS
  orn::ValueOrList<std::string> host;   // tried in turn; `into_vec()` gives the list
  bool cluster_hosts_randomize = false;
  std::optional<std::string> username;               // none: no login
  std::optional<std::string> password;               // with `username`; none: empty
  Duration ping_interval = Duration::from_secs(10);  // at least MIN_PING_INTERVAL
  uint64_t queue_size = 1024;                        // at least 1
  int32_t qos = 1;
  // Bytes of the request bodies unpacked (decrypted, decompressed) at once, all requests
  // together; a request over it is dropped. At least MIN_UNPACK_BUDGET.
  uint64_t unpack_budget = 64 << 20;

  static constexpr uint64_t MIN_UNPACK_BUDGET = 64 << 10;
  // The link is tested every ping_interval: any shorter, the tests would keep it busy.
  static constexpr Duration MIN_PING_INTERVAL = Duration::from_millis(100);

  static constexpr auto describe() {
    using R = PubSubConfig;
    return rec::record<R>(
               "Config", rec::field<&R::proto>("proto"),
               rec::field<&R::ca_certs>("ca_certs").or_default(), rec::field<&R::host>("host"),
               rec::field<&R::cluster_hosts_randomize>("cluster_hosts_randomize").or_default(),
               rec::field<&R::username>("username").or_default(),
               rec::field<&R::password>("password").or_default(),
               rec::field<&R::ping_interval>("ping_interval").or_default(),
               rec::field<&R::queue_size, rec::Usize>("queue_size").or_default(),
               rec::field<&R::qos>("qos").or_default(),
               rec::field<&R::unpack_budget, rec::Usize>("unpack_budget").or_default())
        .refusing_unknown();
  }
};

// History self-repair of one client mailbox.
struct SelfRepairConfig {
  std::optional<Duration> repair_interval;  // period of automatic runs, above 0; none: on demand
  orn::ValueOrList<orn::OID> oid;
  std::string history_db_svc = "orn.db.default";
  double range = 86400;  // seconds back from now, above 0 and finite
  double gap = 5;        // seconds between stored states that are no hole, above 0

  static constexpr auto describe() {
    using R = SelfRepairConfig;
    return rec::record<R>(
               "SelfRepairConfig", rec::field<&R::repair_interval>("repair_interval").or_default(),
               rec::field<&R::oid>("oid"),
               rec::field<&R::history_db_svc>("history_db_svc").or_default(),
               rec::field<&R::range>("range").or_default(), rec::field<&R::gap>("gap").or_default())
        .refusing_unknown();
  }
};

// One remote node that the client pulls from, under its client name.
struct ClientMailboxConfig {
  std::optional<std::string> node;  // none: the client name
  std::string key_id;
  orn::Schedule schedule;
  Duration interval;                // between the rounds of a session, above 0
  Duration duration;                // of a session, above 0
  std::optional<Duration> timeout;  // of each call, above 0; none: the service's default
  // True (the default, which existing configurations rely on): fetched states are published
  // without the ACL check of `key_id`; the replicator warns at launch for each such mailbox.
  bool trusted = true;
  std::optional<SelfRepairConfig> self_repair;

  static constexpr auto describe() {
    using R = ClientMailboxConfig;
    return rec::record<R>("ClientMailboxConfig", rec::field<&R::node>("node"),
                          rec::field<&R::key_id>("key_id"),
                          rec::field<&R::schedule, ScheduleCodec>("schedule"),
                          rec::field<&R::interval>("interval"),
                          rec::field<&R::duration>("duration"),
                          rec::field<&R::timeout>("timeout").or_default(),
                          rec::field<&R::trusted>("trusted").or_default(),
                          rec::field<&R::self_repair>("self_repair"))
        .refusing_unknown();
  }
};

struct ClientConfig {
  std::vector<std::string> watch_svcs;
  std::map<std::string, ClientMailboxConfig> mailboxes;  // by client name

  static constexpr auto describe() {
    using R = ClientConfig;
    return rec::record<R>("ClientConfig", rec::field<&R::watch_svcs>("watch_svcs").or_default(),
                          rec::field<&R::mailboxes>("mailboxes").or_default())
        .refusing_unknown();
  }
};

// Access to one served mailbox.
struct ServerMailboxConfig {
  std::string key_id;  // the only API key that may read it
  bool allow_fill = false;

  static constexpr auto describe() {
    using R = ServerMailboxConfig;
    return rec::record<R>("ServerMailboxConfig", rec::field<&R::key_id>("key_id"),
                          rec::field<&R::allow_fill>("allow_fill").or_default())
        .refusing_unknown();
  }
};

struct ServerConfig {
  std::string collector_svc;
  std::map<std::string, ServerMailboxConfig> mailboxes;  // by mailbox name
  // Bytes of "mailbox.get_block" replies in flight at once, each counted at its worst; a reply
  // over it waits its turn or is answered busy. At least MIN_MAX_REPLY_BYTES.
  uint64_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;

  // A few replies of blocks of the default size at their worst.
  static constexpr uint64_t DEFAULT_MAX_REPLY_BYTES = uint64_t{32} << 20;
  static constexpr uint64_t MIN_MAX_REPLY_BYTES = uint64_t{1} << 20;

  static constexpr auto describe() {
    using R = ServerConfig;
    return rec::record<R>(
               "ServerConfig", rec::field<&R::collector_svc>("collector_svc"),
               rec::field<&R::mailboxes>("mailboxes").or_default(),
               rec::field<&R::max_reply_bytes, rec::Usize>("max_reply_bytes").or_default())
        .refusing_unknown();
  }
};

struct ReplicatorConfig {
  PubSubConfig pubsub;
  std::string key_svc;
  std::optional<ClientConfig> client;  // none: pulls from no one
  std::optional<ServerConfig> server;  // none: remote mailbox requests are refused

  static constexpr auto describe() {
    using R = ReplicatorConfig;
    return rec::record<R>("Config", rec::field<&R::pubsub>("pubsub"),
                          rec::field<&R::key_svc>("key_svc"), rec::field<&R::client>("client"),
                          rec::field<&R::server>("server"))
        .refusing_unknown();
  }
};

// --- The mode section

// The mode, by its key: "collector" (index 0), "replicator" (1), "standalone" (2).
using Cfg = std::variant<CollectorConfig, ReplicatorConfig, StandaloneConfig>;

// Decodes the service section (`Initial.config`): absent fails with "config not specified"; it
// must be a map holding exactly one mode key, whose value is that mode's record. Then checks the
// values that cannot work (a zero queue size, timer period, keep or call timeout, a ping interval
// under its floor, a self-repair range or gap not above 0, a mailbox name that is no plain
// directory name). Every failure is InvalidData with the decoder's text or the check's message.
orn::Result<Cfg> deserialize_cfg(const std::optional<orn::Value>& config);

// Float seconds (any number) to a duration: "negative duration not allowed: -1", "nan duration
// not allowed: NaN", "infinite duration not allowed: inf", and for 2^64 s or more "cannot convert
// float seconds to Duration: value is either too big or NaN"; another kind expects "f64".
orn::ValueDeResult<Duration> duration_from_float_secs(const orn::Value& v);
// The same, with null (or an empty Option) as none.
orn::ValueDeResult<std::optional<Duration>> opt_duration_from_float_secs(const orn::Value& v);

}  // namespace vantle
