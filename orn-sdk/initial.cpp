#include "orn-sdk/initial.h"

namespace orn {

msgpack::DecodeResult<Initial> Initial::deserialize(std::span<const uint8_t> payload,
                                                    uint32_t depth_budget,
                                                    const MsgpackRules& rules) {
  msgpack::Decoder d(payload, depth_budget, msgpack::BodyEof::UnexpectedEof);
  return decode_msgpack<Initial>(d, rules);
}

std::optional<std::string> data_path(const Initial& initial) {
  if (initial.user && *initial.user == "nobody") return std::nullopt;
  return initial.data_path;
}

Result<Duration> seconds_setting(std::initializer_list<SecondsSetting> candidates) {
  for (const auto& c : candidates) {
    if (!c.secs) continue;
    auto d = duration_from_secs(*c.secs);
    if (!d) return fail(Error::invalid_data(std::string(c.key) + ": " + d.error()));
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
  for (const auto& s : all) {
    if (auto r = seconds_setting({s}); !r) return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace orn
