// The initial payload: the one record the node writes to a service's standard input at start
// (who the service is, where its data and its bus are, its time-outs, real-time options and its
// own configuration section), decoded straight from MessagePack.
//
// Forms: a record is a map (keys as str or bin items, or unsigned integers selecting the field at
// that position; unknown keys are skipped), an array of its fields in order, or, in orn-vantle, a
// bin item whose bytes are read as an array of unsigned integers. The two executables differ in
// how they report bad items: see kInitialRulesVantle and kInitialRulesKessop.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/record.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"

namespace orn {

// orn-vantle: a str, bin, array, map or extension item where a number or a boolean is expected
// fails with "wrong msgpack marker <format>"; a bin item where a record or a list is expected is
// read as an array of its bytes.
inline constexpr MsgpackRules kInitialRulesVantle{true, true, true, true, true};
// orn-kessop: those items fail as an invalid type naming what was found ("byte array", ...).
inline constexpr MsgpackRules kInitialRulesKessop{true, true, true, false, false};

// The nesting budget the launcher gives the decoder.
inline constexpr uint32_t kInitialDepthBudget = 1024;

// Time-outs in float seconds, kept as they came; each user falls back to `default_`, then to 5 s.
struct Timeout {
  std::optional<double> startup;
  std::optional<double> shutdown;
  std::optional<double> default_;

  static constexpr auto describe() {
    using R = Timeout;
    return rec::record<R>("Timeout", rec::field<&R::startup>("startup"),
                          rec::field<&R::shutdown>("shutdown"),
                          rec::field<&R::default_>("default"));
  }
};

// What the node says of its core. `oapi_verion` is spelled so on the wire.
struct CoreInfo {
  uint64_t build = 0;
  std::string version;
  uint16_t oapi_verion = 0;
  std::string path;  // the node's directory
  uint8_t log_level = 0;
  bool active = false;

  static constexpr auto describe() {
    using R = CoreInfo;
    return rec::record<R>("CoreInfo", rec::field<&R::build>("build"),
                          rec::field<&R::version>("version"),
                          rec::field<&R::oapi_verion>("oapi_verion"), rec::field<&R::path>("path"),
                          rec::field<&R::log_level>("log_level"), rec::field<&R::active>("active"));
  }
};

struct BusConfig {
  std::string type = "native";
  std::string path;
  std::optional<double> timeout;  // seconds; no default in the array form
  uint64_t buf_size = 8192;
  uint64_t buf_ttl = 10;  // microseconds
  uint64_t queue_size = 8192;
  double ping_interval = 0;

  static constexpr auto describe() {
    using R = BusConfig;
    return rec::record<R>("BusConfig", rec::field<&R::type>("type").or_default(),
                          rec::field<&R::path>("path"), rec::field<&R::timeout>("timeout"),
                          rec::field<&R::buf_size, rec::Usize>("buf_size").or_default(),
                          rec::field<&R::buf_ttl>("buf_ttl").or_default(),
                          rec::field<&R::queue_size, rec::Usize>("queue_size").or_default(),
                          rec::field<&R::ping_interval>("ping_interval").or_default());
  }
};

struct RealtimeConfig {
  std::optional<int32_t> priority;
  std::vector<uint64_t> cpu_ids;
  std::optional<uint64_t> prealloc_heap;  // bytes

  static constexpr auto describe() {
    using R = RealtimeConfig;
    return rec::record<R>(
        "RealtimeConfig", rec::field<&R::priority>("priority").or_default(),
        rec::field<&R::cpu_ids, rec::SeqOf<rec::Usize>>("cpu_ids").or_default(),
        rec::field<&R::prealloc_heap, rec::Opt<rec::Usize>>("prealloc_heap").or_default());
  }
};

struct Initial {
  uint16_t version = 0;
  std::string system_name;
  std::string id;
  std::string command;
  std::optional<std::string> prepare_command;
  std::string data_path;
  Timeout timeout;
  CoreInfo core;
  BusConfig bus;
  RealtimeConfig realtime;
  std::optional<Value> config;
  uint32_t workers = 1;
  std::optional<std::string> user;
  bool react_to_fail = false;
  bool fail_mode = false;
  bool fips = false;
  bool call_tracing = false;
  Duration restart_delay{2, 0};

