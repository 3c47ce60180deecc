#include "orn-common/acl.h"

#include <array>

namespace orn {
namespace {

constexpr std::array<std::string_view, OP_COUNT> OP_NAMES = {"log", "developer", "moderator",
                                                             "supervisor"};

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

bool Acl::may_replicate(const OID& oid) const {
  if (admin) return true;
  if (!write.items.matches(oid)) return false;
  if (deny_write.items.matches(oid)) return false;
  if (deny_read.items.matches(oid)) return false;
  return true;
}

}  // namespace orn
