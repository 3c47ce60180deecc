// Cron expressions: when a replication client starts its sessions.
//
// An expression is 6 or 7 whitespace-separated fields:
//   seconds (0-59)  minutes (0-59)  hours (0-23)  days of month (1-31)  months (1-12 or JAN-DEC)
//   days of week (1-7 or SUN-SAT, 1 = SUN)  [years (1970-2099)]
// Each field is a comma-separated list of `*`, a value, a range `a-b`, or either followed by a
// step: `*/5`, `1-10/2`, `5/15` (= 5 to the field's end every 15). Names are case-insensitive.
// `?` means the same as `*` and is accepted in the two day fields only. When both day fields
// are restricted, a day must satisfy both ("0 0 12 13 * FRI" is noon on every Friday the 13th).
// Shorthands (alone, case-insensitive): "@yearly" and "@annually" (0 0 0 1 1 *), "@monthly"
// (0 0 0 1 * *), "@weekly" (0 0 0 * * SUN), "@daily" and "@midnight" (0 0 0 * * *), "@hourly"
// (0 0 * * * *).
//
// Times are wall-clock times of the process's local time zone (TZ). At a change of the clock:
// - a wall time that does not exist (skipped by a spring-forward) does not fire that day;
// - a wall time that occurs twice (repeated by a fall-back) fires once, at its first
//   occurrence, unless the hours field is every hour: then the expression is periodic within
//   the day and the repeated hour fires again, so "@hourly" keeps firing every real hour.
//
// Pure code; a refused expression is InvalidData "Invalid expression: <reason>".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orn-common/error.h"

namespace orn {

class Schedule {
 public:
  static Result<Schedule> parse(std::string_view expression);

  // The first fire time strictly after `t`, or nothing when the schedule has no further time
  // (a past year, an impossible date such as 30 February, or beyond what the clock can hold).
  std::optional<std::chrono::system_clock::time_point> next_after(
      std::chrono::system_clock::time_point t) const;

  // The expression as it was given.
  const std::string& expression() const { return expression_; }

 private:
  // Values allowed in one field, one bit per value from the field's lowest value up.
  using Bits = std::array<std::uint64_t, 3>;

  std::optional<std::int64_t> next_civil(std::int64_t from) const;
  std::optional<std::int64_t> next_instant(std::int64_t from) const;

  std::string expression_;
  Bits seconds_, minutes_, hours_, days_, months_, weekdays_, years_;
  bool any_year_ = true;
  bool every_hour_ = true;
};

}  // namespace orn
