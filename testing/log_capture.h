// Collects what the loggers write while it exists, for tests that check what a unit logs. Header
// only: a test includes it without linking anything beyond orn-common.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orn-common/log.h"

namespace orn_test {

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;

  bool operator==(const LogRecord&) const = default;
};

// Records from debug level up (or from `level`), restoring the facade's level when it goes.
class LogCapture {
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> snapshot() {
      std::lock_guard lock(mutex_);
      return records_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      records_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

   private:
    std::vector<LogRecord> records_;
  };

 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
      : sink_(std::make_shared<Sink>()), saved_level_(orn::log::level()) {
    orn::log::root_sink()->add_sink(sink_);
    orn::log::set_level(level);
  }
  ~LogCapture() {
    orn::log::root_sink()->remove_sink(sink_);
    orn::log::set_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() { return sink_->snapshot(); }
  void clear() { sink_->clear(); }

  // Texts of the records at `level` that contain `text`.
  std::vector<std::string> find(spdlog::level::level_enum level, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& r : sink_->snapshot()) {
      if (r.level == level && r.text.find(text) != std::string::npos) out.push_back(r.text);
    }
    return out;
  }
  std::size_t count(spdlog::level::level_enum level, std::string_view text) {
    return find(level, text).size();
  }

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace orn_test
