/*
 * Checks the replication decision on access lists built directly in memory, without decoding, and
 * the conversions of operator rights. Two helpers turn texts into mask lists and OIDs and report a
 * text that does not parse as a test failure. A table then varies the admin flag and the four item
 * lists, and a further test fills only the path trees.
 */
#include "orn-common/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orn {
namespace {

OIDMaskList list_of(const std::vector<std::string>& texts) {
  OIDMaskList::MaskSet set;
  for (const auto& t : texts) {
    auto m = OIDMask::parse(t);
    EXPECT_TRUE(m) << t;
    // A text that fails is reported and left out, and the test goes on with the remaining masks.
    if (m) set.insert(*m);
  }
  return OIDMaskList::from_masks(std::move(set));
}

OID oid(std::string_view s) {
  auto o = OID::parse(s);
  // The text is cut to 40 characters to keep the report short.
  EXPECT_TRUE(o) << s.substr(0, 40);
  return o ? *o : OID{};
}

TEST(Acl, MayReplicateChecksAdminThenWriteThenDenials) {
  struct Case {
    const char* what;
    bool admin;
    // The rows are filled by position, and `deny_write` comes before `deny_read` here, the reverse
    // of their order in `Acl`.
    std::vector<std::string> read, write, deny_write, deny_read;
    std::string oid;
    bool allowed;
  };
  const Case cases[] = {
      {"admin with empty groups", true, {}, {}, {}, {}, "sensor:a", true},
      {"admin outweighs denials", true, {}, {}, {"#"}, {"#"}, "sensor:a", true},
      {"no write masks", false, {"#"}, {}, {}, {}, "sensor:a", false},
      {"read alone", false, {"sensor:#"}, {}, {}, {}, "sensor:a", false},
      {"written", false, {}, {"sensor:#"}, {}, {}, "sensor:a", true},
      {"written elsewhere", false, {}, {"sensor:b/#"}, {}, {}, "sensor:a", false},
      {"write denied", false, {}, {"#"}, {"sensor:a"}, {}, "sensor:a", false},
      {"read denied", false, {}, {"#"}, {}, {"+:a"}, "sensor:a", false},
      {"denials of other items", false, {}, {"#"}, {"unit:#"}, {"lvar:#"}, "sensor:a", true},
      {"denial by formula", false, {}, {"sensor:#"}, {"sensor:f~gt(5)"}, {}, "sensor:6", false},
      {"formula spares", false, {}, {"sensor:#"}, {"sensor:f~gt(5)"}, {}, "sensor:5", true},
      {"denial by expression", false, {}, {"unit:#"}, {}, {"unit:r~^t"}, "unit:t1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Acl acl;
    // Moved in whole: assigning the literal makes GCC 12 guess overlapping copies (-Wrestrict).
    acl.id = std::string("k");
    acl.admin = c.admin;
    acl.read.items = list_of(c.read);
    acl.write.items = list_of(c.write);
    acl.deny_write.items = list_of(c.deny_write);
    acl.deny_read.items = list_of(c.deny_read);
    EXPECT_EQ(acl.may_replicate(oid(c.oid)), c.allowed);
  }
}

TEST(Acl, PathTreesTakeNoPartInReplication) {
  Acl acl;
  const std::vector<std::string> all = {"#"};
  acl.write.pvt = AclMap::from_paths(all);
  acl.write.rpvt = AclMap::from_paths(all);
  // Trees that cover every path grant nothing while `write.items` is empty.
  EXPECT_FALSE(acl.may_replicate(oid("sensor:a")));
  acl.write.items = list_of({"#"});
  acl.deny_write.pvt = AclMap::from_paths(all);
  acl.deny_read.rpvt = AclMap::from_paths(all);
  // With the item selected, denying trees that cover every path do not take the right away either.
  EXPECT_TRUE(acl.may_replicate(oid("sensor:a")));
}

TEST(Op, ReadsNamesAndIndexes) {
  EXPECT_EQ(op_from_str("log"), Op::Log);
  EXPECT_EQ(op_from_str("developer"), Op::Developer);
  EXPECT_EQ(op_from_str("moderator"), Op::Moderator);
  EXPECT_EQ(op_from_str("supervisor"), Op::Supervisor);
  // Names are case-sensitive, and "admin" below is a flag of the key, not an operator right.
  EXPECT_EQ(op_from_str("Log"), std::nullopt);
  EXPECT_EQ(op_from_str("admin"), std::nullopt);
  EXPECT_EQ(op_from_index(0), Op::Log);
  EXPECT_EQ(op_from_index(3), Op::Supervisor);
  EXPECT_EQ(op_from_index(4), std::nullopt);
  EXPECT_EQ(fmt::format("{}", Op::Moderator), "moderator");
}

}  // namespace
}  // namespace orn
