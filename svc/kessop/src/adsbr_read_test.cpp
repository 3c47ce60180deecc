/*
 * Drives the creation, checking, reading and caching of PLC symbol entries against a scripted
 * bridge, and compares results, error texts and the requests that reach the bridge. The fixture
 * tests add symbols to the bridge, make entries from their names, then read through those entries
 * or ask the global cache for them. Faults queued on the bridge cut, fail or hold particular
 * replies, so they must be in place before the call they are meant for. The last two tests need no
 * bridge: they work directly on the container of read results and on a cache map of their own.
 */
#include "svc/kessop/src/adsbr_read.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "svc/kessop/src/adsbr.h"
#include "svc/kessop/src/bridge_test_env.h"
#include "svc/kessop/src/critical.h"
#include "testing/log_capture.h"

namespace kessop {
namespace {

using orn::Value;
using orn::testing::Fault;
using test::Bridge;
using test::BridgeTest;
using Fault1 = Bridge::ItemFault;

// Builds an expected value for comparison. A count left out stays nullopt, which differs from 0 or
// 1: a plain INT has no array count, while ARRAY [0..0] OF INT has the count 1.
SymbolInfo info(int32_t type, uint32_t size, std::optional<uint32_t> array = std::nullopt,
                std::optional<uint32_t> string_len = std::nullopt) {
  SymbolInfo i;
  i.type_id = type;
  i.size = size;
  i.array_count = array;
  i.string_len = string_len;
  return i;
}

// Entries made through create() bypass the cache, so the fixture holds them itself until its
// destructor hands them all to release_entries in one call.
class SymbolReads : public BridgeTest {
 protected:
  // Entries made outside the cache give their handles back when the test ends.
  ~SymbolReads() override { run(release_entries(made_)); }

  // A failed creation is recorded as a test failure but does not stop the caller, which gets an
  // empty vector. Callers therefore assert the number of entries before they index into them.
  std::vector<SharedSymbol> create(std::vector<std::string> names) {
    auto made = run(create_handles(names));
    EXPECT_TRUE(made.has_value()) << made.error().display();
    if (!made) return {};
    made_.insert(made_.end(), made->begin(), made->end());
    return *made;
  }

