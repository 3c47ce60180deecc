/*
 * Exercises the standalone handlers through an in-process bus, with one client serving them and
 * another calling. The single test goes in a fixed order: refusals while inactive, then
 * process_dir, unknown names and the info reply. The active flag and the RPC cell outlive the
 * fixture.
 */
#include "vantle/standalone/standalone.h"

#include <gtest/gtest.h>

#include "orn-common/record_test_util.h"
#include "orn-common/value.h"
#include "orn-sdk/lifecycle.h"
#include "testing/bus_fixture.h"
#include "vantle/aaa.h"
#include "vantle/cells.h"

namespace vantle {
namespace {

using orn::rectest::mp;

// The mode's handlers served in-process, called by another client.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = bus.client("test.standalone", standalone_service_info());
    (void)set_rpc(svc);  // process_dir replays through the RPC cell
    caller = bus.client("test.caller");
  }
  // The flag is shared by the whole process, so without this reset a later test would start out
  // active.
  void TearDown() override { orn::SERVICE_ACTIVE = false; }

  corvel::RpcCallResult call(std::string_view method, std::vector<uint8_t> params = {}) {
    return bus.rt().block_on(caller->call(
        "test.standalone", method, corvel::BusPayload(std::move(params)), corvel::QoS::Processed));
  }

  // Declared ahead of both clients, so it is destroyed after them.
  orn::testing::BusFixture bus;
  RpcPtr svc;
  RpcPtr caller;
};

// One test: the RPC cell takes the first service client of the process only.
TEST_F(StandaloneTest, ServesProcessDirAndTheStandardMethodsOnceReady) {
  orn::SERVICE_ACTIVE = false;
  // The standard methods are refused too, because the active check comes before the name is looked
  // at.
  for (std::string_view method : {"process_dir", "test", "info"}) {
    auto r = call(method);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(orn::Error::from_rpc_error(r.error()),
              orn::Error(orn::ErrorKind::NotReady, "service is not ready"));
  }

  orn::SERVICE_ACTIVE = true;
  const std::string dir = bus.file("empty");
  std::filesystem::create_directory(dir);
  // The map leaves out the optional delete, and the empty directory gives nothing to replay, hence
  // a success with an empty payload.
  auto ok = call("process_dir", mp().map(2).s("path").s(dir).s("node").s("n").b);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->payload().empty());
  auto bad = call("process_dir", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, -32009);

  // A wrong case, a trailing space and an unlisted name all get -32601, the JSON-RPC code for an
  // unknown method.
  for (std::string_view method : {"Process_dir", "process_dir ", "status"}) {
    auto r = call(method);
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error().code, -32601) << method;
    EXPECT_TRUE(r.error().data.value_or(std::vector<uint8_t>{}).empty()) << method;
  }
  ASSERT_TRUE(call("test").has_value());

  auto info = call("info");
  ASSERT_TRUE(info.has_value());
  auto v = orn::value_from_msgpack(info->payload());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get("description")->as_str(), "fastholt replication service [standalone]");
  EXPECT_EQ(*v->get("author")->as_str(), "Kestrane");
  EXPECT_EQ(*v->get("version")->as_str(), "4.1.0");
  const orn::Value* methods = v->get("methods");
  ASSERT_NE(methods, nullptr);
  // Just process_dir is listed, although test and info are answered as well.
  EXPECT_EQ(methods->entries().size(), 1u);
  const orn::Value* params = methods->get("process_dir")->get("params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->entries().size(), 3u);
  EXPECT_EQ(*params->get("path")->get("required"), orn::Value::boolean(true));
  EXPECT_EQ(*params->get("node")->get("required"), orn::Value::boolean(true));
  EXPECT_EQ(*params->get("delete")->get("required"), orn::Value::boolean(false));
}

}  // namespace
}  // namespace vantle
