// Bus frames from a broken or hostile peer, arriving in arbitrary pieces. The first input byte
// chooses the piece sizes; the rest is the stream. Checked, for the client's parser of broker
// frames and the broker double's parser of client frames:
// - no crash, no allocation from a declared length (libFuzzer's malloc limit catches it);
// - the frames found when the stream arrives in pieces are exactly those found in one piece;
// - every frame found encodes back to the bytes it was parsed from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvel/frame.h"
#include "corvel/protocol.h"
#include "corvel/read_buffer.h"
#include "fuzz/split_input.h"

namespace {

using namespace corvel;

void check(bool ok) {
  if (!ok) abort();
}

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

using orn::fuzz::Pieces;

// ---- broker frames, as the client reads them ---------------------------------------------------

std::string describe(const ServerStep& s) {
  switch (s.event) {
    case ServerEvent::NeedMore:
      return "more " + std::to_string(s.missing) + (s.in_data ? "d" : "h");
    case ServerEvent::Nop:
      return "nop";
    case ServerEvent::Ack:
      return "ack " + std::to_string(s.op_id) + " " + std::to_string(s.result);
    case ServerEvent::Data:
      break;
  }
  const FrameView& v = s.frame;
  // The block encodes back from its parts.
  std::vector<uint8_t> head;
  check(encode_delivery_head(head, v.kind, v.sender, v.topic.value_or(""), v.realtime,
                             v.payload().size())
            .has_value());
  check(str(std::span(head).subspan(SERVER_HEADER_LEN)) + str(v.payload()) == str(v.data));
  const FramePtr f = Frame::copy_of(v);
  check(f->sender() == v.sender && f->topic() == v.topic && f->payload_pos() == v.payload_pos);
  return "data " + std::to_string(static_cast<int>(v.kind)) + (v.realtime ? "r " : " ") +
         str(v.data);
}

template <class Parse, class Describe>
std::vector<std::string> whole(std::span<const uint8_t> in, Parse parse, Describe describe) {
  std::vector<std::string> out;
  for (;;) {
    auto s = parse(in);
    if (!s) {
      out.push_back("error " + s.error().display());
      return out;
    }
    out.push_back(describe(*s));
    if (s->consumed == 0) return out;
    in = in.subspan(s->consumed);
  }
}

template <class Parse, class Describe>
std::vector<std::string> in_pieces(uint8_t seed, std::span<const uint8_t> in, Parse parse,
                                   Describe describe) {
  std::vector<std::string> out;
  Pieces pieces(seed);
  ReadBuffer rb(pieces.max);
  size_t want = 1;
  for (;;) {
    // Drain every whole frame, as the reader does after each read.
    for (;;) {
      auto s = parse(rb.data());
      if (!s) {
        out.push_back("error " + s.error().display());
        return out;
      }
      if (s->consumed == 0) {
        want = s->missing;
        if (in.empty()) {
          out.push_back(describe(*s));
          return out;
        }
        break;
      }
      out.push_back(describe(*s));
      // A large frame may take the buffer's storage with it; the bytes after it stay.
      const uint8_t* front = rb.data().data();
      if (auto storage = rb.release_front(s->consumed)) {
        check(storage.get() <= front);  // the frame's own bytes, not a copy
      } else {
        rb.consume(s->consumed);
      }
    }
    auto room = rb.prepare(want);
    check(!room.empty());
    const size_t n = std::min({room.size(), pieces.next(), in.size()});
    std::copy_n(in.begin(), n, room.begin());
    rb.commit(n);
    in = in.subspan(n);
  }
}

// ---- client frames, as the broker double reads them --------------------------------------------

std::string describe_client(const ClientStep& s) {
  if (!s.complete) return "more " + std::to_string(s.missing) + (s.in_data ? "d" : "h");
  const ClientFrame& f = s.frame;
  std::vector<uint8_t> head;
  std::span<const uint8_t> second = f.payload;
  switch (f.op) {
    case FrameOp::Message:
      check(encode_message_head(head, f.op_id, f.target, f.qos, {}, f.payload.size()).has_value());
      break;
    case FrameOp::Broadcast:
      check(encode_broadcast_head(head, f.op_id, f.target, f.qos, f.payload.size()).has_value());
      break;
    case FrameOp::PublishTopic:
      check(encode_publish_head(head, f.op_id, f.topic, f.qos, f.payload.size()).has_value());
      break;
    case FrameOp::PublishTopicFor:
      check(encode_publish_for_head(head, f.op_id, f.topic, f.receiver, f.qos, f.payload.size())
                .has_value());
      break;
    default: {
      // Nop and the subscription ops: the header alone is the first block, the block itself the
      // second; the topics read back join to the block.
      const auto h = client_header(f.op_id, f.op, f.qos, static_cast<uint32_t>(f.data.size()));
      head.assign(h.begin(), h.end());
      std::string joined;
      TopicReader topics(f.data);
      bool first = true;
      while (auto t = topics.next()) {
        if (!first) joined.push_back('\0');
        joined += *t;
        first = false;
      }
      check(joined == str(f.data));
      check(f.payload.empty());
      second = f.data;
      break;
    }
  }
  check(str(std::span(head).subspan(CLIENT_HEADER_LEN)) + str(second) == str(f.data));
  check(head.size() >= CLIENT_HEADER_LEN && load_u32le(head.data() + 5) == f.data.size());
  return "frame " + str(std::span(head).first(CLIENT_HEADER_LEN)) + str(f.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const std::span<const uint8_t> in(data + 1, size - 1);

  auto server = [](std::span<const uint8_t> b) { return parse_server_frame(b); };
  check(whole(in, server, describe) == in_pieces(seed, in, server, describe));

  auto client = [](std::span<const uint8_t> b) { return parse_client_frame(b); };
  check(whole(in, client, describe_client) == in_pieces(seed, in, client, describe_client));
  return 0;
}
