// Replay of mailbox blocks into the local bus: every state record of a block is published as a
// replicated state on ST/RAR/<kind>/<path> (QoS No), attributed to the node it came from and, when
// a key is given, only where the key's ACL allows it. `process_dir` replays the block files of a
// local directory (blocks carried to the node by other means).
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvel/rpc_client.h"
#include "kst-mailbox/mailbox.h"
#include "orn-common/error.h"
#include "orn-sdk/service_info.h"
#include "vantle/aaa.h"

namespace vantle {

// What the walk of one block did.
struct BlockOutcome {
  uint64_t published = 0;
  // The walk stopped at a damaged frame: the frames after it were not looked at.
  bool damaged = false;
};

// Walks the block's frames in order and publishes each state record that decodes and that the
// ACL of `key_id` (none: no check) allows. A frame of another kind, a record that does not
// decode and a refused item are logged and skipped; damage ends the walk with a logged error and
// a successful result. Fails when the ACL cannot be obtained (nothing published) or a publication
// fails (the states published before it stay published).
asio::awaitable<orn::Result<BlockOutcome>> process_block(RpcPtr rpc,
                                                         const kst_mailbox::BlockContent& block,
                                                         std::string_view node,
                                                         std::optional<std::string_view> key_id);

// The bus method `process_dir` with the parameters `path`, `node`, `delete`: replays every block
// file of the directory (names beginning "mbb_", oldest block first) as states of `node`, with no
// ACL check, and removes each replayed file when `delete` is set. Each file is walked through one
// fixed buffer, so memory stays bounded whatever its size. A file whose walk stopped at damage is
// never removed: it stays (logged at error) so that what follows the damage can still be
// recovered by hand, and with `delete` it is moved aside to "damaged-<name>" so later calls do not
// replay it again. Each entry is opened without following a link and must be a regular file:
// another entry (link, directory, pipe) is skipped with an error log, the others are replayed,
// and the call then fails with IOError naming the first one skipped. Calls on the same directory
// run one after the other. Any other failure ends the call; what was replayed before stays
// replayed. A path holding a NUL byte is InvalidData.
asio::awaitable<orn::Result<void>> process_dir(RpcPtr rpc, std::span<const uint8_t> params);

// The same through the service's RPC client (the RPC cell), as the bus method's reply.
asio::awaitable<corvel::RpcReply> process_local_dir(std::span<const uint8_t> params);

// Declares `process_dir` (parameters "path" and "node" required, "delete" not) in a mode's
// description, replacing an entry of that name.
void process_dir_method_info(orn::ServiceInfo& info);

}  // namespace vantle
