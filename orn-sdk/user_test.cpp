/*
 * Tests the user switch for the cases that change nothing, names that do not exist, a refused
 * switch and a real one. A real switch cannot be undone by the process that made it, so the last
 * two tests run in a forked child. The child reports through its exit code, where 0 means success
 * and each other number names the check that failed.
 */
#include "orn-sdk/user.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "orn-sdk/test_fork.h"

namespace orn {
namespace {

// The test user the test command creates (scripts/test.sh, as root).
constexpr const char* kTestUser = "orn-test-user";

Initial with_user(std::optional<std::string> user) {
  Initial x;
  x.user = std::move(user);
  return x;
}

// Gives an empty name when the uid has no entry, which switch_user also treats as nothing to do.
std::string current_user_name() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "";
}

TEST(SwitchUser, NothingToDo) {
  // None of these changes anything, privileged or not.
  for (const auto& user :
       std::vector<std::optional<std::string>>{std::nullopt, std::string(), current_user_name()}) {
    const uid_t uid = ::getuid();
    EXPECT_TRUE(switch_user(with_user(user))) << user.value_or("(none)");
    EXPECT_EQ(::getuid(), uid);
  }
}

TEST(SwitchUser, UnknownUsers) {
  // The explicit length of 9 keeps the NUL and the two characters after it; without it the string
  // would end at "orn-te".
  const std::string nul("orn-te\0st", 9);
  for (const std::string& user : {std::string("orn-no-such-user"), nul}) {
    auto r = switch_user(with_user(user));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::failed("Failed to locate the system user " + user));
  }
}

TEST(SwitchUser, UnprivilegedSwitchFailsAtTheGroups) {
  auto end = testing::run_forked([] {
    // As root, become an unprivileged user first (nobody).
    if (::getuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      // The setup failed, so the switch itself was not tried. Codes 3 and 4 below mean that it
      // succeeded or failed with a different error.
      return 2;
    }
    auto r = switch_user(with_user("root"));
    if (r) return 3;
    return r.error() == Error::failed(
                            "Failed to switch the process groups for user root: "
                            "EPERM: Operation not permitted")
               ? 0
               : 4;
  });
  EXPECT_EQ(end.exit_code, 0);
}

TEST(SwitchUser, RootSwitchesTheWholeProcess) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root (the test command runs it as root)";
  const passwd* pw = ::getpwnam(kTestUser);
  if (pw == nullptr) GTEST_SKIP() << "no user " << kTestUser << " (scripts/test.sh creates it)";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  auto end = testing::run_forked([&] {
    // A thread that runs before the switch runs under the new user afterwards.
    std::atomic<bool> switched{false};
    // Starts at -1, which no expected uid equals, so a thread that never stored its result is
    // noticed.
    std::atomic<long> thread_uid{-1};
    std::thread other([&] {
      while (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The raw system call asks the kernel for this thread's own uid, since Linux keeps
      // credentials per thread.
      thread_uid = ::syscall(SYS_getuid);
    });
    auto r = switch_user(with_user(kTestUser));
    // Set even when the switch failed, as the thread would otherwise loop forever. The join comes
    // before the first return because destroying a joinable std::thread ends the program.
    switched = true;
    other.join();
    if (!r) return 2;
    // The effective uid is checked too: a change of the real uid alone would leave the old rights
    // in place.
    if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid) return 3;
    if (thread_uid != static_cast<long>(uid)) return 4;
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    // A negative count, as when there are more than 64 groups, also fails here before it is used
    // as an offset.
    if (n < 1 || std::find(groups, groups + n, gid) == groups + n) return 5;
    // No way back: the next switch to root is refused at the groups.
    auto back = switch_user(with_user("root"));
    if (back || back.error().message !=
                    "Failed to switch the process groups for user root: "
                    "EPERM: Operation not permitted") {
      return 6;
    }
    return 0;
  });
  EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
}  // namespace orn
