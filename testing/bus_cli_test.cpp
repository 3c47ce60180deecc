// orn-bus and orn-sample-blocks as processes: orn-bus against an in-process broker with a peer that
// answers calls and publishes, orn-sample-blocks read back with the block reader, and a start frame
// built from JSON taken by the service launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvel/rpc_client.h"
#include "grist/process.h"
#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/record_test_util.h"
#include "orn-common/runtime/timer.h"
#include "testing/broker.h"
#include "testing/bus_text.h"
#include "testing/service_process.h"
#include "testing/test_support.h"

namespace orn::bus_cli {
namespace {

using namespace std::chrono_literals;
using corvel::test::TempDir;

// The peer of the tests: "echo" answers its parameters, "fail" an error with data, "strict"
// refuses a call without parameters with a bare InvalidParameter, as the services do, "info"
// describes it; anything else "method not found".
class Peer : public corvel::RpcHandlers {
 public:
  // A value is the reply's payload, an unexpected is an RPC error with optional data. A request
  // without a readable method name matches no branch and ends as MethodNotFound.
  asio::awaitable<corvel::RpcReply> handle_call(corvel::RpcEvent request) override {
    auto method = request.method_text();
    if (method && *method == "echo") {
      const auto params = request.payload();
      co_return std::optional(std::vector<uint8_t>(params.begin(), params.end()));
    }
    // Only a call without parameters is refused here; one with parameters falls through to
    // MethodNotFound. The error carries no data, which is the case where orn-bus asks for the
    // description below.
    if (method && *method == "strict" && request.payload().empty()) {
      co_return tl::unexpected(RpcError{error_code(ErrorKind::InvalidParameter), std::nullopt});
    }
    // MessagePack states the size of a map before its entries, so each map(n) must match the pairs
    // that follow: adding a method or a field means raising the count as well. One required and
    // one optional parameter give both wordings in the expected error line.
    if (method && *method == "info") {
      // clang-format off
      co_return std::optional(rectest::mp().map(4)
          .s("author").s("").s("version").s("").s("description").s("the peer of the tests")
          .s("methods").map(1).s("strict").map(2).s("description").s("").s("params").map(2)
          .s("i").map(1).s("required").t(true).s("range").map(1).s("required").t(false).b);
      // clang-format on
    }
    if (method && *method == "fail") {
      const std::string text = "bad input";
      // The data is plain text, not MessagePack; orn-bus appends it to the error line as it
      // stands.
      RpcError bad{error_code(ErrorKind::InvalidData),
                   std::vector<uint8_t>(text.begin(), text.end())};
      co_return tl::unexpected(std::move(bad));
    }
    RpcError unknown{error_code(ErrorKind::MethodNotFound), std::nullopt};
    co_return tl::unexpected(std::move(unknown));
  }
  // Frames that are not calls are ignored.
  asio::awaitable<void> handle_frame(corvel::FramePtr) override { co_return; }
};

// The broker and the peer live in this process on rt, while the tool under test is a child that
// reaches them only through the socket file. The runtime's own threads serve the child while the
// test thread waits in block_on.
class BusCli : public ::testing::Test {
 protected:
  void SetUp() override {
    corvel::BrokerConfig config;
    config.unix_path = dir.file("bus.sock");
    auto b = corvel::Broker::start(rt.executor(), config);
    ASSERT_TRUE(b) << b.error().display();
    broker = *b;
    // The broker must be listening before the peer connects. A failed connection gives a null
    // pointer, which the assertion below turns into a failed setup.
    rpc = rt.block_on([this]() -> asio::awaitable<std::shared_ptr<corvel::RpcClient>> {
      auto client =
          co_await corvel::test::connect_ok(corvel::test::config_for(dir.file("bus.sock"), "peer"));
      if (!client) co_return nullptr;
      co_return corvel::RpcClient::create(co_await asio::this_coro::executor, std::move(client),
                                          std::make_shared<Peer>());
    }());
    ASSERT_TRUE(rpc);
  }
  // The peer is shut down while its broker still runs. The check is needed because gtest calls
  // TearDown even after a failed SetUp, when there may be no peer.
  void TearDown() override {
    if (rpc) rt.block_on(rpc->shutdown());
    rpc.reset();
    broker->stop();
  }

