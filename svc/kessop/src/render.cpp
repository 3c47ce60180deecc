/*
 * Turns state records, values and mask trees into readable text, either on one line or indented
 * over several. DebugWriter handles the punctuation: opening a container pushes a group on a
 * stack, each entry is announced before its content is written, and closing pops the group, so
 * opens and closes must pair up in nesting order. The write_debug overloads describe one type each
 * and append to the same writer, calling one another for nested parts. The subscription tree is
 * walked differently, from an explicit stack of steps that share the writer's group stack.
 */
#include "svc/kessop/src/render.h"

#include <algorithm>
#include <functional>

#include "orn-common/float_text.h"
#include "orn-common/submap.h"

namespace kessop {

// --- The writer

void DebugWriter::open(std::string_view name, std::string_view open, std::string_view close,
                       bool padded) {
  out_ += name;
  out_ += open;
  // The group keeps only a view of the closing text, so that text must outlive the group; the
  // open_ functions pass string literals.
  groups_.push_back({close, padded});
}

void DebugWriter::open_struct(std::string_view name) { open(name, " {", "}", true); }
void DebugWriter::open_tuple(std::string_view name) { open(name, "(", ")", false); }
void DebugWriter::open_list() { open("", "[", "]", false); }
void DebugWriter::open_map() { open("", "{", "}", false); }
void DebugWriter::open_set() { open("", "{", "}", false); }

void DebugWriter::indent(size_t levels) { out_.append(4 * levels, ' '); }

void DebugWriter::item() {
  // Needs an open group, since it reads the innermost one. The separator goes before an entry
  // rather than after it, so callers need not know which entry is last.
  Group& g = groups_.back();
  if (g.entries > 0) {
    out_ += pretty_ ? "," : ", ";
  } else if (!pretty_ && g.padded) {
    // Only the first entry of a record gets this space, so an empty record stays `Name {}` while a
    // filled one reads `Name { a: 1 }`.
    out_ += ' ';
  }
  if (pretty_) {
    out_ += '\n';
    // The group being filled is already on the stack, so entries of an outermost group are
    // indented by one level, or four spaces.
    indent(groups_.size());
  }
  ++g.entries;
}

void DebugWriter::field(std::string_view name) {
  item();
  out_ += name;
  out_ += ": ";
}

void DebugWriter::close() {
  // Copied, not referenced, because the pop on the next line destroys the stack's element while
  // its entry count and closing text are still needed.
  const Group g = groups_.back();
  groups_.pop_back();
  if (g.entries > 0) {
    if (pretty_) {
      out_ += ",\n";
      // The group is already popped, so the closing bracket lines up with the line that opened it.
      // With no entries this is skipped and the brackets stay together, as in `[]`.
      indent(groups_.size());
    } else if (g.padded) {
      out_ += ' ';
    }
  }
  out_ += g.close;
}

void DebugWriter::quoted(std::string_view s) { orn::append_debug_quoted(out_, s); }
void DebugWriter::number(double x) { out_ += orn::float_text_with_point(x); }
void DebugWriter::number(int64_t x) { out_ += fmt::format("{}", x); }

// --- Scalars

void write_debug(DebugWriter& w, std::string_view v) { w.quoted(v); }
void write_debug(DebugWriter& w, double v) { w.number(v); }
// The braces widen to int64_t because a bare int16_t converts equally well to double and to
// int64_t, which would make the call to number() ambiguous.
void write_debug(DebugWriter& w, int16_t v) { w.number(int64_t{v}); }

namespace {

// A variant with one item of data: Name(data).
template <class F>
void tuple(DebugWriter& w, std::string_view name, F&& data) {
  // The callback runs after item() and before close(), so it must write exactly one value and
  // leave closed whatever it opens. It runs before this function returns, so callers can capture
  // locals by reference.
  w.open_tuple(name);
  w.item();
  data();
  w.close();
}

// A named field of a record and its value.
template <class T>
void field(DebugWriter& w, std::string_view name, const T& value) {
  // The static type of the value picks the overload, which is how optionals and vectors reach the
  // templates in the header.
  w.field(name);
  write_debug(w, value);
}

}  // namespace

// --- Values, in the names and number texts of Value::debug

void write_debug(DebugWriter& w, const orn::Value& v) {
  using K = orn::Value::Kind;
  // The plain form is taken whole from Value::debug; the walk below serves only the pretty form,
  // which needs each nested part as an entry of its own.
  if (!w.pretty()) {
    w.text(v.debug());
    return;
  }
  const std::string_view name = orn::value_kind_name(v.kind());
  switch (v.kind()) {
    case K::Bool:
    case K::U8:
    case K::U16:
    case K::U32:
    case K::U64:
    case K::I8:
    case K::I16:
    case K::I32:
    case K::I64:
    case K::F32:
    case K::F64:
    case K::Char:
    case K::String: {
      // A scalar's data is what its plain form shows between the parentheses.
      const std::string plain = v.debug();
      // Cuts off the name, the opening parenthesis and the closing one. For `F64(1.5)` the name
      // has 3 characters and the text 8, so it takes 3 characters from position 4, giving `1.5`.
      // This relies on name and plain form agreeing.
      return tuple(w, name, [&] {
        w.text(std::string_view(plain).substr(name.size() + 1, plain.size() - name.size() - 2));
      });
    }
    case K::Unit:
      w.text("Unit");
      return;
    case K::Option:
      return tuple(w, name, [&] {
        // A null inner() means the option is empty. A present value gets two wrappers, the kind's
        // name and `Some`.
        if (v.inner()) {
          tuple(w, "Some", [&] { write_debug(w, *v.inner()); });
        } else {
          w.text("None");
        }
      });
    case K::Newtype:
      // Dereferenced without a test, so a value of this kind must have an inner value.
      return tuple(w, name, [&] { write_debug(w, *v.inner()); });
    case K::Seq:
      return tuple(w, name, [&] {
        w.open_list();
        for (const orn::Value& e : v.items()) {
          w.item();
          write_debug(w, e);
        }
        w.close();
      });
    case K::Map:
      return tuple(w, name, [&] {
        w.open_map();
        for (const orn::MapEntry& e : v.entries()) {
          w.key();
          write_debug(w, e.key);
          w.value();
          write_debug(w, e.value);
        }
        w.close();
      });
    case K::Bytes:
      return tuple(w, name, [&] {
        w.open_list();
        const std::span<const uint8_t> bytes = *v.as_bytes();
        for (uint8_t b : bytes) {
          w.item();
          w.number(int64_t{b});
        }
        w.close();
      });
  }
}

// --- The raw state record

void write_debug(DebugWriter& w, const MaybeValue& v) {
  if (!v) {
    w.text("No");
    return;
  }
  tuple(w, "Value", [&] { write_debug(w, *v); });
}

void write_debug(DebugWriter& w, ForceMode v) {
  // There is no default branch: a value outside the enumerators would write nothing.
  switch (v) {
    case ForceMode::None:
      return w.text("None");
    case ForceMode::Update:
      return w.text("Update");
    case ForceMode::Full:
      return w.text("Full");
  }
}

void write_debug(DebugWriter& w, DeltaOnError v) {
  switch (v) {
    case DeltaOnError::Skip:
      return w.text("Skip");
    case DeltaOnError::Reset:
      return w.text("Reset");
    case DeltaOnError::Process:
      return w.text("Process");
  }
}

void write_debug(DebugWriter& w, const DeltaOnNegative& v) {
  switch (v.kind) {
    case DeltaOnNegative::Kind::Skip:
      return w.text("Skip");
    case DeltaOnNegative::Kind::Reset:
      return w.text("Reset");
    case DeltaOnNegative::Kind::Process:
      return w.text("Process");
    case DeltaOnNegative::Kind::Overflow:
      // The bounds are shown only for this kind; the other kinds are bare names, whatever floor
      // and ceil hold.
      w.open_struct("Overflow");
      w.field("floor");
      w.number(v.floor);
      w.field("ceil");
      w.number(v.ceil);
      w.close();
      return;
  }
}

void write_debug(DebugWriter& w, const OnModifiedSetOwned& v) {
  w.open_struct("OnModifiedSetOwned");
  field(w, "oid", v.oid);
  field(w, "status", v.status);
  field(w, "value", v.value);
  w.close();
}

void write_debug(DebugWriter& w, const OnModifiedValueDeltaOwned& v) {
  w.open_struct("OnModifiedValueDeltaOwned");
  w.field("oid");
  // Written as bare text, without the quotes and escapes a string would get from the string_view
  // overload.
  w.text(v.oid.as_str());
  field(w, "period", v.period);
  field(w, "on_error", v.on_error);
  field(w, "on_negative", v.on_negative);
  w.close();
}

void write_debug(DebugWriter& w, const OnModifiedOwned& v) {
  if (const auto* set = std::get_if<OnModifiedSetOwned>(&v)) {
    return tuple(w, "SetOther", [&] { write_debug(w, *set); });
  }
  // Reached only when the first alternative is not held; std::get throws if the variant does not
  // hold this one either.
  tuple(w, "SetOtherValueDelta", [&] { write_debug(w, std::get<OnModifiedValueDeltaOwned>(v)); });
}

void write_debug(DebugWriter& w, const RawStateEventOwned& v) {
  w.open_struct("RawStateEventOwned");
  field(w, "status", v.status);
  field(w, "value", v.value);
  field(w, "force", v.force);
  field(w, "t", v.t);
  field(w, "status_compare", v.status_compare);
  field(w, "value_compare", v.value_compare);
  field(w, "status_else", v.status_else);
  field(w, "value_else", v.value_else);
  field(w, "on_modified", v.on_modified);
  w.close();
}

// --- Items and masks

void write_debug(DebugWriter& w, orn::ItemKind v) {
  switch (v) {
    case orn::ItemKind::Unit:
      return w.text("Unit");
    case orn::ItemKind::Sensor:
      return w.text("Sensor");
    case orn::ItemKind::Lvar:
      return w.text("Lvar");
    case orn::ItemKind::Lmacro:
      return w.text("Lmacro");
  }
}

void write_debug(DebugWriter& w, const orn::PathMask& v) {
  w.open_struct("PathMask");
  field(w, "chunks", v.chunks);
  w.close();
}

void write_debug(DebugWriter& w, const orn::OIDMask& v) {
  w.open_struct("OIDMask");
  field(w, "kind", v.kind);
  field(w, "path", v.path);
  w.close();
}

void write_debug(DebugWriter& w, const orn::OIDMaskList& v) {
  w.open_struct("OIDMaskList");
  w.field("oid_masks");
  w.open_set();
  // Masks appear in the iteration order of oid_masks(); no sorting is done here.
  for (const orn::OIDMask& m : v.oid_masks()) {
    w.item();
    write_debug(w, m);
  }
  w.close();
  field(w, "acl_map", v.acl_map());
  w.close();
}

void write_debug(DebugWriter& w, const orn::AclMap& v) {
  w.open_struct("AclMap");
  field(w, "smap", v.smap);
  w.close();
}

void write_debug(DebugWriter& w, const orn::FormulaOp& v) {
  using K = orn::FormulaOp::Kind;
  // Indexed by the numeric value of the kind, so the names must stay in the order of the
  // enumerators, and a new kind needs a name here.
  static constexpr std::string_view kNames[] = {"Eq", "Ne", "Gt", "Lt", "Ge", "Le", "Ri"};
  w.open_tuple(kNames[static_cast<size_t>(v.kind)]);
  w.item();
  w.number(v.value);
  // Ri is the one kind with two numbers, value first and then high; for the others high is not
  // shown.
  if (v.kind == K::Ri) {
    w.item();
    w.number(v.high);
  }
  w.close();
}

void write_debug(DebugWriter& w, const orn::Formula& v) {
  w.open_struct("Formula");
  field(w, "prefix", v.prefix);
  field(w, "calc", v.calc);
  w.close();
}

namespace {

using AclTree = orn::SubMap<std::monostate>;

// The one subscriber of a mask list's tree carries nothing.
void write_subscribers(DebugWriter& w, const std::vector<std::monostate>& subscribers) {
  // The elements carry no data, so only their number shows: two give `{(), ()}` and none gives
  // `{}`.
  w.open_set();
  for (size_t i = 0; i < subscribers.size(); ++i) {
    w.item();
    w.text("()");
  }
  w.close();
}

void write_text_set(DebugWriter& w, const AclTree::TextSet& texts) {
  w.open_set();
  for (const std::string& t : texts) {
    w.item();
    w.quoted(t);
  }
  w.close();
}

// A mask path may be tens of thousands of chunks deep, so the tree is rendered from a stack of
// pending steps rather than by recursion: a node's steps are laid out in order and pushed in
// reverse, each child node becoming one step that lays out its own when it is reached.
class TreeRenderer {
 public:
  // Both references are kept, and queued steps point into the tree, so writer and tree must
  // outlive the run and the tree must not change during it.
  TreeRenderer(DebugWriter& w, const AclTree& tree) : w_(w), tree_(tree) {}

