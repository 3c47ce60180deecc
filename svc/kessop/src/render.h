// Debug renderings of the controller's records and of the common types inside them, for
// trace-level log records (the pull pass logs every state it is about to send).
//
// A record renders as `Name { field: value, field: value }`, a variant with data as
// `Name(data)`, one without as its bare name, a list as `[a, b]`, a map as `{k: v}`, a set as
// `{a, b}`, an absent optional as `None` and a present one as `Some(x)`; strings are quoted with
// escapes. The pretty (alternate) form puts every field or item on its own line, indented by four
// spaces per level and followed by a comma:
//
//   RawStateEventOwned {
//       status: 1,
//       value: Value(
//           F64(
//               1.5,
//           ),
//       ),
//       ...
//   }
//
// With fmt: fmt::format("{}", kessop::debug(state)) for the plain form, "{:#}" for the pretty one.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orn-common/formula.h"
#include "orn-common/oid.h"
#include "orn-common/oid_mask.h"
#include "orn-common/value.h"
#include "svc/kessop/src/events.h"

namespace kessop {

// Writes one rendering as a stream of groups (records, variants with data, lists, maps, sets) and
// their entries, keeping the separators and, in the pretty form, the line breaks and indentation.
class DebugWriter {
 public:
  DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }

  void open_struct(std::string_view name);  // Name { ... }
  void open_tuple(std::string_view name);   // Name(...)
  void open_list();                         // [...]
  void open_map();                          // {...} of key: value entries
  void open_set();                          // {...}
  // Starts the next entry: a named field of a record, an item of a tuple, list or set, or the
  // key of a map entry, whose value follows `value()`.
  void field(std::string_view name);
  void item();
  void key() { item(); }
  void value() { out_ += ": "; }
  void close();

  void text(std::string_view s) { out_ += s; }
  void quoted(std::string_view s);
  void number(double x);
  void number(int64_t x);

 private:
  struct Group {
    std::string_view close;
    bool padded;  // a record's entries stand apart from its braces in the plain form
    size_t entries = 0;
  };
  void open(std::string_view name, std::string_view open, std::string_view close, bool padded);
  void indent(size_t levels);

  std::string& out_;
  bool pretty_;
  std::vector<Group> groups_;
};

void write_debug(DebugWriter& w, const RawStateEventOwned& v);
void write_debug(DebugWriter& w, const MaybeValue& v);  // No or Value(...)
void write_debug(DebugWriter& w, ForceMode v);
void write_debug(DebugWriter& w, const OnModifiedOwned& v);
void write_debug(DebugWriter& w, const OnModifiedSetOwned& v);
void write_debug(DebugWriter& w, const OnModifiedValueDeltaOwned& v);
void write_debug(DebugWriter& w, DeltaOnError v);
void write_debug(DebugWriter& w, const DeltaOnNegative& v);
void write_debug(DebugWriter& w, const orn::Value& v);
void write_debug(DebugWriter& w, orn::ItemKind v);
void write_debug(DebugWriter& w, const orn::OIDMaskList& v);
void write_debug(DebugWriter& w, const orn::OIDMask& v);
void write_debug(DebugWriter& w, const orn::PathMask& v);
void write_debug(DebugWriter& w, const orn::AclMap& v);
// The tree renders as nested Subscription records; deep trees are walked without recursion.
void write_debug(DebugWriter& w, const orn::SubMap<std::monostate>& v);
void write_debug(DebugWriter& w, const orn::Formula& v);
void write_debug(DebugWriter& w, const orn::FormulaOp& v);
void write_debug(DebugWriter& w, std::string_view v);
void write_debug(DebugWriter& w, double v);
void write_debug(DebugWriter& w, int16_t v);

template <class T>
void write_debug(DebugWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.text("None");
    return;
  }
  w.open_tuple("Some");
  w.item();
  write_debug(w, *v);
  w.close();
}

template <class T>
void write_debug(DebugWriter& w, const std::vector<T>& v) {
  w.open_list();
  for (const T& x : v) {
    w.item();
    write_debug(w, x);
  }
  w.close();
}

template <class T>
std::string debug_text(const T& v, bool pretty = false) {
  std::string out;
  DebugWriter w(out, pretty);
  write_debug(w, v);
  return out;
}

// A value to format with its debug rendering.
template <class T>
struct Debug {
  const T& v;
};
template <class T>
Debug<T> debug(const T& v) {
  return {v};
}

}  // namespace kessop

// "{}" the plain form, "{:#}" the pretty one.
template <class T>
struct fmt::formatter<kessop::Debug<T>> {
  bool pretty = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      pretty = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid debug format");
    return it;
  }
  template <class Ctx>
  auto format(const kessop::Debug<T>& d, Ctx& ctx) const {
    const std::string s = kessop::debug_text(d.v, pretty);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
