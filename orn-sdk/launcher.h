// The process entry of both services. The node starts a service with one start frame on its
// standard input: the byte 0x01, the payload length (unsigned 32-bit little-endian) and that many
// bytes of MessagePack Initial. The launcher reads it, checks the versions it declares, applies
// the real-time options, builds the runtime with `workers` threads and runs the start-up body
// (start_service) with the service's main body on it until the service has stopped.
//
//   int main() { return orn::service_entry(orn::kInitialRulesVantle, vantle::run_service); }
#pragma once

#include <cstdint>
#include <vector>

#include "orn-common/error.h"
#include "orn-sdk/initial.h"
#include "orn-sdk/start_frame.h"
#include "orn-sdk/startup.h"

namespace orn {

inline constexpr uint16_t kConfigVersion = 4;
inline constexpr uint16_t kOapiVersion = 1;

// Reads and checks the start frame from standard input (Initial decoded with `rules`), applies the
// real-time options, runs start_service with `body` on a runtime of `workers` threads and returns
// its result.
Result<void> service_main(const MsgpackRules& rules, MainBody body);

// The process's main routine: makes sure descriptors 0, 1 and 2 are open, ignores SIGPIPE, runs
// service_main and gives the exit code: 0 after a normal stop; 1 after an error, which is written
// to standard error as "Error: " followed by its debug form and a line feed.
int service_entry(const MsgpackRules& rules, MainBody body);

}  // namespace orn
