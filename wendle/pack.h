// Packing and unpacking of message bodies (wendle/options.h) as the RPC layer runs them:
// compression, and encryption of bodies over INLINE_CRYPTO_LIMIT, go to the runtime's blocking
// pool; encryption alone of a smaller body (microseconds of work) runs on the calling task.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orn-common/error.h"
#include "wendle/options.h"
#include "wendle/pubsub.h"

namespace wendle {

// `head` followed by the packed form of `body` (with an empty `head`, the packed body alone).
// Compression and encryption run as one job of the blocking pool; options with neither, and
// encryption alone of a body up to INLINE_CRYPTO_LIMIT, on the calling task. A body whose spare
// capacity holds the header and the seal is encrypted in its own storage (pack_in_place). Errors:
// those of pack_into; a job that ends abnormally gives FunctionFailed with its text.
asio::awaitable<orn::Result<std::vector<uint8_t>>> pack(Options options, std::vector<uint8_t> body,
                                                        std::vector<uint8_t> head = {});

// The body packed in `message` from `offset` on (20 for a reply, the header's length for a
// request), at most `max_body` bytes once decompressed. Errors: those of unpack_body; a job that
// ends abnormally gives FunctionFailed with its text.
// A body decrypted without decompression is written into `reuse`'s storage (unpack_body_into).
asio::awaitable<orn::Result<std::vector<uint8_t>>> unpack(
    Options options, std::shared_ptr<const PubSubMessage> message, std::size_t offset,
    std::size_t max_body = DEFAULT_MAX_BODY, std::vector<uint8_t> reuse = {});

// An unpacked request body and the bytes of the budget it holds, given back when it goes.
struct Unpacked {
  std::vector<uint8_t> body;
  BudgetShare share;
};

// As unpack, with every buffer of the unpacking first taken from `budget`: ResourceBusy
// "unpacked bodies in flight would exceed <limit> bytes" when the budget has no room for one.
asio::awaitable<orn::Result<Unpacked>> unpack_within(Options options,
                                                     std::shared_ptr<const PubSubMessage> message,
                                                     std::size_t offset, std::size_t max_body,
                                                     std::shared_ptr<UnpackBudget> budget);

}  // namespace wendle
