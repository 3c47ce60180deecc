// Reads a value from arbitrary bytes. Bad input must end in a decoder error, never a crash or a
// large allocation; what reads must write and read again, and a second round trip must change
// nothing. Skipping the same bytes must agree with reading them. Bytes found to be in the writer's
// form must write back the same.
#include <algorithm>
#include <cstdlib>

#include "orn-common/value.h"

using orn::Value;
using orn::msgpack::Decoder;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Every key of every map is found again by lookup, which holds only while maps stay ordered.
bool lookups_hold(const Value& v) {
  if (const Value* inner = v.inner()) return lookups_hold(*inner);
  for (const Value& e : v.items()) {
    if (!lookups_hold(e)) return false;
  }
  for (const orn::MapEntry& e : v.entries()) {
    if (v.find(e.key) != &e.value || !lookups_hold(e.key) || !lookups_hold(e.value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  // Bytes said to be in the writer's form are exactly what writing the value read gives.
  if (orn::is_written_form(input)) {
    Decoder w(input);
    auto v = Value::read_msgpack(w);
    check(v.has_value() && w.at_end());
    orn::msgpack::Buffer out;
    v->write_msgpack(out);
    check(std::equal(out.begin(), out.end(), input.begin(), input.end()));
  }

  Decoder d(input, 64);
  auto v1 = Value::read_msgpack(d);
  check(d.depth_budget() == 64);

  Decoder s(input, 64);
  auto skipped = s.skip();
  check(skipped.has_value() == v1.has_value());
  if (!v1) {
    check(v1.error().display() == skipped.error().display());
    return 0;
  }
  check(s.remaining_size() == d.remaining_size());

  check(lookups_hold(*v1));
  orn::msgpack::Buffer b1;
  v1->write_msgpack(b1);
  Decoder d1(b1, 64);
  auto v2 = Value::read_msgpack(d1);
  check(v2.has_value() && d1.at_end());

  // The first round trip settles integer widths, extensions and merged keys; the second is exact.
  orn::msgpack::Buffer b2;
  v2->write_msgpack(b2);
  Decoder d2(b2, 64);
  auto v3 = Value::read_msgpack(d2);
  check(v3.has_value() && d2.at_end());
  check(*v3 == *v2);
  orn::msgpack::Buffer b3;
  v3->write_msgpack(b3);
  check(b3 == b2);
  check(Value(*v3) == *v3);
  return 0;
}
