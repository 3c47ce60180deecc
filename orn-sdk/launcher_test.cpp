/*
 * Feeds start frames through real pipes to read_start_frame and checks the payload or the exact
 * error text it gives. Small inputs are written whole before the read begins, while a payload too
 * big for that comes from a second thread. Pipe owns both ends, and closing the writer is what
 * turns missing bytes into an end of input instead of an endless wait.
 */
#include "orn-sdk/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace orn {
namespace {

using Bytes = std::vector<uint8_t>;

// A pipe holding `bytes`, its write end closed unless `keep_open`.
struct Pipe {
  int rd = -1, wr = -1;
  explicit Pipe(const Bytes& bytes, bool keep_open = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
    // Nothing reads yet, so `bytes` must fit in the pipe's buffer or this write blocks for good.
    EXPECT_EQ(::write(wr, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (!keep_open) close_writer();
  }
  ~Pipe() {
    ::close(rd);
    close_writer();
  }
  void close_writer() {
    // Setting wr to -1 makes a second call harmless: the destructor calls this again after an
    // early close, when the number may already belong to another descriptor.
    if (wr >= 0) ::close(wr);
    wr = -1;
  }
  // What is left to read (the writer must be closed).
  Bytes rest() {
    Bytes out;
    uint8_t buf[256];
    ssize_t n;
    while ((n = ::read(rd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
};

std::string outcome(const Result<Bytes>& r) {
  if (!r) return r.error().debug();
  return "payload of " + std::to_string(r->size());
}

TEST(StartFrame, ReadsExactlyTheFrame) {
  struct Row {
    const char* what;
    Bytes in;
    std::string out;
    // A row that leaves this out expects the reader to have consumed the whole input.
    Bytes rest = {};
  } rows[] = {
      {"empty input",
       {},
       R"(Error { kind: IOError, message: Some("failed to fill whole buffer") })"},
      {"first byte 0x02",
       {0x02, 0x03, 0, 0, 0},
       R"(Error { kind: InvalidData, message: Some("invalid payload") })",
       {0x03, 0, 0, 0}},
      {"length cut short",
       {0x01, 0x03, 0},
       R"(Error { kind: IOError, message: Some("failed to fill whole buffer") })"},
      {"payload cut short",
       {0x01, 0x03, 0, 0, 0, 0xaa},
       R"(Error { kind: IOError, message: Some("failed to fill whole buffer") })"},
      {"length 4 GiB, 3 bytes",
       {0x01, 0xff, 0xff, 0xff, 0xff, 1, 2, 3},
       R"(Error { kind: IOError, message: Some("failed to fill whole buffer") })"},
      {"length 0", {0x01, 0, 0, 0, 0, 0x00}, "payload of 0", {0x00}},
      {"frame then keep-alives",
       {0x01, 0x02, 0, 0, 0, 0xc3, 0xc2, 0x00, 0x00},
       "payload of 2",
       {0x00, 0x00}},
  };
  for (const auto& r : rows) {
    Pipe p(r.in);
    EXPECT_EQ(outcome(read_start_frame(p.rd)), r.out) << r.what;
    // Proves that nothing past the frame is taken. In the last row 0x01, the length 2 and two
    // payload bytes are consumed, and the two 0x00 bytes stay for whoever reads the descriptor
    // next.
    EXPECT_EQ(p.rest(), r.rest) << r.what;
  }
}

TEST(StartFrame, PayloadLargerThanOneReadArrivesWhole) {
  const size_t n = 300000;
  // The length goes out low byte first: 300000 is 0x0493e0, so e0 93 04, and the top byte is 0.
  Bytes frame{0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
              static_cast<uint8_t>(n >> 16), 0};
  Pipe p({}, true);
  // The frame exceeds a pipe's default capacity, so writing it on the reading thread would block
  // before the first read.
  std::thread writer([&] {
    Bytes payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t off = 0;
    while (off < frame.size())
      off += static_cast<size_t>(::write(p.wr, frame.data() + off, frame.size() - off));
    p.close_writer();
  });
  auto got = read_start_frame(p.rd);
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // terminates the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().debug();
  ASSERT_EQ(got->size(), n);
  // The step is no multiple of 256, the pattern's period, so neighbouring samples differ (0, 21,
  // 42) and shifted data shows.
  for (size_t i = 0; i < n; i += 4099) EXPECT_EQ((*got)[i], static_cast<uint8_t>(i * 7));
}

}  // namespace
}  // namespace orn