  // Entries from get_handles are not recorded here; only those that create() made are released by
  // the fixture.
  std::vector<SharedSymbol> made_;
};

TEST_F(SymbolReads, EntriesAreScannedToTheirTypeInformation) {
  // A string array's count comes from size / length + 1, not from the declared bounds: 810 / 80 +
  // 1 = 11 elements, read as 11 * 1024 = 11264 bytes. For wide strings the result is doubled: (324
  // / 80 + 1) * 2 = 10. A reference is usable only when its size matches the type it refers to, so
  // an INT reference of 2 bytes passes and one of 4 does not. Unsupported entries keep their
  // declared size as the read size.
  const struct {
    const char* name;
    int32_t type;
    uint32_t size;
    const char* type_name;
    uint32_t flags;
    SymbolInfo info;
    uint32_t read_size;
  } cases[] = {
      {"scan.int", 2, 2, "INT", 0, info(2, 2), 2},
      {"scan.ints", 2, 20, "ARRAY [0..9] OF INT", 0, info(2, 20, 10), 20},
      {"scan.one_int", 2, 2, "ARRAY [0..0] OF INT", 0, info(2, 2, 1), 2},
      {"scan.str", 30, 81, "STRING(80)", 0, info(30, 81, std::nullopt, 80), 1024},
      {"scan.strs", 30, 810, "ARRAY [1..10] OF STRING(80)", 0, info(30, 810, 11, 80), 11264},
      {"scan.wstr", 31, 162, "WSTRING(80)", 0, info(31, 162, std::nullopt, 80), 1024},
      {"scan.wstrs", 31, 324, "ARRAY [0..1] OF WSTRING(80)", 0, info(31, 324, 10, 80), 10240},
      {"scan.bare_str", 30, 81, "STRING", 0, info(30, 81), 1024},
      {"scan.zero_strs", 30, 2, "ARRAY [0..1] OF STRING(0)", 0,
       info(ADST_MARK_UNSUPPORTED, 2, 0, 0), 2},
      {"scan.struct", 6, 4, "ST_THING", 0, info(ADST_MARK_UNSUPPORTED, 4), 4},
      {"scan.structs", 65, 8, "ARRAY [0..1] OF ST_THING", 0, info(ADST_MARK_UNSUPPORTED, 8, 0), 8},
      {"scan.ref", 2, 4, "REFERENCE TO INT", Bridge::kFlagReference,
       info(ADST_MARK_UNSUPPORTED_IMPL, 4), 4},
      {"scan.ref_ok", 2, 2, "REFERENCE TO INT", Bridge::kFlagReference, info(2, 2), 2},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    bridge().add_symbol(c.name, c.type, c.size, c.type_name, {}, c.flags);
    names.emplace_back(c.name);
  }
  // Never added to the bridge, so the PLC has neither type information nor a handle for it.
  names.emplace_back("scan.missing");
  bridge().add_symbol("scan.short", 2, 2, "INT");
  // Only the type information reply is cut, to 20 bytes. The symbol itself exists, which tells
  // this case apart from a missing name.
  bridge().fault_symbol("scan.short", Fault1::cut(20, GET_SYMINFO_BYNAME_EX));
  names.emplace_back("scan.short");

  const auto m = mark();
  const auto entries = create(names);
  // Two bulk requests serve all the names: one for the type information, then one for the handles.
  // A request per name would show up here as a longer list.
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_write_read", "su_write_read"}));
  ASSERT_EQ(entries.size(), names.size());
  // Entries come back in the order of the names, so the table's index also finds the entry. The
  // two extra names follow the table.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entries[i]->name(), cases[i].name);
    // The types marked unsupported get a handle as well, so a usable handle alone does not mean
    // that the symbol can be read.
    EXPECT_NE(entries[i]->handle(), 0u);
    EXPECT_EQ(entries[i]->info, cases[i].info);
    EXPECT_EQ(read_size(entries[i]->info), cases[i].read_size);
  }
  const SharedSymbol& missing = entries[std::size(cases)];
  EXPECT_EQ(missing->handle(), 0u);
  EXPECT_EQ(missing->info, (info(ADST_MARK_NOT_FOUND, 0)));
  const SharedSymbol& short_entry = entries.back();
  EXPECT_EQ(short_entry->info, (info(ADST_MARK_NOT_FOUND, 0)));
}

// A PLC's entry whose size would make a read ask for more than 16 MiB, counted in 64 bits (a
// 32-bit count or size of a string array can wrap to a small or zero read), is a type not
// supported, logged with the size it would take.
TEST_F(SymbolReads, ReadsLargerThanTheLimitAreATypeNotSupported) {
  const uint32_t mib16 = 16u << 20;
  // The limit itself is still allowed: 2097152 LREALs of 8 bytes make exactly 16777216, and one
  // more element is refused. For strings, a size of 16383 with length 1 gives 16384 elements of
  // 1024 bytes, again exactly the limit, while 16384 gives 16385 elements and goes 1024 bytes
  // over. The wide case doubles 0x80000000 + 1 elements to 2^32 + 2, which would wrap to 2 in 32
  // bits.
  const struct {
    const char* name;
    int32_t type;
    uint32_t size;
    const char* type_name;
    uint64_t refused;    // the read size that passed the limit; 0: the entry is usable
    uint64_t read_size;  // of a usable entry
  } cases[] = {
      {"big.int", 2, 0xFFFFFFFF, "INT", 0xFFFFFFFF, 0},
      {"big.reals", 5, mib16 + 8, "ARRAY [0..2097152] OF LREAL", mib16 + 8, 0},
      {"limit.reals", 5, mib16, "ARRAY [0..2097151] OF LREAL", 0, mib16},
      // 0xFFFFFFFF / 1 + 1 elements: 2^32, which wraps to 0 in 32 bits.
      {"wrap.strs", 30, 0xFFFFFFFF, "ARRAY [0..1] OF STRING(1)", (uint64_t{1} << 32) * 1024, 0},
      {"wrap.wstrs", 31, 0x80000000, "ARRAY [0..1] OF WSTRING(1)", ((uint64_t{1} << 32) + 2) * 1024,
       0},
      {"limit.strs", 30, 16383, "ARRAY [0..8191] OF STRING(1)", 0, mib16},
      {"over.strs", 30, 16384, "ARRAY [0..8191] OF STRING(1)", mib16 + 1024, 0},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    bridge().add_symbol(c.name, c.type, c.size, c.type_name);
    names.emplace_back(c.name);
  }
  // Set up before the entries are made, so that a line logged while scanning is caught as well as
  // one logged by the check.
  orn_test::LogCapture logs;
  const auto entries = create(names);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto checked = check_symbol_handle(*entries[i]);
    const std::string line = fmt::format(
        "{} type not supported: a read of it would ask for {} bytes, more than 16777216", c.name,
        c.refused);
    if (c.refused == 0) {
      EXPECT_TRUE(checked.has_value());
      EXPECT_EQ(read_size(entries[i]->info), c.read_size);
      // The space closes the name, so a line about a longer name with the same beginning does not
      // count.
      EXPECT_TRUE(logs.find(spdlog::level::err, std::string(c.name) + " ").empty());
    } else {
      EXPECT_EQ(entries[i]->info.type_id, ADST_MARK_UNSUPPORTED);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, std::string(c.name) + " type not supported");
      // Comparing with a list of one line also proves that the refusal is logged once and not
      // repeated by the check.
      EXPECT_EQ(logs.find(spdlog::level::err, std::string(c.name) + " "),
                std::vector<std::string>{line});
    }
  }
}

