// The two records the controller publishes about its items, and their MessagePack encoders:
//
// - `RawStateEventOwned`, the raw state of an item, on "RAW/" + the item's OID path form;
// - `ActionEvent`, the state of a unit action, on "ACT/" + the unit's OID path form.
//
// Encoding. Each record is one map with fixstr keys in field order. The header counts exactly the
// keys written: an absent field is left out, never written as nil. Integers take their smallest
// form (cc 80 for 128, ff for -1), 64-bit floats are always float 64 (cb + 8 bytes), values go
// through the common Value writer.
//
//   RawStateEventOwned  "status" int; then, only when set: "value", "force" (Full: true, Update:
//                       "update"), "t" f64, "status_compare" int, "value_compare",
//                       "status_else" int, "value_else", "on_modified" (below)
//   on_modified         {"set_other": {"oid": [mask texts], "status": int, "value"?}} or
//                       {"set_other_value_delta": {"oid": "kind:path", "period": f64 or nil,
//                        "on_error": "skip"|"reset"|"process",
//                        "on_negative": "skip"|"reset"|"process"|{"overflow": {"floor", "ceil"}}}}
//   ActionEvent         "uuid" bin 8 of 16 bytes, "status" uint; then, only when set: "out",
//                       "err", "exitcode" int
//
// So the start-up's failed mark {"status": -1} is the 9 bytes 81 a6 73 74 61 74 75 73 ff.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/oid.h"
#include "orn-common/oid_mask.h"
#include "orn-common/value.h"

namespace kessop {

// A value or nothing; nothing is not the same as a value holding Unit (which is written as nil).
using MaybeValue = std::optional<orn::Value>;

enum class ForceMode : uint8_t { None, Update, Full };

enum class DeltaOnError : uint8_t { Skip, Reset, Process };

struct DeltaOnNegative {
  enum class Kind : uint8_t { Skip, Reset, Process, Overflow };
  Kind kind = Kind::Skip;
  double floor = 0;  // Overflow only
  double ceil = 0;   // Overflow only
};

struct OnModifiedSetOwned {
  orn::OIDMaskList oid{};  // the items to set
  int16_t status = 0;
  MaybeValue value{};
};

struct OnModifiedValueDeltaOwned {
  orn::OID oid{};
  std::optional<double> period{};
  DeltaOnError on_error = DeltaOnError::Skip;
  DeltaOnNegative on_negative{};
};

// SetOther or SetOtherValueDelta.
using OnModifiedOwned = std::variant<OnModifiedSetOwned, OnModifiedValueDeltaOwned>;

// The controller itself sets only `status` and, for a good read, `value`; the other fields are
// for the receiver.
struct RawStateEventOwned {
  int16_t status = 0;  // 1 a good read, -1 a failed item
  MaybeValue value{};
  ForceMode force = ForceMode::None;
  std::optional<double> t{};
  std::optional<int16_t> status_compare{};
  MaybeValue value_compare{};
  std::optional<int16_t> status_else{};
  MaybeValue value_else{};
  std::optional<OnModifiedOwned> on_modified{};
};

inline constexpr uint8_t ACTION_ACCEPTED = 0x02;
inline constexpr uint8_t ACTION_RUNNING = 0x08;
inline constexpr uint8_t ACTION_COMPLETED = 0x0f;
inline constexpr uint8_t ACTION_FAILED = 0x80;
inline constexpr uint8_t ACTION_CANCELED = 0x81;

struct ActionEvent {
  std::array<uint8_t, 16> uuid{};  // in its standard byte order
  uint8_t status = 0;              // ACTION_*
  MaybeValue out{};                // never set by the controller
  MaybeValue err{};                // a String: why the action failed
  std::optional<int16_t> exitcode{};
};

// Append the record's MessagePack form to `out` (a reused buffer: clear it first for a payload of
// its own). They fail only where the Value writer fails, with InvalidData and its text; `out` then
// holds what came before the call.
orn::Result<void> serialize(const RawStateEventOwned& state, orn::msgpack::Buffer& out);
orn::Result<void> serialize(const ActionEvent& event, orn::msgpack::Buffer& out);

// The raw state with only a status and, when given, a value, as the pull pass queues it: the
// bytes serialize writes for such a RawStateEventOwned, without making one.
orn::Result<void> serialize_raw_state(int16_t status, const orn::Value* value,
                                      orn::msgpack::Buffer& out);

// The same as a payload of its own.
orn::Result<orn::msgpack::Buffer> serialize(const RawStateEventOwned& state);
orn::Result<orn::msgpack::Buffer> serialize(const ActionEvent& event);

// "ACT/" + the unit's OID path form (kind/path).
std::string format_item_topic(std::string_view oid_path);

// The raw state encoder's parts, each writing one key and its value into the map being built.
void serialize_force(orn::msgpack::Appender& out, ForceMode force);
void serialize_on_modified(orn::msgpack::Appender& out, const OnModifiedOwned& on_modified);
void serialize_on_error(orn::msgpack::Appender& out, DeltaOnError on_error);
void serialize_on_negative(orn::msgpack::Appender& out, const DeltaOnNegative& on_negative);

}  // namespace kessop
