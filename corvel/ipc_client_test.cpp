/*
 * Exercises IpcClient from the far end of its stream, first against scripted peers and then
 * against a real broker. A scripted peer runs its body beside the client, writes exact broker
 * bytes and records what arrives; the recorded bytes are compared after join(), which orders the
 * two sides. The later cases are parameterised and run the same operations against a broker inside
 * the process or as an executable, over a UNIX-domain socket or TCP. Coroutine bodies run through
 * block_on and leave with co_return when a step they depend on fails, because the plain return
 * inside gtest's ASSERT macros does not compile in a coroutine.
 */
#include "corvel/ipc_client.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orn-common/log.h"
#include "orn-common/runtime/runtime.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker.h"
#include "testing/broker_process.h"
#include "testing/test_support.h"

namespace corvel {
namespace {

using namespace corvel::test;
using orn::rt::Clock;
using orn::rt::Runtime;

// The bytes of one client frame.
// Made whole at once, so that an optimising compiler sees the bounds of every write.
std::vector<uint8_t> client_frame(uint32_t op_id, uint8_t op, std::string_view data) {
  // The layout is the op id in bytes 0 to 3, the operation in byte 4, the data length in bytes 5
  // to 8, then the data, both numbers little-endian. client_frame(7, 0x03, "t") gives 07 00 00 00,
  // 03, 01 00 00 00, 74.
  std::vector<uint8_t> out(CLIENT_HEADER_LEN + data.size());
  store_u32le(out.data(), op_id);
  out[4] = op;
  store_u32le(out.data() + 5, static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + CLIENT_HEADER_LEN);
  return out;
}

// The bytes of one broker data frame.
std::vector<uint8_t> broker_frame(FrameKind kind, std::string_view data, bool realtime = false) {
  // Unlike a client frame this begins with the kind, and the length sits unaligned in bytes 1 to
  // 4; the realtime flag in byte 5 closes the header. The length counts the data alone, so "a\0hi"
  // is announced as 4.
  std::vector<uint8_t> out(SERVER_HEADER_LEN + data.size());
  out[0] = static_cast<uint8_t>(kind);
  store_u32le(out.data() + 1, static_cast<uint32_t>(data.size()));
  out[5] = realtime ? 1 : 0;
  std::copy(data.begin(), data.end(), out.begin() + SERVER_HEADER_LEN);
  return out;
}

// The topic of a received frame, for expectations.
std::string topic_of(const std::optional<FramePtr>& f) {
  // An empty optional and a null pointer both give "<no frame>", while a frame without a topic
  // gives "<no topic>". A failed comparison thus prints which of the two happened instead of
  // dereferencing nothing.
  if (!f || !*f) return "<no frame>";
  return std::string((*f)->topic().value_or("<no topic>"));
}

// Turns a result into something that compares with a BusError in one step: success becomes
// nullopt, which equals no error, so an unexpected success fails the comparison as a wrong error
// does.
std::optional<BusError> error_of(const BusResult<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// ---- connecting -------------------------------------------------------------------------------

TEST(IpcConnect, PathChoosesUnixSocketOrTcp) {
  // A leading "/" decides before anything else, so "/tmp/x:80" is a socket although it looks like
  // host:port. A slash further in does not count: "relative/bus" has neither the prefix nor a
  // known suffix and is taken as TCP, as is the empty path.
  struct Case {
    std::string_view path;
    bool unix_socket;
  } cases[] = {
      {"/run/corvel.sock", true},   {"/tmp/x:80", true},     {"bus.sock", true},
      {"bus.socket", true},         {"bus.ipc", true},       {"127.0.0.1:7777", false},
      {"broker.local:7777", false}, {"relative/bus", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unix_socket_path(c.path), c.unix_socket) << c.path;
}

TEST(IpcConnect, ExchangeEchoesTheGreetingAndSendsTheNameLength) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  // 65535 is the longest name a two-byte length can state. Its length goes out as FF FF, which
  // reads the same in either byte order, so this case checks the limit and not the endianness.
  const std::string name(65535, 'n');
  std::vector<uint8_t> received;
  // The steps alternate because each side waits for the other: the client echoes the 3 greeting
  // bytes, and sends the name length and name after the result code has come. Reading all of it
  // before writing the first RESULT_OK would leave both sides waiting.
  peer.run([&](int fd) {
    write_bytes(fd, GREETING);
    received = read_n(fd, 3);
    write_bytes(fd, std::span<const uint8_t>(&RESULT_OK, 1));
    auto rest = read_n(fd, 2 + name.size());
    received.insert(received.end(), rest.begin(), rest.end());
    write_bytes(fd, std::span<const uint8_t>(&RESULT_OK, 1));
  });
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(config_for(peer.path(), name));
    if (!c) co_return;
    EXPECT_TRUE(c->is_connected());
    EXPECT_EQ(c->name(), name);
    EXPECT_EQ(c->timeout(), std::optional<Duration>(std::chrono::seconds(5)));
  }());
  peer.join();
  EXPECT_EQ(received, concat({GREETING, std::vector<uint8_t>{0xFF, 0xFF}, bytes(name)}));
}

TEST(IpcConnect, RefusedExchangesFailWithTheBrokersReason) {
  // An empty response ends the script at that step, so a row stops where the client is expected to
  // give up. The first row spoils the first greeting byte and the second row the version after it,
  // which yields different messages. The codes appear in decimal in the messages: 0x79 is 121,
  // 0x78 is 120 and 0x76 is 118, and the error kind follows the code, whichever response carried
  // it.
  struct Case {
    std::vector<uint8_t> greeting;
    std::optional<uint8_t> greeting_response;
    std::optional<uint8_t> registration_response;
    BusError expected;
  } cases[] = {
      {{0xEC, 0x01, 0x00}, {}, {}, {BusErrorKind::NotSupported, "Invalid greetings"}},
      {{0xEB, 0x02, 0x00}, {}, {}, {BusErrorKind::NotSupported, "Unsupported protocol version"}},
      {{0xEB, 0x01, 0x00}, 0x79, {}, {BusErrorKind::Access, "Server greetings response: 121"}},
      {{0xEB, 0x01, 0x00}, 0x01, 0x78, {BusErrorKind::Other, "Server registration response: 120"}},
      {{0xEB, 0x01, 0x00}, 0x01, 0x76, {BusErrorKind::Busy, "Server registration response: 118"}},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    TempDir dir;
    ScriptedPeer peer(dir.file("bus.sock"));
    peer.run([&](int fd) {
      write_bytes(fd, c.greeting);
      if (!c.greeting_response) return;
      read_n(fd, 3);
      write_bytes(fd, std::span<const uint8_t>(&*c.greeting_response, 1));
      if (!c.registration_response) return;
      // Two bytes of name length and the three of "svc". The registration code is written after
      // the whole registration has been taken in.
      read_n(fd, 2 + 3);
      write_bytes(fd, std::span<const uint8_t>(&*c.registration_response, 1));
    });
    auto r = rt.block_on(IpcClient::connect(config_for(peer.path(), "svc")));
    ASSERT_FALSE(r) << c.expected.display();
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(IpcConnect, NameTooLongOrHoldingANulFailsBeforeAnyByteIsExchanged) {
  // 65536 is one more than the two-byte length can hold. The other name is built with an explicit
  // size of 6, since construction from the bare literal would stop at the NUL and register a plain
  // "bad".
  struct Case {
    std::string name;
    BusError expected;
  } cases[] = {
      {std::string(65536, 'n'), {BusErrorKind::Data, "name too long"}},
      // NUL ends the sender name in every frame the broker passes on.
      {std::string("bad\0id", 6), {BusErrorKind::Data, "name \"bad\\0id\" contains a NUL byte"}},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    TempDir dir;
    ScriptedPeer peer(dir.file("bus.sock"));
    // Starts with a byte in it, so that finding it empty afterwards proves the peer's read ran and
    // met the end of the stream, rather than never having run.
    std::vector<uint8_t> received{0xAA};
    peer.run([&](int fd) { received = read_n(fd, 1); });  // the end of the stream, nothing else
    auto r = rt.block_on(IpcClient::connect(config_for(peer.path(), c.name)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // The peer assigns `received` in its own body, so it has to be finished before the vector is
    // looked at.
    peer.join();
    EXPECT_TRUE(received.empty());
  }
}

TEST(IpcConnect, SilentBrokerTimesOutAndMissingBrokerIsAnIoError) {
  TempDir dir;
  ScriptedPeer silent(dir.file("silent.sock"));
  silent.run([](int fd) { read_n(fd, 1); });  // waits until the client gives up
  Runtime rt(2);
  IpcConfig config = config_for(silent.path(), "svc");
  // The peer takes the connection but sends no greeting, so the limit that passes is the one over
  // the whole exchange. The expected error has no message, which is part of the comparison.
  config.timeout = 200ms;
  auto r = rt.block_on(IpcClient::connect(config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BusError(BusErrorKind::Timeout));

  // One path has no socket file behind it and the other names a local TCP port on which no
  // listener is expected. The system's wording differs between them, so the check is that a
  // message exists, not what it says.
  for (const std::string& path : {dir.file("nobody.sock"), std::string("127.0.0.1:1")}) {
    auto refused = rt.block_on(IpcClient::connect(config_for(path, "svc")));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, BusErrorKind::Io) << path;
    EXPECT_TRUE(refused.error().message) << path;
  }
}

// ---- operations on the wire -------------------------------------------------------------------

TEST(IpcOperations, EachOperationWritesItsFrameWithTheNextOpId) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  // The lists cover the edges of joining topics with NUL. No topics still makes a frame, with
  // empty data and an op id of its own (8); "A", "", "B" becomes "A\0\0B", the empty topic
  // surviving as two adjacent separators; a single topic gets no separator.
  const std::vector<std::string> none, a_empty_b{"A", "", "B"}, ab{"a", "b"}, just_a{"a"};
  std::vector<std::vector<uint8_t>> frames = {
      client_frame(1, 0x12, std::string_view("b\0xyz", 5)),
      client_frame(2, 0x12, std::string_view("b\0Hpp", 5)),
      client_frame(3, 0x13, std::string_view("*\0q", 3)),
      client_frame(4, 0x01, std::string_view("t/x\0", 4)),
      client_frame(5, 0x06, std::string_view("t\0r\0p", 5)),
      client_frame(6, 0x02, "abcdefg"),
      client_frame(7, 0x03, "t"),
      client_frame(8, 0x02, ""),
      client_frame(9, 0x02, std::string_view("A\0\0B", 4)),
      client_frame(10, 0x04, "e"),
      client_frame(11, 0x05, "e"),
      client_frame(12, 0x04, std::string_view("a\0b", 3)),
      client_frame(13, 0x05, "a"),
      // the refused operations use up no op id
      client_frame(14, 0x92, std::string_view("b\0", 2)),
      std::vector<uint8_t>(PING_FRAME.begin(), PING_FRAME.end()),
  };
  // The stream has no marks between writes, so the frames are compared as one run of bytes. The
  // total also tells the peer how much to read before it stops.
  std::vector<uint8_t> expected;
  for (const auto& f : frames) expected.insert(expected.end(), f.begin(), f.end());
  std::vector<uint8_t> received;
  peer.run([&](int fd) {
    accept_client(fd);
    received = read_n(fd, expected.size());
  });

  // The sending operations log at trace level, so the capture has to be in place before the first
  // of them. With the trace on, publications here take the full way; the direct append is covered
  // by the next case.
  LogCapture logs;
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    config.buf_ttl = std::chrono::hours(1);  // everything stays buffered until the realtime send
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    const QoS no = QoS::No;
    EXPECT_TRUE(co_await c->send("b", "xyz", no));
    EXPECT_TRUE(co_await c->send_zero_copy("b", "H", "pp", no));
    EXPECT_TRUE(co_await c->send_broadcast("*", "q", no));
    EXPECT_TRUE(co_await c->publish("t/x", "", no));
    EXPECT_TRUE(co_await c->publish_for("t", "r", "p", no));
    EXPECT_TRUE(co_await c->subscribe("abcdefg", no));
    EXPECT_TRUE(co_await c->unsubscribe("t", no));
    EXPECT_TRUE(co_await c->subscribe_bulk(none, no));
    EXPECT_TRUE(co_await c->subscribe_bulk(a_empty_b, no));
    EXPECT_TRUE(co_await c->exclude("e", no));
    EXPECT_TRUE(co_await c->unexclude("e", no));
    EXPECT_TRUE(co_await c->exclude_bulk(ab, no));
    EXPECT_TRUE(co_await c->unexclude_bulk(just_a, no));
    // Taken after thirteen accepted operations and compared again after the refusals. With a flush
    // an hour away, a difference could come from nothing but bytes of a refused frame.
    const size_t buffered = c->buffered();
    // Refused before a byte is written: a text with a NUL, a frame too large for its length
    // field (the payload is never read).
    const std::string_view nul("t\0", 2);
    const std::vector<std::string> nul_topics{"a", std::string(nul)};
    const std::string one("x");
    const BusPayload small(one);
    // The span claims 2^32 bytes over a string of one, a size one above what the four-byte length
    // field can state. This works as long as the size is checked before the payload is touched; a
    // read would run far past the string.
    const BusPayload too_large(
        std::span(reinterpret_cast<const uint8_t*>(one.data()), size_t{1} << 32));
    std::vector<BusResult<DeliveryConfirm>> refused;
    refused.push_back(co_await c->send(std::string_view("a\0b", 3), "x", no));
    refused.push_back(co_await c->send_zero_copy("b", "H", too_large, QoS::Processed));
    refused.push_back(co_await c->publish(nul, "x", no));
    refused.push_back(co_await c->publish_for("t", nul, "x", no));
    refused.push_back(co_await c->subscribe(nul, no));
    refused.push_back(co_await c->exclude_bulk(nul_topics, no));
    for (const auto& r : refused) {
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, BusErrorKind::Data) << r.error().display();
    }
    EXPECT_EQ(c->buffered(), buffered);  // nothing of the refused frames was written
    // An immediate write takes everything buffered before it along, in order. The frame carries op
    // id 14, directly after the 13 of the last accepted operation, which shows that the six
    // refusals in between used none.
    auto realtime = co_await c->send("b", "", QoS::Realtime);
    CO_ASSERT_TRUE(realtime);
    EXPECT_FALSE(*realtime);  // no delivery confirmation without the Processed bit
    EXPECT_EQ(c->buffered(), 0u);
    EXPECT_TRUE(co_await c->ping());
    auto taken = c->take_event_channel();
    EXPECT_TRUE(taken);
    // The channel has a single consumer, so it can be taken once and a second request comes back
    // empty.
    EXPECT_FALSE(c->take_event_channel());
  }());
  peer.join();
  EXPECT_EQ(received, expected);
  // The sending operations log their frame (the receiver of publish_for is not shown); the
  // subscriptions, the refused send and ping log nothing.
  const std::vector<std::string> sends{
      "trace corvel::ipc sending corvel Message to b QoS=No",
      "trace corvel::ipc sending corvel Message to b QoS=No",
      "trace corvel::ipc sending corvel Broadcast to * QoS=No",
      "trace corvel::ipc sending corvel PublishTopic to t/x QoS=No",
      "trace corvel::ipc sending corvel PublishTopicFor to t QoS=No",
      "trace corvel::ipc sending corvel Message to b QoS=Realtime",
  };
  EXPECT_EQ(logs.with("corvel::ipc"), sends);
}

// Without the trace, a publication of QoS No is appended straight into the buffer; it writes the
// same frames and gives the same refusals as the full way, which it takes whenever the buffer
// has no room for the whole frame. try_publish does the same or nothing.
TEST(IpcOperations, UntracedPublicationsWriteTheSameFramesAndRefusals) {
  // The direct append is taken while the trace is off. If another case had left it on, all that
  // follows would still pass, but by way of the full path, so the precondition is checked first.
  ASSERT_FALSE(orn::log::get("corvel::ipc").should_log(spdlog::level::trace));
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  const std::string payload(40, 'p');
  // The size of 4 takes in the literal's terminating NUL, which serves as the separator. With the
  // payload this makes 44 bytes of data, and 53 with the 9 of the header.
  const std::string data = std::string("t/x", 4) + payload;  // the topic, its NUL, the payload
  std::vector<uint8_t> expected;
  // Ten frames come from five publish calls and five rounds that first try. Ids run without a gap
  // although some tries fail and two publications are refused, so a failing call that used up an
  // id would shift the bytes from there on.
  for (uint32_t id = 1; id <= 10; ++id) {
    const auto f = client_frame(id, 0x01, data);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  const auto processed = client_frame(11, 0x41, data);
  expected.insert(expected.end(), processed.begin(), processed.end());
  expected.insert(expected.end(), PING_FRAME.begin(), PING_FRAME.end());
  std::vector<uint8_t> received;
  peer.run([&](int fd) {
    accept_client(fd);
    received = read_n(fd, expected.size());
  });

  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    // With no timed flush within the test, the buffer empties through overflow or an immediate
    // write alone, which keeps the count of failed tries below the same from run to run.
    config.buf_ttl = std::chrono::hours(1);
    config.buf_size = 128;  // two 53-byte frames fit: every third write overflows
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await c->publish("t/x", payload, QoS::No));
    const std::string one("x");
    const BusPayload small(one);
    const BusPayload too_large(
        std::span(reinterpret_cast<const uint8_t*>(one.data()), size_t{1} << 32));
    // The payload is held by reference, so `small` and `too_large` have to outlive the table. The
    // length in the second message is the whole data block: 4294967296 of payload, one byte of
    // topic and its NUL make 4294967298.
    const struct {
      std::string_view topic;
      const BusPayload& payload;
      std::string message;
    } refusals[] = {
        {std::string_view("t\0", 2), small, "topic \"t\\0\" contains a NUL byte"},
        {"t", too_large, "frame data too long: 4294967298 bytes"},
    };
    for (const auto& r : refusals) {
      const size_t buffered = c->buffered();
      // try_publish merely answers false, and the reason comes from the publish that follows. Both
      // run against the same sampled buffer size, so neither may leave part of a frame behind.
      EXPECT_FALSE(c->try_publish(r.topic, r.payload.bytes(), QoS::No));
      auto refused = co_await c->publish(r.topic, r.payload, QoS::No);
      CO_ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind, BusErrorKind::Data);
      EXPECT_EQ(refused.error().message, r.message);
      EXPECT_EQ(c->buffered(), buffered);  // nothing written, no op id used
    }
    // Tried without waiting first, as a caller publishing many states does: the frames that
    // overflow the buffer are refused by try_publish and go through publish.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size());
    int refused_by_try = 0;
    for (int i = 0; i < 5; ++i) {
      if (c->try_publish("t/x", bytes, QoS::No)) continue;
      ++refused_by_try;
      EXPECT_TRUE(co_await c->publish("t/x", payload, QoS::No));
    }
    // Three frames of 53 bytes need 159 and the buffer holds 128, so five tries in a row cannot
    // all succeed. The exact count also depends on how full the earlier publications left the
    // buffer: changing the payload size, buf_size or the number of calls above can change it.
    EXPECT_EQ(refused_by_try, 2);
    const size_t buffered = c->buffered();
    // A confirmation has to be registered and handed back, and a bool cannot carry one, so any QoS
    // other than No is turned down without a byte appended.
    EXPECT_FALSE(c->try_publish("t/x", bytes, QoS::Processed));
    EXPECT_EQ(c->buffered(), buffered);
    // Goes out as op id 11 with operation byte 0x41, the 0x01 of a publication with the Processed
    // bit 0x40 added. The try just before left the id unused.
    auto confirm = co_await c->publish("t/x", payload, QoS::Processed);
    CO_ASSERT_TRUE(confirm);
    EXPECT_TRUE(*confirm);  // acknowledged frames take the full way
    EXPECT_TRUE(co_await c->ping());
  }());
  peer.join();
  EXPECT_EQ(received, expected);
}

