/*
 * Turns the text of one YAML document into a Value. value_from_yaml reads the caller's bytes
 * through ViewBuf and has yaml-cpp report the document as events to a Builder. Scalars become
 * values at once, by resolve_plain or as strings, while collections wait on a stack until their
 * end event. Both finish in Builder::add, which files the value in the enclosing collection or
 * makes it the root. Failures found by the builder are thrown as yaml-cpp exceptions, and
 * value_from_yaml turns them into InvalidData errors.
 */
#include "orn-common/yaml_value.h"

#include <locale.h>
#include <stdlib.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cmath>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "orn-common/utf8.h"

namespace orn {
namespace {

// An input stream over the caller's bytes, without copying them.
class ViewBuf : public std::streambuf {
 public:
  // setg wants char*, but the stream only reads through it. underflow is not overridden, so the
  // end of the view is the end of input. The bytes must outlive the buffer.
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
size_t span_of(std::string_view s, size_t i, Pred p) {
  size_t j = i;
  while (j < s.size() && p(s[j])) ++j;
  return j - i;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t whole = span_of(s, i, is_digit);
  i += whole;
  size_t frac = 0;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    frac = span_of(s, i, is_digit);
    i += frac;
  }
  // A mantissa needs a digit on one side of the point: "2." passes with whole = 1, while ".", "e5"
  // and empty text fail.
  if (whole == 0 && (!point || frac == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t exp = span_of(s, i, is_digit);
    if (exp == 0) return false;
    i += exp;
  }
  // Leftover text disqualifies the whole: "1.2.3" stops at its second point, with i = 3 of 5.
  return i == s.size();
}

// Decimal text to double, independent of the process locale; overflow gives an infinity.
double parse_float(const std::string& s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// The caller has checked that each character is a digit of the base. The test in the loop asks
// beforehand whether v * base + d still fits: in base 10 with v = 1844674407370955161, d = 5 gives
// exactly the largest uint64_t, while d = 6 lowers the quotient to 1844674407370955160 and yields
// nullopt.
std::optional<uint64_t> parse_digits(std::string_view digits, unsigned base) {
  uint64_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds upper case to lower, so 'F' and 'f' both give 15.
    const unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// Null spellings do not get here, since the parser reports them through OnNull. Integers are tried
// before is_core_float because that accepts bare digits too.
Value resolve_plain(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  const std::string_view v = s;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    const bool hex = v[1] == 'x';
    const std::string_view digits = v.substr(2);
    if (span_of(digits, 0, hex ? is_hex : is_oct) == digits.size()) {
      if (auto n = parse_digits(digits, hex ? 16 : 8)) return Value::u64(*n);
      return Value::string(s);  // too large for any integer and not a decimal float either
    }
  }
  {
    const bool negative = !v.empty() && v[0] == '-';
    const size_t sign = !v.empty() && (v[0] == '-' || v[0] == '+') ? 1 : 0;
    const std::string_view digits = v.substr(sign);
    if (!digits.empty() && span_of(digits, 0, is_digit) == digits.size()) {
      if (auto n = parse_digits(digits, 10)) {
        if (!negative) return Value::u64(*n);
        // The negation is unsigned because int64_t has no +2^63: 0 - 2^63 wraps to 2^63, which the
        // cast turns into the smallest int64_t. Larger magnitudes fall through to the float.
        if (*n <= uint64_t{1} << 63) return Value::i64(static_cast<int64_t>(0 - *n));
      }
      return Value::f64(parse_float(s));  // beyond the integers: a float, as the text reads
    }
  }
  if (is_core_float(v)) return Value::f64(parse_float(s));
  if (v == ".inf" || v == ".Inf" || v == ".INF" || v == "+.inf" || v == "+.Inf" || v == "+.INF") {
    return Value::f64(std::numeric_limits<double>::infinity());
  }
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") {
    return Value::f64(-std::numeric_limits<double>::infinity());
  }
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return Value::f64(std::numeric_limits<double>::quiet_NaN());
  }
  return Value::string(s);
}

// Builds the value of one document from the parser's events, with its own stack instead of
// recursion, so that the depth limit is the only bound on nesting.
class Builder : public YAML::EventHandler {
 public:
  // Unset until the document's top node is complete.
  std::optional<Value> root;
  bool document_seen = false;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (document_seen) throw YAML::ParserException(mark, "more than one YAML document");
    document_seen = true;
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    add(Value::unit(), anchor, 0, 1);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The parser numbers an anchor when its node starts, but add stores the value only when the
    // node ends. In "&x [1, *x]" the slot is therefore still missing at the alias.
    if (anchor >= anchors_.size() || !anchors_[anchor]) {
      throw YAML::ParserException(mark, "alias to a node that is not complete");
    }
    const Anchored& a = *anchors_[anchor];
    // Both limits are tested before the value is copied into the tree. Open collections count
    // towards the depth: 401 of them around an anchor 800 deep make 1201 levels.
    if (stack_.size() + a.depth > kYamlMaxDepth) too_deep(mark);
    alias_values_ += a.values;
    if (alias_values_ > kYamlMaxAliasValues) {
      throw YAML::ParserException(
          mark, "aliases repeat more than " + std::to_string(kYamlMaxAliasValues) + " values");
    }
    // Anchor 0 means no anchor, so the repeated value is not stored a second time.
    add(a.value, 0, a.depth, a.values);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (auto bad = check_utf8(text)) {
      throw YAML::ParserException(mark, "scalar is not valid UTF-8: " + bad->display());
    }
    // yaml-cpp gives quoted and block scalars the tag "!" when they have none of their own, and
    // untagged plain ones "?".
    const bool plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    add(plain ? resolve_plain(text) : Value::string(text), anchor, 0, 1);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, false, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, true, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = 0;
    std::vector<Value> items;  // elements; for a mapping keys and values alternating
    size_t depth = 1;          // 1 + the depth of its deepest element
    size_t values = 1;         // values it holds, itself included
  };
  struct Anchored {
    Value value;
    size_t depth = 0;
    size_t values = 1;
  };

