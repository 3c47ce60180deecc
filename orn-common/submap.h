// A tree of topic subscriptions: subscribers subscribe to topic patterns, and the map answers
// which subscribers match a concrete topic, or whether any pattern matches it at all.
//
// A topic is cut into chunks at every separator (empty chunks included: "a//b" has three, the
// empty topic has one). A pattern chunk is a wildcard (the rest of the topic, at least one
// chunk), a match-any chunk (exactly one chunk), a formula chunk after the formula prefix (the
// chunk compared as a number), a regular-expression chunk after the regex prefix (searched
// anywhere in the chunk), or a literal.
//
// Patterns may be tens of thousands of chunks deep (mask paths of up to 65000 bytes), so no
// operation recurses: nodes live in one flat store and refer to their children by index, walks
// keep an explicit stack, and teardown is a flat destruction of that store.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orn-common/formula.h"

namespace re2 {
class RE2;
}

namespace orn {

namespace submap_detail {

// A compiled regular expression (default options, case-sensitive), or null when the pattern does
// not compile. Compiling never logs.
std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern);
// Whether the expression is found anywhere in the text (unanchored unless the pattern anchors).
bool regex_search(const re2::RE2& re, std::string_view text);
std::string_view regex_pattern(const re2::RE2& re);

// Hash of the literal-child maps, looked up by string_view. Deliberately not noexcept: libstdc++
// then keeps each key's hash in its node, so a lookup compares stored hashes along a bucket
// instead of rehashing every key it passes.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

inline constexpr size_t kNoChunk = std::string_view::npos;

// Takes the chunk that starts at `pos` and moves `pos` to the next one, or to kNoChunk after
// the last.
inline std::string_view next_chunk(std::string_view topic, char separator, size_t& pos) {
  size_t end = topic.find(separator, pos);
  std::string_view chunk;
  if (end == std::string_view::npos) {
    chunk = topic.substr(pos);
    pos = kNoChunk;
  } else {
    chunk = topic.substr(pos, end - pos);
    pos = end + 1;
  }
  return chunk;
}

// A LIFO stack that keeps its first N entries inline, so a walk over an ordinary topic does not
// allocate; deeper walks spill to the heap.
template <class T, size_t N>
class WalkStack {
 public:
  void push(const T& v) {
    if (inline_size_ < N) {
      inline_[inline_size_++] = v;
    } else {
      spill_.push_back(v);
    }
  }
  bool pop(T& out) {
    if (!spill_.empty()) {
      out = spill_.back();
      spill_.pop_back();
      return true;
    }
    if (inline_size_ == 0) return false;
    out = inline_[--inline_size_];
    return true;
  }

 private:
  std::array<T, N> inline_;
  size_t inline_size_ = 0;
  std::vector<T> spill_;
};

}  // namespace submap_detail

// `C` is the subscriber: cheap to copy and totally ordered by `Compare`. Maps that only answer
// `matches` use a unit subscriber such as std::monostate.
//
// Configure (separator, match-any and wildcard texts, prefixes) before the first subscription;
// once filled, the map is read-only and any number of threads may query it at once.
template <class C, class Compare = std::less<C>>
class SubMap {
 public:
  SubMap() : nodes_(1) {}

  void set_separator(char separator) { separator_ = separator; }
  // Replace the whole set: former members stop being special.
  void set_match_any(std::vector<std::string> texts) {
    match_any_ = TextSet(texts.begin(), texts.end());
  }
  void set_wildcard(std::vector<std::string> texts) {
    wildcard_ = TextSet(texts.begin(), texts.end());
  }
  void set_formula_prefix(std::optional<std::string> prefix) {
    formula_prefix_ = std::move(prefix);
  }
  void set_regex_prefix(std::optional<std::string> prefix) { regex_prefix_ = std::move(prefix); }

  char separator() const { return separator_; }
  uint64_t subscription_count() const { return subscription_count_; }

  // Adds the subscriber with no topics; a subscriber registered already keeps its topics.
  void register_client(const C& client) { subscribed_topics_.try_emplace(client); }

  // The registered subscribers in ascending order.
  std::vector<C> clients() const {
    std::vector<C> out;
    out.reserve(subscribed_topics_.size());
    for (const auto& entry : subscribed_topics_) out.push_back(entry.first);
    return out;
  }