// ---- the reader -------------------------------------------------------------------------------

TEST(IpcReader, SkipsKeepAlivesAndOrphanAcknowledgements) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  peer.run([](int fd) {
    accept_client(fd);
    // A keep-alive whose length field is not 0 has no data; an ack nobody waits for is skipped.
    const std::vector<uint8_t> nop{0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
    // If the reader believed the keep-alive's length of 5, it would swallow the first 5 bytes of
    // the acknowledgement and lose the frame boundaries from there on. The message behind both
    // arrives intact only when each was skipped at its right size.
    write_bytes(fd, concat({nop, ack_frame(99, RESULT_OK),
                            broker_frame(FrameKind::Message, std::string_view("a\0hi", 4), true)}));
    read_n(fd, 1);  // until the client goes
  });
  LogCapture logs;
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(config_for(peer.path(), "svc"));
    if (!c) co_return;
    auto rx = c->take_event_channel();
    // The message follows the acknowledgement in the stream and the reader handles frames in
    // order, so once it has been received the warning has been logged and can be checked without a
    // wait.
    auto f = co_await next_frame(*rx);
    if (!f || !*f) co_return;
    const std::vector<std::string> orphan{"warning corvel::ipc orphaned corvel op ack 99"};
    EXPECT_EQ(logs.with("corvel::ipc"), orphan);
    EXPECT_EQ((*f)->kind(), FrameKind::Message);
    EXPECT_EQ((*f)->sender(), "a");
    EXPECT_EQ(text((*f)->payload()), "hi");
    EXPECT_TRUE((*f)->realtime());
    EXPECT_TRUE(c->is_connected());
  }());
}

