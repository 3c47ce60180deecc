// What the MQTT transport reads from a broken or hostile broker. The first two input bytes choose
// the largest packet accepted; the rest is the stream from the broker, split into packets as the
// transport's reader does. Checked:
// - no crash, no allocation from a declared length (a packet over the limit stops the stream
//   before any of its body is kept; libFuzzer's malloc limit catches the opposite);
// - every packet decoded lies within the bytes it came from, and a PUBLISH's topic is UTF-8
//   without U+0000 or a wildcard, its payload the rest of the packet, written back the same way;
// - every SUBACK return code is a granted qos or the refusal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "orn-common/utf8.h"
#include "wendle/mqtt_packet.h"

namespace {

using namespace wendle::mqtt;

void check(bool ok) {
  if (!ok) abort();
}

void check_packet(const FixedHeader& h, std::span<const uint8_t> body, const Packet& p) {
  if (const auto* pub = std::get_if<PublishIn>(&p)) {
    check(orn::is_utf8(pub->topic) && !pub->topic.empty());
    for (char c : pub->topic) check(c != '\0' && c != '+' && c != '#');
    check(pub->qos <= 2 && (pub->qos == 0) == (pub->packet_id == 0));
    check(pub->payload.data() == body.data() + pub->payload_offset);
    check(pub->payload_offset + pub->payload.size() == body.size());
    check(reinterpret_cast<const uint8_t*>(pub->topic.data()) == body.data() + pub->topic_offset);
    std::vector<uint8_t> again;
    append_publish_head(again, pub->topic, pub->qos, pub->packet_id, pub->dup, pub->payload.size());
    // The same fields after a fixed header of its own (the broker's may be padded).
    std::size_t skip = 1;
    while (again[skip] & 0x80) ++skip;
    ++skip;
    check(again.size() - skip == pub->payload_offset);
    check(std::equal(again.begin() + static_cast<std::ptrdiff_t>(skip), again.end(), body.begin()));
    check((again[0] & 0x0e) == (h.flags & 0x0e));
  }
  if (const auto* sub = std::get_if<Suback>(&p)) {
    for (uint8_t c : sub->return_codes) check(c <= 2 || c == SUBACK_FAILURE);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t max_packet = std::size_t{data[0]} << 8 | data[1];
  std::span<const uint8_t> in(data + 2, size - 2);
  while (!in.empty()) {
    auto h = parse_fixed_header(in, max_packet + 2);
    if (!h || !*h) return 0;  // refused, or the stream ends inside a header
    check((*h)->total() <= max_packet + 2);
    if ((*h)->total() > in.size()) return 0;  // the stream ends inside the packet
    const auto body = in.subspan((*h)->header_size, (*h)->remaining);
    auto p = decode_packet(**h, body);
    if (!p) return 0;  // the transport ends the connection
    check_packet(**h, body, *p);
    in = in.subspan((*h)->total());
  }
  return 0;
}
