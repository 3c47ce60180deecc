// orn-kessop end to end: the executable started with a start frame on its standard input, under
// the broker double.
#include "svc/kessop/src/main.h"

#include <gtest/gtest.h>

#include "orn-common/value_json.h"
#include "orn-sdk/lifecycle.h"
#include "testing/ads_bridge.h"
#include "testing/bus_fixture.h"
#include "testing/service_process.h"

namespace kessop {
namespace {

using orn::Value;
using orn::testing::ServiceProcess;

const std::string kKessop = orn::testing::bin_path("orn-kessop");

// Text in `more` joins the top level of the object, after "ads": passing "queue_size": 0 gives
// {"ads": {...}, "queue_size": 0}. If the JSON does not parse, the test is marked failed and goes
// on with a unit value, so the dereference below is never reached without a value.
Value config(std::string_view netid, std::string_view more = "") {
  auto v = orn::json_to_value(
      fmt::format(R"({{"ads": {{"bridge_svc": "orn.ads.bridge", "ams_netid": "{}"}}{}}})", netid,
                  more.empty() ? "" : fmt::format(", {}", more)));
  EXPECT_TRUE(v) << more;
  return v ? std::move(*v) : Value::unit();
}

std::string text(const std::optional<std::vector<uint8_t>>& data) {
  return data ? std::string(data->begin(), data->end()) : "";
}

// The dispatch in this process, whose service flags the test sets itself.
class Dispatch : public ::testing::Test {
 protected:
  // Both flags are process-wide, so a test that left them set would decide the outcome of the next
  // one in the same process.
  void TearDown() override {
    orn::SERVICE_ACTIVE = false;
    orn::SERVICE_TERMINATING = false;
  }
  // The reply to a request for `method` as "ok", "ok <n> bytes" or "<code> <data>".
  std::string call(const std::string& method) {
    // The explicit length of 12 keeps the zero bytes, which would end a plain C string: six
    // letters of "caller" and the six bytes after them. The method name and its closing zero
    // follow.
    const std::string block = std::string("caller\0\x01\x01\0\0\0", 12) + method + '\0';
    auto frame =
        corvel::Frame::from_block(corvel::FrameKind::Message, {block.begin(), block.end()}, false);
    auto request = corvel::RpcEvent::parse(std::move(*frame));
    EXPECT_TRUE(request.has_value());
    // The handler is a coroutine, so the fixture's own runtime drives it to its end here.
    // handle_call waits for handle_request's answer, however late it comes, so there is always one
    // reply to turn into text.
    auto reply = rt.block_on(handlers.handle_call(std::move(*request)));
    // An error without data still leaves the space after the code, which is why the expected texts
    // below read "-32601 " and "-32114 ".
    if (!reply) return fmt::format("{} {}", reply.error().code, text(reply.error().data));
    if (!*reply) return "ok";
    return fmt::format("ok {} bytes", (*reply)->size());
  }

  orn::rt::Runtime rt{1};
  // Only the sender of the queue is kept. The methods these tests call put no state in it, so a
  // capacity of 1 and no receiver are enough.
  ControllerHandlers handlers{controller_service_info(), StateQueue::open(1).first};
};

// The active flag is tested before the method name is read, so an unknown name and even one that
// is not UTF-8 get the same -32005 as a known one.
TEST_F(Dispatch, RefusesEveryMethodUntilActive) {
  for (const char* method : {"test", "info", "stop", "var.get", "Test", "\xff"}) {
    EXPECT_EQ(call(method), "-32005 service is not ready") << method;
  }
  // The refused "stop" in the list must not have started a termination either.
  EXPECT_FALSE(orn::SERVICE_TERMINATING);
}

// One sequence whose order matters: "stop" clears the active flag and sets the terminating one,
// after which "test", answered a moment before, is refused like before the start. Names match by
// case, so "Test" is unknown.
TEST_F(Dispatch, ServesTheFrameMethodsThenRefusesAfterStop) {
  orn::SERVICE_ACTIVE = true;
  EXPECT_EQ(call("test"), "ok");
  EXPECT_TRUE(call("info").starts_with("ok ")) << call("info");
  EXPECT_EQ(call("Test"), "-32601 ");
  EXPECT_EQ(call("te\xffst"), "-32114 ");
  EXPECT_EQ(call("stop"), "ok");
  EXPECT_FALSE(orn::SERVICE_ACTIVE);
  EXPECT_TRUE(orn::SERVICE_TERMINATING);
  EXPECT_EQ(call("test"), "-32005 service is not ready");
}

class KessopProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PLC the service pings before it reports ready.
    bus.client("orn.ads.bridge", bridge);
    // The watcher is in place before any test starts the process, so that "ready", the first
    // status, cannot be missed.
    status = bus.watch("test.watch", {"SVC/ST"});
    caller = bus.client("test.caller");
  }

