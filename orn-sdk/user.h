// Dropping the process to the system user named in the initial payload.
#pragma once

#include "orn-common/error.h"
#include "orn-sdk/initial.h"

namespace orn {

// Switches the whole process (every thread) to `Initial.user`: its supplementary groups, its
// primary group, then its user id. Nothing changes when `user` is absent or empty, or names the
// user the process already runs as (same real user id). Errors (FunctionFailed), the system error
// written as "<ENAME>: <description>":
//   "failed to get the system user <user>: <error>"     the user database lookup failed
//   "Failed to locate the system user <user>"           no such user (or a NUL byte in the name)
//   "Failed to get groups for user <user>: <error>"
//   "Failed to switch the process groups for user <user>: <error>"
//   "Failed to switch the process group for user <user>: <error>"
//   "Failed to switch the process user to <user>: <error>"
// Blocks the calling thread for the system calls' (short) time.
Result<void> switch_user(const Initial& initial);

}  // namespace orn
