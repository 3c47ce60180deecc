/*
 * Runs blocks built frame by frame through `process_block`, `process_dir` and the file-name
 * helpers, and checks what reaches a watching bus client, what is logged and which files are left.
 * Helpers encode states into frames and frames into blocks. One fixture gives each test a bus, a
 * key service and a watcher, and a derived one adds a directory of block files. Publications are
 * read back by sending an end marker on the connection that published them and waiting for it, so
 * the lists compared are complete and in order. Those lists grow over a whole test: later
 * expectations include what earlier calls published.
 */
#include "vantle/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kst-mailbox/block.h"
#include "orn-common/record_test_util.h"
#include "testing/bus_fixture.h"
#include "testing/fake_key_service.h"
#include "testing/forwarding_bus.h"
#include "vantle/block_files.h"
#include "vantle/cells.h"

namespace vantle {
namespace {

using orn::rectest::mp;
using orn::testing::Seen;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---- blocks

Bytes state(std::string_view oid, std::optional<uint64_t> act = std::nullopt) {
  // Everything but the OID and `act` is fixed, so states whose OIDs have the same length encode to
  // the same size; tests that compute frame offsets rely on that. The OID must parse, since the
  // result is dereferenced unchecked.
  orn::FullItemState s{*orn::OID::parse(oid), 1, orn::Value::u8(5), act, {1, 2}, 1.5};
  Bytes b;
  orn::write_msgpack(b, s);
  return b;
}

// One frame before encoding. Kind 1 is the one the walk publishes as a state; the tests use 2 as a
// kind it skips.
struct Frame {
  uint8_t kind;
  Bytes payload;
};

Bytes block_of(std::initializer_list<Frame> frames) {
  Bytes b;
  // `append_frame` can refuse a frame; the expectation reports that here, rather than leaving a
  // shorter block to fail a test further on.
  for (const auto& f : frames) EXPECT_TRUE(kst_mailbox::append_frame(b, f.kind, f.payload));
  return b;
}

kst_mailbox::BlockContent content(Bytes data) {
  kst_mailbox::BlockContent c;
  // The fixed id is what the expected log lines below name as "block mbb_100".
  c.block_id = "mbb_100";
  c.data = std::move(data);
  return c;
}

// A bus connection that refuses its n-th publication (counting from 1) and passes everything
// else on to the real one.
class RefusingPublisher : public orn::testing::ForwardingBusClient {
 public:
  RefusingPublisher(std::unique_ptr<corvel::BusClient> inner, int refuse_at)
      : ForwardingBusClient(std::move(inner)), refuse_at_(refuse_at) {}

  Op<corvel::DeliveryConfirm> publish(std::string_view topic, corvel::BusPayload payload,
                                      corvel::QoS qos) override {
    // Equality, not "at least": only that one publication is refused, and later ones, such as the
    // end marker of `published`, pass again. Only calls of `publish` count here, and
    // `publish_batches` makes one when `try_publish` has given false.
    if (++publications_ == refuse_at_) {
      co_return corvel::bus_fail(corvel::BusErrorKind::Io, "Broken pipe");
    }
    co_return co_await inner().publish(topic, std::move(payload), qos);
  }

 private:
  int refuse_at_;
  int publications_ = 0;
};

class ProcessTest : public ::testing::Test {
 protected:
  // Runs for ProcessTest and again for ProcessDirTest, which inherits it, so the setters can be
  // called twice in one process; their results are dropped. The key service name must be the one
  // `SetUp` registers the fake under.
  static void SetUpTestSuite() {
    (void)set_timeout(orn::Duration{5, 0});
    (void)set_key_svc("test.keys");
  }
  void SetUp() override {
    keys = std::make_shared<orn::testing::FakeKeyService>();
    bus.client("test.keys", keys);
    rpc = bus.client("test.vantle");
    // Subscribed before a test publishes anything. The second topic lets the end marker of
    // `published` through along with the replicated states.
    watcher = bus.watch("test.watch", {"ST/RAR/#", "TEST/END"});
  }

