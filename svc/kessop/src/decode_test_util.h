// Helpers of the decoder tests: a decode's outcome as one comparable text ("=" and the record as
// the test shows it, or "!" and the error's text), tables of byte fixtures, and a probe of the
// largest allocation made while it lives (alloc_probe_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/record_test_util.h"

namespace kessop::testutil {

using Outcome = std::string;
using Bytes = orn::rectest::Bytes;

inline std::string error_text(const orn::msgpack::DecodeError& e) { return e.display(); }
// The payload forms answer InvalidData with the decoder's text; any other kind shows as such.
inline std::string error_text(const orn::Error& e) {
  if (e.kind != orn::ErrorKind::InvalidData || !e.message) return "kind " + e.debug();
  return *e.message;
}

// Appended to the mark rather than inserted before the text, which GCC 12 misjudges as an
// overlapping copy once inlined.
template <class R, class Show>
Outcome outcome(const R& r, Show&& show) {
  Outcome out = r ? "=" : "!";
  out += r ? show(*r) : error_text(r.error());
  return out;
}

struct Case {
  const char* what;
  std::function<Outcome(const Bytes&)> decode;
  Bytes in;
  Outcome out;
};

template <size_t N>
void run(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(c.in), c.out) << c.what << " <- " << orn::rectest::hex(c.in);
  }
}

// `depth` arrays of one element each, nested, around a nil.
inline Bytes nested_arrays(size_t depth) {
  Bytes b(depth, 0x91);
  b.push_back(0xc0);
  return b;
}

// Records the largest single allocation made while it lives (not thread-aware: for tests that
// decode on their own thread).
class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;
  size_t largest() const;
};

}  // namespace kessop::testutil
