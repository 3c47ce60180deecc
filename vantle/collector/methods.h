// The collector's bus methods on its mailboxes.
//
// A request is answered in this order: "service is not ready" (NotReady) while the service is not
// active, whatever the method; -32114 without a message for a method name that is not UTF-8; a
// name other than the nine below goes to the standard methods (test, info, stop; -32601 for the
// rest). Then: -32602 without a message when `mailbox.list` has a params block or another method
// has none (zero bytes; a MessagePack nil is a params block); InvalidData with the decoder's text
// for params that do not decode; ResourceNotFound "no such mailbox" for a name that is not
// configured. Methods with nothing to return answer an empty result; errors of the mailbox
// answer with their kind's code and their message.
//
//   mailbox.list          (none)             [MailboxInfo] sorted by name (as bytes)
//   mailbox.enable        {i}                 sets the enabled flag of mailbox i ("#", "*": all)
//   mailbox.disable       {i}                 clears it the same way
//   mailbox.cleanup       {i}                 rotates, then removes every closed block
//   mailbox.rotate        {i}                 closes the open block and opens a new one
//   mailbox.list_blocks   {i}                 [BlockInfo] of the closed blocks
//   mailbox.get_block     {i}                 Block: the block with data written longest ago,
//                                             rotated first and `last` when it is the open one;
//                                             empty when no block holds data on disk
//   mailbox.delete_block  {i, block_id}       removes a block the consumer has processed
//   mailbox.fill          {i, db_svc?, t_start?, t_end?, xopts?}   see fill.h
//
// None of them looks at the enabled flag except enable and disable.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-sdk/service_info.h"
#include "vantle/collector/fill.h"

namespace vantle {

enum class MailboxMethod : uint8_t {
  List,
  Fill,
  Enable,
  Disable,
  Cleanup,
  Rotate,
  ListBlocks,
  GetBlock,
  DeleteBlock,
};

// The method a name selects, compared byte for byte; nothing for any other name.
std::optional<MailboxMethod> mailbox_method(std::string_view name);

// One mailbox method over the collector's tables, from its params block on.
asio::awaitable<corvel::RpcReply> call_mailbox_method(const CollectorView& view,
                                                      MailboxMethod method,
                                                      std::span<const uint8_t> params);

// A whole request as the collector answers it, over `view` (nullptr: the tables are not written,
// answered as not ready) and with `info` for the standard methods.
asio::awaitable<corvel::RpcReply> serve_collector_call(const corvel::RpcEvent& request,
                                                       const orn::ServiceInfo& info,
                                                       const CollectorView* view);

}  // namespace vantle
