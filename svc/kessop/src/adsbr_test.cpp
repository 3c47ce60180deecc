/*
 * Pins down the bytes of bridge requests and the form in which replies and failures reach the
 * caller. The payload test compares builder output with expected hex and needs no bridge; the
 * BridgeCalls tests run real calls against the test bridge. Those add symbols or script faults
 * before the call they affect, and where the requests sent matter they take mark() first, so that
 * methods_since and calls_since list only what followed. BULK_ALLOW selects between one sum-up
 * request and one request per item.
 */
#include "svc/kessop/src/adsbr.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "svc/kessop/src/adsbr_read.h"
#include "svc/kessop/src/bridge_test_env.h"

namespace kessop {
namespace {

using orn::testing::Fault;
using test::Bridge;
using test::BridgeTest;

// Two lower-case digits per byte, separated by single spaces: {1, 200} gives "01 c8". The
// separator depends on `out` still being empty, so there is no leading space; empty input gives an
// empty string.
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", b);
  return out;
}

// The port needs two bytes: 851 is 0x0353, hence the "cd 03 53" in the expected payloads.
const AmsAddr kAddr{{1, 2, 3, 4, 5, 6}, 851};

// Key order is part of the expectation, since whole payloads are compared. Byte data goes out as
// an array of numbers, so 200, being above 127, takes two bytes, "cc c8".
TEST(BridgeRequests, PayloadsCarryTheKeysInOrderAndBytesAsNumbers) {
  // Twenty elements are too many for MessagePack's one-byte array header (at most 15), which
  // brings in the longer "dc 00 14". The values 0 to 19 each encode as themselves, so hex(twenty)
  // can stand in the expected text.
  Bytes twenty(20);
  std::iota(twenty.begin(), twenty.end(), uint8_t{0});
  const SumUpReadItem reads[] = {{RW_SYMVAL_BYHANDLE, 7, 4}};
  const SumUpWriteItem writes[] = {{RELEASE_SYMHANDLE, 0, {200}}};
  const uint8_t a[] = {'a'};
  const SumUpWriteReadItem write_reads[] = {{GET_SYMHANDLE_BYNAME, 0, a, 4}};
  const struct {
    const char* name;
    Bytes payload;
    std::string expected;
  } cases[] = {
      {"read", read_payload(kAddr, RW_SYMVAL_BYHANDLE, 7, 4),
       "85 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53 a1 67 cd f0 05 a1 6f 07 a1 73 04"},
      {"ping", ping_payload(kAddr), "82 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53"},
      {"write with a byte above 127", write_payload(kAddr, RW_SYMVAL_BYHANDLE, 0x84000001, {{200}}),
       "85 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53 a1 67 cd f0 05 a1 6f ce 84 00 00 01 a1 64 91 "
       "cc c8"},
      {"write_read of 20 bytes", write_read_payload(kAddr, GET_SYMINFO_BYNAME_EX, 0, twenty, 256),
       "86 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53 a1 67 cd f0 09 a1 6f 00 a1 64 dc 00 14 " +
           hex(twenty) + " a1 73 cd 01 00"},
      {"su_read", su_read_payload(kAddr, reads),
       "83 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53 a1 72 91 83 ab 69 6e 64 65 78 5f 67 72 6f 75 "
       "70 cd f0 05 ac 69 6e 64 65 78 5f 6f 66 66 73 65 74 07 a4 73 69 7a 65 04"},
      {"su_write", su_write_payload(kAddr, writes),
       "83 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53 a1 72 91 83 ab 69 6e 64 65 78 5f 67 72 6f 75 "
       "70 cd f0 06 ac 69 6e 64 65 78 5f 6f 66 66 73 65 74 00 a4 64 61 74 61 91 cc c8"},
      {"su_write_read", su_write_read_payload(kAddr, write_reads),
       "83 a1 6e 96 01 02 03 04 05 06 a1 70 cd 03 53 a1 72 91 84 ab 69 6e 64 65 78 5f 67 72 6f 75 "
       "70 cd f0 03 ac 69 6e 64 65 78 5f 6f 66 66 73 65 74 00 a4 64 61 74 61 91 61 a4 73 69 7a 65 "
       "04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.payload), c.expected);
  }
}

class BridgeCalls : public BridgeTest {};

TEST_F(BridgeCalls, BulkAccessSendsEvenOneItemAsSumUp) {
  bridge().add_symbol("req.one", 2, 2, "INT");
  const auto m = mark();
  const Bytes name{'r', 'e', 'q', '.', 'o', 'n', 'e'};
  const SumUpWriteReadItem wr[] = {{GET_SYMINFO_BYNAME_EX, 0, name, 256}};
  auto results = run(ads_sum_write_read(wr));
  ASSERT_TRUE(results.has_value()) << results.error().display();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].c, 0u);
  // The call as a whole succeeds although its only item is refused: the refusal arrives as that
  // item's code, not as an error of the call.
  const SumUpWriteItem w[] = {{0x1234, 0, Bytes{1}}};
  auto written = run(ads_sum_write(w));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->front().c, Bridge::kErrInvalidGroup);  // the PLC's verdict, passed on
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_write_read", "su_write"}));
}