TEST(IpcReader, AcknowledgementsCompleteTheirOwnConfirmations) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  peer.run([](int fd) {
    accept_client(fd);
    // Both publications, 9 header bytes and "t\0" each, are read before either answer is written.
    // The answers then come in reverse order with different codes, so matching them by order of
    // arrival instead of by op id would give the failure to the wrong caller.
    read_n(fd, 2 * (CLIENT_HEADER_LEN + 2));  // the two publications
    write_bytes(fd, concat({ack_frame(2, 0x77), ack_frame(1, RESULT_OK)}));
    read_n(fd, 1);
  });
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(config_for(peer.path(), "svc"));
    if (!c) co_return;
    auto first = co_await c->publish("t", "", QoS::Processed);
    auto second = co_await c->publish("t", "", QoS::RealtimeProcessed);
    if (!first || !second) co_return;
    // Waited for in the order the acknowledgements were written. Op 2 carries 0x77, which becomes
    // NotDelivered, and op 1 succeeds.
    auto a2 = co_await ack_of(*second);
    auto a1 = co_await ack_of(*first);
    if (!a1 || !a2) co_return;
    EXPECT_EQ(error_of(*a2), BusError(BusErrorKind::NotDelivered));
    EXPECT_TRUE(*a1);
  }());
}

