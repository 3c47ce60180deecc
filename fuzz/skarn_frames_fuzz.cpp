// What a skarn client reads from a broken or hostile server, and what the server double reads
// from a client. The first input byte chooses the frame limit; the rest is a data stream, read
// record by record as the client's data reader does. Checked:
// - no crash, no allocation from a declared length (a frame over the limit stops the stream
//   before anything is held for it; libFuzzer's malloc limit catches the opposite);
// - every message accepted splits into a valid UTF-8 topic and the rest, and re-encodes to the
//   bytes it came from;
// - every acknowledgement byte maps to success, access denied or a server error;
// - the login and topic-list readers of the server double accept or refuse without faults.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "orn-common/utf8.h"
#include "skarn/frame.h"

namespace {

using namespace skarn;

void check(bool ok) {
  if (!ok) abort();
}

// One record of the data stream at the front of `in`; false when the stream ends or fails.
bool next_record(std::span<const uint8_t>& in, uint64_t limit) {
  if (in.empty()) return false;
  const uint8_t kind = in[0];
  in = in.subspan(1);
  if (kind == DATA_NOP) return true;
  if (kind != DATA_MESSAGE) return false;  // the client says bye
  if (in.size() < 5) return false;         // early eof
  const uint8_t priority = in[0];
  const uint32_t length = load_u32_le(in.data() + 1);
  in = in.subspan(5);
  if (!check_frame_length(length, limit)) return false;
  if (in.size() < length) return false;  // early eof
  const auto frame = in.first(length);
  in = in.subspan(length);
  auto topic_len = parse_message_frame(frame);
  if (!topic_len) {
    check(topic_len.error().kind == ErrorKind::InvalidData);
    return true;  // skipped, the stream goes on
  }
  const auto topic = frame.first(*topic_len);
  check(orn::is_utf8(topic));
  check(*topic_len < frame.size() && frame[*topic_len] == 0);
  Bytes again;
  const auto data = frame.subspan(*topic_len + 1);
  check(encode_message_record(priority,
                              std::string_view(reinterpret_cast<const char*>(topic.data()),
                                               topic.size()),
                              data, again)
            .has_value());
  check(again.size() == 6 + frame.size());
  check(std::equal(frame.begin(), frame.end(), again.begin() + 6));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t limit = uint64_t(1) << (data[0] % 24);
  std::span<const uint8_t> in(data + 1, size - 1);

  for (uint8_t b : in.first(std::min<size_t>(in.size(), 16))) {
    const auto r = decode_ack(b);
    check(r.has_value() == (b == ACK_OK));
    if (!r) {
      check(r.error().kind == (b == ACK_ACCESS_DENIED ? ErrorKind::AccessDenied : ErrorKind::Io));
    }
  }

  if (auto login = parse_login(in)) {
    check(login->user.size() + 1 + login->password.size() == in.size());
  }
  size_t topics = 0;
  (void)for_each_topic(in, [&](std::string_view t) {
    check(orn::is_utf8(t));
    ++topics;
  });
  check(topics <= in.size() + 1);

  auto stream = in;
  while (next_record(stream, limit)) {
  }
  return 0;
}
