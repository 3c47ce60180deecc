#include "testing/ads_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "orn-common/msgpack.h"
#include "orn-common/value_json.h"

namespace orn::testing {
namespace {

namespace mp = orn::msgpack;
using Bytes = std::vector<uint8_t>;

void head(Bytes& out, size_t keys) {
  mp::write_map_header(out, keys);
  mp::write_str(out, "n");
  mp::write_array_header(out, 6);
  for (uint8_t b = 1; b <= 6; ++b) mp::write_uint(out, b);
  mp::write_str(out, "p");
  mp::write_uint(out, 851);
}
void bytes(Bytes& out, std::string_view key, std::span<const uint8_t> data) {
  mp::write_str(out, key);
  mp::write_array_header(out, data.size());
  for (uint8_t b : data) mp::write_uint(out, b);
}
void num(Bytes& out, std::string_view key, uint64_t v) {
  mp::write_str(out, key);
  mp::write_uint(out, v);
}
std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Bytes write_read(uint32_t group, std::string_view name, uint64_t size) {
  Bytes out;
  head(out, 6);
  num(out, "g", group);
  num(out, "o", 0);
  bytes(out, "d", text(name));
  num(out, "s", size);
  return out;
}

// The bytes of a reply that is an array of byte values.
Bytes byte_array(const corvel::RpcReply& reply) {
  EXPECT_TRUE(reply.has_value());
  if (!reply || !*reply) return {};
  mp::Decoder d(**reply);
  auto n = d.read_array_len();
  EXPECT_TRUE(n.has_value());
  Bytes out;
  for (uint32_t i = 0; n && i < *n; ++i)
    out.push_back(static_cast<uint8_t>(d.read_integer()->bits));
  return out;
}

uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}

// A `write` giving the handle `h` back.
Bytes release_of(uint32_t h) {
  Bytes out;
  head(out, 5);
  num(out, "g", 0xF006);
  num(out, "o", 0);
  bytes(out, "d",
        Bytes{static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
              static_cast<uint8_t>(h >> 24)});
  return out;
}

// A new handle of `name` from the bridge.
uint32_t new_handle(FakeAdsBridge& bridge, std::string_view name) {
  return le32(byte_array(bridge.respond("write_read", write_read(0xF003, name, 4))), 0);
}

void add_int(FakeAdsBridge& bridge) { bridge.add_symbol("MAIN.i", 2, 2, "INT", {7, 0}); }

TEST(FakeAdsBridge, OddRequestsAreRefusedNotFatal) {
  FakeAdsBridge bridge;
  add_int(bridge);
  Bytes bin_data;
  head(bin_data, 5);
  num(bin_data, "g", 0xF005);
  num(bin_data, "o", 1);
  mp::write_str(bin_data, "d");
  mp::write_bin(bin_data, text("ab"));
  Bytes huge_array;
  head(huge_array, 3);
  mp::write_str(huge_array, "r");
  huge_array.insert(huge_array.end(), {0xdd, 0xff, 0xff, 0xff, 0xff});
  Bytes missing_key;
  head(missing_key, 2);
  Bytes other_port;
  mp::write_map_header(other_port, 2);
  mp::write_str(other_port, "n");
  mp::write_array_header(other_port, 6);
  for (int i = 0; i < 6; ++i) mp::write_uint(other_port, 1);
  num(other_port, "p", 851);
  const struct {
    const char* name;
    const char* method;
    Bytes params;
  } cases[] = {
      {"empty", "read", {}},
      {"not a map", "ping", {0x93, 1, 2, 3}},
      {"bin instead of a byte array", "write", bin_data},
      {"array longer than the input", "su_read", huge_array},
      {"keys missing", "read", missing_key},
      {"another address", "ping", other_port},
      {"truncated map", "ping", {0x82, 0xa1, 'n'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = bridge.respond(c.method, c.params);
    ASSERT_FALSE(reply.has_value());
  }
  EXPECT_FALSE(bridge.respond("no_such", {}).has_value());
}

TEST(FakeAdsBridge, HandlesAreCreatedReadWrittenAndReleasedOnce) {
  FakeAdsBridge bridge;
  add_int(bridge);
  const Bytes handle = byte_array(bridge.respond("write_read", write_read(0xF003, "MAIN.i", 4)));
  ASSERT_EQ(handle.size(), 4u);
  const uint32_t h = le32(handle, 0);

  Bytes read;
  head(read, 5);
  num(read, "g", 0xF005);
  num(read, "o", h);
  num(read, "s", 4);
  EXPECT_EQ(byte_array(bridge.respond("read", read)), (Bytes{7, 0, 0, 0}));

  Bytes write;
  head(write, 3);
  mp::write_str(write, "r");
  mp::write_array_header(write, 2);
  const Bytes value{9, 1}, release{handle};
  for (auto [group, data] : {std::pair{0xF005u, value}, std::pair{0xF006u, release}}) {
    mp::write_map_header(write, 3);
    num(write, "index_group", group);
    num(write, "index_offset", group == 0xF005 ? h : 0);
    bytes(write, "data", data);
  }
  ASSERT_TRUE(bridge.respond("su_write", write).has_value());
  EXPECT_EQ(bridge.value("MAIN.i"), (Bytes{9, 1}));
  EXPECT_TRUE(bridge.live_handles().empty());
  EXPECT_EQ(bridge.handles().at(h).releases, 1u);
  // A second release of the same handle is an ADS error, and counted as a bad one.
  ASSERT_TRUE(bridge.respond("su_write", write).has_value());
  EXPECT_EQ(bridge.bad_releases(), 1u);
}

// After an online change the old handle is refused with 1809 until a new one is made; giving the
// old one back is still one good release.
TEST(FakeAdsBridge, DroppedHandlesAreRefusedAndStillReleasedOnce) {
  FakeAdsBridge bridge;
  add_int(bridge);
  const auto handle_of = [&] { return new_handle(bridge, "MAIN.i"); };
  const auto read_by = [](uint32_t h) {
    Bytes read;
    head(read, 3);
    mp::write_str(read, "r");
    mp::write_array_header(read, 1);
    mp::write_map_header(read, 3);
    num(read, "index_group", 0xF005);
    num(read, "index_offset", h);
    num(read, "size", 2);
    return read;
  };
  const uint32_t old = handle_of();
  bridge.drop_handles();
  const auto refused = bridge.respond("su_read", read_by(old));
  ASSERT_TRUE(refused.has_value() && *refused);
  EXPECT_EQ(**refused, (Bytes{0x91, 0x81, 0xa1, 'c', 0xcd, 0x07, 0x11}));  // [{"c": 1809}]
  const uint32_t renewed = handle_of();
  const auto read = bridge.respond("su_read", read_by(renewed));
  ASSERT_TRUE(read.has_value() && *read);
  EXPECT_EQ(**read, (Bytes{0x91, 0x82, 0xa1, 'c', 0, 0xa1, 'd', 0x92, 7, 0}));

  EXPECT_TRUE(bridge.respond("write", release_of(old)).has_value());
  EXPECT_EQ(bridge.handles().at(old).releases, 1u);
  EXPECT_EQ(bridge.bad_releases(), 0u);
  EXPECT_EQ(bridge.live_handles(), std::vector<uint32_t>{renewed});
}

// A restarted bridge knows no handle of the old process and numbers its handles from the start
// again; a PLC that reuses numbers gives a released one out again. Either way an old number may
// now stand for another symbol.
TEST(FakeAdsBridge, ARestartOrAReleaseMayGiveAnOldNumberToAnotherSymbol) {
  FakeAdsBridge bridge;
  add_int(bridge);
  bridge.add_symbol("MAIN.j", 2, 2, "INT", {8, 0});
  const auto handle_of = [&](std::string_view name) { return new_handle(bridge, name); };
  const auto release = [&](uint32_t h) { return bridge.respond("write", release_of(h)); };
  const uint32_t i = handle_of("MAIN.i");
  bridge.restart();
  EXPECT_TRUE(bridge.handles().empty());
  EXPECT_EQ(handle_of("MAIN.j"), i);
  EXPECT_EQ(bridge.handles().at(i).name, "MAIN.j");

  bridge.reuse_numbers(true);
  const uint32_t k = handle_of("MAIN.i");
  EXPECT_NE(k, i);
  EXPECT_TRUE(release(i).has_value());
  EXPECT_EQ(handle_of("MAIN.i"), i);
  EXPECT_EQ(bridge.handles().at(i).name, "MAIN.i");
  EXPECT_EQ(bridge.live_handles(), (std::vector<uint32_t>{i, k}));
  EXPECT_EQ(bridge.bad_releases(), 0u);
}

// An online change may answer 1808 instead of 1809, and may give the dropped numbers out again:
// a request through an old number then reaches the symbol that has it now.
TEST(FakeAdsBridge, AnOnlineChangeMayGiveTheDroppedNumbersOutAgain) {
  FakeAdsBridge bridge;
  add_int(bridge);
  bridge.add_symbol("MAIN.j", 2, 2, "INT", {8, 0});
  const auto handle_of = [&](std::string_view name) { return new_handle(bridge, name); };
  const auto read_by = [&](uint32_t h) {
    Bytes read;
    head(read, 5);
    num(read, "g", 0xF005);
    num(read, "o", h);
    num(read, "s", 2);
    return bridge.respond("read", read);
  };
  const uint32_t i = handle_of("MAIN.i");
  const uint32_t j = handle_of("MAIN.j");
  bridge.drop_handles({FakeAdsBridge::kErrSymbolNotFound, true});
  const auto refused = read_by(i);
  ASSERT_FALSE(refused.has_value());
  const Bytes message = refused.error().data.value_or(Bytes{});
  EXPECT_EQ(std::string(message.begin(), message.end()), "ADS error 1808");
  EXPECT_TRUE(bridge.live_handles().empty());
  // The one dropped last first.
  EXPECT_EQ(handle_of("MAIN.i"), j);
  EXPECT_EQ(byte_array(read_by(j)), (Bytes{7, 0}));
  EXPECT_EQ(handle_of("MAIN.j"), i);
  // The client had sent `i` while it was dropped: the handle now under it is one it held from
  // before.
  EXPECT_TRUE(bridge.handles().at(i).carried);
  EXPECT_FALSE(bridge.handles().at(j).carried);
}

// Per symbol: the writes that landed on it, the reads, its live handles now and at most; per
// release what it met; and the requests through a number after its release.
TEST(FakeAdsBridge, WhatReachedEachSymbolIsAccounted) {
  FakeAdsBridge bridge;
  add_int(bridge);
  bridge.add_symbol("MAIN.j", 2, 2, "INT", {8, 0});
  const auto handle_of = [&](std::string_view name) { return new_handle(bridge, name); };
  const auto write_by = [&](uint32_t h, Bytes data) {
    Bytes write;
    head(write, 5);
    num(write, "g", 0xF005);
    num(write, "o", h);
    bytes(write, "d", data);
    return bridge.respond("write", write);
  };
  const uint32_t i1 = handle_of("MAIN.i");
  const uint32_t i2 = handle_of("MAIN.i");
  const uint32_t j = handle_of("MAIN.j");
  EXPECT_TRUE(write_by(i1, {1, 0}).has_value());
  EXPECT_TRUE(write_by(j, {2, 0}).has_value());
  EXPECT_TRUE(bridge.respond("write", release_of(i1)).has_value());
  EXPECT_FALSE(write_by(i1, {3, 0}).has_value());  // after its release: refused, counted
  bridge.reset_peaks();
  bridge.drop_handles();
  EXPECT_TRUE(bridge.respond("write", release_of(j)).has_value());
  EXPECT_FALSE(bridge.respond("write", release_of(j)).has_value());

  const auto traffic = bridge.traffic();
  ASSERT_EQ(traffic.size(), 2u);
  const auto& i = traffic.at("MAIN.i");
  ASSERT_EQ(i.writes.size(), 1u);
  EXPECT_EQ(i.writes[0].data, (Bytes{1, 0}));
  EXPECT_EQ(i.live, 0u);
  EXPECT_EQ(i.most_live, 1u);  // i2 when the peaks were reset
  EXPECT_EQ(traffic.at("MAIN.j").writes.size(), 1u);
  const auto r = bridge.releases();
  EXPECT_EQ(std::tuple(r.live, r.dropped, r.unknown), std::tuple(1u, 1u, 1u));
  EXPECT_EQ(bridge.used_after_release(), 1u);
  (void)i2;
}

TEST(FakeAdsBridge, SymbolEntryCarriesTypeAndTypeName) {
  FakeAdsBridge bridge;
  add_int(bridge);
  const Bytes entry = byte_array(bridge.respond("write_read", write_read(0xF009, "MAIN.i", 256)));
  ASSERT_GE(entry.size(), 30u);
  EXPECT_EQ(le32(entry, 12), 2u);  // size
  EXPECT_EQ(le32(entry, 16), 2u);  // type id
  const size_t name_len = entry[24], type_len = entry[26];
  EXPECT_EQ(std::string(entry.begin() + 31 + name_len, entry.begin() + 31 + name_len + type_len),
            "INT");
  // A name it does not have is an ADS error of the single call.
  EXPECT_FALSE(bridge.respond("write_read", write_read(0xF009, "MAIN.none", 256)).has_value());
}

TEST(FakeAdsBridge, LoadsItsTableFromJson) {
  FakeAdsBridge bridge;
  auto doc = json_to_value(R"({"netid": "5.1.2.3.1.1", "port": 852, "state": 6,
      "symbols": [{"name": "MAIN.r", "type": 4, "size": 4, "value": [0, 0, 128, 63]}]})");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(load_bridge(bridge, *doc).has_value());
  EXPECT_EQ(bridge.value("MAIN.r"), (Bytes{0, 0, 128, 63}));
  auto bad = json_to_value(R"({"symbols": [{"name": "x", "type": 2}]})");
  auto loaded = load_bridge(bridge, *bad);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "symbols[0]: \"size\" is required");
}

}  // namespace
}  // namespace orn::testing