TEST(IpcReader, WhileTheFrameQueueIsFullNothingMoreIsRead) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  peer.run([](int fd) {
    accept_client(fd);
    // Holding the frames back until the publication has arrived ensures that the acknowledgement
    // at the end of the burst answers an operation already sent.
    read_n(fd, CLIENT_HEADER_LEN + 2);
    const auto m = broker_frame(FrameKind::Message, std::string_view("a\0x", 3));
    write_bytes(fd, concat({m, m, m, ack_frame(1, RESULT_OK)}));
    read_n(fd, 1);
  });
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    config.queue_size = 1;
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    auto rx = c->take_event_channel();
    auto confirm = co_await c->publish("t", "", QoS::Processed);
    if (!confirm || !*confirm) co_return;
    // One frame waits in the queue and the reader waits to queue the second: the acknowledgement
    // behind the third is not read.
    auto early = co_await orn::rt::with_timeout(100ms, (*confirm)->recv());
    EXPECT_FALSE(early);
    // Two frames have to go before the acknowledgement is reached. Taking the first lets the
    // reader queue the second and block on the third; taking the second lets it queue the third
    // and read on. The third frame then stays in the queue, which no longer holds the reader up.
    for (int i = 0; i < 2; ++i) co_await next_frame(*rx);
    auto ack = co_await ack_of(*confirm);
    EXPECT_TRUE(ack && *ack);
  }());
}

TEST(IpcReader, AClientClosedByItsOwnerEndsItsReaderWithoutAnErrorLine) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  peer.run([](int fd) {
    accept_client(fd);
    const auto m = broker_frame(FrameKind::Message, std::string_view("a\0x", 3));
    write_bytes(fd, concat({m, m, m}));
    read_n(fd, 1);
  });
  LogCapture logs;
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    config.queue_size = 1;
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    auto rx = c->take_event_channel();
    co_await next_frame(*rx);
    co_await orn::rt::sleep(50ms);  // the reader waits to queue the third frame
    // A subscriber that has seen enough drops its client, then the frames it did not take.
    c.reset();
    // The order matters: the client goes first, so the reader is stopped while still waiting for
    // room in the queue. Dropping the receiver first would instead have the reader find its
    // channel closed under it.
    rx.reset();
    // Gives the one worker time to run whatever is left of the reader, so that an unwanted error
    // line would be logged before the capture is read.
    co_await orn::rt::sleep(50ms);
    EXPECT_EQ(logs.with("reader error"), std::vector<std::string>{});
  }());
}

TEST(IpcReader, ABrokenFrameEndsTheReaderAndFailsPendingConfirmations) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  peer.run([](int fd) {
    accept_client(fd);
    read_n(fd, CLIENT_HEADER_LEN + 2);
    // A message carries its sender up to a NUL. This one has a correct header and length but no
    // NUL, so the frame can be read off the stream and yet not be split.
    write_bytes(fd, broker_frame(FrameKind::Message, "no separator"));
    read_n(fd, 1);
  });
  LogCapture logs;
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(config_for(peer.path(), "svc"));
    if (!c) co_return;
    auto rx = c->take_event_channel();
    auto confirm = co_await c->publish("t", "", QoS::Processed);
    if (!confirm) co_return;
    // The broker never answers this operation. The result comes from the ending reader, which
    // hands its own error to the confirmations still pending.
    auto ack = co_await ack_of(*confirm);
    if (!ack) co_return;
    EXPECT_EQ(error_of(*ack), BusError::data("broken frame"));
    EXPECT_EQ(co_await next_frame(*rx), std::nullopt);  // the channel has ended
    EXPECT_FALSE(c->is_connected());
    const std::vector<std::string> ended{
        "error corvel::ipc corvel client reader error: Data Error: broken frame"};
    EXPECT_EQ(logs.with("reader error"), ended);
    // Once the reader has ended, a new confirmation fails at once with the same error.
    auto later = co_await c->publish("t", "", QoS::Processed);
    if (!later) co_return;
    auto late_ack = co_await ack_of(*later);
    if (late_ack) {
      EXPECT_EQ(error_of(*late_ack), BusError::data("broken frame"));
    }
  }());
}

