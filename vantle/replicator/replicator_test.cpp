// The replicator's pieces in one process: the BlockContent codec, the pub/sub RPC server over the
// in-memory pub/sub server with the key service and a collector stand-in on the broker double,
// remote calls against a peer that answers with hand-made frames, node locks, the watchdog in a
// forked child, the watched services and the connection settings.
//
// The replicator's cells are process-wide and written once: the server's refusal table runs
// first, while they are still empty, and fills them as it goes; the other tests find them set.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "grist/process.h"
#include "kst-mailbox/block.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/timer.h"
#include "orn-common/yaml_value.h"
#include "orn-sdk/lifecycle.h"
#include "orn-sdk/test_fork.h"
#include "skarn/client.h"
#include "testing/bus_fixture.h"
#include "testing/fake_key_service.h"
#include "testing/memory_pubsub.h"
#include "testing/mosquitto.h"
#include "testing/readme_examples.h"
#include "testing/service_process.h"
#include "testing/skarn_server.h"
#include "testing/tcp_probe.h"
#include "testing/test_support.h"
#include "testing/throttle_proxy.h"
#include "vantle/cells.h"
#include "vantle/payload.h"
#include "vantle/replicator/block_content.h"
#include "vantle/replicator/block_content_reference.h"
#include "vantle/replicator/connect.h"
#include "vantle/replicator/node_lock.h"
#include "vantle/replicator/remote.h"
#include "vantle/replicator/server.h"
#include "vantle/replicator/state.h"
#include "vantle/replicator/watchdog.h"
#include "wendle/frame.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using corvel::test::LogCapture;
using orn::ErrorKind;
using orn::Value;
using orn::rectest::mp;
using Bytes = std::vector<uint8_t>;

std::string shown(const orn::Error& e) {
  return fmt::format("{} {}", orn::error_code(e.kind), e.message.value_or(""));
}
template <class T>
std::string shown(const orn::Result<T>& r) {
  return r ? std::string("ok") : shown(r.error());
}

// --- The BlockContent codec

TEST(BlockContent, WireBytesAreThoseOfTheExample) {
  Bytes out;
  write_block_content(out, "mbb_1700000000", Bytes{0x01, 0x80, 0xff}, true);
  Bytes want = {0x83, 0xa8};
  auto add = [&](std::string_view s) { want.insert(want.end(), s.begin(), s.end()); };
  add("block_id");
  want.push_back(0xae);
  add("mbb_1700000000");
  want.push_back(0xa4);
  add("data");
  want.insert(want.end(), {0x93, 0x01, 0xcc, 0x80, 0xcc, 0xff, 0xa4});
  add("last");
  want.push_back(0xc3);
  EXPECT_EQ(out, want);
}

TEST(BlockContent, ArrayHeaderFollowsTheSizeAndEveryByteComesBack) {
  const struct {
    size_t size;
    Bytes header;
  } cases[] = {
      {0, {0x90}},
      {15, {0x9f}},
      {16, {0xdc, 0x00, 0x10}},
      {65535, {0xdc, 0xff, 0xff}},
      {65536, {0xdd, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    Bytes data(c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    Bytes out;
    write_block_content(out, "mbb_1", data, false);
    const size_t at = 1 + 9 + 6 + 5;  // map, "block_id", "mbb_1", "data"
    ASSERT_GE(out.size(), at + c.header.size());
    EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + c.header.size()), c.header) << c.size;
    auto back = read_block_content(out);
    ASSERT_TRUE(back && *back) << c.size;
    EXPECT_EQ((*back)->data, data);
    EXPECT_EQ((*back)->block_id, "mbb_1");
    EXPECT_FALSE((*back)->last);
  }
}

// The wire form as the file's bytes arrive, whatever the pieces and however the file's size
// changed since it was taken: the bytes of the whole block written at once.
TEST(BlockContent, WritingPieceByPieceGivesTheBytesOfTheWholeBlock) {
  // Independent of the writer: each byte written by the MessagePack writer itself.
  auto whole = [](const Bytes& data, bool last) {
    Bytes out;
    orn::msgpack::write_map_header(out, 3);
    orn::msgpack::write_str(out, "block_id");
    orn::msgpack::write_str(out, "mbb_7");
    orn::msgpack::write_str(out, "data");
    orn::msgpack::write_array_header(out, data.size());
    for (uint8_t b : data) orn::msgpack::write_uint(out, b);
    orn::msgpack::write_str(out, "last");
    orn::msgpack::write_bool(out, last);
    return out;
  };
  const struct {
    size_t size;
    uint64_t expected;  // the size the writer was begun with
    size_t piece;
  } cases[] = {
      {0, 0, 1},         {15, 15, 4},   {16, 16, 16},       {70000, 70000, 65536},
      {15, 16, 1},       {16, 15, 3},   {70000, 16, 40000}, {16, 70000, 5},
      {65536, 65535, 7}, {100, 0, 100}, {0, 100, 1},
  };
  for (const auto& c : cases) {
    Bytes data(c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i % 3 ? i : i * 131);
    BlockContentWriter w;
    w.begin({}, "mbb_7", c.expected);
    for (size_t at = 0; at < data.size(); at += c.piece) {
      w.add(std::span<const uint8_t>(data).subspan(at, std::min(c.piece, data.size() - at)));
    }
    const Bytes out = w.finish(c.size % 2 == 0);
    EXPECT_EQ(out, whole(data, c.size % 2 == 0)) << c.size << " begun as " << c.expected;
    if (c.expected == c.size) {
      EXPECT_GE(out.capacity(), out.size() + BlockContentWriter::kRoom) << c.size;
    }
  }
}

TEST(BlockContent, AReusedBlockHoldsTheNewBlockAlone) {
  BlockContent stale{"mbb_999", Bytes(1000, 0xee), true};
  auto back = read_block_content(
      mp().map(3).s("block_id").s("mbb_1").s("data").arr(2).u(1).u(200).s("last").t(false).b,
      std::move(stale));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->block_id, "mbb_1");
  EXPECT_EQ((*back)->data, (Bytes{1, 200}));
  EXPECT_FALSE((*back)->last);
}

// Each case gives what read_block_content gives, and (but for a field named twice, which a
// Value map would have collapsed) what the Value reading it stands for gives.
TEST(BlockContent, ReadingTakesTheFormsAndTextsOfAValueRecord) {
  const struct {
    const char* what;
    Bytes body;
    std::string want;
  } cases[] = {
      {"nil: no block", {0xc0}, "none"},
      {"map by name",
       mp().map(3).s("block_id").s("mbb_1").s("data").arr(2).u(1).u(200).s("last").t(true).b,
       "mbb_1|1,200|true"},
      {"keys by position, an unknown key skipped",
       mp().map(4).u(2).t(false).s("x").arr(1).u(1).u(1).arr(0).u(0).s("mbb_2").b, "mbb_2||false"},
      {"array form, a fourth element ignored",
       mp().arr(4).s("mbb_3").arr(1).u(7).t(true).s("more").b, "mbb_3|7|true"},
      {"every integer form of a byte",
       mp().arr(3)
           .s("mbb_4")
           .arr(3)
           .raw({0xd0, 0x05, 0xcd, 0x00, 0x06, 0xcf})
           .raw({0, 0, 0, 0, 0, 0, 0, 0xff})
           .t(false)
           .b,
       "mbb_4|5,6,255|false"},
      {"data as a byte string",
       mp().map(3).s("block_id").s("mbb_1").s("data").bin("ab").s("last").t(true).b,
       "error: invalid type: byte array, expected a sequence"},
      {"short array", mp().arr(2).s("mbb_1").arr(0).b,
       "error: invalid length 2, expected struct BlockContent with 3 elements"},
      {"missing field", mp().map(2).s("block_id").s("mbb_1").s("data").arr(0).b,
       "error: missing field `last`"},
      {"byte out of range", mp().arr(3).s("mbb_1").arr(1).u(256).t(true).b,
       "error: invalid value: integer `256`, expected u8"},
      {"negative byte", mp().arr(3).s("mbb_1").arr(1).i(-1).t(true).b,
       "error: invalid value: integer `-1`, expected u8"},
      {"float byte", mp().arr(3).s("mbb_1").arr(1).f(1.5).t(true).b,
       "error: invalid type: floating point `1.5`, expected u8"},
      {"last as a number", mp().arr(3).s("mbb_1").arr(0).u(1).b,
       "error: invalid type: integer `1`, expected a boolean"},
      {"block id as a number", mp().arr(3).u(5).arr(0).t(true).b,
       "error: invalid type: integer `5`, expected a string"},
      {"a key of another kind", mp().map(1).t(true).u(1).b,
       "error: invalid type: boolean `true`, expected field identifier"},
      {"neither map nor array", mp().s("x").b,
       "error: invalid type: string \"x\", expected struct BlockContent"},
      {"an ignored element cut short", mp().arr(4).s("mbb_1").arr(0).t(false).raw({0xa2, 'x'}).b,
       "error: IO error while reading data: failed to fill whole buffer"},
      {"cut short",
       {0x93, 0xa5, 'm'},
       "error: IO error while reading data: failed to fill whole buffer"},
      {"empty body", {}, "error: IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    const std::string got = reference::outcome(read_block_content(c.body));
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(reference::outcome_by_value(c.body), got) << c.what;
  }
  const Bytes twice =
      mp().map(4).s("data").arr(0).s("block_id").s("a").s("data").arr(0).s("last").t(true).b;
  EXPECT_EQ(reference::outcome(read_block_content(twice)), "error: duplicate field `data`");
}

// --- The pub/sub RPC server

// The local collector as the server sees it: answers get_block with what the test gives and
// records every call.
class FakeCollector : public corvel::RpcHandlers {
 public:
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    const std::string method(request.method_text().value_or(""));
    const Bytes params(request.payload().begin(), request.payload().end());
    std::lock_guard g(mu_);
    calls_.emplace_back(method, params);
    if (params == mp().map(1).s("i").s("m3").b) {
      co_return tl::unexpected(orn::Error::not_found("no such mailbox: m3").into_rpc_error());
    }
    if (method == "mailbox.get_block") co_return block_;
    co_return Bytes{0x81, 0xa1, 'x', 0x01};  // a reply the caller never sees
  }
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }

  void answer_get_block(Bytes reply) {
    std::lock_guard g(mu_);
    block_ = std::move(reply);
  }
  std::vector<std::pair<std::string, Bytes>> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  Bytes block_;
  std::vector<std::pair<std::string, Bytes>> calls_;
};

const std::string kPrefix(kRpcTopicPrefix);

wendle::PubSubRpcConfig rpc_config(std::string name) {
  wendle::PubSubRpcConfig c;
  c.prefix = kPrefix;
  c.name = std::move(name);
  c.timeout = 5s;
  c.test_interval = 1h;
  return c;
}