  static constexpr auto describe() {
    using R = Initial;
    return rec::record<R>(
        "Initial", rec::field<&R::version>("version"), rec::field<&R::system_name>("system_name"),
        rec::field<&R::id>("id"), rec::field<&R::command>("command"),
        rec::field<&R::prepare_command>("prepare_command"), rec::field<&R::data_path>("data_path"),
        rec::field<&R::timeout>("timeout"), rec::field<&R::core>("core"),
        rec::field<&R::bus>("bus"), rec::field<&R::realtime>("realtime").or_default(),
        rec::field<&R::config>("config"), rec::field<&R::workers>("workers").or_default(),
        rec::field<&R::user>("user"), rec::field<&R::react_to_fail>("react_to_fail").or_default(),
        rec::field<&R::fail_mode>("fail_mode"), rec::field<&R::fips>("fips").or_default(),
        rec::field<&R::call_tracing>("call_tracing").or_default(),
        rec::field<&R::restart_delay>("restart_delay").or_default());
  }

  // Decodes one Initial from the start of `payload` (bytes after it are not looked at).
  static msgpack::DecodeResult<Initial> deserialize(std::span<const uint8_t> payload,
                                                    uint32_t depth_budget,
                                                    const MsgpackRules& rules);
};

// The service's data directory: none when the service runs as the user "nobody".
std::optional<std::string> data_path(const Initial& initial);

// Bounds of the settings that decode but could not work beyond them. The longest time-out (and
// buffer time) is about 31 years: far beyond any real one, and a deadline of now plus it stays
// well within the clock's range. The largest bus buffer is 1 GiB: three are allocated per
// connection. The most worker threads is 1024.
inline constexpr uint64_t kMaxSettingSecs = 1'000'000'000;
inline constexpr uint64_t kMaxBusBufSize = uint64_t{1} << 30;
inline constexpr uint32_t kMaxWorkers = 1024;

// One time-out setting in float seconds and the key it came from.
struct SecondsSetting {
  std::string_view key;
  std::optional<double> secs;
};

// The first present setting as a duration, or 5 seconds when none is present. A negative, NaN,
// infinite or too large number fails with InvalidData "<key>: <reason>", for example
// "timeout.startup: negative duration not allowed: -1" or "timeout.default: 1000000000000000
// seconds is too long (at most 1000000000)".
Result<Duration> seconds_setting(std::initializer_list<SecondsSetting> candidates);

// `timeout.startup`, else `timeout.default`, else 5 seconds.
Result<Duration> startup_timeout(const Initial& initial);
// `timeout.shutdown`, else `timeout.default`, else 5 seconds.
Result<Duration> shutdown_timeout(const Initial& initial);
// `timeout.default`, else 5 seconds.
Result<Duration> default_timeout(const Initial& initial);

// Fails when any time-out of the payload (the three of `timeout` and `bus.timeout`) is not a
// usable duration.
Result<void> check_timeouts(const Initial& initial);

// Fails when `buf_ttl` or `buf_size` of the bus section lies beyond its bound: InvalidData
// "bus.buf_ttl: <n> microseconds is too long (at most 1000000000000000)", "bus.buf_size: <n>
// bytes is too large (at most 1073741824)".
Result<void> check_bus_settings(const BusConfig& bus);

// Every numeric setting that decodes but could not work: check_timeouts, check_bus_settings, and
// InvalidData "workers: <n> is too many (at most 1024)". The launcher checks right after decoding,
// before anything acts on the payload.
Result<void> check_settings(const Initial& initial);

}  // namespace orn
