#include "wendle/pack.h"

#include <exception>
#include <span>
#include <utility>

#include "orn-common/runtime/runtime.h"

namespace wendle {

namespace {

// Runs `job` on the blocking pool; what it throws (memory exhausted, a fault) becomes an error.
template <class Job, class T = std::vector<uint8_t>>
asio::awaitable<orn::Result<T>> on_blocking_pool(Job job) {
  try {
    co_return co_await orn::rt::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return orn::fail(orn::ErrorKind::FunctionFailed, e.what());
  }
}

// Whether the work is small enough to do on the calling task: AES-GCM alone over a body this
// size takes microseconds, less than the two thread hand-overs of a blocking-pool job, which
// dominate a small request's round trip. Compression always goes to the pool.
bool inline_work(const Options& options, std::size_t size) {
  return options.compression == 0 && size <= INLINE_CRYPTO_LIMIT;
}

}  // namespace

asio::awaitable<orn::Result<std::vector<uint8_t>>> pack(Options options, std::vector<uint8_t> body,
                                                        std::vector<uint8_t> head) {
  if (options.compression == 0 && options.encryption == 0) {
    if (head.empty()) co_return std::move(body);
    head.insert(head.end(), body.begin(), body.end());
    co_return std::move(head);
  }
  if (inline_work(options, body.size())) {
    if (auto r = pack_into(options, body, head); !r) co_return orn::fail(r.error());
    co_return std::move(head);
  }
  auto job = [options = std::move(options), body = std::move(body),
              out = std::move(head)]() mutable -> orn::Result<std::vector<uint8_t>> {
    auto in_place = pack_in_place(options, out, body);
    if (!in_place) return orn::fail(in_place.error());
    if (*in_place) return std::move(body);
    if (auto r = pack_into(options, body, out); !r) return orn::fail(r.error());
    return std::move(out);
  };
  co_return co_await on_blocking_pool(std::move(job));
}

asio::awaitable<orn::Result<std::vector<uint8_t>>> unpack(
    Options options, std::shared_ptr<const PubSubMessage> message, std::size_t offset,
    std::size_t max_body, std::vector<uint8_t> reuse) {
  const bool plain = inline_work(options, message->data().size());
  // The job holds the message and the buffer: they stay valid even if this task is cancelled
  // meanwhile.
  auto job = [options = std::move(options), message = std::move(message), offset, max_body,
              out = std::move(reuse)]() mutable -> orn::Result<std::vector<uint8_t>> {
    auto r = unpack_body_into(options, message->data(), offset, max_body, out);
    if (!r) return orn::fail(r.error());
    return std::move(out);
  };
  if (plain) co_return job();
  co_return co_await on_blocking_pool(std::move(job));
}

asio::awaitable<orn::Result<Unpacked>> unpack_within(Options options,
                                                     std::shared_ptr<const PubSubMessage> message,
                                                     std::size_t offset, std::size_t max_body,
                                                     std::shared_ptr<UnpackBudget> budget) {
  const bool plain = inline_work(options, message->data().size());
  // The job owns the share: a task cancelled meanwhile drops the job's result, and with it the
  // bytes it holds.
  auto job = [options = std::move(options), message = std::move(message), offset, max_body,
              budget = std::move(budget)]() mutable -> orn::Result<Unpacked> {
    Unpacked out{{}, BudgetShare(std::move(budget))};
    auto body = unpack_body(options, message->data(), offset, max_body, &out.share);
    if (!body) return orn::fail(std::move(body.error()));
    out.body = std::move(*body);
    return out;
  };
  if (plain) co_return job();
  co_return co_await on_blocking_pool<decltype(job), Unpacked>(std::move(job));
}

}  // namespace wendle