  // Every publication of `rpc` made before this call has reached the watcher once it returns.
  std::vector<Seen> published(const RpcPtr& via) {
    // Needed from the second call in a test on: the last message seen is then the previous end
    // marker, which would satisfy the topic check at once. Requiring more messages than before
    // makes the wait last until the new marker is in.
    const size_t before = watcher->count();
    // The client comes in as a parameter, not a capture: a coroutine keeps its parameters in its
    // own frame, while captures stay in the lambda object.
    bus.rt().block_on([](RpcPtr rpc) -> asio::awaitable<void> {
      auto b = rpc->client();
      auto c = co_await b->lock();
      (void)co_await c->publish("TEST/END", std::string_view("end"), corvel::QoS::No);
    }(via));
    EXPECT_TRUE(bus.eventually([&] {
      auto s = watcher->seen();
      return s.size() > before && s.back().topic == "TEST/END";
    }));
    // The whole history of the watcher without the markers, not just what came since the last
    // call.
    auto seen = watcher->seen();
    std::erase_if(seen, [](const Seen& s) { return s.topic == "TEST/END"; });
    return seen;
  }
  std::vector<std::string> topics(const RpcPtr& via) {
    std::vector<std::string> out;
    for (const auto& s : published(via)) out.push_back(s.topic);
    return out;
  }

  // Without `via` the block goes out through the fixture's own client. A test that passes another
  // client must pass the same one to `topics`, or the end marker may overtake the states.
  orn::Result<BlockOutcome> process(Bytes data, std::optional<std::string_view> key = {},
                                    RpcPtr via = nullptr) {
    // `process_block` takes the block by reference. The temporary lives to the end of this full
    // expression, and `block_on` returns before that, so the coroutine does not outlast it.
    return bus.rt().block_on(
        process_block(via ? via : rpc, content(std::move(data)), "node1", key));
  }

  // Declared first, so destroyed last: the clients and the watcher below are released while the
  // bus still exists.
  orn::testing::BusFixture bus;
  std::shared_ptr<orn::testing::FakeKeyService> keys;
  RpcPtr rpc;
  std::shared_ptr<orn::testing::BusFixture::Watcher> watcher;
};

// The spaces around the logger name make it match as a whole word, so a logger whose name merely
// starts the same is left out.
std::vector<std::string> process_lines(const corvel::test::LogCapture& logs) {
  return logs.with(" orn_vantle::process ");
}

TEST_F(ProcessTest, EmptyAndCutBlocks) {
  {
    corvel::test::LogCapture logs;
    auto r = process({});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->published, 0u);
    EXPECT_FALSE(r->damaged);
    EXPECT_TRUE(process_lines(logs).empty());
  }
  // One to six zero bytes are too few for a frame. Unlike the empty block above, which ends
  // cleanly, each such rest counts as damage, yet the call still succeeds.
  for (size_t n = 1; n <= 6; ++n) {
    corvel::test::LogCapture logs;
    auto r = process(Bytes(n, 0));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->damaged);
    EXPECT_EQ(process_lines(logs),
              std::vector<std::string>{
                  "error orn_vantle::process node node1 block mbb_100 error: Invalid data: broken "
                  "data block"})
        << n;
  }
  // One check for all seven runs above, since the watcher keeps its history.
  EXPECT_TRUE(topics(rpc).empty());
}

TEST_F(ProcessTest, DamagedThirdFrameEndsTheWalk) {
  Bytes b = block_of({{1, state("S:a")}, {1, state("S:b")}, {1, state("S:c")}, {1, state("S:d")}});
  // The offset of the third frame: two frames of equal size come before it, as "S:a" and "S:b"
  // encode to the same length.
  const size_t third = 2 * (kst_mailbox::FRAME_HEADER_SIZE + state("S:a").size());
  // Flipping all bits of a byte is certain to change it. The fourth frame stays intact, so its
  // absence from the topics shows that the walk stopped and did not merely skip one frame.
  b[third] ^= 0xff;  // its CRC
  corvel::test::LogCapture logs;
  auto r = process(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->published, 2u);
  EXPECT_TRUE(r->damaged);
  EXPECT_EQ(logs.with("data frame checksum error").size(), 1u);
  EXPECT_EQ(topics(rpc), (std::vector<std::string>{"ST/RAR/sensor/a", "ST/RAR/sensor/b"}));
}