TEST_F(SymbolReads, UnusableEntriesAreRefusedInOrder) {
  bridge().add_symbol("check.struct", 6, 4, "ST_THING");
  bridge().add_symbol("check.ref", 2, 4, "REFERENCE TO INT", {}, Bridge::kFlagReference);
  bridge().add_symbol("check.short", 2, 2, "INT");
  bridge().fault_symbol("check.short", Fault1::cut(20, GET_SYMINFO_BYNAME_EX));
  bridge().add_symbol("check.int", 2, 2, "INT");
  const auto entries =
      create({"check.missing", "check.struct", "check.short", "check.ref", "check.int"});
  // Matched to the entries by position; nullptr stands for an entry that passes. The missing
  // symbol lacks both handle and type information, yet reports the handle, so the handle is judged
  // before the type. The short one has a handle and so gets as far as "not found".
  const char* expected[] = {"check.missing handle not created", "check.struct type not supported",
                            "check.short not found", "check.ref type unsupported implementation",
                            nullptr};
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    auto checked = check_symbol_handle(*entries[i]);
    if (expected[i] == nullptr) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), orn::Error(orn::ErrorKind::IOError, expected[i]));
  }
}

TEST_F(SymbolReads, AnUnreachableBridgeFailsOnlyTheBulkScan) {
  const std::vector<std::string> names{"gone.a", "gone.b"};
  // Four failures cover two requests for each of the two names.
  bridge().fail_next("write_read", 4, Fault::fail(-32001, "no route to PLC"));
  // With bulk requests off, each name is asked for on its own, and a failed request only leaves
  // its entry unusable. The call as a whole still succeeds and returns one entry per name.
  BULK_ALLOW = false;
  const auto entries = create(names);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e->handle(), 0u);
    EXPECT_EQ(e->info.type_id, ADST_MARK_NOT_FOUND);
    EXPECT_EQ(check_symbol_handle(*e).error().message,
              std::string(e->name()) + " handle not created");
  }
  BULK_ALLOW = true;
  bridge().fail_next("su_write_read", 1, Fault::fail(-32001, "no route to PLC"));
  // Calls create_handles directly because the fixture's create() would count the expected error as
  // a test failure. In bulk, one failed request concerns every name, so no entries come back at
  // all.
  auto failed = run(create_handles(names));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), orn::Error(orn::ErrorKind::IOError,
                                       "write_read_multi GET_SYMINFO_BYNAME_EX: Resource not "
                                       "found: no route to PLC"));
}

