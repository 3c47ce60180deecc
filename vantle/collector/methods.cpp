/*
 * Answers bus requests on the mailboxes, one coroutine per request. serve_collector_call checks
 * that the service is ready and resolves the method name, call_mailbox_method checks that params
 * are present where they must be and picks a handler, and the handler does the work on the mailbox
 * or the whole table. A step that fails ends the request with an error reply. Nothing is kept here
 * between requests; the view and the params are borrowed, so they must outlive the coroutine.
 */
#include "vantle/collector/methods.h"

#include <string>
#include <utility>
#include <vector>

#include "orn-common/item_state.h"
#include "orn-sdk/lifecycle.h"
#include "vantle/collector/collector.h"
#include "vantle/payload.h"

namespace vantle {

namespace {

using Reply = corvel::RpcReply;

// A reply has three shapes: success with nothing (this one), success with bytes, and an error. An
// empty optional is not the same as an empty byte vector.
Reply no_payload() { return std::optional<std::vector<uint8_t>>(); }
Reply with_payload(Buffer bytes) { return std::optional<std::vector<uint8_t>>(std::move(bytes)); }
Reply refuse(orn::Error e) { return tl::unexpected(std::move(e).into_rpc_error()); }
// An error reply that carries its code alone.
Reply refuse_code(orn::ErrorKind kind) {
  return tl::unexpected(orn::RpcError{orn::error_code(kind), std::nullopt});
}
Reply done(orn::Result<void> r) { return r ? no_payload() : refuse(std::move(r.error())); }

template <class P>
orn::Result<P> decode_params(std::span<const uint8_t> params) {
  auto p = orn::decode_msgpack<P>(params);
  if (!p) return orn::fail(p.error().into_error());
  return std::move(*p);
}

// Hands out a shared reference, which keeps the mailbox alive while a handler waits on it.
orn::Result<MailboxPtr> find_mailbox(const CollectorView& view, std::string_view name) {
  auto it = view.mailboxes.find(name);
  if (it == view.mailboxes.end()) return orn::fail(orn::Error::not_found("no such mailbox"));
  return it->second;
}

Reply list_mailboxes(const CollectorView& view) {
  // The table is ordered by name as bytes.
  std::vector<MailboxInfo> infos;
  infos.reserve(view.mailboxes.size());
  for (const auto& [name, mb] : view.mailboxes) infos.push_back({name, mb->path(), mb->enabled()});
  Buffer out;
  if (auto r = write_mailbox_infos(out, infos); !r) return refuse(std::move(r.error()));
  return with_payload(std::move(out));
}

Reply set_enabled(const CollectorView& view, std::span<const uint8_t> params, bool on) {
  auto p = decode_params<orn::ParamsId>(params);
  if (!p) return refuse(std::move(p.error()));
  // Tested before the lookup, so a mailbox named "#" or "*" cannot be switched alone, and either
  // succeeds on an empty table.
  if (p->i == "#" || p->i == "*") {
    for (const auto& [name, mb] : view.mailboxes) mb->set_enabled(on);
  } else {
    auto mb = find_mailbox(view, p->i);
    if (!mb) return refuse(std::move(mb.error()));
    (*mb)->set_enabled(on);
  }
  // Has to follow the flag changes, as it works from the same table; an unknown name has returned
  // by now with nothing changed.
  update_any_mailbox_enabled(view.mailboxes);
  return no_payload();
}

asio::awaitable<Reply> list_blocks(MailboxPtr mb) {
  auto blocks = co_await mb->list_blocks();
  if (!blocks) co_return refuse(std::move(blocks.error()));
  std::vector<BlockInfo> infos;
  infos.reserve(blocks->size());
  for (auto& b : *blocks) infos.push_back({std::move(b.block_id), std::move(b.path), b.size});
  Buffer out;
  if (auto r = write_block_infos(out, infos); !r) co_return refuse(std::move(r.error()));
  co_return with_payload(std::move(out));
}

asio::awaitable<Reply> get_block(MailboxPtr mb) {
  auto found = co_await mb->get_block();
  if (!found) co_return refuse(std::move(found.error()));
  // Two layers to unwrap: the call can fail, and it can succeed without a block. The second is an
  // empty success, so a consumer can tell having nothing to fetch from an error.
  if (!*found) co_return no_payload();
  auto& b = **found;
  const Block block{std::move(b.block_id), std::move(b.path), b.last};
  Buffer out;
  if (auto r = write_block(out, block); !r) co_return refuse(std::move(r.error()));
  co_return with_payload(std::move(out));
}

asio::awaitable<Reply> fill(const CollectorView& view, std::span<const uint8_t> params) {
  auto p = decode_params<ParamsFill>(params);
  if (!p) co_return refuse(std::move(p.error()));
  // Kept in this coroutine's frame, as are the decoded params, so both last until the fill has
  // ended.
  const std::string db_svc = history_db_svc_id(p->db_svc, view.default_db_svc);
  // Unlike in delete_block and on_mailbox, no lookup is made here: fill_mailbox gets the mailbox
  // by name.
  co_return done(co_await fill_mailbox(view, p->i, db_svc, p->t_start, p->t_end, p->xopts));
}

asio::awaitable<Reply> delete_block(const CollectorView& view, std::span<const uint8_t> params) {
  auto p = decode_params<ParamsDelete>(params);
  if (!p) co_return refuse(std::move(p.error()));
  auto mb = find_mailbox(view, p->i);
  if (!mb) co_return refuse(std::move(mb.error()));
  co_return done(co_await (*mb)->delete_block(std::move(p->block_id)));
}

// The methods that take a mailbox name alone and act on that mailbox.
asio::awaitable<Reply> on_mailbox(const CollectorView& view, MailboxMethod method,
                                  std::span<const uint8_t> params) {
  auto p = decode_params<orn::ParamsId>(params);
  if (!p) co_return refuse(std::move(p.error()));
  auto mb = find_mailbox(view, p->i);
  if (!mb) co_return refuse(std::move(mb.error()));
  switch (method) {
    case MailboxMethod::Cleanup:
      co_return done(co_await (*mb)->cleanup());
    case MailboxMethod::Rotate:
      co_return done(co_await (*mb)->rotate());
    case MailboxMethod::ListBlocks:
      co_return co_await list_blocks(std::move(*mb));
    // GetBlock lands here and is served after the switch, as would any other method sent to this
    // function without a case of its own.
    default:
      break;
  }
  co_return co_await get_block(std::move(*mb));
}

}  // namespace

std::optional<MailboxMethod> mailbox_method(std::string_view name) {
  using M = MailboxMethod;
  // A name added here also needs a case in call_mailbox_method or on_mailbox; without one its
  // requests run get_block.
  static constexpr std::pair<std::string_view, MailboxMethod> kMethods[] = {
      {"mailbox.list", M::List},
      {"mailbox.fill", M::Fill},
      {"mailbox.enable", M::Enable},
      {"mailbox.disable", M::Disable},
      {"mailbox.cleanup", M::Cleanup},
      {"mailbox.rotate", M::Rotate},
      {"mailbox.list_blocks", M::ListBlocks},
      {"mailbox.get_block", M::GetBlock},
      {"mailbox.delete_block", M::DeleteBlock},
  };
  for (const auto& [text, method] : kMethods) {
    if (name == text) return method;
  }
  return std::nullopt;
}

asio::awaitable<corvel::RpcReply> call_mailbox_method(const CollectorView& view,
                                                      MailboxMethod method,
                                                      std::span<const uint8_t> params) {
  // The one method without parameters refuses a params block; the others need one.
  if (params.empty() != (method == MailboxMethod::List)) {
    co_return refuse_code(orn::ErrorKind::InvalidParameter);
  }
  switch (method) {
    case MailboxMethod::List:
      co_return list_mailboxes(view);
    case MailboxMethod::Enable:
    case MailboxMethod::Disable:
      co_return set_enabled(view, params, method == MailboxMethod::Enable);
    case MailboxMethod::Fill:
      co_return co_await fill(view, params);
    case MailboxMethod::DeleteBlock:
      co_return co_await delete_block(view, params);
    // Cleanup, Rotate, ListBlocks and GetBlock take the same params and go on to on_mailbox.
    default:
      break;
  }
  co_return co_await on_mailbox(view, method, params);
}

asio::awaitable<corvel::RpcReply> serve_collector_call(const corvel::RpcEvent& request,
                                                       const orn::ServiceInfo& info,
                                                       const CollectorView* view) {
  // Before the method is looked at: the standard methods are refused too.
  if (!orn::SERVICE_ACTIVE.load()) co_return tl::unexpected(orn::not_ready_error());
  const auto name = request.method_text();
  if (!name) co_return refuse_code(orn::ErrorKind::BusData);
  const auto method = mailbox_method(*name);
  if (!method) co_return orn::handle_default_rpc(*name, info);
  // Checked after the standard methods have been answered, so those do not depend on the tables
  // being written.
  if (view == nullptr) co_return tl::unexpected(orn::not_ready_error());
  co_return co_await call_mailbox_method(*view, *method, request.payload());
}

}  // namespace vantle
