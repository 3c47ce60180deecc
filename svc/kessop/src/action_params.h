// The `params` of an action: what a unit action writes (`UnitParams`) or the arguments of a
// logic-macro call (`LmacroParams`). The item carries no tag; its shape decides:
//
// 1. nil: no params.
// 2. Otherwise the item is read whole (its bytes checked and kept aside), then tried as
//    `UnitParams` - a map with the key `value` (or 0), or an array of exactly that one element -
//    and, failing that, as `LmacroParams` - a map with the optional keys `args` (or 0, a list)
//    and `kwargs` (or 1, a map from text), or an array of exactly those two (each may be nil).
//    Other str, bin and unsigned keys are skipped. A key of another type, and an unsigned key
//    written as uint 16 or uint 32, fails the attempt; so does a repeated key.
// 3. When neither fits: "data did not match any variant of untagged enum Params", the errors of
//    the attempts dropped.
//
// So a map holding `value` once is `UnitParams` whatever else it holds, and a map without it is
// `LmacroParams` - also an empty one - unless its `args` or `kwargs` has the wrong form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orn-common/record.h"
#include "orn-common/value.h"
#include "svc/kessop/src/fields.h"

namespace kessop {

struct UnitParams {
  orn::Value value;

  static constexpr auto describe() {
    return orn::rec::record<UnitParams>("UnitParams", orn::rec::field<&UnitParams::value>("value"));
  }
  bool operator==(const UnitParams&) const = default;
};

struct LmacroParams {
  std::optional<std::vector<orn::Value>> args;
  std::optional<std::map<std::string, orn::Value>> kwargs;

  static constexpr auto describe() {
    return orn::rec::record<LmacroParams>("LmacroParams",
                                          orn::rec::field<&LmacroParams::args>("args"),
                                          orn::rec::field<&LmacroParams::kwargs>("kwargs"));
  }
  bool operator==(const LmacroParams&) const = default;
};

using ActionParams = std::variant<UnitParams, LmacroParams>;

// The error of an item that is neither shape.
msgpack::DecodeError untagged_params_error();

// The kit's codec of a present (non-nil) `params` item; rec::Opt<ActionParamsCodec> adds nil.
struct ActionParamsCodec {
  using Type = ActionParams;
  static orn::rec::MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, ActionParams& out,
                                        orn::rec::MCtx ctx);
};

// Reads the `params` item at the decoder's position.
DecodeResult<std::optional<ActionParams>> deserialize_action_params(msgpack::Decoder& d);

}  // namespace kessop