// The node this test program plays: the service's bus client in RPC, the key service and the
// collector on the broker double, and two nodes on the in-memory pub/sub server, "plant1"
// served by ReplicatorServer and "plant2" that calls it. Made once and kept for the program's
// life, since the cells point into it.
struct World {
  orn::testing::BusFixture bus;
  std::shared_ptr<corvel::RpcClient> service;
  std::shared_ptr<orn::testing::FakeKeyService> keys =
      std::make_shared<orn::testing::FakeKeyService>();
  std::shared_ptr<FakeCollector> collector = std::make_shared<FakeCollector>();
  std::shared_ptr<wendle::MemoryHub> hub = wendle::MemoryHub::create();
  std::shared_ptr<wendle::PubSubRpc> server;
  std::shared_ptr<wendle::PubSubRpc> client;

  World() {
    service = bus.client("orn.vantle");
    bus.client("key.svc", keys);
    bus.client("collector.svc", collector);
    keys->add_key("k1", "secret-one", {});
    keys->add_key("k2", "secret-two", {});
    keys->add_key("k3", "secret-three", {});  // no mailbox's
    EXPECT_TRUE(set_rpc(service));
    EXPECT_TRUE(set_timeout(orn::Duration::from_secs(5)));
    EXPECT_TRUE(set_key_svc("key.svc"));
    server = rpc("plant1");
    client = rpc("plant2");
  }
  std::shared_ptr<wendle::PubSubRpc> rpc(std::string name) {
    auto r =
        bus.rt().block_on(wendle::PubSubRpc::create(hub->connect(), rpc_config(std::move(name)),
                                                    std::make_shared<ReplicatorServer>(), nullptr));
    EXPECT_TRUE(r) << shown(r);
    return r ? *r : nullptr;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// The access rules of the served mailboxes, as the launch stores them.
void serve_mailboxes() {
  ByName<ServerMailboxConfig> rules;
  rules["m1"] = {"k1", false};
  rules["m2"] = {"k2", true};
  rules["m3"] = {"k1", true};
  (void)SERVER_MAILBOXES.set(std::move(rules));
}

void serve() {
  world();
  serve_mailboxes();
  (void)COLLECTOR_SVC.set("collector.svc");
}

wendle::Options key_options(std::string_view key_id, std::string_view key) {
  return wendle::Options{}.with_encryption(2, key_id, key);
}
const wendle::Options kK1 = key_options("k1", "secret-one");

// The call as it arrives from another node, through plant2 to plant1.
orn::Result<Bytes> call_plant1(const std::string& method, std::optional<Bytes> params,
                               wendle::Options options = kK1) {
  return world().bus.rt().block_on(remote_call_raw(orn::Duration::from_secs(5), world().client,
                                                   "plant1", method, std::move(options),
                                                   std::move(params)));
}

TEST(ReplicatorServer, RefusalsFollowTheCheckTableInOrder) {
  ASSERT_EQ(RPC.get(), nullptr) << "runs first in its program: it needs the cells still empty";
  ReplicatorServer server;
  orn::rt::Runtime rt(1);
  auto call = [&](std::string method, std::optional<std::string> key, std::optional<Bytes> params) {
    std::optional<Value> p;
    if (params) p = *wendle::read_value(*params);
    auto r = rt.block_on(server.handle_call(std::move(key), std::move(method), std::move(p)));
    if (!r) return shown(r.error());
    return std::string(r->size() == 1 && (*r)[0] == 0xc0 ? "nil" : "value");
  };
  const Bytes m1 = mp().map(1).s("i").s("m1").b;
  const Bytes del = mp().map(2).s("i").s("m1").s("block_id").s("mbb_5").b;
  const Bytes fill =
      mp().map(4).s("i").s("m1").s("db_svc").nil().s("t_start").f(1).s("t_end").f(2).b;
  struct Row {
    const char* what;
    std::string method;
    std::optional<std::string> key;
    std::optional<Bytes> params;
    std::string want;
  };
  auto run = [&](const std::vector<Row>& rows) {
    for (const auto& r : rows) EXPECT_EQ(call(r.method, r.key, r.params), r.want) << r.what;
  };
  run({
      {"ping without key or params", "ping", std::nullopt, std::nullopt, "nil"},
      {"ping with both", "ping", "k9", m1, "nil"},
      {"another name", "test", std::nullopt, std::nullopt,
       "-32014 Pub/Sub RPC method not implemented"},
      {"1: no key, no params", "mailbox.get_block", std::nullopt, std::nullopt,
       "-32002 no API key provided"},
      {"1: no key", "mailbox.fill", std::nullopt, fill, "-32002 no API key provided"},
      {"2: no params", "mailbox.delete_block", "k1", std::nullopt, "-32602 no params provided"},
      {"3: params of another record", "mailbox.get_block", "k1", mp().map(1).s("x").u(1).b,
       "-32009 missing field `i`"},
      {"3: a block id that is no block name", "mailbox.delete_block", "k1",
       mp().map(2).s("i").s("m1").s("block_id").s("../../etc/passwd").b,
       "-32602 invalid block id \"../../etc/passwd\""},
      {"5: no bus client yet", "mailbox.get_block", "k1", m1, "-32005 service is not ready yet"},
  });
  REPLICATOR_ENABLED = false;
  run({
      {"4: disabled", "mailbox.get_block", "k1", m1, "-32010 the replicator server is disabled"},
      {"4: fill goes on while disabled", "mailbox.fill", "k1", fill,
       "-32005 service is not ready yet"},
      {"4: delete goes on while disabled", "mailbox.delete_block", "k1", del,
       "-32005 service is not ready yet"},
  });
  REPLICATOR_ENABLED = true;
  world();
  run({{"6: no server section", "mailbox.get_block", "k1", m1,
        "-32006 replicator server is not enabled"}});
  // The key ids served, which the message loop asks before any lookup: those of the mailboxes.
  EXPECT_FALSE(server.serves_key("k1"));
  serve_mailboxes();
  const std::pair<const char*, bool> served[] = {
      {"k1", true}, {"k2", true}, {"K1", false}, {"k9", false}, {"", false}};
  for (const auto& [id, want] : served) EXPECT_EQ(server.serves_key(id), want) << id;
  run({
      {"7: unlisted mailbox", "mailbox.get_block", "k1", mp().map(1).s("i").s("m9").b,
       "-32001 no such mailbox: m9"},
      {"8: another key", "mailbox.get_block", "k2", m1,
       "-32002 the key k2 has no access to the mailbox: m1"},
      {"8: case counts", "mailbox.delete_block", "K1", del,
       "-32002 the key K1 has no access to the mailbox: m1"},
      {"9: no fill", "mailbox.fill", "k1", fill, "-32002 remote mailbox fill is not allowed"},
      {"10: no collector", "mailbox.delete_block", "k1", del,
       "-32006 collector service is not set"},
  });
  EXPECT_TRUE(world().collector->calls().empty());
  serve();
  run({{"forwarded", "mailbox.delete_block", "k1", del, "nil"}});
}

class ServedMailboxes : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }
  std::string dir() const { return world().bus.file("blocks"); }
  // The collector hands out a block of 600 000 bytes, each taking two in the reply: one reply of
  // it at its worst fills a budget of 1 MiB.
  void hand_out_a_large_block() {
    std::filesystem::create_directories(dir());
    const std::string path = dir() + "/mbb_1700000100";
    std::ofstream(path, std::ios::binary) << std::string(600000, '\x81');
    Bytes block;
    ASSERT_TRUE(write_block(block, Block{"mbb_1700000100", path, true}));
    world().collector->answer_get_block(block);
  }
};

TEST_F(ServedMailboxes, GetBlockAnswersTheWholeFileOfTheCollectorsBlock) {
  std::filesystem::create_directories(dir());
  const std::string path = dir() + "/mbb_1700000000";
  std::ofstream(path, std::ios::binary) << std::string("\x01\x80\xff", 3);
  Bytes block;
  ASSERT_TRUE(write_block(block, Block{"mbb_1700000000", path, true}));
  world().collector->answer_get_block(block);

  auto reply = call_plant1("mailbox.get_block", mp().map(1).s("i").s("m1").b);
  ASSERT_TRUE(reply) << shown(reply);
  Bytes want;
  write_block_content(want, "mbb_1700000000", Bytes{0x01, 0x80, 0xff}, true);
  EXPECT_EQ(*reply, want);
  EXPECT_EQ(world().collector->calls().back(),
            std::make_pair(std::string("mailbox.get_block"), mp().map(1).s("i").s("m1").b));

  // The same file, once the collector has none, is named by a block that is not its file, or is
  // gone.
  const struct {
    const char* what;
    Bytes collector;
    std::string want;
  } cases[] = {
      {"no block", {}, "nil"},
      {"another file", mp().map(3).s("block_id").s("mbb_1").s("path").s(path).s("last").t(false).b,
       "-32009 the collector handed out block \"mbb_1\" at \"" + path +
           "\", which is not that block's file"},
      {"not a block", mp().arr(2).s("mbb_1").s(path).b,
       "-32009 invalid length 2, expected struct Block with 3 elements"},
      {"removed", mp().arr(3).s("mbb_9").s(dir() + "/mbb_9").t(false).b,
       "-32016 No such file or directory"},
  };
  for (const auto& c : cases) {
    world().collector->answer_get_block(c.collector);
    auto r = call_plant1("mailbox.get_block", mp().map(1).s("i").s("m1").b);
    EXPECT_EQ(r ? (*r == Bytes{0xc0} ? "nil" : "value") : shown(r.error()), c.want) << c.what;
  }
}

// The bytes of replies in flight are bounded: the first in line waits until they fit (a reply
// larger than the whole budget goes alone), and none is taken past its deadline.
TEST(ReplyBudgetTest, RepliesTakeTheirTurnWithinTheBytes) {
  auto& rt = world().bus.rt();
  constexpr uint64_t MiB = 1 << 20;
  ReplyBudget budget(3 * MiB);
  auto soon = [] { return orn::rt::Clock::now() + 20ms; };
  auto take = [&](uint64_t bytes) { return rt.block_on(budget.take("", bytes, soon(), 1s)); };
  auto two = take(2 * MiB);
  ASSERT_TRUE(two);
  EXPECT_FALSE(take(2 * MiB)) << "over the budget";
  auto one = take(MiB - 1);
  ASSERT_TRUE(one) << "what fits goes";
  EXPECT_EQ(budget.free_units(), 0u);
  two->reset();
  one->reset();
  auto all = take(50 * MiB);
  ASSERT_TRUE(all) << "larger than the budget: alone";
  EXPECT_FALSE(take(1));
  all->reset();
  EXPECT_EQ(budget.free_units(), 3u);
  EXPECT_TRUE(budget.owed().empty()) << "a caller of no node is owed nothing";
}

