// The controller's RPC parameter decoders: byte 0 chooses the record (mod 7: action, kill,
// terminate, var.get, var.set, var.set_bulk, an action's params alone), the rest is the
// parameter block. Besides the promises of kessop_decode_check.h: the Unit params of a map hold
// its `value`, an action is stamped, the payload form agrees with the reader form.
#include <cstdint>
#include <span>

#include "fuzz/kessop_decode_check.h"
#include "svc/kessop/src/params.h"

namespace {

using kessop_fuzz::agrees;
using kessop_fuzz::check;
using kessop_fuzz::decode_and_check;

template <class T>
void run(std::span<const uint8_t> in, kessop::DecodeResult<T> (*decode)(orn::msgpack::Decoder&),
         orn::Result<T> (*unpack)(std::span<const uint8_t>)) {
  bool ok = false;
  decode_and_check(in, decode, [&](const T&) { ok = true; });
  agrees(unpack(in), ok);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      bool ok = false;
      decode_and_check(in, kessop::decode_action, [&](const kessop::Action& a) {
        ok = true;
        check(a.received.time_since_epoch().count() != 0);
        check(a.timeout.nanos % 1000 == 0);
      });
      agrees(kessop::unpack_action(in), ok);
      break;
    }
    case 1:
      run<kessop::ParamsOID>(in, kessop::decode_params_oid, kessop::unpack_params_oid);
      break;
    case 2:
      run<kessop::ParamsUuid>(in, kessop::decode_params_uuid, kessop::unpack_params_uuid);
      break;
    case 3:
      run<kessop::ParamsSymbolGet>(in, kessop::decode_params_symbol_get,
                                   kessop::unpack_params_symbol_get);
      break;
    case 4:
      run<kessop::ParamsSymbolSet>(in, kessop::decode_params_symbol_set,
                                   kessop::unpack_params_symbol_set);
      break;
    case 5:
      run<kessop::ParamsSymbolSetBulk>(in, kessop::decode_params_symbol_set_bulk,
                                       kessop::unpack_params_symbol_set_bulk);
      break;
    default:
      decode_and_check(in, kessop::deserialize_action_params,
                       [&](const std::optional<kessop::ActionParams>& p) {
                         // nil, and only nil, is no params.
                         check(p.has_value() == (in[0] != 0xc0));
                       });
      break;
  }
  return 0;
}
