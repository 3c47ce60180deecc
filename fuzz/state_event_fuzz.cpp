// Reads the state records and events from arbitrary bytes. Bad input must end in a decoder error,
// never a crash or a large allocation; a reader that succeeds must have taken exactly one item
// (as skipping it would) and given back its nesting levels; and what reads must write and read
// again, the second time to the same bytes.
#include <cstdlib>

#include "orn-common/item_state.h"

using namespace orn;
using msgpack::Decoder;

namespace {

constexpr uint32_t kBudget = 64;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::optional<T> read(std::span<const uint8_t> input, const MsgpackRules& rules = kRecordRules) {
  Decoder d(input, kBudget, msgpack::BodyEof::UnexpectedEof);
  auto r = decode_msgpack<T>(d, rules);
  check(d.depth_budget() == kBudget);
  if (!r) {
    check(!r.error().display().empty());
    return std::nullopt;
  }
  Decoder s(input, kBudget);
  check(s.skip().has_value());
  check(s.remaining_size() == d.remaining_size());
  return std::move(*r);
}

// Written and read back, twice: the first round settles the value's integer widths,
// extensions and merged keys (as the value reader does); the second gives the same bytes.
template <class T>
void round_trip(const T& x) {
  msgpack::Buffer b1, b2, b3;
  write_msgpack(b1, x);
  auto y = read<T>(b1);
  check(y.has_value());
  write_msgpack(b2, *y);
  auto z = read<T>(b2);
  check(z.has_value());
  write_msgpack(b3, *z);
  check(b2 == b3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  if (auto e = read<LocalStateEvent>(input)) round_trip(*e);
  if (auto e = read<RemoteStateEvent>(input)) round_trip(*e);
  if (auto s = read<FullItemState>(input)) round_trip(*s);
  if (auto s = read<FullItemStateConnected>(input)) round_trip(*s);
  read<std::vector<ItemState>>(input);
  read<ParamsId>(input);
  // The other readers' rules: bin keys and bin items read as arrays.
  MsgpackRules lenient;
  lenient.bin_keys = lenient.container_keys_invalid_type = lenient.ext_keys_invalid_type = true;
  lenient.scalar_wrong_marker = lenient.bin_as_sequence = true;
  read<FullItemState>(input, lenient);
  return 0;
}
