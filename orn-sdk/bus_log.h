// Where the service's log records go. With ORN_SVC_DEBUG exactly "1" they go to the console;
// otherwise the bus logger publishes each record's plain message text on "LOG/IN/<level>" (QoS No)
// for the node to collect. The logging facade (orn-common/log.h) is the same in both cases: the
// choice only replaces the sinks of its shared root sink.
//
//   // once, after the RpcClient exists and before the signal tasks start:
//   if (auto ok = init_logs(ex, initial, rpc->client()); !ok) co_return ok;
#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvel/rpc_client.h"
#include "orn-common/error.h"
#include "orn-common/runtime/channel.h"
#include "orn-common/runtime/runtime.h"
#include "orn-sdk/initial.h"

namespace orn {

// One record on its way to the bus: its level and its message text.
struct LogItem {
  spdlog::level::level_enum level = spdlog::level::info;
  std::shared_ptr<const std::string> text;
};

// One call-trace record: published on "LOG/TR/<trace id>" as the map {"l": level, "msg": text}.
struct TraceItem {
  std::shared_ptr<const std::string> text;
  uint8_t level = 0;
  std::array<uint8_t, 16> trace_id{};
};

using LogSender = rt::Channel<LogItem>::Sender;
using TraceSender = rt::Channel<TraceItem>::Sender;

// The bus level filter from `Initial.core.log_level`: 0 trace, 10 debug, 30 warn, 40 error,
// 100 off, any other value info.
spdlog::level::level_enum bus_log_level(uint8_t log_level);

// "LOG/IN/error", "LOG/IN/warn", "LOG/IN/info", "LOG/IN/debug" or "LOG/IN/trace" (critical counts
// as error).
std::string_view log_topic(spdlog::level::level_enum level);

// "LOG/TR/" and the trace id as 36 lower-case characters (8-4-4-4-12).
std::string trace_topic(const std::array<uint8_t, 16>& trace_id);
// The trace record's payload: the map {"l": level, "msg": text}.
void write_trace_payload(msgpack::Buffer& out, uint8_t level, std::string_view text);

// The sink that takes records off the facade for the bus. It never blocks and never reports its
// own failures: records of the bus library itself (targets "corvel::...") and of the I/O layer
// ("asio::..."), records less severe than the filter, a record equal in level and text to the last
// one passed less than 100 ms ago, and records that find the channel full or closed are dropped.
class BusLogger final : public spdlog::sinks::sink {
 public:
  using Now = std::function<rt::Clock::time_point()>;

  BusLogger(spdlog::level::level_enum filter, LogSender tx, Now now = &rt::Clock::now);

  // One record, as the facade hands it over.
  void log(const spdlog::details::log_msg& msg) override;
  void log_record(spdlog::level::level_enum level, std::string_view target, std::string_view text);
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  spdlog::level::level_enum filter() const { return filter_; }

 private:
  const spdlog::level::level_enum filter_;
  const LogSender tx_;
  const Now now_;
  std::mutex last_mu_;
  std::optional<spdlog::level::level_enum> last_level_;
  rt::Clock::time_point last_at_{};
  std::string last_text_;
};

// Tasks that publish what comes on their channel, each publish with QoS No under the bus client's
// lock, until the channel is closed and drained. A failed publish (or a trace payload that does
// not pack) is written to standard error, the record is lost and the task goes on.
asio::awaitable<void> forward_log_records(rt::Channel<LogItem>::Receiver rx,
                                          std::shared_ptr<corvel::LockedBusClient> bus);
asio::awaitable<void> forward_trace_records(rt::Channel<TraceItem>::Receiver rx,
                                            std::shared_ptr<corvel::LockedBusClient> bus);

// Installs the bus logger for the life of the process: the log channel (capacity `capacity`, 0
// taken as 1) and its forwarder on `ex`, with call tracing also the trace channel and its
// forwarder; then makes the logger the root sink's only sink and sets the facade's level (trace
// with call tracing, else `filter`). Fails with FunctionFailed, the steps already done staying
// done: "Unable to set LOG_TX" (called before), "Unable to set TRACE_TX", "attempted to set a
// logger after the logging system was already initialized" (init_logs ran before).
Result<void> init_bus_logger(const asio::any_io_executor& ex,
                             std::shared_ptr<corvel::LockedBusClient> bus, size_t capacity,
                             spdlog::level::level_enum filter, bool call_tracing);

// Whether ORN_SVC_DEBUG asks for console logging (exactly "1").
bool console_logging_requested();

// The service's logging: with ORN_SVC_DEBUG "1" the console (standard error), levels from
// SPDLOG_LEVEL as "info", "debug,orn_vantle::collector=trace", ... (default info; unknown entries
// are skipped); otherwise init_bus_logger with the level of `Initial.core.log_level`,
// `Initial.call_tracing` and `Initial.bus.queue_size` as the capacity. Once per process.
Result<void> init_logs(const asio::any_io_executor& ex, const Initial& initial,
                       std::shared_ptr<corvel::LockedBusClient> bus);

}  // namespace orn