TEST_F(SymbolReads, SumUpReadsJudgeEachItem) {
  bridge().add_symbol("sum.a", 2, 2, "INT", {5, 0});
  // Only 6 of the 20 bytes are given; the rest read as zero, so elements 3 to 9 are expected to be
  // 0. Each pair is little endian: 1, 0 is the INT 1.
  bridge().add_symbol("sum.b", 2, 20, "ARRAY [0..9] OF INT", {1, 0, 2, 0, 3, 0});
  bridge().add_symbol("sum.c", 30, 81, "STRING(80)", {'h', 'i'});
  const auto entries = create({"sum.a", "sum.b", "sum.c"});
  ASSERT_EQ(entries.size(), 3u);

  auto all = run(read_symbols(entries));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], Value::i16(5));
  std::vector<Value> ten(10, Value::i16(0));
  ten[0] = Value::i16(1), ten[1] = Value::i16(2), ten[2] = Value::i16(3);
  EXPECT_EQ((*all)[1], Value::seq(ten));
  EXPECT_EQ((*all)[2], Value::string("hi"));

  // sum.a is refused as a handle the PLC does not know, and again once made anew.
  bridge().limit_results(2, 1);
  // The count of 2 makes both the first read and the one after the new handle fail. With a count
  // of 1 the second attempt would succeed and hide the error.
  bridge().fault_symbol("sum.a", Fault1::failing(1808, RW_SYMVAL_BYHANDLE, 2));
  // Data that is present but empty counts as truncated; "no data received" is kept for an item
  // without data, as tested below.
  bridge().fault_symbol("sum.b", Fault1::cut(0, RW_SYMVAL_BYHANDLE, 1));
  auto two = run(read_symbols(entries));
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].error(), orn::Error(orn::ErrorKind::IOError, "read error: 1808"));
  EXPECT_EQ((*two)[1].error(), orn::Error(orn::ErrorKind::IOError, "truncated data received"));

  // 81 bytes are the whole declared size of a STRING(80), but a string read asks for 1024, so this
  // reply is still too short.
  bridge().fault_symbol("sum.c", Fault1::cut(81, RW_SYMVAL_BYHANDLE, 1));
  const SharedSymbol only_c[] = {entries[2]};
  auto c = run(read_symbols(only_c));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->at(0).error(), orn::Error(orn::ErrorKind::IOError, "truncated data received"));

  // One item whose code is 0 and which has no "d" key: the PLC reports success but sends nothing
  // to decode.
  bridge().fail_next("su_read", 1, Fault::answer({0x91, 0x81, 0xa1, 'c', 0x00}));
  auto no_data = run(read_symbols(only_c));
  EXPECT_EQ(no_data->at(0).error(), orn::Error(orn::ErrorKind::IOError, "no data received"));

  // A failure of the request itself, unlike an item's error, leaves no list of results to look
  // into.
  bridge().fail_next("su_read", 1, Fault::fail(-32008, ""));
  auto whole = run(read_symbols(entries));
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(whole.error().message->starts_with("read_multi RW_SYMVAL_BYHANDLE: Timed out"));

  // Reading no entries succeeds with an empty result and must not send a request.
  const auto m = mark();
  EXPECT_TRUE(run(read_symbols({})).value().empty());
  EXPECT_TRUE(calls_since(m).empty());
}

