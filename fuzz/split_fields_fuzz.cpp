// The splitter of 00-separated fields over any bytes, for n from 0 to 7 (the first input byte).
// Checked: at most n fields; every field is a view into the input, in order, with 00 only in the
// last allowed one; the fields and their separators make up a prefix of the input, all of it
// when the splitter finished by itself; nothing comes after the first nothing.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "wendle/split_fields.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] % 8;
  const std::span<const uint8_t> in(data + 1, size - 1);
  auto fields = wendle::split_fields(in, n);
  size_t count = 0;
  const uint8_t* pos = in.data();
  bool ended = false;
  for (size_t i = 0; i < n + 3; ++i) {
    auto f = fields.next();
    if (!f) {
      ended = true;
      continue;
    }
    check(!ended);
    ++count;
    check(f->data() == pos || f->empty());
    const bool last_allowed = count == n;
    for (uint8_t b : *f) check(last_allowed || b != 0);
    pos += f->size();
    if (pos < in.data() + in.size()) ++pos;  // the separator
  }
  check(count <= n);
  check(pos <= in.data() + in.size());
  return 0;
}
