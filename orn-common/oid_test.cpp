/*
 * Checks item kinds and OIDs as values: which names are accepted, how one text yields the text
 * form, the path form and the bare path, and which message a bad text gets. Parsing replaces a
 * short kind name with the full one, and the tests for equality, hashing and map keys rest on
 * that. The last tests cover the state left behind by copies, moves, and successful or failed
 * assignment.
 */
#include "orn-common/oid.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace orn {
namespace {

// Names must match in full and in case: "Unit", "u", "lm" and "unit " with a trailing space are
// all refused. A null kind in the table marks a text that must fail.
TEST(ItemKind, ParsesFullAndShortNamesExactly) {
  struct Case {
    const char* text;
    std::optional<ItemKind> kind;
  } cases[] = {
      {"U", ItemKind::Unit},        {"unit", ItemKind::Unit},     {"S", ItemKind::Sensor},
      {"sensor", ItemKind::Sensor}, {"LV", ItemKind::Lvar},       {"lvar", ItemKind::Lvar},
      {"K", ItemKind::Lmacro},      {"lmacro", ItemKind::Lmacro}, {"Unit", std::nullopt},
      {"u", std::nullopt},          {"SENSOR", std::nullopt},     {"lm", std::nullopt},
      {"", std::nullopt},           {"unit ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto k = item_kind_from_str(c.text);
    if (c.kind) {
      // Stops the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(k) << c.text;
      EXPECT_EQ(*k, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(k) << c.text;
      // Compares the whole error, and the message must repeat the refused text unchanged.
      EXPECT_EQ(k.error(), Error::invalid_data(std::string("Invalid item type: ") + c.text));
    }
  }
}

TEST(ItemKind, CodesNamesAndShortNames) {
  struct Case {
    ItemKind kind;
    // The codes are written out as numbers, so renumbering a kind fails here even when its names
    // stay the same.
    uint16_t code;
    const char* name;
    const char* short_name;
  } cases[] = {
      {ItemKind::Unit, 100, "unit", "U"},
      {ItemKind::Sensor, 101, "sensor", "S"},
      {ItemKind::Lvar, 200, "lvar", "LV"},
      {ItemKind::Lmacro, 300, "lmacro", "K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_kind_code(c.kind), c.code);
    EXPECT_EQ(item_kind_name(c.kind), c.name);
    EXPECT_EQ(fmt::format("{}", c.kind), c.name);
    EXPECT_EQ(item_kind_short_name(c.kind), c.short_name);
  }
}

// Each case gives the input, its separator and the expected views. Only the first separator
// divides kind from path, so "sensor/a/b" read with '/' gives the path "a/b", and "sensor:/" gives
// the path "/". Empty segments are kept, as in "a//b".
TEST(OID, ParsesIntoBothFormsWithTheFullKindName) {
  struct Case {
    std::string text;
    char sep;
    ItemKind kind;
    const char* text_form;
    const char* path_form;
    const char* path;
  } cases[] = {
      {"U:a/b", ':', ItemKind::Unit, "unit:a/b", "unit/a/b", "a/b"},
      {"unit:a/b", ':', ItemKind::Unit, "unit:a/b", "unit/a/b", "a/b"},
      {"LV:x", ':', ItemKind::Lvar, "lvar:x", "lvar/x", "x"},
      {"K:x", ':', ItemKind::Lmacro, "lmacro:x", "lmacro/x", "x"},
      {"S:x", ':', ItemKind::Sensor, "sensor:x", "sensor/x", "x"},
      {"sensor:température/1", ':', ItemKind::Sensor, "sensor:température/1",
       "sensor/température/1", "température/1"},
      {"sensor:x/(1)[2]-3.4_5\\6", ':', ItemKind::Sensor, "sensor:x/(1)[2]-3.4_5\\6",
       "sensor/x/(1)[2]-3.4_5\\6", "x/(1)[2]-3.4_5\\6"},
      {"sensor:a//b", ':', ItemKind::Sensor, "sensor:a//b", "sensor/a//b", "a//b"},
      {"sensor:/", ':', ItemKind::Sensor, "sensor:/", "sensor//", "/"},
      // Letters and numbers beyond ASCII: CJK, Greek, a Roman numeral (Nl), superscript two (No),
      // Arabic-Indic digits (Nd).
      {"lvar:温度/αβ/Ⅻ/²/٣", ':', ItemKind::Lvar, "lvar:温度/αβ/Ⅻ/²/٣", "lvar/温度/αβ/Ⅻ/²/٣",
       "温度/αβ/Ⅻ/²/٣"},
      // The path form of a topic, with '/' as the separator.
      {"sensor/a/b", '/', ItemKind::Sensor, "sensor:a/b", "sensor/a/b", "a/b"},
      {"LV/x", '/', ItemKind::Lvar, "lvar:x", "lvar/x", "x"},
  };
  for (const auto& c : cases) {
    auto oid = OID::parse(c.text, c.sep);
    ASSERT_TRUE(oid) << c.text << ": " << oid.error().display();
    EXPECT_EQ(oid->kind(), c.kind) << c.text;
    EXPECT_EQ(oid->as_str(), c.text_form) << c.text;
    EXPECT_EQ(oid->as_path(), c.path_form) << c.text;
    EXPECT_EQ(oid->path(), c.path) << c.text;
    // The path begins after the full kind name and one separator byte, whatever name was typed:
    // "LV:x" becomes "lvar:x", so its path starts at 4 + 1 = 5.
    EXPECT_EQ(oid->path_start(), item_kind_name(c.kind).size() + 1) << c.text;
    EXPECT_EQ(fmt::format("{}", *oid), c.text_form) << c.text;
  }
}

TEST(OID, RejectsWithTheFirstFailingStepsMessage) {
  const std::string long_path(OID_MAX_PATH + 1, 'a');
  std::string long_bad_path(OID_MAX_PATH + 1, 'a');
  // The path is now both too long and has a character not allowed. Its case below expects "OID too
  // long", which fixes the length check ahead of the character check.
  long_bad_path[0] = '#';
  struct Case {
    std::string text;
    char sep;
    std::string message;
  } cases[] = {
      {"sensor", ':', "Invalid OID format: sensor"},
      {"", ':', "Invalid OID format: "},
      {"sensor:", ':', "Invalid OID format"},
      {"lm:x", ':', "Invalid item type: lm"},
      {"Sensor:x", ':', "Invalid item type: Sensor"},
      {":a", ':', "Invalid item type: "},
      // A bad kind is reported before a bad path.
      {"bad:a b", ':', "Invalid item type: bad"},
      {"sensor:a:b", ':', "Invalid symbol in OID: :"},
      {"sensor:a b", ':', "Invalid symbol in OID:  "},
      {"sensor:a#", ':', "Invalid symbol in OID: #"},
      {"sensor:a/+/*", ':', "Invalid symbol in OID: +"},
      {"sensor:x?", ':', "Invalid symbol in OID: ?"},
      {"sensor:~x", ':', "Invalid symbol in OID: ~"},
      {"sensor:a\tb", ':', "Invalid symbol in OID: \t"},
      // At the end of the first eight bytes, in the middle of the next eight, in the bytes after
      // the last whole eight, and after a character beyond ASCII.
      {"sensor:abcdefg#ijklmnop", ':', "Invalid symbol in OID: #"},
      {"sensor:abcdefgh#", ':', "Invalid symbol in OID: #"},
      {"sensor:abcdefghijk lmnop", ':', "Invalid symbol in OID:  "},
      {"sensor:abcdefgh/é/ijklmnopq?", ':', "Invalid symbol in OID: ?"},
      // One whole character is echoed, also when it is several bytes long.
      {"sensor:a→b", ':', "Invalid symbol in OID: →"},
      {"sensor:a😀", ':', "Invalid symbol in OID: 😀"},
      // Ill-formed UTF-8 is not allowed and is echoed as U+FFFD, so messages stay valid UTF-8.
      {"sensor:a\xC3", ':', "Invalid symbol in OID: \xEF\xBF\xBD"},
      {"sensor:\xED\xA0\x80", ':', "Invalid symbol in OID: \xEF\xBF\xBD"},
      {"sen\xFFsor:x", ':', "Invalid item type: sen\xEF\xBF\xBDsor"},
      {"a\xFF", ':', "Invalid OID format: a\xEF\xBF\xBD"},
      {"sensor:" + long_path, ':', "OID too long"},
      {"sensor:" + long_bad_path, ':', "OID too long"},
      {"sensor:a/b", '/', "Invalid item type: sensor:a"},
      {"sensor", '/', "Invalid OID format: sensor"},
      {"sensor/", '/', "Invalid OID format"},
  };
  for (const auto& c : cases) {
    auto oid = OID::parse(c.text, c.sep);
    ASSERT_FALSE(oid) << c.text;
    // Compares kind and message together; the trace is cut to 40 bytes because two cases carry
    // paths over the limit.
    EXPECT_EQ(oid.error(), Error::invalid_data(c.message)) << c.text.substr(0, 40);
  }
}

TEST(OID, PathOfExactlyTheLimitIsValid) {
  auto oid = OID::parse("unit:" + std::string(OID_MAX_PATH, 'p'));
  ASSERT_TRUE(oid);
  EXPECT_EQ(oid->path().size(), OID_MAX_PATH);
  // The five extra bytes are "unit/"; the limit counts the path alone.
  EXPECT_EQ(oid->as_path().size(), OID_MAX_PATH + 5);
  // Multi-byte characters count in bytes.
  std::string two_byte;
  // Each "é" takes two bytes in UTF-8, so half the limit in characters fills it exactly and one
  // more "a" goes over. This relies on the limit being even; with an odd one the "a" would still
  // fit.
  for (size_t i = 0; i < OID_MAX_PATH / 2; ++i) two_byte += "é";
  EXPECT_TRUE(OID::parse("lmacro:" + two_byte));
  EXPECT_FALSE(OID::parse("lmacro:" + two_byte + "a"));
}

TEST(OID, EqualityAndHashFollowTheTextForm) {
  // These results are dereferenced without a check, so the texts in this test must stay valid.
  auto a = *OID::parse("U:a/b");
  auto b = *OID::parse("unit:a/b");
  auto c = *OID::parse("unit/a/b", '/');
  auto other_kind = *OID::parse("sensor:a/b");
  auto other_path = *OID::parse("unit:a/c");
  EXPECT_EQ(a, b);
  // The separator used for parsing leaves no trace: "unit/a/b" read with '/' equals "unit:a/b"
  // read with ':'.
  EXPECT_EQ(a, c);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_EQ(std::hash<OID>{}(a), std::hash<OID>{}(c));
  EXPECT_FALSE(a == other_kind);
  EXPECT_FALSE(a == other_path);

  std::unordered_map<OID, int> map;
  map[a] = 1;
  map[other_kind] = 2;
  // This key equals the first one, so the write replaces 1 with 3 instead of adding an entry. Two
  // entries remain, and a lookup by the third spelling finds 3.
  map[b] = 3;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(c), 3);
  EXPECT_EQ(map.at(*OID::parse("S:a/b")), 2);
}

TEST(OID, CopiesAreIndependentAndMovedFromIsEmpty) {
  auto a = *OID::parse("sensor:plant1/line2/temp");
  // The copy is taken before the move, so there is still a value to compare the moved OID with.
  OID copy = a;
  OID moved = std::move(a);
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(moved.path(), "plant1/line2/temp");
  // A moved-from OID is the empty placeholder, every view empty and safe to read.
  EXPECT_EQ(a.as_str(), "");   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.path(), "");     // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.as_path(), "");  // NOLINT(bugprone-use-after-move)
  // A moved-from OID can be assigned again and then holds a full value.
  a = copy;
  EXPECT_EQ(a, moved);
  EXPECT_EQ(OID().path(), "");
}

TEST(OID, AssignReusesTheBufferAndKeepsTheOldValueOnFailure) {
  OID oid = *OID::parse("lvar:plant/a1/long/enough/to/leave/the/small/buffer");
  // Remembers where the long text is stored. "sensor:b" is shorter and fits into the same storage,
  // so the address must be unchanged after the assignment. The pointer is only compared, never
  // read through.
  const char* buffer = oid.as_str().data();
  ASSERT_TRUE(oid.assign("S:b").has_value());
  EXPECT_EQ(oid.as_str(), "sensor:b");
  EXPECT_EQ(oid.as_path(), "sensor/b");
  EXPECT_EQ(oid.kind(), ItemKind::Sensor);
  EXPECT_EQ(oid.as_str().data(), buffer);
  // "room1" has no ':', so the assignment fails. The OID must still hold "sensor:b" afterwards,
  // not an empty or half-written value.
  EXPECT_EQ(oid.assign("room1").error().display(), "Invalid data: Invalid OID format: room1");
  EXPECT_EQ(oid, *OID::parse("sensor:b"));
}

}  // namespace
}  // namespace orn
