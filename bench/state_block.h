// A block of state records as the collector writes them, and the replicated states that replaying
// it publishes, encoded beforehand: what the replay benchmarks feed the service and what their
// limits send in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/msgpack.h"
#include "vantle/payload.h"

namespace bench {

// `records` states of sensors of a plant, a float value each.
inline kst_mailbox::BlockContent make_state_block(size_t records) {
  kst_mailbox::BlockContent block;
  block.block_id = "mbb_1700000000";
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < records; ++i) {
    orn::FullItemState s{*orn::OID::parse("sensor:plant1/line" + std::to_string(i % 50) + "/temp" +
                                          std::to_string(i % 1000)),
                         1,
                         orn::Value::f64(20.5 + static_cast<double>(i % 100)),
                         i % 2 ? std::optional<uint64_t>(i) : std::nullopt,
                         orn::IEID{1700000000, i},
                         1700000000.0 + static_cast<double>(i)};
    payload.clear();
    orn::write_msgpack(payload, s);
    (void)kst_mailbox::append_frame(block.data, kst_mailbox::FRAME_KIND_STATE, payload);
  }
  return block;
}

// The topic and payload of every replicated state of `block` as states of `node`.
struct Replicated {
  std::vector<std::string> topics;
  std::vector<std::vector<uint8_t>> payloads;

  Replicated(const kst_mailbox::BlockContent& block, const std::string& node) {
    kst_mailbox::BlockReader reader(block.data);
    vantle::StoredState state;
    while (auto f = reader.next()) {
      if (!*f) break;
      (void)vantle::read_stored_state((*f)->payload, state);
      topics.emplace_back();
      vantle::replicated_topic(topics.back(), state.oid);
      payloads.emplace_back();
      vantle::write_replicated_state(payloads.back(), state, node);
    }
  }
};

}  // namespace bench
