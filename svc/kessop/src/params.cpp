/*
 * Turns the MessagePack parameters of an RPC request into typed records, by one path for every
 * record type. An unpack_* function hands the request's bytes and its matching decode_* function
 * to decode_payload. The decode_* function goes through decode_record, which looks for a str that
 * is not UTF-8 and otherwise leaves the item to read_item. Only decode_action adds a step of its
 * own, the time stamp. The visit_* functions stand apart from this path and turn a single key into
 * a field index.
 */
#include "svc/kessop/src/params.h"

#include "orn-common/utf8.h"

namespace kessop {

namespace {

// A parameter record. A str whose bytes are not UTF-8 in the record's place fails with its UTF-8
// error rather than as a record of another type.
template <class T>
DecodeResult<T> decode_record(msgpack::Decoder& d) {
  if (auto m = d.peek_marker(); m && m->family() == msgpack::Family::Str) {
    // Reads from a copy, so that d still stands at the str if the check finds nothing. A valid "x"
    // then gets read_item's error naming the expected record, and a str that cannot be read whole
    // also falls through to read_item.
    msgpack::Decoder probe = d;
    if (auto raw = probe.read_str_raw()) {
      if (auto bad = orn::check_utf8(*raw)) {
        return msgpack::decode_fail(msgpack::DecodeError::invalid_utf8(*bad));
      }
    }
  }
  return read_item<T>(d);
}

}  // namespace

DecodeResult<int> visit_params_symbol_get_field(std::string_view name) {
  return field_id_of<ParamsSymbolGet>(name);
}
DecodeResult<int> visit_params_symbol_set_field(std::string_view name) {
  return field_id_of<ParamsSymbolSet>(name);
}
DecodeResult<int> visit_params_symbol_set_field_index(std::span<const uint8_t> name) {
  return field_id_of_bytes<ParamsSymbolSet>(name);
}
DecodeResult<int> visit_params_symbol_set_bulk_field(std::string_view name) {
  return field_id_of<ParamsSymbolSetBulk>(name);
}
DecodeResult<int> visit_params_symbol_set_bulk_field_index(std::span<const uint8_t> name) {
  return field_id_of_bytes<ParamsSymbolSetBulk>(name);
}

DecodeResult<Action> decode_action(msgpack::Decoder& d) {
  auto a = decode_record<Action>(d);
  // Set only once decoding has succeeded, because deadline() counts the timeout from this instant:
  // with a timeout of 1.5 s the time spent decoding is not charged to the action.
  if (a) a->received = std::chrono::steady_clock::now();
  return a;
}
DecodeResult<ParamsOID> decode_params_oid(msgpack::Decoder& d) {
  return decode_record<ParamsOID>(d);
}
DecodeResult<ParamsUuid> decode_params_uuid(msgpack::Decoder& d) {
  return decode_record<ParamsUuid>(d);
}
DecodeResult<ParamsSymbolGet> decode_params_symbol_get(msgpack::Decoder& d) {
  return decode_record<ParamsSymbolGet>(d);
}
DecodeResult<ParamsSymbolSet> decode_params_symbol_set(msgpack::Decoder& d) {
  return decode_record<ParamsSymbolSet>(d);
}
DecodeResult<ParamsSymbolSetBulk> decode_params_symbol_set_bulk(msgpack::Decoder& d) {
  return decode_record<ParamsSymbolSetBulk>(d);
}

orn::Result<Action> unpack_action(std::span<const uint8_t> params) {
  return decode_payload<Action>(params, decode_action);
}
orn::Result<ParamsOID> unpack_params_oid(std::span<const uint8_t> params) {
  return decode_payload<ParamsOID>(params, decode_params_oid);
}
orn::Result<ParamsUuid> unpack_params_uuid(std::span<const uint8_t> params) {
  return decode_payload<ParamsUuid>(params, decode_params_uuid);
}
orn::Result<ParamsSymbolGet> unpack_params_symbol_get(std::span<const uint8_t> params) {
  return decode_payload<ParamsSymbolGet>(params, decode_params_symbol_get);
}
orn::Result<ParamsSymbolSet> unpack_params_symbol_set(std::span<const uint8_t> params) {
  return decode_payload<ParamsSymbolSet>(params, decode_params_symbol_set);
}
orn::Result<ParamsSymbolSetBulk> unpack_params_symbol_set_bulk(std::span<const uint8_t> params) {
  return decode_payload<ParamsSymbolSetBulk>(params, decode_params_symbol_set_bulk);
}

}  // namespace kessop
