// What another node sends the replicator's pub/sub RPC server, and what its collector answers:
// the first byte picks the mailbox method (or the collector's get_block reply), the rest is the
// MessagePack parameters. Nothing crashes; refusals are InvalidData or, for a block id that is
// no block name, InvalidParameter; an accepted request forwards parameters that read back as
// the same record, with a block id that is a block name and a fill that carries no history
// service and no options of the caller; an accepted block is the file its path names.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/record.h"
#include "vantle/replicator/requests.h"
#include "wendle/frame.h"

namespace {

using orn::ErrorKind;

void check(bool ok) {
  if (!ok) abort();
}

void request(vantle::PubSubMethod method, std::span<const uint8_t> params) {
  auto value = wendle::read_value(params);
  if (!value) return;
  auto r = vantle::collector_request(method, std::move(*value));
  if (!r) {
    check(r.error().kind == ErrorKind::InvalidData ||
          r.error().kind == ErrorKind::InvalidParameter);
    return;
  }
  switch (method) {
    case vantle::PubSubMethod::GetBlock: {
      auto back = orn::decode_msgpack<orn::ParamsIdOwned>(r->payload);
      check(back && back->i == r->mailbox);
      break;
    }
    case vantle::PubSubMethod::Delete: {
      auto back = orn::decode_msgpack<vantle::ParamsDelete>(r->payload);
      check(back && back->i == r->mailbox && kst_mailbox::is_block_name(back->block_id));
      break;
    }
    case vantle::PubSubMethod::Fill: {
      auto back = orn::decode_msgpack<vantle::ParamsFill>(r->payload);
      check(back && back->i == r->mailbox && !back->db_svc && back->xopts.empty());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      request(vantle::PubSubMethod::GetBlock, rest);
      break;
    case 1:
      request(vantle::PubSubMethod::Fill, rest);
      break;
    case 2:
      request(vantle::PubSubMethod::Delete, rest);
      break;
    default: {
      auto block = vantle::collector_block(rest);
      if (!block) {
        check(block.error().kind == ErrorKind::InvalidData);
        break;
      }
      check(kst_mailbox::is_block_name(block->block_id));
      check(block->path == block->block_id || block->path.ends_with("/" + block->block_id));
      break;
    }
  }
  return 0;
}