  // A start payload that works as it stands; a test changes only the part it is about.
  orn::Initial base() const {
    orn::Initial x;
    x.version = 4;
    x.system_name = "plant1";
    x.id = "orn.kessop.plc1";
    x.command = "orn-kessop";
    x.data_path = "/var/lib/orn-kessop";
    x.core = {1, "4.0.1", 1, bus.file(""), 20, true};
    x.bus.path = bus.path();
    // The same six numbers the fake bridge below is built with: the service's first ping goes to
    // this address, and a start whose ping fails never reports ready.
    x.config = config("5.1.204.160.1.1");
    return x;
  }
  std::unique_ptr<ServiceProcess> start(const orn::Initial& initial) {
    auto svc = std::make_unique<ServiceProcess>(kKessop);
    svc->write(orn::testing::start_frame(initial));
    return svc;
  }
  std::vector<std::string> statuses() { return status->statuses(); }
  corvel::RpcCallResult call(std::string_view method) {
    return bus.rt().block_on(
        caller->call("orn.kessop.plc1", method, corvel::BusPayload(), corvel::QoS::Processed));
  }

  orn::testing::BusFixture bus;
  std::shared_ptr<orn::testing::FakeAdsBridge> bridge =
      std::make_shared<orn::testing::FakeAdsBridge>(std::array<uint8_t, 6>{5, 1, 204, 160, 1, 1});
  std::shared_ptr<orn::testing::BusFixture::Watcher> status;
  std::shared_ptr<corvel::RpcClient> caller;
};

// Each of these configurations is refused in controller_main before init_rpc, so the process ends
// with an error and never joins the bus.
TEST_F(KessopProcess, StartErrorsEndBeforeTheBus) {
  const struct {
    const char* what;
    std::optional<Value> config;
    std::string message;
  } cases[] = {
      {"no configuration", std::nullopt, "config not specified"},
      {"no ads", Value::map({}), "Missing field ads"},
      {"NetId of five numbers", config("1.2.3.4.5"), "invalid AMSNetId: too many chunks"},
      {"NetId with a byte above 255", config("1.2.3.4.5.256"),
       "invalid AMSNetId: number too large to fit in target type"},
      {"state queue of 0", config("1.2.3.4.5.6", R"("queue_size": 0)"),
       "queue_size must be at least 1 (the state queue needs a slot)"},
      {"zero pull period", config("1.2.3.4.5.6", R"("pull_interval": 0)"),
       "pull_interval must be above 0 (the period of the puller)"},
  };
  for (const auto& c : cases) {
    orn::Initial x = base();
    // An empty optional leaves the payload without a configuration, which is refused before any
    // decoding.
    x.config = c.config;
    auto svc = start(x);
    EXPECT_EQ(svc->wait_exit(), 1) << c.what;
    // The whole error output is compared, so a further line, such as a log record, would fail the
    // case too.
    EXPECT_EQ(svc->err(),
              R"(Error: Error { kind: InvalidData, message: Some(")" + c.message + "\") }\n")
        << c.what;
  }
  // After all the cases the broker still lists just the three clients the fixture made, and no
  // status was seen.
  EXPECT_TRUE(bus.broker().clients() ==
              (std::vector<std::string>{"orn.ads.bridge", "test.caller", "test.watch"}));
  EXPECT_TRUE(statuses().empty());
}

// One process through its whole life: ready, answering, refusing unknown methods, then stopped by
// a call and ended with code 0.
TEST_F(KessopProcess, ServesUntilStopped) {
  auto svc = start(base());
  ASSERT_TRUE(bus.serving(*status, *caller, "orn.kessop.plc1")) << svc->err();
  ASSERT_TRUE(call("test").has_value());

  auto info = call("info");
  ASSERT_TRUE(info.has_value());
  auto v = orn::value_from_msgpack(info->payload());
  ASSERT_TRUE(v.has_value());
  // Both sides go through sorted_maps, so that the order of map entries does not decide the
  // comparison.
  EXPECT_EQ(orn::testing::sorted_maps(*v).debug(),
            orn::testing::sorted_maps(*orn::json_to_value(R"({
      "author": "Kestrane", "version": "4.1.0", "description": "TwinCAT ADS controller",
      "methods": {
        "var.get": {"description": "", "params": {
          "i": {"required": true}, "timeout": {"required": false},
          "retries": {"required": false}}},
        "var.set": {"description": "", "params": {
          "i": {"required": true}, "value": {"required": true}, "timeout": {"required": false},
          "verify": {"required": false}, "retries": {"required": false}}},
        "var.set_bulk": {"description": "", "params": {
          "i": {"required": true}, "values": {"required": true},
          "timeout": {"required": false}, "verify": {"required": false},
          "retries": {"required": false}}}}})"))
                .debug());

  // The service is active by now, so the name itself is judged: wrong case and an extra letter are
  // unknown methods (-32601), a byte that is not UTF-8 is bad data (-32114).
  const struct {
    const char* method;
    int16_t code;
  } refused[] = {{"Test", -32601}, {"tests", -32601}, {"\xff", -32114}};
  for (const auto& r : refused) {
    auto reply = call(r.method);
    ASSERT_FALSE(reply.has_value()) << r.method;
    EXPECT_EQ(reply.error().code, r.code) << r.method;
    EXPECT_EQ(text(reply.error().data), "") << r.method;
  }

  auto stop = call("stop");
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->payload().empty());
  // The reply to "stop" comes while the process is still running; the exit has to be awaited
  // before the statuses are read, or "terminating" might not have arrived yet.
  EXPECT_EQ(svc->wait_exit(), 0) << svc->err();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "terminating"}));
}

}  // namespace
}  // namespace kessop
