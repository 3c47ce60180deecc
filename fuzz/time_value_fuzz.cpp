// Time texts from RPC parameters and float seconds from configuration: arbitrary bytes as a time
// text, and the first eight bytes as a float number of seconds for the duration conversion.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orn-common/time_value.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto t = orn::parse_time_string(s);
  if (!t) check(t.error().kind == orn::ErrorKind::InvalidData && t.error().message.has_value());

  if (size >= sizeof(double)) {
    double x = 0;
    std::memcpy(&x, data, sizeof x);
    auto d = orn::duration_from_secs(x);
    check(d.has_value() == (x >= 0 && x < 18446744073709551616.0));
    if (d) {
      check(d->nanos < 1'000'000'000);
      // Within half a nanosecond of x, checked in wider floating point.
      long double exact_ns = static_cast<long double>(x) * 1e9L;
      long double got_ns = static_cast<long double>(d->secs) * 1e9L + d->nanos;
      check(std::fabs(got_ns - exact_ns) <= 0.5L + exact_ns * 1e-18L);
    }
  }
  return 0;
}
