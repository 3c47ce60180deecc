// The client's side of the bus greeting and registration against arbitrary broker bytes. The
// first input byte gives the client name's length (0 to 127; with the high bit set a name of
// 65530 to 65545 bytes, around the longest allowed); the name's bytes follow (a long one is
// repeated from what is there), then what the broker sends. Checked:
// - no crash; the steps ask to read 3, 1 and 1 bytes, in that order;
// - a name with a NUL or of 65536 bytes or more is refused before any byte is exchanged;
// - the exchange succeeds exactly when the broker sends 0xEB 0x01 0x00, 0x01, 0x01, and the client
//   then has written the greeting back, the name's length and the name, in that order;
// - every refusal is a bus error of the kinds the exchange can give, with its message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel/protocol.h"

namespace {

using namespace corvel;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string name;
  if ((data[0] & 0x80) == 0) {
    const size_t n = std::min<size_t>(data[0], in.size());
    name.assign(in.begin(), in.begin() + n);
    in = in.subspan(n);
  } else {
    name.assign(65530 + (data[0] & 0x0F), 'n');
    if (!in.empty()) name[0] = static_cast<char>(in[0]);
  }
  const bool name_ok = name.size() <= 65535 && name.find('\0') == std::string::npos;

  ClientHandshake hs(name);
  auto step = hs.begin();
  check(step.has_value() == name_ok);
  if (!step) {
    check(step.error().kind == BusErrorKind::Data && step.error().message);
    return 0;
  }
  std::vector<uint8_t> written;
  std::vector<size_t> reads;
  std::vector<uint8_t> sent;  // what the broker's bytes were, as far as they were read
  for (;;) {
    for (const auto block : step->writes) written.insert(written.end(), block.begin(), block.end());
    if (step->read == 0) break;
    reads.push_back(step->read);
    if (in.size() < step->read) return 0;  // the broker went quiet: the connection's time-out
    const auto bytes = in.first(step->read);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    in = in.subspan(step->read);
    step = hs.next(bytes);
    if (!step) {
      const BusError& e = step.error();
      check(e.kind != BusErrorKind::Timeout && e.kind != BusErrorKind::Eof && e.message);
      // Refused where the broker's bytes first differ from a successful exchange.
      const std::vector<uint8_t> good{0xEB, 0x01, 0x00, RESULT_OK, RESULT_OK};
      check(!std::equal(sent.begin(), sent.end(), good.begin()));
      return 0;
    }
  }
  check((reads == std::vector<size_t>{3, 1, 1}));
  check((sent == std::vector<uint8_t>{0xEB, 0x01, 0x00, RESULT_OK, RESULT_OK}));
  std::vector<uint8_t> expected(GREETING.begin(), GREETING.end());
  expected.push_back(static_cast<uint8_t>(name.size()));
  expected.push_back(static_cast<uint8_t>(name.size() >> 8));
  expected.insert(expected.end(), name.begin(), name.end());
  check(written == expected);
  // Nothing more after the end.
  check(!hs.next(in.first(std::min<size_t>(in.size(), 1))));
  return 0;
}
