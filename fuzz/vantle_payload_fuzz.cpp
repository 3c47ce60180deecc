// Reads the payload records of orn-vantle that come from outside (RPC parameters of its methods,
// replies of other services, the records of a block) from arbitrary bytes. The first byte picks
// the reader, the rest is the payload. Bad input must end in a decoder error, never a crash or a
// large allocation; a reader that succeeds must have taken exactly one item. A block record that
// reads must give a replicated state that reads back as the state it came from, byte for byte as
// the RemoteStateEvent writer writes it. A history reply read into reused records must read as
// the list of ItemState it is.
#include <cstdlib>

#include "orn-common/item_state.h"
#include "vantle/payload.h"

using namespace orn;
using msgpack::Decoder;

namespace {

constexpr uint32_t kBudget = 64;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read(std::span<const uint8_t> input) {
  Decoder d(input, kBudget, msgpack::BodyEof::UnexpectedEof);
  auto r = decode_msgpack<T>(d);
  check(d.depth_budget() == kBudget);
  if (!r) {
    check(!r.error().display().empty());
    return;
  }
  Decoder s(input, kBudget);
  check(s.skip().has_value());
  check(s.remaining_size() == d.remaining_size());
  msgpack::Buffer b;
  write_msgpack(b, *r);
}

// The same records arrive as a decoded Value over pub/sub.
template <class T>
void read_value(std::span<const uint8_t> input) {
  auto v = value_from_msgpack(input);
  if (!v) return;
  auto r = from_value<T>(std::move(*v));
  if (!r) check(!r.error().display().empty());
}

void stored_state(std::span<const uint8_t> input) {
  vantle::StoredState s;
  auto r = vantle::read_stored_state(input, s);
  auto full = decode_msgpack<FullItemState>(input);
  check(r.has_value() == full.has_value());
  if (!r) return;
  msgpack::Buffer b;
  vantle::write_replicated_state(b, s, "node");
  auto ev = decode_msgpack<RemoteStateEvent>(b);
  check(ev.has_value());
  check(ev->status == full->status && ev->act == full->act && ev->ieid == full->ieid &&
        ev->node == "node" && ev->connected);
  // The value as the Value writer writes it: what reading that back gives.
  msgpack::Buffer value;
  full->value.write_msgpack(value);
  auto written = value_from_msgpack(value);
  check(written.has_value() && ev->value == *written);
  // Byte for byte what the RemoteStateEvent writer makes of the same state.
  msgpack::Buffer theirs;
  write_msgpack(theirs, RemoteStateEvent{full->status, full->value, full->act, full->ieid, full->t,
                                         "node", true});
  check(b == theirs);
  std::string topic;
  vantle::replicated_topic(topic, s.oid);
  check(topic.size() == 7 + s.oid.as_path().size());
}

// Read twice into one pool (the second time over records the first left), and as a list.
void state_log(std::span<const uint8_t> input) {
  std::vector<vantle::HistoryState> pool;
  auto first = vantle::read_state_log(input, pool);
  auto again = vantle::read_state_log(input, pool);
  auto list = decode_msgpack<std::vector<ItemState>>(input);
  check(first.has_value() == list.has_value() && again.has_value() == list.has_value());
  if (!list) {
    check(first.error() == list.error().into_error() && again.error() == first.error());
    return;
  }
  check(*first == list->size() && *again == list->size() && pool.size() >= list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& s = pool[i];
    const auto& want = (*list)[i];
    check(s.oid == want.oid && s.status == want.status && s.value == want.value);
    check(s.t == want.t || (s.t != s.t && want.t != want.t));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      read<vantle::ParamsProcessDir>(input);
      break;
    case 1:
      read<vantle::ParamsFill>(input);
      break;
    case 2:
      read<vantle::ParamsDelete>(input);
      break;
    case 3:
      read<vantle::Payload>(input);
      break;
    case 4:
      read<vantle::Block>(input);
      break;
    case 5:
      read<vantle::PayloadListRes>(input);
      break;
    case 6:
      read<vantle::HistoryResult>(input);
      break;
    case 7:
      read<vantle::ParamsSelfRepair>(input);
      break;
    case 8:
      read_value<vantle::ParamsFill>(input);
      break;
    case 9:
      read_value<vantle::ParamsDelete>(input);
      break;
    case 11:
      state_log(input);
      break;
    default:
      stored_state(input);
      break;
  }
  return 0;
}
