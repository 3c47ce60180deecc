/*
 * Maps a pub/sub method name to an enum value, then rebuilds that method's parameters as a request
 * for the local collector. Parameters are decoded into a typed struct and encoded again from it,
 * so the collector gets what the struct holds rather than the caller's original value. The
 * collector's block reply is checked separately before it is handed on. No state is kept between
 * calls.
 */
#include "vantle/replicator/requests.h"

#include <fmt/format.h>

#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/record.h"

namespace vantle {

namespace {

template <class T>
orn::Result<T> params_as(orn::Value params) {
  auto r = orn::from_value<T>(std::move(params));
  if (!r) return orn::fail(orn::Error::invalid_data(r.error().msgpack_text()));
  return std::move(*r);
}

// Callers pass `p->i` as a copy: moving it out of the struct that `params` refers to could empty
// the "i" entry before it is encoded.
template <class T>
CollectorRequest forward(std::string mailbox, const T& params) {
  CollectorRequest f;
  orn::write_msgpack(f.payload, params);
  f.mailbox = std::move(mailbox);
  return f;
}

}  // namespace

std::optional<PubSubMethod> pubsub_mailbox_method(std::string_view name) {
  if (name == "mailbox.get_block") return PubSubMethod::GetBlock;
  if (name == "mailbox.fill") return PubSubMethod::Fill;
  if (name == "mailbox.delete_block") return PubSubMethod::Delete;
  return std::nullopt;
}

orn::Result<CollectorRequest> collector_request(PubSubMethod method, orn::Value params) {
  switch (method) {
    case PubSubMethod::GetBlock: {
      auto p = params_as<orn::ParamsIdOwned>(std::move(params));
      if (!p) return orn::fail(std::move(p.error()));
      return forward(p->i, *p);
    }
    case PubSubMethod::Delete: {
      auto p = params_as<ParamsDelete>(std::move(params));
      if (!p) return orn::fail(std::move(p.error()));
      // The collector joins the id to the mailbox directory: only a block name may get there.
      if (!kst_mailbox::is_block_name(p->block_id)) {
        return orn::fail(
            orn::Error::invalid_params(fmt::format("invalid block id {:?}", p->block_id)));
      }
      return forward(p->i, *p);
    }
    case PubSubMethod::Fill: {
      auto p = params_as<ParamsFill>(std::move(params));
      if (!p) return orn::fail(std::move(p.error()));
      // Both fields must be overwritten before `forward` encodes the struct, or the caller's
      // values would reach the collector.
      p->db_svc.reset();
      p->xopts.clear();
      return forward(p->i, *p);
    }
  }
  // Every case above returns, so only a value outside the three enumerators gets here.
  return orn::fail(orn::ErrorKind::MethodNotImplemented, "Pub/Sub RPC method not implemented");
}

orn::Result<Block> collector_block(std::span<const uint8_t> reply) {
  auto block = orn::decode_msgpack<Block>(reply);
  if (!block) return orn::fail(block.error().into_error());
  // With path "/data/mbb_12" the file name is "mbb_12", which must equal the block id; a path
  // without a slash is compared whole.
  const auto slash = block->path.rfind('/');
  const std::string_view file = slash == std::string::npos
                                    ? std::string_view(block->path)
                                    : std::string_view(block->path).substr(slash + 1);
  // The name check matters even when the two match: a path ending in a slash gives an empty file
  // name, which would equal an empty id.
  if (kst_mailbox::is_block_name(block->block_id) && file == block->block_id) {
    return std::move(*block);
  }
  return orn::fail(orn::Error::invalid_data(
      fmt::format("the collector handed out block {:?} at {:?}, which is not that block's file",
                  block->block_id, block->path)));
}

}  // namespace vantle
