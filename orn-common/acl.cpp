/*
 * Decodes access control lists from MessagePack and decides whether one lets an object be
 * replicated. Acl::from_msgpack sets up a decoder over the payload and hands it to
 * Acl::read_msgpack, where read_record passes the index of a field to read_acl_field; the read,
 * write and deny groups go through AclItemsPvt::read_msgpack and read_group_field in the same way.
 * An index is a position in the field name arrays, so those arrays, the AclField enum and the
 * switches must keep the same order. Errors are passed up as results, and the partly filled local
 * object is dropped.
 */
#include "orn-common/acl.h"

#include <fmt/format.h>

#include <array>

#include "orn-common/msgpack_expect.h"

namespace orn {
namespace {

using msgpack::decode_fail;
using msgpack::DecodeError;
using msgpack::Decoder;
using msgpack::DecodeResult;
using msgpack::Family;

// Indexed by the numeric value of Op, so the order must follow the enumerators. The error text in
// read_op spells out the same names and has to change with this table.
constexpr std::array<std::string_view, OP_COUNT> OP_NAMES = {"log", "developer", "moderator",
                                                             "supervisor"};

DecodeResult<AclMap> read_acl_map(Decoder& d) {
  AclMap map;
  auto r = msgpack::read_texts(d, [&](std::string_view path) -> DecodeResult<void> {
    // An empty path is skipped without an error, so it adds no subscription.
    if (!path.empty()) map.subscribe(path);
    return {};
  });
  if (!r) return decode_fail(std::move(r.error()));
  return map;
}

// Takes an op either by name or by variant index: the string "moderator" and the integer 2 give
// the same Op. A marker of another family ends in the type error at the bottom.
DecodeResult<Op> read_op(Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() == Family::Str) {
    auto name = d.read_str(*m);
    if (!name) return decode_fail(std::move(name.error()));
    if (auto op = op_from_str(*name)) return *op;
    return decode_fail(DecodeError::custom(fmt::format(
        "unknown variant `{}`, expected one of `log`, `developer`, `moderator`, `supervisor`",
        *name)));
  }
  if (m->family() == Family::Uint) {
    auto i = d.read_integer(*m);
    if (!i) return decode_fail(std::move(i.error()));
    if (auto op = op_from_index(i->bits)) return *op;
    return decode_fail(DecodeError::custom(fmt::format(
        "invalid value: integer `{}`, expected variant index 0 <= i < {}", i->bits, OP_COUNT)));
  }
  return decode_fail(msgpack::invalid_type(d, *m, "enum Op"));
}

// Gathers ops in a set, so an op listed twice, or once by name and once by index, is kept once.
// One unknown op fails the whole list.
DecodeResult<std::set<Op>> read_ops(Decoder& d) {
  std::set<Op> ops;
  auto r = msgpack::read_seq(d, [&]() -> DecodeResult<void> {
    auto op = read_op(d);
    if (!op) return decode_fail(std::move(op.error()));
    ops.insert(*op);
    return {};
  });
  if (!r) return decode_fail(std::move(r.error()));
  return ops;
}

DecodeResult<bool> read_boolean(Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  bool out = false;
  if (auto r = rec::Codec<bool>::from_msgpack(d, *m, out, rec::MCtx{}); !r) {
    return decode_fail(std::move(r.error()));
  }
  return out;
}

// Peeks because Value::read_msgpack has to read the marker itself. Nil gives an absent meta, not a
// Value that holds nil.
DecodeResult<std::optional<Value>> read_meta(Decoder& d) {
  auto m = d.peek_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() == Family::Nil) {
    // The peeked nil must be consumed here, or the next read would start on it again.
    d.read_marker();
    return std::optional<Value>();
  }
  auto v = Value::read_msgpack(d);
  if (!v) return decode_fail(std::move(v.error()));
  return std::optional<Value>(std::move(*v));
}

// The fields of AclItemsPvt, in order; every one may be left out.
constexpr std::array<std::string_view, 3> GROUP_FIELDS = {"items", "pvt", "rpvt"};
const msgpack::RecordShape GROUP_SHAPE = {
    "struct AclItemsPvt", "struct AclItemsPvt with 3 elements", GROUP_FIELDS, {}, {}, {}};

DecodeResult<void> read_group_field(Decoder& d, size_t field, AclItemsPvt& g) {
  switch (field) {
    case 0: {
      auto items = OIDMaskList::read_msgpack(d);
      if (!items) return decode_fail(std::move(items.error()));
      g.items = std::move(*items);
      return {};
    }
    // Serves both pvt (1) and rpvt (2). A new name in GROUP_FIELDS needs its own case, or its data
    // would land in rpvt.
    default: {
      auto map = read_acl_map(d);
      if (!map) return decode_fail(std::move(map.error()));
      (field == 1 ? g.pvt : g.rpvt) = std::move(*map);
      return {};
    }
  }
}

