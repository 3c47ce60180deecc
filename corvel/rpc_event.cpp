/*
 * Turns a received frame's payload into a typed view and builds the headers for outgoing bodies.
 * parse_rpc_layout does the length checks once and yields a kind and a body offset;
 * RpcEvent::parse stores both beside the frame, and the accessors then index the payload without
 * checking again. Integers are little-endian both ways.
 */
#include "corvel/rpc_event.h"

#include <cstring>

#include "corvel/protocol.h"
#include "orn-common/utf8.h"

namespace corvel {

std::string_view rpc_event_kind_text(RpcEventKind k) {
  switch (k) {
    case RpcEventKind::Notification:
      return "notifcation";
    case RpcEventKind::Request:
      return "request";
    case RpcEventKind::Reply:
      return "reply";
    case RpcEventKind::ErrorReply:
      return "error reply";
  }
  // The switch has no default, so a value cast from outside the four enumerators ends up here.
  return "request";
}

BusResult<RpcLayout> parse_rpc_layout(std::span<const uint8_t> p) {
  if (p.empty()) return bus_fail(BusError::data("Empty RPC frame"));
  auto too_short = [] { return bus_fail(BusError::data("Invalid RPC frame")); };
  switch (p[0]) {
    case 0x00:
      return RpcLayout{RpcEventKind::Notification, 1};
    case 0x01: {
      // The smallest request is the code byte, four id bytes and the NUL of an empty method. Past
      // this check, size minus 5 cannot wrap around.
      if (p.size() < 6) return too_short();
      // The search skips the id, whose bytes may be zero, and stops at the first NUL; later ones
      // belong to the params.
      const void* nul = std::memchr(p.data() + 5, 0, p.size() - 5);
      if (!nul) return bus_fail(BusError::data("No RPC params block"));
      return RpcLayout{RpcEventKind::Request,
                       static_cast<size_t>(static_cast<const uint8_t*>(nul) - p.data()) + 1};
    }
    case 0x11:
      if (p.size() < 5) return too_short();
      return RpcLayout{RpcEventKind::Reply, 5};
    case 0x12:
      if (p.size() < 7) return too_short();
      return RpcLayout{RpcEventKind::ErrorReply, 7};
    default:
      return bus_fail(BusError::data(fmt::format("Unsupported RPC frame code {}", p[0])));
  }
}

BusResult<RpcEvent> RpcEvent::parse(FramePtr frame) {
  auto layout = parse_rpc_layout(frame->payload());
  if (!layout) return bus_fail(std::move(layout.error()));
  return RpcEvent(layout->kind, std::move(frame), layout->body_offset);
}

uint32_t RpcEvent::id() const {
  if (kind_ == RpcEventKind::Notification) return 0;
  return load_u32le(frame_->payload().data() + 1);
}

std::span<const uint8_t> RpcEvent::method() const {
  if (kind_ != RpcEventKind::Request) return {};
  // The offset also counts the code byte, the id and the NUL: for "test" it is 10, so 10 - 6
  // leaves 4 bytes.
  return frame_->payload().subspan(5, body_offset_ - 6);
}

BusResult<std::string_view> RpcEvent::method_text() const {
  const auto m = method();
  if (auto e = orn::check_utf8(m)) return bus_fail(BusError::from_utf8(*e));
  return std::string_view(reinterpret_cast<const char*>(m.data()), m.size());
}

int16_t RpcEvent::code() const {
  if (kind_ != RpcEventKind::ErrorReply) return 0;
  // Bytes 88 82 load as 0x8288, or 33416, which the cast turns into -32120.
  return static_cast<int16_t>(load_u16le(frame_->payload().data() + 5));
}

RpcError RpcEvent::to_rpc_error() const {
  const auto body = payload();
  return RpcError{code(), std::vector<uint8_t>(body.begin(), body.end())};
}

BusResult<void> encode_request_header(std::vector<uint8_t>& out, uint32_t id,
                                      std::string_view method) {
  // A refusal returns before out is cleared, so its previous bytes stay. The method must not point
  // into out.
  if (auto r = check_text("method", method); !r) return r;
  out.clear();
  out.reserve(method.size() + 6);
  out.resize(5);
  out[0] = static_cast<uint8_t>(RpcEventKind::Request);
  store_u32le(out.data() + 1, id);
  out.insert(out.end(), method.begin(), method.end());
  out.push_back(0);
  return {};
}

std::array<uint8_t, 5> reply_header(uint32_t id) {
  std::array<uint8_t, 5> h;
  h[0] = static_cast<uint8_t>(RpcEventKind::Reply);
  store_u32le(h.data() + 1, id);
  return h;
}

std::array<uint8_t, 7> error_reply_header(uint32_t id, int16_t code) {
  std::array<uint8_t, 7> h;
  h[0] = static_cast<uint8_t>(RpcEventKind::ErrorReply);
  store_u32le(h.data() + 1, id);
  store_u16le(h.data() + 5, static_cast<uint16_t>(code));
  return h;
}

}  // namespace corvel
