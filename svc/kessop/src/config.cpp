#include "svc/kessop/src/config.h"

namespace kessop {

orn::ValueDeResult<Config> deserialize_config(orn::Value v) {
  return orn::from_value<Config>(std::move(v));
}

orn::ValueDeResult<AdsConfig> deserialize_ads_config(orn::Value v) {
  return orn::from_value<AdsConfig>(std::move(v));
}

}  // namespace kessop
