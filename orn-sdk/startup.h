// The start-up body both services run on the runtime once their initial payload is read: the
// value self-test, the start-up deadline, the FIPS switch, the react-to-fail check, the stdin
// watcher, the node's prepare command and the extended values of the configuration; then the
// service's own main body.
#pragma once

#include <asio.hpp>
#include <functional>
#include <map>
#include <string>

#include "orn-common/error.h"
#include "orn-common/time_value.h"
#include "orn-sdk/initial.h"

namespace orn {

// A service's main body: given the Initial with its configuration resolved, it runs the service
// and returns once it has stopped.
using MainBody = std::function<asio::awaitable<Result<void>>(Initial)>;

// Runs the start-up steps, then `body`; returns the first failing step's error or the body's
// result. `initial` has passed check_settings (the launcher checks it right after decoding).
asio::awaitable<Result<void>> start_service(Initial initial, MainBody body);

// Switches OpenSSL to FIPS mode (the FIPS provider and the default property "fips=yes"). Fails
// with CoreError and OpenSSL's queued errors joined by ", " ("OpenSSL error" when there is none).
Result<void> enable_fips();

// The environment of the prepare command: ORN_SYSTEM_NAME, ORN_DIR, ORN_SVC_ID,
// ORN_SVC_DATA_PATH (empty for the user "nobody") and ORN_TIMEOUT (`left` in seconds, shortest
// form: "4.75", "5").
std::map<std::string, std::string> prepare_env(const Initial& initial, const std::string& node_dir,
                                               Duration left);

}  // namespace orn