  // Subscribes a registered client to a pattern; an unregistered client or a text it holds
  // already changes nothing. A pattern whose formula or regular expression does not parse
  // counts as subscribed and matches nothing.
  void subscribe(std::string_view topic, const C& client) {
    auto registered = subscribed_topics_.find(client);
    if (registered == subscribed_topics_.end()) return;
    if (!registered->second.emplace(topic).second) return;
    ++subscription_count_;
    insert(topic, client);
  }

  // The subscribers whose patterns match the topic, each once, in ascending order. `out` is
  // cleared first, so a caller on a hot path can reuse one buffer.
  void get_subscribers(std::string_view topic, std::vector<C>& out) const {
    using submap_detail::kNoChunk;
    out.clear();
    submap_detail::WalkStack<Frame, kInlineFrames> stack;
    stack.push({kRoot, 0});
    Frame f;
    while (stack.pop(f)) {
      const Node& node = nodes_[f.node];
      if (f.pos == kNoChunk) {
        out.insert(out.end(), node.subscribers.begin(), node.subscribers.end());
        continue;
      }
      size_t next = f.pos;
      std::string_view chunk = submap_detail::next_chunk(topic, separator_, next);
      out.insert(out.end(), node.sub_any.begin(), node.sub_any.end());
      if (auto child = node.subtopics.find(chunk); child != node.subtopics.end()) {
        stack.push({child->second, next});
      }
      if (node.subtopics_any != kNone) stack.push({node.subtopics_any, next});
      push_pattern_children(node, chunk, next, stack);
    }
    if (out.size() > 1) {
      Compare less;
      std::sort(out.begin(), out.end(), less);
      out.erase(
          std::unique(out.begin(), out.end(), [&](const C& a, const C& b) { return !less(a, b); }),
          out.end());
    }
  }

  std::vector<C> get_subscribers(std::string_view topic) const {
    std::vector<C> out;
    get_subscribers(topic, out);
    return out;
  }

  // Whether at least one pattern matches the topic. A topic chunk that begins with the formula
  // (regex) prefix is itself a formula (expression) tested against the literal chunks stored at
  // its level. Wildcard and match-any texts are ordinary chunks in a topic.
  bool matches(std::string_view topic) const {
    using submap_detail::kNoChunk;
    submap_detail::WalkStack<Frame, kInlineFrames> stack;
    stack.push({kRoot, 0});
    Frame f;
    while (stack.pop(f)) {
      const Node& node = nodes_[f.node];
      if (f.pos == kNoChunk) {
        if (!node.subscribers.empty()) return true;
        continue;
      }
      if (!node.sub_any.empty()) return true;
      size_t next = f.pos;
      std::string_view chunk = submap_detail::next_chunk(topic, separator_, next);
      // Pushed in reverse of the order in which they are worth trying: the literal child, the
      // cheapest, is popped first.
      if (node.subtopics_any != kNone) stack.push({node.subtopics_any, next});
      push_pattern_children(node, chunk, next, stack);
      if (formula_prefix_ && chunk.starts_with(*formula_prefix_)) {
        auto formula = Formula::parse(chunk.substr(formula_prefix_->size()));
        if (formula) {
          for (const auto& [key, child] : node.subtopics) {
            if (formula->accepts(key)) stack.push({child, next});
          }
        }
      } else if (regex_prefix_ && chunk.starts_with(*regex_prefix_)) {
        auto re = submap_detail::compile_regex(chunk.substr(regex_prefix_->size()));
        if (re) {
          for (const auto& [key, child] : node.subtopics) {
            if (submap_detail::regex_search(*re, key)) stack.push({child, next});
          }
        }
      } else if (auto child = node.subtopics.find(chunk); child != node.subtopics.end()) {
        stack.push({child->second, next});
      }
    }
    return false;
  }

  // --- The tree as stored, read-only, for renderings that show a map whole.
  using NodeId = uint32_t;
  using TextSet = std::set<std::string, std::less<>>;
  static constexpr NodeId kRoot = 0;
  // The root is nobody's child, so its id marks an absent child.
  static constexpr NodeId kNone = 0;

  struct RegexChild {
    std::shared_ptr<const re2::RE2> regex;
    NodeId sub = kNone;
  };

  // One level of the tree. Subscriber sets are sorted vectors (the map is read far more often
  // than built). Literal children are hashed: a walk only looks one up per level, and where all
  // literal children are tried the outcome does not depend on their order.
  struct Node {
    std::vector<C> subscribers;  // patterns that end here
    std::unordered_map<std::string, NodeId, submap_detail::StringHash, std::equal_to<>> subtopics;
    std::map<Formula, NodeId> subtopics_by_formula;
    std::vector<RegexChild> subtopics_by_regex;  // in insertion order
    NodeId subtopics_any = kNone;
    std::vector<C> sub_any;  // patterns with a wildcard at this level
  };

