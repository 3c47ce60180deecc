/*
 * Follows masks from text to selection: the parts that parse stores, the two forms written from
 * them, equality and hash, the error texts, and the OIDs a list then selects. Most tests run a
 * table of cases through the helpers mask(), list_of() and oid(), which parse the texts and report
 * a failure themselves. The later tests cover duplicates, copies, a path close to the length
 * limit, and an AclMap filled directly from paths.
 */
#include "orn-common/oid_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orn {
namespace {

// The text after << is evaluated only when the check fails, so error() is read only when there is
// an error. After a failure the default mask is returned, which is the same as "#", and the test
// carries on with it.
OIDMask mask(std::string_view s) {
  auto m = OIDMask::parse(s);
  EXPECT_TRUE(m) << s << ": " << m.error().display();
  return m ? *m : OIDMask{};
}

OIDMaskList list_of(const std::vector<std::string>& texts) {
  OIDMaskList::MaskSet set;
  // Equal masks collapse here, before the tree is built, so a list made from two spellings of one
  // mask holds a single entry.
  for (const auto& t : texts) set.insert(mask(t));
  return OIDMaskList::from_masks(std::move(set));
}

OID oid(std::string_view s) {
  auto o = OID::parse(s);
  // The text is cut to 40 bytes because the longest-path test passes tens of thousands.
  EXPECT_TRUE(o) << s.substr(0, 40);
  return o ? *o : OID{};
}

TEST(OIDMask, ParsesToTextAndPathForms) {
  struct Case {
    std::string text;
    std::string text_form;
    std::string path_form;
  };
  // Short kind names come out in full, and a path that is wholly a wildcard is written "#". In
  // "sensor:a/#/c" parsing stops at the "#", so the "c" appears in neither form. "K:a//b/" keeps
  // its empty chunks, in the middle and at the end.
  const Case cases[] = {
      {"#", "#", "#"},
      {"*", "#", "#"},
      {"+:#", "#", "#"},
      {"?:*", "#", "#"},
      {"sensor", "sensor:#", "sensor/#"},
      {"S", "sensor:#", "sensor/#"},
      {"S:#", "sensor:#", "sensor/#"},
      {"sensor:*", "sensor:#", "sensor/#"},
      {"U:a/*", "unit:a/#", "unit/a/#"},
      {"sensor:a/#/c", "sensor:a/#", "sensor/a/#"},
      {"+:a/b", "+:a/b", "+/a/b"},
      {"?:a/+", "+:a/+", "+/a/+"},
      {"LV:room1/temp", "lvar:room1/temp", "lvar/room1/temp"},
      {"K:a//b/", "lmacro:a//b/", "lmacro/a//b/"},
      {"sensor:f~ge(10)", "sensor:f~ge(10)", "sensor/f~ge(10)"},
      {"unit:r~^t[0-9]+$", "unit:r~^t[0-9]+$", "unit/r~^t[0-9]+$"},
      {"sensor:r~a{2}|b\\.c", "sensor:r~a{2}|b\\.c", "sensor/r~a{2}|b\\.c"},
      {"sensor:Zähler/温度", "sensor:Zähler/温度", "sensor/Zähler/温度"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OIDMask m = mask(c.text);
    EXPECT_EQ(m.to_string(), c.text_form);
    EXPECT_EQ(m.as_path(), c.path_form);
    EXPECT_EQ(fmt::format("{}", m), c.text_form);
  }
}

TEST(OIDMask, SpellingsOfOneMaskAreEqualAndHashEqually) {
  const std::vector<std::vector<std::string>> groups = {
      {"#", "*", "+:#", "?:*"},
      {"sensor", "S:#", "S:*", "sensor:*"},
      {"U:a/*", "unit:a/#", "unit:a/#/b/c"},
      {"+:a/b", "?:a/b"},
  };
  // Comparing each text with the first of its group is enough, since equality of the stored parts
  // carries over from one to the next. Equal masks must hash equally because they are the keys of
  // an unordered set.
  for (const auto& group : groups) {
    OIDMask first = mask(group[0]);
    for (const auto& text : group) {
      SCOPED_TRACE(text);
      EXPECT_EQ(mask(text), first);
      EXPECT_EQ(mask(text).hash(), first.hash());
    }
  }
  EXPECT_NE(mask("sensor:#"), mask("unit:#"));
  EXPECT_NE(mask("sensor:a/b"), mask("+:a/b"));
  // Empty chunks count: "a/b" has two chunks and "a//b" has three, just as "a" has one and "a/"
  // has two.
  EXPECT_NE(mask("sensor:a/b"), mask("sensor:a//b"));
  EXPECT_NE(mask("sensor:a"), mask("sensor:a/"));
}

TEST(OIDMask, StoresChunksAndPathDisplay) {
  // A path that is only a wildcard has no chunk list at all, while a wildcard after other chunks
  // is kept as the last chunk.
  EXPECT_EQ(mask("sensor:#").path.chunks, std::nullopt);
  EXPECT_EQ(mask("sensor:a/#/c").path.chunks, (std::vector<std::string>{"a", "#"}));
  EXPECT_EQ(mask("sensor:a//").path.chunks, (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(mask("sensor:#").path.display(), "#");
  EXPECT_EQ(mask("sensor:a/*").path.display(), "a/#");
  // A mask whose path begins with a wildcard chunk shows "#", and that text reads back as the
  // mask without chunks: a different mask selecting the same OIDs.
  OIDMask m = mask("sensor:#/a");
  EXPECT_EQ(m.path.chunks, (std::vector<std::string>{"#"}));
  EXPECT_EQ(m.to_string(), "sensor:#");
  EXPECT_NE(mask(m.to_string()), m);
}

TEST(OIDMask, RejectsBadTextsWithTheFirstFailingStep) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Several texts break more than one rule, to fix the order of the checks. "x:" with 65001 spaces
  // has a bad kind, a path that is too long and characters not allowed, and reports the kind; with
  // "sensor:" in front it reports the length.
  const Case cases[] = {
      {"+", "Invalid item type: +"},
      {"?", "Invalid item type: ?"},
      {"", "Invalid item type: "},
      {"x:a", "Invalid item type: x"},
      {"Sensor:a", "Invalid item type: Sensor"},
      {"+x:a", "Invalid item type: +x"},
      {"sensor:", "Empty path mask"},
      {"+:", "Empty path mask"},
      {"sensor:a:b", "Invalid symbol in OID mask: :"},
      {"sensor:a b", "Invalid symbol in OID mask:  "},
      {"sensor:a,b", "Invalid symbol in OID mask: ,"},
      {"sensor:a=b", "Invalid symbol in OID mask: ="},
      {"sensor:a→b", "Invalid symbol in OID mask: →"},
      {"sensor:a\xff", "Invalid symbol in OID mask: \xEF\xBF\xBD"},
      {"x:" + std::string(65001, ' '), "Invalid item type: x"},
      {"sensor:" + std::string(65001, ' '), "OID mask too long"},
      {"sensor:" + std::string(65001, 'a'), "OID mask too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto m = OIDMask::parse(c.text);
    // An assertion that ends the test, since the lines below read the error.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(m.error().message, c.message);
  }
  // The limit covers the path alone: 65000 bytes pass although "sensor:" adds seven more.
  EXPECT_TRUE(OIDMask::parse("sensor:" + std::string(65000, 'a')));
}

TEST(OIDMaskList, SelectsOIDsThroughPathForms) {
  struct Case {
    std::vector<std::string> masks;
    std::string oid;
    bool selected;
  };
  // A trailing "#" needs at least one segment, so "sensor:a/#" does not select "sensor:a". An
  // expression may match anywhere in its segment unless anchored: "r~t1" finds "at12", but
  // "^t[0-9]+$" refuses "xt12". A formula that compares numbers does not select the segment "x".
  const Case cases[] = {
      {{"#"}, "unit:a", true},
      {{"#"}, "lmacro:x/y/z", true},
      {{"sensor:#"}, "sensor:a", true},
      {{"sensor:#"}, "unit:a", false},
      {{"sensor"}, "sensor:a/b", true},
      {{"+:a/b"}, "unit:a/b", true},
      {{"+:a/b"}, "sensor:a/b", true},
      {{"+:a/b"}, "sensor:x/a/b", false},
      {{"+:a/b"}, "sensor:a/b/c", false},
      {{"sensor:a/#"}, "sensor:a/b", true},
      {{"sensor:a/#"}, "sensor:a/b/c", true},
      {{"sensor:a/#"}, "sensor:a", false},
      {{"sensor:a/+"}, "sensor:a/b", true},
      {{"sensor:a/+"}, "sensor:a/b/c", false},
      {{"sensor:a/?"}, "sensor:a/b", true},
      {{"sensor:f~ge(10)"}, "sensor:10", true},
      {{"sensor:f~ge(10)"}, "sensor:12", true},
      {{"sensor:f~ge(10)"}, "sensor:9", false},
      {{"sensor:f~ge(10)"}, "sensor:x", false},
      {{"unit:r~^t[0-9]+$"}, "unit:t12", true},
      {{"unit:r~^t[0-9]+$"}, "unit:xt12", false},
      {{"unit:r~t1"}, "unit:at12", true},
      {{"unit:r~T"}, "unit:t", false},
      {{"sensor:room1/temp"}, "sensor:room1/temp", true},
      {{"sensor:room1/temp"}, "S:room1/temp", true},
      {{"sensor:room1/temp"}, "sensor:room1/temp2", false},
      {{"sensor:a", "unit:#"}, "unit:q", true},
      {{"sensor:a", "unit:#"}, "sensor:b", false},
      // A bad formula or expression only drops its own mask.
      {{"sensor:f~ge(10", "sensor:a"}, "sensor:a", true},
      {{"unit:r~(", "unit:b"}, "unit:b", true},
      {{}, "sensor:a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid + " in " + fmt::format("{}", fmt::join(c.masks, " ")));
    EXPECT_EQ(list_of(c.masks).matches(oid(c.oid)), c.selected);
  }
}

TEST(OIDMaskList, HoldsEachMaskOnce) {
  // The first three texts are the sensor kind without chunks and the last two are any kind with
  // the chunk "a", which leaves two masks and two subscriptions.
  OIDMaskList list = list_of({"sensor:#", "S:*", "sensor", "+:a", "?:a"});
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.acl_map().smap.subscription_count(), 2u);
  EXPECT_TRUE(OIDMaskList().empty());
  EXPECT_FALSE(OIDMaskList().matches(oid("sensor:a")));
}

TEST(OIDMaskList, CopiesAnswerLikeTheOriginal) {
  OIDMaskList original = list_of({"sensor:a/#", "unit:r~^x"});
  OIDMaskList copy = original;
  // Replacing the original before the queries shows that the copy does not depend on its tree.
  original = OIDMaskList();
  EXPECT_TRUE(copy.matches(oid("sensor:a/b")));
  EXPECT_TRUE(copy.matches(oid("unit:xy")));
  EXPECT_FALSE(copy.matches(oid("unit:yx")));
  EXPECT_EQ(copy.size(), 2u);
}

// A 65000-byte path of one-character chunks makes a tree 32 500 levels deep; building, matching,
// copying and tearing it down must not recurse that deep.
TEST(OIDMaskList, HandlesTheLongestMaskPath) {
  std::string path;
  // The loop adds 32499 times "a/", which is 64998 bytes; the '+' makes 64999 bytes and 32500
  // chunks.
  for (size_t i = 1; i < OID_MASK_MAX_PATH / 2; ++i) path += "a/";
  path += '+';
  ASSERT_EQ(path.size(), OID_MASK_MAX_PATH - 1);
  OIDMaskList list = list_of({"sensor:" + path});
  OIDMaskList copy = list;
  std::string hit = path;
  hit.back() = 'z';
  EXPECT_TRUE(copy.matches(oid("sensor:" + hit)));
  // Dropping the last two bytes removes "/+", which leaves one segment fewer than the mask asks
  // for.
  EXPECT_FALSE(copy.matches(oid("sensor:" + path.substr(0, path.size() - 2))));
  EXPECT_FALSE(copy.matches(oid("sensor:a")));
}

TEST(AclMap, SubscribesNonEmptyPathsOnce) {
  const std::vector<std::string> paths = {"", "a/b", "a/b", "c/#", "r~(", "f~x"};
  AclMap map = AclMap::from_paths(paths);
  // "r~(" and "f~x" count as subscribed and match nothing; "" is skipped.
  EXPECT_EQ(map.smap.subscription_count(), 4u);
  EXPECT_TRUE(map.matches("a/b"));
  EXPECT_TRUE(map.matches("c/d/e"));
  EXPECT_FALSE(map.matches(""));
  EXPECT_FALSE(map.matches("c"));
  // A chunk with the expression prefix is not compared as plain text, so even the identical topic
  // does not match.
  EXPECT_FALSE(map.matches("r~("));
  EXPECT_FALSE(AclMap().matches("a"));
}

}  // namespace
}  // namespace orn
