// The configuration of orn-kessop from MessagePack bytes, read as a value and decoded into its
// records: never a crash; a refusal is a UTF-8 text; and what decodes, written back as a value,
// decodes again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orn-common/utf8.h"
#include "svc/kessop/src/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = orn::value_from_msgpack(std::span<const uint8_t>(data, size));
  if (!value) return 0;
  auto cfg = kessop::deserialize_config(std::move(*value));
  if (!cfg) {
    check(orn::is_utf8(cfg.error().display()));
    return 0;
  }
  auto written = orn::to_value(*cfg);
  check(written.has_value());
  auto again = kessop::deserialize_config(*written);
  check(again.has_value());
  check(orn::to_value(*again)->debug() == written->debug());
  return 0;
}