TEST(IpcReader, DataThatDoesNotArriveInTimeEndsTheReader) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  peer.run([](int fd) {
    accept_client(fd);
    auto partial = broker_frame(FrameKind::Message, std::string_view("a\0payload", 9));
    // The header still announces 9 bytes while 3 follow it. The peer then keeps the socket open,
    // so the reader ends by the timeout and not by reaching the end of the stream.
    partial.resize(SERVER_HEADER_LEN + 3);
    write_bytes(fd, partial);
    read_n(fd, 1);
  });
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    config.timeout = 200ms;
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    auto rx = c->take_event_channel();
    EXPECT_EQ(co_await next_frame(*rx), std::nullopt);
    EXPECT_FALSE(c->is_connected());
  }());
}

// Bytes written to `fd` that its peer has not read yet (0 when the system cannot tell).
int unread_by_peer(int fd) {
  // The caller asks whether this is zero and makes no other use of the amount. Giving 0 on failure
  // lets its wait end at once instead of running to the deadline on a system without the request.
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// A frame whose data block has begun, while the reader is held off the CPU (its one worker
// blocked) for twice the timeout, or while the broker sends the rest slowly: what arrived decides,
// not the time the reader was away. A broker that sends nothing more still ends the reader.
TEST(IpcReader, AFrameIsJudgedOnTheBytesThatArrivedNotOnTheTimeTheReaderWasAway) {
  constexpr auto kTimeout = 500ms;
  const std::string payload(64 << 10, 'p');
  // The data is the sender "a", a NUL and 65536 bytes of payload, 65538 in all. With the 6 header
  // bytes the frame has 65544, and 65535 of them remain after the 9 that begin it.
  const auto second = broker_frame(FrameKind::Message, "a" + std::string(1, '\0') + payload);
  constexpr size_t kBegun = SERVER_HEADER_LEN + 3;  // the header and 3 bytes of its data
  const size_t rest = second.size() - kBegun;
  // The flags are applied in order by the peer: what is sent during the hold, then the remainder
  // after the reader has caught up, or in pieces. Rows that leave the trailing members at their
  // defaults send nothing more and expect the reader to end.
  const struct Case {
    const char* name;
    bool held;                    // the reader's thread is blocked for twice the timeout
    size_t while_held;            // bytes of the rest the broker sends meanwhile
    bool rest_once_read = false;  // then the rest, once the reader has read those
    size_t pieces = 0;            // or the rest in as many pieces, a quarter timeout apart
    bool whole = false;           // else the reader ends with Timeout
  } cases[] = {
      {"the rest arrives while the reader is held", true, rest, false, 0, true},
      {"part arrives while the reader is held, the rest once it has read that", true, rest / 2,
       true, 0, true},
      {"part arrives while the reader is held, then nothing", true, rest / 2},
      {"nothing arrives while the reader is held", true, 0},
      {"the rest arrives slowly, never a timeout without a byte", false, 0, false, 8, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScriptedPeer peer(dir.file("bus.sock"));
    std::promise<void> held, sent;
    peer.run([&](int fd) {
      accept_client(fd);
      // The first frame and the beginning of the second go out in one write, so receiving the
      // first tells the client side that the second has already begun.
      write_bytes(fd, concat({broker_frame(FrameKind::Message, std::string_view("a\0one", 5)),
                              std::span(second).first(kBegun)}));
      size_t at = kBegun;
      if (c.held) {
        // The two promises order the threads: `held` tells the peer that the reader's thread is
        // occupied, and `sent` tells the client that the bytes are in the socket. The write
        // between them must fit the socket's buffers, since the blocked reader takes nothing;
        // otherwise the peer would wait for room and the client for `sent`.
        held.get_future().wait();
        write_bytes(fd, std::span(second).subspan(at, c.while_held));
        at += c.while_held;
        sent.set_value();
      }
      if (c.rest_once_read) {
        // Waits until the reader has drained what came during the hold, so that the remainder
        // arrives as a separate, later batch. The deadline keeps a reader that stopped reading
        // from hanging the peer.
        const auto until = Clock::now() + kWait;
        while (unread_by_peer(fd) > 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        write_bytes(fd, std::span(second).subspan(at));
      }
      for (size_t i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(kTimeout / 4);
        // The last piece takes what the division leaves over: 65535 in 8 pieces is seven of 8191
        // and one of 8198. At 125 ms apart they need about a second, twice the timeout in total
        // but never a whole timeout without a byte, and well under the roughly 2.5 seconds a block
        // of this size is allowed.
        const size_t n = i + 1 == c.pieces ? second.size() - at : rest / c.pieces;
        write_bytes(fd, std::span(second).subspan(at, n));
        at += n;
      }
      read_n(fd, 1);  // until the client goes
    });
    LogCapture logs;
    // A single worker is what makes the hold work: blocking this coroutine's thread keeps the
    // reader from running. With a second worker the reader could go on meanwhile and the case
    // would show nothing.
    Runtime rt(1);
    rt.block_on([&]() -> asio::awaitable<void> {
      IpcConfig config = config_for(peer.path(), "svc");
      config.timeout = kTimeout;
      auto client = co_await connect_ok(config);
      if (!client) co_return;
      auto rx = client->take_event_channel();
      // Handed over from the read that began the second frame: the reader now waits for its rest.
      auto first = co_await next_frame(*rx);
      EXPECT_TRUE(first && *first && text((*first)->payload()) == "one") << c.name;
      if (c.held) {
        held.set_value();
        sent.get_future().wait();
        std::this_thread::sleep_for(2 * kTimeout);  // the reader's thread is this one
      }
      // The wait is longer than the most a block of this size may take, about five timeouts of 500
      // ms, so the outcome is the reader's decision and not the end of this wait.
      auto f = co_await next_frame(*rx, 10s);
      if (c.whole) {
        EXPECT_TRUE(f && *f && (*f)->payload().size() == payload.size()) << c.name;
        EXPECT_TRUE(client->is_connected()) << c.name;
      } else {
        EXPECT_EQ(f, std::nullopt) << c.name;
        EXPECT_FALSE(client->is_connected()) << c.name;
        const std::vector<std::string> ended{
            "error corvel::ipc corvel client reader error: Timeout"};
        EXPECT_EQ(logs.with("reader error"), ended) << c.name;
      }
    }());
  }
}

// The flush task writes buffered bytes while operations go on filling the buffer, overflowing it
// and writing large payloads straight through: every frame must still arrive whole and in order.
TEST(IpcOperations, FramesStayWholeAndInOrderWhileFlushesRun) {
  constexpr uint32_t kFrames = 20000;
  // The content follows from the id, so both sides can compute it without sharing data. Multiples
  // of 7 give 700 bytes, more than the 512-byte buffer, and the others 0 to 96: id 14 is 700 times
  // 'o', id 100 is "www", id 97 is empty.
  auto payload_of = [](uint32_t id) {
    return std::string(id % 7 == 0 ? 700 : id % 97, static_cast<char>('a' + id % 26));
  };
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  std::string problem;
  uint32_t seen = 0;
  peer.run([&](int fd) {
    accept_client(fd);
    ReadBuffer buffer(4096);
    // Frames already in the buffer are parsed before more is read, and an incomplete one says how
    // many bytes it lacks. The loop stops at the first mismatch, since after a torn frame the rest
    // would be misread too, and before the final ping, which it does not parse.
    while (seen < kFrames && problem.empty()) {
      auto step = parse_client_frame(buffer.data());
      if (!step) {
        problem = step.error().display();
        break;
      }
      if (step->complete) {
        const ClientFrame& f = step->frame;
        ++seen;
        // Ids count from 1 without gaps, so comparing the id with the running count catches lost,
        // repeated and reordered frames alike; the payload catches bytes mixed in from another
        // frame.
        if (f.op_id != seen || f.topic != "seq" || text(f.payload) != payload_of(seen)) {
          problem = "frame " + std::to_string(seen) + " arrived as op " + std::to_string(f.op_id);
        }
        buffer.consume(step->consumed);
        continue;
      }
      auto room = buffer.prepare(step->missing);
      pollfd pfd{fd, POLLIN, 0};
      // Ten seconds without a byte end the peer instead of hanging the run. The loss then shows as
      // `seen` falling short of kFrames.
      if (::poll(&pfd, 1, 10000) <= 0) break;
      const ssize_t n = ::read(fd, room.data(), room.size());
      if (n <= 0) break;
      buffer.commit(static_cast<size_t>(n));
    }
  });
  Runtime rt(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    config.buf_size = 512;
    config.buf_ttl = Duration::zero();  // the flush task runs as often as it can
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    for (uint32_t id = 1; id <= kFrames; ++id) {
      const std::string payload = payload_of(id);
      // An immediate write now and then, at ids 101, 202 and so on, meets the flush task with the
      // buffer at varying fill, besides the overflows and the large payloads.
      const QoS qos = id % 101 == 0 ? QoS::Realtime : QoS::No;
      auto r = co_await c->publish("seq", payload, qos);
      CO_ASSERT_TRUE(r);
    }
    EXPECT_TRUE(co_await c->ping());
  }());
  peer.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(seen, kFrames);
}

TEST(IpcClientLifecycle, DestroyingTheClientFlushesWhatIsBufferedAndReleasesConfirmations) {
  TempDir dir;
  ScriptedPeer peer(dir.file("bus.sock"));
  const auto expected = concat({client_frame(1, 0x41, std::string_view("t\0", 2)),
                                client_frame(2, 0x01, std::string_view("u\0x", 3))});
  std::vector<uint8_t> received;
  peer.run([&](int fd) {
    accept_client(fd);
    // Asks for one byte more than is expected, so the read goes on to the end of the stream and a
    // surplus byte would show up in the comparison.
    received = read_n(fd, expected.size() + 1);  // up to the end of the stream
  });
  Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    IpcConfig config = config_for(peer.path(), "svc");
    // No timed flush comes due, so the 11 and 12 bytes of the two frames can reach the peer
    // through the destructor's final flush alone.
    config.buf_ttl = std::chrono::hours(1);
    auto c = co_await connect_ok(config);
    if (!c) co_return;
    auto confirm = co_await c->publish("t", "", QoS::Processed);
    EXPECT_TRUE(co_await c->publish("u", "x", QoS::No));
    c.reset();
    if (!confirm || !*confirm) co_return;
    // The peer sends no acknowledgement, so the confirmation has no result to give. It must still
    // come to an end when the client goes, or whoever waits for it would wait forever.
    auto ack = co_await ack_of(*confirm);
    EXPECT_EQ(ack, std::nullopt);  // closed without a value
  }());
  peer.join();
  EXPECT_EQ(received, expected);
}

