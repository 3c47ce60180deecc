/*
 * Decodes the node core's reply under kReplyRules, converting decoder errors to Error.
 */
#include "orn-sdk/core_reply.h"

namespace orn {

Result<TR> unpack_tr(std::span<const uint8_t> payload) {
  auto tr = decode_msgpack<TR>(payload, kReplyRules);
  if (!tr) return fail(tr.error().into_error());
  return *tr;
}

}  // namespace orn
