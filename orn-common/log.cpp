/*
 * Hands out one spdlog logger per target name, created on first request and kept in a process-wide
 * registry, all writing through one shared sink that starts with stderr.
 */
#include "orn-common/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>
#include <string>

namespace orn::log {
namespace {

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  Registry() {
    sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    sink->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used until the very end
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() { return registry().sink; }

// No logger is ever removed from the map, so the returned reference stays valid after the lock is
// released.
spdlog::logger& get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    // A logger first requested after set_level must start at the level chosen there, not at
    // spdlog's default.
    l->set_level(r.level);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

void set_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [_, l] : r.loggers) l->set_level(level);
}

spdlog::level::level_enum level() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.level;
}

}  // namespace orn::log
