/*
 * Checks how start payloads decode and which settings are refused afterwards, using payloads built
 * by hand as MessagePack bytes. A Doc collects encoded entries; required() and all_fields() supply
 * the base payloads, which the tests alter and pass to decode() for a comparable string or to
 * decoded() for the record itself. The vantle rules apply unless a test names the kessop ones. The
 * time-out and bounds tests skip decoding and set the fields of an Initial directly.
 */
#include "orn-sdk/initial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orn-common/record_test_util.h"

namespace orn {
namespace {

using rectest::Bytes;
using rectest::mp;

// One map entry as encoded bytes.
struct Entry {
  // Kept encoded, so that a key can also be a bin, an integer or a malformed item.
  Bytes key;
  Bytes value;
};

// The str form of a key. Doc::set and Doc::drop compare these bytes, so they do not find an entry
// whose key was added as a position or a bin.
Bytes key(std::string_view k) { return mp().s(k).b; }

// An Initial in map form, built entry by entry.
struct Doc {
  // Written out in this order; duplicates are kept.
  std::vector<Entry> entries;

  // Replaces the value in place when the str key is already there, so overriding a field of
  // required() neither moves it nor creates a duplicate.
  Doc& set(std::string_view k, Bytes v) {
    for (auto& e : entries) {
      if (e.key == key(k)) {
        e.value = std::move(v);
        return *this;
      }
    }
    entries.push_back({key(k), std::move(v)});
    return *this;
  }
  // Appends without looking for an equal key. This is how the tests make duplicate fields and keys
  // that are not str items.
  Doc& add(Bytes k, Bytes v) {
    entries.push_back({std::move(k), std::move(v)});
    return *this;
  }
  Doc& drop(std::string_view k) {
    std::erase_if(entries, [&](const Entry& e) { return e.key == key(k); });
    return *this;
  }
  // The header's count comes from the number of entries, so it matches the body however the Doc
  // was altered; the entries' bytes are then copied as they are.
  Bytes map() const {
    auto m = mp().map(entries.size());
    for (const auto& e : entries) {
      m.b.insert(m.b.end(), e.key.begin(), e.key.end());
      m.b.insert(m.b.end(), e.value.begin(), e.value.end());
    }
    return m.b;
  }
};

// The parameter lets a test misspell one key: with "oapi_version" the entry is skipped as unknown
// and the decoder reports `oapi_verion` as missing.
Bytes core_map(std::string_view api_key = "oapi_verion") {
  return mp()
      .map(6)
      .s("build")
      .u(2024)
      .s("version")
      .s("4.0.1")
      .s(api_key)
      .u(1)
      .s("path")
      .s("/opt/n")
      .s("log_level")
      .u(20)
      .s("active")
      .t(true)
      .b;
}

// The nine required keys.
Doc required() {
  // The fields left out either have a default or are optional (prepare_command, config, user) and
  // decode to none. Dropping any key set here makes the payload fail.
  Doc d;
  d.set("version", mp().u(4).b)
      .set("system_name", mp().s("plant1").b)
      .set("id", mp().s("orn.test").b)
      .set("command", mp().s("svc").b)
      .set("data_path", mp().s("/var/lib/svc").b)
      .set("timeout", mp().map(0).b)
      .set("core", core_map())
      .set("bus", mp().map(1).s("path").s("/run/bus.sock").b)
      .set("fail_mode", mp().t(false).b);
  return d;
}

// Every field, values differing from the defaults, in field order.
std::vector<std::pair<std::string, Bytes>> all_fields() {
  // The order must stay that of Initial::describe(): an element's index serves both as its
  // positional key and as its place in the array form, for example 2 for "id" and 17 for
  // "restart_delay".
  return {
      {"version", mp().u(4).b},
      {"system_name", mp().s("plant1").b},
      {"id", mp().s("orn.test").b},
      {"command", mp().s("svc").b},
      {"prepare_command", mp().s("make").b},
      {"data_path", mp().s("/var/lib/svc").b},
      {"timeout", mp().map(3).s("startup").f(1.5).s("shutdown").u(2).s("default").nil().b},
      {"core", core_map()},
      {"bus", mp().map(3).s("type").s("native").s("path").s("/run/bus.sock").s("buf_size").u(7).b},
      {"realtime",
       mp().map(3).s("priority").i(-3).s("cpu_ids").arr(2).u(1).u(2).s("prealloc_heap").u(100).b},
      {"config", mp().map(1).s("a").u(1).b},
      {"workers", mp().u(3).b},
      {"user", mp().s("nobody").b},
      {"react_to_fail", mp().t(true).b},
      {"fail_mode", mp().t(true).b},
      {"fips", mp().t(true).b},
      {"call_tracing", mp().t(true).b},
      {"restart_delay", mp().f(0.5).b},
  };
}

std::string decode(const Bytes& b, const MsgpackRules& rules = kInitialRulesVantle,
                   uint32_t budget = kInitialDepthBudget) {
  // Success and failure both become one string, so a test can compare either with a single
  // EXPECT_EQ. A rendered record starts with "=", which tells it from an error text.
  auto r = Initial::deserialize(b, budget, rules);
  if (!r) return r.error().display();
  return rectest::render(*r);
}

Initial decoded(const Bytes& b, const MsgpackRules& rules = kInitialRulesVantle) {
  auto r = Initial::deserialize(b, kInitialDepthBudget, rules);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // After a failure the caller goes on with a default Initial.
  EXPECT_TRUE(r) << r.error().display();
  return r ? std::move(*r) : Initial{};
}

// An Initial array of the first `n` fields (with values of `required()`; the rest defaults).
Bytes initial_array(size_t n) {
  auto all = all_fields();
  auto m = mp().arr(n);
  for (size_t i = 0; i < n; ++i) {
    // Past the 18 fields the elements are nil, so n = 19 gives a well-formed array that is one
    // element too long.
    const Bytes v = i < all.size() ? all[i].second : mp().nil().b;
    m.b.insert(m.b.end(), v.begin(), v.end());
  }
  return m.b;
}

// The same 18 values must give the same record whichever way the fields are selected: by name, by
// position, by bin key, by a mix of these, in reverse order, or as an array.
TEST(Initial, AllKeysInAnyOrderByNamePositionOrBinKey) {
  auto all = all_fields();
  Doc by_name, by_pos, by_bin, mixed, reversed;
  for (size_t i = 0; i < all.size(); ++i) {
    by_name.add(key(all[i].first), all[i].second);
    by_pos.add(mp().u(i).b, all[i].second);
    by_bin.add(mp().bin(all[i].first).b, all[i].second);
    // The key form cycles with the index: 0 is a name, 1 a position, 2 a bin, 3 a name again.
    mixed.add(i % 3 == 0   ? key(all[i].first)
              : i % 3 == 1 ? mp().u(i).b
                           : mp().bin(all[i].first).b,
              all[i].second);
  }
  // The test comes before the decrement, so the body sees 17 down to 0 and the unsigned index is
  // never used after wrapping.
  for (size_t i = all.size(); i-- > 0;) reversed.add(key(all[i].first), all[i].second);

  const std::string want = decode(by_name.map());
  // Without this check, the comparisons below would also pass if every form failed with the same
  // error text.
  ASSERT_EQ(want.substr(0, 1), "=") << want;
  EXPECT_EQ(decode(by_pos.map()), want);
  EXPECT_EQ(decode(by_bin.map()), want);
  EXPECT_EQ(decode(mixed.map()), want);
  EXPECT_EQ(decode(reversed.map()), want);
  EXPECT_EQ(decode(initial_array(18)), want);
  EXPECT_EQ(decode(by_name.map(), kInitialRulesKessop), want);

  const Initial x = decoded(by_name.map());
  EXPECT_EQ(x.prepare_command, "make");
  EXPECT_EQ(x.timeout.startup, 1.5);
  // Sent as the integer 2; a float field takes integers too.
  EXPECT_EQ(x.timeout.shutdown, 2.0);
  // The key was present with nil, which gives none just as a missing key does.
  EXPECT_FALSE(x.timeout.default_);
  EXPECT_EQ(x.core.oapi_verion, 1);
  EXPECT_EQ(x.core.path, "/opt/n");
  EXPECT_EQ(x.bus.buf_size, 7u);
  EXPECT_EQ(x.realtime.priority, -3);
  EXPECT_EQ(x.realtime.cpu_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(x.realtime.prealloc_heap, 100u);
  EXPECT_EQ(x.config, Value::map({{Value::string("a"), Value::u8(1)}}));
  EXPECT_EQ(x.workers, 3u);
  EXPECT_TRUE(x.react_to_fail && x.fail_mode && x.fips && x.call_tracing);
  // 0.5 seconds is 0 whole seconds and 500000000 nanoseconds.
  EXPECT_EQ(x.restart_delay, (Duration{0, 500000000}));
  EXPECT_EQ(data_path(x), std::nullopt);  // user "nobody"
}

// Two kinds of absent field are covered: optional ones end up as none, and those marked or_default
// keep the initialiser of their struct member, such as 1 worker or a restart delay of 2 seconds.
TEST(Initial, RequiredKeysOnlyGiveTheDefaults) {
  const Initial x = decoded(required().map());
  EXPECT_EQ(x.version, 4);
  EXPECT_EQ(x.id, "orn.test");
  EXPECT_FALSE(x.prepare_command || x.config || x.user);
  EXPECT_FALSE(x.realtime.priority || x.realtime.prealloc_heap);
  EXPECT_TRUE(x.realtime.cpu_ids.empty());
  EXPECT_EQ(x.workers, 1u);
  EXPECT_FALSE(x.react_to_fail || x.fips || x.call_tracing);
  EXPECT_EQ(x.restart_delay, (Duration{2, 0}));
  EXPECT_FALSE(x.timeout.startup || x.timeout.shutdown || x.timeout.default_);
  // The bus map holds only "path", so the other bus values come from BusConfig itself.
  EXPECT_EQ(x.bus.type, "native");
  EXPECT_FALSE(x.bus.timeout);
  EXPECT_EQ(x.bus.buf_size, 8192u);
  EXPECT_EQ(x.bus.buf_ttl, 10u);
  EXPECT_EQ(x.bus.queue_size, 8192u);
  EXPECT_EQ(x.bus.ping_interval, 0.0);
  EXPECT_EQ(data_path(x), "/var/lib/svc");
}

TEST(Initial, UnknownKeysAreSkipped) {
  const std::string plain = decode(required().map());
  // Position 18 is the first one past the last field, 17. The value of "extra" is nested because a
  // skip must consume the whole item; stopping early would make its inner bytes pass for the next
  // key.
  EXPECT_EQ(decode(required()
                       .set("extra", mp().map(1).s("deep").arr(1).map(0).b)
                       .add(mp().u(18).b, mp().s("x").b)
                       .add(mp().u(1000).b, mp().nil().b)
                       .map()),
            plain);
}

TEST(Initial, ValuesTakenFromTheirForms) {
  // 0xd0 starts a signed 8-bit integer. As a value it fits u16 when it is not negative, while the
  // same form used as a key is refused in the bad payload test.
  EXPECT_EQ(decoded(required().set("version", mp().raw({0xd0, 0x04}).b).map()).version, 4);
  const auto delay = [](Bytes v) {
    return decoded(required().set("restart_delay", std::move(v)).map()).restart_delay;
  };
  EXPECT_EQ(delay(mp().f(1.5).b), (Duration{1, 500000000}));
  EXPECT_EQ(delay(mp().u(3).b), (Duration{3, 0}));
  // Negative zero has its sign bit set but is not below zero, so it is a valid delay of zero.
  EXPECT_EQ(delay(mp().f(-0.0).b), (Duration{0, 0}));

  const auto timeout = [](Bytes v) {
    return decoded(required().set("timeout", std::move(v)).map()).timeout;
  };
  const Timeout empty = timeout(mp().map(0).b);
  EXPECT_FALSE(empty.startup || empty.shutdown || empty.default_);
  // In the array form the place alone selects the field: after two nils, the 5 lands in
  // `default_`.
  const Timeout last = timeout(mp().arr(3).nil().nil().u(5).b);
  EXPECT_FALSE(last.startup || last.shutdown);
  EXPECT_EQ(last.default_, 5.0);
  // Decoding keeps a negative time-out as it came; refusing it is left to check_timeouts.
  // restart_delay differs, since it is converted to a Duration while decoding and fails there.
  EXPECT_EQ(timeout(mp().map(1).s("startup").i(-2).b).startup, -2.0);

  // An array may end early when the fields left over all have defaults. `timeout` has none, so its
  // nil must be written out, and buf_size onwards take their defaults.
  const BusConfig bus =
      decoded(required().set("bus", mp().arr(3).s("native").s("/b").nil().b).map()).bus;
  EXPECT_EQ(bus.path, "/b");
  EXPECT_FALSE(bus.timeout);
  EXPECT_EQ(bus.buf_size, 8192u);
  EXPECT_EQ(bus.buf_ttl, 10u);
  EXPECT_EQ(bus.queue_size, 8192u);
  EXPECT_EQ(bus.ping_interval, 0.0);

  // The length is given because the bytes begin with a NUL, at which a plain literal would end.
  // Under the vantle rules the bin is read as the list 0, 3; under the kessop rules it is refused.
  const Bytes cpu_bin =
      required().set("realtime", mp().map(1).s("cpu_ids").bin(std::string("\x00\x03", 2)).b).map();
  EXPECT_EQ(decoded(cpu_bin).realtime.cpu_ids, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(decode(cpu_bin, kInitialRulesKessop), "invalid type: byte array, expected a sequence");

  // Fifteen elements end with fail_mode at index 14, the last field without a default. This is the
  // shortest array that decodes.
  const Initial fifteen = decoded(initial_array(15));
  EXPECT_FALSE(fifteen.fips || fifteen.call_tracing);
  EXPECT_EQ(fifteen.restart_delay, (Duration{2, 0}));
}

// Keeps the first `n` bytes; `n` must not exceed the size, or resize would pad with zeros. With
// the shortest encodings, 12 bytes of required() are 1 for the map header, 8 for "version", 1 for
// its value and 2 of "system_name", so the cut falls inside that key.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// A config value nested `levels` arrays deep (the Initial map itself is level 1).
Bytes nested_config(size_t levels) {
  // Each arr(1) opens an array whose single element is what follows, and the final integer closes
  // them all. With the map as level 1, 1022 arrays reach level 1023, which the budget of 1024
  // allows; one more array exceeds it.
  auto m = mp();
  for (size_t i = 0; i < levels; ++i) m.arr(1);
  m.u(0);
  return required().set("config", m.b).map();
}

// The exact texts are checked, as they are what a user of the decoder gets to see. Missing fields
// are reported in field order, so `version` is named before `fail_mode`. A repeated key is an
// error even when both values are nil: what counts is that the field was seen, not that it holds
// something.
TEST(Initial, BadPayloadsFailWithTheDecoderTexts) {
  const auto& V = kInitialRulesVantle;
  const auto& K = kInitialRulesKessop;
  struct Row {
    const char* what;
    Bytes in;
    // For arrays that are too short, "invalid length" gives the index of the first absent field
    // without a default, not always the element count: an empty bus array says 1 because `type` at
    // index 0 has a default and `path` at index 1 has none.
    std::string out;
    // Vantle unless a row ends with &K. The same item can fail differently: the text "4" as
    // version is a wrong marker under one set and an invalid type under the other.
    const MsgpackRules* rules = &kInitialRulesVantle;
  } rows[] = {
      {"negative key", required().add(mp().raw({0xff}).b, mp().u(1).b).map(),
       "invalid type: integer `-1`, expected field identifier"},
      {"int 8 key", required().add(mp().raw({0xd0, 0x01}).b, mp().u(1).b).map(),
       "invalid type: integer `1`, expected field identifier"},
      {"array key", required().add(mp().arr(0).b, mp().u(1).b).map(),
       "invalid type: sequence, expected field identifier"},
      {"reserved key", required().add(mp().raw({0xc1}).b, mp().u(1).b).map(),
       "wrong msgpack marker Reserved"},
      {"id twice", required().add(key("id"), mp().s("x").b).map(), "duplicate field `id`"},
      {"id twice by position", required().add(mp().u(2).b, mp().s("x").b).map(),
       "duplicate field `id`"},
      {"user twice as nil",
       required().add(key("user"), mp().nil().b).add(key("user"), mp().nil().b).map(),
       "duplicate field `user`"},
      {"fail_mode missing", required().drop("fail_mode").map(), "missing field `fail_mode`"},
      {"version and fail_mode missing", required().drop("fail_mode").drop("version").map(),
       "missing field `version`"},
      {"workers nil", required().set("workers", mp().nil().b).map(),
       "invalid type: unit value, expected u32"},
      {"realtime nil", required().set("realtime", mp().nil().b).map(),
       "invalid type: unit value, expected struct RealtimeConfig"},
      {"timeout nil", required().set("timeout", mp().nil().b).map(),
       "invalid type: unit value, expected struct Timeout"},
      {"timeout extension", required().set("timeout", mp().raw({0xd4, 0x01, 0x00}).b).map(),
       "invalid type: newtype struct, expected struct Timeout"},
      {"version too large", required().set("version", mp().u(70000).b).map(),
       "invalid value: integer `70000`, expected u16"},
      {"version as text", required().set("version", mp().s("4").b).map(),
       "wrong msgpack marker FixStr(1)"},
      {"version as text (kessop)", required().set("version", mp().s("4").b).map(),
       "invalid type: string \"4\", expected u16", &K},
      {"version as array (kessop)", required().set("version", mp().arr(0).b).map(),
       "invalid type: sequence, expected u16", &K},
      {"fips as integer", required().set("fips", mp().u(1).b).map(),
       "invalid type: integer `1`, expected a boolean"},
      {"text not utf-8", required().set("id", mp().raw({0xa1, 0xff}).b).map(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"restart_delay negative", required().set("restart_delay", mp().i(-1).b).map(),
       "negative duration not allowed: -1"},
      {"restart_delay NaN",
       required().set("restart_delay", mp().f(std::numeric_limits<double>::quiet_NaN()).b).map(),
       "nan duration not allowed: NaN"},
      {"restart_delay infinite",
       required().set("restart_delay", mp().f(std::numeric_limits<double>::infinity()).b).map(),
       "infinite duration not allowed: inf"},
      {"restart_delay too large", required().set("restart_delay", mp().f(1e20).b).map(),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {"timeout of one element", required().set("timeout", mp().arr(1).u(1).b).map(),
       "invalid length 1, expected struct Timeout with 3 elements"},
      {"timeout of four elements",
       required().set("timeout", mp().arr(4).nil().nil().nil().nil().b).map(),
       "array had incorrect length, expected 3"},
      {"bus as empty array", required().set("bus", mp().arr(0).b).map(),
       "invalid length 1, expected struct BusConfig with 7 elements"},
      {"cpu_ids nil", required().set("realtime", mp().map(1).s("cpu_ids").nil().b).map(),
       "invalid type: unit value, expected a sequence"},
      {"API version key misspelt", required().set("core", core_map("oapi_version")).map(),
       "missing field `oapi_verion`"},
      {"array of 14", initial_array(14),
       "invalid length 14, expected struct Initial with 18 elements"},
      {"array of 19", initial_array(19), "array had incorrect length, expected 18"},
      {"empty array", mp().arr(0).b, "invalid length 0, expected struct Initial with 18 elements"},
      {"an integer", mp().u(5).b, "invalid type: integer `5`, expected struct Initial"},
      {"no bytes", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a string", cut(required().map(), 12),
       "IO error while reading data: unexpected end of file"},
      {"cut inside a length", mp().raw({0xde, 0x00}).b,
       "IO error while reading data: failed to fill whole buffer"},
      {"config 1023 levels deep", nested_config(1022), "ok"},
      {"config 1024 levels deep", nested_config(1023), "depth limit exceeded"},
      {"empty bin", mp().bin("").b, "invalid length 0, expected struct Initial with 18 elements"},
      {"bin of one byte", mp().bin("\x04").b,
       "invalid length 1, expected struct Initial with 18 elements"},
      {"bin of two bytes", mp().bin("\x04\x07").b, "invalid type: integer `7`, expected a string"},
      {"bin (kessop)", mp().bin("\x04").b, "invalid type: byte array, expected struct Initial", &K},
  };
  (void)V;
  for (const auto& r : rows) {
    std::string got = decode(r.in, *r.rules);
    // Rows that should decode expect just "ok", so they need not spell out the rendered record.
    if (got.substr(0, 1) == "=") got = "ok";
    EXPECT_EQ(got, r.out) << r.what;
  }
}

// Covers the order of fallback, then the refusals: each row spoils one setting, and the message
// must name that setting's key.
TEST(Initial, TimeoutsFallBackToTheDefaultThenFiveSeconds) {
  Initial x;
  EXPECT_EQ(startup_timeout(x), Duration::from_secs(5));
  EXPECT_EQ(shutdown_timeout(x), Duration::from_secs(5));
  x.timeout.default_ = 2.5;
  EXPECT_EQ(startup_timeout(x), (Duration{2, 500000000}));
  x.timeout.shutdown = 0.25;
  // The specific setting wins over the default of 2.5 set above.
  EXPECT_EQ(shutdown_timeout(x), (Duration{0, 250000000}));
  EXPECT_TRUE(check_timeouts(x));

  struct Row {
    void (*set)(Initial&);
    const char* text;
  } rows[] = {
      {[](Initial& i) { i.timeout.startup = -1; },
       "timeout.startup: negative duration not allowed: -1"},
      {[](Initial& i) { i.timeout.shutdown = std::nan(""); },
       "timeout.shutdown: nan duration not allowed: NaN"},
      {[](Initial& i) { i.timeout.default_ = INFINITY; },
       "timeout.default: infinite duration not allowed: inf"},
      {[](Initial& i) { i.bus.timeout = -0.5; },
       "bus.timeout: negative duration not allowed: -0.5"},
      // Too long to add to the clock: the deadline arithmetic would overflow.
      {[](Initial& i) { i.timeout.default_ = 1e15; },
       "timeout.default: 1000000000000000 seconds is too long (at most 1000000000)"},
      {[](Initial& i) { i.bus.timeout = 1e9 + 0.5; },
       "bus.timeout: 1000000000.5 seconds is too long (at most 1000000000)"},
  };
  for (const auto& r : rows) {
    // A fresh record for each row, so that the row's setting is the only one that can fail.
    Initial bad;
    r.set(bad);
    auto c = check_timeouts(bad);
    // ASSERT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), Error::invalid_data(r.text));
  }
  x.timeout.startup = 1e9;  // the longest accepted
  // The bound itself is accepted; the row with 1e9 + 0.5 shows that half a second more is not.
  EXPECT_EQ(startup_timeout(x), Duration::from_secs(1'000'000'000));
  Initial bad;
  bad.timeout.default_ = -1;
  // The error names the key the value came from, timeout.default, although the start-up time-out
  // was asked for.
  EXPECT_EQ(startup_timeout(bad).error().message,
            "timeout.default: negative duration not allowed: -1");
}

// Tries the bus and worker bounds both at the limit and beyond it, through check_settings, so that
// the time-out, bus and worker checks are all reached. The other fields keep their defaults, which
// pass, so a refusal can only come from the field the row sets.
TEST(Initial, NumbersBeyondWhatCanWorkAreRefusedNamingTheirKey) {
  struct Row {
    void (*set)(Initial&);
    const char* text;  // none: accepted
  } rows[] = {
      {[](Initial& i) { i.bus.buf_ttl = uint64_t{1} << 62; },
       "bus.buf_ttl: 4611686018427387904 microseconds is too long (at most 1000000000000000)"},
      {[](Initial& i) { i.bus.buf_ttl = 1'000'000'000'000'000; }, nullptr},
      {[](Initial& i) { i.bus.buf_size = uint64_t{1} << 62; },
       "bus.buf_size: 4611686018427387904 bytes is too large (at most 1073741824)"},
      {[](Initial& i) { i.bus.buf_size = (uint64_t{1} << 30) + 1; },
       "bus.buf_size: 1073741825 bytes is too large (at most 1073741824)"},
      {[](Initial& i) { i.bus.buf_size = uint64_t{1} << 30; }, nullptr},
      // Held in a growing queue, never allocated ahead: any number works.
      {[](Initial& i) { i.bus.queue_size = uint64_t{1} << 62; }, nullptr},
      {[](Initial& i) { i.workers = 4294967295; },
       "workers: 4294967295 is too many (at most 1024)"},
      {[](Initial& i) { i.workers = 1024; }, nullptr},
      {[](Initial& i) { i.timeout.shutdown = 1e15; },
       "timeout.shutdown: 1000000000000000 seconds is too long (at most 1000000000)"},
  };
  for (const auto& r : rows) {
    Initial x;
    r.set(x);
    auto c = check_settings(x);
    // A row without a text must be accepted; `continue` keeps the code below from reading an error
    // that is not there.
    if (!r.text) {
      EXPECT_TRUE(c) << c.error().debug();
      continue;
    }
    ASSERT_FALSE(c) << r.text;
    // Compares the whole Error, so its kind must be InvalidData as well as its text matching.
    EXPECT_EQ(c.error(), Error::invalid_data(r.text));
  }
}

}  // namespace
}  // namespace orn
