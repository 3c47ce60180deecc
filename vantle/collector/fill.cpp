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

// A state of a state_log reply, read by the rules of ItemState into a record that is reused from
// one reply to the next, so that its OID keeps its buffer.
struct HistoryState {
  orn::OID oid;
  int16_t status = 0;
  std::optional<orn::Value> value;
  double t = 0;

  static constexpr auto describe() {
    using R = HistoryState;
    return rec::record<R>("ItemState", rec::field<&R::oid, ReusedOIDCodec>("oid").alias("i"),
                          rec::field<&R::status>("status").alias("s"),
                          rec::field<&R::value>("value").alias("v"), rec::field<&R::t>("t"));
  }
};

// Reads a state_log reply whole, as a list of ItemState, into the first records of `pool` (grown
// when the reply holds more): how many it holds. Fails as a list's decoder does, so that a reply
// that is not wholly right writes nothing.
orn::Result<size_t> read_history(std::span<const uint8_t> reply, std::vector<HistoryState>& pool) {
  mp::Decoder d(reply, mp::kDefaultDepthBudget, mp::BodyEof::UnexpectedEof);
  const orn::rec::MCtx ctx{};
  auto fail = [](const mp::DecodeError& e) { return orn::fail(e.into_error()); };
  auto m = d.next_marker();
  if (!m) return fail(mp::DecodeError::marker_eof());
  if (m->family() != mp::Family::Array) {
    return fail(orn::rec::detail::mp_type_error(d, *m, "a sequence", ctx, false).value());
  }
  auto n = d.read_array_len(*m);
  if (!n) return fail(n.error());
  if (auto e = d.enter(); !e) return fail(e.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto em = d.next_marker();
    if (!em) return fail(mp::DecodeError::marker_eof());
    if (i == pool.size()) pool.emplace_back();
    HistoryState& s = pool[i];
    s.value.reset();  // the one field a map may leave out
    if (auto r = orn::rec::Codec<HistoryState>::from_msgpack(d, *em, s, ctx); !r) {
      return fail(r.error());
    }
  }
  return size_t{*n};
}

Buffer state_log_params(const orn::OID& oid, const std::optional<orn::Time>& t_start,
                        const std::optional<orn::Time>& t_end, const XOpts& xopts) {
  const StateLogParams params{std::string(oid.as_str()), t_start, t_end, xopts};
  Buffer out;
  orn::write_msgpack(out, params);
  return out;
}

}  // namespace

Buffer item_list_params(const CollectorView& view, const std::string& name) {
  Buffer out;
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
  if (remote != view.replicate_remote.end() && remote->second) {
    mp::write_nil(out);
  } else {
    mp::write_str(out, ".local");
  }
  return out;
}

asio::awaitable<orn::Result<void>> fill_mailbox(const CollectorView& view, const std::string& name,
                                                const std::string& db_svc,
                                                std::optional<orn::Time> t_start,
                                                std::optional<orn::Time> t_end,
                                                const XOpts& xopts) {
  if (!view.oids.contains(name)) co_return orn::fail(no_such_mailbox());
  auto found = view.mailboxes.find(name);
  if (found == view.mailboxes.end()) co_return orn::fail(no_such_mailbox());
  const MailboxPtr mailbox = found->second;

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
    auto count = read_history(reply->payload(), states);
    if (!count) co_return orn::fail(std::move(count.error()));
    for (size_t i = 0; i < *count; ++i) {
      HistoryState& s = states[i];
      state.oid = s.oid;
      state.status = s.status;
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
