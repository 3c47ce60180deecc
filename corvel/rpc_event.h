// RPC payloads inside Message frames: the kind byte, the call id, the method, the error code and
// the body, parsed without copying, and the headers that a call, a reply or an error reply put in
// front of their body (the body follows through a zero-copy send, never joined to the header).
//
//   Notification  [0x00][data]
//   Request       [0x01][call id: u32][method][0x00][params]
//   Reply         [0x11][call id: u32][result]
//   Error reply   [0x12][call id: u32][code: i16][data]
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corvel/bus_error.h"
#include "corvel/frame.h"

namespace corvel {

enum class RpcEventKind : uint8_t {
  Notification = 0x00,
  Request = 0x01,
  Reply = 0x11,
  ErrorReply = 0x12,
};
// "notifcation" (sic, as peers' logs show it), "request", "reply", "error reply".
std::string_view rpc_event_kind_text(RpcEventKind k);

// Where a payload's body starts, by its kind.
struct RpcLayout {
  RpcEventKind kind;
  size_t body_offset;
};
// Checks the layout of an RPC payload. Data errors: "Empty RPC frame", "Invalid RPC frame" (too
// short for its kind), "No RPC params block", "Unsupported RPC frame code <n>".
BusResult<RpcLayout> parse_rpc_layout(std::span<const uint8_t> payload);

// The parsed view of one received Message frame. It keeps a share of the frame; every accessor
// returns a view into the frame's buffer. Moved, never copied.
class RpcEvent {
 public:
  // Parses the payload of a Message frame. On error the frame is released.
  static BusResult<RpcEvent> parse(FramePtr frame);

  RpcEvent(RpcEvent&&) noexcept = default;
  RpcEvent& operator=(RpcEvent&&) noexcept = default;
  RpcEvent(const RpcEvent&) = delete;
  RpcEvent& operator=(const RpcEvent&) = delete;

  RpcEventKind kind() const { return kind_; }
  const FramePtr& frame() const { return frame_; }
  std::string_view sender() const { return frame_->sender(); }
  size_t body_offset() const { return body_offset_; }
  // The body: a notification's data, a request's params, a reply's result, an error's data.
  std::span<const uint8_t> payload() const { return frame_->payload().subspan(body_offset_); }
  // The call id of a request, reply or error reply; 0 for a notification.
  uint32_t id() const;
  // The method bytes of a request; empty for other kinds.
  std::span<const uint8_t> method() const;
  // The method as text; Data error (BusError::from_utf8) when it is not UTF-8, which a handler
  // answers with the bus data code and no data.
  BusResult<std::string_view> method_text() const;
  // The code of an error reply; 0 for other kinds.
  int16_t code() const;
  // An error reply as the caller's RpcError: its code, and a copy of its data (present, maybe
  // empty).
  RpcError to_rpc_error() const;

 private:
  RpcEvent(RpcEventKind kind, FramePtr frame, size_t body_offset)
      : kind_(kind), frame_(std::move(frame)), body_offset_(body_offset) {}

  RpcEventKind kind_;
  FramePtr frame_;
  size_t body_offset_;
};

// Headers that go in front of the body (sent with encode_message_head as its `header`).
inline constexpr std::array<uint8_t, 1> RPC_NOTIFICATION_HEADER{0x00};
// [0x01][id][method][0x00], exactly method length + 6 bytes; clears `out`. A method holding a NUL
// cannot be framed and is refused (Data).
BusResult<void> encode_request_header(std::vector<uint8_t>& out, uint32_t id,
                                      std::string_view method);
std::array<uint8_t, 5> reply_header(uint32_t id);
std::array<uint8_t, 7> error_reply_header(uint32_t id, int16_t code);

}  // namespace corvel

template <>
struct fmt::formatter<corvel::RpcEventKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(corvel::RpcEventKind k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(corvel::rpc_event_kind_text(k), ctx);
  }
};
