// RPC payloads of received Message frames: parse never crashes, and every payload it accepts
// encodes back from its parts to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel/rpc_event.h"

namespace {

using namespace corvel;

void check(bool ok) {
  if (!ok) abort();
}

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The sender name and its closing zero byte go in front of the input, so the frame's sender is
  // always "s" and the fuzzer's bytes are exactly the RPC payload.
  std::vector<uint8_t> block = {'s', 0};
  block.insert(block.end(), data, data + size);
  auto frame = Frame::from_block(FrameKind::Message, std::move(block), false);
  check(frame.has_value());
  const std::string payload(reinterpret_cast<const char*>(data), size);

  auto ev = RpcEvent::parse(*frame);
  if (!ev) {
    check(ev.error().kind == BusErrorKind::Data);
    return 0;
  }
  check(ev->sender() == "s");
  std::string head;
  switch (ev->kind()) {
    case RpcEventKind::Notification:
      head = str(RPC_NOTIFICATION_HEADER);
      break;
    case RpcEventKind::Request: {
      const auto method = ev->method();
      std::vector<uint8_t> h;
      // The header encoder can refuse, so its result is checked too: a method name that parse
      // accepted must also be one the encoder takes.
      check(encode_request_header(h, ev->id(),
                                  {reinterpret_cast<const char*>(method.data()), method.size()})
                .has_value());
      head = str(h);
      (void)ev->method_text();
      break;
    }
    case RpcEventKind::Reply:
      head = str(reply_header(ev->id()));
      break;
    case RpcEventKind::ErrorReply: {
      head = str(error_reply_header(ev->id(), ev->code()));
      const RpcError e = ev->to_rpc_error();
      // The error's data must be present even when the payload is empty, with size 0 in that case.
      check(e.code == ev->code() && e.data && e.data->size() == ev->payload().size());
      break;
    }
  }
  // The body offset counts from the start of the RPC payload, so the two sender bytes put in front
  // are not part of it.
  check(head.size() == ev->body_offset());
  check(head + str(ev->payload()) == payload);
  return 0;
}