TEST_F(ProcessTest, OtherKindsAndUndecodableRecordsAreSkipped) {
  // A complete record but for `status`, so that the missing field is the only reason to reject it.
  const Bytes no_status =
      mp().map(4).s("oid").s("S:x").s("value").u(1).s("ieid").arr(2).u(0).u(0).s("t").f(0).b;
  corvel::test::LogCapture logs;
  // Five frames, two published. The second holds a state that would decode, so only its kind keeps
  // it out. The fourth has an OID without a colon, and that is reported before its missing fields
  // are. The last follows all the rejected ones and shows that the walk went on.
  auto r = process(block_of({{1, state("S:a")},
                             {2, state("S:k")},
                             {1, no_status},
                             {1, mp().map(1).s("oid").s("room1").b},
                             {1, state("S:b", 7)}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->published, 2u);
  EXPECT_EQ(process_lines(logs),
            (std::vector<std::string>{
                "warning orn_vantle::process node node1 block mbb_100 unsupported kind: 2",
                "error orn_vantle::process node node1 block mbb_100 data unpack error: Invalid "
                "data: missing field `status`",
                "error orn_vantle::process node node1 block mbb_100 data unpack error: Invalid "
                "data: Invalid data: Invalid OID format: room1"}));
  auto seen = published(rpc);
  ASSERT_EQ(seen.size(), 2u);
  // A msgpack map of up to 15 entries starts with 0x80 plus the count: 0x86 is six entries, 0x87
  // seven.
  EXPECT_EQ(seen[0].payload[0], 0x86);  // without "act": six entries
  EXPECT_EQ(seen[1].payload[0], 0x87);
}

TEST_F(ProcessTest, PublishedStateCarriesTheNodeAndConnected) {
  ASSERT_TRUE(process(block_of({{1, state("lvar:plant/a1")}})).has_value());
  auto seen = published(rpc);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].topic, "ST/RAR/lvar/plant/a1");
  // Compared byte for byte, so the order of the entries counts as well as their values. The OID is
  // not among them: it travels in the topic. `node` is the name given to `process_block`, not
  // something the stored record holds.
  EXPECT_EQ(seen[0].payload, mp().map(6)
                                 .s("status")
                                 .u(1)
                                 .s("value")
                                 .u(5)
                                 .s("ieid")
                                 .arr(2)
                                 .u(1)
                                 .u(2)
                                 .s("t")
                                 .f(1.5)
                                 .s("node")
                                 .s("node1")
                                 .s("connected")
                                 .t(true)
                                 .b);
}

TEST_F(ProcessTest, AclDecidesPerItem) {
  using orn::testing::acl_msgpack;
  // This ACL lets all five items through, which shows that the refusals below come from the other
  // key and not from the records.
  keys->add_key("admin", "v-admin", acl_msgpack("a", true, {}, {}, {}, {}));
  // Of the five items, `sensor:plant/t1` and `lvar:free` pass. `unit:motor1` matches neither
  // pattern of the first list; the other two match one but are each named in a further list, which
  // wins.
  keys->add_key("plant", "v-plant",
                acl_msgpack("p", false, {"sensor:plant/#", "lvar:#"}, {"sensor:plant/secret"},
                            {"lvar:locked"}, {}));
  const Bytes b = block_of({{1, state("sensor:plant/t1")},
                            {1, state("sensor:plant/secret")},
                            {1, state("unit:motor1")},
                            {1, state("lvar:locked")},
                            {1, state("lvar:free")}});
  ASSERT_TRUE(process(b, "admin").has_value());
  EXPECT_EQ(topics(rpc).size(), 5u);

  // Captured only from here, so the log holds the refusals of the second key alone.
  corvel::test::LogCapture logs;
  auto r = process(b, "plant");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->published, 2u);
  EXPECT_EQ(process_lines(logs),
            (std::vector<std::string>{
                "warning orn_vantle::process key plant is not allowed to replicate "
                "sensor:plant/secret",
                "warning orn_vantle::process key plant is not allowed to replicate unit:motor1",
                "warning orn_vantle::process key plant is not allowed to replicate lvar:locked"}));

  // A key the key service does not know: nothing is walked.
  EXPECT_EQ(process(b, "nobody").error(), orn::Error::not_found("key not found"));
  // Five from the first key and two from the second; the unknown key added nothing, because its
  // ACL is fetched before the walk is set up.
  EXPECT_EQ(topics(rpc).size(), 7u);
}

