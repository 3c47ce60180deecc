/*
 * Tests two pieces of the start-up code that run without a service: the FIPS switch's error report
 * and the environment built for the prepare command. Neither test starts a shell or a runtime.
 */
#include "orn-sdk/startup.h"

#include <gtest/gtest.h>

namespace orn {
namespace {

TEST(Startup, FipsSwitchReportsOpenSslErrors) {
  auto r = enable_fips();
  // Where the provider loads there is no error text to compare, so the test is skipped. Otherwise
  // the message must hold the three queued OpenSSL errors in order, joined by ", ".
  if (r) GTEST_SKIP() << "this OpenSSL has a FIPS provider";
  EXPECT_EQ(r.error().kind, ErrorKind::CoreError);
  // Debian ships no FIPS provider: loading it fails in OpenSSL's own words.
  EXPECT_EQ(r.error().message,
            "error:12800067:DSO support routines::could not load the shared library:"
            "filename(/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so): "
            "/usr/lib/x86_64-linux-gnu/ossl-modules/fips.so: cannot open shared object file: No "
            "such file or directory, "
            "error:12800067:DSO support routines::could not load the shared library, "
            "error:07880025:common libcrypto routines::reason(524325):name=fips");
}

TEST(Startup, PrepareCommandEnvironment) {
  Initial x;
  x.system_name = "plant1";
  x.id = "orn.svc";
  x.data_path = "/var/lib/svc";
  // 4 seconds plus 750000000 nanoseconds is 4.75 seconds, a value whose shortest text is exact.
  auto env = prepare_env(x, "/opt/n", Duration{4, 750000000});
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"ORN_SYSTEM_NAME", "plant1"},
                                                     {"ORN_DIR", "/opt/n"},
                                                     {"ORN_SVC_ID", "orn.svc"},
                                                     {"ORN_SVC_DATA_PATH", "/var/lib/svc"},
                                                     {"ORN_TIMEOUT", "4.75"}}));
  // The data path is still set here, so the empty variable below comes from the user name alone.
  x.user = "nobody";
  env = prepare_env(x, "/opt/n", Duration::from_secs(5));
  EXPECT_EQ(env["ORN_SVC_DATA_PATH"], "");
  EXPECT_EQ(env["ORN_TIMEOUT"], "5");
  // The name must match "nobody" as a whole: a longer name that merely starts with it keeps its
  // data path.
  x.user = "nobody2";
  EXPECT_EQ(prepare_env(x, "/opt/n", {})["ORN_SVC_DATA_PATH"], "/var/lib/svc");
}

}  // namespace
}  // namespace orn
