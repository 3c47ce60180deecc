// The replicator's pub/sub RPC server: what other nodes' replicators may ask of this node on its
// RPC topic. "ping" answers nil. The mailbox methods "mailbox.get_block", "mailbox.fill" and
// "mailbox.delete_block" check the caller's key against the served mailbox's rule
// (SERVER_MAILBOXES) and then go to the local collector (COLLECTOR_SVC) over the bus;
// "mailbox.get_block" also reads the block file the collector names and answers its whole content
// (block_content.h).
//
// A peer never chooses what the collector does beyond the served mailbox: a block id must be
// "mbb_" and decimal digits, the block the collector hands out must be the file its path names,
// and a fill uses this node's history service and no extra options, whatever the caller sent.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/value.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

inline constexpr std::string_view kRpcTopicPrefix = "SVC/VANTLE/NODE/RPC/";

class ReplicatorServer final : public wendle::RpcHandlers {
 public:
  // Dropped.
  asio::awaitable<void> handle_message(wendle::PubSubMessagePtr message) override;
  // The key value from the key cache, or its error.
  asio::awaitable<orn::Result<std::string>> get_key(std::string key_id) override;
  // Whether a served mailbox names `key_id`: the mailbox methods accept no other key, so
  // requests under any other key id (all of them without a server section) are looked up and
  // answered only a few at a time, in places of their own.
  bool serves_key(std::string_view key_id) override;
  // Whether the key cache holds the key value (no lookup needed).
  bool has_key(std::string_view key_id) override;
  // `key_id` is present only for a request encrypted under that key.
  asio::awaitable<orn::Result<std::vector<uint8_t>>> handle_call(
      std::optional<std::string> key_id, std::string method,
      std::optional<orn::Value> params) override;
};

}  // namespace vantle