TEST_F(ProcessTest, RefusedPublicationEndsTheCall) {
  auto refusing = bus.client_over(
      "test.refusing",
      [](std::unique_ptr<corvel::BusClient> c) -> std::unique_ptr<corvel::BusClient> {
        // The first state passes, the second is refused and the third is not tried, since the
        // publishing task stops at the failure. The end marker is then the third publication and
        // passes.
        return std::make_unique<RefusingPublisher>(std::move(c), 2);
      },
      std::make_shared<orn::testing::NoHandlers>());
  // Three states are far below a full batch and a block in memory needs no refill, so the batch is
  // handed over only in `Publisher::finish`, and the error comes back through its join.
  auto r =
      process(block_of({{1, state("S:a")}, {1, state("S:b")}, {1, state("S:c")}}), {}, refusing);
  EXPECT_EQ(r.error(), orn::Error(orn::ErrorKind::IOError, "I/O Error: Broken pipe"));
  // The end marker goes out on the same connection: the broker keeps order only per sender.
  EXPECT_EQ(topics(refusing), std::vector<std::string>{"ST/RAR/sensor/a"});
}

// ---- process_dir

class ProcessDirTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    dir = bus.file("blocks");
    fs::create_directory(dir);
  }
  void write(const std::string& name, const Bytes& data) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before a call reads it.
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  orn::Result<void> call(const Bytes& params) {
    return bus.rt().block_on(process_dir(rpc, params));
  }
  Bytes params(bool del, std::string_view node = "n1") {
    // Sends `delete` even when false; tests of the default build their own map without it.
    return mp().map(3).s("path").s(dir).s("node").s(node).s("delete").t(del).b;
  }
  // `symlink_status` looks at the entry itself. A plain `exists` would follow a link and answer
  // for its target.
  bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir + "/" + name)); }

  std::string dir;
};

TEST_F(ProcessDirTest, NoBlockFilesIsAnEmptySuccess) {
  // The content is a valid block, so only the name keeps the file from being replayed and, with
  // `delete` set, removed.
  write("readme.txt", block_of({{1, state("S:a")}}));
  corvel::test::LogCapture logs;
  ASSERT_TRUE(call(params(true)).has_value());
  EXPECT_TRUE(process_lines(logs).empty());
  EXPECT_TRUE(exists("readme.txt"));
  EXPECT_TRUE(topics(rpc).empty());
}

TEST_F(ProcessDirTest, ReplaysBlockFilesOldestFirstAndKeepsThemWithoutDelete) {
  // Compared as text, "mbb_10" would come before "mbb_9"; the order expected below shows that the
  // numbers are compared.
  write("mbb_10", block_of({{1, state("S:ten")}}));
  write("mbb_9", block_of({{1, state("S:nine")}}));
  write("readme.txt", block_of({{1, state("S:readme")}}));
  corvel::test::LogCapture logs;
  ASSERT_TRUE(call(mp().map(2).s("path").s(dir).s("node").s("n7").b).has_value());
  EXPECT_EQ(logs.with("processing local block").size(), 2u);
  EXPECT_EQ(logs.with("processing local block " + dir + "/mbb_9").size(), 1u);
  auto seen = published(rpc);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].topic, "ST/RAR/sensor/nine");
  EXPECT_EQ(seen[1].topic, "ST/RAR/sensor/ten");
  auto ev = orn::decode_msgpack<orn::RemoteStateEvent>(seen[0].payload);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->node, "n7");
  EXPECT_TRUE(exists("mbb_9") && exists("mbb_10") && exists("readme.txt"));
}