  void run(AclTree::NodeId root) {
    pending_.push_back([this, root] { lay_out(root); });
    while (!pending_.empty()) {
      // The step is moved out and popped before it runs, because running it may push more steps,
      // which can reallocate the vector and would otherwise bury the finished step.
      auto step = std::move(pending_.back());
      pending_.pop_back();
      step();
    }
  }

 private:
  using Step = std::function<void()>;

  void lay_out(AclTree::NodeId id) {
    const AclTree::Node& n = tree_.node(id);
    std::vector<Step> steps;
    auto node = [this](AclTree::NodeId child) { return [this, child] { lay_out(child); }; };
    // The record and its first map are opened at once and left open; the queued steps fill and
    // close them, after the child nodes in between have been written.
    w_.open_struct("Subscription");
    w_.field("subscribers");
    write_subscribers(w_, n.subscribers);
    w_.field("subtopics");
    w_.open_map();
    std::vector<const std::string*> keys;
    for (const auto& entry : n.subtopics) keys.push_back(&entry.first);
    // Sorting makes the text independent of the map's iteration order; pointers are sorted so that
    // the keys are not copied.
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const std::string* k : keys) {
      steps.push_back([this, k] {
        w_.key();
        w_.quoted(*k);
        w_.value();
      });
      steps.push_back(node(n.subtopics.find(*k)->second));
    }
    // Runs once the last subtopic's subtree is complete, so the innermost open group is again this
    // node's subtopics map.
    steps.push_back([this] {
      w_.close();
      w_.field("subtopics_by_formula");
      w_.open_map();
    });
    for (const auto& [formula, child] : n.subtopics_by_formula) {
      // Takes the address of the entry in the tree, which is still there when the step runs, long
      // after the loop has moved on.
      steps.push_back([this, f = &formula] {
        w_.key();
        write_debug(w_, *f);
        w_.value();
      });
      steps.push_back(node(child));
    }
    steps.push_back([this] {
      w_.close();
      w_.field("subtopics_by_regex");
      w_.open_list();
    });
    for (const auto& rc : n.subtopics_by_regex) {
      steps.push_back([this, pattern = orn::submap_detail::regex_pattern(*rc.regex)] {
        w_.item();
        w_.open_struct("RegexSubscription");
        w_.field("regex");
        w_.open_tuple("Regex");
        w_.item();
        w_.quoted(pattern);
        w_.close();
        // Leaves the RegexSubscription record open so that the child step supplies the value of
        // `sub`; the step queued after the child closes it.
        w_.field("sub");
      });
      steps.push_back(node(rc.sub));
      steps.push_back([this] { w_.close(); });
    }
    steps.push_back([this] {
      w_.close();
      w_.field("subtopics_any");
    });
    // kNone marks the absence of a child node and must not be passed to lay_out as an id.
    if (n.subtopics_any == AclTree::kNone) {
      steps.push_back([this] { w_.text("None"); });
    } else {
      steps.push_back([this] {
        w_.open_tuple("Some");
        w_.item();
      });
      steps.push_back(node(n.subtopics_any));
      steps.push_back([this] { w_.close(); });
    }
    // The node's last step, whose close() ends the Subscription record opened when the node was
    // laid out.
    steps.push_back([this, &n] {
      w_.field("sub_any");
      write_subscribers(w_, n.sub_any);
      w_.close();
    });
    // The stack pops from the back, so steps A, child, B are pushed as B, child, A. A runs first;
    // the child then pushes its own steps above B, so its whole subtree is written before B.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) pending_.push_back(std::move(*it));
  }

  DebugWriter& w_;
  const AclTree& tree_;
  std::vector<Step> pending_;
};

}  // namespace

void write_debug(DebugWriter& w, const AclTree& v) {
  w.open_struct("SubMap");
  w.field("subscriptions");
  // Returns only when no step is pending, by which time the root's record is closed and the next
  // field belongs to SubMap again.
  TreeRenderer(w, v).run(AclTree::kRoot);
  w.field("subscribed_topics");
  w.open_map();
  for (const auto& [client, topics] : v.subscribed_topics()) {
    w.key();
    w.text("()");
    w.value();
    write_text_set(w, topics);
  }
  w.close();
  w.field("subscription_count");
  // Formatted directly, so the count needs no conversion to suit one of the number() overloads.
  w.text(fmt::format("{}", v.subscription_count()));
  w.field("separator");
  w.text(fmt::format("'{}'", v.separator()));
  field(w, "formula_prefix", v.formula_prefix());
  field(w, "regex_prefix", v.regex_prefix());
  w.field("match_any");
  write_text_set(w, v.match_any());
  w.field("wildcard");
  write_text_set(w, v.wildcard());
  w.close();
}

}  // namespace kessop
