/*
 * Checks the packed service description and the default answers to RPC method names. Expected
 * replies are built by hand as Value maps and compared with the decoded bytes; both sides go
 * through sorted_maps because the packer writes map entries in no fixed order. The last test
 * drives the process-wide service flags, so it sets them before its calls.
 */
#include "orn-sdk/service_info.h"

#include <gtest/gtest.h>

#include "orn-sdk/lifecycle.h"
#include "testing/service_process.h"

namespace orn {
namespace {

using testing::sorted_maps;

Value text(std::string_view s) { return Value::string(s); }

// A decoding failure is recorded with its error text, and a default Value is returned so that the
// caller's comparison still runs.
Value decoded(const msgpack::Buffer& b) {
  auto v = value_from_msgpack(b);
  EXPECT_TRUE(v) << v.error().display();
  return v ? sorted_maps(*v) : Value();
}

Value info_map(std::vector<MapEntry> more = {}) {
  std::vector<MapEntry> e = {{text("author"), text("Kestrane")},
                             {text("version"), text("4.1.0")},
                             {text("description"), text("svc")}};
  for (auto& m : more) e.push_back(std::move(m));
  return sorted_maps(Value::map(std::move(e)));
}

Value method(std::vector<MapEntry> params) {
  return Value::map({{text("description"), text("")}, {text("params"), Value::map(params)}});
}
Value required(bool r) { return Value::map({{text("required"), Value::boolean(r)}}); }

TEST(ServiceInfo, WithoutMethodsPacksThreeEntries) {
  msgpack::Buffer b;
  write_msgpack(b, ServiceInfo("svc"));
  // 0x83 is the MessagePack header of a map with three entries (0x80 | 3), so "methods" is left
  // out altogether, not sent as an empty map.
  EXPECT_EQ(b[0], 0x83);
  EXPECT_EQ(decoded(b), info_map());
}

TEST(ServiceInfo, MethodsWithTheirParameters) {
  ServiceInfo info("svc");
  info.add_method(ServiceMethod("plain"));
  info.add_method(ServiceMethod("x").required("i"));
  // This replaces the "x" added before, so "i" must be gone from the reply. Within the chain the
  // last call for a name wins: "b" ends as not required.
  info.add_method(ServiceMethod("x").required("a").required("b").optional("b").optional("c"));
  msgpack::Buffer b;
  write_msgpack(b, info);
  EXPECT_EQ(b[0], 0x84);
  const Value methods = Value::map({{text("plain"), method({})},
                                    {text("x"), method({{text("a"), required(true)},
                                                        {text("b"), required(false)},
                                                        {text("c"), required(false)}})}});
  EXPECT_EQ(decoded(b), info_map({{text("methods"), methods}}));
}

TEST(ServiceInfo, DefaultMethods) {
  SERVICE_ACTIVE = true;
  SERVICE_TERMINATING = false;
  ServiceInfo info("svc");
  EXPECT_EQ(handle_default_rpc("test", info), corvel::RpcReply(std::nullopt));
  auto reply = handle_default_rpc("info", info);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(decoded(**reply), info_map());
  // Near misses in case, trailing space and newline show that names are neither trimmed nor
  // case-folded.
  for (const char* other : {"Test", "INFO", "stop ", "", "test\n", "nope"}) {
    auto r = handle_default_rpc(other, info);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().code, -32601) << other;
    EXPECT_FALSE(r.error().data) << other;
  }
  // "stop " with its trailing space must not have stopped the service.
  EXPECT_TRUE(SERVICE_ACTIVE);
  EXPECT_EQ(handle_default_rpc("stop", info), corvel::RpcReply(std::nullopt));
  EXPECT_FALSE(SERVICE_ACTIVE);
  EXPECT_TRUE(SERVICE_TERMINATING);
  // Clears the flag that "stop" raised, since it outlives this test in the same process.
  SERVICE_TERMINATING = false;
}

}  // namespace
}  // namespace orn
