// The replies of the ADS bridge's methods and of the core's "test" as the controller reads them.
// Each reply payload is one MessagePack item; a record arrives as a map keyed by field name or
// position (other str, bin and unsigned keys skipped) or as an array of exactly its fields.
//
//   ping                          AdsState     {state: u16}
//   read, write_read              byte sequence: an array of integers 0-255 (a bin is refused)
//   su_read, su_write, su_write_read  list of SumUpResult {c: u32, d: optional byte sequence}
//   core "test"                   TR           {active: bool}
//
// The decoders over a reader return the kit's decode error; the payload forms open a reader with
// a nesting budget of 1024 (bytes after the item are not looked at) and return InvalidData with
// the decoder's text. A byte sequence reserves at most 1 MiB and a list of results at most 1 MiB
// of records ahead, and never more elements than the input has bytes left.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/record.h"
#include "orn-sdk/core_reply.h"
#include "svc/kessop/src/fields.h"

namespace kessop {

namespace rec = orn::rec;

// The bridge's `ping`: the device's ADS state (5 = run).
struct AdsState {
  uint16_t state = 0;

  static constexpr auto describe() {
    return rec::record<AdsState>("AdsState", rec::field<&AdsState::state>("state"));
  }
  // The field a key names: 0 for `state`, -1 (skip) for any other name.
  static DecodeResult<int> field_id(std::span<const uint8_t> name) {
    return field_id_of_bytes<AdsState>(name);
  }
  bool operator==(const AdsState&) const = default;
};

// One item of a sum-up reply: its ADS result code (0 = success) and its data, if any.
struct SumUpResult {
  uint32_t c = 0;
  std::optional<Bytes> d;

  static constexpr auto describe() {
    return rec::record<SumUpResult>("SumUpResult", rec::field<&SumUpResult::c>("c"),
                                    rec::field<&SumUpResult::d, rec::Opt<ByteSeqCodec>>("d"));
  }
  // 0 for `c`, 1 for `d`, -1 (skip) for any other name.
  static DecodeResult<int> field_id(std::span<const uint8_t> name) {
    return field_id_of_bytes<SumUpResult>(name);
  }
  bool operator==(const SumUpResult&) const = default;
};

using orn::TR;
using orn::unpack_tr;

DecodeResult<AdsState> unpack_ads_state(msgpack::Decoder& d);
DecodeResult<Bytes> unpack_bytes_reply(msgpack::Decoder& d);
DecodeResult<SumUpResult> unpack_sum_up_result(msgpack::Decoder& d);
DecodeResult<std::vector<SumUpResult>> unpack_sum_up_results(msgpack::Decoder& d);
DecodeResult<TR> unpack_tr(msgpack::Decoder& d);

orn::Result<AdsState> unpack_ads_state(std::span<const uint8_t> payload);
orn::Result<Bytes> unpack_bytes_reply(std::span<const uint8_t> payload);
orn::Result<std::vector<SumUpResult>> unpack_sum_up_results(std::span<const uint8_t> payload);

}  // namespace kessop
