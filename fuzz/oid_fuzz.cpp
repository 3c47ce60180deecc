// OID parsing of arbitrary bytes in both forms: never a crash, and a parsed OID reads back equal
// from each of its printed forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orn-common/oid.h"
#include "orn-common/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  for (char sep : {':', '/'}) {
    auto oid = orn::OID::parse(s, sep);
    if (!oid) {
      check(oid.error().kind == orn::ErrorKind::InvalidData);
      check(oid.error().message.has_value() && orn::is_utf8(*oid.error().message));
      continue;
    }
    check(oid->path().size() <= orn::OID_MAX_PATH && !oid->path().empty());
    check(orn::is_utf8(oid->as_str()));
    auto from_text = orn::OID::parse(oid->as_str(), ':');
    auto from_path = orn::OID::parse(oid->as_path(), '/');
    check(from_text && *from_text == *oid && from_text->hash() == oid->hash());
    check(from_path && *from_path == *oid && from_path->as_path() == oid->as_path());
  }
  return 0;
}