TEST_F(ProcessDirTest, DeleteRemovesReplayedFilesAndMovesDamagedOnesAside) {
  write("mbb_1", block_of({{1, state("S:a")}}));
  Bytes damaged = block_of({{1, state("S:b")}, {1, state("S:c")}});
  // The last byte belongs to the payload of the second frame, so its checksum fails while the
  // first frame still replays. Each of the two damaged files therefore adds one "S:b".
  damaged.back() ^= 0xff;
  write("mbb_2", damaged);
  write("mbb_3", damaged);
  write("damaged-mbb_3", {1, 2, 3});  // left by an earlier call: never overwritten
  write("readme.txt", {});
  corvel::test::LogCapture logs;
  ASSERT_TRUE(call(params(true)).has_value());
  EXPECT_FALSE(exists("mbb_1"));
  EXPECT_FALSE(exists("mbb_2") || exists("mbb_3"));
  EXPECT_TRUE(exists("readme.txt"));
  // For mbb_3 the first name is taken, so `move_aside` goes on to the next attempt, which gives
  // the suffix ".1". The sizes show that the file was kept whole, with the damage and what follows
  // it.
  for (const auto& [from, to] :
       {std::pair{"mbb_2", "damaged-mbb_2"}, std::pair{"mbb_3", "damaged-mbb_3.1"}}) {
    EXPECT_EQ(fs::file_size(dir + "/" + to), damaged.size()) << to;
    EXPECT_EQ(logs.with(fmt::format("error orn_vantle::process block file {}/{} is damaged: moved "
                                    "to {}/{} for recovery",
                                    dir, from, dir, to))
                  .size(),
              1u)
        << to;
  }
  EXPECT_EQ(fs::file_size(dir + "/damaged-mbb_3"), 3u);
  EXPECT_EQ(topics(rpc),
            (std::vector<std::string>{"ST/RAR/sensor/a", "ST/RAR/sensor/b", "ST/RAR/sensor/b"}));

  // A later call finds nothing left to replay.
  ASSERT_TRUE(call(params(true)).has_value());
  // Still three: names beginning "damaged-" are not taken as block files, so the files moved aside
  // are not replayed again.
  EXPECT_EQ(topics(rpc).size(), 3u);

  // Without "delete" nothing is touched, a damaged block neither.
  write("mbb_4", damaged);
  ASSERT_TRUE(call(params(false)).has_value());
  EXPECT_TRUE(exists("mbb_4"));
  EXPECT_EQ(logs.with("block file " + dir + "/mbb_4 is damaged: kept for recovery").size(), 1u);
}

TEST_F(ProcessDirTest, EntriesThatAreNoRegularFileAreSkippedAndFailTheCall) {
  write("mbb_1", block_of({{1, state("S:a")}}));
  // Numbered names sort first, so mbb_1 is replayed before this entry is met; the call fails all
  // the same, once the rest is done.
  fs::create_directory(dir + "/mbb_x");
  auto r = call(params(false));
  EXPECT_EQ(r.error(), orn::Error(orn::ErrorKind::IOError, "unable to read block file " + dir +
                                                               "/mbb_x: not a regular file"));
  EXPECT_EQ(topics(rpc), std::vector<std::string>{"ST/RAR/sensor/a"});
  fs::remove(dir + "/mbb_x");

  // A link is not followed, a pipe does not block, and the blocks after them are replayed.
  write("target", block_of({{1, state("S:t")}}));
  fs::create_symlink(dir + "/target", dir + "/mbb_5");
  // Opening a pipe for reading normally waits for a writer, and there is none: without O_NONBLOCK
  // this call would hang.
  ASSERT_EQ(::mkfifo((dir + "/mbb_6").c_str(), 0600), 0);
  fs::create_directory(dir + "/mbb_7");
  write("mbb_8", block_of({{1, state("S:z")}}));
  corvel::test::LogCapture logs;
  // mbb_1 is still there, as the first call did not delete, so it is replayed a second time. Of
  // the three entries skipped, the error names mbb_5, the first in block order.
  r = call(params(true));
  EXPECT_EQ(r.error(), orn::Error(orn::ErrorKind::IOError, "unable to read block file " + dir +
                                                               "/mbb_5: not a regular file"));
  for (const char* name : {"mbb_5", "mbb_6", "mbb_7"}) {
    EXPECT_EQ(logs.with(fmt::format("error orn_vantle::process block file {}/{} is not a regular "
                                    "file: skipped",
                                    dir, name))
                  .size(),
              1u)
        << name;
    EXPECT_TRUE(exists(name)) << name;
  }
  // The regular files are removed although the call fails: each is dealt with before the error is
  // returned.
  EXPECT_FALSE(exists("mbb_1") || exists("mbb_8"));
  EXPECT_TRUE(exists("target"));
  EXPECT_EQ(topics(rpc), (std::vector<std::string>{"ST/RAR/sensor/a", "ST/RAR/sensor/a",
                                                   "ST/RAR/sensor/z"}));  // never the target
}

