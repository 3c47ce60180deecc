// Decoding and encoding of values, side by side with msgpack-cxx (unpack into its object form,
// pack from it) over the same bytes:
//   0 state record: a 6-key map as a producer writes it (field order, not key order)
//   1 1 MiB of U8 in one array
//   2 a nested configuration document of about 3 KB
#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include "orn-common/value.h"

namespace {

using orn::MapEntry;
using orn::Value;
using Buffer = orn::msgpack::Buffer;

Value str(std::string_view s) { return Value::string(s); }

// Written straight with the writer calls, without building a Value, so the pairs keep the order
// they have here. Header counts go in before their contents and must match them: six pairs follow,
// and a pair added here needs the 6 raised too.
Buffer state_record() {
  Buffer b;
  namespace mp = orn::msgpack;
  mp::write_map_header(b, 6);
  mp::write_str(b, "status");
  mp::write_int(b, 1);
  mp::write_str(b, "value");
  mp::write_f64(b, 23.75);
  mp::write_str(b, "act");
  mp::write_uint(b, 7);
  mp::write_str(b, "ieid");
  // The two-element array is the single value of "ieid", so it counts once towards the map's six
  // pairs.
  mp::write_array_header(b, 2);
  mp::write_uint(b, 1718000000123456789u);
  mp::write_uint(b, 42);
  mp::write_str(b, "t");
  mp::write_f64(b, 1718000000.123456);
  mp::write_str(b, "oid");
  mp::write_str(b, "sensor:plant1/boiler/temp");
  return b;
}

// The cast keeps only the low byte of i * 7, so element 37 (259) is stored as 3. As 7 is odd, each
// run of 256 elements holds every byte value exactly once, which mixes small and large numbers
// evenly.
Buffer bytes_array() {
  std::vector<Value> items;
  items.reserve(1 << 20);
  for (size_t i = 0; i < (1 << 20); ++i) items.push_back(Value::u8(static_cast<uint8_t>(i * 7)));
  Buffer b;
  Value::seq(std::move(items)).write_msgpack(b);
  return b;
}

// Builds the tree from the inside out: eight mailboxes with four OID masks each, then six clients,
// then the document around them. Mailbox 2, for example, gets "sensor:plant2/line0/#" to
// "sensor:plant2/line3/#" and remote = true, as its index is even.
Buffer config_document() {
  std::vector<Value> mailboxes;
  for (int i = 0; i < 8; ++i) {
    std::vector<Value> oids;
    for (int j = 0; j < 4; ++j) oids.push_back(str(fmt::format("sensor:plant{}/line{}/#", i, j)));
    mailboxes.push_back(Value::map({
        {str("name"), str(fmt::format("mailbox_{}", i))},
        {str("oids"), Value::seq(std::move(oids))},
        {str("oids_exclude"), Value::seq({str("sensor:tmp/#")})},
        {str("max_block_size"), Value::u32(1000000)},
        {str("block_ttl_sec"), Value::f64(3600.0)},
        {str("keep"), Value::u32(86400 * 7)},
        {str("remote"), Value::boolean(i % 2 == 0)},
        {str("interval"), Value::f64(0.5)},
    }));
  }
  std::vector<Value> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(Value::map({
        {str("node"), str(fmt::format("node-{:02}", i))},
        {str("mailbox"), str("default")},
        {str("key_id"), str("replication")},
        {str("schedule"), str("*/5 * * * * *")},
        {str("timeout"), Value::f64(10.0)},
        {str("self_repair"),
         Value::map({{str("oid"), Value::seq({str("sensor:plant1/#"), str("unit:plant1/#")})},
                     {str("interval"), Value::f64(60.0)},
                     {str("db_svc"), str("orn.db.default")}})},
    }));
  }
  // Both lists are moved into the tree here, so neither vector may be read after this statement.
  Value doc = Value::map({
      {str("collector"), Value::map({{str("mailboxes"), Value::seq(std::move(mailboxes))},
                                     {str("key_svc"), str("orn.aaa.localkeys")}})},
      {str("replicator"),
       Value::map({{str("pubsub"), Value::map({{str("proto"), str("skarn")},
                                               {str("host"), Value::seq({str("10.0.0.1:7873"),
                                                                         str("10.0.0.2:7873")})},
                                               {str("username"), str("replicator")},
                                               {str("ping_interval"), Value::f64(1.0)},
                                               {str("queue_size"), Value::u16(1024)},
                                               {str("qos"), Value::u8(1)}})},
                   {str("clients"), Value::seq(std::move(clients))}})},
      {str("mode"), str("collector")},
  });
  Buffer b;
  doc.write_msgpack(b);
  return b;
}

// The buffers are static, so the returned reference stays valid for the whole run. Slot 1 of docs
// is an empty placeholder that keeps index 2 on the configuration document; the large array is
// built only when first asked for. i must be 0, 1 or 2.
const Buffer& document(int64_t i) {
  static const Buffer docs[] = {state_record(), Buffer{}, config_document()};
  if (i == 1) {
    static const Buffer big = bytes_array();
    return big;
  }
  return docs[i];
}

const char* kNames[] = {"state_record", "u8_array_1MiB", "config_doc"};

// Called after the timing loop, when the iteration count is final. Throughput is counted on the
// size of the document passed in, so both libraries are measured against the same number of bytes,
// even when encoding.
void label(benchmark::State& state, const Buffer& b) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
  state.SetLabel(fmt::format("{} ({} bytes)", kNames[state.range(0)], b.size()));
}

void BM_DecodeOrn(benchmark::State& state) {
  const Buffer& b = document(state.range(0));
  for (auto _ : state) {
    // A new decoder for each pass starts again at the first byte.
    orn::msgpack::Decoder d(b);
    auto v = Value::read_msgpack(d);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  label(state, b);
}

void BM_DecodeMsgpackCxx(benchmark::State& state) {
  const Buffer& b = document(state.range(0));
  for (auto _ : state) {
    // The handle owns the unpacked objects and frees them at the end of each pass, so their
    // release is timed, as is that of v in BM_DecodeOrn.
    msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
    benchmark::DoNotOptimize(oh.get());
  }
  label(state, b);
}

// The value is decoded once before the loop, so only encoding is timed.
void BM_EncodeOrn(benchmark::State& state) {
  const Buffer& b = document(state.range(0));
  orn::msgpack::Decoder d(b);
  const Value v = *Value::read_msgpack(d);
  Buffer out;
  for (auto _ : state) {
    out.clear();
    v.write_msgpack(out);
    benchmark::DoNotOptimize(out.data());
  }
  label(state, b);
}

void BM_EncodeMsgpackCxx(benchmark::State& state) {
  const Buffer& b = document(state.range(0));
  // The handle has to outlive the loop, since the object packed there lives in its memory.
  msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
  msgpack::sbuffer out;
  for (auto _ : state) {
    out.clear();
    msgpack::pack(out, oh.get());
    benchmark::DoNotOptimize(out.data());
  }
  label(state, b);
}

// DenseRange includes both ends, giving documents 0, 1 and 2. A further document needs an entry in
// document() and kNames as well as a wider range here.
BENCHMARK(BM_DecodeOrn)->DenseRange(0, 2);
BENCHMARK(BM_DecodeMsgpackCxx)->DenseRange(0, 2);
BENCHMARK(BM_EncodeOrn)->DenseRange(0, 2);
BENCHMARK(BM_EncodeMsgpackCxx)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
