// Access control lists of API keys. The node's key service hands out a key's `Acl` as one
// MessagePack record; this system keeps it read-only behind a shared handle and takes one
// decision with it: whether a record of a given item, fetched under that key, may be replicated.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/oid.h"
#include "orn-common/oid_mask.h"
#include "orn-common/value.h"

namespace orn {

// Operator rights of a key.
enum class Op : uint8_t { Log = 0, Developer = 1, Moderator = 2, Supervisor = 3 };

inline constexpr size_t OP_COUNT = 4;
// "log", "developer", "moderator", "supervisor".
std::string_view op_name(Op op);
// Exactly one of the four names, case-sensitive.
std::optional<Op> op_from_str(std::string_view s);
// 0 to 3.
std::optional<Op> op_from_index(uint64_t i);

// One group of item and path masks. Default-constructed it is the empty group: no masks, empty
// trees.
struct AclItemsPvt {
  OIDMaskList items;
  AclMap pvt;
  AclMap rpvt;

  // A map keyed "items", "pvt", "rpvt" (other keys skipped, a key given twice fails with
  // "duplicate field `<key>`"; missing keys take the empty default), or an array of up to three
  // elements in that order. `pvt` and `rpvt` are arrays of path texts (AclMap::from_paths).
  // Another type fails with the invalid-type text expecting "struct AclItemsPvt".
  static msgpack::DecodeResult<AclItemsPvt> read_msgpack(msgpack::Decoder& d);
};

// The access control list of one key, in field order (also the order of its array form).
struct Acl {
  std::string id;
  bool admin = false;
  AclItemsPvt read;
  AclItemsPvt write;
  AclItemsPvt deny_read;
  AclItemsPvt deny_write;  // also read from the key "deny"
  std::set<Op> ops;
  std::optional<Value> meta;      // absent when missing or nil
  std::vector<std::string> from;  // ids of the ACLs this one was built from

  // Whether a record of the item may be replicated under this key: always for an admin key;
  // otherwise only when `write.items` selects the OID and neither `deny_write.items` nor
  // `deny_read.items` does. Reads and trees outside those three lists take no part.
  bool may_replicate(const OID& oid) const;

  // The key service's record: a map keyed by field name ("deny" also names `deny_write`; other
  // keys skipped; "id" and "from" required, the rest defaulted), or an array of the nine fields
  // in order, in which `meta` and `from` are required too. Texts: "duplicate field `<name>`",
  // "missing field `<name>`", "invalid length <k>, expected struct Acl with 9 elements", for ops
  // "unknown variant `<text>`, expected one of `log`, `developer`, `moderator`, `supervisor`" and
  // "invalid value: integer `<n>`, expected variant index 0 <= i < 4"; another type than map or
  // array: the invalid-type text expecting "struct Acl".
  static msgpack::DecodeResult<Acl> read_msgpack(msgpack::Decoder& d);
  // One MessagePack item, such as the payload of a reply; a failure becomes InvalidData with the
  // decoder's text.
  static Result<Acl> from_msgpack(std::span<const uint8_t> payload);
};

}  // namespace orn

template <>
struct fmt::formatter<orn::Op> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(orn::Op op, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(orn::op_name(op), ctx);
  }
};