  // orn-bus with the socket option and `args`; the run is bounded.
  grist::ProcessResult bus(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", dir.file("bus.sock")});
    return run(testing::bin_path("orn-bus"), std::move(args));
  }
  // Gives an empty result when the program could not be run, so a caller can go on to its own
  // checks. A run that exceeds the 20 seconds has no exit code and fails here.
  grist::ProcessResult run(std::string exe, std::vector<std::string> args) {
    auto r = rt.block_on(grist::run_command(std::move(exe), std::move(args), 20s));
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r && r->code) << "the run timed out";
    return r ? *r : grist::ProcessResult{};
  }
  // Publishes `payload` on `topic` as the peer.
  void publish(std::string topic, std::vector<uint8_t> payload) {
    // The topic is captured by reference, which holds because block_on returns only when the
    // coroutine has ended.
    rt.block_on([&]() -> asio::awaitable<void> {
      auto bus = rpc->client();
      // The client is shared with the RPC layer, so it is locked for the publication.
      auto c = co_await bus->lock();
      corvel::BusPayload body(std::move(payload));
      auto sent = co_await c->publish(topic, std::move(body), corvel::QoS::No);
      EXPECT_TRUE(sent);
    }());
  }

  // Destruction runs upwards from rpc: the peer and the broker are released before the runtime,
  // and the directory with the socket goes last.
  TempDir dir;
  rt::Runtime rt{2};
  std::shared_ptr<corvel::Broker> broker;
  std::shared_ptr<corvel::RpcClient> rpc;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(BusCli, CallPrintsTheReplyAsJson) {
  auto r = bus({"call", "peer", "echo", R"({"path": "/tmp/x", "node": "plant2", "n": [1, -2.5]})"});
  EXPECT_EQ(r.code, 0) << joined(r.err);
  // The parameters travel as MessagePack and come back as compact JSON with sorted keys: path,
  // node, n turns into n, node, path. The integer 1 and the fraction -2.5 keep their forms.
  EXPECT_EQ(r.out, std::vector<std::string>{R"({"n":[1,-2.5],"node":"plant2","path":"/tmp/x"})"});
  // Without parameters the params block is empty, and so is the reply: nothing is printed.
  r = bus({"call", "peer", "echo"});
  EXPECT_EQ(r.code, 0) << joined(r.err);
  EXPECT_TRUE(r.out.empty());
}

TEST_F(BusCli, FailedCallsExitWithTheRpcError) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Exit status 1 stands for a well-formed command that failed, as opposed to 2 for a mistake on
  // the command line. The rows cover an error with text, one without, a target that is not on the
  // bus, and a refusal that the tool explains itself.
  const Row rows[] = {
      {{"call", "peer", "fail", "{}"},
       "orn-bus: call peer fail: RPC error -32009 (InvalidData): bad input"},
      {{"call", "peer", "nothing"},
       "orn-bus: call peer nothing: RPC error -32601 (MethodNotFound)"},
      {{"call", "nobody", "echo"},
       "orn-bus: call nobody echo: RPC error -32119 (BusNotDelivered): call to nobody, method "
       "echo"},
      // Refused without a text: what the service's description says the method takes.
      {{"call", "peer", "strict"},
       "orn-bus: call peer strict: RPC error -32602 (InvalidParameter): strict takes i "
       "(required), range (optional)"},
  };
  for (const auto& row : rows) {
    auto r = bus(row.args);
    EXPECT_EQ(r.code, 1) << row.err;
    // The whole of standard error is compared, so an additional line would fail too.
    EXPECT_EQ(r.err, std::vector<std::string>{row.err});
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(BusCli, CommandLineMistakesExitWithUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string first_err;
  };
  // The 5000 brackets exceed the limit of 1000 levels, so they must give an ordinary error instead
  // of exhausting the stack. The value nan needs a check of its own, because it compares false
  // with every number and would pass a plain test for zero or less.
  const Row rows[] = {
      {{"call", "peer", "echo", "{\"a\":"},
       "orn-bus: the parameters JSON is not usable: [json.exception.parse_error"},
      {{"call", "peer", "echo", std::string(5000, '[')},
       "orn-bus: the parameters JSON is not usable: JSON nested deeper than 1000 levels"},
      {{"publish", "t", "nul"}, "orn-bus: the payload JSON is not usable: "},
      {{"call", "peer"}, "orn-bus: call takes TARGET METHOD [PARAMS_JSON]"},
      {{"subscribe", "t", "--count", "0"}, "orn-bus: --count wants a positive whole number"},
      {{"subscribe", "t", "--duration", "nan"}, "orn-bus: --duration wants a positive number"},
      {{"frobnicate"}, "orn-bus: unknown command frobnicate"},
      {{"call", "peer", "echo", "--bogus"}, "orn-bus: unknown option --bogus"},
      {{"start-frame", "[]"}, "orn-bus: start frame: not an initial payload: "},
  };
  for (const auto& row : rows) {
    auto r = bus(row.args);
    EXPECT_EQ(r.code, 2) << row.first_err;
    ASSERT_FALSE(r.err.empty()) << row.first_err;
    // A search from the back limited to position 0 finds only a prefix. The rows that stop at a
    // colon leave out the details that follow it.
    EXPECT_EQ(r.err[0].rfind(row.first_err, 0), 0u) << r.err[0];
  }
  // Uses run() directly because bus() would add the socket option that has to be absent here.
  auto r = run(testing::bin_path("orn-bus"), {"call", "peer", "echo"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.at(0), "orn-bus: --socket PATH is required");
}

// A path with a '/', or one that names a socket, is the broker's UNIX socket whatever its name
// ends with; anything else is HOST:PORT.
TEST_F(BusCli, AnyPathWithASlashOrThatNamesASocketIsAUnixSocket) {
  // The link's name does not end like a socket's, so only the slash or the file it leads to can
  // tell what it is.
  std::filesystem::create_symlink(dir.file("bus.sock"), dir.file("plantA.bus"));
  std::filesystem::create_directory(dir.file("sub"));
  // "up/.." is "deep", where "up" leads, not the directory that holds "up".
  std::filesystem::create_directories(dir.file("deep/inner"));
  // The system follows the link first, so up/../plantB.bus is deep/plantB.bus. Shortening the path
  // as text would give plantB.bus in the top directory, which does not exist.
  std::filesystem::create_symlink(dir.file("deep/inner"), dir.file("up"));
  std::filesystem::create_symlink(dir.file("bus.sock"), dir.file("deep/plantB.bus"));
  grist::CommandOptions in_dir;
  // The names below are relative, so the child must run in the directory that holds them.
  in_dir.working_dir = dir.file("");
  // The second name has no slash and is recognised only because it leads to a socket; the others
  // have one.
  for (const std::string socket :
       {"./plantA.bus", "plantA.bus", "sub/../plantA.bus", "up/../plantB.bus"}) {
    auto r = rt.block_on(grist::run_command(
        testing::bin_path("orn-bus"), {"-s", socket, "call", "peer", "echo", "1"}, 20s, in_dir));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->code, 0) << socket << ": " << joined(r->err);
    EXPECT_EQ(r->out, std::vector<std::string>{"1"}) << socket;
  }
  // No slash and no such file, so the name is taken as HOST:PORT and refused for its missing port.
  // That happens while connecting, hence status 1 and not 2.
  auto tcp = rt.block_on(grist::run_command(
      testing::bin_path("orn-bus"), {"-s", "nowhere", "call", "peer", "echo"}, 20s, in_dir));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->code, 1);
  ASSERT_EQ(tcp->err.size(), 1u);
  EXPECT_NE(tcp->err[0].find("expected host:port"), std::string::npos) << tcp->err[0];
  auto help = run(testing::bin_path("orn-bus"), {"--help"});
  EXPECT_NE(joined(help.out).find("a UNIX socket when PATH holds a"), std::string::npos);
}

// The fixture's broker is running, but on another path; nothing was ever created at this one.
TEST_F(BusCli, AMissingBrokerIsAClearError) {
  auto r = run(testing::bin_path("orn-bus"),
               {"--socket", dir.file("none.sock"), "--timeout", "1", "call", "peer", "echo"});
  EXPECT_EQ(r.code, 1);
  ASSERT_EQ(r.err.size(), 1u);
  EXPECT_EQ(r.err[0].rfind("orn-bus: cannot connect to the bus at " + dir.file("none.sock"), 0), 0u)
      << r.err[0];
}

TEST_F(BusCli, SubscribePrintsPublicationsUntilTheCount) {
  // The subscriber's start is not observable from here: the peer publishes rounds of a
  // MessagePack payload and a text one until the subscriber has taken two.
  auto sub = rt.spawn(grist::run_command(
      testing::bin_path("orn-bus"),
      {"--socket", dir.file("bus.sock"), "subscribe", "demo/#", "--count", "2", "--duration", "15"},
      20s));
  // Up to 1000 rounds with a pause of 10 ms give the subscriber at least 10 seconds to start; the
  // loop ends as soon as it has exited.
  for (int i = 0; i < 1000 && !sub.is_finished(); ++i) {
    // A MessagePack map with one entry, the key "n" and the value 7, which is printed as {"n":7}.
    publish("demo/a", {0x81, 0xa1, 'n', 0x07});
    // The first letter alone would be a complete MessagePack integer with bytes left over, so the
    // payload as a whole is not one MessagePack value and is printed as a JSON string.
    publish("demo/b/c", {'l', 'o', 'g', ' ', 'l', 'i', 'n', 'e'});  // as on LOG/IN/...
    publish("other", {0xc0});                                       // not subscribed to
    std::this_thread::sleep_for(10ms);
  }
  auto r = rt.block_on(sub.join());
  ASSERT_TRUE(r && *r) << "the subscriber did not end";
  EXPECT_EQ((*r)->code, 0) << joined((*r)->err);
  auto lines = (*r)->out;
  // The subscription may take effect between the two publications of a round, and then b/c comes
  // first. Two consecutive matches are still one of each topic, so sorting gives a fixed result.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(demo/a peer {"n":7})", R"(demo/b/c peer "log line")"}));
  // The notice goes to standard error, which leaves standard output to the publications alone.
  EXPECT_EQ((*r)->err, std::vector<std::string>{"orn-bus: subscribed to demo/#"});
}

TEST_F(BusCli, SubscribeEndsAfterItsDuration) {
  // Without a count, running out of time is the normal end, even when nothing arrived.
  auto r = bus({"subscribe", "quiet/#", "--duration", "0.3"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.empty());
  // With a count the duration is a bound: too few publications fail.
  r = bus({"subscribe", "quiet/#", "--duration", "0.3", "--count", "1"});
  EXPECT_EQ(r.code, 1);
  // Only the last line is compared, since the notice about the subscription comes before it.
  EXPECT_EQ(r.err.back(), "orn-bus: 0 of 1 publications arrived in time");
}

TEST_F(BusCli, PublishSendsTheJsonAsMessagePack) {
  auto got = rt.block_on([this]() -> asio::awaitable<std::optional<std::string>> {
    auto watcher = co_await corvel::test::connect_ok(
        corvel::test::config_for(dir.file("bus.sock"), "watcher"));
    if (!watcher) co_return std::nullopt;
    auto frames = watcher->take_event_channel();
    auto sent = co_await watcher->subscribe("x/y", corvel::QoS::Processed);
    if (!sent || !*sent) co_return std::nullopt;
    // Waits for the broker's answer to the subscription; a publication sent earlier would pass the
    // watcher by.
    co_await (**sent).recv();
    std::vector<std::string> args = {"--socket", dir.file("bus.sock"), "publish", "x/y",
                                     R"({"status": 1, "value": -1})"};
    const auto ex = co_await asio::this_coro::executor;
    // Run as a task of its own, so that this coroutine can wait for the frame while the child is
    // still working.
    auto run =
        rt::spawn(ex, grist::run_command(testing::bin_path("orn-bus"), std::move(args), 20s));
    auto frame = co_await corvel::test::next_frame(*frames);
    // Joined before the frame is checked, so the exit status is tested even when no frame arrived.
    auto done = co_await run.join();
    EXPECT_TRUE(done && *done && (*done)->code == 0);
    if (!frame) co_return std::nullopt;
    co_return payload_text((**frame).payload());
  }());
  // An empty optional compares unequal to the text, so each early return above fails here.
  EXPECT_EQ(got, R"({"status":1,"value":-1})");
}

TEST_F(BusCli, SampleBlocksHoldStateRecordsAsTheCollectorWritesThem) {
  const std::string blocks = dir.file("blocks");
  // Asks for two blocks of three records, which gives the six entries compared at the end.
  auto r = run(testing::bin_path("orn-sample-blocks"), {blocks, "2", "3"});
  ASSERT_EQ(r.code, 0) << joined(r.err);
  EXPECT_EQ(r.out.size(), 2u);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(blocks)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order. Sorted by name, the blocks come in the order in which
  // their records were numbered.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> oids;
  for (const auto& name : names) {
    EXPECT_TRUE(kst_mailbox::BlockId::parse(name)) << name;
    std::ifstream in(blocks + "/" + name, std::ios::binary);
    // The empty braces are the end-of-stream iterator, so the whole file is read.
    const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    kst_mailbox::BlockReader reader(data);
    for (;;) {
      auto frame = reader.next();
      ASSERT_TRUE(frame) << frame.error().display();
      // The end of a block is a success without a frame; a damaged block is an error and is caught
      // by the assertion before.
      if (!*frame) break;
      EXPECT_EQ((*frame)->kind, kst_mailbox::FRAME_KIND_STATE);
      auto state = decode_msgpack<FullItemState>((*frame)->payload);
      ASSERT_TRUE(state) << state.error().display();
      EXPECT_EQ(state->status, 1);
      // Only the unit record carries act; a sensor or lvar record must leave it out.
      EXPECT_EQ(state->act.has_value(), state->oid.as_str() == "unit:demo/pump");
      oids.push_back(fmt::format("{} {}", state->ieid.second, state->oid.as_str()));
    }
  }
  // Four items take turns, so the fifth record is sensor:demo/temp again. The numbers run on from
  // 3 to 4 across the border between the blocks.
  EXPECT_EQ(oids, (std::vector<std::string>{"1 sensor:demo/temp", "2 unit:demo/pump",
                                            "3 lvar:demo/mode", "4 sensor:demo/flow",
                                            "5 sensor:demo/temp", "6 unit:demo/pump"}));
}

TEST_F(BusCli, StartFrameFromJsonStartsAService) {
  // Doubled braces are literal ones for fmt; {0} is the temporary directory, used twice, and {1}
  // the socket of the fixture's broker.
  const std::string json = fmt::format(
      R"({{"version": 4, "system_name": "plant1", "id": "orn.test", "command": "orn-test-svc",
          "data_path": "{0}", "timeout": {{}}, "fail_mode": false,
          "core": {{"build": 1, "version": "4.0.1", "oapi_verion": 1, "path": "{0}",
                   "log_level": 20, "active": true}},
          "bus": {{"path": "{1}"}}}})",
      dir.file(""), dir.file("bus.sock"));
  auto frame = start_frame_from_json(json);
  ASSERT_TRUE(frame) << frame.error().display();
  testing::ServiceProcess svc(testing::bin_path("orn-test-svc"));
  // The frame goes to the service's standard input, which must stay open afterwards because
  // closing it is the request to stop.
  svc.write(*frame);
  // Waiting for this line shows that the service accepted the frame and finished starting, so the
  // exit status below belongs to an orderly stop.
  EXPECT_TRUE(svc.wait_line("ready")) << svc.out();
  svc.close_input();  // the stdin watcher stops the service
  EXPECT_EQ(svc.wait_exit(), 0) << svc.err();
}

}  // namespace
}  // namespace orn::bus_cli