// When room is short, nodes get it in turn, in the order they began to wait: a node refused room
// goes before a node just served, however quickly that one asks again. A request that room goes
// past is refused at once, so that its busy answer leaves before the reply that took the room;
// room is kept for the first node owed a turn while it is not asking, and a node that does not come
// within the keep loses its turn.
TEST(ReplyBudgetTest, NodesGetRoomInTurnAndANodeJustServedWaitsBehindThem) {
  auto& rt = world().bus.rt();
  constexpr uint64_t MiB = 1 << 20;
  ReplyBudget budget(MiB);  // one reply at a time
  const auto keep = 1s;
  auto soon = [] { return orn::rt::Clock::now() + 20ms; };
  auto far = [] { return orn::rt::Clock::now() + 60s; };
  auto take = [&](const char* node, orn::rt::Clock::time_point deadline) {
    return rt.block_on(budget.take(node, MiB, deadline, keep));
  };
  auto asks = [&](const char* node, orn::rt::Clock::time_point deadline) {
    return rt.spawn(budget.take(node, MiB, deadline, keep));
  };
  // What a request's task gave; the task lets go of its copy (a hold held twice is never freed).
  auto given = [&](auto& task) {
    auto r = rt.block_on(task.join());
    task = {};
    return r;
  };
  auto waiting = [&](std::size_t n) {
    return world().bus.eventually([&] { return budget.waiting() == n; });
  };
  auto refused_at_once = [&](auto& task) {
    return world().bus.eventually([&] { return task.is_finished(); }) &&
           !rt.block_on(task.join()).value();
  };
  using Owed = std::vector<std::string>;

  auto served = take("plant2", soon());
  ASSERT_TRUE(served);
  EXPECT_FALSE(take("plant3", soon()));
  EXPECT_FALSE(take("plant4", soon()));
  EXPECT_EQ(budget.owed(), (Owed{"plant3", "plant4"}));

  served->reset();
  auto again = asks("plant2", far());  // just served: the room is kept for plant3
  ASSERT_TRUE(waiting(1));
  auto third = take("plant3", far());
  ASSERT_TRUE(third) << "plant3 first, in turn";
  EXPECT_TRUE(refused_at_once(again)) << "long before its deadline";
  EXPECT_EQ(budget.owed(), (Owed{"plant4", "plant2"}));
  third->reset();
  auto fourth = take("plant4", far());
  ASSERT_TRUE(fourth);

  // plant2 does not come: its room is kept for it, then goes to the next in turn.
  fourth->reset();
  auto p5 = asks("plant5", far());
  auto fifth = given(p5);
  ASSERT_TRUE(fifth && *fifth) << "plant5's turn once plant2's keep ran out";
  EXPECT_TRUE(budget.owed().empty());

  // Two wait while the room is held; the first to ask gets it, the other is refused at once.
  auto p6 = asks("plant6", far());
  ASSERT_TRUE(waiting(1));
  auto p7 = asks("plant7", far());
  ASSERT_TRUE(waiting(2));
  fifth->reset();
  auto sixth = given(p6);
  ASSERT_TRUE(sixth && *sixth);
  EXPECT_TRUE(refused_at_once(p7));
  // A node's new request takes the place of its waiting one.
  auto p8 = asks("plant8", far());
  ASSERT_TRUE(waiting(1));
  auto p8b = asks("plant8", far());
  EXPECT_TRUE(refused_at_once(p8));
  EXPECT_EQ(budget.waiting(), 1u);
  sixth->reset();
  auto eighth = given(p8b);
  EXPECT_TRUE(eighth && *eighth) << "once plant7's keep ran out";
  EXPECT_TRUE(budget.owed().empty());
}

// A node's new request withdraws its replies of the mailbox still waiting for the transport, and
// takes the earliest turn among them: a node that asks again keeps its place in the queue, ahead of
// a node that asked after it. While a reply of a block moves to a node, a request of that node for
// the same block finds it moving; another block, or another node, does not.
TEST(BlockRepliesTest, ANodeThatAsksAgainKeepsItsTurnAndItsOlderReplyIsNeverWritten) {
  auto& rt = world().bus.rt();
  using Stage = wendle::ReplyTrack::Stage;
  constexpr uint64_t kLarge = 1 << 20;
  wendle::ReplyQueue queue;
  auto blocks = std::make_shared<BlockReplies>();
  auto begin = [&](const char* node) {
    auto track = queue.track();
    auto [entry, withdrawn] = blocks->begin(node, "m1", track);
    return std::make_tuple(track, entry, withdrawn);
  };
  auto waits = [&](std::shared_ptr<wendle::ReplyTrack> t) {
    return rt.spawn(queue.wait_turn(std::move(t), kLarge));
  };
  auto [to9, at9, none9] = begin("plant9");
  auto moving = rt.block_on(queue.wait_turn(to9, kLarge));
  ASSERT_TRUE(moving);
  EXPECT_FALSE(blocks->moving(*at9, "mbb_1"));
  auto [to3, at3, none3] = begin("plant3");
  auto [to4, at4, none4] = begin("plant4");
  auto turn3 = waits(to3);
  auto turn4 = waits(to4);
  ASSERT_TRUE(world().bus.eventually([&] { return queue.waiting() == 2; }));

  auto [again3, at3b, withdrawn] = begin("plant3");
  EXPECT_EQ(withdrawn, 1u);
  EXPECT_EQ(to3->stage(), Stage::Withdrawn);
  EXPECT_FALSE(rt.block_on(turn3.join()).value()) << "never handed to the transport";
  auto turn3b = waits(again3);
  ASSERT_TRUE(world().bus.eventually([&] { return queue.waiting() == 2; }));
  moving.finish(true);
  auto handed = rt.block_on(turn3b.join());
  ASSERT_TRUE(handed && *handed) << "the new request goes in the old one's turn";
  EXPECT_EQ(to4->stage(), Stage::Waiting);

  EXPECT_FALSE(blocks->moving(*at3b, "mbb_1"));
  auto [to3c, at3c, none3c] = begin("plant3");
  EXPECT_EQ(none3c, 0u) << "a reply the transport has is not withdrawn";
  EXPECT_TRUE(blocks->moving(*at3c, "mbb_1"));
  EXPECT_FALSE(blocks->moving(*at3c, "mbb_2"));
  auto [to4b, at4b, withdrawn4] = begin("plant4");
  EXPECT_EQ(withdrawn4, 1u);
  EXPECT_FALSE(blocks->moving(*at4b, "mbb_1"));
  handed->finish(true);
  EXPECT_FALSE(rt.block_on(turn4.join()).value()) << "withdrawn when plant4 asked again";
}

// The largest reply of each mailbox is told when a reply outgrows it, at most once a minute for
// each mailbox; one that grew within the minute is told with the first reply after it.
TEST(LargestRepliesTest, AReplyLargerThanAnyBeforeIsToldAtMostOnceAMinutePerMailbox) {
  LargestReplies largest;
  const auto t0 = orn::rt::Clock::now();
  const struct {
    const char* what;
    const char* mailbox;
    uint64_t bytes;
    int at;         // seconds
    uint64_t told;  // the size told, 0: no line
  } rows[] = {
      {"the first", "m1", 1000, 0, 1000},
      {"smaller", "m1", 900, 1, 0},
      {"larger within the minute", "m1", 2000, 10, 0},
      {"another mailbox", "m2", 500, 11, 500},
      {"the minute over: the larger one", "m1", 100, 61, 2000},
      {"as large as told", "m1", 2000, 200, 0},
      {"larger, a minute on", "m1", 2001, 201, 2001},
  };
  for (const auto& r : rows) {
    auto line = largest.published(r.mailbox, "plant2", fmt::format("mbb_{}", r.bytes), r.bytes,
                                  t0 + std::chrono::seconds(r.at));
    if (r.told == 0) {
      EXPECT_FALSE(line) << r.what << ": " << *line;
      continue;
    }
    EXPECT_EQ(line.value_or(""),
              fmt::format("the largest reply from mailbox {} so far: {} bytes (block mbb_{} to "
                          "plant2); the pub/sub broker's message size limit must be above it",
                          r.mailbox, r.told, r.told))
        << r.what;
  }
}

// A "mailbox.get_block" reply holds its bytes until it has gone out: a second one waits for them.
TEST_F(ServedMailboxes, AGetBlockReplyWaitsWhileOthersHoldTheReplyBytes) {
  hand_out_a_large_block();
  ReplicatorServer server(1 << 20);  // one reply of this block at its worst fills it
  auto& rt = world().bus.rt();
  auto ask = [&server]() -> asio::awaitable<orn::Result<wendle::RpcHandlers::Answer>> {
    wendle::RpcHandlers::Caller untracked;
    co_return co_await server.answer_call("k1", "mailbox.get_block",
                                          *orn::value_from_msgpack(mp().map(1).s("i").s("m1").b),
                                          std::move(untracked));
  };
  auto first = rt.block_on(ask());
  ASSERT_TRUE(first) << shown(first.error());
  auto second = rt.spawn(ask());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second.is_finished()) << "a second reply while the first holds the bytes";
  first->hold.reset();
  auto later = rt.block_on(second.join());
  ASSERT_TRUE(later && *later) << "the second goes once the first is out";
  EXPECT_EQ((*later)->body, first->body);
}

