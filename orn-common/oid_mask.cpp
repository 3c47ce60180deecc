/*
 * Turns mask text into an optional kind and an optional list of path chunks, and writes that pair
 * back with ':' as text or with '/' as a path. Parsing folds the wildcard spellings together, so
 * equality and hashing can work on the stored parts. A mask list subscribes the path form of each
 * mask in an AclMap and answers matches from that tree; the set of masks stays beside it for
 * listing and encoding.
 */
#include "orn-common/oid_mask.h"

namespace orn {
namespace {

// The ASCII characters a mask path accepts besides letters and digits: those of an OID path,
// the wildcard and match-any texts, and what formula and regular-expression chunks are written
// with.
constexpr AsciiSet MASK_PATH_ASCII("^$~_.(){}|[]-+?#*\\/");

bool is_wildcard(std::string_view s) { return s == "#" || s == "*"; }
bool is_match_any(std::string_view s) { return s == "+" || s == "?"; }

void join_chunks(std::string& out, const std::vector<std::string>& chunks) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out += '/';
    out += chunks[i];
  }
}

}  // namespace

std::string PathMask::display() const {
  if (!chunks) return "#";
  std::string out;
  join_chunks(out, *chunks);
  return out;
}

Result<OIDMask> OIDMask::parse(std::string_view s) {
  OIDMask mask;
  if (is_wildcard(s)) return mask;
  // Only the first ':' splits. A later one falls into the path and is refused there, as in
  // "sensor:a:b".
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    auto kind = item_kind_from_str(s);
    if (!kind) return fail(std::move(kind.error()));
    mask.kind = *kind;
    return mask;
  }
  std::string_view kind_text = s.substr(0, colon);
  if (!is_match_any(kind_text)) {
    auto kind = item_kind_from_str(kind_text);
    if (!kind) return fail(std::move(kind.error()));
    mask.kind = *kind;
  }
  std::string_view path = s.substr(colon + 1);
  // The length test comes before the character scan, so an over-long path is reported as such
  // whatever it contains.
  if (path.size() > OID_MASK_MAX_PATH) return fail(Error::invalid_data("OID mask too long"));
  if (path.empty()) return fail(Error::invalid_data("Empty path mask"));
  if (auto bad = find_disallowed_char(path, MASK_PATH_ASCII)) {
    std::string msg = "Invalid symbol in OID mask: ";
    msg += *bad;
    return fail(Error::invalid_data(std::move(msg)));
  }
  // Leaving the chunks absent makes "sensor:#" equal to a bare "sensor". "#/a" does not stop here
  // and stores the single chunk "#".
  if (is_wildcard(path)) return mask;

  std::vector<std::string> chunks;
  size_t pos = 0;
  // The loop ends on the position, not on an empty chunk, so "a//" gives "a", "" and "".
  while (pos != submap_detail::kNoChunk) {
    std::string_view chunk = submap_detail::next_chunk(path, '/', pos);
    if (is_wildcard(chunk)) {
      chunks.emplace_back("#");
      break;
    }
    chunks.emplace_back(chunk);
  }
  mask.path.chunks = std::move(chunks);
  return mask;
}

std::string OIDMask::to_string() const {
  if (!kind) return path.chunks ? "+:" + path.display() : "#";
  std::string out(item_kind_name(*kind));
  out += ':';
  out += path.display();
  return out;
}

std::string OIDMask::as_path() const {
  if (!path.chunks) {
    if (!kind) return "#";
    std::string out(item_kind_name(*kind));
    out += "/#";
    return out;
  }
  std::string out = kind ? std::string(item_kind_name(*kind)) : "+";
  out += '/';
  join_chunks(out, *path.chunks);
  return out;
}

size_t OIDMask::hash() const {
  // Boost-style mixing; absent parts get values no present part hashes to as easily.
  auto mix = [](size_t seed, size_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  size_t h = kind ? item_kind_code(*kind) : 0xffff;
  if (!path.chunks) return mix(h, 0x5bd1e995);
  // Each step mixes in the seed so far, so the order of the chunks counts.
  h = mix(h, path.chunks->size());
  for (const auto& chunk : *path.chunks) h = mix(h, std::hash<std::string_view>{}(chunk));
  return h;
}

AclMap::AclMap() {
  smap.set_separator('/');
  smap.set_wildcard({"#", "*"});
  smap.set_match_any({"+", "?"});
  smap.set_formula_prefix("f~");
  smap.set_regex_prefix("r~");
  // This is the same empty client that subscribe() passes with each path.
  smap.register_client({});
}

AclMap AclMap::from_paths(std::span<const std::string> paths) {
  AclMap map;
  for (const auto& p : paths) {
    if (!p.empty()) map.subscribe(p);
  }
  return map;
}

OIDMaskList OIDMaskList::from_masks(MaskSet masks) {
  OIDMaskList list;
  for (const auto& mask : masks) list.acl_map_.subscribe(mask.as_path());
  // The move comes last because the loop above still reads the set.
  list.oid_masks_ = std::move(masks);
  return list;
}

ValueDeResult<OIDMaskList> OIDMaskList::from_value(Value v) {
  return orn::from_value<OIDMaskList>(std::move(v));
}

msgpack::DecodeResult<OIDMaskList> OIDMaskList::read_msgpack(msgpack::Decoder& d) {
  return decode_msgpack<OIDMaskList>(d);
}

}  // namespace orn
