// The controller's configuration: `Config`, the `config` section of the initial payload, and
// `AdsConfig`, its connection to the PLC through the ADS bridge service.
//
// Both are read by the reading rules of maps.h: a map keyed by field name (or the name as bytes,
// or the field's index) or a sequence of the fields in order, unknown keys refused, absent fields
// taking the defaults below, an explicit null filling only an optional field. Nothing is checked
// beyond the types here: counts may be 0 and durations zero, which the start-up refuses where a
// queue or a ticker needs better. Pure code, also built for the fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/record.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "orn-common/value_de.h"
#include "svc/kessop/src/maps.h"

namespace kessop {

using orn::Duration;

struct AdsConfig {
  std::string bridge_svc;  // bus name of the ADS bridge service
  std::string ams_netid;   // the PLC's AMS NetId, parsed at start
  uint16_t ams_port = 851;
  bool bulk_allow = true;   // several symbols per sum-up request
  bool check_ready = true;  // the ping fails unless the PLC reports ready

  static constexpr auto describe() {
    using R = AdsConfig;
    return rec::record<R>("AdsConfig", rec::field<&R::bridge_svc>("bridge_svc"),
                          rec::field<&R::ams_netid>("ams_netid"),
                          rec::field<&R::ams_port>("ams_port").or_default(),
                          rec::field<&R::bulk_allow>("bulk_allow").or_default(),
                          rec::field<&R::check_ready>("check_ready").or_default())
        .refusing_unknown();
  }
};

struct Config {
  AdsConfig ads;
  std::vector<PullSymbol> pull;
  std::optional<Duration> pull_interval;  // none: no puller runs
  std::optional<Duration> ping_interval;  // none: half of the default timeout
  std::optional<Duration> verify_delay;   // wait before the read-back of a verified write
  ActionMapTable action_map;
  bool actions_verify = false;
  std::optional<uint8_t> retries;  // extra attempts of reads and writes; none: 0
  std::optional<Duration> panic_in;
  std::optional<Duration> pull_cache_sec;
  uint64_t queue_size = 32768;      // capacity of the state queue
  uint64_t action_queue_size = 32;  // capacity of each unit's action queue
  bool restart_bridge_on_panic = false;

  static constexpr auto describe() {
    using R = Config;
    return rec::record<R>(
               "Config", rec::field<&R::ads>("ads"), rec::field<&R::pull>("pull").or_default(),
               rec::field<&R::pull_interval>("pull_interval").or_default(),
               rec::field<&R::ping_interval>("ping_interval").or_default(),
               rec::field<&R::verify_delay>("verify_delay").or_default(),
               rec::field<&R::action_map>("action_map").or_default(),
               rec::field<&R::actions_verify>("actions_verify").or_default(),
               rec::field<&R::retries>("retries").or_default(),
               rec::field<&R::panic_in>("panic_in").or_default(),
               rec::field<&R::pull_cache_sec>("pull_cache_sec").or_default(),
               rec::field<&R::queue_size, rec::Usize>("queue_size").or_default(),
               rec::field<&R::action_queue_size, rec::Usize>("action_queue_size").or_default(),
               rec::field<&R::restart_bridge_on_panic>("restart_bridge_on_panic").or_default())
        .refusing_unknown();
  }
};

orn::ValueDeResult<Config> deserialize_config(orn::Value v);
orn::ValueDeResult<AdsConfig> deserialize_ads_config(orn::Value v);

// Refuses what decodes but cannot run: a `queue_size` or `action_queue_size` of 0 (a queue needs
// a slot) and a zero `pull_interval` or `ping_interval` (a ticker needs a period). InvalidData
// naming the key; the start-up calls it before it makes any queue or ticker.
orn::Result<void> check_config(const Config& cfg);

}  // namespace kessop
