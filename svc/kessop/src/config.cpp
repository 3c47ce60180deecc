/*
 * Decoding leaves form and types to the generic record reader, which takes the value over.
 * check_config then looks at the decoded record and stops at the first rule broken: with both
 * queue sizes 0, only queue_size is named.
 */
#include "svc/kessop/src/config.h"

namespace kessop {

orn::ValueDeResult<Config> deserialize_config(orn::Value v) {
  return orn::from_value<Config>(std::move(v));
}

orn::ValueDeResult<AdsConfig> deserialize_ads_config(orn::Value v) {
  return orn::from_value<AdsConfig>(std::move(v));
}

orn::Result<void> check_config(const Config& cfg) {
  auto refuse = [](std::string_view message) {
    return orn::fail(orn::Error::invalid_data(std::string(message)));
  };
  if (cfg.queue_size == 0) {
    return refuse("queue_size must be at least 1 (the state queue needs a slot)");
  }
  if (cfg.action_queue_size == 0) {
    return refuse("action_queue_size must be at least 1 (each action queue needs a slot)");
  }
  // An absent interval passes; only one given as zero is refused.
  if (cfg.pull_interval && cfg.pull_interval->is_zero()) {
    return refuse("pull_interval must be above 0 (the period of the puller)");
  }
  if (cfg.ping_interval && cfg.ping_interval->is_zero()) {
    return refuse("ping_interval must be above 0 (the period of the pinger)");
  }
  return {};
}

}  // namespace kessop
