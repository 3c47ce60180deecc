// The command-line bus client's texts from arbitrary bytes: read as a JSON argument they give
// MessagePack or an error; read as a bus payload they give one line, JSON or hex. Never a crash or
// a stack overflow; every JSON line parses again, and JSON that was accepted comes back unchanged
// after one round through MessagePack.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "testing/bus_text.h"

using namespace orn::bus_cli;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  const std::string line = payload_text(input);
  check(line.find('\n') == std::string::npos);
  if (!line.empty() && line.rfind("0x", 0) != 0) check(nlohmann::json::accept(line));

  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto packed = msgpack_from_json(json);
  if (packed) {
    const std::string text = payload_text(*packed);
    auto again = msgpack_from_json(text);
    check(again.has_value());
    check(payload_text(*again) == text);
  }
  (void)start_frame_from_json(json);
  return 0;
}
