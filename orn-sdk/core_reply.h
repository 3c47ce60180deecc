// The reply of the node core's "test" method as the services read it: `TR`, whether the core is
// active (has loaded its items). Both the replicator, before it starts its schedulers, and the
// controller, before it starts its puller, wait for `active` true.
//
// Wire form: one MessagePack item, a map keyed by field name or by position ("active" or the
// unsigned key 0; a bin key is matched by its bytes; other str, bin and unsigned keys skipped; a
// key of another type is an invalid type expecting "field identifier"), or an array of exactly
// one element. Pure code, also built for the fuzzers.
#pragma once

#include <cstdint>
#include <span>

#include "orn-common/error.h"
#include "orn-common/record.h"

namespace orn {

struct TR {
  bool active = false;

  static constexpr auto describe() {
    return rec::record<TR>("TR", rec::field<&TR::active>("active"));
  }
  // The field a key's name selects: 0 for `active`, -1 (skip) for any other name.
  static msgpack::DecodeResult<int> field_id(std::span<const uint8_t> name) {
    return rec::field_id<TR>(name, true);
  }
  bool operator==(const TR&) const = default;
};

// The rules of the replies read by the services: bin keys matched by their bytes, container and
// extension keys refused as invalid types.
inline constexpr MsgpackRules kReplyRules{
    .bin_keys = true, .container_keys_invalid_type = true, .ext_keys_invalid_type = true};

// Reads a `TR` from the start of a reply payload (nesting budget 1024; bytes after the item are
// not looked at). InvalidData with the decoder's text: "missing field `active`", "invalid type:
// integer `1`, expected a boolean", "invalid length 0, expected struct TR with 1 element", "array
// had incorrect length, expected 1", "duplicate field `active`", and for an empty payload "IO error
// while reading marker: failed to fill whole buffer".
Result<TR> unpack_tr(std::span<const uint8_t> payload);

}  // namespace orn
