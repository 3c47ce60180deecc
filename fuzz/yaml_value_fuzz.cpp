// Reads a YAML document from arbitrary text, as configuration files and command outputs arrive.
// Bad input must end in an InvalidData error, never a crash, a stack overflow or a huge
// allocation; what reads must pass through MessagePack with a nesting budget of the YAML limit
// (a decoder's budget of n takes n - 1 levels).
#include <cstdlib>
#include <string_view>

#include "orn-common/yaml_value.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = orn::value_from_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) {
    check(v.error().kind == orn::ErrorKind::InvalidData);
    return 0;
  }
  orn::msgpack::Buffer b;
  v->write_msgpack(b);
  orn::msgpack::Decoder d(b, orn::kYamlMaxDepth + 1);
  check(orn::Value::read_msgpack(d).has_value() && d.at_end());
  return 0;
}
