// The parameters of the controller's RPC methods that carry some, one MessagePack item each: a
// map keyed by field name (a str, or a bin compared as bytes) or by field position (an unsigned
// integer), or an array of the fields in order. Keys of other types fail as an invalid type
// expecting "field identifier"; a key given twice fails with "duplicate field `<name>`".
//
//   action        Action               uuid, i, timeout, priority, params, config
//   kill          ParamsOID            i                     (unknown keys skipped)
//   terminate     ParamsUuid           u                     (unknown keys skipped)
//   var.get       ParamsSymbolGet      i, timeout, retries
//   var.set       ParamsSymbolSet      i, value, timeout, verify, retries
//   var.set_bulk  ParamsSymbolSetBulk  i, values, timeout, verify, retries
//
// `Action` and the symbol records refuse names they do not know ("unknown field `x`, expected one
// of `i`, `timeout`, `retries`") and unsigned keys past their last field ("invalid value: integer
// `7`, expected field index 0 <= i < 6"). An `Action` array has all six elements (`params` and
// `config` may be nil); a symbol record's array may leave out its trailing optional fields.
//
// The unpack_* operations read the item at the start of the request's parameter bytes (nesting
// budget 1024, bytes after it not looked at) and answer InvalidData with the decoder's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/oid.h"
#include "orn-common/record.h"
#include "orn-common/time_value.h"
#include "orn-common/value.h"
#include "svc/kessop/src/action_params.h"
#include "svc/kessop/src/fields.h"

namespace kessop {

namespace rec = orn::rec;

// The parameters of `action`: what to do on which unit, within how long.
struct Action {
  Uuid uuid;                                       // a bin of 16 bytes
  orn::OID i;                                      // the unit, from its text
  orn::Duration timeout;                           // on the wire: microseconds
  uint8_t priority = 0;                            //
  std::optional<ActionParams> params;              // nil or absent: none
  std::optional<orn::Value> config;                // nil or absent: none
  std::chrono::steady_clock::time_point received;  // when decoding ended; not on the wire

  // The action's time limit, counted from its arrival.
  orn::Deadline deadline() const { return {received, timeout}; }

  static constexpr auto describe() {
    return rec::record<Action>("Action", rec::field<&Action::uuid>("uuid"),
                               rec::field<&Action::i>("i"),
                               rec::field<&Action::timeout, MicrosCodec>("timeout"),
                               rec::field<&Action::priority>("priority"),
                               rec::field<&Action::params, rec::Opt<ActionParamsCodec>>("params"),
                               rec::field<&Action::config>("config"))
        .refusing_unknown();
  }
  // The field a key's name selects (0 to 5), or the unknown field error; a bin name is shown
  // with invalid UTF-8 replaced.
  static DecodeResult<int> field_id(std::string_view name) { return field_id_of<Action>(name); }
  static DecodeResult<int> field_id(std::span<const uint8_t> name) {
    return field_id_of_bytes<Action>(name);
  }
};

// The parameters of `kill`.
struct ParamsOID {
  orn::OID i;

  static constexpr auto describe() {
    return rec::record<ParamsOID>("ParamsOID", rec::field<&ParamsOID::i>("i"));
  }
  bool operator==(const ParamsOID&) const = default;
};

// The parameters of `terminate`.
struct ParamsUuid {
  Uuid u;

  static constexpr auto describe() {
    return rec::record<ParamsUuid>("ParamsUuid", rec::field<&ParamsUuid::u>("u"));
  }
  bool operator==(const ParamsUuid&) const = default;
};

// The parameters of `var.get`: one PLC symbol by name.
struct ParamsSymbolGet {
  std::string i;
  std::optional<orn::Duration> timeout;  // float seconds
  std::optional<uint8_t> retries;

  static constexpr auto describe() {
    using R = ParamsSymbolGet;
    return rec::record<R>("ParamsSymbolGet", rec::field<&R::i>("i"),
                          rec::field<&R::timeout>("timeout").or_default(),
                          rec::field<&R::retries>("retries").or_default())
        .refusing_unknown();
  }
  bool operator==(const ParamsSymbolGet&) const = default;
};

// The parameters of `var.set`: one PLC symbol and the value to write (nil is the Unit value).
struct ParamsSymbolSet {
  std::string i;
  orn::Value value;
  std::optional<orn::Duration> timeout;
  bool verify = false;
  std::optional<uint8_t> retries;

  static constexpr auto describe() {
    using R = ParamsSymbolSet;
    return rec::record<R>("ParamsSymbolSet", rec::field<&R::i>("i"), rec::field<&R::value>("value"),
                          rec::field<&R::timeout>("timeout").or_default(),
                          rec::field<&R::verify>("verify").or_default(),
                          rec::field<&R::retries>("retries").or_default())
        .refusing_unknown();
  }
  bool operator==(const ParamsSymbolSet&) const = default;
};

// The parameters of `var.set_bulk`: symbols and values paired by position (their counts are
// compared by the method, not here).
struct ParamsSymbolSetBulk {
  std::vector<std::string> i;
  std::vector<orn::Value> values;
  std::optional<orn::Duration> timeout;
  bool verify = false;
  std::optional<uint8_t> retries;

  static constexpr auto describe() {
    using R = ParamsSymbolSetBulk;
    return rec::record<R>("ParamsSymbolSetBulk", rec::field<&R::i>("i"),
                          rec::field<&R::values, ValueListCodec>("values"),
                          rec::field<&R::timeout>("timeout").or_default(),
                          rec::field<&R::verify>("verify").or_default(),
                          rec::field<&R::retries>("retries").or_default())
        .refusing_unknown();
  }
  bool operator==(const ParamsSymbolSetBulk&) const = default;
};

// The key matchers of the symbol records: the field a name selects, or the unknown field error.
DecodeResult<int> visit_params_symbol_get_field(std::string_view name);
DecodeResult<int> visit_params_symbol_set_field(std::string_view name);
DecodeResult<int> visit_params_symbol_set_field_index(std::span<const uint8_t> name);
DecodeResult<int> visit_params_symbol_set_bulk_field(std::string_view name);
DecodeResult<int> visit_params_symbol_set_bulk_field_index(std::span<const uint8_t> name);

// The decoders, at the reader's position.
DecodeResult<Action> decode_action(msgpack::Decoder& d);
DecodeResult<ParamsOID> decode_params_oid(msgpack::Decoder& d);
DecodeResult<ParamsUuid> decode_params_uuid(msgpack::Decoder& d);
DecodeResult<ParamsSymbolGet> decode_params_symbol_get(msgpack::Decoder& d);
DecodeResult<ParamsSymbolSet> decode_params_symbol_set(msgpack::Decoder& d);
DecodeResult<ParamsSymbolSetBulk> decode_params_symbol_set_bulk(msgpack::Decoder& d);

// The same over a request's parameter bytes.
orn::Result<Action> unpack_action(std::span<const uint8_t> params);
orn::Result<ParamsOID> unpack_params_oid(std::span<const uint8_t> params);
orn::Result<ParamsUuid> unpack_params_uuid(std::span<const uint8_t> params);
orn::Result<ParamsSymbolGet> unpack_params_symbol_get(std::span<const uint8_t> params);
orn::Result<ParamsSymbolSet> unpack_params_symbol_set(std::span<const uint8_t> params);
orn::Result<ParamsSymbolSetBulk> unpack_params_symbol_set_bulk(std::span<const uint8_t> params);

}  // namespace kessop
