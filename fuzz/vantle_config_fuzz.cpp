// The service section of orn-vantle from MessagePack bytes, read as a value and decoded into the
// mode's records: never a crash; a refusal is a UTF-8 text; and what decodes, written back as a
// value, decodes again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orn-common/utf8.h"
#include "vantle/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The mode's record under its key, as the section holds it.
orn::Value section_of(const vantle::Cfg& cfg) {
  static constexpr const char* kKeys[] = {"collector", "replicator", "standalone"};
  auto record = std::visit([](const auto& r) { return orn::to_value(r); }, cfg);
  check(record.has_value());
  return orn::Value::map({{orn::Value::string(kKeys[cfg.index()]), std::move(*record)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = orn::value_from_msgpack(std::span<const uint8_t>(data, size));
  if (!value) return 0;
  auto cfg = vantle::deserialize_cfg(*value);
  if (!cfg) {
    check(cfg.error().kind == orn::ErrorKind::InvalidData);
    check(orn::is_utf8(cfg.error().message.value_or("")));
    return 0;
  }
  const orn::Value written = section_of(*cfg);
  auto again = vantle::deserialize_cfg(written);
  check(again.has_value());
  check(again->index() == cfg->index());
  check(section_of(*again).debug() == written.debug());
  return 0;
}
