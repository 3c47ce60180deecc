// Reads the initial payload from arbitrary bytes with the rules of both executables. Bad input
// must end in a decoder error, never a crash, a hang or a large allocation; the nesting budget is
// given back; and a payload that reads must write and read again to the same record.
#include <cstdlib>

#include "orn-sdk/initial.h"

using namespace orn;

namespace {

constexpr uint32_t kBudget = 64;

void check(bool ok) {
  if (!ok) std::abort();
}

void read(std::span<const uint8_t> input, const MsgpackRules& rules) {
  msgpack::Decoder d(input, kBudget, msgpack::BodyEof::UnexpectedEof);
  auto r = decode_msgpack<Initial>(d, rules);
  check(d.depth_budget() == kBudget);
  if (!r) {
    check(!r.error().display().empty());
    return;
  }
  msgpack::Buffer b1, b2;
  write_msgpack(b1, *r);
  auto again = Initial::deserialize(b1, kBudget, rules);
  check(again.has_value());
  write_msgpack(b2, *again);
  auto third = Initial::deserialize(b2, kBudget, rules);
  check(third.has_value());
  msgpack::Buffer b3;
  write_msgpack(b3, *third);
  check(b2 == b3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  read(input, kInitialRulesVantle);
  read(input, kInitialRulesKessop);
  return 0;
}
