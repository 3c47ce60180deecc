/*
 * Installs the process's logging, either to the bus or, when ORN_SVC_DEBUG is "1", to stderr. On
 * the bus path BusLogger filters each record and queues it without waiting, and the coroutine
 * forward_log_records publishes what the channel delivers. Trace records have a channel and a
 * coroutine of their own, started only when call tracing is on. The senders and the installed flag
 * sit in process-wide cells under one mutex, and a second set-up by either path fails.
 */
#include "orn-sdk/bus_log.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>

#include "corvel/bus_error.h"
#include "orn-common/log.h"
#include "orn-common/msgpack.h"

namespace orn {
namespace {

using spdlog::level::level_enum;

constexpr auto kRepeatWindow = std::chrono::milliseconds(100);

// The process-wide cells of the logging set-up, each set once.
struct LogCells {
  // Guards the fields below.
  std::mutex mu;
  std::optional<LogSender> log_tx;
  std::optional<TraceSender> trace_tx;
  bool installed = false;
};

LogCells& cells() {
  static LogCells* c = new LogCells();  // never destroyed: records may come until the very end
  return *c;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// SPDLOG_LEVEL: comma-separated entries, a bare level for every target or target=level.
void apply_env_levels(const char* spec) {
  // The level that holds when the variable is unset or names no usable bare level.
  log::set_level(level_enum::info);
  if (spec == nullptr) return;
  auto known = [](std::string_view name) -> std::optional<level_enum> {
    for (int l = level_enum::trace; l <= level_enum::off; ++l) {
      const auto e = static_cast<level_enum>(l);
      if (spdlog::level::to_string_view(e) == name) return e;
    }
    // spdlog's own name for this level is "warning" by default, so the short form needs its own
    // line.
    if (name == "warn") return level_enum::warn;
    if (name == "error") return level_enum::err;
    return std::nullopt;
  };
  std::string_view rest(spec);
  // Target levels are held back and applied after the bare ones, so the order of entries does not
  // matter: "db=debug,warn" sets warn overall and then debug for db. The views point into spec.
  std::vector<std::pair<std::string_view, level_enum>> targets;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    // Without the npos case the last entry would repeat forever, since npos + 1 wraps to 0 and
    // substr(0) is the whole rest.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // An unknown level name skips its entry. Blanks are not trimmed, so " warn" is unknown.
      if (auto l = known(entry)) log::set_level(*l);
    } else if (auto l = known(entry.substr(eq + 1))) {
      targets.emplace_back(entry.substr(0, eq), *l);
    }
  }
  for (const auto& [target, l] : targets) log::get(target).set_level(l);
}

// Tests and sets the flag under one lock, so of two concurrent callers only one succeeds. The
// caller must not hold the mutex already, as it is not recursive.
Result<void> mark_installed() {
  LogCells& c = cells();
  std::lock_guard lock(c.mu);
  if (c.installed) {
    return fail(Error::failed(
        "attempted to set a logger after the logging system was already initialized"));
  }
  c.installed = true;
  return {};
}

}  // namespace

// Matches exact numbers, not ranges: 20 gives info, and so does an unlisted 35.
level_enum bus_log_level(uint8_t log_level) {
  switch (log_level) {
    case 0:
      return level_enum::trace;
    case 10:
      return level_enum::debug;
    case 30:
      return level_enum::warn;
    case 40:
      return level_enum::err;
    case 100:
      return level_enum::off;
    default:
      return level_enum::info;
  }
}

// Critical records share the error topic through the default case.
std::string_view log_topic(level_enum level) {
  switch (level) {
    case level_enum::trace:
      return "LOG/IN/trace";
    case level_enum::debug:
      return "LOG/IN/debug";
    case level_enum::info:
      return "LOG/IN/info";
    case level_enum::warn:
      return "LOG/IN/warn";
    default:
      return "LOG/IN/error";
  }
}

// Writes the id as hex in the 8-4-4-4-12 grouping of a UUID: bytes 00 to 0f give
// "LOG/TR/00010203-0405-0607-0809-0a0b0c0d0e0f".
std::string trace_topic(const std::array<uint8_t, 16>& id) {
  std::string out = "LOG/TR/";
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:02x}", id[i]);
  }
  return out;
}

void write_trace_payload(msgpack::Buffer& out, uint8_t level, std::string_view text) {
  // The count must match the key and value pairs written below.
  msgpack::write_map_header(out, 2);
  msgpack::write_str(out, "l");
  msgpack::write_uint(out, level);
  msgpack::write_str(out, "msg");
  msgpack::write_str(out, text);
}

BusLogger::BusLogger(level_enum filter, LogSender tx, Now now)
    : filter_(filter), tx_(std::move(tx)), now_(std::move(now)) {}

void BusLogger::log(const spdlog::details::log_msg& msg) {
  log_record(msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
             std::string_view(msg.payload.data(), msg.payload.size()));
}