// The reply bytes go to the nodes in turn: a node answered busy for want of them gets them before
// a node that was just served, however quickly that one asks again.
TEST_F(ServedMailboxes, ANodeAnsweredBusyGetsTheNextTurnBeforeANodeJustServed) {
  hand_out_a_large_block();
  ReplicatorServer server(1 << 20);  // one reply of this block at its worst fills it
  wendle::ReplyQueue queue;
  auto& rt = world().bus.rt();
  auto ask = [&](std::string node) -> asio::awaitable<orn::Result<wendle::RpcHandlers::Answer>> {
    wendle::RpcHandlers::Caller caller{std::move(node), queue.track()};
    co_return co_await server.answer_call("k1", "mailbox.get_block",
                                          *orn::value_from_msgpack(mp().map(1).s("i").s("m1").b),
                                          std::move(caller));
  };
  auto busy = [](const orn::Result<wendle::RpcHandlers::Answer>& r) {
    return !r && r.error().kind == ErrorKind::ResourceBusy;
  };
  auto first = rt.block_on(ask("plant2"));
  ASSERT_TRUE(first) << shown(first.error());
  EXPECT_TRUE(busy(rt.block_on(ask("plant3")))) << "no room within its wait";
  first->hold.reset();
  auto again = rt.spawn(ask("plant2"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(again.is_finished()) << "plant2, just served, took the room plant3 waited for";
  auto turn = rt.block_on(ask("plant3"));
  ASSERT_TRUE(turn) << shown(turn.error());
  auto passed = rt.block_on(again.join());
  ASSERT_TRUE(passed);
  EXPECT_TRUE(busy(*passed));
}

// A block file whose size cannot be read holds the reply bytes of the largest block while it is
// answered: it waits for the bytes others hold.
TEST_F(ServedMailboxes, ABlockOfUnknownSizeCountsAsTheLargest) {
  std::filesystem::create_directories(dir());
  const std::string path = dir() + "/mbb_1700000100";
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  Bytes block;
  ASSERT_TRUE(write_block(block, Block{"mbb_1700000100", path, true}));
  world().collector->answer_get_block(block);
  ReplicatorServer server(8 << 20);  // room for many small replies
  auto& rt = world().bus.rt();
  auto ask = [&server]() -> asio::awaitable<orn::Result<wendle::RpcHandlers::Answer>> {
    wendle::RpcHandlers::Caller untracked;
    co_return co_await server.answer_call("k1", "mailbox.get_block",
                                          *orn::value_from_msgpack(mp().map(1).s("i").s("m1").b),
                                          std::move(untracked));
  };
  auto first = rt.block_on(ask());
  ASSERT_TRUE(first) << shown(first.error());
  Bytes removed;
  ASSERT_TRUE(write_block(removed, Block{"mbb_1700000200", dir() + "/mbb_1700000200", true}));
  world().collector->answer_get_block(removed);
  auto second = rt.spawn(ask());
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second.is_finished()) << "counted as nothing";
  first->hold.reset();
  auto later = rt.block_on(second.join());
  ASSERT_TRUE(later && !*later);
  EXPECT_NE(later->error().display().find("No such file or directory"), std::string::npos)
      << shown(later->error());
}

TEST_F(ServedMailboxes, FillAndDeleteAreForwardedAndAnswerNil) {
  auto del =
      call_plant1("mailbox.delete_block", mp().map(2).s("i").s("m1").s("block_id").s("mbb_7").b);
  ASSERT_TRUE(del) << shown(del);
  EXPECT_EQ(*del, Bytes{0xc0});
  EXPECT_EQ(world().collector->calls().back().second,
            mp().map(2).s("i").s("m1").s("block_id").s("mbb_7").b);

  // The caller's history service and options stay out: this node's defaults are used.
  auto fill = call_plant1("mailbox.fill",
                          mp().map(5)
                              .s("i")
                              .s("m2")
                              .s("db_svc")
                              .s("orn.db.other")
                              .s("t_start")
                              .f(1.5)
                              .s("t_end")
                              .u(3)
                              .s("xopts")
                              .map(1)
                              .s("limit")
                              .u(1)
                              .b,
                          key_options("k2", "secret-two"));
  ASSERT_TRUE(fill) << shown(fill);
  EXPECT_EQ(*fill, Bytes{0xc0});
  EXPECT_EQ(world().collector->calls().back(),
            std::make_pair(std::string("mailbox.fill"), mp().map(5)
                                                            .s("i")
                                                            .s("m2")
                                                            .s("db_svc")
                                                            .nil()
                                                            .s("t_start")
                                                            .f(1.5)
                                                            .s("t_end")
                                                            .f(3)
                                                            .s("xopts")
                                                            .map(0)
                                                            .b));

  // The collector's own refusal comes back as it is.
  auto refused = call_plant1("mailbox.get_block", mp().map(1).s("i").s("m3").b);
  EXPECT_EQ(shown(refused), "-32001 no such mailbox: m3");
}

TEST_F(ServedMailboxes, OnlyARequestEncryptedUnderTheKeyCarriesIt) {
  wendle::Options named_only;
  named_only.key_id = "k1";  // names the key, but is not encrypted with it
  EXPECT_EQ(shown(call_plant1("mailbox.get_block", mp().map(1).s("i").s("m1").b, named_only)),
            "-32002 no API key provided");
  EXPECT_EQ(call_plant1("ping", std::nullopt, named_only), Bytes{0xc0});
  EXPECT_EQ(call_plant1("ping", std::nullopt), Bytes{0xc0});
  // A peer whose key no served mailbox uses is answered, and hears why it is refused.
  const auto k3 = key_options("k3", "secret-three");
  EXPECT_EQ(call_plant1("ping", std::nullopt, k3), Bytes{0xc0});
  EXPECT_EQ(shown(call_plant1("mailbox.get_block", mp().map(1).s("i").s("m1").b, k3)),
            "-32002 the key k3 has no access to the mailbox: m1");
  // A key the key service does not know refuses the request before it is read: no reply, so the
  // caller's deadline ends it.
  auto unknown = world().bus.rt().block_on(
      remote_call_raw(orn::Duration::from_millis(300), world().client, "plant1", "ping",
                      key_options("k7", "whatever"), std::nullopt));
  EXPECT_EQ(shown(unknown), "-32008 ");
}

// --- Remote calls

// A node that answers requests with frames made by hand, for the reply forms a real server
// never sends.
class RawPeer {
 public:
  explicit RawPeer(std::shared_ptr<wendle::MemoryHub> hub, orn::rt::Runtime& rt)
      : endpoint_(hub->connect()) {
    auto rx = endpoint_->take_data_channel(16);
    EXPECT_TRUE(rt.block_on(endpoint_->subscribe(kPrefix + "far", 1)));
    task_ = rt.spawn(serve(endpoint_, std::move(*rx), requests_));
  }
  ~RawPeer() { task_.abort(); }
  std::vector<Bytes> requests() {
    std::lock_guard g(requests_->mu);
    return requests_->frames;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::vector<Bytes> frames;
  };
  static asio::awaitable<void> serve(std::shared_ptr<wendle::MemoryPubSub> endpoint,
                                     wendle::PubSubReceiver rx, std::shared_ptr<Seen> seen) {
    while (auto m = co_await rx.recv()) {
      const auto data = (*m)->data();
      {
        std::lock_guard g(seen->mu);
        seen->frames.emplace_back(data.begin(), data.end());
      }
      auto header = wendle::parse_request_header(data);
      if (!header) continue;
      auto body = wendle::parse_request_body(data.subspan(header->body_offset));
      if (!body) continue;
      const std::string method(body->method);
      wendle::FrameType type = wendle::FrameType::ErrorReply;
      Bytes reply_body;
      if (method == "one_byte_error") reply_body = {0x01};
      if (method == "bare_error") reply_body = {0xfe, 0x82};  // -32002, no message
      if (method == "unknown_code") reply_body = {0xff, 0x8f, 'h', 'i'};
      if (method == "bad_text") reply_body = {0xf7, 0x82, 0xff};
      if (method == "nil" || method == "late") {
        type = wendle::FrameType::Reply;
        reply_body = {0xc0};
      }
      if (method == "silent") continue;
      if (method == "late") co_await orn::rt::sleep(300ms);
      const auto h = wendle::reply_header(type, body->id);
      Bytes frame(h.begin(), h.end());
      frame.insert(frame.end(), reply_body.begin(), reply_body.end());
      (void)co_await endpoint->publish(kPrefix + std::string(header->sender), std::move(frame), 1);
    }
  }

  std::shared_ptr<wendle::MemoryPubSub> endpoint_;
  std::shared_ptr<Seen> requests_ = std::make_shared<Seen>();
  orn::rt::TaskHandle<void> task_;
};

TEST(RemoteCall, ReplyAndErrorBodies) {
  auto& w = world();
  RawPeer peer(w.hub, w.bus.rt());
  auto call = [&](std::string method, orn::Duration timeout = orn::Duration::from_secs(5)) {
    auto r = w.bus.rt().block_on(
        remote_call(timeout, w.client, "far", std::move(method), wendle::Options{}, std::nullopt));
    if (!r) return shown(r.error());
    return r->debug();
  };
  LogCapture logs;
  const struct {
    const char* method;
    std::string want;
  } cases[] = {
      {"nil", Value::unit().debug()},
      {"one_byte_error", "-32009 invalid reply err payload"},
      {"bare_error", "-32002 "},
      {"unknown_code", "-32004 hi"},
      {"bad_text", "-32009 invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method), c.want) << c.method;

  // The request: sender, no key id (two 0x00 in a row), and a body that ends after the method.
  const Bytes frame = peer.requests().front();
  const Bytes head = {0x01, 0x01, 0x00, 0x00, 0x00, 'p', 'l', 'a', 'n', 't', '2', 0x00, 0x00};
  ASSERT_GE(frame.size(), head.size() + 16 + 4);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + head.size()), head);
  EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), (Bytes{'n', 'i', 'l', 0x00}));
  EXPECT_EQ(logs.with("RPC call ").size(), std::size(cases));

  // Past the deadline the call ends with Timeout and leaves no pending entry; the late reply is
  // an orphan.
  EXPECT_EQ(call("silent", orn::Duration::from_millis(100)), "-32008 ");
  EXPECT_EQ(call("late", orn::Duration::from_millis(100)), "-32008 ");
  EXPECT_EQ(w.client->pending_calls(), 0u);
  EXPECT_TRUE(w.bus.eventually([&] { return !logs.with("orphaned RPC response").empty(); }));
}

// A call's wait goes on while bytes arrive on its link, and ends once nothing has arrived for the
// timeout: the link's keep-alives and tests alone keep no call waiting, and bytes that trickle in
// hold it at most to the pace of every transfer; other traffic on the connection that never stops
// holds it no longer than 8 timeouts.
TEST(ReplyWait, GoesOnWhileTheLinkBringsBytesAndEndsATimeoutAfterTheyStop) {
  using Clock = ReplyWait::Clock;
  const auto t0 = Clock::now();
  struct Row {
    const char* what;
    uint64_t per_second;  // bytes arriving each second
    int for_seconds;      // for so long from the start
    int over_at;          // the second at which the wait ends (10 s timeout)
  };
  const Row rows[] = {
      {"nothing arrives", 0, 0, 10},
      {"keep-alives and link tests", 100, 600, 10},
      {"a reply at 100 000 B/s for 45 s", 100000, 45, 55},
      {"bytes that trickle in, 10 000 a timeout", 1000, 600, 30},
      {"other traffic that never stops, 20 000 a timeout", 2000, 600, 80},
      {"other traffic that never stops, 100 000 a timeout", 10000, 600, 80},
  };
  for (const Row& r : rows) {
    ReplyWait wait(10s, 1000, t0);
    int over = -1;
    for (int t = 1; t <= 600 && over < 0; ++t) {
      const int moving = std::min(t, r.for_seconds);
      const uint64_t arrived = 1000 + r.per_second * static_cast<uint64_t>(moving);
      if (wait.over(arrived, t0 + std::chrono::seconds(t))) over = t;
    }
    EXPECT_EQ(over, r.over_at) << r.what;
  }
  // A reply whose bytes begin just before the timeout is waited for.
  ReplyWait late(10s, 0, t0);
  EXPECT_FALSE(late.over(0, t0 + 8s));
  EXPECT_FALSE(late.over(50000, t0 + 10s));
  EXPECT_FALSE(late.over(1050000, t0 + 20s));
  EXPECT_EQ(late.seen().moving_until, 20s);
  EXPECT_TRUE(late.over(1050000, t0 + 30s));
  // A link that cannot tell what arrives: the timeout.
  ReplyWait blind(10s, std::nullopt, t0);
  EXPECT_EQ(blind.next_check(), t0 + 10s);
  EXPECT_FALSE(blind.over(std::nullopt, t0 + 9s));
  EXPECT_TRUE(blind.over(std::nullopt, t0 + 10s));
}

TEST(RemoteCall, WatchedServicesAreAskedInOrderUntilOneFails) {
  auto& w = world();
  // Without watched services nothing is asked (there is not even a bus client to ask with).
  if (WATCH_SVCS.get() == nullptr) {
    EXPECT_TRUE(w.bus.rt().block_on(check_watched_services(orn::Duration::from_secs(1), nullptr)));
  }
  auto ok = std::make_shared<orn::testing::FakeKeyService>();  // answers "test" with -32601
  struct Test : corvel::RpcHandlers {
    std::atomic<int> calls{0};
    asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent) override {
      ++calls;
      co_return Bytes{};
    }
    asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
  };
  auto first = std::make_shared<Test>();
  auto after = std::make_shared<Test>();
  w.bus.client("svc.first", first);
  w.bus.client("svc.failing", ok);
  w.bus.client("svc.after", after);
  ASSERT_TRUE(WATCH_SVCS.set({"svc.first", "svc.failing", "svc.after"}));
  auto r = w.bus.rt().block_on(check_watched_services(orn::Duration::from_secs(5), w.service));
  EXPECT_EQ(shown(r), "-32010 operation aborted: service svc.failing check error");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(after->calls, 0);
}

