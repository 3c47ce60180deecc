#include "orn-common/acl.h"

#include <fmt/format.h>

#include <array>
#include <bitset>

#include "orn-common/msgpack_expect.h"

namespace orn {
namespace {

using msgpack::decode_fail;
using msgpack::DecodeError;
using msgpack::Decoder;
using msgpack::DecodeResult;
using msgpack::Family;

constexpr std::array<std::string_view, OP_COUNT> OP_NAMES = {"log", "developer", "moderator",
                                                             "supervisor"};

DecodeError duplicate_field(std::string_view name) {
  return DecodeError::custom(fmt::format("duplicate field `{}`", name));
}

// An array of texts, each handed to `each`.
template <class Each>
DecodeResult<void> read_texts(Decoder& d, Each&& each) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() != Family::Array) return decode_fail(msgpack::invalid_type(d, *m, "a sequence"));
  auto n = d.read_array_len(*m);
  if (!n) return decode_fail(std::move(n.error()));
  if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
  msgpack::LevelGuard level(d);
  for (uint32_t i = 0; i < *n; ++i) {
    auto text = msgpack::read_text(d);
    if (!text) return decode_fail(std::move(text.error()));
    each(*text);
  }
  return {};
}

DecodeResult<AclMap> read_acl_map(Decoder& d) {
  AclMap map;
  auto r = read_texts(d, [&](std::string_view path) {
    if (!path.empty()) map.subscribe(path);
  });
  if (!r) return decode_fail(std::move(r.error()));
  return map;
}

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

DecodeResult<std::set<Op>> read_ops(Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() != Family::Array) return decode_fail(msgpack::invalid_type(d, *m, "a sequence"));
  auto n = d.read_array_len(*m);
  if (!n) return decode_fail(std::move(n.error()));
  if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
  msgpack::LevelGuard level(d);
  std::set<Op> ops;
  for (uint32_t i = 0; i < *n; ++i) {
    auto op = read_op(d);
    if (!op) return decode_fail(std::move(op.error()));
    ops.insert(*op);
  }
  return ops;
}

DecodeResult<bool> read_boolean(Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() != Family::Bool) return decode_fail(msgpack::invalid_type(d, *m, "a boolean"));
  return m->byte == 0xc3;
}

DecodeResult<std::optional<Value>> read_meta(Decoder& d) {
  auto m = d.peek_marker();
  if (!m) return decode_fail(std::move(m.error()));
  if (m->family() == Family::Nil) {
    d.read_marker();
    return std::optional<Value>();
  }
  auto v = Value::read_msgpack(d);
  if (!v) return decode_fail(std::move(v.error()));
  return std::optional<Value>(std::move(*v));
}

// The fields of AclItemsPvt, in order.
constexpr std::array<std::string_view, 3> GROUP_FIELDS = {"items", "pvt", "rpvt"};

DecodeResult<void> read_group_field(Decoder& d, size_t field, AclItemsPvt& g) {
  switch (field) {
    case 0: {
      auto items = OIDMaskList::read_msgpack(d);
      if (!items) return decode_fail(std::move(items.error()));
      g.items = std::move(*items);
      return {};
    }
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
constexpr std::array<std::string_view, 9> ACL_FIELDS = {
    "id", "admin", "read", "write", "deny_read", "deny_write", "ops", "meta", "from"};
constexpr std::string_view ACL_ARRAY = "struct Acl with 9 elements";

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
    default:
      acl.from.clear();
      return read_texts(d, [&](std::string_view id) { acl.from.emplace_back(id); });
  }
}

}  // namespace

std::string_view op_name(Op op) { return OP_NAMES.at(static_cast<size_t>(op)); }

std::optional<Op> op_from_str(std::string_view s) {
  for (size_t i = 0; i < OP_NAMES.size(); ++i) {
    if (OP_NAMES[i] == s) return static_cast<Op>(i);
  }
  return std::nullopt;
}

std::optional<Op> op_from_index(uint64_t i) {
  if (i >= OP_COUNT) return std::nullopt;
  return static_cast<Op>(i);
}

