// What the pub/sub RPC server reads from other nodes and from its collector: the parameters of
// the mailbox methods, turned into the request it forwards to the local collector, and the
// collector's block. Pure code, also built for the fuzzers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"
#include "vantle/payload.h"

namespace vantle {

enum class PubSubMethod { GetBlock, Fill, Delete };

// "mailbox.get_block", "mailbox.fill", "mailbox.delete_block" (exact bytes), else none.
std::optional<PubSubMethod> pubsub_mailbox_method(std::string_view name);

// The mailbox a request names and the parameters the collector gets.
struct CollectorRequest {
  std::string mailbox;
  std::vector<uint8_t> payload;
};

// Reads the parameters (ParamsIdOwned, ParamsFill, ParamsDelete; InvalidData with the decoder's
// text) and writes the collector's: {"i"} for get_block; {"i", "block_id"} for delete_block,
// whose block id must be "mbb_" and decimal digits (InvalidParameter "invalid block id <quoted>"
// otherwise); for fill the five entries with "db_svc" nil and "xopts" empty: the history
// service and its options are this node's, never a peer's.
orn::Result<CollectorRequest> collector_request(PubSubMethod method, orn::Value params);

// The collector's non-empty reply to "mailbox.get_block": a Block (InvalidData with the
// decoder's text) whose block id is a block name and the file name of its path (InvalidData
// otherwise), so a peer is only ever handed that mailbox's block file.
orn::Result<Block> collector_block(std::span<const uint8_t> reply);

}  // namespace vantle