// ---- against the broker, in-process and as an executable --------------------------------------

enum class Kind { InProcess, Executable };

// One combination of broker and transport; the suite is run once for each that is listed at the
// end.
struct BrokerParam {
  Kind kind;
  bool tcp;
};

// gtest requires parameter names to be unique and made of letters, digits and underscores. Joining
// the two words gives names such as ExecutableTcp, which can be picked with a test filter.
std::string param_name(const ::testing::TestParamInfo<BrokerParam>& p) {
  return std::string(p.param.kind == Kind::InProcess ? "InProcess" : "Executable") +
         (p.param.tcp ? "Tcp" : "Unix");
}

// The broker under test. The executable has no per-client hooks: it stalls as a whole (SIGSTOP)
// and closes every connection by dying (SIGKILL).
class BrokerUnderTest {
 public:
  // A constructor cannot use the ASSERT macros, so a failed start is recorded with EXPECT and
  // leaves both pointers empty; ready() then tells the fixture to stop. After a successful start
  // exactly one of the two is set, and the other methods choose by that.
  BrokerUnderTest(Kind kind, const TempDir& dir, Runtime& rt) {
    const std::string path = dir.file("bus.sock");
    if (kind == Kind::InProcess) {
      BrokerConfig config;
      config.unix_path = path;
      // Port 0 lets the system pick a free one, so runs side by side do not collide. The real port
      // is known after the start, which is why path() asks the broker for its address.
      config.tcp = "127.0.0.1:0";
      auto b = Broker::start(rt.executor(), config);
      EXPECT_TRUE(b) << b.error().display();
      if (b) broker_ = *b;
    } else {
      auto p = BrokerProcess::start(BrokerProcess::default_executable(), path, true);
      EXPECT_TRUE(p) << p.error().display();
      if (p) process_ = std::move(*p);
    }
  }

  bool ready() const { return broker_ || process_; }

