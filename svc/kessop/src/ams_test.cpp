/*
 * Runs parse_ams_netid over one table of texts and checks either the six bytes or the error's kind
 * and exact message.
 */
#include "svc/kessop/src/ams.h"

#include <gtest/gtest.h>

namespace kessop {
namespace {

TEST(AmsNetIdTest, ParsesSixBytesOrSaysWhyNot) {
  struct Case {
    const char* text;
    AmsNetId id;
    // Null means the parse must succeed and id is compared; otherwise id is not looked at.
    const char* error;
  };
  // The last two rows fix which fault is reported: 999 already exceeds 255 before the x, while 25
  // fits, so there the x is the fault.
  const Case cases[] = {
      {"1.2.3.4.5.6", {1, 2, 3, 4, 5, 6}, nullptr},
      {"1.2.3.4.5.6.", {1, 2, 3, 4, 5, 6}, nullptr},
      {"5.1.204.160.1.1", {5, 1, 204, 160, 1, 1}, nullptr},
      {"+1.2.3.4.5.+255", {1, 2, 3, 4, 5, 255}, nullptr},
      {"1.2.3.4.5", {}, "invalid AMSNetId: too many chunks"},
      {"1.2.3.4.5.6.7", {}, "invalid AMSNetId: too many chunks"},
      {"1.2.3.4.5.6..x", {1, 2, 3, 4, 5, 6}, nullptr},  // nothing after an empty seventh is read
      {"", {}, "invalid AMSNetId: too many chunks"},
      {"1.2.3.4.5.256", {}, "invalid AMSNetId: number too large to fit in target type"},
      {"1.2..4.5.6", {}, "invalid AMSNetId: cannot parse integer from empty string"},
      {" 1.2.3.4.5.6", {}, "invalid AMSNetId: invalid digit found in string"},
      {"1.2.3.4.5.-6", {}, "invalid AMSNetId: invalid digit found in string"},
      {"1.2.3.4.5.+", {}, "invalid AMSNetId: invalid digit found in string"},
      {"1.2.3.4.5.999x", {}, "invalid AMSNetId: number too large to fit in target type"},
      {"1.2.3.4.5.25x", {}, "invalid AMSNetId: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_ams_netid(c.text);
    if (c.error) {
      // ASSERT rather than EXPECT, since error() is read next; a failure here ends the test,
      // leaving later rows unrun.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, orn::ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, c.id);
    }
  }
}

}  // namespace
}  // namespace kessop