msgpack::DecodeResult<AclItemsPvt> AclItemsPvt::read_msgpack(msgpack::Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  AclItemsPvt group;
  if (m->family() == Family::Map) {
    auto n = d.read_map_len(*m);
    if (!n) return decode_fail(std::move(n.error()));
    if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
    msgpack::LevelGuard level(d);
    std::bitset<GROUP_FIELDS.size()> seen;
    for (uint32_t i = 0; i < *n; ++i) {
      auto field = msgpack::read_field_key(d, GROUP_FIELDS.size(), [](std::string_view key) {
        for (size_t f = 0; f < GROUP_FIELDS.size(); ++f) {
          if (GROUP_FIELDS[f] == key) return f;
        }
        return GROUP_FIELDS.size();
      });
      if (!field) return decode_fail(std::move(field.error()));
      if (*field == GROUP_FIELDS.size()) {
        if (auto r = d.skip(); !r) return decode_fail(std::move(r.error()));
        continue;
      }
      if (seen[*field]) return decode_fail(duplicate_field(GROUP_FIELDS[*field]));
      seen[*field] = true;
      if (auto r = read_group_field(d, *field, group); !r) return decode_fail(std::move(r.error()));
    }
    return group;
  }
  if (m->family() == Family::Array) {
    auto n = d.read_array_len(*m);
    if (!n) return decode_fail(std::move(n.error()));
    if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
    msgpack::LevelGuard level(d);
    // Missing trailing elements keep their defaults.
    for (size_t field = 0; field < GROUP_FIELDS.size() && field < *n; ++field) {
      if (auto r = read_group_field(d, field, group); !r) return decode_fail(std::move(r.error()));
    }
    if (*n > GROUP_FIELDS.size())
      return decode_fail(DecodeError::array_length(GROUP_FIELDS.size()));
    return group;
  }
  return decode_fail(msgpack::invalid_type(d, *m, "struct AclItemsPvt"));
}

msgpack::DecodeResult<Acl> Acl::read_msgpack(msgpack::Decoder& d) {
  auto m = d.read_marker();
  if (!m) return decode_fail(std::move(m.error()));
  Acl acl;
  if (m->family() == Family::Map) {
    auto n = d.read_map_len(*m);
    if (!n) return decode_fail(std::move(n.error()));
    if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
    msgpack::LevelGuard level(d);
    std::bitset<ACL_FIELDS.size()> seen;
    for (uint32_t i = 0; i < *n; ++i) {
      auto field = msgpack::read_field_key(d, ACL_FIELDS.size(), [](std::string_view key) {
        if (key == "deny") return size_t{DENY_WRITE};
        for (size_t f = 0; f < ACL_FIELDS.size(); ++f) {
          if (ACL_FIELDS[f] == key) return f;
        }
        return ACL_FIELDS.size();
      });
      if (!field) return decode_fail(std::move(field.error()));
      if (*field == ACL_FIELDS.size()) {
        if (auto r = d.skip(); !r) return decode_fail(std::move(r.error()));
        continue;
      }
      if (seen[*field]) return decode_fail(duplicate_field(ACL_FIELDS[*field]));
      seen[*field] = true;
      if (auto r = read_acl_field(d, *field, acl); !r) return decode_fail(std::move(r.error()));
    }
    for (size_t required : {size_t{ID}, size_t{FROM}}) {
      if (!seen[required]) {
        return decode_fail(
            DecodeError::custom(fmt::format("missing field `{}`", ACL_FIELDS[required])));
      }
    }
    return acl;
  }
  if (m->family() == Family::Array) {
    auto n = d.read_array_len(*m);
    if (!n) return decode_fail(std::move(n.error()));
    if (auto r = d.enter(); !r) return decode_fail(std::move(r.error()));
    msgpack::LevelGuard level(d);
    for (size_t field = 0; field < ACL_FIELDS.size(); ++field) {
      if (field >= *n) {
        // The fields between id and meta have defaults; id, meta and from must be given.
        if (field > ID && field < META) continue;
        return decode_fail(
            DecodeError::custom(fmt::format("invalid length {}, expected {}", field, ACL_ARRAY)));
      }
      if (auto r = read_acl_field(d, field, acl); !r) return decode_fail(std::move(r.error()));
    }
    if (*n > ACL_FIELDS.size()) return decode_fail(DecodeError::array_length(ACL_FIELDS.size()));
    return acl;
  }
  return decode_fail(msgpack::invalid_type(d, *m, "struct Acl"));
}

Result<Acl> Acl::from_msgpack(std::span<const uint8_t> payload) {
  msgpack::Decoder d(payload, msgpack::kDefaultDepthBudget, msgpack::BodyEof::UnexpectedEof);
  auto acl = read_msgpack(d);
  if (!acl) return fail(acl.error().into_error());
  return std::move(*acl);
}

bool Acl::may_replicate(const OID& oid) const {
  if (admin) return true;
  if (!write.items.matches(oid)) return false;
  if (deny_write.items.matches(oid)) return false;
  if (deny_read.items.matches(oid)) return false;
  return true;
}

}  // namespace orn