  // Call after ready() has answered true: without an in-process broker the process pointer is
  // dereferenced unchecked.
  std::string path(bool tcp) const {
    if (broker_) return tcp ? broker_->tcp_address() : broker_->unix_path();
    return tcp ? process_->tcp_address() : process_->unix_path();
  }
  // `client` selects a connection of the in-process broker alone. With the executable every
  // connection stalls, so a case that uses this cannot count on another client still being served
  // meanwhile.
  void stall(std::string_view client) {
    if (broker_) broker_->stall(client);
    if (process_) process_->signal(SIGSTOP);
  }
  void resume(std::string_view client) {
    if (broker_) broker_->resume(client);
    if (process_) process_->signal(SIGCONT);
  }
  // SIGKILL also ends a process that SIGSTOP has stopped, so a stalled executable can be closed
  // without resuming it. It does not come back: the case cannot use the broker afterwards.
  void close(std::string_view client) {
    if (broker_) broker_->close(client);
    if (process_) process_->signal(SIGKILL);
  }

 private:
  std::shared_ptr<Broker> broker_;
  std::unique_ptr<BrokerProcess> process_;
};

class AgainstBroker : public ::testing::TestWithParam<BrokerParam> {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<BrokerUnderTest>(GetParam().kind, dir_, rt_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the broker
    // without checking it.
    ASSERT_TRUE(broker_->ready());
  }

  IpcConfig config(std::string name) const {
    return config_for(broker_->path(GetParam().tcp), std::move(name));
  }

  // A connected client with its frame channel.
  struct Peer {
    std::unique_ptr<IpcClient> client;
    std::optional<FrameReceiver> rx;
  };
  asio::awaitable<Peer> peer(IpcConfig config) {
    Peer p;
    p.client = co_await connect_ok(config);
    // The channel is taken when the connection succeeded. On a failure both members stay empty, so
    // callers test `client` before they use `rx`.
    if (p.client) p.rx = p.client->take_event_channel();
    co_return p;
  }
  // Subscribes and waits for the broker's acknowledgement, so that publications that follow are
  // routed by it.
  static asio::awaitable<void> subscribed(IpcClient& c, std::vector<std::string> topics) {
    // One operation covers the whole list and so brings one acknowledgement for all of its topics.
    auto confirm = co_await c.subscribe_bulk(topics, QoS::Processed);
    EXPECT_TRUE(confirm);
    if (!confirm) co_return;
    auto ack = co_await ack_of(*confirm);
    EXPECT_TRUE(ack && *ack);
  }
  static asio::awaitable<void> subscribed(IpcClient& c, std::string_view topic) {
    auto confirm = co_await c.subscribe(topic, QoS::Processed);
    EXPECT_TRUE(confirm);
    if (!confirm) co_return;
    auto ack = co_await ack_of(*confirm);
    EXPECT_TRUE(ack && *ack);
  }

  // Members are destroyed in reverse order, and this order relies on it: the broker goes first,
  // then the runtime whose executor it was started on, and last the directory that holds its
  // socket.
  TempDir dir_;
  Runtime rt_{4};
  std::unique_ptr<BrokerUnderTest> broker_;
};

TEST_P(AgainstBroker, RegistersAClientAndRefusesATakenName) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto a = co_await connect_ok(config("svc.a"));
    if (!a) co_return;
    EXPECT_TRUE(a->is_connected());
    // The name is still held by `a`, so the broker answers code 118, which maps to Busy. The
    // refusal must leave the first connection alone, as the check after it confirms.
    auto again = co_await IpcClient::connect(config("svc.a"));
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), BusError(BusErrorKind::Busy, "Server registration response: 118"));
    EXPECT_TRUE(a->is_connected());
  }());
}

TEST_P(AgainstBroker, PublicationsReachWildcardAndMatchAnySubscribers) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto pub = co_await peer(config("pub"));
    auto all = co_await peer(config("all"));
    auto temps = co_await peer(config("temps"));
    auto logs = co_await peer(config("logs"));
    if (!pub.client || !all.client || !temps.client || !logs.client) co_return;
    // (named: a braced list inside a co_await expression meets the compiler fault)
    const std::vector<std::string> all_topics{"ST/#", "END"}, temp_topics{"ST/+/temp", "END"},
        log_topics{"LOG/#", "END"};
    co_await subscribed(*all.client, all_topics);
    co_await subscribed(*temps.client, temp_topics);
    co_await subscribed(*logs.client, log_topics);

    // The payload repeats the topic, so a receiver can check that the two stayed together. "ST"
    // alone reaches no one, as the expected lists show "ST/#" wanting a level below it, and
    // "ST/u2/temp/x" misses "ST/+/temp" because the pattern ends at temp.
    for (std::string_view topic :
         {"ST/u1/temp", "ST/u1/a/b", "ST", "LOG/IN/x", "ST/u2/temp", "ST/u2/temp/x", "END"}) {
      EXPECT_TRUE(co_await pub.client->publish(topic, topic, QoS::No));
    }
    struct Expect {
      Peer* peer;
      std::vector<std::string> topics;
    } expectations[] = {
        {&all, {"ST/u1/temp", "ST/u1/a/b", "ST/u2/temp", "ST/u2/temp/x", "END"}},
        {&temps, {"ST/u1/temp", "ST/u2/temp", "END"}},
        {&logs, {"LOG/IN/x", "END"}},
    };
    for (auto& e : expectations) {
      std::vector<std::string> got;
      // END is published last and every subscriber has it, so it marks the end of the stream: a
      // frame that should not have been routed here would come before it and appear in `got`. A
      // missing frame ends the loop as well, and the comparison then fails.
      while (got.empty() || got.back() != "END") {
        auto f = co_await next_frame(*e.peer->rx);
        if (!f || !*f) break;
        EXPECT_EQ((*f)->kind(), FrameKind::Publish);
        EXPECT_EQ((*f)->sender(), "pub");
        EXPECT_EQ(text((*f)->payload()), (*f)->topic().value_or("?"));
        got.emplace_back((*f)->topic().value_or("?"));
      }
      EXPECT_EQ(got, e.topics) << e.peer->client->name();
    }
  }());
}

TEST_P(AgainstBroker, ProcessedOperationsAreAcknowledged) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await connect_ok(config("acked"));
    if (!c) co_return;
    for (QoS qos : {QoS::Processed, QoS::RealtimeProcessed}) {
      auto confirm = co_await c->publish("any/topic", "x", qos);
      if (!confirm) co_return;
      auto ack = co_await ack_of(*confirm);
      EXPECT_TRUE(ack && *ack) << qos_name(qos);
    }
    auto unconfirmed = co_await c->publish("any/topic", "x", QoS::No);
    // Two levels: the operation succeeded, and the confirmation inside is empty because none was
    // asked for.
    EXPECT_TRUE(unconfirmed && !*unconfirmed);
    // No client has registered this name. The write itself succeeds, and the failure comes later
    // through the confirmation, as NotDelivered.
    auto lost = co_await c->send("nobody", "x", QoS::Processed);
    if (!lost) co_return;
    auto ack = co_await ack_of(*lost);
    if (ack) {
      EXPECT_EQ(error_of(*ack), BusError(BusErrorKind::NotDelivered));
    }
  }());
}

