/*
 * Turns the start payload into an Initial and its settings into checked values. The limits on
 * time-outs, bus buffers and workers apply only after decoding, through check_settings. The
 * time-out readers use the same seconds_setting as that check, so a time-out that passed it
 * converts later without an error.
 */
#include "orn-sdk/initial.h"

#include <fmt/format.h>

#include "orn-common/float_text.h"

namespace orn {

msgpack::DecodeResult<Initial> Initial::deserialize(std::span<const uint8_t> payload,
                                                    uint32_t depth_budget,
                                                    const MsgpackRules& rules) {
  // With this mode, input ending inside a string's bytes reports "unexpected end of file"; a cut
  // in a length still reports "failed to fill whole buffer".
  msgpack::Decoder d(payload, depth_budget, msgpack::BodyEof::UnexpectedEof);
  return decode_msgpack<Initial>(d, rules);
}

std::optional<std::string> data_path(const Initial& initial) {
  if (initial.user && *initial.user == "nobody") return std::nullopt;
  return initial.data_path;
}

Result<Duration> seconds_setting(std::initializer_list<SecondsSetting> candidates) {
  // The first present candidate decides even when it is bad: startup -1 with default 5 is an
  // error, not 5 seconds.
  for (const auto& c : candidates) {
    if (!c.secs) continue;
    auto d = duration_from_secs(*c.secs);
    if (!d) return fail(Error::invalid_data(std::string(c.key) + ": " + d.error()));
    // Compared as a Duration, so fractions count: 1e9 passes, 1e9 + 0.5 does not.
    if (*d > Duration::from_secs(kMaxSettingSecs)) {
      return fail(Error::invalid_data(fmt::format("{}: {} seconds is too long (at most {})", c.key,
                                                  shortest_float_text(*c.secs), kMaxSettingSecs)));
    }
    return *d;
  }
  return Duration::from_secs(5);
}

Result<Duration> startup_timeout(const Initial& initial) {
  return seconds_setting({{"timeout.startup", initial.timeout.startup},
                          {"timeout.default", initial.timeout.default_}});
}

Result<Duration> shutdown_timeout(const Initial& initial) {
  return seconds_setting({{"timeout.shutdown", initial.timeout.shutdown},
                          {"timeout.default", initial.timeout.default_}});
}

Result<Duration> default_timeout(const Initial& initial) {
  return seconds_setting({{"timeout.default", initial.timeout.default_}});
}

Result<void> check_timeouts(const Initial& initial) {
  const SecondsSetting all[] = {{"timeout.startup", initial.timeout.startup},
                                {"timeout.shutdown", initial.timeout.shutdown},
                                {"timeout.default", initial.timeout.default_},
                                {"bus.timeout", initial.bus.timeout}};
  // Each setting is passed alone, so a bad default is found even when startup and shutdown would
  // hide it. An absent one yields 5 seconds and passes.
  for (const auto& s : all) {
    if (auto r = seconds_setting({s}); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<void> check_bus_settings(const BusConfig& bus) {
  // 1e9 seconds times 1e6 is 1e15 microseconds, well inside uint64_t.
  constexpr uint64_t kMaxBufTtl = kMaxSettingSecs * 1'000'000;
  if (bus.buf_ttl > kMaxBufTtl) {
    return fail(Error::invalid_data(fmt::format(
        "bus.buf_ttl: {} microseconds is too long (at most {})", bus.buf_ttl, kMaxBufTtl)));
  }
  if (bus.buf_size > kMaxBusBufSize) {
    return fail(Error::invalid_data(fmt::format("bus.buf_size: {} bytes is too large (at most {})",
                                                bus.buf_size, kMaxBusBufSize)));
  }
  return {};
}

Result<void> check_settings(const Initial& initial) {
  if (auto r = check_timeouts(initial); !r) return r;
  if (auto r = check_bus_settings(initial.bus); !r) return r;
  if (initial.workers > kMaxWorkers) {
    return fail(Error::invalid_data(
        fmt::format("workers: {} is too many (at most {})", initial.workers, kMaxWorkers)));
  }
  return {};
}

}  // namespace orn
