// The reading that read_block_content stands for, for its tests and its fuzz target: the reply
// decoded into a Value, then the record read out of it. It builds one value per byte: never use
// it on a real reply.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/record.h"
#include "orn-common/value.h"
#include "vantle/replicator/block_content.h"

namespace vantle::reference {

struct BlockContentRecord {
  std::string block_id;
  std::vector<uint8_t> data;
  bool last = false;

  static constexpr auto describe() {
    using R = BlockContentRecord;
    return orn::rec::record<R>("BlockContent", orn::rec::field<&R::block_id>("block_id"),
                               orn::rec::field<&R::data>("data"),
                               orn::rec::field<&R::last>("last"));
  }
};

// "none", "<block_id>|<size>|<last>", or "error: <message>".
inline std::string outcome(const orn::Result<std::optional<BlockContent>>& r) {
  if (!r) return "error: " + r.error().message.value_or("");
  if (!*r) return "none";
  return fmt::format("{}|{}|{}", (*r)->block_id, fmt::join((*r)->data, ","), (*r)->last);
}

inline std::string outcome_by_value(std::span<const uint8_t> body) {
  orn::msgpack::Decoder d(body);
  auto v = orn::Value::read_msgpack(d);
  if (!v) return "error: " + v.error().display();
  if (v->is_unit()) return "none";
  auto r = orn::from_value<BlockContentRecord>(std::move(*v));
  if (!r) return "error: " + r.error().msgpack_text();
  return fmt::format("{}|{}|{}", r->block_id, fmt::join(r->data, ","), r->last);
}

}  // namespace vantle::reference