TEST_P(AgainstBroker, DeferredWritesLeaveAboutBufTtlLater) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto sub = co_await peer(config("sub"));
    IpcConfig held_config = config("held");
    held_config.buf_ttl = std::chrono::hours(1);
    auto held = co_await connect_ok(held_config);
    IpcConfig timed_config = config("timed");
    timed_config.buf_ttl = 50ms;
    auto timed = co_await connect_ok(timed_config);
    if (!sub.client || !held || !timed) co_return;
    co_await subscribed(*sub.client, "d/#");

    // No flush is due for an hour: the frame is still in the writer's buffer.
    EXPECT_TRUE(co_await held->publish("d/1", "x", QoS::No));
    // The whole frame is 14 bytes: 9 of header, "d/1" with its NUL, and one of payload.
    EXPECT_EQ(held->buffered(), CLIENT_HEADER_LEN + 4 + 1);
    // An immediate write takes it along.
    EXPECT_TRUE(co_await held->ping());
    EXPECT_EQ(held->buffered(), 0u);
    auto f = co_await next_frame(*sub.rx);
    EXPECT_EQ(topic_of(f), "d/1");

    // The clock starts before the publication, so the measured time includes all of the wait in
    // the buffer and cannot fall short of it. There is no upper bound, since a busy machine may
    // deliver later.
    const auto start = Clock::now();
    EXPECT_TRUE(co_await timed->publish("d/2", "x", QoS::No));
    f = co_await next_frame(*sub.rx);
    EXPECT_EQ(topic_of(f), "d/2");
    EXPECT_GE(Clock::now() - start, timed_config.buf_ttl);
  }());
}

TEST_P(AgainstBroker, RealtimeWritesLeaveAtOnce) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto sub = co_await peer(config("sub"));
    IpcConfig rt_config = config("rt");
    rt_config.buf_ttl = std::chrono::hours(1);
    auto rt = co_await connect_ok(rt_config);
    if (!sub.client || !rt) co_return;
    co_await subscribed(*sub.client, "r/#");
    EXPECT_TRUE(co_await rt->publish("r/1", "x", QoS::Realtime));
    EXPECT_EQ(rt->buffered(), 0u);
    auto f = co_await next_frame(*sub.rx);
    if (!f || !*f) co_return;
    EXPECT_EQ((*f)->topic(), "r/1");
    // The flag travels with the frame: the broker passes the sender's realtime bit on to the
    // subscriber.
    EXPECT_TRUE((*f)->realtime());
  }());
}

TEST_P(AgainstBroker, AWriteTimeoutKeepsTheConnectionUnlessItCutAFrame) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    IpcConfig stuck_config = config("stuck");
    stuck_config.timeout = 300ms;
    auto stuck = co_await connect_ok(stuck_config);
    IpcConfig cut_config = config("cut");
    cut_config.timeout = 300ms;
    cut_config.buf_size = 0;  // every write goes to the socket directly
    auto cut = co_await connect_ok(cut_config);
    if (!stuck || !cut) co_return;
    broker_->stall("stuck");
    broker_->stall("cut");

    // Frames without payload are written whole or not at all: the first one that finds the buffer
    // and the socket full times out before any of its bytes are taken.
    const std::string topic(4000, 't');
    // A default-constructed result counts as success, so the loop is entered and runs to the first
    // failure. Each frame has 4010 bytes, so the bound of 100000 stands for about 400 MB, far more
    // than a stalled connection can take in; it merely keeps the loop finite.
    BusResult<DeliveryConfirm> r;
    for (int i = 0; i < 100000 && r; ++i) r = co_await stuck->publish(topic, "", QoS::No);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BusError(BusErrorKind::Timeout));
    EXPECT_TRUE(stuck->is_connected());

    // A payload larger than the socket takes is cut off part-way: the connection is closed.
    auto pending = co_await cut->publish("t", "", QoS::Processed);
    // 64 MiB is more than the socket accepts while no one reads, so the write gets part of the
    // frame out and then runs into the timeout.
    const auto big = std::make_shared<const std::vector<uint8_t>>(64 << 20, 0x55);
    auto timed_out = co_await cut->publish("t", big, QoS::No);
    CO_ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), BusError(BusErrorKind::Timeout));
    EXPECT_FALSE(cut->is_connected());
    if (pending && *pending) {
      auto ack = co_await ack_of(*pending);
      EXPECT_TRUE(ack && !*ack);
    }
    // After a cut frame the broker still expects the rest of its payload and would take the bytes
    // of a new frame for it. The stream therefore refuses later writes, even small ones that would
    // fit.
    auto after = co_await cut->publish("t", "", QoS::No);
    EXPECT_FALSE(after);
    broker_->resume("stuck");
    broker_->resume("cut");
  }());
}

TEST_P(AgainstBroker, ABrokerClosingTheConnectionClearsTheFlagAndFailsConfirmations) {
  rt_.block_on([&]() -> asio::awaitable<void> {
    auto victim = co_await peer(config("victim"));
    if (!victim.client) co_return;
    auto beacon = victim.client->connected_beacon();
    // Stalled before the publication goes out, so that its acknowledgement cannot arrive ahead of
    // the close and complete the confirmation with success.
    broker_->stall("victim");
    auto confirm = co_await victim.client->publish("t", "x", QoS::RealtimeProcessed);
    broker_->close("victim");
    if (!confirm || !*confirm) co_return;
    auto ack = co_await ack_of(*confirm);
    if (ack) {
      EXPECT_EQ(error_of(*ack), BusError(BusErrorKind::Eof));
    }
    // The frame channel ends together with the confirmations, so a consumer that just waits for
    // frames also learns that the connection is gone.
    EXPECT_EQ(co_await next_frame(*victim.rx), std::nullopt);
    EXPECT_FALSE(victim.client->is_connected());
    // The beacon was taken while the connection was up and shows the change too, so its holder can
    // watch the state without going through the client.
    EXPECT_FALSE(beacon->load());
  }());
}

// Both kinds of broker run over both transports, so each case above is executed four times.
INSTANTIATE_TEST_SUITE_P(Brokers, AgainstBroker,
                         ::testing::Values(BrokerParam{Kind::InProcess, false},
                                           BrokerParam{Kind::InProcess, true},
                                           BrokerParam{Kind::Executable, false},
                                           BrokerParam{Kind::Executable, true}),
                         param_name);

}  // namespace
}  // namespace corvel