// --- Node locks

class NodeLocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NODE_LOCKS.get() == nullptr) {
      ASSERT_TRUE(build_node_locks({"beta", "alpha", "beta"}));
    }
  }
  orn::rt::Runtime rt{2};
};

std::optional<std::string> owner_of(const std::string& node) {
  return NODE_LOCKS.get()->at(node)->owner->snapshot();
}

TEST_F(NodeLocksTest, OneLockPerNameAndASecondBuildKeepsTheFirst) {
  EXPECT_EQ(NODE_LOCKS.get()->size(), 2u);
  EXPECT_EQ(shown(build_node_locks({"gamma"})), "-32007 unable to set node locks");
  EXPECT_EQ(NODE_LOCKS.get()->count("gamma"), 0u);
  EXPECT_EQ(shown(rt.block_on(lock_node("gamma", "w"))), "-32007 node lock not found for gamma");
}

TEST_F(NodeLocksTest, ABusyNodeIsLoggedAndWaitedForUntilReleased) {
  LogCapture logs;
  auto first = rt.block_on(lock_node("alpha", "session_worker.c1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(owner_of("alpha"), "session_worker.c1");
  auto second = rt.spawn(lock_node("alpha", "self_repair.worker.c2", 20ms));
  ASSERT_TRUE(rt.block_on(
      corvel::test::eventually([&] { return logs.with("node alpha is busy").size() >= 2; })));
  EXPECT_EQ(logs.with("info orn_vantle::replicator::client worker self_repair.worker.c2: node "
                      "alpha is busy, waiting")
                .size(),
            logs.with("is busy").size());
  EXPECT_FALSE(second.is_finished());
  first->release();
  auto got = rt.block_on(second.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(owner_of("alpha"), "self_repair.worker.c2");
  got->value().release();
  EXPECT_EQ(owner_of("alpha"), std::nullopt);
}

TEST_F(NodeLocksTest, ACancelledHolderFreesTheLock) {
  auto holder = rt.spawn([]() -> asio::awaitable<void> {
    auto guard = co_await lock_node("beta", "session_worker.c3");
    co_await orn::rt::sleep(1h);
  }());
  ASSERT_TRUE(rt.block_on(corvel::test::eventually([] { return owner_of("beta").has_value(); })));
  holder.abort();
  ASSERT_TRUE(rt.block_on(corvel::test::eventually([] { return !owner_of("beta").has_value(); })));
  auto again = rt.block_on(orn::rt::with_timeout(5s, lock_node("beta", "w2", 1h)));
  EXPECT_TRUE(again);
}

// --- The watchdog, in a forked child: it ends its process

int watchdog_child(std::optional<orn::Duration> delay, bool fire_first, WatchdogExits exits) {
  orn::SERVICE_ACTIVE = true;
  orn::rt::Runtime rt(1);
  orn::set_panic_delay(delay);
  auto trigger = std::make_shared<wendle::FailureTrigger>();
  if (fire_first) trigger->fire();
  auto dog = rt.spawn(pubsub_watchdog(trigger, exits));
  if (!fire_first) trigger->fire();
  rt.block_on(dog.join());
  if (orn::SERVICE_ACTIVE || !orn::SERVICE_TERMINATING) return delay ? 2 : 0;
  std::this_thread::sleep_for(10s);  // a stop that never ends
  return 3;
}

TEST(Watchdog, ExitsWithOneAfterThePanicDelay) {
  auto end = orn::testing::run_forked(
      [] { return watchdog_child(orn::Duration::from_millis(300), false, {}); });
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_GE(end.after, 300ms);
}

TEST(Watchdog, KillsOneSecondAfterTheDelayWhenTheExitDoesNotHappen) {
  auto end = orn::testing::run_forked([] {
    WatchdogExits exits;
    exits.exit_after = [](orn::Duration) {};
    return watchdog_child(orn::Duration::from_millis(300), true, exits);
  });
  EXPECT_EQ(end.signal, SIGKILL);
  EXPECT_GE(end.after, 1300ms);
}

TEST(Watchdog, WithoutAPanicDelayNothingHappens) {
  auto end = orn::testing::run_forked([] { return watchdog_child(std::nullopt, false, {}); });
  EXPECT_EQ(end.exit_code, 0);
}

// --- Connection settings

PubSubConfig pubsub(std::vector<std::string> hosts, bool randomize) {
  PubSubConfig c;
  c.host.v = std::move(hosts);
  c.cluster_hosts_randomize = randomize;
  return c;
}

TEST(Connect, SocketHostsResolveAgainstTheNodeDirectory) {
  const struct {
    std::string host, path;
  } cases[] = {
      {"/run/skarn.sock", "/run/skarn.sock"},
      {"var/skarn.sock", "/opt/node/var/skarn.sock"},
      {"var/skarn.socket", "/opt/node/var/skarn.socket"},
      {"./var/skarn.sock", "./var/skarn.sock"},
      {".sock", ".sock"},
      {"var/skarnsock", "var/skarnsock"},
      {"var/skarn.sockets", "var/skarn.sockets"},
      {"localhost:7777", "localhost:7777"},
  };
  for (const auto& c : cases) EXPECT_EQ(skarn_host_path(c.host, "/opt/node"), c.path) << c.host;
}

TEST(Connect, HostListsAreShuffledOnlyWhenAskedAndGivenAsAList) {
  std::mt19937_64 random(7);
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 64; ++i) orders.insert(pubsub_hosts(pubsub({"a:1", "b:2"}, true), random));
  EXPECT_EQ(orders.size(), 2u);
  EXPECT_EQ(pubsub_hosts(pubsub({"a:1", "b:2"}, false), random),
            (std::vector<std::string>{"a:1", "b:2"}));
  PubSubConfig one;
  one.host.v = std::string("only:1");
  one.cluster_hosts_randomize = true;
  EXPECT_EQ(pubsub_hosts(one, random), std::vector<std::string>{"only:1"});
}

TEST(Connect, SettingsOfBothTransports) {
  const struct {
    double ping;
    double timeout;
    int keep_alive, connect_timeout;
  } cases[] = {{10, 5, 20, 5}, {0.2, 0.5, 1, 1}, {0.75, 2.9, 1, 2}};
  for (const auto& c : cases) {
    PubSubConfig p;
    p.ping_interval = orn::Duration::from_nanos(static_cast<uint64_t>(c.ping * 1e9));
    auto o = mqtt_settings(p, orn::Duration::from_nanos(static_cast<uint64_t>(c.timeout * 1e9)));
    EXPECT_EQ(o.keep_alive_interval, c.keep_alive) << c.ping;
    EXPECT_EQ(o.connect_timeout, c.connect_timeout) << c.timeout;
  }
  PubSubConfig p;
  p.password = "pw";
  auto anonymous = skarn_settings(p, orn::Duration::from_secs(3), std::nullopt);
  EXPECT_EQ(anonymous.user, "");
  EXPECT_EQ(anonymous.password, "");
  EXPECT_FALSE(anonymous.tls);
  EXPECT_TRUE(anonymous.need_data_stream);
  EXPECT_FALSE(mqtt_settings(p, orn::Duration::from_secs(3)).password.has_value());
  p.username = "u";
  p.password.reset();
  auto named = skarn_settings(p, orn::Duration::from_secs(3), std::string("PEM"));
  EXPECT_EQ(named.user, "u");
  EXPECT_EQ(named.password, "");
  EXPECT_TRUE(named.tls);
  EXPECT_EQ(named.tls_ca, "PEM");
  EXPECT_EQ(named.timeout, 3s);
  EXPECT_EQ(named.socket_wait_timeout, 5s);
}

skarn::ServerConfig skarn_tcp() {
  skarn::ServerConfig c;
  c.tcp = "127.0.0.1:0";
  return c;
}

TEST(Connect, HostsAreTriedInOrderUntilOneAnswers) {
  orn::rt::Runtime rt(2);
  auto server = skarn::Server::start(rt.executor(), skarn_tcp());
  ASSERT_TRUE(server);
  // Two ports nobody listens on: bound and closed again.
  std::vector<std::string> dead;
  for (int i = 0; i < 2; ++i) {
    asio::ip::tcp::acceptor a(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    dead.push_back("127.0.0.1:" + std::to_string(a.local_endpoint().port()));
  }
  orn::Initial initial;
  initial.core.path = "/nonexistent";
  PubSubConfig config;
  LogCapture logs;
  auto hosts = std::vector<std::string>{dead[0], dead[1], (*server)->tcp_address()};
  auto c = rt.block_on(connect_pubsub(config, hosts, orn::Duration::from_secs(5), initial));
  ASSERT_TRUE(c) << shown(c);
  EXPECT_EQ(logs.with("warning orn_vantle::replicator Unable to connect to 127.0.0.1:").size(), 2u);
  EXPECT_EQ(logs.with("info orn_vantle::replicator connected to SKARN server " + hosts[2]).size(),
            1u);
  (void)rt.block_on((*c)->bye());

  EXPECT_EQ(
      shown(rt.block_on(connect_pubsub(config, {dead[0]}, orn::Duration::from_secs(5), initial))),
      "-32010 Unable to find working skarn host");
  config.ca_certs = "/nonexistent/ca.pem";
  EXPECT_EQ(shown(rt.block_on(connect_pubsub(config, hosts, orn::Duration::from_secs(5), initial))),
            "-32016 No such file or directory");
}

// --- orn-vantle in replicator mode as a process

Value map_of(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<orn::MapEntry> e;
  for (auto& [k, v] : entries) e.push_back({Value::string(k), std::move(v)});
  return Value::map(std::move(e));
}

// A node with the broker double, the key service, a real collector (orn-vantle in collector
// mode) whose mailbox "plant2" holds one block, and the replicator "plant1" serving it.
class ReplicatorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    status = bus.watch("test.watch", {"SVC/ST", "LOG/IN/#"});
    bus.client("key.svc", keys);
    keys->add_key("k1", "secret-one", {});
    // The block the collector will hand out: two records, older than anything it writes.
    std::filesystem::create_directories(bus.file("mailboxes/plant2"));
    for (const Bytes& r : {mp().map(1).s("a").u(1).b, mp().map(1).s("b").u(2).b}) {
      ASSERT_TRUE(kst_mailbox::append_frame(block, 1, r));
    }
    block_path = bus.file("mailboxes/plant2/mbb_1600000000");
    std::ofstream(block_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    std::filesystem::last_write_time(block_path,
                                     std::filesystem::file_time_type::clock::now() - 1h);
  }

  orn::Initial base(std::string id, Value config, double timeout = 1.0) const {
    orn::Initial x;
    x.version = 4;
    x.system_name = "plant1";
    x.id = std::move(id);
    x.command = "orn-vantle";
    x.data_path = bus.file("data");
    x.timeout.default_ = timeout;
    x.core = {1, "4.0.1", 1, bus.file(""), 20, true};
    x.bus.path = bus.path();
    x.config = std::move(config);
    return x;
  }
  std::unique_ptr<orn::testing::ServiceProcess> start(const orn::Initial& initial) {
    auto svc = std::make_unique<orn::testing::ServiceProcess>(orn::testing::bin_path("orn-vantle"));
    svc->write(orn::testing::start_frame(initial));
    return svc;
  }
  // Whether a record holding `text` was logged on the bus.
  bool logged(std::string_view text) {
    for (const auto& s : status->seen()) {
      if (!s.topic.starts_with("LOG/IN/")) continue;
      if (std::string(s.payload.begin(), s.payload.end()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string all_logs() {
    std::string out;
    for (const auto& s : status->seen()) {
      if (s.topic.starts_with("LOG/IN/"))
        out += std::string(s.payload.begin(), s.payload.end()) + "\n";
    }
    return out;
  }
  size_t statuses(std::string_view which) {
    const auto all = status->statuses();
    return static_cast<size_t>(std::count(all.begin(), all.end(), which));
  }
  void start_collector() {
    collector = start(
        base("orn.vantle.collector",
             map_of({{"collector",
                      map_of({{"path", Value::string(bus.file("mailboxes"))},
                              {"mailboxes",
                               map_of({{"plant2", map_of({{"oids", Value::seq({Value::string(
                                                                       "unit:#")})}})}})}})}})));
    ASSERT_TRUE(bus.eventually([&] { return statuses("ready") == 1; })) << collector->err();
  }
  void start_replicator(Value pubsub, double timeout = 1.0, bool allow_fill = false) {
    Value plant2 =
        map_of({{"key_id", Value::string("k1")}, {"allow_fill", Value::boolean(allow_fill)}});
    replicator = start(base(
        "orn.vantle",
        map_of({{"replicator",
                 map_of({{"pubsub", std::move(pubsub)},
                         {"key_svc", Value::string("key.svc")},
                         {"server",
                          map_of({{"collector_svc", Value::string("orn.vantle.collector")},
                                  {"mailboxes", map_of({{"plant2", std::move(plant2)}})}})}})}}),
        timeout));
    ASSERT_TRUE(bus.eventually([&] { return statuses("ready") == 2; })) << replicator->err();
  }
  // Another node's endpoint on the same pub/sub server.
  std::shared_ptr<wendle::PubSubRpc> node2(wendle::PubSubPtr transport) {
    auto r = bus.rt().block_on(wendle::PubSubRpc::create(
        std::move(transport), rpc_config("plant2"), std::make_shared<ReplicatorServer>(), nullptr));
    EXPECT_TRUE(r) << shown(r);
    return r ? *r : nullptr;
  }
  // A skarn server at "skarn.sock" in the node directory, and another node's endpoint on it.
  auto start_skarn() {
    skarn::ServerConfig sc;
    sc.unix_path = bus.file("skarn.sock");
    return skarn::Server::start(bus.rt().executor(), sc);
  }
  std::shared_ptr<wendle::PubSubRpc> node2_over_skarn() {
    skarn::Config config;
    config.path = bus.file("skarn.sock");
    config.need_data_stream = true;
    auto transport = bus.rt().block_on(skarn::Client::connect(config));
    EXPECT_TRUE(transport) << transport.error().display();
    return transport ? node2(wendle::PubSubPtr(std::move(*transport))) : nullptr;
  }
  orn::Result<Bytes> call(const std::shared_ptr<wendle::PubSubRpc>& rpc, std::string method,
                          std::optional<Bytes> params, wendle::Options options = {}) {
    return bus.rt().block_on(remote_call_raw(orn::Duration::from_secs(10), rpc, "plant1",
                                             std::move(method), std::move(options),
                                             std::move(params)));
  }

  orn::testing::BusFixture bus;
  std::shared_ptr<orn::testing::BusFixture::Watcher> status;
  std::shared_ptr<orn::testing::FakeKeyService> keys =
      std::make_shared<orn::testing::FakeKeyService>();
  Bytes block;
  std::string block_path;
  std::unique_ptr<orn::testing::ServiceProcess> collector, replicator;
};

TEST_F(ReplicatorProcess, OverSkarnServesBlocksAndEndsWhenTheServerGoes) {
  auto server = start_skarn();
  ASSERT_TRUE(server) << shown(server);
  start_collector();
  // A socket name without a leading "." or "/" lives in the node directory.
  start_replicator(map_of({{"proto", Value::string("skarn")},
                           {"host", Value::string("skarn.sock")},
                           {"ping_interval", Value::f64(0.2)}}));

  auto rpc = node2_over_skarn();
  ASSERT_TRUE(rpc);
  EXPECT_EQ(call(rpc, "ping", std::nullopt), Bytes{0xc0});

  auto reply = call(rpc, "mailbox.get_block", mp().map(1).s("i").s("plant2").b, kK1);
  ASSERT_TRUE(reply) << shown(reply);
  auto content = read_block_content(*reply);
  ASSERT_TRUE(content && *content) << shown(content);
  EXPECT_EQ((*content)->block_id, "mbb_1600000000");
  EXPECT_EQ((*content)->data, block);
  auto deleted = call(rpc, "mailbox.delete_block",
                      mp().map(2).s("i").s("plant2").s("block_id").s("mbb_1600000000").b, kK1);
  EXPECT_EQ(deleted, Bytes{0xc0});
  EXPECT_FALSE(std::filesystem::exists(block_path));

  // The pub/sub server goes: the next server test fails, the service stops and the process
  // ends with exit code 1 once the panic delay (the default timeout, 1 s) has passed.
  rpc.reset();
  (*server)->stop();
  EXPECT_EQ(replicator->wait_exit(), 1) << replicator->err();
  EXPECT_EQ(statuses("terminating"), 1u);
  EXPECT_TRUE(logged("PubSub server test failed: "));
  collector->write({0x01});  // any byte but 0x00 stops it
  EXPECT_EQ(collector->wait_exit(), 0);
}

// This node has no core on its bus: a fill another node asks for fails at the collector's call
// to the core. The serving node's log names that call and the method asked for; the other node
// hears the code alone.
TEST_F(ReplicatorProcess, ARemoteFillWhoseCoreCallWasNotDeliveredIsNamedInTheServersLogOnly) {
  auto server = start_skarn();
  ASSERT_TRUE(server) << shown(server);
  start_collector();
  start_replicator(
      map_of({{"proto", Value::string("skarn")}, {"host", Value::string("skarn.sock")}}), 1.0,
      true);
  auto rpc = node2_over_skarn();
  ASSERT_TRUE(rpc);

  auto fill = call(rpc, "mailbox.fill", mp().map(1).s("i").s("plant2").b, kK1);
  ASSERT_FALSE(fill);
  EXPECT_EQ(fill.error(), orn::Error(orn::ErrorKind::BusNotDelivered));
  EXPECT_TRUE(bus.eventually([&] {
    return logged(
        "RPC error call from plant2, method mailbox.fill: Bus not delivered: call to "
        "orn.core, method item.list");
  })) << all_logs();

  rpc.reset();
  for (auto* p : {&replicator, &collector}) {
    (*p)->write({0x01});
    EXPECT_EQ((*p)->wait_exit(), 0) << (*p)->err();
  }
  (*server)->stop();
}

// The self-repair cache lives in the service's data directory, made when missing as the collector
// makes its mailbox directories.
TEST_F(ReplicatorProcess, AClientWithSelfRepairMakesItsMissingDataDirectory) {
  auto server = start_skarn();
  ASSERT_TRUE(server) << shown(server);
  const Value plant2 = map_of({{"key_id", Value::string("k1")},
                               {"schedule", Value::string("0 0 0 1 1 *")},
                               {"interval", Value::u64(1)},
                               {"duration", Value::u64(1)},
                               {"self_repair", map_of({{"oid", Value::string("sensor:a")}})}});
  orn::Initial x =
      base("orn.vantle",
           map_of({{"replicator",
                    map_of({{"pubsub", map_of({{"proto", Value::string("skarn")},
                                               {"host", Value::string("skarn.sock")}})},
                            {"key_svc", Value::string("key.svc")},
                            {"client", map_of({{"mailboxes", map_of({{"plant2", plant2}})}})}})}}));
  x.data_path = bus.file("data/made/here");
  replicator = start(x);
  ASSERT_TRUE(bus.eventually([&] { return statuses("ready") == 1; })) << replicator->err();
  EXPECT_TRUE(std::filesystem::exists(x.data_path + "/repairs.db"));
  replicator->write({0x01});
  EXPECT_EQ(replicator->wait_exit(), 0) << replicator->err();
}

TEST_F(ReplicatorProcess, OverMqttAnswersAndStops) {
  auto broker = orn::testing::Mosquitto::start();
  ASSERT_TRUE(broker) << shown(broker);
  const std::string host = "127.0.0.1:" + std::to_string((*broker)->port());
  start_collector();
  start_replicator(
      map_of({{"proto", Value::string("mqtt")},
              {"host", Value::seq({Value::string("127.0.0.1:1"), Value::string(host)})},
              {"ping_interval", Value::f64(0.2)}}));
  // Its connection to the broker runs without Nagle's algorithm, read on the service's socket.
  const auto nodelay = orn::testing::tcp_nodelay_to_port(replicator->pid(), (*broker)->port());
  EXPECT_EQ(nodelay, std::vector<int>{1});
  auto transport = bus.rt().block_on(
      wendle::MqttPubSub::connect(host, wendle::mqtt_connect_options(1s, 1s, {}, {}, {})));
  ASSERT_TRUE(transport) << shown(transport);
  auto rpc = node2(*transport);
  ASSERT_TRUE(rpc);
  EXPECT_EQ(call(rpc, "ping", std::nullopt), Bytes{0xc0});
  auto reply = call(rpc, "mailbox.get_block", mp().map(1).s("i").s("plant2").b, kK1);
  ASSERT_TRUE(reply) << shown(reply);
  auto content = read_block_content(*reply);
  ASSERT_TRUE(content && *content) << shown(content);
  EXPECT_EQ((*content)->data, block);

  auto caller = bus.client("test.caller");
  auto stop = bus.rt().block_on(
      caller->call("orn.vantle", "stop", corvel::BusPayload(), corvel::QoS::Processed));
  EXPECT_TRUE(stop.has_value());
  EXPECT_EQ(replicator->wait_exit(), 0) << replicator->err();
  EXPECT_EQ(statuses("terminating"), 1u);
  collector->write({0x01});
  EXPECT_EQ(collector->wait_exit(), 0);
}

// The broker as the README tells plants to close it: no anonymous clients, a user per node, an
// access list that lets each node publish only where replication needs it, and a message size
// limit that fits the largest block reply (2.02 times the largest block file plus 1 KiB; the
// default max_block_size of 2 000 000 bytes gives 4 200 000). Replication goes on as over an open
// broker, its server tests pass; a client without a user is refused.
TEST_F(ReplicatorProcess, OverABrokerClosedToClientsWithoutAUserReplicationGoesOn) {
  auto broker = orn::testing::Mosquitto::start(orn::testing::closed_to_all_but("plant1", "plant2"));
  ASSERT_TRUE(broker) << shown(broker);
  const std::string host = "127.0.0.1:" + std::to_string((*broker)->auth_port());
  start_collector();
  start_replicator(map_of({{"proto", Value::string("mqtt")},
                           {"host", Value::string(host)},
                           {"username", Value::string("plant1")},
                           {"password", Value::string("pw-plant1")},
                           {"ping_interval", Value::f64(0.2)}}));
  auto anonymous = bus.rt().block_on(
      wendle::MqttPubSub::connect(host, wendle::mqtt_connect_options(1s, 5s, {}, {}, {})));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error(),
            orn::Error(ErrorKind::AccessDenied, "Connection refused: not authorized"));
  auto transport = bus.rt().block_on(wendle::MqttPubSub::connect(
      host, wendle::mqtt_connect_options(1s, 5s, "plant2", "pw-plant2", {})));
  ASSERT_TRUE(transport) << shown(transport);
  auto rpc = node2(*transport);
  ASSERT_TRUE(rpc);
  auto reply = call(rpc, "mailbox.get_block", mp().map(1).s("i").s("plant2").b, kK1);
  ASSERT_TRUE(reply) << shown(reply) << replicator->err();
  auto content = read_block_content(*reply);
  ASSERT_TRUE(content && *content) << shown(content);
  EXPECT_EQ((*content)->data, block);
  // Its server tests, every 0.2 s, pass: a failed one would end it within its timeout (1 s).
  EXPECT_TRUE(replicator->still_running_after(1500ms)) << replicator->err();
  EXPECT_FALSE(logged("PubSub server test failed"));

  replicator->write({0x01});
  EXPECT_EQ(replicator->wait_exit(), 0) << replicator->err();
  collector->write({0x01});
  EXPECT_EQ(collector->wait_exit(), 0);
}

// The peak resident memory of a process (VmHWM, bytes; 0 when unreadable).
uint64_t peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
  }
  return 0;
}

// A request frame as any peer can make it, with or without the key it names.
Bytes request_frame(const wendle::Options& options, std::string_view method,
                    std::span<const uint8_t> body_tail = {}) {
  Bytes body;
  wendle::append_request_body(body, wendle::CallId::generate(), method, std::nullopt);
  body.insert(body.end(), body_tail.begin(), body_tail.end());
  Bytes frame;
  wendle::append_request_header(frame, options, "intruder");
  EXPECT_TRUE(wendle::pack_into(options, body, frame));
  return frame;
}

// A peer that holds no key can neither stop the service nor make it spend memory: 200 requests
// under key ids no served mailbox uses while the key service holds every answer back, of which
// no more than two reach it at once, then 16 bzip2 bombs sent without encryption. The server test
// never fails, memory stays where it was, and a keyed request is answered afterwards.
TEST_F(ReplicatorProcess, KeylessFloodsAndBombsNeitherStopNorBloatTheService) {
  auto broker = orn::testing::Mosquitto::start();
  ASSERT_TRUE(broker) << shown(broker);
  const std::string host = "127.0.0.1:" + std::to_string((*broker)->port());
  start_collector();
  start_replicator(map_of({{"proto", Value::string("mqtt")},
                           {"host", Value::string(host)},
                           {"ping_interval", Value::f64(0.2)}}));
  const auto options = wendle::mqtt_connect_options(5s, 5s, {}, {}, {});
  auto intruder = bus.rt().block_on(wendle::MqttPubSub::connect(host, options));
  ASSERT_TRUE(intruder) << shown(intruder);
  auto transport = bus.rt().block_on(wendle::MqttPubSub::connect(host, options));
  ASSERT_TRUE(transport) << shown(transport);
  auto rpc = node2(*transport);  // the peer that holds the key
  ASSERT_TRUE(rpc);
  const uint64_t memory_before = peak_memory(replicator->pid());

  keys->hold();
  const auto held_at = std::chrono::steady_clock::now();
  const std::string topic = kPrefix + "plant1";
  for (int i = 0; i < 200; ++i) {
    const auto unknown = key_options("unknown" + std::to_string(i), "a guess");
    ASSERT_TRUE(bus.rt().block_on((*intruder)->publish(topic, request_frame(unknown, "ping"), 1)));
  }
  wendle::Options bzip2;
  bzip2.compression = 1;
  const Bytes bomb = request_frame(bzip2, "ping", Bytes(size_t{64} << 20, 0));
  ASSERT_LT(bomb.size(), 1000u);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(bus.rt().block_on((*intruder)->publish(topic, bomb, 1)));
  ASSERT_TRUE(bus.eventually([&] {
    return logged("2 requests under key ids not served are being served already") &&
           logged("compressed without encryption");
  })) << all_logs();
  // Two lookups at a time, each given up after the service's timeout (1 s) at the latest: on a
  // loaded machine the flood may take longer than that to go through.
  const auto periods = (std::chrono::steady_clock::now() - held_at) / 1s;
  EXPECT_LE(keys->key_gets(), 2 * (1 + periods));
  keys->release();

  auto reply = call(rpc, "mailbox.get_block", mp().map(1).s("i").s("plant2").b, kK1);
  ASSERT_TRUE(reply) << shown(reply) << replicator->err();
  auto content = read_block_content(*reply);
  ASSERT_TRUE(content && *content) << shown(content);
  EXPECT_EQ((*content)->data, block);
  EXPECT_FALSE(replicator->wait_exit(0ms)) << replicator->err();
  EXPECT_FALSE(logged("PubSub server test failed"));
  EXPECT_LT(peak_memory(replicator->pid()), memory_before + (size_t{64} << 20));

  replicator->write({0x01});
  EXPECT_EQ(replicator->wait_exit(), 0) << replicator->err();
  collector->write({0x01});
  EXPECT_EQ(collector->wait_exit(), 0);
}

// A node behind a slow uplink: the serving replicator reaches the pub/sub server through a
// throttling proxy, and other nodes, connected directly, ask it for a block whose reply takes
// seconds to leave. The cases differ in the pub/sub server alone.
struct SlowUplinkCase {
  const char* name;
  const char* proto;  // the replicator's pub/sub protocol: "skarn" (the server double) or "mqtt"
};

class SlowUplink : public ReplicatorProcess, public ::testing::WithParamInterface<SlowUplinkCase> {
 protected:
  bool mqtt() const { return std::string_view(GetParam().proto) == "mqtt"; }

  // The collector's block becomes one of about `size` bytes of records whose bytes are above
  // 0x7f three times in ten (each such byte takes two in the reply).
  void make_block(size_t size) {
    std::mt19937 random(7);
    block.clear();
    while (block.size() < size) {
      Bytes record(1000);
      for (auto& b : record)
        b = static_cast<uint8_t>(random() % 10 < 3 ? 0x80 | random() : random() & 0x7f);
      ASSERT_TRUE(kst_mailbox::append_frame(block, 1, record));
    }
    std::ofstream(block_path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
    std::filesystem::last_write_time(block_path,
                                     std::filesystem::file_time_type::clock::now() - 1h);
  }

  // The pub/sub server of the case, the proxy of `rate` bytes/s in front of it, the collector
  // and the serving replicator (timeout 3 s) behind the proxy.
  void start_behind_proxy(uint64_t rate, double ping_interval) {
    if (mqtt()) {
      auto m = orn::testing::Mosquitto::start();
      ASSERT_TRUE(m) << shown(m);
      broker = std::move(*m);
      port = broker->port();
    } else {
      auto s = skarn::Server::start(bus.rt().executor(), skarn_tcp());
      ASSERT_TRUE(s) << shown(s);
      skarn_server = std::move(*s);
      port = skarn_server->tcp_port();
    }
    auto p = orn::testing::ThrottleProxy::start(port, rate);
    ASSERT_TRUE(p) << shown(p);
    proxy = std::move(*p);
    start_collector();
    start_replicator(map_of({{"proto", Value::string(GetParam().proto)},
                             {"host", Value::string(proxy->address())},
                             {"ping_interval", Value::f64(ping_interval)}}),
                     3.0);
  }

  // A transport of another node, straight to the pub/sub server.
  wendle::PubSubPtr direct() {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (mqtt()) {
      auto c = bus.rt().block_on(
          wendle::MqttPubSub::connect(address, wendle::mqtt_connect_options(1s, 5s, {}, {}, {})));
      EXPECT_TRUE(c) << shown(c);
      return c ? wendle::PubSubPtr(*c) : nullptr;
    }
    skarn::Config config;
    config.path = address;
    config.need_data_stream = true;
    auto c = bus.rt().block_on(skarn::Client::connect(config));
    EXPECT_TRUE(c);
    return c ? wendle::PubSubPtr(std::move(*c)) : nullptr;
  }
  // Another node of that name, on a transport of its own.
  std::shared_ptr<wendle::PubSubRpc> node(std::string name) {
    auto r = bus.rt().block_on(wendle::PubSubRpc::create(
        direct(), rpc_config(std::move(name)), std::make_shared<ReplicatorServer>(), nullptr));
    EXPECT_TRUE(r) << shown(r);
    return r ? *r : nullptr;
  }
  std::string broker_log() const { return broker ? "\n== mosquitto's log\n" + broker->log() : ""; }
  void stop_services() {
    EXPECT_FALSE(replicator->wait_exit(0ms)) << all_logs();
    replicator->write({0x01});
    EXPECT_EQ(replicator->wait_exit(), 0) << all_logs();
    collector->write({0x01});
    EXPECT_EQ(collector->wait_exit(), 0);
  }

  std::unique_ptr<orn::testing::Mosquitto> broker;
  std::shared_ptr<skarn::Server> skarn_server;
  uint16_t port = 0;
  std::unique_ptr<orn::testing::ThrottleProxy> proxy;
};

// The server tests that run while a reply takes longer than the timeout to leave wait behind it
// on the same connection, where nothing arrives for them; yet the link moves bytes all along. The
// reply arrives whole, and the service neither fails a test nor ends: it answers a keyed ping
// afterwards.
TEST_P(SlowUplink, ALargeReplyLeavesWholeAndTheServiceStaysUp) {
  // A block of 2.25 MB whose reply is some 2.9 MB, over 700 000 bytes/s: about 4 s to leave. Not
  // scaled down: the MQTT client library pings the broker once it has handed the whole reply to
  // the system, and a slower link would keep that ping behind the reply for longer than its
  // keep-alive, which is not what this test is about.
  make_block(2'250'000);
  start_behind_proxy(700'000, 1.0);
  auto rpc = node("plant2");
  ASSERT_TRUE(rpc);
  auto reply = bus.rt().block_on(remote_call_raw(orn::Duration::from_secs(30), rpc, "plant1",
                                                 "mailbox.get_block", kK1,
                                                 mp().map(1).s("i").s("plant2").b));
  ASSERT_TRUE(reply) << shown(reply) << all_logs() << broker_log();
  auto content = read_block_content(*reply);
  ASSERT_TRUE(content && *content) << shown(content);
  EXPECT_TRUE((*content)->data == block);
  EXPECT_GT(proxy->bytes_up(), block.size());

  EXPECT_FALSE(logged("PubSub server test failed")) << all_logs() << broker_log();
  EXPECT_EQ(statuses("terminating"), 0u);
  EXPECT_EQ(call(rpc, "ping", std::nullopt, kK1), Bytes{0xc0});
  stop_services();
}

// Two nodes share the slow uplink of the serving replicator. plant2's reply crosses first; plant3
// gives up waiting behind it and asks again, and its first reply never crosses the link (a node
// asks one call at a time, so its new request shows that it no longer waits for the old one; a
// small busy answer goes instead): the new request takes the old one's turn. plant2, asking again
// while its reply still moves, is told at once that the block is busy; its keyed ping, answered
// behind a large reply, is never given up. Of the block's replies only the two awaited crossed
// the uplink. The largest reply is logged with its size.
TEST_P(SlowUplink, OnlyRepliesThatACallerAwaitsCrossTheLink) {
  // Replies of some 780 000 bytes over 300 000 bytes/s: more than 2.5 s each.
  make_block(600'000);
  start_behind_proxy(300'000, 2.0);
  auto plant2 = node("plant2");
  auto plant3 = node("plant3");
  ASSERT_TRUE(plant2 && plant3);
  const Bytes get = mp().map(1).s("i").s("plant2").b;
  auto ask = [&](const std::shared_ptr<wendle::PubSubRpc>& rpc, std::string method,
                 std::chrono::milliseconds limit) {
    std::optional<Bytes> params;
    if (method == "mailbox.get_block") params = get;
    return bus.rt().spawn(remote_call_raw(orn::Duration::from_millis(limit.count()), rpc, "plant1",
                                          std::move(method), kK1, std::move(params)));
  };
  auto result = [&](orn::rt::TaskHandle<orn::Result<Bytes>>& task) {
    auto r = bus.rt().block_on(task.join());
    return r ? std::move(*r) : orn::Result<Bytes>(orn::fail(ErrorKind::Other, "not joined"));
  };
  auto is_block = [&](const orn::Result<Bytes>& r) {
    if (!r) return shown(r.error());
    auto content = read_block_content(*r);
    return content && *content && (*content)->data == block ? std::string("the block")
                                                            : std::string("other bytes");
  };

  auto first = ask(plant2, "mailbox.get_block", 30s);
  ASSERT_TRUE(bus.eventually([&] { return proxy->bytes_up() > 100'000; })) << all_logs();
  // The busy answer is decided at once; on the link it follows the reply that moves.
  auto again = ask(plant2, "mailbox.get_block", 10s);
  auto given_up = ask(plant3, "mailbox.get_block", 500ms);
  EXPECT_EQ(shown(result(given_up)), "-32008 ");
  auto second = ask(plant3, "mailbox.get_block", 30s);
  auto ping = ask(plant2, "ping", 30s);
  const auto busy = shown(result(again));
  EXPECT_EQ(busy.find("-32013 busy: a reply of the block mbb_1600000000 to plant2 is still on its "
                      "way"),
            0u)
      << busy;
  EXPECT_EQ(result(ping), Bytes{0xc0});
  const auto reply = result(first);
  EXPECT_EQ(is_block(reply), "the block") << all_logs() << broker_log();
  EXPECT_EQ(is_block(result(second)), "the block") << all_logs() << broker_log();
  // A ping of each node is answered after every reply to it: all of them have crossed.
  for (const auto* rpc : {&plant2, &plant3}) {
    EXPECT_EQ(call(*rpc, "ping", std::nullopt, kK1), Bytes{0xc0});
  }
  ASSERT_TRUE(reply);
  const uint64_t frame = wendle::REPLY_HEADER_SIZE + reply->size() + wendle::SEAL_OVERHEAD;
  EXPECT_LT(proxy->bytes_up(), 5 * frame / 2) << "two replies of " << frame << " bytes";
  EXPECT_TRUE(
      logged("plant3 asked for mailbox plant2 again: 1 reply withdrawn before it was "
             "written"))
      << all_logs();
  EXPECT_FALSE(logged("abandoned")) << all_logs();
  EXPECT_TRUE(logged(fmt::format("the largest reply from mailbox plant2 so far: {} bytes", frame)))
      << all_logs();
  stop_services();
}

INSTANTIATE_TEST_SUITE_P(Links, SlowUplink,
                         ::testing::Values(SlowUplinkCase{"Skarn", "skarn"},
                                           SlowUplinkCase{"Mqtt", "mqtt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the README's hardened broker

// Every `from` in `text` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The first fenced block of the README that holds `mark`.
std::string readme_block(std::string_view mark) {
  for (const auto& b : orn::testing::readme_blocks()) {
    if (b.text.find(mark) != std::string::npos) return b.text;
  }
  ADD_FAILURE() << "the README has no block holding " << mark;
  return {};
}

grist::ProcessResult run_shell(orn::rt::Runtime& rt, const std::string& script) {
  auto r = rt.block_on(grist::run_command("/bin/sh", {"-c", script}, 60s));
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : grist::ProcessResult{};
}

// The broker set up as the README says, from its own text: the mosquitto.conf, the openssl recipe
// of the CA and broker certificate, each node's password as its replicator's block gives it, the
// access list, the files readable by the user mosquitto drops to. Then the README's check of the
// access list, and its two replicator blocks (plantA serving, plantB pulling) over that broker: a
// client.start on plantB reaches plantA through the access list under the key, and comes back. As
// written but for what a test machine has: the broker's name and address are localhost and
// 127.0.0.1, /etc/mosquitto and /etc/orn a temporary directory, the port 8883 a free one.
TEST_F(ReplicatorProcess, TheReadmesBrokerItsAccessCheckAndItsReplicatorBlocksWorkAsWritten) {
  if (::geteuid() != 0 || ::getpwnam("mosquitto") == nullptr) {
    GTEST_SKIP() << "needs root and the user mosquitto (the README's set-up)";
  }
  orn::testing::TempDir etc;
  uint16_t port = 0;
  {
    asio::ip::tcp::acceptor a(bus.rt().executor(), {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto local = [&](std::string text) {
    text = replaced(std::move(text), "broker.plant", "localhost");
    text = replaced(std::move(text), "10.0.0.5", "127.0.0.1");
    text = replaced(std::move(text), "/etc/mosquitto/", etc.path() + "/");
    text = replaced(std::move(text), "/etc/orn/", etc.path() + "/");
    return replaced(std::move(text), "8883", std::to_string(port));
  };
  const std::string dir = etc.path();
  ASSERT_EQ(
      run_shell(bus.rt(), "cd " + dir + " && " + local(readme_block("openssl req -x509"))).code, 0);
  // The nodes' blocks: their users and passwords.
  std::vector<Value> nodes;
  for (const auto& yaml : orn::testing::readme_yaml_examples()) {
    if (yaml.find("host: broker.plant:8883") == std::string::npos) continue;
    auto v = orn::value_from_yaml(local(yaml));
    ASSERT_TRUE(v) << v.error().display();
    const Value* pubsub = v->get("replicator") ? v->get("replicator")->get("pubsub") : nullptr;
    ASSERT_TRUE(pubsub && pubsub->get("username") && pubsub->get("password")) << yaml;
    ASSERT_EQ(run_shell(bus.rt(), fmt::format("mosquitto_passwd -b {} {}/passwd {} {}",
                                              nodes.empty() ? "-c" : "", dir,
                                              *pubsub->get("username")->as_str(),
                                              *pubsub->get("password")->as_str()))
                  .code,
              0);
    nodes.push_back(std::move(*v));
  }
  ASSERT_EQ(nodes.size(), 2u);
  std::ofstream(dir + "/acl") << local(readme_block("# /etc/mosquitto/acl"));
  std::ofstream(dir + "/mosquitto.conf") << local(readme_block("# mosquitto.conf"));
  ASSERT_EQ(
      run_shell(bus.rt(), fmt::format("cd {} && chown root:mosquitto broker.key passwd acl && "
                                      "chmod 640 broker.key passwd acl",
                                      dir))
          .code,
      0);
  orn::testing::StartOptions broker_args;
  broker_args.args = {"-c", dir + "/mosquitto.conf"};
  orn::testing::ServiceProcess broker("/usr/sbin/mosquitto", broker_args);
  ASSERT_TRUE(bus.eventually([&] {
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    std::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  })) << broker.err();

  // The access-list check: the two subscribers, each told to say when its subscription is
  // acknowledged (and to write each line as it comes, not when it ends), then the publication.
  std::vector<std::string> check;
  std::istringstream lines(readme_block("mosquitto_sub -h"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("mosquitto_")) check.push_back(local(line));
  }
  ASSERT_EQ(check.size(), 3u);
  std::vector<std::unique_ptr<orn::testing::ServiceProcess>> subscribers;
  for (size_t i = 0; i < 2; ++i) {
    orn::testing::StartOptions sh;
    sh.args = {"-c", "stdbuf -oL " + check[i] + " -d"};
    subscribers.push_back(std::make_unique<orn::testing::ServiceProcess>("/bin/sh", sh));
    ASSERT_TRUE(bus.eventually([&] {
      return subscribers[i]->out().find("received SUBACK") != std::string::npos;
    })) << check[i]
        << ": " << subscribers[i]->out() << subscribers[i]->err();
  }
  ASSERT_EQ(run_shell(bus.rt(), check[2]).code, 0);
  const std::string arrived = "\nSVC/VANTLE/NODE/RPC/plantA check\n";
  EXPECT_EQ(subscribers[0]->wait_exit(), 0);
  EXPECT_NE(("\n" + subscribers[0]->out()).find(arrived), std::string::npos)
      << subscribers[0]->out();
  EXPECT_EQ(subscribers[1]->wait_exit(20s), 27);
  EXPECT_EQ(("\n" + subscribers[1]->out()).find(arrived), std::string::npos)
      << subscribers[1]->out();

  // The two replicators, each with its block as written: plantB asks plantA for its mailbox
  // through the broker, under the key, and hears back. plantA has no collector on its bus: the
  // answer is the bus failure plantA relays, which plantB's line names as plantA's.
  bus.client("orn.keys", keys);
  std::vector<std::unique_ptr<orn::testing::ServiceProcess>> replicators;
  for (const Value& config : nodes) {
    const std::string name(*config.get("replicator")->get("pubsub")->get("username")->as_str());
    orn::Initial x = base("orn.vantle." + name, config, 5.0);
    x.system_name = name;
    replicators.push_back(start(x));
  }
  ASSERT_TRUE(bus.eventually([&] { return statuses("ready") == 2; })) << all_logs();
  auto caller = bus.client("test.caller");
  auto started = bus.rt().block_on(
      caller->call("orn.vantle.plantB", "client.start",
                   corvel::BusPayload(mp().map(1).s("i").s("plantA").b), corvel::QoS::Processed));
  ASSERT_TRUE(started) << started.error().code;
  EXPECT_TRUE(bus.eventually([&] {
    return logged(
               "mailbox.get_block of mailbox plantB on node plantA (client plantA) failed: Bus "
               "not delivered; node plantA could not reach a service of its own over its bus: "
               "its collector") &&
           logged(
               "RPC error call from plantB, method mailbox.get_block: Bus not delivered: call "
               "to orn.vantle.collector, method mailbox.get_block");
  })) << all_logs();
  EXPECT_FALSE(logged("Unable to connect")) << all_logs();
  for (auto& r : replicators) {
    r->write({0x01});
    EXPECT_EQ(r->wait_exit(), 0) << r->err();
  }
}

}  // namespace
}  // namespace vantle
