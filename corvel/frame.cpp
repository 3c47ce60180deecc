/*
 * Builds frame records that own their bytes and keep lengths and an offset from the parsed view,
 * from which the accessors cut each part.
 */
#include "corvel/frame.h"

namespace corvel {

// The parameters are already moved from when data_ is set, so it reads the members; block_ and
// storage_ must stay declared before it.
Frame::Frame(Key, const FrameView& v, std::vector<uint8_t> block,
             std::unique_ptr<uint8_t[]> storage)
    : block_(std::move(block)),
      storage_(std::move(storage)),
      data_(storage_ ? v.data : std::span<const uint8_t>(block_)),
      kind_(v.kind),
      realtime_(v.realtime),
      has_topic_(v.topic.has_value()),
      sender_len_(v.sender.size()),
      topic_len_(v.topic ? v.topic->size() : 0),
      payload_pos_(v.payload_pos) {}

FramePtr Frame::adopt(const FrameView& v, std::unique_ptr<uint8_t[]> storage) {
  return std::make_shared<const Frame>(Key(), v, std::vector<uint8_t>(), std::move(storage));
}

FramePtr Frame::copy_of(const FrameView& v) {
  return std::make_shared<const Frame>(Key(), v, std::vector<uint8_t>(v.data.begin(), v.data.end()),
                                       nullptr);
}

BusResult<FramePtr> Frame::from_block(FrameKind kind, std::vector<uint8_t> block, bool realtime) {
  auto v = split_frame_block(kind, block, realtime);
  if (!v) return bus_fail(std::move(v.error()));
  // With null storage the constructor views block_ and takes only lengths and flags from the view.
  return std::make_shared<const Frame>(Key(), *v, std::move(block), nullptr);
}

std::optional<std::string_view> Frame::topic() const {
  if (!has_topic_) return std::nullopt;
  // Skips one separator byte: after a 5-byte sender the topic starts at 6.
  return text(sender_len_ + 1, topic_len_);
}

}  // namespace corvel
