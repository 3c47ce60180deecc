// Reads the initial payload from arbitrary bytes with the rules of both executables, and the
// core's "test" reply that both wait for. Bad input
// must end in a decoder error, never a crash, a hang or a large allocation; the nesting budget is
// given back; and a payload that reads must write and read again to the same record.
#include <cstdlib>

#include "orn-sdk/core_reply.h"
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

// A reply that reads was one item: the record reader and a plain skip agree on its end.
void read_tr(std::span<const uint8_t> input) {
  constexpr uint32_t budget = msgpack::kDefaultDepthBudget;
  msgpack::Decoder d(input, budget, msgpack::BodyEof::UnexpectedEof);
  auto r = decode_msgpack<TR>(d, kReplyRules);
  check(d.depth_budget() == budget);
  check(r.has_value() == unpack_tr(input).has_value());
  if (!r) return;
  msgpack::Decoder s(input, budget);
  check(s.skip().has_value() && s.remaining_size() == d.remaining_size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  read(input, kInitialRulesVantle);
  read(input, kInitialRulesKessop);
  read_tr(input);
  return 0;
}