// The fields of Acl, in order; "deny" is another name of deny_write.
enum AclField : size_t { ID, ADMIN, READ, WRITE, DENY_READ, DENY_WRITE, OPS, META, FROM };
// Must stay in the order of AclField: "deny_write" is at position 5, the value of DENY_WRITE, and
// the switch in read_acl_field relies on that.
constexpr std::array<std::string_view, 9> ACL_FIELDS = {
    "id", "admin", "read", "write", "deny_read", "deny_write", "ops", "meta", "from"};
constexpr std::array<std::pair<std::string_view, size_t>, 1> ACL_ALIASES = {{{"deny", DENY_WRITE}}};
// A map may leave out everything but id and from (meta is then absent); an array that ends early
// defaults only the fields between id and meta.
const msgpack::RecordShape ACL_SHAPE = {
    "struct Acl", "struct Acl with 9 elements", ACL_FIELDS,
    ACL_ALIASES,  (1u << ID) | (1u << FROM),    (1u << ID) | (1u << META) | (1u << FROM),
};

// Fields before FROM are decoded into a temporary and assigned only on success, so a failed read
// leaves the old value in place.
DecodeResult<void> read_acl_field(Decoder& d, size_t field, Acl& acl) {
  auto group = [&](AclItemsPvt& g) -> DecodeResult<void> {
    auto r = AclItemsPvt::read_msgpack(d);
    if (!r) return decode_fail(std::move(r.error()));
    g = std::move(*r);
    return {};
  };
  switch (field) {
    case ID: {
      auto id = msgpack::read_text(d);
      if (!id) return decode_fail(std::move(id.error()));
      acl.id = *id;
      return {};
    }
    case ADMIN: {
      auto admin = read_boolean(d);
      if (!admin) return decode_fail(std::move(admin.error()));
      acl.admin = *admin;
      return {};
    }
    case READ:
      return group(acl.read);
    case WRITE:
      return group(acl.write);
    case DENY_READ:
      return group(acl.deny_read);
    case DENY_WRITE:
      return group(acl.deny_write);
    case OPS: {
      auto ops = read_ops(d);
      if (!ops) return decode_fail(std::move(ops.error()));
      acl.ops = std::move(*ops);
      return {};
    }
    case META: {
      auto meta = read_meta(d);
      if (!meta) return decode_fail(std::move(meta.error()));
      acl.meta = std::move(*meta);
      return {};
    }
    // Handles FROM. The ids are appended one at a time, so the list is emptied first; a failure
    // midway leaves the ids read so far in `acl`.
    default:
      acl.from.clear();
      return msgpack::read_texts(d, [&](std::string_view id) -> DecodeResult<void> {
        acl.from.emplace_back(id);
        return {};
      });
  }
}

}  // namespace

// The checked at() throws std::out_of_range for an Op value beyond the table.
std::string_view op_name(Op op) { return OP_NAMES.at(static_cast<size_t>(op)); }

// The match is exact and case-sensitive, and the position found becomes the enum value.
std::optional<Op> op_from_str(std::string_view s) {
  for (size_t i = 0; i < OP_NAMES.size(); ++i) {
    if (OP_NAMES[i] == s) return static_cast<Op>(i);
  }
  return std::nullopt;
}

// The bound is tested on the full 64-bit value before the cast, so a huge integer can't be
// narrowed into a valid Op.
std::optional<Op> op_from_index(uint64_t i) {
  if (i >= OP_COUNT) return std::nullopt;
  return static_cast<Op>(i);
}

msgpack::DecodeResult<AclItemsPvt> AclItemsPvt::read_msgpack(msgpack::Decoder& d) {
  AclItemsPvt group;
  auto r = msgpack::read_record(d, GROUP_SHAPE,
                                [&](size_t field) { return read_group_field(d, field, group); });
  if (!r) return decode_fail(std::move(r.error()));
  return group;
}

msgpack::DecodeResult<Acl> Acl::read_msgpack(msgpack::Decoder& d) {
  Acl acl;
  auto r = msgpack::read_record(d, ACL_SHAPE,
                                [&](size_t field) { return read_acl_field(d, field, acl); });
  if (!r) return decode_fail(std::move(r.error()));
  return acl;
}

// Turns the decoder's own error type into the general one of Result; read_msgpack keeps
// DecodeError for callers that already hold a decoder.
Result<Acl> Acl::from_msgpack(std::span<const uint8_t> payload) {
  msgpack::Decoder d(payload, msgpack::kDefaultDepthBudget, msgpack::BodyEof::UnexpectedEof);
  auto acl = read_msgpack(d);
  if (!acl) return fail(acl.error().into_error());
  return std::move(*acl);
}

// Admin wins before any deny list is looked at. Otherwise write must match and neither deny list
// may: an oid matched by both write and deny_read is refused. The read group and the pvt and rpvt
// maps play no part.
bool Acl::may_replicate(const OID& oid) const {
  if (admin) return true;
  if (!write.items.matches(oid)) return false;
  if (deny_write.items.matches(oid)) return false;
  if (deny_read.items.matches(oid)) return false;
  return true;
}

}  // namespace orn
