// What every decoder of the controller's parameters and replies promises, whatever the bytes: it
// fails with a decode error that has a text, or it consumes exactly one well-formed item - the
// one the Value reader reads from the same bytes with the same nesting budget.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/value.h"
#include "svc/kessop/src/fields.h"

namespace kessop_fuzz {

inline void check(bool ok) {
  if (!ok) abort();
}

// Runs `decode` over the bytes and checks its outcome against the Value reader; the decoded
// record, when there is one, goes to `inspect`.
template <class Decode, class Inspect>
void decode_and_check(std::span<const uint8_t> bytes, Decode&& decode, Inspect&& inspect) {
  auto d = kessop::payload_decoder(bytes);
  auto r = decode(d);
  check(d.depth_budget() == orn::msgpack::kDefaultDepthBudget);
  if (!r) {
    check(!r.error().display().empty());
    return;
  }
  auto v = kessop::payload_decoder(bytes);
  auto value = orn::Value::read_msgpack(v);
  check(value.has_value());
  check(v.remaining_size() == d.remaining_size());
  inspect(*r);
}

// The payload form of a decoder succeeds exactly when its reader form did, and fails as
// InvalidData.
template <class T>
void agrees(const orn::Result<T>& payload_form, bool reader_ok) {
  check(payload_form.has_value() == reader_ok);
  if (!payload_form) check(payload_form.error().kind == orn::ErrorKind::InvalidData);
}

}  // namespace kessop_fuzz