// Failures stay with their item: a timeout and an error reply become codes without data, while the
// call itself still returns a full list of results.
TEST_F(BridgeCalls, WithoutBulkAccessEachItemHasItsOwnOutcome) {
  BULK_ALLOW = false;
  bridge().add_symbol("req.a", 2, 2, "INT");
  const Bytes a{'r', 'e', 'q', '.', 'a'};
  const Bytes none{'r', 'e', 'q', '.', 'n', 'o', 'n', 'e'};
  // The first two items are identical, so their different outcomes can come only from the scripted
  // hold.
  const SumUpWriteReadItem items[] = {{GET_SYMINFO_BYNAME_EX, 0, a, 256},
                                      {GET_SYMINFO_BYNAME_EX, 0, a, 256},
                                      {GET_SYMINFO_BYNAME_EX, 0, none, 256}};
  // The second write_read gets no answer within the bridge calls' timeout.
  bridge().script("write_read", Fault::hold(), bridge().count("write_read") + 2);
  const auto m = mark();
  auto results = run(ads_sum_write_read(items));
  bridge().release();
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].c, 0u);
  EXPECT_TRUE((*results)[0].d.has_value());
  EXPECT_EQ((*results)[1], (SumUpResult{32008, std::nullopt}));
  // The PLC does not know the third: the bridge's error reply, FunctionFailed.
  EXPECT_EQ((*results)[2], (SumUpResult{32010, std::nullopt}));
  // Exactly three requests: the timeout of the second neither stops the third nor causes a repeat.
  EXPECT_EQ(methods_since(m), (std::vector<std::string>(3, "write_read")));

  const SumUpWriteItem writes[] = {{RELEASE_SYMHANDLE, 0, Bytes{1, 2, 3}}, {0x1234, 0, Bytes{}}};
  auto written = run(ads_sum_write(writes));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->size(), 2u);
  EXPECT_EQ((*written)[0].c, 32010u);
}

TEST_F(BridgeCalls, StopCarriesNoPayload) {
  const auto m = mark();
  auto stopped = run(call_bridge("stop", {}, corvel::QoS::No));
  ASSERT_TRUE(stopped.has_value());
  const auto calls = calls_since(m);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "stop");
  EXPECT_TRUE(calls[0].params.empty());
}

TEST_F(BridgeCalls, ByteRepliesAreArraysNeverBin) {
  bridge().add_symbol("req.bytes", 17, 3, "ARRAY [0..2] OF BYTE");
  auto entry = run(get_handles("req.bytes"));
  ASSERT_TRUE(entry.has_value());
  // Both replies carry the bytes 3, 2, 255 and differ only in their MessagePack type, array or
  // bin.
  const struct {
    const char* name;
    Bytes reply;
    std::optional<Bytes> bytes;  // none: the call fails
  } cases[] = {
      {"array", {0x93, 0x03, 0x02, 0xcc, 0xff}, Bytes{3, 2, 255}},
      {"bin", {0xc4, 0x03, 0x03, 0x02, 0xff}, std::nullopt},
  };
  const AmsAddr addr = *DEVICE_ADDR.get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two scripted answers, because each case reads twice: once through call_bridge with a
    // hand-built payload, once through read_symbol.
    bridge().fail_next("read", 2, Fault::answer(c.reply));
    auto reply =
        run(call_bridge("read", read_payload(addr, RW_SYMVAL_BYHANDLE, (*entry)->handle(), 3),
                        corvel::QoS::Processed));
    // Holds for the bin case too: call_bridge hands the payload on undecoded, and the refusal
    // comes from unpack_bytes_reply.
    ASSERT_TRUE(reply.has_value());
    auto bytes = unpack_bytes_reply(reply->payload());
    auto read = run(read_symbol(*entry));
    if (c.bytes) {
      EXPECT_EQ(bytes, *c.bytes);
      ASSERT_TRUE(read.has_value());
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().kind, orn::ErrorKind::InvalidData);
      ASSERT_FALSE(read.has_value());
      // The same refusal changes kind on its way up: read_symbol reports an IOError and keeps the
      // InvalidData text behind its own prefix.
      EXPECT_EQ(read.error().kind, orn::ErrorKind::IOError);
      EXPECT_TRUE(
          read.error().message->starts_with("read_exact RW_SYMVAL_BYHANDLE: Invalid data: "))
          << read.error().display();
    }
  }
}

}  // namespace
}  // namespace kessop
