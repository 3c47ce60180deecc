// OID masks and mask lists. A mask selects items: an item kind (or any kind) and a path pattern
// whose chunks may be literal, "#" for the rest of the path, "+" for exactly one segment, or,
// inside mask lists, a formula chunk after "f~" or a regular expression after "r~".
//
// Masks travel as text (sensor:room1/#, +:a/b, #) in configuration, ACLs and RPC parameters; a
// mask list answers whether an OID is selected through a subscription tree holding the path form
// of every mask, matched against the OID's path form (sensor/room1/temp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/msgpack.h"
#include "orn-common/oid.h"
#include "orn-common/record.h"
#include "orn-common/submap.h"
#include "orn-common/value_de.h"

namespace orn {

// The path part of a mask.
struct PathMask {
  // Absent: every path. Present: at least one chunk (empty chunks allowed); only the last may be
  // "#", the rest of the path.
  std::optional<std::vector<std::string>> chunks;

  // "#" when `chunks` is absent, else the chunks joined with '/'.
  std::string display() const;

  bool operator==(const PathMask&) const = default;
};

// The longest path text a mask may have, in bytes.
inline constexpr size_t OID_MASK_MAX_PATH = 65000;

struct OIDMask {
  std::optional<ItemKind> kind;  // absent: any kind
  PathMask path;

  // Parses kind:path, "#"/"*" (any kind, every path) or a bare kind. "+" or "?" before the ':'
  // stands for any kind; a path chunk "#" or "*" is stored as "#" and drops what follows it.
  // Errors (InvalidData), checked in order:
  //   unknown kind                        "Invalid item type: <kind text>"
  //   path over OID_MASK_MAX_PATH bytes   "OID mask too long"
  //   empty path                          "Empty path mask"
  //   a character not allowed             "Invalid symbol in OID mask: <the character>"
  // Allowed path characters: Unicode letters and digits, ^ $ ~ _ . ( ) { } | [ ] - + ? # * \ and
  // '/'. Ill-formed UTF-8 is echoed as U+FFFD.
  static Result<OIDMask> parse(std::string_view s);

  // The text form, what is displayed and encoded: "#", "+:<path>" or "<kind>:<path>" with the
  // kind's full name (sensor:#, unit:a/#). Parsing it gives a mask that selects the same OIDs.
  std::string to_string() const;
  // The path form, the topic pattern the mask is subscribed by: "#", "<kind>/#", or the kind's
  // name ("+" for any kind), '/' and the chunks (+/a/b, unit/a/#).
  std::string as_path() const;

  bool operator==(const OIDMask&) const = default;
  // Agrees with ==.
  size_t hash() const;
};

}  // namespace orn

template <>
struct std::hash<orn::OIDMask> {
  size_t operator()(const orn::OIDMask& m) const noexcept { return m.hash(); }
};

namespace orn {

// The matching tree of a mask list or of an ACL path group: separator '/', wildcards "#" and
// "*", match-any "+" and "?", formula chunks after "f~", regular expressions after "r~", and one
// unit subscriber. It only answers whether a topic matches.
struct AclMap {
  SubMap<std::monostate> smap;

  // An empty tree with those settings.
  AclMap();

  // Subscribes every non-empty text. A text given twice is held once; a formula or expression
  // that does not parse matches nothing and is not an error.
  static AclMap from_paths(std::span<const std::string> paths);

  void subscribe(std::string_view path) { smap.subscribe(path, {}); }
  bool matches(std::string_view topic) const { return smap.matches(topic); }
};

// A set of masks and the tree built from their path forms; built once, read-only afterwards, so
// any number of threads may query one list at once.
class OIDMaskList {
 public:
  using MaskSet = std::unordered_set<OIDMask>;

  // The empty list: selects nothing.
  OIDMaskList() = default;

  // A mask whose formula or expression chunk does not parse selects nothing; building never
  // fails.
  static OIDMaskList from_masks(MaskSet masks);

  // Whether a mask selects the OID. Matches the OID's path form against the tree; allocates
  // nothing on the way.
  bool matches(const OID& oid) const { return acl_map_.matches(oid.as_path()); }

  // Iterated in the set's own order, which carries no meaning.
  const MaskSet& oid_masks() const { return oid_masks_; }
  const AclMap& acl_map() const { return acl_map_; }
  bool empty() const { return oid_masks_.empty(); }
  size_t size() const { return oid_masks_.size(); }

  // Reads a sequence of mask texts; a mask given twice is held once. Not a sequence: the
  // invalid-type error expecting "a sequence"; an item that is not text: the same expecting "a
  // string"; a text that does not parse: the display of the parse error ("Invalid data: Invalid
  // item type: x"). `from_value` gives the ValueDeError texts (configuration), `read_msgpack` the
  // MessagePack record readers' texts (ACL groups).
  static ValueDeResult<OIDMaskList> from_value(Value v);
  static msgpack::DecodeResult<OIDMaskList> read_msgpack(msgpack::Decoder& d);
  // An array of the masks' text forms, in the set's order (into a Buffer or an Appender).
  template <class Out>
  void write_msgpack(Out& out) const {
    msgpack::write_array_header(out, oid_masks_.size());
    for (const auto& mask : oid_masks_) msgpack::write_str(out, mask.to_string());
  }

 private:
  MaskSet oid_masks_;
  AclMap acl_map_;
};

namespace rec {

// A mask from its text; written in its text form.
struct OIDMaskText {
  using Type = OIDMask;
  static Result<OIDMask> parse(std::string_view s) { return OIDMask::parse(s); }
  static std::string text(const OIDMask& m) { return m.to_string(); }
};

template <>
struct Codec<OIDMask> : ParsedTextCodec<OIDMaskText> {};

// A mask list as a sequence of mask texts, so that records can hold one (a mailbox's `oids`).
struct OIDMaskListCodec {
  using Type = OIDMaskList;
  using Masks = SeqCodec<Codec<OIDMask>>;
  template <class V>
  static VStatus from_value(V& v, OIDMaskList& out) {
    std::vector<OIDMask> masks;
    if (auto r = Masks::from_value(v, masks); !r) return r;
    out = OIDMaskList::from_masks(OIDMaskList::MaskSet(masks.begin(), masks.end()));
    return {};
  }
  static MStatus from_msgpack(msgpack::Decoder& d, msgpack::Marker m, OIDMaskList& out, MCtx ctx) {
    std::vector<OIDMask> masks;
    if (auto r = Masks::from_msgpack(d, m, masks, ctx); !r) return r;
    out = OIDMaskList::from_masks(OIDMaskList::MaskSet(masks.begin(), masks.end()));
    return {};
  }
  template <class Out>
  static void write(Out& b, const OIDMaskList& v) {
    v.write_msgpack(b);
  }
  static Value to_value(const OIDMaskList& v) {
    std::vector<Value> texts;
    texts.reserve(v.size());
    for (const auto& m : v.oid_masks()) texts.push_back(Value::string(m.to_string()));
    return Value::seq(std::move(texts));
  }
  static bool is_absent(const OIDMaskList&) { return false; }
};

template <>
struct Codec<OIDMaskList> : OIDMaskListCodec {};

}  // namespace rec

}  // namespace orn

template <>
struct fmt::formatter<orn::OIDMask> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orn::OIDMask& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<orn::PathMask> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orn::PathMask& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.display(), ctx);
  }
};