void BusLogger::log_record(level_enum level, std::string_view target, std::string_view text) {
  // Records from the layers that publishing runs on are left out; a publish that logged would
  // otherwise cause further publishes.
  if (starts_with(target, "corvel::") || starts_with(target, "asio::")) return;
  if (filter_ == level_enum::off || level < filter_) return;
  {
    std::lock_guard lock(last_mu_);
    const auto now = now_();
    // A dropped repeat does not refresh last_at_, so a steady stream still shows: with the same
    // text at 0, 60 and 120 ms, the second is dropped and the third passes. The target is not
    // compared.
    if (last_level_ == level && last_text_ == text && now - last_at_ < kRepeatWindow) return;
    last_level_ = level;
    last_at_ = now;
    last_text_.assign(text);
  }
  // The text is copied because the item outlives this call, while spdlog's payload view does not.
  LogItem item{level, std::make_shared<const std::string>(text)};
  (void)tx_.try_send(std::move(item));  // full or closed: dropped without notice
}

asio::awaitable<void> forward_log_records(rt::Channel<LogItem>::Receiver rx,
                                          std::shared_ptr<corvel::LockedBusClient> bus) {
  while (auto item = co_await rx.recv()) {
    // Locked only once a record is there, so that waiting for records does not keep the client
    // from others.
    auto client = co_await bus->lock();
    // The payload is a view of this text; item keeps it alive across the publish.
    const std::string& text = *item->text;
    corvel::BusPayload payload{std::string_view(text)};
    auto sent =
        co_await client->publish(log_topic(item->level), std::move(payload), corvel::QoS::No);
    // Goes to stderr and not to the log, since a logged failure would be queued here as another
    // record to publish.
    if (!sent) std::fprintf(stderr, "%s\n", sent.error().display().c_str());
  }
}

asio::awaitable<void> forward_trace_records(rt::Channel<TraceItem>::Receiver rx,
                                            std::shared_ptr<corvel::LockedBusClient> bus) {
  // Reused for each record. The published view points into it, so it may change only after the
  // publish has finished.
  msgpack::Buffer payload;
  while (auto item = co_await rx.recv()) {
    const std::string topic = trace_topic(item->trace_id);
    payload.clear();
    write_trace_payload(payload, item->level, *item->text);
    auto client = co_await bus->lock();
    corvel::BusPayload view{std::span<const uint8_t>(payload)};
    auto sent = co_await client->publish(topic, std::move(view), corvel::QoS::No);
    if (!sent) std::fprintf(stderr, "%s\n", sent.error().display().c_str());
  }
}

Result<void> init_bus_logger(const asio::any_io_executor& ex,
                             std::shared_ptr<corvel::LockedBusClient> bus, size_t capacity,
                             level_enum filter, bool call_tracing) {
  LogCells& c = cells();
  std::optional<LogSender> log_tx;
  {
    // Held for this block only, because mark_installed below locks the same mutex.
    std::lock_guard lock(c.mu);
    if (c.log_tx) return fail(Error::failed("Unable to set LOG_TX"));
    auto [tx, rx] = rt::Channel<LogItem>::open(capacity);
    // One sender stays in the cell, the other goes to the BusLogger.
    c.log_tx = tx;
    log_tx = std::move(tx);
    rt::spawn(ex, forward_log_records(std::move(rx), bus));
    if (call_tracing) {
      if (c.trace_tx) return fail(Error::failed("Unable to set TRACE_TX"));
      auto [ttx, trx] = rt::Channel<TraceItem>::open(capacity);
      c.trace_tx = std::move(ttx);
      rt::spawn(ex, forward_trace_records(std::move(trx), bus));
    }
  }
  if (auto ok = mark_installed(); !ok) return ok;
  auto logger = std::make_shared<BusLogger>(filter, std::move(*log_tx));
  log::root_sink()->set_sinks({std::move(logger)});
  // With call tracing the general level opens to trace, but BusLogger still drops records below
  // filter, so the log topics get no more than before.
  log::set_level(call_tracing ? level_enum::trace : filter);
  return {};
}

// Only the exact value "1" counts; "true" does not.
bool console_logging_requested() {
  const char* v = std::getenv("ORN_SVC_DEBUG");
  return v != nullptr && std::string_view(v) == "1";
}

Result<void> init_logs(const asio::any_io_executor& ex, const Initial& initial,
                       std::shared_ptr<corvel::LockedBusClient> bus) {
  if (!console_logging_requested()) {
    return init_bus_logger(ex, std::move(bus), initial.bus.queue_size,
                           bus_log_level(initial.core.log_level), initial.call_tracing);
  }
  // Claimed before the sinks are replaced, so a second call fails and leaves the working set-up
  // alone. On this path the levels come from SPDLOG_LEVEL, not from initial.
  if (auto ok = mark_installed(); !ok) return ok;
  log::root_sink()->set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
  apply_env_levels(std::getenv("SPDLOG_LEVEL"));
  return {};
}

}  // namespace orn
