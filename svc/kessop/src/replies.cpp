/*
 * Binds each reply type to its reader. The Decoder overloads read one item at the reader's
 * position; the span overloads pass that same function to decode_payload, so both forms accept the
 * same items.
 */
#include "svc/kessop/src/replies.h"

namespace kessop {

DecodeResult<AdsState> unpack_ads_state(msgpack::Decoder& d) { return read_item<AdsState>(d); }

// Read through an explicit codec, because the reply is an array of integers and not a bin.
DecodeResult<Bytes> unpack_bytes_reply(msgpack::Decoder& d) { return read_with<ByteSeqCodec>(d); }

DecodeResult<SumUpResult> unpack_sum_up_result(msgpack::Decoder& d) {
  return read_item<SumUpResult>(d);
}

DecodeResult<std::vector<SumUpResult>> unpack_sum_up_results(msgpack::Decoder& d) {
  return read_item<std::vector<SumUpResult>>(d);
}

DecodeResult<TR> unpack_tr(msgpack::Decoder& d) { return read_item<TR>(d); }

orn::Result<AdsState> unpack_ads_state(std::span<const uint8_t> payload) {
  return decode_payload<AdsState>(payload, unpack_ads_state);
}

orn::Result<Bytes> unpack_bytes_reply(std::span<const uint8_t> payload) {
  return decode_payload<Bytes>(payload, unpack_bytes_reply);
}

orn::Result<std::vector<SumUpResult>> unpack_sum_up_results(std::span<const uint8_t> payload) {
  return decode_payload<std::vector<SumUpResult>>(payload, unpack_sum_up_results);
}

}  // namespace kessop
