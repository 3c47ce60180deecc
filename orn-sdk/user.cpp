/*
 * Moves the process from its starting user to the one named in the initial payload. The name is
 * first resolved to a uid and gid, then to its group list, and only after both lookups succeed are
 * the process credentials changed. A failure during the lookups therefore leaves the process as it
 * was, while a failure in a later step leaves the earlier steps in force.
 */
#include "orn-sdk/user.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace orn {
namespace {

constexpr size_t kLookupBufferCap = 1048576;

// "EPERM: Operation not permitted".
std::string system_error(int err) {
  // Both GNU lookups return null for an unknown code, in which case the number itself stands in
  // for the name.
  const char* name = ::strerrorname_np(err);
  const char* desc = ::strerrordesc_np(err);
  return fmt::format("{}: {}", name ? name : std::to_string(err), desc ? desc : "Unknown error");
}

struct SystemUser {
  uid_t uid;
  gid_t gid;
};

// The user's entry, none when there is no such user, or the lookup's error code.
tl::expected<std::optional<SystemUser>, int> lookup_user(const std::string& name) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
  std::vector<char> buf;
  for (;;) {
    buf.resize(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small for the entry. Starting from 16384 the size doubles up
    // to six times to reach the cap; ERANGE at the cap is returned as the error.
    if (rc == ERANGE) {
      if (size >= kLookupBufferCap) return tl::unexpected(ERANGE);
      size = std::min(size * 2, kLookupBufferCap);
      continue;
    }
    if (rc != 0) return tl::unexpected(rc);
    if (found == nullptr) return std::nullopt;
    // Only the numeric ids leave the function: the entry's strings point into buf, which ends
    // here.
    return SystemUser{entry.pw_uid, entry.pw_gid};
  }
}

// Collects the groups of the user, with the primary one included. getgrouplist returns -1 when the
// array is too small, so the size goes 8, 16, 32 and so on up to the system's limit, where EINVAL
// is reported.
tl::expected<std::vector<gid_t>, int> group_list(const std::string& name, gid_t primary) {
  const long max_hint = ::sysconf(_SC_NGROUPS_MAX);
  const size_t max = max_hint > 0 ? static_cast<size_t>(max_hint) : static_cast<size_t>(INT_MAX);
  size_t size = std::min<size_t>(8, max);
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(size);
    int n = static_cast<int>(size);
    if (::getgrouplist(name.c_str(), primary, groups.data(), &n) != -1) {
      // On success n holds the number of groups found, so the unused tail is cut off; otherwise
      // its zeros would be passed on as group 0.
      groups.resize(static_cast<size_t>(std::max(n, 0)));
      return groups;
    }
    if (size >= max) return tl::unexpected(EINVAL);
    size = std::min(size * 2, max);
  }
}

}  // namespace

Result<void> switch_user(const Initial& initial) {
  if (!initial.user || initial.user->empty()) return {};
  const std::string& user = *initial.user;
  // c_str() would end at the NUL, so a name such as "root\0x" would be looked up as "root".
  if (user.find('\0') != std::string::npos) {
    return fail(Error::failed("Failed to locate the system user " + user));
  }
  auto found = lookup_user(user);
  if (!found) {
    return fail(Error::failed(
        fmt::format("failed to get the system user {}: {}", user, system_error(found.error()))));
  }
  if (!*found) return fail(Error::failed("Failed to locate the system user " + user));
  const SystemUser target = **found;
  if (target.uid == ::getuid()) return {};

  auto groups = group_list(user, target.gid);
  if (!groups) {
    return fail(Error::failed(
        fmt::format("Failed to get groups for user {}: {}", user, system_error(groups.error()))));
  }
  // The order matters: changing groups takes privileges that setuid gives up, so the user id goes
  // last. glibc applies each of these three calls to all threads of the process.
  if (::setgroups(groups->size(), groups->data()) != 0) {
    return fail(Error::failed(fmt::format("Failed to switch the process groups for user {}: {}",
                                          user, system_error(errno))));
  }
  if (::setgid(target.gid) != 0) {
    return fail(Error::failed(fmt::format("Failed to switch the process group for user {}: {}",
                                          user, system_error(errno))));
  }
  if (::setuid(target.uid) != 0) {
    return fail(Error::failed(
        fmt::format("Failed to switch the process user to {}: {}", user, system_error(errno))));
  }
  return {};
}

}  // namespace orn