TEST_F(ProcessDirTest, ABlockFileIsWalkedThroughABoundedBuffer) {
  // More than the buffer; and a sparse file of 64 GiB, which is damage from its first byte.
  Bytes big;
  for (int i = 0; i < 16000; ++i) {
    const auto oid = fmt::format("sensor:plant1/line{}/a_rather_long_item_name", i % 7);
    // The item name is long so that fewer frames are needed to exceed the reader's buffer; the
    // check below confirms that they do.
    ASSERT_TRUE(kst_mailbox::append_frame(big, 1, state(oid)));
  }
  ASSERT_GT(big.size(), kst_mailbox::BlockStreamReader::DEFAULT_CAPACITY);
  write("mbb_2", big);
  write("mbb_1", {});
  // Grown without writing, so it takes almost no disk and reads as zeros. The number is 64 bits
  // wide because 64 << 30 does not fit into an int. Reading the file whole would be hopeless; the
  // walk stops at the first frame, and moving it aside is a rename, not a copy.
  fs::resize_file(dir + "/mbb_1", uint64_t{64} << 30);
  corvel::test::LogCapture logs;
  ASSERT_TRUE(call(params(true)).has_value());
  EXPECT_EQ(logs.with("node n1 block mbb_1 error: Invalid data: data frame checksum error").size(),
            1u);
  EXPECT_TRUE(exists("damaged-mbb_1"));
  EXPECT_FALSE(exists("mbb_2"));
  // All states arrive, including those of frames split between two reads. mbb_2 is walked after
  // the damaged file through the same reader, so the count also shows that `reset` left nothing
  // behind.
  EXPECT_EQ(topics(rpc).size(), 16000u);
}

TEST_F(ProcessDirTest, DamageInTheMiddleOfALargeBlockLeavesTheNextBlockWhole) {
  // The file is read ahead of the walk: damage ends the walk with a read on its way, which must
  // not take anything from the block after it.
  Bytes first;
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(kst_mailbox::append_frame(first, 1, state("S:a")));
  // All frames are identical, so the division is exact.
  const size_t frame_size = first.size() / 6000;
  first[4000 * frame_size + 4] = 0x7f;  // the kind byte of frame 4000, under its checksum
  write("mbb_1", first);
  Bytes second;
  for (int i = 0; i < 6000; ++i) {
    // Each state has its own OID here, so a lost, repeated or reordered one shows in the
    // comparison at the end.
    ASSERT_TRUE(kst_mailbox::append_frame(second, 1, state(fmt::format("S:b{}", i))));
  }
  write("mbb_2", second);
  corvel::test::LogCapture logs;
  ASSERT_TRUE(call(params(false)).has_value());
  // The changed kind byte is caught by the checksum. Taken as an unsupported kind, it would be
  // skipped with a warning and the walk would go on.
  EXPECT_EQ(logs.with("error: Invalid data").size(), 1u);
  EXPECT_EQ(logs.with("block mbb_1 error").size(), 1u);
  const auto seen = topics(rpc);
  // Frames 0 to 3999 of the first block make 4000 states, and the 6000 of the second follow. A
  // late read landing in the second block's buffer would break the sequence checked below.
  ASSERT_EQ(seen.size(), 10000u);
  for (size_t i = 0; i < 6000; ++i) ASSERT_EQ(seen[4000 + i], fmt::format("ST/RAR/sensor/b{}", i));
}

