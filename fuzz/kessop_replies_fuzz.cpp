// The controller's decoders of the bridge's and the core's replies: byte 0 chooses the reply
// (mod 4: ping, a byte sequence, a sum-up list, the core's test), the rest is the reply payload.
// Besides the promises of kessop_decode_check.h: a byte sequence holds exactly the array's
// integers (the same as the plain element reader gives), and the payload form agrees with the
// reader form.
#include <cstdint>
#include <span>

#include "fuzz/kessop_decode_check.h"
#include "svc/kessop/src/replies.h"

namespace {

using kessop_fuzz::agrees;
using kessop_fuzz::check;
using kessop_fuzz::decode_and_check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  bool ok = false;
  switch (data[0] % 4) {
    case 0:
      decode_and_check(
          in, [](orn::msgpack::Decoder& d) { return kessop::unpack_ads_state(d); },
          [&](const kessop::AdsState&) { ok = true; });
      agrees(kessop::unpack_ads_state(in), ok);
      break;
    case 1:
      decode_and_check(
          in, [](orn::msgpack::Decoder& d) { return kessop::unpack_bytes_reply(d); },
          [&](const kessop::Bytes& b) {
            ok = true;
            auto d = kessop::payload_decoder(in);
            auto v = orn::Value::read_msgpack(d);
            check(v && v->items().size() == b.size());
            for (size_t k = 0; k < b.size(); ++k) {
              // An element may be written in a signed form.
              const auto& e = v->items()[k];
              const auto u = e.as_unsigned();
              const auto s = e.as_signed();
              check(u ? *u == b[k] : (s && *s == b[k]));
            }
          });
      agrees(kessop::unpack_bytes_reply(in), ok);
      {
        // The fast path gives what the plain element reader gives, bytes or error text.
        auto fast = kessop::payload_decoder(in);
        auto plain = kessop::payload_decoder(in);
        auto a = kessop::unpack_bytes_reply(fast);
        auto b = kessop::read_item<kessop::Bytes>(plain);
        check(a.has_value() == b.has_value());
        if (a) {
          check(*a == *b && fast.remaining_size() == plain.remaining_size());
        } else {
          check(a.error().display() == b.error().display());
        }
      }
      break;
    case 2:
      decode_and_check(
          in, [](orn::msgpack::Decoder& d) { return kessop::unpack_sum_up_results(d); },
          [&](const std::vector<kessop::SumUpResult>&) { ok = true; });
      agrees(kessop::unpack_sum_up_results(in), ok);
      break;
    default:
      decode_and_check(
          in, [](orn::msgpack::Decoder& d) { return kessop::unpack_tr(d); },
          [&](const kessop::TR&) { ok = true; });
      agrees(kessop::unpack_tr(in), ok);
      break;
  }
  return 0;
}