  const Node& node(NodeId id) const { return nodes_[id]; }
  const std::map<C, TextSet, Compare>& subscribed_topics() const { return subscribed_topics_; }
  const std::optional<std::string>& formula_prefix() const { return formula_prefix_; }
  const std::optional<std::string>& regex_prefix() const { return regex_prefix_; }
  const TextSet& match_any() const { return match_any_; }
  const TextSet& wildcard() const { return wildcard_; }

 private:
  static constexpr size_t kInlineFrames = 32;

  struct Frame {
    NodeId node;
    size_t pos;  // start of the chunk to match at `node`, or kNoChunk when the topic is used up
  };

  static void add_sorted(std::vector<C>& set, const C& client) {
    Compare less;
    auto at = std::lower_bound(set.begin(), set.end(), client, less);
    if (at == set.end() || less(client, *at)) set.insert(at, client);
  }

  NodeId new_node() {
    nodes_.emplace_back();  // a deque: references to other nodes stay valid
    return static_cast<NodeId>(nodes_.size() - 1);
  }

  // Children stored under formula and regular-expression pattern chunks that take the chunk.
  template <class Stack>
  void push_pattern_children(const Node& node, std::string_view chunk, size_t next,
                             Stack& stack) const {
    for (const auto& [formula, child] : node.subtopics_by_formula) {
      if (formula.accepts(chunk)) stack.push({child, next});
    }
    for (const RegexChild& rc : node.subtopics_by_regex) {
      if (submap_detail::regex_search(*rc.regex, chunk)) stack.push({rc.sub, next});
    }
  }

  void insert(std::string_view topic, const C& client) {
    using submap_detail::kNoChunk;
    NodeId cur = kRoot;
    size_t pos = 0;
    while (true) {
      if (pos == kNoChunk) {
        add_sorted(nodes_[cur].subscribers, client);
        return;
      }
      std::string_view chunk = submap_detail::next_chunk(topic, separator_, pos);
      // What follows a wildcard is never looked at: a/#/c is stored as a/#.
      if (wildcard_.contains(chunk)) {
        add_sorted(nodes_[cur].sub_any, client);
        return;
      }
      if (match_any_.contains(chunk)) {
        if (nodes_[cur].subtopics_any == kNone) {
          NodeId id = new_node();
          nodes_[cur].subtopics_any = id;
        }
        cur = nodes_[cur].subtopics_any;
        continue;
      }
      if (formula_prefix_ && chunk.starts_with(*formula_prefix_)) {
        auto formula = Formula::parse(chunk.substr(formula_prefix_->size()));
        if (!formula) return;  // the pattern is dropped
        auto& children = nodes_[cur].subtopics_by_formula;
        auto found = children.find(*formula);
        cur = found != children.end()
                  ? found->second
                  : children.emplace(std::move(*formula), new_node()).first->second;
        continue;
      }
      if (regex_prefix_ && chunk.starts_with(*regex_prefix_)) {
        std::string_view pattern = chunk.substr(regex_prefix_->size());
        auto& children = nodes_[cur].subtopics_by_regex;
        auto found = std::find_if(children.begin(), children.end(), [&](const RegexChild& rc) {
          return submap_detail::regex_pattern(*rc.regex) == pattern;
        });
        if (found != children.end()) {
          cur = found->sub;
          continue;
        }
        auto regex = submap_detail::compile_regex(pattern);
        if (!regex) return;  // the pattern is dropped
        NodeId id = new_node();
        children.push_back({std::move(regex), id});
        cur = id;
        continue;
      }
      auto& children = nodes_[cur].subtopics;
      auto found = children.find(chunk);
      cur = found != children.end()
                ? found->second
                : children.emplace(std::string(chunk), new_node()).first->second;
    }
  }

  std::deque<Node> nodes_;  // nodes_[kRoot] is the root
  std::map<C, TextSet, Compare> subscribed_topics_;
  uint64_t subscription_count_ = 0;
  char separator_ = '/';
  std::optional<std::string> formula_prefix_;
  std::optional<std::string> regex_prefix_;
  TextSet match_any_{"?"};
  TextSet wildcard_{"*"};
};

}  // namespace orn
