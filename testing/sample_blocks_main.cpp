// orn-sample-blocks: writes mailbox block files of sample item states, the way the collector
// fills a mailbox, for the demo and for tests of block replay.
//
//   orn-sample-blocks DIR BLOCKS [STATES_PER_BLOCK]
//
// A mailbox in DIR takes STATES_PER_BLOCK states (default 3) per block, each the MessagePack map
// of a FullItemState in a frame of the state kind, and is rotated between blocks. Blocks are named
// by the second they were opened in, so BLOCKS blocks take about BLOCKS - 1 seconds. The states
// cycle through four items of the "demo" group: a temperature sensor (float), a pump unit (0 or 1,
// with an action counter), a mode variable (text) and a flow sensor (a map). Prints each block file
// written with its size.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kst-mailbox/mailbox.h"
#include "orn-common/item_state.h"
#include "orn-common/runtime/runtime.h"

namespace {

using orn::Result;
using orn::Value;

constexpr std::string_view kUsage = "usage: orn-sample-blocks DIR BLOCKS [STATES_PER_BLOCK]\n";

std::optional<uint64_t> positive(std::string_view text, uint64_t max) {
  uint64_t n = 0;
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > max) return std::nullopt;
  return n;
}

// The i-th sample state (counting from 0), stamped `t` seconds.
Result<orn::FullItemState> sample_state(uint64_t i, double t) {
  static constexpr std::string_view kItems[] = {"sensor:demo/temp", "unit:demo/pump",
                                                "lvar:demo/mode", "sensor:demo/flow"};
  auto oid = orn::OID::parse(kItems[i % 4]);
  if (!oid) return orn::fail(std::move(oid.error()));
  orn::FullItemState s;
  s.oid = std::move(*oid);
  s.status = 1;
  s.ieid = {1, i + 1};
  s.t = t;
  switch (i % 4) {
    case 0:
      s.value = Value::f64(20.5 + 0.25 * static_cast<double>(i));
      break;
    case 1:
      s.value = Value::u64((i / 4) % 2);
      s.act = i / 4 + 1;
      break;
    case 2:
      s.value = Value::string((i / 4) % 2 == 0 ? "auto" : "manual");
      break;
    default:
      s.value = Value::map({{Value::string("rate"), Value::f64(1.5 * static_cast<double>(i))},
                            {Value::string("unit"), Value::string("m3/h")}});
      break;
  }
  return s;
}

asio::awaitable<Result<void>> write_blocks(std::string dir, uint64_t blocks, uint64_t per_block) {
  kst_mailbox::MailboxOptions options;
  options.path = dir;
  options.block_ttl = std::chrono::hours(1);
  options.keep = std::chrono::hours(24);
  options.cleanup_period = std::chrono::hours(1);
  options.max_block_size = 1u << 30;  // rotated here, never by size
  options.queue_size = 64;
  options.auto_enabled = true;
  auto mailbox = co_await kst_mailbox::Mailbox::create("sample", options);
  if (!mailbox) co_return orn::fail(std::move(mailbox.error()));

  const double t0 =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Result<void> result;
  orn::msgpack::Buffer payload;
  for (uint64_t b = 0; b < blocks && result; ++b) {
    if (b > 0) result = co_await (*mailbox)->rotate();
    for (uint64_t k = 0; k < per_block && result; ++k) {
      const uint64_t i = b * per_block + k;
      auto state = sample_state(i, t0 + 0.001 * static_cast<double>(i));
      if (!state) {
        result = orn::fail(std::move(state.error()));
        break;
      }
      payload.clear();
      orn::write_msgpack(payload, *state);
      auto shared = std::make_shared<const kst_mailbox::Bytes>(payload);
      result = co_await (*mailbox)->push(kst_mailbox::FRAME_KIND_STATE, std::move(shared),
                                         kst_mailbox::PushFlags{.wait = true});
    }
  }
  // Closing writes out the last block whatever happened before.
  auto closed = co_await (*mailbox)->close();
  if (!result) co_return result;
  if (!closed) co_return closed;
  auto listed = co_await (*mailbox)->list_blocks();
  if (!listed) co_return orn::fail(std::move(listed.error()));
  for (const auto& block : *listed) fmt::print("{} {} bytes\n", block.path, block.size);
  co_return Result<void>();
}

}  // namespace

int main(int argc, char** argv) {
  orn::rt::process_hygiene();
  if (argc < 3 || argc > 4) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const auto blocks = positive(argv[2], 1000);
  const auto per_block = argc == 4 ? positive(argv[3], 100000) : std::optional<uint64_t>(3);
  if (!blocks || !per_block) {
    fmt::print(stderr,
               "orn-sample-blocks: BLOCKS (1 to 1000) and STATES_PER_BLOCK (1 to 100000) "
               "are positive whole numbers\n{}",
               kUsage);
    return 2;
  }
  orn::rt::Runtime rt(1);
  auto done = rt.block_on(write_blocks(argv[1], *blocks, *per_block));
  if (!done) {
    fmt::print(stderr, "orn-sample-blocks: writing blocks into {}: {}\n", argv[1],
               done.error().display());
    return 1;
  }
  return 0;
}
