#include "orn-sdk/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "orn-common/runtime/runtime.h"
#include "orn-sdk/lifecycle.h"
#include "pallo/realtime.h"

namespace orn {
namespace {

void warn(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

Result<void> apply_realtime(const RealtimeConfig& rt) {
  constexpr const char* kNotRoot =
      "Real-time parameters are not set, the service is not launched as root";
  const auto priority_error = [](const pallo::RealtimeError& e) {
    return fail(Error::failed("Real-time priority set error: " + e.display()));
  };
  bool root = pallo::is_root();
  bool skip_priority = false;
  if (!rt.cpu_ids.empty()) {
    if (!root) {
      warn(kNotRoot);
      skip_priority = true;
    } else if (auto r = pallo::set_cpu_affinity(rt.cpu_ids); !r) {
      return priority_error(r.error());
    }
  }
  if (rt.priority && !skip_priority) {
    if (!root) {
      warn(kNotRoot);
    } else if (auto r = pallo::set_priority(*rt.priority); !r) {
      return priority_error(r.error());
    }
  }
  if (rt.prealloc_heap && *rt.prealloc_heap != 0) {
    root = pallo::is_root();
    if (!root) {
      warn("Heap preallocation failed, the service is not launched as root");
    } else if (auto r = pallo::prealloc_heap(*rt.prealloc_heap); !r) {
      return fail(Error::failed("Heap preallocation error: " + r.error().display()));
    }
  }
  return {};
}

// Descriptors 0, 1 and 2 always exist: a closed one is opened on /dev/null. They are inherited
// like any standard stream, so not close-on-exec.
void prepare_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) std::abort();
  }
}

// The start payload and its decoded configuration were allocated on this thread and are freed by
// the runtime's workers once the body has taken what it needs. The allocator hands pages freed
// from another thread back only when their own thread looks at its heap again, and this one only
// waits for the service to end: a configuration of a hundred thousand entries would stay resident
// for the life of the process. Once the service reports ready (or has already ended), this thread
// gives its free memory back, once.
void release_start_memory(const std::future<Result<void>>& running) {
  while (!SERVICE_ACTIVE.load() &&
         running.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout) {
  }
  rt::release_free_memory();
}

}  // namespace

Result<void> service_main(const MsgpackRules& rules, MainBody body) {
  std::optional<Initial> initial;
  {
    auto payload = read_start_frame(STDIN_FILENO);
    if (!payload) return fail(std::move(payload.error()));
    auto decoded = Initial::deserialize(*payload, kInitialDepthBudget, rules);
    if (!decoded) return fail(decoded.error().into_error());
    initial.emplace(std::move(*decoded));
  }
  if (initial->version != kConfigVersion) {
    return fail(ErrorKind::MethodNotImplemented,
                "config version not supported: " + std::to_string(initial->version));
  }
  if (initial->core.oapi_verion != kOapiVersion) {
    return fail(ErrorKind::MethodNotImplemented,
                "OAPI version not supported: " + std::to_string(initial->core.oapi_verion));
  }
  if (auto r = check_settings(*initial); !r) return r;
  // Made on this first thread before any other exists: every thread of the runtime inherits them.
  if (auto r = apply_realtime(initial->realtime); !r) return r;

  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(std::max<uint32_t>(initial->workers, 1));
  } catch (const std::system_error& e) {
    return fail(Error::from_io_error(e.code()));
  }
  Result<void> result;
  try {
    auto running = runtime->start(start_service(std::move(*initial), std::move(body)));
    release_start_memory(running);
    result = running.get();
  } catch (const std::exception& e) {
    result = fail(ErrorKind::Other, std::string("the service ended by an exception: ") + e.what());
  }
  runtime.reset();
  return result;
}

int service_entry(const MsgpackRules& rules, MainBody body) {
  prepare_std_descriptors();
  rt::process_hygiene();
  auto result = service_main(rules, std::move(body));
  if (!result) {
    const std::string line = "Error: " + result.error().debug() + "\n";
    std::fflush(stdout);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  return 0;
}

}  // namespace orn