// The bridge writes each item as {"c": code, "d": [bytes]}; any other form the reply decoders
// take gives the same results, and what they refuse fails the read with their text.
TEST_F(SymbolReads, SumUpRepliesInAnyFormReadTheSame) {
  bridge().add_symbol("form.a", 2, 2, "INT");
  bridge().add_symbol("form.b", 2, 2, "INT");
  const auto entries = create({"form.a", "form.b"});
  ASSERT_EQ(entries.size(), 2u);
  using B = std::vector<uint8_t>;
  const B a_keyed = {0x82, 0xa1, 'c', 0x00, 0xa1, 'd', 0x92, 0x05, 0x00};
  // Bytes above 127 take the prefix 0xcc in this encoding, so fe ff arrives as four bytes. As a
  // little endian INT it is -2.
  const B b_keyed = {0x82, 0xa1, 'c', 0x00, 0xa1, 'd', 0x92, 0xcc, 0xfe, 0xcc, 0xff};
  // The item count goes into the low four bits of the header byte, so this form holds at most 15
  // items.
  const auto reply = [](std::initializer_list<B> items) {
    B out{static_cast<uint8_t>(0x90 | items.size())};
    for (const B& item : items) out.insert(out.end(), item.begin(), item.end());
    return out;
  };
  const std::string good = "I16(5) I16(-2)";
  // An item's error stays with that item, but a reply that cannot be decoded fails the whole read.
  // The last case shows that the reply is decoded to its end: the third item matches no entry, yet
  // its missing code still spoils the two good ones.
  const struct {
    const char* what;
    B reply;
    std::string read;  // the values or errors, or the error of the whole
  } cases[] = {
      {"as the bridge writes it", reply({a_keyed, b_keyed}), good},
      {"d before c", reply({{0x82, 0xa1, 'd', 0x92, 0x05, 0x00, 0xa1, 'c', 0x00}, b_keyed}), good},
      {"positional",
       reply({{0x92, 0x00, 0x92, 0x05, 0x00}, {0x92, 0x00, 0x92, 0xcc, 0xfe, 0xcc, 0xff}}), good},
      {"wider numbers",
       reply(
           {{0x82, 0xa1, 'c', 0xcd, 0x00, 0x00, 0xa1, 'd', 0x92, 0xcd, 0x00, 0x05, 0x00}, b_keyed}),
       good},
      {"an unknown key",
       reply({{0x83, 0xa1, 'c', 0x00, 0xa1, 'x', 0xc0, 0xa1, 'd', 0x92, 0x05, 0x00}, b_keyed}),
       good},
      {"no data, and a code",
       reply({{0x82, 0xa1, 'c', 0x00, 0xa1, 'd', 0xc0}, {0x81, 0xa1, 'c', 0x06}}),
       "IO error: no data received | IO error: read error: 6"},
      {"a byte out of range",
       reply({{0x82, 0xa1, 'c', 0x00, 0xa1, 'd', 0x92, 0xcd, 0x01, 0x00, 0x00}, b_keyed}),
       "whole: IO error: read_multi RW_SYMVAL_BYHANDLE: Invalid data: invalid value: integer "
       "`256`, expected u8"},
      {"data as a bin",
       reply({{0x82, 0xa1, 'c', 0x00, 0xa1, 'd', 0xc4, 0x02, 0x05, 0x00}, b_keyed}),
       "whole: IO error: read_multi RW_SYMVAL_BYHANDLE: Invalid data: invalid type: byte array, "
       "expected a sequence"},
      {"a broken item past the entries", reply({a_keyed, b_keyed, {0x81, 0xa1, 'd', 0xc0}}),
       "whole: IO error: read_multi RW_SYMVAL_BYHANDLE: Invalid data: missing field `c`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge().fail_next("su_read", 1, Fault::answer(c.reply));
    auto read = run(read_symbols(entries));
    std::string got;
    if (!read) {
      got = "whole: " + read.error().display();
    } else {
      for (const auto& r : *read) {
        // The separator depends on the item that follows it: a space before a value, a bar before
        // an error. Values and errors thus stay distinguishable in one string.
        if (!got.empty()) got += r ? " " : " | ";
        got += r ? r->debug() : r.error().display();
      }
    }
    EXPECT_EQ(got, c.read);
  }
}

TEST_F(SymbolReads, SingleReadsTakeOnlyRepliesOfTheReadSize) {
  // The bytes fe ff ff ff are -2 as a little endian DINT. Cut to two bytes below, they must give
  // an error and not a smaller number.
  bridge().add_symbol("one.i", 3, 4, "DINT", {0xfe, 0xff, 0xff, 0xff});
  auto entries = create({"one.i"});
  EXPECT_EQ(run(read_symbol(entries[0])), Value::i32(-2));
  bridge().fault_symbol("one.i", Fault1::cut(2, RW_SYMVAL_BYHANDLE, 1));
  auto short_read = run(read_symbol(entries[0]));
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error(), orn::Error(orn::ErrorKind::IOError, "truncated data received"));
  // A single read goes out as "read" and not "su_read", so the fault is queued under that method
  // and the error text starts with read_exact.
  bridge().fail_next("read", 1, Fault::fail(-32010, "ADS error 1861"));
  EXPECT_EQ(run(read_symbol(entries[0])).error(),
            orn::Error(orn::ErrorKind::IOError,
                       "read_exact RW_SYMVAL_BYHANDLE: Function failed: ADS error 1861"));
}