TEST_F(ProcessDirTest, BlockFilesAreTakenByNameAndReplayedInTimeOrder) {
  std::vector<std::string> names = {
      "mbb_10", "mbb_9", "mbb_", "mbb_x", "mbb_010", "mbb_0", "mbb_18446744073709551616",
      "mbb_1a", "mbb_-1"};
  sort_block_files(names);
  // Numbers come first, by value, and equal values by name: mbb_010 before mbb_10. The rest follow
  // in byte order. 18446744073709551616 is 2^64, one more than 64 bits hold, so it sorts among the
  // names that are no number, as do "-1" and "1a".
  EXPECT_EQ(names,
            (std::vector<std::string>{"mbb_0", "mbb_9", "mbb_010", "mbb_10", "mbb_", "mbb_-1",
                                      "mbb_18446744073709551616", "mbb_1a", "mbb_x"}));
  for (std::string_view name : {"mbb_1", "mbb_", "mbb_x"}) EXPECT_TRUE(is_local_block_name(name));
  // The prefix must stand at the very start and in lower case. Refusing "damaged-mbb_1" is what
  // keeps files moved aside out of later calls. The last name has the prefix but also the byte
  // 0xff, which occurs in no UTF-8 text.
  for (std::string_view name : {"", "mbb", "MBB_1", "xmbb_1", "damaged-mbb_1", "mbb_\xff"}) {
    EXPECT_FALSE(is_local_block_name(name)) << name;
  }
  EXPECT_EQ(damaged_block_name("mbb_7", 0), "damaged-mbb_7");
  EXPECT_EQ(damaged_block_name("mbb_7", 2), "damaged-mbb_7.2");
}

TEST_F(ProcessDirTest, BadParametersOrDirectoryFailBeforeAnyFile) {
  write("mbb_1", block_of({{1, state("S:a")}}));
  EXPECT_EQ(call(mp().map(1).s("path").s(dir).b).error(),
            orn::Error::invalid_data("missing field `node`"));
  EXPECT_EQ(call({}).error().kind, orn::ErrorKind::InvalidData);
  // The system would read the path only up to the NUL: a directory that was not asked for.
  EXPECT_EQ(call(mp().map(2).s("path").s(dir + std::string("\0/x", 3)).s("node").s("n").b).error(),
            orn::Error::invalid_data("path must not contain a NUL byte"));
  EXPECT_EQ(call(mp().map(2).s("path").s(dir + "/none").s("node").s("n").b).error(),
            orn::Error(orn::ErrorKind::IOError,
                       "unable to open directory " + dir + "/none: No such file or directory"));
  // mbb_1 was there to be taken in each of the calls above; none got as far as opening it.
  EXPECT_TRUE(exists("mbb_1"));
  EXPECT_TRUE(topics(rpc).empty());
}

TEST_F(ProcessDirTest, ConcurrentCallsOnOneDirectoryReplayEachFileOnce) {
  for (int i = 1; i <= 20; ++i) write(fmt::format("mbb_{}", i), block_of({{1, state("S:a")}}));
  // A named variable, since both tasks hold a span over it: it must outlive the two joins.
  const Bytes p = params(true);
  auto a = bus.rt().spawn(process_dir(rpc, p));
  auto b = bus.rt().spawn(process_dir(rpc, p));
  auto ra = bus.rt().block_on(a.join());
  auto rb = bus.rt().block_on(b.join());
  ASSERT_TRUE(ra.has_value() && rb.has_value());
  // `ra` and `rb` tell whether the tasks ran to their end; what they hold is the result of
  // `process_dir` itself. The later call lists the directory only once it has the lock, so it
  // finds it empty and succeeds. A list made before waiting would name files already removed, and
  // opening them would fail.
  EXPECT_TRUE(ra->has_value());
  EXPECT_TRUE(rb->has_value());
  EXPECT_EQ(topics(rpc).size(), 20u);
}

}  // namespace
}  // namespace vantle
