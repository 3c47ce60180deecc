// orn-vantle end to end: the executable started with a start frame on its standard input, under
// the broker double.
#include "vantle/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kst-mailbox/block.h"
#include "orn-common/item_state.h"
#include "orn-common/record_test_util.h"
#include "testing/bus_fixture.h"
#include "testing/service_process.h"
#include "vantle/aaa.h"

namespace vantle {
namespace {

using orn::Value;
using orn::rectest::mp;
using orn::testing::ServiceProcess;

const std::string kVantle = orn::testing::bin_path("orn-vantle");

Value config(std::string_view mode, Value section) {
  return Value::map({{Value::string(mode), std::move(section)}});
}

class VantleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    status = bus.watch("test.watch", {"SVC/ST", "ST/RAR/#"});
    caller = bus.client("test.caller");
  }

  orn::Initial base() const {
    orn::Initial x;
    x.version = 4;
    x.system_name = "plant1";
    x.id = "orn.vantle";
    x.command = "orn-vantle";
    x.data_path = "/var/lib/orn-vantle";
    x.core = {1, "4.0.1", 1, bus.file(""), 20, true};
    x.bus.path = bus.path();
    x.config = config("standalone", Value::map({}));
    return x;
  }
  std::unique_ptr<ServiceProcess> start(const orn::Initial& initial) {
    auto svc = std::make_unique<ServiceProcess>(kVantle);
    svc->write(orn::testing::start_frame(initial));
    return svc;
  }
  // The statuses reported on SVC/ST so far.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& s : status->seen()) {
      if (s.topic != "SVC/ST") continue;
      auto v = orn::value_from_msgpack(s.payload);
      const Value* st = v ? v->get("status") : nullptr;
      out.push_back(st && st->as_str() ? std::string(*st->as_str()) : "?");
    }
    return out;
  }
  corvel::RpcCallResult call(std::string_view method, std::vector<uint8_t> params = {}) {
    return bus.rt().block_on(caller->call(
        "orn.vantle", method, corvel::BusPayload(std::move(params)), corvel::QoS::Processed));
  }

  orn::testing::BusFixture bus;
  std::shared_ptr<orn::testing::BusFixture::Watcher> status;
  vantle::RpcPtr caller;
};

TEST_F(VantleProcess, StartErrorsEndWithTheErrorLine) {
  const struct {
    const char* what;
    std::optional<Value> config;
    std::string line;
  } cases[] = {
      {"no configuration", std::nullopt,
       R"(Error: Error { kind: InvalidData, message: Some("config not specified") })"},
      {"unknown key", config("standalone", Value::map({{Value::string("x"), Value::u8(1)}})),
       R"(Error: Error { kind: InvalidData, message: Some("Unknown field x. Expected one of ") })"},
      {"collector", config("collector", Value::map({{Value::string("path"), Value::string("/x")}})),
       R"(Error: Error { kind: Unsupported, message: Some("collector mode is not available in this build") })"},
  };
  for (const auto& c : cases) {
    orn::Initial x = base();
    x.config = c.config;
    auto svc = start(x);
    EXPECT_EQ(svc->wait_exit(), 1) << c.what;
    EXPECT_EQ(svc->err(), c.line + "\n") << c.what;
  }
  EXPECT_TRUE(statuses().empty());
}

TEST_F(VantleProcess, StandaloneServesUntilStopped) {
  auto svc = start(base());
  ASSERT_TRUE(bus.eventually([&] { return statuses() == std::vector<std::string>{"ready"}; }));

  ASSERT_TRUE(call("test").has_value());
  auto info = call("info");
  ASSERT_TRUE(info.has_value());
  auto v = orn::value_from_msgpack(info->payload());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->get("description")->as_str(), "fastholt replication service [standalone]");
  ASSERT_NE(v->get("methods")->get("process_dir"), nullptr);

  // One block file replayed and removed.
  const std::string dir = bus.file("blocks");
  std::filesystem::create_directory(dir);
  orn::FullItemState s{
      *orn::OID::parse("sensor:room1/temp"), 1, Value::f64(21.5), std::nullopt, {1, 2}, 1.5};
  std::vector<uint8_t> payload, block;
  orn::write_msgpack(payload, s);
  ASSERT_TRUE(kst_mailbox::append_frame(block, 1, payload));
  std::ofstream(dir + "/mbb_1", std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()),
             static_cast<std::streamsize>(block.size()));
  auto replay =
      call("process_dir", mp().map(3).s("path").s(dir).s("node").s("far").s("delete").t(true).b);
  ASSERT_TRUE(replay.has_value()) << replay.error().code;
  ASSERT_TRUE(bus.eventually([&] {
    for (const auto& p : status->seen()) {
      if (p.topic == "ST/RAR/sensor/room1/temp") return true;
    }
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(dir + "/mbb_1"));

  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(svc->wait_exit(), 0);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "terminating"}));
}

// A block file of one state of `oid`.
void write_block(const std::string& path, std::string_view oid) {
  orn::FullItemState s{*orn::OID::parse(oid), 1, Value::f64(21.5), std::nullopt, {1, 2}, 1.5};
  std::vector<uint8_t> payload, block;
  orn::write_msgpack(payload, s);
  ASSERT_TRUE(kst_mailbox::append_frame(block, 1, payload));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()),
             static_cast<std::streamsize>(block.size()));
}

TEST_F(VantleProcess, ProcessDirGoesPastHugeFilesAndEntriesThatAreNoFiles) {
  namespace fs = std::filesystem;
  auto svc = start(base());
  ASSERT_TRUE(bus.eventually([&] { return statuses() == std::vector<std::string>{"ready"}; }));
  const std::string dir = bus.file("blocks");
  fs::create_directory(dir);
  // 64 GiB that take no disk: read whole, this would take the service down.
  std::ofstream(dir + "/mbb_1").close();
  fs::resize_file(dir + "/mbb_1", uint64_t{64} << 30);
  write_block(dir + "/mbb_2", "sensor:room1/a");
  ASSERT_EQ(::mkfifo((dir + "/mbb_3").c_str(), 0600), 0);
  fs::create_directory(dir + "/mbb_4");
  write_block(dir + "/mbb_5", "sensor:room1/b");

  auto replay =
      call("process_dir", mp().map(3).s("path").s(dir).s("node").s("far").s("delete").t(true).b);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(orn::Error::from_rpc_error(replay.error()),
            orn::Error(orn::ErrorKind::IOError,
                       "unable to read block file " + dir + "/mbb_3: not a regular file"));
  ASSERT_TRUE(bus.eventually([&] {
    std::vector<std::string> topics;
    for (const auto& p : status->seen()) {
      if (p.topic.starts_with("ST/RAR/")) topics.push_back(p.topic);
    }
    return topics == std::vector<std::string>{"ST/RAR/sensor/room1/a", "ST/RAR/sensor/room1/b"};
  }));
  // The huge file is damage from its first byte: kept, moved out of the way.
  EXPECT_EQ(fs::file_size(dir + "/damaged-mbb_1"), uint64_t{64} << 30);
  EXPECT_FALSE(fs::exists(dir + "/mbb_1") || fs::exists(dir + "/mbb_2") ||
               fs::exists(dir + "/mbb_5"));
  EXPECT_TRUE(fs::exists(dir + "/mbb_3") && fs::exists(dir + "/mbb_4"));

  ASSERT_TRUE(call("test").has_value());
  ASSERT_TRUE(call("stop").has_value());
  EXPECT_EQ(svc->wait_exit(), 0);
}

}  // namespace
}  // namespace vantle
