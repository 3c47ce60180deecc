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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orn-common/error.h"
#include "orn-common/runtime/sync.h"
#include "orn-common/value.h"
#include "vantle/config.h"
#include "wendle/pubsub_rpc.h"

namespace vantle {

inline constexpr std::string_view kRpcTopicPrefix = "SVC/VANTLE/NODE/RPC/";
// The largest packet a replicator takes from an MQTT broker: a block reply at its worst (a block
// of the writers' hard limit, every byte taking two, packed, the longest topic) fills what an MQTT
// packet holds, so the protocol's own limit. A larger length ends the connection before anything
// is kept for it; the bytes of a packet are only held as they arrive.
inline constexpr std::size_t LARGEST_INCOMING_PACKET = 268'435'455 + 5;

// Bytes of replies in flight, counted in whole units of REPLY_UNIT: however many peers ask at
// once, the replies being read, packed and published together stay under the limit. A reply
// larger than the whole budget still goes, alone.
//
// When room is short, nodes get it in turn. A node refused room (answered busy) is owed a turn,
// and the nodes owed a turn get room before the others, in the order in which they were first
// refused; a node that got room is owed nothing. So a node just served does not take the room
// from nodes that have waited, however quickly it asks again. Room that frees while the first node
// owed a turn is not asking (its busy answer is on its way, and it asks again at its next pull) is
// kept for it for `keep`; a node that does not ask within that loses its turn. A request waits
// for room until its deadline, and no longer, since its caller sees nothing of its reply until the
// whole reply has crossed the uplink behind the one that holds the room; and it is refused at once
// when room goes to a request ahead of it, so that its busy answer leaves before the reply that
// took the room, never behind it. A node's new request takes the place of its request still
// waiting (whose caller has given up). Requests of no node (an untracked caller) are owed nothing.
class ReplyBudget {
 public:
  static constexpr std::size_t REPLY_UNIT = std::size_t{1} << 20;

  explicit ReplyBudget(uint64_t limit);
  // Holds `bytes` (at most the whole budget) for a reply to `node` until the hold goes; none when
  // refused.
  asio::awaitable<std::optional<std::shared_ptr<void>>> take(std::string node, uint64_t bytes,
                                                             orn::rt::Clock::time_point deadline,
                                                             orn::rt::Duration keep);
  uint64_t limit() const { return units_ * REPLY_UNIT; }
  // Units free now.
  std::size_t free_units() const;
  // The nodes owed a turn, the first first.
  std::vector<std::string> owed() const;
  // Requests waiting for room.
  std::size_t waiting() const;

  struct State;

 private:
  std::size_t units_;
  std::shared_ptr<State> st_;
};

// The "mailbox.get_block" replies under way, by the node they go to and the mailbox they come
// from. A node's session asks one call at a time, so a request shows that its node has given up
// every earlier call for that mailbox: their replies still waiting for the transport (or still
// being made) are withdrawn, never written (a small busy answer goes in their place, for a caller
// that still waits), and the new reply takes the earliest turn among them, so asking again keeps
// a node's place in the queue. A reply the transport has already cannot be taken back: while a
// reply of a block moves to a node, that node's request for the same block is answered busy.
class BlockReplies : public std::enable_shared_from_this<BlockReplies> {
 public:
  // One reply, registered while the entry lives.
  class Entry {
   public:
    Entry(std::shared_ptr<BlockReplies> owner, std::string node, std::string mailbox,
          std::shared_ptr<wendle::ReplyTrack> reply);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    const std::string& node() const { return node_; }
    const std::string& mailbox() const { return mailbox_; }
    const std::string& block_id() const { return block_id_; }
    const wendle::ReplyTrack& reply() const { return *reply_; }

   private:
    friend class BlockReplies;
    std::shared_ptr<BlockReplies> owner_;
    std::string node_, mailbox_;
    std::shared_ptr<wendle::ReplyTrack> reply_;
    std::string block_id_;  // once known; guarded by the owner's lock
  };

  // A new reply to `node` from `mailbox`: the earlier ones not yet with the transport are
  // withdrawn (how many is given).
  std::pair<std::shared_ptr<Entry>, std::size_t> begin(std::string node, std::string mailbox,
                                                       std::shared_ptr<wendle::ReplyTrack> reply);
  // The entry's reply is of `block_id`: whether another reply of that block to the entry's node
  // is with the transport.
  bool moving(Entry& entry, std::string_view block_id);

 private:
  using Key = std::pair<std::string, std::string>;  // node, mailbox
  std::mutex mu_;
  std::map<Key, std::vector<Entry*>> live_;
};

// The largest reply published from each mailbox, told so that it can be compared with the pub/sub
// broker's message size limit: when a reply outgrows the largest told, at most once a minute for
// each mailbox (one that grew within the minute is told with the first reply after it).
class LargestReplies {
 public:
  static constexpr orn::rt::Duration PERIOD = std::chrono::minutes(1);
  // A reply of `bytes` (block `block_id` to `node`) published from `mailbox`; the line to log,
  // when one is due.
  std::optional<std::string> published(std::string_view mailbox, std::string_view node,
                                       std::string_view block_id, uint64_t bytes,
                                       orn::rt::Clock::time_point now = orn::rt::Clock::now());

 private:
  struct Largest {
    uint64_t bytes = 0;
    std::string node, block_id;
    uint64_t told = 0;
    orn::rt::Clock::time_point when{};
  };
  std::mutex mu_;
  std::map<std::string, Largest, std::less<>> by_mailbox_;
};

class ReplicatorServer final : public wendle::RpcHandlers {
 public:
  explicit ReplicatorServer(uint64_t max_reply_bytes = ServerConfig::DEFAULT_MAX_REPLY_BYTES);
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
  // The key's options when the key cache holds its value.
  std::shared_ptr<const wendle::KeyOptions> held_key(std::string_view key_id) override;
  // `key_id` is present only for a request encrypted under that key. The answer of
  // "mailbox.get_block" holds its share of the reply budget until the transport has let go of it:
  // a block whose reply finds no room within half the service's timeout, or whose reply to the
  // same node is still moving (BlockReplies), is answered ResourceBusy. The largest reply of each
  // mailbox is logged (LargestReplies).
  asio::awaitable<orn::Result<Answer>> answer_call(std::optional<std::string> key_id,
                                                   std::string method,
                                                   std::optional<orn::Value> params,
                                                   Caller caller) override;
  // "ping", and every call its checks refuse, answered at once (the checks read only what the
  // service holds); none for a mailbox call that goes to the collector.
  std::optional<orn::Result<std::vector<uint8_t>>> answer_at_once(
      const std::optional<std::string>& key_id, std::string_view method,
      const std::optional<orn::Value>& params) override;
  // answer_call's result alone.
  asio::awaitable<orn::Result<std::vector<uint8_t>>> handle_call(
      std::optional<std::string> key_id, std::string method,
      std::optional<orn::Value> params) override;

 private:
  std::shared_ptr<ReplyBudget> replies_;
  std::shared_ptr<BlockReplies> blocks_ = std::make_shared<BlockReplies>();
  std::shared_ptr<LargestReplies> largest_ = std::make_shared<LargestReplies>();
};

}  // namespace vantle
