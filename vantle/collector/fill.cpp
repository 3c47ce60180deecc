/*
 * Copies past item states into a mailbox as a coroutine, one remote call or push at a time.
 * Lookups and the size check come first, so an unknown or over-limit mailbox is refused before a
 * request goes out. The item list then drives the work: each item's history is fetched, decoded
 * and pushed before the next item is asked for. Records therefore lie in item order, not in time
 * order across items. The first error ends the run and is returned to the caller.
 */
#include "vantle/collector/fill.h"

#include <memory>
#include <utility>
#include <vector>

#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/msgpack.h"
#include "orn-sdk/calls.h"

namespace vantle {

namespace {

namespace mp = orn::msgpack;

orn::Error no_such_mailbox() { return orn::Error::not_found("no such mailbox"); }

Buffer state_log_params(const orn::OID& oid, const std::optional<orn::Time>& t_start,
                        const std::optional<orn::Time>& t_end, const XOpts& xopts) {
  const StateLogParams params{std::string(oid.as_str()), t_start, t_end, xopts};
  Buffer out;
  orn::write_msgpack(out, params);
  return out;
}

}  // namespace

// The name must have an entry in `oids`, because the lookup result is dereferenced without a test;
// fill_mailbox checks this before calling.
Buffer item_list_params(const CollectorView& view, const std::string& name) {
  Buffer out;
  // The header count must match the key/value pairs below, so each branch writes exactly one
  // value, nil included.
  mp::write_map_header(out, 3);
  mp::write_str(out, "i");
  view.oids.find(name)->second.write_msgpack(out);
  mp::write_str(out, "exclude");
  if (auto ex = view.excludes.find(name); ex != view.excludes.end()) {
    ex->second.write_msgpack(out);
  } else {
    mp::write_nil(out);
  }
  mp::write_str(out, "node");
  auto remote = view.replicate_remote.find(name);
  // A missing entry counts the same as false: both restrict the list to ".local".
  if (remote != view.replicate_remote.end() && remote->second) {
    mp::write_nil(out);
  } else {
    mp::write_str(out, ".local");
  }
  return out;
}

// The reference parameters are used after suspension points, so the caller must keep them alive
// until the coroutine finishes.
asio::awaitable<orn::Result<void>> fill_mailbox(const CollectorView& view, const std::string& name,
                                                const std::string& db_svc,
                                                std::optional<orn::Time> t_start,
                                                std::optional<orn::Time> t_end,
                                                const XOpts& xopts) {
  if (!view.oids.contains(name)) co_return orn::fail(no_such_mailbox());
  auto found = view.mailboxes.find(name);
  if (found == view.mailboxes.end()) co_return orn::fail(no_such_mailbox());
  const MailboxPtr mailbox = found->second;

  // No entry and an empty entry both mean no limit. With a limit of 1000, a size of 1000 passes
  // and 1001 fails. The size is measured once, so the fill itself may carry the mailbox past the
  // limit.
  if (auto limit = view.fill_limits.find(name); limit != view.fill_limits.end() && limit->second) {
    auto size = co_await mailbox->total_size();
    if (!size) co_return orn::fail(std::move(size.error()));
    if (*size > *limit->second) {
      co_return orn::fail(orn::ErrorKind::CoreError, "mailbox size limit prevents filling");
    }
  }

  auto listed = co_await orn::rpc_call_with_timeout(
      view.rpc, "orn.core", "item.list", corvel::BusPayload(item_list_params(view, name)),
      corvel::QoS::Processed, view.timeout);
  if (!listed) co_return orn::fail(std::move(listed.error()));
  auto items = orn::decode_msgpack<std::vector<PayloadListRes>>(listed->payload());
  if (!items) co_return orn::fail(items.error().into_error());

  RecordSlot record;
  std::vector<HistoryState> states;
  orn::FullItemState state;  // no act, ieid [0, 0]
  constexpr kst_mailbox::PushFlags kFlags{.wait = true, .no_flush = true, .force = true};
  for (const PayloadListRes& item : *items) {
    if (item.oid.kind() == orn::ItemKind::Lmacro) continue;
    auto reply = co_await orn::rpc_call_with_timeout(
        view.rpc, db_svc, "state_log",
        corvel::BusPayload(state_log_params(item.oid, t_start, t_end, xopts)),
        corvel::QoS::Processed, view.timeout);
    if (!reply) co_return orn::fail(std::move(reply.error()));
    auto count = read_state_log(reply->payload(), states);
    if (!count) co_return orn::fail(std::move(count.error()));
    // `states` is reused between items, so the count, not the vector's size, bounds the valid
    // rows.
    for (size_t i = 0; i < *count; ++i) {
      HistoryState& s = states[i];
      state.oid = s.oid;
      state.status = s.status;
      // `state` is reused too, so a row without a value must reset it, or the previous row's value
      // would be written again.
      state.value = s.value ? std::move(*s.value) : orn::Value();
      state.t = s.t;
      orn::write_msgpack(record.fresh(), state);
      auto pushed = co_await mailbox->push(kst_mailbox::FRAME_KIND_STATE, record.share(), kFlags);
      if (!pushed) co_return pushed;
    }
  }
  co_return orn::Result<void>();
}

}  // namespace vantle
