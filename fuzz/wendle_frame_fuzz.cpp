// Frames arriving on a node's RPC topic: the classifier, the request header and body readers,
// the error and result readers never crash, and whatever they accept writes back to the same
// bytes; a sender is accepted only when its reply topic is one every broker takes; what ranks a
// frame at a glance agrees with the full readers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "orn-common/utf8.h"
#include "wendle/frame.h"
#include "wendle/topic.h"

namespace {

using namespace wendle;
using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) abort();
}

void request(std::span<const uint8_t> frame) {
  auto h = parse_request_header(frame);
  // The key id at a glance is the header's, for an encrypted request whose sender is not too
  // long, whatever the sender holds.
  const auto glance = peek_request_key_id(frame);
  if (glance) {
    check(frame.size() >= REQUEST_FIXED_SIZE && (frame[2] & 0x0f) != 0);
    check(glance->data() > reinterpret_cast<const char*>(frame.data()) &&
          glance->data() + glance->size() <
              reinterpret_cast<const char*>(frame.data()) + frame.size());
  }
  if (h && h->codes.encryption != 0 && h->sender.size() <= MAX_SENDER_SIZE) {
    check(glance && *glance == std::string_view(reinterpret_cast<const char*>(h->key_id.data()),
                                                h->key_id.size()));
  }
  if (h && (h->codes.encryption == 0 || h->sender.size() > MAX_SENDER_SIZE)) check(!glance);
  if (!h) {
    check(h.error().kind == orn::ErrorKind::InvalidData);
    return;
  }
  Options o;
  o.compression = h->codes.compression;
  o.encryption = h->codes.encryption;
  o.key_id.emplace(h->key_id.begin(), h->key_id.end());
  Bytes head;
  append_request_header(head, o, h->sender);
  check(head.size() == h->body_offset);
  check(head[2] == (frame[2] & 0x3f));
  check(std::equal(head.begin() + 5, head.end(), frame.begin() + 5));
  // An accepted sender makes a reply topic every broker takes; a refused one is shown printable.
  if (check_sender(h->sender)) {
    check(h->sender.size() <= MAX_SENDER_SIZE);
    check(!mqtt_topic_fault("SVC/VANTLE/NODE/RPC/" + std::string(h->sender), TopicUse::Publish));
  } else {
    check(!topic_text_fault(quoted_topic(h->sender)));
  }

  // The packed body read as if it were unpacked.
  const auto body = frame.subspan(h->body_offset);
  auto b = parse_request_body(body);
  if (!b) {
    check(b.error().kind == orn::ErrorKind::InvalidData);
    return;
  }
  Bytes again;
  append_request_body(again, b->id, b->method, b->params);
  check(again == Bytes(body.begin(), body.end()));
  if (b->params) (void)read_value(*b->params);
}

void reply(std::span<const uint8_t> frame, const FrameInfo& info) {
  check(std::equal(info.reply_to.bytes.begin(), info.reply_to.bytes.end(), frame.begin() + 4));
  const auto body = frame.subspan(REPLY_HEADER_SIZE);
  if (info.type != FrameType::ErrorReply) {
    (void)read_value(body);
    return;
  }
  const orn::Error e = read_error_body(body);
  if (body.size() < 2) {
    check(e == orn::Error(orn::ErrorKind::InvalidData, "invalid reply err payload"));
  } else if (orn::is_utf8(body.subspan(2))) {
    // The message comes back byte for byte; the code does when it names a kind.
    Bytes again;
    append_error_body(again, e);
    check(again.size() == body.size() &&
          std::equal(again.begin() + 2, again.end(), body.begin() + 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  if (size > 0) {
    auto codes = read_options_byte(data[0]);
    if (codes) {
      Options o;
      o.compression = codes->compression;
      o.encryption = codes->encryption;
      check(options_byte(o) == (data[0] & 0x3f));
    }
  }
  auto info = classify_frame(frame);
  const auto glance = peek_frame(frame);
  check(glance.has_value() == info.has_value());
  if (!info) {
    check(info.error().kind == orn::ErrorKind::InvalidData);
    check(!peek_request_key_id(frame));
    return 0;
  }
  check(glance->type == info->type && glance->reply_to == info->reply_to);
  if (info->type == FrameType::Request) {
    request(frame);
  } else {
    check(size >= MIN_REPLY_SIZE);
    reply(frame, *info);
  }
  return 0;
}
