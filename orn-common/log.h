// The logging facade: one spdlog logger per module target ("corvel::ipc", "orn_vantle::collector"),
// all writing through one shared sink. Where records end up (the console, or the bus logger of
// the service frame) is decided once at start by replacing the sinks of that shared sink.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <memory>
#include <string_view>

namespace orn::log {

// The sink every target logger writes through. Until the service frame sets its own sinks it
// holds one stderr sink, so tests and tools see warnings and errors.
std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink();

// The logger of a module target; created on first use, cached, safe from any thread.
spdlog::logger& get(std::string_view target);

// The level of every target logger, present and future (default: info).
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

}  // namespace orn::log