TEST_F(SymbolReads, TheCacheServesKnownNamesAndRemakesReleasedOnes) {
  bridge().add_symbol("cache.a", 2, 2, "INT");
  bridge().add_symbol("cache.struct", 6, 4, "ST_THING");
  auto m = mark();
  auto first = run(get_handles("cache.a"));
  ASSERT_TRUE(first.has_value());
  // Even a single name is made through the two bulk requests; the second lookup below sends
  // nothing.
  EXPECT_EQ(methods_since(m), (std::vector<std::string>{"su_write_read", "su_write_read"}));
  EXPECT_EQ(SYMBOL_HANDLES.find("cache.a"), *first);

  m = mark();
  EXPECT_EQ(run(get_handles("cache.a")).value(), *first);
  EXPECT_TRUE(calls_since(m).empty());

  // After a release the entry holds no handle: it is made again, and the new one is cached.
  const SharedSymbol released[] = {*first};
  run(release_entries(released));
  EXPECT_EQ((*first)->handle(), 0u);
  auto again = run(get_handles("cache.a"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *first);
  EXPECT_NE((*again)->handle(), 0u);
  EXPECT_EQ(SYMBOL_HANDLES.find("cache.a"), *again);

  // A refused entry is not cached, and the handle the PLC gave it goes back.
  const auto before = bridge().live_handles().size();
  auto refused = run(get_handles("cache.struct"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "cache.struct type not supported");
  EXPECT_EQ(SYMBOL_HANDLES.find("cache.struct"), nullptr);
  EXPECT_EQ(bridge().live_handles().size(), before);

  // Both requests are answered with an empty list, so no entry results for the name. That is
  // reported as a general failure and not as an IO error.
  bridge().fail_next("su_write_read", 2, Fault::answer({0x90}));
  EXPECT_EQ(run(get_handles("cache.none")).error(),
            orn::Error::failed("unable to create ADS handle"));
}

TEST_F(SymbolReads, TasksMissingTheSameNameKeepOneEntryAndLeakNoHandle) {
  bridge().add_symbol("race.a", 2, 2, "INT");
  const auto live_before = bridge().live_handles().size();
  // The first task's handle request waits until the second task has cached its entry.
  const size_t base = bridge().count("su_write_read");
  // Counting from base, the first request fetches the type information and the second the handle.
  // Holding the second stops the first task after it has begun its entry but before it can cache
  // it.
  bridge().script("su_write_read", Fault::hold(), base + 2);
  auto [first, second] = run(
      [](Bridge& bridge, size_t base) -> asio::awaitable<std::pair<SharedSymbol, SharedSymbol>> {
        auto ex = co_await asio::this_coro::executor;
        std::optional<orn::Result<SharedSymbol>> a;
        std::atomic<bool> a_done{false};
        asio::co_spawn(ex, get_handles("race.a"),
                       [&](std::exception_ptr, orn::Result<SharedSymbol> r) {
                         a = std::move(r);
                         // Set after the result is stored, so whoever sees true can read the
                         // result.
                         a_done = true;
                       });
        // The second task must not start before the first is known to be held, or the second could
        // become the one that makes the entry.
        auto held = co_await corvel::test::eventually(
            [&] { return bridge.count("su_write_read") == base + 2; });
        EXPECT_TRUE(held);
        // The second waits for the first's making and takes its entry, without a making of its
        // own.
        auto second = orn::rt::spawn(ex, get_handles("race.a"));
        EXPECT_TRUE(
            co_await corvel::test::eventually([] { return SYMBOL_HANDLES.waiting_alone() > 0; }));
        // Released only once the second task is seen waiting. Any earlier, it might simply find
        // the finished entry in the cache, and the waiting would go untested.
        bridge.release();
        auto b = co_await second.join();
        // The first task's handler writes to local variables of this coroutine, so the coroutine
        // waits for it before it reads them and ends.
        EXPECT_TRUE(co_await corvel::test::eventually([&] { return a_done.load(); }));
        EXPECT_EQ(bridge.count("su_write_read"), base + 2);
        // Each result has two layers, whether the task delivered one and whether that one is a
        // value. A failure in either becomes a null entry.
        co_return std::pair{a && *a ? **a : nullptr, b && *b ? **b : nullptr};
      }(bridge(), base));
  // Two failed tasks would both give null and compare equal, so this must be checked first.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(SYMBOL_HANDLES.find("race.a"), second);
  EXPECT_EQ(bridge().live_handles().size(), live_before + 1);
}

// Results read again go back into their places in one pass over the errors: a value where an
// error was, an error where a value was, an error for an error; every other place keeps what it
// had, and the errors stay in place order.
TEST(ReadResultsTest, ResultsReadAgainTakeTheirPlaces) {
  // A result: a value (a number) or an error (its text).
  using R = std::variant<int, std::string>;
  const auto results_of = [](const std::vector<R>& rs) {
    ReadResults out;
    for (const R& r : rs) {
      if (const int* v = std::get_if<int>(&r)) {
        out.add(Value::i32(*v));
      } else {
        out.add(orn::fail(orn::Error::failed(std::get<std::string>(r))));
      }
    }
    return out;
  };
  // What the results hold, in the same form.
  const auto held = [](const ReadResults& r) {
    std::vector<R> out;
    size_t e = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      if (e < r.errors.size() && r.errors[e].first == i) {
        out.emplace_back(*r.errors[e++].second.message);
      } else {
        out.emplace_back(static_cast<int>(*r.values[i].as_signed()));
      }
    }
    // An error out of order or listed twice for one place would never be reached by the cursor and
    // would be left over here. With errors at places 3 and then 1, the cursor ends at 1 instead of
    // 2.
    EXPECT_EQ(e, r.errors.size());
    return out;
  };
  // In the second case the errors start at places 1, 3 and 4. Place 1 becomes the value 10, place
  // 2 turns into the error "n", place 3 keeps "b" and place 4 changes from "c" to "m", so the
  // errors end at 2, 3 and 4. The places read again are listed in ascending order.
  const struct {
    const char* what;
    std::vector<R> first;
    std::vector<std::pair<uint32_t, R>> again;
    std::vector<R> after;
  } cases[] = {
      {"nothing read again", {1, "a", 3}, {}, {1, "a", 3}},
      {"an error each way and one for an error",
       {1, "a", 3, "b", "c", 6},
       {{1, 10}, {2, "n"}, {4, "m"}},
       {1, 10, "n", "b", "m", 6}},
      {"the first and the last place", {"a", 2, "c"}, {{0, 1}, {2, "z"}}, {1, 2, "z"}},
      {"every place", {"a", "b"}, {{0, 1}, {1, 2}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResults r = results_of(c.first);
    std::vector<std::pair<uint32_t, orn::Result<Value>>> again;
    for (const auto& [at, x] : c.again) {
      if (const int* v = std::get_if<int>(&x)) {
        again.emplace_back(at, Value::i32(*v));
      } else {
        again.emplace_back(at, orn::fail(orn::Error::failed(std::get<std::string>(x))));
      }
    }
    r.put_back(again);
    EXPECT_EQ(held(r), c.after);
  }
}

// The cache's table grows many times over; every name keeps its one entry, a live entry wins over
// a newcomer, and a dead one is replaced in its place.
TEST(SymbolHandleCache, HoldsEveryNameThroughGrowthAndReplacesOnlyDeadEntries) {
  SymbolHandleMap map;
  constexpr uint32_t kNames = 1000;
  std::vector<SharedSymbol> made;
  for (uint32_t i = 0; i < kNames; ++i) {
    // Handles start at 1 because 0 means that an entry has no handle, which would make it dead
    // from the start.
    made.push_back(SharedSymbol::make("grow." + std::to_string(i), i + 1, SymbolInfo{}));
    // The return value is the entry the map holds for the name afterwards, which is the one passed
    // in when the name is new.
    EXPECT_EQ(map.insert_if_absent(made.back(), map.generation()), made.back());
  }
  EXPECT_EQ(map.size(), kNames);
  EXPECT_EQ(map.entries().size(), kNames);
  // Looked up only after all insertions, so names placed early must still be found once the table
  // has grown.
  for (uint32_t i = 0; i < kNames; ++i) EXPECT_EQ(map.find("grow." + std::to_string(i)), made[i]);
  EXPECT_EQ(map.find("grow.x"), nullptr);

  const SharedSymbol newcomer = SharedSymbol::make("grow.7", 5000, SymbolInfo{});
  EXPECT_EQ(map.insert_if_absent(newcomer, map.generation()), made[7]);
  // Entry 7 was made with handle 7 + 1 = 8. Taking that handle away leaves the entry dead, and the
  // same newcomer that was turned down a line earlier is now accepted.
  ASSERT_TRUE(made[7]->take_handle(8));
  EXPECT_EQ(map.insert_if_absent(newcomer, map.generation()), newcomer);
  EXPECT_EQ(map.find("grow.7"), newcomer);
  // The newcomer took over the dead entry's place; had it been added beside it, the size would be
  // 1001.
  EXPECT_EQ(map.size(), kNames);

  // A handle asked for before the bridge was lost is forgotten, not cached.
  const uint64_t before = map.generation();
  EXPECT_EQ(map.forget_all(SymbolHandleMap::Found::by_answers), kNames);
  const SharedSymbol late = SharedSymbol::make("grow.8", 6000, SymbolInfo{});
  // The old generation no longer matches, so the insertion returns null and clears the handle of
  // the late entry. The map keeps its earlier entry for the name, since forgetting does not remove
  // entries from the table.
  EXPECT_EQ(map.insert_if_absent(late, before), nullptr);
  EXPECT_EQ(late->handle(), 0u);
  EXPECT_EQ(map.find("grow.8"), made[8]);
}

}  // namespace
}  // namespace kessop
