// Record readers and writers, side by side with their baselines over the same bytes or values:
// - a LocalStateEvent read from its MessagePack map: the record reader, the Value reader
//   (Value::read_msgpack) and msgpack-cxx (unpack into its object form);
// - a FullItemState written into a reused buffer: the record writer, the same map written by hand
//   with msgpack-cxx's packer, and an equivalent Value map written by Value::write_msgpack;
// - a 13-field configuration record read from a Value: read from the kept value
//   (from_value_ref), read consuming a copy (from_value: copy plus read), the copy alone, and a
//   hand-written reader that looks each key up.
#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include "orn-common/item_state.h"
#include "vantle/config.h"

namespace {

using orn::Duration;
using orn::Value;
using Buffer = orn::msgpack::Buffer;
namespace rec = orn::rec;

// Shorthand for the keys and OID masks of mailbox_value().
Value str(std::string_view s) { return Value::string(s); }

// The event as the node's core publishes it.
const Buffer& local_event() {
  // Encoded once, on the first call. The readers take the reference before their timed loop, so
  // the encoding is never counted and all three read the same bytes.
  static const Buffer b = [] {
    orn::LocalStateEvent ev{1, Value::f64(23.75), 7, {1718000000123456789u, 42}, 1718000000.123456};
    Buffer out;
    orn::write_msgpack(out, ev);
    return out;
  }();
  return b;
}

void BM_LocalEventRecordReader(benchmark::State& state) {
  const Buffer& b = local_event();
  for (auto _ : state) {
    auto ev = orn::decode_msgpack<orn::LocalStateEvent>(b);
    // A failed decode marks the run as an error, so the time of a failing path can't pass for a
    // result.
    if (!ev) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(ev);
  }
  // One record per iteration, so the items/s of the benchmarks compare directly.
  state.SetItemsProcessed(state.iterations());
}

void BM_LocalEventValueReader(benchmark::State& state) {
  const Buffer& b = local_event();
  for (auto _ : state) {
    // A new Decoder for each iteration, so that every read starts at the buffer's first byte.
    orn::msgpack::Decoder d(b);
    auto v = Value::read_msgpack(d);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LocalEventMsgpackCxx(benchmark::State& state) {
  const Buffer& b = local_event();
  for (auto _ : state) {
    // Stops at the generic object tree and fills no LocalStateEvent, so its nearest counterpart is
    // the Value reader. Malformed input throws, hence no check here. The handle owns the tree's
    // memory, and freeing it at the end of the iteration is timed too.
    msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
    benchmark::DoNotOptimize(oh.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// The values of local_event() with an OID added. The writers call this before their loops, so
// parsing the OID is not timed.
orn::FullItemState full_state() {
  return {*orn::OID::parse("sensor:plant1/boiler/temp"),
          1,
          Value::f64(23.75),
          7,
          orn::IEID{1718000000123456789u, 42},
          1718000000.123456};
}

void BM_FullStateRecordWriter(benchmark::State& state) {
  const orn::FullItemState st = full_state();
  Buffer out;
  for (auto _ : state) {
    // Without this each iteration would append another record and the buffer would grow for the
    // whole run.
    out.clear();
    orn::write_msgpack(out, st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullStateMsgpackCxxPacker(benchmark::State& state) {
  const orn::FullItemState st = full_state();
  msgpack::sbuffer out;
  for (auto _ : state) {
    out.clear();
    msgpack::packer<msgpack::sbuffer> pk(out);
    // The count must match the key/value pairs packed below: oid, status, value, act, ieid and t
    // make 6, with ieid's two numbers as one nested array. The packer does not check it, so a pair
    // added below needs a 7 here.
    pk.pack_map(6);
    pk.pack(std::string_view("oid"));
    pk.pack(st.oid.as_str());
    pk.pack(std::string_view("status"));
    pk.pack(st.status);
    pk.pack(std::string_view("value"));
    // Dereferenced unchecked, like act below: full_state() sets both, the value as a float.
    pk.pack(*st.value.as_float());
    pk.pack(std::string_view("act"));
    pk.pack(*st.act);
    pk.pack(std::string_view("ieid"));
    pk.pack_array(2);
    pk.pack(st.ieid.first);
    pk.pack(st.ieid.second);
    pk.pack(std::string_view("t"));
    pk.pack_double(st.t);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FullStateValueWriter(benchmark::State& state) {
  // Converted once outside the loop: only writing the finished Value map is timed, not building it
  // from the record.
  const Value v = *orn::to_value(full_state());
  Buffer out;
  for (auto _ : state) {
    out.clear();
    v.write_msgpack(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// A configuration record of thirteen fields: a collector's mailbox.
using Mailbox = vantle::MailboxConfig;

// All thirteen keys are present, so BM_ConfigHandWritten finds each one. A key renamed here but
// not there would silently leave that field at its default and skip its work.
const Value& mailbox_value() {
  static const Value v = Value::map({
      {str("auto_enabled"), Value::boolean(true)},
      {str("max_block_size"), Value::u32(1000000)},
      {str("max_size_fill_allowed"), Value::u64(100000000)},
      {str("block_ttl_sec"), Value::f64(3600.0)},
      {str("keep"), Value::u32(604800)},
      {str("queue_size"), Value::u16(1024)},
      {str("interval"), Value::f64(0.5)},
      {str("skip_disconnected"), Value::boolean(false)},
      {str("ignore_events"), Value::boolean(false)},
      {str("auto_flush"), Value::boolean(true)},
      {str("oids"), Value::seq({str("sensor:plant1/line1/#"), str("unit:plant1/#")})},
      {str("oids_exclude"), Value::seq({str("sensor:tmp/#")})},
      {str("replicate_remote"), Value::boolean(false)},
  });
  return v;
}

void BM_ConfigFromKeptValue(benchmark::State& state) {
  const Value& v = mailbox_value();
  for (auto _ : state) {
    auto m = orn::from_value_ref<Mailbox>(v);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConfigFromValueCopy(benchmark::State& state) {
  const Value& v = mailbox_value();
  for (auto _ : state) {
    // `v` is const and serves every iteration, so it can't be moved from: each call pays for a
    // copy.
    auto m = orn::from_value<Mailbox>(v);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

// Taken off BM_ConfigFromValueCopy's time, this leaves roughly the read itself, to set beside
// BM_ConfigFromKeptValue. Destroying the copy is timed as well.
void BM_ConfigValueCopyAlone(benchmark::State& state) {
  const Value& v = mailbox_value();
  for (auto _ : state) {
    Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

// The raw limit: each key looked up, no error texts, unknown keys not checked.
void BM_ConfigHandWritten(benchmark::State& state) {
  const Value& v = mailbox_value();
  // Seconds given as a float or an unsigned integer: block_ttl_sec arrives as 3600.0, keep as the
  // integer 604800, which becomes 604800.0 (7 days). A missing key gives `d`, any other kind
  // counts as 0.
  auto secs = [](const Value* x, Duration d) {
    if (!x) return d;
    auto f = x->as_float() ? *x->as_float() : static_cast<double>(x->as_unsigned().value_or(0));
    return *orn::duration_from_secs(f);
  };
  for (auto _ : state) {
    // Built anew each time, so setting the defaults is part of the measured cost.
    Mailbox m;
    // The accessors' results are dereferenced unchecked here and below, which holds only while
    // mailbox_value() keeps each field's kind.
    if (auto x = v.get("auto_enabled")) m.auto_enabled = *x->as_bool();
    if (auto x = v.get("max_block_size")) m.max_block_size = *x->as_unsigned();
    if (auto x = v.get("max_size_fill_allowed")) m.max_size_fill_allowed = *x->as_unsigned();
    m.block_ttl_sec = secs(v.get("block_ttl_sec"), m.block_ttl_sec);
    m.keep = secs(v.get("keep"), m.keep);
    if (auto x = v.get("queue_size")) m.queue_size = *x->as_unsigned();
    // The empty default is never used, since `x` is not null here.
    if (auto x = v.get("interval")) m.interval = secs(x, {});
    if (auto x = v.get("skip_disconnected")) m.skip_disconnected = *x->as_bool();
    if (auto x = v.get("ignore_events")) m.ignore_events = *x->as_bool();
    if (auto x = v.get("auto_flush")) m.auto_flush = *x->as_bool();
    // Both mask lists must parse, as these results are dereferenced unchecked too.
    if (auto x = v.get("oids")) m.oids = *orn::OIDMaskList::from_value(*x);
    if (auto x = v.get("oids_exclude")) m.oids_exclude = *orn::OIDMaskList::from_value(*x);
    if (auto x = v.get("replicate_remote")) m.replicate_remote = *x->as_bool();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

// Registration runs before main and only records the functions; the shared inputs are built when a
// benchmark first asks for them.
BENCHMARK(BM_LocalEventRecordReader);
BENCHMARK(BM_LocalEventValueReader);
BENCHMARK(BM_LocalEventMsgpackCxx);
BENCHMARK(BM_FullStateRecordWriter);
BENCHMARK(BM_FullStateMsgpackCxxPacker);
BENCHMARK(BM_FullStateValueWriter);
BENCHMARK(BM_ConfigFromKeptValue);
BENCHMARK(BM_ConfigFromValueCopy);
BENCHMARK(BM_ConfigValueCopyAlone);
BENCHMARK(BM_ConfigHandWritten);

}  // namespace

// Defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
