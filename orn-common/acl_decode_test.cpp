// Decoding ACLs as the key service sends them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orn-common/acl.h"

namespace orn {
namespace {

namespace mp = msgpack;

// A small MessagePack writer for test payloads.
struct Mp {
  mp::Buffer b;
  // Writes the header alone. The caller must follow it with n key and value pairs, and nothing
  // checks the count, so a test can also announce more than it writes.
  Mp& map(size_t n) {
    mp::write_map_header(b, n);
    return *this;
  }
  Mp& arr(size_t n) {
    mp::write_array_header(b, n);
    return *this;
  }
  Mp& str(std::string_view s) {
    mp::write_str(b, s);
    return *this;
  }
  // Header and elements come from the same vector, so this array is complete. An empty vector
  // gives an empty array, not nil.
  Mp& strs(const std::vector<std::string>& items) {
    arr(items.size());
    for (const auto& s : items) str(s);
    return *this;
  }
  Mp& u(uint64_t v) {
    mp::write_uint(b, v);
    return *this;
  }
  Mp& i(int64_t v) {
    mp::write_int(b, v);
    return *this;
  }
  Mp& nil() {
    mp::write_nil(b);
    return *this;
  }
  Mp& boolean(bool v) {
    mp::write_bool(b, v);
    return *this;
  }
  // Appends bytes as they stand, for encodings that the other writers do not produce here: bin
  // values, floats, the reserved marker and cut or malformed texts.
  Mp& raw(std::vector<uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

// Dereferences the parse result unchecked, so pass only texts that are valid OIDs.
OID oid(std::string_view s) { return *OID::parse(s); }

// A map holding the two required fields, then `extra` pairs written by `rest`.
Mp acl_map(size_t extra, const std::function<void(Mp&)>& rest = {}) {
  // The header counts the two required pairs plus `extra`, so `rest` has to write exactly `extra`
  // top-level pairs. With a wrong number the decoder would run out of input or stop before the
  // last pairs.
  Mp m;
  m.map(2 + extra).str("id").str("key1").str("from").strs({"acl1"});
  if (rest) rest(m);
  return m;
}

TEST(AclDecode, ReadsTheMapFormWithDefaults) {
  auto acl = Acl::from_msgpack(acl_map(0).b);
  ASSERT_TRUE(acl) << acl.error().display();
  EXPECT_EQ(acl->id, "key1");
  EXPECT_EQ(acl->from, std::vector<std::string>{"acl1"});
  EXPECT_FALSE(acl->admin);
  EXPECT_TRUE(acl->ops.empty());
  EXPECT_FALSE(acl->meta.has_value());
  EXPECT_TRUE(acl->write.items.empty());
  // The defaulted write list is empty and selects no item, so a key with just the required fields
  // may replicate nothing.
  EXPECT_FALSE(acl->may_replicate(oid("sensor:a")));

  // `from` has to be present but may be empty.
  Mp empty_from;
  empty_from.map(2).str("id").str("k").str("from").arr(0);
  auto no_sources = Acl::from_msgpack(empty_from.b);
  ASSERT_TRUE(no_sources);
  EXPECT_TRUE(no_sources->from.empty());
}

TEST(AclDecode, ReadsEveryField) {
  Mp m = acl_map(8, [](Mp& m) {
    m.str("admin").boolean(false);
    m.str("read").map(1).str("items").strs({"#"});
    m.str("write").map(3).str("items").strs({"sensor:#", "S:*"}).str("pvt").strs({"a/#"});
    // This is the third pair of the `write` map opened on the line before, not a field of the
    // record. That is why the record has eight extra pairs and not nine.
    m.str("rpvt").strs({});
    // A group in array form. Its single element is `items`, and the two trees left out stay empty.
    m.str("deny_read").arr(1).strs({"sensor:secret/#"});
    m.str("deny").map(1).str("items").strs({"sensor:f~gt(5)"});
    // Names and indexes may be mixed. "log" and 0 are the same right, so three elements give a set
    // of two.
    m.str("ops").arr(3).str("log").u(0).str("supervisor");
    m.str("meta").map(1).str("owner").u(7);
    // An unknown key is skipped together with its whole nested value. If only part of it were
    // consumed, the decoder would take the rest for further input.
    m.str("extra").map(1).str("nested").arr(2).u(1).nil();
  });
  auto acl = Acl::from_msgpack(m.b);
  ASSERT_TRUE(acl) << acl.error().display();
  // "S:*" is another spelling of "sensor:#", so the two texts become one mask.
  EXPECT_EQ(acl->write.items.size(), 1u);
  EXPECT_TRUE(acl->write.pvt.matches("a/b"));
  EXPECT_EQ(acl->ops, (std::set<Op>{Op::Log, Op::Supervisor}));
  ASSERT_TRUE(acl->meta.has_value());
  const Value* owner = acl->meta->get("owner");
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->as_unsigned(), 7u);
  // "deny" fills deny_write.
  EXPECT_EQ(acl->deny_write.items.size(), 1u);
  EXPECT_TRUE(acl->may_replicate(oid("sensor:room/temp")));
  // The write list selects this item through "sensor:#", and the `deny_read` mask then refuses it.
  // For sensor:6 below it is the formula in `deny_write`, as 6 > 5, while 5 is not above 5 and
  // passes.
  EXPECT_FALSE(acl->may_replicate(oid("sensor:secret/x")));
  EXPECT_FALSE(acl->may_replicate(oid("sensor:6")));
  EXPECT_TRUE(acl->may_replicate(oid("sensor:5")));
  // No denial names this item. It is refused because no write mask covers the kind `unit`.
  EXPECT_FALSE(acl->may_replicate(oid("unit:a")));
}

TEST(AclDecode, ReadsTheArrayForm) {
  Mp m;
  // The elements are id, admin, read, write and then nil in the place of `deny_read`. The raw byte
  // 0x90 is an empty array, here an empty `deny_write`.
  m.arr(9)
      .str("key1")
      .boolean(true)
      .arr(0)
      .map(0)
      .nil()
      .raw({0x90})
      .arr(1)
      .str("developer")
      .nil()
      .strs({"a", "b"});
  // nil is not a group: the fifth field fails.
  auto bad = Acl::from_msgpack(m.b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: unit value, expected struct AclItemsPvt");

  Mp ok;
  // The same record with a real group in fifth place: an array whose only element is the item list
  // "#".
  ok.arr(9)
      .str("key1")
      .boolean(true)
      .arr(0)
      .map(0)
      .arr(1)
      .strs({"#"})
      .raw({0x90})
      .arr(1)
      .str("developer")
      .nil()
      .strs({"a", "b"});
  auto acl = Acl::from_msgpack(ok.b);
  ASSERT_TRUE(acl) << acl.error().display();
  EXPECT_TRUE(acl->admin);
  EXPECT_EQ(acl->deny_read.items.size(), 1u);
  EXPECT_EQ(acl->ops, std::set<Op>{Op::Developer});
  EXPECT_FALSE(acl->meta.has_value());
  EXPECT_EQ(acl->from, (std::vector<std::string>{"a", "b"}));
  // Write is empty and `deny_read` covers everything, yet the answer is yes, because the admin
  // flag is decided first.
  EXPECT_TRUE(acl->may_replicate(oid("unit:x")));
}

TEST(AclDecode, FailsWithTheRecordTexts) {
  struct Case {
    const char* what;
    Mp payload;
    std::string message;
  };
  std::vector<Case> cases;
  // Takes the payload by value, so named writers and the references returned by chained calls are
  // copied into the case.
  auto add = [&](const char* what, Mp payload, std::string message) {
    cases.push_back({what, std::move(payload), std::move(message)});
  };
  {
    Mp m;
    m.map(1).str("id").str("k");
    add("no from", m, "missing field `from`");
  }
  {
    Mp m;
    m.map(1).str("from").arr(0);
    add("no id", m, "missing field `id`");
  }
  add("id twice", acl_map(1, [](Mp& m) { m.str("id").str("again"); }), "duplicate field `id`");
  // Both keys name the same field, so the second one is a duplicate. The text gives the field's
  // name, whichever spelling came first.
  add("deny and deny_write",
      acl_map(2, [](Mp& m) { m.str("deny").map(0).str("deny_write").map(0); }),
      "duplicate field `deny_write`");
  add("unknown op", acl_map(1, [](Mp& m) { m.str("ops").arr(1).str("admin"); }),
      "unknown variant `admin`, expected one of `log`, `developer`, `moderator`, `supervisor`");
  // Valid indexes are 0 to 3, so 4 is the first one outside.
  add("op index", acl_map(1, [](Mp& m) { m.str("ops").arr(1).u(4); }),
      "invalid value: integer `4`, expected variant index 0 <= i < 4");
  add("op type", acl_map(1, [](Mp& m) { m.str("ops").arr(1).boolean(true); }),
      "invalid type: boolean `true`, expected enum Op");
  add("ops not a list", acl_map(1, [](Mp& m) { m.str("ops").str("log"); }),
      "invalid type: string \"log\", expected a sequence");
  add("admin as text", acl_map(1, [](Mp& m) { m.str("admin").str("yes"); }),
      "invalid type: string \"yes\", expected a boolean");
  add(
      "from with a number",
      [] {
        Mp m;
        m.map(2).str("id").str("k").str("from").arr(2).str("a").u(1);
        return m;
      }(),
      "invalid type: integer `1`, expected a string");
  // The loop below compares `message`, not `display()`, so the prefix "Invalid data: " is part of
  // the message that the mask error leaves.
  add("bad mask", acl_map(1, [](Mp& m) { m.str("write").map(1).str("items").strs({"x:a"}); }),
      "Invalid data: Invalid item type: x");
  add("items as text", acl_map(1, [](Mp& m) { m.str("write").map(1).str("items").str("#"); }),
      "invalid type: string \"#\", expected a sequence");
  add("item as number", acl_map(1, [](Mp& m) { m.str("write").map(1).str("items").arr(1).i(-3); }),
      "invalid type: integer `-3`, expected a string");
  add("group as number", acl_map(1, [](Mp& m) { m.str("read").u(5); }),
      "invalid type: integer `5`, expected struct AclItemsPvt");
  add("group items twice",
      acl_map(1, [](Mp& m) { m.str("read").map(2).str("items").arr(0).str("items").arr(0); }),
      "duplicate field `items`");
  add("group pvt twice",
      acl_map(1, [](Mp& m) { m.str("read").map(2).str("pvt").arr(0).str("pvt").arr(0); }),
      "duplicate field `pvt`");
  // A group has at most three elements. Too many of them give another text than a record array
  // that is too short.
  add("group array of 4",
      acl_map(1, [](Mp& m) { m.str("read").arr(4).arr(0).arr(0).arr(0).arr(0); }),
      "array had incorrect length, expected 3");
  // Integer keys count as field positions, which cannot be negative.
  add("signed key", acl_map(1, [](Mp& m) { m.i(-1).u(0); }),
      "invalid type: integer `-1`, expected field identifier");
  add("bin key",
      acl_map(1,
              [](Mp& m) {
                // 0xc4 starts a bin value and 0x01 is its length. Bin is refused as a key,
                // although a mask item may come as bin.
                m.raw({0xc4, 0x01, 'x'}).u(0);
              }),
      "wrong msgpack marker Bin8");
  add("text", Mp().str("x"), "invalid type: string \"x\", expected struct Acl");
  add("number", Mp().u(5), "invalid type: integer `5`, expected struct Acl");
  add("float", Mp().raw({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}),
      "invalid type: floating point `1.0`, expected struct Acl");
  add("empty array", Mp().arr(0), "invalid length 0, expected struct Acl with 9 elements");
  {
    // With only the id given, the fields from `admin` to `ops` take their defaults. The first one
    // that cannot be defaulted is `meta` at index 7, hence length 7 and not 1.
    Mp m;
    m.arr(1).str("k");
    add("array of 1", m, "invalid length 7, expected struct Acl with 9 elements");
  }
  {
    // Id, admin, four groups and ops are there, so `meta` at index 7 is again the first one
    // wanting.
    Mp m;
    m.arr(7).str("k").boolean(false).map(0).map(0).map(0).map(0).arr(0);
    add("array of 7", m, "invalid length 7, expected struct Acl with 9 elements");
  }
  {
    // Here `meta` is given as nil, which counts as present, so the missing field is `from` at
    // index 8.
    Mp m;
    m.arr(8).str("k").boolean(false).map(0).map(0).map(0).map(0).arr(0).nil();
    add("array of 8", m, "invalid length 8, expected struct Acl with 9 elements");
  }
  {
    // The nine fields are complete and a tenth element follows, so the failure is the surplus and
    // not a missing field.
    Mp m;
    m.arr(10).str("k").boolean(false).map(0).map(0).map(0).map(0).arr(0).nil().arr(0).nil();
    add("array of 10", m, "array had incorrect length, expected 9");
  }
  add("empty input", Mp(), "IO error while reading marker: failed to fill whole buffer");
  // 0x82 opens a map of two pairs and 0xa4 announces a text of four bytes, of which one follows.
  // The marker itself was read, so the error speaks of data; the empty input above fails at the
  // marker.
  add("truncated text", Mp().raw({0x82, 0xa2, 'i', 'd', 0xa4, 'k'}),
      "IO error while reading data: unexpected end of file");
  // 0xc1 is the one marker that MessagePack never uses.
  add("reserved marker", acl_map(1, [](Mp& m) { m.str("admin").raw({0xc1}); }),
      "wrong msgpack marker Reserved");

  for (const auto& c : cases) {
    // Names the case in a failure report. The fatal assertion below ends the whole test, so later
    // cases do not run after it fails.
    SCOPED_TRACE(c.what);
    auto acl = Acl::from_msgpack(c.payload.b);
    ASSERT_FALSE(acl);
    EXPECT_EQ(acl.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(acl.error().message, c.message);
  }
}

TEST(AclDecode, RejectsTextsThatAreNotUtf8) {
  Mp m;
  // 0xa1 is a text of one byte, and 0xff cannot occur in UTF-8.
  m.map(2).str("id").raw({0xa1, 0xff}).str("from").arr(0);
  auto acl = Acl::from_msgpack(m.b);
  ASSERT_FALSE(acl);
  // Only the beginning is compared, because the detail of the UTF-8 error follows it.
  EXPECT_TRUE(acl.error().message->starts_with("string found to be invalid utf8: "))
      << acl.error().display();
}

TEST(AclDecode, BuildsPathTreesWithoutEmptyOrDuplicatePaths) {
  auto acl = Acl::from_msgpack(acl_map(1, [](Mp& m) {
                                 // The empty path is dropped and the repeated "a/b" is stored
                                 // once, which leaves one subscription.
                                 m.str("read").map(2).str("pvt").strs({"", "a/b", "a/b"});
                                 // The parenthesis is never closed, so this is no valid
                                 // expression. Decoding still succeeds and the entry is counted,
                                 // but it matches neither its own text nor "x".
                                 m.str("rpvt").strs({"r~(x"});
                               }).b);
  ASSERT_TRUE(acl) << acl.error().display();
  EXPECT_EQ(acl->read.pvt.smap.subscription_count(), 1u);
  EXPECT_TRUE(acl->read.pvt.matches("a/b"));
  EXPECT_EQ(acl->read.rpvt.smap.subscription_count(), 1u);
  EXPECT_FALSE(acl->read.rpvt.matches("r~(x"));
  EXPECT_FALSE(acl->read.rpvt.matches("x"));
}

TEST(AclDecode, ReadsFieldsByPositionAndSkipsUnknownPositions) {
  Mp m;
  // Keys are positions here: 0 is `id` and 8 is `from`, the ninth field. Position 9 lies past the
  // last field and is skipped with its value.
  m.map(3).u(0).str("k").u(8).strs({"a"}).u(9).map(1).str("x").nil();
  auto acl = Acl::from_msgpack(m.b);
  ASSERT_TRUE(acl) << acl.error().display();
  EXPECT_EQ(acl->id, "k");
  EXPECT_EQ(acl->from, std::vector<std::string>{"a"});
}

TEST(AclDecode, LeavesTheNestingBudgetAsItWas) {
  // The number fails inside three open containers: the record, the `write` group and its item
  // array. The budget taken for them must be given back on this error path too, or a decoder used
  // further would run out of depth early.
  Mp m = acl_map(1, [](Mp& m) { m.str("write").map(1).str("items").arr(1).u(1); });
  mp::Decoder d(m.b);
  const uint32_t before = d.depth_budget();
  EXPECT_FALSE(Acl::read_msgpack(d));
  EXPECT_EQ(d.depth_budget(), before);

  // Nesting inside meta counts against the same budget.
  Mp deep = acl_map(1, [](Mp& m) {
    m.str("meta");
    // Eight arrays, one inside the other, exceed the budget of 6 given below even before the
    // record's own map is counted.
    for (int i = 0; i < 8; ++i) m.arr(1);
    m.nil();
  });
  mp::Decoder shallow(deep.b, 6);
  auto acl = Acl::read_msgpack(shallow);
  ASSERT_FALSE(acl);
  EXPECT_EQ(acl.error().display(), "depth limit exceeded");
}

TEST(OIDMaskListCodec, DecodesSequencesOfMaskTexts) {
  struct Case {
    const char* what;
    Mp payload;
    size_t masks;         // when it decodes
    std::string message;  // when it fails
  };
  // An empty message marks a case that decodes. "+:a/b" and "unit:a/b" stay two masks although the
  // first covers the second, since only equal masks are merged. Nil is refused and not read as an
  // empty list. A bin item is accepted when its bytes are UTF-8. The last case announces two items
  // and writes one, so it fails at the marker of the second.
  const Case cases[] = {
      {"one mask twice", Mp().strs({"sensor:#", "S:*"}), 1, ""},
      {"empty", Mp().arr(0), 0, ""},
      {"two masks", Mp().strs({"+:a/b", "unit:a/b"}), 2, ""},
      {"bad kind", Mp().strs({"sensor:#", "x:a"}), 0, "Invalid data: Invalid item type: x"},
      {"bad symbol", Mp().strs({"sensor:a b"}), 0, "Invalid data: Invalid symbol in OID mask:  "},
      {"single text", Mp().str("sensor:#"), 0,
       "invalid type: string \"sensor:#\", expected a sequence"},
      {"nil", Mp().nil(), 0, "invalid type: unit value, expected a sequence"},
      {"map", Mp().map(0), 0, "invalid type: map, expected a sequence"},
      {"number item", Mp().arr(1).u(300), 0, "invalid type: integer `300`, expected a string"},
      {"list item", Mp().arr(1).arr(0), 0, "invalid type: sequence, expected a string"},
      {"bin item", Mp().arr(1).raw({0xc4, 0x01, '#'}), 1, ""},
      {"bin item not utf-8", Mp().arr(1).raw({0xc4, 0x01, 0xff}), 0,
       "invalid value: byte array, expected a string"},
      {"short", Mp().arr(2).str("#"), 0,
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mp::Decoder d(c.payload.b);
    auto list = OIDMaskList::read_msgpack(d);
    if (c.message.empty()) {
      ASSERT_TRUE(list) << list.error().display();
      EXPECT_EQ(list->size(), c.masks);
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().display(), c.message);
    }
  }
}

TEST(OIDMaskListCodec, EncodesTextFormsThatDecodeToTheSameList) {
  Mp texts = Mp().strs({"S:*", "+:a/+", "U:r~^t", "#"});
  mp::Decoder in(texts.b);
  auto list = OIDMaskList::read_msgpack(in);
  ASSERT_TRUE(list);
  mp::Buffer out;
  list->write_msgpack(out);
  mp::Decoder back(out);
  auto again = OIDMaskList::read_msgpack(back);
  ASSERT_TRUE(again);
  // Compares the sets of masks and not the bytes, so the order in which the texts were written
  // does not matter.
  EXPECT_EQ(again->oid_masks(), list->oid_masks());
  // The encoder wrote one complete item and nothing after it.
  EXPECT_TRUE(back.at_end());

  // Texts come out in their text form.
  mp::Buffer one;
  OIDMaskList::from_masks({*OIDMask::parse("U:a/*")}).write_msgpack(one);
  EXPECT_EQ(one, Mp().strs({"unit:a/#"}).b);
  mp::Buffer none;
  OIDMaskList().write_msgpack(none);
  // An empty list is written as an empty array. Nil would not decode again.
  EXPECT_EQ(none, std::vector<uint8_t>{0x90});
}

}  // namespace
}  // namespace orn

namespace orn {
namespace {

// The same lists read from a `Value` and not from MessagePack bytes. Duplicates and mask errors
// behave alike, but the texts for a wrong type are worded differently.
TEST(OIDMaskListFromValue, DecodesConfigurationValues) {
  struct Case {
    const char* what;
    Value input;
    size_t masks;         // when it decodes
    std::string message;  // when it fails
  };
  const Case cases[] = {
      {"one mask twice", Value::seq({Value::string("sensor:#"), Value::string("S:*")}), 1, ""},
      {"empty", Value::seq({}), 0, ""},
      {"bad kind", Value::seq({Value::string("sensor:#"), Value::string("x:a")}), 0,
       "Invalid data: Invalid item type: x"},
      {"single text", Value::string("sensor:#"), 0,
       "Invalid type string \"sensor:#\". Expected a sequence"},
      {"number item", Value::seq({Value::u8(1)}), 0, "Invalid type integer `1`. Expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = OIDMaskList::from_value(c.input);
    if (c.message.empty()) {
      ASSERT_TRUE(list) << list.error().display();
      EXPECT_EQ(list->size(), c.masks);
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().display(), c.message);
    }
  }
  auto list = OIDMaskList::from_value(Value::seq({Value::string("+:a/b")}));
  ASSERT_TRUE(list);
  // The kind "+" stands for any kind, so a unit matches.
  EXPECT_TRUE(list->matches(*OID::parse("unit:a/b")));
  // Converting back gives the mask's text, so the value equals the one it was read from.
  auto back = to_value(*list);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value::seq({Value::string("+:a/b")}));
}

}  // namespace
}  // namespace orn
