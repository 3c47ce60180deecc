#include "orn-common/cron.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace orn {
namespace {

using std::chrono::system_clock;

// Switches the process's local time zone for one test and restores it afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// "2024-03-31T01:00:00Z"
system_clock::time_point utc(const char* text) {
  struct tm tm {};
  int n = std::sscanf(text, "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                      &tm.tm_min, &tm.tm_sec);
  EXPECT_EQ(n, 6) << text;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return system_clock::from_time_t(timegm(&tm));
}

std::string show(std::optional<system_clock::time_point> t) {
  if (!t) return "none";
  const time_t tt = system_clock::to_time_t(*t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Schedule parsed(const char* expression) {
  auto s = Schedule::parse(expression);
  EXPECT_TRUE(s) << expression << ": " << s.error().display();
  return s ? *s : *Schedule::parse("@daily");
}

TEST(Schedule, NextTimesInBerlin) {
  LocalZone zone("Europe/Berlin");
  // In 2024 Berlin moves from CET (+1) to CEST (+2) on 31 March at 01:00Z (02:00 -> 03:00 local)
  // and back on 27 October at 01:00Z (03:00 -> 02:00 local). Times below are UTC.
  struct Case {
    const char* expression;
    const char* after;
    const char* next;
  } cases[] = {
      // A fixed wall time across the spring-forward: 02:30 does not exist on 31 March.
      {"0 30 2 * * *", "2024-03-29T12:00:00Z", "2024-03-30T01:30:00Z"},
      {"0 30 2 * * *", "2024-03-30T01:30:00Z", "2024-04-01T00:30:00Z"},
      // ... and across the fall-back: 02:30 occurs twice on 27 October and fires once.
      {"0 30 2 * * *", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00Z"},
      {"0 30 2 * * *", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
      {"0 30 2 * * *", "2024-10-27T01:10:00Z", "2024-10-28T01:30:00Z"},
      {"0 0 2 * * *", "2024-10-26T23:59:59Z", "2024-10-27T00:00:00Z"},
      {"0 0 2 * * *", "2024-10-27T00:00:00Z", "2024-10-28T01:00:00Z"},
      // Every hour keeps firing every real hour through both changes.
      {"@hourly", "2024-03-31T00:00:00Z", "2024-03-31T01:00:00Z"},
      {"@hourly", "2024-10-27T00:00:00Z", "2024-10-27T01:00:00Z"},
      {"@hourly", "2024-10-27T01:00:00Z", "2024-10-27T02:00:00Z"},
      {"0 */20 * * * *", "2024-10-27T00:50:00Z", "2024-10-27T01:00:00Z"},
      // Years.
      {"0 0 12 1 1 * 2030", "2024-06-01T00:00:00Z", "2030-01-01T11:00:00Z"},
      {"0 0 0 1 1 * 2020", "2024-06-01T00:00:00Z", nullptr},
      {"0 0 0 1 1 * 2025-2031/3", "2025-01-01T00:00:00Z", "2027-12-31T23:00:00Z"},
      {"0 0 0 1 1 * 2099", "2099-06-01T00:00:00Z", nullptr},
      // Steps, lists and names.
      {"*/20 * * * * *", "2024-05-01T12:00:05Z", "2024-05-01T12:00:20Z"},
      {"1-10/3 * * * * *", "2024-05-01T12:00:04Z", "2024-05-01T12:00:07Z"},
      {"5/15 * * * * *", "2024-05-01T12:00:50Z", "2024-05-01T12:01:05Z"},
      {"0 15,45 8-9 * * *", "2024-05-01T06:20:00Z", "2024-05-01T06:45:00Z"},
      {"0 0 9 ? jan-Mar MON-fri", "2024-03-29T08:00:00Z", "2025-01-01T08:00:00Z"},
      {"0 0 12 * * 1", "2024-05-01T00:00:00Z", "2024-05-05T10:00:00Z"},  // 1 is Sunday
      {"0 0 12 * * 7", "2024-05-01T00:00:00Z", "2024-05-04T10:00:00Z"},  // 7 is Saturday
      {"0 0 12 13 * FRI", "2024-01-01T00:00:00Z", "2024-09-13T10:00:00Z"},
      // Calendar edges.
      {"0 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-28T23:00:00Z"},
      {"0 0 0 30 2 *", "2024-03-01T00:00:00Z", nullptr},
      {"0 0 0 31 * *", "2024-02-01T00:00:00Z", "2024-03-30T23:00:00Z"},
      // Shorthands.
      {"@yearly", "2024-06-01T00:00:00Z", "2024-12-31T23:00:00Z"},
      {"@annually", "2024-06-01T00:00:00Z", "2024-12-31T23:00:00Z"},
      {"@monthly", "2024-05-15T00:00:00Z", "2024-05-31T22:00:00Z"},
      {"@weekly", "2024-05-01T00:00:00Z", "2024-05-04T22:00:00Z"},
      {"@daily", "2024-05-15T12:00:00Z", "2024-05-15T22:00:00Z"},
      {"@MIDNIGHT", "2024-05-15T12:00:00Z", "2024-05-15T22:00:00Z"},
      // Strictly after.
      {"0 0 12 * * *", "2024-05-01T10:00:00Z", "2024-05-02T10:00:00Z"},
      {"* * * * * *", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " after " + c.after);
    EXPECT_EQ(show(parsed(c.expression).next_after(utc(c.after))), c.next ? c.next : "none");
  }
  // Part of a second before a fire time still lands on it.
  EXPECT_EQ(show(parsed("* * * * * *")
                     .next_after(utc("2024-05-01T10:00:00Z") + std::chrono::milliseconds(500))),
            "2024-05-01T10:00:01Z");
}

TEST(Schedule, FallBackInNewYork) {
  LocalZone zone("America/New_York");
  // 3 November 2024: 02:00 EDT (-4) -> 01:00 EST (-5) at 06:00Z; 01:30 happens twice.
  const auto s = parsed("0 30 1 * * *");
  EXPECT_EQ(show(s.next_after(utc("2024-11-03T00:00:00Z"))), "2024-11-03T05:30:00Z");
  EXPECT_EQ(show(s.next_after(utc("2024-11-03T05:30:00Z"))), "2024-11-04T06:30:00Z");
}

TEST(Schedule, WalkingAYearFiresEveryWallTimeOnceAndEveryHourlyTimeEachRealHour) {
  LocalZone zone("Europe/Berlin");
  struct Case {
    const char* expression;
    int fires;
  } cases[] = {
      // 366 days of 96 quarters: the 4 lost in March come back in October.
      {"0 */15 * * * *", 366 * 96},
      // 4 a day, none on the spring-forward day, once only on the fall-back day.
      {"0 */15 2 * * *", 366 * 4 - 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto s = parsed(c.expression);
    const auto end = utc("2024-12-31T23:00:00Z");
    auto t = utc("2023-12-31T23:00:00Z") - std::chrono::seconds(1);
    int fires = 0;
    while (auto next = s.next_after(t)) {
      ASSERT_GT(*next, t);
      if (*next >= end) break;
      t = *next;
      ++fires;
    }
    EXPECT_EQ(fires, c.fires);
  }
}

TEST(Schedule, RefusedExpressionsSayWhy) {
  struct Case {
    const char* expression;
    const char* message;
  } cases[] = {
      {"", "Invalid cron expression."},
      {"   ", "Invalid cron expression."},
      {"hello", "Invalid cron expression."},
      {"* * * * *", "Invalid cron expression."},
      {"0 0 0 1 1 * 2030 0", "Invalid cron expression."},
      {"@fortnightly", "Invalid cron expression."},
      {"@daily 0", "Invalid cron expression."},
      {"60 * * * * *", "seconds: 60 is out of range 0-59"},
      {"0 0 24 * * *", "hours: 24 is out of range 0-23"},
      {"0 0 0 0 * *", "days of month: 0 is out of range 1-31"},
      {"0 0 0 * 13 *", "months: 13 is out of range 1-12"},
      {"0 0 0 * * 0", "days of week: 0 is out of range 1-7"},
      {"0 0 0 * * * 1969", "years: 1969 is out of range 1970-2099"},
      {"0 99999999999 * * * *", "minutes: 99999999999 is out of range 0-59"},
      {"*/0 * * * * *", "seconds: step must be at least 1 in '*/0'"},
      {"5-2 * * * * *", "seconds: range '5-2' runs backwards"},
      {"0 0 ? * * *", "hours: '?' is only allowed for days of month and days of week"},
      {"0 0 0 * FOO *", "months: invalid element 'FOO'"},
      {"0 0 0 * * MONDAY", "days of week: invalid element 'MONDAY'"},
      {"0 0 MON * * *", "hours: invalid element 'MON'"},
      {"1,,2 * * * * *", "seconds: invalid element ''"},
      {"1, * * * * *", "seconds: invalid element ''"},
      {"0 0 0 L * *", "days of month: invalid element 'L'"},
      {"-1 * * * * *", "seconds: invalid element '-1'"},
      {"1-2-3 * * * * *", "seconds: invalid element '1-2-3'"},
      {"*/x * * * * *", "seconds: invalid element '*/x'"},
      {"1/2/3 * * * * *", "seconds: invalid element '1/2/3'"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::parse(c.expression);
    ASSERT_FALSE(s) << c.expression;
    EXPECT_EQ(s.error(), Error::invalid_data(std::string("Invalid expression: ") + c.message))
        << c.expression;
  }
}

TEST(Schedule, KeepsTheExpressionText) {
  EXPECT_EQ(parsed(" 0 0 * * * * ").expression(), " 0 0 * * * * ");
  EXPECT_EQ(parsed("@hourly").expression(), "@hourly");
}

}  // namespace
}  // namespace orn
