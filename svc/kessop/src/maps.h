// The tables that bind the node's items to PLC symbols: `pull`, the symbols the pull pass reads
// and the items each one feeds, and `action_map`, the symbol each unit's actions write. Both
// carry transform chains.
//
// Every record is read from the configuration `Value` as a map keyed by field name (or by the
// name as bytes, or by the field's index) or as a sequence of the fields in order; unknown keys
// refused; an absent field takes its default, an explicit null only fills an optional field.
// Nothing is checked beyond the form: any symbol text, any item kind, empty lists. Pure code,
// also built for the fuzzers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orn-common/oid.h"
#include "orn-common/record.h"
#include "orn-common/value.h"
#include "orn-common/value_de.h"
#include "svc/kessop/src/symbol_handle.h"

namespace kessop {

namespace rec = orn::rec;

// One step of a transform chain; the order is the index a configuration may name a function by.
enum class TransformFunc : uint8_t { Multiply, Divide, Round, CalcSpeed, Invert };

inline constexpr std::array<std::string_view, 5> kTransformFuncNames = {
    "multiply", "divide", "round", "calc_speed", "invert"};

// A function's configuration name: "multiply" ... "invert".
constexpr std::string_view transform_func_name(TransformFunc f) {
  return kTransformFuncNames[static_cast<size_t>(f)];
}

// A function by exact name ("round"), or a map with one entry whose key names it (by name, as
// bytes, or by its index 0 to 4) and whose value is null; the map form carries no parameters.
struct TransformFuncCodec {
  using Type = TransformFunc;
  static rec::VStatus from_value(orn::Value& v, TransformFunc& out);
  static rec::VStatus from_value(const orn::Value& v, TransformFunc& out);
  template <class Out>
  static void write(Out& b, TransformFunc f) {
    orn::msgpack::write_str(b, transform_func_name(f));
  }
  static orn::Value to_value(TransformFunc f) { return orn::Value::string(transform_func_name(f)); }
  static bool is_absent(TransformFunc) { return false; }
};

struct Task {
  TransformFunc func = TransformFunc::Multiply;
  std::vector<double> params;

  static constexpr auto describe() {
    using R = Task;
    return rec::record<R>("Task", rec::field<&R::func, TransformFuncCodec>("func"),
                          rec::field<&R::params>("params").or_default())
        .refusing_unknown();
  }
  bool operator==(const Task&) const = default;
};

// One item fed from a pulled symbol.
struct PullTask {
  orn::OID oid;
  std::optional<double> value_delta;  // change below which the pull cache drops a repeat
  std::vector<Task> transform;
  std::optional<uint64_t> idx;  // element taken when the symbol's value is an array

  static constexpr auto describe() {
    using R = PullTask;
    // `idx` has no default: the sequence form must hold its place, if only as a null.
    return rec::record<R>("PullTask", rec::field<&R::oid>("oid"),
                          rec::field<&R::value_delta>("value_delta").or_default(),
                          rec::field<&R::transform>("transform").or_default(),
                          rec::field<&R::idx, rec::Opt<rec::Usize>>("idx"))
        .refusing_unknown();
  }
};

// One symbol the pull pass reads, with the items it feeds in configuration order.
struct PullSymbol {
  std::string symbol;
  std::vector<PullTask> map;
  // Filled by the start-up from the symbol handles it created; empty until then, and for a
  // symbol that has no handle.
  SharedSymbol handle;

  static constexpr auto describe() {
    using R = PullSymbol;
    return rec::record<R>("PullSymbol", rec::field<&R::symbol>("symbol"),
                          rec::field<&R::map>("map"))
        .refusing_unknown();
  }
};

// The symbol a unit's actions write, and the chain the action value goes through first.
struct ActionMap {
  std::string symbol;
  std::vector<Task> transform;
  SharedSymbol handle;  // as in PullSymbol

  static constexpr auto describe() {
    using R = ActionMap;
    return rec::record<R>("ActionMap", rec::field<&R::symbol>("symbol"),
                          rec::field<&R::transform>("transform").or_default())
        .refusing_unknown();
  }
};

// By item; a short and a full kind prefix name the same item, and a later key replaces an
// earlier one. The iteration order is unspecified.
using ActionMapTable = std::unordered_map<orn::OID, ActionMap>;

orn::ValueDeResult<std::vector<PullSymbol>> deserialize_pull(orn::Value v);
orn::ValueDeResult<std::vector<PullTask>> deserialize_pull_task(orn::Value v);
orn::ValueDeResult<ActionMapTable> deserialize_action_map(orn::Value v);
orn::ValueDeResult<std::vector<Task>> deserialize_transform(orn::Value v);

// The first of each run of equal texts in a list (symbol names, item texts), by position:
// first[i] == i where texts[i] stands for the first time, the position where it first stood
// otherwise. Found by sorting, so that a list of a hundred thousand names leaves no node per name
// behind, as a hash set would.
std::vector<uint32_t> first_of_each_text(std::span<const std::string_view> texts);

}  // namespace kessop
