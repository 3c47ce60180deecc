// One data frame received from the broker, shared by reference counting and never changed after
// the reader made it: consumers (the RPC layer, the services' frame handlers) read the sender,
// the topic and the payload through it without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvel/bus_error.h"
#include "corvel/protocol.h"

namespace corvel {

class Frame;
using FramePtr = std::shared_ptr<const Frame>;

class Frame {
 public:
  // A record holding a copy of the parsed frame's data block (one allocation of its length).
  static FramePtr copy_of(const FrameView& v);
  // A record that keeps `storage`, the block of memory the parsed frame's data lies in.
  static FramePtr adopt(const FrameView& v, std::unique_ptr<uint8_t[]> storage);
  // A record over a data block that the reader assembled itself; split as split_frame_block.
  static BusResult<FramePtr> from_block(FrameKind kind, std::vector<uint8_t> block, bool realtime);

  FrameKind kind() const { return kind_; }
  // The name of the client that sent the frame.
  std::string_view sender() const { return text(0, sender_len_); }
  // Present for Publish frames only.
  std::optional<std::string_view> topic() const;
  // The whole data block as received: sender, separators, topic and payload.
  std::span<const uint8_t> data() const { return data_; }
  size_t payload_pos() const { return payload_pos_; }
  std::span<const uint8_t> payload() const { return data().subspan(payload_pos_); }
  // True when the broker flagged the frame realtime.
  bool realtime() const { return realtime_; }

  // Only the factories above can name the key, so every record is split consistently.
  class Key {
    friend class Frame;
    Key() = default;
  };
  // The bytes are `block` whole, or those of `v` inside `storage` when that is given.
  Frame(Key, const FrameView& v, std::vector<uint8_t> block, std::unique_ptr<uint8_t[]> storage);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  std::string_view text(size_t pos, size_t len) const {
    return {reinterpret_cast<const char*>(data_.data()) + pos, len};
  }

  // One of the two owns the bytes that `data_` views.
  std::vector<uint8_t> block_;
  std::unique_ptr<uint8_t[]> storage_;
  std::span<const uint8_t> data_;
  FrameKind kind_;
  bool realtime_;
  bool has_topic_;
  size_t sender_len_;
  size_t topic_len_;
  size_t payload_pos_;
};

}  // namespace corvel