  [[noreturn]] static void too_deep(const YAML::Mark& mark) {
    throw YAML::ParserException(mark,
                                "nesting deeper than " + std::to_string(kYamlMaxDepth) + " levels");
  }

  void open(const YAML::Mark& mark, bool is_map, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > kYamlMaxDepth) too_deep(mark);
    Frame f;
    f.is_map = is_map;
    // Kept in the frame until close, when there is a finished value to store under it.
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  void close() {
    // The frame leaves the stack first, so that add finds the parent on top, or an empty stack for
    // the root.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v;
    if (f.is_map) {
      std::vector<MapEntry> entries;
      entries.reserve(f.items.size() / 2);
      for (size_t i = 0; i + 1 < f.items.size(); i += 2) {
        entries.push_back(MapEntry{std::move(f.items[i]), std::move(f.items[i + 1])});
      }
      v = Value::map(std::move(entries));
    } else {
      v = Value::seq(std::move(f.items));
    }
    add(std::move(v), f.anchor, f.depth, f.values);
  }

  // Takes every finished node, with scalars at depth 0. For [1, [2]] the inner sequence arrives
  // with depth 1 and 2 values, and the outer frame ends at depth 2 with 4 values: itself, 1, the
  // inner sequence and 2.
  void add(Value v, YAML::anchor_t anchor, size_t depth, size_t values) {
    if (anchor != 0) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
      // Must copy v before it is moved into the tree below.
      anchors_[anchor] = Anchored{v, depth, values};
    }
    if (stack_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    top.items.push_back(std::move(v));
    top.depth = std::max(top.depth, depth + 1);
    top.values += values;
  }

  std::vector<Frame> stack_;
  // Indexed by the parser's anchor number; the slot of a node that is still open is empty.
  std::vector<std::optional<Anchored>> anchors_;
  // A running sum over the whole document, so many small aliases count like one large one.
  size_t alias_values_ = 0;
};

}  // namespace

Result<Value> value_from_yaml(std::string_view text) {
  ViewBuf buf(text);
  std::istream in(&buf);
  Builder b;
  // DeepRecursion derives from YAML::Exception, so its handler has to stand first to be reached.
  try {
    YAML::Parser parser(in);
    // False means that the text held no document, for example only comments.
    if (!parser.HandleNextDocument(b)) return Value::unit();
    // A second document fails in the builder as soon as it starts.
    parser.HandleNextDocument(b);
  } catch (const YAML::DeepRecursion& e) {
    // The reader's own text for this is "bad file".
    return fail(Error::invalid_data(fmt::format("error at line {}, column {}: nesting too deep",
                                                e.mark.line + 1, e.mark.column + 1)));
  } catch (const YAML::Exception& e) {
    // The texts read "yaml-cpp: error at line 2, column 1: ..."; the reader's name says nothing
    // to a user.
    std::string_view what = e.what();
    constexpr std::string_view kPrefix = "yaml-cpp: ";
    if (what.starts_with(kPrefix)) what.remove_prefix(kPrefix.size());
    return fail(Error::invalid_data(std::string(what)));
  }
  if (!b.root) return Value::unit();
  return std::move(*b.root);
}

}  // namespace orn
